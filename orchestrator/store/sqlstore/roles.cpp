// Groups, their members and roles, and roles with their permission keys.
// Permissions reach people only through groups; every operation names the
// workspace, so a group or role of another workspace behaves as missing.
// Every write that can change what someone holds counts a change of the
// workspace's grants in the same transaction.
#include "store/sqlstore/grants.h"
#include "store/sqlstore/identity_stores.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {
namespace {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;
using model::Actor;
using model::Group;
using model::Role;
using model::User;

// The columns carry the alias g, so a query using them must name the group table g. Their order
// must match ScanGroup, which reads by position. A NULL creator or editor is read as 0.
#define GROUP_COLUMNS                                                                                   \
  "g.id, g.workspace_id, g.name, IFNULL(g.created_by, 0), g.created_by_name, IFNULL(g.updated_by, 0), " \
  "g.updated_by_name"

Result<Group> ScanGroup(const store::sqldb::Row& row) {
  Group g;
  if (auto r = row.Scan(g.ID, g.WorkspaceID, g.Name, g.CreatedBy, g.CreatedByName, g.UpdatedBy, g.UpdatedByName); !r) {
    return Fail(r.error());
  }
  return g;
}

// The role's keys, sorted.
Result<std::vector<std::string>> LoadRolePermissions(const Context& ctx, store::sqldb::Querier& q, int64_t role_id) {
  return ListOf<std::string>(
      ctx, q, "load role permissions", "scan role permission",
      "SELECT permission FROM role_permissions WHERE role_id = ? ORDER BY permission",
      [](const store::sqldb::Row& row) { return row.Get<std::string>(0); }, role_id);
}

// Replaces the role's keys whole. A key listed twice is kept once, so the
// list a form sends back can never fail the save; "twice" is as the key
// column compares, letter case and all, and the first spelling stays.
Result<> ReplacePermissions(const Context& ctx, store::sqldb::Querier& q, int64_t role_id,
                            const std::vector<std::string>& keys) {
  // Must run in the caller's transaction, as Create and Update do: otherwise a failed insert would
  // leave the role without its old keys, and readers could see it empty in between. An empty list
  // leaves the role with no keys.
  if (auto r = q.Exec(ctx, "DELETE FROM role_permissions WHERE role_id = ?", role_id); !r) {
    return Fail(Labeled("clear role permissions", r.error()));
  }
  for (const std::string& key : keys) {
    // For the keys a, a, b the second a meets the existing row and sets it to itself, so two rows
    // remain.
    if (auto r = q.Exec(ctx,
                        "INSERT INTO role_permissions (role_id, permission) VALUES (?, ?) "
                        "ON DUPLICATE KEY UPDATE permission = permission",
                        role_id, key);
        !r) {
      return Fail(Labeled("insert role permission", r.error()));
    }
  }
  return {};
}

// Stores groups and their links to people and roles. The link queries join the group table to
// check the workspace. Changes to links, and deleting a group, go through ChangeGrants; creating
// or renaming a group does not, since neither alters what anyone holds.
class GroupSQLStore final : public store::GroupStore {
 public:
  explicit GroupSQLStore(store::sqldb::DB& db) : db_(db) {}

  // One statement adds the row only when the group is the workspace's and
  // the person a member of it; nothing added then means either "already a
  // member" or "not allowed", told apart by looking.
  Result<> AddMember(const Context& ctx, int64_t workspace_id, int64_t group_id, int64_t user_id) override {
    // The insert and the look that may follow use the same transaction, so both judge the same
    // state. The counting of the change belongs to that transaction too.
    return ChangeGrants(ctx, db_, workspace_id, [&](store::sqldb::Tx& tx) -> Result<> {
      // The SELECT gives one row when group, workspace and membership all agree, and none
      // otherwise. The person's ID is bound first because its placeholder stands in the join,
      // ahead of the WHERE clause.
      auto r = tx.Exec(ctx,
                       "INSERT INTO user_group_members (user_id, group_id) "
                       "SELECT m.user_id, g.id FROM user_groups_def g "
                       "JOIN workspace_members m ON m.workspace_id = g.workspace_id AND m.user_id = ? "
                       "WHERE g.id = ? AND g.workspace_id = ? "
                       "ON DUPLICATE KEY UPDATE user_group_members.group_id = user_group_members.group_id",
                       user_id, group_id, workspace_id);
      if (!r) return Fail(Labeled("add group member", r.error()));
      // A new row counts as 1. MySQL normally counts 0 for a duplicate set to its own value, the
      // same as when the SELECT found nothing, so zero alone cannot tell success from refusal.
      if (r->rows_affected > 0) return {};
      auto member = IsGroupMember(ctx, tx, workspace_id, group_id, user_id);
      if (!member) return Fail(Labeled("add group member", member.error()));
      // A missing group, a group of another workspace and a person outside the workspace all end
      // in this one error.
      if (!*member) return Fail(Labeled("add group member", store::ErrNotFound));
      return {};
    });
  }

