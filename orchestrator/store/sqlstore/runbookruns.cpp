/*
 * Stores the runs of a runbook as single table rows, with the plan, the inputs and the step states
 * held as JSON text in columns. CreateRun encodes all three, while SaveRun rewrites just the
 * steps, the status, the current step number and the times, so plan and inputs stay as they were
 * at creation. Reads share one column list and pass through ScanRun, which decodes the JSON and
 * fails on a row it cannot decode. InterruptRuns combines both directions: it loads running rows,
 * turns them to waiting and saves them one by one.
 */
#include "model/ids.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/runbooks.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// The column order must match the argument order of row.Scan in ScanRun, which reads by position.
// The trailing space lets callers append their WHERE clause directly.
constexpr char kRunSelect[] =
    "SELECT id, uid, workspace_id, session_id, user_id, runbook_id, name, plan, inputs, steps, status, step, "
    "created_at, updated_at, completed_at FROM runbook_runs ";

// A waiting run has not ended: SaveRun uses this to decide whether a completion time is kept or
// cleared.
bool Ended(std::string_view status) { return status == "completed" || status == "failed" || status == "stopped"; }

// An absent list is the JSON null, never the database's NULL.
Result<std::string> StepsJSON(const std::vector<model::RunStep>& steps) {
  if (steps.empty()) return std::string("null");
  return EncodeList(steps);
}

struct RunColumns {
  std::string plan, inputs, steps;
};

// Encodes the columns written at creation. Empty inputs become the JSON text null, which ScanRun
// reads back as an empty map.
Result<RunColumns> RunJSON(const model::RunbookRun& run) {
  RunColumns c;
  auto plan = base::EncodeJson(model::ToJson(run.Plan));
  if (!plan) return Fail(plan.error());
  c.plan = std::move(*plan);
  if (run.Inputs.empty()) {
    c.inputs = "null";
  } else {
    base::Json obj = base::Json::object();
    for (const auto& [k, v] : run.Inputs) obj[k] = v;
    auto inputs = base::EncodeJson(obj);
    if (!inputs) return Fail(inputs.error());
    c.inputs = std::move(*inputs);
  }
  auto steps = StepsJSON(run.Steps);
  if (!steps) return Fail(steps.error());
  c.steps = std::move(*steps);
  return c;
}

Result<model::RunbookRun> ScanRun(const store::sqldb::Row& row) {
  model::RunbookRun run;
  std::string plan;
  std::optional<std::string> inputs, steps;
  // The plan is scanned into a plain string because each run carries one, while inputs and steps
  // may be NULL in the database.
  if (auto r = row.Scan(run.ID, run.UID, run.WorkspaceID, run.SessionID, run.UserID, run.RunbookID, run.Name, plan,
                        inputs, steps, run.Status, run.Step, run.CreatedAt, run.UpdatedAt, run.CompletedAt);
      !r) {
    return Fail(Labeled("scan runbook run", r.error()));
  }
  auto decoded = model::ParseJson<model::Runbook>(plan);
  if (!decoded) return Fail(Errorf("decode runbook run {} plan: {}", run.ID, decoded.error()));
  run.Plan = std::move(*decoded);
  // NULL, an empty text and the JSON null leave Inputs empty. An object is accepted only if each
  // value is a string, so {"count": 3} fails the read while {"count": "3"} passes.
  if (inputs && !inputs->empty()) {
    auto j = model::ParseJsonText(*inputs);
    if (!j) return Fail(Errorf("decode runbook run {} inputs: {}", run.ID, j.error()));
    if (j->is_object()) {
      for (const auto& [k, v] : j->items()) {
        if (!v.is_string()) {
          return Fail(Errorf("decode runbook run {} inputs: {}", run.ID, base::Error("json: a value is not a text")));
        }
        run.Inputs[k] = v.get<std::string>();
      }
    } else if (!j->is_null()) {
      return Fail(Errorf("decode runbook run {} inputs: {}", run.ID, base::Error("json: not an object")));
    }
  }
  auto list = DecodeList<model::RunStep>(steps);
  if (!list) return Fail(Errorf("decode runbook run {} steps: {}", run.ID, list.error()));
  run.Steps = std::move(*list);
  return run;
}

template <typename... A>
Result<model::RunbookRun> OneRun(const base::Context& ctx, store::sqldb::DB& db, const store::sqldb::Statement& sql,
                                 const A&... args) {
  auto row = OneRow(ctx, db, "scan runbook run", sql, args...);
  if (!row) return Fail(row.error());
  return ScanRun(*row);
}

// One row that fails to decode fails the whole list, so a caller gets either all the matching runs
// or an error.
template <typename... A>
Result<std::vector<model::RunbookRun>> Runs(const base::Context& ctx, store::sqldb::DB& db, std::string_view label,
                                            const store::sqldb::Statement& sql, const A&... args) {
  auto rows = db.Query(ctx, sql, args...);
  if (!rows) return Fail(Labeled(label, rows.error()));
  std::vector<model::RunbookRun> out;
  for (const store::sqldb::Row& row : *rows) {
    auto run = ScanRun(row);
    if (!run) return Fail(run.error());
    out.push_back(std::move(*run));
  }
  return out;
}

}  // namespace

