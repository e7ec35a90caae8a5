#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "base/jsonenc.h"
#include "store/errors/errors.h"
#include "store/sqlstore/agent.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr int64_t kNoBound = std::numeric_limits<int32_t>::max();
constexpr int64_t kDefaultPageItems = 100;

// The attachment ids as a JSON array, or NULL for none (or when they
// cannot be encoded).
std::optional<std::string> AttachmentsJSON(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  try {
    return nlohmann::json(ids).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The ids back; anything but a JSON array of texts reads as none.
std::vector<std::string> AttachmentsOf(const std::optional<std::string>& column) {
  if (!column || column->empty()) return {};
  auto j = base::ParseJson(*column);
  if (!j || !j->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *j) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Arguments as the JSON column takes them. A model can stop mid-answer and
// leave its arguments cut short; such a text is kept as a JSON string so
// that the step, and the turn's transcript with it, is still stored.
std::optional<std::string> StorableArgs(const model::JsonText& args) {
  if (args.empty()) return std::nullopt;
  if (base::IsJson(args)) return args;
  return nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The start of a block that runs its writes in a transaction of its own,
// rolled back whole on any error, which the caller then receives.
constexpr char kInTransaction[] =
    "DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END;\n"
    "START TRANSACTION;\n";

// Takes the conversation's next transcript version into `written` (0 when
// there is no such conversation) and, with `seq`, its next step number into
// `step_seq` (-1 when there is none), in one write of the conversation's row
// that hands the version back through LAST_INSERT_ID and the number through
// the session variable @kuv_step_seq, so that neither is read again. The
// variable is read only when this write changed the row, so a value left by
// an earlier block is never taken. The row stays locked until the block
// commits, so versions become visible in the order they were taken. With
// `hold`, the number after the step's (or, without `seq`, the next one) is
// taken too, into `held`. Needs `conversation`, `written` (and `step_seq`,
// `held`) declared.
std::string TakeVersion(bool seq, bool hold = false) {
  std::string sql = "UPDATE agent_sessions SET transcript_version = LAST_INSERT_ID(transcript_version + 1)";
  if (seq) {
    sql += hold ? ", next_seq = (@kuv_step_seq := next_seq) + 2" : ", next_seq = (@kuv_step_seq := next_seq) + 1";
  } else if (hold) {
    sql += ", next_seq = (@kuv_held_seq := next_seq) + 1";
  }
  sql += " WHERE id = conversation;\nSET written = IF(ROW_COUNT() = 1, LAST_INSERT_ID(), 0);\n";
  if (seq) sql += "SET step_seq = IF(written > 0, @kuv_step_seq, -1);\n";
  if (hold) {
    sql += seq ? "SET held = IF(written > 0, step_seq + 1, -1);\n" : "SET held = IF(written > 0, @kuv_held_seq, -1);\n";
  }
  return sql;
}

// A call's insert: kInsertCall, the call's id (a placeholder or a
// variable), kInsertCallRest, then kUpsertCall or nothing. The arguments are
// those of CallArgs.
constexpr char kInsertCall[] =
    "INSERT INTO agent_tool_calls (step_id, session_id, workspace_id, tool_call_id, tool_name, friendly_name, "
    "service, args, result, status, error_text, duration_ms, execution_order, requested_approval, created_at, "
    "completed_at) VALUES (step_row, conversation, ?, ";
constexpr char kInsertCallRest[] = ", ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kUpsertCall[] =
    " ON DUPLICATE KEY UPDATE id = LAST_INSERT_ID(id), result = VALUES(result), status = VALUES(status), "
    "error_text = VALUES(error_text), duration_ms = VALUES(duration_ms), completed_at = VALUES(completed_at), "
    "requested_approval = requested_approval OR VALUES(requested_approval)";

// The arguments of a call's insert; the call's id among them when it is a
// placeholder.
void CallArgs(store::sqldb::Args& args, const model::ToolCall& c, bool with_id) {
  store::sqldb::AppendArgs(args, c.WorkspaceID);
  if (with_id) store::sqldb::AppendArgs(args, c.ToolCallID);
  store::sqldb::AppendArgs(args, c.ToolName, TextOrNull(c.FriendlyName), c.Service, StorableArgs(c.Args),
                           TextOrNull(c.Result), c.Status, TextOrNull(c.ErrorText), c.DurationMS, c.ExecutionOrder,
                           c.RequestedApproval, c.CreatedAt, c.CompletedAt);
}

constexpr char kStepList[] =
    "SELECT s.id, s.session_id, s.seq, s.kind, s.vendor, s.model, s.agent_key, s.parent_tool_call_id, "
    "s.delegation_id, s.runbook_run_id, s.runbook_step, s.is_partial, s.attachments, s.created_at, m.content, "
    "r.content, s.written_version";
constexpr char kNumbered[] = "WHERE s.session_id = ? AND s.seq >= ? AND s.seq < ? ORDER BY s.seq";
constexpr char kByNumber[] = "uniq_session_seq";

// The tables of a read of steps. `index`, when given, is the index of
// agent_steps the read goes along: four of them begin with session_id, and
// naming the one that serves spares the server weighing all four again at
// every run.
std::string StepTables(std::string_view index) {
  std::string tables = " FROM agent_steps s ";
  if (!index.empty()) tables += fmt::format("FORCE INDEX ({}) ", index);
  return tables + "LEFT JOIN agent_messages m ON m.step_id = s.id LEFT JOIN agent_reasoning r ON r.step_id = s.id ";
}

// A read of steps, with `where` after the tables.
std::string StepQuery(std::string_view where, std::string_view index = {}) {
  return std::string(kStepList) + StepTables(index) + std::string(where);
}

// The conversation's steps numbered from ? up to, not including, ?.
const store::sqldb::Statement& AllSteps() {
  static const store::sqldb::Statement all_steps(StepQuery(kNumbered, kByNumber));
  return all_steps;
}

// As StepQuery, each row ending in the id of the conversation's last step
// that made a tool call (NULL for none), read in the same snapshot. Its
// arguments: the conversation, then those of `where`.
std::string StepQueryWithLastCall(std::string_view where, std::string_view index) {
  return std::string(kStepList) + ", (SELECT MAX(k.step_id) FROM agent_tool_calls k WHERE k.session_id = ?)" +
         StepTables(index) + std::string(where);
}

// AllSteps with the last call.
const store::sqldb::Statement& AllStepsWithLastCall() {
  static const store::sqldb::Statement all_steps(StepQueryWithLastCall(kNumbered, kByNumber));
  return all_steps;
}

// As StepQueryWithLastCall, each row ending also in the conversation's
// set-aside mark and the id of its newest summary. Its arguments: the
// conversation three times, then those of `where`.
std::string StepQueryWithMarks(std::string_view where, std::string_view index) {
  return std::string(kStepList) +
         ", (SELECT MAX(k.step_id) FROM agent_tool_calls k WHERE k.session_id = ?), "
         "(SELECT a.set_aside_before_seq FROM agent_sessions a WHERE a.id = ?), "
         "(SELECT MAX(l.id) FROM agent_compactions l WHERE l.session_id = ?)" +
         StepTables(index) + std::string(where);
}

// The columns of a step row with the last call, before those of the marks.
constexpr size_t kStepWithLastCallColumns = 18;

constexpr char kCallColumns[] =
    "SELECT c.id, c.step_id, c.session_id, c.workspace_id, c.tool_call_id, c.tool_name, c.friendly_name, c.service, "
    "c.args, c.result, c.status, c.error_text, c.duration_ms, c.execution_order, c.requested_approval, c.created_at, "
    "c.completed_at FROM agent_tool_calls c ";

// The step of a row of kStepList and the version that last wrote it; with
// `last_call`, the row ends in the column of AllStepsWithLastCall, read
// into it.
Result<model::AgentStep> ScanStep(const store::sqldb::Row& row, int64_t& written, std::optional<int64_t>* last_call) {
  model::AgentStep s;
  std::optional<std::string> vendor, model_name, agent_key, parent, attachments, text, reasoning;
  std::optional<int64_t> delegation, run, run_step;
  auto r = last_call != nullptr
               ? row.Scan(s.ID, s.SessionID, s.Seq, s.Kind, vendor, model_name, agent_key, parent, delegation, run,
                          run_step, s.Partial, attachments, s.CreatedAt, text, reasoning, written, *last_call)
               : row.Scan(s.ID, s.SessionID, s.Seq, s.Kind, vendor, model_name, agent_key, parent, delegation, run,
                          run_step, s.Partial, attachments, s.CreatedAt, text, reasoning, written);
  if (!r) return Fail(Labeled("scan step", r.error()));
  s.Vendor = vendor.value_or("");
  s.Model = model_name.value_or("");
  s.AgentKey = agent_key.value_or("");
  s.ParentToolCallID = parent.value_or("");
  s.DelegationID = delegation.value_or(0);
  s.RunbookRunID = run.value_or(0);
  s.RunbookStep = run_step.value_or(0);
  s.Attachments = AttachmentsOf(attachments);
  s.Text = text.value_or("");
  s.Reasoning = reasoning.value_or("");
  return s;
}

Result<model::ToolCall> ScanCall(const store::sqldb::Row& row) {
  model::ToolCall c;
  std::optional<std::string> friendly, args, result, error_text;
  std::optional<int64_t> duration;
  auto r =
      row.Scan(c.ID, c.StepID, c.SessionID, c.WorkspaceID, c.ToolCallID, c.ToolName, friendly, c.Service, args, result,
               c.Status, error_text, duration, c.ExecutionOrder, c.RequestedApproval, c.CreatedAt, c.CompletedAt);
  if (!r) return Fail(Labeled("scan tool call", r.error()));
  c.FriendlyName = friendly.value_or("");
  c.Args = args.value_or("");
  c.Result = result.value_or("");
  c.ErrorText = error_text.value_or("");
  c.DurationMS = duration.value_or(0);
  return c;
}

}  // namespace

// A step is written by one statement: a block that runs the step's writes
// in a transaction of its own (rolled back whole on any error), so it is
// stored with its text, reasoning and calls or not at all, in one round trip
// and without a START/COMMIT pair. When it takes the step's number, the
// counter is advanced inside the same transaction: the counter's row lock
// serves concurrent writers one after another, and a step that fails gives
// its number back with the rest. Its one row: the step's id, its number,
// then each call's id.
//
// Each call is inserted, or, when the conversation already holds its vendor
// id, only its outcome is updated; the approval flag is never cleared. The
// records of the model calls that gave the step follow, and their ids end
// the row.
//
// An answer's call is inserted under its id unless that id is held by
// another step: the insert that meets the conversation's unique key takes
// the next name instead ("<id>-<seq>", then "<id>-<seq>-2", ...), in the
// same transaction, so that two writers given one id at the same instant
// each keep a call of their own. The row then ends in the names taken.
//
// What `also` asks rides on the same block: the next number taken with the
// step's own in the conversation's row (its value ends the row), and the
// context's use and the turn's end written there after the step's rows, so
// that the end's count of messages includes the step's.
Result<> AgentSQLStore::WriteStep(const base::Context& ctx, model::AgentStep& step, bool take_seq,
                                  std::span<model::ModelCall> calls, bool answer, store::AnswerWrite* also) {
  const bool hold = also != nullptr && also->HoldNext;
  const model::ContextUse* use = also != nullptr ? also->Use : nullptr;
  const bool finish = also != nullptr && !also->Finish.empty();
  const base::Time saved = StoredNow(clock_);
  if (step.CreatedAt == base::Time{}) step.CreatedAt = saved;
  step.CreatedAt = base::TruncateToMillis(step.CreatedAt);
  std::optional<int64_t> run_step;
  if (step.RunbookRunID != 0) run_step = step.RunbookStep;

  std::string sql =
      "BEGIN NOT ATOMIC\nDECLARE conversation BIGINT DEFAULT ?;\nDECLARE step_seq INT DEFAULT ?;\n"
      "DECLARE written BIGINT;\nDECLARE step_row BIGINT;\n";
  if (hold) sql += "DECLARE held INT DEFAULT -1;\n";
  for (size_t i = 0; i < step.ToolCalls.size(); ++i) {
    sql += fmt::format("DECLARE call_{} BIGINT;\n", i);
    if (answer) sql += fmt::format("DECLARE name_{} VARCHAR(64);\n", i);
  }
  for (size_t i = 0; i < calls.size(); ++i) sql += fmt::format("DECLARE model_call_{} BIGINT;\n", i);
  sql += kInTransaction;
  // No row for the conversation leaves a number no step may take, and the
  // step's insert fails on its missing conversation.
  sql += TakeVersion(take_seq, hold);
  store::sqldb::Args args = store::sqldb::MakeArgs(step.SessionID, step.Seq);
  sql +=
      "INSERT INTO agent_steps (session_id, seq, kind, vendor, model, agent_key, parent_tool_call_id, "
      "delegation_id, runbook_run_id, runbook_step, is_partial, attachments, created_at, updated_at, "
      "written_version) VALUES (conversation, step_seq, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, written) "
      "ON DUPLICATE KEY UPDATE kind = VALUES(kind), vendor = VALUES(vendor), model = VALUES(model), "
      "agent_key = VALUES(agent_key), parent_tool_call_id = VALUES(parent_tool_call_id), "
      "delegation_id = VALUES(delegation_id), runbook_run_id = VALUES(runbook_run_id), "
      "runbook_step = VALUES(runbook_step), is_partial = VALUES(is_partial), attachments = VALUES(attachments), "
      "updated_at = VALUES(updated_at), written_version = VALUES(written_version), id = LAST_INSERT_ID(id);\n"
      "SET step_row = LAST_INSERT_ID();\n";
  store::sqldb::AppendArgs(args, step.Kind, TextOrNull(step.Vendor), TextOrNull(step.Model), TextOrNull(step.AgentKey),
                           TextOrNull(step.ParentToolCallID), IDOrNull(step.DelegationID), IDOrNull(step.RunbookRunID),
                           run_step, step.Partial, AttachmentsJSON(step.Attachments), step.CreatedAt, saved);

  // A blank text (models often send two line breaks before a tool call)
  // writes nothing and leaves what an earlier save of the step wrote.
  if (step.HasText()) {
    sql +=
        "INSERT INTO agent_messages (step_id, session_id, role, content, created_at) "
        "VALUES (step_row, conversation, ?, ?, ?) ON DUPLICATE KEY UPDATE content = VALUES(content);\n";
    store::sqldb::AppendArgs(args, step.Kind == "user" ? "user" : "assistant", step.Text, step.CreatedAt);
  }
  if (!step.Reasoning.empty()) {
    sql +=
        "INSERT INTO agent_reasoning (step_id, content, vendor, model, created_at) "
        "VALUES (step_row, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE content = VALUES(content);\n";
    store::sqldb::AppendArgs(args, step.Reasoning, TextOrNull(step.Vendor), TextOrNull(step.Model), step.CreatedAt);
  }
  for (size_t i = 0; i < step.ToolCalls.size(); ++i) {
    model::ToolCall& c = step.ToolCalls[i];
    c.SessionID = step.SessionID;
    if (c.ExecutionOrder == 0) c.ExecutionOrder = static_cast<int64_t>(i);
    if (c.CreatedAt == base::Time{}) c.CreatedAt = step.CreatedAt;
    if (!answer) {
      sql += fmt::format("{}?{}{};\nSET call_{} = LAST_INSERT_ID();\n", kInsertCall, kInsertCallRest, kUpsertCall, i);
      CallArgs(args, c, true);
      continue;
    }
    // The same step's own row (a repeated write) is updated as any step's
    // call is; a row of another step is left alone and the next name tried.
    // The plain insert comes first and the own row is looked for only when
    // it meets a held id: a look in a transaction takes shared locks on the
    // index's gaps, and two answers of new conversations, whose calls go to
    // the index's end, would each hold the gap the other inserts into.
    sql += fmt::format(
        "SET name_{0} = ?;\n"
        "BEGIN\nDECLARE clash BOOL DEFAULT TRUE;\nDECLARE tries INT DEFAULT 0;\n"
        "DECLARE CONTINUE HANDLER FOR 1062 SET clash = TRUE;\n"
        "WHILE clash DO\nSET clash = FALSE;\n{1}name_{0}{2};\n"
        "IF clash THEN\nIF EXISTS (SELECT 1 FROM agent_tool_calls WHERE session_id = conversation AND tool_call_id = "
        "name_{0} AND step_id = step_row) THEN\nSET clash = FALSE;\n{1}name_{0}{2}{3};\nEND IF;\nEND IF;\n"
        "IF clash THEN\nSET tries = tries + 1;\n"
        "IF tries = 8 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no free id for the tool call'; END IF;\n"
        "SET name_{0} = IF(tries = 1, CONCAT(?, '-', step_seq), CONCAT(?, '-', step_seq, '-', tries));\n"
        "END IF;\nEND WHILE;\nEND;\n"
        "SET call_{0} = LAST_INSERT_ID();\n",
        i, kInsertCall, kInsertCallRest, kUpsertCall);
    store::sqldb::AppendArgs(args, c.ToolCallID);
    CallArgs(args, c, false);
    CallArgs(args, c, false);
    store::sqldb::AppendArgs(args, c.ToolCallID, c.ToolCallID);
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    model::ModelCall& m = calls[i];
    m.CreatedAt = saved;
    sql += kInsertModelCall;
    sql += fmt::format(";\nSET model_call_{} = LAST_INSERT_ID();\n", i);
    AppendModelCallArgs(args, m);
  }
  // Written last: the context's model is read here, where the model calls
  // have locked its row already, not while the step's rows are written.
  if (finish || use != nullptr) {
    sql += "UPDATE agent_sessions SET ";
    if (finish) {
      sql += std::string("status = ?, completed_at = ?, ") + kTouched;
      std::optional<base::Time> completed;
      if (FinalStatus(also->Finish)) completed = saved;
      store::sqldb::AppendArgs(args, also->Finish, completed, saved, step.SessionID);
    }
    if (use != nullptr) {
      sql += std::string(finish ? ", " : "") + kContextUsed;
      AppendContextUse(args, *use);
    }
    sql += " WHERE id = conversation;\n";
  }
  sql += "COMMIT;\nSELECT step_row, step_seq";
  for (size_t i = 0; i < step.ToolCalls.size(); ++i) sql += fmt::format(", call_{}", i);
  for (size_t i = 0; i < calls.size(); ++i) sql += fmt::format(", model_call_{}", i);
  if (answer) {
    for (size_t i = 0; i < step.ToolCalls.size(); ++i) sql += fmt::format(", name_{}", i);
  }
  if (hold) sql += ", held";
  sql += ";\nEND";

  auto rows = db_.QueryArgs(ctx, store::sqldb::Statement(std::move(sql)), args);
  if (!rows) return Fail(WrapWriteErr("save step", rows.error()));
  const size_t names = answer ? step.ToolCalls.size() : 0;
  if (rows->Size() != 1 || (*rows)[0].Size() != step.ToolCalls.size() + calls.size() + names + 2 + (hold ? 1 : 0)) {
    return Fail(Errorf("save step: the write did not report its ids"));
  }
  const store::sqldb::Row& row = (*rows)[0];
  auto id = row.Get<int64_t>(0);
  auto seq = row.Get<int64_t>(1);
  if (!id || !seq) return Fail(Labeled("save step", !id ? id.error() : seq.error()));
  step.ID = *id;
  step.Seq = *seq;
  for (size_t i = 0; i < step.ToolCalls.size(); ++i) {
    model::ToolCall& c = step.ToolCalls[i];
    c.StepID = step.ID;
    if (c.ID != 0) continue;
    auto call = row.Get<int64_t>(i + 2);
    if (!call) return Fail(Labeled("save step", call.error()));
    c.ID = *call;
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    auto call = row.Get<int64_t>(step.ToolCalls.size() + 2 + i);
    if (!call) return Fail(Labeled("save step", call.error()));
    calls[i].ID = *call;
  }
  for (size_t i = 0; i < names; ++i) {
    auto name = row.Get<std::string>(step.ToolCalls.size() + calls.size() + 2 + i);
    if (!name) return Fail(Labeled("save step", name.error()));
    step.ToolCalls[i].ToolCallID = *name;
  }
  if (hold) {
    auto held = row.Get<int64_t>(row.Size() - 1);
    if (!held) return Fail(Labeled("save step", held.error()));
    also->Held = *held;
  }
  return {};
}

Result<> AgentSQLStore::SaveStep(const base::Context& ctx, model::AgentStep& step) {
  return WriteStep(ctx, step, false);
}

Result<> AgentSQLStore::SaveStep(const base::Context& ctx, model::AgentStep& step, std::span<model::ModelCall> calls) {
  return WriteStep(ctx, step, false, calls);
}

Result<> AgentSQLStore::SaveAnswer(const base::Context& ctx, model::AgentStep& step, std::span<model::ModelCall> calls,
                                   store::AnswerWrite* also) {
  if (also != nullptr) also->Held = -1;
  return WriteStep(ctx, step, false, calls, true, also);
}

Result<> AgentSQLStore::AddStep(const base::Context& ctx, model::AgentStep& step, int64_t* held) {
  if (held == nullptr) return WriteStep(ctx, step, true);
  store::AnswerWrite also{.HoldNext = true};
  auto r = WriteStep(ctx, step, true, {}, false, &also);
  *held = also.Held;
  return r;
}

// One block writes the call's outcome, found by conversation and vendor id,
// and marks its step with a new transcript version, so that readers holding
// the transcript read the step again. The row exists, so only the outcome
// changes, and the record needs no columns of the first write. The write
// itself hands back the row's id and step through session variables
// (cleared first, so a call not found leaves them NULL) rather than a
// locking read before it.
Result<> AgentSQLStore::ResolveToolCall(const base::Context& ctx, model::ToolCall& call) {
  static const store::sqldb::Statement sql(
      std::string("BEGIN NOT ATOMIC\nDECLARE conversation BIGINT DEFAULT ?;\nDECLARE written BIGINT;\n") +
      kInTransaction + TakeVersion(false) +
      "SET @kuv_call_row = NULL, @kuv_call_step = NULL;\n"
      "UPDATE agent_tool_calls SET result = ?, status = ?, error_text = ?, duration_ms = ?, completed_at = ?, "
      "requested_approval = requested_approval OR ?, id = (@kuv_call_row := id), "
      "step_id = (@kuv_call_step := step_id) WHERE session_id = conversation AND tool_call_id = ?;\n"
      "UPDATE agent_steps SET written_version = written WHERE id = @kuv_call_step;\n"
      "COMMIT;\nSELECT @kuv_call_row, @kuv_call_step;\nEND");
  auto rows = db_.Query(ctx, sql, call.SessionID, TextOrNull(call.Result), call.Status, TextOrNull(call.ErrorText),
                        call.DurationMS, call.CompletedAt, call.RequestedApproval, call.ToolCallID);
  if (!rows) return Fail(WrapWriteErr("save tool call", rows.error()));
  if (rows->Size() != 1 || (*rows)[0].IsNull(0)) return Fail(Labeled("resolve tool call", store::ErrNotFound));
  int64_t id = 0, step_id = 0;
  if (auto r = (*rows)[0].Scan(id, step_id); !r) return Fail(Labeled("resolve tool call", r.error()));
  if (call.ID == 0) call.ID = id;
  if (call.StepID == 0) call.StepID = step_id;
  return {};
}

Result<bool> AgentSQLStore::HoldsToolCall(const base::Context& ctx, int64_t session_id,
                                          const std::string& tool_call_id) {
  static const store::sqldb::Statement sql(
      "SELECT COUNT(*) FROM agent_tool_calls WHERE session_id = ? AND tool_call_id = ?");
  int64_t n = 0;
  if (auto r = db_.QueryRow(ctx, sql, session_id, tool_call_id).Scan(n); !r) {
    return Fail(Labeled("look up tool call", r.error()));
  }
  return n > 0;
}

// Their steps are marked with their conversations' new transcript versions
// in the same transaction.
namespace {

// The running calls a recovery marks; `{}` is the condition on their
// conversation.
std::string MarkToolCalls(std::string_view of_session) {
  const std::string running = fmt::format("status = 'running' AND {}", of_session);
  return std::string("BEGIN NOT ATOMIC\nDECLARE marked BIGINT;\n") + kInTransaction +
         "UPDATE agent_sessions SET transcript_version = transcript_version + 1 "
         "WHERE id IN (SELECT session_id FROM agent_tool_calls WHERE " +
         running +
         ");\n"
         "UPDATE agent_steps st JOIN agent_sessions s ON s.id = st.session_id "
         "SET st.written_version = s.transcript_version "
         "WHERE st.id IN (SELECT step_id FROM agent_tool_calls WHERE " +
         running +
         ");\n"
         "UPDATE agent_tool_calls SET status = 'failed', "
         "error_text = 'the service was interrupted before it could finish', completed_at = ? "
         "WHERE " +
         running + ";\nSET marked = ROW_COUNT();\nCOMMIT;\nSELECT marked;\nEND";
}

// A conversation where a live process drives a run or a background agent,
// or a fleet member is out on a worker (the job store recovers those).
constexpr char kDrivenElsewhere[] =
    "session_id NOT IN (SELECT session_id FROM agent_runs WHERE status = 'running' AND owner IN "
    "(SELECT id FROM process_leases WHERE taken_over_by IS NULL)) AND session_id NOT IN "
    "(SELECT session_id FROM agent_delegations WHERE status = 'running' AND (fleet_id IS NOT NULL OR owner IN "
    "(SELECT id FROM process_leases WHERE taken_over_by IS NULL)))";

}  // namespace

Result<int64_t> AgentSQLStore::MarkToolCallsInterrupted(const base::Context& ctx, const std::string& recovering) {
  static const store::sqldb::Statement every(MarkToolCalls("TRUE"));
  static const store::sqldb::Statement orphaned(MarkToolCalls(kDrivenElsewhere));
  auto rows = db_.Query(ctx, recovering.empty() ? every : orphaned, StoredNow(clock_));
  if (!rows) return Fail(Labeled("mark interrupted tool calls", rows.error()));
  if (rows->Size() != 1) return Fail(Errorf("mark interrupted tool calls: the write did not report its count"));
  auto marked = (*rows)[0].Get<int64_t>(0);
  if (!marked) return Fail(Labeled("mark interrupted tool calls", marked.error()));
  return *marked;
}

Result<model::ToolCall> AgentSQLStore::ToolCall(const base::Context& ctx, int64_t workspace_id,
                                                int64_t tool_call_row_id) {
  auto row = OneRow(ctx, db_, "read tool call",
                    "SELECT id, step_id, session_id, workspace_id, tool_call_id, tool_name, friendly_name, "
                    "service, args, result, status, error_text, duration_ms, execution_order, "
                    "requested_approval FROM agent_tool_calls WHERE id = ? AND workspace_id = ?",
                    tool_call_row_id, workspace_id);
  if (!row) return Fail(row.error());
  model::ToolCall c;
  std::optional<std::string> friendly, args, result, error_text;
  std::optional<int64_t> duration;
  auto r = row->Scan(c.ID, c.StepID, c.SessionID, c.WorkspaceID, c.ToolCallID, c.ToolName, friendly, c.Service, args,
                     result, c.Status, error_text, duration, c.ExecutionOrder, c.RequestedApproval);
  if (!r) return Fail(Labeled("read tool call", r.error()));
  c.FriendlyName = friendly.value_or("");
  c.Args = args.value_or("");
  c.Result = result.value_or("");
  c.ErrorText = error_text.value_or("");
  c.DurationMS = duration.value_or(0);
  return c;
}

Result<std::vector<model::AgentStep>> AgentSQLStore::ReadSteps(const base::Context& ctx, int64_t session_id,
                                                               const store::sqldb::Statement& step_sql,
                                                               const store::sqldb::Args& step_args, int64_t* newest,
                                                               bool with_last_call, MarkColumns* marks) {
  auto rows = db_.QueryArgs(ctx, step_sql, step_args);
  if (!rows) return Fail(Labeled("load transcript", rows.error()));
  std::vector<model::AgentStep> steps;
  steps.reserve(rows->Size());
  std::map<int64_t, size_t> index;
  std::optional<int64_t> last_call;
  if (marks != nullptr && !rows->Empty()) {
    const store::sqldb::Row& first = (*rows)[0];
    std::optional<int64_t> set_aside;
    auto r =
        first.Part(kStepWithLastCallColumns, first.Size() - kStepWithLastCallColumns).Scan(set_aside, marks->Latest);
    if (!r) return Fail(Labeled("transcript marks", r.error()));
    // No row for the conversation: Marks says so as it always has.
    marks->Read = set_aside.has_value();
    marks->SetAsideBefore = set_aside.value_or(0);
  }
  for (const store::sqldb::Row& row : *rows) {
    int64_t written = 0;
    auto s = marks != nullptr ? ScanStep(row.Part(0, kStepWithLastCallColumns), written, &last_call)
                              : ScanStep(row, written, with_last_call ? &last_call : nullptr);
    if (!s) return Fail(s.error());
    if (newest != nullptr) *newest = std::max(*newest, written);
    index[s->ID] = steps.size();
    steps.push_back(std::move(*s));
  }
  if (steps.empty()) return steps;
  int64_t last = index.rbegin()->first;
  if (with_last_call) {
    // No step read made a call (a new conversation holds what the person
    // said; a later turn's read brings their new message): no second
    // statement.
    if (!last_call || *last_call < index.begin()->first) return steps;
    last = std::min(last, *last_call);
  }

  // The calls of the conversation whose step ids lie between the first and
  // the last step read, along the index (session_id, step_id,
  // execution_order) in the order the steps want them: no sorting, however
  // long the conversation. Calls of steps in that span that were not read
  // (another agent's) are dropped.
  static const store::sqldb::Statement call_sql(std::string(kCallColumns) +
                                                "FORCE INDEX (idx_session_step_order) "
                                                "WHERE c.session_id = ? AND c.step_id BETWEEN ? AND ? "
                                                "ORDER BY c.session_id, c.step_id, c.execution_order, c.id");
  auto calls = db_.Query(ctx, call_sql, session_id, index.begin()->first, last);
  if (!calls) return Fail(Labeled("load tool calls", calls.error()));
  for (const store::sqldb::Row& row : *calls) {
    auto c = ScanCall(row);
    if (!c) return Fail(c.error());
    auto it = index.find(c->StepID);
    if (it == index.end()) continue;
    steps[it->second].ToolCalls.push_back(std::move(*c));
  }
  return steps;
}

Result<std::vector<model::AgentStep>> AgentSQLStore::StepRange(const base::Context& ctx, int64_t session_id,
                                                               int64_t from, int64_t to, bool own_timeline_only) {
  static const store::sqldb::Statement own_steps(StepQuery(
      "WHERE s.session_id = ? AND s.seq >= ? AND s.seq < ? AND s.agent_key IS NULL ORDER BY s.seq", kByNumber));
  return ReadSteps(ctx, session_id, own_timeline_only ? own_steps : AllSteps(),
                   store::sqldb::MakeArgs(session_id, from, to));
}

// The transcript read last is held with the version it was read at; the
// next read fetches only the steps marked with a later version (every write
// marks what it wrote, under the conversation's row lock, so versions show
// in the order they were taken) and puts them in place of, or beside, the
// steps held. Steps are never removed from a conversation but with it, and
// a conversation's step numbers are unique: a step is found by its number.
Result<std::shared_ptr<const store::TranscriptRead>> AgentSQLStore::SharedTranscript(const base::Context& ctx,
                                                                                     int64_t session_id,
                                                                                     store::TranscriptMarks* marks) {
  static const store::sqldb::Statement changed_sql(
      StepQueryWithLastCall("WHERE s.session_id = ? AND s.written_version > ? ORDER BY s.seq", "idx_session_written"));
  static const store::sqldb::Statement changed_marks_sql(
      StepQueryWithMarks("WHERE s.session_id = ? AND s.written_version > ? ORDER BY s.seq", "idx_session_written"));
  static const store::sqldb::Statement all_marks_sql(StepQueryWithMarks(kNumbered, kByNumber));
  // The marks come with the steps when a step is read and the conversation
  // has no summary (whose text the rows do not carry); else Marks reads them.
  MarkColumns columns;
  auto with_marks = [&](Result<std::shared_ptr<const store::TranscriptRead>> read)
      -> Result<std::shared_ptr<const store::TranscriptRead>> {
    if (!read || marks == nullptr) return read;
    if (columns.Read && !columns.Latest) {
      *marks = store::TranscriptMarks{.SetAsideBefore = columns.SetAsideBefore};
      return read;
    }
    auto found = Marks(ctx, session_id);
    if (!found) return Fail(found.error());
    *marks = std::move(*found);
    return read;
  };
  std::shared_ptr<const HeldTranscript> held = held_.Find(session_id);
  if (!held) {
    int64_t newest = 0;
    auto all = marks != nullptr
                   ? ReadSteps(ctx, session_id, all_marks_sql,
                               store::sqldb::MakeArgs(session_id, session_id, session_id, session_id, 0, kNoBound),
                               &newest, true, &columns)
                   : ReadSteps(ctx, session_id, AllStepsWithLastCall(),
                               store::sqldb::MakeArgs(session_id, session_id, 0, kNoBound), &newest, true);
    if (!all) return Fail(all.error());
    HeldSteps kept;
    kept.reserve(all->size());
    for (model::AgentStep& s : *all) kept.push_back(std::make_shared<const model::AgentStep>(std::move(s)));
    return with_marks(held_.Keep(session_id, newest, std::move(kept)));
  }
  int64_t newest = held->Version;
  auto changed = marks != nullptr
                     ? ReadSteps(ctx, session_id, changed_marks_sql,
                                 store::sqldb::MakeArgs(session_id, session_id, session_id, session_id, held->Version),
                                 &newest, true, &columns)
                     : ReadSteps(ctx, session_id, changed_sql,
                                 store::sqldb::MakeArgs(session_id, session_id, held->Version), &newest, true);
  if (!changed) return Fail(changed.error());
  if (changed->empty()) {
    // Nothing written since, or the conversation was deleted elsewhere.
    int64_t found = 0;
    auto exists = db_.QueryRow(ctx, "SELECT COUNT(*) FROM agent_sessions WHERE id = ?", session_id).Scan(found);
    if (!exists) return Fail(Labeled("load transcript", exists.error()));
    if (found == 0) {
      held_.Forget(session_id);
      return with_marks(std::make_shared<const HeldTranscript>());
    }
    return with_marks(held);
  }

  HeldSteps steps = held->Steps;
  for (model::AgentStep& s : *changed) {
    auto at = std::lower_bound(steps.begin(), steps.end(), s.Seq,
                               [](const auto& step, int64_t seq) { return step->Seq < seq; });
    auto fresh = std::make_shared<const model::AgentStep>(std::move(s));
    if (at != steps.end() && (*at)->Seq == fresh->Seq) {
      *at = std::move(fresh);
    } else {
      steps.insert(at, std::move(fresh));
    }
  }
  return with_marks(held_.Keep(session_id, newest, std::move(steps), held));
}

Result<std::vector<model::AgentStep>> AgentSQLStore::Transcript(const base::Context& ctx, int64_t session_id) {
  auto read = SharedTranscript(ctx, session_id);
  if (!read) return Fail(read.error());
  std::vector<model::AgentStep> steps;
  steps.reserve((*read)->Steps.size());
  for (const auto& s : (*read)->Steps) steps.push_back(*s);
  return steps;
}

Result<store::TranscriptPageResult> AgentSQLStore::TranscriptPage(const base::Context& ctx, int64_t session_id,
                                                                  int64_t before, int64_t limit) {
  if (before <= 0) before = kNoBound;
  if (limit <= 0) limit = kDefaultPageItems;

  // Size the page from the step numbers and two counts per step, newest
  // first, before any text is read. Steps without text or calls count
  // nothing, so when a whole batch fits the next older batch is sized too,
  // rather than stopping short of older steps that exist.
  std::optional<int64_t> first;
  bool more = false;
  int64_t total = 0;
  int64_t cursor = before;
  for (bool walking = true; walking;) {
    auto rows = db_.Query(ctx,
                          "SELECT s.seq, (SELECT COUNT(*) FROM agent_messages m WHERE m.step_id = s.id), "
                          "(SELECT COUNT(*) FROM agent_tool_calls c WHERE c.step_id = s.id) FROM agent_steps s "
                          "WHERE s.session_id = ? AND s.agent_key IS NULL AND s.seq < ? ORDER BY s.seq DESC LIMIT ?",
                          session_id, cursor, limit + 1);
    if (!rows) return Fail(Labeled("size the transcript", rows.error()));
    for (const store::sqldb::Row& row : *rows) {
      int64_t seq = 0, texts = 0, calls = 0;
      if (auto r = row.Scan(seq, texts, calls); !r) return Fail(Labeled("scan a step's size", r.error()));
      int64_t items = texts + calls;
      if (total > 0 && total + items > limit) {
        more = true;
        walking = false;
        break;
      }
      total += items;
      first = seq;
      cursor = seq;
    }
    if (walking && static_cast<int64_t>(rows->Size()) < limit + 1) walking = false;
  }

  store::TranscriptPageResult page;
  if (!first) return page;
  auto steps = StepRange(ctx, session_id, *first, before, true);
  if (!steps) return Fail(steps.error());
  page.Steps = std::move(*steps);
  page.More = more;
  return page;
}

Result<model::AgentStep> AgentSQLStore::Step(const base::Context& ctx, int64_t session_id, int64_t step_id) {
  static const store::sqldb::Statement step_sql(StepQuery("WHERE s.session_id = ? AND s.id = ?"));
  auto steps = ReadSteps(ctx, session_id, step_sql, store::sqldb::MakeArgs(session_id, step_id));
  if (!steps) return Fail(steps.error());
  if (steps->empty()) return Fail(store::ErrNotFound);
  return std::move(steps->front());
}

Result<std::vector<model::AgentStep>> AgentSQLStore::DelegationSteps(const base::Context& ctx, int64_t session_id,
                                                                     int64_t delegation_id) {
  static const store::sqldb::Statement step_sql(
      StepQuery("WHERE s.session_id = ? AND s.delegation_id = ? ORDER BY s.seq"));
  return ReadSteps(ctx, session_id, step_sql, store::sqldb::MakeArgs(session_id, delegation_id));
}

}  // namespace kuv::store::sqlstore
