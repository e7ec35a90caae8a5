/*
 * Turns the agents stored for a workspace into what a delegation needs. AgentRoster lists the
 * agents that can be offered, each with its abilities and brains, while ResolveAgent builds the
 * full profile for one key; AgentResolver wraps the latter with a person and a computer already
 * filled in. Both go through Loadout with the agent's own grants, and both leave out the gateway
 * and agents whose status is not active. The state shared across calls is a process-wide counter
 * that numbers the tool sessions of resolved agents.
 */
#include "app/roster.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "app/inputs.h"
#include "app/lookback.h"
#include "app/zones.h"
#include "base/text.h"
#include "store/errors/errors.h"
#include "store/store.h"
#include "tools/source.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// Atomic because turns may resolve agents at the same time and no two may share a number.
// fetch_add returns the old value, so the first owner is 0 + 1 = 1.
std::atomic<int64_t> agent_sessions{0};

// An unset list and an empty one come out the same: nothing granted.
template <typename T>
std::vector<T> RosterListed(const std::optional<std::vector<T>>& list) {
  return list ? *list : std::vector<T>{};
}

// Filled by position, so the order must follow the fields of Grants; the 0 is the WriterID, since
// an agent is known here by its name alone.
TurnInputs::Grants GrantsOf(const model::Agent& agent) {
  return TurnInputs::Grants{RosterListed(agent.Tools), RosterListed(agent.ConfirmTools), RosterListed(agent.Brains), 0,
                            agent.Name};
}

}  // namespace

tool::Owner NextAgentOwner() { return tool::OwnerOfAgent(agent_sessions.fetch_add(1) + 1); }

// A caller that already holds the agents passes them as listed and saves the read. One agent whose
// tools or brains fail to resolve fails the whole roster, so a short roster is not mistaken for a
// complete one.
Result<std::vector<AgentInfo>> TurnInputs::AgentRoster(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                                       const std::string& device_id,
                                                       const std::vector<model::Agent>* listed) {
  std::vector<model::Agent> read;
  if (listed == nullptr) {
    auto agents = d_.Store.Agents().List(ctx, workspace_id);
    if (!agents) return Fail(Errorf("list agents: {}", agents.error()));
    read = std::move(*agents);
    listed = &read;
  }
  std::vector<AgentInfo> roster;
  for (const model::Agent& agent : *listed) {
    if (agent.Key == kGatewayKey || agent.Status != "active") continue;
    // The loadout is read for its schemas and then dropped, so it gets a default owner and uses up
    // no session number.
    auto loadout = Loadout(ctx, workspace_id, user_id, device_id, tool::Owner(), GrantsOf(agent));
    if (!loadout) return Fail(Errorf("resolve agent {} tools: {}", base::Quote(agent.Key), loadout.error()));
    AgentInfo info{.Key = agent.Key,
                   .Name = agent.Name,
                   .Instructions = std::string(base::TrimSpace(agent.Instructions)),
                   .DelegationMode = agent.DelegationMode};
    for (const auto* list : {&loadout->Schemas, &loadout->OnDemand}) {
      for (const auto& s : *list) {
        if (s.Kind != tool::kInternal) info.Abilities.push_back(s);
      }
    }
    auto brains = BrainRosterFor(ctx, workspace_id, RosterListed(agent.Brains), agent.MemoryBrainID);
    if (!brains) return Fail(Errorf("resolve agent {} knowledge: {}", base::Quote(agent.Key), brains.error()));
    info.Brains = std::move(*brains);
    roster.push_back(std::move(info));
  }
  return roster;
}

