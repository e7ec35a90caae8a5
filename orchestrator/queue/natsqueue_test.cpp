/*
 * Checks the queue against a live NATS server, comparing what readers receive with what the server
 * itself reports about the stream and its consumers. Each fixture test works in a stream of its
 * own: Open connects a queue and thereby declares the stream, so it comes before publishing or
 * asking about consumers. A second, plain nats.c connection inspects the server, deletes consumers
 * and publishes raw messages behind the queue's back. Checks that something arrives wait for
 * seconds, checks that nothing arrives for 300 or 500 ms, and state the server settles in its own
 * time is polled with Eventually.
 */
#include "queue/natsqueue.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include "queue/pull.h"
#include "testing/eventually.h"
#include "testing/service.h"

namespace kuv::queue {
namespace {

using base::Context;
using namespace std::chrono_literals;

const Context kNatsqueueBackground = Context::Background();

// Kind and WorkspaceID are fixed and not default values, so comparing a received task with a
// second call for the same id also shows that these fields survived the trip.
Task NatsqueueNamed(std::string id) { return Task{.ID = std::move(id), .Kind = "agent.run", .WorkspaceID = 1}; }

// The next task within `limit`; nothing when none came or the subscription
// ended.
std::optional<Task> RecvWithin(Subscription& s, base::Duration limit = 10s) {
  // The deadline is what keeps a test from hanging on a task that never comes. The cancel has to
  // follow Recv, since cancelling first would end the wait at once. An empty result does not tell
  // a timeout from an ended subscription; tests that care ask Tasks().Closed().
  auto [ctx, cancel] = base::WithTimeout(kNatsqueueBackground, limit);
  auto t = s.Tasks().Recv(ctx);
  cancel();
  return t;
}

// Lets a missing task be compared like an id, so a failure prints "<nothing>" and no empty
// optional is dereferenced.
std::string IdOf(const std::optional<Task>& t) { return t ? t->ID : "<nothing>"; }

// Hyphens stay and each special character becomes one underscore of its own: in "a.b*c>d.>" the
// closing ".>" turns into two. Names that differ only in these characters, such as "a.b" and
// "a_b", therefore mean the same consumer.
TEST(ConsumerName, ReplacesSubjectCharacters) {
  EXPECT_EQ(ConsumerName("fleet-reports"), "fleet-reports");
  EXPECT_EQ(ConsumerName("agent-reports"), "agent-reports");
  EXPECT_EQ(ConsumerName("default"), "default");
  EXPECT_EQ(ConsumerName("a.b*c>d.>"), "a_b_c_d__");
}

// A plain TEST, because it needs no server: nothing is expected to listen on port 1 of the local
// machine. Reconnecting without limit must not apply to the first connection, which has to fail
// and keep the underlying error among its causes.
TEST(NatsConnect, UnreachableServerIsReported) {
  auto q = Connect(kNatsqueueBackground, "nats://127.0.0.1:1");
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Message().starts_with("connect to the queue: ")) << q.error().Message();
  EXPECT_FALSE(q.error().Causes().empty());
}

// Each test declares a stream of its own with subjects under a root of its
// own, so tests run side by side on one server; the stream is deleted after.
class NatsQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    KUV_REQUIRE_SERVICE(url, "KUV_TEST_NATS_URL");
    url_ = url;
    static std::atomic<int> counter{0};
    // The process id keeps test processes apart and the counter the tests within one. Process 4711
    // starts with root "t4711_0", stream "KUV_TEST_t4711_0" and subjects "t4711_0.>". Both names
    // must differ between tests, as the server refuses streams whose subjects overlap.
    root_ = fmt::format("t{}_{}", getpid(), counter++);
    options_.Stream = "KUV_TEST_" + root_;
    options_.Subjects = {root_ + ".>"};
    // This connection is independent of the queues under test, so it can still look at the server
    // after one of them has closed. A failure here ends SetUp and the test body does not run.
    ASSERT_EQ(natsConnection_ConnectTo(&admin_, url_.c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js_, admin_, nullptr), NATS_OK);
  }

  // Runs even when SetUp gave up early, hence the null checks. Deleting the stream takes its
  // consumers with it; the result is ignored because a test that never got as far as Open has no
  // stream. The JetStream context was made from the connection and goes before it.
  void TearDown() override {
    if (js_ != nullptr) {
      js_DeleteStream(js_, options_.Stream.c_str(), nullptr, nullptr);
      jsCtx_Destroy(js_);
    }
    if (admin_ != nullptr) natsConnection_Destroy(admin_);
  }

  // Each call makes a new connection, which stands in for another process. It uses options_ as
  // they are now, so a test that changes them must do so first. On failure the test is marked
  // failed and null returned, which the caller has to check.
  std::unique_ptr<NATS> Open() {
    auto q = Connect(kNatsqueueBackground, url_, options_);
    EXPECT_TRUE(q) << q.error().Message();
    return q ? std::move(*q) : nullptr;
  }

  // Puts a subject or pattern under the test's root, "jobs.default.>" becoming
  // "t4711_0.jobs.default.>". The stream takes nothing outside that root.
  std::string Subject(std::string_view rest) const { return root_ + "." + std::string(rest); }

  // Counts the messages in the whole stream, whatever their subject. When the request fails, info
  // stays null, the test is marked failed and the count is 0.
  uint64_t StoredMessages() {
    jsStreamInfo* info = nullptr;
    EXPECT_EQ(js_GetStreamInfo(&info, js_, options_.Stream.c_str(), nullptr, nullptr), NATS_OK);
    uint64_t n = info != nullptr ? info->State.Msgs : 0;
    jsStreamInfo_Destroy(info);
    return n;
  }

  // The consumer's information; the caller destroys it.
  jsConsumerInfo* Consumer(const std::string& name) {
    // Takes the consumer's name on the server, so a group with special characters must be given in
    // its replaced form. A failed lookup returns null and marks the test failed, even inside a
    // polling condition that would succeed on a later try.
    jsConsumerInfo* info = nullptr;
    natsStatus s = js_GetConsumerInfo(&info, js_, options_.Stream.c_str(), name.c_str(), nullptr, nullptr);
    EXPECT_EQ(s, NATS_OK) << name;
    return info;
  }

  std::string url_;
  std::string root_;
  NatsOptions options_;
  natsConnection* admin_ = nullptr;
  jsCtx* js_ = nullptr;
};

