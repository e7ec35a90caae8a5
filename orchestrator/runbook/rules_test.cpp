/*
 * Pins the paths and sentences that validation returns, starting from a runbook known to pass and
 * breaking one area at a time. Facts plays the workspace's tool lookup, and Check runs the
 * validation with it. Expected problems are matched as the whole map, so an extra problem fails a
 * test just as a missing one does. The map sorts by path as text, so expected pairs must be
 * written in that order and not in the order the rules run. The last test covers the two schema
 * readers.
 */
#include "runbook/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kuv::runbook {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// A workspace with three tools: "send" (changes things), "lookup" (changes
// nothing, needs "id") and "search" (changes nothing).
std::optional<model::ToolFacts> Facts(const std::string& name) {
  // The three values are the argument names, the required names and whether the tool is read-only.
  // Changing a tool here shifts the results of several tests below.
  if (name == "send") return model::ToolFacts{{"to", "body", "subject"}, {"to"}, false};
  if (name == "lookup") return model::ToolFacts{{"id", "verbose"}, {"id"}, true};
  if (name == "search") return model::ToolFacts{{"query"}, {}, true};
  return std::nullopt;
}

model::RunbookStep GoodStep() {
  model::RunbookStep s;
  s.Title = "Find the order";
  s.Instructions = "Look the order up.";
  return s;
}

// The baseline has the form keys "customer" and "count", which later tests use as known
// placeholders, and one step without tools or checks. It must stay free of problems, because tests
// compare the full map.
model::Runbook Good() {
  model::Runbook rb;
  rb.Name = "Refund";
  rb.Goal = "Refund a customer.";
  model::RunbookInput customer;
  customer.Key = "customer";
  customer.Label = "Customer";
  customer.Type = "text";
  model::RunbookInput count;
  count.Key = "count";
  count.Label = "Count";
  count.Type = "number";
  rb.Inputs = {customer, count};
  rb.Steps = {GoodStep()};
  return rb;
}

ProblemMap Check(const model::Runbook& rb) { return Problems(rb, Facts); }

TEST(RunbookRulesTest, GoodRunbookHasNoProblems) { EXPECT_THAT(Check(Good()), IsEmpty()); }

TEST(RunbookRulesTest, EmptyRunbookNamesTopLevelFields) {
  model::Runbook rb;
  // White space alone counts as blank, so this gives the same problem as an empty goal.
  rb.Goal = "  \n";
  // "goal" sorts before "name" although the name is checked first.
  EXPECT_THAT(Check(rb),
              ElementsAre(Pair("goal", "a goal is required: it is what the model is told"),
                          Pair("name", "a name is required"), Pair("steps", "a runbook needs at least one step")));
}

TEST(RunbookRulesTest, NameLengthCountsCharacters) {
  model::Runbook rb = Good();
  std::string wide;
  // The result is 255 characters in 510 bytes, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 255; ++i) wide += "\xC3\xA9";  // é, two bytes each
  rb.Name = wide;
  EXPECT_THAT(Check(rb), IsEmpty());
  rb.Name = std::string(256, 'a');
  EXPECT_THAT(Check(rb), ElementsAre(Pair("name", "must be 255 characters or fewer")));
}

TEST(RunbookRulesTest, FormFields) {
  model::Runbook rb = Good();
  // Each field gets a filled label, so only the key, type or choices under test can cause a
  // problem.
  auto field = [](std::string key, std::string type, std::vector<std::string> choices = {}) {
    model::RunbookInput in;
    in.Key = std::move(key);
    in.Label = "L";
    in.Type = std::move(type);
    in.Choices = std::move(choices);
    return in;
  };
  // The position in this list is the number in the expected paths. Keep it to ten entries or
  // fewer, or reorder the expectations: "inputs.10" sorts before "inputs.2".
  rb.Inputs = {
      field("customer", "text"),                   // 0
      field("customer", "text"),                   // 1 repeated
      field("Customer", "text"),                   // 2 pattern
      field("Customer", "text"),                   // 3 pattern only, not "twice"
      field("pick", "choice", {"a", " b ", "b"}),  // 4 repeated option
      field("none", "choice"),                     // 5 no option
      field("blank", "choice", {"a", "  "}),       // 6 empty option
      field("when", "date"),                       // 7
      field("kind", "colour"),                     // 8 unknown type
  };
  // Blanks the label of the date field, which is otherwise valid, so entry 7 reports its label
  // alone.
  rb.Inputs[7].Label = " ";
  EXPECT_THAT(
      Check(rb),
      ElementsAre(Pair("inputs.1.key", "another field already uses this key"),
                  Pair("inputs.2.key", "lower case letters, digits and underscores, starting with a letter"),
                  Pair("inputs.3.key", "lower case letters, digits and underscores, starting with a letter"),
                  Pair("inputs.4.choices", "the option b is there twice"),
                  Pair("inputs.5.choices", "a choice needs at least one option"),
                  Pair("inputs.6.choices", "an option cannot be empty"), Pair("inputs.7.label", "a label is required"),
                  Pair("inputs.8.type", "not a kind of field the form has")));
}

