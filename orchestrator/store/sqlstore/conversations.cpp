/*
 * Keeps the agent_sessions rows: it creates and reads conversations, moves their status, refreshes
 * the chat list figures and hands out sequence numbers. NextSeq takes a number from the session's
 * counter, and PendingSeq shows the next one without taking it. TouchChat and FinishTurn close a
 * turn; given a number that was taken but not used, both pass to EndTurnHandingBack, which tries
 * to return it. The shared SQL fragments carry their own placeholders, so arguments must be
 * appended in the order the fragments appear in the statement.
 */
#include <memory>

#include "model/ids.h"
#include "store/errors/errors.h"
#include "store/sqlstore/agent.h"
#include "store/sqlstore/conversation_stores.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Errorf;
using base::Fail;
using base::Result;

std::unique_ptr<store::AgentStore> NewAgentStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<AgentSQLStore>(db, clock);
}

namespace {

// The order must match the Scan call in ScanSession, column for column. The app and its mode are
// not among these 17 columns, so a session read back does not carry the values CreateSession wrote
// for them.
constexpr char kSessionColumns[] =
    "id, uid, workspace_id, user_id, agent_id, workflow_version_id, parent_session_id, channel, external_key, "
    "title, status, approval_mode, is_pinned, last_message_at, message_count, started_at, completed_at";

// NULL in user_id, external_key or title becomes 0 or empty text, so callers cannot tell NULL from
// an empty value.
Result<model::AgentSession> ScanSession(const store::sqldb::Row& row) {
  model::AgentSession s;
  std::optional<int64_t> user_id;
  std::optional<std::string> external_key, title;
  auto r = row.Scan(s.ID, s.UID, s.WorkspaceID, user_id, s.AgentID, s.WorkflowVersionID, s.ParentSessionID, s.Channel,
                    external_key, title, s.Status, s.ApprovalMode, s.IsPinned, s.LastMessageAt, s.MessageCount,
                    s.StartedAt, s.CompletedAt);
  if (!r) return Fail(r.error());
  s.UserID = user_id.value_or(0);
  s.ExternalKey = external_key.value_or("");
  s.Title = title.value_or("");
  return s;
}

}  // namespace

