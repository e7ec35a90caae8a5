// The live dashboard: marks of changed workspaces become at most one push per
// workspace per period, only to that workspace's sockets that watch
// "dashboard"; a burst beyond the marks' room is dropped without holding up
// whoever marks; and the App's dashboard reads its figures from the hub, the
// runs and the store, pushing to a page that has just subscribed.
#include "app/livedashboard.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "app/app_test_util.h"
#include "app/hub.h"
#include "base/executor.h"
#include "events/bus.h"
#include "events/event.h"
#include "store/conversations.h"
#include "store/parks/parks.h"
#include "testing/eventually.h"
#include "testing/loglines.h"

namespace kuv::app {
namespace {

using base::Json;
using kuv::testing::Eventually;
using testutil::RecordingSocket;

// Joins a real hub to a dashboard whose running and waiting figures are made up, and counts the
// pushes by workspace. Running is ten times the workspace id, so a payload shows whose figures it
// carries.
class LiveDashboardTest : public ::testing::Test {
 protected:
  LiveDashboardTest()
      : hub(logs.Log(), [](std::string_view) { return HubAccess{}; }, {}),
        live(logs.Log(), LiveDashboard::Sources{
                             .Connected = [this](int64_t ws) { return hub.Connected(ws); },
                             .Running = [](int64_t ws) { return ws * 10; },
                             .Waiting = [this](const base::Context&, int64_t ws) -> base::Result<int64_t> {
                               if (ws == failing) return base::Fail(base::Errorf("the store is down"));
                               return 3;
                             },
                             .Broadcast =
                                 [this](int64_t ws, std::string_view topic, Json payload) {
                                   {
                                     // The push runs on the dashboard's task while the test reads
                                     // the counts, hence the lock; it is released before the hub
                                     // does its own work.
                                     std::lock_guard lock(mu);
                                     ++pushes[ws];
                                   }
                                   hub.Broadcast(ws, topic, std::move(payload));
                                 },
                         }) {
    // Has to be set before Start, since Run hands the period to its ticker once.
    live.Period = std::chrono::milliseconds(100);
  }
  // Run returns only after its context ends, so cancelling comes before the wait. Waiting here
  // keeps the task from using members that are about to go.
  ~LiveDashboardTest() override {
    cancel();
    running.Wait();
  }

  // Registers a page and, unless watch is false, subscribes it to the dashboard. A page that does
  // not watch still counts in the hub's figures.
  std::shared_ptr<RecordingSocket> Open(int64_t ws, int64_t user, std::string source = "chat", bool watch = true) {
    auto page = std::make_shared<RecordingSocket>();
    const uint64_t id = hub.Register(page, HubAccess{user, ws, true}, std::move(source), "t");
    if (watch) hub.Subscribe(id, std::string(kDashboardTopic), true);
    return page;
  }
  // Kept apart from the constructor so that a test can queue its marks first and have them drained
  // by one tick.
  void Start() {
    running = base::Task([this] { live.Run(run_ctx); }, base::Task::Kind::kLong);
  }
  int64_t Pushes(int64_t ws) {
    std::lock_guard lock(mu);
    // A workspace never pushed reads as 0, because the map makes the missing entry.
    return pushes[ws];
  }