TEST(RunbookRulesTest, StepBasics) {
  model::Runbook rb = Good();
  struct Case {
    std::optional<int64_t> rounds;
    bool problem;
  };
  // Covers both edges of the range from each side, plus the unset limit. The -1 printed on failure
  // stands for unset.
  for (const auto& c : std::vector<Case>{{0, true}, {1001, true}, {1, false}, {1000, false}, {std::nullopt, false}}) {
    rb.Steps[0].MaxRounds = c.rounds;
    auto p = Check(rb);
    if (c.problem) {
      EXPECT_THAT(p, ElementsAre(Pair("steps.0.max_rounds", "must be between 1 and 1000")));
    } else {
      EXPECT_THAT(p, IsEmpty()) << c.rounds.value_or(-1);
    }
  }
  // A default step lacks both texts but has no round limit, so just two problems come back.
  rb.Steps[0] = model::RunbookStep{};
  EXPECT_THAT(Check(rb), ElementsAre(Pair("steps.0.instructions", "say what this step has to do"),
                                     Pair("steps.0.title", "a title is required")));
}

TEST(RunbookRulesTest, StepToolsAndPresets) {
  model::Runbook rb = Good();
  int lookups = 0;
  // Counts lookups of "send" only, to show that the repeated entry is skipped before the lookup is
  // asked.
  auto counting = [&](const std::string& name) {
    if (name == "send") ++lookups;
    return Facts(name);
  };
  // The number 5 is accepted for "body": names, JSON syntax, null and placeholders are checked,
  // not the type the tool expects.
  model::RunbookStepTool send{"send", {{"to", "\"Dear {customer}\""}, {"body", "5"}}};
  model::RunbookStepTool send_again{"send", {}};
  model::RunbookStepTool unknown{"fax", {}};
  // The unknown placeholder sits in a list inside an object, so finding it takes the recursive
  // walk. "limit" is not an argument of "search" and is reported whatever its value.
  model::RunbookStepTool bad{"search", {{"query", "{\"a\":[\"x\",\"{nokey}\"]}"}, {"limit", "3"}}};
  rb.Steps[0].Tools = {send, send_again, unknown, bad};
  auto p = Problems(rb, counting);
  EXPECT_EQ(lookups, 1);
  EXPECT_THAT(
      p, ElementsAre(Pair("steps.0.tools.1", "this tool is on the step twice"), Pair("steps.0.tools.2", "no such tool"),
                     Pair("steps.0.tools.3.preset.limit", "this tool has no argument called limit"),
                     Pair("steps.0.tools.3.preset.query", "{nokey} is not a field of the form")));

  struct Case {
    std::string value;
    std::string problem;  // empty: accepted
  };
  // The values are JSON text, hence the inner quotes. "{broken" is unquoted and fails as JSON,
  // while "{Customer}" inside a string is plain text because keys have no upper case.
  for (const auto& c : std::vector<Case>{
           {"\"Dear {customer}\"", ""},
           {"\"Dear {Customer}\"", ""},  // not a placeholder: plain text
           {"5", ""},
           {"\"Dear {client}\"", "{client} is not a field of the form"},
           {"null", "leave it to the model instead of fixing it to nothing"},
           {"{broken", "not a valid value"},
       }) {
    rb.Steps[0].Tools = {{"send", {{"to", c.value}}}};
    auto got = Check(rb);
    if (c.problem.empty()) {
      EXPECT_THAT(got, IsEmpty()) << c.value;
    } else {
      EXPECT_THAT(got, ElementsAre(Pair("steps.0.tools.0.preset.to", c.problem))) << c.value;
    }
  }
}

TEST(RunbookRulesTest, Checks) {
  model::Runbook rb = Good();
  // "fax" is unknown to the workspace, so it adds a problem of its own, "steps.0.tools.1". That
  // one comes last because "checks" sorts before "tools".
  rb.Steps[0].Tools = {{"search", {}}, {"fax", {}}};
  auto check = [](std::string kind, std::string tool, std::map<std::string, model::JsonText> args = {}) {
    model::StepCheck c;
    c.Kind = std::move(kind);
    c.Tool = std::move(tool);
    c.Arguments = std::move(args);
    return c;
  };
  // Entry 2 passes a valid argument, yet the tool is refused for changing things. Entry 5 breaks
  // two rules on separate paths, so both are reported. Entry 9 supplies the required "id", leaving
  // only the unknown "nope".
  rb.Steps[0].Checks = {
      check("gateway_runs", "lookup"),                                // 0 missing required id
      check("gateway_runs", "lookup", {{"id", "\"{customer}\""}}),    // 1 fine
      check("gateway_runs", "send", {{"to", "\"x\""}}),               // 2 changes things
      check("gateway_runs", ""),                                      // 3
      check("gateway_runs", "nothing"),                               // 4
      check("tool_succeeded", "lookup", {{"id", "1"}}),               // 5 not on step, has args
      check("tool_succeeded", "search"),                              // 6 fine
      check("tool_succeeded", "fax"),                                 // 7 on the step though unknown
      check("tool_ran", "search"),                                    // 8
      check("gateway_runs", "lookup", {{"id", "1"}, {"nope", "2"}}),  // 9
  };
  EXPECT_THAT(Check(rb),
              ElementsAre(Pair("steps.0.checks.0.arguments.id",
                               "required: the gateway calls it with only what is written here"),
                          Pair("steps.0.checks.2.tool", "the gateway only runs a tool that changes nothing as a check"),
                          Pair("steps.0.checks.3.tool", "choose the tool the gateway runs"),
                          Pair("steps.0.checks.4.tool", "no such tool"),
                          Pair("steps.0.checks.5.arguments", "only a check the gateway runs is given arguments"),
                          Pair("steps.0.checks.5.tool", "choose one of this step's own tools"),
                          Pair("steps.0.checks.8.kind", "not a kind of check"),
                          Pair("steps.0.checks.9.arguments.nope", "this tool has no argument called nope"),
                          Pair("steps.0.tools.1", "no such tool")));
}

