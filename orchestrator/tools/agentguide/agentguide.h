// agent_guide: for an agent that delegates, the list of the agents it may
// hand work to, or one of them in depth (instructions, tools grouped by
// where they come from, knowledge, memory), so it can choose where a task
// goes without every agent's abilities in every conversation.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tool/tool.h"

namespace kuv::tools::agentguide {

struct Ability {
  std::string Key;  // the tool's name
  std::string Name;
  std::string Description;
  // "Built-in", "Custom", an outside service's name, or "Connected
  // service"; empty counts as "Built-in".
  std::string Group;
};

struct Knowledge {
  std::string Name;
  bool ReadOnly = false;
};

struct Agent {
  std::string Key;  // as the delegating agent's instructions name it
  std::string Name;
  std::string Instructions;
  std::vector<Ability> Abilities;
  std::vector<agentguide::Knowledge> Knowledge;
  std::string Memory;  // the agent's memory knowledge base; empty for none
};

using Roster = std::function<std::vector<Agent>()>;

tool::Schema Schema();

// An absent roster function is an empty roster.
tool::Handler New(Roster roster);

}  // namespace kuv::tools::agentguide
