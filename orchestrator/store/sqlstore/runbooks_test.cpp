/*
 * Drives the runbook store through the database: it saves runbooks and runs, reads them back and
 * compares their JSON or counts raw rows. The fixture seeds the tools, model, brains and skill
 * whose ids Sample() uses, so SetUp has to succeed before Sample() is called. The runbook tests
 * cover normalising, failed saves, workspace scope and deletion. The run tests follow a run from
 * creation through completion, waiting and interruption, and show that its Plan outlives the
 * runbook it was copied from.
 */
#include "base/jsonenc.h"
#include "store/sqlstore/content_test_util.h"

namespace kuv::store::sqlstore::contenttest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RunbookStoreTest : public ContentStoreTest {
 protected:
  void SetUp() override {
    ContentStoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is asked for here;
    // otherwise the seeding below would use a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    send = MakeTool(ws, "send_mail");
    lookup = MakeTool(ws, "lookup");
    model_id = MakeModel(ws, "OpenAI", "gpt");
    Exec("INSERT INTO brains (workspace_id, name, slug, created_at, updated_at) VALUES (?, 'B', 'b', ?, ?)",
         store::sqldb::MakeArgs(ws, clock.Now(), clock.Now()));
    // The highest id is the row just inserted. It has to be read before the next insert into
    // brains, which would otherwise be the one found.
    brain = Count("SELECT MAX(id) FROM brains");
    // This brain belongs to another workspace, so that Sample() can list one that the store has to
    // leave out.
    int64_t other = MakeWorkspace("other");
    Exec("INSERT INTO brains (workspace_id, name, slug, created_at, updated_at) VALUES (?, 'F', 'f', ?, ?)",
         store::sqldb::MakeArgs(other, clock.Now(), clock.Now()));
    foreign_brain = Count("SELECT MAX(id) FROM brains");
    Exec("INSERT INTO ai_skills (workspace_id, name, created_at, updated_at) VALUES (?, 'pdf', ?, ?)",
         store::sqldb::MakeArgs(ws, clock.Now(), clock.Now()));
    skill = Count("SELECT MAX(id) FROM ai_skills");
  }

  // A runbook with a form, two steps (the first with two tools, fixed
  // arguments and a check), brains and a model.
  model::Runbook Sample() {
    // The values are untidy on purpose: odd positions, an empty setting, a foreign brain, repeated
    // ids and a skill that does not exist. Each gives the store something to normalise on saving.
    model::Runbook rb;
    rb.WorkspaceID = ws;
    rb.Name = "Refund";
    rb.Goal = "Refund the customer.";
    rb.ModelID = model_id;
    rb.Reasoning = true;
    rb.Settings = {{"temperature", "0.2"}, {"empty", ""}};
    rb.Inputs = {{"customer", "Customer", "text", true, "who", {}}, {"how", "How", "choice", false, "", {"a", "b"}}};
    // Three entries come back as one: the foreign brain is left out and the repeated one is kept
    // once.
    rb.Brains = {foreign_brain, brain, brain};
    model::RunbookStep s1;
    // Positions 7 and 3 show that the order in the vector counts. Create numbers the steps 1 and 2
    // as they stand; sorting by the given positions would put "Pay" first.
    s1.Position = 7;
    s1.Title = "Find";
    s1.Instructions = "Find the order.";
    // Preset values are JSON text, so the string carries its own quotes and the list may hold a
    // null. The tools stand against name order, which makes the sorting on reading visible.
    s1.Tools = {{"send_mail", {{"to", R"("{customer}")"}, {"cc", R"(["a",1,null])"}}}, {"lookup", {}}};
    s1.Skills = {skill, skill, 999999};
    model::StepCheck check;
    check.Kind = "gateway_runs";
    check.Tool = "lookup";
    check.Arguments = {{"id", "5"}};
    check.Conditions = {{"rows.0.total", "at_least", "3"}, {"", "present", ""}};
    s1.Checks = {check};
    s1.MaxRounds = 12;
    // Tools, checks and the round limit stay unset here, so one save covers a full step and a bare
    // one.
    model::RunbookStep s2;
    s2.Position = 3;
    s2.Title = "Pay";
    s2.Instructions = "Pay it back.";
    rb.Steps = {s1, s2};
    return rb;
  }

  // Comparing encoded text checks every field that ToJson writes at once, and a failure prints
  // both sides.
  static std::string JSON(const model::Runbook& rb) { return *base::EncodeJson(model::ToJson(rb)); }

