// The guide of one turn: the tools the turn holds and its agents'.
#include <algorithm>

#include "tools/toolguide/toolguide.h"

namespace kuv::tools::toolguide {
namespace {

// A non-owning view of the registry for the guide registered into it: the
// registry outlives every tool it holds.
std::shared_ptr<const tool::GuideRegistry> Unowned(const tool::Registry& registry) {
  // The aliasing constructor with an empty owner makes a pointer that shares no ownership: it
  // counts no references and deletes nothing. A real owning pointer here would have the registry's
  // own tool keep the registry alive in a cycle, or delete it.
  return std::shared_ptr<const tool::GuideRegistry>(std::shared_ptr<void>(), &registry);
}

class GuideSource final : public Source {
 public:
  std::vector<Phase> Phases() const override { return {Phase::kGuide}; }
  std::vector<tool::Tool> Registered(const tool::Registry& registry) override { return {New(Unowned(registry))}; }
  base::Result<void> Fit(Phase, Fitting& turn) override {
    // With no agent tools given, lookups in this binding cover the loadout's own tools alone.
    Bind(turn.Loadout, {});
    return {};
  }
};

}  // namespace

void Bind(tool::Loadout& loadout, std::vector<AgentTool> agent_tools) {
  auto it = loadout.Handlers.find("tool_guide");
  if (it == loadout.Handlers.end()) return;
  std::vector<tool::Schema> own = loadout.Schemas;
  // On-demand tools go after the loaded ones, so if a name occurs in both lists, the loaded schema
  // is the one Lookup returns.
  own.insert(own.end(), loadout.OnDemand.begin(), loadout.OnDemand.end());
  it->second = Handler(std::make_shared<const TurnTools>(std::move(own), std::move(agent_tools)));
}

std::shared_ptr<Source> NewSource() { return std::make_shared<GuideSource>(); }

// Agents' tools are left out of this list, although Lookup and LookupTopic still find them by name
// or ID.
std::vector<std::string> TurnTools::Guided() const {
  std::vector<std::string> names;
  for (const auto& s : own_) {
    if (!s.Guide.empty() || !s.Topics.empty()) names.push_back(s.Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<tool::Schema> TurnTools::Lookup(std::string_view name) const {
  for (const auto& s : own_) {
    if (s.Name == name) return s;
  }
  for (const auto& a : agents_) {
    if (a.Schema.Name == name) return a.Schema;
  }
  return std::nullopt;
}

std::optional<tool::FoundTopic> TurnTools::LookupTopic(std::string_view id) const {
  for (const auto& s : own_) {
    for (const auto& t : s.Topics) {
      if (t.ID == id) return tool::FoundTopic{t, s.Name};
    }
  }
  for (const auto& a : agents_) {
    for (const auto& t : a.Schema.Topics) {
      if (t.ID == id) return tool::FoundTopic{t, a.Schema.Name};
    }
  }
  return std::nullopt;
}

// Own tools are checked first to agree with Lookup: if both sides hold a name, Lookup returns the
// own schema, so no agent may be named for it.
std::string TurnTools::Owner(std::string_view name) const {
  for (const auto& s : own_) {
    if (s.Name == name) return "";
  }
  for (const auto& a : agents_) {
    if (a.Schema.Name == name) return a.Agent;
  }
  return "";
}

}  // namespace kuv::tools::toolguide
