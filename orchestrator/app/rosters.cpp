// What an agent holds, in the shapes the prompt and the tools take: its
// knowledge brains and memory brain, its skills, the skills its custom
// tools document, and the roster of agents as the agent guide shows it.
#include <algorithm>

#include "app/inputs.h"
#include "app/turninputs.h"
#include "model/content.h"
#include "store/errors/errors.h"
#include "store/store.h"
#include "tool/registry.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// An active skill whose active version is 0 has no version to read, so it is not offered.
bool Usable(const model::Skill& s) { return s.Status == "active" && s.ActiveVersionID != 0; }

SkillOnHand OnHand(const model::Skill& s) { return {s.ID, s.Name, s.Label()}; }

bool Contains(const std::vector<int64_t>& ids, int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// An MCP tool is grouped under its service, with a general label when the service has no name, so
// the group is not blank.
std::string AbilityGroup(const tool::Schema& s) {
  if (s.Kind == tool::kMCP) return s.Service.empty() ? "Connected service" : s.Service;
  if (s.Kind == tool::kCustom) return "Custom";
  return "Built-in";
}

}  // namespace

// Splits the brains into those the agent consults and the one it remembers in. The memory brain is
// skipped in the first loop even when it is also in brain_ids, so with brain_ids {4, 7} and memory
// 7, Knowledge holds only 4.
Result<BrainRoster> TurnInputs::BrainRosterFor(const Context& ctx, int64_t workspace_id,
                                               const std::vector<int64_t>& brain_ids,
                                               std::optional<int64_t> memory_id) {
  BrainRoster roster;
  for (int64_t id : brain_ids) {
    if (memory_id && *memory_id == id) continue;
    auto brain = d_.Store.Brains().Brain(ctx, workspace_id, id);
    if (!brain) {
      // An id whose brain is gone is dropped so that a leftover grant does not block the agent.
      // Other store errors fail the call, because a roster cut short by them would look complete.
      if (base::Is(brain.error(), store::ErrNotFound)) continue;
      return Fail(Errorf("load knowledge brain: {}", brain.error()));
    }
    auto categories = d_.Store.Brains().Categories(ctx, workspace_id, id);
    if (!categories) return Fail(Errorf("load brain categories: {}", categories.error()));
    // A locked brain is shown as read-only.
    KnowledgeBrain k{brain->Name, brain->Locked, {}};
    for (const auto& c : *categories) k.Categories.push_back(c.Name);
    roster.Knowledge.push_back(std::move(k));
  }
  if (memory_id) {
    auto memory = d_.Store.Brains().Brain(ctx, workspace_id, *memory_id);
    // A missing memory brain leaves Memory unset and is not an error.
    if (memory) {
      roster.Memory = memory->Name;
    } else if (!base::Is(memory.error(), store::ErrNotFound)) {
      return Fail(Errorf("load memory brain: {}", memory.error()));
    }
  }
  return roster;
}

// Walks the store's list and not the ids, so the result is in store order, an id given twice
// yields one entry, and an id that is unknown or not usable drops out silently.
Result<std::vector<SkillOnHand>> TurnInputs::SkillRosterFor(const Context& ctx, int64_t workspace_id,
                                                            const std::vector<int64_t>& skill_ids) {
  std::vector<SkillOnHand> roster;
  if (skill_ids.empty()) return roster;
  auto skills = d_.Store.Skills().Skills(ctx, workspace_id);
  if (!skills) return Fail(Errorf("load skills for prompt: {}", skills.error()));
  for (const auto& s : *skills) {
    if (Usable(s) && Contains(skill_ids, s.ID)) roster.push_back(OnHand(s));
  }
  return roster;
}

// An agent that can write skills also holds the ones agents wrote in this workspace, whichever
// agent that was. With {2} granted and 4 written by an agent, it gets {2, 4}; without a
// write_skill handler the ids come back unchanged.
Result<std::vector<int64_t>> TurnInputs::WithWrittenSkills(const Context& ctx, int64_t workspace_id,
                                                           const std::vector<int64_t>& skill_ids,
                                                           const tool::Loadout& loadout) {
  if (!loadout.Handlers.contains("write_skill")) return skill_ids;
  auto skills = d_.Store.Skills().Skills(ctx, workspace_id);
  if (!skills) return Fail(Errorf("list the skills agents wrote: {}", skills.error()));
  std::vector<int64_t> held = skill_ids;
  for (const auto& s : *skills) {
    // Status is not looked at here; SkillRosterFor filters out the unusable ones when the prompt
    // is built.
    if (s.AgentCreated && !Contains(held, s.ID)) held.push_back(s.ID);
  }
  return held;
}

std::vector<GuideAgent> AgentGuideRoster(const std::vector<AgentInfo>& roster) {
  std::vector<GuideAgent> agents;
  for (const auto& info : roster) {
    GuideAgent a{info.Key, info.Name, info.Instructions, {}, {}, info.Brains.Memory};
    for (const auto& s : info.Abilities) {
      // Falls back to the tool's own name so that the guide has something to show for each
      // ability.
      a.Abilities.push_back({s.Name, s.FriendlyName.empty() ? s.Name : s.FriendlyName, s.Description, AbilityGroup(s)});
    }
    for (const auto& k : info.Brains.Knowledge) a.Knowledge.push_back({k.Name, k.ReadOnly});
    agents.push_back(std::move(a));
  }
  return agents;
}

}  // namespace kuv::app
