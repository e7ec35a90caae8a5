// The worker pool against a real MariaDB and, where the queue matters, a
// real NATS JetStream server: claims with heartbeats, takeover of silent
// workers, back-off and the end of jobs that no worker can do.
#include "worker/pool.h"

#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "queue/inprocess.h"
#include "store/errors/errors.h"
#include "testing/peer.h"
#include "worker/worker_test_util.h"

namespace kuv::worker {
namespace {

using base::Context;
using base::Result;
using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::LogCapture;

// Runs a pool on a thread of its own until Stop.
class Running {
 public:
  Running(Pool& pool, std::string group) : ctx_(Context::Background()) {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [&pool, ctx, group] { return pool.Run(ctx, group); });
  }
  ~Running() {
    if (done_.valid()) {
      EXPECT_TRUE(Stop());
    }
  }
  Result<> Stop() {
    cancel_();
    return done_.get();
  }

 private:
  Context ctx_;
  base::CancelFunc cancel_;
  std::future<Result<>> done_;
};

TEST(Backoff, DoublesFromTwoUnitsUpToSixtyFourWithJitterOfHalf) {
  const base::Time now = base::Time(std::chrono::hours(24 * 365 * 50));
  struct Case {
    int64_t attempts;
    int64_t units;  // the delay before jitter
  };
  for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{2, 4}, Case{5, 32}, Case{6, 64}, Case{9, 64}}) {
    const base::Duration unit = 1s;
    std::set<base::Time::rep> seen;
    for (int i = 0; i < 50; ++i) {
      base::Duration wait = Backoff(now, c.attempts, unit) - now;
      EXPECT_GE(wait, unit * c.units) << "attempts " << c.attempts;
      EXPECT_LT(wait, unit * c.units * 3 / 2) << "attempts " << c.attempts;
      seen.insert(wait.count());
    }
    EXPECT_GT(seen.size(), 1u) << "no jitter at attempts " << c.attempts;
  }
}

TEST(Jitter, StaysBelowItsLimit) {
  EXPECT_EQ(Jitter(0ns), 0ns);
  EXPECT_EQ(Jitter(-5s), 0ns);
  EXPECT_EQ(Jitter(1ns), 0ns);
  for (int i = 0; i < 200; ++i) {
    base::Duration j = Jitter(1000ns);
    EXPECT_GE(j, 0ns);
    EXPECT_LT(j, 1000ns);
  }
}

TEST(Names, TokensAreUrlSafeAndFreshAndNameTheHost) {
  std::set<std::string> tokens;
  for (int i = 0; i < 200; ++i) {
    std::string t = Token();
    ASSERT_EQ(t.size(), 8u) << t;
    const char* url_safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    EXPECT_EQ(t.find_first_not_of(url_safe), std::string::npos) << t;
    tokens.insert(t);
  }
  EXPECT_EQ(tokens.size(), 200u);

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string id = InstanceID();
  std::string expected_host = host[0] != '\0' ? host : "worker";
  ASSERT_EQ(id.size(), expected_host.size() + 9) << id;
  EXPECT_EQ(id.substr(0, expected_host.size() + 1), expected_host + "-");
}

class PoolTest : public testutil::WorkerTest {};

