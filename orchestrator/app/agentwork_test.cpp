// Watching delegated work: a delegation's run and steps as the person may see
// them, with its result; each new step pushed to the person's sockets that
// watch it, from this process's bus or from a worker's report; a fleet's
// runs refreshed with every step of a member; and nothing read from the
// store for work nobody watches.
#include "app/agentwork.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/app_test_util.h"
#include "app/timeline.h"
#include "base/executor.h"
#include "events/bus.h"
#include "queue/inprocess.h"
#include "store/conversations.h"
#include "store/delegations/delegations.h"
#include "testing/eventually.h"

namespace kuv::app {
namespace {

using base::Json;
using kuv::testing::Eventually;
using testutil::AppTest;
using testutil::RecordingSocket;

// Checks AgentRunOf and ToJson together, by the exact text, so the order of the keys and the
// left-out optional ones are covered too.
TEST(AgentRuns, ARowIsShownWithItsWaitNameAndProgress) {
  model::AgentDelegation row;
  row.ID = 12;
  row.AgentKey = "researcher";
  row.Task = "Find it.";
  row.Status = "running";
  // The "tokens" value of 99 is a decoy: the sum has to come from tokens_in and tokens_out, 100 +
  // 20 = 120. The row's status is "running", yet the expected one is "waiting_approval".
  row.Progress = R"({"activity":"Reading","step":3,"waiting":true,"tokens":99,"tokens_in":100,"tokens_out":20,)"
                 R"("cost":0.5})";
  row.CreatedAt = base::Time(std::chrono::seconds(1000));
  EXPECT_EQ(ToJson(AgentRunOf(row, "")).dump(),
            R"({"id":"12","agent":"researcher","name":"researcher","status":"waiting_approval","created_at":1000,)"
            R"("task":"Find it.","activity":"Reading","tokens":120,"cost":0.5})")
      << "the key stands in for a missing name; tokens are in plus out";
  row.Status = "failed";
  row.ErrorText = "it broke";
  row.CompletedAt = base::Time(std::chrono::seconds(1060));
  // Not parseable on purpose: activity, tokens and cost have to vanish from the output while the
  // rest of the run is still shown.
  row.Progress = "not json";
  EXPECT_EQ(ToJson(AgentRunOf(row, "Researcher")).dump(),
            R"({"id":"12","agent":"researcher","name":"Researcher","status":"failed","created_at":1000,)"
            R"("completed_at":1060,"task":"Find it.","error":"it broke"})")
      << "an ended row shows its own status; unreadable progress shows nothing";
}

// Covers both ends of the worker's report: what AgentReportJson writes, ReadAgentReport must read
// back, with and without a fleet.
TEST(AgentRuns, ReportsCarryTheStepsOrigin) {
  const StepOrigin member{.WorkspaceID = 1, .UserID = 2, .SessionID = 3, .DelegationID = 4, .FleetID = 5};
  EXPECT_EQ(AgentReportJson(member, 6).dump(),
            R"({"workspace_id":1,"user_id":2,"session_id":3,"delegation_id":4,"step_id":6,"fleet_id":5})");
  auto back = ReadAgentReport(AgentReportJson(member, 6).dump());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first.FleetID, 5);
  EXPECT_EQ(back->second, 6);
  auto alone = ReadAgentReport(R"({"workspace_id":1,"user_id":2,"session_id":3,"delegation_id":4,"step_id":6})");
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->first.FleetID, 0) << "a background agent's report names no fleet";
  // In turn: no JSON at all, JSON that is not an object, an object lacking required keys, and a
  // workspace id given as a string.
  for (const char* bad : {"", "[]", R"({"workspace_id":1})",
                          R"({"workspace_id":"1","user_id":2,"session_id":3,)"
                          R"("delegation_id":4,"step_id":6})"}) {
    EXPECT_FALSE(ReadAgentReport(bad).has_value()) << bad;
  }
}

// The store the App reads through, counting how often the conversations and
// the delegations are reached.
class CountingStore final : public store::Store {
 public:
  // Keeps a reference only, so the inner store has to outlive this one.
  explicit CountingStore(store::Store& inner) : inner_(inner) {}
  std::atomic<int64_t> Reads{0};

