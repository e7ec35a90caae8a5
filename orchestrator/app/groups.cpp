/*
 * Passes the group and role calls straight on to two stores, one for groups and one for roles,
 * which the constructor takes once from the main store. Arguments go through in the order they
 * came and the store's result or error comes back as it is, so no rule, permission check or
 * not-found answer is made at this layer. The class keeps nothing beyond the two references and
 * adds no locking of its own.
 */
#include "app/groups.h"

#include "store/store.h"

namespace kuv::app {

using base::Context;
using base::Result;

// Both members are references obtained from the store, so it must outlive this object.
GroupsAndRoles::GroupsAndRoles(store::Store& st) : groups_(st.Groups()), roles_(st.Roles()) {}

Result<std::vector<model::Group>> GroupsAndRoles::GroupList(const Context& ctx, int64_t workspace_id) {
  return groups_.List(ctx, workspace_id);
}

// No workspace goes along, so the answer can mix groups of several workspaces; a caller that needs
// one of them has to filter.
Result<std::vector<model::Group>> GroupsAndRoles::GroupsOf(const Context& ctx, int64_t user_id) {
  return groups_.ListForUser(ctx, user_id);
}

// The list is the complete new set, not an addition: with groups 1 and 2 held, passing {2, 3}
// leaves 2 and 3, and an empty list leaves none in this workspace.
Result<> GroupsAndRoles::SetGroupsOf(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                     const std::vector<int64_t>& group_ids) {
  return groups_.SetForUser(ctx, workspace_id, user_id, group_ids);
}

Result<model::Group> GroupsAndRoles::GroupByID(const Context& ctx, int64_t workspace_id, int64_t id) {
  return groups_.GetByID(ctx, workspace_id, id);
}

Result<> GroupsAndRoles::AddGroup(const Context& ctx, model::Group& group, const model::Actor& actor) {
  return groups_.Create(ctx, group, actor);
}

Result<> GroupsAndRoles::ChangeGroup(const Context& ctx, model::Group& group, const model::Actor& actor) {
  return groups_.Update(ctx, group, actor);
}

Result<> GroupsAndRoles::RemoveGroup(const Context& ctx, int64_t workspace_id, int64_t id) {
  return groups_.Delete(ctx, workspace_id, id);
}

Result<std::vector<model::User>> GroupsAndRoles::GroupMembers(const Context& ctx, int64_t workspace_id,
                                                              int64_t group_id) {
  return groups_.ListMembers(ctx, workspace_id, group_id);
}

// The group id comes before the user id, the reverse of SetGroupsOf; both are int64_t, so the
// compiler accepts a swapped pair.
Result<> GroupsAndRoles::AddToGroup(const Context& ctx, int64_t workspace_id, int64_t group_id, int64_t user_id) {
  return groups_.AddMember(ctx, workspace_id, group_id, user_id);
}

Result<> GroupsAndRoles::RemoveFromGroup(const Context& ctx, int64_t workspace_id, int64_t group_id, int64_t user_id) {
  return groups_.RemoveMember(ctx, workspace_id, group_id, user_id);
}

Result<std::vector<model::Role>> GroupsAndRoles::GroupRoles(const Context& ctx, int64_t workspace_id,
                                                            int64_t group_id) {
  return groups_.ListRoles(ctx, workspace_id, group_id);
}

Result<> GroupsAndRoles::GiveRole(const Context& ctx, int64_t workspace_id, int64_t group_id, int64_t role_id) {
  return groups_.AssignRole(ctx, workspace_id, group_id, role_id);
}

Result<> GroupsAndRoles::TakeRole(const Context& ctx, int64_t workspace_id, int64_t group_id, int64_t role_id) {
  return groups_.UnassignRole(ctx, workspace_id, group_id, role_id);
}

Result<std::vector<model::Role>> GroupsAndRoles::RoleList(const Context& ctx, int64_t workspace_id) {
  return roles_.List(ctx, workspace_id);
}

Result<model::Role> GroupsAndRoles::RoleByID(const Context& ctx, int64_t workspace_id, int64_t id) {
  return roles_.GetByID(ctx, workspace_id, id);
}

Result<> GroupsAndRoles::AddRole(const Context& ctx, model::Role& role, const model::Actor& actor) {
  return roles_.Create(ctx, role, actor);
}

Result<> GroupsAndRoles::ChangeRole(const Context& ctx, model::Role& role, const model::Actor& actor) {
  return roles_.Update(ctx, role, actor);
}

Result<> GroupsAndRoles::RemoveRole(const Context& ctx, int64_t workspace_id, int64_t id) {
  return roles_.Delete(ctx, workspace_id, id);
}

}  // namespace kuv::app