  int64_t send = 0, lookup = 0, model_id = 0, brain = 0, foreign_brain = 0, skill = 0;
};

TEST_F(RunbookStoreTest, SavedWholeReadsBackEqual) {
  model::Runbook rb = Sample();
  // Cleared so that Create has to supply the status itself, whatever the model starts with.
  rb.Status = "";
  ASSERT_OK(runbooks->Create(ctx, rb, ada_actor));
  EXPECT_EQ(rb.Status, "active");
  // Create writes what it settled back into the caller's object: status, positions, creator's name
  // and id.
  EXPECT_EQ(rb.Steps[0].Position, 1);
  EXPECT_EQ(rb.Steps[1].Position, 2);
  EXPECT_EQ(rb.CreatedByName, "Ada");

  auto got = runbooks->GetByID(ctx, ws, rb.ID);
  ASSERT_OK(got);
  // What the store normalises: the settings keep their non-empty values,
  // brains and skills only what the workspace has (once each), tools come
  // back in name order.
  model::Runbook want = rb;
  want.Settings.erase("empty");
  want.Brains = {brain};
  want.Steps[0].Skills = {skill};
  std::swap(want.Steps[0].Tools[0], want.Steps[0].Tools[1]);
  EXPECT_EQ(JSON(*got), JSON(want));

  auto list = runbooks->List(ctx, ws);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  // List returns runbooks with their steps, tools and checks, not a shortened form.
  EXPECT_EQ(JSON((*list)[0]), JSON(want));
}

TEST_F(RunbookStoreTest, EmptyPartsAreStoredAsNull) {
  model::Runbook rb;
  rb.WorkspaceID = ws;
  rb.Name = "Bare";
  rb.Goal = "g";
  model::RunbookStep s;
  s.Title = "t";
  s.Instructions = "i";
  s.Tools = {{"lookup", {}}};
  rb.Steps = {s};
  ASSERT_OK(runbooks->Create(ctx, rb, ada_actor));
  // The conditions stand in one WHERE clause, so the single row has to meet them all at once.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runbooks WHERE inputs IS NULL AND settings IS NULL AND model_id IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runbook_steps WHERE checks IS NULL AND max_rounds IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runbook_step_tools WHERE preset IS NULL"), 1);
  auto got = runbooks->GetByID(ctx, ws, rb.ID);
  ASSERT_OK(got);
  EXPECT_THAT(got->Inputs, IsEmpty());
  EXPECT_THAT(got->Brains, IsEmpty());
  EXPECT_THAT(got->Steps[0].Checks, IsEmpty());
  EXPECT_THAT(got->Steps[0].Tools[0].Preset, IsEmpty());
  EXPECT_FALSE(got->Steps[0].MaxRounds.has_value());
  // A workspace without runbooks gives an empty list, not an error.
  EXPECT_THAT(*runbooks->List(ctx, MakeWorkspace("empty")), IsEmpty());
}

TEST_F(RunbookStoreTest, AFailedSaveKeepsTheRunbookAsItWas) {
  model::Runbook rb = Sample();
  ASSERT_OK(runbooks->Create(ctx, rb, ada_actor));
  std::string before = JSON(*runbooks->GetByID(ctx, ws, rb.ID));

  model::Runbook changed = rb;
  changed.Goal = "Something else";
  // The new goal is valid and only the tool of the second step fails. If the update were not
  // undone as a whole, the goal would stay changed. The message counts steps from 1, so index 1 is
  // "step 2".
  changed.Steps[1].Tools = {{"no_such_tool", {}}};
  auto r = runbooks->Update(ctx, changed, {bob, "Bob"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), store::ErrNotFound));
  EXPECT_EQ(r.error().Message(), "step 2 tool no_such_tool: store: not found");
  EXPECT_EQ(JSON(*runbooks->GetByID(ctx, ws, rb.ID)), before);

  // Both names exist, so the lookup passes and the repetition is refused only when the tool is
  // assigned, as a conflict.
  changed.Steps[1].Tools = {{"lookup", {}}, {"lookup", {}}};
  auto twice = runbooks->Update(ctx, changed, {bob, "Bob"});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "assign step tool: store: conflict");

  model::Runbook dup = Sample();
  auto taken = runbooks->Create(ctx, dup, ada_actor);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(), "insert runbook: store: conflict");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runbooks"), 1);
}

