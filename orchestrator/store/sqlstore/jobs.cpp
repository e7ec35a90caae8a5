/*
 * Keeps a queue of jobs in one database table and moves each job through its states with single
 * UPDATE statements. Claim marks due pending rows as running under an owner name and reads them
 * back by that name; Heartbeat, Complete, Fail and Release then touch a row only while it still
 * carries that owner. Reclaim takes back rows whose lock time has grown too old, so a running job
 * needs regular heartbeats. Due times and lock ages are compared on the database's clock, so
 * workers on different hosts need not agree on the time.
 */
#include <algorithm>
#include <memory>

#include "base/text.h"
#include "model/ids.h"
#include "store/errors/errors.h"
#include "store/sqlstore/conversation_stores.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"
#include "store/sqlstore/texts.h"

namespace kuv::store::sqlstore {

using base::Result;

namespace {

// Bounds the size of one INSERT in EnqueueMany: 100 rows of 10 values make at most 1000 bound
// arguments per statement.
constexpr size_t kJobsPerInsert = 100;
constexpr char kReclaimedError[] = "The worker running this stopped before it finished.";

// ScanJob reads these columns by position, so a change to the order here must be made there too.
// The trailing space lets a WHERE clause be appended directly.
constexpr char kJobColumns[] =
    "SELECT id, workspace_id, kind, subject, payload, status, attempts, max_attempts, last_error, run_after, "
    "locked_by, locked_at, created_at, completed_at FROM jobs ";

// The three nullable text columns go through optionals and come out as empty strings, so a caller
// cannot tell NULL from empty text.
Result<model::Job> ScanJob(const store::sqldb::Row& row) {
  model::Job j;
  std::optional<std::string> payload, last_error, locked_by;
  auto r = row.Scan(j.ID, j.WorkspaceID, j.Kind, j.Subject, payload, j.Status, j.Attempts, j.MaxAttempts, last_error,
                    j.RunAfter, locked_by, j.LockedAt, j.CreatedAt, j.CompletedAt);
  if (!r) return base::Fail(r.error());
  j.Payload = payload.value_or("");
  j.LastError = last_error.value_or("");
  j.LockedBy = locked_by.value_or("");
  return j;
}

// Steps 1 and 2 of every enqueue: an id, and the state of a new job.
Result<> Prepare(model::Job& job) {
  // An id the caller brought is kept; only an empty one is minted. The job is changed in place,
  // which is how the caller learns the id.
  if (job.ID.empty()) {
    auto id = model::NewUID(model::kJobPrefix);
    if (!id) return base::Fail(Labeled("mint job id", id.error()));
    job.ID = *id;
  }
  // Status and attempts are overwritten whatever the caller had set, so a job read from the table
  // and enqueued again starts afresh.
  job.Status = std::string(model::kJobPending);
  job.Attempts = 0;
  // Zero stands for "not set" and becomes 5; any other value is kept as given.
  if (job.MaxAttempts == 0) job.MaxAttempts = 5;
  return {};
}

// An empty payload is stored as NULL, and ScanJob turns it back into an empty one. The view
// borrows the job's bytes, so the job must stay alive and unchanged until the statement has run.
std::optional<std::string_view> PayloadOrNull(const model::Bytes& payload) {
  if (payload.empty()) return std::nullopt;
  return payload;
}

// The SQL intervals count microseconds; a remainder below one is dropped, so 1500 ns becomes 1.
int64_t Micros(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

class JobSQLStore final : public store::JobStore {
 public:
  explicit JobSQLStore(store::sqldb::DB& db) : db_(db) {}

  // Marks rows first and then reads them back by owner. The owner name must therefore be new for
  // each claim: the read-back returns every running row under that name, and the give-back below
  // would release all of them too.
  Result<std::vector<model::Job>> Claim(const base::Context& ctx, const std::string& owner, const std::string& prefix,
                                        int max) override {
    // Zero or less is answered without a statement, since LIMIT takes no negative number.
    if (max <= 0) return std::vector<model::Job>{};
    // The subject is cut by characters, as many as the prefix has, and
    // compared byte for byte: subjects are case-sensitive, while the
    // column's collation is not.
    auto res = db_.Exec(ctx,
                        "UPDATE jobs SET status = 'running', locked_by = ?, locked_at = UTC_TIMESTAMP(3), "
                        "attempts = attempts + 1 WHERE status = 'pending' AND run_after <= UTC_TIMESTAMP(3) "
                        "AND BINARY LEFT(subject, ?) = BINARY ? ORDER BY run_after LIMIT ?",
                        owner, static_cast<int64_t>(base::RuneCount(prefix)), prefix, static_cast<int64_t>(max));
    if (!res) return base::Fail(WrapWriteErr("claim jobs", res.error()));
    if (res->rows_affected == 0) return std::vector<model::Job>{};

    // The order is asked for again because the order in which the UPDATE marked the rows does not
    // carry over to a later SELECT.
    static const store::sqldb::Statement read_back(std::string(kJobColumns) +
                                                   "WHERE locked_by = ? AND status = 'running' ORDER BY run_after");
    auto rows = db_.Query(ctx, read_back, owner);
    // Starts as an empty success; a failed query or scan replaces it with an error, so both
    // failures reach the one give-back below.
    Result<std::vector<model::Job>> jobs = std::vector<model::Job>{};
    if (!rows) {
      jobs = base::Fail(Labeled("read claimed jobs", rows.error()));
    } else {
      for (const store::sqldb::Row& row : *rows) {
        auto j = ScanJob(row);
        if (!j) {
          // One unreadable row fails the whole claim. Jobs already scanned are dropped with it,
          // because the give-back returns their rows as well.
          jobs = base::Fail(j.error());
          break;
        }
        jobs->push_back(std::move(*j));
      }
    }
    if (!jobs) {
      // No job may stay running without a worker that knows it: give the
      // marked rows back, whatever became of the caller's context. Rows
      // this fails to give back never heartbeat, so Reclaim takes them as
      // stale; the claim's own failure is the one reported, with the give-back's
      // as a second cause.
      auto given_back = db_.Exec(base::WithoutCancel(ctx),
                                 "UPDATE jobs SET status = 'pending', locked_by = NULL, locked_at = NULL, "
                                 "attempts = GREATEST(attempts - 1, 0) WHERE locked_by = ? AND status = 'running'",
                                 owner);
      if (!given_back) {
        const base::Error claimed = jobs.error();
        jobs = base::Fail(base::Error::Wrapping(claimed.Message(), {claimed, given_back.error()}));
      }
    }
    return jobs;
  }

  // The owner in the WHERE clause keeps a worker that lost its job from finishing someone else's
  // run: it matches no row and gets ErrNotFound. A second call gets the same, since the first
  // clears the owner. An error text from an earlier failed attempt stays in the row.
  Result<> Complete(const base::Context& ctx, const std::string& id, const std::string& owner) override {
    auto res = db_.Exec(ctx,
                        "UPDATE jobs SET status = 'completed', completed_at = UTC_TIMESTAMP(3), locked_by = NULL, "
                        "locked_at = NULL WHERE id = ? AND locked_by = ?",
                        id, owner);
    if (!res) return base::Fail(WrapWriteErr("complete job", res.error()));
    if (res->rows_affected == 0) return base::Fail(Labeled("complete job", store::ErrNotFound));
    return {};
  }

  // The times the database fills in are not copied back into the job; read them with Get.
  Result<> Enqueue(const base::Context& ctx, model::Job& job) override {
    if (auto r = Prepare(job); !r) return r;
    // A default-constructed time means "due now". It is sent as NULL, and COALESCE then takes the
    // database's own time.
    std::optional<base::Time> run_after;
    if (job.RunAfter != base::Time{}) run_after = job.RunAfter;
    auto res = db_.Exec(ctx,
                        "INSERT INTO jobs (id, workspace_id, kind, subject, payload, status, attempts, max_attempts, "
                        "run_after, created_at) VALUES (?, ?, ?, ?, ?, 'pending', 0, ?, "
                        "COALESCE(?, UTC_TIMESTAMP(3)), UTC_TIMESTAMP(3))",
                        job.ID, job.WorkspaceID, job.Kind, job.Subject, PayloadOrNull(job.Payload), job.MaxAttempts,
                        run_after);
    if (!res) return base::Fail(WrapWriteErr("enqueue job", res.error()));
    return {};
  }

  // Runs in one transaction, so either the whole batch is stored or none of it. Rows get the same
  // database time as run_after and created_at, whatever RunAfter a job holds.
  Result<> EnqueueMany(const base::Context& ctx, std::vector<model::Job>& jobs) override {
    if (jobs.empty()) return {};
    for (model::Job& job : jobs) {
      if (auto r = Prepare(job); !r) return r;
    }
    static const store::sqldb::Statement insert(
        "INSERT INTO jobs (id, workspace_id, kind, subject, payload, status, attempts, max_attempts, run_after, "
        "created_at) VALUES ");
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      // Read once before the loop: asking for the time in each INSERT could give the groups of one
      // batch different times.
      base::Time now;
      if (auto r = tx.QueryRow(ctx, "SELECT UTC_TIMESTAMP(3)").Scan(now); !r) {
        return base::Fail(Labeled("read the database clock", r.error()));
      }
      // For 250 jobs, start takes 0, 100 and 200, and n is 100, 100 and 50.
      for (size_t start = 0; start < jobs.size(); start += kJobsPerInsert) {
        size_t n = std::min(kJobsPerInsert, jobs.size() - start);
        store::sqldb::Args args;
        // The 10 must agree with the column list, the values appended per row and the count given
        // to Rows. A NULL payload still takes up its place.
        args.reserve(n * 10);
        for (size_t i = start; i < start + n; ++i) {
          const model::Job& j = jobs[i];
          store::sqldb::AppendArgs(args, j.ID, j.WorkspaceID, j.Kind, j.Subject, PayloadOrNull(j.Payload), j.Status,
                                   j.Attempts, j.MaxAttempts, now, now);
        }
        auto res = tx.ExecArgs(ctx, insert.Rows(static_cast<int64_t>(n), 10), args);
        if (!res) return base::Fail(WrapWriteErr("enqueue jobs", res.error()));
      }
      return {};
    });
  }

