// The agents of a workspace as the console configures them, the Gateway
// among them. The workspace's shared notes speak of its agents, so they are
// emptied whenever an agent is made, changed or removed; the Gateway's own
// settings (files, speech, compaction) leave them as they are.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/config_records.h"
#include "model/identity.h"

namespace kuv::store {
class AgentConfigStore;
class MemoryStore;
class Store;
}  // namespace kuv::store

namespace kuv::app {

class Agents {
 public:
  // Everything outlives the service.
  Agents(store::Store& store, logging::Logger log);

  // Read with their lists (the store's errors).
  base::Result<std::vector<model::Agent>> AgentList(const base::Context& ctx, int64_t workspace_id);
  base::Result<model::Agent> AgentByID(const base::Context& ctx, int64_t workspace_id, int64_t agent_id);
  base::Result<model::Agent> GatewayAgent(const base::Context& ctx, int64_t workspace_id);

  // Made, changed and removed with the store's rules and errors; once the
  // store has done it, the workspace's shared notes are emptied, and a
  // failure to empty them is logged, not returned.
  base::Result<> AddAgent(const base::Context& ctx, model::Agent& agent, const model::Actor& actor);
  base::Result<> ChangeAgent(const base::Context& ctx, model::Agent& agent, const model::Actor& actor);
  base::Result<> RemoveAgent(const base::Context& ctx, int64_t workspace_id, int64_t agent_id);
  // The Gateway saved with its changed settings; the notes stay.
  base::Result<> ChangeGateway(const base::Context& ctx, model::Agent& gateway, const model::Actor& actor);

 private:
  void ForgetWorkspaceNotes(const base::Context& ctx, int64_t workspace_id);

  store::AgentConfigStore& agents_;
  store::MemoryStore& memory_;
  logging::Logger log_;
};

}  // namespace kuv::app
