// Background agents as the App runs them: their progress and chips, their
// runs against the vendor fixture under their time limits, cancels,
// recovery of what a dead process left running, cards and the main
// agent's status and cancel tools.
#include "app/background.h"

#include <functional>

#include <gtest/gtest.h>

#include "agent/approval.h"
#include "agent/delegation.h"
#include "app/app_test_util.h"
#include "app/fleets.h"
#include "app/inputs.h"
#include "app/natsstream_test_util.h"
#include "app/roster.h"
#include "app/seeding.h"
#include "app/turninputs.h"
#include "app/vendors.h"
#include "queue/inprocess.h"
#include "queue/natsqueue.h"
#include "run/manager.h"
#include "store/delegations/delegations.h"
#include "store/errors/errors.h"
#include "store/parks/parks.h"
#include "testing/eventually.h"
#include "tools/delegation/delegation.h"
#include "vendor_fixture.h"

namespace kuv::app {
namespace {

using base::Json;
using kuv::testing::Eventually;
using testutil::AppTest;
using testutil::RecordingHub;

// Tests compare this with the stored result after parsing its JSON, so the multi-byte UTF-8 has to
// come through the vendor's stream, the row and the JSON unchanged. A hex escape runs on for as
// long as hex digits follow: here an r comes after \xb6 and a space after \x94, so no letter of
// the text is swallowed.
constexpr char kBackgroundFixtureAnswer[] = "Hello, w\xc3\xb6rld \xe2\x80\x94 fine \xe2\x9c\x93";
// Completions() looks for this at the start of a request's last message. A fleet's completion turn
// starts with another note, which FleetCompletions() looks for, so the two counters do not mix.
constexpr char kNote[] = "[A background agent finished]";

// The name serves for both name fields and is copied into the first before it is moved into the
// second; the other order would leave the tool's name empty.
chat::Frame Preparing(std::string name, std::string narration) {
  chat::ToolMessage m;
  m.Name = name;
  m.FriendlyName = std::move(name);
  m.Narration = std::move(narration);
  return {.Type = std::string(chat::kToolPreparing), .Message = chat::ToJson(m)};
}

TEST(DelegationProgress, FramesAreCountedIntoASnapshot) {
  DelegationProgress p;
  // A fresh object reports its step even at zero, while the empty activity, the false waiting flag
  // and the zero counters are left out of the snapshot.
  EXPECT_EQ(p.Snapshot(), (Json{{"step", 0}}));
  // An empty narration still counts as a step. Together with the next frame that makes the "step"
  // of 2 below, and the second frame's narration is the activity that remains.
  EXPECT_TRUE(p.Fold(Preparing("Read a file", "")));
  EXPECT_TRUE(p.Fold(Preparing("Read a file", "Reading the report")));
  EXPECT_TRUE(
      p.Fold({.Type = std::string(chat::kUsage),
              .Message = chat::ToJson(chat::UsageMessage{.InputTokens = 100, .OutputTokens = 20, .Cost = 0.01})}));
  // A text delta changes no counter, so Fold answers false.
  EXPECT_FALSE(p.Fold({.Type = std::string(chat::kDelta), .Message = Json("text")}));
  const Json snap = p.Snapshot();
  // Compared as text, so the order of the keys and the way numbers are written count as well as
  // the values. "tokens" is the sum of the usage frame's two counts, 100 + 20 = 120.
  EXPECT_EQ(snap.dump(), (Json{{"activity", "Reading the report"},
                               {"cost", 0.01},
                               {"step", 2},
                               {"tokens", 120},
                               {"tokens_in", 100},
                               {"tokens_out", 20}})
                             .dump());
  // Read back, the counters go on from there; "tokens" itself is not read.
  auto again = DelegationProgress::From(snap.dump());
  // State set on the restored object must not disturb the counters it was restored with: the next
  // snapshot holds both the 120 tokens and the waiting flag.
  again->SetState("Waiting for your approval", true);
  EXPECT_EQ(again->Snapshot()["tokens"], 120);
  EXPECT_EQ(again->Snapshot()["waiting"], true);
  // The result is dereferenced without a check, because text that does not parse still gives an
  // object, with its counters at zero, and not a null pointer.
  EXPECT_EQ(DelegationProgress::From("not json")->Snapshot(), (Json{{"step", 0}}));
}

TEST(Chips, StatusNameAndCountsFollowTheRows) {
  model::AgentDelegation row;
  row.ID = 7;
  row.AgentKey = "researcher";
  row.Status = "running";
  // Waiting is not a status of the row. The row stays "running" and its stored progress carries
  // the flag, from which the chip derives "waiting_approval".
  row.Progress = R"({"step":1,"waiting":true})";
  row.CreatedAt = base::Time(std::chrono::seconds(1000));
  EXPECT_EQ(AgentChip(row, "").Status, "waiting_approval");
  // With no display name at hand the chip falls back to the agent's key.
  EXPECT_EQ(AgentChip(row, "").Name, "researcher");
  // The stored progress still says waiting, but the flag counts only for a running row: the chip
  // of this finished one says "done".
  row.Status = "done";
  row.CompletedAt = base::Time(std::chrono::seconds(1060));
  // The id goes out as a string, times as whole seconds since the epoch, and the stored progress
  // as a nested object, not as quoted text. Fields that are empty or zero here, such as the kind,
  // the agent counts and the conversation's uid, leave no key behind.
  EXPECT_EQ(ToJson(AgentChip(row, "Researcher")), (Json{{"id", "7"},
                                                        {"agent", "researcher"},
                                                        {"name", "Researcher"},
                                                        {"status", "done"},
                                                        {"created_at", 1000},
                                                        {"completed_at", 1060},
                                                        {"progress", {{"step", 1}, {"waiting", true}}}}));

  // A done_at of 0 leaves the completion time unset, which is how a member that still runs looks.
  auto member = [](std::string key, std::string status, int64_t done_at) {
    model::AgentDelegation m;
    m.AgentKey = std::move(key);
    m.Status = std::move(status);
    if (done_at) m.CompletedAt = base::Time(std::chrono::seconds(done_at));
    return m;
  };
  const std::map<std::string, std::string> names{{"researcher", "Researcher"}, {"writer", "Writer"}};
  struct Row {
    std::vector<model::AgentDelegation> members;
    std::string name;
  };
  // The name follows the agents' keys and not their status: one agent repeated gives a count and
  // its name, different agents give only a count, and a single member gives its bare name. A key
  // without a display name, like "ghost", stands for itself, and an empty fleet still gets a word.
  const std::vector<Row> rows = {
      {{member("researcher", "running", 0), member("researcher", "done", 5), member("researcher", "done", 9)},
       "3 \u00d7 Researcher"},
      {{member("researcher", "running", 0), member("writer", "running", 0)}, "2 agents"},
      {{member("writer", "running", 0)}, "Writer"},
      {{member("ghost", "running", 0), member("ghost", "running", 0)}, "2 \u00d7 ghost"},
      {{}, "agents"},
  };
  for (const auto& r : rows) EXPECT_EQ(FleetChipName(r.members, names), r.name);

  model::AgentFleet fleet;
  fleet.ID = 4;
  fleet.Size = 3;
  fleet.Status = "done";
  fleet.CreatedAt = base::Time(std::chrono::seconds(900));
  // Only two members are given for a fleet of three. Done counts the failed member along with the
  // finished one, since both have ended, so it is 2; the end is the later of 950 and 990.
  const Chip chip = FleetChip(fleet, {member("writer", "done", 950), member("writer", "failed", 990)}, names);
  EXPECT_EQ(chip.ID, "fleet-4");
  EXPECT_EQ(chip.Agents, 3) << "the fleet's size, above the members given";
  EXPECT_EQ(chip.Done, 2);
  EXPECT_EQ(chip.CompletedAt, 990) << "the latest member's end, for a fleet without its own";
}

// Builds an App for each test, with a vendor fixture that answers over HTTP and a hub that records
// what is sent to the person. An agent's model decides how its run goes: "researcher" on the text
// model gets an answer and ends, "sleeper" on the slow model runs long enough to be timed out or
// cancelled. The card and fleet tests derive from this class and reuse its helpers.
class BackgroundTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A GoogleTest skip or fatal failure returns only from the function it occurs in, so the base
    // SetUp can end the test and control still comes back here. The classes derived from this one
    // repeat the check for the same reason.
    if (SetUpEnded()) return;
    cfg.VerboseEvents = true;  // the fleets' event log
    hub = std::make_shared<RecordingHub>();
    stand_ins.WS = hub;
    ASSERT_NO_FATAL_FAILURE(Build());
    // Launch() passes a zero limit unless told otherwise, and zero means this default. Thirty
    // seconds instead of the usual 600 bounds an agent that a test fails to stop.
    a->Background->DefaultTimeout = std::chrono::seconds(30);
    ws = MakeWorkspace("acme");
    person = MakeUser("ada@example.com", "pw", {ws.ID});
    ASSERT_TRUE(a->Seeds->SyncTools(ctx, ws.ID).has_value());
    ASSERT_TRUE(a->Seeds->SeedPersonalGateway(ctx, ws.ID).has_value());
    model::AIVendor v;
    v.WorkspaceID = ws.ID;
    v.VendorKey = "openai-compatible";
    v.Name = "Fixture";
    // The path prefix belongs to this vendor's base URL: its requests arrive at
    // "/v1/chat/completions", the target that Completions() and FleetCompletions() filter on.
    v.BaseURL = server.BaseURL() + "/v1";
    v.Credentials = a->AI->SealCredentials("sk-fixture").value();
    v.Status = "active";
    ASSERT_TRUE(st->Vendors().Create(ctx, v, {person.ID, "Ada"}).has_value());
    // Create() fills in the row's id, so it is read only afterwards. It is kept because the card
    // and fleet tests add further models to this vendor.
    vendor_id = v.ID;
    text_model = Model(v.ID, "gpt-text");
    slow_model = Model(v.ID, "gpt-slow");
    // The Gateway runs on the text model, also where no turn names one.
    auto gateway = st->Agents().GetByKey(ctx, ws.ID, std::string(kGatewayKey));
    ASSERT_TRUE(gateway.has_value());
    gateway->ModelID = text_model;
    ASSERT_TRUE(st->Agents().Update(ctx, *gateway, {}).has_value());
    AddAgent("researcher", "Researcher", text_model);
    AddAgent("sleeper", "Sleeper", slow_model);
    chat = Chat();
  }

