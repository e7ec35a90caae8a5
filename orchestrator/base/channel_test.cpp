/*
 * Exercises the channel's waits and its ending: draining after Close, waking on cancellation,
 * batch transfer and many producers at once. Helper threads create the blocking side, and joins
 * come before reads of anything those threads modify. The last test covers TaskGroup, whose
 * failure handling rests on the same context cancellation.
 */
#include "base/channel.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/taskgroup.h"

namespace kuv::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, CloseDrainsThenEnds) {
  Channel<int> ch(2);
  auto ctx = Context::Background();
  ASSERT_TRUE(ch.Send(ctx, 1));
  ASSERT_TRUE(ch.Send(ctx, 2));
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  ch.Close();
  auto r = ch.Send(ctx, 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrChannelClosed));
  EXPECT_EQ(ch.Recv(ctx), 1);
  EXPECT_EQ(ch.Recv(ctx), 2);
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
}

TEST(Channel, BlockedSendAndRecvWakeOnCancel) {
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] {
    // The pause lets Send block first. If cancel won the race, Send would still fail the same way,
    // since it checks the context before looking for room.
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto r = full.Send(ctx, 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  Channel<int> empty(1);
  // The context is already done here, so Recv returns at once instead of waiting on the empty
  // queue.
  EXPECT_EQ(empty.Recv(ctx), std::nullopt);
  t.join();
}

TEST(Channel, RecvAllTakesEverythingWaitingInOneGoAndFreesTheRoom) {
  Channel<int> ch(3);
  auto ctx = Context::Background();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ch.TrySend(i));
  std::thread blocked([&] { ASSERT_TRUE(ch.Send(ctx, 4)); });  // waits for room
  // The queue is full until this call, so 4 cannot be in the first batch, whether or not the other
  // thread has reached Send.
  EXPECT_EQ(ch.RecvAll(ctx), (std::deque<int>{1, 2, 3}));
  blocked.join();
  EXPECT_EQ(ch.RecvAll(ctx), (std::deque<int>{4}));
  ch.Close();
  EXPECT_TRUE(ch.RecvAll(ctx).empty());
  auto [done, cancel] = WithCancel(ctx);
  cancel();
  Channel<int> empty(1);
  EXPECT_TRUE(empty.RecvAll(done).empty());
}

// A batch larger than the room goes in as room frees, in order; on a
// closed channel what was not sent stays with the sender.
TEST(Channel, SendAllWaitsForRoomAndKeepsWhatItCouldNotSend) {
  Channel<int> ch(2);
  auto ctx = Context::Background();
  std::vector<int> batch = {1, 2, 3, 4, 5};
  std::thread sender([&] { ASSERT_TRUE(ch.SendAll(ctx, batch)); });
  std::vector<int> got;
  // With capacity 2, each RecvAll brings one or two values, so five values need at least three
  // rounds.
  while (got.size() < 5) {
    for (int v : ch.RecvAll(ctx)) got.push_back(v);
  }
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(batch.empty());

  std::vector<int> more = {6, 7, 8};
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    ch.Close();
  });
  // 6 and 7 fill the channel and 8 waits for room that never comes; Close wakes the sender, which
  // erases the two sent values from the vector.
  auto r = ch.SendAll(ctx, more);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrChannelClosed));
  EXPECT_EQ(more, (std::vector<int>{8}));
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch(4);
  auto ctx = Context::Background();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 250; ++i) ASSERT_TRUE(ch.Send(ctx, p * 1000 + i));
    });
  }
  long sum = 0;
  // The channel is never closed, so a lost value would leave this loop blocked rather than
  // dereferencing an empty optional.
  for (int n = 0; n < 1000; ++n) sum += *ch.Recv(ctx);
  for (auto& t : producers) t.join();
  // Each producer adds 0 to 249 to its own base: 124500 for the four ranges plus 1500000 for the
  // bases, 1624500 in all.
  EXPECT_EQ(sum, 4L * (0 + 249) * 250 / 2 + 250L * (0 + 1000 + 2000 + 3000));
}

TEST(TaskGroup, FirstFailureCancelsTheOthers) {
  TaskGroup g(Context::Background());
  g.Go([](const Context& ctx) -> Result<> {
    // This task ends only when the group's context does, so Wait would hang if the other task's
    // failure did not cancel it.
    ctx.Wait();
    return {};
  });
  g.Go([](const Context&) -> Result<> { return Fail("boom"); });
  auto r = g.Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "boom");
}

}  // namespace
}  // namespace kuv::base
