/*
 * Stores what shapes a conversation's model input besides its steps: summaries of earlier parts,
 * the mark before which content is set aside, and the measured context size, along with a log of
 * model calls. Marks reads the set-aside mark and the newest summary in one query, and both
 * LatestCompaction and SetAsideBefore take their answers from it. The writers that take an object
 * by reference fill in its time before the insert and its id after it.
 */
#include "store/errors/errors.h"
#include "store/sqlstore/agent.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Fail;
using base::Result;

// The time is set on the caller's object before the insert, so the object and the stored row
// agree. The id is set only once the insert has succeeded.
Result<> AgentSQLStore::SaveCompaction(const base::Context& ctx, model::Compaction& c) {
  c.CreatedAt = StoredNow(clock_);
  auto res = db_.Exec(ctx,
                      "INSERT INTO agent_compactions (session_id, through_seq, summary, vendor, model, created_by, "
                      "created_by_name, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      c.SessionID, c.ThroughSeq, c.Summary, TextOrNull(c.Vendor), TextOrNull(c.Model),
                      IDOrNull(c.CreatedBy), c.CreatedByName, c.CreatedAt);
  if (!res) return Fail(WrapWriteErr("save compaction", res.error()));
  c.ID = static_cast<int64_t>(res->last_insert_id);
  return {};
}

// One read of the conversation's row and its newest summary: what a
// transcript is shaped with besides its steps.
Result<store::TranscriptMarks> AgentSQLStore::Marks(const base::Context& ctx, int64_t session_id) {
  // Newest means the highest id, not the highest through_seq. The left join keeps the session's
  // row when there is no summary, so its set-aside mark is still returned.
  auto row = OneRow(ctx, db_, "transcript marks",
                    "SELECT s.set_aside_before_seq, c.id, c.through_seq, c.summary, c.vendor, c.model, c.created_by, "
                    "c.created_by_name, c.created_at FROM agent_sessions s LEFT JOIN agent_compactions c ON c.id = "
                    "(SELECT MAX(l.id) FROM agent_compactions l WHERE l.session_id = s.id) WHERE s.id = ?",
                    session_id);
  if (!row) return Fail(row.error());
  store::TranscriptMarks marks;
  // Every summary column is null when the join found nothing, so all of them are read as
  // optionals.
  std::optional<int64_t> id, through, created_by;
  std::optional<std::string> summary, vendor, model_name, created_by_name;
  std::optional<base::Time> created_at;
  auto r = row->Scan(marks.SetAsideBefore, id, through, summary, vendor, model_name, created_by, created_by_name,
                     created_at);
  if (!r) return Fail(Labeled("transcript marks", r.error()));
  // A null id means the session has no summary. The marks are returned with Latest unset, which is
  // a normal result and not an error.
  if (!id) return marks;
  model::Compaction& c = marks.Latest.emplace();
  c.ID = *id;
  // The select does not return the session id of the summary; the argument is the same value by
  // the subquery's condition.
  c.SessionID = session_id;
  c.ThroughSeq = through.value_or(0);
  c.Summary = summary.value_or("");
  c.Vendor = vendor.value_or("");
  c.Model = model_name.value_or("");
  c.CreatedBy = created_by.value_or(0);
  c.CreatedByName = created_by_name.value_or("");
  c.CreatedAt = created_at.value_or(base::Time{});
  return marks;
}

Result<model::Compaction> AgentSQLStore::LatestCompaction(const base::Context& ctx, int64_t session_id) {
  auto marks = Marks(ctx, session_id);
  if (!marks) return Fail(marks.error());
  // A missing summary is a success for Marks but ErrNotFound here.
  if (!marks->Latest) return Fail(store::ErrNotFound);
  return std::move(*marks->Latest);
}

// Does not look at the affected rows, so a session id without a row passes without an error.
Result<> AgentSQLStore::SetContextUse(const base::Context& ctx, int64_t session_id, const model::ContextUse& use) {
  auto res = db_.Exec(ctx,
                      "UPDATE agent_sessions SET context_model_id = ?, context_chars = ?, context_base_chars = ? "
                      "WHERE id = ?",
                      IDOrNull(use.ModelID), use.Chars, use.BaseChars, session_id);
  if (!res) return Fail(WrapWriteErr("set context use", res.error()));
  return {};
}

Result<model::ContextUse> AgentSQLStore::ContextUse(const base::Context& ctx, int64_t session_id) {
  model::ContextUse use;
  std::optional<int64_t> model_id;
  auto r =
      db_.QueryRow(ctx, "SELECT context_model_id, context_chars, context_base_chars FROM agent_sessions WHERE id = ?",
                   session_id)
          .Scan(model_id, use.Chars, use.BaseChars);
  if (!r) {
    if (base::Is(r.error(), store::sqldb::ErrNoRows)) return Fail(store::ErrNotFound);
    return Fail(Labeled("context use", r.error()));
  }
  // A null model id is returned as 0, the counterpart of IDOrNull in SetContextUse.
  use.ModelID = model_id.value_or(0);
  return use;
}

Result<int64_t> AgentSQLStore::SetAsideBefore(const base::Context& ctx, int64_t session_id) {
  auto marks = Marks(ctx, session_id);
  if (!marks) return Fail(marks.error());
  return marks->SetAsideBefore;
}

// Returns true only when the mark moved. With the mark at 40, a call with 55 moves it and returns
// true, while 40 or 30 changes nothing and returns false, as does an unknown session. The
// comparison is part of the update itself, so two calls at once cannot move the mark back.
Result<bool> AgentSQLStore::SetAsideTo(const base::Context& ctx, int64_t session_id, int64_t seq) {
  // Forward only: every rebuild of the conversation stays identical up to
  // the mark, which is what a vendor's prompt cache reuses.
  auto res =
      db_.Exec(ctx, "UPDATE agent_sessions SET set_aside_before_seq = ? WHERE id = ? AND set_aside_before_seq < ?", seq,
               session_id, seq);
  if (!res) return Fail(WrapWriteErr("set aside", res.error()));
  return res->rows_affected > 0;
}

// The twelve columns must stay in the order in which AppendModelCallArgs adds its values; a new
// column needs a change in both places and another placeholder.
const char kInsertModelCall[] =
    "INSERT INTO model_calls (workspace_id, session_id, model_id, input_tokens, output_tokens, duration_ms, status, "
    "error_text, created_at, input_chars, cache_read_tokens, cache_write_tokens) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Adds one row's values behind what args already holds. CreatedAt is taken as it stands, so the
// caller must have set it before.
void AppendModelCallArgs(store::sqldb::Args& args, const model::ModelCall& call) {
  store::sqldb::AppendArgs(args, call.WorkspaceID, call.SessionID, call.ModelID, call.InputTokens, call.OutputTokens,
                           call.DurationMS, call.Status, TextOrNull(call.ErrorText), call.CreatedAt, call.InputChars,
                           call.CacheReadTokens, call.CacheWriteTokens);
}

// The time has to be set before the arguments are collected, since AppendModelCallArgs reads it
// from the call.
Result<> AgentSQLStore::RecordModelCall(const base::Context& ctx, model::ModelCall& call) {
  call.CreatedAt = StoredNow(clock_);
  static const store::sqldb::Statement insert(kInsertModelCall);
  store::sqldb::Args args;
  AppendModelCallArgs(args, call);
  auto res = db_.ExecArgs(ctx, insert, args);
  if (!res) return Fail(WrapWriteErr("record model call", res.error()));
  call.ID = static_cast<int64_t>(res->last_insert_id);
  return {};
}

}  // namespace kuv::store::sqlstore
