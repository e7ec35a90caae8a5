// An agent as the runtime sees it: the profile a sub-agent runs with, and
// the resolver that turns an agent's key into one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/conversation.h"
#include "model/settings.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kuv::agent {

// A list of transcript steps narrowed to the ones a reader may see.
using StepFilter = std::function<std::vector<model::AgentStep>(const std::vector<model::AgentStep>&)>;

// An agent as the runtime sees it: what a sub-agent runs with.
struct AgentProfile {
  std::string Key;
  std::string Name;
  std::string SystemPrompt;
  tool::Loadout Tools;
  int64_t ModelID = 0;  // 0: the agent names no model
  bool Reasoning = false;
  model::Settings Settings;
  std::string DelegationMode;
  int MaxIterations = 0;  // 0: the agent sets none
  std::chrono::nanoseconds BackgroundTimeout{0};
  // Given a step filter, the look_back tool over the steps it keeps; may be
  // absent.
  std::function<std::pair<tool::Schema, tool::Handler>(StepFilter)> ReadBack;
};

using AgentResolver = std::function<base::Result<AgentProfile>(const base::Context&, const std::string& key)>;

}  // namespace kuv::agent
