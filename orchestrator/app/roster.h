// The agents a workspace's main agent may hand work to, and turning one of
// them into the complete profile a sub-agent runs with: its own tools,
// skills, memory, knowledge, system prompt, model and limits, under a fresh
// tool session key of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/profile.h"
#include "app/turninputs.h"
#include "base/context.h"
#include "base/error.h"
#include "tool/tool.h"

namespace kuv::store {
class AgentConfigStore;
}  // namespace kuv::store

namespace kuv::app {

// The owner of a resolved agent's tool sessions: "agent:" and the next
// number of the process's one counter (from 1). Whatever makes a separate
// loadout draws its key here.
tool::Owner NextAgentOwner();

// Every agent of the workspace (all statuses) by key, with its name; empty
// when the store cannot be read.
std::map<std::string, std::string> AgentNames(store::AgentConfigStore& agents, const base::Context& ctx,
                                              int64_t workspace_id);

}  // namespace kuv::app