  // One of the two counted doors, together with Made; the other accessors pass straight through.
  // What is counted is each time the store is reached, not each query made on it.
  store::AgentStore& Agent() override {
    ++Reads;
    return inner_.Agent();
  }
  store::AIModelStore& AIModels() override { return inner_.AIModels(); }
  store::AgentConfigStore& Agents() override { return inner_.Agents(); }
  store::ArtifactStore& Artifacts() override { return inner_.Artifacts(); }
  store::AttachmentStore& Attachments() override { return inner_.Attachments(); }
  store::BrainStore& Brains() override { return inner_.Brains(); }
  // Does not close the inner store, which belongs to the fixture and is still used by it directly.
  base::Result<> Close() override { return {}; }
  store::GroupStore& Groups() override { return inner_.Groups(); }
  store::JobStore& Jobs() override { return inner_.Jobs(); }
  store::MCPServerStore& MCPServers() override { return inner_.MCPServers(); }
  store::MemoryStore& Memory() override { return inner_.Memory(); }
  store::NodeAuthorityStore& NodeAuthority() override { return inner_.NodeAuthority(); }
  store::NodeJoinStore& NodeJoin() override { return inner_.NodeJoin(); }
  store::NodeStore& Nodes() override { return inner_.Nodes(); }
  store::OAuthStore& OAuth() override { return inner_.OAuth(); }
  store::LeaseStore& Leases() override { return inner_.Leases(); }
  base::Result<> Ping(const base::Context& ctx) override { return inner_.Ping(ctx); }
  store::RoleStore& Roles() override { return inner_.Roles(); }
  store::RunbookStore& Runbooks() override { return inner_.Runbooks(); }
  store::RunStore& Runs() override { return inner_.Runs(); }
  store::SessionStore& Sessions() override { return inner_.Sessions(); }
  store::SettingStore& Settings() override { return inner_.Settings(); }
  store::SkillStore& Skills() override { return inner_.Skills(); }
  store::StatsStore& Stats() override { return inner_.Stats(); }
  store::ToolStore& Tools() override { return inner_.Tools(); }
  store::UserStore& Users() override { return inner_.Users(); }
  store::VendorStore& Vendors() override { return inner_.Vendors(); }
  store::WorkflowStore& Workflows() override { return inner_.Workflows(); }
  store::WorkspaceStore& Workspaces() override { return inner_.Workspaces(); }

 protected:
  // Stores that live in modules, such as the delegations, are reached through this hook rather
  // than an accessor, so they are counted here by the module's address.
  void* Made(const void* module, store::ModuleMaker make) override {
    if (module == &store::delegations::kModule) ++Reads;
    // Made is protected in the base, so it cannot be called on another Store object from here. The
    // using declaration makes the name public in a local type that is never instantiated, and the
    // member pointer taken through it still applies to any Store, with the usual virtual dispatch.
    struct Open : store::Store {
      using store::Store::Made;
    };
    return (inner_.*(&Open::Made))(module, make);
  }

 private:
  store::Store& inner_;
};

