// What the model of a runbook run is offered and told: one tool list for the
// whole run with the arguments every step fixes hidden, each step's rails
// within it, the opening message of a step, and the answers and outcome
// texts the run writes.
#include "agent/runbook.h"

#include <gtest/gtest.h>

#include "runbook/rules.h"
#include "tool/tool.h"

namespace kuv::agent {
namespace {

// Checks the runbook helpers on small tool lists, step plans and a two-step run built in memory,
// with no model, store or runner involved. Tool and Plan make the input, RunTools turns the plans
// into the run's list, and RailsOf is then asked about one plan against that same list. The text
// tests start from TwoStepRun and compare exact wording, so a changed sentence in a helper has to
// be changed here as well.
tool::Schema Tool(std::string name, std::vector<std::string> args) {
  std::vector<tool::Property> props;
  for (auto& a : args) props.push_back({.Name = std::move(a), .Type = "string", .Description = "", .Extra = {}});
  tool::Schema s;
  s.Name = std::move(name);
  s.InputSchema = tool::ObjectSchema(props, std::nullopt);
  return s;
}

// Fills in just the listed tools and the presets. Handlers, on-demand tools, check tools and
// skills stay empty, so a result can come from nothing but these two.
RunbookStepPlan Plan(std::vector<tool::Schema> tools, std::map<std::string, runbook::Preset> preset = {}) {
  RunbookStepPlan p;
  p.Tools.Schemas = std::move(tools);
  p.Preset = std::move(preset);
  return p;
}

// Keeps the order of the list, so comparing the names also checks how RunTools sorts them.
std::vector<std::string> Names(const std::vector<tool::Schema>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Name);
  return out;
}

// Returns a reference into the list, which must outlive its use. An absent name gives an empty
// schema, so a test that expects a property to be missing first checks with Names that the tool is
// there.
const tool::Schema& Named(const std::vector<tool::Schema>& list, std::string_view name) {
  for (const auto& s : list) {
    if (s.Name == name) return s;
  }
  // Static, because the reference handed back has to stay valid after the function returns.
  static const tool::Schema kNone;
  return kNone;
}

TEST(RunbookRails, AnArgumentIsHiddenOnlyWhenEveryStepThatUsesTheToolFixesIt) {
  const tool::Schema mail = Tool("send_mail", {"to", "body"});
  // Both steps fix "to" (to different values): hidden, and no step mentions it.
  {
    // Preset values are JSON texts, hence the inner quotes around ops and dev. The values differ
    // on purpose: hiding depends on the argument being fixed in both steps, not on equal values.
    auto plans = std::vector{Plan({mail}, {{"send_mail", {{"to", R"("ops")"}}}}),
                             Plan({mail}, {{"send_mail", {{"to", R"("dev")"}}}})};
    auto tools = RunTools(plans);
    EXPECT_EQ(Names(tools), (std::vector<std::string>{"send_mail", "submit_step", "ask_person", "cannot_continue"}));
    EXPECT_FALSE(runbook::HasProperty(Named(tools, "send_mail").InputSchema, "to"));
    EXPECT_TRUE(RailsOf(tools, plans[0]).Fixed.empty());
    EXPECT_FALSE(RailsOf(tools, plans[0]).Narrowed) << "both steps use the same tools";
  }
  // Only step 1 fixes it: the model still sees it, and step 1 is told.
  {
    // Step 2 must still choose "to" itself, so the shared schema keeps it. Step 1 then has to be
    // told that its value is fixed, which is what the Fixed entry carries.
    auto plans = std::vector{Plan({mail}, {{"send_mail", {{"to", R"("ops")"}}}}), Plan({mail})};
    auto tools = RunTools(plans);
    EXPECT_TRUE(runbook::HasProperty(Named(tools, "send_mail").InputSchema, "to"));
    Rails first = RailsOf(tools, plans[0]);
    ASSERT_EQ(first.Fixed.size(), 1u);
    EXPECT_EQ(first.Fixed[0].Tool, "send_mail");
    EXPECT_EQ(first.Fixed[0].Args, (std::vector<std::string>{"to"}));
    EXPECT_TRUE(RailsOf(tools, plans[1]).Fixed.empty());
  }
}

TEST(RunbookRails, AStepIsNarrowedWhenTheRunOffersToolsOfOtherSteps) {
  // The names go in as zeta, alpha and come out sorted, with the control tools last. The second
  // plan is empty, so both tools belong to another step from its point of view.
  auto plans = std::vector{Plan({Tool("zeta", {}), Tool("alpha", {})}), Plan({})};
  auto tools = RunTools(plans);
  EXPECT_EQ(Names(tools), (std::vector<std::string>{"alpha", "zeta", "submit_step", "ask_person", "cannot_continue"}));
  Rails first = RailsOf(tools, plans[0]);
  EXPECT_FALSE(first.Narrowed);
  EXPECT_EQ(first.Allowed, (std::vector<std::string>{"alpha", "zeta"}));
  Rails second = RailsOf(tools, plans[1]);
  EXPECT_TRUE(second.Narrowed);
  EXPECT_TRUE(second.Allowed.empty());
}

// A run with no step states yet, so StateOf has to add them. The inputs list region before ticket
// while the check meets ticket first, which lets the tests tell the two orders apart.
model::RunbookRun TwoStepRun() {
  model::RunbookRun run;
  run.Name = "Restart service";
  run.Inputs = {{"region", "eu-west"}, {"ticket", "4711"}};
  model::RunbookStep one;
  one.Position = 1;
  one.Title = "Look";
  one.Instructions = "  Find the service.  ";
  model::StepCheck check;
  check.Kind = "gateway_runs";
  check.Tool = "status";
  // Also JSON texts: ticket is a quoted string holding a placeholder and limit is a bare number,
  // so the message shows {"limit":3,"ticket":"{ticket}"} with the placeholder still unfilled.
  check.Arguments = {{"ticket", R"("{ticket}")"}, {"limit", "3"}};
  check.Conditions = {{.Field = "region", .Is = "equals", .Value = "{region}"}};
  one.Checks = {check};
  model::RunbookStep two;
  two.Position = 2;
  two.Title = "Restart";
  two.Instructions = "Restart it.";
  run.Plan.Steps = {one, two};
  run.Step = 1;
  return run;
}

TEST(RunbookRails, TheOpeningMessageSaysWhatTheStepMayUseIsFixedIsCheckedAndWhatTheFormSaid) {
  model::RunbookRun run = TwoStepRun();
  const std::vector<chat::RunbookInputValue> form = {{"Ticket", "4711"}};
  // Written by hand instead of taken from RailsOf, so this test depends on the wording of
  // StepMessage alone.
  Rails rails{.Allowed = {"status"}, .Narrowed = true, .Fixed = {{"send_mail", {"body", "to"}}}};
  const std::string first = StepMessage(run, form, 1, "  Be careful.  ", rails);
  EXPECT_TRUE(first.starts_with("Step 1 of 2: Look\n\nFind the service.\n")) << first;
  for (std::string_view line : {
           "\nThis step may use: status. The other tools offered are other steps' and are refused here.\n",
           "In send_mail, body and to is fixed for this step and sent for you.\n",
           "\nWhen you call submit_step, the gateway checks this step itself.",
           R"(  The gateway runs it with {"limit":3,"ticket":"{ticket}"})",
           "\nBe careful.\n",
           "\nThe form, as filled in:\n- Ticket: 4711\n",
       }) {
    EXPECT_NE(first.find(line), std::string::npos) << line << "\nin\n" << first;
  }
  // The placeholders come in the order the check names them, arguments before conditions, with
  // their values taken from the run's inputs and not from the form list.
  EXPECT_TRUE(first.ends_with("In the checks above, {ticket} is \"4711\", {region} is \"eu-west\".\n")) << first;
  EXPECT_EQ(first.find("This is the last step."), std::string::npos);

  const std::string second = StepMessage(run, form, 2, "", Rails{.Allowed = {}, .Narrowed = true, .Fixed = {}});
  EXPECT_NE(second.find("This step uses no tools of its own."), std::string::npos) << second;
  EXPECT_NE(second.find("\nThis is the last step. Its result is the outcome of the whole run"), std::string::npos);
  EXPECT_EQ(second.find("The form, as filled in"), std::string::npos) << "only the first step repeats the form";
}

TEST(RunbookRails, SubmissionAnswersAndOutcomeTexts) {
  EXPECT_EQ(SubmissionResult({}), R"({"accepted":true})");
  EXPECT_EQ(
      SubmissionResult({"Say in `result` what this step produced.", "Search has not been used in this step."}),
      R"({"accepted":false,"missing":["Say in `result` what this step produced.","Search has not been used )"
      R"(in this step."],"next":"Carry on with this step until all of these hold, then call submit_step again."})");

  model::RunbookRun run = TwoStepRun();
  run.Name = "Deploy";
  // The run has no states here, so this call appends one for step 1 and the size below is 1, not
  // 2.
  StateOf(run, 1).Result = "found it";
  EXPECT_EQ(run.Steps.size(), 1u) << "a missing state is added with the plan's title";
  EXPECT_EQ(run.Steps[0].Title, "Look");
  StateOf(run, 2).Result = "restarted";
  EXPECT_EQ(CompletedText(run), "Deploy is done: all 2 steps.\n\n1. Look: found it\n2. Restart: restarted");
  // The completed text above did not depend on the current step. The next three do: with 2 they
  // name step 2 of 2.
  run.Step = 2;
  EXPECT_EQ(WaitingText(run, "Which one?"), "Deploy stopped at step 2 of 2, Restart: Which one?");
  EXPECT_EQ(FailedText(run, "No access."), "Deploy could not finish step 2 of 2, Restart: No access.");
  EXPECT_EQ(StoppedText(run), "Deploy was stopped at step 2 of 2.");
  // The limit argument holds no placeholder and adds no key; ticket comes from the arguments and
  // region from the condition's value.
  EXPECT_EQ(CheckKeys(run.Plan.Steps[0]), (std::vector<std::string>{"ticket", "region"}));
}

TEST(RunbookRails, TheControlToolsAreInternalWithTheirRequiredArguments) {
  for (const auto& s : {SubmitStepSchema(), AskPersonSchema(), CannotContinueSchema()}) {
    EXPECT_EQ(s.Kind, tool::kInternal) << s.Name;
    EXPECT_FALSE(s.FriendlyName.empty()) << s.Name;
  }
  EXPECT_EQ(runbook::RequiredOf(SubmitStepSchema().InputSchema), (std::vector<std::string>{"result"}));
  EXPECT_EQ(runbook::RequiredOf(AskPersonSchema().InputSchema), (std::vector<std::string>{"question", "options"}));
  // Searches the raw schema text, so it also depends on minItems being written directly before
  // maxItems.
  EXPECT_NE(AskPersonSchema().InputSchema.find(R"("minItems":2,"maxItems":5)"), std::string::npos)
      << AskPersonSchema().InputSchema;
  EXPECT_EQ(runbook::RequiredOf(CannotContinueSchema().InputSchema), (std::vector<std::string>{"why"}));
}

}  // namespace
}  // namespace kuv::agent