  int64_t Model(int64_t vendor, const std::string& key) {
    model::AIModel m;
    m.WorkspaceID = ws.ID;
    m.VendorID = vendor;
    m.ModelKey = key;
    m.Type = "chat";
    m.ContextWindow = 200000;
    m.Status = "active";
    // EXPECT and not ASSERT: GoogleTest's fatal assertions can be used only in functions that
    // return void, and this one returns the id.
    EXPECT_TRUE(st->AIModels().Create(ctx, m, {person.ID, "Ada"}).has_value());
    return m.ID;
  }

  void AddAgent(const std::string& key, const std::string& name, int64_t model_id) {
    model::Agent agent;
    agent.WorkspaceID = ws.ID;
    agent.Key = key;
    agent.Name = name;
    agent.Status = "active";
    agent.Instructions = "Looks things up.";
    // The clock is a read-only tool. The recovery and retry tests rely on that: a completed call
    // of it does not stop the task from being run again.
    agent.Tools = std::vector<std::string>{"current_time"};
    agent.ModelID = model_id;
    ASSERT_TRUE(st->Agents().Create(ctx, agent, {}).has_value());
  }

  // An agent that asks before it reads the clock.
  void Asker(const std::string& key, int64_t model_id) {
    model::Agent agent;
    agent.WorkspaceID = ws.ID;
    agent.Key = key;
    agent.Name = "Asker";
    agent.Status = "active";
    agent.Tools = std::vector<std::string>{"current_time"};
    // The tool stands in both lists: the agent may use it, but the call parks the agent until the
    // person has answered a card.
    agent.ConfirmTools = std::vector<std::string>{"current_time"};
    agent.ModelID = model_id;
    ASSERT_TRUE(st->Agents().Create(ctx, agent, {}).has_value());
  }

  // Makes one more conversation of the same person in the same workspace. Tests also use it as
  // "another conversation", where nothing but the conversation's id differs.
  model::AgentSession Chat() {
    model::AgentSession s;
    s.WorkspaceID = ws.ID;
    s.UserID = person.ID;
    s.Channel = "chat";
    EXPECT_TRUE(st->Agent().CreateSession(ctx, s).has_value());
    return s;
  }

  // A running background row of the conversation, as the runner stores it.
  model::AgentDelegation Row(const std::string& agent, std::string task = "Check the clock.",
                             std::string call = "call_d") {
    model::AgentDelegation d;
    d.SessionID = chat.ID;
    d.WorkspaceID = ws.ID;
    // The parent call's id is what steps and cards are tied to, so tests that store several rows
    // in one conversation give each its own.
    d.ParentToolCallID = std::move(call);
    d.AgentKey = agent;
    d.Mode = "background";
    d.Task = std::move(task);
    // The row has to be "running" before the agent starts, because a final status is written only
    // over a running row.
    d.Status = "running";
    EXPECT_TRUE(store::delegations::Of(*st).CreateDelegation(ctx, d).has_value());
    return d;
  }

  // Starts a row's agent as the StartBackground hook does.
  agent::BackgroundDelegation Launch(const model::AgentDelegation& row, std::chrono::nanoseconds limit = {}) {
    auto sub = a->Inputs->ResolveAgent(ctx, ws.ID, person.ID, row.AgentKey, {});
    EXPECT_TRUE(sub.has_value());
    // Replaces whatever limit the agent has of its own; the zero of the default argument selects
    // DefaultTimeout.
    if (sub) sub->BackgroundTimeout = limit;
    agent::BackgroundDelegation d{.DelegationID = row.ID,
                                  .Sub = sub ? *sub : agent::AgentProfile{},
                                  .Task = row.Task,
                                  .ParentCallID = row.ParentToolCallID,
                                  .WorkspaceID = ws.ID,
                                  .UserID = person.ID,
                                  .SessionID = chat.ID,
                                  .ModelID = text_model};
    a->Background->Start(d);
    return d;
  }

  // Reads the row afresh at each call. The copy that Row() returned keeps the values from its
  // creation, so polls and checks have to come here.
  model::AgentDelegation Stored(int64_t id) { return store::delegations::Of(*st).GetDelegation(ctx, id).value(); }

  // A completed call of the researcher's, stored as a delegated agent's
  // run stores it.
  void CompletedCall(int64_t delegation_id, const std::string& parent_call_id, const std::string& tool) {
    model::AgentStep step;
    step.SessionID = chat.ID;
    step.Kind = "assistant";
    step.AgentKey = "researcher";
    step.ParentToolCallID = parent_call_id;
    // The step carries both the delegation's id and the parent call's id, so that the search for
    // completed calls of an interrupted attempt finds it under this row.
    step.DelegationID = delegation_id;
    model::ToolCall call;
    call.SessionID = chat.ID;
    call.WorkspaceID = ws.ID;
    // Built from the delegation's id, for example "tc_7" for delegation 7, so that calls stored
    // for several rows of one conversation stay distinct.
    call.ToolCallID = fmt::format("tc_{}", delegation_id);
    call.ToolName = tool;
    call.Args = "{}";
    call.Status = "completed";
    call.Result = "{}";
    step.ToolCalls.push_back(call);
    ASSERT_TRUE(st->Agent().AddStep(ctx, step).has_value());
  }

  bool Ended(int64_t id) {
    // The row turns final while its task may still be sending the chip and scheduling the
    // completion turn, so both conditions are awaited. Running() counts the whole process: with
    // several agents started, this holds only when the last of them is gone.
    return Eventually([&] { return Stored(id).Status != "running" && a->Background->Running() == 0; });
  }

  // The chips sent for a delegation, by status in order.
  std::vector<std::string> Chips(int64_t id) {
    std::vector<std::string> out;
    // Chip ids are strings. An agent's is the bare number and a fleet's starts with "fleet-", so a
    // fleet with the same number is not picked up.
    for (const auto& s : hub->OfType("delegation")) {
      if (s.Value["payload"]["id"] == std::to_string(id)) out.push_back(s.Value["payload"]["status"]);
    }
    return out;
  }

  // Streamed requests whose last message is a completion turn's note.
  int Completions() {
    int n = 0;
    for (const auto& ex : server.Requests()) {
      if (ex.Target != "/v1/chat/completions") continue;
      auto body = Json::parse(ex.Body);
      const auto& messages = body["messages"];
      // Only the last message is looked at. The note stays in the conversation's history, and a
      // later request that carries it further up would otherwise be counted as another completion.
      // Content that is not a string is passed over before it is read as one.
      if (!messages.empty() && messages.back()["content"].is_string() &&
          messages.back()["content"].get<std::string>().starts_with(kNote)) {
        ++n;
      }
    }
    return n;
  }

  vendorfixture::Server server;
  std::shared_ptr<RecordingHub> hub;
  model::Workspace ws;
  model::User person;
  model::AgentSession chat;
  int64_t vendor_id = 0, text_model = 0, slow_model = 0;
};

