// The records of the server's own OAuth authorization server. Codes and
// tokens are looked up by their SHA-256 digest; the store judges nothing
// (expiry, client, redirect address are the authorization server's), but
// the one-time steps are decided here: a code is consumed once, and a
// refresh token is spent once.
#include "store/sqlstore/identity_stores.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {
namespace {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;
using model::Actor;
using model::OAuthAccessToken;
using model::OAuthAuthCode;
using model::OAuthClient;
using model::OAuthConsent;
using model::OAuthRefreshToken;

// ScanClient reads in this order, so the two must change together. A missing creator or editor id
// is read as 0; client_secret_hash is selected bare, because ScanClient deals with its NULL
// itself.
#define CLIENT_COLUMNS                                                                                       \
  "id, workspace_id, client_id, client_secret_hash, client_type, name, redirect_uris, grant_types, scopes, " \
  "is_dcr, status, created_at, updated_at, IFNULL(created_by, 0), created_by_name, IFNULL(updated_by, 0), "  \
  "updated_by_name"

// Reads a client in two passes: the columns are scanned first, with the three lists as raw JSON
// text, and the texts are then parsed into vectors. One list that does not parse fails the whole
// client, and the label tells which list it was.
Result<OAuthClient> ScanClient(const store::sqldb::Row& row) {
  OAuthClient c;
  // Optional because the column may be NULL. It becomes empty text below, and CreateClient and
  // UpdateClient pass the field through TextOrNull on the way back.
  std::optional<std::string> secret;
  std::string redirects, grants, scopes;
  if (auto r =
          row.Scan(c.ID, c.WorkspaceID, c.ClientID, secret, c.ClientType, c.Name, redirects, grants, scopes, c.IsDCR,
                   c.Status, c.CreatedAt, c.UpdatedAt, c.CreatedBy, c.CreatedByName, c.UpdatedBy, c.UpdatedByName);
      !r) {
    return Fail(r.error());
  }
  c.ClientSecretHash = secret.value_or("");
  auto r = ParseJSONList(redirects);
  if (!r) return Fail(Labeled("decode redirect uris", r.error()));
  c.RedirectURIs = std::move(*r);
  auto g = ParseJSONList(grants);
  if (!g) return Fail(Labeled("decode grant types", g.error()));
  c.GrantTypes = std::move(*g);
  auto s = ParseJSONList(scopes);
  if (!s) return Fail(Labeled("decode scopes", s.error()));
  c.Scopes = std::move(*s);
  return c;
}

struct ClientLists {
  std::string redirects, grants, scopes;
};

// The counterpart of the parsing in ScanClient. Callers run it before their SQL, so a list that
// cannot be encoded stops the write before the database is touched.
Result<ClientLists> EncodeClientLists(const OAuthClient& c) {
  ClientLists out;
  auto r = JSONList(c.RedirectURIs);
  if (!r) return Fail(Labeled("marshal redirect uris", r.error()));
  out.redirects = std::move(*r);
  auto g = JSONList(c.GrantTypes);
  if (!g) return Fail(Labeled("marshal grant types", g.error()));
  out.grants = std::move(*g);
  auto s = JSONList(c.Scopes);
  if (!s) return Fail(Labeled("marshal scopes", s.error()));
  out.scopes = std::move(*s);
  return out;
}

Result<std::vector<std::string>> DecodeScopes(std::string_view text) {
  auto s = ParseJSONList(text);
  if (!s) return Fail(Labeled("decode scopes", s.error()));
  return s;
}

Result<std::string> EncodeScopes(const std::vector<std::string>& scopes) {
  auto s = JSONList(scopes);
  if (!s) return Fail(Labeled("marshal scopes", s.error()));
  return s;
}

// ScanCode reads in this order. A NULL family_id marks a code not yet redeemed, and IFNULL turns
// it into empty text for the reader.
#define CODE_COLUMNS                                                                                               \
  "id, code_hash, client_pk, user_id, workspace_id, redirect_uri, scopes, code_challenge, IFNULL(family_id, ''), " \
  "expires_at, created_at"

// GetAccessTokenByHash reads these by position. audience and family_id come without IFNULL, so the
// reader scans them into optionals.
#define ACCESS_COLUMNS \
  "id, token_hash, client_pk, user_id, workspace_id, scopes, audience, family_id, expires_at, revoked, created_at"

// GetRefreshTokenByHash reads these by position. used and revoked are separate marks: spending a
// token sets the first, RevokeFamily sets the second, and RotateRefreshToken demands that both be
// 0.
#define REFRESH_COLUMNS                                                                                      \
  "id, token_hash, client_pk, user_id, workspace_id, scopes, family_id, parent_id, used, used_at, revoked, " \
  "expires_at, created_at"

// A code can go two ways: ConsumeAuthCode deletes its row, while RedeemAuthCode keeps the row,
// marks it with the family of the new tokens and stores them. After that RotateRefreshToken
// replaces one refresh token by the next, and RevokeFamily ends the tokens that share a family id.
// Consuming, redeeming and rotating lock the row first, so two callers take turns. Token rows are
// written through InsertAccess and InsertRefresh, which turn away a revoked family.
class OAuthSQLStore final : public store::OAuthStore {
 public:
  OAuthSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  Result<> CreateClient(const Context& ctx, OAuthClient& c, const Actor& actor) override {
    c.CreatedAt = c.UpdatedAt = StoredNow(clock_);
    // Filled in on the caller's object, so the caller sees the status that was stored.
    if (c.Status.empty()) c.Status = "active";
    auto lists = EncodeClientLists(c);
    if (!lists) return Fail(lists.error());
    c.Made(actor);
    c.Changed(actor);
    auto r =
        db_.Exec(ctx,
                 "INSERT INTO oauth_clients (workspace_id, client_id, client_secret_hash, client_type, name, "
                 "redirect_uris, grant_types, scopes, is_dcr, status, created_by, created_by_name, updated_by, "
                 "updated_by_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 c.WorkspaceID, c.ClientID, TextOrNull(c.ClientSecretHash), c.ClientType, c.Name, lists->redirects,
                 lists->grants, lists->scopes, c.IsDCR, c.Status, ActorID(actor), actor.Name, ActorID(actor),
                 actor.Name, c.CreatedAt, c.UpdatedAt);
    if (!r) return Fail(Labeled("insert oauth client", r.error()));
    c.ID = static_cast<int64_t>(r->last_insert_id);
    return {};
  }

