/*
 * Exercises the task queue in hand-over mode (capacity 0) and with a buffer, using std::async for
 * calls that are expected to block. Where a reader must be blocked first, the test polls
 * WaitingReaders; a 50 ms timeout is the sign that a call is still waiting.
 */
#include "queue/taskqueue.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "testing/eventually.h"

namespace kuv::queue {
namespace {

using base::Context;

// Equality covers all fields of Task, so tasks made here differ by id alone.
Task Named(std::string id) { return Task{.ID = std::move(id)}; }

TEST(TaskQueue, HandOverPassesOnlyToAWaitingReader) {
  TaskQueue q(0);
  EXPECT_FALSE(q.TrySend(Named("nobody"))) << "no reader waits";
  EXPECT_EQ(q.Size(), 0u) << "a refused task does not linger";

  auto got = std::async(std::launch::async, [&] { return q.Recv(Context::Background()); });
  // Without this the send below could run before Recv has counted itself, and would be refused.
  ASSERT_TRUE(testing::Eventually([&] { return q.WaitingReaders() == 1; }));
  EXPECT_TRUE(q.TrySend(Named("a")));
  // Refused in either order: if the reader has not yet woken, one waiting minus one queued is no
  // room; if it has left, nobody waits.
  EXPECT_FALSE(q.TrySend(Named("b"))) << "the one waiting reader already has a task on its way";
  ASSERT_EQ(got.get(), Named("a"));
  EXPECT_EQ(q.WaitingReaders(), 0u);
}

TEST(TaskQueue, SendWaitsForAReaderOrTheContext) {
  TaskQueue q(0);
  auto sent = std::async(std::launch::async, [&] { return q.Send(Context::Background(), Named("a")); });
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(q.Recv(Context::Background()), Named("a"));
  EXPECT_TRUE(sent.get());

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto stuck = std::async(std::launch::async, [&] { return q.Send(ctx, Named("b")); });
  // It does not matter whether the cancel comes before or during the wait: Send checks the context
  // on entry and after each wake.
  cancel();
  auto r = stuck.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(q.Size(), 0u);
}

TEST(TaskQueue, BufferedKeepsItsRoomAndDrainsAfterClose) {
  TaskQueue q(2);
  EXPECT_TRUE(q.TrySend(Named("a")));
  EXPECT_TRUE(q.TrySend(Named("b")));
  EXPECT_FALSE(q.TrySend(Named("c")));
  q.Close();
  EXPECT_FALSE(q.TrySend(Named("d")));
  // Send checks closed_ before room, so it fails at once though the buffer is still full.
  auto r = q.Send(Context::Background(), Named("e"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrChannelClosed));
  EXPECT_EQ(q.Recv(Context::Background()), Named("a"));
  EXPECT_EQ(q.Recv(Context::Background()), Named("b"));
  EXPECT_EQ(q.Recv(Context::Background()), std::nullopt);
  EXPECT_TRUE(q.Closed());
}

TEST(TaskQueue, RecvEndsWithItsContextOrClose) {
  TaskQueue q(0);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto got = std::async(std::launch::async, [&] { return q.Recv(ctx); });
  ASSERT_TRUE(testing::Eventually([&] { return q.WaitingReaders() == 1; }));
  // The cancelled reader takes itself out of the count before it returns, so the late send finds
  // no room.
  cancel();
  EXPECT_EQ(got.get(), std::nullopt);
  EXPECT_EQ(q.WaitingReaders(), 0u);
  EXPECT_FALSE(q.TrySend(Named("late"))) << "the reader has left";

  auto second = std::async(std::launch::async, [&] { return q.Recv(Context::Background()); });
  ASSERT_TRUE(testing::Eventually([&] { return q.WaitingReaders() == 1; }));
  q.Close();
  EXPECT_EQ(second.get(), std::nullopt);
}

TEST(TaskQueue, TellsOfEveryTakeAndWithdrawsWhatNobodyTook) {
  std::atomic<int> taken{0};
  TaskQueue q(3, [&] { ++taken; });
  EXPECT_TRUE(q.TrySend(Named("a")));
  EXPECT_TRUE(q.TrySend(Named("b")));
  EXPECT_TRUE(q.TrySend(Named("c")));
  EXPECT_EQ(taken, 0) << "sending is no take";

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto room = std::async(std::launch::async, [&, ctx = ctx] { return q.WaitRoom(ctx); });
  EXPECT_EQ(room.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "full";
  EXPECT_EQ(q.Recv(Context::Background()), Named("a"));
  // One of three places is free now, so WaitRoom returns 1.
  EXPECT_TRUE(room.get()) << "a take makes room";
  EXPECT_EQ(q.TryRecv(), Named("b"));
  EXPECT_EQ(taken, 2);

  EXPECT_EQ(q.Withdraw(), 1u) << "c was never taken";
  EXPECT_EQ(q.TryRecv(), std::nullopt);
  EXPECT_EQ(q.Recv(Context::Background()), std::nullopt) << "readers see the end at once";
  EXPECT_EQ(taken, 2) << "a withdrawn task is no take";
  // The context is still live here, so the 0 comes from the closed queue alone.
  EXPECT_FALSE(q.WaitRoom(ctx)) << "no room in a closed queue";
  cancel();
}

}  // namespace
}  // namespace kuv::queue
