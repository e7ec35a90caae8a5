/*
 * Checks how cancellation, deadlines and values pass from a context to those derived from it, and
 * what an OnCancel registration guarantees. Cancellation travels down through callbacks registered
 * on the parent, while values are looked up through the parents. Several tests use threads,
 * because waking a waiter and releasing a callback both involve a second thread.
 */
#include "base/context.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace kuv::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));

  cancel_parent();
  cancel_parent();  // harmless twice
  EXPECT_TRUE(parent.Done());
}

TEST(Context, DeadlineCancelsWithDeadlineExceededAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(child.Deadline().has_value());
  child.Wait();
  // The child takes over its parent's error, so it reports the deadline and not a plain
  // cancellation.
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto [outer, c1] = WithTimeout(Context::Background(), 20ms);
  // The inherited 20ms deadline is earlier than one hour, so the inner context keeps it, starts no
  // timer of its own and ends through its parent.
  auto [inner, c2] = WithTimeout(outer, 1h);
  EXPECT_TRUE(inner.WaitFor(5s));
  EXPECT_TRUE(Is(*inner.Err(), ErrDeadlineExceeded));
}

TEST(Context, WithoutCancelKeepsValuesButNotCancellation) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Context valued = parent.WithValue("request_id", std::string("r-1"));
  Context detached = WithoutCancel(valued);
  cancel();
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(detached.Value<std::string>("request_id"), "r-1");
  // The stored type must match exactly; a mismatch reads as absent rather than failing.
  EXPECT_FALSE(detached.Value<int>("request_id").has_value());
  EXPECT_FALSE(detached.WaitFor(10ms));
}

TEST(Context, OnCancelRunsOnceAndNotAfterRelease) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0}, released{0};
  auto reg = ctx.OnCancel([&] { ++fired; });
  {
    // The registration is destroyed at the end of this scope, which removes the callback before
    // the cancel below.
    auto gone = ctx.OnCancel([&] { ++released; });
  }
  std::thread t([&] { cancel(); });
  t.join();
  cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(released.load(), 0);

  int late = 0;
  auto after = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a done context runs at once";
}

// A registration released while its context is being cancelled on another
// thread: once Release returns the callback has run or never will, so the
// owner may free what the callback touches.
TEST(Context, ReleaseRacingACancelNeverLeavesTheCallbackToRunLater) {
  constexpr int kRounds = 20000;
  // Both start at -1 so that round 0 also has to be announced and acknowledged.
  std::atomic<int> go{-1}, done{-1};
  std::function<void()> cancel_now;
  std::thread canceller([&] {
    for (int round = 0; round < kRounds; ++round) {
      while (go.load() != round) {
      }
      // `cancel_now` is a plain object: the store to `go` publishes it to this thread, and `done`
      // hands it back before the next round overwrites it.
      cancel_now();
      done = round;
    }
  });
  int late = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> released{false};
    std::atomic<bool> ran_after_release{false};
    auto reg = ctx.OnCancel([&] {
      if (released.load()) ran_after_release = true;
    });
    cancel_now = cancel;
    go = round;
    // Races the cancel. Release either removes the callback before it is taken or waits until the
    // firing pass has finished.
    reg.Release();
    released = true;
    // The callback refers to this round's locals, so they must outlive the cancel; waiting also
    // gives a late callback time to show itself.
    while (done.load() != round) {
    }
    if (ran_after_release.load()) ++late;
  }
  canceller.join();
  EXPECT_EQ(late, 0) << "callbacks that ran after their release returned";
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // The ten seconds are only an upper bound; a true result means the cancel ended the wait, not
  // the timeout.
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

}  // namespace
}  // namespace kuv::base