TEST_F(BackgroundTest, AFinishedAgentIsRecordedDoneAndItsConversationComesBack) {
  if (SetUpEnded()) return;
  const auto row = Row("researcher");
  Launch(row);
  ASSERT_TRUE(Ended(row.ID));
  const auto done = Stored(row.ID);
  EXPECT_EQ(done.Status, "done");
  EXPECT_EQ(Json::parse(done.Result), (Json{{"result", kBackgroundFixtureAnswer}}));
  // The completion is a turn of its own that begins after the agent has ended. Waiting for its
  // request and for no live turn lets the chips and the conversation's final status be read
  // without a race.
  ASSERT_TRUE(Eventually([&] { return Completions() == 1 && a->Runs->Live() == 0; }));
  const auto chips = Chips(row.ID);
  // At least the first "running", one update while the agent works, and the final status. The
  // number of updates in between is left open.
  ASSERT_GE(chips.size(), 3u);
  EXPECT_EQ(chips.front(), "running");
  EXPECT_EQ(chips.back(), "done");
  // The chip carries the tokens the agent spent.
  bool tokens = false;
  for (const auto& s : hub->OfType("delegation")) {
    const auto& p = s.Value["payload"];
    tokens = tokens || (p.contains("progress") && p["progress"].value("tokens", 0) > 0);
    EXPECT_EQ(p["chat_uid"], chat.UID);
    EXPECT_EQ(s.UserID, person.ID);
  }
  EXPECT_TRUE(tokens);
  EXPECT_EQ(st->Agent().GetSession(ctx, ws.ID, chat.ID)->Status, "completed");
}

TEST_F(BackgroundTest, TheTimeLimitFailsTheRunAndACancelStopsItWithoutACompletion) {
  if (SetUpEnded()) return;
  // An agent past its limit has failed, with a completion turn.
  const auto late = Row("sleeper");
  // Two seconds replace the fixture's limit of thirty; the slow model is still working when they
  // are over.
  Launch(late, std::chrono::seconds(2));
  ASSERT_TRUE(Ended(late.ID));
  EXPECT_EQ(Stored(late.ID).Status, "failed");
  EXPECT_EQ(Stored(late.ID).ErrorText,
            "the background task ran past its time limit and was stopped before it returned a result");
  EXPECT_EQ(Chips(late.ID).back(), "failed");
  // The first agent's completion turn has to be over before the second part begins, so that the
  // count of 1 at the end proves that the cancelled agent added none.
  ASSERT_TRUE(Eventually([&] { return Completions() == 1 && a->Runs->Live() == 0; }));

  // A cancelled one is recorded so and brings nothing back.
  const auto stopped = Row("sleeper", "Wait.", "call_e");
  Launch(stopped);
  // Cancel() should meet a task that runs in this process, not merely a row that is "running" on
  // record; that other path has a test of its own.
  ASSERT_TRUE(Eventually([&] { return a->Background->Running() == 1; }));
  EXPECT_TRUE(a->Background->Cancel(stopped.ID));
  ASSERT_TRUE(Ended(stopped.ID));
  EXPECT_EQ(Stored(stopped.ID).Status, "cancelled");
  EXPECT_EQ(Chips(stopped.ID).back(), "cancelled");
  // By now no task runs here and the row is final, so neither of the two conditions for true is
  // left.
  EXPECT_FALSE(a->Background->Cancel(stopped.ID)) << "nothing is left to stop";
  EXPECT_EQ(Completions(), 1);
}

TEST_F(BackgroundTest, ACancelReachesTheProcessThatRunsTheAgent) {
  if (SetUpEnded()) return;
  a->Queue.Attach(std::make_unique<queue::InProcess>());
  // A cancel that finds no task here is sent on to the other processes.
  auto others = a->Queue->Broadcast(ctx, kBackgroundCancelSubject);
  // The subscription exists before the cancel is sent, since a message on the in-process queue is
  // lost when nobody is there to take it.
  ASSERT_TRUE(others.has_value());
  // The row is stored but not launched, which is how a delegation looks here when another process
  // runs it. Cancel() still returns true, because the row was "running" on record.
  const auto elsewhere = Row("sleeper", "Wait.", "call_x");
  EXPECT_TRUE(a->Background->Cancel(elsewhere.ID));
  // The wait is bounded, so a cancel that is not sent on fails the test instead of blocking it.
  auto [recv_ctx, recv_cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  auto sent = (*others)->Tasks().Recv(recv_ctx);
  recv_cancel();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(Json::parse(sent->Payload), (Json{{"delegation_id", elsewhere.ID}}));

  // The process that runs it hears the cancel and stops its agent, which
  // would otherwise go on until its time limit.
  auto [listen_ctx, stop] = base::WithCancel(ctx);
  // The lambda takes its own copy of the context, as listen_ctx is a structured binding. The
  // listener runs until stop() ends that context.
  base::Task listening([&, lctx = listen_ctx] { a->Background->ListenForCancels(lctx); });
  const auto running = Row("sleeper", "Wait.", "call_y");
  Launch(running);
  ASSERT_TRUE(Eventually([&] { return a->Background->Running() == 1; }));
  // Stands for the other process, which has already written the final status. The write alone does
  // not end the agent's task here; the message sent below does.
  ASSERT_TRUE(store::delegations::Of(*st).CompleteDelegation(ctx, running.ID, "cancelled", "", "").has_value());
  const queue::Task task{.ID = "elsewhere",
                         .Kind = "background.cancel",
                         .WorkspaceID = ws.ID,
                         .Payload = Json{{"delegation_id", running.ID}}.dump()};
  // The listener may not have subscribed yet: send until the agent stops.
  EXPECT_TRUE(Eventually([&] {
    (void)a->Queue->Enqueue(ctx, kBackgroundCancelSubject, task);
    return a->Background->Running() == 0;
  }));
  // The context has to end before the wait: ListenForCancels returns only then, and Wait() would
  // block without it.
  stop();
  listening.Wait();
}

TEST_F(BackgroundTest, AfterQuiesceAStartSendsItsChipButRunsNothing) {
  if (SetUpEnded()) return;
  a->Background->Quiesce();
  const auto row = Row("researcher");
  Launch(row);
  // Checked at once and without polling, because a start after Quiesce() creates no task. The chip
  // still goes out, and the row stays "running" so that recovery can pick it up at the next start.
  EXPECT_EQ(a->Background->Running(), 0);
  EXPECT_EQ(Chips(row.ID), (std::vector<std::string>{"running"}));
  EXPECT_EQ(Stored(row.ID).Status, "running");
  auto [drain_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  // With nothing running, draining succeeds well before its context ends.
  EXPECT_TRUE(a->Background->DrainWork(drain_ctx));
  cancel();
}

TEST_F(BackgroundTest, RecoveryRestartsOnlyWhatCanSafelyRunAgain) {
  if (SetUpEnded()) return;
  struct Case {
    std::string name, task;
    int64_t attempts = 1;
    std::string completed_call;  // a completed call under the row's tags
    bool restarts = false;
  };
  // Only the first two cases may run again. The others each fail one condition: a completed call
  // that may have changed something, a second attempt already used, or no task text to start from.
  const std::vector<Case> cases = {
      {.name = "first attempt", .task = "Check the clock.", .restarts = true},
      {.name = "only a read-only call", .task = "Check the clock.", .completed_call = "current_time", .restarts = true},
      {.name = "a call that changed something", .task = "Check the clock.", .completed_call = "set_model_status"},
      {.name = "no attempts left", .task = "Check the clock.", .attempts = 2},
      {.name = "no task", .task = ""},
  };
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) {
    // The map grows by one with each case, so the rows get "call_0", "call_1" and so on, and a
    // completed call counts against its own row only.
    auto row = Row("researcher", c.task, "call_" + std::to_string(ids.size()));
    if (c.attempts == 2) {
      // A restart raises the row's attempts from 1 to 2, the state of an agent that was already
      // recovered once.
      ASSERT_TRUE(store::delegations::Of(*st).RestartDelegation(ctx, row.ID).value());
    }
    if (!c.completed_call.empty()) {
      ASSERT_NO_FATAL_FAILURE(CompletedCall(row.ID, row.ParentToolCallID, c.completed_call));
    }
    ids[c.name] = row.ID;
  }
  auto handled = a->Background->RecoverInterrupted(ctx);
  ASSERT_TRUE(handled.has_value());
  // Handled means restarted or settled as failed, so all five rows count and not just the two that
  // run again.
  EXPECT_EQ(*handled, static_cast<int64_t>(cases.size()));
  // Waits for every row first. The restarted agents run side by side, and Ended() needs the whole
  // process to be idle.
  for (const auto& c : cases) ASSERT_TRUE(Ended(ids[c.name])) << c.name;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = Stored(ids[c.name]);
    if (c.restarts) {
      EXPECT_EQ(row.Status, "done");
      // The first attempt plus the restart, which is also the number at which the "no attempts
      // left" case is refused another run.
      EXPECT_EQ(row.Attempts, 2);
    } else {
      EXPECT_EQ(row.Status, "failed");
      EXPECT_EQ(row.ErrorText, "the service was interrupted before it could finish");
    }
  }
  EXPECT_TRUE(logs.Has("background agent restarted after an interrupted shutdown"));
  // Every row brought its conversation back once.
  ASSERT_TRUE(Eventually([&] { return Completions() == static_cast<int>(cases.size()) && a->Runs->Live() == 0; }))
      << Completions() << "\n"
      << logs.Text();
}