// Runs an App over the counting store, with two people in one workspace who differ in one
// permission. Tests write through the plain store `st`, so that their own work does not show up in
// the count, and the App reads through the counter. The bus and the report reader are started only
// by the tests that need them.
class AgentWatchTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The base set-up may already have ended the test; nothing below may be built then, and each
    // test body repeats the check.
    if (SetUpEnded()) return;
    counting = std::make_unique<CountingStore>(*st);
    auto built = App::New(cfg, *counting, logs.Log());
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    a = std::move(*built);
    ws = MakeWorkspace("acme");
    pat = MakeUser("pat@example.com", "pw", {ws.ID});
    sam = MakeUser("sam@example.com", "pw", {ws.ID});
    // Pat alone gets this grant, so Sam serves as the viewer who must not see tool calls.
    ASSERT_NO_FATAL_FAILURE(Grant(ws.ID, pat.ID, {"chats:see_tools"}));
    // Gives the key "researcher" a display name. The key "ghost", used further down, deliberately
    // gets none.
    model::Agent researcher;
    researcher.WorkspaceID = ws.ID;
    researcher.Key = "researcher";
    researcher.Name = "Researcher";
    researcher.Status = "active";
    ASSERT_TRUE(st->Agents().Create(ctx, researcher, {}).has_value());
  }
  // The handlers and tasks use the App, so they stop before the base tears down. The counter goes
  // last because the App was built on it.
  void TearDown() override {
    Stop();
    AppTest::TearDown();
    counting.reset();
  }

  model::AgentSession Chat(const model::User& who) {
    model::AgentSession s;
    s.WorkspaceID = ws.ID;
    s.UserID = who.ID;
    s.Channel = "chat";
    EXPECT_TRUE(st->Agent().CreateSession(ctx, s).has_value());
    return s;
  }

  // Stores a running delegation. The mode follows from whether a fleet is given, and members of
  // one fleet are created with the fleet's own call id.
  model::AgentDelegation Delegation(const model::AgentSession& chat, const std::string& call,
                                    std::optional<int64_t> fleet = std::nullopt, std::string agent = "researcher") {
    model::AgentDelegation d;
    d.SessionID = chat.ID;
    d.WorkspaceID = ws.ID;
    d.ParentToolCallID = call;
    d.AgentKey = std::move(agent);
    d.Mode = fleet ? "fleet" : "background";
    d.FleetID = fleet;
    d.Task = "Check the clock.";
    d.Status = "running";
    EXPECT_TRUE(store::delegations::Of(*st).CreateDelegation(ctx, d).has_value());
    return d;
  }

  // Creates the fleet row alone; its members are added by calling Delegation with the fleet's id.
  model::AgentFleet Fleet(const model::AgentSession& chat, std::string call, int64_t size) {
    model::AgentFleet f;
    f.SessionID = chat.ID;
    f.WorkspaceID = ws.ID;
    f.ParentToolCallID = std::move(call);
    f.Size = size;
    EXPECT_TRUE(store::delegations::Of(*st).CreateFleet(ctx, f).has_value());
    return f;
  }

  // A step the delegation's agent stored.
  model::AgentStep Wrote(const model::AgentDelegation& d, std::string kind, std::string text, bool with_call = false) {
    model::AgentStep step;
    step.SessionID = d.SessionID;
    step.Kind = std::move(kind);
    step.Text = std::move(text);
    step.AgentKey = d.AgentKey;
    step.ParentToolCallID = d.ParentToolCallID;
    step.DelegationID = d.ID;
    // A finished call with a result gives the viewers something to differ on: Pat sees it and Sam
    // does not.
    if (with_call) {
      model::ToolCall call;
      call.SessionID = d.SessionID;
      call.WorkspaceID = ws.ID;
      // The counter spans the whole fixture, so two calls of one delegation still get different
      // ids.
      call.ToolCallID = fmt::format("tc_{}_{}", d.ID, ++calls);
      call.ToolName = "current_time";
      call.Args = "{}";
      call.Status = "completed";
      call.Result = R"({"time":"12:00"})";
      step.ToolCalls.push_back(call);
    }
    auto added = st->Agent().AddStep(ctx, step);
    EXPECT_TRUE(added.has_value()) << added.error().Message();
    // Handed back after the insert, because the tests report and compare the stored step by its
    // ID.
    return step;
  }

  // Registers a recording page for the person and subscribes it to the topics. With an empty list
  // the page is connected but watches nothing, which makes it a control.
  std::shared_ptr<RecordingSocket> Watching(const model::User& who, std::vector<std::string> topics) {
    auto page = std::make_shared<RecordingSocket>();
    const uint64_t id = a->Sockets->Register(page, HubAccess{who.ID, ws.ID, true}, "chat", "t");
    for (auto& t : topics) a->Sockets->Subscribe(id, std::move(t), true);
    return page;
  }

  // The bus and the watcher's handlers, listening once this returns.
  void Listen() {
    // The bus loop blocks, so it runs in a task of its own until the context is cancelled.
    bus = base::Task([this] { a->Bus->Run(run_ctx); }, base::Task::Kind::kLong);
    // Called directly rather than through Run, which would block and give no sign of when the
    // handlers are in place.
    stop_listening = a->Watch->Listen(run_ctx);
  }
  // The order matters: cancelling makes events still queued harmless, the stopping call waits for
  // pushes under way, and only then are the tasks waited for.
  void Stop() {
    cancel();
    if (stop_listening) stop_listening();
    // Cleared so that a second Stop does not remove the handlers again.
    stop_listening = nullptr;
    reports.Wait();
    bus.Wait();
  }

  std::unique_ptr<CountingStore> counting;
  model::Workspace ws;
  model::User pat, sam;
  int calls = 0;
  // Declared ahead of the two references below, which bind to its halves and would otherwise refer
  // to a member not yet constructed.
  std::pair<base::Context, base::CancelFunc> made = base::WithCancel(base::Context::Background());
  base::Context& run_ctx = made.first;
  base::CancelFunc& cancel = made.second;
  // Left empty by tests that never listen, while Stop still waits on both.
  base::Task bus, reports;
  std::function<void()> stop_listening;
};

