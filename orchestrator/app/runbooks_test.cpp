// Preparing runbooks for the people who start them: the sentence a choice
// is shown with, what it does without asking, the form's values, and the
// refusal of a form value written into a statement.
#include "app/runbooks.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kuv::app {
namespace {

TEST(RunbookPreparation, FirstSentence) {
  struct Case {
    std::string goal, about;
  };
  for (const Case& c : std::vector<Case>{
           {"Check the backups. Then report.", "Check the backups."},
           {"Version 1.2 is out", "Version 1.2 is out"},
           {"Send e.g. this. Then stop.", "Send e.g. this."},
           {"  a first line\na second line", "a first line"},
           {"Is it up? Maybe.", "Is it up?"},
           {"Done!", "Done!"},
       }) {
    EXPECT_EQ(FirstSentence(c.goal), c.about) << c.goal;
  }
}

TEST(RunbookPreparation, AskedFirstNamesTheToolWithWhatTheRunbookFixes) {
  tool::Schema mail;
  mail.Name = "send_mail";
  mail.FriendlyName = "Send e-mail";
  EXPECT_EQ(AskedFirst({{"to", R"("ops")"}, {"retries", "3"}}, mail), "Send e-mail (retries: 3, to: ops)");
  EXPECT_EQ(AskedFirst({}, mail), "Send e-mail");
  mail.FriendlyName.clear();
  EXPECT_EQ(AskedFirst({{"cc", R"(["a","b"])"}}, mail), R"(send_mail (cc: ["a","b"]))");
}

TEST(RunbookPreparation, TheFormsValuesAreTrimmedAndChecked) {
  const std::vector<model::RunbookInput> form = {
      {.Key = "day", .Label = "Day", .Type = "date", .Required = false, .Help = {}, .Choices = {}},
      {.Key = "count", .Label = "Count", .Type = "number", .Required = false, .Help = {}, .Choices = {}},
      {.Key = "level", .Label = "Level", .Type = "choice", .Required = false, .Help = {}, .Choices = {" High ", "Low"}},
      {.Key = "note", .Label = "Note", .Type = "text", .Required = true, .Help = {}, .Choices = {}},
  };
  struct Case {
    std::string key, value, problem;
  };
  for (const Case& c : std::vector<Case>{
           {"day", "2026-02-30", "a date, like 2026-10-31"},
           {"day", "2026-2-3", "a date, like 2026-10-31"},
           {"day", " 2028-02-29 ", ""},
           {"count", "3,5", "a number"},
           {"count", "3.5", ""},
           {"level", "  High  ", ""},
           {"level", "Medium", "one of the options"},
       }) {
    RunbookProblemMap problems;
    auto values = CheckInputs(form, {{c.key, c.value}, {"note", "x"}}, problems);
    const std::string path = "inputs." + c.key;
    EXPECT_EQ(problems.contains(path) ? problems[path] : "", c.problem) << c.key << "=" << c.value;
    EXPECT_EQ(values[c.key], std::string(base::TrimSpace(c.value))) << "a refused value is kept";
  }
  RunbookProblemMap problems;
  auto values = CheckInputs(form, {{"colour", "red"}}, problems);
  EXPECT_EQ(problems["inputs"], "colour is not a field of this runbook's form");
  EXPECT_EQ(problems["inputs.note"], "this is needed");
  EXPECT_EQ(values.size(), 4u) << "every field of the form has a value";
  EXPECT_EQ(values["day"], "");
  EXPECT_EQ(FirstProblem(problems), "colour is not a field of this runbook's form");
}

TEST(RunbookPreparation, AFormValueIsNeverWrittenIntoAStatement) {
  auto step = [](std::map<std::string, model::JsonText> preset) {
    model::RunbookStep s;
    s.Tools = {{.Name = "orders_db", .Preset = std::move(preset)}};
    return s;
  };
  const auto display = [](std::string_view name) -> std::optional<tool::Display> {
    if (name != "orders_db") return std::nullopt;
    tool::Display d;
    d.Sent = {tool::SQL("sql"), tool::Text("params")};
    return d;
  };
  struct Case {
    std::string what;
    std::map<std::string, model::JsonText> preset;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{
           {"a statement around a placeholder", {{"sql", R"("SELECT * FROM t WHERE id = '{ticket}'")"}}, true},
           {"the value as a parameter",
            {{"sql", R"("SELECT * FROM t WHERE id = ?")"}, {"params", R"(["{ticket}"])"}},
            false},
           {"the whole statement from the form, on purpose", {{"sql", R"("{ticket}")"}}, false},
           {"no placeholder at all", {{"sql", R"("SELECT 1")"}}, false},
       }) {
    model::Runbook rb;
    rb.Steps = {step(c.preset)};
    model::StepCheck check;
    check.Kind = "gateway_runs";
    check.Tool = "orders_db";
    check.Arguments = c.preset;
    rb.Steps[0].Checks = {check};
    RunbookProblemMap problems;
    StatementProblems(rb, display, problems);
    const std::string sentence = "a form value cannot be written into a statement; pass it as a parameter";
    if (c.refused) {
      EXPECT_EQ(problems["steps.0.tools.0.preset.sql"], sentence) << c.what;
      EXPECT_EQ(problems["steps.0.checks.0.arguments.sql"], sentence) << c.what;
    } else {
      EXPECT_TRUE(problems.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace kuv::app