// The repeated job_1 is still a successful Enqueue: the server drops the copy without an error, so
// three calls leave two messages. They are published before the group exists, which also shows
// that a new group begins with what the stream already keeps.
TEST_F(NatsQueue, ATaskPublishedTwiceWithOneIdIsDeliveredOnce) {
  auto q = Open();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, Subject("jobs.default.agent.run"), NatsqueueNamed("job_1")));
  ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, Subject("jobs.default.agent.run"), NatsqueueNamed("job_1")));
  ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, Subject("jobs.default.agent.run"), NatsqueueNamed("job_2")));
  EXPECT_EQ(StoredMessages(), 2u);

  auto sub = q->SubscribeAll(kNatsqueueBackground, Subject("jobs.default.>"), "dedupe");
  ASSERT_TRUE(sub) << sub.error().Message();
  auto first = RecvWithin(**sub);
  auto second = RecvWithin(**sub);
  EXPECT_EQ(IdOf(first), "job_1");
  EXPECT_EQ(IdOf(second), "job_2");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, NatsqueueNamed("job_1")) << "every field travels";
}

TEST_F(NatsQueue, SubscribeFetchesOneTaskPerWant) {
  auto q = Open();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, Subject("jobs.default.agent.run"), NatsqueueNamed("a")));
  ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, Subject("jobs.default.model.pull"), NatsqueueNamed("b")));
  auto sub = q->Subscribe(kNatsqueueBackground, Subject("jobs.default.>"), "default");
  ASSERT_TRUE(sub) << sub.error().Message();

  EXPECT_EQ(IdOf(RecvWithin(**sub, 300ms)), "<nothing>") << "nothing before Want";
  // An empty Tasks() alone could also mean that a task was fetched and held back, out of reach of
  // the group's other members. The server's delivery count rules that out.
  jsConsumerInfo* info = Consumer("default");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Delivered.Consumer, 0u) << "nothing pulled before Want";
  jsConsumerInfo_Destroy(info);

  (*sub)->Want();
  EXPECT_EQ(IdOf(RecvWithin(**sub)), "a");
  EXPECT_EQ(IdOf(RecvWithin(**sub, 300ms)), "<nothing>") << "one Want, one task, though another waits";

  (*sub)->Want();
  ASSERT_EQ(IdOf(RecvWithin(**sub)), "b");
  // Both Wants come while the stream holds nothing more, so neither can be
  // spent before the other is made.
  (*sub)->Want();
  (*sub)->Want();
  ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, Subject("jobs.default.agent.run"), NatsqueueNamed("c")));
  ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, Subject("jobs.default.agent.run"), NatsqueueNamed("d")));
  // Wants do not add up. If they were counted, the two made above would let both c and d through;
  // here c uses up the pair and d stays in the stream until the next Want.
  EXPECT_EQ(IdOf(RecvWithin(**sub)), "c");
  EXPECT_EQ(IdOf(RecvWithin(**sub, 300ms)), "<nothing>") << "two Wants before a task still make one";
  (*sub)->Want();
  EXPECT_EQ(IdOf(RecvWithin(**sub)), "d");
}

TEST_F(NatsQueue, AMessageThatIsNoTaskIsDroppedWithoutCostingTheReaderItsTurn) {
  auto q = Open();
  ASSERT_TRUE(q);
  std::string garbage = "not a task";
  // Published through nats.c directly, since Enqueue takes only a Task. It is stored ahead of the
  // real task, so the consumer meets it first and has to get past it on the same Want.
  ASSERT_EQ(js_Publish(nullptr, js_, Subject("jobs.default.agent.run").c_str(), garbage.data(), int(garbage.size()),
                       nullptr, nullptr),
            NATS_OK);
  ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, Subject("jobs.default.agent.run"), NatsqueueNamed("real")));
  auto sub = q->Subscribe(kNatsqueueBackground, Subject("jobs.default.>"), "default");
  ASSERT_TRUE(sub);
  (*sub)->Want();
  EXPECT_EQ(IdOf(RecvWithin(**sub)), "real") << "one Want, answered by the first real task";

  // The acknowledgement travels on its own, so the count is polled. Zero pending covers both
  // messages; one left unacknowledged would be delivered again after the acknowledgement wait.
  EXPECT_TRUE(testing::Eventually([&] {
    jsConsumerInfo* info = Consumer("default");
    bool settled = info != nullptr && info->NumAckPending == 0;
    jsConsumerInfo_Destroy(info);
    return settled;
  })) << "the message that is no task is acknowledged too";
}

