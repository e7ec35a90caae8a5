/*
 * Passes each call on workflows, their versions and their assignments to the workflow store, which
 * is taken from the general store once, at construction. Nothing is checked, logged or reworded on
 * the way, so callers get the store's own results and errors. A rule about who may change what, or
 * in which order, therefore does not come from this layer.
 */
#include "app/workflows.h"

#include "store/config.h"
#include "store/store.h"

namespace kuv::app {

Workflows::Workflows(store::Store& store) : workflows_(store.Workflows()) {}

using base::Context;
using base::Result;

Result<std::vector<model::Workflow>> Workflows::WorkflowList(const Context& ctx, int64_t workspace_id) {
  return workflows_.List(ctx, workspace_id);
}

Result<model::Workflow> Workflows::WorkflowByID(const Context& ctx, int64_t workspace_id, int64_t workflow_id) {
  return workflows_.GetByID(ctx, workspace_id, workflow_id);
}

// The record goes to the store by non-const reference, so a caller should read it again after the
// call instead of relying on the values passed in.
Result<> Workflows::AddWorkflow(const Context& ctx, model::Workflow& workflow, const model::Actor& actor) {
  return workflows_.Create(ctx, workflow, actor);
}

Result<> Workflows::ChangeWorkflow(const Context& ctx, model::Workflow& workflow, const model::Actor& actor) {
  return workflows_.Update(ctx, workflow, actor);
}

Result<> Workflows::RemoveWorkflow(const Context& ctx, int64_t workspace_id, int64_t workflow_id) {
  return workflows_.Delete(ctx, workspace_id, workflow_id);
}

Result<std::vector<model::WorkflowVersion>> Workflows::VersionList(const Context& ctx, int64_t workspace_id,
                                                                   int64_t workflow_id) {
  return workflows_.ListVersions(ctx, workspace_id, workflow_id);
}

// No workflow ID is passed separately, so the version record itself has to name the workflow it
// belongs to.
Result<> Workflows::AddVersion(const Context& ctx, int64_t workspace_id, model::WorkflowVersion& version,
                               const model::Actor& actor) {
  return workflows_.CreateVersion(ctx, workspace_id, version, actor);
}

Result<> Workflows::PublishVersion(const Context& ctx, int64_t workspace_id, int64_t workflow_id, int64_t version_id,
                                   const model::Actor& actor) {
  return workflows_.Publish(ctx, workspace_id, workflow_id, version_id, actor);
}

Result<std::vector<model::WorkflowAssignment>> Workflows::AssignmentList(const Context& ctx, int64_t workspace_id,
                                                                         int64_t workflow_id) {
  return workflows_.ListAssignments(ctx, workspace_id, workflow_id);
}

// Unlike the other changes to a workflow, this one takes no actor, so the store is not told who
// made it.
Result<> Workflows::SetAssignments(const Context& ctx, int64_t workspace_id, int64_t workflow_id,
                                   const std::vector<model::WorkflowAssignment>& rules) {
  return workflows_.SetAssignments(ctx, workspace_id, workflow_id, rules);
}

}  // namespace kuv::app