  kuv::testing::LogLines logs;
  LiveHub hub;
  // No test uses workspace -1, so by default no snapshot fails.
  int64_t failing = -1;
  std::mutex mu;
  std::map<int64_t, int64_t> pushes;
  // Declared after the hub, the lock and the counts its sources use, so it is destroyed before
  // them.
  LiveDashboard live;
  base::Context ctx = base::Context::Background();
  std::pair<base::Context, base::CancelFunc> made = base::WithCancel(ctx);
  base::Context& run_ctx = made.first;
  base::CancelFunc& cancel = made.second;
  base::Task running;
};

TEST_F(LiveDashboardTest, ABurstOfMarksIsOnePushToEachWorkspacesOwnWatchers) {
  auto first = Open(1, 7);
  auto also_first = Open(1, 7);
  Open(1, 7, "console");
  auto not_watching = Open(1, 8, "chat", false);
  auto second = Open(2, 9);
  // Eleven marks wait before the first tick, which folds them into {1, 2}: one push for each of
  // the two workspaces.
  for (int i = 0; i < 10; ++i) live.Touch(1);
  live.Touch(2);
  Start();
  ASSERT_TRUE(Eventually([&] { return Pushes(1) == 1 && Pushes(2) == 1; }));
  // The next period is over once a later mark is pushed: nothing more came
  // of the burst.
  live.Touch(3);
  ASSERT_TRUE(Eventually([&] { return Pushes(3) == 1; }));
  EXPECT_EQ(Pushes(1), 1);
  EXPECT_EQ(Pushes(2), 1);

  // A push is counted before it is broadcast, but workspace 3 was pushed on a later tick, so the
  // frames of 1 and 2 have been handed to the hub by now.
  const std::vector<Json> frames = first->Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].dump(),
            R"({"type":"topic","topic":"dashboard","payload":{"connected":2,"sessions":3,"running":10,)"
            R"("waiting_approval":3}})")
      << "people 7 and 8 on the chat page, three chat pages, the console not counted";
  EXPECT_EQ(also_first->Frames().size(), 1u);
  EXPECT_TRUE(not_watching->Frames().empty());
  ASSERT_EQ(second->Frames().size(), 1u);
  EXPECT_EQ(second->Frames()[0]["payload"]["running"], 20) << "workspace 2's own figures";
}

TEST_F(LiveDashboardTest, MarksBeyondTheRoomAreDroppedWithoutWaiting) {
  // Nothing drains the channel before Start, so ids 1 to 1024 fill it and 1025 finds no room.
  for (int64_t ws = 1; ws <= static_cast<int64_t>(LiveDashboard::kMarks) + 1; ++ws) live.Touch(ws);
  Start();
  // The set is walked in ascending order, so the push of 1024 is the last of that tick and the
  // channel has room again.
  ASSERT_TRUE(Eventually([&] { return Pushes(static_cast<int64_t>(LiveDashboard::kMarks)) == 1; }));
  live.Touch(5000);
  ASSERT_TRUE(Eventually([&] { return Pushes(5000) == 1; }));
  // Had 1025 been queued, it would have been pushed before 5000, which was marked after the first
  // drain.
  EXPECT_EQ(Pushes(static_cast<int64_t>(LiveDashboard::kMarks) + 1), 0) << "the mark past the room was dropped";
  EXPECT_EQ(Pushes(1), 1);
}

TEST_F(LiveDashboardTest, ASnapshotThatCannotBeTakenPushesNothingAndIsLogged) {
  failing = 4;
  auto page = Open(4, 7);
  live.Touch(4);
  // Both marks fall in one tick and 4 comes before 5, so the push of 5 shows that the failure of 4
  // neither stopped the loop nor is still to come.
  live.Touch(5);
  Start();
  ASSERT_TRUE(Eventually([&] { return Pushes(5) == 1; }));
  ASSERT_TRUE(Eventually([&] { return logs.Has("live dashboard snapshot failed"); }));
  EXPECT_EQ(Pushes(4), 0);
  EXPECT_TRUE(page->Frames().empty());
}

