#include <memory>

#include "store/errors.h"
#include "store/sqlstore/conversation_stores.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Fail;
using base::Result;

namespace {

class RunSQLStore final : public store::RunStore {
 public:
  RunSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  Result<> Create(const base::Context& ctx, model::Run& run) override {
    run.CreatedAt = StoredNow(clock_);
    if (run.Status.empty()) run.Status = "running";
    auto res =
        db_.Exec(ctx,
                 "INSERT INTO agent_runs (uid, workspace_id, session_id, user_id, owner, status, created_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)",
                 run.UID, run.WorkspaceID, run.SessionID, run.UserID, TextOrNull(run.Owner), run.Status, run.CreatedAt);
    if (!res) return Fail(WrapWriteErr("insert run", res.error()));
    run.ID = static_cast<int64_t>(res->last_insert_id);
    return {};
  }

  Result<model::Run> GetByUID(const base::Context& ctx, int64_t workspace_id, const std::string& uid) override {
    auto row = OneRow(ctx, db_, "scan run",
                      "SELECT id, uid, workspace_id, session_id, user_id, status, created_at, completed_at "
                      "FROM agent_runs WHERE workspace_id = ? AND uid = ?",
                      workspace_id, uid);
    if (!row) return Fail(row.error());
    model::Run run;
    auto r = row->Scan(run.ID, run.UID, run.WorkspaceID, run.SessionID, run.UserID, run.Status, run.CreatedAt,
                       run.CompletedAt);
    if (!r) return Fail(Labeled("scan run", r.error()));
    return run;
  }

  Result<int64_t> MarkInterrupted(const base::Context& ctx, const std::string& recovering) override {
    static const store::sqldb::Statement mine(
        std::string("UPDATE agent_runs SET status = 'interrupted', completed_at = ? WHERE status = 'running' AND ") +
        kRecoverableOwner);
    auto res = recovering.empty()
                   ? db_.Exec(ctx,
                              "UPDATE agent_runs SET status = 'interrupted', completed_at = ? WHERE status = "
                              "'running'",
                              StoredNow(clock_))
                   : db_.Exec(ctx, mine, StoredNow(clock_), recovering);
    if (!res) return Fail(Labeled("mark interrupted runs", res.error()));
    return static_cast<int64_t>(res->rows_affected);
  }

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