  Result<OAuthClient> GetClientByClientID(const Context& ctx, std::string_view client_id) override {
    return OneOf<OAuthClient>(ctx, db_, "get oauth client",
                              "SELECT " CLIENT_COLUMNS " FROM oauth_clients WHERE client_id = ?", ScanClient,
                              client_id);
  }

  Result<OAuthClient> GetClientForWorkspace(const Context& ctx, int64_t workspace_id, int64_t id) override {
    // A NULL workspace_id marks a client shared by all workspaces: workspace 3 finds its own
    // clients and the shared ones, not those of workspace 4. The brackets matter, since AND binds
    // tighter than OR; without them any shared client would match, whatever id was asked for.
    return OneOf<OAuthClient>(ctx, db_, "scan oauth client",
                              "SELECT " CLIENT_COLUMNS
                              " FROM oauth_clients WHERE id = ? AND (workspace_id = ? OR workspace_id IS NULL)",
                              ScanClient, id, workspace_id);
  }

  Result<std::vector<OAuthClient>> ListClients(const Context& ctx, int64_t workspace_id) override {
    // Newest first; id settles the order of clients created at the same stored time.
    return ListOf<OAuthClient>(ctx, db_, "list oauth clients", "scan oauth client",
                               "SELECT " CLIENT_COLUMNS
                               " FROM oauth_clients WHERE workspace_id = ? OR workspace_id IS NULL "
                               "ORDER BY created_at DESC, id DESC",
                               ScanClient, workspace_id);
  }

