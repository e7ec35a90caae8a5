/*
 * Records which processes are alive as rows in process_leases, so that one process can find and
 * recover what another left behind. Begin inserts the row and remembers its id, and Beat keeps its
 * heartbeat fresh; the other methods use that id to tell their own lease from the rest. The column
 * taken_over_by carries the state: NULL while the lease is held, the lease's own id once it is
 * handed back cleanly, another lease's id while that process recovers it. A recovery calls
 * TakeOverLapsed, does its work, and only then ForgetTakenOver.
 */
#include <memory>
#include <mutex>

#include "model/ids.h"
#include "store/sqlstore/conversation_stores.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Fail;
using base::Result;

namespace {

// A lease nobody live holds: lapsed and not taken over, or taken over by a
// process whose own lease lapsed before it finished the recovery. A lease
// handed back at a clean stop names itself as taken over: it left nothing,
// so nobody takes it over.
constexpr char kLapsed[] =
    "heartbeat_at < UTC_TIMESTAMP(3) - INTERVAL ? SECOND AND (taken_over_by IS NULL OR (taken_over_by <> id AND "
    "taken_over_by NOT IN (SELECT l.id FROM (SELECT id FROM process_leases WHERE taken_over_by IS NULL AND "
    "heartbeat_at >= UTC_TIMESTAMP(3) - INTERVAL ? SECOND) l)))";

// Nothing in the store is running or held: what a recovery would look at
// (runs, tool calls, background agents, runbook runs between their steps,
// conversations held by a compaction) is all settled.
constexpr char kNothingLeft[] =
    "NOT EXISTS (SELECT 1 FROM agent_runs WHERE status = 'running') AND "
    "NOT EXISTS (SELECT 1 FROM agent_tool_calls WHERE status = 'running') AND "
    "NOT EXISTS (SELECT 1 FROM agent_delegations WHERE status = 'running') AND "
    "NOT EXISTS (SELECT 1 FROM runbook_runs WHERE status = 'running') AND "
    "NOT EXISTS (SELECT 1 FROM agent_session_holds)";

class LeaseSQLStore final : public store::LeaseStore {
 public:
  explicit LeaseSQLStore(store::sqldb::DB& db) : db_(db) {}

