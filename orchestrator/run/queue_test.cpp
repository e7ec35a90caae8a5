/*
 * Exercises the queue from one thread, across threads and from a coroutine. The single-threaded
 * tests pin down refusals, draining and callback counts exactly. The threaded ones leave the
 * interleaving open and check only results that hold in either order.
 */
#include "run/queue.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "run/listen.h"

namespace kuv::run {
namespace {

chat::SharedFrame Numbered(int64_t i) {
  chat::Frame f;
  f.Type = std::string(chat::kDelta);
  f.Index = i;
  return chat::Share(f);
}

TEST(FrameQueue, PutNeverWaitsAndCloseLetsTheRestBeTaken) {
  FrameQueue q(2);
  EXPECT_TRUE(q.TryPut(Numbered(0)));
  EXPECT_TRUE(q.TryPut(Numbered(1)));
  EXPECT_FALSE(q.TryPut(Numbered(2)));  // full
  q.Close();
  EXPECT_FALSE(q.Ended());
  EXPECT_FALSE(q.TryPut(Numbered(3)));  // closed
  auto ctx = base::Context::Background();
  EXPECT_EQ((*q.Pop(ctx))->Frame.Index, 0);
  EXPECT_EQ((*q.TryPop())->Frame.Index, 1);
  EXPECT_FALSE(q.Pop(ctx).has_value());
  EXPECT_TRUE(q.Ended());
}

TEST(FrameQueue, PopWakesForFramesTheEndAndCancellation) {
  FrameQueue q(4);
  // Pop may find the frame queued or sleep until it comes; both must give frame 7 and then the
  // end.
  std::thread writer([&] {
    q.TryPut(Numbered(7));
    q.Close();
  });
  auto ctx = base::Context::Background();
  auto first = q.Pop(ctx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->Frame.Index, 7);
  EXPECT_FALSE(q.Pop(ctx).has_value());
  writer.join();

  FrameQueue idle(4);
  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  // The cancel may land before Pop or during its wait, and the result is the same.
  EXPECT_FALSE(idle.Pop(cctx).has_value());
  canceller.join();
}

TEST(FrameQueue, ReadyIsToldOnceWhenThereIsNews) {
  FrameQueue q(4);
  int told = 0;
  q.OnReady([&] { ++told; });
  EXPECT_EQ(told, 0);
  q.TryPut(Numbered(0));
  // The first put used up the callback, so this one finds none.
  q.TryPut(Numbered(1));
  EXPECT_EQ(told, 1);
  q.OnReady([&] { ++told; });  // frames are waiting: told at once
  EXPECT_EQ(told, 2);
  q.TryPop();
  q.TryPop();
  // Both frames are taken and the queue is open, so this callback waits for Close.
  q.OnReady([&] { ++told; });
  q.Close();
  EXPECT_EQ(told, 3);
}

TEST(FrameQueue, CoroutineListenerDrainsToTheEnd) {
  // Room for 1000 means none of the 500 puts below is refused for lack of space.
  FrameQueue q(1000);
  boost::asio::io_context ioc;
  std::vector<int64_t> got;
  bool ended = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto f = co_await AsyncPop(q);
          if (!f) break;
          got.push_back((*f)->Frame.Index);
        }
        ended = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  std::thread io([&] { ioc.run(); });
  for (int i = 0; i < 500; ++i) {
    q.TryPut(Numbered(i));
    if (i % 50 == 0) std::this_thread::yield();
  }
  q.Close();
  // run() returns once the coroutine has finished, and the join makes got and ended readable here
  // without a lock.
  io.join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace kuv::run
