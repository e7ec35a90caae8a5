/*
 * Stores the apps of the workspaces in SQL, with their versions, grants, tools and settings, and
 * reads the conversations that belong to an app. Apps are read by position through ScanArtifact,
 * so kArtifactColumns and its scan targets must change together, and queries that need more append
 * their columns after the app's. Simple changes are single statements, and many hand their result
 * to Written, which tells an unchanged row from a missing one. Adding a version and replacing
 * grants or tools run in a transaction that first locks the app's row, so such changes to one app
 * take turns.
 */
#include "store/sqlstore/artifacts.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/ids.h"
#include "store/sqlstore/content_stores.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Errorf;
using base::Fail;
using base::Result;

std::unique_ptr<store::ArtifactStore> NewArtifactStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<ArtifactSQLStore>(db, clock);
}

// Reads the app's columns from the start of the row and does not look at what follows them. That
// is why EntryRead and AppOfConversation can use it on rows that carry further columns.
Result<model::Artifact> ScanArtifact(const store::sqldb::Row& row) {
  model::Artifact a;
  store::sqldb::Bytes secrets;
  auto r = Columns(row).Read(a.ID, a.UID, a.WorkspaceID, a.UserID, a.SessionID, a.Handle, a.Name, a.Description,
                             a.Brief, a.Server, a.Database, a.Look, a.Icon, a.IconTone, a.HasIconImage, a.Port,
                             a.StartsWithKUV, a.DataAccess, a.DataPolicy, a.DataCallRoutines, a.Origin, a.BuildOnly,
                             secrets, a.CreatedAt, a.UpdatedAt);
  if (!r) return Fail(r.error());
  // The bytes are handed on as they are stored; nothing is decoded here.
  a.SecretsEnc = std::move(secrets.data);
  return a;
}

namespace {

// "SELECT <app columns> FROM artifacts a <rest>".
store::sqldb::Statement SelectApps(std::string_view rest) {
  // The table is always named a, and the clauses passed in rely on that alias.
  return store::sqldb::Statement(std::string("SELECT ") + kArtifactColumns + " FROM artifacts a " + std::string(rest));
}

// Binds the scan function and the error label, so the readers of a single app below differ only in
// their condition and arguments.
template <typename... A>
Result<model::Artifact> OneApp(const base::Context& ctx, store::sqldb::Querier& q, const store::sqldb::Statement& sql,
                               const A&... args) {
  return OneOf<model::Artifact>(ctx, q, "scan app", sql, ScanArtifact, args...);
}

// The same for several apps, with one label for a failed query and another for a failed row.
template <typename... A>
Result<std::vector<model::Artifact>> Apps(const base::Context& ctx, store::sqldb::Querier& q,
                                          const store::sqldb::Statement& sql, const A&... args) {
  return ListOf<model::Artifact>(ctx, q, "list apps", "scan app", sql, ScanArtifact, args...);
}

// The targets follow the order of kVersionColumns; a column added to one needs its place in the
// other.
Result<model::ArtifactVersion> ArtifactsScanVersion(const store::sqldb::Row& row) {
  model::ArtifactVersion v;
  auto r = row.Scan(v.ID, v.ArtifactID, v.Number, v.CommitHash, v.Note, v.SchemaVersion, v.CreatedAt, v.CreatedBy,
                    v.CreatedByName);
  if (!r) return Fail(r.error());
  return v;
}

constexpr char kVersionColumns[] =
    "id, artifact_id, number, commit_hash, note, schema_version, created_at, created_by, created_by_name";

// For statements that select one column of ids and take one argument. The label serves both for a
// failed query and for a row that cannot be read.
Result<std::vector<int64_t>> IDs(const base::Context& ctx, store::sqldb::Querier& q, std::string_view label,
                                 const store::sqldb::Statement& sql, int64_t id) {
  return ListOf<int64_t>(
      ctx, q, label, label, sql, [](const store::sqldb::Row& row) { return row.Get<int64_t>(0); }, id);
}

// The app's workspace, its row locked to the end of the transaction.
Result<int64_t> LockApp(const base::Context& ctx, store::sqldb::Tx& tx, std::string_view label, int64_t id) {
  // Besides locking, this yields the workspace that SetGrants and SetTools check their people,
  // groups and tools against. It comes from the row and not from the caller, so it cannot disagree
  // with the app.
  auto row = OneRow(ctx, tx, label, "SELECT workspace_id FROM artifacts WHERE id = ? FOR UPDATE", id);
  if (!row) return Fail(row.error());
  auto ws = row->Get<int64_t>(0);
  if (!ws) return Fail(Labeled(label, ws.error()));
  return *ws;
}

}  // namespace