TEST_F(NatsQueue, MembersOfOneGroupShareTheTasks) {
  auto q1 = Open();
  auto q2 = Open();
  ASSERT_TRUE(q1 && q2);
  std::vector<std::unique_ptr<Subscription>> subs;
  for (auto* q : {q1.get(), q2.get()}) {
    auto s = q->Subscribe(kNatsqueueBackground, Subject("jobs.default.>"), "workers");
    ASSERT_TRUE(s) << s.error().Message();
    subs.push_back(std::move(*s));
  }

  // Guards receivers and per_member while the readers run. After the joins below they are read
  // without it.
  std::mutex mu;
  std::map<std::string, std::vector<int>> receivers;  // task id -> who got it
  std::vector<int> per_member(2, 0);
  auto [ctx, cancel] = base::WithCancel(kNatsqueueBackground);
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    // The index is copied because the loop variable changes and ends before the thread does, and
    // the context is copied so that each thread has its own. The rest is shared by reference and
    // outlives the threads, which are joined in this test.
    readers.emplace_back([&, i, ctx = ctx] {
      for (;;) {
        subs[i]->Want();
        auto t = subs[i]->Tasks().Recv(ctx);
        if (!t) return;
        {
          std::lock_guard lock(mu);
          receivers[t->ID].push_back(i);
          ++per_member[i];
        }
        // Without the pause one member could be quick enough to take all twenty tasks, and the
        // checks that both got some would fail by chance.
        std::this_thread::sleep_for(10ms);  // busy with the job for a moment
      }
    });
  }

  constexpr int kTasks = 20;
  for (int n = 0; n < kTasks; ++n) {
    ASSERT_TRUE(
        q1->Enqueue(kNatsqueueBackground, Subject("jobs.default.agent.run"), NatsqueueNamed(fmt::format("job_{}", n))));
  }
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return per_member[0] + per_member[1] >= kTasks;
  }));
  cancel();
  for (auto& r : readers) r.join();

  // The wait above only counts deliveries, so 19 tasks with one of them delivered twice would also
  // reach 20. The number of distinct ids and the single receiver of each tell the two apart.
  EXPECT_EQ(receivers.size(), size_t(kTasks));
  for (const auto& [id, who] : receivers) EXPECT_EQ(who.size(), 1u) << id << " delivered more than once";
  EXPECT_GT(per_member[0], 0);
  EXPECT_GT(per_member[1], 0);
}

TEST_F(NatsQueue, ABroadcastReachesEveryConnectionFromThenOn) {
  auto q1 = Open();
  auto q2 = Open();
  ASSERT_TRUE(q1 && q2);
  // The payload differs from that of the later tasks, so if a listener wrongly heard this one, the
  // comparison of whole tasks below would show it.
  Task before{.ID = "", .Kind = "fleet.cancel", .Payload = R"({"fleet_id":1})"};
  ASSERT_TRUE(q1->Enqueue(kNatsqueueBackground, Subject("ops.fleet.cancel"), before));

  auto b1 = q1->Broadcast(kNatsqueueBackground, Subject("ops.>"));
  auto b2 = q2->Broadcast(kNatsqueueBackground, Subject("ops.fleet.*"));
  ASSERT_TRUE(b1 && b2);

  // An empty id is no message id: both publications are kept.
  Task cancel{.ID = "", .Kind = "fleet.cancel", .Payload = R"({"fleet_id":7})"};
  ASSERT_TRUE(q2->Enqueue(kNatsqueueBackground, Subject("ops.fleet.cancel"), cancel));
  ASSERT_TRUE(q2->Enqueue(kNatsqueueBackground, Subject("ops.fleet.cancel"), cancel));
  // Both patterns match "ops.fleet.cancel", one through ">" and the other through "*" for the last
  // part. Each listener gets both publications, four deliveries in all, including the one on the
  // connection that published them.
  for (auto* b : {b1->get(), b2->get()}) {
    for (int n = 0; n < 2; ++n) {
      auto t = RecvWithin(*b);
      ASSERT_TRUE(t);
      EXPECT_EQ(*t, cancel) << "only what was published after the listener was made";
    }
  }
}