Result<agent::AgentProfile> TurnInputs::ResolveAgent(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                                     const std::string& key, const Computer& computer) {
  if (key == kGatewayKey) return Fail(store::ErrNotFound);
  auto agent = d_.Store.Agents().GetByKey(ctx, workspace_id, key);
  if (!agent) return Fail(agent.error());
  if (agent->Status != "active") return Fail(store::ErrNotFound);

  // Drawn after the refusals above, so a refused key uses no number. A failure further down does
  // leave a gap.
  const tool::Owner owner = NextAgentOwner();
  auto loadout = Loadout(ctx, workspace_id, user_id, computer.DeviceID, owner, GrantsOf(*agent));
  if (!loadout) return Fail(loadout.error());
  auto skills = WithWrittenSkills(ctx, workspace_id, RosterListed(agent->Skills), *loadout);
  if (!skills) return Fail(skills.error());
  // Two skill lists are kept apart: skills is what the prompt names, reach also takes in those the
  // loadout brings. With skills {3, 5} and loadout skills {5, 8}, reach is {3, 5, 8} while the
  // prompt is built from {3, 5}.
  std::vector<int64_t> reach = *skills;
  for (int64_t id : loadout->Skills) {
    if (std::find(reach.begin(), reach.end(), id) == reach.end()) reach.push_back(id);
  }
  tools::Fitting turn{.Ctx = ctx,
                      .Loadout = *loadout,
                      .WorkspaceID = workspace_id,
                      .UserID = user_id,
                      .DeviceID = computer.DeviceID,
                      .Owner = owner,
                      .Brains = RosterListed(agent->Brains),
                      .WriterName = agent->Name,
                      .MemoryBrainID = agent->MemoryBrainID,
                      .Skills = std::move(reach)};
  for (tools::Phase phase : {tools::Phase::kSkills, tools::Phase::kMemory, tools::Phase::kGuide}) {
    if (auto r = d_.Sources->Fit(phase, turn); !r) return Fail(r.error());
  }
  auto brains = BrainRosterFor(ctx, workspace_id, RosterListed(agent->Brains), agent->MemoryBrainID);
  if (!brains) return Fail(brains.error());
  auto held = SkillRosterFor(ctx, workspace_id, *skills);
  if (!held) return Fail(held.error());

  // Copies the schemas out of the loadout, so it must come before the loadout is moved into the
  // profile.
  AgentPrompt prompt{.Now = base::SystemClock().Now(),
                     .Zone = d_.Zones.PersonZone(ctx, user_id),
                     .Role = agent->Instructions,
                     .Tools = loadout->Schemas,
                     .Brains = std::move(*brains),
                     .Skills = std::move(*held),
                     .Folder = computer.Folder,
                     .Computer = computer.Env};
  agent::AgentProfile profile;
  profile.Key = agent->Key;
  profile.Name = agent->Name;
  profile.SystemPrompt = RenderAgent(prompt);
  profile.Tools = std::move(*loadout);
  profile.ModelID = agent->ModelID.value_or(0);
  profile.Reasoning = agent->Reasoning;
  profile.Settings = agent->Settings;
  profile.DelegationMode = agent->DelegationMode;
  profile.MaxIterations = static_cast<int>(agent->MaxIterations.value_or(0));
  // Each sub-agent reads back only its own delegation's steps.
  profile.ReadBack = [read_back = &d_.ReadBack](agent::StepFilter filter) {
    // The closure holds a bare pointer, so the look-back service must outlive the profile.
    return read_back->LookBack(std::move(filter));
  };
  if (agent->BackgroundTimeout) {
    profile.BackgroundTimeout = std::chrono::duration_cast<std::chrono::nanoseconds>(*agent->BackgroundTimeout);
  }
  return profile;
}

agent::AgentResolver TurnInputs::AgentResolver(int64_t workspace_id, int64_t user_id, Computer computer) {
  // Captures this, so the resolver must not outlive the TurnInputs. The context comes with each
  // call instead of being stored.
  return [this, workspace_id, user_id, computer = std::move(computer)](const Context& ctx, const std::string& key) {
    return ResolveAgent(ctx, workspace_id, user_id, key, computer);
  };
}

std::map<std::string, std::string> AgentNames(store::AgentConfigStore& agents, const Context& ctx,
                                              int64_t workspace_id) {
  std::map<std::string, std::string> names;
  auto listed = agents.List(ctx, workspace_id);
  if (!listed) return names;
  for (const auto& a : *listed) names[a.Key] = a.Name;
  return names;
}

}  // namespace kuv::app