// The queue wakes the pool (its periodic wake-up is an hour away), the
// claim is renewed while the handler runs, and success completes the job.
TEST_F(PoolTest, ClaimsAnAnnouncedJobHeartbeatsItAndCompletesIt) {
  auto q = OpenNats({cap});
  if (!q) KUV_PEER_MISSING() << "KUV_TEST_NATS_URL is not set: start the services with scripts/services";
  auto pool = New(st->Jobs(), *q, cap, 2, logs.Logger(), Timing{.heartbeat = 100ms, .scan_every = 1h});
  EXPECT_EQ(pool->Prefix(), "jobs." + cap + ".");

  std::promise<model::Job> started;
  std::promise<void> finish;
  std::shared_future<void> finish_f = finish.get_future().share();
  pool->Handle("agent.run", [&](const Context& c, const model::Job& job) -> Result<> {
    started.set_value(job);
    while (finish_f.wait_for(5ms) != std::future_status::ready) {
      if (c.Done()) return base::Fail("cancelled before the test let it finish");
    }
    return {};
  });
  Running run(*pool, cap);

  model::Job job = Enqueue("agent.run", cap, 0, q.get());
  auto got = started.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << "the announced job was not taken";
  model::Job seen = got.get();
  EXPECT_EQ(seen.ID, job.ID);
  EXPECT_EQ(seen.Payload, R"({"n":1})");
  EXPECT_EQ(seen.Attempts, 1);

  model::Job held = Get(job.ID);
  EXPECT_EQ(held.Status, "running");
  // instance#<serving task>#<claim token>
  ASSERT_TRUE(held.LockedBy.starts_with(pool->Instance() + "#")) << held.LockedBy;
  std::string rest = held.LockedBy.substr(pool->Instance().size() + 1);
  EXPECT_TRUE(rest.size() == 10 && (rest[0] == '0' || rest[0] == '1') && rest[1] == '#') << held.LockedBy;
  ASSERT_TRUE(held.LockedAt.has_value());
  const base::Time first_lock = *held.LockedAt;
  EXPECT_TRUE(WaitForJob(job.ID, [&](const model::Job& j) { return j.LockedAt && *j.LockedAt > first_lock; }))
      << "the claim was never renewed";

  finish.set_value();
  ASSERT_TRUE(WaitForJob(job.ID, [](const model::Job& j) { return j.Status == "completed"; }));
  model::Job done = Get(job.ID);
  EXPECT_EQ(done.Attempts, 1);
  EXPECT_TRUE(done.LockedBy.empty());
  EXPECT_FALSE(done.LockedAt.has_value());
  EXPECT_TRUE(done.CompletedAt.has_value());

  EXPECT_TRUE(run.Stop().has_value());
  auto woke = logs.With("worker took a job from the queue");
  ASSERT_FALSE(woke.empty());
  EXPECT_EQ(woke[0]["task_id"], job.ID);
  EXPECT_EQ(woke[0]["kind"], "agent.run");
}

// A pool runs at most `concurrency` jobs at once, each serving task under
// owners of its own; a concurrency below one still serves.
TEST_F(PoolTest, RunsAsManyJobsAtOnceAsItsConcurrency) {
  queue::InProcess q;
  EXPECT_EQ(New(st->Jobs(), q, cap, 0, logs.Logger())->Concurrency(), 1);

  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Enqueue("agent.run", cap).ID);
  auto pool = New(st->Jobs(), q, cap, 3, logs.Logger(), Timing{.scan_every = 50ms});
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  bool met = false;
  std::set<std::string> owners;
  pool->Handle("agent.run", [&](const Context& c, const model::Job& job) -> Result<> {
    std::unique_lock lock(mu);
    owners.insert(job.LockedBy);
    most = std::max(most, ++in_flight);
    if (in_flight == 3) met = true;
    cv.notify_all();
    // The first three only finish once all three run side by side.
    bool ok = cv.wait_for(lock, 20s, [&] { return met || c.Done(); });
    --in_flight;
    if (!ok || !met) return base::Fail("the jobs never ran side by side");
    return {};
  });
  Running run(*pool, cap);
  for (const std::string& id : ids) {
    EXPECT_TRUE(WaitForJob(id, [](const model::Job& j) { return j.Status == "completed"; })) << id;
  }
  EXPECT_TRUE(run.Stop().has_value());
  EXPECT_EQ(most, 3);
  EXPECT_EQ(owners.size(), 4u) << "an owner was used for two claims";
  std::set<char> tasks;
  for (const std::string& o : owners) tasks.insert(o[pool->Instance().size() + 1]);
  EXPECT_EQ(tasks, (std::set<char>{'0', '1', '2'}));
}

