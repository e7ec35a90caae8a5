// The profile of a turn: the server's defaults, the workspace's default
// agent laid over them, then the workflow the assignment rules choose for
// this person on this channel.
#include <algorithm>
#include <chrono>
#include <memory>

#include "app/inputs.h"
#include "base/text.h"
#include "config/config.h"
#include "store/store.h"
#include "workflow/select.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

// Builds the profile in layers, each overwriting what the one before it set, so the order of the
// calls decides who wins. With an approval time of 24 hours from the server, 90 minutes from the
// agent and 90 seconds from the workflow, the turn gets 90 seconds.
Result<model::Profile> TurnInputs::ResolveProfile(const Context& ctx, const ProfileRequest& req) {
  model::Profile profile;
  profile.ModelID = req.PreferredModelID;
  profile.Tools = DefaultTools();
  profile.ApprovalTTL = std::chrono::duration_cast<model::Duration>(d_.Config.ApprovalTTL);
  if (auto r = ApplyDefaultAgent(ctx, req.WorkspaceID, profile); !r) return Fail(r.error());
  if (auto r = ApplyWorkflow(ctx, profile, req); !r) return Fail(r.error());
  return profile;
}

Result<void> TurnInputs::ApplyDefaultAgent(const Context& ctx, int64_t workspace_id, model::Profile& profile) {
  // The whole list, not the Gateway alone: the turn's roster of the other
  // agents is made from the same read.
  auto listed = d_.Store.Agents().List(ctx, workspace_id);
  if (!listed) return Fail(Errorf("resolve default agent: {}", listed.error()));
  auto agents = std::make_shared<const std::vector<model::Agent>>(std::move(*listed));
  profile.Agents = agents;
  auto agent = std::find_if(agents->begin(), agents->end(), [](const model::Agent& a) { return a.Key == kGatewayKey; });
  if (agent == agents->end()) {
    // The pointer is set even when there is no such agent: it then points to an empty optional,
    // which tells "looked up, none there" from a null pointer.
    profile.Gateway = std::make_shared<const std::optional<model::Agent>>();
    return {};
  }
  profile.Gateway = std::make_shared<const std::optional<model::Agent>>(*agent);
  // An inactive agent stays visible in Gateway, but the profile keeps the defaults it came in
  // with.
  if (agent->Status != "active") return {};
  profile.AgentID = agent->ID;
  profile.AgentName = agent->Name;
  profile.Instructions = agent->Instructions;
  profile.Reasoning = agent->Reasoning;
  profile.Settings = agent->Settings;
  // The optional fields replace a default when the agent has a value for them, while the plain
  // ones above are copied even when empty.
  if (agent->ApprovalTTL) profile.ApprovalTTL = *agent->ApprovalTTL;
  if (agent->MaxIterations) profile.MaxIterations = *agent->MaxIterations;
  if (agent->MaxFleetAgents) profile.MaxFleetAgents = *agent->MaxFleetAgents;
  if (agent->ModelID) {
    profile.ModelID = *agent->ModelID;
    profile.ModelPinned = true;
  }
  // An empty list counts as a value: an agent with no tools chosen gets none, not DefaultTools.
  if (agent->Tools) profile.Tools = *agent->Tools;
  if (agent->ConfirmTools) profile.ConfirmTools = *agent->ConfirmTools;
  profile.Brains = agent->Brains.value_or(std::vector<int64_t>{});
  profile.MemoryBrainID = agent->MemoryBrainID;
  profile.Skills = agent->Skills.value_or(std::vector<int64_t>{});
  return {};
}

Result<void> TurnInputs::ApplyWorkflow(const Context& ctx, model::Profile& profile, const ProfileRequest& req) {
  auto candidates = d_.Store.Workflows().Candidates(ctx, req.WorkspaceID);
  if (!candidates) return Fail(Errorf("load workflows: {}", candidates.error()));
  // Without candidates the groups and roles are not read at all.
  if (candidates->empty()) return {};

  // The person's groups in id order, each followed by its roles: a role
  // two groups share is listed twice, which matching does not mind.
  workflow::Subject who{.UserID = req.UserID, .Channel = req.Channel};
  auto groups = d_.Store.Groups().ListForUser(ctx, req.UserID);
  if (!groups) return Fail(Errorf("resolve groups: {}", groups.error()));
  for (const auto& g : *groups) {
    who.GroupIDs.push_back(g.ID);
    auto roles = d_.Store.Groups().ListRoles(ctx, g.WorkspaceID, g.ID);
    if (!roles) return Fail(Errorf("resolve roles: {}", roles.error()));
    for (const auto& r : *roles) who.RoleIDs.push_back(r.ID);
  }

  auto chosen = workflow::Select(*candidates, who);
  if (!chosen) return {};
  auto parsed = model::ParseJsonText(chosen->Definition);
  model::Definition def;
  if (parsed) {
    // A conversion failure is folded into `parsed`, so broken JSON and JSON of the wrong shape end
    // in the same message below.
    if (auto r = model::FromJson(*parsed, def); !r) parsed = Fail(r.error());
  }
  if (!parsed) return Fail(Errorf("workflow {}: unreadable definition: {}", chosen->WorkflowID, parsed.error()));
  // A workflow that was chosen but cannot be applied fails the turn instead of falling back to the
  // agent's settings.
  if (def.Kind != "profile") {
    return Fail(Errorf("workflow {}: unsupported definition kind {}", chosen->WorkflowID, base::Quote(def.Kind)));
  }
  // Set before the profile body is looked at, so a definition without one still records which
  // version was chosen.
  profile.WorkflowVersionID = chosen->VersionID;
  if (!def.Profile) return {};
  const model::ProfileOverride& o = *def.Profile;
  // Presence decides here too, not content: "tools":[] takes every tool away, while a missing key
  // leaves the agent's list.
  if (o.SystemPrompt) profile.Instructions = *o.SystemPrompt;
  if (o.Reasoning) profile.Reasoning = *o.Reasoning;
  if (o.Tools) profile.Tools = *o.Tools;
  if (o.ApprovalTTLSeconds) profile.ApprovalTTL = std::chrono::seconds(*o.ApprovalTTLSeconds);
  if (o.ModelID) {
    profile.ModelID = *o.ModelID;
    profile.ModelPinned = true;
  }
  return {};
}

}  // namespace kuv::app
