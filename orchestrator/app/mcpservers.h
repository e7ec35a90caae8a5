// Connections to outside MCP servers made usable: the bearer of every
// request (none, an API key, or an OAuth access token renewed shortly
// before it expires), the OAuth sign-in of a connection from discovery to
// the stored tokens, the sync of the server's tools into the workspace's
// tool list under the connection's prefix, and the handler that runs one
// of those tools for an agent.
//
// A sign-in is bound to the browser that began it: the state carries the
// hash of a nonce that the browser holds in a cookie, and the callback
// accepts each state once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/browserstate.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/keyring.h"
#include "logging/logging.h"
#include "model/config_records.h"
#include "netguard/guard.h"
#include "tool/tool.h"

namespace kuv::oauthclient {
struct ClientMetadata;
struct Tokens;
}  // namespace kuv::oauthclient
namespace kuv::store {
class MCPServerStore;
class ToolStore;
}  // namespace kuv::store

namespace kuv::app {

class Hub;

inline constexpr std::string_view kMCPCallbackPath = "/connect/mcp/callback";
inline constexpr std::string_view kMCPClientMetadataPath = "/connect/mcp/client-metadata.json";
// The cookie that ties a sign-in to the browser that began it.
inline constexpr std::string_view kMCPConnectCookie = "kuv_mcp_connect";

// The tool name of a remote tool under a prefix, or the rule's refusal.
base::Result<std::string> ProjectedToolName(std::string_view prefix, std::string_view remote);
// The server's own name of a projected tool.
std::string UnprefixedToolName(std::string_view prefix, std::string_view name);

// The addresses of the sign-in callback and of the client-metadata
// document under a base address.
std::string MCPCallbackURL(std::string_view base_url);
std::string MCPDocumentURL(std::string_view base_url);
// The client-metadata document this server publishes at that base address,
// under that client id.
oauthclient::ClientMetadata MCPClientMetadata(std::string_view base_url, std::string_view client_id);

// A sign-in begun: where to send the person, and the nonce their browser
// keeps in kMCPConnectCookie until the callback.
struct MCPConnectStart {
  std::string AuthorizeURL;
  std::string BrowserNonce;
};

// A completed sign-in.
struct MCPConnected {
  model::MCPServer Server;
  model::MCPSyncResult Synced;
};

class MCPConnections {
 public:
  struct Settings {
    std::string BaseURL;
    std::string ClientMetadataURL;  // the configured document address; empty: none
    bool Local = false;             // personal or development mode: no address outside reaches
    // Where a publicly hosted document lists the loopback callbacks, for
    // local installations; empty: such services get no document address.
    std::string HostedClientMetadataURL;
  };

  MCPConnections(store::MCPServerStore& servers, store::ToolStore& tools, const crypto::Keyring& keyring, Hub& hub,
                 logging::Logger log, Settings settings, netguard::Deps net = netguard::SystemDeps(),
                 const base::Clock& clock = base::SystemClock());

  std::string RedirectURI() const;
  // Empty for a connection without authentication.
  base::Result<std::string> Bearer(const base::Context& ctx, const model::MCPServer& server);
  base::Result<MCPConnectStart> BeginConnect(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                             int64_t server_id);
  // `browser_nonce`: what the browser's cookie holds (empty when none).
  // Once the state opens and belongs to this browser, the person who began
  // the sign-in is told the outcome over the hub.
  base::Result<MCPConnected> CompleteConnect(const base::Context& ctx, std::string_view state, std::string_view code,
                                             std::string_view browser_nonce);
  base::Result<model::MCPSyncResult> Sync(const base::Context& ctx, int64_t workspace_id, int64_t server_id);
  // After a connection changed from `before` to `after` (both stored):
  // forgets what it kept that a move to another address leaves behind
  // (KeptMCPSecrets), and whether it forgot anything.
  base::Result<bool> ForgetMovedSecrets(const base::Context& ctx, const model::MCPServer& before,
                                        const model::MCPServer& after, bool api_key_given, bool client_secret_given);
  // Runs the remote tool of the connection for each call.
  tool::Handler ToolHandler(int64_t server_id, std::string remote_name);

  // The workspace's settings of the MCP server this system serves
  // (store::ErrNotFound before they are first saved), and their change.
  base::Result<model::MCPSettings> ServedSettings(const base::Context& ctx, int64_t workspace_id);
  base::Result<> SaveServedSettings(const base::Context& ctx, model::MCPSettings& settings, const model::Actor& actor);
  // The workspace's tools and its connected servers.
  base::Result<std::vector<model::Tool>> WorkspaceTools(const base::Context& ctx, int64_t workspace_id);
  base::Result<std::vector<model::MCPServer>> ServerList(const base::Context& ctx, int64_t workspace_id);
  // One connection of the workspace, its tools, and the connection made,
  // changed and removed (the store's rules and errors).
  base::Result<model::MCPServer> ServerByID(const base::Context& ctx, int64_t workspace_id, int64_t id);
  base::Result<std::vector<model::Tool>> ServerTools(const base::Context& ctx, int64_t workspace_id, int64_t id);
  base::Result<> AddServer(const base::Context& ctx, model::MCPServer& server, const model::Actor& actor);
  base::Result<> ChangeServer(const base::Context& ctx, model::MCPServer& server, const model::Actor& actor);
  base::Result<> RemoveServer(const base::Context& ctx, int64_t workspace_id, int64_t id);
  // Forgets what the connection keeps to reach its service: its API key,
  // its OAuth client secret and its sign-in, each only when it holds one;
  // the error of the first step that fails.
  base::Result<> ForgetCredentials(const base::Context& ctx, const model::MCPServer& server);

  const Settings& Config() const { return settings_; }
  logging::Logger& Log() { return log_; }
  store::MCPServerStore& Servers() { return servers_; }
  store::ToolStore& Tools() { return tools_; }
  base::Result<std::string> Seal(std::string_view secret) const;

 private:
  struct State;
  base::Result<std::string> OAuthBearer(const base::Context& ctx, const model::MCPServer& server);
  base::Result<> StoreTokens(const base::Context& ctx, const model::MCPServer& server,
                             const oauthclient::Tokens& tokens);
  base::Result<std::string> OpenOptional(const model::Bytes& sealed, std::string_view what, int64_t id);
  base::Result<MCPConnected> Finish(const base::Context& ctx, const State& state, std::string_view code);
  base::Result<std::string> SealState(const State& state) const;
  base::Result<State> OpenState(std::string_view text) const;

  store::MCPServerStore& servers_;
  store::ToolStore& tools_;
  const crypto::Keyring& keyring_;
  Hub& hub_;
  logging::Logger log_;
  Settings settings_;
  netguard::Deps net_;
  const base::Clock& clock_;
  SpentStates spent_;
};

}  // namespace kuv::app
