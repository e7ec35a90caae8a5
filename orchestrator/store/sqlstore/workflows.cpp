// Workflows: named, versioned definitions with at most one published
// version each, and the rules that make a workflow a candidate for a
// conversation.
#include "store/sqlstore/identity_stores.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {
namespace {

using base::Context;
using base::Fail;
using base::Result;
using model::Actor;
using model::Workflow;
using model::WorkflowAssignment;
using model::WorkflowCandidate;
using model::WorkflowVersion;

// The order here must match the argument order of Scan in ScanWorkflow, because columns are read
// by position. IFNULL turns a missing creator or updater into 0, so the value fits a plain integer
// field. The macro is a string literal, so the compiler joins it to the SQL text on either side of
// it.
#define WORKFLOW_COLUMNS                                                                            \
  "id, workspace_id, name, status, IFNULL(created_by, 0), created_by_name, IFNULL(updated_by, 0), " \
  "updated_by_name, created_at, updated_at"

// The error goes back without a label, since callers hand the label "scan workflow" to OneOf and
// ListOf alongside this function.
Result<Workflow> ScanWorkflow(const store::sqldb::Row& row) {
  Workflow w;
  if (auto r = row.Scan(w.ID, w.WorkspaceID, w.Name, w.Status, w.CreatedBy, w.CreatedByName, w.UpdatedBy,
                        w.UpdatedByName, w.CreatedAt, w.UpdatedAt);
      !r) {
    return Fail(r.error());
  }
  return w;
}

// Reads the five columns in the order ListAssignments selects them. Candidates scans the same
// fields by itself, because its rows begin with the workflow and version columns.
Result<WorkflowAssignment> ScanAssignment(const store::sqldb::Row& row) {
  WorkflowAssignment a;
  if (auto r = row.Scan(a.ID, a.WorkflowID, a.MatchType, a.MatchValue, a.Priority); !r) return Fail(r.error());
  return a;
}

class WorkflowSQLStore final : public store::WorkflowStore {
 public:
  WorkflowSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  // Works on the caller's object in place: the times, the default status and the actor are set
  // before the insert, the ID after it has succeeded. When the insert fails, w keeps the earlier
  // changes but has no new ID.
  Result<> Create(const Context& ctx, Workflow& w, const Actor& actor) override {
    w.CreatedAt = w.UpdatedAt = StoredNow(clock_);
    // A draft stays out of Candidates, which asks for the status 'published'. A status the caller
    // has set is stored as it is.
    if (w.Status.empty()) w.Status = "draft";
    w.Made(actor);
    w.Changed(actor);
    auto r = db_.Exec(ctx,
                      "INSERT INTO workflows (workspace_id, name, status, created_by, created_by_name, updated_by, "
                      "updated_by_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      w.WorkspaceID, w.Name, w.Status, ActorID(actor), actor.Name, ActorID(actor), actor.Name,
                      w.CreatedAt, w.UpdatedAt);
    if (!r) return Fail(WrapWriteErr("insert workflow", r.error()));
    w.ID = static_cast<int64_t>(r->last_insert_id);
    return {};
  }

  // The workspace is part of the condition, so the id of a workflow in another workspace gives the
  // same result as an id that does not exist.
  Result<Workflow> GetByID(const Context& ctx, int64_t workspace_id, int64_t id) override {
    return OneOf<Workflow>(ctx, db_, "scan workflow",
                           "SELECT " WORKFLOW_COLUMNS " FROM workflows WHERE workspace_id = ? AND id = ?", ScanWorkflow,
                           workspace_id, id);
  }

  Result<std::vector<Workflow>> List(const Context& ctx, int64_t workspace_id) override {
    return ListOf<Workflow>(ctx, db_, "list workflows", "scan workflow",
                            "SELECT " WORKFLOW_COLUMNS " FROM workflows WHERE workspace_id = ? ORDER BY id",
                            ScanWorkflow, workspace_id);
  }

  // The existence check comes first because the affected row count of the UPDATE is not looked at:
  // without the check, an id that matches no row would come back as success.
  Result<> Update(const Context& ctx, Workflow& w, const Actor& actor) override {
    if (auto r = RequireExists(ctx, db_, "update workflow", "SELECT 1 FROM workflows WHERE id = ? AND workspace_id = ?",
                               w.ID, w.WorkspaceID);
        !r) {
      return r;
    }
    w.UpdatedAt = StoredNow(clock_);
    w.Changed(actor);
    // The workspace id serves as a filter and is not among the columns set, so an update cannot
    // move a workflow to another workspace. The creator and the creation time stay as they were
    // too.
    auto r = db_.Exec(ctx,
                      "UPDATE workflows SET name = ?, status = ?, updated_by = ?, updated_by_name = ?, updated_at = ? "
                      "WHERE id = ? AND workspace_id = ?",
                      w.Name, w.Status, ActorID(actor), actor.Name, w.UpdatedAt, w.ID, w.WorkspaceID);
    if (!r) return Fail(WrapWriteErr("update workflow", r.error()));
    return {};
  }