// The app is filled in only after the insert has succeeded, so on failure the caller's object is
// as it was. The uid is made here, and a value already in app.UID is not used.
Result<> ArtifactSQLStore::Create(const base::Context& ctx, model::Artifact& app) {
  auto uid = model::NewUID(model::kAppPrefix);
  if (!uid) return Fail(uid.error());
  base::Time now = StoredNow(clock_);
  // Columns that are not named, such as the icon and the data access, get the defaults of the
  // table. The fields of the caller's object for them are neither written nor refreshed, so a
  // later read can differ from it.
  auto res = db_.Exec(
      ctx,
      "INSERT INTO artifacts (uid, workspace_id, user_id, session_id, handle, name, description, brief, "
      "server, database_engine, look, port, origin, build_only, secrets_enc, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      *uid, app.WorkspaceID, app.UserID, app.SessionID, app.Handle, app.Name, app.Description, app.Brief, app.Server,
      app.Database, app.Look, app.Port, app.Origin, app.BuildOnly, store::sqldb::Bytes{app.SecretsEnc}, now, now);
  if (!res) return Fail(WrapWriteErr("create app", res.error()));
  app.ID = static_cast<int64_t>(res->last_insert_id);
  app.UID = *uid;
  app.CreatedAt = now;
  app.UpdatedAt = now;
  return {};
}

// Finds an app only for its owner. A uid that belongs to another person or workspace gives the
// same result as one that does not exist.
Result<model::Artifact> ArtifactSQLStore::Get(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                              const std::string& uid) {
  static const store::sqldb::Statement sql = SelectApps("WHERE a.workspace_id = ? AND a.user_id = ? AND a.uid = ?");
  return OneApp(ctx, db_, sql, workspace_id, user_id, uid);
}

// Looks in the workspace without regard to the owner, so whether the person may see the app is for
// the caller to settle, for example with Granted.
Result<model::Artifact> ArtifactSQLStore::ByUID(const base::Context& ctx, int64_t workspace_id,
                                                const std::string& uid) {
  static const store::sqldb::Statement sql = SelectApps("WHERE a.workspace_id = ? AND a.uid = ?");
  return OneApp(ctx, db_, sql, workspace_id, uid);
}

// Neither workspace nor owner is part of the condition; the id alone decides.
Result<model::Artifact> ArtifactSQLStore::ByID(const base::Context& ctx, int64_t id) {
  static const store::sqldb::Statement sql = SelectApps("WHERE a.id = ?");
  return OneApp(ctx, db_, sql, id);
}

// The handle is looked up across all workspaces, which fits HandleTaken, where a handle used in
// one workspace counts as taken in the others too.
Result<model::Artifact> ArtifactSQLStore::ByHandle(const base::Context& ctx, const std::string& handle) {
  static const store::sqldb::Statement sql = SelectApps("WHERE a.handle = ?");
  return OneApp(ctx, db_, sql, handle);
}

Result<model::Artifact> ArtifactSQLStore::BySession(const base::Context& ctx, int64_t session_id) {
  static const store::sqldb::Statement sql = SelectApps("WHERE a.session_id = ?");
  return OneApp(ctx, db_, sql, session_id);
}

Result<std::vector<model::Artifact>> ArtifactSQLStore::List(const base::Context& ctx, int64_t workspace_id,
                                                            int64_t user_id) {
  // Newest first. The id settles the order of apps created at the same stored time, so the list
  // does not change from call to call.
  static const store::sqldb::Statement sql =
      SelectApps("WHERE a.workspace_id = ? AND a.user_id = ? ORDER BY a.created_at DESC, a.id DESC");
  return Apps(ctx, db_, sql, workspace_id, user_id);
}

Result<std::vector<model::Artifact>> ArtifactSQLStore::Usable(const base::Context& ctx, int64_t workspace_id,
                                                              int64_t user_id) {
  // An app is usable by its owner, by a person granted by name and by a member of a granted group.
  // EXISTS answers yes or no for each app, so one that is reachable by name and through two groups
  // still appears once, where joins would give it several rows. The person's id is bound once for
  // each of the three ways.
  static const store::sqldb::Statement sql = SelectApps(
      "WHERE a.workspace_id = ? AND (a.user_id = ? "
      "OR EXISTS (SELECT 1 FROM artifact_user_grants g WHERE g.artifact_id = a.id AND g.user_id = ?) "
      "OR EXISTS (SELECT 1 FROM artifact_group_grants gg JOIN user_group_members m ON m.group_id = gg.group_id "
      "WHERE gg.artifact_id = a.id AND m.user_id = ?)) "
      "ORDER BY a.created_at DESC, a.id DESC");
  return Apps(ctx, db_, sql, workspace_id, user_id, user_id, user_id);
}

