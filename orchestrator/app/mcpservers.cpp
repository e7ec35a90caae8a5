/*
 * Connects workspaces to remote MCP servers: it signs in over OAuth, renews tokens, copies remote
 * tool lists into the tool store and runs the tools. BeginConnect stores the client id and
 * discovered metadata, then returns an authorization address carrying a sealed state.
 * CompleteConnect opens and spends that state, and Finish trades the code for tokens, stores them
 * and runs a first Sync. Sync and the handlers from ToolHandler both take their credential from
 * Bearer and open a session for one request. What must survive between these steps lives in the
 * server's row, which they read again by id.
 */
#include "app/mcpservers.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/fleet.h"
#include "app/keptsecrets.h"
#include "app/seams.h"
#include "base/base64.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "mcpclient/mcpclient.h"
#include "oauthclient/oauthclient.h"
#include "store/config.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// A session ends after its one request; what it says as it ends does not
// change the answer.
void CloseSession(mcpclient::Session& session, const logging::Logger& log) {
  if (auto closed = session.Close(); !closed) log.Debug().Err(closed.error()).Msg("an MCP session did not close");
}

constexpr auto kRenewWithin = std::chrono::seconds(60);
constexpr auto kStateLife = std::chrono::seconds(600);
constexpr std::string_view kRisk = "external_communication";

// One lock per connection id for the life of the process, so concurrent
// calls of one process renew a token once.
std::shared_ptr<std::mutex> RenewalLock(int64_t server_id) {
  // The static is shared by the whole process, so two MCPConnections objects still use the same
  // lock for a connection. It does not reach other processes.
  static RenewalLocks locks;
  return locks.Of(server_id);
}