  // The join pairs the group with roles of its own workspace, so a role from elsewhere selects no
  // row and nothing is linked.
  Result<> AssignRole(const Context& ctx, int64_t workspace_id, int64_t group_id, int64_t role_id) override {
    return ChangeGrants(ctx, db_, workspace_id, [&](store::sqldb::Tx& tx) -> Result<> {
      auto r = tx.Exec(ctx,
                       "INSERT INTO group_roles (group_id, role_id) "
                       "SELECT g.id, r.id FROM user_groups_def g JOIN roles r ON r.workspace_id = g.workspace_id "
                       "WHERE g.id = ? AND r.id = ? AND g.workspace_id = ? "
                       "ON DUPLICATE KEY UPDATE group_roles.role_id = group_roles.role_id",
                       group_id, role_id, workspace_id);
      if (!r) return Fail(Labeled("assign role", r.error()));
      if (r->rows_affected > 0) return {};
      // As in AddMember, zero rows may mean the role is already assigned. Finding the link turns a
      // repeated assignment into success.
      auto held = Exists(ctx, tx,
                         "SELECT 1 FROM group_roles gr JOIN user_groups_def g ON g.id = gr.group_id "
                         "WHERE gr.group_id = ? AND gr.role_id = ? AND g.workspace_id = ?",
                         group_id, role_id, workspace_id);
      if (!held) return Fail(Labeled("assign role", held.error()));
      if (!*held) return Fail(Labeled("assign role", store::ErrNotFound));
      return {};
    });
  }

  // Needs no ChangeGrants, because a new group has no members or roles yet. The creator and the
  // last editor are stored as the same actor.
  Result<> Create(const Context& ctx, Group& group, const Actor& actor) override {
    group.Made(actor);
    group.Changed(actor);
    auto r = db_.Exec(ctx,
                      "INSERT INTO user_groups_def (workspace_id, name, created_by, created_by_name, updated_by, "
                      "updated_by_name) VALUES (?, ?, ?, ?, ?, ?)",
                      group.WorkspaceID, group.Name, ActorID(actor), actor.Name, ActorID(actor), actor.Name);
    if (!r) return Fail(WrapWriteErr("insert group", r.error()));
    // Set only after the insert succeeds, so a failed Create leaves the caller's ID as it was.
    group.ID = static_cast<int64_t>(r->last_insert_id);
    return {};
  }

  // An unknown ID and a group of another workspace both match no row, so RequireAffected treats
  // them alike.
  Result<> Delete(const Context& ctx, int64_t workspace_id, int64_t id) override {
    return ChangeGrants(ctx, db_, workspace_id, [&](store::sqldb::Tx& tx) -> Result<> {
      auto r = tx.Exec(ctx, "DELETE FROM user_groups_def WHERE id = ? AND workspace_id = ?", id, workspace_id);
      if (!r) return Fail(Labeled("delete group", r.error()));
      return RequireAffected(*r);
    });
  }

  Result<Group> GetByID(const Context& ctx, int64_t workspace_id, int64_t id) override {
    return OneOf<Group>(ctx, db_, "get group",
                        "SELECT " GROUP_COLUMNS " FROM user_groups_def g WHERE g.id = ? AND g.workspace_id = ?",
                        ScanGroup, id, workspace_id);
  }

  Result<std::vector<Group>> List(const Context& ctx, int64_t workspace_id) override {
    return ListOf<Group>(ctx, db_, "list groups", "scan group",
                         "SELECT " GROUP_COLUMNS " FROM user_groups_def g WHERE g.workspace_id = ? ORDER BY g.id",
                         ScanGroup, workspace_id);
  }

