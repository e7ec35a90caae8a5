/*
 * Passes the console's reads and writes of agents to the agent store and clears the workspace
 * memory after a successful add, change or removal. The store write comes first: if it fails, the
 * method returns its error and the notes stay untouched.
 */
#include "app/agents.h"

#include "app/turninputs.h"
#include "store/config.h"
#include "store/memory.h"
#include "store/store.h"

namespace kuv::app {

Agents::Agents(store::Store& store, logging::Logger log)
    : agents_(store.Agents()), memory_(store.Memory()), log_(std::move(log)) {}

using base::Context;
using base::Result;

Result<std::vector<model::Agent>> Agents::AgentList(const Context& ctx, int64_t workspace_id) {
  return agents_.List(ctx, workspace_id);
}

Result<model::Agent> Agents::AgentByID(const Context& ctx, int64_t workspace_id, int64_t agent_id) {
  return agents_.GetByID(ctx, workspace_id, agent_id);
}

// The Gateway is found by its fixed key, so callers need not know its ID.
Result<model::Agent> Agents::GatewayAgent(const Context& ctx, int64_t workspace_id) {
  return agents_.GetByKey(ctx, workspace_id, kGatewayKey);
}

Result<> Agents::AddAgent(const Context& ctx, model::Agent& agent, const model::Actor& actor) {
  if (auto r = agents_.Create(ctx, agent, actor); !r) return r;
  ForgetWorkspaceNotes(ctx, agent.WorkspaceID);
  return {};
}

Result<> Agents::ChangeAgent(const Context& ctx, model::Agent& agent, const model::Actor& actor) {
  if (auto r = agents_.Update(ctx, agent, actor); !r) return r;
  ForgetWorkspaceNotes(ctx, agent.WorkspaceID);
  return {};
}

Result<> Agents::RemoveAgent(const Context& ctx, int64_t workspace_id, int64_t agent_id) {
  if (auto r = agents_.Delete(ctx, workspace_id, agent_id); !r) return r;
  ForgetWorkspaceNotes(ctx, workspace_id);
  return {};
}

// Makes the same store call as ChangeAgent; a Gateway saved through that method instead would lose
// the workspace its notes.
Result<> Agents::ChangeGateway(const Context& ctx, model::Agent& gateway, const model::Actor& actor) {
  return agents_.Update(ctx, gateway, actor);
}

void Agents::ForgetWorkspaceNotes(const Context& ctx, int64_t workspace_id) {
  // The agent change is already stored at this point, so returning this error would make a
  // finished change look failed.
  if (auto r = memory_.SetWorkspaceMemory(ctx, workspace_id, ""); !r) {
    log_.Error().Err(r.error()).Int("workspace_id", workspace_id).Msg("clear workspace memory after agent change");
  }
}

}  // namespace kuv::app