TEST_F(BackgroundTest, StatusAndCancelAnswerForThisConversationOnly) {
  if (SetUpEnded()) return;
  const auto done = Row("researcher", "A.", "call_a");
  const auto failed = Row("researcher", "B.", "call_b");
  // The final statuses are written straight to the store, so no agent runs, no chip is sent and no
  // completion turn gets in the way of the answers below.
  ASSERT_TRUE(
      store::delegations::Of(*st).CompleteDelegation(ctx, done.ID, "done", R"({"result":"ok"})", "").has_value());
  ASSERT_TRUE(store::delegations::Of(*st).CompleteDelegation(ctx, failed.ID, "failed", "", "it broke").has_value());
  model::AgentFleet fleet;
  fleet.SessionID = chat.ID;
  fleet.WorkspaceID = ws.ID;
  fleet.ParentToolCallID = "call_f";
  fleet.Size = 3;
  fleet.Deadline = std::chrono::time_point_cast<base::Time::duration>(std::chrono::system_clock::now());
  ASSERT_TRUE(store::delegations::Of(*st).CreateFleet(ctx, fleet).has_value());
  std::vector<model::AgentDelegation> members(3);
  for (auto& m : members) {
    m.SessionID = chat.ID;
    m.WorkspaceID = ws.ID;
    m.ParentToolCallID = "call_f";
    m.AgentKey = "researcher";
    m.Mode = "fleet";
    m.Task = "Part.";
    m.Status = "running";
  }
  // Storing the members fills in their ids, which the lookup of members[1] further down depends
  // on.
  ASSERT_TRUE(store::delegations::Of(*st).CreateFleetMembers(ctx, fleet.ID, members).has_value());

  // The tools take a function that yields the service, not the service itself, so it is looked up
  // through the App.
  auto tools = tools::delegation::BackgroundTools([this] { return a->Background.get(); });
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].first.Name, "background_status");
  EXPECT_EQ(tools[1].first.Name, "cancel_background_task");
  // Calls a tool the way the main agent of the given conversation would and returns the parsed
  // answer. A refusal is an ordinary answer too: the result has a value even for arguments the
  // tool rejects.
  auto call = [&](size_t which, std::string args, int64_t session) {
    tool::Call c{.WorkspaceID = ws.ID, .UserID = person.ID, .SessionID = session, .Args = std::move(args)};
    auto r = tools[which].second(ctx, c);
    EXPECT_TRUE(r.has_value());
    return r ? Json::parse(r->Content) : Json();
  };

  const Json all = call(0, "{}", chat.ID);
  // Two single agents and one fleet make three. The fleet counts once, as the running entry, and
  // its three members are not listed beside it.
  EXPECT_EQ(all["started"], 3);
  EXPECT_EQ(all["running"], 1);
  EXPECT_EQ(all["finished"], 1);
  EXPECT_EQ(all["failed"], 1);
  EXPECT_EQ(all["cancelled"], 0);
  ASSERT_EQ(all["sub_agents"].size(), 3u);
  EXPECT_EQ(all["sub_agents"][0]["internal_id"], done.ID);
  EXPECT_EQ(all["sub_agents"][0]["name"], "Researcher");
  EXPECT_EQ(all["sub_agents"][2]["internal_fleet_id"], fleet.ID);
  EXPECT_EQ(all["sub_agents"][2]["name"], "3 \u00d7 Researcher");
  EXPECT_EQ(all["sub_agents"][2]["agents"], 3);
  EXPECT_EQ(all["sub_agents"][2]["batch"], true);

  // A member left out of the list above can still be asked about by its own id.
  EXPECT_EQ(call(0, fmt::format(R"({{"id":{}}})", members[1].ID), chat.ID)["internal_id"], members[1].ID);
  const model::AgentSession elsewhere = Chat();
  // The row exists and is done, but from another conversation of the same person the answer is
  // that there is no such agent.
  EXPECT_EQ(call(0, fmt::format(R"({{"id":{}}})", done.ID), elsewhere.ID),
            (Json{{"found", false},
                  {"internal_id", done.ID},
                  {"message", "You have no agent with that id in this conversation."}}));

  struct Case {
    std::string args;
    Json answer;
  };
  // The first two cases are refused on their arguments alone, before anything is looked up, so ids
  // 1 and 2 need not exist. The last two name a finished agent and, 1000 above the only fleet, a
  // fleet that was not created; both are answered with "cancelled" false and not as errors.
  const std::vector<Case> cases = {
      {R"({"id":1,"fleet_id":2})",
       Json{{"error", "give either an agent's running id or a fleet id, not both"}, {"success", false}}},
      {"{}",
       Json{{"error", "give the running id of the agent to stop, or the fleet id of the batch"}, {"success", false}}},
      {fmt::format(R"({{"id":{}}})", done.ID),
       Json{{"cancelled", false},
            {"internal_id", done.ID},
            {"message", "That agent is not running; it may have already finished."}}},
      {fmt::format(R"({{"fleet_id":{}}})", fleet.ID + 1000),
       Json{{"cancelled", false},
            {"internal_fleet_id", fleet.ID + 1000},
            {"message", "You have no batch of agents with that id in this conversation."}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(1, c.args, chat.ID).dump(), c.answer.dump()) << c.args;

  // A parked agent (running on record, no task here) is cancelled, once.
  const auto parked = Row("researcher", "C.", "call_c");
  // The attempt from the wrong conversation comes first and must leave the row "running";
  // otherwise the cancel from the right one could not answer true.
  EXPECT_EQ(call(1, fmt::format(R"({{"id":{}}})", parked.ID), elsewhere.ID)["cancelled"], false);
  EXPECT_EQ(call(1, fmt::format(R"({{"id":{}}})", parked.ID), chat.ID),
            (Json{{"cancelled", true}, {"internal_id", parked.ID}}));
  EXPECT_EQ(Stored(parked.ID).Status, "cancelled");
  EXPECT_EQ(call(1, fmt::format(R"({{"id":{}}})", parked.ID), chat.ID)["cancelled"], false);
}

// A page connected to the real hub, keeping the notifications it is sent.
class Page final : public HubClient {
 public:
  bool Enqueue(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lock(mu_);
    // A frame is an envelope whose payload is the notification, with a "type" and a "payload" of
    // its own. The envelope is dropped here, and OfType() filters on the inner type and hands out
    // the inner payload.
    frames_.push_back(Json::parse(*frame)["payload"]);
    return true;
  }
  // Closing keeps the frames, so a test can still read them afterwards.
  void Close() override {}
  std::vector<Json> OfType(std::string_view type) const {
    // Frames arrive from the App's tasks while the test reads, so both sides take the lock, and
    // the caller gets copies that it can use without it.
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& f : frames_) {
      if (f["type"] == type) out.push_back(f["payload"]);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Json> frames_;
};

class CardsTest : public BackgroundTest {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    if (SetUpEnded()) return;
    // The recording hub keeps what is sent and passes it on to the App's real hub, which is needed
    // to deliver frames to a registered page. The cast gives null when the sockets are not that
    // hub, hence the check.
    auto live = std::dynamic_pointer_cast<Hub>(a->Sockets);
    ASSERT_TRUE(live);
    hub->PassTo(live);
    // Two agents whose vendors name their calls differently, as real
    // vendors do: the fixture gives every call of one script the same id.
    model::AIVendor v;
    v.WorkspaceID = ws.ID;
    v.VendorKey = "anthropic";
    v.Name = "Fixture messages";
    v.BaseURL = server.BaseURL();
    v.Credentials = a->AI->SealCredentials("sk-fixture").value();
    v.Status = "active";
    ASSERT_TRUE(st->Vendors().Create(ctx, v, {person.ID, "Ada"}).has_value());
    ASSERT_NO_FATAL_FAILURE(Asker("asker", Model(vendor_id, "gpt-clock")));
    // The second agent runs on the second vendor, so the two parks of one conversation come with
    // different call ids.
    ASSERT_NO_FATAL_FAILURE(Asker("asker2", Model(v.ID, "claude-clock")));
  }

  // Kept out of SetUp because one test needs the agent to park while nobody is connected.
  void Connect() {
    page = std::make_shared<Page>();
    ASSERT_NE(a->Sockets->Register(page, {.UserID = person.ID, .WorkspaceID = ws.ID, .Accepted = true}, "chat", "t"),
              0u);
  }
  bool Parked(int64_t id) {
    // A parked agent holds no task: its row stays "running" with the waiting flag in its progress,
    // and nothing runs here until the card is answered. Ended() would therefore not come true for
    // it.
    return Eventually([&] { return Stored(id).Waiting() && a->Background->Running() == 0; });
  }
  // The person's answer to a card as the chat endpoint gives it.
  void Answer(const Json& card, bool all) {
    // The card carries the token itself while the claim is made by its hash. Claiming records the
    // answer and returns the park, which ResumeDetached() needs.
    auto claimed = store::parks::Of(*st).ClaimPark(
        ctx, agent::HashToken(card["confirmation"]["token"].get<std::string>()), "approved", ws.ID, person.ID);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
    if (all) {
      // The mode is stored before any agent goes on, so the agents resumed below already run in a
      // conversation that approves by itself.
      ASSERT_TRUE(st->Agent().SetSessionApprovalMode(ctx, chat.ID, "auto").has_value());
    }
    a->Background->ResumeDetached(*claimed, true);
    // Either the whole queue is approved or just the next card is shown. Approving all must not
    // bring up another card, as the test of it checks.
    if (all) {
      a->Background->DrainApprovalQueue(chat.ID);
    } else {
      a->Background->ReleaseNextCard(chat.ID);
    }
  }

  std::shared_ptr<Page> page;
};

TEST_F(CardsTest, OneCardAtATimeAndApprovingItShowsTheNext) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Connect());
  const auto first = Row("asker", "Check the clock.", "call_1");
  Launch(first);
  // The first agent has to be parked before the second starts; otherwise either card could become
  // the pending one.
  ASSERT_TRUE(Parked(first.ID));
  const auto second = Row("asker2", "Check the clock again.", "call_2");
  Launch(second);
  ASSERT_TRUE(Parked(second.ID));

  auto cards = page->OfType("card");
  ASSERT_EQ(cards.size(), 1u) << "the second card waits behind the first";
  EXPECT_EQ(cards[0]["chat_uid"], chat.UID);
  EXPECT_EQ(cards[0]["confirmation"]["status"], "pending");
  EXPECT_TRUE(cards[0]["id"].get<std::string>().starts_with("confirm_"));
  std::string shown;
  // Later chips overwrite earlier ones, so what remains is the last status the page was shown for
  // the second agent.
  for (const auto& chip : page->OfType("delegation")) {
    if (chip["id"] == std::to_string(second.ID)) shown = chip["status"];
  }
  EXPECT_EQ(shown, "waiting_approval");

  ASSERT_NO_FATAL_FAILURE(Answer(cards[0], false));
  // The next card comes as soon as the first is answered and does not wait for the first agent to
  // finish.
  ASSERT_TRUE(Eventually([&] { return page->OfType("card").size() == 2u; }));
  ASSERT_TRUE(Ended(first.ID));
  EXPECT_EQ(Json::parse(Stored(first.ID).Result), (Json{{"result", "It is noon."}}));
  EXPECT_EQ(Stored(second.ID).Status, "running") << "its card is out, not answered";
  cards = page->OfType("card");
  ASSERT_EQ(cards.size(), 2u);
  // Each card has a token of its own, so the answer to the first cannot be used for the second.
  EXPECT_NE(cards[1]["confirmation"]["token"], cards[0]["confirmation"]["token"]);
  ASSERT_NO_FATAL_FAILURE(Answer(cards[1], false));
  ASSERT_TRUE(Ended(second.ID));
  EXPECT_EQ(Stored(second.ID).Status, "done");
}

