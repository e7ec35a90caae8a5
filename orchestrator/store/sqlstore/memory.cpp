/*
 * Keeps free-text notes in SQL: one per workspace, and one per person within a workspace. A write
 * is a single insert-or-update statement, so the caller need not know whether a note is already
 * there. A read runs a one-column query and hands its row to Content, which settles what a missing
 * note looks like. The store holds nothing of its own beyond references to the database and the
 * clock.
 */
#include <memory>

#include "store/sqlstore/conversation_stores.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Fail;
using base::Result;

namespace {

// A note never written reads as the empty text.
Result<std::string> Content(const store::sqldb::RowResult& row) {
  std::string content;
  // A query that matched nothing shows up here, as an error from Scan, so this is where a missing
  // row is told apart from a real failure. A caller cannot tell a missing note from one saved as
  // empty text.
  auto r = row.Scan(content);
  if (!r) {
    if (base::Is(r.error(), store::sqldb::ErrNoRows)) return std::string();
    return Fail(Labeled("get memory", r.error()));
  }
  return content;
}

// Two tables rather than one with a nullable person, because NULLs in a
// unique key are not unique and a workspace must have exactly one note.
class MemorySQLStore final : public store::MemoryStore {
 public:
  MemorySQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  Result<> SetUserMemory(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                         const std::string& content) override {
    base::Time now = StoredNow(clock_);
    // created_at is absent from the update part, so it keeps the time of the first write: a note
    // written at 10:00 and again at 11:00 ends with created_at 10:00 and updated_at 11:00.
    auto res = db_.Exec(ctx,
                        "INSERT INTO ai_user_memory (workspace_id, user_id, content, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, ?) "
                        "ON DUPLICATE KEY UPDATE content = VALUES(content), updated_at = VALUES(updated_at)",
                        workspace_id, user_id, content, now, now);
    if (!res) return Fail(WrapWriteErr("set user memory", res.error()));
    return {};
  }

  Result<> SetWorkspaceMemory(const base::Context& ctx, int64_t workspace_id, const std::string& content) override {
    base::Time now = StoredNow(clock_);
    auto res = db_.Exec(ctx,
                        "INSERT INTO ai_workspace_memory (workspace_id, content, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?) "
                        "ON DUPLICATE KEY UPDATE content = VALUES(content), updated_at = VALUES(updated_at)",
                        workspace_id, content, now, now);
    if (!res) return Fail(WrapWriteErr("set workspace memory", res.error()));
    return {};
  }

  Result<std::string> UserMemory(const base::Context& ctx, int64_t workspace_id, int64_t user_id) override {
    return Content(db_.QueryRow(ctx, "SELECT content FROM ai_user_memory WHERE workspace_id = ? AND user_id = ?",
                                workspace_id, user_id));
  }

  Result<std::string> WorkspaceMemory(const base::Context& ctx, int64_t workspace_id) override {
    return Content(db_.QueryRow(ctx, "SELECT content FROM ai_workspace_memory WHERE workspace_id = ?", workspace_id));
  }

 private:
  // Not owned: the database and the clock must outlive the store.
  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace

std::unique_ptr<store::MemoryStore> NewMemoryStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<MemorySQLStore>(db, clock);
}

}  // namespace kuv::store::sqlstore