// Follows one delegation through AgentWatch::Work for two viewers, then the cases of a separate
// result, no result yet, and a fleet's runs.
TEST_F(AgentWatchTest, TheWorkIsShownAsThePersonMaySeeItWithItsResult) {
  if (SetUpEnded()) return;
  const auto chat = Chat(pat);
  const auto d = Delegation(chat, "call_a");
  Wrote(d, "user", "Check the clock.");
  const auto looked = Wrote(d, "assistant", "Looking.", true);
  const auto answered = Wrote(d, "assistant", "It is noon.");
  ASSERT_TRUE(store::delegations::Of(*st)
                  .CompleteDelegation(ctx, d.ID, "done", Json{{"result", "It is noon."}}.dump(), "")
                  .has_value());
  // Read again because `d` still holds the running state from before the completion, and Work goes
  // by the row it is given.
  const auto row = store::delegations::Of(*st).GetDelegation(ctx, d.ID).value();

  auto work = a->Watch->Work(ctx, pat.ID, row);
  ASSERT_TRUE(work.has_value()) << work.error().Message();
  EXPECT_EQ(work->Run.Name, "Researcher");
  EXPECT_EQ(work->Run.Status, "done");
  ASSERT_EQ(work->Messages.size(), 2u) << "the task handed to the agent is not shown";
  // Compared with the timeline's own rendering, so that the work view and the conversation cannot
  // drift apart.
  EXPECT_EQ(ToJson(work->Messages[0]), ToJson(*a->Timeline->ShownStep(ctx, ws.ID, looked, {false, true})));
  EXPECT_EQ(work->Messages[0].Tools.size(), 1u);
  // The result text equals the last step's, so Work points at that step and adds no third entry.
  EXPECT_EQ(work->ResultID, std::to_string(answered.ID)) << "the last step is the result";
  EXPECT_EQ(ToJson(*work)["result_id"], std::to_string(answered.ID));

  // The same row for another asker: the number of entries stays at two and only their details
  // shrink.
  auto hidden = a->Watch->Work(ctx, sam.ID, row);
  ASSERT_TRUE(hidden.has_value());
  ASSERT_EQ(hidden->Messages.size(), 2u);
  EXPECT_TRUE(hidden->Messages[0].Tools.empty()) << "without chats:see_tools the calls are left out";
  EXPECT_FALSE(ToJson(hidden->Messages[0]).contains("tools"));

  // A result the steps do not end with is added as an entry of its own.
  const auto other = Delegation(chat, "call_b");
  // Differs from the result "Done: noon." on purpose, which forces Work to append an entry.
  Wrote(other, "assistant", "Working on it.");
  ASSERT_TRUE(store::delegations::Of(*st)
                  .CompleteDelegation(ctx, other.ID, "done", Json{{"result", "Done: noon."}}.dump(), "")
                  .has_value());
  auto extra = a->Watch->Work(ctx, pat.ID, store::delegations::Of(*st).GetDelegation(ctx, other.ID).value());
  ASSERT_TRUE(extra.has_value());
  ASSERT_EQ(extra->Messages.size(), 2u);
  const std::string id = fmt::format("result-{}", other.ID);
  EXPECT_EQ(extra->ResultID, id);
  // Compares the whole entry, so a stray extra field on the added result would fail as well.
  EXPECT_EQ(ToJson(extra->Messages.back()).dump(),
            Json({{"id", id}, {"role", "assistant"}, {"content", "Done: noon."}}).dump());

  // A running one has no result yet.
  const auto running = Delegation(chat, "call_c");
  auto open = a->Watch->Work(ctx, pat.ID, running);
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(open->Messages.empty());
  EXPECT_FALSE(ToJson(*open).contains("result_id"));

  // A fleet's runs, in the order of their rows.
  const model::AgentFleet fleet = Fleet(chat, "call_f", 2);
  const auto m1 = Delegation(chat, "call_f", fleet.ID);
  // No agent with this key is configured, so the run has to show the key as its name instead of
  // failing or being skipped.
  const auto m2 = Delegation(chat, "call_f", fleet.ID, "ghost");
  auto runs = a->Watch->FleetRuns(ctx, fleet);
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].ID, std::to_string(m1.ID));
  EXPECT_EQ((*runs)[0].Name, "Researcher");
  EXPECT_EQ((*runs)[1].ID, std::to_string(m2.ID));
  EXPECT_EQ((*runs)[1].Name, "ghost");
}

