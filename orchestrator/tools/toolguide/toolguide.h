// tool_guide: the agent reads a tool's full instructions on demand, its
// guide and table of topics, then single topics following their links;
// it also explains tools of a connected outside service and tools that
// belong to another agent. It reads only through the guide registry, so
// one handler serves the server's registry and a turn's own tool set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/registry.h"
#include "tool/tool.h"
#include "tools/source.h"

namespace kuv::tools::toolguide {

tool::Schema Schema();

// The registry must outlive the handler.
tool::Handler Handler(std::shared_ptr<const tool::GuideRegistry> registry);
tool::Tool New(std::shared_ptr<const tool::GuideRegistry> registry);

// A tool of another agent, which this one may delegate to.
struct AgentTool {
  tool::Schema Schema;
  std::string Agent;  // that agent's key
};

// One turn's tool set as the tool guide sees it.
class TurnTools final : public tool::GuideRegistry {
 public:
  TurnTools(std::vector<tool::Schema> own, std::vector<AgentTool> agents)
      : own_(std::move(own)), agents_(std::move(agents)) {}
  std::vector<std::string> Guided() const override;
  std::optional<tool::Schema> Lookup(std::string_view name) const override;
  // Own tools first, then the agents' in order.
  std::optional<tool::FoundTopic> LookupTopic(std::string_view id) const override;
  // Empty for an own tool (also one a sub-agent holds too) and an unknown.
  std::string Owner(std::string_view name) const override;

 private:
  std::vector<tool::Schema> own_;
  std::vector<AgentTool> agents_;
};

// When the loadout holds the guide, it now sees the loadout's tools as they
// are at this moment, and the tools of the agents this one delegates to;
// bind it again after adding tools.
void Bind(tool::Loadout& loadout, std::vector<AgentTool> agent_tools);

// Registers tool_guide over the server's registry and binds it in each
// turn's kGuide phase.
std::shared_ptr<Source> NewSource();

}  // namespace kuv::tools::toolguide