// A listener whose consumer is gone (its server of a cluster died, or the
// consumer was removed) goes on with a new one from the task after the last
// it took, or from where it began when it took none: nothing published
// meanwhile is missed, nothing is heard twice.
TEST_F(NatsQueue, AListenerOutlivesItsConsumer) {
  auto q = Open();
  ASSERT_TRUE(q);
  // Looks consumers up by their filter subject, because a listener's consumer has no name the test
  // could know. Each kind uses a subject of its own, so only the listener at hand loses its
  // consumer.
  const auto drop_consumers = [&](const std::string& subject) {
    jsConsumerInfoList* all = nullptr;
    ASSERT_EQ(js_Consumers(&all, js_, options_.Stream.c_str(), nullptr, nullptr), NATS_OK);
    for (int i = 0; i < all->Count; ++i) {
      if (std::string_view(all->List[i]->Config->FilterSubject) != subject) continue;
      EXPECT_EQ(js_DeleteConsumer(js_, options_.Stream.c_str(), all->List[i]->Name, nullptr, nullptr), NATS_OK);
    }
    jsConsumerInfoList_Destroy(all);
  };
  // Broadcast and Follow have the same signature, so one member pointer type holds either and both
  // run through the same steps.
  const struct {
    std::string kind;
    decltype(&NATS::Follow) make;
    bool from_the_start;  // hears what was kept before it was made
  } kinds[] = {{"broadcast", &NATS::Broadcast, false}, {"follow", &NATS::Follow, true}};
  for (const auto& [kind, make, from_the_start] : kinds) {
    SCOPED_TRACE(kind);
    const std::string subject = Subject("live." + kind);
    ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, subject, NatsqueueNamed(kind + ".before")));
    auto listener = ((*q).*make)(kNatsqueueBackground, subject);
    ASSERT_TRUE(listener) << listener.error().Message();
    // Dropped before the listener has taken anything, and the next task is published straight
    // away. A replacement that began with new messages only could miss ".first", and a broadcast
    // listener that began with the oldest would wrongly hear ".before".
    drop_consumers(subject);
    ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, subject, NatsqueueNamed(kind + ".first")));
    if (from_the_start) {
      EXPECT_EQ(IdOf(RecvWithin(**listener, 20s)), kind + ".before");
    }
    EXPECT_EQ(IdOf(RecvWithin(**listener, 20s)), kind + ".first");

    // Now there is a last task taken, so the replacement must start right after it. Starting at
    // the beginning again would bring ".first" a second time, and the short wait at the end
    // catches a late repeat.
    drop_consumers(subject);
    ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, subject, NatsqueueNamed(kind + ".second")));
    ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, subject, NatsqueueNamed(kind + ".third")));
    EXPECT_EQ(IdOf(RecvWithin(**listener, 20s)), kind + ".second");
    EXPECT_EQ(IdOf(RecvWithin(**listener)), kind + ".third");
    EXPECT_EQ(IdOf(RecvWithin(**listener, 500ms)), "<nothing>");
  }
}

// A follower with a sink is handed every task kept and then each new one,
// in order, goes on after its consumer is gone, and ends when the sink says
// so: its Tasks() close and nothing more is handed over.
TEST_F(NatsQueue, AFollowerHandsItsTasksToItsSinkUntilItSaysEnough) {
  auto q = Open();
  ASSERT_TRUE(q);
  const std::string subject = Subject("live.into");
  ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, subject, Task{.Kind = "0"}));
  // The sink runs on the subscription's thread while the test reads the list, hence the lock. Both
  // are declared before the subscription and so are destroyed after it, when the sink can no
  // longer be using them.
  std::mutex mu;
  std::vector<std::string> taken;
  auto sub = q->FollowInto(kNatsqueueBackground, subject, [&](Task& task) {
    std::lock_guard lock(mu);
    taken.push_back(task.Kind);
    return task.Kind != "end";
  });
  ASSERT_TRUE(sub) << sub.error().Message();
  const auto taken_now = [&] {
    std::lock_guard lock(mu);
    return taken;
  };
  ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, subject, Task{.Kind = "1"}));
  // Both tasks must have reached the sink before the consumer is deleted. The replacement then has
  // a position to resume from, and a replay from the start would show up as a second "0".
  ASSERT_TRUE(testing::Eventually([&] { return taken_now().size() == 2; }));

  jsConsumerInfoList* all = nullptr;
  ASSERT_EQ(js_Consumers(&all, js_, options_.Stream.c_str(), nullptr, nullptr), NATS_OK);
  for (int i = 0; i < all->Count; ++i) {
    if (std::string_view(all->List[i]->Config->FilterSubject) != subject) continue;
    EXPECT_EQ(js_DeleteConsumer(js_, options_.Stream.c_str(), all->List[i]->Name, nullptr, nullptr), NATS_OK);
  }
  jsConsumerInfoList_Destroy(all);
  for (const char* kind : {"2", "end", "after the end"}) {
    ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, subject, Task{.Kind = kind}));
  }
  ASSERT_TRUE(testing::Eventually([&] { return (*sub)->Tasks().Closed(); }, 20s));
  // The sink records a task before it answers, so "end" is in the list although it is refused.
  // "after the end" is stored in the stream as well, yet must not be handed over.
  EXPECT_EQ(taken_now(), (std::vector<std::string>{"0", "1", "2", "end"}));
  EXPECT_FALSE((*sub)->Tasks().TryRecv());
}

