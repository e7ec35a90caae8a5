// Every tool of a workspace as the console governs it: the list, one tool,
// the change of its status, grants and settings, and the groups it may be
// granted to. Custom tools are made and edited by CustomTools.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/config_records.h"
#include "model/identity.h"

namespace kuv::store {
class GroupStore;
class Store;
class ToolStore;
}  // namespace kuv::store

namespace kuv::app {

// Each with the store's rules and errors.
class WorkspaceTools {
 public:
  // The store outlives the service.
  explicit WorkspaceTools(store::Store& store);

  // By name, with grants.
  base::Result<std::vector<model::Tool>> ToolList(const base::Context& ctx, int64_t workspace_id);
  // With grants and skills.
  base::Result<model::Tool> ToolByID(const base::Context& ctx, int64_t workspace_id, int64_t tool_id);
  // Status, approval flag, settings, and the grants replaced whole (none
  // opens the tool to everybody).
  base::Result<> ChangeTool(const base::Context& ctx, model::Tool& tool, const model::Actor& actor);
  // The groups of the workspace, which a tool may be granted to.
  base::Result<std::vector<model::Group>> GroupList(const base::Context& ctx, int64_t workspace_id);

 private:
  store::ToolStore& tools_;
  store::GroupStore& groups_;
};

}  // namespace kuv::app
