#include "events/bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"

namespace kuv::events {
namespace {

using namespace std::chrono_literals;

// The bus's warnings, as parsed JSON lines.
class Warnings {
 public:
  logging::Logger Logger() {
    return logging::Logger::ToSink(logging::Level::kWarn, true, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(base::Json::parse(line));
    });
  }
  std::vector<base::Json> With(std::string_view message) {
    std::lock_guard lock(mu_);
    std::vector<base::Json> out;
    for (const auto& l : lines_) {
      if (l.value("message", "") == message) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<base::Json> lines_;
};

// Counts calls and lets a test wait for a number of them.
class Counter {
 public:
  void Add(int64_t v = 0) {
    std::lock_guard lock(mu_);
    seen_.push_back(v);
    cv_.notify_all();
  }
  // False when `n` calls did not come within a generous time.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return seen_.size() >= n; });
  }
  std::vector<int64_t> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> seen_;
};

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A bus with its dispatcher running until Stop (or the end of the test).
struct Running {
  explicit Running(logging::Logger log) : bus(std::move(log)) {
    auto [c, cancel_fn] = base::WithCancel(base::Context::Background());
    ctx = c;
    cancel = cancel_fn;
    dispatcher = std::thread([this] { bus.Run(ctx); });
  }
  ~Running() { Stop(); }
  void Stop() {
    cancel();
    if (dispatcher.joinable()) dispatcher.join();
  }
  Bus bus;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::thread dispatcher;
};

TEST(Bus, DeliversByKindInPublishOrder) {
  Running r{logging::Logger()};
  Counter a, b, ended;
  r.bus.Subscribe("turn.started", [&](const Event& ev) {
    const auto* rec = ev.As<TurnStarted>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(ev.Workspace(), rec->WorkspaceID);
    EXPECT_EQ(ev.As<TurnEnded>(), nullptr);
    a.Add(rec->WorkspaceID);
  });
  r.bus.Subscribe("turn.started", [&](const Event& ev) { b.Add(*ev.Workspace()); });
  r.bus.Subscribe("turn.ended", [&](const Event&) { ended.Add(); });
  for (int64_t i = 1; i <= 200; ++i) r.bus.Publish(TurnStarted{.WorkspaceID = i});
  r.bus.Publish(TurnEnded{.WorkspaceID = 9});
  ASSERT_TRUE(a.WaitFor(200));
  ASSERT_TRUE(b.WaitFor(200));
  ASSERT_TRUE(ended.WaitFor(1));
  std::vector<int64_t> want;
  for (int64_t i = 1; i <= 200; ++i) want.push_back(i);
  EXPECT_EQ(a.Seen(), want);
  EXPECT_EQ(b.Seen(), want);
  EXPECT_EQ(ended.Seen().size(), 1u);
}

TEST(Bus, EventRecordsKnowTheirKindAndWorkspace) {
  AgentStepChanged step{.WorkspaceID = 3, .UserID = 4, .SessionID = 5, .DelegationID = 6, .StepID = 7, .FleetID = 8};
  struct Case {
    Event ev;
    std::string_view kind;
  } cases[] = {
      {TurnStarted{.WorkspaceID = 3}, "turn.started"},
      {TurnEnded{.WorkspaceID = 3}, "turn.ended"},
      {ApprovalPending{.WorkspaceID = 3}, "approval.pending"},
      {ApprovalResolved{.WorkspaceID = 3}, "approval.resolved"},
      {PresenceChanged{.WorkspaceID = 3}, "presence.changed"},
      {step, "agent.step_changed"},
      {FleetChanged{.WorkspaceID = 3, .UserID = 4, .FleetID = 8}, "fleet.changed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ev.Kind(), c.kind);
    EXPECT_EQ(c.ev.Workspace(), 3);
  }
  EXPECT_EQ(cases[5].ev.As<AgentStepChanged>()->FleetID, 8);
}

// A handler that blocks holds up only its own subscriber: its queue fills to
// 256 and the rest is dropped for it alone, while the publisher and another
// subscriber of the same kind go on.
TEST(Bus, SlowSubscriberLosesEventsPastItsQueue) {
  Warnings warnings;
  Running r{warnings.Logger()};
  Gate gate;
  Counter slow, fast;
  r.bus.Subscribe("turn.ended", [](const Event&) {});  // takes id 1: ids span kinds
  auto unsubscribe_slow = r.bus.Subscribe("turn.started", [&](const Event& ev) {
    slow.Add(*ev.Workspace());
    gate.Wait();
  });
  r.bus.Subscribe("turn.started", [&](const Event& ev) { fast.Add(*ev.Workspace()); });

  r.bus.Publish(TurnStarted{.WorkspaceID = 0});
  ASSERT_TRUE(slow.WaitFor(1));  // the slow handler now blocks with its queue empty
  // In batches the fast subscriber's queue can absorb, so only the slow one
  // falls behind.
  int64_t next = 1;
  for (size_t batch : {200, 66}) {
    for (size_t i = 0; i < batch; ++i) r.bus.Publish(TurnStarted{.WorkspaceID = next++});
    ASSERT_TRUE(fast.WaitFor(static_cast<size_t>(next)));
  }
  EXPECT_EQ(fast.Seen().size(), 267u);

  auto behind = warnings.With("event dropped: subscriber is behind");
  ASSERT_EQ(behind.size(), 10u);
  for (const auto& w : behind) {
    EXPECT_EQ(w["kind"], "turn.started");
    EXPECT_EQ(w["subscriber"], 2);
  }

  gate.Open();
  ASSERT_TRUE(slow.WaitFor(257));
  std::vector<int64_t> want;
  for (int64_t i = 0; i <= 256; ++i) want.push_back(i);
  EXPECT_EQ(slow.Seen(), want) << "the first 256 queued are handled in order";
}

TEST(Bus, PublishQueueHoldsEventsUntilTheDispatcherRuns) {
  Warnings warnings;
  Bus bus(warnings.Logger());
  Counter got;
  std::latch subscribing(1);
  std::thread subscriber([&] {
    subscribing.count_down();
    bus.Subscribe("presence.changed", [&](const Event&) { got.Add(); });
  });
  subscribing.wait();
  // The subscription waits for the dispatcher; give it a moment to queue up
  // ahead of the events so that all of them are offered to it.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 1025; ++i) bus.Publish(PresenceChanged{.WorkspaceID = 1});
  auto backed_up = warnings.With("event dropped: bus is backed up");
  ASSERT_EQ(backed_up.size(), 1u);
  EXPECT_EQ(backed_up[0]["kind"], "presence.changed");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread dispatcher([&, c = ctx] { bus.Run(c); });
  subscriber.join();
  // Every one of the 1,024 queued events reached the subscriber's queue or
  // was dropped there because the queue holds 256.
  for (;;) {
    size_t offered = got.Seen().size() + warnings.With("event dropped: subscriber is behind").size();
    if (offered >= 1024) {
      EXPECT_EQ(offered, 1024u);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(got.Seen().size(), 256u);
  cancel();
  dispatcher.join();
}

TEST(Bus, UnsubscribeStopsNewEventsButFinishesQueuedOnes) {
  Running r{logging::Logger()};
  Gate gate;
  Counter gone, stays;
  auto unsubscribe = r.bus.Subscribe("approval.pending", [&](const Event& ev) {
    gate.Wait();
    gone.Add(*ev.Workspace());
  });
  r.bus.Subscribe("approval.pending", [&](const Event& ev) { stays.Add(*ev.Workspace()); });
  for (int64_t i = 1; i <= 5; ++i) r.bus.Publish(ApprovalPending{.WorkspaceID = i});
  ASSERT_TRUE(stays.WaitFor(5));  // dispatched, so also queued for the blocked one
  unsubscribe();
  r.bus.Publish(ApprovalPending{.WorkspaceID = 6});
  ASSERT_TRUE(stays.WaitFor(6));
  gate.Open();
  ASSERT_TRUE(gone.WaitFor(5));
  unsubscribe();  // a second call changes nothing
  r.bus.Publish(ApprovalPending{.WorkspaceID = 7});
  ASSERT_TRUE(stays.WaitFor(7));
  EXPECT_EQ(gone.Seen(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST(Bus, StoppedBusIgnoresCallsAndDrainsQueues) {
  Warnings warnings;
  Running r{warnings.Logger()};
  Gate gate;
  Counter handled, marker;
  r.bus.Subscribe("fleet.changed", [&](const Event& ev) {
    gate.Wait();
    handled.Add(ev.As<FleetChanged>()->FleetID);
  });
  // A second subscriber of the kind shows when all four have been handed out.
  r.bus.Subscribe("fleet.changed", [&](const Event&) { marker.Add(); });
  for (int64_t i = 1; i <= 4; ++i) r.bus.Publish(FleetChanged{.WorkspaceID = 1, .FleetID = i});
  ASSERT_TRUE(marker.WaitFor(4));
  r.Stop();

  Counter late;
  auto unsubscribe = r.bus.Subscribe("fleet.changed", [&](const Event&) { late.Add(); });
  unsubscribe();
  for (int i = 0; i < 2000; ++i) r.bus.Publish(FleetChanged{.WorkspaceID = 1});
  EXPECT_TRUE(warnings.With("event dropped: bus is backed up").empty());

  gate.Open();
  ASSERT_TRUE(handled.WaitFor(4));
  EXPECT_EQ(handled.Seen(), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(late.Seen().empty());
}

TEST(Bus, SubscribeWaitingForTheDispatcherReturnsWhenItStops) {
  Bus bus{logging::Logger()};
  std::thread subscriber([&] { bus.Subscribe("turn.started", [](const Event&) { FAIL(); }); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  bus.Run(ctx);  // an ended context stops it at once
  subscriber.join();
  bus.Publish(TurnStarted{.WorkspaceID = 1});
}

}  // namespace
}  // namespace kuv::events
