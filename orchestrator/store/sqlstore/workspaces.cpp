// Workspaces, people and the memberships between them. People belong to the
// whole database (an e-mail address is unique across it); memberships say in
// which workspaces a person may act. Joining or leaving a workspace counts
// as a change of its grants.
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
using model::User;
using model::Workspace;

// The columns carry the prefix w, so every query using this macro must name the table "workspaces
// w". ListForUser needs the prefix: workspace_members has a created_at column too, and a bare name
// would be ambiguous.
#define WORKSPACE_COLUMNS                                                                                \
  "w.id, w.slug, w.name, w.description, w.status, w.created_at, w.updated_at, IFNULL(w.created_by, 0), " \
  "w.created_by_name, IFNULL(w.updated_by, 0), w.updated_by_name"

// Reads by position, so a column added to WORKSPACE_COLUMNS needs its field at the same place
// here. The times come before the creator in this list, unlike in the workflow columns.
Result<Workspace> ScanWorkspace(const store::sqldb::Row& row) {
  Workspace w;
  if (auto r = row.Scan(w.ID, w.Slug, w.Name, w.Description, w.Status, w.CreatedAt, w.UpdatedAt, w.CreatedBy,
                        w.CreatedByName, w.UpdatedBy, w.UpdatedByName);
      !r) {
    return Fail(r.error());
  }
  return w;
}

class WorkspaceSQLStore final : public store::WorkspaceStore {
 public:
  WorkspaceSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  // The insert runs inside ChangeGrants, so the new membership and the counted change of the
  // workspace's grants share one transaction.
  Result<> AddMember(const Context& ctx, int64_t workspace_id, int64_t user_id) override {
    // Not INSERT IGNORE: that would also swallow the refusal of a workspace
    // or person that does not exist.
    return ChangeGrants(ctx, db_, workspace_id, [&](store::sqldb::Tx& tx) -> Result<> {
      // Setting workspace_id to itself changes nothing, so adding someone who is already a member
      // succeeds and the row keeps its first created_at.
      auto r = tx.Exec(ctx,
                       "INSERT INTO workspace_members (workspace_id, user_id, created_at) VALUES (?, ?, ?) "
                       "ON DUPLICATE KEY UPDATE workspace_id = workspace_id",
                       workspace_id, user_id, StoredNow(clock_));
      if (!r) return Fail(WrapWriteErr("add workspace member", r.error()));
      return {};
    });
  }

  // Maps each person to their workspaces in ascending order. Someone without a membership has no
  // entry at all, so look people up with find and not with an index that assumes they are there.
  // Workspaces that are not active are included, unlike in IsMember.
  Result<std::map<int64_t, std::vector<int64_t>>> AllMemberships(const Context& ctx) override {
    auto rows = db_.Query(ctx, "SELECT user_id, workspace_id FROM workspace_members ORDER BY user_id, workspace_id");
    if (!rows) return Fail(Labeled("list memberships", rows.error()));
    std::map<int64_t, std::vector<int64_t>> out;
    for (const store::sqldb::Row& row : *rows) {
      int64_t user = 0, ws = 0;
      if (auto r = row.Scan(user, ws); !r) return Fail(Labeled("scan membership", r.error()));
      out[user].push_back(ws);
    }
    return out;
  }

  // Writes the workspace row alone: the actor is recorded as its creator but does not become a
  // member, which takes a call to AddMember or SetMembers.
  Result<> Create(const Context& ctx, Workspace& ws, const Actor& actor) override {
    ws.CreatedAt = ws.UpdatedAt = StoredNow(clock_);
    // The default matters to access: IsMember and ListForUser pass over a workspace whose status
    // is anything but 'active'.
    if (ws.Status.empty()) ws.Status = "active";
    ws.Made(actor);
    ws.Changed(actor);
    auto r = db_.Exec(ctx,
                      "INSERT INTO workspaces (slug, name, description, status, created_by, created_by_name, "
                      "updated_by, updated_by_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      ws.Slug, ws.Name, ws.Description, ws.Status, ActorID(actor), actor.Name, ActorID(actor),
                      actor.Name, ws.CreatedAt, ws.UpdatedAt);
    if (!r) return Fail(WrapWriteErr("insert workspace", r.error()));
    ws.ID = static_cast<int64_t>(r->last_insert_id);
    return {};
  }

