/*
 * Runs the server side of OAuth 2: registering clients, turning a person's approval into a code,
 * and a code into tokens. ValidateAuthorize yields the request that IssueAuthCode stores; Token
 * authenticates the client and hands over to ExchangeCode or Refresh, which both mint through
 * NewPair. Codes and tokens are stored as hashes that serve as lookup keys, so the plain text
 * exists only in the answer. Tokens descending from one code share a family ID, and replaying a
 * spent code or refresh token ends that family. Protocol refusals come from ProtoErr, while store
 * failures are wrapped as ordinary errors.
 */
#include "oauth/service.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "crypto/bcrypt.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "store/errors/errors.h"

namespace kuv::oauth {
namespace {

using base::Fail;
using base::Result;
using model::OAuthClient;

constexpr int kBadRequest = 400;
constexpr int kUnauthorized = 401;
constexpr int kRedirect = 302;

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Whether each entry of `a` is also in `b`. An empty `a` passes, so callers that need at least one
// scope put in a default first.
bool ScopesSubset(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::all_of(a.begin(), a.end(), [&](const std::string& s) { return Contains(b, s); });
}

// The prefix followed by 32 random bytes in unpadded URL-safe Base64.
Result<std::string> NewSecret(std::string_view prefix) {
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return Fail(base::Wrap("read random", bytes.error()));
  // 32 bytes become 43 Base64 characters, so with a seven-character prefix such as "kuv_at_" a
  // secret is 50 characters long. The prefix is part of the secret and is hashed with it.
  return std::string(prefix) + base::Base64URLEncode(*bytes);
}

Result<std::string> NewFamilyID() {
  auto bytes = crypto::RandomBytes(16);
  if (!bytes) return Fail(base::Wrap("read random", bytes.error()));
  // 16 bytes give 32 hex digits. The ID is a label that links tokens and is never handed to a
  // client.
  return base::HexEncode(*bytes);
}

int64_t UnixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The rule of RFC 7636: 43 to 128 characters from the unreserved set. A verifier made from 32
// random bytes in unpadded Base64 has exactly 43, the shortest allowed.
bool ValidVerifier(std::string_view v) {
  if (v.size() < 43 || v.size() > 128) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

// One answer for an unknown, inactive or service client and for a wrong secret, so the reply does
// not reveal which client IDs exist.
base::Error InvalidClient() { return ProtoErr("invalid_client", "client authentication failed", kUnauthorized); }

// A pair minted but not yet stored: the answer and the records to store.
struct Pair {
  TokenResponse Answer;
  model::OAuthAccessToken Access;
  std::optional<model::OAuthRefreshToken> Refresh;  // when the client may refresh
};

// Both expiries count from one reading of the clock.
Result<Pair> NewPair(const OAuthClient& client, int64_t user_id, int64_t workspace_id,
                     const std::vector<std::string>& scopes, std::string family, std::optional<int64_t> parent,
                     base::Time now) {
  auto access_plain = NewSecret("kuv_at_");
  if (!access_plain) return Fail(access_plain.error());
  Pair out;
  out.Access.TokenHash = HashToken(*access_plain);
  out.Access.ClientPK = client.ID;
  out.Access.UserID = user_id;
  out.Access.WorkspaceID = workspace_id;
  out.Access.Scopes = scopes;
  if (Contains(scopes, "mcp")) out.Access.Audience = "mcp";
  // Copied here because the refresh record below takes the string by move.
  out.Access.FamilyID = family;
  out.Access.ExpiresAt = now + kAccessLifetime;
  // expires_in is counted in seconds, so this holds only while kAccessLifetime is a duration in
  // seconds. The refresh token stays empty until one is minted below, and ToJson leaves out an
  // empty one.
  out.Answer = TokenResponse{*access_plain, "Bearer", kAccessLifetime.count(), "", JoinScope(scopes)};
  if (!Contains(client.GrantTypes, "refresh_token")) return out;
  auto refresh_plain = NewSecret("kuv_rt_");
  if (!refresh_plain) return Fail(refresh_plain.error());
  model::OAuthRefreshToken refresh;
  refresh.TokenHash = HashToken(*refresh_plain);
  refresh.ClientPK = client.ID;
  refresh.UserID = user_id;
  refresh.WorkspaceID = workspace_id;
  refresh.Scopes = scopes;
  refresh.FamilyID = std::move(family);
  refresh.ParentID = parent;
  // Counted from this rotation and not from the first pair, so a client that keeps refreshing in
  // time keeps its access.
  refresh.ExpiresAt = now + kRefreshLifetime;
  out.Refresh = std::move(refresh);
  out.Answer.RefreshToken = *refresh_plain;
  return out;
}

}  // namespace

const std::vector<std::string>& SupportedScopes() {
  static const std::vector<std::string> scopes = {"mcp"};
  return scopes;
}

const std::vector<std::string>& SupportedGrantTypes() {
  static const std::vector<std::string> grants = {"authorization_code", "refresh_token"};
  return grants;
}

base::Error ProtoErr(std::string code, std::string description, int status) {
  // Built before the moves below, which empty `code` and `description`.
  std::string text = "oauth " + code + ": " + description;
  return base::Error::WithPayload(std::move(text), Error{std::move(code), std::move(description), status});
}

// Gives back the payload that ProtoErr attached, or nothing when the error is not a protocol
// refusal, such as a failed store call.
std::optional<Error> RefusalOf(const base::Error& err) { return base::As<Error>(err); }

// Absent and null members leave the field as it was, and unknown members are ignored. A member of
// the wrong type gives false, with the fields before it already filled, so the caller must drop
// `r` then.
bool FromJson(const base::Json& j, DCRRequest& r) {
  if (!j.is_object()) return false;
  auto text = [&](const char* key, std::string& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  auto list = [&](const char* key, std::vector<std::string>& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
      if (!v.is_string()) return false;
      into.push_back(v.get<std::string>());
    }
    return true;
  };
  // Evaluation stops at the first member of the wrong type.
  return text("client_name", r.ClientName) && list("redirect_uris", r.RedirectURIs) &&
         list("grant_types", r.GrantTypes) && text("scope", r.Scope) &&
         text("token_endpoint_auth_method", r.TokenEndpointAuthMethod);
}

base::Json ToJson(const DCRResponse& r) {
  base::Json j = base::Json::object();
  j["client_id"] = r.ClientID;
  if (!r.ClientSecret.empty()) j["client_secret"] = r.ClientSecret;
  j["client_id_issued_at"] = r.ClientIDIssuedAt;
  // Registration clients require it beside an issued secret; 0: it never
  // expires.
  if (!r.ClientSecret.empty()) j["client_secret_expires_at"] = 0;
  j["client_name"] = r.ClientName;
  j["redirect_uris"] = r.RedirectURIs;
  j["grant_types"] = r.GrantTypes;
  j["scope"] = r.Scope;
  j["token_endpoint_auth_method"] = r.TokenEndpointAuthMethod;
  return j;
}

base::Json ToJson(const TokenResponse& r) {
  base::Json j = base::Json::object();
  j["access_token"] = r.AccessToken;
  j["token_type"] = r.TokenType;
  j["expires_in"] = r.ExpiresIn;
  if (!r.RefreshToken.empty()) j["refresh_token"] = r.RefreshToken;
  j["scope"] = r.Scope;
  return j;
}

// Zero and empty fields are left out, so a default Introspection becomes just {"active": false}
// and tells the asker nothing more.
base::Json ToJson(const Introspection& i) {
  base::Json j = base::Json::object();
  j["active"] = i.Active;
  if (!i.Scope.empty()) j["scope"] = i.Scope;
  if (!i.ClientID.empty()) j["client_id"] = i.ClientID;
  if (i.UserID != 0) j["user_id"] = i.UserID;
  if (i.WorkspaceID != 0) j["workspace_id"] = i.WorkspaceID;
  if (!i.Aud.empty()) j["aud"] = i.Aud;
  if (i.Exp != 0) j["exp"] = i.Exp;
  return j;
}

// Splits on runs of ASCII whitespace: " a  b " gives "a" and "b", and blank text gives an empty
// list, which callers take as no scope asked for. Duplicates are kept.
std::vector<std::string> SplitScope(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // After trailing whitespace both indexes stand at the end of the text; without this test an
    // empty scope would be added.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string JoinScope(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// Accepts https with a host, and plain http only for the loopback names. A fragment is refused, as
// OAuth requires of redirect URIs.
bool ValidRedirectURI(std::string_view uri) {
  auto url = boost::urls::parse_uri(uri);
  if (!url || url->has_fragment()) return false;
  // The parser ends an IP address at its last digit and takes what follows
  // for the path, so "http://127.0.0.1.evil.example/cb" would read as the
  // loopback address: after the authority comes "/" or nothing.
  if (!url->has_authority() || !(url->encoded_path().empty() || url->encoded_path().starts_with('/'))) return false;
  std::string scheme = base::AsciiLower(url->scheme());
  // An https URI may name any host, but it has to name one.
  if (scheme == "https") return !url->host_address().empty();
  if (scheme != "http") return false;
  // The host as written, whole; one spelled with escapes is not one of these.
  std::string host = base::AsciiLower(url->encoded_host());
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Recomputes the challenge from the verifier: SHA-256, then unpadded URL-safe Base64, which is 43
// characters for the 32 bytes of a digest. A malformed verifier fails before anything is hashed.
bool VerifyPKCES256(std::string_view verifier, std::string_view challenge) {
  if (!ValidVerifier(verifier)) return false;
  std::string digest;
  // Sha256Hex gives hex text while the challenge encodes the raw digest; encoding the hex text
  // itself would never match.
  if (!base::HexDecode(crypto::Sha256Hex(verifier), digest)) return false;
  return crypto::SecretsEqual(base::Base64URLEncode(digest), challenge);
}

// A plain hash without salt, so that the same text always finds the same record. That suits these
// values because they carry 32 random bytes and cannot be guessed like a password.
std::string HashToken(std::string_view text) { return crypto::Sha256Hex(text); }

Result<std::string> NewClientID() {
  auto id = NewSecret("kuv_ci_");
  if (!id) return Fail(base::Wrap("mint client id", id.error()));
  return id;
}

Result<ClientSecret> NewClientSecret() {
  auto plain = NewSecret("kuv_cs_");
  if (!plain) return Fail(base::Wrap("mint client secret", plain.error()));
  // The secret is 50 bytes, within the 72 that bcrypt takes into account, so all of it counts. A
  // longer prefix or more random bytes must stay under that limit.
  auto hash = crypto::HashPassword(*plain, kClientSecretCost);
  if (!hash) return Fail(base::Wrap("hash client secret", hash.error()));
  return ClientSecret{std::move(*plain), std::move(*hash)};
}

// Checks the metadata and fills in defaults before minting or storing anything, so a refused
// registration leaves nothing behind. Defaults are the supported grants, the supported scopes and
// the method "none".
Result<DCRResponse> Service::RegisterClient(const base::Context& ctx, const DCRRequest& req) {
  if (req.ClientName.empty()) return Fail(ProtoErr("invalid_client_metadata", "client_name is required", kBadRequest));
  if (req.RedirectURIs.empty()) {
    return Fail(ProtoErr("invalid_redirect_uri", "at least one redirect_uri is required", kBadRequest));
  }
  // One bad URI refuses the whole registration; none is dropped silently.
  for (const auto& uri : req.RedirectURIs) {
    if (!ValidRedirectURI(uri)) {
      return Fail(ProtoErr("invalid_redirect_uri", "redirect_uris must be https or loopback http", kBadRequest));
    }
  }
  std::vector<std::string> grants = req.GrantTypes.empty() ? SupportedGrantTypes() : req.GrantTypes;
  for (const auto& g : grants) {
    if (!Contains(SupportedGrantTypes(), g)) {
      return Fail(ProtoErr("invalid_client_metadata", "unsupported grant_type " + base::Quote(g), kBadRequest));
    }
  }
  std::vector<std::string> scopes = SplitScope(req.Scope);
  if (scopes.empty()) scopes = SupportedScopes();
  if (!ScopesSubset(scopes, SupportedScopes())) {
    return Fail(ProtoErr("invalid_client_metadata", "unknown scope requested", kBadRequest));
  }
  std::string method = req.TokenEndpointAuthMethod.empty() ? "none" : req.TokenEndpointAuthMethod;
  OAuthClient client;
  std::string plain_secret;
  // The method decides the client type, and AuthenticateClient later goes by that type alone.
  // "none" makes a public client without a secret; either secret method makes a confidential one.
  if (method == "none") {
    client.ClientType = "public";
  } else if (method == "client_secret_post" || method == "client_secret_basic") {
    auto secret = NewClientSecret();
    if (!secret) return Fail(secret.error());
    client.ClientType = "confidential";
    client.ClientSecretHash = std::move(secret->Hash);
    // Kept aside for the answer, since the record holds just the hash and the secret cannot be
    // shown again.
    plain_secret = std::move(secret->Plain);
  } else {
    return Fail(ProtoErr("invalid_client_metadata", "unsupported token_endpoint_auth_method", kBadRequest));
  }
  auto id = NewClientID();
  if (!id) return Fail(id.error());
  client.ClientID = *id;
  client.Name = req.ClientName;
  client.RedirectURIs = req.RedirectURIs;
  client.GrantTypes = grants;
  client.Scopes = scopes;
  client.IsDCR = true;
  if (auto r = store_.CreateClient(ctx, client, {}); !r) return Fail(base::Wrap("create client", r.error()));
  // CreatedAt is not set in this method, so it is read only after CreateClient has run.
  return DCRResponse{client.ClientID,     plain_secret,      UnixSeconds(client.CreatedAt), client.Name,
                     client.RedirectURIs, client.GrantTypes, JoinScope(client.Scopes),      method};
}

// Decides between three outcomes: an error page, an error sent to the client by redirect, or a
// checked request. The order matters: until the client and its redirect URI are known to be good,
// errors must stay on the page, because redirecting would send the browser to an address nobody
// registered.
AuthorizeOutcome Service::ValidateAuthorize(const base::Context& ctx, const AuthorizeParams& p) {
  AuthorizeOutcome out;
  auto page = [&](std::string code, std::string description, int status) {
    out.Page = Error{std::move(code), std::move(description), status};
    return out;
  };
  auto back = [&](std::string code, std::string description) {
    out.Redirect = Error{std::move(code), std::move(description), kRedirect};
    return out;
  };
  auto client = store_.GetClientByClientID(ctx, p.ClientID);
  if (!client) {
    if (base::Is(client.error(), store::ErrNotFound)) return page("invalid_request", "unknown client", kBadRequest);
    return page("server_error", "temporary failure", 500);
  }
  // Service clients act without a person approving them, so they have no place in this flow.
  if (client->Status != "active" || client->ClientType == "service") {
    return page("invalid_request", "client is not authorized", kBadRequest);
  }
  // An exact text match with a registered URI: a different path, port or trailing slash is a
  // mismatch. From here on errors may go back to the client.
  if (!Contains(client->RedirectURIs, p.RedirectURI)) {
    return page("invalid_request", "redirect_uri mismatch", kBadRequest);
  }
  if (p.ResponseType != "code") return back("unsupported_response_type", "only code is supported");
  if (!Contains(client->GrantTypes, "authorization_code")) {
    return back("unauthorized_client", "client cannot use authorization_code");
  }
  // An absent method is refused as well, since RFC 7636 reads it as "plain", which this server
  // does not offer.
  if (p.CodeChallengeMethod != "S256" || p.CodeChallenge.empty()) {
    return back("invalid_request", "PKCE with S256 is required");
  }
  std::vector<std::string> scopes = SplitScope(p.Scope);
  // Asking for no scope means all that the client registered; asking for more than that is refused
  // and not trimmed.
  if (scopes.empty()) scopes = client->Scopes;
  if (!ScopesSubset(scopes, client->Scopes)) return back("invalid_scope", "scope exceeds client grant");
  out.Request = AuthorizeRequest{std::move(*client), std::move(scopes)};
  return out;
}

// True when an earlier consent covers all the scopes asked for now; a new scope makes the person
// approve again. A failed lookup counts as no consent, so trouble in the store leads to a question
// and not to a silent grant.
bool Service::HasConsent(const base::Context& ctx, int64_t user_id, int64_t client_pk,
                         const std::vector<std::string>& scopes) {
  auto consent = store_.GetConsent(ctx, user_id, client_pk);
  return consent && ScopesSubset(scopes, consent->Scopes);
}

Result<> Service::RememberConsent(const base::Context& ctx, int64_t user_id, int64_t client_pk,
                                  const std::vector<std::string>& scopes) {
  model::OAuthConsent consent;
  consent.UserID = user_id;
  consent.ClientPK = client_pk;
  consent.Scopes = scopes;
  return store_.UpsertConsent(ctx, consent);
}

// Stores what ExchangeCode will compare or copy: the client, the redirect URI, the challenge, the
// person, the workspace and the scopes. `req` should come from ValidateAuthorize for the same `p`,
// because nothing is checked again here.
Result<std::string> Service::IssueAuthCode(const base::Context& ctx, const AuthorizeRequest& req, int64_t user_id,
                                           int64_t workspace_id, const AuthorizeParams& p) {
  auto plain = NewSecret("kuv_ac_");
  if (!plain) return Fail(base::Wrap("mint code", plain.error()));
  const base::Time now = clock_.Now();
  // Old codes are cleared out whenever a new one is issued. Redeemed codes that have not expired
  // are meant to stay, as ExchangeCode needs them to notice a replay.
  if (auto r = store_.DeleteExpiredAuthCodes(ctx, now); !r) return Fail(base::Wrap("purge codes", r.error()));
  model::OAuthAuthCode code;
  code.CodeHash = HashToken(*plain);
  code.ClientPK = req.Client.ID;
  code.UserID = user_id;
  code.WorkspaceID = workspace_id;
  code.RedirectURI = p.RedirectURI;
  code.Scopes = req.Scopes;
  code.CodeChallenge = p.CodeChallenge;
  code.ExpiresAt = now + kCodeLifetime;
  if (auto r = store_.InsertAuthCode(ctx, code); !r) return Fail(base::Wrap("store code", r.error()));
  return plain;
}

// Shared by the token, revocation and introspection calls. Gives the client record when the
// credentials fit its type; a store failure is passed on as such, so that an outage does not look
// like a wrong secret.
Result<OAuthClient> Service::AuthenticateClient(const base::Context& ctx, std::string_view client_id,
                                                std::string_view client_secret) {
  if (client_id.empty()) return Fail(InvalidClient());
  auto client = store_.GetClientByClientID(ctx, client_id);
  if (!client) {
    if (base::Is(client.error(), store::ErrNotFound)) return Fail(InvalidClient());
    return Fail(base::Wrap("load client", client.error()));
  }
  if (client->Status != "active" || client->ClientType == "service") return Fail(InvalidClient());
  if (client->ClientType == "public") {
    // A secret from a public client points to a mix-up in its setup, so it is refused and not
    // ignored.
    if (!client_secret.empty()) return Fail(ProtoErr("invalid_client", "public clients have no secret", kUnauthorized));
    return client;
  }
  if (!crypto::PasswordMatches(client->ClientSecretHash, client_secret)) return Fail(InvalidClient());
  return client;
}

// Tells apart three results: true, false for a person who is unknown, inactive or not a member,
// and an error when the store could not say. Callers must test the error before the value.
Result<bool> Service::MayAct(const base::Context& ctx, int64_t user_id, int64_t workspace_id) {
  auto user = users_.GetByID(ctx, user_id);
  if (!user) {
    if (base::Is(user.error(), store::ErrNotFound)) return false;
    return Fail(base::Wrap("load user", user.error()));
  }
  if (user->Status != "active") return false;
  auto member = workspaces_.IsMember(ctx, workspace_id, user_id);
  if (!member) return Fail(base::Wrap("check membership", member.error()));
  return *member;
}

Result<TokenResponse> Service::Token(const base::Context& ctx, const TokenParams& p) {
  // Read before anything else: a refresh token spent after this moment was
  // spent by a request of the same moment, not before this one was made.
  const base::Time presented = clock_.Now() - std::chrono::duration_cast<base::Time::duration>(
                                                  std::max(p.Waited, std::chrono::steady_clock::duration::zero()));
  auto client = AuthenticateClient(ctx, p.ClientID, p.ClientSecret);
  if (!client) return Fail(client.error());
  // Only Refresh needs the time of presentation; ExchangeCode treats a second redemption as a leak
  // whenever it was made.
  if (p.GrantType == "authorization_code") return ExchangeCode(ctx, *client, p);
  if (p.GrantType == "refresh_token") return Refresh(ctx, *client, p, presented);
  return Fail(ProtoErr("unsupported_grant_type", "unsupported grant_type", kBadRequest));
}

// A code is spent only by a redemption that passes every check, so that a
// wrong client or verifier cannot use up the right client's code. Once
// redeemed it stays until it runs out, with the family of the tokens it
// gave: presented again, it is known to have leaked, and those tokens end.
Result<TokenResponse> Service::ExchangeCode(const base::Context& ctx, const OAuthClient& client, const TokenParams& p) {
  if (!Contains(client.GrantTypes, "authorization_code")) {
    return Fail(ProtoErr("unauthorized_client", "grant not allowed for client", kBadRequest));
  }
  if (p.Code.empty() || p.CodeVerifier.empty()) {
    return Fail(ProtoErr("invalid_request", "code and code_verifier are required", kBadRequest));
  }
  // One error for every way a code can be bad, so the client cannot learn whether it exists, ran
  // out or belongs to someone else.
  const base::Error bad_code = ProtoErr("invalid_grant", "invalid or expired code", kBadRequest);
  const std::string hash = HashToken(p.Code);
  // Ends the tokens the first redemption gave, then refuses. If the revocation itself fails, that
  // error is returned instead, so the failure is not hidden behind an ordinary refusal.
  auto replayed = [&](const std::string& family) -> Result<TokenResponse> {
    if (auto r = store_.RevokeFamily(ctx, family); !r) return Fail(base::Wrap("revoke family", r.error()));
    return Fail(bad_code);
  };
  auto code = store_.GetAuthCodeByHash(ctx, hash);
  if (!code) {
    if (base::Is(code.error(), store::ErrNotFound)) return Fail(bad_code);
    return Fail(base::Wrap("load code", code.error()));
  }
  // A family on the code means it was redeemed. This comes before the checks of client, expiry and
  // verifier, so a replay ends the family even when one of those would have failed.
  if (!code->FamilyID.empty()) return replayed(code->FamilyID);
  const base::Time now = clock_.Now();
  // A code is still good at the exact instant of ExpiresAt. The redirect URI has to be sent again
  // and match the one the code was issued for, and the verifier ties the redemption to whoever
  // started the flow.
  if (now > code->ExpiresAt || code->ClientPK != client.ID || p.RedirectURI.empty() ||
      p.RedirectURI != code->RedirectURI || !VerifyPKCES256(p.CodeVerifier, code->CodeChallenge)) {
    return Fail(bad_code);
  }
  // Asked again because the person may have been disabled or removed since approving. Refusing
  // here leaves the code unspent.
  auto may = MayAct(ctx, code->UserID, code->WorkspaceID);
  if (!may) return Fail(may.error());
  if (!*may) return Fail(bad_code);
  auto family = NewFamilyID();
  if (!family) return Fail(family.error());
  // The scopes are those approved with the code; a scope sent with this request is not looked at.
  auto pair = NewPair(client, code->UserID, code->WorkspaceID, code->Scopes, *family, std::nullopt, now);
  if (!pair) return Fail(pair.error());
  // The write is conditional: it gives false if the code was redeemed in the meantime. The refresh
  // record is null for a client that may not refresh.
  auto redeemed = store_.RedeemAuthCode(ctx, code->ID, pair->Access, pair->Refresh ? &*pair->Refresh : nullptr);
  if (!redeemed) return Fail(base::Wrap("store tokens", redeemed.error()));
  if (*redeemed) return pair->Answer;
  // Redeemed by another request between the read and the write: this one
  // is the second redemption.
  auto again = store_.GetAuthCodeByHash(ctx, hash);
  if (again && !again->FamilyID.empty()) return replayed(again->FamilyID);
  return Fail(bad_code);
}

// The spend of the presented token and the storing of the pair that
// replaces it are one conditional write: of two refreshes presenting the
// same token at once exactly one rotates it, and its answer is never lost
// to a revocation between the two.
Result<TokenResponse> Service::Refresh(const base::Context& ctx, const OAuthClient& client, const TokenParams& p,
                                       base::Time presented) {
  if (!Contains(client.GrantTypes, "refresh_token")) {
    return Fail(ProtoErr("unauthorized_client", "grant not allowed for client", kBadRequest));
  }
  if (p.RefreshToken.empty()) return Fail(ProtoErr("invalid_request", "refresh_token is required", kBadRequest));
  const base::Error bad_token = ProtoErr("invalid_grant", "invalid refresh token", kBadRequest);
  auto token = store_.GetRefreshTokenByHash(ctx, HashToken(p.RefreshToken));
  if (!token) {
    if (base::Is(token.error(), store::ErrNotFound)) return Fail(bad_token);
    return Fail(base::Wrap("load refresh token", token.error()));
  }
  const base::Time now = clock_.Now();
  // These come before the test for a spent token, so another client presenting it, or a token
  // already revoked or expired, is refused without ending the family.
  if (token->ClientPK != client.ID || token->Revoked || now > token->ExpiresAt) return Fail(bad_token);
  // A spent token is either a lost race or a replay; the time of presentation decides which.
  if (token->Used) return SpentPresented(ctx, *token, presented);
  std::vector<std::string> scopes = SplitScope(p.Scope);
  // Without a scope the new pair keeps the token's own. A request may ask for fewer scopes but not
  // for more, and a refusal here comes before the token is spent.
  if (scopes.empty()) {
    scopes = token->Scopes;
  } else if (!ScopesSubset(scopes, token->Scopes)) {
    return Fail(ProtoErr("invalid_scope", "scope exceeds original grant", kBadRequest));
  }
  // A person who was disabled or left the workspace keeps the token unused
  // and gets nothing for it.
  auto may = MayAct(ctx, token->UserID, token->WorkspaceID);
  if (!may) return Fail(may.error());
  if (!*may) return Fail(bad_token);

  // The client may refresh (checked above), so the pair has its successor.
  auto pair = NewPair(client, token->UserID, token->WorkspaceID, scopes, token->FamilyID, token->ID, now);
  if (!pair) return Fail(pair.error());
  // The presented token is marked as used and the new pair stored in this one call; a false result
  // means that neither happened for this request.
  auto rotated = store_.RotateRefreshToken(ctx, token->ID, *pair->Refresh, &pair->Access);
  if (!rotated) return Fail(base::Wrap("mark used", rotated.error()));
  // Spent (or its family ended) after it was read unused, so after this
  // request was made: a race lost to a presentation of the same moment,
  // whose tokens stand.
  if (!*rotated) return Fail(bad_token);
  return pair->Answer;
}

// A spent token presented again. A request already under way when the
// token was spent lost a race to the one that spent it (several requests
// of one client sent together): refused, and the winner's tokens stand.
// One made after the spend is a replay: the token leaked, and its family
// ends.
Result<TokenResponse> Service::SpentPresented(const base::Context& ctx, const model::OAuthRefreshToken& token,
                                              base::Time presented) {
  const base::Error bad_token = ProtoErr("invalid_grant", "invalid refresh token", kBadRequest);
  // Both times are kept to the millisecond: one of the same millisecond as
  // the spend is not known to be later, so it lost a race.
  if (token.UsedAt && base::TruncateToMillis(presented) <= *token.UsedAt) return Fail(bad_token);
  if (auto r = store_.RevokeFamily(ctx, token.FamilyID); !r) return Fail(base::Wrap("revoke family", r.error()));
  return Fail(bad_token);
}

// An access token is revoked alone, but a refresh token takes its whole family along, since the
// access tokens it led to should not outlive it. The kind is found by looking the hash up among
// access tokens first.
Result<> Service::Revoke(const base::Context& ctx, std::string_view client_id, std::string_view client_secret,
                         std::string_view token) {
  auto client = AuthenticateClient(ctx, client_id, client_secret);
  if (!client) return Fail(client.error());
  const std::string hash = HashToken(token);
  if (auto access = store_.GetAccessTokenByHash(ctx, hash)) {
    // Another client's token is left alone and answered like an unknown one, with success, so the
    // caller does not learn that it exists.
    if (access->ClientPK != client->ID) return {};
    return store_.RevokeAccessToken(ctx, access->ID);
  }
  auto refresh = store_.GetRefreshTokenByHash(ctx, hash);
  if (!refresh || refresh->ClientPK != client->ID) return {};
  return store_.RevokeFamily(ctx, refresh->FamilyID);
}

// Anything short of a live token of the asking client gives the same inactive answer and no
// reason. Errors are kept for the caller's own credentials.
Result<Introspection> Service::Introspect(const base::Context& ctx, std::string_view client_id,
                                          std::string_view client_secret, std::string_view token) {
  auto client = AuthenticateClient(ctx, client_id, client_secret);
  if (!client) return Fail(client.error());
  // A public client proves nothing with its ID, so whoever knew that ID could otherwise ask about
  // its tokens.
  if (client->ClientType != "confidential") {
    return Fail(ProtoErr("invalid_client", "introspection requires a confidential client", kUnauthorized));
  }
  // Only the client a token was issued to learns anything about it, and
  // only while its person may still act in its workspace.
  auto access = store_.GetAccessTokenByHash(ctx, HashToken(token));
  if (!access || access->ClientPK != client->ID || access->Revoked || clock_.Now() > access->ExpiresAt) {
    return Introspection{};
  }
  auto may = MayAct(ctx, access->UserID, access->WorkspaceID);
  // If the check itself fails the token is reported as inactive: in doubt, access is denied.
  if (!may || !*may) return Introspection{};
  Introspection out;
  out.Active = true;
  out.Scope = JoinScope(access->Scopes);
  out.UserID = access->UserID;
  out.WorkspaceID = access->WorkspaceID;
  out.Aud = access->Audience;
  out.Exp = UnixSeconds(access->ExpiresAt);
  return out;
}

Result<model::OAuthAccessToken> Service::ValidateAccessToken(const base::Context& ctx, std::string_view token) {
  // Turns away other kinds of secret, such as a refresh token with "kuv_rt_", before the store is
  // asked.
  if (!token.starts_with("kuv_at_")) return Fail(ProtoErr("invalid_token", "unrecognized token", kUnauthorized));
  auto access = store_.GetAccessTokenByHash(ctx, HashToken(token));
  // An unknown token is the client's problem and gives 401; any other store failure is passed on,
  // so that an outage does not make clients throw good tokens away.
  if (!access) {
    if (base::Is(access.error(), store::ErrNotFound)) {
      return Fail(ProtoErr("invalid_token", "unknown token", kUnauthorized));
    }
    return Fail(base::Wrap("load access token", access.error()));
  }
  // As with codes and refresh tokens, the instant of ExpiresAt itself still counts as valid.
  if (access->Revoked || clock_.Now() > access->ExpiresAt) {
    return Fail(ProtoErr("invalid_token", "token expired or revoked", kUnauthorized));
  }
  return access;
}

// Issues a token directly, without a code or an approval. This is how a service client gets one,
// as ValidateAuthorize and AuthenticateClient both refuse that type.
Result<std::string> Service::IssueServiceToken(const base::Context& ctx, const OAuthClient& client, int64_t user_id,
                                               int64_t workspace_id) {
  auto plain = NewSecret("kuv_at_");
  if (!plain) return Fail(base::Wrap("mint service token", plain.error()));
  model::OAuthAccessToken access;
  // No family is set and no refresh token is made, so the token cannot be renewed: when it runs
  // out, a new one has to be issued.
  access.TokenHash = HashToken(*plain);
  access.ClientPK = client.ID;
  access.UserID = user_id;
  access.WorkspaceID = workspace_id;
  access.Scopes = {"mcp"};
  access.Audience = "mcp";
  access.ExpiresAt = clock_.Now() + kServiceTokenLifetime;
  if (auto r = store_.InsertAccessToken(ctx, access); !r) return Fail(base::Wrap("store service token", r.error()));
  return plain;
}

}  // namespace kuv::oauth