  // Filters by the person alone, so the result can mix groups of several workspaces; each one's
  // WorkspaceID tells them apart.
  Result<std::vector<Group>> ListForUser(const Context& ctx, int64_t user_id) override {
    return ListOf<Group>(ctx, db_, "list groups for user", "scan group",
                         "SELECT " GROUP_COLUMNS
                         " FROM user_groups_def g "
                         "JOIN user_group_members ugm ON ugm.group_id = g.id WHERE ugm.user_id = ? ORDER BY g.id",
                         ScanGroup, user_id);
  }

  // A group of another workspace matches no rows here, just like a group without members.
  Result<std::vector<User>> ListMembers(const Context& ctx, int64_t workspace_id, int64_t group_id) override {
    return ListOf<User>(
        ctx, db_, "list group members", "scan member",
        "SELECT u.id, u.email, u.name, u.password_hash, u.status, u.created_at, u.updated_at FROM users u "
        "JOIN user_group_members ugm ON ugm.user_id = u.id JOIN user_groups_def g ON g.id = ugm.group_id "
        "WHERE ugm.group_id = ? AND g.workspace_id = ? ORDER BY u.id",
        [](const store::sqldb::Row& row) -> Result<User> {
          User u;
          if (auto r = row.Scan(u.ID, u.Email, u.Name, u.PasswordHash, u.Status, u.CreatedAt, u.UpdatedAt); !r) {
            return Fail(r.error());
          }
          return u;
        },
        group_id, workspace_id);
  }

  // Reads the roles first and then the keys with one query per role, so three roles take four
  // queries. The creator and editor fields are not selected and keep their defaults.
  Result<std::vector<Role>> ListRoles(const Context& ctx, int64_t workspace_id, int64_t group_id) override {
    auto roles = ListOf<Role>(
        ctx, db_, "list group roles", "scan role",
        "SELECT r.id, r.workspace_id, r.name FROM roles r JOIN group_roles gr ON gr.role_id = r.id "
        "JOIN user_groups_def g ON g.id = gr.group_id WHERE gr.group_id = ? AND g.workspace_id = ? ORDER BY r.id",
        [](const store::sqldb::Row& row) -> Result<Role> {
          Role r;
          if (auto s = row.Scan(r.ID, r.WorkspaceID, r.Name); !s) return Fail(s.error());
          return r;
        },
        group_id, workspace_id);
    if (!roles) return roles;
    for (Role& role : *roles) {
      auto keys = LoadRolePermissions(ctx, db_, role.ID);
      if (!keys) return Fail(keys.error());
      role.Permissions = std::move(*keys);
    }
    return roles;
  }

  // DELETE ugm removes the membership row alone; the group table is joined just to check the
  // workspace.
  Result<> RemoveMember(const Context& ctx, int64_t workspace_id, int64_t group_id, int64_t user_id) override {
    return ChangeGrants(ctx, db_, workspace_id, [&](store::sqldb::Tx& tx) -> Result<> {
      auto r = tx.Exec(ctx,
                       "DELETE ugm FROM user_group_members ugm JOIN user_groups_def g ON g.id = ugm.group_id "
                       "WHERE ugm.group_id = ? AND ugm.user_id = ? AND g.workspace_id = ?",
                       group_id, user_id, workspace_id);
      if (!r) return Fail(Labeled("remove group member", r.error()));
      return RequireAffected(*r);
    });
  }

  // Replaces the person's groups within this workspace and leaves those of other workspaces as
  // they are. An empty list takes the person out of all groups here.
  Result<> SetForUser(const Context& ctx, int64_t workspace_id, int64_t user_id,
                      const std::vector<int64_t>& group_ids) override {
    return ChangeGrants(ctx, db_, workspace_id, [&](store::sqldb::Tx& tx) -> Result<> {
      // The inserts further down do not look at workspace membership, so this check keeps out a
      // person who does not belong to it.
      if (auto r = RequireExists(ctx, tx, "set user groups",
                                 "SELECT 1 FROM workspace_members WHERE workspace_id = ? AND user_id = ?", workspace_id,
                                 user_id);
          !r) {
        return r;
      }
      // Every group is checked before anything is deleted. The later insert takes the IDs as
      // given, so without this loop a group of another workspace could be joined.
      for (int64_t id : group_ids) {
        if (auto r = RequireExists(ctx, tx, "set user groups",
                                   "SELECT 1 FROM user_groups_def WHERE id = ? AND workspace_id = ?", id, workspace_id);
            !r) {
          return r;
        }
      }
      // Clearing comes before adding, so groups left out of the list are dropped. Both steps share
      // the transaction, and a failure restores the old set.
      if (auto r = tx.Exec(ctx,
                           "DELETE ugm FROM user_group_members ugm JOIN user_groups_def g ON g.id = ugm.group_id "
                           "WHERE ugm.user_id = ? AND g.workspace_id = ?",
                           user_id, workspace_id);
          !r) {
        return Fail(Labeled("clear user groups", r.error()));
      }
      // For the list 4, 4, 7 the second 4 changes nothing, leaving the person in groups 4 and 7.
      for (int64_t id : group_ids) {
        // A group listed twice is added once.
        auto r = tx.Exec(ctx,
                         "INSERT INTO user_group_members (user_id, group_id) VALUES (?, ?) "
                         "ON DUPLICATE KEY UPDATE group_id = group_id",
                         user_id, id);
        if (!r) return Fail(WrapWriteErr("add user group", r.error()));
      }
      return {};
    });
  }