  // Writes the editable columns, within the same workspace limits as GetClientForWorkspace.
  // client_id, is_dcr, workspace_id and the created_ columns are left out of the statement, so
  // changes made to them in c are not stored.
  Result<> UpdateClient(const Context& ctx, int64_t workspace_id, OAuthClient& c, const Actor& actor) override {
    auto lists = EncodeClientLists(c);
    if (!lists) return Fail(lists.error());
    c.UpdatedAt = StoredNow(clock_);
    c.Changed(actor);
    auto r = db_.Exec(ctx,
                      "UPDATE oauth_clients SET name = ?, client_type = ?, client_secret_hash = ?, redirect_uris = ?, "
                      "grant_types = ?, scopes = ?, status = ?, updated_by = ?, updated_by_name = ?, updated_at = ? "
                      "WHERE id = ? AND (workspace_id = ? OR workspace_id IS NULL)",
                      c.Name, c.ClientType, TextOrNull(c.ClientSecretHash), lists->redirects, lists->grants,
                      lists->scopes, c.Status, ActorID(actor), actor.Name, c.UpdatedAt, c.ID, workspace_id);
    if (!r) return Fail(WrapWriteErr("update oauth client", r.error()));
    return {};
  }

  Result<> DeleteClient(const Context& ctx, int64_t workspace_id, int64_t id) override {
    auto r = db_.Exec(ctx, "DELETE FROM oauth_clients WHERE id = ? AND (workspace_id = ? OR workspace_id IS NULL)", id,
                      workspace_id);
    if (!r) return Fail(Labeled("delete oauth client", r.error()));
    return RequireAffected(*r);
  }

  // Finds the workspaces where the client still holds an unrevoked, unexpired access token, or a
  // refresh token that is also unused. UNION drops duplicates, so a workspace with five access
  // tokens and one refresh token is listed once, and ORDER BY sorts the combined result. Both
  // halves bind the same now, so they are judged at one moment.
  Result<std::vector<int64_t>> ClientWorkspaces(const Context& ctx, int64_t client_pk) override {
    const base::Time now = StoredNow(clock_);
    return ListOf<int64_t>(
        ctx, db_, "list workspaces of oauth client", "scan workspace id",
        "SELECT workspace_id FROM oauth_access_tokens WHERE client_pk = ? AND revoked = 0 AND expires_at > ? "
        "UNION SELECT workspace_id FROM oauth_refresh_tokens "
        "WHERE client_pk = ? AND revoked = 0 AND used = 0 AND expires_at > ? ORDER BY workspace_id",
        [](const store::sqldb::Row& row) { return row.Get<int64_t>(0); }, client_pk, now, client_pk, now);
  }

  Result<> InsertAuthCode(const Context& ctx, OAuthAuthCode& code) override {
    code.CreatedAt = StoredNow(clock_);
    auto scopes = EncodeScopes(code.Scopes);
    if (!scopes) return Fail(scopes.error());
    // family_id is not written here; RedeemAuthCode fills it later, and accepts a code only while
    // that column is NULL.
    auto r =
        db_.Exec(ctx,
                 "INSERT INTO oauth_auth_codes (code_hash, client_pk, user_id, workspace_id, redirect_uri, scopes, "
                 "code_challenge, expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 code.CodeHash, code.ClientPK, code.UserID, code.WorkspaceID, code.RedirectURI, *scopes,
                 code.CodeChallenge, code.ExpiresAt, code.CreatedAt);
    if (!r) return Fail(Labeled("insert auth code", r.error()));
    code.ID = static_cast<int64_t>(r->last_insert_id);
    return {};
  }

