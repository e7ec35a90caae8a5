// The job store: claims by subject prefix, heartbeats, reclaim of stale
// claims, failure and back-off, all on the database's clock.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/errors/errors.h"
#include "store/sqlstore/conversation_store_test_util.h"

namespace kuv::store::sqlstore {
namespace {

using testutil::ConversationStoreTest;
using namespace std::chrono_literals;

// Gives each test a workspace and helpers to enqueue jobs and age their locks. Several tests count
// over the whole jobs table, so they need it to hold no jobs but their own.
class JobStoreTest : public ConversationStoreTest {
 protected:
  void SetUp() override {
    ConversationStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function, so it has to be checked
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ws = MakeWorkspace();
  }

  // Zero max_attempts leaves the store to fill in its default of 5. The job returned is the one
  // the store changed, with its id. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  model::Job Enqueue(const std::string& subject, int64_t max_attempts = 0) {
    model::Job j;
    j.WorkspaceID = ws;
    j.Kind = "agent.run";
    j.Subject = subject;
    j.Payload = R"({"fleet_id":1})";
    j.MaxAttempts = max_attempts;
    auto r = jobs->Enqueue(ctx, j);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return j;
  }

  // Makes the job's lock look `age` old, as if its worker had gone silent.
  void AgeLock(const std::string& id, std::chrono::seconds age) {
    // The age is taken off the database's clock, the same one Reclaim compares with.
    Exec("UPDATE jobs SET locked_at = UTC_TIMESTAMP(3) - INTERVAL ? SECOND WHERE id = ?",
         {store::sqldb::ToValue(static_cast<int64_t>(age.count())), store::sqldb::ToValue(id)});
  }

  int64_t ws = 0;
};

// Four jobs are stored and just one may be claimed; each of the others breaks a single condition
// of the claim.
TEST_F(JobStoreTest, ClaimsDueJobsBySubjectPrefix) {
  model::Job due = Enqueue("jobs.default.agent.run");
  EXPECT_EQ(due.ID.size(), 26u);
  EXPECT_EQ(due.ID.rfind("job_", 0), 0u);
  EXPECT_EQ(due.MaxAttempts, 5);
  EXPECT_EQ(due.Status, "pending");
  // Parts from the claimed prefix at the thirteenth character, an "s" where the prefix has its
  // last dot.
  Enqueue("jobs.defaults.agent.run");
  // Differs in case alone, so only a byte-for-byte comparison keeps it out.
  Enqueue("JOBS.DEFAULT.agent.run");
  model::Job later;
  later.WorkspaceID = ws;
  later.Kind = "agent.run";
  later.Subject = "jobs.default.agent.run";
  // This time comes from the test's clock while the claim uses the database's; a full hour leaves
  // room for the two to differ.
  later.RunAfter = base::SystemClock().Now() + 1h;
  ASSERT_TRUE(jobs->Enqueue(ctx, later).has_value());

  // A due job is waiting, so an empty answer here comes from the limit of 0.
  EXPECT_TRUE(jobs->Claim(ctx, "w1-a", "jobs.default.", 0)->empty());
  auto claimed = jobs->Claim(ctx, "w1-b", "jobs.default.", 10);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  ASSERT_EQ(claimed->size(), 1u) << "not a capability named defaults, not another case, not a job not yet due";
  const model::Job& j = (*claimed)[0];
  EXPECT_EQ(j.ID, due.ID);
  EXPECT_EQ(j.Status, "running");
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_EQ(j.LockedBy, "w1-b");
  EXPECT_TRUE(j.LockedAt.has_value());
  EXPECT_EQ(j.Payload, R"({"fleet_id":1})");
  EXPECT_TRUE(jobs->Claim(ctx, "w1-c", "jobs.default.", 10)->empty());

  auto stored = jobs->Get(ctx, due.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Status, "running");
  EXPECT_TRUE(base::Is(jobs->Get(ctx, "job_missing").error(), store::ErrNotFound));
}

// Eight threads make 20 claims each, 160 in all. At 7 jobs a claim, 36 full ones would empty the
// queue of 250, so there is room for failed rounds.
TEST_F(JobStoreTest, ConcurrentWorkersNeverClaimOneJobTwice) {
  // 250 jobs need three INSERTs of 100, 100 and 50 rows, which lets the next checks show that all
  // groups share one time.
  std::vector<model::Job> batch(250);
  for (auto& j : batch) {
    j.WorkspaceID = ws;
    j.Kind = "agent.run";
    j.Subject = "jobs.default.agent.run";
  }
  ASSERT_TRUE(jobs->EnqueueMany(ctx, batch).has_value());
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT created_at) FROM jobs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs WHERE run_after = created_at"), 250);

