// The groups and roles of a workspace as the console reads and changes
// them: the groups, who is in each, the roles given to each, and the roles
// with their permission keys. Every call names the workspace: a group or
// role of another workspace behaves as missing (the store's not-found).
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/identity.h"

namespace kuv::store {
class GroupStore;
class RoleStore;
class Store;
}  // namespace kuv::store

namespace kuv::app {

class GroupsAndRoles {
 public:
  explicit GroupsAndRoles(store::Store& st);
  GroupsAndRoles(const GroupsAndRoles&) = delete;
  GroupsAndRoles& operator=(const GroupsAndRoles&) = delete;

  // The workspace's groups; every group the person belongs to, of any
  // workspace, by id; and the person's groups of this workspace replaced
  // whole (other workspaces untouched; on failure the old ones stay).
  base::Result<std::vector<model::Group>> GroupList(const base::Context& ctx, int64_t workspace_id);
  base::Result<std::vector<model::Group>> GroupsOf(const base::Context& ctx, int64_t user_id);
  base::Result<> SetGroupsOf(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                             const std::vector<int64_t>& group_ids);

  // One group, made, changed and removed (the store's rules and errors).
  base::Result<model::Group> GroupByID(const base::Context& ctx, int64_t workspace_id, int64_t id);
  base::Result<> AddGroup(const base::Context& ctx, model::Group& group, const model::Actor& actor);
  base::Result<> ChangeGroup(const base::Context& ctx, model::Group& group, const model::Actor& actor);
  base::Result<> RemoveGroup(const base::Context& ctx, int64_t workspace_id, int64_t id);

  // A group's members, by user id, the stamps empty; a member added (who
  // must belong to the workspace) and removed.
  base::Result<std::vector<model::User>> GroupMembers(const base::Context& ctx, int64_t workspace_id, int64_t group_id);
  base::Result<> AddToGroup(const base::Context& ctx, int64_t workspace_id, int64_t group_id, int64_t user_id);
  base::Result<> RemoveFromGroup(const base::Context& ctx, int64_t workspace_id, int64_t group_id, int64_t user_id);

  // A group's roles, by role id, each with its keys; a role given to it and
  // taken away.
  base::Result<std::vector<model::Role>> GroupRoles(const base::Context& ctx, int64_t workspace_id, int64_t group_id);
  base::Result<> GiveRole(const base::Context& ctx, int64_t workspace_id, int64_t group_id, int64_t role_id);
  base::Result<> TakeRole(const base::Context& ctx, int64_t workspace_id, int64_t group_id, int64_t role_id);

  // The workspace's roles, one of them (its keys sorted), and a role made,
  // changed (name and keys replaced whole) and removed.
  base::Result<std::vector<model::Role>> RoleList(const base::Context& ctx, int64_t workspace_id);
  base::Result<model::Role> RoleByID(const base::Context& ctx, int64_t workspace_id, int64_t id);
  base::Result<> AddRole(const base::Context& ctx, model::Role& role, const model::Actor& actor);
  base::Result<> ChangeRole(const base::Context& ctx, model::Role& role, const model::Actor& actor);
  base::Result<> RemoveRole(const base::Context& ctx, int64_t workspace_id, int64_t id);

 private:
  store::GroupStore& groups_;
  store::RoleStore& roles_;
};

}  // namespace kuv::app