// The base address without the slashes it ends with, so that the paths
// below it begin with exactly one.
std::string TrimmedBase(std::string_view base_url) {
  std::string base(base_url);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// A token with 61 seconds left is fresh; one with exactly 60 is not. A token without an expiry
// counts as fresh for good, so it is never renewed on account of time.
bool Fresh(const std::optional<base::Time>& expires, base::Time now) {
  return !expires || *expires - now > kRenewWithin;
}

// The first client secret method the service lists; Basic when it lists
// neither.
std::string AuthMethod(const oauthclient::Discovery& d) {
  // The service's order decides: from "private_key_jwt", "client_secret_post",
  // "client_secret_basic" the result is "client_secret_post", because unknown methods are passed
  // over.
  for (const auto& m : d.TokenEndpointAuthMethods) {
    if (m == "client_secret_post" || m == "client_secret_basic") return m;
  }
  return "client_secret_basic";
}

// Blank metadata is what ForgetMovedSecrets leaves when it drops a sign-in, so it gets its own
// message asking for a new connect.
Result<oauthclient::Discovery> CachedDiscovery(const model::MCPServer& s) {
  if (base::TrimSpace(s.OAuthMetadata).empty()) {
    return Fail(base::Error("the connection has no cached authorization metadata; connect it again"));
  }
  auto d = oauthclient::DiscoveryFromJson(s.OAuthMetadata);
  if (!d) return Fail(Errorf("read cached authorization metadata: {}", d.error()));
  return d;
}

std::string Encoded(const nlohmann::json& v) {
  // The replace handler puts a substitution character in place of invalid UTF-8. With the default
  // handler, dump would throw on such text from a remote service.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

tool::Result Answer(const nlohmann::json& v) {
  tool::Result r;
  r.Content = Encoded(v);
  return r;
}

// A refusal is an ordinary tool::Result and not a failed Result, so the caller receives the
// sentence as the tool's answer.
tool::Result Refused(std::string_view sentence) { return Answer({{"error", sentence}, {"success", false}}); }

// A remote answer under "result": the trimmed text itself when it is JSON,
// else the whole text as a JSON string.
tool::Result Succeeded(const std::string& text) {
  std::string_view trimmed = base::TrimSpace(text);
  tool::Result r;
  // The text is pasted in without being re-encoded, so it must be valid JSON or the whole answer
  // would break. The text {"n":1} gives {"result":{"n":1},"success":true}, while the word done
  // gives {"result":"done","success":true}. Empty text takes the string branch.
  if (!trimmed.empty() && base::IsJson(trimmed)) {
    r.Content = fmt::format(R"({{"result":{},"success":true}})", trimmed);
  } else {
    r.Content = Encoded({{"result", text}, {"success", true}});
  }
  return r;
}

}  // namespace

// SubjectID is the connection's id.
struct MCPConnections::State : BrowserState {};

// The joined name is validated because two usable parts can still make an unacceptable whole.
// Uniqueness is not checked here; Sync does that for the names of one run.
Result<std::string> ProjectedToolName(std::string_view prefix, std::string_view remote) {
  std::string name = fmt::format("{}_{}", tool::UsableName(prefix), tool::UsableName(remote));
  if (auto ok = tool::ValidName(name); !ok) return Fail(ok.error());
  return name;
}

// With a prefix that stays "crm", "crm_find" becomes "find", and a name without that lead comes
// back whole. The result is the cleaned name, which may differ from the service's own spelling;
// Sync keeps that one in RemoteName.
std::string UnprefixedToolName(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string lead = tool::UsableName(prefix) + "_";
  if (name.starts_with(lead)) return std::string(name.substr(lead.size()));
  return std::string(name);
}

std::string MCPDocumentURL(std::string_view base_url) {
  return TrimmedBase(base_url) + std::string(kMCPClientMetadataPath);
}

std::string MCPCallbackURL(std::string_view base_url) { return TrimmedBase(base_url) + std::string(kMCPCallbackPath); }

oauthclient::ClientMetadata MCPClientMetadata(std::string_view base_url, std::string_view client_id) {
  oauthclient::ClientMetadata m;
  m.ClientID = std::string(client_id);
  m.ClientURI = m.ClientID;
  // Cuts the document path off the client id to leave the base address. An id that does not end in
  // that path is kept whole as the URI.
  if (m.ClientURI.ends_with(kMCPClientMetadataPath))
    m.ClientURI.resize(m.ClientURI.size() - kMCPClientMetadataPath.size());
  m.ClientName = "KUV";
  // This is built by the same function as RedirectURI(), so the document lists the address that
  // BeginConnect and Finish send, provided base_url is the configured one.
  m.RedirectURIs.push_back(MCPCallbackURL(base_url));
  for (const auto& r : oauthclient::LoopbackRedirects()) m.RedirectURIs.push_back(r);
  m.GrantTypes = {"authorization_code", "refresh_token"};
  m.ResponseTypes = {"code"};
  // A client identified by a document has no secret; BeginConnect accordingly stores an empty one
  // when it switches to such an id. The PKCE verifier ties the code to the attempt instead.
  m.TokenEndpointAuthMethod = "none";
  m.Scope = "mcp";
  return m;
}

MCPConnections::MCPConnections(store::MCPServerStore& servers, store::ToolStore& tools, const crypto::Keyring& keyring,
                               Hub& hub, logging::Logger log, Settings settings, netguard::Deps net,
                               const base::Clock& clock)
    : servers_(servers),
      tools_(tools),
      keyring_(keyring),
      hub_(hub),
      log_(std::move(log)),
      settings_(std::move(settings)),
      net_(std::move(net)),
      clock_(clock) {}

std::string MCPConnections::RedirectURI() const { return MCPCallbackURL(settings_.BaseURL); }

Result<std::string> MCPConnections::Seal(std::string_view secret) const {
  auto sealed = keyring_.Seal(secret);
  if (!sealed) return Fail(Errorf("seal credentials: {}", sealed.error()));
  return sealed;
}

// Empty bytes give an empty string and not an error, so a client without a secret passes through.
// When a secret must exist, the caller has to check for it first, as Bearer does for the API key.
// The real cause of a failed opening goes to the log only; the caller gets a fixed error.
Result<std::string> MCPConnections::OpenOptional(const model::Bytes& sealed, std::string_view what, int64_t id) {
  if (sealed.empty()) return std::string();
  auto opened = keyring_.Open(sealed);
  if (!opened) {
    log_.Error().Err(opened.error()).Int("mcp_server_id", id).Msg(fmt::format("open mcp {}", what));
    return Fail(ErrCredentialsUnreadable);
  }
  return opened;
}

Result<std::string> MCPConnections::Bearer(const Context& ctx, const model::MCPServer& server) {
  // An empty string here means success without a credential, which is different from a failure. An
  // unknown type falls through to an error, so the server is not dialled without the credential it
  // may need.
  if (server.AuthType == "none") return std::string();
  if (server.AuthType == "api_key") {
    if (server.APIKey.empty()) return Fail(base::Error("the connection has no key stored"));
    return OpenOptional(server.APIKey, "api key", server.ID);
  }
  if (server.AuthType == "oauth") return OAuthBearer(ctx, server);
  return Fail(Errorf("unknown auth type {}", base::Quote(server.AuthType)));
}

// Looks at the expiry twice: first on the caller's row without a lock, then on a newly read row
// under the connection's lock. Suppose calls A and B both see 20 seconds left. A renews and
// stores; B waits, reads the row again, finds it fresh and returns A's token. Without the second
// read B would send the old refresh token, which the service may have replaced by then.
Result<std::string> MCPConnections::OAuthBearer(const Context& ctx, const model::MCPServer& server) {
  if (server.OAuthAccessToken.empty()) return Fail(base::Error("the connection has not been authorized yet"));
  if (Fresh(server.OAuthTokenExpires, clock_.Now()))
    return OpenOptional(server.OAuthAccessToken, "access token", server.ID);

  // The shared_ptr is declared before the guard, so it is destroyed after it and the mutex
  // outlives its unlocking.
  auto lock = RenewalLock(server.ID);
  std::lock_guard held(*lock);
  auto fresh = servers_.GetByID(ctx, server.WorkspaceID, server.ID);
  if (!fresh) return Fail(fresh.error());
  if (Fresh(fresh->OAuthTokenExpires, clock_.Now())) {
    return OpenOptional(fresh->OAuthAccessToken, "access token", fresh->ID);
  }
  auto d = CachedDiscovery(*fresh);
  if (!d) return Fail(d.error());
  auto refresh = OpenOptional(fresh->OAuthRefreshToken, "refresh token", fresh->ID);
  if (!refresh) return Fail(refresh.error());
  auto secret = OpenOptional(fresh->OAuthClientSecret, "client secret", fresh->ID);
  if (!secret) return Fail(secret.error());
  oauthclient::Client oauth(fresh->URL, net_);
  auto tokens = oauth.Refresh(ctx, *d, fresh->OAuthClientID, *secret, *refresh, AuthMethod(*d));
  if (!tokens) return Fail(Errorf("the service refused to renew the connection: {}", tokens.error()));
  // A service may leave the refresh token out of its answer, meaning the old one stays in use.
  // StoreTokens would write an empty value over it, and the next renewal would have nothing to
  // send.
  if (tokens->RefreshToken.empty()) tokens->RefreshToken = *refresh;
  // Stored while the lock is still held, so the next waiter reads the new expiry and does not
  // renew again.
  if (auto stored = StoreTokens(ctx, *fresh, *tokens); !stored) return Fail(stored.error());
  return tokens->AccessToken;
}

Result<> MCPConnections::StoreTokens(const Context& ctx, const model::MCPServer& server,
                                     const oauthclient::Tokens& tokens) {
  // Both tokens are sealed before the single write, so a sealing failure leaves the stored row as
  // it was. An empty refresh token is written as empty bytes, without sealing.
  auto access = keyring_.Seal(tokens.AccessToken);
  if (!access) return Fail(Errorf("seal access token: {}", access.error()));
  model::Bytes refresh;
  if (!tokens.RefreshToken.empty()) {
    auto sealed = keyring_.Seal(tokens.RefreshToken);
    if (!sealed) return Fail(Errorf("seal refresh token: {}", sealed.error()));
    refresh = std::move(*sealed);
  }
  return servers_.SetTokens(ctx, server.WorkspaceID, server.ID, *access, refresh, tokens.ExpiresAt);
}

Result<MCPConnectStart> MCPConnections::BeginConnect(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                                     int64_t server_id) {
  auto server = servers_.GetByID(ctx, workspace_id, server_id);
  if (!server) return Fail(server.error());
  if (server->AuthType != "oauth") return Fail(base::Error("the connection does not use OAuth"));
  oauthclient::Client oauth(server->URL, net_);
  auto d = oauth.Discover(ctx, server->URL);
  if (!d) return Fail(d.error());
  // Discovery is done anew on each connect, but a scope kept from an earlier one wins over the
  // discovered scope. Cached metadata that cannot be read is ignored here, since it is about to be
  // overwritten.
  if (!base::TrimSpace(server->OAuthMetadata).empty()) {
    if (auto cached = oauthclient::DiscoveryFromJson(server->OAuthMetadata); cached && !cached->Scope.empty()) {
      d->Scope = cached->Scope;
    }
  }

  const std::string redirect = RedirectURI();
  std::string client_id;
  bool registered = false;
  model::Bytes sealed_secret;
  std::string document;
  // An empty document means that the service does not take metadata documents as client ids. The
  // configured address comes first, then the hosted one for a local installation, then this
  // server's own. The service fetches the document itself, so the address must be reachable from
  // there.
  if (d->ClientIDMetadataDocument) {
    if (!settings_.ClientMetadataURL.empty()) {
      document = settings_.ClientMetadataURL;
    } else if (settings_.Local) {
      document = settings_.HostedClientMetadataURL;
    } else {
      document = MCPDocumentURL(settings_.BaseURL);
    }
  }
  // A stored client id wins only when the service offers no registration endpoint. With an
  // endpoint, the document is preferred, and without a document a new client is registered on each
  // connect, even if an id is already stored. With no stored id, no document and no endpoint, the
  // connect cannot go on.
  if (!server->OAuthClientID.empty() && d->RegistrationEndpoint.empty()) {
    client_id = server->OAuthClientID;
  } else if (!document.empty()) {
    client_id = document;
  } else if (d->RegistrationEndpoint.empty()) {
    return Fail(oauthclient::ErrNoRegistration);
  } else {
    auto reg = oauth.Register(ctx, *d, redirect);
    if (!reg) return Fail(reg.error());
    client_id = reg->ClientID;
    registered = true;
    if (!reg->Scope.empty()) d->Scope = reg->Scope;
    if (!reg->ClientSecret.empty()) {
      auto sealed = keyring_.Seal(reg->ClientSecret);
      if (!sealed) return Fail(Errorf("seal client secret: {}", sealed.error()));
      sealed_secret = std::move(*sealed);
    }
  }
  // Runs only when neither the cache, discovery nor registration gave a scope. Supported scopes
  // "read" and "write" are joined as "read write", the space-separated form OAuth uses.
  if (d->Scope.empty()) {
    for (const auto& s : d->ScopesSupported) d->Scope += (d->Scope.empty() ? "" : " ") + s;
  }

  const std::string metadata = oauthclient::ToJson(*d).dump();
  // Finish reads the client id, secret and metadata back from the row, so they must be stored
  // before the user is sent to the service. An abandoned attempt leaves these writes in place.
  Result<> stored;
  if (registered) {
    stored = servers_.SetOAuthClient(ctx, workspace_id, server_id, client_id, sealed_secret, metadata);
  } else if (client_id == server->OAuthClientID) {
    stored = servers_.SetOAuthMetadata(ctx, workspace_id, server_id, metadata);
  } else {
    stored = servers_.SetOAuthClient(ctx, workspace_id, server_id, client_id, {}, metadata);
  }
  if (!stored) return Fail(stored.error());

  auto verifier = oauthclient::NewVerifier();
  if (!verifier) return Fail(verifier.error());
  // The nonce itself goes back to the caller for the browser, and only its hash enters the state.
  // CompleteConnect compares the two, so a state carried to another browser is refused.
  auto browser = NewBrowserNonce();
  if (!browser) return Fail(Errorf("seal connect state: {}", browser.error()));
  // The fields are filled by position and must follow the order in BrowserState. The verifier
  // travels inside the sealed state, so no pending attempt has to be stored between the two
  // requests.
  State state{{server_id, workspace_id, user_id, *verifier, clock_.Now() + kStateLife, crypto::Sha256Hex(*browser)}};
  auto sealed_state = SealState(state);
  if (!sealed_state) return Fail(Errorf("seal connect state: {}", sealed_state.error()));
  return MCPConnectStart{oauthclient::AuthorizeURL(*d, client_id, redirect, *sealed_state, *verifier), *browser};
}

Result<std::string> MCPConnections::SealState(const State& s) const {
  // Keep this key equal to the one OpenState passes, or states sealed here may not open there.
  return SealBrowserState(keyring_, s, "server_id");
}

Result<MCPConnections::State> MCPConnections::OpenState(std::string_view text) const {
  auto s = OpenBrowserState(keyring_, text, "server_id", "redirect address");
  if (!s) return Fail(s.error());
  // A state sealed at 12:00:00 is accepted up to and including 12:10:00, by the 600 seconds of
  // kStateLife.
  if (clock_.Now() > s->ExpiresAt) return Fail(base::Error("the connect attempt expired; start again"));
  return State{*s};
}

Result<MCPConnected> MCPConnections::CompleteConnect(const Context& ctx, std::string_view state_text,
                                                     std::string_view code, std::string_view browser_nonce) {
  auto state = OpenState(state_text);
  if (!state) return Fail(state.error());
  // The browser check comes before Spend, so a callback from the wrong browser does not use up the
  // attempt of the right one.
  if (!FromBrowser(*state, browser_nonce)) {
    return Fail(base::Error("the connect attempt was not started in this browser; start it again from the console"));
  }
  // Spent before the exchange, so a repeated callback stops here even while the first is still
  // running. The price is that a failed exchange cannot be retried with the same state; the user
  // has to start again.
  if (!spent_.Spend(*state, clock_.Now())) {
    return Fail(base::Error("this connect attempt has already been used; start it again from the console"));
  }

  // From here on the user is notified of success and failure alike; the refusals above return
  // without a notice.
  auto done = Finish(ctx, *state, code);
  base::Json payload = {{"id", state->SubjectID}, {"connected", done.has_value()}};
  if (done) {
    payload["name"] = done->Server.Name;
    payload["detail"] =
        done->Synced.Offered > 0 ? "Its tools are now available to grant." : "No tools were found yet; use Sync.";
  } else {
    // Only a reason given by the remote service is shown in the notice. Other errors become a
    // general sentence there, while the caller still gets the original error in done.
    auto remote = base::As<oauthclient::RemoteOAuthError>(done.error());
    payload["detail"] = remote && !remote->Reason.empty()
                            ? remote->Reason
                            : "The connection could not be completed. Start it again from the console.";
  }
  hub_.Notify(state->WorkspaceID, state->UserID,
              base::Json{{"type", "mcp_connection"}, {"payload", std::move(payload)}});
  return done;
}

// Reads the row afresh to get the client id and metadata that BeginConnect stored. The redirect
// address must equal the one sent then, because OAuth has the service compare them at the
// exchange.
Result<MCPConnected> MCPConnections::Finish(const Context& ctx, const State& state, std::string_view code) {
  auto server = servers_.GetByID(ctx, state.WorkspaceID, state.SubjectID);
  if (!server) return Fail(server.error());
  auto d = CachedDiscovery(*server);
  if (!d) return Fail(d.error());
  auto secret = OpenOptional(server->OAuthClientSecret, "client secret", server->ID);
  if (!secret) return Fail(secret.error());
  oauthclient::Client oauth(server->URL, net_);
  auto tokens = oauth.Exchange(ctx, *d, server->OAuthClientID, *secret, RedirectURI(), std::string(code),
                               state.Verifier, AuthMethod(*d));
  if (!tokens) return Fail(tokens.error());
  if (auto stored = StoreTokens(ctx, *server, *tokens); !stored) return Fail(stored.error());
  // This is the row as read before the tokens were stored, so its token fields are the earlier
  // ones. Sync loads the row again and therefore uses the new tokens.
  MCPConnected out{*server, {}};
  auto synced = Sync(ctx, state.WorkspaceID, state.SubjectID);
  if (synced) {
    out.Synced = *synced;
  } else {
    // The tokens are already stored, so a failed first sync does not undo the connect. It is
    // logged, and the user can sync again later.
    log_.Warn().Err(synced.error()).Int("mcp_server_id", server->ID).Msg("first sync after connect");
  }
  return out;
}

// The methods from here to RemoveServer hand their arguments to the stores and add no checks or
// logging of their own.
Result<model::MCPSettings> MCPConnections::ServedSettings(const Context& ctx, int64_t workspace_id) {
  return servers_.GetSettings(ctx, workspace_id);
}

Result<> MCPConnections::SaveServedSettings(const Context& ctx, model::MCPSettings& settings,
                                            const model::Actor& actor) {
  return servers_.PutSettings(ctx, settings, actor);
}

Result<std::vector<model::Tool>> MCPConnections::WorkspaceTools(const Context& ctx, int64_t workspace_id) {
  return tools_.List(ctx, workspace_id);
}

Result<std::vector<model::MCPServer>> MCPConnections::ServerList(const Context& ctx, int64_t workspace_id) {
  return servers_.List(ctx, workspace_id);
}

Result<model::MCPServer> MCPConnections::ServerByID(const Context& ctx, int64_t workspace_id, int64_t id) {
  return servers_.GetByID(ctx, workspace_id, id);
}

Result<std::vector<model::Tool>> MCPConnections::ServerTools(const Context& ctx, int64_t workspace_id, int64_t id) {
  return tools_.ListByMCPServer(ctx, workspace_id, id);
}

Result<> MCPConnections::AddServer(const Context& ctx, model::MCPServer& server, const model::Actor& actor) {
  return servers_.Create(ctx, server, actor);
}

Result<> MCPConnections::ChangeServer(const Context& ctx, model::MCPServer& server, const model::Actor& actor) {
  return servers_.Update(ctx, server, actor);
}

Result<> MCPConnections::RemoveServer(const Context& ctx, int64_t workspace_id, int64_t id) {
  return servers_.Delete(ctx, workspace_id, id);
}

// Clears only what the given row shows as present, so a stale row can leave a newer secret behind.
// It stops at the first failure, and what was cleared before that stays cleared. The client id is
// kept; the metadata is emptied together with the client secret.
Result<> MCPConnections::ForgetCredentials(const Context& ctx, const model::MCPServer& server) {
  if (server.HasAPIKey()) {
    if (auto r = servers_.ClearAPIKey(ctx, server.WorkspaceID, server.ID); !r) return r;
  }
  if (!server.OAuthClientSecret.empty()) {
    if (auto r = servers_.SetOAuthClient(ctx, server.WorkspaceID, server.ID, server.OAuthClientID, {}, ""); !r) {
      return r;
    }
  }
  // A refresh token alone can still obtain new access tokens, so it is reason enough to clear even
  // when the row does not count as connected.
  if (server.Connected() || !server.OAuthRefreshToken.empty()) {
    if (auto r = servers_.SetTokens(ctx, server.WorkspaceID, server.ID, {}, {}, std::nullopt); !r) return r;
  }
  return {};
}

Result<model::MCPSyncResult> MCPConnections::Sync(const Context& ctx, int64_t workspace_id, int64_t server_id) {
  auto server = servers_.GetByID(ctx, workspace_id, server_id);
  if (!server) return Fail(server.error());

  // The steps sit in a lambda so that each early return still reaches the one place below that
  // records the outcome. A server that cannot be loaded returns earlier and records nothing.
  auto run = [&]() -> Result<model::MCPSyncResult> {
    auto bearer = Bearer(ctx, *server);
    if (!bearer) return Fail(bearer.error());
    auto session = mcpclient::Session::Dial(ctx, server->URL, *bearer);
    if (!session) return Fail(session.error());
    auto remote = (*session)->ListTools(ctx);
    // Closed before the answer is examined, so the session ends after a failed listing too.
    CloseSession(**session, log_);
    if (!remote) return Fail(remote.error());

    model::MCPSyncResult counts;
    std::map<std::string, std::string> named;  // projected name -> remote name
    std::vector<model::Tool> rows;
    for (const auto& t : *remote) {
      auto name = ProjectedToolName(server->ToolPrefix, t.Name);
      std::optional<base::Error> refused;
      if (!name) {
        refused = name.error();
      } else if (auto taken = named.find(*name); taken != named.end()) {
        refused = Errorf("it would be named {}, which {} already is", base::Quote(*name), base::Quote(taken->second));
      }
      if (refused) {
        log_.Warn()
            .Err(*refused)
            .Str("tool", t.Name)
            .Int("mcp_server_id", server->ID)
            .Msg("a remote tool could not be given a name a model accepts");
        ++counts.Skipped;
        continue;
      }
      named.emplace(*name, t.Name);
      model::Tool row;
      row.WorkspaceID = workspace_id;
      row.Name = *name;
      row.Kind = "mcp";
      row.FriendlyName = t.Title.empty() ? t.Name : t.Title;
      row.Description = t.Description;
      row.InputSchema = t.InputSchema;
      row.Risk = std::string(kRisk);
      row.Status = "active";
      row.MCPServerID = server->ID;
      row.RemoteName = t.Name;
      row.DefinitionHash = t.DefinitionHash;
      rows.push_back(std::move(row));
    }
    auto applied = tools_.SyncMCPTools(ctx, workspace_id, server->ID, rows);
    if (!applied) return Fail(applied.error());
    // The store sees only the rows that passed, so the skipped count has to be added here. Of five
    // remote tools with one refused, four rows are handed over and Skipped is 1.
    applied->Skipped = counts.Skipped;
    return applied;
  };
  auto result = run();
  // An empty text records a successful sync. If this write fails, it is only logged, and the
  // caller still gets the result of the sync itself.
  std::string error = result ? "" : result.error().Message();
  if (auto r = servers_.SetSyncState(ctx, workspace_id, server_id, clock_.Now(), error); !r) {
    log_.Error().Err(r.error()).Int("mcp_server_id", server_id).Msg("record sync state");
  }
  return result;
}

// Drops the secrets that KeptMCPSecrets says may not follow a changed connection. The before row
// tells what was stored, the after row where to write. Returns true if something was cleared; a
// failure part way through leaves the earlier clears done.
Result<bool> MCPConnections::ForgetMovedSecrets(const Context& ctx, const model::MCPServer& before,
                                                const model::MCPServer& after, bool api_key_given,
                                                bool client_secret_given) {
  const MCPSecretsKept kept = KeptMCPSecrets(before, after, api_key_given, client_secret_given);
  bool forgot = false;
  if (!kept.APIKey && before.HasAPIKey()) {
    if (auto r = servers_.ClearAPIKey(ctx, after.WorkspaceID, after.ID); !r) return Fail(r.error());
    forgot = true;
  }
  if (!kept.ClientSecret && !before.OAuthClientSecret.empty()) {
    // SetOAuthClient writes the client id along with the secret, so it needs the new id; the one
    // from before would undo the change.
    if (auto r = servers_.SetOAuthClient(ctx, after.WorkspaceID, after.ID, after.OAuthClientID, {}, ""); !r) {
      return Fail(r.error());
    }
    forgot = true;
  }
  if (!kept.SignIn && (before.Connected() || !before.OAuthRefreshToken.empty())) {
    if (auto r = servers_.SetTokens(ctx, after.WorkspaceID, after.ID, {}, {}, std::nullopt); !r) return Fail(r.error());
    // The cached metadata names the endpoints of the old sign-in. With it emptied, CachedDiscovery
    // fails until the connection is made again, so no renewal goes to those endpoints.
    if (auto r = servers_.SetOAuthMetadata(ctx, after.WorkspaceID, after.ID, ""); !r) return Fail(r.error());
    forgot = true;
  }
  return forgot;
}

// The handler keeps a raw this, so it must not outlive the MCPConnections object. It loads the row
// on every call, so a switch-off, a new address or new credentials take effect at the next call.
// Only a failed load is returned as an error; the later problems become refusals with a short
// sentence, while the details go to the log.
tool::Handler MCPConnections::ToolHandler(int64_t server_id, std::string remote_name) {
  return [this, server_id, remote = std::move(remote_name)](const Context& ctx,
                                                            const tool::Call& call) -> Result<tool::Result> {
    auto server = servers_.GetByID(ctx, call.WorkspaceID, server_id);
    if (!server) return Fail(Errorf("load mcp connection: {}", server.error()));
    if (server->Status != "active") return Refused("this connection is switched off");
    auto bearer = Bearer(ctx, *server);
    if (!bearer) {
      log_.Error().Err(bearer.error()).Int("mcp_server_id", server_id).Msg("mcp bearer");
      return Refused("the service's credentials are not usable; an administrator has to reconnect it");
    }
    auto session = mcpclient::Session::Dial(ctx, server->URL, *bearer);
    if (!session) {
      log_.Warn().Err(session.error()).Int("mcp_server_id", server_id).Msg("mcp dial");
      return Refused("the service did not answer");
    }
    auto answer = (*session)->CallTool(ctx, remote, call.Args);
    CloseSession(**session, log_);
    if (!answer) {
      log_.Warn().Err(answer.error()).Int("mcp_server_id", server_id).Str("tool", remote).Msg("mcp call");
      // A client-side limit brings its own sentence, which tells more than the general one below.
      if (auto limit = base::As<mcpclient::Limit>(answer.error())) return Refused(limit->Sentence);
      return Refused("the service could not run this action");
    }
    // Here the call itself went through and the remote tool reported an error, so its own text is
    // passed on as the refusal.
    if (answer->IsError) return Refused(answer->Text);
    return Succeeded(answer->Text);
  };
}

}  // namespace kuv::app