  // With max_attempts 2, failing the first claim (attempts 1) leads back to pending with no
  // completion time; failing the second (attempts 2) leads to dead with one. The owner is cleared
  // either way, so a repeated call gets ErrNotFound.
  Result<> Fail(const base::Context& ctx, const std::string& id, const std::string& owner,
                const std::string& error_text, base::Time next_run) override {
    // A claim counts the attempt before the work runs, so a job allowed 5
    // attempts dies on its fifth failure.
    auto res = db_.Exec(ctx,
                        "UPDATE jobs SET status = IF(attempts >= max_attempts, 'dead', 'pending'), "
                        "completed_at = IF(attempts >= max_attempts, UTC_TIMESTAMP(3), NULL), last_error = ?, "
                        "run_after = ?, locked_by = NULL, locked_at = NULL WHERE id = ? AND locked_by = ?",
                        TruncateError(error_text), base::TruncateToMillis(next_run), id, owner);
    if (!res) return base::Fail(WrapWriteErr("fail job", res.error()));
    if (res->rows_affected == 0) return base::Fail(Labeled("fail job", store::ErrNotFound));
    return {};
  }

  Result<model::Job> Get(const base::Context& ctx, const std::string& id) override {
    static const store::sqldb::Statement select(std::string(kJobColumns) + "WHERE id = ?");
    auto row = db_.QueryRow(ctx, select, id).Get();
    if (!row) {
      // Callers test for the store's own error, so the driver's "no rows" is translated; other
      // errors pass unchanged.
      if (base::Is(row.error(), store::sqldb::ErrNoRows)) return base::Fail(store::ErrNotFound);
      return base::Fail(row.error());
    }
    return ScanJob(*row);
  }