  // Takes the role from the group but keeps the role itself. An assignment that does not exist
  // affects no row and is left to RequireAffected.
  Result<> UnassignRole(const Context& ctx, int64_t workspace_id, int64_t group_id, int64_t role_id) override {
    return ChangeGrants(ctx, db_, workspace_id, [&](store::sqldb::Tx& tx) -> Result<> {
      auto r = tx.Exec(ctx,
                       "DELETE gr FROM group_roles gr JOIN user_groups_def g ON g.id = gr.group_id "
                       "WHERE gr.group_id = ? AND gr.role_id = ? AND g.workspace_id = ?",
                       group_id, role_id, workspace_id);
      if (!r) return Fail(Labeled("unassign role", r.error()));
      return RequireAffected(*r);
    });
  }

  Result<> Update(const Context& ctx, Group& group, const Actor& actor) override {
    // Looked up first because MySQL may count zero rows for an update that writes the values
    // already there, so the count could not prove the group missing.
    if (auto r =
            RequireExists(ctx, db_, "update group", "SELECT 1 FROM user_groups_def WHERE id = ? AND workspace_id = ?",
                          group.ID, group.WorkspaceID);
        !r) {
      return r;
    }
    // Comes after the check, so a missing group leaves the caller's object unmarked.
    group.Changed(actor);
    auto r = db_.Exec(ctx,
                      "UPDATE user_groups_def SET name = ?, updated_by = ?, updated_by_name = ? "
                      "WHERE id = ? AND workspace_id = ?",
                      group.Name, ActorID(actor), actor.Name, group.ID, group.WorkspaceID);
    if (!r) return Fail(WrapWriteErr("update group", r.error()));
    return {};
  }

 private:
  // Takes a Querier so that AddMember can run it on its open transaction instead of the plain
  // connection.
  Result<bool> IsGroupMember(const Context& ctx, store::sqldb::Querier& q, int64_t workspace_id, int64_t group_id,
                             int64_t user_id) {
    return Exists(ctx, q,
                  "SELECT 1 FROM user_group_members ugm JOIN user_groups_def g ON g.id = ugm.group_id "
                  "WHERE ugm.group_id = ? AND ugm.user_id = ? AND g.workspace_id = ?",
                  group_id, user_id, workspace_id);
  }

  store::sqldb::DB& db_;
};

// Has no table alias, unlike the group columns, so it suits queries on roles alone; in a join
// names such as id could be ambiguous. The order must match ScanRole.
#define ROLE_COLUMNS \
  "id, workspace_id, name, IFNULL(created_by, 0), created_by_name, IFNULL(updated_by, 0), updated_by_name"

// Leaves Permissions empty, because the keys live in another table. Callers load them afterwards
// with LoadRolePermissions.
Result<Role> ScanRole(const store::sqldb::Row& row) {
  Role r;
  if (auto s = row.Scan(r.ID, r.WorkspaceID, r.Name, r.CreatedBy, r.CreatedByName, r.UpdatedBy, r.UpdatedByName); !s) {
    return Fail(s.error());
  }
  return r;
}

// Stores roles together with their permission keys. Writes put the role row and its keys in one
// transaction; reads fetch the row first and then the keys.
class RoleSQLStore final : public store::RoleStore {
 public:
  explicit RoleSQLStore(store::sqldb::DB& db) : db_(db) {}

