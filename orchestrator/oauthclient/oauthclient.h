// The server's OAuth 2.0 client toward outside services: where a service
// signs people in (protected-resource and authorization-server metadata),
// registering the server as a client where the service allows it, the
// sign-in address with PKCE and a resource indicator, and the trade of a
// code or a refresh token for tokens. It keeps no state: what it finds and
// receives goes back to the caller, which stores it.
//
// Every address a remote document names is fetched only when it is the
// host and port of the address the administrator entered, or is public;
// the check is made before the request and again at each connection and
// redirect, so a service cannot point the server at its own network.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "netguard/client.h"
#include "netguard/guard.h"

namespace kuv::oauthclient {

// An outside service's authorization metadata as this client reads it, and
// as callers cache it (ToJson, DiscoveryFromJson).
struct Discovery {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string RegistrationEndpoint;
  std::vector<std::string> ScopesSupported;
  std::string Scope;     // the scope to ask for
  std::string Resource;  // the resource indicator of every request; empty: none
  std::vector<std::string> TokenEndpointAuthMethods;
  std::vector<std::string> CodeChallengeMethods;
  bool ClientIDMetadataDocument = false;

  // "none" when the methods are listed and hold neither client secret
  // method; "client_secret_basic" otherwise.
  std::string RegistrationAuthMethod() const;
  bool PrefersPublicClient() const;
};

base::Json ToJson(const Discovery& d);
base::Result<Discovery> DiscoveryFromJson(std::string_view text);

struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;  // empty when the service issued none
  std::optional<base::Time> ExpiresAt;
};

// The payload of a token endpoint's refusal, found with base::As in the
// chain: the error's text is "the service refused the token request: " and
// the reason.
struct RemoteOAuthError {
  std::string Reason;
};

// Compared by identity.
extern const base::Error ErrNoRegistration;
// "the service pointed its sign-in at an address this server does not reach"
extern const base::Error ErrUnreachableAddress;

// The document with which the server describes itself to services that
// take a client-metadata address as client id.
struct ClientMetadata {
  std::string ClientID;
  std::string ClientName;
  std::string ClientURI;
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> GrantTypes;
  std::vector<std::string> ResponseTypes;
  std::string TokenEndpointAuthMethod;
  std::string Scope;
};
base::Json ToJson(const ClientMetadata& m);

inline constexpr std::string_view kCallbackPath = "/connect/mcp/callback";
// The loopback callback addresses: 127.0.0.1 on ports 8080 to 8119, then
// localhost on 8080.
const std::vector<std::string>& LoopbackRedirects();

// The metadata address and scope of a bearer challenge (WWW-Authenticate);
// both empty for another scheme.
struct Challenge {
  std::string MetadataURL;
  std::string Scope;
};
Challenge ParseChallenge(std::string_view header);
// One parameter of a challenge's parameter text; nothing when absent.
std::optional<std::string> AuthParam(std::string_view params, std::string_view name);
// Where an authorization server's metadata may be published, in the order
// tried.
std::vector<std::string> AuthServerMetadataURLs(std::string_view server);
// The reason of a refused token request, from its status and body.
std::string Refusal(int status, std::string_view body);

struct Registration {
  std::string ClientID;
  std::string ClientSecret;  // may be empty
  std::string Scope;         // may be empty
};

// A PKCE code verifier: 32 random bytes, unpadded URL-safe Base64.
base::Result<std::string> NewVerifier();

using Extra = std::map<std::string, std::vector<std::string>>;
// The address to send the person to; the flow's own parameters replace
// extra ones of the same name.
std::string AuthorizeURL(const Discovery& d, std::string_view client_id, std::string_view redirect,
                         std::string_view state, std::string_view verifier, const Extra& extra = {});

class Client {
 public:
  // `entered`: the address the administrator entered; its host may be
  // reached on its port whatever its addresses are. `deps`: the resolver
  // and the test of every other address and port.
  explicit Client(std::string entered, netguard::Deps deps = netguard::SystemDeps());

  // For an MCP server: Resource is `url` as given, S256 is required, a
  // challenge's scope is used when the metadata names none.
  base::Result<Discovery> Discover(const base::Context& ctx, const std::string& url);
  // For any other service: Resource empty, PKCE not required.
  base::Result<Discovery> DiscoverEndpoints(const base::Context& ctx, const std::string& url);
  base::Result<Registration> Register(const base::Context& ctx, const Discovery& d, const std::string& redirect);
  // `method`: "client_secret_post" or "client_secret_basic"; a secret is
  // sent only when non-empty.
  base::Result<Tokens> Exchange(const base::Context& ctx, const Discovery& d, const std::string& client_id,
                                const std::string& secret, const std::string& redirect, const std::string& code,
                                const std::string& verifier, const std::string& method);
  base::Result<Tokens> Refresh(const base::Context& ctx, const Discovery& d, const std::string& client_id,
                               const std::string& secret, const std::string& refresh_token, const std::string& method);

 private:
  struct Walked {
    Discovery Found;
    std::string MetadataURL;
    std::string ChallengeScope;
  };
  enum class Probe { kMCP, kPlain };
  base::Result<Walked> Walk(const base::Context& ctx, const std::string& url, Probe probe);
  Challenge ProbeFor(const base::Context& ctx, const std::string& url, Probe probe);
  base::Result<base::Json> GetJSON(const base::Context& ctx, const std::string& url);
  // The address checked as this client may reach it, then the exchange.
  base::Result<netguard::Response> Send(const base::Context& ctx, netguard::Request req, size_t limit);
  base::Result<Tokens> TokenRequest(const base::Context& ctx, const Discovery& d,
                                    std::map<std::string, std::string> form, const std::string& client_id,
                                    const std::string& secret, const std::string& method);

  std::string entered_host_;
  netguard::Deps deps_;
  std::shared_ptr<netguard::Client> http_;
};

}  // namespace kuv::oauthclient