TEST_F(CardsTest, ApprovingAllResumesEveryQueuedAgent) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::vector<model::AgentDelegation> rows;
  for (const std::string key : {"asker", "asker2"}) {
    rows.push_back(Row(key, "Check the clock.", "call_" + key));
    Launch(rows.back());
    ASSERT_TRUE(Parked(rows.back().ID));
  }
  auto cards = page->OfType("card");
  ASSERT_EQ(cards.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(Answer(cards[0], true));
  for (const auto& r : rows) {
    ASSERT_TRUE(Ended(r.ID));
    EXPECT_EQ(Stored(r.ID).Status, "done");
  }
  EXPECT_EQ(st->Agent().GetSession(ctx, ws.ID, chat.ID)->ApprovalMode, "auto");
  // The count still includes the first card, so 1 means that none was added for the second agent.
  EXPECT_EQ(page->OfType("card").size(), 1u) << "the queued ones were approved without a card";
}

TEST_F(CardsTest, NobodyConnectedGetsTheNoticeButNoCard) {
  if (SetUpEnded()) return;
  const auto row = Row("asker");
  Launch(row);
  ASSERT_TRUE(Parked(row.ID));
  EXPECT_TRUE(logs.Has("approval waiting, nobody connected to show it to"));
  // Somebody who connects now is not sent the old card.
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Registering does not replay what was sent before. The park is still pending on record, so it
  // is the card's display that was missed and not the question itself.
  EXPECT_TRUE(page->OfType("card").empty());
  auto park = store::parks::Of(*st).PendingPark(ctx, chat.ID);
  ASSERT_TRUE(park.has_value());
  EXPECT_EQ(park->Status, "pending");
}

