/*
 * Saves and loads whole runbooks, which are spread over a main row and child tables for brains,
 * steps, step tools and step skills. Create and Update write everything in one transaction,
 * replacing the child rows in full instead of comparing them with what was there. GetByID and List
 * read the main rows first and then hand them to Attach, which fills in the children with one
 * query per child table. Settings, input forms, checks and presets are kept as JSON text in
 * nullable columns.
 */
#include "store/sqlstore/runbooks.h"

#include <functional>
#include <memory>
#include <unordered_map>

#include "model/settings.h"
#include "store/sqlstore/content_stores.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Errorf;
using base::Fail;
using base::Result;

// The store keeps references to both arguments, so the database and the clock must outlive it.
std::unique_ptr<store::RunbookStore> NewRunbookStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<RunbookSQLStore>(db, clock);
}

namespace {

struct RunbookColumns {
  std::optional<std::string> settings;
  std::optional<std::string> inputs;
};

// The settings and form as their columns hold them: NULL when empty.
Result<RunbookColumns> RunbookJSON(const model::Runbook& rb) {
  // Create and Update call this before they open their transaction, so a form that cannot be
  // encoded fails without touching the database.
  RunbookColumns c;
  c.settings = model::MarshalSettings(rb.Settings);
  if (!rb.Inputs.empty()) {
    auto inputs = EncodeList(rb.Inputs);
    if (!inputs) return Fail(inputs.error());
    c.inputs = std::move(*inputs);
  }
  return c;
}

// A step tool's fixed arguments as a JSON object; NULL when there are none.
// A value that is not JSON cannot be stored.
Result<std::optional<std::string>> PresetJSON(const std::map<std::string, model::JsonText>& preset) {
  if (preset.empty()) return std::optional<std::string>();
  base::Json obj = base::Json::object();
  for (const auto& [name, raw] : preset) {
    // Each value arrives as JSON text and is parsed first, so that it is nested as a value and not
    // as a quoted string: the text 5 under the name limit gives {"limit":5}.
    auto value = base::ParseJson(raw);
    if (!value) return Fail(Errorf("argument {} is not JSON", name));
    obj[name] = std::move(*value);
  }
  auto text = base::EncodeJson(obj);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The reverse of PresetJSON: the object is split into one JSON text per argument. A string value
// keeps its quotes, and the spacing of the original text is not preserved, since each value is
// written out anew.
Result<std::map<std::string, model::JsonText>> DecodePreset(const std::string& text) {
  auto j = model::ParseJsonText(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(base::Error("json: not an object"));
  std::map<std::string, model::JsonText> out;
  for (const auto& [name, value] : j->items()) out[name] = value.dump();
  return out;
}

// Replaces the full set of brains. The DELETE goes by runbook id alone, so the caller must already
// know that the runbook belongs to the workspace; on a new runbook it finds nothing to remove.
Result<> SetRunbookBrains(const base::Context& ctx, store::sqldb::Tx& tx, int64_t workspace_id, int64_t runbook_id,
                          const std::vector<int64_t>& brains) {
  if (auto r = tx.Exec(ctx, "DELETE FROM runbook_brains WHERE runbook_id = ?", runbook_id); !r) {
    return Fail(Labeled("clear runbook brains", r.error()));
  }
  // A brain id that is not in the workspace selects no row and is dropped without an error, unlike
  // an unknown tool name in SetRunbookSteps.
  for (int64_t brain : brains) {
    // Only a brain of the workspace is kept; a repeated one once.
    auto r = tx.Exec(ctx,
                     "INSERT IGNORE INTO runbook_brains (runbook_id, brain_id) "
                     "SELECT ?, id FROM brains WHERE id = ? AND workspace_id = ?",
                     runbook_id, brain, workspace_id);
    if (!r) return Fail(Errorf("assign brain {}: {}", brain, r.error()));
  }
  return {};
}

// Replaces all steps and what hangs on them. Steps are inserted anew each time, so their row ids
// change with every save and the position is what identifies a step within its runbook. As with
// the brains, the caller must have settled which workspace the runbook belongs to.
Result<> SetRunbookSteps(const base::Context& ctx, store::sqldb::Tx& tx, int64_t workspace_id, int64_t runbook_id,
                         std::vector<model::RunbookStep>& steps) {
  if (auto r = tx.Exec(ctx, "DELETE FROM runbook_steps WHERE runbook_id = ?", runbook_id); !r) {
    return Fail(Labeled("clear runbook steps", r.error()));
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    model::RunbookStep& step = steps[i];
    // The position comes from the order in the vector and overwrites what the caller had set:
    // three steps become 1, 2 and 3, with no gaps.
    step.Position = static_cast<int64_t>(i + 1);
    // Left unset when the step has no checks, which stores NULL; DecodeList turns that back into
    // an empty list.
    std::optional<std::string> checks;
    if (!step.Checks.empty()) {
      auto encoded = EncodeList(step.Checks);
      if (!encoded) return Fail(Errorf("encode step {} checks: {}", step.Position, encoded.error()));
      checks = std::move(*encoded);
    }
    auto res = tx.Exec(ctx,
                       "INSERT INTO runbook_steps (runbook_id, position, title, instructions, checks, max_rounds) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       runbook_id, step.Position, step.Title, step.Instructions, checks, step.MaxRounds);
    if (!res) return Fail(WrapWriteErr("insert runbook step", res.error()));
    // The tool and skill rows refer to the new step row, so its id has to be taken before they are
    // written.
    auto step_id = static_cast<int64_t>(res->last_insert_id);
    for (const model::RunbookStepTool& tool : step.Tools) {
      auto preset = PresetJSON(tool.Preset);
      if (!preset) {
        return Fail(Errorf("encode step {} preset for {}: {}", step.Position, tool.Name, preset.error()));
      }
      // The tool is named by the caller and looked up in the workspace by the same statement that
      // links it.
      auto r = tx.Exec(ctx,
                       "INSERT INTO runbook_step_tools (step_id, tool_id, preset) "
                       "SELECT ?, id, ? FROM tools WHERE workspace_id = ? AND name = ?",
                       step_id, *preset, workspace_id, tool.Name);
      if (!r) return Fail(WrapWriteErr("assign step tool", r.error()));
      // No inserted row means the workspace has no tool of that name. The error fails the whole
      // save, and it carries the position and the name so that the caller can tell which step is
      // at fault.
      if (r->rows_affected == 0) {
        return Fail(Errorf("step {} tool {}: {}", step.Position, tool.Name, store::ErrNotFound));
      }
    }
    // Skills follow the rule for brains: one from another workspace is skipped silently, and a
    // repeated one is stored once.
    for (int64_t skill : step.Skills) {
      auto r = tx.Exec(ctx,
                       "INSERT IGNORE INTO runbook_step_skills (step_id, skill_id) "
                       "SELECT ?, id FROM ai_skills WHERE id = ? AND workspace_id = ?",
                       step_id, skill, workspace_id);
      if (!r) return Fail(Errorf("assign step skill {}: {}", skill, r.error()));
    }
  }
  return {};
}

// ScanRunbook reads these columns by position, so both lists must change together.
constexpr char kRunbookSelect[] =
    "SELECT id, workspace_id, name, goal, model_id, reasoning, settings, inputs, status, created_by, created_by_name, "
    "updated_by, updated_by_name, created_at, updated_at FROM runbooks ";

// Reads the main row only. Brains and steps stay empty until Attach has run.
Result<model::Runbook> ScanRunbook(const store::sqldb::Row& row) {
  model::Runbook rb;
  std::optional<std::string> settings, inputs;
  std::optional<int64_t> created_by, updated_by;
  if (auto r = row.Scan(rb.ID, rb.WorkspaceID, rb.Name, rb.Goal, rb.ModelID, rb.Reasoning, settings, inputs, rb.Status,
                        created_by, rb.CreatedByName, updated_by, rb.UpdatedByName, rb.CreatedAt, rb.UpdatedAt);
      !r) {
    return Fail(Labeled("scan runbook", r.error()));
  }
  // A missing user id is stored as NULL and shown as 0 in the model; the name column beside it is
  // read as it stands.
  rb.CreatedBy = created_by.value_or(0);
  rb.UpdatedBy = updated_by.value_or(0);
  rb.Settings = model::ParseSettings(settings.value_or(""));
  // A form that cannot be decoded fails the read, and the message names the runbook.
  auto form = DecodeList<model::RunbookInput>(inputs);
  if (!form) return Fail(Errorf("decode runbook {} form: {}", rb.ID, form.error()));
  rb.Inputs = std::move(*form);
  return rb;
}

// Runs a query and hands every row to `fn`; any failure is "<label>: <cause>".
Result<> EachRow(const base::Context& ctx, store::sqldb::Querier& q, std::string_view label,
                 const store::sqldb::Statement& sql, const store::sqldb::Args& args,
                 const std::function<Result<>(const store::sqldb::Row&)>& fn) {
  auto rows = q.QueryArgs(ctx, sql, args);
  if (!rows) return Fail(Labeled(label, rows.error()));
  // The first row that fails ends the loop, so the callback may already have handled earlier rows
  // by then.
  for (const store::sqldb::Row& row : *rows) {
    if (auto r = fn(row); !r) return Fail(Labeled(label, r.error()));
  }
  return {};
}

}  // namespace

Result<> RunbookSQLStore::Create(const base::Context& ctx, model::Runbook& rb, const model::Actor& actor) {
  base::Time now = StoredNow(clock_);
  // Both times come from one clock reading, so a runbook that was never updated has equal creation
  // and update times.
  rb.CreatedAt = rb.UpdatedAt = now;
  if (rb.Status.empty()) rb.Status = "active";
  auto cols = RunbookJSON(rb);
  if (!cols) return Fail(Labeled("insert runbook", cols.error()));
  // The actor is recorded as both creator and last editor, in the record here and in the row
  // below.
  rb.Made(actor);
  rb.Changed(actor);
  return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    auto res = tx.Exec(ctx,
                       "INSERT INTO runbooks (workspace_id, name, goal, model_id, reasoning, settings, inputs, status, "
                       "created_by, created_by_name, updated_by, updated_by_name, created_at, updated_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       rb.WorkspaceID, rb.Name, rb.Goal, rb.ModelID, rb.Reasoning, cols->settings, cols->inputs,
                       rb.Status, ActorID(actor), actor.Name, ActorID(actor), actor.Name, now, now);
    if (!res) return Fail(WrapWriteErr("insert runbook", res.error()));
    // The new id is needed at once, because the child rows written in the same transaction refer
    // to it. If a later step fails, the record still holds this id although the save has failed.
    rb.ID = static_cast<int64_t>(res->last_insert_id);
    if (auto r = SetRunbookBrains(ctx, tx, rb.WorkspaceID, rb.ID, rb.Brains); !r) return r;
    return SetRunbookSteps(ctx, tx, rb.WorkspaceID, rb.ID, rb.Steps);
  });
}

Result<> RunbookSQLStore::Update(const base::Context& ctx, model::Runbook& rb, const model::Actor& actor) {
  if (rb.Status.empty()) rb.Status = "active";
  auto cols = RunbookJSON(rb);
  if (!cols) return Fail(Labeled("update runbook", cols.error()));
  return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    // This check comes before any write because the helpers below clear child rows by runbook id
    // alone. Without it, an id from another workspace would match no row in the UPDATE and still
    // lose its brains and steps.
    if (auto r = RequireExists(ctx, tx, "update runbook", "SELECT 1 FROM runbooks WHERE id = ? AND workspace_id = ?",
                               rb.ID, rb.WorkspaceID);
        !r) {
      return r;
    }
    // The time and the editor are set after the check, so a runbook that is not found keeps its
    // old ones. The creation fields are not written here.
    rb.UpdatedAt = StoredNow(clock_);
    rb.Changed(actor);
    auto res =
        tx.Exec(ctx,
                "UPDATE runbooks SET name = ?, goal = ?, model_id = ?, reasoning = ?, settings = ?, inputs = ?, "
                "status = ?, updated_by = ?, updated_by_name = ?, updated_at = ? WHERE id = ? AND workspace_id = ?",
                rb.Name, rb.Goal, rb.ModelID, rb.Reasoning, cols->settings, cols->inputs, rb.Status, ActorID(actor),
                actor.Name, rb.UpdatedAt, rb.ID, rb.WorkspaceID);
    if (!res) return Fail(WrapWriteErr("update runbook", res.error()));
    if (auto r = SetRunbookBrains(ctx, tx, rb.WorkspaceID, rb.ID, rb.Brains); !r) return r;
    return SetRunbookSteps(ctx, tx, rb.WorkspaceID, rb.ID, rb.Steps);
  });
}