Result<std::vector<model::Artifact>> ArtifactSQLStore::InWorkspace(const base::Context& ctx, int64_t workspace_id) {
  static const store::sqldb::Statement sql =
      SelectApps("WHERE a.workspace_id = ? ORDER BY a.created_at DESC, a.id DESC");
  return Apps(ctx, db_, sql, workspace_id);
}

// Covers every workspace, ordered by id and so independent of names and times.
Result<std::vector<model::Artifact>> ArtifactSQLStore::All(const base::Context& ctx) {
  static const store::sqldb::Statement sql = SelectApps("ORDER BY a.id");
  return Apps(ctx, db_, sql);
}

Result<bool> ArtifactSQLStore::HandleTaken(const base::Context& ctx, const std::string& handle) {
  bool taken = false;
  // SELECT EXISTS returns one row with 0 or 1 in either case, so an error here is a real failure
  // and not a handle that was not found.
  auto r = db_.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM artifacts WHERE handle = ?)", handle).Scan(taken);
  if (!r) return Fail(Labeled("check app handle", r.error()));
  return taken;
}

// Turns the result of an UPDATE of one app into success, a write error or ErrNotFound. It takes
// the result itself, so a setter can pass on what Exec gave without looking at it first.
Result<> ArtifactSQLStore::Written(const base::Context& ctx, const Result<store::sqldb::ExecResult>& res,
                                   std::string_view label, int64_t id) {
  if (!res) return Fail(WrapWriteErr(label, res.error()));
  // A changed row proves that the app exists, so the second query is needed only when the count is
  // 0.
  if (res->rows_affected > 0) return {};
  // The row may exist with the values already stored.
  auto row = db_.QueryRow(ctx, "SELECT 1 FROM artifacts WHERE id = ?", id).Get();
  if (row) return {};
  // Only the lack of a row means that the app is unknown. Any other error is passed on as it is,
  // so a lost connection is not reported as a missing app.
  if (base::Is(row.error(), store::sqldb::ErrNoRows)) return Fail(store::ErrNotFound);
  return Fail(row.error());
}

Result<> ArtifactSQLStore::Replace(const base::Context& ctx, const model::Artifact& app) {
  // Writes just the fields named in the statement. Handle, port, session, icon and data access
  // keep their stored values even if they differ in the given app, and the new time is not written
  // back to the caller's object.
  auto res =
      db_.Exec(ctx,
               "UPDATE artifacts SET name = ?, description = ?, brief = ?, look = ?, build_only = ?, "
               "origin = ?, updated_at = ? WHERE id = ?",
               app.Name, app.Description, app.Brief, app.Look, app.BuildOnly, app.Origin, StoredNow(clock_), app.ID);
  return Written(ctx, res, "replace an app", app.ID);
}

Result<> ArtifactSQLStore::SetName(const base::Context& ctx, int64_t id, const std::string& name) {
  auto res = db_.Exec(ctx, "UPDATE artifacts SET name = ?, updated_at = ? WHERE id = ?", name, StoredNow(clock_), id);
  return Written(ctx, res, "rename an app", id);
}

Result<> ArtifactSQLStore::SetSession(const base::Context& ctx, int64_t id, int64_t session_id) {
  auto res = db_.Exec(ctx, "UPDATE artifacts SET session_id = ?, updated_at = ? WHERE id = ?", session_id,
                      StoredNow(clock_), id);
  // Success means that the statement ran. The count of changed rows is not looked at, here or in
  // SetPort, so an unknown id is not reported as it is by the setters that use Written.
  if (!res) return Fail(WrapWriteErr("record the app's conversation", res.error()));
  return {};
}

Result<> ArtifactSQLStore::SetPort(const base::Context& ctx, int64_t id, int64_t port) {
  auto res = db_.Exec(ctx, "UPDATE artifacts SET port = ?, updated_at = ? WHERE id = ?", port, StoredNow(clock_), id);
  if (!res) return Fail(Labeled("record the app's port", res.error()));
  return {};
}

Result<> ArtifactSQLStore::SetIcon(const base::Context& ctx, int64_t id, const std::string& icon,
                                   const std::string& tone, const model::Bytes& image) {
  // Icon, tone and image are replaced together, so an image from an earlier icon cannot remain
  // beside a new one. Setting an icon without an image therefore removes the stored image.
  auto res = db_.Exec(ctx, "UPDATE artifacts SET icon = ?, icon_tone = ?, icon_image = ?, updated_at = ? WHERE id = ?",
                      TextOrNull(icon), tone, BytesOrNull(image), StoredNow(clock_), id);
  return Written(ctx, res, "set app icon", id);
}

