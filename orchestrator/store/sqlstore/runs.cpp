/*
 * Stores agent runs and conversation holds in MySQL and decides whether a process may start a turn
 * or take a conversation over. Create, for a run with an owner, and Hold lock the conversation's
 * row in a transaction, look for a running turn and then for a hold of another live process, and
 * write only after both checks. A process is live while its lease has not been taken over and its
 * heartbeat is no older than kLeaseLapse by the database's clock. DropHolds and MarkInterrupted
 * clear what ended processes left behind, and the other methods read or change single facts
 * without that lock.
 */
#include <memory>
#include <optional>
#include <string>

#include "store/errors/errors.h"
#include "store/sqlstore/conversation_stores.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Fail;
using base::Result;

namespace {

// Whether a live process other than the one named holds the conversation.
const store::sqldb::Statement& HoldOfAnotherLiveProcess() {
  // Binds the session, the asking owner and the lapse in seconds, in that order. With a lapse of
  // 30 seconds, a hold whose owner last gave a heartbeat 31 seconds ago is not counted. The
  // database's clock decides, so processes whose own clocks differ reach the same answer.
  static const store::sqldb::Statement held(
      "SELECT COUNT(*) FROM agent_session_holds WHERE session_id = ? AND owner <> ? AND owner IN (SELECT id FROM "
      "process_leases WHERE taken_over_by IS NULL AND heartbeat_at >= UTC_TIMESTAMP(3) - INTERVAL ? SECOND)");
  return held;
}

// Keeps references only, so the database and the clock have to outlive the store.
class RunSQLStore final : public store::RunStore {
 public:
  RunSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  // Fills in CreatedAt, an empty Status and, after the insert, the ID of the caller's run.
  // `shares` may be null, which skips the limits per person and workspace but not the checks on
  // the conversation.
  Result<> Create(const base::Context& ctx, model::Run& run, const store::RunShares* shares) override {
    run.CreatedAt = StoredNow(clock_);
    if (run.Status.empty()) run.Status = "running";
    static const store::sqldb::Statement insert(
        "INSERT INTO agent_runs (uid, workspace_id, session_id, user_id, owner, status, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    // A run without an owner goes straight in: no lock, no shares, no look at holds. Its owner is
    // stored as NULL, and since `owner <> ?` is not true for NULL, such a run never blocks a turn
    // of another process.
    if (run.Owner.empty()) {
      auto res = db_.Exec(ctx, insert, run.UID, run.WorkspaceID, run.SessionID, run.UserID, store::sqldb::Null{},
                          run.Status, run.CreatedAt);
      if (!res) return Fail(WrapWriteErr("insert run", res.error()));
      run.ID = static_cast<int64_t>(res->last_insert_id);
      return {};
    }
    // The conversation's row is locked first, so that two processes
    // starting a turn of it at once take their turns one after the other.
    static const store::sqldb::Statement lock("SELECT id FROM agent_sessions WHERE id = ? FOR UPDATE");
    static const store::sqldb::Statement elsewhere(
        "SELECT COUNT(*) FROM agent_runs WHERE session_id = ? AND status = 'running' AND owner <> ? AND owner IN "
        "(SELECT id FROM process_leases WHERE taken_over_by IS NULL AND heartbeat_at >= UTC_TIMESTAMP(3) - "
        "INTERVAL ? SECOND)");
    // Turns of one workspace start one after the other while their shares
    // are counted.
    static const store::sqldb::Statement lock_workspace("SELECT id FROM workspaces WHERE id = ? FOR UPDATE");
    // One query gives both numbers: the comparison with the user adds 1 for each run of that
    // person. SUM over no rows is NULL, hence the COALESCE. Runs of the asking owner are left out,
    // because the shares bring the counts of this process.
    static const store::sqldb::Statement others(
        "SELECT COUNT(*), COALESCE(SUM(user_id = ?), 0) FROM agent_runs WHERE workspace_id = ? AND status = "
        "'running' AND owner <> ? AND owner IN (SELECT id FROM process_leases WHERE taken_over_by IS NULL AND "
        "heartbeat_at >= UTC_TIMESTAMP(3) - INTERVAL ? SECOND)");
    const auto lapse = static_cast<int64_t>(store::kLeaseLapse.count());
    auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      int64_t id = 0;
      // The workspace is locked before the conversation. Code that took the two locks the other
      // way round could deadlock with this transaction.
      if (shares != nullptr) {
        // Only the lock is wanted and the id goes unused, so a workspace without a row is not
        // refused at this point.
        if (auto r = tx.QueryRow(ctx, lock_workspace, run.WorkspaceID).Scan(id);
            !r && !base::Is(r.error(), store::sqldb::ErrNoRows)) {
          return Fail(Labeled("insert run", r.error()));
        }
        int64_t in_workspace = 0, of_person = 0;
        if (auto r =
                tx.QueryRow(ctx, others, run.UserID, run.WorkspaceID, run.Owner, lapse).Scan(in_workspace, of_person);
            !r) {
          return Fail(Labeled("insert run", r.error()));
        }
        // With a share of 3, two runs elsewhere and one counted here make 3 and pass; two counted
        // here make 4 and are refused. The person is checked first, so ErrPersonBusy is the answer
        // when both shares are exceeded.
        if (of_person + shares->HereOfPerson > shares->Person) return Fail(Labeled("insert run", store::ErrPersonBusy));
        if (in_workspace + shares->HereInWorkspace > shares->Workspace) {
          return Fail(Labeled("insert run", store::ErrWorkspaceBusy));
        }
      }
      // A conversation without a row passes this step, whereas Hold fails on it.
      if (auto r = tx.QueryRow(ctx, lock, run.SessionID).Scan(id);
          !r && !base::Is(r.error(), store::sqldb::ErrNoRows)) {
        return Fail(Labeled("insert run", r.error()));
      }
      int64_t answering = 0;
      // Running turns of the same owner do not count, so this does not stop a process from
      // starting two turns of one conversation.
      if (auto r = tx.QueryRow(ctx, elsewhere, run.SessionID, run.Owner, lapse).Scan(answering); !r) {
        return Fail(Labeled("insert run", r.error()));
      }
      if (answering > 0) return Fail(Labeled("insert run", store::ErrAnswering));
      int64_t held = 0;
      if (auto r = tx.QueryRow(ctx, HoldOfAnotherLiveProcess(), run.SessionID, run.Owner, lapse).Scan(held); !r) {
        return Fail(Labeled("insert run", r.error()));
      }
      if (held > 0) return Fail(Labeled("insert run", store::ErrHeld));
      // The insert belongs inside the transaction that holds the lock. Outside it, two processes
      // could both count no running turn and both insert one.
      auto res = tx.Exec(ctx, insert, run.UID, run.WorkspaceID, run.SessionID, run.UserID, run.Owner, run.Status,
                         run.CreatedAt);
      if (!res) return Fail(WrapWriteErr("insert run", res.error()));
      run.ID = static_cast<int64_t>(res->last_insert_id);
      return {};
    });
    if (!done) return Fail(done.error());
    return {};
  }