TEST(RunbookRulesTest, Conditions) {
  struct Case {
    std::string field, is, value;
    std::string path;  // suffix of the problem's path; empty: accepted
    std::string problem;
  };
  // Each row is one condition: field, comparison and value, then the expected path ending and
  // sentence. The blank parts in "rows..total", "rows." and "rows. .x" come from splitting at the
  // dots. " {count} " passes because values are trimmed first. "{count}{customer}" has two known
  // keys but is not a single placeholder.
  const std::vector<Case> cases = {
      {"rows.0.total", "equals", "3", "", ""},
      {"", "equals", "3", "", ""},
      {"rows..total", "equals", "3", ".field", "names and positions joined by single dots, like rows.0.total"},
      {"rows.", "equals", "3", ".field", "names and positions joined by single dots, like rows.0.total"},
      {"rows. .x", "equals", "3", ".field", "names and positions joined by single dots, like rows.0.total"},
      {std::string(256, 'f'), "present", "", ".field", "must be 255 characters or fewer"},
      {"x", "equals", "  ", ".value", "say what it is compared to"},
      {"x", "contains", "{nokey}", ".value", "{nokey} is not a field of the form"},
      {"x", "not_equals", "{customer}", "", ""},
      {"x", "at_least", "3", "", ""},
      {"x", "at_least", "2.5", "", ""},
      {"x", "at_most", " {count} ", "", ""},
      {"x", "at_least", "three", ".value", "a number, or one {field} of the form"},
      {"x", "at_least", "{count} items", ".value", "a number, or one {field} of the form"},
      {"x", "at_least", "{count}{customer}", ".value", "a number, or one {field} of the form"},
      {"x", "at_most", "{nokey}", ".value", "{nokey} is not a field of the form"},
      {"x", "present", "anything {nokey}", "", ""},
      {"x", "between", "1", ".is", "not a comparison a check makes"},
  };
  for (const auto& c : cases) {
    model::Runbook rb = Good();
    // The check below needs its tool on the step; without this line each row would also report the
    // check's tool.
    rb.Steps[0].Tools = {{"search", {}}};
    model::StepCheck check;
    check.Kind = "tool_succeeded";
    check.Tool = "search";
    check.Conditions = {{c.field, c.is, c.value}};
    rb.Steps[0].Checks = {check};
    auto got = Check(rb);
    if (c.path.empty()) {
      EXPECT_THAT(got, IsEmpty()) << c.field << " " << c.is << " " << c.value;
    } else {
      // The row's path is only the ending, such as ".value", appended to the path of the one
      // condition.
      EXPECT_THAT(got, ElementsAre(Pair("steps.0.checks.0.conditions.0" + c.path, c.problem)))
          << c.field << " " << c.is << " " << c.value;
    }
  }
}

TEST(RunbookRulesTest, SchemaReaders) {
  // The names come back in sorted order because they are gathered in a set, not in the order of
  // the schema.
  EXPECT_THAT(ArgumentsOf(R"({"type":"object","properties":{"to":{},"subject":{}},"required":["to"]})"),
              ElementsAre("subject", "to"));
  EXPECT_THAT(ArgumentsOf(""), IsEmpty());
  EXPECT_THAT(ArgumentsOf("[1,2]"), IsEmpty());
  EXPECT_THAT(ArgumentsOf(R"({"properties":[]})"), IsEmpty());
  // Here the order of the list is kept, unlike the set above.
  EXPECT_THAT(RequiredOf(R"({"required":["to","cc"]})"), ElementsAre("to", "cc"));
  // A list with one number in it yields nothing, not the single name "to".
  EXPECT_THAT(RequiredOf(R"({"required":["to",3]})"), IsEmpty());
  EXPECT_THAT(RequiredOf("not json"), IsEmpty());
}

}  // namespace
}  // namespace kuv::runbook