// One workspace stands for one kind of event, so a kind that Listen leaves out shows up as a
// missing push of its own id.
TEST_F(LiveDashboardTest, EveryKindOfEventMarksItsWorkspace) {
  events::Bus bus(logs.Log());
  base::Task dispatch([&] { bus.Run(run_ctx); }, base::Task::Kind::kLong);
  auto stop = live.Listen(bus);
  Start();
  bus.Publish(events::TurnStarted{.WorkspaceID = 11});
  bus.Publish(events::TurnEnded{.WorkspaceID = 12});
  bus.Publish(events::ApprovalPending{.WorkspaceID = 13});
  bus.Publish(events::ApprovalResolved{.WorkspaceID = 14});
  bus.Publish(events::PresenceChanged{.WorkspaceID = 15});
  bus.Publish(events::FleetChanged{.WorkspaceID = 16});
  ASSERT_TRUE(Eventually([&] {
    for (int64_t ws = 11; ws <= 15; ++ws) {
      if (Pushes(ws) != 1) return false;
    }
    return true;
  }));
  live.Touch(17);
  ASSERT_TRUE(Eventually([&] { return Pushes(17) == 1; }));
  EXPECT_EQ(Pushes(16), 0) << "a fleet's change is no figure of the dashboard";
  stop();
  // The bus and its dispatch task are locals, gone before the fixture's destructor cancels, so the
  // context they run on is ended here.
  cancel();
}

// The App's own dashboard over its hub, runs and store.
class AppDashboardTest : public testutil::AppTest {};

TEST_F(AppDashboardTest, APageThatSubscribesInAQuietWorkspaceGetsItsFigures) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  const model::Workspace ws = MakeWorkspace("acme");
  const model::User person = MakeUser("ada@example.com", "pw", {ws.ID});
  model::AgentSession chat;
  chat.WorkspaceID = ws.ID;
  chat.UserID = person.ID;
  chat.Channel = "chat";
  ASSERT_TRUE(st->Agent().CreateSession(ctx, chat).has_value());
  // One card waiting, one whose time ran out.
  for (const auto& [hash, expires] : {std::pair{'a', std::chrono::hours(1)}, std::pair{'b', -std::chrono::hours(1)}}) {
    model::ParkSnapshot park;
    park.TokenHash = std::string(64, hash);
    park.WorkspaceID = ws.ID;
    park.SessionID = chat.ID;
    park.UserID = person.ID;
    park.ModelID = 1;
    park.ToolName = "send";
    park.ToolCallID = std::string(1, hash);
    park.ToolArgs = "{}";
    park.ActionHash = std::string(64, 'x');
    park.Status = "pending";
    park.ExpiresAt = base::SystemClock().Now() + expires;
    ASSERT_TRUE(store::parks::Of(*st).CreatePark(ctx, park).has_value());
  }

  auto [run_ctx, cancel] = base::WithCancel(ctx);
  base::Task bus([&, c = run_ctx] { a->Bus->Run(c); }, base::Task::Kind::kLong);
  base::Task dashboard([&, c = run_ctx] { a->RunLiveDashboard(c); }, base::Task::Kind::kLong);
  auto page = std::make_shared<RecordingSocket>();
  const uint64_t id = a->Sockets->Register(page, HubAccess{person.ID, ws.ID, true}, "chat", "t");
  auto other = std::make_shared<RecordingSocket>();
  // The same person's console socket never subscribes: it must neither raise the figures nor
  // receive a frame.
  a->Sockets->Register(other, HubAccess{person.ID, ws.ID, true}, "console", "t");
  // The subscription is itself the change that brings the figures; until
  // the dashboard listens, a new subscription is needed for it to hear one.
  bool pushed = Eventually([&] {
    // Dropping the subscription first makes the next line a new one on every try. The inner wait
    // is longer than the dashboard's default period of one second, so a mark has time to become a
    // push.
    a->Sockets->Subscribe(id, "dashboard", false);
    a->Sockets->Subscribe(id, "dashboard", true);
    return Eventually([&] { return !page->Frames().empty(); }, std::chrono::milliseconds(1500));
  });
  // A failed ASSERT returns from the test at once, so both tasks are ended and waited for before
  // the outcome is checked.
  cancel();
  dashboard.Wait();
  bus.Wait();
  ASSERT_TRUE(pushed);
  // One person on one chat page; the stored session has no run, and of the two cards only 'a'
  // still waits.
  EXPECT_EQ(page->Frames()[0]["payload"].dump(), R"({"connected":1,"sessions":1,"running":0,"waiting_approval":1})");
  EXPECT_TRUE(other->Frames().empty());
}

}  // namespace
}  // namespace kuv::app
