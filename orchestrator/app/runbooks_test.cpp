// Preparing runbooks for the people who start them: the sentence a choice
// is shown with, what it does without asking, the form's values, and the
// refusal of a form value written into a statement.
#include "app/runbooks.h"

#include <gtest/gtest.h>

#include "agent/runbook.h"
#include "app/app.h"
#include "app/app_test_util.h"
#include "app/seeding.h"
#include "base/text.h"

namespace kuv::app {
namespace {

// The cases pin where a sentence ends. A full stop inside "1.2" does not end it, nor does the one
// after "e.g", which is followed by a small letter; a question mark, an exclamation mark or a line
// break does. Leading spaces are dropped, and a goal with no end mark comes back whole.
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

// The presets are given as to, retries and come out as retries, to: the order is that of the keys.
// Each value is JSON text, and a plain string loses its quotes on the way out, so "ops" reads ops,
// while numbers and lists are shown as they are written.
TEST(RunbookPreparation, AskedFirstNamesTheToolWithWhatTheRunbookFixes) {
  tool::Schema mail;
  mail.Name = "send_mail";
  mail.FriendlyName = "Send e-mail";
  EXPECT_EQ(AskedFirst({{"to", R"("ops")"}, {"retries", "3"}}, mail), "Send e-mail (retries: 3, to: ops)");
  EXPECT_EQ(AskedFirst({}, mail), "Send e-mail");
  // Without a friendly name the sentence falls back on the tool's own name.
  mail.FriendlyName.clear();
  EXPECT_EQ(AskedFirst({{"cc", R"(["a","b"])"}}, mail), R"(send_mail (cc: ["a","b"]))");
}

// CheckInputs returns the values and fills in the problems beside them, keyed by path: a field's
// own problem under "inputs." and its key, an unknown key under plain "inputs". Only the note is
// required, and one choice is stored with spaces around it to show that both the option and the
// answer are compared trimmed.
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
  // A date must exist and be written in full: 30 February is refused, as is 2026-2-3 for its
  // missing zeros, while 29 February passes in the leap year 2028. A number takes a point, not a
  // comma.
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
    // The required note is filled in each time, so that the field under test is the only one that
    // can be at fault.
    auto values = CheckInputs(form, {{c.key, c.value}, {"note", "x"}}, problems);
    const std::string path = "inputs." + c.key;
    EXPECT_EQ(problems.contains(path) ? problems[path] : "", c.problem) << c.key << "=" << c.value;
    EXPECT_EQ(values[c.key], std::string(base::TrimSpace(c.value))) << "a refused value is kept";
  }
  RunbookProblemMap problems;
  // Two faults at once: a key the form does not have, and the required note left out. The unknown
  // key is reported but gets no place among the values, which stay at the form's four fields.
  auto values = CheckInputs(form, {{"colour", "red"}}, problems);
  EXPECT_EQ(problems["inputs"], "colour is not a field of this runbook's form");
  EXPECT_EQ(problems["inputs.note"], "this is needed");
  EXPECT_EQ(values.size(), 4u) << "every field of the form has a value";
  EXPECT_EQ(values["day"], "");
  // With problems under both "inputs" and "inputs.note", the one for the whole form is the one
  // given.
  EXPECT_EQ(FirstProblem(problems), "colour is not a field of this runbook's form");
}

// What is refused is a placeholder with other text around it in an argument shown as SQL. A
// placeholder that is the whole argument passes, and so does one in an argument that is not SQL.
TEST(RunbookPreparation, AFormValueIsNeverWrittenIntoAStatement) {
  auto step = [](std::map<std::string, model::JsonText> preset) {
    model::RunbookStep s;
    s.Tools = {{.Name = "orders_db", .Preset = std::move(preset)}};
    return s;
  };
  // StatementProblems learns from this function which arguments hold statements: here sql does and
  // params is plain text. A tool it does not know yields nothing.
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
  // In the first case the quotes around {ticket} in the SQL make no difference: it is still
  // refused.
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
    // The same arguments serve as the step's preset and as the arguments of its check, so each
    // case goes through both places where a statement can be written.
    check.Arguments = c.preset;
    rb.Steps[0].Checks = {check};
    RunbookProblemMap problems;
    StatementProblems(rb, display, problems);
    const std::string sentence = "a form value cannot be written into a statement; pass it as a parameter";
    if (c.refused) {
      // Paths count steps, tools and checks from 0 and end in the name of the argument.
      EXPECT_EQ(problems["steps.0.tools.0.preset.sql"], sentence) << c.what;
      EXPECT_EQ(problems["steps.0.checks.0.arguments.sql"], sentence) << c.what;
    } else {
      EXPECT_TRUE(problems.empty()) << c.what;
    }
  }
}