// Fleets on the in-process queue of the personal edition: the members are
// stored as jobs in one write and taken by a worker (the test claims them
// from the job store as the pool does), settle their rows and report; the
// join closes the fleet once and one completion turn follows. The queue
// may drop a report nobody is ready for; the sweep makes up for it.
class FleetRunTest : public BackgroundTest {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    if (SetUpEnded()) return;
    a->Queue.Attach(std::make_unique<queue::InProcess>());
    // RunJoin sweeps at this interval, so a fleet whose reports were lost is still closed within a
    // test's waiting time.
    a->FleetRuns->Timing.Sweep = std::chrono::milliseconds(100);
    // A sleeper that nothing stops ends on its own well within the test.
    auto sleeper = st->Agents().GetByKey(ctx, ws.ID, "sleeper");
    ASSERT_TRUE(sleeper.has_value());
    sleeper->BackgroundTimeout = std::chrono::seconds(15);
    ASSERT_TRUE(st->Agents().Update(ctx, *sleeper, {}).has_value());
  }

  // A fleet and its rows as the runner stores them, and its request.
  agent::FleetRequest Fleet(const std::vector<std::string>& agents,
                            std::chrono::nanoseconds time = std::chrono::minutes(10)) {
    // Computed once and used for both the stored fleet and the request, so the two agree up to the
    // precision of the stored time.
    const auto deadline = std::chrono::system_clock::now() + time;
    model::AgentFleet f;
    f.SessionID = chat.ID;
    f.WorkspaceID = ws.ID;
    // Each fleet of a test gets its own parent call, "call_f1", "call_f2" and so on, so cards and
    // completed calls of one are not taken for another's.
    f.ParentToolCallID = fmt::format("call_f{}", ++fleets_made);
    f.ModelID = text_model;
    f.Size = static_cast<int64_t>(agents.size());
    f.Deadline = base::Time(std::chrono::time_point_cast<base::Time::duration>(deadline));
    EXPECT_TRUE(store::delegations::Of(*st).CreateFleet(ctx, f).has_value());
    std::vector<model::AgentDelegation> rows;
    for (size_t i = 0; i < agents.size(); ++i) {
      model::AgentDelegation d;
      d.SessionID = chat.ID;
      d.WorkspaceID = ws.ID;
      d.ParentToolCallID = f.ParentToolCallID;
      d.AgentKey = agents[i];
      d.Mode = "fleet";
      d.Task = fmt::format("Part {}.", i + 1);
      d.Status = "running";
      rows.push_back(d);
    }
    // The members have to be stored before the request is built: this fills in the ids that the
    // loop below copies into it.
    EXPECT_TRUE(store::delegations::Of(*st).CreateFleetMembers(ctx, f.ID, rows).has_value());
    agent::FleetRequest r{.FleetID = f.ID,
                          .Deadline = std::chrono::time_point_cast<std::chrono::system_clock::duration>(deadline),
                          .WorkspaceID = ws.ID,
                          .UserID = person.ID,
                          .SessionID = chat.ID,
                          .ModelID = text_model,
                          .ParentCallID = f.ParentToolCallID};
    for (const auto& row : rows) {
      auto sub = a->Inputs->ResolveAgent(ctx, ws.ID, person.ID, row.AgentKey, {});
      EXPECT_TRUE(sub.has_value());
      r.Members.push_back({.DelegationID = row.ID, .Sub = sub.value_or(agent::AgentProfile{}), .Task = row.Task});
    }
    return r;
  }

  // A member's job run before the fleet's own dispatch, to its end.
  void RunAhead(const agent::FleetRequest& r, size_t member) {
    // A job made by hand and not stored, so nothing has to be claimed or completed. The fleet's
    // dispatch still queues a job for this member, which then finds the row already done.
    model::Job job;
    job.Kind = "agent.run";
    job.Payload = Json{{"delegation_id", r.Members[member].DelegationID}, {"fleet_id", r.FleetID}}.dump();
    ASSERT_TRUE(a->FleetRuns->RunMemberJob(ctx, job).has_value());
    ASSERT_EQ(Stored(r.Members[member].DelegationID).Status, "done");
  }

  std::vector<model::ParkSnapshot> Cards() { return store::parks::Of(*st).OpenParks(ctx, chat.ID).value(); }

  // Claims the queued member jobs as a worker does and runs them side by
  // side, as a worker's pool does; how many. (One after another, a member
  // that runs until the deadline would hold back the others.)
  int Work() {
    // The claim reads the job rows and not the queue, so it finds work whose signal was lost. Each
    // call claims under a new worker name, "worker-1", "worker-2" and so on, and takes up to ten
    // jobs.
    auto jobs = st->Jobs().Claim(ctx, fmt::format("worker-{}", ++claims), "jobs.default.agent.", 10);
    EXPECT_TRUE(jobs.has_value());
    if (!jobs) return 0;
    std::vector<base::Task> running;
    for (const auto& job : *jobs) {
      // The job is captured by value, as the loop's reference is gone by the time the task may
      // run.
      running.emplace_back(
          [this, job] {
            auto ran =
                job.Kind == "agent.run" ? a->FleetRuns->RunMemberJob(ctx, job) : a->FleetRuns->RunResumeJob(ctx, job);
            EXPECT_TRUE(ran.has_value()) << ran.error().Message();
            // A job is completed under the name that claimed it, which the claimed row carries in
            // LockedBy.
            EXPECT_TRUE(st->Jobs().Complete(ctx, job.ID, job.LockedBy).has_value());
          },
          base::Task::Kind::kLong);
    }
    for (auto& t : running) t.Wait();
    return static_cast<int>(jobs->size());
  }

  // Requests whose last message is the fleet completion's note.
  int FleetCompletions() {
    int n = 0;
    for (const auto& ex : server.Requests()) {
      if (ex.Target != "/v1/chat/completions") continue;
      const Json body = Json::parse(ex.Body);
      const Json& messages = body["messages"];
      if (!messages.empty() && messages.back()["content"].is_string() &&
          messages.back()["content"].get<std::string>().starts_with("[A batch of agents finished]")) {
        ++n;
      }
    }
    return n;
  }

  std::vector<int64_t> FleetChipsDone(int64_t fleet_id) {
    std::vector<int64_t> out;
    for (const auto& s : hub->OfType("delegation")) {
      // A chip leaves out "done" while it is zero, so a missing key is read as 0.
      if (s.Value["payload"]["id"] == fmt::format("fleet-{}", fleet_id))
        out.push_back(s.Value["payload"].value("done", 0));
    }
    return out;
  }

  int fleets_made = 0, claims = 0;
};

TEST_F(FleetRunTest, MembersRunAsJobsAndTheFleetComesBackOnce) {
  if (SetUpEnded()) return;
  auto [join_ctx, stop_join] = base::WithCancel(ctx);
  // The join listens before the fleet starts, although a report that slips past it is still made
  // up for by its sweep.
  base::Task join([&, jctx = join_ctx] { a->FleetRuns->RunJoin(jctx); });
  const auto r = Fleet({"researcher", "researcher"});
  a->FleetRuns->Start(ctx, r);
  int64_t jobs = 0;
  // Counted before any worker claims: one job for each of the two members, and each allowed a
  // second attempt in case its worker dies.
  ASSERT_TRUE(st->DB()
                  .QueryRow(ctx, "SELECT COUNT(*) FROM jobs WHERE kind = 'agent.run' AND max_attempts = 2")
                  .Scan(jobs)
                  .has_value());
  EXPECT_EQ(jobs, 2);
  EXPECT_EQ(Work(), 2);
  for (const auto& m : r.Members) {
    EXPECT_EQ(Stored(m.DelegationID).Status, "done");
    EXPECT_EQ(Json::parse(Stored(m.DelegationID).Result), (Json{{"result", kBackgroundFixtureAnswer}}));
  }
  // The completion turn begins once the join has closed the fleet, so after this wait the fleet's
  // status and its last chip can be read directly.
  ASSERT_TRUE(Eventually([&] { return FleetCompletions() == 1 && a->Runs->Live() == 0; }));
  EXPECT_EQ(store::delegations::Of(*st).Fleet(ctx, r.FleetID)->Status, "done");
  EXPECT_EQ(FleetChipsDone(r.FleetID).back(), 2);

  // A repeated job of a finished member only reports it; the repeated
  // report, and the sweeps that follow, close nothing twice.
  model::Job again;
  again.Kind = "agent.run";
  again.Payload = Json{{"delegation_id", r.Members[0].DelegationID}, {"fleet_id", r.FleetID}}.dump();
  EXPECT_TRUE(a->FleetRuns->RunMemberJob(ctx, again).has_value());
  a->FleetRuns->Sweep(ctx);
  a->FleetRuns->Sweep(ctx);
  EXPECT_EQ(FleetCompletions(), 1);
  stop_join();
  join.Wait();
}

TEST_F(FleetRunTest, ACancelledFleetStopsItsMembersAndComesBackWithNothing) {
  if (SetUpEnded()) return;
  const auto r = Fleet({"sleeper"});
  a->FleetRuns->Start(ctx, r);
  // Work() returns only when the member's run is over, and that run lasts until the cancel below,
  // so it needs a task of its own.
  base::Task worker([&] { EXPECT_EQ(Work(), 1); });
  ASSERT_TRUE(Eventually([&] { return logs.Has("worker running agent") || !server.Requests().empty(); }));
  // Tried first, since it must leave the fleet running for the cancel that follows.
  EXPECT_FALSE(a->FleetRuns->Cancel(ctx, ws.ID + 1, r.FleetID)) << "another workspace's fleet";
  EXPECT_TRUE(a->FleetRuns->Cancel(ctx, ws.ID, r.FleetID));
  worker.Wait();
  EXPECT_TRUE(logs.Has("stopped fleet members running here"));
  // The member's row ends "failed" with a text that says why, while the fleet itself ends
  // "cancelled".
  EXPECT_EQ(Stored(r.Members[0].DelegationID).Status, "failed");
  EXPECT_EQ(Stored(r.Members[0].DelegationID).ErrorText, "this task was cancelled");
  EXPECT_EQ(store::delegations::Of(*st).Fleet(ctx, r.FleetID)->Status, "cancelled");
  EXPECT_FALSE(a->FleetRuns->Cancel(ctx, ws.ID, r.FleetID)) << "a second cancel";
  // A cancelled fleet is final, so a sweep finds nothing to close and schedules no completion
  // turn.
  a->FleetRuns->Sweep(ctx);
  EXPECT_EQ(FleetCompletions(), 0);
}