Result<> RunbookSQLStore::Delete(const base::Context& ctx, int64_t workspace_id, int64_t id) {
  auto res = db_.Exec(ctx, "DELETE FROM runbooks WHERE id = ? AND workspace_id = ?", id, workspace_id);
  if (!res) return Fail(Labeled("delete runbook", res.error()));
  // A runbook that does not exist and one in another workspace both match no row, so the caller
  // cannot tell them apart.
  return RequireAffected(*res);
}

Result<model::Runbook> RunbookSQLStore::GetByID(const base::Context& ctx, int64_t workspace_id, int64_t id) {
  static const store::sqldb::Statement sql(std::string(kRunbookSelect) + "WHERE workspace_id = ? AND id = ?");
  auto row = OneRow(ctx, db_, "scan runbook", sql, workspace_id, id);
  if (!row) return Fail(row.error());
  auto rb = ScanRunbook(*row);
  if (!rb) return Fail(rb.error());
  // Attach works on a list, so the single runbook is wrapped in one and moved out again
  // afterwards.
  std::vector<model::Runbook> one = {std::move(*rb)};
  if (auto r = Attach(ctx, workspace_id, id, one); !r) return Fail(r.error());
  return std::move(one.front());
}

Result<std::vector<model::Runbook>> RunbookSQLStore::List(const base::Context& ctx, int64_t workspace_id) {
  // Names may repeat within a workspace; the id as second key keeps the order of equal names
  // stable.
  static const store::sqldb::Statement sql(std::string(kRunbookSelect) + "WHERE workspace_id = ? ORDER BY name, id");
  auto rows = db_.Query(ctx, sql, workspace_id);
  if (!rows) return Fail(Labeled("list runbooks", rows.error()));
  std::vector<model::Runbook> out;
  for (const store::sqldb::Row& row : *rows) {
    auto rb = ScanRunbook(row);
    if (!rb) return Fail(rb.error());
    out.push_back(std::move(*rb));
  }
  // Zero asks for the children of the whole workspace, so the number of queries does not grow with
  // the number of runbooks.
  if (auto r = Attach(ctx, workspace_id, 0, out); !r) return Fail(r.error());
  return out;
}

