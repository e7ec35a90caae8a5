// A workspace's connections to outside MCP servers, and the settings of the
// server's own MCP endpoint. Secrets arrive sealed and leave sealed.
#include "store/sqlstore/identity_stores.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {
namespace {

using base::Context;
using base::Fail;
using base::Result;
using model::Actor;
using model::MCPServer;
using model::MCPSettings;

// A macro rather than a constant, so that it can be joined with the string literals around it at
// compile time. ScanServer reads the columns by position, so the two must change together. IFNULL
// turns a missing actor id into 0 for the plain integer fields.
#define MCP_COLUMNS                                                                                           \
  "id, workspace_id, name, url, auth_type, api_key_enc, oauth_client_id, oauth_client_secret_enc, "           \
  "oauth_access_token_enc, oauth_refresh_token_enc, oauth_token_expires_at, oauth_metadata, status, "         \
  "tool_prefix, last_synced_at, last_error, created_at, updated_at, IFNULL(created_by, 0), created_by_name, " \
  "IFNULL(updated_by, 0), updated_by_name"

// Nullable text columns pass through optionals and become empty strings, so a connection without a
// key and one with an empty key look the same to callers.
Result<MCPServer> ScanServer(const store::sqldb::Row& row) {
  MCPServer s;
  std::optional<std::string> api_key, client_id, secret, access, refresh, metadata, last_error;
  if (auto r = row.Scan(s.ID, s.WorkspaceID, s.Name, s.URL, s.AuthType, api_key, client_id, secret, access, refresh,
                        s.OAuthTokenExpires, metadata, s.Status, s.ToolPrefix, s.LastSyncedAt, last_error, s.CreatedAt,
                        s.UpdatedAt, s.CreatedBy, s.CreatedByName, s.UpdatedBy, s.UpdatedByName);
      !r) {
    return Fail(r.error());
  }
  s.APIKey = api_key.value_or("");
  s.OAuthClientID = client_id.value_or("");
  s.OAuthClientSecret = secret.value_or("");
  s.OAuthAccessToken = access.value_or("");
  s.OAuthRefreshToken = refresh.value_or("");
  s.OAuthMetadata = metadata.value_or("");
  s.LastError = last_error.value_or("");
  return s;
}

// Statements on a single connection match both its id and its workspace, so a connection of
// another workspace is reported as not found. Write times come from the clock passed in, not from
// the database.
class MCPServerSQLStore final : public store::MCPServerStore {
 public:
  MCPServerSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  // Fills in s as it goes: times, default status and actor are set before the insert, the ID only
  // after it succeeds. When the insert fails, s therefore already carries the new times and actor.
  // Tokens and OAuth metadata are not stored here; they come later through SetTokens,
  // SetOAuthClient and SetOAuthMetadata.
  Result<> Create(const Context& ctx, MCPServer& s, const Actor& actor) override {
    s.CreatedAt = s.UpdatedAt = StoredNow(clock_);
    if (s.Status.empty()) s.Status = "active";
    s.Made(actor);
    s.Changed(actor);
    auto r = db_.Exec(ctx,
                      "INSERT INTO mcp_servers (workspace_id, name, url, auth_type, api_key_enc, oauth_client_id, "
                      "oauth_client_secret_enc, status, tool_prefix, created_by, created_by_name, updated_by, "
                      "updated_by_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      s.WorkspaceID, s.Name, s.URL, s.AuthType, BytesOrNull(s.APIKey), s.OAuthClientID,
                      BytesOrNull(s.OAuthClientSecret), s.Status, s.ToolPrefix, ActorID(actor), actor.Name,
                      ActorID(actor), actor.Name, s.CreatedAt, s.UpdatedAt);
    if (!r) return Fail(WrapWriteErr("insert mcp server", r.error()));
    // The database assigns the number, so it is known only once the row exists.
    s.ID = static_cast<int64_t>(r->last_insert_id);
    return {};
  }

  Result<MCPServer> GetByID(const Context& ctx, int64_t workspace_id, int64_t id) override {
    return OneOf<MCPServer>(ctx, db_, "scan mcp server",
                            "SELECT " MCP_COLUMNS " FROM mcp_servers WHERE workspace_id = ? AND id = ?", ScanServer,
                            workspace_id, id);
  }

  Result<std::vector<MCPServer>> List(const Context& ctx, int64_t workspace_id) override {
    return ListOf<MCPServer>(ctx, db_, "list mcp servers", "scan mcp server",
                             "SELECT " MCP_COLUMNS " FROM mcp_servers WHERE workspace_id = ? ORDER BY name", ScanServer,
                             workspace_id);
  }

