#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kuv::base {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to five seconds.
template <typename F>
bool Within5s(F done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

TEST(Executor, BlockingThreadsGrowOnDemandUpToTheirLimitAndRetireWhenIdle) {
  Executor ex({.MaxThreads = 4, .Linger = 50ms});
  EXPECT_EQ(ex.Threads(), 0u);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    ex.Post([&, gate] {
      gate.wait();
      ++ran;
    });
  }
  ASSERT_TRUE(Within5s([&] { return ex.Threads() == 4; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ex.Threads(), 4u) << "never more threads than the limit";
  open.set_value();
  ASSERT_TRUE(Within5s([&] { return ran.load() == 10; }));
  EXPECT_TRUE(Within5s([&] { return ex.Threads() == 0; })) << "idle threads end after their linger";
  std::atomic<bool> again{false};
  ex.Post([&] { again = true; });
  EXPECT_TRUE(Within5s([&] { return again.load(); })) << "a pool that shrank to nothing grows again";
}

// Each long task waits for a blocking call it posts. Were long tasks
// allowed every thread, the calls would queue behind them for ever.
TEST(Executor, LongTasksWaitingOnPostedCallsNeverTakeTheLastThreads) {
  Executor ex({.MaxThreads = 4});
  constexpr int kLong = 12;
  std::atomic<int> finished{0};
  std::atomic<int> most_at_once{0};
  std::atomic<int> now{0};
  for (int i = 0; i < kLong; ++i) {
    ex.Spawn([&] {
      int running = ++now;
      int seen = most_at_once.load();
      while (running > seen && !most_at_once.compare_exchange_weak(seen, running)) {
      }
      std::promise<void> call_done;
      ex.Post([&] {
        std::this_thread::sleep_for(5ms);
        call_done.set_value();
      });
      call_done.get_future().wait();
      --now;
      ++finished;
    });
  }
  ASSERT_TRUE(Within5s([&] { return finished.load() == kLong; })) << "deadlocked with " << finished.load() << " done";
  EXPECT_LE(most_at_once.load(), static_cast<int>(ex.LongLimit()));
}

// A burst grows the pool; afterwards a trickle of calls, each far shorter
// than the linger, needs one thread. The threads that it does not need must
// still end, though every one of them would be woken in turn by a trickle
// handed to the longest idle.
TEST(Executor, ThreadsABurstStartedEndWhileATrickleOfCallsGoesOn) {
  constexpr size_t kBurst = 48;
  Executor ex({.MaxThreads = kBurst, .Linger = 300ms});
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<size_t> inside{0};
  for (size_t i = 0; i < kBurst; ++i) {
    ex.Post([&, gate] {
      ++inside;
      gate.wait();
    });
  }
  ASSERT_TRUE(Within5s([&] { return inside.load() == kBurst; }));
  open.set_value();
  std::atomic<int> ran{0};
  bool shrank = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!shrank && std::chrono::steady_clock::now() < until) {
    ex.Post([&] { ++ran; });
    std::this_thread::sleep_for(2ms);
    shrank = ex.Threads() <= 4;
  }
  EXPECT_TRUE(shrank) << ex.Threads() << " threads still alive after " << ran.load() << " calls of the trickle";
}

// Long tasks that wait for a thread start in turn by group and member:
// the group with the fewest running first (of equals, the one whose last
// start lies furthest back), then within it the member chosen the same
// way, in order of arrival after that.
TEST(Executor, LongTasksWaitingForAThreadStartByTheirShare) {
  Executor ex({.MaxThreads = 4});  // two long tasks at once
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;
  std::map<std::string, bool> release;
  auto spawn = [&](const std::string& name, Executor::Share share) {
    ex.Spawn(
        [&, name] {
          std::unique_lock lock(mu);
          started.push_back(name);
          cv.notify_all();
          cv.wait(lock, [&] { return release[name]; });
        },
        share);
  };
  auto finish = [&](const std::string& name, size_t then_started) {
    std::unique_lock lock(mu);
    release[name] = true;
    cv.notify_all();
    return cv.wait_for(lock, 5s, [&] { return started.size() == then_started; });
  };
  auto started_count = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return started.size() == n; });
  };
  // One at a time, so that the two running ones start in a known order.
  spawn("a1", {1, 10});
  ASSERT_TRUE(started_count(1));
  spawn("a2", {1, 10});
  ASSERT_TRUE(started_count(2));
  // Waiting, in this order: three more of person 10 in workspace 1, one of
  // person 11 there, two of workspace 2.
  spawn("a3", {1, 10});
  spawn("a4", {1, 10});
  spawn("a5", {1, 10});
  spawn("b1", {1, 11});
  spawn("c1", {2, 20});
  spawn("c2", {2, 20});
  ASSERT_TRUE(finish("a1", 3));  // c1: workspace 2 runs nothing
  ASSERT_TRUE(finish("a2", 4));  // b1: neither person of workspace 1 runs one, person 11 never started one
  ASSERT_TRUE(finish("c1", 5));  // c2: workspace 2 runs nothing again
  ASSERT_TRUE(finish("b1", 6));  // a3
  ASSERT_TRUE(finish("c2", 7));  // a4: the next of person 10 by arrival
  // One slot at a time: two freed together would start a4's successor and
  // another on two threads in either order.
  for (const auto& name : {"a3", "a4", "a5"}) {
    std::lock_guard lock(mu);
    release[name] = true;
  }
  cv.notify_all();
  ex.Stop();
  EXPECT_EQ(started, (std::vector<std::string>{"a1", "a2", "c1", "b1", "c2", "a3", "a4", "a5"}));
}

