// Sign-in sessions (one row per refresh token, kept as its hash) and each
// person's settings. Spending a token, and claiming the short grace after a
// lost answer, are single conditional writes: of two racing callers exactly
// one changes the row.
#include "store/sqlstore/identity_stores.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {
namespace {

using base::Context;
using base::Fail;
using base::Result;
using model::UserSession;
using model::UserSetting;

// The unrevoked session of the person in the workspace it was issued for,
// the person active and a member of the active workspace; its parameters
// are the workspace, the session, the person and the workspace again.
#define GOOD_SESSION                                                                                   \
  "FROM user_sessions s JOIN users u ON u.id = s.user_id "                                             \
  "JOIN workspace_members m ON m.user_id = s.user_id AND m.workspace_id = ? "                          \
  "JOIN workspaces w ON w.id = m.workspace_id "                                                        \
  "WHERE s.id = ? AND s.user_id = ? AND s.workspace_id = ? AND s.revoked = 0 AND u.status = 'active' " \
  "AND w.status = 'active'"

// Tracks a token by two flags and a time on its row. No method here sets used or revoked back to
// 0. Spending sets used_at, and claiming the grace clears it while used stays 1, so a spent row
// with a null used_at has no grace left to claim. New rows go in through Insert, which needs an
// open transaction.
class SessionSQLStore final : public store::SessionStore {
 public:
  // Both references are kept, not copied, so the database and the clock must outlive the store.
  SessionSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  // True means this caller got the grace. False covers every other case alike: no such row, not
  // spent, revoked, spent before earliest, or grace already claimed.
  Result<bool> ClaimReuseGrace(const Context& ctx, int64_t id, base::Time earliest) override {
    // Clearing used_at is what makes the claim single-use: the first caller turns it to NULL, and
    // a second then fails the IS NOT NULL test and changes 0 rows. The bound is inclusive, so with
    // earliest at 10:00:00 a token spent at exactly 10:00:00 still qualifies, and one spent at
    // 09:59:59 does not.
    auto r = db_.Exec(ctx,
                      "UPDATE user_sessions SET used_at = NULL WHERE id = ? AND used = 1 AND revoked = 0 "
                      "AND used_at IS NOT NULL AND used_at >= ?",
                      id, earliest);
    if (!r) return Fail(Labeled("claim reuse grace", r.error()));
    return r->rows_affected == 1;
  }