  // No lookup is needed beforehand: RequireAffected judges by the row count of the DELETE whether
  // there was such a workflow in this workspace.
  Result<> Delete(const Context& ctx, int64_t workspace_id, int64_t id) override {
    auto r = db_.Exec(ctx, "DELETE FROM workflows WHERE id = ? AND workspace_id = ?", id, workspace_id);
    if (!r) return Fail(Labeled("delete workflow", r.error()));
    return RequireAffected(*r);
  }

  // The lock on the workflow row makes concurrent saves of one workflow take
  // consecutive numbers instead of colliding.
  Result<> CreateVersion(const Context& ctx, int64_t workspace_id, WorkflowVersion& v, const Actor& actor) override {
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      if (auto r = RequireExists(ctx, tx, "lock workflow",
                                 "SELECT 1 FROM workflows WHERE id = ? AND workspace_id = ? FOR UPDATE", v.WorkflowID,
                                 workspace_id);
          !r) {
        return r;
      }
      // MAX over no rows is NULL, which IFNULL makes 0, so the first version gets number 1. With
      // versions 1, 2 and 3 stored, the next is 4. The read must follow the lock, or two saves
      // could see the same highest number.
      int64_t highest = 0;
      if (auto r = tx.QueryRow(ctx, "SELECT IFNULL(MAX(version), 0) FROM workflow_versions WHERE workflow_id = ?",
                               v.WorkflowID)
                       .Scan(highest);
          !r) {
        return Fail(Labeled("next workflow version", r.error()));
      }
      // Whatever number the caller put into v is overwritten. The fields of v are filled while the
      // transaction is still open, so they count only once the whole call has succeeded.
      v.Version = highest + 1;
      v.CreatedAt = StoredNow(clock_);
      v.Made(actor);
      auto r = tx.Exec(ctx,
                       "INSERT INTO workflow_versions (workflow_id, version, definition, is_published, created_by, "
                       "created_by_name, created_at) VALUES (?, ?, ?, 0, ?, ?, ?)",
                       v.WorkflowID, v.Version, v.Definition, ActorID(actor), actor.Name, v.CreatedAt);
      if (!r) return Fail(WrapWriteErr("insert workflow version", r.error()));
      v.ID = static_cast<int64_t>(r->last_insert_id);
      // Matches the literal 0 in the insert: a new version is not live until Publish picks it,
      // even if the caller had set the flag.
      v.IsPublished = false;
      return {};
    });
  }

  Result<std::vector<WorkflowVersion>> ListVersions(const Context& ctx, int64_t workspace_id,
                                                    int64_t workflow_id) override {
    // The join to workflows is there for the workspace check, as the version rows are not filtered
    // by a workspace of their own. A workflow of another workspace therefore matches no rows. The
    // newest version comes first.
    return ListOf<WorkflowVersion>(
        ctx, db_, "list workflow versions", "scan workflow version",
        "SELECT v.id, v.workflow_id, v.version, v.definition, v.is_published, IFNULL(v.created_by, 0), "
        "v.created_by_name, v.created_at FROM workflow_versions v JOIN workflows w ON w.id = v.workflow_id "
        "WHERE v.workflow_id = ? AND w.workspace_id = ? ORDER BY v.version DESC",
        [](const store::sqldb::Row& row) -> Result<WorkflowVersion> {
          WorkflowVersion v;
          if (auto r = row.Scan(v.ID, v.WorkflowID, v.Version, v.Definition, v.IsPublished, v.CreatedBy,
                                v.CreatedByName, v.CreatedAt);
              !r) {
            return Fail(r.error());
          }
          return v;
        },
        workflow_id, workspace_id);
  }

  // Moves the published flag to one version and marks the workflow itself as published, in one
  // transaction so that a failed step does not leave the workflow without a live version. With
  // version 1 live, publishing version 2 first clears the flag on both and then sets it on 2.
  // Going back to an older version takes the same path.
  Result<> Publish(const Context& ctx, int64_t workspace_id, int64_t workflow_id, int64_t version_id,
                   const Actor& actor) override {
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      // Proves that the version belongs to this workflow and the workflow to this workspace. The
      // two flag updates below rely on it, since they filter by workflow id or version id alone.
      if (auto r = RequireExists(ctx, tx, "publish workflow",
                                 "SELECT 1 FROM workflow_versions v JOIN workflows w ON w.id = v.workflow_id "
                                 "WHERE v.id = ? AND v.workflow_id = ? AND w.workspace_id = ?",
                                 version_id, workflow_id, workspace_id);
          !r) {
        return r;
      }
      // Has to run before the next update: the other way round it would clear the flag just set.
      if (auto r = tx.Exec(ctx, "UPDATE workflow_versions SET is_published = 0 WHERE workflow_id = ?", workflow_id);
          !r) {
        return Fail(Labeled("demote workflow versions", r.error()));
      }
      if (auto r = tx.Exec(ctx, "UPDATE workflow_versions SET is_published = 1 WHERE id = ?", version_id); !r) {
        return Fail(Labeled("publish workflow version", r.error()));
      }
      // Candidates asks for both the flag on the version and this status on the workflow, so
      // setting the flag alone would not make a draft eligible.
      if (auto r = tx.Exec(ctx,
                           "UPDATE workflows SET status = 'published', updated_by = ?, updated_by_name = ?, "
                           "updated_at = ? WHERE id = ? AND workspace_id = ?",
                           ActorID(actor), actor.Name, StoredNow(clock_), workflow_id, workspace_id);
          !r) {
        return Fail(Labeled("publish workflow", r.error()));
      }
      return {};
    });
  }

  // Replaces the whole set of rules instead of merging. An empty list removes them all, and the
  // workflow then drops out of Candidates, whose join needs at least one rule.
  Result<> SetAssignments(const Context& ctx, int64_t workspace_id, int64_t workflow_id,
                          const std::vector<WorkflowAssignment>& rules) override {
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      // The row lock makes concurrent replacements take turns. Without it, two callers could both
      // clear the old rules and then both insert, leaving a mix of the two lists.
      if (auto r = RequireExists(ctx, tx, "set assignments",
                                 "SELECT 1 FROM workflows WHERE id = ? AND workspace_id = ? FOR UPDATE", workflow_id,
                                 workspace_id);
          !r) {
        return r;
      }
      if (auto r = tx.Exec(ctx, "DELETE FROM workflow_assignments WHERE workflow_id = ?", workflow_id); !r) {
        return Fail(Labeled("clear assignments", r.error()));
      }
      // The ID and WorkflowID inside the given rules are ignored: the row is tied to the
      // workflow_id argument, and the new ids are not handed back.
      for (const WorkflowAssignment& a : rules) {
        auto r = tx.Exec(ctx,
                         "INSERT INTO workflow_assignments (workflow_id, match_type, match_value, priority) "
                         "VALUES (?, ?, ?, ?)",
                         workflow_id, a.MatchType, a.MatchValue, a.Priority);
        if (!r) return Fail(Labeled("insert assignment", r.error()));
      }
      return {};
    });
  }

  // Sorted by id, not by priority; a caller that cares about priority has to compare that field
  // itself.
  Result<std::vector<WorkflowAssignment>> ListAssignments(const Context& ctx, int64_t workspace_id,
                                                          int64_t workflow_id) override {
    return ListOf<WorkflowAssignment>(
        ctx, db_, "list assignments", "scan assignment",
        "SELECT a.id, a.workflow_id, a.match_type, a.match_value, a.priority FROM workflow_assignments a "
        "JOIN workflows w ON w.id = a.workflow_id WHERE a.workflow_id = ? AND w.workspace_id = ? ORDER BY a.id",
        ScanAssignment, workflow_id, workspace_id);
  }

  // Gathers the published workflows of a workspace with their rules; matching them against a
  // conversation is left to the caller. The joins yield one row per rule, so workflow 5 with rules
  // 11 and 12 and workflow 8 with rule 20 give three rows but two candidates.
  Result<std::vector<WorkflowCandidate>> Candidates(const Context& ctx, int64_t workspace_id) override {
    auto rows = db_.Query(ctx,
                          "SELECT w.id, v.id, v.definition, a.id, a.workflow_id, a.match_type, a.match_value, "
                          "a.priority FROM workflows w "
                          "JOIN workflow_versions v ON v.workflow_id = w.id AND v.is_published = 1 "
                          "JOIN workflow_assignments a ON a.workflow_id = w.id "
                          "WHERE w.workspace_id = ? AND w.status = 'published' ORDER BY w.id, a.id",
                          workspace_id);
    if (!rows) return Fail(Labeled("list workflow candidates", rows.error()));
    std::vector<WorkflowCandidate> out;
    for (const store::sqldb::Row& row : *rows) {
      WorkflowCandidate c;
      WorkflowAssignment a;
      if (auto r = row.Scan(c.WorkflowID, c.VersionID, c.Definition, a.ID, a.WorkflowID, a.MatchType, a.MatchValue,
                            a.Priority);
          !r) {
        return Fail(Labeled("scan workflow candidate", r.error()));
      }
      // Comparing with the last candidate is enough because the rows are sorted by workflow id, so
      // the rules of one workflow are adjacent. Without that order a workflow could appear twice.
      // For a repeated workflow, c is dropped and just its rule is kept.
      if (out.empty() || out.back().WorkflowID != c.WorkflowID) out.push_back(std::move(c));
      out.back().Assignments.push_back(std::move(a));
    }
    return out;
  }

 private:
  // Both are references that the store does not own, so the database and the clock must outlive
  // it.
  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace

std::unique_ptr<store::WorkflowStore> NewWorkflowStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<WorkflowSQLStore>(db, clock);
}

}  // namespace kuv::store::sqlstore