  // Looks for the row first, because an UPDATE that changes nothing reports no affected rows
  // whether the row is missing or merely the same. The tool prefix, tokens, OAuth metadata and
  // sync state are not written here, so values for them in s have no effect on the row.
  Result<> Update(const Context& ctx, MCPServer& s, const Actor& actor) override {
    if (auto r = RequireExists(ctx, db_, "update mcp server",
                               "SELECT 1 FROM mcp_servers WHERE id = ? AND workspace_id = ?", s.ID, s.WorkspaceID);
        !r) {
      return r;
    }
    s.UpdatedAt = StoredNow(clock_);
    s.Changed(actor);
    // A sealed value is replaced only by a new one; NULL keeps the stored.
    auto r = db_.Exec(ctx,
                      "UPDATE mcp_servers SET name = ?, url = ?, auth_type = ?, status = ?, oauth_client_id = ?, "
                      "api_key_enc = COALESCE(?, api_key_enc), "
                      "oauth_client_secret_enc = COALESCE(?, oauth_client_secret_enc), updated_by = ?, "
                      "updated_by_name = ?, updated_at = ? WHERE id = ? AND workspace_id = ?",
                      s.Name, s.URL, s.AuthType, s.Status, s.OAuthClientID, BytesOrNull(s.APIKey),
                      BytesOrNull(s.OAuthClientSecret), ActorID(actor), actor.Name, s.UpdatedAt, s.ID, s.WorkspaceID);
    if (!r) return Fail(WrapWriteErr("update mcp server", r.error()));
    return {};
  }

  // A matching row always counts as affected by a DELETE, so the count alone tells whether it was
  // there; the second look that Changed takes is not needed.
  Result<> Delete(const Context& ctx, int64_t workspace_id, int64_t id) override {
    auto r = db_.Exec(ctx, "DELETE FROM mcp_servers WHERE id = ? AND workspace_id = ?", id, workspace_id);
    if (!r) return Fail(Labeled("delete mcp server", r.error()));
    return RequireAffected(*r);
  }

  // Replaces client id, secret and metadata together. Unlike Update there is no COALESCE around
  // the secret, so a NULL removes the stored one instead of keeping it. Tokens already stored are
  // left alone.
  Result<> SetOAuthClient(const Context& ctx, int64_t workspace_id, int64_t id, std::string_view client_id,
                          const model::Bytes& sealed_secret, std::string_view metadata) override {
    auto r = db_.Exec(ctx,
                      "UPDATE mcp_servers SET oauth_client_id = ?, oauth_client_secret_enc = ?, oauth_metadata = ?, "
                      "updated_at = ? WHERE id = ? AND workspace_id = ?",
                      client_id, BytesOrNull(sealed_secret), TextOrNull(metadata), StoredNow(clock_), id, workspace_id);
    return Changed(ctx, r, "set oauth client", workspace_id, id);
  }

  // For a change of metadata alone; the client id and its secret keep their values.
  Result<> SetOAuthMetadata(const Context& ctx, int64_t workspace_id, int64_t id, std::string_view metadata) override {
    auto r =
        db_.Exec(ctx, "UPDATE mcp_servers SET oauth_metadata = ?, updated_at = ? WHERE id = ? AND workspace_id = ?",
                 TextOrNull(metadata), StoredNow(clock_), id, workspace_id);
    return Changed(ctx, r, "set oauth metadata", workspace_id, id);
  }

  // Both tokens and the expiry are written in one statement, so a reader never sees a new access
  // token beside an old expiry. Nothing of the old set is kept: a caller that wants to keep its
  // refresh token must pass it again, and an absent expiry is stored as NULL.
  Result<> SetTokens(const Context& ctx, int64_t workspace_id, int64_t id, const model::Bytes& sealed_access,
                     const model::Bytes& sealed_refresh, std::optional<base::Time> expires_at) override {
    auto r = db_.Exec(ctx,
                      "UPDATE mcp_servers SET oauth_access_token_enc = ?, oauth_refresh_token_enc = ?, "
                      "oauth_token_expires_at = ?, updated_at = ? WHERE id = ? AND workspace_id = ?",
                      BytesOrNull(sealed_access), BytesOrNull(sealed_refresh), expires_at, StoredNow(clock_), id,
                      workspace_id);
    return Changed(ctx, r, "set tokens", workspace_id, id);
  }