// Decides whether completed_at gets a time. With any other status the callers write NULL, so a
// finished session set back to "running" loses its completion time.
bool FinalStatus(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

// Takes two values, the time and the session id. The messages are counted afresh instead of adding
// one, so the figure matches the table whatever was added or removed before.
const char kTouched[] =
    "last_message_at = ?, message_count = (SELECT COUNT(*) FROM agent_messages WHERE session_id = ?)";

// Takes three values. Looking the model up makes an id that is not in ai_models come out as NULL
// instead of being stored as a dangling reference.
const char kContextUsed[] =
    "context_model_id = (SELECT u.id FROM ai_models u WHERE u.id = ?), context_chars = ?, context_base_chars = ?";

// Appends the three values in the order of kContextUsed. A model id of 0 is sent as NULL, which
// matches no model and so stores NULL.
void AppendContextUse(store::sqldb::Args& args, const model::ContextUse& use) {
  store::sqldb::AppendArgs(args, IDOrNull(use.ModelID), use.Chars, use.BaseChars);
}

// Fills in s as it goes: the start time is overwritten, status and uid are set only when empty,
// and the id is set only after the insert succeeds.
Result<> AgentSQLStore::CreateSession(const base::Context& ctx, model::AgentSession& s) {
  s.StartedAt = StoredNow(clock_);
  if (s.Status.empty()) s.Status = "running";
  if (s.UID.empty()) {
    auto uid = model::NewUID(model::kConversationPrefix);
    if (!uid) return Fail(uid.error());
    s.UID = *uid;
  }
  auto res = db_.Exec(ctx,
                      "INSERT INTO agent_sessions (workspace_id, user_id, agent_id, workflow_version_id, "
                      "parent_session_id, artifact_id, artifact_mode, channel, external_key, title, status, "
                      "started_at, uid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      s.WorkspaceID, s.UserID, s.AgentID, s.WorkflowVersionID, s.ParentSessionID, s.ArtifactID,
                      TextOrNull(s.ArtifactMode), s.Channel, TextOrNull(s.ExternalKey), TextOrNull(s.Title), s.Status,
                      s.StartedAt, s.UID);
  if (!res) return Fail(WrapWriteErr("insert session", res.error()));
  s.ID = static_cast<int64_t>(res->last_insert_id);
  return {};
}

// The workspace is part of the condition, so a session of another workspace looks the same as one
// that does not exist. The statement text is put together once, on the first call.
Result<model::AgentSession> AgentSQLStore::GetSession(const base::Context& ctx, int64_t workspace_id,
                                                      int64_t session_id) {
  static const store::sqldb::Statement sql(std::string("SELECT ") + kSessionColumns +
                                           " FROM agent_sessions WHERE workspace_id = ? AND id = ?");
  return OneOf<model::AgentSession>(ctx, db_, "get session", sql, ScanSession, workspace_id, session_id);
}

Result<model::AgentSession> AgentSQLStore::GetSessionByUID(const base::Context& ctx, int64_t workspace_id,
                                                           const std::string& uid) {
  static const store::sqldb::Statement sql(std::string("SELECT ") + kSessionColumns +
                                           " FROM agent_sessions WHERE workspace_id = ? AND uid = ?");
  return OneOf<model::AgentSession>(ctx, db_, "get session by uid", sql, ScanSession, workspace_id, uid);
}

// The row, whether a delegation runs, and the mark, in one block: the
// block reads the delegations first and marks only without one, as a
// caller reading them and then marking would. A run's end goes into the
// same transaction as the mark, so a failure between them keeps neither.
Result<store::SettledChat> AgentSQLStore::SettleChat(const base::Context& ctx, int64_t workspace_id, int64_t session_id,
                                                     const store::RunEnd* ended) {
  // Each value is bound once and then used by name. Inside a block a variable hides a column of
  // the same name, so these names must stay different from the columns used below.
  static const std::string head =
      "BEGIN NOT ATOMIC\nDECLARE conversation BIGINT DEFAULT ?;\nDECLARE workspace BIGINT DEFAULT ?;\n"
      "DECLARE finished DATETIME(3) DEFAULT ?;\n";
  static const std::string delegating =
      "EXISTS (SELECT 1 FROM agent_delegations WHERE session_id = conversation AND status = 'running')";
  // Leaves finished_at as it was while a delegation runs. Sessions without a person, stored as
  // NULL or 0, are not marked either.
  static const std::string mark =
      "IF NOT delegating THEN\nUPDATE agent_sessions SET finished_at = finished WHERE id = conversation "
      "AND workspace_id = workspace AND user_id IS NOT NULL AND user_id <> 0;\nEND IF;\n";
  // Runs after the mark and adds the delegating flag as an extra last column.
  static const std::string read = std::string("SELECT ") + kSessionColumns +
                                  ", delegating FROM agent_sessions WHERE workspace_id = workspace AND id = "
                                  "conversation;\nEND";
  // Here the flag is worked out in its DECLARE, which comes before the mark.
  static const store::sqldb::Statement alone(head + "DECLARE delegating BOOL DEFAULT " + delegating + ";\n" + mark +
                                             read);
  // The flag starts as FALSE and is set only inside the transaction, after the run's update. The
  // handler must follow the variables, as the server demands that order of declarations; it rolls
  // back and passes the error on, so the caller sees the original failure. A run status of
  // 'running' clears completed_at instead of setting it.
  static const store::sqldb::Statement with_run(
      head +
      "DECLARE run_row BIGINT DEFAULT ?;\nDECLARE run_status VARCHAR(32) DEFAULT ?;\n"
      "DECLARE delegating BOOL DEFAULT FALSE;\n"
      "DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END;\n"
      "START TRANSACTION;\n"
      "UPDATE agent_runs SET status = run_status, completed_at = IF(run_status = 'running', NULL, finished) "
      "WHERE id = run_row;\n"
      "SET delegating = " +
      delegating + ";\n" + mark + "COMMIT;\n" + read);
  // Follows the DECLARE order: conversation, workspace, time, and then the run's id and status for
  // the longer block, so three or five values.
  store::sqldb::Args args = store::sqldb::MakeArgs(session_id, workspace_id, StoredNow(clock_));
  if (ended != nullptr) store::sqldb::AppendArgs(args, ended->RunID, ended->Status);
  auto rows = db_.QueryArgs(ctx, ended != nullptr ? with_run : alone, args);
  if (!rows) return Fail(Labeled("settle chat", rows.error()));
  // No session with this id in this workspace. The run's update does not depend on the session, so
  // when a run was given its end is already committed here.
  if (rows->Empty()) return Fail(Labeled("settle chat", store::ErrNotFound));
  const store::sqldb::Row& row = (*rows)[0];
  store::SettledChat out;
  // The row has 18 columns; ScanSession gets the first 17 and the last is the flag.
  auto session = ScanSession(row.Part(0, row.Size() - 1));
  if (!session) return Fail(Labeled("settle chat", session.error()));
  out.Session = std::move(*session);
  auto delegating_now = row.Get<bool>(row.Size() - 1);
  if (!delegating_now) return Fail(Labeled("settle chat", delegating_now.error()));
  out.Delegating = *delegating_now;
  return out;
}

Result<> AgentSQLStore::SetSessionStatus(const base::Context& ctx, int64_t session_id, const std::string& status) {
  std::optional<base::Time> completed;
  if (FinalStatus(status)) completed = StoredNow(clock_);
  auto res = db_.Exec(ctx, "UPDATE agent_sessions SET status = ?, completed_at = ? WHERE id = ?", status, completed,
                      session_id);
  if (!res) return Fail(Labeled("set session status", res.error()));
  return {};
}

// A negative unused means there is no number to hand back; 0 and above takes the other path, where
// the null status leaves the session's status alone.
Result<> AgentSQLStore::TouchChat(const base::Context& ctx, int64_t session_id, const model::ContextUse* use,
                                  int64_t unused) {
  if (unused >= 0) return EndTurnHandingBack(ctx, session_id, nullptr, use, unused);
  static const store::sqldb::Statement sql(std::string("UPDATE agent_sessions SET ") + kTouched + " WHERE id = ?");
  static const store::sqldb::Statement with_use(std::string("UPDATE agent_sessions SET ") + kTouched + ", " +
                                                kContextUsed + " WHERE id = ?");
  // With a context use the order is time, session, model, chars, base chars, session; without one
  // the middle three are absent from both text and arguments.
  store::sqldb::Args args = store::sqldb::MakeArgs(StoredNow(clock_), session_id);
  if (use != nullptr) AppendContextUse(args, *use);
  store::sqldb::AppendArgs(args, session_id);
  auto r = db_.ExecArgs(ctx, use != nullptr ? with_use : sql, args);
  if (!r) return Fail(Labeled("touch chat", r.error()));
  return {};
}

Result<> AgentSQLStore::FinishTurn(const base::Context& ctx, int64_t session_id, const std::string& status,
                                   const model::ContextUse* use, int64_t unused) {
  if (unused >= 0) return EndTurnHandingBack(ctx, session_id, &status, use, unused);
  static const std::string set = std::string("UPDATE agent_sessions SET status = ?, completed_at = ?, ") + kTouched;
  static const store::sqldb::Statement sql(set + " WHERE id = ?");
  static const store::sqldb::Statement with_use(set + ", " + kContextUsed + " WHERE id = ?");
  // Read once, so completed_at and last_message_at get the same instant.
  const base::Time now = StoredNow(clock_);
  std::optional<base::Time> completed;
  if (FinalStatus(status)) completed = now;
  store::sqldb::Args args = store::sqldb::MakeArgs(status, completed, now, session_id);
  if (use != nullptr) AppendContextUse(args, *use);
  store::sqldb::AppendArgs(args, session_id);
  auto r = db_.ExecArgs(ctx, use != nullptr ? with_use : sql, args);
  if (!r) return Fail(Labeled("finish turn", r.error()));
  return {};
}

Result<> AgentSQLStore::SetSessionApprovalMode(const base::Context& ctx, int64_t session_id, const std::string& mode) {
  auto res = db_.Exec(ctx, "UPDATE agent_sessions SET approval_mode = ? WHERE id = ?", mode, session_id);
  if (!res) return Fail(Labeled("set session approval mode", res.error()));
  return {};
}

// The test for an empty title sits in the UPDATE itself, so of two callers naming a session at
// once only the first succeeds. False means that a title was already there or that the session
// does not exist.
Result<bool> AgentSQLStore::NameSession(const base::Context& ctx, int64_t session_id, const std::string& title) {
  auto res = db_.Exec(ctx, "UPDATE agent_sessions SET title = ? WHERE id = ? AND (title IS NULL OR title = '')", title,
                      session_id);
  if (!res) return Fail(Labeled("name session", res.error()));
  return res->rows_affected == 1;
}

// The number is handed back only while it is the last taken, so that no
// number is ever handed out twice.
Result<> AgentSQLStore::EndTurnHandingBack(const base::Context& ctx, int64_t session_id, const std::string* status,
                                           const model::ContextUse* use, int64_t unused) {
  // The text is built per call because status and context use are each optional; every piece of
  // SQL is followed at once by its own arguments to keep the two in step.
  const base::Time now = StoredNow(clock_);
  std::string sql = "UPDATE agent_sessions SET ";
  store::sqldb::Args args;
  if (status != nullptr) {
    sql += "status = ?, completed_at = ?, ";
    std::optional<base::Time> completed;
    if (FinalStatus(*status)) completed = now;
    store::sqldb::AppendArgs(args, *status, completed);
  }
  sql += kTouched;
  store::sqldb::AppendArgs(args, now, session_id);
  if (use != nullptr) {
    sql += std::string(", ") + kContextUsed;
    AppendContextUse(args, *use);
  }
  // If 7 was taken, next_seq is 8, and handing back 7 sets it to 7 again. If someone has since
  // taken 8, next_seq is 9 and stays, leaving 7 as a gap. Check and change are one statement, so
  // no other caller can take a number in between.
  sql += ", next_seq = IF(next_seq = ? + 1, ?, next_seq) WHERE id = ?";
  store::sqldb::AppendArgs(args, unused, unused, session_id);
  auto r = db_.ExecArgs(ctx, store::sqldb::Statement(std::move(sql)), args);
  if (!r) return Fail(Labeled(status != nullptr ? "finish turn" : "touch chat", r.error()));
  return {};
}

// One autocommit statement: LAST_INSERT_ID(expr) hands the new counter
// back with the write, and the row lock serves concurrent callers one
// after another. The counter is at least 1 once taken, so 0 means no row.
Result<int64_t> AgentSQLStore::NextSeq(const base::Context& ctx, int64_t session_id, const model::ContextUse* use) {
  // With next_seq at 7, the row is set to 8, 8 comes back as the insert id, and the caller gets 7.
  static const store::sqldb::Statement sql(
      "UPDATE agent_sessions SET next_seq = LAST_INSERT_ID(next_seq + 1) WHERE id = ?");
  static const store::sqldb::Statement with_use(
      std::string("UPDATE agent_sessions SET next_seq = LAST_INSERT_ID(next_seq + 1), ") + kContextUsed +
      " WHERE id = ?");
  store::sqldb::Args args;
  if (use != nullptr) AppendContextUse(args, *use);
  store::sqldb::AppendArgs(args, session_id);
  auto res = db_.ExecArgs(ctx, use != nullptr ? with_use : sql, args);
  if (!res) return Fail(Labeled("next seq", res.error()));
  // A missing session gives ErrNoRows under the label here, while PendingSeq turns it into
  // store::ErrNotFound.
  if (res->last_insert_id == 0) return Fail(Labeled("next seq", store::sqldb::ErrNoRows));
  return static_cast<int64_t>(res->last_insert_id) - 1;
}

// Reserves nothing: the number returned is the one NextSeq would give now, and another caller may
// take it first.
Result<int64_t> AgentSQLStore::PendingSeq(const base::Context& ctx, int64_t session_id) {
  int64_t seq = 0;
  auto r = db_.QueryRow(ctx, "SELECT next_seq FROM agent_sessions WHERE id = ?", session_id).Scan(seq);
  if (!r) {
    if (base::Is(r.error(), store::sqldb::ErrNoRows)) return Fail(store::ErrNotFound);
    return Fail(Labeled("pending seq", r.error()));
  }
  return seq;
}

}  // namespace kuv::store::sqlstore