// A worker that died with a job claimed never renews it: after the stale
// limit a scanning task returns it, and the pool runs it again.
TEST_F(PoolTest, RunsAgainTheJobOfAWorkerThatDied) {
  queue::InProcess q;
  model::Job job = Enqueue("agent.run", cap);
  auto claimed = st->Jobs().Claim(ctx, "gone-host-aaaaaaaa#0#bbbbbbbb", "jobs." + cap + ".", 1);
  ASSERT_TRUE(claimed.has_value() && claimed->size() == 1);

  auto pool = New(st->Jobs(), q, cap, 1, logs.Logger(), Timing{.stale = 1s, .scan_every = 200ms});
  std::atomic<int> runs{0};
  pool->Handle("agent.run", [&](const Context&, const model::Job&) -> Result<> {
    ++runs;
    return {};
  });
  Running run(*pool, cap);
  ASSERT_TRUE(WaitForJob(job.ID, [](const model::Job& j) { return j.Status == "completed"; }));
  EXPECT_TRUE(run.Stop().has_value());

  model::Job done = Get(job.ID);
  EXPECT_EQ(done.Attempts, 2);
  EXPECT_EQ(done.LastError, "The worker running this stopped before it finished.");
  EXPECT_EQ(runs, 1);
  auto returned = logs.With("returned work whose worker stopped");
  ASSERT_FALSE(returned.empty());
  EXPECT_EQ(returned[0]["jobs"], 1);
}

// The real job store with faults put in: heartbeats held back, as when a
// worker hangs or loses the database for a while, and outcome writes that
// fail as a statement chosen as a deadlock victim does.
class FaultyJobs final : public store::JobStore {
 public:
  explicit FaultyJobs(store::JobStore& inner) : inner_(inner) {}
  std::atomic<bool> silent{false};
  std::atomic<int> refuse_outcomes{0};

  Result<std::vector<model::Job>> Claim(const Context& c, const std::string& owner, const std::string& prefix,
                                        int max) override {
    return inner_.Claim(c, owner, prefix, max);
  }
  Result<> Complete(const Context& c, const std::string& id, const std::string& owner) override {
    if (Refuse()) return base::Fail(kDeadlock);
    return inner_.Complete(c, id, owner);
  }
  Result<> Enqueue(const Context& c, model::Job& job) override { return inner_.Enqueue(c, job); }
  Result<> EnqueueMany(const Context& c, std::vector<model::Job>& jobs) override { return inner_.EnqueueMany(c, jobs); }
  Result<> Fail(const Context& c, const std::string& id, const std::string& owner, const std::string& text,
                base::Time next) override {
    if (Refuse()) return base::Fail(kDeadlock);
    return inner_.Fail(c, id, owner, text, next);
  }
  Result<model::Job> Get(const Context& c, const std::string& id) override { return inner_.Get(c, id); }
  Result<> Heartbeat(const Context& c, const std::string& id, const std::string& owner) override {
    if (silent) return {};
    return inner_.Heartbeat(c, id, owner);
  }
  Result<int64_t> Reclaim(const Context& c, std::chrono::nanoseconds staleness,
                          std::chrono::nanoseconds delay) override {
    return inner_.Reclaim(c, staleness, delay);
  }
  Result<> Release(const Context& c, const std::string& id, const std::string& owner) override {
    return inner_.Release(c, id, owner);
  }

 private:
  static inline const base::Error kDeadlock{"Error 1213 (40001): Deadlock found when trying to get lock"};
  bool Refuse() { return refuse_outcomes.fetch_sub(1) > 0; }
  store::JobStore& inner_;
};