// A follower's consumer wants no acknowledgements and is sent none, while a
// broadcast listener acknowledges each task it takes: what the server is
// sent back is watched on the acknowledgement subjects of the stream.
TEST_F(NatsQueue, OnlyConsumersThatWantAcknowledgementsAreSentThem) {
  auto q = Open();
  ASSERT_TRUE(q);
  const struct {
    std::string kind;
    decltype(&NATS::Follow) make;
    bool acked;
  } kinds[] = {{"follow", &NATS::Follow, false}, {"broadcast", &NATS::Broadcast, true}};
  for (const auto& [kind, make, acked] : kinds) {
    SCOPED_TRACE(kind);
    natsSubscription* acks = nullptr;
    // JetStream consumers are acknowledged by publishing to subjects that start like this and
    // carry the stream's name, so a plain subscription sees them without disturbing the consumer,
    // and other tests' streams stay out of the count.
    const std::string watched = "$JS.ACK." + options_.Stream + ".>";
    ASSERT_EQ(natsConnection_SubscribeSync(&acks, admin_, watched.c_str()), NATS_OK);
    // The listener uses another connection, so the server must have registered this watch before
    // the first task is taken. Without the flush early acknowledgements could slip by uncounted.
    ASSERT_EQ(natsConnection_Flush(admin_), NATS_OK);
    const std::string subject = Subject("live.acks." + kind);
    auto listener = ((*q).*make)(kNatsqueueBackground, subject);
    ASSERT_TRUE(listener) << listener.error().Message();
    constexpr int kTasks = 20;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, subject, Task{.Kind = std::to_string(i)}));
    }
    for (int i = 0; i < kTasks; ++i) {
      auto t = RecvWithin(**listener);
      ASSERT_TRUE(t) << i;
      ASSERT_EQ(t->Kind, std::to_string(i));
    }
    // Everything sent back arrives within a moment of the last task taken.
    int seen = 0;
    // Counts until a whole second passes with nothing new: 20 for the broadcast listener, 0 for
    // the follower.
    for (natsMsg* m = nullptr; natsSubscription_NextMsg(&m, acks, 1000) == NATS_OK; ++seen) natsMsg_Destroy(m);
    EXPECT_EQ(seen, acked ? kTasks : 0);
    natsSubscription_Destroy(acks);
  }
}

// An outbox sends its tasks in order without its poster waiting, and a
// closing outbox waits for the stream to take what was posted.
TEST_F(NatsQueue, AnOutboxSendsInOrderAndCloseWaitsForTheStream) {
  auto q = Open();
  ASSERT_TRUE(q);
  auto follower = q->Follow(kNatsqueueBackground, Subject("live.box"));
  ASSERT_TRUE(follower);
  auto box = q->OpenOutbox({});
  ASSERT_TRUE(box) << box.error().Message();
  // About four times the 256 tasks that may be unacknowledged at once, so posting has to run ahead
  // of the stream, yet well under the capacity of 8192, so no Post is refused for want of room.
  constexpr int kTasks = 1000;  // beyond the window
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE((*box)->Post(Subject("live.box"), Task{.Kind = std::to_string(i)}));
  (*box)->Close(10s);
  // Read once and without polling: when Close returns, the stream must already hold every task.
  // The exact number also shows that none was stored twice.
  EXPECT_EQ(StoredMessages(), uint64_t(kTasks));
  EXPECT_FALSE((*box)->Post(Subject("live.box"), Task{.Kind = "late"})) << "closed";
  for (int i = 0; i < kTasks; ++i) {
    auto t = RecvWithin(**follower);
    ASSERT_TRUE(t) << i;
    ASSERT_EQ(t->Kind, std::to_string(i));
  }
}