TEST_F(RunbookStoreTest, UpdateKeepsTheCreatorAndDeleteIsScoped) {
  model::Runbook rb = Sample();
  ASSERT_OK(runbooks->Create(ctx, rb, ada_actor));
  // Without this minute, a CreatedAt wrongly renewed by the update would equal the old one and go
  // unnoticed.
  clock.Advance(std::chrono::minutes(1));
  model::Runbook changed = rb;
  // The creator fields sent with an update must be ignored; the stored "Ada" has to survive both
  // changes.
  changed.CreatedBy = 0;
  changed.CreatedByName = "forged";
  changed.Status = "disabled";
  changed.Steps.pop_back();
  ASSERT_OK(runbooks->Update(ctx, changed, {bob, "Bob"}));
  auto got = runbooks->GetByID(ctx, ws, rb.ID);
  EXPECT_EQ(got->CreatedByName, "Ada");
  EXPECT_EQ(got->CreatedAt, rb.CreatedAt);
  EXPECT_EQ(got->UpdatedByName, "Bob");
  EXPECT_EQ(got->Status, "disabled");
  EXPECT_EQ(got->Steps.size(), 1u);

  int64_t other = MakeWorkspace("else");
  // The id is right and only the workspace is wrong, which has to be enough for ErrNotFound.
  model::Runbook stranger = changed;
  stranger.WorkspaceID = other;
  EXPECT_FAILS_WITH(runbooks->Update(ctx, stranger, ada_actor), store::ErrNotFound);
  EXPECT_FAILS_WITH(runbooks->Delete(ctx, other, rb.ID), store::ErrNotFound);
  EXPECT_FAILS_WITH(runbooks->GetByID(ctx, other, rb.ID), store::ErrNotFound);

  // Deleting a tool takes it off the step; deleting the model clears it.
  Exec("DELETE FROM tools WHERE id = ?", store::sqldb::MakeArgs(send));
  Exec("DELETE FROM ai_models WHERE id = ?", store::sqldb::MakeArgs(model_id));
  got = runbooks->GetByID(ctx, ws, rb.ID);
  ASSERT_EQ(got->Steps[0].Tools.size(), 1u);
  EXPECT_EQ(got->Steps[0].Tools[0].Name, "lookup");
  EXPECT_FALSE(got->ModelID.has_value());

  ASSERT_OK(runbooks->Delete(ctx, ws, rb.ID));
  EXPECT_FAILS_WITH(runbooks->Delete(ctx, ws, rb.ID), store::ErrNotFound);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runbook_steps"), 0);
}