  // The id is remembered only after the insert succeeds, so a failed start leaves Mine empty and
  // Beat and End do nothing. The lock is taken after the database call and never held during it.
  Result<std::string> Begin(const base::Context& ctx, const std::string& kind, const std::string& host,
                            int64_t pid) override {
    auto id = model::NewUID(model::kLeasePrefix);
    if (!id) return Fail(id.error());
    auto res = db_.Exec(ctx,
                        "INSERT INTO process_leases (id, kind, host, pid, started_at, heartbeat_at) "
                        "VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                        *id, kind, host, pid);
    if (!res) return Fail(WrapWriteErr("begin process lease", res.error()));
    std::lock_guard lock(mu_);
    mine_ = *id;
    return *id;
  }

  // Returns a copy made under the lock, since Begin may replace the string from another thread.
  std::string Mine() const override {
    std::lock_guard lock(mu_);
    return mine_;
  }

  // False means there is no lease, or that its row is gone or no longer this process's to renew.
  // An error leaves that question open.
  Result<bool> Beat(const base::Context& ctx) override {
    const std::string id = Mine();
    if (id.empty()) return false;
    auto res = db_.Exec(ctx,
                        "UPDATE process_leases SET heartbeat_at = UTC_TIMESTAMP(3) "
                        "WHERE id = ? AND taken_over_by IS NULL",
                        id);
    if (!res) return Fail(Labeled("renew process lease", res.error()));
    if (res->rows_affected > 0) return true;
    // The row is there and still ours when the heartbeat fell in the same
    // millisecond as the last one.
    int64_t ours = 0;
    auto r =
        db_.QueryRow(ctx, "SELECT COUNT(*) FROM process_leases WHERE id = ? AND taken_over_by IS NULL", id).Scan(ours);
    if (!r) return Fail(Labeled("renew process lease", r.error()));
    return ours > 0;
  }

  // Sets the heartbeat far in the past, so that the lease counts as lapsed at once. If nothing is
  // left running, it also names itself in taken_over_by and no one takes it over; otherwise that
  // stays NULL and the next TakeOverLapsed can pick it up without waiting.
  Result<> End(const base::Context& ctx) override {
    const std::string id = Mine();
    if (id.empty()) return {};
    static const store::sqldb::Statement end(
        std::string("UPDATE process_leases SET heartbeat_at = '1970-01-01 00:00:01', taken_over_by = IF(") +
        kNothingLeft + ", id, NULL) WHERE id = ? AND taken_over_by IS NULL");
    auto res = db_.Exec(ctx, end, id);
    if (!res) return Fail(Labeled("end process lease", res.error()));
    // One handed-back lease is enough to tell the next start it may skip
    // the recovery; the earlier ones are forgotten.
    if (auto gone = db_.Exec(ctx, "DELETE FROM process_leases WHERE taken_over_by = id AND id <> ?", id); !gone) {
      return Fail(Labeled("forget leases handed back", gone.error()));
    }
    return {};
  }

  // True when there is no other lease to vouch for a clean stop, or when at least one was not
  // handed back. One handed-back lease gives others 1 and held 0, so false; a second one with
  // taken_over_by NULL makes held 1, so true. The NULL test is needed because NULL <> id does not
  // count as true.
  Result<bool> RecoveryDue(const base::Context& ctx) override {
    int64_t others = 0, held = 0;
    auto r = db_.QueryRow(ctx,
                          "SELECT COUNT(*), COUNT(CASE WHEN taken_over_by IS NULL OR taken_over_by <> id THEN 1 END) "
                          "FROM process_leases WHERE id <> ?",
                          Mine())
                 .Scan(others, held);
    if (!r) return Fail(Labeled("read the leases of other processes", r.error()));
    return others == 0 || held > 0;
  }

  // The read-back goes by taken_over_by, so it also returns leases this process took in an earlier
  // call and has not yet forgotten. A recovery that was cut short is thus offered again.
  Result<std::vector<std::string>> TakeOverLapsed(const base::Context& ctx, std::chrono::seconds lapse) override {
    const std::string id = Mine();
    if (id.empty()) return std::vector<std::string>{};
    const int64_t secs = lapse.count();
    static const store::sqldb::Statement take(
        std::string("UPDATE process_leases SET taken_over_by = ? WHERE id <> ? AND ") + kLapsed);
    // The first id is the new holder, the second keeps the process from taking its own lease. The
    // limit is bound twice: once for the lapsed lease, once to judge whether an earlier taker is
    // still alive.
    if (auto res = db_.Exec(ctx, take, id, id, secs, secs); !res) {
      return Fail(Labeled("take over lapsed leases", res.error()));
    }
    auto rows = db_.Query(ctx, "SELECT id FROM process_leases WHERE taken_over_by = ? ORDER BY id", id);
    if (!rows) return Fail(Labeled("read leases taken over", rows.error()));
    std::vector<std::string> taken;
    for (const auto& row : *rows) {
      std::string t;
      if (auto s = row.Scan(t); !s) return Fail(Labeled("read leases taken over", s.error()));
      taken.push_back(std::move(t));
    }
    return taken;
  }

  // Returns id and pid pairs of the other leases on the host that are neither taken over nor
  // handed back.
  Result<std::vector<std::pair<std::string, int64_t>>> OnHost(const base::Context& ctx,
                                                              const std::string& host) override {
    auto rows = db_.Query(ctx,
                          "SELECT id, pid FROM process_leases WHERE host = ? AND id <> ? AND taken_over_by IS NULL "
                          "ORDER BY id",
                          host, Mine());
    if (!rows) return Fail(Labeled("read the leases of this host", rows.error()));
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& row : *rows) {
      std::pair<std::string, int64_t> lease;
      if (auto s = row.Scan(lease.first, lease.second); !s)
        return Fail(Labeled("read the leases of this host", s.error()));
      out.push_back(std::move(lease));
    }
    return out;
  }

  // Lets a lease be taken over without waiting for its heartbeat to age. A lease already taken
  // over is left as it is, and matching no row is still a success.
  Result<> Lapse(const base::Context& ctx, const std::string& id) override {
    if (auto res = db_.Exec(ctx,
                            "UPDATE process_leases SET heartbeat_at = '1970-01-01 00:00:01' "
                            "WHERE id = ? AND taken_over_by IS NULL",
                            id);
        !res) {
      return Fail(Labeled("lapse a process lease", res.error()));
    }
    return {};
  }

  // Call this only once the recovery is finished: with the rows deleted, no later process can see
  // that those leases needed one.
  Result<> ForgetTakenOver(const base::Context& ctx) override {
    const std::string id = Mine();
    if (id.empty()) return {};
    if (auto res = db_.Exec(ctx, "DELETE FROM process_leases WHERE taken_over_by = ?", id); !res) {
      return Fail(Labeled("forget leases taken over", res.error()));
    }
    return {};
  }

 private:
  // Borrowed; the database must outlive the store.
  store::sqldb::DB& db_;
  // Guards mine_ alone. Mutable because Mine is const and still has to lock.
  mutable std::mutex mu_;
  // Id of this process's lease, empty until Begin succeeds. End does not clear it.
  std::string mine_;
};

}  // namespace

std::unique_ptr<store::LeaseStore> NewLeaseStore(store::sqldb::DB& db) { return std::make_unique<LeaseSQLStore>(db); }

}  // namespace kuv::store::sqlstore