  // Runs in a transaction because Insert first checks that the family is live and then writes, and
  // the two belong together. Insert fills s.ID before the commit, so rely on it only when the call
  // succeeds.
  Result<> Create(const Context& ctx, UserSession& s) override {
    s.CreatedAt = StoredNow(clock_);
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) { return Insert(ctx, tx, s); });
  }

  // The spend and the successor commit together, with the family locked:
  // a replay that finds the token spent finds its successor stored too, and
  // its revocation takes both.
  Result<> Rotate(const Context& ctx, int64_t spent_id, UserSession& successor) override {
    successor.CreatedAt = StoredNow(clock_);
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      bool used = false, revoked = false;
      // FOR UPDATE makes a second rotation of the same token wait here. When it gets the lock it
      // reads used = 1 and ends in ErrNotFound, so one token never gets two successors through
      // this method.
      auto row = OneRow(ctx, tx, "mark session used", "SELECT used, revoked FROM user_sessions WHERE id = ? FOR UPDATE",
                        spent_id);
      if (!row) return Fail(row.error());
      if (auto r = row->Scan(used, revoked); !r) return Fail(Labeled("mark session used", r.error()));
      // Spent and revoked tokens give the same answer as a missing one; a caller that must tell
      // them apart has to read the row, for example through GetByHash.
      if (used || revoked) return Fail(store::ErrNotFound);
      // Spent now, once the lock is held, not when the call began to wait.
      successor.CreatedAt = StoredNow(clock_);
      // The update needs no "used = 0" condition, since the row is locked and was just seen
      // unspent. The spent token's used_at and the successor's created_at get the same value.
      auto spent =
          tx.Exec(ctx, "UPDATE user_sessions SET used = 1, used_at = ? WHERE id = ?", successor.CreatedAt, spent_id);
      if (!spent) return Fail(Labeled("mark session used", spent.error()));
      return Insert(ctx, tx, successor);
    });
  }

  // Finds the row whatever its state: spent, revoked and expired sessions are returned too, and
  // the caller must look at Used, Revoked and ExpiresAt itself.
  Result<UserSession> GetByHash(const Context& ctx, std::string_view token_hash) override {
    auto row = OneRow(ctx, db_, "get user session",
                      "SELECT id, token_hash, family_id, user_id, workspace_id, user_agent, ip, used, used_at, "
                      "revoked, expires_at, created_at FROM user_sessions WHERE token_hash = ?",
                      token_hash);
    if (!row) return Fail(row.error());
    UserSession s;
    std::optional<std::string> agent, ip;
    // Scan fills by position, so this list must keep the order of the SELECT. user_agent and ip
    // may be NULL, hence the optionals, which become empty strings below.
    if (auto r = row->Scan(s.ID, s.TokenHash, s.FamilyID, s.UserID, s.WorkspaceID, agent, ip, s.Used, s.UsedAt,
                           s.Revoked, s.ExpiresAt, s.CreatedAt);
        !r) {
      return Fail(Labeled("get user session", r.error()));
    }
    s.UserAgent = agent.value_or("");
    s.IP = ip.value_or("");
    return s;
  }

  // Spends a token without storing a successor. The "used = 0" condition decides races: the first
  // call changes one row, and a later one changes none and gets ErrNotFound, just as for an
  // unknown id.
  Result<> MarkUsed(const Context& ctx, int64_t id) override {
    auto r = db_.Exec(ctx, "UPDATE user_sessions SET used = 1, used_at = ? WHERE id = ? AND used = 0",
                      StoredNow(clock_), id);
    if (!r) return Fail(Labeled("mark session used", r.error()));
    if (r->rows_affected != 1) return Fail(store::ErrNotFound);
    return {};
  }

  // Can be repeated: the row count is not looked at, so an unknown or already revoked id also
  // succeeds.
  Result<> Revoke(const Context& ctx, int64_t id) override {
    auto r = db_.Exec(ctx, "UPDATE user_sessions SET revoked = 1 WHERE id = ?", id);
    if (!r) return Fail(Labeled("revoke session", r.error()));
    return {};
  }

  // Covers the person's sessions in every workspace, since the condition names only the user.
  // Having none left to revoke is a success.
  Result<> RevokeAllForUser(const Context& ctx, int64_t user_id) override {
    auto r = db_.Exec(ctx, "UPDATE user_sessions SET revoked = 1 WHERE user_id = ? AND revoked = 0", user_id);
    if (!r) return Fail(Labeled("revoke user sessions", r.error()));
    return {};
  }

  // Rows made before families existed carry the empty family and never
  // sweep each other.
  Result<> RevokeFamily(const Context& ctx, std::string_view family_id) override {
    if (family_id.empty()) return {};
    // Spent rows are revoked along with unspent ones, which also ends any grace on them, because
    // ClaimReuseGrace asks for revoked = 0.
    auto r = db_.Exec(ctx, "UPDATE user_sessions SET revoked = 1 WHERE family_id = ? AND revoked = 0", family_id);
    if (!r) return Fail(Labeled("revoke session family", r.error()));
    return {};
  }

  // Unlike RevokeFamily, leaves spent rows unrevoked, so a grace on one of them can still be
  // claimed afterwards. An empty family is a no-op here too.
  Result<> RevokeUnusedInFamily(const Context& ctx, std::string_view family_id) override {
    if (family_id.empty()) return {};
    auto r = db_.Exec(ctx, "UPDATE user_sessions SET revoked = 1 WHERE family_id = ? AND used = 0 AND revoked = 0",
                      family_id);
    if (!r) return Fail(Labeled("revoke unused sessions in family", r.error()));
    return {};
  }

  // The session must also have been issued for the workspace the access
  // token names. Primary-key lookups only, one statement per request.
  Result<std::optional<int64_t>> ValidateAccess(const Context& ctx, int64_t session_id, int64_t user_id,
                                                int64_t workspace_id) override {
    // The workspace id is bound twice: first for the membership join, last for the workspace the
    // session was issued for. The three ids are all int64_t, so a swapped order would compile and
    // simply match the wrong rows. A spent session still passes, as the condition tests revoked
    // but not used.
    auto row = OneRow(ctx, db_, "validate access session", "SELECT w.access_version " GOOD_SESSION, workspace_id,
                      session_id, user_id, workspace_id);
    if (!row) {
      // No matching row is an ordinary answer, an empty optional, and says nothing of which
      // condition failed. Errors are kept for a lookup that could not be completed.
      if (base::Is(row.error(), store::ErrNotFound)) return std::optional<int64_t>();
      return Fail(row.error());
    }
    auto version = row->Get<int64_t>(0);
    if (!version) return Fail(Labeled("validate access session", version.error()));
    return std::optional<int64_t>(*version);
  }

  // Applies the same condition as ValidateAccess but also loads the person and the workspace, so
  // all of it comes from one statement and one view of the rows.
  Result<std::optional<store::Admission>> Admit(const Context& ctx, int64_t session_id, int64_t user_id,
                                                int64_t workspace_id) override {
    auto row =
        OneRow(ctx, db_, "admit session",
               "SELECT w.access_version, u.id, u.email, u.name, u.status, u.created_at, u.updated_at, "
               "IFNULL(u.created_by, 0), u.created_by_name, IFNULL(u.updated_by, 0), u.updated_by_name, "
               "w.id, w.slug, w.name, w.description, w.status, w.created_at, w.updated_at, "
               "IFNULL(w.created_by, 0), w.created_by_name, IFNULL(w.updated_by, 0), w.updated_by_name " GOOD_SESSION,
               workspace_id, session_id, user_id, workspace_id);
    if (!row) {
      if (base::Is(row.error(), store::ErrNotFound)) return std::optional<store::Admission>();
      return Fail(row.error());
    }
    store::Admission a;
    // References into the result, so the Scan below fills the admission in place.
    model::User& u = a.Person;
    model::Workspace& w = a.Workspace;
    // The 22 targets follow the SELECT by position: the version, ten for the person, eleven for
    // the workspace. A column added to one list must be added at the same place in the other.
    // IFNULL turns a missing creator or updater id into 0.
    if (auto r = row->Scan(a.Version, u.ID, u.Email, u.Name, u.Status, u.CreatedAt, u.UpdatedAt, u.CreatedBy,
                           u.CreatedByName, u.UpdatedBy, u.UpdatedByName, w.ID, w.Slug, w.Name, w.Description, w.Status,
                           w.CreatedAt, w.UpdatedAt, w.CreatedBy, w.CreatedByName, w.UpdatedBy, w.UpdatedByName);
        !r) {
      return Fail(Labeled("admit session", r.error()));
    }
    return std::optional<store::Admission>(std::move(a));
  }

 private:
  // A row of an ended family is refused as ErrNotFound, as a spent token is.
  Result<> Insert(const Context& ctx, store::sqldb::Tx& tx, UserSession& s) {
    // An empty family has no shared state to check, so such a row is inserted directly. Otherwise
    // the check uses the caller's transaction, the same one that writes the row.
    if (!s.FamilyID.empty()) {
      auto live = FamilyLive(ctx, tx, "user_sessions", s.FamilyID);
      if (!live) return Fail(Labeled("insert user session", live.error()));
      if (!*live) return Fail(Labeled("insert user session", store::ErrNotFound));
    }
    auto r = tx.Exec(ctx,
                     "INSERT INTO user_sessions (token_hash, family_id, user_id, workspace_id, user_agent, ip, used, "
                     "revoked, expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     s.TokenHash, s.FamilyID, s.UserID, s.WorkspaceID, TextOrNull(store::StoredUserAgent(s.UserAgent)),
                     TextOrNull(s.IP), s.Used, s.Revoked, s.ExpiresAt, s.CreatedAt);
    if (!r) return Fail(WrapWriteErr("insert user session", r.error()));
    // The caller's object learns its new id here; the other fields stay as passed in.
    s.ID = static_cast<int64_t>(r->last_insert_id);
    return {};
  }

  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