TEST_F(NatsQueue, CloseDrainsAndTheGroupGoesOnElsewhere) {
  auto q1 = Open();
  auto q2 = Open();
  ASSERT_TRUE(q1 && q2);
  auto sub = q1->Subscribe(kNatsqueueBackground, Subject("jobs.default.>"), "drain");
  ASSERT_TRUE(sub);
  (*sub)->Want();
  ASSERT_TRUE(q2->Enqueue(kNatsqueueBackground, Subject("jobs.default.agent.run"), NatsqueueNamed("t1")));
  auto taken = RecvWithin(**sub);
  ASSERT_EQ(IdOf(taken), "t1");

  std::atomic<bool> handling{true};
  // Works on a copy of the task, so it can finish its job while the queue it came from is being
  // closed.
  auto handler = std::async(std::launch::async, [&, task = *taken] {
    std::this_thread::sleep_for(200ms);
    handling = false;
    return "done " + task.ID;
  });
  (*sub)->Want();  // a pull is outstanding while the queue closes
  ASSERT_TRUE(q1->Close());
  EXPECT_EQ(handler.get(), "done t1");
  // This context has no deadline, so Recv can only return because closing the queue ended the
  // subscription.
  EXPECT_EQ((*sub)->Tasks().Recv(kNatsqueueBackground), std::nullopt);
  EXPECT_TRUE((*sub)->Tasks().Closed());

  auto late = q1->Enqueue(kNatsqueueBackground, Subject("jobs.default.agent.run"), NatsqueueNamed("x"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Message().starts_with("publish task: ")) << late.error().Message();
  EXPECT_TRUE(q1->Close()) << "closing again succeeds";

  // The task published after the close waits for the group's next reader,
  // not for the outstanding pull of the closed one.
  ASSERT_TRUE(q2->Enqueue(kNatsqueueBackground, Subject("jobs.default.agent.run"), NatsqueueNamed("t2")));
  auto q3 = Open();
  ASSERT_TRUE(q3);
  auto next = q3->Subscribe(kNatsqueueBackground, Subject("jobs.default.>"), "drain");
  ASSERT_TRUE(next);
  (*next)->Want();
  // Had the server still honoured the closed reader's pull, t2 would have gone there and come back
  // only after the 30 s acknowledgement wait, longer than the 10 s allowed here.
  EXPECT_EQ(IdOf(RecvWithin(**next)), "t2");
}

// A report reader takes from a buffer; a task's message is acknowledged when
// the reader takes it, and what waits in the buffer when the reader leaves
// goes back to the group at once, well before the 30 s acknowledgement wait,
// whichever way the reader leaves.
TEST_F(NatsQueue, TasksBufferedButNeverTakenGoBackAtOnceWhenTheReaderLeaves) {
  struct Case {
    std::string name;
    std::string tag;  // group and task ids of the case
    std::function<void(NATS&, Subscription&, base::CancelFunc&)> leave;
  };
  const std::vector<Case> cases = {
      {"the subscription closes", "sub", [](NATS&, Subscription& s, base::CancelFunc&) { ASSERT_TRUE(s.Close()); }},
      {"the queue closes", "queue", [](NATS& q, Subscription&, base::CancelFunc&) { ASSERT_TRUE(q.Close()); }},
      {"the context ends", "ctx", [](NATS&, Subscription& s, base::CancelFunc& cancel) {
         cancel();
         // Cancelling only gives the signal, and the subscription ends on its own thread a little
         // later. The two Close cases need no such wait, as the buffer must be out of reach once
         // Close returns.
         ASSERT_TRUE(testing::Eventually([&] { return s.Tasks().Closed(); }));
       }}};
  const std::vector<std::string> ids = {"m1", "m2", "m3", "m4", "m5"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string group = "reports-" + c.tag;
    auto q1 = Open();
    auto q2 = Open();
    ASSERT_TRUE(q1 && q2);
    // The cases share one stream, so the tag is part of each id ("subm1", "queuem1"). With bare
    // ids the server would drop the second case's tasks as duplicates of the first's.
    for (const auto& id : ids)
      ASSERT_TRUE(q2->Enqueue(kNatsqueueBackground, Subject("reports." + c.tag), NatsqueueNamed(c.tag + id)));
    auto [ctx, cancel] = base::WithCancel(kNatsqueueBackground);
    auto first = q1->SubscribeAll(ctx, Subject("reports." + c.tag), group);
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_TRUE(testing::Eventually([&] { return (*first)->Tasks().Size() == ids.size(); }));
    // Minus one stands for a failed lookup, so it cannot pass for any count the test expects.
    auto pending = [&] {
      jsConsumerInfo* info = Consumer(group);
      int64_t n = info != nullptr ? info->NumAckPending : -1;
      jsConsumerInfo_Destroy(info);
      return n;
    };
    EXPECT_EQ(pending(), int64_t(ids.size())) << "nothing is acknowledged while it waits in the buffer";
    EXPECT_EQ(IdOf(RecvWithin(**first)), c.tag + "m1");
    EXPECT_TRUE(testing::Eventually([&] { return pending() == int64_t(ids.size()) - 1; }))
        << "taking a task acknowledges it";

    c.leave(*q1, **first, cancel);
    EXPECT_EQ((*first)->Tasks().TryRecv(), std::nullopt) << "the reader that left gets nothing more";

    auto second = q2->SubscribeAll(kNatsqueueBackground, Subject("reports." + c.tag), group);
    ASSERT_TRUE(second);
    std::set<std::string> back;
    for (size_t n = 1; n < ids.size(); ++n) {
      // Five seconds is far below the acknowledgement wait of 30, so a task that arrives in time
      // was handed back by the reader that left and did not merely time out. The set leaves the
      // order of return open.
      auto t = RecvWithin(**second, 5s);
      ASSERT_TRUE(t) << "a buffered task did not come back";
      back.insert(t->ID);
    }
    EXPECT_EQ(back, (std::set<std::string>{c.tag + "m2", c.tag + "m3", c.tag + "m4", c.tag + "m5"}));
    EXPECT_EQ(IdOf(RecvWithin(**second, 300ms)), "<nothing>") << "a task taken by a reader is not delivered again";
    EXPECT_TRUE(testing::Eventually([&] { return pending() == 0; }));
  }
}

// A reader that lags behind holds at most a window of unacknowledged tasks,
// and gets every task, in order, once it reads again.
TEST_F(NatsQueue, ALaggingReaderHoldsAWindowAndMissesNothing) {
  auto q = Open();
  ASSERT_TRUE(q);
  // More than two windows (256 + 256 + 188), so the reader has to be refilled repeatedly while it
  // catches up, and a gap or swap where one window meets the next would break the order checked
  // below.
  constexpr int kTasks = 700;
  constexpr int kWindow = 256;
  for (int n = 0; n < kTasks; ++n) {
    ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, Subject("reports.agent"), NatsqueueNamed(fmt::format("r{}", n))));
  }
  auto sub = q->SubscribeAll(kNatsqueueBackground, Subject("reports.>"), "agent-reports");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(testing::Eventually([&] { return (*sub)->Tasks().Size() == size_t(kWindow); }));
  jsConsumerInfo* info = Consumer("agent-reports");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->NumAckPending, kWindow) << "nothing is pulled beyond the window";
  jsConsumerInfo_Destroy(info);

  for (int n = 0; n < kTasks; ++n) {
    auto t = RecvWithin(**sub);
    ASSERT_EQ(IdOf(t), fmt::format("r{}", n));
  }
}

