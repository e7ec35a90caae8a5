// The server's built-in tools, registered once at start, and the binders
// with which the App fits one turn's loadout to the agent running it: tools
// registered once for the whole server get handlers that know the agent's
// knowledge bases, identity, connected services and full tool set, and the
// skill tools and the agent's own memory are added where it has them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "store/store.h"
#include "tool/registry.h"
#include "tool/result.h"
#include "tool/tool.h"
#include "tools/currenttime/currenttime.h"
#include "tools/machine/machines.h"

namespace kuv::tools {

// A tool of another agent, which this one may delegate to.
struct AgentTool {
  tool::Schema Schema;
  std::string Agent;  // that agent's key
};

// A connected outside service, as the integrations gateway lists it.
struct Service {
  int64_t ID = 0;
  std::string Name;
  std::string Alias;
};

using KnowledgeBases = std::vector<int64_t>;

// What the packages of the computer tools, the web request tool, the
// integrations gateway, the knowledge-base tools and the skills make. A
// maker left empty leaves its tools out: they are neither registered nor
// bound.
struct Makers {
  // machine_info, terminal, the file tools, read_image, browser: in order.
  std::function<std::vector<tool::Tool>()> Computer;
  // The gateway's declaration, with a handler that knows no services.
  std::function<tool::Tool()> Integrations;
  // The gateway's handler over the services and the turn's on-demand tools.
  std::function<tool::Handler(std::vector<Service>, std::function<std::vector<tool::Schema>()>)> IntegrationsFor;
  std::function<tool::Tool()> HTTPRequest;
  // The writer stamped on what the tools write: a person's user id, or
  // none for an agent, and the name shown.
  std::function<tool::Handler(const KnowledgeBases&)> BrainRead;
  std::function<tool::Handler(const KnowledgeBases&, std::optional<int64_t> writer_id, const std::string& writer_name)>
      BrainWrite;
  std::function<tool::Validator(const KnowledgeBases&)> BrainWriteValidator;
  // write_skill: handler and validator, for an agent or for none.
  std::function<tool::Tool(std::optional<int64_t> writer_id, const std::string& writer_name)> SkillWriter;
  // search_skill and load_skill over the skills, and skill_exec when
  // `exec`: in that order.
  std::function<std::vector<tool::Tool>(const std::vector<int64_t>& skills, bool exec)> Skills;
  // Whether the person's linked computer runs that tool at the version the
  // server expects.
  std::function<bool(int64_t user_id, std::string_view device_id, std::string_view tool)> Speaks;
  std::function<tool::Handler(int64_t memory, std::optional<int64_t> writer_id, const std::string& writer_name)> Memory;
};

struct Deps {
  store::Store& Store;
  tool::Authorizer& Authorizer;
  machine::Machines* Machines = nullptr;  // absent without a link registry
  currenttime::ZoneOf Zone;
  tools::Makers Makers;
  const base::Clock& Clock = base::SystemClock();
};

// The declarations of the knowledge-base tools and the memory tool.
tool::Schema BrainSchema();
tool::Schema BrainWriteSchema();
tool::Schema MemorySchema();

// Registers the built-in tools in their fixed order; the registry's first
// refusal stops it and is returned unchanged, with the tools after it left
// out. Everything in `deps` outlives the registry.
base::Result<void> Register(tool::Registry& registry, const Deps& deps);

// ---- Per-turn binding: each touches only the loadout it is given ------------

// When the loadout holds the gateway, it now lists these services.
void BindIntegrations(const Makers& makers, std::vector<Service> services, tool::Loadout& loadout);
void BindBrains(const Makers& makers, const KnowledgeBases& brains, std::optional<int64_t> writer_id,
                const std::string& writer_name, tool::Loadout& loadout);
void BindSkillWriter(const Makers& makers, std::optional<int64_t> writer_id, const std::string& writer_name,
                     tool::Loadout& loadout);
// The guide now sees the loadout's tools as they are at this moment, and
// the tools of the agents this one delegates to; bind it again after
// adding tools.
void BindToolGuide(tool::Loadout& loadout, std::vector<AgentTool> agent_tools);
void AppendSkills(const Makers& makers, tool::Loadout& loadout, int64_t user_id, std::string_view device_id,
                  const std::vector<int64_t>& skills);
void AppendMemory(const Makers& makers, tool::Loadout& loadout, std::optional<int64_t> memory,
                  std::optional<int64_t> writer_id, const std::string& writer_name);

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

}  // namespace kuv::tools
