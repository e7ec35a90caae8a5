// The workflows of a workspace as the console keeps them: the workflows,
// their versions (never edited; publishing one makes it the live one) and
// the rules that say to whom each applies.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/config_records.h"
#include "model/identity.h"

namespace kuv::store {
class Store;
class WorkflowStore;
}  // namespace kuv::store

namespace kuv::app {

// Each with the store's rules and errors.
class Workflows {
 public:
  // The store outlives the service.
  explicit Workflows(store::Store& store);

  base::Result<std::vector<model::Workflow>> WorkflowList(const base::Context& ctx, int64_t workspace_id);
  base::Result<model::Workflow> WorkflowByID(const base::Context& ctx, int64_t workspace_id, int64_t workflow_id);
  base::Result<> AddWorkflow(const base::Context& ctx, model::Workflow& workflow, const model::Actor& actor);
  base::Result<> ChangeWorkflow(const base::Context& ctx, model::Workflow& workflow, const model::Actor& actor);
  base::Result<> RemoveWorkflow(const base::Context& ctx, int64_t workspace_id, int64_t workflow_id);

  // Newest first.
  base::Result<std::vector<model::WorkflowVersion>> VersionList(const base::Context& ctx, int64_t workspace_id,
                                                                int64_t workflow_id);
  // The workflow's next number, unpublished.
  base::Result<> AddVersion(const base::Context& ctx, int64_t workspace_id, model::WorkflowVersion& version,
                            const model::Actor& actor);
  base::Result<> PublishVersion(const base::Context& ctx, int64_t workspace_id, int64_t workflow_id, int64_t version_id,
                                const model::Actor& actor);

  base::Result<std::vector<model::WorkflowAssignment>> AssignmentList(const base::Context& ctx, int64_t workspace_id,
                                                                      int64_t workflow_id);
  // Replaces the rules whole, in list order.
  base::Result<> SetAssignments(const base::Context& ctx, int64_t workspace_id, int64_t workflow_id,
                                const std::vector<model::WorkflowAssignment>& rules);

 private:
  store::WorkflowStore& workflows_;
};

}  // namespace kuv::app
