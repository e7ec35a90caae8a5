/*
 * Exercises the in-process queue through real reader threads. Group subscriptions have no buffer,
 * so a task reaches a group only when a member is already blocked in Recv. The tests therefore
 * follow a fixed order: build a Waiters, which returns once its readers are parked, publish, then
 * call Receiver to release the readers and learn who got the task. Broadcast subscriptions do
 * buffer, so those tests publish first and read afterwards with TryRecv.
 */
#include "queue/inprocess.h"

#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace kuv::queue {
namespace {

using base::Context;

Task InprocessNamed(std::string id) { return Task{.ID = std::move(id), .Kind = "agent.run"}; }

const Context kBackground = Context::Background();

// Readers that wait on chosen subscriptions of a group until one gets the
// task just published; which one got it.
class Waiters {
 public:
  // Returns only when each chosen subscription has its reader parked. The threads use this
  // object's members through `this`, so the context is stored before the first one starts.
  Waiters(std::vector<std::unique_ptr<Subscription>>& subs, std::vector<int> waiting) : subs_(subs) {
    auto [ctx, cancel] = base::WithCancel(kBackground);
    ctx_ = ctx;
    cancel_ = cancel;
    for (int i : waiting) {
      readers_.push_back({i, std::async(std::launch::async, [this, i] { return subs_[i]->Tasks().Recv(ctx_); })});
    }
    for (int i : waiting) {
      // Without this wait a publication could run before Recv does, and the task would be dropped
      // instead of delivered.
      EXPECT_TRUE(testing::Eventually([&] { return subs_[i]->Tasks().WaitingReaders() == 1; }));
    }
  }

  // The index of the one reader that received `id`; -1 when none did.
  int Receiver(const std::string& id) {
    // Enqueue hands a task over before it returns, so cancelling here only releases the readers
    // that got nothing.
    cancel_();
    int who = -1;
    for (auto& [i, f] : readers_) {
      // A future gives its value once, so Receiver can be called only once per Waiters.
      auto got = f.get();
      if (!got) continue;
      EXPECT_EQ(got->ID, id);
      EXPECT_EQ(who, -1) << "delivered twice";
      who = i;
    }
    return who;
  }

 private:
  std::vector<std::unique_ptr<Subscription>>& subs_;
  Context ctx_ = kBackground;
  base::CancelFunc cancel_;
  // Declared last and so destroyed first: a future from std::async waits for its thread, which
  // still uses the members above.
  std::vector<std::pair<int, std::future<std::optional<Task>>>> readers_;
};

// Even indexes join through Subscribe and odd ones through SubscribeAll. Pattern and name are
// equal, so all land in one group, in index order.
std::vector<std::unique_ptr<Subscription>> Group(InProcess& q, int n) {
  std::vector<std::unique_ptr<Subscription>> subs;
  for (int i = 0; i < n; ++i) {
    auto s = i % 2 == 0 ? q.Subscribe(kBackground, "jobs.default.>", "default")
                        : q.SubscribeAll(kBackground, "jobs.default.>", "default");
    EXPECT_TRUE(s);
    subs.push_back(std::move(*s));
  }
  return subs;
}

TEST(InProcess, GroupMembersTakeTurns) {
  InProcess q;
  auto members = Group(q, 3);
  std::vector<int> order;
  for (int n = 0; n < 4; ++n) {
    Waiters all(members, {0, 1, 2});
    std::string id = "t" + std::to_string(n);
    ASSERT_TRUE(q.Enqueue(kBackground, "jobs.default.agent.run", InprocessNamed(id)));
    order.push_back(all.Receiver(id));
  }
  // With everyone waiting, the turn alone decides: after member 2 it becomes (2 + 1) % 3 = 0, so
  // the fourth task goes to member 0.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0}));
}

TEST(InProcess, OnlyAWaitingMemberIsOfferedAndTheTurnMovesPastIt) {
  InProcess q;
  auto members = Group(q, 3);
  {
    Waiters third(members, {2});
    ASSERT_TRUE(q.Enqueue(kBackground, "jobs.default.model.pull", InprocessNamed("a")));
    // The offer starts at member 0, is refused there and at 1, and is taken by 2, which leaves the
    // turn at (2 + 1) % 3 = 0.
    EXPECT_EQ(third.Receiver("a"), 2);
  }
  {
    Waiters all(members, {0, 1, 2});
    ASSERT_TRUE(q.Enqueue(kBackground, "jobs.default.model.pull", InprocessNamed("b")));
    EXPECT_EQ(all.Receiver("b"), 0);
  }
  {
    // Nobody waits: the publication succeeds and the task is gone.
    ASSERT_TRUE(q.Enqueue(kBackground, "jobs.default.model.pull", InprocessNamed("c")));
    Waiters all(members, {0, 1, 2});
    EXPECT_EQ(all.Receiver("none"), -1);
    for (auto& m : members) EXPECT_EQ(m->Tasks().Size(), 0u);
  }
}

TEST(InProcess, EachMatchingGroupAndListenerGetsItsCopy) {
  InProcess q;
  std::vector<std::unique_ptr<Subscription>> subs;
  subs.push_back(std::move(*q.Subscribe(kBackground, "jobs.default.>", "default")));
  subs.push_back(std::move(*q.Subscribe(kBackground, "jobs.*.agent.run", "default")));
  subs.push_back(std::move(*q.Subscribe(kBackground, "jobs.gpu.>", "gpu")));
  auto cast = q.Broadcast(kBackground, "jobs.>");
  ASSERT_TRUE(cast);
  // One Waiters per subscription, because Receiver accepts at most one delivery among its readers
  // and here two groups each get a copy.
  Waiters a(subs, {0}), b(subs, {1}), c(subs, {2});
  ASSERT_TRUE(q.Enqueue(kBackground, "jobs.default.agent.run", InprocessNamed("x")));
  EXPECT_EQ(a.Receiver("x"), 0);
  EXPECT_EQ(b.Receiver("x"), 1) << "same group name, other pattern: a group of its own";
  EXPECT_EQ(c.Receiver("x"), -1) << "pattern does not match";
  EXPECT_EQ((*cast)->Tasks().TryRecv(), InprocessNamed("x"));
}

TEST(InProcess, BroadcastKeepsEightForABusyReaderAndDropsTheRest) {
  InProcess q;
  auto cast = q.Broadcast(kBackground, "ops.*.cancel");
  ASSERT_TRUE(cast);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(q.Enqueue(kBackground, "ops.fleet.cancel", InprocessNamed(std::to_string(i))));
  }
  ASSERT_TRUE(q.Enqueue(kBackground, "ops.fleet.stop", InprocessNamed("other")));
  auto& tasks = (*cast)->Tasks();
  // Tasks 0 to 7 fill the eight places. 8 and 9 found no room, yet their Enqueue still succeeded.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tasks.TryRecv(), InprocessNamed(std::to_string(i)));
  EXPECT_EQ(tasks.TryRecv(), std::nullopt);
  ASSERT_TRUE(q.Enqueue(kBackground, "ops.fleet.cancel", InprocessNamed("after")));
  EXPECT_EQ(tasks.TryRecv(), InprocessNamed("after")) << "room again once read";
}