  std::mutex mu;
  std::map<std::string, int> seen;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < 20; ++round) {
        // The owner name is new each round. With a reused name, Claim would read back the still
        // running jobs of earlier rounds, and they would be counted twice.
        auto got = jobs->Claim(ctx, "worker-" + std::to_string(w) + "-" + std::to_string(round), "jobs.default.", 7);
        if (!got) {
          ++failures;  // a deadlock between claimers is a failed claim, tried again next round
          continue;
        }
        // Taken only after Claim returns, so the claims themselves still race; the lock guards
        // just the shared map.
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& j : *got) ++seen[j.ID];
      }
    });
  }
  for (auto& t : workers) t.join();
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id << " was claimed twice";
  // The test does not demand that all 250 are claimed. It demands that no row is marked running
  // without having been handed to a worker, which would make the table's count the larger one.
  EXPECT_EQ(static_cast<int64_t>(seen.size()), Count("SELECT COUNT(*) FROM jobs WHERE status = 'running'"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs WHERE status = 'running' AND attempts <> 1"), 0);
}

TEST_F(JobStoreTest, AJobWhoseWorkerStopsHeartbeatingIsReclaimed) {
  // Two attempts allowed, so the second abandoned claim must end the job.
  model::Job job = Enqueue("jobs.default.model.pull", 2);
  auto claimed = jobs->Claim(ctx, "host-a-1", "jobs.default.", 1);
  ASSERT_EQ(claimed->size(), 1u);

  // A live worker's beats keep the job.
  AgeLock(job.ID, 90s);
  ASSERT_TRUE(jobs->Heartbeat(ctx, job.ID, "host-a-1").has_value());
  ASSERT_TRUE(jobs->Heartbeat(ctx, job.ID, "host-a-1").has_value()) << "two beats in one millisecond";
  // The beats moved the lock time from 90 s ago to now, inside the limit of 60 s; without them
  // this would reclaim one job.
  EXPECT_EQ(*jobs->Reclaim(ctx, 60s, 0s), 0);

  // Silence past the stale limit: the job goes back, due after the delay.
  AgeLock(job.ID, 90s);
  auto reclaimed = jobs->Reclaim(ctx, 60s, 30s);
  ASSERT_TRUE(reclaimed.has_value()) << reclaimed.error().Message();
  EXPECT_EQ(*reclaimed, 1);
  auto got = jobs->Get(ctx, job.ID);
  EXPECT_EQ(got->Status, "pending");
  EXPECT_EQ(got->LastError, "The worker running this stopped before it finished.");
  EXPECT_EQ(got->LockedBy, "");
  EXPECT_FALSE(got->LockedAt.has_value());
  // A range, because time passes between the reclaim and this query and TIMESTAMPDIFF drops the
  // fraction: 29.9 s left reads as 29.
  EXPECT_EQ(Count("SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(3), run_after) BETWEEN 25 AND 30 FROM jobs"), 1);
  EXPECT_TRUE(jobs->Claim(ctx, "host-b-1", "jobs.default.", 1)->empty()) << "not before the delay";

  auto lost = jobs->Heartbeat(ctx, job.ID, "host-a-1");
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(base::Is(lost.error(), store::ErrNotFound));
  EXPECT_EQ(lost.error().Message(), "heartbeat job: store: not found");
  EXPECT_TRUE(base::Is(jobs->Complete(ctx, job.ID, "host-a-1").error(), store::ErrNotFound));

  // Claimed again and abandoned again with its attempts used up: dead.
  Exec("UPDATE jobs SET run_after = UTC_TIMESTAMP(3)");
  claimed = jobs->Claim(ctx, "host-b-1", "jobs.default.", 1);
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ((*claimed)[0].Attempts, 2);
  // Puts the lock about 20 ms in the past, well beyond the 5 ms limit used next.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*jobs->Reclaim(ctx, 5ms, 0s), 1);
  got = jobs->Get(ctx, job.ID);
  EXPECT_EQ(got->Status, "dead");
  EXPECT_TRUE(got->CompletedAt.has_value());
}

// One job with two attempts is released, failed and failed again until it is dead; a second job is
// then completed.
TEST_F(JobStoreTest, FailReleaseAndComplete) {
  model::Job job = Enqueue("jobs.default.agent.resume", 2);
  ASSERT_EQ(jobs->Claim(ctx, "w-1", "jobs.default.", 1)->size(), 1u);
  ASSERT_TRUE(jobs->Release(ctx, job.ID, "w-1").has_value());
  auto got = jobs->Get(ctx, job.ID);
  EXPECT_EQ(got->Status, "pending");
  EXPECT_EQ(got->Attempts, 0) << "a release gives the attempt back";
  EXPECT_TRUE(base::Is(jobs->Release(ctx, job.ID, "w-1").error(), store::ErrNotFound));

  ASSERT_EQ(jobs->Claim(ctx, "w-2", "jobs.default.", 1)->size(), 1u);
  // One character more than the store keeps: the expected text below is the first 2000 and a short
  // mark.
  std::string long_error = std::string(2001, 'e');
  // A second in the past, so the failed job can be claimed again at once. Cut to milliseconds so
  // that it compares equal after being stored.
  base::Time retry = base::TruncateToMillis(base::SystemClock().Now() - 1s);
  ASSERT_TRUE(jobs->Fail(ctx, job.ID, "w-2", long_error, retry).has_value());
  got = jobs->Get(ctx, job.ID);
  EXPECT_EQ(got->Status, "pending");
  EXPECT_EQ(got->RunAfter, retry);
  EXPECT_FALSE(got->CompletedAt.has_value());
  EXPECT_EQ(got->LastError, std::string(2000, 'e') + "\xE2\x80\xA6");
  EXPECT_TRUE(base::Is(jobs->Fail(ctx, job.ID, "w-2", "x", retry).error(), store::ErrNotFound));

  // The release gave its attempt back, so this third claim brings attempts to 2, not 3.
  ASSERT_EQ(jobs->Claim(ctx, "w-3", "jobs.default.", 1)->size(), 1u);
  ASSERT_TRUE(jobs->Fail(ctx, job.ID, "w-3", "again", retry).has_value());
  got = jobs->Get(ctx, job.ID);
  EXPECT_EQ(got->Status, "dead") << "its second failed run used up its attempts";
  EXPECT_TRUE(got->CompletedAt.has_value());

  model::Job done = Enqueue("jobs.default.agent.run");
  // Only the new job can be claimed here, as the first one is dead.
  ASSERT_EQ(jobs->Claim(ctx, "w-4", "jobs.default.", 1)->size(), 1u);
  EXPECT_TRUE(base::Is(jobs->Complete(ctx, done.ID, "w-5").error(), store::ErrNotFound));
  ASSERT_TRUE(jobs->Complete(ctx, done.ID, "w-4").has_value());
  got = jobs->Get(ctx, done.ID);
  EXPECT_EQ(got->Status, "completed");
  EXPECT_EQ(got->LockedBy, "");

  model::Job stray;
  // An id meant to belong to no workspace; the insert must be refused as not found, under the
  // label of the operation.
  stray.WorkspaceID = ws + 1000;
  stray.Kind = "agent.run";
  stray.Subject = "jobs.default.agent.run";
  auto refused = jobs->Enqueue(ctx, stray);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "enqueue job: store: not found");
}

}  // namespace
}  // namespace kuv::store::sqlstore