TEST_F(RunbookStoreTest, Runs) {
  model::Runbook rb = Sample();
  ASSERT_OK(runbooks->Create(ctx, rb, ada_actor));
  int64_t session = MakeSession(ws, ada);

  model::RunbookRun run;
  run.WorkspaceID = ws;
  run.SessionID = session;
  run.UserID = ada;
  run.RunbookID = rb.ID;
  run.Name = rb.Name;
  run.Plan = rb;
  ASSERT_OK(runbooks->CreateRun(ctx, run));
  EXPECT_TRUE(run.UID.starts_with("rr_"));
  EXPECT_EQ(run.Status, "running");
  EXPECT_EQ(run.Step, 1);
  // Empty inputs and steps of a run are stored as the JSON text null, not as SQL NULL. A NULL
  // column would not match this comparison.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runbook_runs WHERE inputs = 'null' AND steps = 'null'"), 1);

  auto got = runbooks->Run(ctx, ws, run.ID);
  ASSERT_OK(got);
  EXPECT_THAT(got->Inputs, IsEmpty());
  EXPECT_THAT(got->Steps, IsEmpty());
  // The plan is compared with rb itself, without the normalising a saved runbook gets: a run keeps
  // the plan as it was handed in.
  EXPECT_EQ(*base::EncodeJson(model::ToJson(got->Plan)), *base::EncodeJson(model::ToJson(rb)));
  EXPECT_FAILS_WITH(runbooks->Run(ctx, MakeWorkspace("other"), run.ID), store::ErrNotFound);

  // Completion time: set on the first save in an ending status, then kept.
  clock.Advance(std::chrono::seconds(10));
  run.Status = "completed";
  ASSERT_OK(runbooks->SaveRun(ctx, run));
  ASSERT_TRUE(run.CompletedAt.has_value());
  base::Time done = *run.CompletedAt;
  // The first save stamped second 10. Another save at second 20 must still read back second 10.
  clock.Advance(std::chrono::seconds(10));
  model::RunbookRun reread = *runbooks->Run(ctx, ws, run.ID);
  ASSERT_OK(runbooks->SaveRun(ctx, reread));
  EXPECT_EQ(runbooks->Run(ctx, ws, run.ID)->CompletedAt, done);
  // Going back to a status that does not end the run clears the completion time.
  reread.Status = "waiting";
  ASSERT_OK(runbooks->SaveRun(ctx, reread));
  EXPECT_FALSE(runbooks->Run(ctx, ws, run.ID)->CompletedAt.has_value());

  model::RunbookRun given;
  given.UID = "rr_given";
  given.WorkspaceID = ws;
  given.SessionID = session;
  given.UserID = ada;
  given.Name = "x";
  given.Status = "waiting";
  given.Inputs = {{"customer", "ACME"}};
  ASSERT_OK(runbooks->CreateRun(ctx, given));
  EXPECT_EQ(given.UID, "rr_given");
  // Both runs of the session are waiting by now, because the first was just saved that way. The
  // later one is returned.
  auto waiting = runbooks->WaitingRun(ctx, session);
  ASSERT_OK(waiting);
  EXPECT_EQ(waiting->ID, given.ID);
  EXPECT_EQ(waiting->Inputs.at("customer"), "ACME");
  EXPECT_FAILS_WITH(runbooks->WaitingRun(ctx, MakeSession(ws, bob)), store::ErrNotFound);

  auto all = runbooks->SessionRuns(ctx, session);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, run.ID);

  model::RunbookRun ghost = run;
  ghost.ID = 999999;
  EXPECT_FAILS_WITH(runbooks->SaveRun(ctx, ghost), store::ErrNotFound);
  model::RunbookRun orphan;
  orphan.WorkspaceID = ws;
  orphan.SessionID = 999999;
  orphan.UserID = ada;
  orphan.Name = "x";
  EXPECT_FAILS_WITH(runbooks->CreateRun(ctx, orphan), store::ErrNotFound);

  // A deleted runbook leaves its runs with their copy.
  ASSERT_OK(runbooks->Delete(ctx, ws, rb.ID));
  got = runbooks->Run(ctx, ws, run.ID);
  EXPECT_FALSE(got->RunbookID.has_value());
  EXPECT_EQ(got->Plan.Name, "Refund");
}

TEST_F(RunbookStoreTest, InterruptRuns) {
  int64_t session = MakeSession(ws, ada);
  // Makes a run with two steps, both "done", so that any change InterruptRuns makes to a step
  // shows. `step` counts from 1 and names the step the run is at.
  auto make = [&](int64_t step, std::string status) {
    model::RunbookRun run;
    run.WorkspaceID = ws;
    run.SessionID = session;
    run.UserID = ada;
    run.Name = "r";
    run.Status = status;
    run.Step = step;
    for (int64_t p = 1; p <= 2; ++p) {
      model::RunStep s;
      s.Position = p;
      s.Title = "s" + std::to_string(p);
      s.Status = "done";
      run.Steps.push_back(s);
    }
    // An ASSERT would not compile here, since it returns nothing and this lambda returns an id.
    EXPECT_TRUE(runbooks->CreateRun(ctx, run).has_value());
    return run.ID;
  };
  EXPECT_EQ(*runbooks->InterruptRuns(ctx, "stopped"), 0);
  int64_t first = make(2, "running");
  int64_t second = make(1, "running");
  int64_t finished = make(1, "completed");

  auto n = runbooks->InterruptRuns(ctx, "The app stopped while this step was working.");
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  // This run was at step 2, so index 1 goes back to waiting and carries the problem, while index 0
  // stays done. The second run, at step 1, shows the reverse.
  auto a = *runbooks->Run(ctx, ws, first);
  EXPECT_EQ(a.Status, "waiting");
  EXPECT_EQ(a.Steps[0].Status, "done");
  EXPECT_EQ(a.Steps[1].Status, "waiting");
  EXPECT_EQ(a.Steps[1].Problem, "The app stopped while this step was working.");
  auto b = *runbooks->Run(ctx, ws, second);
  EXPECT_EQ(b.Steps[0].Status, "waiting");
  EXPECT_EQ(b.Steps[1].Problem, "");
  // Of the three runs only the two running ones were counted; the completed one keeps its status.
  EXPECT_EQ(runbooks->Run(ctx, ws, finished)->Status, "completed");
}

}  // namespace
}  // namespace kuv::store::sqlstore::contenttest
