// Start-up duties that keep each workspace's stored configuration in step
// with the program: the registered tools written into every workspace's
// tool list, and the personal edition's Gateway agent with its working
// memory. Both are idempotent. Also the administrators of a workspace made
// by hand, so that a new workspace always has someone who can run it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/identity.h"

namespace kuv::store {
class AgentConfigStore;
class BrainStore;
class GroupStore;
class RoleStore;
class ToolStore;
class WorkspaceStore;
}  // namespace kuv::store
namespace kuv::tool {
class Registry;
}  // namespace kuv::tool

namespace kuv::app {

class Seeding {
 public:
  // `registry` is the App's registry of tools.
  Seeding(store::ToolStore& tools, store::WorkspaceStore& workspaces, store::BrainStore& brains,
          store::AgentConfigStore& agents, store::RoleStore& roles, store::GroupStore& groups,
          const std::shared_ptr<tool::Registry>& registry, logging::Logger log)
      : tools_(tools),
        workspaces_(workspaces),
        brains_(brains),
        agents_(agents),
        roles_(roles),
        groups_(groups),
        registry_(registry),
        log_(std::move(log)) {}

  base::Result<> SyncTools(const base::Context& ctx, int64_t workspace_id);
  base::Result<> SyncAllTools(const base::Context& ctx);
  base::Result<> SeedPersonalGateway(const base::Context& ctx, int64_t workspace_id);
  base::Result<> SeedPersonalGateways(const base::Context& ctx);
  // Makes the person the new workspace's administrator: its role holding
  // every permission, given to its group of administrators with the person
  // in it.
  base::Result<> SeedOwner(const base::Context& ctx, int64_t workspace_id, int64_t user_id, const model::Actor& actor);

 private:
  base::Result<int64_t> SeedWorkingMemory(const base::Context& ctx, int64_t workspace_id);
  std::vector<std::string> BuiltinNames() const;

  store::ToolStore& tools_;
  store::WorkspaceStore& workspaces_;
  store::BrainStore& brains_;
  store::AgentConfigStore& agents_;
  store::RoleStore& roles_;
  store::GroupStore& groups_;
  // The App's, which may be replaced before serving.
  std::shared_ptr<tool::Registry> registry_;
  logging::Logger log_;
};

}  // namespace kuv::app