  // Claims a conversation for `owner`. Calling it again with the same owner succeeds and renews
  // held_at, since a process's own hold and own turns do not stand in its way.
  Result<> Hold(const base::Context& ctx, int64_t session_id, const std::string& owner) override {
    static const store::sqldb::Statement lock("SELECT id FROM agent_sessions WHERE id = ? FOR UPDATE");
    static const store::sqldb::Statement answering(
        "SELECT COUNT(*) FROM agent_runs WHERE session_id = ? AND status = 'running' AND owner <> ? AND owner IN "
        "(SELECT id FROM process_leases WHERE taken_over_by IS NULL AND heartbeat_at >= UTC_TIMESTAMP(3) - "
        "INTERVAL ? SECOND)");
    // A hold left by a process that is gone is taken over in place.
    static const store::sqldb::Statement take(
        "INSERT INTO agent_session_holds (session_id, owner, held_at) VALUES (?, ?, ?) "
        "ON DUPLICATE KEY UPDATE owner = VALUES(owner), held_at = VALUES(held_at)");
    const auto lapse = static_cast<int64_t>(store::kLeaseLapse.count());
    const auto now = StoredNow(clock_);
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      int64_t id = 0;
      // Here a missing row is an error: a conversation that does not exist cannot be held.
      if (auto r = tx.QueryRow(ctx, lock, session_id).Scan(id); !r)
        return Fail(Labeled("hold conversation", r.error()));
      int64_t running = 0;
      if (auto r = tx.QueryRow(ctx, answering, session_id, owner, lapse).Scan(running); !r) {
        return Fail(Labeled("hold conversation", r.error()));
      }
      if (running > 0) return Fail(Labeled("hold conversation", store::ErrAnswering));
      int64_t held = 0;
      if (auto r = tx.QueryRow(ctx, HoldOfAnotherLiveProcess(), session_id, owner, lapse).Scan(held); !r) {
        return Fail(Labeled("hold conversation", r.error()));
      }
      if (held > 0) return Fail(Labeled("hold conversation", store::ErrHeld));
      // Any hold still present is the caller's own or that of a process no longer live, because
      // the check above refused the rest. Overwriting it therefore takes nothing from a live
      // holder.
      if (auto r = tx.Exec(ctx, take, session_id, owner, now); !r) {
        return Fail(WrapWriteErr("hold conversation", r.error()));
      }
      return {};
    });
  }

  // The owner is part of the condition, so a process whose hold was taken over cannot delete its
  // successor's. Deleting nothing still counts as success.
  Result<> Unhold(const base::Context& ctx, int64_t session_id, const std::string& owner) override {
    static const store::sqldb::Statement drop("DELETE FROM agent_session_holds WHERE session_id = ? AND owner = ?");
    if (auto r = db_.Exec(ctx, drop, session_id, owner); !r)
      return Fail(WrapWriteErr("let go of conversation", r.error()));
    return {};
  }

  // Reads without a lock, so the answer may be out of date by the time it is used. Hold and Create
  // repeat the check under the lock.
  Result<bool> HeldElsewhere(const base::Context& ctx, int64_t session_id, const std::string& mine) override {
    int64_t held = 0;
    if (auto r = db_.QueryRow(ctx, HoldOfAnotherLiveProcess(), session_id, mine,
                              static_cast<int64_t>(store::kLeaseLapse.count()))
                     .Scan(held);
        !r) {
      return Fail(Labeled("read the holds of other processes", r.error()));
    }
    return held > 0;
  }

  Result<int64_t> DropHolds(const base::Context& ctx, const std::string& recovering) override {
    static const store::sqldb::Statement lapsed(std::string("DELETE FROM agent_session_holds WHERE ") +
                                                kRecoverableOwner);
    // An empty `recovering` deletes every hold, those of live processes included. Otherwise
    // kRecoverableOwner, appended as SQL text, picks the owners and takes `recovering` as its one
    // bound value.
    auto res =
        recovering.empty() ? db_.Exec(ctx, "DELETE FROM agent_session_holds") : db_.Exec(ctx, lapsed, recovering);
    if (!res) return Fail(Labeled("drop the holds of lapsed processes", res.error()));
    return static_cast<int64_t>(res->rows_affected);
  }

  // The workspace is part of the condition, so a uid of another workspace gives the same result as
  // an unknown one.
  Result<model::Run> GetByUID(const base::Context& ctx, int64_t workspace_id, const std::string& uid) override {
    auto row = OneRow(ctx, db_, "scan run",
                      "SELECT id, uid, workspace_id, session_id, user_id, owner, status, created_at, completed_at "
                      "FROM agent_runs WHERE workspace_id = ? AND uid = ?",
                      workspace_id, uid);
    if (!row) return Fail(row.error());
    model::Run run;
    // Ownerless runs have NULL in this column, which a plain string could not tell apart; callers
    // see it as an empty Owner.
    std::optional<std::string> owner;
    auto r = row->Scan(run.ID, run.UID, run.WorkspaceID, run.SessionID, run.UserID, owner, run.Status, run.CreatedAt,
                       run.CompletedAt);
    if (!r) return Fail(Labeled("scan run", r.error()));
    run.Owner = owner.value_or("");
    return run;
  }

  // Lists the conversations in which another live process is running a turn for this person. A
  // conversation with several such runs appears once, and ownerless runs are left out by the
  // comparison with NULL.
  Result<std::set<int64_t>> AnsweredElsewhere(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                              const std::string& mine) override {
    auto rows = db_.Query(ctx,
                          "SELECT DISTINCT session_id FROM agent_runs WHERE status = 'running' AND workspace_id = ? "
                          "AND user_id = ? AND owner <> ? AND owner IN (SELECT id FROM process_leases WHERE "
                          "taken_over_by IS NULL AND heartbeat_at >= UTC_TIMESTAMP(3) - INTERVAL ? SECOND)",
                          workspace_id, user_id, mine, static_cast<int64_t>(store::kLeaseLapse.count()));
    if (!rows) return Fail(Labeled("runs of other processes", rows.error()));
    std::set<int64_t> out;
    for (const store::sqldb::Row& row : *rows) {
      int64_t id = 0;
      if (auto r = row.Scan(id); !r) return Fail(Labeled("scan a run of another process", r.error()));
      out.insert(id);
    }
    return out;
  }

  Result<store::LatestRun> Latest(const base::Context& ctx, int64_t session_id) override {
    // The run with the highest id is taken, whatever its status. The lapse is bound before the
    // session because its placeholder comes first in the text. COALESCE turns the NULL that an
    // absent owner can produce into 0, so such a run counts as not live.
    auto row = OneRow(ctx, db_, "scan run",
                      "SELECT id, uid, workspace_id, session_id, user_id, owner, status, created_at, completed_at, "
                      "COALESCE(owner IN (SELECT id FROM process_leases WHERE taken_over_by IS NULL AND "
                      "heartbeat_at >= UTC_TIMESTAMP(3) - INTERVAL ? SECOND), 0) "
                      "FROM agent_runs WHERE session_id = ? ORDER BY id DESC LIMIT 1",
                      static_cast<int64_t>(store::kLeaseLapse.count()), session_id);
    if (!row) return Fail(row.error());
    store::LatestRun latest;
    model::Run& run = latest.Run;
    std::optional<std::string> owner;
    int64_t live = 0;
    auto r = row->Scan(run.ID, run.UID, run.WorkspaceID, run.SessionID, run.UserID, owner, run.Status, run.CreatedAt,
                       run.CompletedAt, live);
    if (!r) return Fail(Labeled("scan run", r.error()));
    run.Owner = owner.value_or("");
    latest.OwnerLive = live != 0;
    return latest;
  }

  Result<int64_t> MarkInterrupted(const base::Context& ctx, const std::string& recovering) override {
    static const store::sqldb::Statement mine(
        std::string("UPDATE agent_runs SET status = 'interrupted', completed_at = ? WHERE status = 'running' AND ") +
        kRecoverableOwner);
    // As in DropHolds, an empty `recovering` reaches the running runs of every owner. In the
    // narrower statement the time is bound first, because the owner condition ends the text.
    auto res = recovering.empty()
                   ? db_.Exec(ctx,
                              "UPDATE agent_runs SET status = 'interrupted', completed_at = ? WHERE status = "
                              "'running'",
                              StoredNow(clock_))
                   : db_.Exec(ctx, mine, StoredNow(clock_), recovering);
    if (!res) return Fail(Labeled("mark interrupted runs", res.error()));
    return static_cast<int64_t>(res->rows_affected);
  }

  // Any status but "running" stamps the completion time, again on each call; "running" stores NULL
  // and so clears an earlier one. An unknown id changes no row and is still reported as success.
  Result<> SetStatus(const base::Context& ctx, int64_t run_id, const std::string& status) override {
    std::optional<base::Time> completed;
    if (status != "running") completed = StoredNow(clock_);
    auto res =
        db_.Exec(ctx, "UPDATE agent_runs SET status = ?, completed_at = ? WHERE id = ?", status, completed, run_id);
    if (!res) return Fail(Labeled("set run status", res.error()));
    return {};
  }

 private:
  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace

std::unique_ptr<store::RunStore> NewRunStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<RunSQLStore>(db, clock);
}

}  // namespace kuv::store::sqlstore