  // An id without a row is told from a real deletion by the affected row count, so there is no
  // lookup first.
  Result<> Delete(const Context& ctx, int64_t id) override {
    auto r = db_.Exec(ctx, "DELETE FROM workspaces WHERE id = ?", id);
    if (!r) return Fail(WrapWriteErr("delete workspace", r.error()));
    return RequireAffected(*r);
  }

  Result<Workspace> GetByID(const Context& ctx, int64_t id) override {
    return GetOne(ctx, "SELECT " WORKSPACE_COLUMNS " FROM workspaces w WHERE w.id = ?", id);
  }

  Result<Workspace> GetBySlug(const Context& ctx, std::string_view slug) override {
    return GetOne(ctx, "SELECT " WORKSPACE_COLUMNS " FROM workspaces w WHERE w.slug = ?", slug);
  }

  // False covers a person who is no member, a workspace that does not exist and one that is not
  // active. A failed query is an error and not false, so the caller can tell "no" from "unknown".
  Result<bool> IsMember(const Context& ctx, int64_t workspace_id, int64_t user_id) override {
    auto found = Exists(ctx, db_,
                        "SELECT 1 FROM workspace_members m JOIN workspaces w ON w.id = m.workspace_id "
                        "WHERE m.workspace_id = ? AND m.user_id = ? AND w.status = 'active'",
                        workspace_id, user_id);
    if (!found) return Fail(Labeled("check membership", found.error()));
    return *found;
  }

  // Returns workspaces whatever their status, while ListForUser below keeps to active ones.
  Result<std::vector<Workspace>> List(const Context& ctx) override {
    return ListOf<Workspace>(ctx, db_, "list workspaces", "scan workspace",
                             "SELECT " WORKSPACE_COLUMNS " FROM workspaces w ORDER BY w.id", ScanWorkspace);
  }

  Result<std::vector<Workspace>> ListForUser(const Context& ctx, int64_t user_id) override {
    return ListOf<Workspace>(ctx, db_, "list workspaces for user", "scan workspace",
                             "SELECT " WORKSPACE_COLUMNS
                             " FROM workspaces w JOIN workspace_members m ON m.workspace_id = w.id "
                             "WHERE m.user_id = ? AND w.status = 'active' ORDER BY w.id",
                             ScanWorkspace, user_id);
  }

  // Gives the bare ids, including those of workspaces that are not active, so the result can be
  // longer than that of ListForUser for the same person.
  Result<std::vector<int64_t>> Memberships(const Context& ctx, int64_t user_id) override {
    return ListOf<int64_t>(
        ctx, db_, "list memberships", "scan membership",
        "SELECT workspace_id FROM workspace_members WHERE user_id = ? ORDER BY workspace_id",
        [](const store::sqldb::Row& row) { return row.Get<int64_t>(0); }, user_id);
  }