// Calls that long tasks post (the vendor stream of a turn) never take the
// last quarter of the threads: a short call finds a thread though every
// long task waits on a call of its own that never ends by itself.
TEST(Executor, CallsOfLongTasksLeaveThreadsForOtherCalls) {
  Executor ex({.MaxThreads = 8});  // four long tasks, six threads for them and their calls
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> calls_inside{0};
  std::atomic<int> done{0};
  for (size_t i = 0; i < ex.LongLimit(); ++i) {
    ex.Spawn([&, gate] {
      std::promise<void> call_done;
      ex.Post([&, gate] {
        ++calls_inside;
        gate.wait();
        call_done.set_value();
      });
      call_done.get_future().wait();
      ++done;
    });
  }
  ASSERT_TRUE(Within5s([&] { return calls_inside.load() >= 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls_inside.load(), 2) << "the long tasks' calls took the threads kept for others";
  std::promise<void> short_call;
  ex.Post([&] { short_call.set_value(); });
  EXPECT_EQ(short_call.get_future().wait_for(5s), std::future_status::ready);
  open.set_value();
  EXPECT_TRUE(Within5s([&] { return done.load() == static_cast<int>(ex.LongLimit()); }));
}

TEST(Executor, StopWaitsForQueuedAndRunningTasksAndAThrowingTaskEndsNothing) {
  std::atomic<int> ran{0};
  {
    Executor ex({.MaxThreads = 2});
    ex.Post([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 6; ++i) {
      ex.Post([&] {
        std::this_thread::sleep_for(10ms);
        ++ran;
      });
    }
    ex.Spawn([&] { ++ran; });
    ex.Stop();
    EXPECT_EQ(ran.load(), 7);
    ex.Post([&] { ++ran; });  // after Stop: on the caller's thread
    EXPECT_EQ(ran.load(), 8);
  }
}

TEST(Tracker, GoCountsTheTaskOnTheContextsTracker) {
  auto tracker = std::make_shared<Tracker>();
  Context ctx = Track(Context::Background(), tracker);
  auto [child, cancel] = WithCancel(ctx);  // found through the parents
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> finished{false};
  Go(child, [gate, &finished] {
    gate.wait();
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  EXPECT_EQ(tracker->Running(), 1);
  release.set_value();
  tracker->Wait();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(tracker->Running(), 0);
  cancel();
}

// A waiter may free what a finished task's captures point to as soon as
// its wait returns, so they are gone by then: for Go's tracker and for a
// Task of either kind.
TEST(Tracker, WhatATaskHoldsIsGoneBeforeItsWaiterIsTold) {
  struct Held {
    explicit Held(std::atomic<bool>* g) : gone(g) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    std::atomic<bool>* gone;
    ~Held() {
      std::this_thread::sleep_for(50ms);
      *gone = true;
    }
  };
  {
    std::atomic<bool> gone{false};
    auto tracker = std::make_shared<Tracker>();
    auto held = std::make_shared<Held>(&gone);
    Go(Track(Context::Background(), tracker), [held] {});
    held.reset();
    tracker->Wait();
    EXPECT_TRUE(gone.load()) << "Go";
  }
  for (Task::Kind kind : {Task::Kind::kCall, Task::Kind::kLong}) {
    std::atomic<bool> gone{false};
    auto held = std::make_shared<Held>(&gone);
    Task task([held] {}, kind);
    held.reset();
    task.Wait();
    EXPECT_TRUE(gone.load()) << (kind == Task::Kind::kLong ? "a long task" : "a task");
  }
}

TEST(Ticker, TicksUntilStoppedAndNeverAfterStopReturns) {
  for (auto where : {Ticker::Runs::kOnIO, Ticker::Runs::kBlocking}) {
    std::atomic<int> ticks{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> late{false};
    Ticker ticker(
        5ms,
        [&] {
          if (stopped.load()) late = true;
          ++ticks;
          std::this_thread::sleep_for(3ms);  // Stop waits for a tick in progress
          if (stopped.load()) late = true;
          return true;
        },
        where);
    ASSERT_TRUE(Within5s([&] { return ticks.load() >= 3; }));
    ticker.Stop();
    stopped = true;
    const int at_stop = ticks.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks.load(), at_stop);
    EXPECT_FALSE(late.load());
  }
}

TEST(Ticker, ATickThatAnswersFalseIsTheLast) {
  std::atomic<int> ticks{0};
  Ticker once(2ms, [&] {
    ++ticks;
    return false;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), 1);
}

TEST(After, RunsOnceAfterTheDelayUnlessTheContextEndsFirst) {
  std::atomic<int> fired{0};
  auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> waited_ms{0};
  After(Context::Background(), 30ms, [&] {
    waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ++fired;
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> cancelled_fired{false};
  After(ctx, 30ms, [&] { cancelled_fired = true; });
  cancel();
  ASSERT_TRUE(Within5s([&] { return fired.load() == 1; }));
  EXPECT_GE(waited_ms.load(), 30);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(cancelled_fired.load());
}

}  // namespace
}  // namespace kuv::base