// Over the store and the server's own tools.
// The runbooks over the App's registries, turn inputs and look_back, as the
// routes build them.
Runbooks::Deps RunbooksOf(App& a) {
  // Inputs and ReadBack are dereferenced here, so the App must be fully built before this is
  // called.
  return {.Store = a.Store,
          .Templates = a.Templates,
          .Tools = a.Tools,
          .Sources = a.Sources,
          .Inputs = *a.Inputs,
          .ReadBack = *a.ReadBack};
}

// A workspace with one member, its tools written to the store, and an active vendor with two
// models: one for chat, which the saved runbooks use, and one for embeddings, which they must not
// run on.
class RunbookStoreTest : public testutil::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Returning from here does not by itself keep a test's body from running, which is why each
    // test asks SetUpEnded again before it touches the App.
    if (SetUpEnded()) return;
    // A fatal assertion inside Build would only leave Build; the wrapper makes it end SetUp too,
    // before `a` is used.
    ASSERT_NO_FATAL_FAILURE(Build());
    ws = MakeWorkspace("acme");
    person = MakeUser("ann@example.com", "pw", {ws.ID});
    // The runbooks' tools are looked up per workspace, and the approval test below edits the
    // stored record of current_time, so the records have to exist first.
    ASSERT_TRUE(a->Seeds->SyncTools(ctx, ws.ID).has_value());
    model::AIVendor vendor;
    vendor.WorkspaceID = ws.ID;
    vendor.VendorKey = "anthropic";
    vendor.Name = "Vendor";
    vendor.BaseURL = "http://127.0.0.1:1";
    vendor.Status = "active";
    ASSERT_TRUE(st->Vendors().Create(ctx, vendor, {}).has_value());
    chat_model = Model(vendor.ID, "claude", "chat");
    embedding = Model(vendor.ID, "embedder", "embedding");
  }

  int64_t Model(int64_t vendor, const std::string& key, const std::string& type) {
    model::AIModel m;
    m.WorkspaceID = ws.ID;
    m.VendorID = vendor;
    m.ModelKey = key;
    m.Type = type;
    m.Status = "active";
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. Create fills in the ID that is returned.
    EXPECT_TRUE(st->AIModels().Create(ctx, m, {}).has_value());
    return m.ID;
  }

  // Stores a runbook of one step that uses current_time, with a required ticket and an optional
  // note. The goal has two sentences so that a list of choices can be seen to show only the first.
  model::Runbook Saved(const std::string& name, const std::string& status, std::vector<model::StepCheck> checks = {}) {
    model::Runbook rb;
    rb.WorkspaceID = ws.ID;
    rb.Name = name;
    rb.Goal = "Restart it. Then report.";
    rb.ModelID = chat_model;
    rb.Status = status;
    rb.Inputs = {{.Key = "ticket", .Label = "Ticket", .Type = "text", .Required = true, .Help = {}, .Choices = {}},
                 {.Key = "note", .Label = "Note", .Type = "text", .Required = false, .Help = {}, .Choices = {}}};
    model::RunbookStep step;
    step.Title = "Look";
    step.Instructions = "Look at the clock.";
    step.Tools = {{.Name = "current_time", .Preset = {}}};
    step.Checks = std::move(checks);
    rb.Steps = {step};
    EXPECT_TRUE(st->Runbooks().Create(ctx, rb, {}).has_value());
    return rb;
  }

  model::Workspace ws;
  model::User person;
  int64_t chat_model = 0, embedding = 0;
};