  // The row lock makes a concurrent redemption wait for the first to commit;
  // it then finds no row.
  Result<OAuthAuthCode> ConsumeAuthCode(const Context& ctx, std::string_view code_hash) override {
    OAuthAuthCode consumed;
    auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      auto row = OneRow(ctx, tx, "select auth code",
                        "SELECT " CODE_COLUMNS " FROM oauth_auth_codes WHERE code_hash = ? FOR UPDATE", code_hash);
      if (!row) return Fail(row.error());
      auto code = ScanCode(*row);
      if (!code) return Fail(Labeled("select auth code", code.error()));
      auto del = tx.Exec(ctx, "DELETE FROM oauth_auth_codes WHERE id = ?", code->ID);
      if (!del) return Fail(Labeled("delete auth code", del.error()));
      // With the row locked, exactly one deleted row is expected. Any other count is treated as a
      // code that is not there, so no caller is handed a code it did not delete itself.
      if (del->rows_affected != 1) return Fail(store::ErrNotFound);
      consumed = std::move(*code);
      return {};
    });
    if (!done) return Fail(done.error());
    return consumed;
  }

  // Reads the code without using it up. For a redeemed code FamilyID names the family of the
  // tokens it gave, which is what RevokeFamily takes; for an unredeemed one it is empty.
  Result<OAuthAuthCode> GetAuthCodeByHash(const Context& ctx, std::string_view code_hash) override {
    auto row = OneRow(ctx, db_, "get auth code", "SELECT " CODE_COLUMNS " FROM oauth_auth_codes WHERE code_hash = ?",
                      code_hash);
    if (!row) return Fail(row.error());
    auto code = ScanCode(*row);
    if (!code) return Fail(Labeled("get auth code", code.error()));
    return code;
  }

  // The code's row lock makes a concurrent redemption wait for the first to
  // commit; it then finds the code redeemed, and its tokens stored.
  Result<bool> RedeemAuthCode(const Context& ctx, int64_t code_id, OAuthAccessToken& access,
                              OAuthRefreshToken* refresh) override {
    // Both tokens get the same creation time. Their scopes are encoded before the transaction
    // opens, so the code's lock is held only for the SQL, and an encoding failure leaves the code
    // unredeemed.
    access.CreatedAt = StoredNow(clock_);
    auto access_scopes = EncodeScopes(access.Scopes);
    if (!access_scopes) return Fail(access_scopes.error());
    std::string refresh_scopes;
    if (refresh) {
      refresh->CreatedAt = access.CreatedAt;
      auto s = EncodeScopes(refresh->Scopes);
      if (!s) return Fail(s.error());
      refresh_scopes = std::move(*s);
    }
    bool redeemed = false;
    auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      redeemed = false;
      // The NULL test and the lock are one query. Suppose two calls redeem code 7 for families A
      // and B: the first writes A, and the second, once it has the lock, finds family_id no longer
      // NULL and stores nothing for B.
      auto fresh =
          Exists(ctx, tx, "SELECT 1 FROM oauth_auth_codes WHERE id = ? AND family_id IS NULL FOR UPDATE", code_id);
      if (!fresh) return Fail(Labeled("redeem auth code", fresh.error()));
      // Not an error: the transaction ends with nothing written and the caller sees false. A code
      // id that does not exist takes the same path.
      if (!*fresh) return {};
      if (auto r = tx.Exec(ctx, "UPDATE oauth_auth_codes SET family_id = ? WHERE id = ?", access.FamilyID, code_id);
          !r) {
        return Fail(Labeled("redeem auth code", r.error()));
      }
      // The refresh token first: it is what makes the new family live.
      if (refresh) {
        if (auto r = InsertRefresh(ctx, tx, *refresh, refresh_scopes); !r) return r;
      }
      if (auto r = InsertAccess(ctx, tx, access, *access_scopes); !r) return r;
      // Set after the last write, so true means that the code was marked and the tokens were
      // stored.
      redeemed = true;
      return {};
    });
    if (!done) return Fail(done.error());
    return redeemed;
  }

  Result<> DeleteExpiredAuthCodes(const Context& ctx, base::Time now) override {
    // Strictly earlier than now: a code with expires_at 12:00:00 survives a call at 12:00:00 and
    // goes at a later one. Redeemed codes are cleared by this rule too, since redeeming keeps the
    // row.
    auto r = db_.Exec(ctx, "DELETE FROM oauth_auth_codes WHERE expires_at < ?", now);
    if (!r) return Fail(Labeled("delete expired auth codes", r.error()));
    return {};
  }

  Result<> InsertAccessToken(const Context& ctx, OAuthAccessToken& t) override {
    t.CreatedAt = StoredNow(clock_);
    auto scopes = EncodeScopes(t.Scopes);
    if (!scopes) return Fail(scopes.error());
    // A transaction even for a single insert, because InsertAccess checks the family before it
    // writes the row.
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) { return InsertAccess(ctx, tx, t, *scopes); });
  }

  Result<OAuthAccessToken> GetAccessTokenByHash(const Context& ctx, std::string_view token_hash) override {
    auto row = OneRow(ctx, db_, "get access token",
                      "SELECT " ACCESS_COLUMNS " FROM oauth_access_tokens WHERE token_hash = ?", token_hash);
    if (!row) return Fail(row.error());
    OAuthAccessToken t;
    std::string scopes;
    // Both columns may be NULL, for a token with no audience or outside a family; in the struct,
    // empty text stands for that.
    std::optional<std::string> audience, family;
    if (auto r = row->Scan(t.ID, t.TokenHash, t.ClientPK, t.UserID, t.WorkspaceID, scopes, audience, family,
                           t.ExpiresAt, t.Revoked, t.CreatedAt);
        !r) {
      return Fail(Labeled("get access token", r.error()));
    }
    auto list = DecodeScopes(scopes);
    if (!list) return Fail(list.error());
    t.Scopes = std::move(*list);
    t.Audience = audience.value_or("");
    t.FamilyID = family.value_or("");
    return t;
  }

  Result<> RevokeAccessToken(const Context& ctx, int64_t id) override {
    // Ends this one token and leaves the rest of its family alone; RevokeFamily is the call that
    // takes them together.
    auto r = db_.Exec(ctx, "UPDATE oauth_access_tokens SET revoked = 1 WHERE id = ?", id);
    if (!r) return Fail(Labeled("revoke access token", r.error()));
    return {};
  }

  Result<> InsertRefreshToken(const Context& ctx, OAuthRefreshToken& t) override {
    t.CreatedAt = StoredNow(clock_);
    auto scopes = EncodeScopes(t.Scopes);
    if (!scopes) return Fail(scopes.error());
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) { return InsertRefresh(ctx, tx, t, *scopes); });
  }

  // Used, revoked and expired tokens are returned as well, with their marks and times, so the
  // caller can tell a replayed token from an unknown one.
  Result<OAuthRefreshToken> GetRefreshTokenByHash(const Context& ctx, std::string_view token_hash) override {
    auto row = OneRow(ctx, db_, "get refresh token",
                      "SELECT " REFRESH_COLUMNS " FROM oauth_refresh_tokens WHERE token_hash = ?", token_hash);
    if (!row) return Fail(row.error());
    OAuthRefreshToken t;
    std::string scopes;
    if (auto r = row->Scan(t.ID, t.TokenHash, t.ClientPK, t.UserID, t.WorkspaceID, scopes, t.FamilyID, t.ParentID,
                           t.Used, t.UsedAt, t.Revoked, t.ExpiresAt, t.CreatedAt);
        !r) {
      return Fail(Labeled("get refresh token", r.error()));
    }
    auto list = DecodeScopes(scopes);
    if (!list) return Fail(list.error());
    t.Scopes = std::move(*list);
    return t;
  }

  // A conditional write: two refreshes presenting the same token at once
  // cannot both read it as unused and rotate it; the loser sees false and
  // treats the token as replayed.
  Result<bool> MarkRefreshTokenUsed(const Context& ctx, int64_t id) override {
    auto r = db_.Exec(ctx, "UPDATE oauth_refresh_tokens SET used = 1, used_at = ? WHERE id = ? AND used = 0",
                      StoredNow(clock_), id);
    if (!r) return Fail(Labeled("mark refresh used", r.error()));
    // One row means that this call did the marking. Zero means that the token was already used or
    // that no row has this id.
    return r->rows_affected == 1;
  }

  // The spent token stays locked until its successor is stored, so a replay
  // that finds it used finds the successor too and revokes both.
  Result<bool> RotateRefreshToken(const Context& ctx, int64_t spent_id, OAuthRefreshToken& successor,
                                  OAuthAccessToken* access) override {
    // Provisional: the time is taken again once the lock is held. The scopes are encoded out here
    // so that a failure happens before any row is locked.
    successor.CreatedAt = StoredNow(clock_);
    auto scopes = EncodeScopes(successor.Scopes);
    if (!scopes) return Fail(scopes.error());
    std::string access_scopes;
    if (access) {
      access->CreatedAt = successor.CreatedAt;
      auto s = EncodeScopes(access->Scopes);
      if (!s) return Fail(s.error());
      access_scopes = std::move(*s);
    }
    bool rotated = false;
    auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      rotated = false;
      // Matches only a row that is neither used nor revoked; a missing, spent or revoked token
      // ends in false with nothing written. The lock keeps that answer true until the transaction
      // ends.
      auto live = Exists(
          ctx, tx, "SELECT 1 FROM oauth_refresh_tokens WHERE id = ? AND used = 0 AND revoked = 0 FOR UPDATE", spent_id);
      if (!live) return Fail(Labeled("mark refresh used", live.error()));
      if (!*live) return {};
      // Spent now, once the lock is held, not when the call began to wait.
      successor.CreatedAt = StoredNow(clock_);
      if (access) access->CreatedAt = successor.CreatedAt;
      // used_at and the creation times share one value: a call that began at 10:00:00 and waited
      // two seconds for the lock records 10:00:02 in each. The used = 0 test is not repeated here,
      // because the locking query has settled it.
      if (auto r = tx.Exec(ctx, "UPDATE oauth_refresh_tokens SET used = 1, used_at = ? WHERE id = ?",
                           successor.CreatedAt, spent_id);
          !r) {
        return Fail(Labeled("mark refresh used", r.error()));
      }
      // The successor has to join a live family. If its family is revoked, InsertRefresh fails and
      // the caller gets an error, not false.
      if (auto r = InsertRefresh(ctx, tx, successor, *scopes); !r) return r;
      if (access) {
        if (auto r = InsertAccess(ctx, tx, *access, access_scopes); !r) return r;
      }
      rotated = true;
      return {};
    });
    if (!done) return Fail(done.error());
    return rotated;
  }

  // No family is no family: tokens minted outside any lineage are never
  // swept together.
  Result<> RevokeFamily(const Context& ctx, std::string_view family_id) override {
    if (family_id.empty()) return {};
    // Both tables change in one transaction, so a family is not left with its refresh tokens
    // revoked and its access tokens still valid.
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      if (auto r = tx.Exec(ctx, "UPDATE oauth_refresh_tokens SET revoked = 1 WHERE family_id = ?", family_id); !r) {
        return Fail(Labeled("revoke refresh family", r.error()));
      }
      if (auto r = tx.Exec(ctx, "UPDATE oauth_access_tokens SET revoked = 1 WHERE family_id = ?", family_id); !r) {
        return Fail(Labeled("revoke access family", r.error()));
      }
      return {};
    });
  }

  Result<OAuthConsent> GetConsent(const Context& ctx, int64_t user_id, int64_t client_pk) override {
    auto row = OneRow(ctx, db_, "get consent",
                      "SELECT id, user_id, client_pk, scopes, created_at, updated_at FROM oauth_consents "
                      "WHERE user_id = ? AND client_pk = ?",
                      user_id, client_pk);
    if (!row) return Fail(row.error());
    OAuthConsent c;
    std::string scopes;
    if (auto r = row->Scan(c.ID, c.UserID, c.ClientPK, scopes, c.CreatedAt, c.UpdatedAt); !r) {
      return Fail(Labeled("get consent", r.error()));
    }
    auto list = DecodeScopes(scopes);
    if (!list) return Fail(list.error());
    c.Scopes = std::move(*list);
    return c;
  }

  // Replaces the scopes of an earlier consent and does not merge them: a stored ["read","write"]
  // followed by a consent to ["read"] leaves ["read"]. created_at keeps the time of the first
  // consent, and the times in c are ignored.
  Result<> UpsertConsent(const Context& ctx, const OAuthConsent& c) override {
    auto scopes = EncodeScopes(c.Scopes);
    if (!scopes) return Fail(scopes.error());
    const base::Time now = StoredNow(clock_);
    auto r = db_.Exec(ctx,
                      "INSERT INTO oauth_consents (user_id, client_pk, scopes, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?) "
                      "ON DUPLICATE KEY UPDATE scopes = VALUES(scopes), updated_at = VALUES(updated_at)",
                      c.UserID, c.ClientPK, *scopes, now, now);
    if (!r) return Fail(Labeled("upsert consent", r.error()));
    return {};
  }

 private:
  // A token of a family whose refresh tokens were all revoked is refused as
  // ErrNotFound: a revoked family takes no new token.
  static Result<> JoinFamily(const Context& ctx, store::sqldb::Tx& tx, std::string_view label,
                             std::string_view family_id) {
    if (family_id.empty()) return {};
    // Access tokens are checked against the refresh table as well, because a family's state is
    // judged by its refresh tokens.
    auto live = FamilyLive(ctx, tx, "oauth_refresh_tokens", family_id);
    if (!live) return Fail(Labeled(label, live.error()));
    if (!*live) return Fail(Labeled(label, store::ErrNotFound));
    return {};
  }

  // Reads a row selected with CODE_COLUMNS, for both ConsumeAuthCode and GetAuthCodeByHash; each
  // of them adds its own label to the error.
  static Result<OAuthAuthCode> ScanCode(const store::sqldb::Row& row) {
    OAuthAuthCode code;
    std::string scopes;
    if (auto r = row.Scan(code.ID, code.CodeHash, code.ClientPK, code.UserID, code.WorkspaceID, code.RedirectURI,
                          scopes, code.CodeChallenge, code.FamilyID, code.ExpiresAt, code.CreatedAt);
        !r) {
      return Fail(r.error());
    }
    auto list = DecodeScopes(scopes);
    if (!list) return Fail(list.error());
    code.Scopes = std::move(*list);
    return code;
  }

  // InsertAccessToken, RedeemAuthCode and RotateRefreshToken all write their access token here.
  // The caller must have encoded the scopes and set CreatedAt beforehand; the id is set on t once
  // the insert has succeeded.
  static Result<> InsertAccess(const Context& ctx, store::sqldb::Tx& tx, OAuthAccessToken& t,
                               const std::string& scopes) {
    if (auto live = JoinFamily(ctx, tx, "insert access token", t.FamilyID); !live) return live;
    auto r = tx.Exec(ctx,
                     "INSERT INTO oauth_access_tokens (token_hash, client_pk, user_id, workspace_id, scopes, audience, "
                     "family_id, expires_at, revoked, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     t.TokenHash, t.ClientPK, t.UserID, t.WorkspaceID, scopes, TextOrNull(t.Audience),
                     TextOrNull(t.FamilyID), t.ExpiresAt, t.Revoked, t.CreatedAt);
    if (!r) return Fail(Labeled("insert access token", r.error()));
    t.ID = static_cast<int64_t>(r->last_insert_id);
    return {};
  }

  // Works as InsertAccess does, with one difference: family_id is bound as it is, so an empty
  // family is stored as empty text. Used and Revoked are taken from t, so a caller storing a fresh
  // token must pass both as false.
  static Result<> InsertRefresh(const Context& ctx, store::sqldb::Tx& tx, OAuthRefreshToken& t,
                                const std::string& scopes) {
    if (auto live = JoinFamily(ctx, tx, "insert refresh token", t.FamilyID); !live) return live;
    auto r = tx.Exec(ctx,
                     "INSERT INTO oauth_refresh_tokens (token_hash, client_pk, user_id, workspace_id, scopes, "
                     "family_id, parent_id, used, revoked, expires_at, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     t.TokenHash, t.ClientPK, t.UserID, t.WorkspaceID, scopes, t.FamilyID, t.ParentID, t.Used,
                     t.Revoked, t.ExpiresAt, t.CreatedAt);
    if (!r) return Fail(Labeled("insert refresh token", r.error()));
    t.ID = static_cast<int64_t>(r->last_insert_id);
    return {};
  }

  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace

std::unique_ptr<store::OAuthStore> NewOAuthStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<OAuthSQLStore>(db, clock);
}

}  // namespace kuv::store::sqlstore