TEST(InProcess, CloseEndsEveryReaderAndRefusesWhatFollows) {
  InProcess q;
  auto members = Group(q, 2);
  auto cast = q.Broadcast(kBackground, "ops.>");
  ASSERT_TRUE(cast);
  auto waiting = std::async(std::launch::async, [&] { return members[0]->Tasks().Recv(kBackground); });
  // Makes sure Close has a blocked reader to wake, not one that arrives at a closed queue.
  ASSERT_TRUE(testing::Eventually([&] { return members[0]->Tasks().WaitingReaders() == 1; }));

  ASSERT_TRUE(q.Close());
  EXPECT_EQ(waiting.get(), std::nullopt);
  for (auto& m : members) EXPECT_TRUE(m->Tasks().Closed());
  EXPECT_TRUE((*cast)->Tasks().Closed());

  auto sub = q.Subscribe(kBackground, "jobs.>", "default");
  ASSERT_FALSE(sub);
  EXPECT_TRUE(base::Is(sub.error(), ErrClosed));
  EXPECT_EQ(sub.error().Message(), "queue: closed");
  EXPECT_FALSE(q.SubscribeAll(kBackground, "jobs.>", "default"));
  EXPECT_FALSE(q.Broadcast(kBackground, "ops.>"));
  auto pub = q.Enqueue(kBackground, "jobs.default.agent.run", InprocessNamed("late"));
  ASSERT_FALSE(pub);
  EXPECT_TRUE(base::Is(pub.error(), ErrClosed));

  // The queue has already dropped its groups, so closing a member finds nothing to leave and must
  // still succeed, even twice.
  EXPECT_TRUE(members[0]->Close());
  EXPECT_TRUE(members[0]->Close());
  EXPECT_TRUE(q.Close());
}

TEST(InProcess, ASubscriptionEndsWithItsContextAndLeavesItsGroup) {
  InProcess q;
  auto [ctx, cancel] = base::WithCancel(kBackground);
  std::vector<std::unique_ptr<Subscription>> subs;
  subs.push_back(std::move(*q.Subscribe(ctx, "jobs.default.>", "default")));
  subs.push_back(std::move(*q.Subscribe(kBackground, "jobs.default.>", "default")));
  auto cast = q.Broadcast(ctx, "ops.>");
  ASSERT_TRUE(cast);

  cancel();
  // No polling is needed: the cancel callback closes the subscriptions on this thread before
  // cancel returns.
  EXPECT_TRUE(subs[0]->Tasks().Closed());
  EXPECT_TRUE((*cast)->Tasks().Closed());
  EXPECT_FALSE(subs[1]->Tasks().Closed());

  Waiters other(subs, {1});
  ASSERT_TRUE(q.Enqueue(kBackground, "jobs.default.agent.run", InprocessNamed("x")));
  // Member 0 has left the group, so the index counts positions in `subs`, not in the group.
  EXPECT_EQ(other.Receiver("x"), 1);

  // Made with a context that has already ended: over at once.
  auto late = q.Subscribe(ctx, "jobs.default.>", "default");
  // Joining does not check the context, so it succeeds, and registering the cancel callback then
  // closes the subscription.
  ASSERT_TRUE(late);
  EXPECT_TRUE((*late)->Tasks().Closed());
}

}  // namespace
}  // namespace kuv::queue