// Has three outcomes: an error when the row cannot be read, an absent value when the app has no
// image, and otherwise the image's bytes.
Result<std::optional<model::Bytes>> ArtifactSQLStore::IconImage(const base::Context& ctx, int64_t id) {
  auto row = OneRow(ctx, db_, "read app icon image", "SELECT icon_image FROM artifacts WHERE id = ?", id);
  if (!row) return Fail(row.error());
  // Read as an optional inside the Result, so a NULL column is a normal answer and stays apart
  // from a failed conversion.
  auto image = row->Get<std::optional<store::sqldb::Bytes>>(0);
  if (!image) return Fail(Labeled("read app icon image", image.error()));
  if (!*image) return std::optional<model::Bytes>();
  return std::optional<model::Bytes>(std::move((*image)->data));
}

Result<> ArtifactSQLStore::SetDataAccess(const base::Context& ctx, int64_t id, const std::string& access,
                                         const std::string& policy, bool call_routines) {
  // The three values belong to one decision and are set in one statement, so a reader does not
  // meet a new access with an old policy.
  auto res = db_.Exec(ctx,
                      "UPDATE artifacts SET data_access = ?, data_policy = ?, data_call_routines = ?, updated_at = ? "
                      "WHERE id = ?",
                      access, TextOrNull(policy), call_routines, StoredNow(clock_), id);
  return Written(ctx, res, "set what the agent may do with an app's records", id);
}

Result<> ArtifactSQLStore::SetStartsWithKUV(const base::Context& ctx, int64_t id, bool on) {
  auto res =
      db_.Exec(ctx, "UPDATE artifacts SET starts_with_kuv = ?, updated_at = ? WHERE id = ?", on, StoredNow(clock_), id);
  return Written(ctx, res, "set whether an app starts with KUV", id);
}

Result<> ArtifactSQLStore::Delete(const base::Context& ctx, int64_t id) {
  // Deleting an app that is already gone succeeds, so the call can be repeated.
  if (auto res = db_.Exec(ctx, "DELETE FROM artifacts WHERE id = ?", id); !res) {
    return Fail(Labeled("delete app", res.error()));
  }
  return {};
}

// ---- Versions ---------------------------------------------------------------

Result<> ArtifactSQLStore::AddVersion(const base::Context& ctx, model::ArtifactVersion& v) {
  const std::string_view label = "add an app version";
  base::Time now = StoredNow(clock_);
  // The id and number are kept in locals and copied to v only after the commit. A failed or
  // repeated transaction body thus leaves nothing half done in the caller's version.
  int64_t id = 0, number = 0;
  auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    // Must come before the highest number is read. Two callers adding at once would otherwise both
    // read the same highest number and try to insert the same next one.
    if (auto locked = LockApp(ctx, tx, label, v.ArtifactID); !locked) return Fail(locked.error());
    // A locking read: it sees a version committed while this one waited
    // for the app's lock, which a snapshot read might not.
    int64_t highest = 0;
    auto r = tx.QueryRow(ctx, "SELECT COALESCE(MAX(number), 0) FROM artifact_versions WHERE artifact_id = ? FOR UPDATE",
                         v.ArtifactID)
                 .Scan(highest);
    if (!r) return Fail(Labeled(label, r.error()));
    // Numbers count per app: the first version finds 0 and becomes 1, and after a highest number
    // of 4 the next is 5. The number in the caller's v is not used.
    auto res =
        tx.Exec(ctx,
                "INSERT INTO artifact_versions (artifact_id, number, commit_hash, note, schema_version, "
                "created_at, created_by, created_by_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                v.ArtifactID, highest + 1, v.CommitHash, v.Note, v.SchemaVersion, now, v.CreatedBy, v.CreatedByName);
    if (!res) return Fail(WrapWriteErr(label, res.error()));
    id = static_cast<int64_t>(res->last_insert_id);
    number = highest + 1;
    return {};
  });
  // The assignments below are reached only once the transaction has been committed.
  if (!done) return Fail(done.error());
  v.ID = id;
  v.Number = number;
  v.CreatedAt = now;
  return {};
}

Result<std::vector<model::ArtifactVersion>> ArtifactSQLStore::Versions(const base::Context& ctx, int64_t id) {
  // Highest number first, so the latest version leads the list. An unknown app gives an empty
  // list, not an error.
  static const store::sqldb::Statement sql(std::string("SELECT ") + kVersionColumns +
                                           " FROM artifact_versions WHERE artifact_id = ? ORDER BY number DESC");
  return ListOf<model::ArtifactVersion>(ctx, db_, "list app versions", "scan app version", sql, ArtifactsScanVersion,
                                        id);
}