// Reads the children in four queries: brains, steps, step tools, step skills. The steps must come
// before the last two, because those find their step through the places map that the step query
// fills.
Result<> RunbookSQLStore::Attach(const base::Context& ctx, int64_t workspace_id, int64_t runbook_id,
                                 std::vector<model::Runbook>& runbooks) {
  std::unordered_map<int64_t, model::Runbook*> by_id;
  for (auto& rb : runbooks) {
    rb.Brains.clear();
    rb.Steps.clear();
    // The map points into the caller's vector, which must not grow or be reordered until this
    // method returns.
    by_id[rb.ID] = &rb;
  }
  // An empty list needs no children, so the queries are skipped.
  if (runbooks.empty()) return {};
  // A step is found again by its row id: its runbook and its index there.
  struct Place {
    model::Runbook* runbook;
    // An index and not a pointer, because Steps grows while rows are read and a reallocation would
    // leave pointers to earlier steps dangling.
    size_t index;
  };
  std::unordered_map<int64_t, Place> places;
  // All four queries take the same three arguments, with the runbook id bound twice for the test
  // (? = 0 OR r.id = ?). With 7 only runbook 7 passes; with 0 the first half is true for each
  // runbook of the workspace.
  store::sqldb::Args args = store::sqldb::MakeArgs(workspace_id, runbook_id, runbook_id);

  if (auto r =
          EachRow(ctx, db_, "list runbook brains",
                  "SELECT rb.runbook_id, rb.brain_id FROM runbook_brains rb JOIN runbooks r ON r.id = rb.runbook_id "
                  "WHERE r.workspace_id = ? AND (? = 0 OR r.id = ?) ORDER BY rb.runbook_id, rb.brain_id",
                  args,
                  [&](const store::sqldb::Row& row) -> Result<> {
                    int64_t rid = 0, brain = 0;
                    if (auto s = row.Scan(rid, brain); !s) return s;
                    // The queries run one after another outside a transaction, so a runbook
                    // created since the main rows were read can turn up here. Its rows are
                    // ignored.
                    if (auto it = by_id.find(rid); it != by_id.end()) it->second->Brains.push_back(brain);
                    return {};
                  });
      !r) {
    return r;
  }
  if (auto r = EachRow(
          ctx, db_, "list runbook steps",
          "SELECT s.id, s.runbook_id, s.position, s.title, s.instructions, s.checks, s.max_rounds FROM runbook_steps s "
          "JOIN runbooks r ON r.id = s.runbook_id WHERE r.workspace_id = ? AND (? = 0 OR r.id = ?) "
          "ORDER BY s.runbook_id, s.position",
          args,
          [&](const store::sqldb::Row& row) -> Result<> {
            int64_t step_id = 0, rid = 0;
            model::RunbookStep step;
            std::optional<std::string> checks;
            if (auto s = row.Scan(step_id, rid, step.Position, step.Title, step.Instructions, checks, step.MaxRounds);
                !s) {
              return s;
            }
            auto decoded = DecodeList<model::StepCheck>(checks);
            if (!decoded) return Fail(Errorf("decode step {} checks: {}", step_id, decoded.error()));
            step.Checks = std::move(*decoded);
            auto it = by_id.find(rid);
            // The step is not entered in places either, so its tools and skills are skipped by the
            // later queries.
            if (it == by_id.end()) return {};
            it->second->Steps.push_back(std::move(step));
            // The index is taken after the push, so the first step of a runbook gets 0 although
            // its position is 1.
            places[step_id] = Place{it->second, it->second->Steps.size() - 1};
            return {};
          });
      !r) {
    return r;
  }
  if (auto r = EachRow(
          ctx, db_, "list runbook step tools",
          "SELECT st.step_id, t.name, st.preset FROM runbook_step_tools st JOIN runbook_steps s ON s.id = st.step_id "
          "JOIN runbooks r ON r.id = s.runbook_id JOIN tools t ON t.id = st.tool_id "
          "WHERE r.workspace_id = ? AND (? = 0 OR r.id = ?) ORDER BY st.step_id, t.name",
          args,
          [&](const store::sqldb::Row& row) -> Result<> {
            int64_t step_id = 0;
            model::RunbookStepTool tool;
            std::optional<std::string> preset;
            if (auto s = row.Scan(step_id, tool.Name, preset); !s) return s;
            // A NULL preset means no fixed arguments and leaves the map empty.
            if (preset) {
              auto decoded = DecodePreset(*preset);
              if (!decoded) return Fail(Errorf("decode step {} preset: {}", step_id, decoded.error()));
              tool.Preset = std::move(*decoded);
            }
            auto it = places.find(step_id);
            // A step missing from places was not read by the step query, for example because an
            // update replaced the steps in between.
            if (it == places.end()) return {};
            it->second.runbook->Steps[it->second.index].Tools.push_back(std::move(tool));
            return {};
          });
      !r) {
    return r;
  }
  return EachRow(ctx, db_, "list runbook step skills",
                 "SELECT ss.step_id, ss.skill_id FROM runbook_step_skills ss JOIN runbook_steps s ON s.id = ss.step_id "
                 "JOIN runbooks r ON r.id = s.runbook_id WHERE r.workspace_id = ? AND (? = 0 OR r.id = ?) "
                 "ORDER BY ss.step_id, ss.skill_id",
                 args, [&](const store::sqldb::Row& row) -> Result<> {
                   int64_t step_id = 0, skill = 0;
                   if (auto s = row.Scan(step_id, skill); !s) return s;
                   auto it = places.find(step_id);
                   // Rows arrive ordered by skill id, so the skills of a step come back in
                   // ascending order and not in the order they were saved.
                   if (it != places.end()) it->second.runbook->Steps[it->second.index].Skills.push_back(skill);
                   return {};
                 });
}

}  // namespace kuv::store::sqlstore