// Worker A's claim goes stale while its handler still runs; worker B (same
// capability, same queue consumer) takes the job over and completes it.
// When A's beats reach the store again they are refused, A's handler sees
// its context end, and A's late outcome is refused too.
TEST_F(PoolTest, AnotherPoolTakesOverAJobWhoseClaimWentStale) {
  auto q = OpenNats({cap});
  if (!q) KUV_PEER_MISSING() << "KUV_TEST_NATS_URL is not set: start the services with scripts/services";
  const Timing timing{.heartbeat = 100ms, .stale = 1s, .scan_every = 200ms};

  FaultyJobs a_jobs(st->Jobs());
  LogCapture a_logs;
  auto a = New(a_jobs, *q, cap, 1, a_logs.Logger(), timing);
  std::promise<void> a_started, a_stopped;
  a->Handle("agent.run", [&](const Context& c, const model::Job&) -> Result<> {
    a_started.set_value();
    c.Wait();
    a_stopped.set_value();
    return base::Fail("stopped");
  });
  Running run_a(*a, cap);
  model::Job job = Enqueue("agent.run", cap, 0, q.get());
  ASSERT_EQ(a_started.get_future().wait_for(30s), std::future_status::ready);

  a_jobs.silent = true;
  auto b = New(st->Jobs(), *q, cap, 1, logs.Logger(), timing);
  std::atomic<int> b_runs{0};
  std::atomic<int64_t> b_attempt{0};
  b->Handle("agent.run", [&](const Context&, const model::Job& j) -> Result<> {
    ++b_runs;
    b_attempt = j.Attempts;
    return {};
  });
  Running run_b(*b, cap);
  ASSERT_TRUE(WaitForJob(job.ID, [](const model::Job& j) { return j.Status == "completed"; }));
  EXPECT_EQ(b_runs, 1);
  EXPECT_EQ(b_attempt, 2);

  a_jobs.silent = false;
  ASSERT_EQ(a_stopped.get_future().wait_for(30s), std::future_status::ready)
      << "the handler of the worker that lost its job was not stopped";
  EXPECT_TRUE(Eventually([&] { return a_logs.Has("record a failed job"); }));
  auto taken = a_logs.With("this job was taken over, stopping");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]["job_id"], job.ID);

  EXPECT_TRUE(run_a.Stop().has_value());
  EXPECT_TRUE(run_b.Stop().has_value());
  model::Job done = Get(job.ID);
  EXPECT_EQ(done.Status, "completed") << "the late outcome of the first worker overwrote the job";
  EXPECT_EQ(done.Attempts, 2);
}

// An outcome write that fails for a passing reason is made again at once,
// so the job does not sit running until its claim goes stale and then run
// a second time.
TEST_F(PoolTest, AnOutcomeTheStoreRefusedIsWrittenAgain) {
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed ? "complete" : "fail");
    const std::string capability = UniqueCapability();
    queue::InProcess q;
    FaultyJobs jobs(st->Jobs());
    jobs.refuse_outcomes = 2;
    LogCapture pool_logs;
    model::Job job = Enqueue("agent.run", capability);
    auto pool = New(jobs, q, capability, 1, pool_logs.Logger(), Timing{.scan_every = 50ms});
    pool->Handle("agent.run", [&](const Context&, const model::Job&) -> Result<> {
      if (succeed) return {};
      return base::Fail("no luck");
    });
    Running run(*pool, capability);
    ASSERT_TRUE(WaitForJob(job.ID, [](const model::Job& j) { return j.Status != "running" && j.Attempts == 1; }));
    EXPECT_TRUE(run.Stop().has_value());

    model::Job after = Get(job.ID);
    EXPECT_EQ(after.Status, succeed ? "completed" : "pending");
    EXPECT_EQ(after.LastError, succeed ? "" : "no luck");
    EXPECT_FALSE(pool_logs.Has("complete a job"));
    EXPECT_FALSE(pool_logs.Has("record a failed job"));
  }
}