// Takes the app's id and the number counted within that app, not the id of the version's own row.
Result<model::ArtifactVersion> ArtifactSQLStore::Version(const base::Context& ctx, int64_t id, int64_t number) {
  static const store::sqldb::Statement sql(std::string("SELECT ") + kVersionColumns +
                                           " FROM artifact_versions WHERE artifact_id = ? AND number = ?");
  return OneOf<model::ArtifactVersion>(ctx, db_, "scan app version", sql, ArtifactsScanVersion, id, number);
}

Result<int64_t> ArtifactSQLStore::LatestVersion(const base::Context& ctx, int64_t id) {
  // Numbers start at 1, so a result of 0 clearly says that there is no version yet. The same comes
  // back for an app that does not exist.
  int64_t highest = 0;
  auto r = db_.QueryRow(ctx, "SELECT COALESCE(MAX(number), 0) FROM artifact_versions WHERE artifact_id = ?", id)
               .Scan(highest);
  if (!r) return Fail(Labeled("read an app's latest version", r.error()));
  return highest;
}

// ---- Grants and tools -------------------------------------------------------

Result<model::ArtifactGrants> ArtifactSQLStore::Grants(const base::Context& ctx, int64_t id) {
  const std::string_view label = "read an app's grants";
  model::ArtifactGrants g;
  auto users =
      IDs(ctx, db_, label, "SELECT user_id FROM artifact_user_grants WHERE artifact_id = ? ORDER BY user_id", id);
  if (!users) return Fail(users.error());
  g.UserIDs = std::move(*users);
  auto groups =
      IDs(ctx, db_, label, "SELECT group_id FROM artifact_group_grants WHERE artifact_id = ? ORDER BY group_id", id);
  if (!groups) return Fail(groups.error());
  g.GroupIDs = std::move(*groups);
  return g;
}

// The given grants replace both stored lists whole: whoever is not in them loses the grant, and
// two empty lists remove all of them. This differs from the agents' lists, where an absent one
// keeps what is stored.
Result<> ArtifactSQLStore::SetGrants(const base::Context& ctx, int64_t id, const model::ArtifactGrants& grants) {
  const std::string_view label = "set an app's grants";
  return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    // The lock makes two replacements for one app run one after the other, so the result is one
    // caller's set and not a mixture of both.
    auto ws = LockApp(ctx, tx, label, id);
    if (!ws) return Fail(ws.error());
    // All people and groups are checked before the first delete. A single one from outside the
    // workspace refuses the whole call, and the stored grants stay as they were.
    for (int64_t user : grants.UserIDs) {
      if (auto r = RequireExists(ctx, tx, label,
                                 "SELECT 1 FROM workspace_members WHERE workspace_id = ? AND user_id = ?", *ws, user);
          !r) {
        return r;
      }
    }
    // The group comes before the workspace here, the reverse of the check for people; the
    // arguments follow the placeholders of each statement.
    for (int64_t group : grants.GroupIDs) {
      if (auto r = RequireExists(ctx, tx, label, "SELECT 1 FROM user_groups_def WHERE id = ? AND workspace_id = ?",
                                 group, *ws);
          !r) {
        return r;
      }
    }
    if (auto r = tx.Exec(ctx, "DELETE FROM artifact_user_grants WHERE artifact_id = ?", id); !r) {
      return Fail(Labeled("clear an app's grants", r.error()));
    }
    if (auto r = tx.Exec(ctx, "DELETE FROM artifact_group_grants WHERE artifact_id = ?", id); !r) {
      return Fail(Labeled("clear an app's grants", r.error()));
    }
    // A person listed twice meets the row just inserted, and the clause then sets the column to
    // itself, so repeats do no harm. The same holds for groups below.
    for (int64_t user : grants.UserIDs) {
      auto r = tx.Exec(ctx,
                       "INSERT INTO artifact_user_grants (artifact_id, user_id) VALUES (?, ?) "
                       "ON DUPLICATE KEY UPDATE user_id = user_id",
                       id, user);
      if (!r) return Fail(WrapWriteErr("grant an app", r.error()));
    }
    for (int64_t group : grants.GroupIDs) {
      auto r = tx.Exec(ctx,
                       "INSERT INTO artifact_group_grants (artifact_id, group_id) VALUES (?, ?) "
                       "ON DUPLICATE KEY UPDATE group_id = group_id",
                       id, group);
      if (!r) return Fail(WrapWriteErr("grant an app", r.error()));
    }
    return {};
  });
}

