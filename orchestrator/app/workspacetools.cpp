/*
 * Passes the console's tool and group requests on to two stores, whose references are taken once
 * at construction. Nothing is cached, checked or reordered here, so each result and each error is
 * the store's own, and rules about tools belong there.
 */
#include "app/workspacetools.h"

#include "store/config.h"
#include "store/identity.h"
#include "store/store.h"

namespace kuv::app {

WorkspaceTools::WorkspaceTools(store::Store& store) : tools_(store.Tools()), groups_(store.Groups()) {}

using base::Context;
using base::Result;

Result<std::vector<model::Tool>> WorkspaceTools::ToolList(const Context& ctx, int64_t workspace_id) {
  return tools_.List(ctx, workspace_id);
}

Result<model::Tool> WorkspaceTools::ToolByID(const Context& ctx, int64_t workspace_id, int64_t tool_id) {
  return tools_.GetByID(ctx, workspace_id, tool_id);
}

Result<> WorkspaceTools::ChangeTool(const Context& ctx, model::Tool& tool, const model::Actor& actor) {
  return tools_.Update(ctx, tool, actor);
}

Result<std::vector<model::Group>> WorkspaceTools::GroupList(const Context& ctx, int64_t workspace_id) {
  return groups_.List(ctx, workspace_id);
}

}  // namespace kuv::app