Result<> RunbookSQLStore::CreateRun(const base::Context& ctx, model::RunbookRun& run) {
  if (run.UID.empty()) {
    auto uid = model::NewUID(model::kRunbookRunPrefix);
    if (!uid) return Fail(uid.error());
    run.UID = *uid;
  }
  // The run is filled in place, so after success the caller holds the same times, defaults, UID
  // and row id as the database. A new run has no completion time, and the column is left out of
  // the INSERT.
  run.CreatedAt = run.UpdatedAt = StoredNow(clock_);
  run.CompletedAt.reset();
  if (run.Status.empty()) run.Status = "running";
  // Steps count from 1, as the positions given by SetRunbookSteps do, so 0 means not set.
  if (run.Step == 0) run.Step = 1;
  auto cols = RunJSON(run);
  if (!cols) return Fail(Labeled("insert runbook run", cols.error()));
  auto res =
      db_.Exec(ctx,
               "INSERT INTO runbook_runs (uid, workspace_id, session_id, user_id, runbook_id, name, plan, inputs, "
               "steps, status, step, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               run.UID, run.WorkspaceID, run.SessionID, run.UserID, run.RunbookID, run.Name, cols->plan, cols->inputs,
               cols->steps, run.Status, run.Step, run.CreatedAt, run.UpdatedAt);
  if (!res) return Fail(WrapWriteErr("insert runbook run", res.error()));
  run.ID = static_cast<int64_t>(res->last_insert_id);
  return {};
}

Result<model::RunbookRun> RunbookSQLStore::Run(const base::Context& ctx, int64_t workspace_id, int64_t id) {
  static const store::sqldb::Statement sql(std::string(kRunSelect) + "WHERE workspace_id = ? AND id = ?");
  return OneRun(ctx, db_, sql, workspace_id, id);
}

Result<> RunbookSQLStore::SaveRun(const base::Context& ctx, model::RunbookRun& run) {
  auto steps = StepsJSON(run.Steps);
  if (!steps) return Fail(Labeled("save runbook run", steps.error()));
  run.UpdatedAt = StoredNow(clock_);
  // The first save in an ended status fixes the completion time: a run completed at 10:00 and
  // saved again at 10:05 keeps 10:00, and only its update time moves. Saving it as running or
  // waiting clears the time.
  if (Ended(run.Status)) {
    if (!run.CompletedAt) run.CompletedAt = run.UpdatedAt;
  } else {
    run.CompletedAt.reset();
  }
  auto res = db_.Exec(ctx,
                      "UPDATE runbook_runs SET steps = ?, status = ?, step = ?, updated_at = ?, completed_at = ? "
                      "WHERE id = ? AND workspace_id = ?",
                      *steps, run.Status, run.Step, run.UpdatedAt, run.CompletedAt, run.ID, run.WorkspaceID);
  if (!res) return Fail(WrapWriteErr("save runbook run", res.error()));
  return RequireAffected(*res);
}

Result<model::RunbookRun> RunbookSQLStore::WaitingRun(const base::Context& ctx, int64_t session_id) {
  // If several runs of the session wait, the one with the highest id, the latest inserted, is
  // taken.
  static const store::sqldb::Statement sql(std::string(kRunSelect) +
                                           "WHERE session_id = ? AND status = 'waiting' ORDER BY id DESC LIMIT 1");
  return OneRun(ctx, db_, sql, session_id);
}

Result<std::vector<model::RunbookRun>> RunbookSQLStore::SessionRuns(const base::Context& ctx, int64_t session_id) {
  static const store::sqldb::Statement sql(std::string(kRunSelect) + "WHERE session_id = ? ORDER BY id");
  return Runs(ctx, db_, "list runbook runs", sql, session_id);
}

Result<int64_t> RunbookSQLStore::InterruptRuns(const base::Context& ctx, const std::string& problem,
                                               bool live_elsewhere) {
  static const store::sqldb::Statement every(std::string(kRunSelect) + "WHERE status = 'running' ORDER BY id");
  // A running run is left alone when its session has a running agent run whose owner holds a lease
  // that nobody has taken over. If session 4 has such an agent run and session 5 has none, only
  // the runs of session 5 are selected.
  static const store::sqldb::Statement orphaned(
      std::string(kRunSelect) +
      "WHERE status = 'running' AND session_id NOT IN (SELECT session_id FROM agent_runs WHERE status = 'running' "
      "AND owner IN (SELECT id FROM process_leases WHERE taken_over_by IS NULL)) ORDER BY id");
  auto running = Runs(ctx, db_, "find interrupted runbook runs", live_elsewhere ? orphaned : every);
  if (!running) return Fail(running.error());
  for (auto& run : *running) {
    run.Status = "waiting";
    for (auto& step : run.Steps) {
      // Only the step the run stands on gets the problem text; the others keep their state.
      if (step.Position != run.Step) continue;
      step.Status = "waiting";
      step.Problem = problem;
    }
    // Each run is saved by its own statement. An error stops the loop, but the runs saved before
    // it stay waiting and no longer match the query, so another call picks up just the rest.
    if (auto r = SaveRun(ctx, run); !r) return Fail(r.error());
  }
  return static_cast<int64_t>(running->size());
}

}  // namespace kuv::store::sqlstore
