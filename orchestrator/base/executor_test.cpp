#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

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