// Looks at grants only, by name or through a group. An owner without a grant gets false here
// although Usable lists the app for them, and membership of the workspace is not asked about
// either.
Result<bool> ArtifactSQLStore::Granted(const base::Context& ctx, int64_t id, int64_t user_id) {
  bool granted = false;
  auto r = db_.QueryRow(ctx,
                        "SELECT EXISTS (SELECT 1 FROM artifact_user_grants WHERE artifact_id = ? AND user_id = ?) "
                        "OR EXISTS (SELECT 1 FROM artifact_group_grants gg JOIN user_group_members m "
                        "ON m.group_id = gg.group_id WHERE gg.artifact_id = ? AND m.user_id = ?)",
                        id, user_id, id, user_id)
               .Scan(granted);
  if (!r) return Fail(Labeled("check an app's grant", r.error()));
  return granted;
}

// Collects in one query what is needed to judge whether a person may open an app, and leaves the
// decision to the caller. The answer holds the app, the person if there is one, workspace
// membership, whether a grant exists, whether the permission is held, and the names of the
// person's groups in the app's workspace.
Result<store::AppEntryRead> ArtifactSQLStore::EntryRead(const base::Context& ctx, const std::string& handle,
                                                        int64_t user_id, std::string_view permission) {
  // Joins only, no subquery and no sorting, which cost the server more
  // than the rows: the app and the person, the membership of the active
  // workspace and a grant by name, then one row for each group of the
  // person (of any workspace) with its grant of the app and, for a group
  // of the app's workspace, each role of that workspace holding the
  // permission or "*"; one row without a group when the person has none.
  static const store::sqldb::Statement sql(
      std::string("SELECT ") + kArtifactColumns +
      ", u.id, u.email, u.name, u.password_hash, u.status, u.created_at, u.updated_at, IFNULL(u.created_by, 0), "
      "u.created_by_name, IFNULL(u.updated_by, 0), u.updated_by_name, "
      "m.user_id IS NOT NULL, ug.user_id IS NOT NULL, pg.id, pg.workspace_id, pg.name, gg.group_id IS NOT NULL, "
      "rp.role_id IS NOT NULL "
      "FROM artifacts a LEFT JOIN users u ON u.id = ? "
      "LEFT JOIN workspaces w ON w.id = a.workspace_id AND w.status = 'active' "
      "LEFT JOIN workspace_members m ON m.workspace_id = w.id AND m.user_id = u.id "
      "LEFT JOIN artifact_user_grants ug ON ug.artifact_id = a.id AND ug.user_id = u.id "
      "LEFT JOIN (user_group_members pm JOIN user_groups_def pg ON pg.id = pm.group_id) ON pm.user_id = u.id "
      "LEFT JOIN artifact_group_grants gg ON gg.artifact_id = a.id AND gg.group_id = pg.id "
      "LEFT JOIN (group_roles gr JOIN roles r ON r.id = gr.role_id "
      "JOIN role_permissions rp ON rp.role_id = r.id AND rp.permission IN ('*', ?)) "
      "ON gr.group_id = pg.id AND pg.workspace_id = a.workspace_id AND r.workspace_id = a.workspace_id "
      "WHERE a.handle = ?");
  const std::string_view label = "read an app's entry";
  // The arguments follow the placeholders through the joins: the person in the first join, the
  // permission in the roles, and the handle in the final condition.
  auto rows = db_.Query(ctx, sql, user_id, permission, handle);
  if (!rows) return Fail(Labeled(label, rows.error()));
  // Everything but the app is joined with LEFT JOIN, so a known handle gives at least one row even
  // for an unknown person. No rows therefore means that the handle does not exist.
  if (rows->Empty()) return Fail(store::ErrNotFound);
  // App, person, membership and the grant by name are the same on every row, so they are read once
  // from the first; only the group columns differ.
  const store::sqldb::Row& first = (*rows)[0];
  store::AppEntryRead out;
  auto app = ScanArtifact(first);
  if (!app) return Fail(Labeled(label, app.error()));
  out.App = std::move(*app);
  Columns cols(first, kArtifactColumnCount);
  // The person's id directly follows the app's columns. When it is NULL there is no such user and
  // Person stays absent, and the joins that depend on the user find nothing.
  if (!first.IsNull(kArtifactColumnCount)) {
    model::User u;
    auto r = cols.Read(u.ID, u.Email, u.Name, u.PasswordHash, u.Status, u.CreatedAt, u.UpdatedAt, u.CreatedBy,
                       u.CreatedByName, u.UpdatedBy, u.UpdatedByName);
    if (!r) return Fail(Labeled(label, r.error()));
    out.Person = std::move(u);
  }
  // The person takes 11 columns, from the id to the name of the last editor. After them come
  // membership at offset 0, the grant by name at 1, and from 2 on the group's id, workspace, name,
  // grant and role. A column added to the person must raise this number.
  constexpr size_t kStanding = kArtifactColumnCount + 11;
  bool by_name = false;
  // Membership is joined through the active workspace, so a member of a workspace that is not
  // active reads as false.
  if (auto r = Columns(first, kStanding).Read(out.Member, by_name); !r) return Fail(Labeled(label, r.error()));
  out.Granted = by_name;
  // The groups of the app's workspace by id, each once though a group
  // comes on one row per role.
  std::vector<std::pair<int64_t, std::string>> groups;
  for (const store::sqldb::Row& row : *rows) {
    // No group id means the one row of a person without groups, and there is nothing further to
    // read from it.
    if (row.IsNull(kStanding + 2)) continue;
    int64_t id = 0, workspace_id = 0;
    std::string name;
    bool grants = false, holds = false;
    if (auto r = Columns(row, kStanding + 2).Read(id, workspace_id, name, grants, holds); !r) {
      return Fail(Labeled(label, r.error()));
    }
    // One row is enough for either answer, and the two may come from different groups. A grant
    // counts through a group of any workspace, while the join yields a role only for a group of
    // the app's own workspace, so the permission cannot come from elsewhere.
    out.Granted = out.Granted || grants;
    out.Holds = out.Holds || holds;
    // Names are kept only for groups of the app's workspace; groups elsewhere have done their part
    // in the grant above.
    if (workspace_id == out.App.WorkspaceID) groups.emplace_back(id, std::move(name));
  }
  // Sorting puts equal ids side by side, which unique needs, as it removes only neighbours. Rows
  // for groups 9, 3 and 3 again become 3, 3, 9 and then 3, 9.
  std::ranges::sort(groups);
  groups.erase(
      std::unique(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return x.first == y.first; }),
      groups.end());
  // The names leave in the order of their group ids, not alphabetically.
  for (auto& g : groups) out.Groups.push_back(std::move(g.second));
  return out;
}