// Follows steps from the bus to the sockets and counts store accesses, to hold PushStep to its
// promise of reading nothing for unwatched topics.
TEST_F(AgentWatchTest, EachNewStepReachesThoseWhoWatchItAndUnwatchedWorkReadsNothing) {
  if (SetUpEnded()) return;
  const auto chat = Chat(pat);
  const auto d = Delegation(chat, "call_a");
  const auto task = Wrote(d, "user", "Check the clock.");
  const auto step = Wrote(d, "assistant", "Looking.", true);
  // Three pages tell the cases apart: one that watches, one of the same person that does not, and
  // one of another person subscribed to the very same topic.
  auto page = Watching(pat, {fmt::format("agent:{}", d.ID)});
  auto elsewhere = Watching(pat, {});
  auto someone = Watching(sam, {fmt::format("agent:{}", d.ID)});
  ASSERT_NO_FATAL_FAILURE(Listen());

  const StepReporter here =
      a->Watch->StepsHere({.WorkspaceID = ws.ID, .UserID = pat.ID, .SessionID = chat.ID, .DelegationID = d.ID});
  const std::string topic = fmt::format("agent:{}", d.ID);
  // The task is reported first, so if it were wrongly pushed it would sit ahead of the step and
  // the comparison with the first push would fail.
  here(task.ID);
  here(step.ID);
  ASSERT_TRUE(Eventually([&] { return page->On(topic).size() == 1; }));
  const Json push = page->On(topic)[0];
  EXPECT_EQ(push.dump(), Json({{"kind", "step"},
                               {"run", std::to_string(d.ID)},
                               {"message", ToJson(*a->Timeline->ShownStep(ctx, ws.ID, step, {false, true}))}})
                             .dump())
      << "the task is not pushed; the step is shaped as the timeline shows it";
  EXPECT_TRUE(elsewhere->On(topic).empty());
  EXPECT_TRUE(someone->On(topic).empty()) << "another person's socket hears nothing of it";

  // The same push costs the same reads, with or without unwatched work
  // before it: steps nobody watches, of a background agent and of a fleet
  // member, read nothing.
  const int64_t before = counting->Reads.load();
  here(step.ID);
  ASSERT_TRUE(Eventually([&] { return page->On(topic).size() == 2; }));
  const int64_t watched = counting->Reads.load() - before;
  // Without this, a counter that never moved would make the equality further down pass for
  // nothing.
  EXPECT_GT(watched, 0);
  const auto unwatched = Delegation(chat, "call_u");
  const model::AgentFleet fleet = Fleet(chat, "call_m", 1);
  const auto member = Delegation(chat, "call_m", fleet.ID);
  // A fresh baseline, taken after the new rows exist and before any unwatched step is reported.
  const int64_t again = counting->Reads.load();
  // Any step id will do, since the topic check comes before the step is looked up.
  a->Watch->StepsHere({.WorkspaceID = ws.ID, .UserID = pat.ID, .SessionID = chat.ID, .DelegationID = unwatched.ID})(
      step.ID);
  // Fleet 77 need not exist either: nobody watches its topic, so PushFleet returns before it
  // reads.
  a->Watch->StepsHere(
      {.WorkspaceID = ws.ID, .UserID = pat.ID, .SessionID = chat.ID, .DelegationID = member.ID, .FleetID = 77})(
      step.ID);
  // The watched step goes last and its push ends the wait. PushStep finishes its reads before it
  // broadcasts, so the count already includes them when the push arrives.
  here(step.ID);
  ASSERT_TRUE(Eventually([&] { return page->On(topic).size() == 3; }));
  EXPECT_EQ(counting->Reads.load() - again, watched);

  // Once the process serves and watches, an agent's reporter publishes on
  // its bus (this App has no queue to report on).
  a->Watch->Watch();
  a->Watch->Reporter({.WorkspaceID = ws.ID, .UserID = pat.ID, .SessionID = chat.ID, .DelegationID = d.ID})(step.ID);
  ASSERT_TRUE(Eventually([&] { return page->On(topic).size() == 4; }));

  // A person without chats:see_tools follows their own agent without the
  // calls' details.
  const auto sams = Chat(sam);
  const auto theirs = Delegation(sams, "call_s");
  const auto their_step = Wrote(theirs, "assistant", "Looking.", true);
  const std::string their_topic = fmt::format("agent:{}", theirs.ID);
  auto sams_page = Watching(sam, {their_topic});
  a->Watch->StepsHere({.WorkspaceID = ws.ID, .UserID = sam.ID, .SessionID = sams.ID, .DelegationID = theirs.ID})(
      their_step.ID);
  ASSERT_TRUE(Eventually([&] { return sams_page->On(their_topic).size() == 1; }));
  // The text must arrive while the tools are missing, which shows that the entry is trimmed and
  // not withheld.
  const Json message = sams_page->On(their_topic)[0]["message"];
  EXPECT_EQ(message["content"], "Looking.");
  EXPECT_FALSE(message.contains("tools"));
}