// A reader that dies cannot hand anything back: the server delivers its
// unacknowledged messages again after the acknowledgement wait.
TEST_F(NatsQueue, TasksBufferedByAReaderThatDiesAreDeliveredAgain) {
  // Set before Open, because the wait is passed on when the queue connects. With the default of 30
  // s the tasks would come back later than RecvWithin waits.
  options_.AckWait = 1s;
  auto q = Open();
  ASSERT_TRUE(q);
  const std::vector<std::string> ids = {"c1", "c2", "c3", "c4"};
  for (const auto& id : ids)
    ASSERT_TRUE(q->Enqueue(kNatsqueueBackground, Subject("reports.fleet"), NatsqueueNamed(id)));

  // With exec the reader takes the place of the shell that popen starts, so pclose reports the
  // reader's own death by signal; a shell in between would turn it into an ordinary exit code. The
  // last argument is 3, the number of tasks left after c1.
  std::string command =
      fmt::format("exec {} {} {} {} 1000 {}", KUV_QUEUE_CRASH_READER, url_, options_.Stream, root_, ids.size() - 1);
  FILE* reader = ::popen(command.c_str(), "r");
  ASSERT_NE(reader, nullptr);
  std::string said;
  char line[256];
  while (std::fgets(line, sizeof line, reader) != nullptr) said += line;
  int status = ::pclose(reader);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << said << " status " << status;
  EXPECT_EQ(said, "took c1\nbuffered 3\n");

  auto sub = q->SubscribeAll(kNatsqueueBackground, Subject("reports.>"), "fleet-reports");
  ASSERT_TRUE(sub);
  std::set<std::string> back;
  // Runs until three different ids have come back, so neither a repeated delivery nor a returning
  // c1 upsets the count.
  while (back.size() < 3) {
    auto t = RecvWithin(**sub);
    ASSERT_TRUE(t) << "a task of the dead reader's buffer was lost";
    if (t->ID != "c1") back.insert(t->ID);  // its acknowledgement may have died with it
  }
  EXPECT_EQ(back, (std::set<std::string>{"c2", "c3", "c4"}));
}

TEST_F(NatsQueue, StreamAndConsumersAreDeclaredAsTheQueueNeedsThem) {
  auto q = Open();
  ASSERT_TRUE(q);
  auto again = Open();  // the stream exists now: it is updated, not refused
  ASSERT_TRUE(again);

  jsStreamInfo* stream = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&stream, js_, options_.Stream.c_str(), nullptr, nullptr), NATS_OK);
  ASSERT_EQ(stream->Config->SubjectsLen, 1);
  EXPECT_STREQ(stream->Config->Subjects[0], options_.Subjects[0].c_str());
  // The server's durations are in nanoseconds: 3600 s is 3,600,000,000,000. The cast on the first
  // factor makes the whole product 64 bits wide, which int could not hold.
  EXPECT_EQ(stream->Config->MaxAge, int64_t(3600) * 1000 * 1000 * 1000);
  EXPECT_EQ(stream->Config->Storage, js_FileStorage);
  EXPECT_EQ(stream->Config->Retention, js_LimitsPolicy);
  EXPECT_EQ(stream->Config->Discard, js_DiscardOld);
  EXPECT_EQ(stream->Config->MaxMsgs, -1) << "no limit";
  EXPECT_EQ(stream->Config->Replicas, 1) << "a single server keeps the stream alone";
  jsStreamInfo_Destroy(stream);

  auto w1 = q->Subscribe(kNatsqueueBackground, Subject("jobs.default.>"), "gpu.*>");
  auto w2 = again->Subscribe(kNatsqueueBackground, Subject("jobs.default.>"), "gpu.*>");
  ASSERT_TRUE(w1 && w2) << "the second member joins the existing consumer";
  // The three special characters in "gpu.*>" give three underscores. Both subscriptions above,
  // made on different connections, must have ended up at this one consumer.
  jsConsumerInfo* group = Consumer("gpu___");
  ASSERT_NE(group, nullptr);
  EXPECT_STREQ(group->Config->Durable, "gpu___");
  EXPECT_STREQ(group->Config->FilterSubject, Subject("jobs.default.>").c_str());
  EXPECT_EQ(group->Config->DeliverPolicy, js_DeliverAll);
  EXPECT_EQ(group->Config->AckPolicy, js_AckExplicit);
  EXPECT_EQ(group->Config->AckWait, int64_t(30) * 1000 * 1000 * 1000);
  EXPECT_EQ(group->Config->MaxDeliver, 5);
  jsConsumerInfo_Destroy(group);

  auto listener = q->Broadcast(kNatsqueueBackground, Subject("ops.>"));
  ASSERT_TRUE(listener);
  jsConsumerInfoList* all = nullptr;
  ASSERT_EQ(js_Consumers(&all, js_, options_.Stream.c_str(), nullptr, nullptr), NATS_OK);
  int listeners = 0;
  for (int i = 0; i < all->Count; ++i) {
    const jsConsumerConfig* c = all->List[i]->Config;
    // Skips the group's consumer, which is durable. What remains must be the single one made for
    // the broadcast listener.
    if (c->Durable != nullptr && *c->Durable != '\0') continue;
    ++listeners;
    EXPECT_STREQ(c->FilterSubject, Subject("ops.>").c_str());
    EXPECT_EQ(c->DeliverPolicy, js_DeliverNew);
    EXPECT_EQ(c->AckPolicy, js_AckExplicit);
    EXPECT_EQ(c->InactiveThreshold, int64_t(60) * 1000 * 1000 * 1000);
  }
  jsConsumerInfoList_Destroy(all);
  EXPECT_EQ(listeners, 1);

  // The pattern lies outside the only subject of the stream. The refusal must reach the caller as
  // an error that names the consumer.
  auto bad = q->Subscribe(kNatsqueueBackground, "elsewhere.>", "strays");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(R"(declare consumer "strays": )")) << bad.error().Message();
}