TEST_F(RunbookStoreTest, APreparationRefusesWhatThePersonMustMendAndPreparesTheRest) {
  if (SetUpEnded()) return;
  Runbooks runbooks(RunbooksOf(*a));
  const model::Runbook off = Saved("Old", "disabled");
  // A check may only use a tool that looks, and write_skill changes things, so the runbook saved
  // with this check is active yet cannot be prepared.
  model::StepCheck looks{.Kind = "gateway_runs", .Tool = "write_skill", .Arguments = {}, .Conditions = {}};
  const model::Runbook writes = Saved("Writes", "active", {looks});
  const model::Runbook good = Saved("Restart service", "active");
  struct Case {
    int64_t id;
    std::map<std::string, std::string> inputs;
    RunbookProblemMap problems;
  };
  // The switched-off runbook is started without its required ticket, yet only the switch is
  // reported: the form is not reached. The third case does give the ticket, leaving the check as
  // the sole problem; its key counts the step from 0, its sentence from 1. The last case shows
  // that the form's problems are gathered, not cut off at the first.
  for (const Case& c : std::vector<Case>{
           {off.ID + good.ID + 100, {}, {{"runbook", "there is no such runbook"}}},
           {off.ID, {}, {{"runbook", "this runbook is switched off"}}},
           {writes.ID,
            {{"ticket", "1"}},
            {{"steps.0", "step 1 is checked with write_skill, which can change things, and a check may only look"}}},
           {good.ID,
            {{"colour", "red"}},
            {{"inputs", "colour is not a field of this runbook's form"}, {"inputs.ticket", "this is needed"}}},
       }) {
    // A refusal is not an error: the call succeeds, with the problems filled in and nothing
    // prepared.
    auto prepared = runbooks.Prepare(ctx, ws.ID, person.ID, c.id, 0, c.inputs, "");
    ASSERT_TRUE(prepared.has_value()) << prepared.error().Message();
    EXPECT_EQ(prepared->Problems, c.problems) << c.id;
    EXPECT_FALSE(prepared->Prepared.has_value());
  }

  auto prepared = runbooks.Prepare(ctx, ws.ID, person.ID, good.ID, 0, {{"ticket", " 4711 "}}, "");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Message();
  ASSERT_TRUE(prepared->Prepared.has_value()) << FirstProblem(prepared->Problems);
  EXPECT_EQ(prepared->Prepared->ModelID, chat_model);
  ASSERT_EQ(prepared->Prepared->Steps.size(), 1u);
  std::vector<std::string> names;
  for (const auto& s : prepared->Prepared->Steps[0].Tools.Schemas) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"current_time"})) << "only the step's own tools";

  // The run is recorded with the person's words; the form keeps its empty
  // field, the turn shows only what was filled.
  model::AgentSession chat;
  chat.WorkspaceID = ws.ID;
  chat.UserID = person.ID;
  chat.Channel = "chat";
  ASSERT_TRUE(st->Agent().CreateSession(ctx, chat).has_value());
  auto turn = runbooks.Begin(ctx, chat, person.ID, *prepared->Prepared, "", std::nullopt);
  ASSERT_TRUE(turn.has_value()) << turn.error().Message();
  ASSERT_TRUE(turn->Runbook);
  EXPECT_TRUE(turn->AutoApprove);
  // The runbook's goal becomes the turn's system prompt.
  EXPECT_EQ(turn->SystemPrompt, "Restart it. Then report.");
  EXPECT_EQ(turn->Runbook->Run->Inputs, (std::map<std::string, std::string>{{"note", ""}, {"ticket", "4711"}}));
  ASSERT_EQ(turn->Runbook->Inputs.size(), 1u);
  EXPECT_EQ(turn->Runbook->Inputs[0].Label, "Ticket");
  auto steps = st->Agent().Transcript(ctx, chat.ID);
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), 1u);
  // The person's words use the field's label, not its key, and have no line for the empty note.
  EXPECT_EQ((*steps)[0].Text, "Run the runbook \"Restart service\".\nTicket: 4711");
  EXPECT_EQ((*steps)[0].RunbookRunID, turn->Runbook->Run->ID);

  // Each step reads back the work of this run only: neither the chat's own
  // steps nor the run's words to the person.
  const agent::RunbookStepPlan& plan = turn->Runbook->Steps[0];
  names.clear();
  for (const auto& s : plan.Tools.Schemas) names.push_back(s.Name);
  // Begin adds look_back to the step's tools; the prepared plan above held current_time alone.
  EXPECT_EQ(names, (std::vector<std::string>{"current_time", "look_back"}));
  // Both texts contain the word searched for, so the search alone cannot tell them apart. The -1
  // marks the text that is left without a run.
  for (const auto& [text, run_step] :
       std::vector<std::pair<std::string, int64_t>>{{"the chat's own lighthouse", -1}, {"the step's lighthouse", 1}}) {
    model::AgentStep said;
    said.SessionID = chat.ID;
    said.Kind = "assistant";
    said.Text = text;
    if (run_step > 0) {
      said.RunbookRunID = turn->Runbook->Run->ID;
      said.RunbookStep = run_step;
    }
    ASSERT_TRUE(st->Agent().AddStep(ctx, said).has_value());
  }
  ASSERT_TRUE(plan.Tools.Handlers.contains("look_back"));
  // The call names the chat's session, to which both texts belong; only the tie to the run can
  // keep the first one out.
  tool::Call look{.WorkspaceID = ws.ID,
                  .UserID = person.ID,
                  .SessionID = chat.ID,
                  .DeviceID = "",
                  .Owner = {},
                  .Name = "look_back",
                  .Args = R"({"search":"lighthouse"})",
                  .NoConfirm = false};
  auto found = plan.Tools.Handlers.at("look_back")(ctx, look);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_NE(found->Content.find("the step's lighthouse"), std::string::npos) << found->Content;
  EXPECT_EQ(found->Content.find("the chat's own"), std::string::npos) << found->Content;
  EXPECT_EQ(prepared->Prepared->Steps[0].Tools.Schemas.size(), 1u) << "the prepared plans are left as they were";

  // Stopping it writes where it stood, and only the active runbooks can be chosen.
  model::RunbookRun run = *turn->Runbook->Run;
  ASSERT_TRUE(runbooks.Stop(ctx, chat, run).has_value());
  // Read again from the store, because what matters is the row Stop wrote and not the copy in
  // `run`.
  auto stopped = st->Runbooks().Run(ctx, ws.ID, run.ID);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->Status, "stopped");
  EXPECT_TRUE(stopped->CompletedAt.has_value());
  steps = st->Agent().Transcript(ctx, chat.ID);
  ASSERT_TRUE(steps.has_value());
  // No step has been carried out, yet the run already stands at step 1.
  EXPECT_EQ(steps->back().Text, "Restart service was stopped at step 1 of 1.");
  auto choices = runbooks.Choices(ctx, ws.ID, person.ID, "");
  ASSERT_TRUE(choices.has_value()) << choices.error().Message();
  std::vector<std::string> listed;
  for (const auto& c : *choices) listed.push_back(c.Name + ": " + c.About);
  // The disabled runbook is missing. Writes is listed although Prepare refuses it, and comes after
  // Restart service although it was saved before it.
  EXPECT_EQ(listed, (std::vector<std::string>{"Restart service: Restart it.", "Writes: Restart it."}));
}