// Takes the worker's route from end to end: reporter, queue, ReadReports, bus, handlers, sockets.
TEST_F(AgentWatchTest, AMembersStepOnAWorkerReachesItsWatchersAndRefreshesItsFleet) {
  if (SetUpEnded()) return;
  const auto chat = Chat(pat);
  const model::AgentFleet fleet = Fleet(chat, "call_f", 2);
  const auto m1 = Delegation(chat, "call_f", fleet.ID);
  const auto m2 = Delegation(chat, "call_f", fleet.ID);
  const auto step = Wrote(m1, "assistant", "Half way.");
  const std::string agent_topic = fmt::format("agent:{}", m1.ID);
  const std::string fleet_topic = fmt::format("fleet:{}", fleet.ID);
  auto page = Watching(pat, {agent_topic, fleet_topic});

  // Attached before ReadReports starts, because that subscribes through the queue at once.
  a->Queue.Attach(std::make_unique<queue::InProcess>());
  ASSERT_NO_FATAL_FAILURE(Listen());
  // Started only after Listen has returned, so an event made from a report always finds the
  // handlers in place.
  reports = base::Task([this] { a->Watch->ReadReports(run_ctx); }, base::Task::Kind::kLong);
  // A worker's reporter: the step travels as a report, which this process
  // turns into its own event. Until the reader has joined, reports are sent
  // again.
  EXPECT_FALSE(a->Watch->Watching());
  // Watching() is still false, so Reporter takes the queue route although the same process also
  // plays the server.
  const StepReporter worker = a->Watch->Reporter(
      {.WorkspaceID = ws.ID, .UserID = pat.ID, .SessionID = chat.ID, .DelegationID = m1.ID, .FleetID = fleet.ID});
  // Several reports may get through before the first push is seen, so the checks below look at the
  // first push and never at an exact number.
  ASSERT_TRUE(Eventually([&] {
    if (page->On(agent_topic).empty()) worker(step.ID);
    return !page->On(agent_topic).empty();
  }));
  EXPECT_EQ(page->On(agent_topic)[0]["message"]["content"], "Half way.");
  // PushStep refreshes the fleet before it sends the step, so once the agent topic has its push
  // the fleet topic has one too.
  const auto fleets = page->On(fleet_topic);
  ASSERT_FALSE(fleets.empty());
  EXPECT_EQ(fleets[0]["kind"], "fleet");
  EXPECT_EQ(fleets[0]["fleet"], std::to_string(fleet.ID));
  ASSERT_EQ(fleets[0]["runs"].size(), 2u);
  // Built from the row as stored now, which matches because nothing has changed it since the push.
  EXPECT_EQ(fleets[0]["runs"][0],
            ToJson(AgentRunOf(store::delegations::Of(*st).GetDelegation(ctx, m1.ID).value(), "Researcher")));
  // The second member never reported anything and is still listed, since each refresh carries
  // every run of the fleet.
  EXPECT_EQ(fleets[0]["runs"][1]["id"], std::to_string(m2.ID));
}

}  // namespace
}  // namespace kuv::app