// A worker that died mid-run leaves its job to a second attempt: it runs
// the member again only when the first left nothing changed behind it.
TEST_F(FleetRunTest, ARetriedMemberThatChangedSomethingIsNotRunAgain) {
  if (SetUpEnded()) return;
  struct Case {
    std::string name;
    std::string completed_call;  // of the first attempt; empty: none
    std::string status, error_text;
  };
  const std::vector<Case> cases = {
      {"read only", "current_time", "done", ""},
      {"a call that changed something", "send_email", "failed", "this task could not be completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Fleet({"researcher"});
    const auto& m = r.Members[0];
    ASSERT_NO_FATAL_FAILURE(CompletedCall(m.DelegationID, r.ParentCallID, c.completed_call));
    // Taken after the earlier case's requests, so only a request made by this retry makes the
    // count grow.
    const size_t asked = server.Requests().size();
    model::Job retry;
    retry.Kind = "agent.run";
    // The second attempt is what marks the job as a retry: it makes the member job look for calls
    // the first attempt completed before it runs the agent.
    retry.Attempts = 2;
    retry.Payload = Json{{"delegation_id", m.DelegationID}, {"fleet_id", r.FleetID}}.dump();
    ASSERT_TRUE(a->FleetRuns->RunMemberJob(ctx, retry).has_value());
    EXPECT_EQ(Stored(m.DelegationID).Status, c.status);
    EXPECT_EQ(Stored(m.DelegationID).ErrorText, c.error_text);
    EXPECT_EQ(server.Requests().size() > asked, c.status == "done") << "the vendor is asked only when it runs again";
  }
}

// Nobody listens when the jobs are signalled and the members report: the
// in-process queue drops both. The job rows and the sweep make up for them.
TEST_F(FleetRunTest, WhatTheInProcessQueueDropsTheStoreAndTheSweepMakeUpFor) {
  if (SetUpEnded()) return;
  const auto r = Fleet({"researcher", "researcher"});
  a->FleetRuns->Start(ctx, r);
  EXPECT_EQ(Work(), 2) << "the workers' timed claim finds the jobs";
  // Both members are done on record, yet the fleet stays open: closing it is the join's work, and
  // none is running so far.
  EXPECT_EQ(store::delegations::Of(*st).Fleet(ctx, r.FleetID)->Status, "running");
  auto [join_ctx, stop_join] = base::WithCancel(ctx);
  base::Task join([&, jctx = join_ctx] { a->FleetRuns->RunJoin(jctx); });
  // The join started after the reports were lost, so it is its periodic sweep that finds the
  // finished members and closes the fleet.
  ASSERT_TRUE(Eventually([&] { return FleetCompletions() == 1 && a->Runs->Live() == 0; }));
  EXPECT_EQ(store::delegations::Of(*st).Fleet(ctx, r.FleetID)->Status, "done");
  EXPECT_FALSE(logs.Has("master report")) << "no report reached the join";
  stop_join();
  join.Wait();
}

// A member that asks first is reported parked and its job completes; the
// person's answer, yes or no, queues one resume job that carries it on to
// its end.
TEST_F(FleetRunTest, AParkedMemberGoesOnOnceThePersonHasDecided) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Asker("asker", Model(vendor_id, "gpt-clock")));
  // The test takes the reports in the join's place. No join runs here, so the fleets themselves
  // are not closed.
  auto reports = a->Queue->SubscribeAll(ctx, kFleetReportSubject, kFleetReportGroup);
  ASSERT_TRUE(reports.has_value());
  for (const bool approved : {true, false}) {
    SCOPED_TRACE(approved ? "approved" : "declined");
    const auto r = Fleet({"asker"});
    const int64_t member = r.Members[0].DelegationID;
    a->FleetRuns->Start(ctx, r);
    // The worker has a task of its own so that this one can already be waiting in Recv() when the
    // member reports; the in-process queue may drop a report nobody is ready for.
    base::Task worker([&] { EXPECT_EQ(Work(), 1); });
    auto [recv_ctx, recv_cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
    auto parked = (*reports)->Tasks().Recv(recv_ctx);
    recv_cancel();
    // Comes before the assertion on the report, so that the worker is finished even when that
    // assertion returns from the test.
    worker.Wait();
    ASSERT_TRUE(parked.has_value());
    EXPECT_EQ(parked->ID, fmt::format("fleet-{}-{}-parked", r.FleetID, member));
    EXPECT_EQ(Json::parse(parked->Payload),
              (Json{{"fleet_id", r.FleetID}, {"delegation_id", member}, {"parked", true}}));
    // Parking completes the job but not the delegation: the row stays "running" until a resume
    // carries it to its end.
    EXPECT_EQ(Stored(member).Status, "running");
    auto park = store::parks::Of(*st).PendingPark(ctx, chat.ID);
    ASSERT_TRUE(park.has_value());
    // The answer is recorded before the agent is resumed, the same order as with a claimed card.
    ASSERT_TRUE(store::parks::Of(*st).ResolveParkByID(ctx, park->ID, approved ? "approved" : "rejected").has_value());
    a->Background->ResumeDetached(*park, approved);
    int64_t resumes = 0;
    ASSERT_TRUE(st->DB()
                    .QueryRow(ctx,
                              "SELECT COUNT(*) FROM jobs WHERE kind = 'agent.resume' AND max_attempts = 1 AND "
                              "status = 'pending'")
                    .Scan(resumes)
                    .has_value());
    // Exactly one, and with a single attempt. The previous round's resume job has been completed
    // by then, so it no longer counts as pending.
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(Work(), 1);
    // A refusal does not fail the member: the agent goes on without the call and still ends
    // "done". The answer's text is checked only for the approved round.
    EXPECT_EQ(Stored(member).Status, "done");
    if (approved) {
      EXPECT_EQ(Json::parse(Stored(member).Result), (Json{{"result", "It is noon."}}));
    }
  }
}

// The fleet's deadline gives up on the members still running, here on a
// timer of the process that dispatched it, without a sweep.
TEST_F(FleetRunTest, TheDeadlineGivesUpOnTheMembersStillRunning) {
  if (SetUpEnded()) return;
  const auto r = Fleet({"researcher", "sleeper"}, std::chrono::milliseconds(500));
  // Run before the dispatch, so that this member is surely done when the half second is over and
  // the test does not depend on how fast it is.
  ASSERT_NO_FATAL_FAILURE(RunAhead(r, 0));
  a->FleetRuns->Start(ctx, r);
  // Two jobs although one member is already done: the dispatch queues one for each member, and the
  // finished one's run has nothing left to do.
  base::Task worker([&] { EXPECT_EQ(Work(), 2); });
  worker.Wait();  // the sleeper is stopped once its row is final
  const auto late = Stored(r.Members[1].DelegationID);
  EXPECT_EQ(late.Status, "failed");
  EXPECT_EQ(late.ErrorText, "this task did not finish before the batch ran out of time");
  EXPECT_EQ(Stored(r.Members[0].DelegationID).Status, "done") << "a finished member keeps its result";
  // No join runs in this test, so the timer alone has closed the fleet and scheduled its
  // completion turn.
  ASSERT_TRUE(Eventually([&] { return FleetCompletions() == 1 && a->Runs->Live() == 0; }));
  EXPECT_EQ(store::delegations::Of(*st).Fleet(ctx, r.FleetID)->Status, "done");
  EXPECT_TRUE(logs.Has("master batch out of time"));
  EXPECT_TRUE(logs.Has("fleet members ran out of time"));
  a->FleetRuns->Sweep(ctx);
  EXPECT_EQ(FleetCompletions(), 1);
}

// A member waiting on the person's card holds its fleet past the deadline;
// once the card is answered, the sweep gives up on what still runs.
TEST_F(FleetRunTest, AMemberWaitingOnThePersonHoldsTheFleetPastItsDeadline) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Asker("asker", Model(vendor_id, "gpt-clock")));
  // Time enough for the asker to reach its card first.
  const auto r = Fleet({"asker", "sleeper"}, std::chrono::milliseconds(1500));
  a->FleetRuns->Start(ctx, r);
  // The asker's job ends when it parks, while the sleeper's goes on until its row is final, so
  // Work() returns only after the last sweep below.
  base::Task worker([&] { EXPECT_EQ(Work(), 2); });
  ASSERT_TRUE(Eventually([&] { return logs.Has("master batch out of time, but waiting on a person"); })) << logs.Text();
  // The deadline has passed, but an open card of a member makes the sweep leave the whole fleet
  // alone, including the sleeper, which waits for nobody.
  a->FleetRuns->Sweep(ctx);
  EXPECT_EQ(store::delegations::Of(*st).Fleet(ctx, r.FleetID)->Status, "running");
  EXPECT_EQ(Stored(r.Members[1].DelegationID).Status, "running") << "the sleeper is not given up on yet";
  const auto cards = Cards();
  ASSERT_EQ(cards.size(), 1u);
  // The card is closed without resuming its agent. The asker is then just a running row past the
  // deadline, which is why the sweep fails it together with the sleeper.
  ASSERT_TRUE(store::parks::Of(*st).ResolveParkByID(ctx, cards[0].ID, "rejected").has_value());
  a->FleetRuns->Sweep(ctx);
  worker.Wait();
  for (const auto& m : r.Members) {
    EXPECT_EQ(Stored(m.DelegationID).Status, "failed");
    EXPECT_EQ(Stored(m.DelegationID).ErrorText, "this task did not finish before the batch ran out of time");
  }
  EXPECT_EQ(store::delegations::Of(*st).Fleet(ctx, r.FleetID)->Status, "done");
  ASSERT_TRUE(Eventually([&] { return FleetCompletions() == 1 && a->Runs->Live() == 0; }));
}

