// The server's own OAuth 2.1 authorization server, without its HTTP face:
// client registration, authorization requests, single-use codes bound to
// an S256 PKCE challenge, opaque access tokens and rotating refresh tokens,
// revocation, introspection and the long-lived tokens of service clients.
//
// The service keeps no state: every client, code, token and consent is a
// row of the OAuth store, and of a code or token only its SHA-256 is kept.
// A refusal is a base::Error carrying an `Error` (find it with
// `RefusalOf`); any other failure is a store or random-source fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "model/identity.h"
#include "store/identity.h"

namespace kuv::oauth {

inline constexpr std::chrono::seconds kCodeLifetime{60};
inline constexpr std::chrono::seconds kAccessLifetime{3600};
inline constexpr std::chrono::hours kRefreshLifetime{24 * 30};
inline constexpr std::chrono::hours kServiceTokenLifetime{24 * 36135};
// bcrypt cost of client secrets.
inline constexpr int kClientSecretCost = 10;

const std::vector<std::string>& SupportedScopes();      // "mcp"
const std::vector<std::string>& SupportedGrantTypes();  // "authorization_code", "refresh_token"

// A refusal the protocol names: the OAuth error code, its description and
// the HTTP status (302: goes back to the client's redirect address).
struct Error {
  std::string Code;
  std::string Description;
  int Status = 0;
};
// "oauth <code>: <description>", carrying the refusal.
base::Error ProtoErr(std::string code, std::string description, int status);
std::optional<Error> RefusalOf(const base::Error& err);

struct AuthorizeParams {
  std::string ClientID, RedirectURI, ResponseType, Scope, State, CodeChallenge, CodeChallengeMethod;
};

struct AuthorizeRequest {
  model::OAuthClient Client;
  std::vector<std::string> Scopes;  // granted
};

// Exactly one of the three is present. A page refusal is shown on the
// server's own page and never sent to the redirect address; a redirect
// refusal goes back to the client.
struct AuthorizeOutcome {
  std::optional<AuthorizeRequest> Request;
  std::optional<Error> Page;
  std::optional<Error> Redirect;
};

struct TokenParams {
  std::string GrantType, Code, RedirectURI, CodeVerifier, RefreshToken, Scope, ClientID, ClientSecret;
  // How long the request waited after it arrived before it reached the
  // service (a queue for a free thread): it was presented that much earlier.
  std::chrono::steady_clock::duration Waited{};
};

struct DCRRequest {
  std::string ClientName;
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> GrantTypes;
  std::string Scope;
  std::string TokenEndpointAuthMethod;
};
// Members the record lacks are ignored; false for a value of the wrong type.
bool FromJson(const base::Json& j, DCRRequest& r);

struct DCRResponse {
  std::string ClientID;
  std::string ClientSecret;      // left out when empty
  int64_t ClientIDIssuedAt = 0;  // "client_secret_expires_at" 0 follows when a secret was issued
  std::string ClientName;
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> GrantTypes;
  std::string Scope;
  std::string TokenEndpointAuthMethod;
};
base::Json ToJson(const DCRResponse& r);

struct TokenResponse {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::string RefreshToken;  // left out when empty
  std::string Scope;
};
base::Json ToJson(const TokenResponse& r);

struct Introspection {
  bool Active = false;
  std::string Scope;
  std::string ClientID;
  int64_t UserID = 0;
  int64_t WorkspaceID = 0;
  std::string Aud;
  int64_t Exp = 0;
};
base::Json ToJson(const Introspection& i);

class Service {
 public:
  // The people and workspaces decide who may still act through the grants.
  Service(store::OAuthStore& store, store::UserStore& users, store::WorkspaceStore& workspaces, std::string issuer,
          const base::Clock& clock = base::SystemClock())
      : store_(store), users_(users), workspaces_(workspaces), issuer_(std::move(issuer)), clock_(clock) {}

  const std::string& Issuer() const { return issuer_; }

  // Whether the person's account is active and they are still a member of
  // the workspace (while it is active): a sign-in, code or token of theirs
  // for it is worth nothing otherwise.
  base::Result<bool> MayAct(const base::Context& ctx, int64_t user_id, int64_t workspace_id);

  base::Result<DCRResponse> RegisterClient(const base::Context& ctx, const DCRRequest& req);
  AuthorizeOutcome ValidateAuthorize(const base::Context& ctx, const AuthorizeParams& p);
  bool HasConsent(const base::Context& ctx, int64_t user_id, int64_t client_pk, const std::vector<std::string>& scopes);
  base::Result<> RememberConsent(const base::Context& ctx, int64_t user_id, int64_t client_pk,
                                 const std::vector<std::string>& scopes);
  // Purges the codes that ran out before storing the new one. A code is
  // spent only by a redemption that passes every check; one presented again
  // after it was redeemed ends the tokens it gave.
  base::Result<std::string> IssueAuthCode(const base::Context& ctx, const AuthorizeRequest& req, int64_t user_id,
                                          int64_t workspace_id, const AuthorizeParams& p);
  base::Result<TokenResponse> Token(const base::Context& ctx, const TokenParams& p);
  base::Result<> Revoke(const base::Context& ctx, std::string_view client_id, std::string_view client_secret,
                        std::string_view token);
  base::Result<Introspection> Introspect(const base::Context& ctx, std::string_view client_id,
                                         std::string_view client_secret, std::string_view token);
  base::Result<model::OAuthAccessToken> ValidateAccessToken(const base::Context& ctx, std::string_view token);
  base::Result<std::string> IssueServiceToken(const base::Context& ctx, const model::OAuthClient& client,
                                              int64_t user_id, int64_t workspace_id);

 private:
  base::Result<model::OAuthClient> AuthenticateClient(const base::Context& ctx, std::string_view client_id,
                                                      std::string_view client_secret);
  base::Result<TokenResponse> ExchangeCode(const base::Context& ctx, const model::OAuthClient& client,
                                           const TokenParams& p);
  base::Result<TokenResponse> Refresh(const base::Context& ctx, const model::OAuthClient& client, const TokenParams& p,
                                      base::Time presented);
  base::Result<TokenResponse> SpentPresented(const base::Context& ctx, const model::OAuthRefreshToken& token,
                                             base::Time presented);

  store::OAuthStore& store_;
  store::UserStore& users_;
  store::WorkspaceStore& workspaces_;
  std::string issuer_;
  const base::Clock& clock_;
};

// Public client ids: "kuv_ci_" and 43 URL-safe characters.
base::Result<std::string> NewClientID();
struct ClientSecret {
  std::string Plain;  // shown once
  std::string Hash;   // bcrypt, cost 10
};
base::Result<ClientSecret> NewClientSecret();
// SHA-256 of the text as 64 lower-case hexadecimal digits.
std::string HashToken(std::string_view text);

// Scope texts: split at runs of white space; joined with single blanks.
std::vector<std::string> SplitScope(std::string_view text);
std::string JoinScope(const std::vector<std::string>& scopes);
// Dynamic registration takes https addresses, and plain http only to this
// computer.
bool ValidRedirectURI(std::string_view uri);
// 43 to 128 unreserved characters whose S256 digest is the challenge.
bool VerifyPKCES256(std::string_view verifier, std::string_view challenge);

}  // namespace kuv::oauth