Result<std::vector<int64_t>> ArtifactSQLStore::Tools(const base::Context& ctx, int64_t id) {
  return IDs(ctx, db_, "read an app's tools",
             "SELECT tool_id FROM artifact_tools WHERE artifact_id = ? ORDER BY tool_id", id);
}

// Replaces the whole set of tools in the way SetGrants replaces grants: lock, check, clear,
// insert. An empty list takes all tools from the app.
Result<> ArtifactSQLStore::SetTools(const base::Context& ctx, int64_t id, const std::vector<int64_t>& tool_ids) {
  const std::string_view label = "set an app's tools";
  return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    auto ws = LockApp(ctx, tx, label, id);
    if (!ws) return Fail(ws.error());
    // Every tool must be the app's workspace's. The first that is not ends the call before
    // anything is deleted, unlike the agents' tools, where a foreign one is left out and the rest
    // is saved.
    for (int64_t tool : tool_ids) {
      if (auto r = RequireExists(ctx, tx, label, "SELECT 1 FROM tools WHERE id = ? AND workspace_id = ?", tool, *ws);
          !r) {
        return r;
      }
    }
    if (auto r = tx.Exec(ctx, "DELETE FROM artifact_tools WHERE artifact_id = ?", id); !r) {
      return Fail(Labeled("clear an app's tools", r.error()));
    }
    // A tool given twice is stored once, because the second insert only sets the column to itself.
    for (int64_t tool : tool_ids) {
      auto r = tx.Exec(ctx,
                       "INSERT INTO artifact_tools (artifact_id, tool_id) VALUES (?, ?) "
                       "ON DUPLICATE KEY UPDATE tool_id = tool_id",
                       id, tool);
      if (!r) return Fail(WrapWriteErr("give an app a tool", r.error()));
    }
    return {};
  });
}

// ---- Settings ---------------------------------------------------------------

Result<model::ArtifactSettings> ArtifactSQLStore::Settings(const base::Context& ctx, int64_t workspace_id) {
  model::ArtifactSettings s;
  s.WorkspaceID = workspace_id;
  auto row = db_.QueryRow(ctx,
                          "SELECT allow_mariadb, allow_postgres, allow_sqlite, allow_ask, updated_at, created_by, "
                          "created_by_name, updated_by, updated_by_name FROM artifact_settings WHERE workspace_id = ?",
                          workspace_id)
                 .Get();
  // A workspace that has not saved settings has no row, and then everything is allowed. Only the
  // missing row leads to these defaults; any other error is returned, so a failed read does not
  // switch everything on.
  if (!row) {
    if (!base::Is(row.error(), store::sqldb::ErrNoRows)) return Fail(Labeled("read the app settings", row.error()));
    s.AllowMariaDB = s.AllowPostgres = s.AllowSQLite = s.AllowAsk = true;
    return s;
  }
  // The ids of the creator and the last editor may be NULL and are then given as 0.
  std::optional<int64_t> created_by, updated_by;
  auto r = row->Scan(s.AllowMariaDB, s.AllowPostgres, s.AllowSQLite, s.AllowAsk, s.UpdatedAt, created_by,
                     s.CreatedByName, updated_by, s.UpdatedByName);
  if (!r) return Fail(Labeled("read the app settings", r.error()));
  s.CreatedBy = created_by.value_or(0);
  s.UpdatedBy = updated_by.value_or(0);
  return s;
}

