// Custom tools that act at an outside service as a person: the person's
// sign-in (OAuth 2.0 authorization code with PKCE) begun, finished at the
// callback and forgotten, the grant kept sealed in the tool's stored
// settings, and the grant object a bound tool asks for its access token,
// renewed shortly before it expires or after the service refused it.
//
// Nothing of a sign-in under way is stored: the state that travels through
// the person's browser seals everything the callback needs. It is bound to
// that browser: the state carries the hash of a nonce that the browser
// holds in a cookie, and the callback accepts each state once.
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
#include "netguard/guard.h"
#include "tool/template.h"

namespace kuv::oauthclient {
struct Discovery;
}  // namespace kuv::oauthclient
namespace kuv::store {
class ToolStore;
class UserStore;
}  // namespace kuv::store

namespace kuv::app {

inline constexpr std::string_view kToolCallbackPath = "/connect/tool/callback";
// The cookie that ties a tool's sign-in to the browser that began it, and
// the path it is sent back to.
inline constexpr std::string_view kToolConnectCookie = "kuv_tool_connect";
inline constexpr std::string_view kToolConnectCookiePath = "/connect/";
inline constexpr auto kToolConnectLife = std::chrono::minutes(15);

// What the sealed state of a sign-in carries; SubjectID is the tool's id.
using ToolConnectState = BrowserState;

// A sign-in begun: where to send the person, and the nonce their browser
// keeps in kToolConnectCookie until the callback.
struct ToolConnectStart {
  std::string AuthorizeURL;
  std::string BrowserNonce;
};

// Whether a tool signs in and whether a grant is held.
struct ToolConnectionStatus {
  bool Needed = false;
  bool Held = false;
  std::string ByName;
  std::optional<base::Time> At;
};

// The sign-in offered for a new tool: its start, or why none could be
// made; both empty when the tool needs none or is connected.
struct ConnectionOffer {
  ToolConnectStart Start;
  std::string Reason;
};

class ToolSignIns : public std::enable_shared_from_this<ToolSignIns> {
 public:
  // Everything outlives the service. `base_url`: the server's public
  // address, which the callback hangs under.
  ToolSignIns(store::ToolStore& tools, store::UserStore& users, std::shared_ptr<const tool::TemplateRegistry> templates,
              const crypto::Keyring& keyring, logging::Logger log, std::string base_url,
              netguard::Deps net = netguard::SystemDeps(), const base::Clock& clock = base::SystemClock());

  std::string ToolRedirectURI() const;
  base::Result<ToolConnectStart> BeginToolConnect(const base::Context& ctx, int64_t workspace_id, int64_t tool_id,
                                                  int64_t user_id);
  // The state of a callback, when this installation sealed it and it has
  // not expired.
  base::Result<ToolConnectState> OpenToolState(std::string_view text) const;
  // Whether the state belongs to the browser that holds `browser_nonce`
  // (empty when it sent no cookie) and was not accepted before; marks it
  // accepted.
  bool Accept(const ToolConnectState& state, std::string_view browser_nonce);
  // Trades the code for tokens and stores the grant, naming the person who
  // began as the one who connected.
  base::Result<> CompleteToolConnect(const base::Context& ctx, std::string_view code, const ToolConnectState& state);
  base::Result<> DisconnectTool(const base::Context& ctx, int64_t workspace_id, int64_t tool_id);
  ToolConnectionStatus ToolConnection(const base::Context& ctx, int64_t workspace_id, int64_t tool_id);
  ConnectionOffer OfferConnectionFor(const base::Context& ctx, int64_t workspace_id, int64_t tool_id, int64_t user_id);

  // The grant a bound tool of that row uses, starting from the tokens read
  // at binding.
  std::shared_ptr<tool::Grant> GrantFor(int64_t workspace_id, int64_t tool_id, tool::Tokens tokens);

  // The access token to use after `refused` (empty: none was refused), from
  // the store or from a refresh; serialised per tool id in the process.
  base::Result<tool::Tokens> Renew(const base::Context& ctx, int64_t workspace_id, int64_t tool_id,
                                   std::string_view refused);
  // Whether a token expiring then is due for renewal now.
  bool NearlyOver(const std::optional<base::Time>& expires) const;

 private:
  struct SignInOf;
  base::Result<SignInOf> ToolSignIn(const base::Context& ctx, int64_t workspace_id, int64_t tool_id);
  base::Result<oauthclient::Discovery> DiscoveryFor(const base::Context& ctx, const tool::SignIn& s) const;
  base::Result<> WriteGrant(const base::Context& ctx, int64_t workspace_id, int64_t tool_id, std::string_view stored,
                            const tool::Tokens& tokens);
  base::Result<std::string> SealString(std::string_view text) const;
  base::Result<std::string> SealToolState(const ToolConnectState& state) const;

  store::ToolStore& tools_;
  store::UserStore& users_;
  std::shared_ptr<const tool::TemplateRegistry> templates_;
  const crypto::Keyring& keyring_;
  logging::Logger log_;
  std::string base_url_;
  netguard::Deps net_;
  const base::Clock& clock_;
  SpentStates spent_;
};

}  // namespace kuv::app