  Result<> Create(const Context& ctx, Role& role, const Actor& actor) override {
    role.Made(actor);
    role.Changed(actor);
    // A plain transaction is enough, since no group holds the new role yet. It keeps a role from
    // being stored without its keys when one of them fails.
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      auto r = tx.Exec(ctx,
                       "INSERT INTO roles (workspace_id, name, created_by, created_by_name, updated_by, "
                       "updated_by_name) VALUES (?, ?, ?, ?, ?, ?)",
                       role.WorkspaceID, role.Name, ActorID(actor), actor.Name, ActorID(actor), actor.Name);
      if (!r) return Fail(WrapWriteErr("insert role", r.error()));
      // The key rows need this ID, so it is set before the commit. It means something to the
      // caller only when Create succeeds.
      role.ID = static_cast<int64_t>(r->last_insert_id);
      return ReplacePermissions(ctx, tx, role.ID, role.Permissions);
    });
  }

  // Deleting a role can take permissions from everyone whose groups hold it, so this goes through
  // ChangeGrants.
  Result<> Delete(const Context& ctx, int64_t workspace_id, int64_t id) override {
    return ChangeGrants(ctx, db_, workspace_id, [&](store::sqldb::Tx& tx) -> Result<> {
      auto r = tx.Exec(ctx, "DELETE FROM roles WHERE id = ? AND workspace_id = ?", id, workspace_id);
      if (!r) return Fail(Labeled("delete role", r.error()));
      return RequireAffected(*r);
    });
  }

  Result<Role> GetByID(const Context& ctx, int64_t workspace_id, int64_t id) override {
    auto row = OneRow(ctx, db_, "get role", "SELECT " ROLE_COLUMNS " FROM roles WHERE id = ? AND workspace_id = ?", id,
                      workspace_id);
    // Returns before the keys are read, so a role of another workspace never has its keys looked
    // up.
    if (!row) return Fail(row.error());
    auto role = ScanRole(*row);
    if (!role) return Fail(Labeled("get role", role.error()));
    auto keys = LoadRolePermissions(ctx, db_, role->ID);
    if (!keys) return Fail(keys.error());
    role->Permissions = std::move(*keys);
    return role;
  }

  Result<std::vector<Role>> List(const Context& ctx, int64_t workspace_id) override {
    auto roles =
        ListOf<Role>(ctx, db_, "list roles", "scan role",
                     "SELECT " ROLE_COLUMNS " FROM roles WHERE workspace_id = ? ORDER BY id", ScanRole, workspace_id);
    if (!roles) return roles;
    // One further query per role: a workspace with ten roles takes eleven.
    for (Role& role : *roles) {
      auto keys = LoadRolePermissions(ctx, db_, role.ID);
      if (!keys) return Fail(keys.error());
      role.Permissions = std::move(*keys);
    }
    return roles;
  }

  // The role row stays locked until commit, so two updates of one role run
  // one after the other and the keys are exactly those of the last.
  Result<> Update(const Context& ctx, Role& role, const Actor& actor) override {
    return ChangeGrants(ctx, db_, role.WorkspaceID, [&](store::sqldb::Tx& tx) -> Result<> {
      // The check takes the row lock before anything is written, and also stops a role of another
      // workspace from having its keys replaced, as ReplacePermissions looks at the role ID alone.
      if (auto r =
              RequireExists(ctx, tx, "update role", "SELECT 1 FROM roles WHERE id = ? AND workspace_id = ? FOR UPDATE",
                            role.ID, role.WorkspaceID);
          !r) {
        return r;
      }
      role.Changed(actor);
      auto r = tx.Exec(
          ctx, "UPDATE roles SET name = ?, updated_by = ?, updated_by_name = ? WHERE id = ? AND workspace_id = ?",
          role.Name, ActorID(actor), actor.Name, role.ID, role.WorkspaceID);
      if (!r) return Fail(WrapWriteErr("update role", r.error()));
      // The list must be complete: keys left out are removed, and an empty list removes them all.
      // If this step fails, the new name is rolled back too.
      return ReplacePermissions(ctx, tx, role.ID, role.Permissions);
    });
  }

 private:
  store::sqldb::DB& db_;
};

}  // namespace

// The caller owns the returned store, but the store keeps just a reference to db, which must
// outlive it.
std::unique_ptr<store::GroupStore> NewGroupStore(store::sqldb::DB& db) { return std::make_unique<GroupSQLStore>(db); }

// The same lifetime rule holds here. Both classes are local to this source file, so other code
// reaches them through these two functions and their interfaces.
std::unique_ptr<store::RoleStore> NewRoleStore(store::sqldb::DB& db) { return std::make_unique<RoleSQLStore>(db); }

}  // namespace kuv::store::sqlstore