Result<> ArtifactSQLStore::SetSettings(const base::Context& ctx, model::ArtifactSettings& s,
                                       const model::Actor& actor) {
  s.UpdatedAt = StoredNow(clock_);
  s.Made(actor);
  s.Changed(actor);
  // The first save inserts the workspace's row and later ones update it, in one statement, so no
  // check for the row is needed beforehand. The update part leaves out created_by and
  // created_by_name, so the row keeps its first author.
  auto res = db_.Exec(ctx,
                      "INSERT INTO artifact_settings (workspace_id, allow_mariadb, allow_postgres, allow_sqlite, "
                      "allow_ask, updated_at, created_by, created_by_name, updated_by, updated_by_name) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
                      "allow_mariadb = VALUES(allow_mariadb), allow_postgres = VALUES(allow_postgres), "
                      "allow_sqlite = VALUES(allow_sqlite), allow_ask = VALUES(allow_ask), "
                      "updated_by = VALUES(updated_by), updated_by_name = VALUES(updated_by_name), "
                      "updated_at = VALUES(updated_at)",
                      s.WorkspaceID, s.AllowMariaDB, s.AllowPostgres, s.AllowSQLite, s.AllowAsk, s.UpdatedAt,
                      ActorID(actor), actor.Name, ActorID(actor), actor.Name);
  if (!res) return Fail(WrapWriteErr("save the app settings", res.error()));
  return {};
}

// ---- Conversations ----------------------------------------------------------

Result<std::vector<model::AppConversation>> ArtifactSQLStore::Conversations(const base::Context& ctx, int64_t id,
                                                                            int64_t user_id, const std::string& mode) {
  const std::string_view label = "list an app's conversations";
  // Lists one person's conversations with the app in one mode, the latest activity first. One
  // without a message is placed by its start, and a missing title becomes empty text, so neither
  // column is NULL when the row is scanned.
  return ListOf<model::AppConversation>(
      ctx, db_, label, label,
      "SELECT id, uid, COALESCE(title, ''), COALESCE(last_message_at, started_at) AS at FROM agent_sessions "
      "WHERE artifact_id = ? AND user_id = ? AND artifact_mode = ? ORDER BY at DESC, id DESC",
      [](const store::sqldb::Row& row) -> Result<model::AppConversation> {
        model::AppConversation c;
        if (auto r = row.Scan(c.SessionID, c.UID, c.Title, c.At); !r) return Fail(r.error());
        return c;
      },
      id, user_id, mode);
}

Result<int64_t> ArtifactSQLStore::OtherConversations(const base::Context& ctx, int64_t id, int64_t except_session_id,
                                                     const std::string& mode) {
  int64_t n = 0;
  // Counts the conversations of all people in this mode, not just one person's, and leaves out the
  // given session. The result is 0 when that session is the only one.
  auto r =
      db_.QueryRow(ctx, "SELECT COUNT(*) FROM agent_sessions WHERE artifact_id = ? AND artifact_mode = ? AND id <> ?",
                   id, mode, except_session_id)
          .Scan(n);
  if (!r) return Fail(Labeled("count an app's other conversations", r.error()));
  return n;
}

Result<store::AppOfConversationResult> ArtifactSQLStore::AppOfConversation(const base::Context& ctx,
                                                                           int64_t session_id) {
  // The inner join and the condition on the mode mean that a session without an app or without a
  // mode gives no row. The lambda below can therefore read the mode as plain text without handling
  // NULL.
  static const store::sqldb::Statement sql(
      std::string("SELECT ") + kArtifactColumns +
      ", s.artifact_mode FROM agent_sessions s JOIN artifacts a ON a.id = s.artifact_id "
      "WHERE s.id = ? AND s.artifact_mode IS NOT NULL");
  return OneOf<store::AppOfConversationResult>(
      ctx, db_, "scan app", sql,
      [](const store::sqldb::Row& row) -> Result<store::AppOfConversationResult> {
        store::AppOfConversationResult out;
        auto app = ScanArtifact(row);
        if (!app) return Fail(app.error());
        out.App = std::move(*app);
        // The mode is the one column added behind the app's, so the count of app columns is its
        // index.
        auto mode = row.Get<std::string>(kArtifactColumnCount);
        if (!mode) return Fail(mode.error());
        out.Mode = std::move(*mode);
        return out;
      },
      session_id);
}

}  // namespace kuv::store::sqlstore
