// The turn sources the tool kit already provides: its per-turn binders
// over the makers the App built at start.
#include "app/sources.h"

namespace kuv::app {

namespace {

// A writer id of 0 is an agent, which has none.
std::optional<int64_t> WriterID(int64_t id) { return id == 0 ? std::nullopt : std::optional<int64_t>(id); }

}  // namespace

void ToolKitSources::BindBrains(tool::Loadout& loadout, const std::vector<int64_t>& brain_ids, int64_t writer_id,
                                const std::string& writer_name) {
  tools::BindBrains(makers_, brain_ids, WriterID(writer_id), writer_name, loadout);
}

void ToolKitSources::BindSkillWriter(tool::Loadout& loadout, int64_t writer_id, const std::string& writer_name) {
  tools::BindSkillWriter(makers_, WriterID(writer_id), writer_name, loadout);
}

void ToolKitSources::BindToolGuide(tool::Loadout& loadout, const std::vector<AgentAbility>& abilities) {
  std::vector<tools::AgentTool> agent_tools;
  agent_tools.reserve(abilities.size());
  for (const auto& a : abilities) agent_tools.push_back({a.Schema, a.AgentKey});
  tools::BindToolGuide(loadout, std::move(agent_tools));
}

void ToolKitSources::BindIntegrations(tool::Loadout& loadout, const std::vector<ConnectedService>& services) {
  std::vector<tools::Service> listed;
  listed.reserve(services.size());
  for (const auto& s : services) listed.push_back({s.ID, s.Name, s.Alias});
  tools::BindIntegrations(makers_, std::move(listed), loadout);
}

void ToolKitSources::AppendSkills(tool::Loadout& loadout, int64_t, int64_t user_id, const std::string& device_id,
                                  const std::vector<int64_t>& skill_ids) {
  tools::AppendSkills(makers_, loadout, user_id, device_id, skill_ids);
}

void ToolKitSources::AppendMemory(tool::Loadout& loadout, std::optional<int64_t> memory_brain_id, int64_t writer_id,
                                  const std::string& writer_name) {
  tools::AppendMemory(makers_, loadout, memory_brain_id, WriterID(writer_id), writer_name);
}

}  // namespace kuv::app