  // Makes the given list the person's complete set of memberships; an empty list takes them out of
  // every workspace. The grant changes, the delete and the inserts share one transaction, so a
  // refused workspace id leaves the old memberships in place.
  Result<> SetMembers(const Context& ctx, int64_t user_id, const std::vector<int64_t>& workspace_ids) override {
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      // The workspaces the person leaves and those they join.
      if (auto r = CountGrantChangeOfMember(ctx, tx, user_id); !r) return r;
      for (int64_t ws : workspace_ids) {
        if (auto r = CountGrantChange(ctx, tx, ws); !r) return r;
      }
      if (auto r = tx.Exec(ctx, "DELETE FROM workspace_members WHERE user_id = ?", user_id); !r) {
        return Fail(Labeled("clear memberships", r.error()));
      }
      // Read once so that the new rows share one time. Memberships that are kept are deleted and
      // inserted again, so they get this time as well.
      const base::Time now = StoredNow(clock_);
      // There is no duplicate clause here as in AddMember, so workspace_ids must not repeat an id:
      // a list of 2 and 2 fails at the second insert and undoes the whole change.
      for (int64_t ws : workspace_ids) {
        auto r = tx.Exec(ctx, "INSERT INTO workspace_members (workspace_id, user_id, created_at) VALUES (?, ?, ?)", ws,
                         user_id, now);
        if (!r) return Fail(WrapWriteErr("add membership", r.error()));
      }
      return {};
    });
  }

  // The check beforehand is what reports an unknown id, since the UPDATE would succeed without
  // touching a row.
  Result<> Update(const Context& ctx, Workspace& ws, const Actor& actor) override {
    if (auto r = RequireExists(ctx, db_, "update workspace", "SELECT 1 FROM workspaces WHERE id = ?", ws.ID); !r) {
      return r;
    }
    ws.UpdatedAt = StoredNow(clock_);
    ws.Changed(actor);
    auto r = db_.Exec(ctx,
                      "UPDATE workspaces SET slug = ?, name = ?, description = ?, status = ?, updated_by = ?, "
                      "updated_by_name = ?, updated_at = ? WHERE id = ?",
                      ws.Slug, ws.Name, ws.Description, ws.Status, ActorID(actor), actor.Name, ws.UpdatedAt, ws.ID);
    if (!r) return Fail(WrapWriteErr("update workspace", r.error()));
    return {};
  }

 private:
  // A template so that the same path serves an integer id and a text slug; sql must have exactly
  // one placeholder, which arg fills.
  template <typename A>
  Result<Workspace> GetOne(const Context& ctx, const store::sqldb::Statement& sql, const A& arg) {
    return OneOf<Workspace>(ctx, db_, "scan workspace", sql, ScanWorkspace, arg);
  }

  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

// These names have no table prefix, so the macro suits queries on users alone. It includes
// password_hash, so a User read through GetByID, GetByEmail or List carries the hash, and callers
// must take care where they pass it on.
#define USER_COLUMNS                                                                                         \
  "id, email, name, password_hash, status, created_at, updated_at, IFNULL(created_by, 0), created_by_name, " \
  "IFNULL(updated_by, 0), updated_by_name"

Result<User> ScanUser(const store::sqldb::Row& row) {
  User u;
  if (auto r = row.Scan(u.ID, u.Email, u.Name, u.PasswordHash, u.Status, u.CreatedAt, u.UpdatedAt, u.CreatedBy,
                        u.CreatedByName, u.UpdatedBy, u.UpdatedByName);
      !r) {
    return Fail(r.error());
  }
  return u;
}

class UserSQLStore final : public store::UserStore {
 public:
  UserSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  // PasswordHash is stored as it comes, so the caller must have hashed the password already. The
  // user starts without memberships, as this writes the users row alone.
  Result<> Create(const Context& ctx, User& user, const Actor& actor) override {
    user.CreatedAt = user.UpdatedAt = StoredNow(clock_);
    if (user.Status.empty()) user.Status = "active";
    user.Made(actor);
    user.Changed(actor);
    auto r = db_.Exec(ctx,
                      "INSERT INTO users (email, name, password_hash, status, created_by, created_by_name, "
                      "updated_by, updated_by_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      user.Email, user.Name, user.PasswordHash, user.Status, ActorID(actor), actor.Name, ActorID(actor),
                      actor.Name, user.CreatedAt, user.UpdatedAt);
    if (!r) return Fail(WrapWriteErr("insert user", r.error()));
    user.ID = static_cast<int64_t>(r->last_insert_id);
    return {};
  }

