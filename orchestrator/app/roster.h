// The agents a workspace's main agent may hand work to, and turning one of
// them into the complete profile a sub-agent runs with: its own tools,
// skills, memory, knowledge, system prompt, model and limits, under a fresh
// tool session key of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/turn.h"
#include "app/turninputs.h"
#include "base/context.h"
#include "base/error.h"
#include "tool/tool.h"

namespace kuv::store {
class AgentConfigStore;
}  // namespace kuv::store

namespace kuv::app {

class App;

// The owner of a resolved agent's tool sessions: "agent:" and the next
// number of the process's one counter (from 1). Whatever makes a separate
// loadout draws its key here.
tool::Owner NextAgentOwner();

// The workspace's active agents but the main one ("default"), by key, with
// what each can reach. Any error ends the whole roster.
base::Result<std::vector<AgentInfo>> AgentRoster(App& app, const base::Context& ctx, int64_t workspace_id,
                                                 int64_t user_id, const std::string& device_id);

// The profile of an agent of the workspace; "default" and agents that are
// not active are not found. Nothing partial is returned with an error.
base::Result<agent::AgentProfile> ResolveAgent(App& app, const base::Context& ctx, int64_t workspace_id,
                                               int64_t user_id, const std::string& key, const Computer& computer);

// ResolveAgent bound to the workspace, the person and the computer: what a
// turn carries to resolve the agents it delegates to.
agent::AgentResolver AgentResolver(App& app, int64_t workspace_id, int64_t user_id, Computer computer);

// Every agent of the workspace (all statuses) by key, with its name; empty
// when the store cannot be read.
std::map<std::string, std::string> AgentNames(store::AgentConfigStore& agents, const base::Context& ctx,
                                              int64_t workspace_id);

}  // namespace kuv::app