// Iterators ended after their first message, with the rest of their batch
// still arriving, many times over one connection: the connection goes on
// reading, and the messages are all there for the next reader.
TEST_F(NatsQueue, IteratorsEndedWhileTheirMessagesPourInLeaveTheConnectionSound) {
  auto q = Open();  // declares the stream
  ASSERT_TRUE(q);
  const std::string subject = Subject("live.batch");
  constexpr int kKept = 1000;
  for (int i = 0; i < kKept; ++i) {
    // An ordinary publication, which is not answered by the stream. The flush only shows that the
    // server has received the messages, so the stored count is polled before anything reads them.
    ASSERT_EQ(natsConnection_PublishString(admin_, subject.c_str(), std::to_string(i).c_str()), NATS_OK);
  }
  ASSERT_EQ(natsConnection_Flush(admin_), NATS_OK);
  ASSERT_TRUE(testing::Eventually([&] { return StoredMessages() == uint64_t(kKept); }));

  natsConnection* reading = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&reading, url_.c_str()), NATS_OK);
  // Every iterator below is given this object by reference, so it has to outlive them, and it is
  // itself built on the connection they read from.
  auto retired = std::make_unique<detail::RetiredSubscriptions>(reading);
  const auto none_held = [] { return 0; };
  // A consumer of its own for each iterator, each reading from the start.
  const auto iterate = [&](int n) {
    const std::string name = fmt::format("batch_{}", n);
    jsConsumerConfig cfg;
    jsConsumerConfig_Init(&cfg);
    // The configuration only borrows these strings, so name and subject must stay alive until
    // js_AddConsumer has returned.
    cfg.Durable = name.c_str();
    cfg.FilterSubject = subject.c_str();
    cfg.AckPolicy = js_AckNone;
    cfg.DeliverPolicy = js_DeliverAll;
    EXPECT_EQ(js_AddConsumer(nullptr, js_, options_.Stream.c_str(), &cfg, nullptr, nullptr), NATS_OK);
    return detail::PullIterator::Open(reading, *retired, "$JS.API.CONSUMER.MSG.NEXT." + options_.Stream + "." + name,
                                      kKept);
  };
  constexpr int kRounds = 200;
  // Each iterator is destroyed at the end of its round after one message of 1000, and the next one
  // opens on the same connection straight away.
  for (int round = 0; round < kRounds; ++round) {
    auto it = iterate(round);
    ASSERT_TRUE(it) << round << ": " << it.error().Message();
    auto first = (*it)->Next(none_held);
    ASSERT_TRUE(first) << round << ": " << first.error().Message();
  }
  // Number 200 is a name the rounds, 0 to 199, have not used, so this consumer starts at the first
  // message. Reading 0 to 999 in order over the same connection shows that leftovers of the
  // earlier iterators neither block it nor mix in.
  auto last = iterate(kRounds);
  ASSERT_TRUE(last) << last.error().Message();
  for (int i = 0; i < kKept; ++i) {
    auto m = (*last)->Next(none_held);
    ASSERT_TRUE(m) << i << ": " << m.error().Message();
    ASSERT_EQ(std::string_view(natsMsg_GetData(m->get()), size_t(natsMsg_GetDataLength(m->get()))), std::to_string(i));
  }
  // The order matters: the iterator goes first because it refers to both retired and the
  // connection, then the connection is closed, then retired is freed, and only then the connection
  // object that retired was built on.
  last->reset();
  natsConnection_Close(reading);
  retired.reset();
  natsConnection_Destroy(reading);
}

TEST_F(NatsQueue, ASubscriptionEndsWithItsContext) {
  auto q = Open();
  ASSERT_TRUE(q);
  auto [ctx, cancel] = base::WithCancel(kNatsqueueBackground);
  auto worker = q->Subscribe(ctx, Subject("jobs.default.>"), "default");
  auto reports = q->SubscribeAll(ctx, Subject("reports.>"), "agent-reports");
  auto listener = q->Broadcast(ctx, Subject("ops.>"));
  ASSERT_TRUE(worker && reports && listener);
  (*reports)->Want();  // no effect: it streams anyway
  // Waits with a context that is never cancelled, so only the end of the subscription can wake it,
  // not the cancelling of its own wait.
  auto waiting = std::async(std::launch::async, [&] { return (*reports)->Tasks().Recv(kNatsqueueBackground); });
  cancel();
  EXPECT_EQ(waiting.get(), std::nullopt);
  // The other two are not being waited on and may end a little later, hence the polling. Closing a
  // subscription its context has already ended must succeed, and so must closing it again.
  for (auto* s : {worker->get(), reports->get(), listener->get()}) {
    EXPECT_TRUE(testing::Eventually([&] { return s->Tasks().Closed(); }));
    EXPECT_TRUE(s->Close());
    EXPECT_TRUE(s->Close());
  }
}

}  // namespace
}  // namespace kuv::queue
