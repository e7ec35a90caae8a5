// Following a run: blocking and coroutine listeners, how they are told of
// news, and what leaving leaves them.
#include "run/listen.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace kuv::run {
namespace {

chat::Frame Piece() {
  chat::Frame f;
  f.Type = std::string(chat::kDelta);
  f.Message = base::Json("x");
  return f;
}

std::shared_ptr<Run> NewRun() { return Run::New("run_listen", 1, 2, 3, nullptr); }

TEST(Listen, LeavingLetsTheFramesWrittenBeforeBeTaken) {
  auto run = NewRun();
  auto sub = run->Subscribe(-1);
  EXPECT_TRUE(run->Write(Piece()));
  EXPECT_TRUE(run->Write(Piece()));
  sub.Unsubscribe();
  EXPECT_TRUE(run->Write(Piece()));  // after leaving
  EXPECT_FALSE(sub.Ended());
  auto ctx = base::Context::Background();
  EXPECT_EQ(sub.Pop(ctx)->Index, 0);
  EXPECT_EQ(sub.TryPop()->Index, 1);
  EXPECT_FALSE(sub.Pop(ctx).has_value());
  EXPECT_TRUE(sub.Ended());

  // A moved subscription leaves once, from its new place.
  auto other = run->Subscribe(-1);
  Subscription moved = std::move(other);
  EXPECT_EQ(moved.TryPop()->Index, 0);
  // NOLINTNEXTLINE(bugprone-use-after-move): what a move leaves behind is the test
  EXPECT_FALSE(other.TryPop().has_value());
  EXPECT_TRUE(other.Ended());
}

TEST(Listen, PopWakesForFramesTheEndAndCancellation) {
  auto run = NewRun();
  auto sub = run->Subscribe(-1);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(run->Write(Piece()));
    run->End();
  });
  auto ctx = base::Context::Background();
  auto first = sub.Pop(ctx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Index, 0);
  EXPECT_FALSE(sub.Pop(ctx).has_value());
  writer.join();

  auto idle = NewRun();
  auto waiting = idle->Subscribe(-1);
  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_FALSE(waiting.Pop(cctx).has_value());
  EXPECT_FALSE(waiting.Ended());
  canceller.join();
}

TEST(Listen, AWaitingListenerIsToldOnceOutsideTheRunsLock) {
  auto run = NewRun();
  auto sub = run->Subscribe(-1);
  int told = 0;
  // The run's lock is free when the news is told: asking the run works.
  auto ready = [&] {
    ++told;
    (void)run->Resume();
  };
  sub.OnReady(ready);
  EXPECT_EQ(told, 0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(run->Write(Piece()));
  EXPECT_EQ(told, 1) << "one wake for the whole batch";
  int64_t taken = 0;
  while (sub.TryPop()) ++taken;
  EXPECT_EQ(taken, 100);

  EXPECT_TRUE(run->Write(Piece()));
  sub.OnReady(ready);  // a frame waits: told at once
  EXPECT_EQ(told, 2);
  sub.TryPop();
  sub.OnReady(ready);
  sub.OnReady(ready);  // replaces the waiting one
  run->End();
  EXPECT_EQ(told, 3);
  EXPECT_TRUE(sub.Ended());

  // A listener that left is no longer told.
  auto other = NewRun();
  auto gone = other->Subscribe(-1);
  int gone_told = 0;
  gone.OnReady([&] { ++gone_told; });
  gone.Unsubscribe();
  EXPECT_TRUE(other->Write(Piece()));
  EXPECT_EQ(gone_told, 0);
}

TEST(Listen, CoroutineListenersOnAnyExecutorDrainToTheEnd) {
  auto run = NewRun();
  boost::asio::io_context ioc;
  constexpr int kListeners = 50;
  std::vector<std::vector<int64_t>> got(kListeners);
  std::atomic<int> ended{0};
  for (int l = 0; l < kListeners; ++l) {
    // Half of them on strands of their own, as connections of a server are.
    boost::asio::any_io_executor executor = ioc.get_executor();
    if (l % 2 == 1) executor = boost::asio::make_strand(ioc);
    boost::asio::co_spawn(
        executor,
        [&, l, sub = run->Subscribe(-1)]() mutable -> boost::asio::awaitable<void> {
          while (auto f = co_await AsyncPop(sub)) got[l].push_back(f->Index);
          ++ended;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  std::vector<std::thread> io;
  for (int t = 0; t < 3; ++t) io.emplace_back([&] { ioc.run(); });
  for (int i = 0; i < 500; ++i) {
    EXPECT_TRUE(run->Write(Piece()));
    if (i % 50 == 0) std::this_thread::yield();
  }
  run->End();
  for (auto& t : io) t.join();
  EXPECT_EQ(ended, kListeners);
  for (int l = 0; l < kListeners; ++l) {
    ASSERT_EQ(got[l].size(), 500u) << l;
    for (int i = 0; i < 500; ++i) EXPECT_EQ(got[l][i], i);
  }
}

}  // namespace
}  // namespace kuv::run