// A failed attempt waits its back-off (doubling) and runs again; the job
// ends completed when an attempt succeeds, dead when the attempts run out.
TEST_F(PoolTest, FailedJobsBackOffAndEndAfterTheirAttempts) {
  struct Case {
    const char* name;
    int failures;  // attempts that fail before one succeeds
    const char* status;
    int64_t attempts;
    const char* last_error;
  };
  const base::Duration unit = 100ms;
  for (const Case& c :
       {Case{"recovers", 1, "completed", 2, "attempt 1 failed"}, Case{"dies", 99, "dead", 3, "attempt 3 failed"}}) {
    SCOPED_TRACE(c.name);
    const std::string capability = UniqueCapability();
    queue::InProcess q;
    model::Job job = Enqueue("agent.run", capability, 3);
    auto pool = New(st->Jobs(), q, capability, 2, logs.Logger(), Timing{.scan_every = 50ms, .backoff_unit = unit});
    std::mutex mu;
    std::vector<std::pair<base::Time, base::Time>> calls;  // start, end
    pool->Handle("agent.run", [&](const Context&, const model::Job& j) -> Result<> {
      base::Time start = base::SystemClock().Now();
      Result<> r;
      if (j.Attempts <= c.failures) r = base::Fail(fmt::format("attempt {} failed", j.Attempts));
      std::lock_guard lock(mu);
      calls.emplace_back(start, base::SystemClock().Now());
      return r;
    });
    Running run(*pool, capability);
    ASSERT_TRUE(WaitForJob(job.ID, [](const model::Job& j) { return j.Terminal(); }));
    EXPECT_TRUE(run.Stop().has_value());

    model::Job done = Get(job.ID);
    EXPECT_EQ(done.Status, c.status);
    EXPECT_EQ(done.Attempts, c.attempts);
    EXPECT_EQ(done.LastError, c.last_error);
    EXPECT_TRUE(done.CompletedAt.has_value());
    ASSERT_EQ(calls.size(), static_cast<size_t>(c.attempts));
    // The store keeps times to the millisecond: allow that much early.
    for (size_t k = 1; k < calls.size(); ++k) {
      base::Duration waited = calls[k].first - calls[k - 1].second;
      EXPECT_GE(waited, unit * (int64_t{1} << k) - 2ms) << "retry " << k << " came before its back-off";
    }
  }
}

// No handler for a kind: each claim counts as a failed attempt, so the job
// ends instead of cycling through the workers for ever, and the pool goes
// on with the work it knows.
TEST_F(PoolTest, JobOfAnUnknownKindEndsAfterItsAttempts) {
  queue::InProcess q;
  model::Job unknown = Enqueue("video.render", cap, 3);
  model::Job known = Enqueue("agent.run", cap);
  auto pool = New(st->Jobs(), q, cap, 1, logs.Logger(), Timing{.scan_every = 50ms, .backoff_unit = 20ms});
  pool->Handle("agent.run", [](const Context&, const model::Job&) -> Result<> { return {}; });
  Running run(*pool, cap);
  ASSERT_TRUE(WaitForJob(unknown.ID, [](const model::Job& j) { return j.Terminal(); }));
  ASSERT_TRUE(WaitForJob(known.ID, [](const model::Job& j) { return j.Terminal(); }));
  EXPECT_TRUE(run.Stop().has_value());

  model::Job dead = Get(unknown.ID);
  EXPECT_EQ(dead.Status, "dead");
  EXPECT_EQ(dead.Attempts, 3);
  EXPECT_EQ(dead.LastError, R"(no handler for jobs of kind "video.render")");
  EXPECT_EQ(Get(known.ID).Status, "completed");
}

// Stopping the pool mid-job cancels the handler, and its outcome is still
// written although the pool's context has ended.
TEST_F(PoolTest, StoppingRecordsTheOutcomeOfTheRunningJob) {
  queue::InProcess q;
  model::Job job = Enqueue("agent.run", cap);
  auto pool = New(st->Jobs(), q, cap, 1, logs.Logger(), Timing{.scan_every = 50ms});
  std::promise<void> started;
  pool->Handle("agent.run", [&](const Context& c, const model::Job&) -> Result<> {
    started.set_value();
    c.Wait();
    return base::Fail(*c.Err());
  });
  Running run(*pool, cap);
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(run.Stop().has_value());

  model::Job after = Get(job.ID);
  EXPECT_EQ(after.Status, "pending");
  EXPECT_EQ(after.Attempts, 1);
  EXPECT_EQ(after.LastError, "context canceled");
  EXPECT_TRUE(after.LockedBy.empty());
  EXPECT_FALSE(logs.Has("record a failed job"));
}

TEST_F(PoolTest, ASubscriptionThatCannotBeMadeEndsRun) {
  queue::InProcess q;
  ASSERT_TRUE(q.Close().has_value());
  auto pool = New(st->Jobs(), q, cap, 2, logs.Logger());
  auto r = pool->Run(ctx, cap);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "subscribe worker 0: queue: closed");
  EXPECT_TRUE(base::Is(r.error(), queue::ErrClosed));
}

}  // namespace
}  // namespace kuv::worker