  // The caller says when the sync took place, while updated_at is the time of this write. The
  // error text replaces the earlier one each time, so passing an empty text after a good sync
  // clears the last failure.
  Result<> SetSyncState(const Context& ctx, int64_t workspace_id, int64_t id, base::Time synced_at,
                        std::string_view error) override {
    auto r = db_.Exec(ctx,
                      "UPDATE mcp_servers SET last_synced_at = ?, last_error = ?, updated_at = ? "
                      "WHERE id = ? AND workspace_id = ?",
                      synced_at, error, StoredNow(clock_), id, workspace_id);
    return Changed(ctx, r, "set sync state", workspace_id, id);
  }

  // The way to remove a key, because Update takes a missing key to mean "keep the stored one".
  Result<> ClearAPIKey(const Context& ctx, int64_t workspace_id, int64_t id) override {
    auto r =
        db_.Exec(ctx, "UPDATE mcp_servers SET api_key_enc = NULL, updated_at = ? WHERE id = ? AND workspace_id = ?",
                 StoredNow(clock_), id, workspace_id);
    return Changed(ctx, r, "clear api key", workspace_id, id);
  }

  // Reads the one settings row of the workspace. When OneRow fails, its error is passed on as it
  // is, since it was already given the label.
  Result<MCPSettings> GetSettings(const Context& ctx, int64_t workspace_id) override {
    auto row =
        OneRow(ctx, db_, "get mcp settings",
               "SELECT tool_config, brain_config, IFNULL(created_by, 0), created_by_name, IFNULL(updated_by, 0), "
               "updated_by_name, updated_at FROM mcp_settings WHERE workspace_id = ?",
               workspace_id);
    if (!row) return Fail(row.error());
    MCPSettings s;
    if (auto r = row->Scan(s.ToolConfig, s.BrainConfig, s.CreatedBy, s.CreatedByName, s.UpdatedBy, s.UpdatedByName,
                           s.UpdatedAt);
        !r) {
      return Fail(Labeled("get mcp settings", r.error()));
    }
    // The query does not select the workspace id; it is filled in from the argument that found the
    // row.
    s.WorkspaceID = workspace_id;
    return s;
  }

  // Inserts the row or, if the key exists, overwrites it in the same statement, so callers need
  // not check first. The creator's columns are left out of the update part: if actor 7 writes
  // first and actor 9 later, the row shows created by 7 and updated by 9.
  Result<> PutSettings(const Context& ctx, MCPSettings& s, const Actor& actor) override {
    s.UpdatedAt = StoredNow(clock_);
    s.Made(actor);
    s.Changed(actor);
    auto r = db_.Exec(ctx,
                      "INSERT INTO mcp_settings (workspace_id, tool_config, brain_config, updated_at, created_by, "
                      "created_by_name, updated_by, updated_by_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                      "ON DUPLICATE KEY UPDATE tool_config = VALUES(tool_config), brain_config = VALUES(brain_config), "
                      "updated_by = VALUES(updated_by), updated_by_name = VALUES(updated_by_name), "
                      "updated_at = VALUES(updated_at)",
                      s.WorkspaceID, s.ToolConfig, s.BrainConfig, s.UpdatedAt, ActorID(actor), actor.Name,
                      ActorID(actor), actor.Name);
    if (!r) return Fail(WrapWriteErr("put mcp settings", r.error()));
    return {};
  }

 private:
  // No row changed is ErrNotFound, unless the connection is there and the
  // write only repeated what it held.
  Result<> Changed(const Context& ctx, const Result<store::sqldb::ExecResult>& r, std::string_view label,
                   int64_t workspace_id, int64_t id) {
    // Must come first: a failed write has no row count to read.
    if (!r) return Fail(Labeled(label, r.error()));
    if (r->rows_affected > 0) return {};
    // Reached when the write changed nothing. Repeating the same values within one stored instant
    // gives a count of 0 although the row is there; the lookup finds it and the call succeeds.
    auto found = Exists(ctx, db_, "SELECT 1 FROM mcp_servers WHERE id = ? AND workspace_id = ?", id, workspace_id);
    if (!found) return Fail(Labeled(label, found.error()));
    // Returned without the label that the database errors above carry; callers are meant to test
    // for the error itself.
    if (!*found) return Fail(store::ErrNotFound);
    return {};
  }

  // Borrowed, like the clock below: both must outlive the store.
  store::sqldb::DB& db_;
  // Gives the created_at and updated_at values by way of StoredNow; last_synced_at and the token
  // expiry come from the caller instead.
  const base::Clock& clock_;
};

}  // namespace

std::unique_ptr<store::MCPServerStore> NewMCPServerStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<MCPServerSQLStore>(db, clock);
}

}  // namespace kuv::store::sqlstore