// A stopped fleet leaves no card of its members for the person to answer:
// the next queued card of the conversation is shown instead, and with none
// left the conversation no longer waits.
TEST_F(FleetRunTest, CancellingAFleetRejectsItsMembersCards) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Asker("asker", Model(vendor_id, "gpt-clock")));
  for (const bool another : {true, false}) {
    SCOPED_TRACE(another ? "a background agent's card queued behind" : "no other card");
    const auto r = Fleet({"asker"});
    a->FleetRuns->Start(ctx, r);
    EXPECT_EQ(Work(), 1);
    auto cards = Cards();
    ASSERT_EQ(cards.size(), 1u);
    const int64_t member_card = cards[0].ID;
    EXPECT_EQ(cards[0].Status, "pending");
    std::optional<model::AgentDelegation> background;
    if (another) {
      background = Row("asker", "Check the clock.", fmt::format("call_b{}", fleets_made));
      Launch(*background);
      // Both cards are open, but only the member's is pending; the background agent's is queued
      // behind it.
      ASSERT_TRUE(Eventually([&] { return Cards().size() == 2u && a->Background->Running() == 0; }));
    }
    EXPECT_TRUE(a->FleetRuns->Cancel(ctx, ws.ID, r.FleetID));
    cards = Cards();
    // Compared by id, because with another agent in play a card stays open and an empty list would
    // be the wrong thing to expect.
    EXPECT_TRUE(std::none_of(cards.begin(), cards.end(), [&](const auto& c) { return c.ID == member_card; }))
        << "the member's card is closed";
    if (another) {
      ASSERT_EQ(cards.size(), 1u);
      EXPECT_EQ(cards[0].Status, "pending") << "the queued card is the live one now";
      EXPECT_EQ(cards[0].DelegationID.value_or(0), background->ID);
      // The conversation still waits, now for the background agent's card. In the other round no
      // card is left and it goes back to "completed".
      EXPECT_EQ(st->Agent().GetSession(ctx, ws.ID, chat.ID)->Status, "waiting_approval");
      // Closes what this round leaves open, the card and its row, so the second round starts with
      // no card queued and its member's card becomes the pending one.
      ASSERT_TRUE(store::parks::Of(*st).ResolveParkByID(ctx, cards[0].ID, "rejected").has_value());
      ASSERT_TRUE(store::delegations::Of(*st).CompleteDelegation(ctx, background->ID, "cancelled", "", "").has_value());
    } else {
      EXPECT_TRUE(cards.empty());
      EXPECT_EQ(st->Agent().GetSession(ctx, ws.ID, chat.ID)->Status, "completed");
    }
  }
}

// The fleets' reports go through a stream of the test's own on the NATS
// server, with the duplicate window every deployment has; job signals and
// broadcasts stay in the process, where the test's claims take the jobs.
class ReportsOverNats final : public queue::Queue {
 public:
  explicit ReportsOverNats(std::unique_ptr<queue::NATS> nats) : nats_(std::move(nats)) {}
  base::Result<std::unique_ptr<queue::Subscription>> Broadcast(const base::Context& ctx,
                                                               std::string_view pattern) override {
    return local_.Broadcast(ctx, pattern);
  }
  base::Result<> Close() override {
    (void)local_.Close();
    return nats_->Close();
  }
  base::Result<> Enqueue(const base::Context& ctx, std::string_view subject, const queue::Task& task) override {
    // Enqueue and SubscribeAll make the same comparison, so sender and receiver of the reports
    // meet on NATS and everything else meets in the process. If only one of them changed, reports
    // would go where nobody listens.
    return subject == kFleetReportSubject ? nats_->Enqueue(ctx, subject, task) : local_.Enqueue(ctx, subject, task);
  }
  base::Result<std::unique_ptr<queue::Subscription>> Subscribe(const base::Context& ctx, std::string_view pattern,
                                                               std::string_view group) override {
    return local_.Subscribe(ctx, pattern, group);
  }
  base::Result<std::unique_ptr<queue::Subscription>> SubscribeAll(const base::Context& ctx, std::string_view pattern,
                                                                  std::string_view group) override {
    return pattern == kFleetReportSubject ? nats_->SubscribeAll(ctx, pattern, group)
                                          : local_.SubscribeAll(ctx, pattern, group);
  }

 private:
  std::unique_ptr<queue::NATS> nats_;
  // Held by value: it lives and ends with this object and needs no connection.
  queue::InProcess local_;
};

// A member that asks again after its first card was answered reports that
// second park too, past the queue's duplicate window for its first report,
// and the person is shown the second card.
TEST_F(FleetRunTest, AMemberThatAsksAgainAfterItsResumeShowsItsSecondCard) {
  if (SetUpEnded()) return;
  KUV_REQUIRE_SERVICE(nats_url, "KUV_TEST_NATS_URL");
  // Only this test takes the report subject on the shared server; a stream
  // left by a run that was killed is dropped first.
  const queue::NatsOptions stream{.Stream = "KUV_TEST_FLEET_REPORTS", .Subjects = {std::string(kFleetReportSubject)}};
  auto drop = [&] { testutil::DropNatsStream(nats_url, stream.Stream); };
  drop();
  // Runs its function when the scope is left, also when a failed ASSERT returns early, so neither
  // the stream nor the join task outlives the test.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } drop_stream{drop};
  auto nats = queue::Connect(ctx, nats_url, stream);
  ASSERT_TRUE(nats.has_value()) << nats.error().Message();
  a->Queue.Attach(std::make_unique<ReportsOverNats>(std::move(*nats)));
  auto live = std::dynamic_pointer_cast<Hub>(a->Sockets);
  ASSERT_TRUE(live);
  hub->PassTo(live);
  auto page = std::make_shared<Page>();
  ASSERT_NE(a->Sockets->Register(page, {.UserID = person.ID, .WorkspaceID = ws.ID, .Accepted = true}, "chat", "t"), 0u);
  ASSERT_NO_FATAL_FAILURE(Asker("twice", Model(vendor_id, "gpt-clocktwice")));
  auto [join_ctx, stop_join] = base::WithCancel(ctx);
  base::Task join([&, jctx = join_ctx] { a->FleetRuns->RunJoin(jctx); });
  // Declared after drop_stream and therefore destroyed before it: the join is stopped and waited
  // for first, and the stream it reads from is dropped last.
  AtEnd end_join{[&] {
    stop_join();
    join.Wait();
  }};

  const auto r = Fleet({"twice"});
  const int64_t member = r.Members[0].DelegationID;
  a->FleetRuns->Start(ctx, r);
  EXPECT_EQ(Work(), 1);
  // Round one answers the first card, and its resume job runs into the second question and parks
  // again. Round two answers that one, and its resume job carries the member to the end.
  for (const size_t shown : {1u, 2u}) {
    SCOPED_TRACE(fmt::format("card {}", shown));
    // An exact count: a report that is delivered twice must not show the same card again.
    ASSERT_TRUE(Eventually([&] { return page->OfType("card").size() == shown; })) << logs.Text();
    const Json card = page->OfType("card").back();
    EXPECT_EQ(Stored(member).Status, "running");
    auto claimed = store::parks::Of(*st).ClaimPark(
        ctx, agent::HashToken(card["confirmation"]["token"].get<std::string>()), "approved", ws.ID, person.ID);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
    // The two questions come from different calls, so the second card is a new park and not the
    // first one shown once more.
    EXPECT_EQ(claimed->ToolCallID, shown == 1 ? "call_clock" : "call_clock_again");
    a->Background->ResumeDetached(*claimed, true);
    EXPECT_EQ(Work(), 1) << "the resume job";
  }
  EXPECT_EQ(Stored(member).Status, "done");
  EXPECT_EQ(Json::parse(Stored(member).Result), (Json{{"result", "It is noon."}}));
  ASSERT_TRUE(Eventually([&] { return FleetCompletions() == 1 && a->Runs->Live() == 0; }));
  EXPECT_EQ(store::delegations::Of(*st).Fleet(ctx, r.FleetID)->Status, "done");
}

TEST_F(FleetRunTest, WithoutAQueueEveryQueuedMemberCannotStart) {
  if (SetUpEnded()) return;
  // Takes away the queue that SetUp attached.
  a->Queue.Attach(nullptr);
  const auto r = Fleet({"researcher", "researcher"});
  a->FleetRuns->Start(ctx, r);
  // Checked without waiting: Start() itself settles the members it cannot queue, so the rows are
  // final when it returns. The row gets a plain text for the person and the log gets the cause.
  for (const auto& m : r.Members) {
    EXPECT_EQ(Stored(m.DelegationID).Status, "failed");
    EXPECT_EQ(Stored(m.DelegationID).ErrorText, "this task could not be started");
  }
  EXPECT_TRUE(logs.Has("dispatch fleet"));
  EXPECT_TRUE(logs.Has("no queue is connected"));
}
}  // namespace
}  // namespace kuv::app
