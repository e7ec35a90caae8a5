// The stores of identity: workspaces and their members, people, sign-in
// sessions, per-person settings, groups and roles, and the records of the
// server's own OAuth authorization server.
//
// Every operation takes the caller's context. A row of another workspace
// behaves as missing (ErrNotFound); store errors are compared by identity.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "model/identity.h"
#include "store/errors/errors.h"

namespace kuv::store {

class WorkspaceStore {
 public:
  virtual ~WorkspaceStore() = default;

  // Makes the person a member; a member already stays as they were. An
  // unknown workspace or person: "add workspace member: store: not found".
  virtual base::Result<> AddMember(const base::Context& ctx, int64_t workspace_id, int64_t user_id) = 0;
  // User id -> its workspace ids, ascending; people without any are absent.
  virtual base::Result<std::map<int64_t, std::vector<int64_t>>> AllMemberships(const base::Context& ctx) = 0;
  // Fills in the id, times ("active" for an empty status) and stamps.
  virtual base::Result<> Create(const base::Context& ctx, model::Workspace& ws, const model::Actor& actor) = 0;
  virtual base::Result<> Delete(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<model::Workspace> GetByID(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<model::Workspace> GetBySlug(const base::Context& ctx, std::string_view slug) = 0;
  // A member of an active workspace.
  virtual base::Result<bool> IsMember(const base::Context& ctx, int64_t workspace_id, int64_t user_id) = 0;
  // Suspended workspaces included, by id.
  virtual base::Result<std::vector<model::Workspace>> List(const base::Context& ctx) = 0;
  // The person's active workspaces, by id.
  virtual base::Result<std::vector<model::Workspace>> ListForUser(const base::Context& ctx, int64_t user_id) = 0;
  // The ids of every workspace the person belongs to, suspended ones
  // included, ascending.
  virtual base::Result<std::vector<int64_t>> Memberships(const base::Context& ctx, int64_t user_id) = 0;
  // Replaces the person's memberships whole; on failure the old ones stay.
  virtual base::Result<> SetMembers(const base::Context& ctx, int64_t user_id,
                                    const std::vector<int64_t>& workspace_ids) = 0;
  virtual base::Result<> Update(const base::Context& ctx, model::Workspace& ws, const model::Actor& actor) = 0;
};

class UserStore {
 public:
  virtual ~UserStore() = default;

  virtual base::Result<> Create(const base::Context& ctx, model::User& user, const model::Actor& actor) = 0;
  virtual base::Result<> Delete(const base::Context& ctx, int64_t id) = 0;
  // The distinct permission keys the person holds in one workspace: the
  // keys of that workspace's roles given to that workspace's groups the
  // person belongs to. "*" stands for every permission.
  virtual base::Result<std::vector<std::string>> EffectivePermissions(const base::Context& ctx, int64_t workspace_id,
                                                                      int64_t user_id) = 0;
  // Letter case does not matter.
  virtual base::Result<model::User> GetByEmail(const base::Context& ctx, std::string_view email) = 0;
  virtual base::Result<model::User> GetByID(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<std::vector<model::User>> List(const base::Context& ctx) = 0;
  // Never writes the password hash.
  virtual base::Result<> Update(const base::Context& ctx, model::User& user, const model::Actor& actor) = 0;
  virtual base::Result<> UpdatePassword(const base::Context& ctx, int64_t id, std::string_view password_hash,
                                        const model::Actor& actor) = 0;
};

// The user agent as a session row keeps it: at most 255 characters, the
// rest cut. A replay's user agent is compared with the stored one through
// this too, so a client with a longer one keeps its reuse grace.
inline std::string_view StoredUserAgent(std::string_view user_agent) { return base::TruncateRunes(user_agent, 255); }

// What a good session admits: the grants' version, and the person and the
// workspace as the check read them (the person without a password hash).
struct Admission {
  int64_t Version = 0;
  model::User Person;
  model::Workspace Workspace;
};

// Refresh-token rows of first-party sign-ins. Only token hashes reach it.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // Re-opens a spent, unrevoked row once, when it was spent at or after
  // `earliest`: true when this call claimed it.
  virtual base::Result<bool> ClaimReuseGrace(const base::Context& ctx, int64_t id, base::Time earliest) = 0;
  // Fills in the id and the creation time. A row for a family whose rows
  // are all revoked is refused with ErrNotFound: an ended family stays ended.
  virtual base::Result<> Create(const base::Context& ctx, model::UserSession& session) = 0;
  virtual base::Result<model::UserSession> GetByHash(const base::Context& ctx, std::string_view token_hash) = 0;
  // Spends the row: of two callers exactly one succeeds; a row already spent
  // (or missing) gives ErrNotFound.
  virtual base::Result<> MarkUsed(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<> Revoke(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<> RevokeAllForUser(const base::Context& ctx, int64_t user_id) = 0;
  // Nothing happens for an empty family.
  virtual base::Result<> RevokeFamily(const base::Context& ctx, std::string_view family_id) = 0;
  virtual base::Result<> RevokeUnusedInFamily(const base::Context& ctx, std::string_view family_id) = 0;
  // Spends the row `spent_id` and creates its successor in one transaction:
  // a row already spent, revoked or missing, or a successor's family that
  // was ended, gives ErrNotFound and nothing is written.
  virtual base::Result<> Rotate(const base::Context& ctx, int64_t spent_id, model::UserSession& successor) = 0;
  // The row is unrevoked and the person's, the person is active and a
  // member of the active workspace: then the count of changes to the
  // workspace's grants as of this read; nothing when the session is not good.
  virtual base::Result<std::optional<int64_t>> ValidateAccess(const base::Context& ctx, int64_t session_id,
                                                              int64_t user_id, int64_t workspace_id) = 0;
  // The same check in the same one statement, with the person and the
  // workspace it read.
  virtual base::Result<std::optional<Admission>> Admit(const base::Context& ctx, int64_t session_id, int64_t user_id,
                                                       int64_t workspace_id) = 0;
};

class SettingStore {
 public:
  virtual ~SettingStore() = default;

  // Ordered by key.
  virtual base::Result<std::vector<model::UserSetting>> All(const base::Context& ctx, int64_t user_id) = 0;
  // A missing key is no error.
  virtual base::Result<> Delete(const base::Context& ctx, int64_t user_id, std::string_view key) = 0;
  virtual base::Result<std::string> Get(const base::Context& ctx, int64_t user_id, std::string_view key) = 0;
  virtual base::Result<> Set(const base::Context& ctx, int64_t user_id, std::string_view key,
                             std::string_view value) = 0;
};

// Groups of one workspace. Every operation names the workspace: a group or
// role of another workspace behaves as missing.
class GroupStore {
 public:
  virtual ~GroupStore() = default;

  // The person must be a member of the workspace; a member of the group
  // already stays. Otherwise "add group member: store: not found".
  virtual base::Result<> AddMember(const base::Context& ctx, int64_t workspace_id, int64_t group_id,
                                   int64_t user_id) = 0;
  // Group and role both of the workspace; an assignment already there stays.
  // Otherwise "assign role: store: not found".
  virtual base::Result<> AssignRole(const base::Context& ctx, int64_t workspace_id, int64_t group_id,
                                    int64_t role_id) = 0;
  virtual base::Result<> Create(const base::Context& ctx, model::Group& group, const model::Actor& actor) = 0;
  virtual base::Result<> Delete(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  virtual base::Result<model::Group> GetByID(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  virtual base::Result<std::vector<model::Group>> List(const base::Context& ctx, int64_t workspace_id) = 0;
  // Every group the person belongs to, of any workspace, by id.
  virtual base::Result<std::vector<model::Group>> ListForUser(const base::Context& ctx, int64_t user_id) = 0;
  // By user id; the stamps stay empty.
  virtual base::Result<std::vector<model::User>> ListMembers(const base::Context& ctx, int64_t workspace_id,
                                                             int64_t group_id) = 0;
  // By role id, each with its keys; the stamps stay empty.
  virtual base::Result<std::vector<model::Role>> ListRoles(const base::Context& ctx, int64_t workspace_id,
                                                           int64_t group_id) = 0;
  virtual base::Result<> RemoveMember(const base::Context& ctx, int64_t workspace_id, int64_t group_id,
                                      int64_t user_id) = 0;
  // Replaces the person's groups of this workspace whole (other workspaces
  // untouched); on failure the old ones stay.
  virtual base::Result<> SetForUser(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                    const std::vector<int64_t>& group_ids) = 0;
  virtual base::Result<> UnassignRole(const base::Context& ctx, int64_t workspace_id, int64_t group_id,
                                      int64_t role_id) = 0;
  virtual base::Result<> Update(const base::Context& ctx, model::Group& group, const model::Actor& actor) = 0;
};

class RoleStore {
 public:
  virtual ~RoleStore() = default;

  // The role and its keys (repeats dropped) are stored together or not at all.
  virtual base::Result<> Create(const base::Context& ctx, model::Role& role, const model::Actor& actor) = 0;
  virtual base::Result<> Delete(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  // Keys sorted.
  virtual base::Result<model::Role> GetByID(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  virtual base::Result<std::vector<model::Role>> List(const base::Context& ctx, int64_t workspace_id) = 0;
  // Replaces the name and the keys whole.
  virtual base::Result<> Update(const base::Context& ctx, model::Role& role, const model::Actor& actor) = 0;
};

// The authorization server's clients, codes, tokens and consents. Codes and
// tokens arrive as SHA-256 hex digests, client secrets as bcrypt hashes. The
// store decides no policy: expired, used and revoked rows come back as they are.
class OAuthStore {
 public:
  virtual ~OAuthStore() = default;

  virtual base::Result<> CreateClient(const base::Context& ctx, model::OAuthClient& client,
                                      const model::Actor& actor) = 0;
  virtual base::Result<model::OAuthClient> GetClientByClientID(const base::Context& ctx,
                                                               std::string_view client_id) = 0;
  // A client of the workspace or of no workspace.
  virtual base::Result<model::OAuthClient> GetClientForWorkspace(const base::Context& ctx, int64_t workspace_id,
                                                                 int64_t id) = 0;
  // The workspace's and the platform-level clients, newest first.
  virtual base::Result<std::vector<model::OAuthClient>> ListClients(const base::Context& ctx, int64_t workspace_id) = 0;
  // Writes the client of that id if it belongs to the workspace or to no
  // workspace; a client that matches nothing is no error and changes nothing.
  virtual base::Result<> UpdateClient(const base::Context& ctx, int64_t workspace_id, model::OAuthClient& client,
                                      const model::Actor& actor) = 0;
  virtual base::Result<> DeleteClient(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  // The workspaces, ascending, in which someone holds an access or refresh
  // token of the client that is still good now: neither revoked, spent nor
  // expired.
  virtual base::Result<std::vector<int64_t>> ClientWorkspaces(const base::Context& ctx, int64_t client_pk) = 0;

  virtual base::Result<> InsertAuthCode(const base::Context& ctx, model::OAuthAuthCode& code) = 0;
  // Reads and deletes the code: of concurrent callers exactly one gets it,
  // expired or not; the others ErrNotFound.
  virtual base::Result<model::OAuthAuthCode> ConsumeAuthCode(const base::Context& ctx, std::string_view code_hash) = 0;
  // The code as stored, redeemed or not; nothing is spent.
  virtual base::Result<model::OAuthAuthCode> GetAuthCodeByHash(const base::Context& ctx,
                                                               std::string_view code_hash) = 0;
  // Marks the code redeemed with the access token's family and stores the
  // pair it gave (the refresh token when there is one), in one
  // transaction: true when done; false, with nothing written, when the
  // code was redeemed already or is gone. The code stays until it runs out.
  virtual base::Result<bool> RedeemAuthCode(const base::Context& ctx, int64_t code_id, model::OAuthAccessToken& access,
                                            model::OAuthRefreshToken* refresh) = 0;
  // Removes the codes whose expiry lies before `now`: a code nobody
  // exchanged is not kept forever.
  virtual base::Result<> DeleteExpiredAuthCodes(const base::Context& ctx, base::Time now) = 0;

  // An access token of a family whose refresh tokens were all revoked is
  // refused with ErrNotFound.
  virtual base::Result<> InsertAccessToken(const base::Context& ctx, model::OAuthAccessToken& token) = 0;
  virtual base::Result<model::OAuthAccessToken> GetAccessTokenByHash(const base::Context& ctx,
                                                                     std::string_view token_hash) = 0;
  // An unknown id is no error.
  virtual base::Result<> RevokeAccessToken(const base::Context& ctx, int64_t id) = 0;
  // Refused with ErrNotFound, too, for a family whose refresh tokens were
  // all revoked.
  virtual base::Result<> InsertRefreshToken(const base::Context& ctx, model::OAuthRefreshToken& token) = 0;
  virtual base::Result<model::OAuthRefreshToken> GetRefreshTokenByHash(const base::Context& ctx,
                                                                       std::string_view token_hash) = 0;
  // Spends a refresh token that was not yet used: true for the one caller
  // that spent it; false when it was already used (a replay) or is unknown.
  virtual base::Result<bool> MarkRefreshTokenUsed(const base::Context& ctx, int64_t id) = 0;
  // Spends the refresh token `spent_id` (recording when) and stores its
  // successor and, when given, the access token that goes with it, in one
  // transaction: true when done; false, with nothing written, when the
  // token was already used, revoked or is unknown.
  virtual base::Result<bool> RotateRefreshToken(const base::Context& ctx, int64_t spent_id,
                                                model::OAuthRefreshToken& successor,
                                                model::OAuthAccessToken* access) = 0;
  base::Result<bool> RotateRefreshToken(const base::Context& ctx, int64_t spent_id,
                                        model::OAuthRefreshToken& successor) {
    return RotateRefreshToken(ctx, spent_id, successor, nullptr);
  }
  // Revokes every refresh and access token of the family, together; an
  // empty family revokes nothing.
  virtual base::Result<> RevokeFamily(const base::Context& ctx, std::string_view family_id) = 0;

  virtual base::Result<model::OAuthConsent> GetConsent(const base::Context& ctx, int64_t user_id,
                                                       int64_t client_pk) = 0;
  // One consent per person and client; a later one replaces the scopes.
  virtual base::Result<> UpsertConsent(const base::Context& ctx, const model::OAuthConsent& consent) = 0;
};

}  // namespace kuv::store