  Result<> Heartbeat(const base::Context& ctx, const std::string& id, const std::string& owner) override {
    auto res = db_.Exec(ctx,
                        "UPDATE jobs SET locked_at = UTC_TIMESTAMP(3) "
                        "WHERE id = ? AND locked_by = ? AND status = 'running'",
                        id, owner);
    if (!res) return base::Fail(WrapWriteErr("heartbeat job", res.error()));
    if (res->rows_affected > 0) return {};
    // Two beats within one millisecond write the same lock time and change
    // nothing; the job is still held.
    int64_t held = 0;
    auto r =
        db_.QueryRow(ctx, "SELECT COUNT(*) FROM jobs WHERE id = ? AND locked_by = ? AND status = 'running'", id, owner)
            .Scan(held);
    if (!r) return base::Fail(Labeled("heartbeat job", r.error()));
    // Zero here means the hold is gone: the job was reclaimed, finished or released, or belongs to
    // another owner. The worker should not count on it any more.
    if (held == 0) return base::Fail(Labeled("heartbeat job", store::ErrNotFound));
    return {};
  }

  // With a staleness of 60 s and a delay of 30 s, a job last beaten 90 s ago becomes due again 30
  // s from now. The attempt stays counted, so a job that keeps losing its worker ends as dead. The
  // number returned includes those dead ones.
  Result<int64_t> Reclaim(const base::Context& ctx, std::chrono::nanoseconds staleness,
                          std::chrono::nanoseconds delay) override {
    auto res = db_.Exec(ctx,
                        "UPDATE jobs SET status = IF(attempts >= max_attempts, 'dead', 'pending'), "
                        "completed_at = IF(attempts >= max_attempts, UTC_TIMESTAMP(3), NULL), last_error = ?, "
                        "run_after = UTC_TIMESTAMP(3) + INTERVAL ? MICROSECOND, locked_by = NULL, locked_at = NULL "
                        "WHERE status = 'running' AND locked_at <= UTC_TIMESTAMP(3) - INTERVAL ? MICROSECOND",
                        kReclaimedError, Micros(delay), Micros(staleness));
    if (!res) return base::Fail(WrapWriteErr("reclaim jobs", res.error()));
    return static_cast<int64_t>(res->rows_affected);
  }

  // Undoes a claim without blame: attempts goes from 1 back to 0, and run_after is left alone, so
  // the job is due again at once.
  Result<> Release(const base::Context& ctx, const std::string& id, const std::string& owner) override {
    auto res = db_.Exec(ctx,
                        "UPDATE jobs SET status = 'pending', locked_by = NULL, locked_at = NULL, "
                        "attempts = GREATEST(attempts - 1, 0) WHERE id = ? AND locked_by = ? AND status = 'running'",
                        id, owner);
    if (!res) return base::Fail(WrapWriteErr("release job", res.error()));
    if (res->rows_affected == 0) return base::Fail(Labeled("release job", store::ErrNotFound));
    return {};
  }

 private:
  // Borrowed, not owned: the database must outlive the store.
  store::sqldb::DB& db_;
};

}  // namespace

std::unique_ptr<store::JobStore> NewJobStore(store::sqldb::DB& db) { return std::make_unique<JobSQLStore>(db); }

}  // namespace kuv::store::sqlstore