// Holds one value per person and key. Set relies on a unique key over that pair in user_settings;
// without it, each call would add another row instead of replacing the value.
class SettingSQLStore final : public store::SettingStore {
 public:
  SettingSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  Result<std::vector<UserSetting>> All(const Context& ctx, int64_t user_id) override {
    // `key` is a reserved word in MySQL, so the backquotes must stay. A person with no settings
    // gets an empty list, not an error.
    return ListOf<UserSetting>(
        ctx, db_, "list settings", "scan setting",
        "SELECT `key`, `value`, updated_at FROM user_settings WHERE user_id = ? ORDER BY `key`",
        [](const store::sqldb::Row& row) -> Result<UserSetting> {
          UserSetting s;
          if (auto r = row.Scan(s.Key, s.Value, s.UpdatedAt); !r) return Fail(r.error());
          return s;
        },
        user_id);
  }

  // Deleting a key that is not there succeeds, as the row count is not checked.
  Result<> Delete(const Context& ctx, int64_t user_id, std::string_view key) override {
    auto r = db_.Exec(ctx, "DELETE FROM user_settings WHERE user_id = ? AND `key` = ?", user_id, key);
    if (!r) return Fail(Labeled("delete setting", r.error()));
    return {};
  }

  // A key that was never set is an error from OneRow, while a stored empty value comes back as an
  // empty string, so the two remain distinct.
  Result<std::string> Get(const Context& ctx, int64_t user_id, std::string_view key) override {
    auto row = OneRow(ctx, db_, "get setting", "SELECT `value` FROM user_settings WHERE user_id = ? AND `key` = ?",
                      user_id, key);
    if (!row) return Fail(row.error());
    auto value = row->Get<std::string>(0);
    if (!value) return Fail(Labeled("get setting", value.error()));
    return value;
  }

  Result<> Set(const Context& ctx, int64_t user_id, std::string_view key, std::string_view value) override {
    const base::Time now = StoredNow(clock_);
    // created_at is left out of the update part and so keeps the time of the first write. A key
    // set at 10:00 and again at 10:05 is one row with created_at 10:00 and updated_at 10:05.
    auto r = db_.Exec(ctx,
                      "INSERT INTO user_settings (user_id, `key`, `value`, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?) "
                      "ON DUPLICATE KEY UPDATE `value` = VALUES(`value`), updated_at = VALUES(updated_at)",
                      user_id, key, value, now, now);
    if (!r) return Fail(WrapWriteErr("set setting", r.error()));
    return {};
  }

 private:
  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace

// The class is local to this source, so callers create it here and see only the interface. They
// own the result and must keep db and clock alive as long as it.
std::unique_ptr<store::SessionStore> NewSessionStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<SessionSQLStore>(db, clock);
}

std::unique_ptr<store::SettingStore> NewSettingStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<SettingSQLStore>(db, clock);
}

}  // namespace kuv::store::sqlstore