TEST_F(RunbookStoreTest, AToolThatAsksFirstIsListedForEveryStepThatUsesIt) {
  if (SetUpEnded()) return;
  auto tools = st->Tools().List(ctx, ws.ID);
  ASSERT_TRUE(tools.has_value());
  for (model::Tool& t : *tools) {
    if (t.Name != "current_time") continue;
    // The approval is set on the workspace's stored record, not in the registry.
    t.RequiresApproval = true;
    ASSERT_TRUE(st->Tools().Update(ctx, t, {}).has_value());
  }
  model::Runbook rb = Saved("Twice", "active");
  rb.Steps[0].Tools[0].Preset = {{"zone", R"("UTC")"}, {"tries", "3"}};
  // A copy of the first step, preset included, so the preset has to be cleared below for the two
  // to differ.
  model::RunbookStep again = rb.Steps[0];
  again.Title = "Look again";
  again.Tools[0].Preset = {};
  rb.Steps.push_back(again);
  ASSERT_TRUE(st->Runbooks().Update(ctx, rb, {}).has_value());
  Runbooks runbooks(RunbooksOf(*a));
  auto choices = runbooks.Choices(ctx, ws.ID, person.ID, "");
  ASSERT_TRUE(choices.has_value()) << choices.error().Message();
  ASSERT_EQ(choices->size(), 1u);
  // One entry for each step, in step order, even though both use the same tool.
  EXPECT_EQ((*choices)[0].AsksFirst, (std::vector<std::string>{"Current time (tries: 3, zone: UTC)", "Current time"}));
  EXPECT_EQ((*choices)[0].Problem, "");
}

TEST_F(RunbookStoreTest, ASavedRunbookMustRunOnAModelThatAnswersInWords) {
  if (SetUpEnded()) return;
  Runbooks runbooks(RunbooksOf(*a));
  model::Runbook rb = Saved("Embeds", "active");
  rb.ModelID = embedding;
  // Problems judges the runbook it is handed; the change of model is not stored yet at this point.
  auto problems = runbooks.Problems(ctx, ws.ID, rb);
  ASSERT_TRUE(problems.has_value()) << problems.error().Message();
  EXPECT_EQ((*problems)["model_id"], "must be a model that answers in words; embedder is a embedding model");
  // The store takes the unsuitable model without complaint, so Prepare has to find it again when
  // the runbook is started.
  ASSERT_TRUE(st->Runbooks().Update(ctx, rb, {}).has_value());
  auto prepared = runbooks.Prepare(ctx, ws.ID, person.ID, rb.ID, 0, {{"ticket", "1"}}, "");
  ASSERT_TRUE(prepared.has_value());
  // Whoever starts the runbook gets a general sentence, without the model's key and type that
  // Problems gives.
  EXPECT_EQ(prepared->Problems, (RunbookProblemMap{{"runbook", "the model this runbook runs on is not available"}}));
}

}  // namespace
}  // namespace kuv::app