  // The person's memberships go with them.
  Result<> Delete(const Context& ctx, int64_t id) override {
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      // Has to run before the DELETE: once the memberships are gone with the person, nothing would
      // show which workspaces are affected.
      if (auto r = CountGrantChangeOfMember(ctx, tx, id); !r) return r;
      auto r = tx.Exec(ctx, "DELETE FROM users WHERE id = ?", id);
      if (!r) return Fail(Labeled("delete user", r.error()));
      // Judged inside the transaction, so for an id that does not exist the failure also undoes
      // whatever was counted above.
      return RequireAffected(*r);
    });
  }

  // Only the groups and roles of the asked workspace count: a role held in
  // one workspace grants nothing in another, and a person who left the
  // workspace holds nothing in it, whatever group rows remain.
  Result<std::vector<std::string>> EffectivePermissions(const Context& ctx, int64_t workspace_id,
                                                        int64_t user_id) override {
    // Follows the path from the person's groups to the roles of those groups and on to their
    // permissions. The join on workspace_members drops people who have left, and the last two
    // conditions tie both group and role to the workspace. DISTINCT matters because two roles may
    // grant the same permission. The arguments fill the placeholders in textual order: workspace
    // for the join, then person, then workspace for the group and for the role.
    return ListOf<std::string>(
        ctx, db_, "effective permissions", "scan permission",
        "SELECT DISTINCT rp.permission FROM user_group_members ugm "
        "JOIN workspace_members m ON m.user_id = ugm.user_id AND m.workspace_id = ? "
        "JOIN user_groups_def g ON g.id = ugm.group_id "
        "JOIN group_roles gr ON gr.group_id = g.id "
        "JOIN roles r ON r.id = gr.role_id "
        "JOIN role_permissions rp ON rp.role_id = r.id "
        "WHERE ugm.user_id = ? AND g.workspace_id = ? AND r.workspace_id = ? ORDER BY rp.permission",
        [](const store::sqldb::Row& row) { return row.Get<std::string>(0); }, workspace_id, user_id, workspace_id,
        workspace_id);
  }

  // The address is compared as passed, without trimming or lowercasing here, so whether case
  // matters depends on the collation of the column.
  Result<User> GetByEmail(const Context& ctx, std::string_view email) override {
    return GetOne(ctx, "SELECT " USER_COLUMNS " FROM users WHERE email = ?", email);
  }

  Result<User> GetByID(const Context& ctx, int64_t id) override {
    return GetOne(ctx, "SELECT " USER_COLUMNS " FROM users WHERE id = ?", id);
  }

  Result<std::vector<User>> List(const Context& ctx) override {
    return ListOf<User>(ctx, db_, "list users", "scan user", "SELECT " USER_COLUMNS " FROM users ORDER BY id",
                        ScanUser);
  }

  // The password hash is left out on purpose of the statement's column list: a changed
  // PasswordHash in user is not saved here but goes through UpdatePassword.
  Result<> Update(const Context& ctx, User& user, const Actor& actor) override {
    if (auto r = RequireExists(ctx, db_, "update user", "SELECT 1 FROM users WHERE id = ?", user.ID); !r) return r;
    user.UpdatedAt = StoredNow(clock_);
    user.Changed(actor);
    auto r = db_.Exec(ctx,
                      "UPDATE users SET email = ?, name = ?, status = ?, updated_by = ?, updated_by_name = ?, "
                      "updated_at = ? WHERE id = ?",
                      user.Email, user.Name, user.Status, ActorID(actor), actor.Name, user.UpdatedAt, user.ID);
    if (!r) return Fail(WrapWriteErr("update user", r.error()));
    return {};
  }

  // Expects the finished hash, not the password. It takes an id and no User, so an object the
  // caller already holds keeps its old hash and update time until it is read again.
  Result<> UpdatePassword(const Context& ctx, int64_t id, std::string_view password_hash, const Actor& actor) override {
    if (auto r = RequireExists(ctx, db_, "update password", "SELECT 1 FROM users WHERE id = ?", id); !r) return r;
    auto r = db_.Exec(ctx,
                      "UPDATE users SET password_hash = ?, updated_by = ?, updated_by_name = ?, updated_at = ? "
                      "WHERE id = ?",
                      password_hash, ActorID(actor), actor.Name, StoredNow(clock_), id);
    if (!r) return Fail(Labeled("update password", r.error()));
    return {};
  }

 private:
  template <typename A>
  Result<User> GetOne(const Context& ctx, const store::sqldb::Statement& sql, const A& arg) {
    return OneOf<User>(ctx, db_, "scan user", sql, ScanUser, arg);
  }

  // Neither is owned, so both must outlive the store.
  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace

// The class sits in an unnamed namespace, so other files get at it through this function and see
// just the interface.
std::unique_ptr<store::WorkspaceStore> NewWorkspaceStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<WorkspaceSQLStore>(db, clock);
}

std::unique_ptr<store::UserStore> NewUserStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<UserSQLStore>(db, clock);
}

}  // namespace kuv::store::sqlstore
