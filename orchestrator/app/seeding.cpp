/*
 * Copies the registry's tools into workspace records and creates the Gateway agent, its working
 * memory and a workspace's administrators through the stores. The Gateway is looked up by key and
 * its memory by slug before either is created, so a run that stopped between the two picks up the
 * memory it already made. The loops over all workspaces end at the first failure, with the
 * workspace's slug in the error; those before it are already done. SeedOwner looks nothing up and
 * creates its records anew at each call.
 */
#include "app/seeding.h"

#include <algorithm>

#include "app/app.h"
#include "app/turninputs.h"
#include "model/permissions.h"
#include "store/config.h"
#include "store/content.h"
#include "store/errors/errors.h"
#include "store/identity.h"
#include "tool/registry.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// Recorded as the author of the memory and the agent: user id 0, so no person, under the Gateway's
// name. SeedOwner records its caller's actor instead.
const model::Actor kSeeder{0, std::string(kGatewayName)};

}  // namespace

// Hidden tools are left out, and sorting makes the list independent of the registry's order.
std::vector<std::string> Seeding::BuiltinNames() const {
  std::vector<std::string> names;
  for (const tool::Tool& t : registry_->All()) {
    if (t.Schema.Kind == tool::kBuiltin && !t.Schema.Hidden) names.push_back(t.Schema.Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<> Seeding::SyncTools(const Context& ctx, int64_t workspace_id) {
  std::vector<model::Tool> records;
  // Every registered tool gets a record, hidden ones and other kinds included, unlike in
  // BuiltinNames.
  for (const tool::Tool& t : registry_->All()) {
    model::Tool row;
    row.WorkspaceID = workspace_id;
    row.Name = t.Schema.Name;
    row.Kind = t.Schema.Kind;
    row.FriendlyName = t.Schema.FriendlyName;
    row.Description = t.Schema.Description;
    row.InputSchema = t.Schema.InputSchema;
    row.Risk = t.Schema.Risk;
    row.RequiresApproval = t.Schema.RequiresApproval;
    records.push_back(std::move(row));
  }
  // With an empty registry Sync is not called at all, so the workspace's stored tools stay as they
  // are.
  if (records.empty()) return {};
  if (auto r = tools_.Sync(ctx, workspace_id, records); !r) return Fail(Errorf("sync tools: {}", r.error()));
  return {};
}

Result<> Seeding::SyncAllTools(const Context& ctx) {
  auto workspaces = workspaces_.List(ctx);
  if (!workspaces) return Fail(Errorf("list workspaces: {}", workspaces.error()));
  for (const auto& ws : *workspaces) {
    if (auto r = SyncTools(ctx, ws.ID); !r) return Fail(Errorf("workspace {}: {}", ws.Slug, r.error()));
  }
  log_.Info()
      .Int("workspaces", static_cast<int64_t>(workspaces->size()))
      .Int("tools", static_cast<int64_t>(registry_->All().size()))
      .Msg("tools synced");
  return {};
}

Result<int64_t> Seeding::SeedWorkingMemory(const Context& ctx, int64_t workspace_id) {
  auto brains = brains_.Brains(ctx, workspace_id);
  if (!brains) return Fail(Errorf("look for a working memory: {}", brains.error()));
  for (const auto& b : *brains) {
    // Matched by slug, so a memory that was given another name is still found.
    if (b.Slug == kWorkingMemorySlug) return b.ID;
  }
  model::Brain brain;
  brain.WorkspaceID = workspace_id;
  brain.Name = "Working memory";
  brain.Slug = std::string(kWorkingMemorySlug);
  brain.Description = "What the agent has learned and should remember between conversations.";
  if (auto r = brains_.CreateBrain(ctx, brain, kSeeder); !r) {
    return Fail(Errorf("create the working memory: {}", r.error()));
  }
  return brain.ID;
}

Result<> Seeding::SeedPersonalGateway(const Context& ctx, int64_t workspace_id) {
  auto existing = agents_.GetByKey(ctx, workspace_id, kGatewayKey);
  // An agent that exists is left untouched, whatever has been changed in it since.
  if (existing) return {};
  // Only a clear "not found" leads on to creating; after any other error it is unknown whether the
  // agent exists.
  if (!base::Is(existing.error(), store::ErrNotFound)) {
    return Fail(Errorf("look for the Gateway: {}", existing.error()));
  }
  auto memory = SeedWorkingMemory(ctx, workspace_id);
  if (!memory) return Fail(memory.error());

  model::Agent agent;
  agent.WorkspaceID = workspace_id;
  agent.Key = std::string(kGatewayKey);
  agent.Name = std::string(kGatewayName);
  agent.Status = "active";
  agent.Reasoning = true;
  agent.Settings["reasoning_effort"] = "max";
  // The list is fixed at this moment: builtin tools registered later are not added here, since an
  // existing agent returns early above.
  agent.Tools = BuiltinNames();
  agent.ConfirmTools = std::vector<std::string>{"terminal", "write_file", "edit_file"};
  // The same brain is both in the agent's list and the one set as its memory.
  agent.Brains = std::vector<int64_t>{*memory};
  agent.MemoryBrainID = *memory;
  if (auto r = agents_.Create(ctx, agent, kSeeder); !r) {
    return Fail(Errorf("create the Gateway: {}", r.error()));
  }
  return {};
}

// The role and the group come first because the two links need their ids. The person holds the
// permissions only through the group, so both links are needed: the role to the group and the
// person into it.
Result<> Seeding::SeedOwner(const Context& ctx, int64_t workspace_id, int64_t user_id, const model::Actor& actor) {
  model::Role role;
  role.WorkspaceID = workspace_id;
  role.Name = std::string(model::kAdminRoleName);
  role.Permissions = {std::string(model::kAllPermissions)};
  if (auto r = roles_.Create(ctx, role, actor); !r) return Fail(Errorf("create the owners' role: {}", r.error()));
  model::Group group;
  group.WorkspaceID = workspace_id;
  group.Name = std::string(model::kAdminGroupName);
  if (auto r = groups_.Create(ctx, group, actor); !r) {
    return Fail(Errorf("create the owners' group: {}", r.error()));
  }
  if (auto r = groups_.AssignRole(ctx, workspace_id, group.ID, role.ID); !r) {
    return Fail(Errorf("give the owners' role: {}", r.error()));
  }
  if (auto r = groups_.AddMember(ctx, workspace_id, group.ID, user_id); !r) {
    return Fail(Errorf("make the owner: {}", r.error()));
  }
  return {};
}

Result<> Seeding::SeedPersonalGateways(const Context& ctx) {
  auto workspaces = workspaces_.List(ctx);
  if (!workspaces) return Fail(Errorf("list workspaces: {}", workspaces.error()));
  for (const auto& ws : *workspaces) {
    if (auto r = SeedPersonalGateway(ctx, ws.ID); !r) return Fail(Errorf("workspace {}: {}", ws.Slug, r.error()));
  }
  return {};
}

}  // namespace kuv::app
