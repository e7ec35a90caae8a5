/*
 * Works out how to sign in to a remote service with OAuth and carries out the client's side of it,
 * from discovery and registration to obtaining and refreshing tokens. Discover and
 * DiscoverEndpoints share Walk, which goes from a probe of the service to its resource metadata
 * and then to its authorization server's metadata. The resulting Discovery feeds Register,
 * AuthorizeURL, Exchange and Refresh; the verifier and redirect given to AuthorizeURL must be
 * given again to Exchange. Client requests leave through Send, which checks the address before
 * connecting. The hooks set up in the constructor share the addresses of the entered host, which
 * are exempt from the guard on the entered port.
 */
#include "oauthclient/oauthclient.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/excerpt.h"
#include "base/formescape.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "crypto/random.h"

namespace kuv::oauthclient {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;

// Register returns this sentinel itself, without a prefix, when the discovery has no registration
// endpoint. Its text is a complete instruction for the person setting up the connection.
const base::Error ErrNoRegistration = base::Error::Sentinel(
    "this service does not register clients itself; create the application on its side and enter the client id (and "
    "secret, if it issues one) on this connection");
// Send and Guarded put this in front of the cause, and Walk looks for it with base::Is to stop at
// once instead of trying the next address. An error for a blocked address that does not carry it
// would be treated as an ordinary miss.
const base::Error ErrUnreachableAddress =
    base::Error::Sentinel("the service pointed its sign-in at an address this server does not reach");

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(20);
// A probe uses nothing but one header of the answer, so it gets a smaller body limit than
// metadata, registration and token answers.
constexpr size_t kProbeLimit = 64 * 1024;
constexpr size_t kBodyLimit = 1024 * 1024;
constexpr size_t kExcerptBytes = 200;
// A complete JSON-RPC request, so that an MCP server handles the probe like a real first call and
// answers with its challenge if it wants a sign-in.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"KUV","version":"1"}}})";

// Form and query encoding with names in sorted order.
std::string EncodeForm(const std::map<std::string, std::vector<std::string>>& values) {
  // A name with several values is repeated: a with 1 and 2 becomes a=1&a=2. A name with an empty
  // list adds nothing, and the separator depends on what was written so far, so no stray ampersand
  // appears.
  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += base::FormEscape(name);
      out += '=';
      out += base::FormEscape(v);
    }
  }
  return out;
}

// Wraps each value in a list of one, so that both forms share the same escaping and order.
std::string EncodeForm(const std::map<std::string, std::string>& values) {
  std::map<std::string, std::vector<std::string>> lists;
  for (const auto& [k, v] : values) lists[k] = {v};
  return EncodeForm(lists);
}

std::string Excerpt(std::string_view s) { return base::Excerpt(s, kExcerptBytes); }

// Puts an "error" member of unknown shape into words. A text is taken as it is, an object gives
// its first non-empty message or description, and anything else becomes a shortened JSON dump:
// {"code":5,"message":"no"} gives no, and 42 gives 42.
std::string AsText(const nlohmann::json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    for (const char* key : {"message", "description"}) {
      auto it = v.find(key);
      if (it != v.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
  }
  return Excerpt(v.dump());
}

// The text member `key`: absent is empty, another type fails the decoding.
Result<std::string> TextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // An explicit null counts as absent, so a service may write null for a member it does not use.
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("json: {} is not a text", key));
  return it->get<std::string>();
}

// Follows the rules of TextOf for a list of texts. One element of another type fails the whole
// list; it is not skipped, so a caller never works with a partial list.
Result<std::vector<std::string>> ListOf(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(Errorf("json: {} is not a list", key));
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(Errorf("json: {} holds a value that is not a text", key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Decodes a metadata document. A known member of the wrong type fails the whole document, which
// makes Walk try its next candidate, while unknown members are ignored. Missing members stay empty
// here; Walk is the one that insists on the two endpoints.
Result<Discovery> DiscoveryFrom(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(base::Error("json: the document is not an object"));
  Discovery d;
  // Pairs a JSON name with a pointer to the field it fills, so one loop decodes and checks the
  // text members alike. A new text member needs a row here and a line in ToJson.
  struct TextField {
    const char* key;
    std::string Discovery::*field;
  };
  for (const TextField& f :
       {TextField{"issuer", &Discovery::Issuer}, TextField{"authorization_endpoint", &Discovery::AuthorizationEndpoint},
        TextField{"token_endpoint", &Discovery::TokenEndpoint},
        TextField{"registration_endpoint", &Discovery::RegistrationEndpoint}, TextField{"scope", &Discovery::Scope},
        TextField{"resource", &Discovery::Resource}}) {
    auto v = TextOf(j, f.key);
    if (!v) return Fail(v.error());
    d.*f.field = std::move(*v);
  }
  struct ListField {
    const char* key;
    std::vector<std::string> Discovery::*field;
  };
  for (const ListField& f : {ListField{"scopes_supported", &Discovery::ScopesSupported},
                             ListField{"token_endpoint_auth_methods_supported", &Discovery::TokenEndpointAuthMethods},
                             ListField{"code_challenge_methods_supported", &Discovery::CodeChallengeMethods}}) {
    auto v = ListOf(j, f.key);
    if (!v) return Fail(v.error());
    d.*f.field = std::move(*v);
  }
  // Stays at its default when absent or null; a text such as "true" is refused like any other
  // wrong type.
  if (auto it = j.find("client_id_metadata_document_supported"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(base::Error("json: client_id_metadata_document_supported is not a boolean"));
    d.ClientIDMetadataDocument = it->get<bool>();
  }
  return d;
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

struct Parsed {
  std::string Origin;  // scheme://host[:port]
  std::string Host;
  std::string Path;
};

std::optional<Parsed> Parse(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  Parsed p;
  p.Host = base::AsciiLower(u->host_address());
  p.Origin = fmt::format("{}://{}", u->scheme(), u->encoded_host_and_port());
  p.Path = std::string(u->encoded_path());
  return p;
}

// The failure of a request the guard stopped, at connection or at a
// redirect, as the sentence of an unreachable address.
base::Error Guarded(const base::Error& err) {
  // The guard's refusal is recognised by this text in the message alone. If the wording changes on
  // either side, a blocked redirect no longer counts as an unreachable address and Walk goes on
  // past it.
  if (err.Message().find("blocked: ") != std::string::npos) return Errorf("{}: {}", ErrUnreachableAddress, err);
  return err;
}

}  // namespace

std::string Discovery::RegistrationAuthMethod() const { return PrefersPublicClient() ? "none" : "client_secret_basic"; }

// True only when the service lists its methods and neither way of sending a secret is among them.
// An empty list gives false, since the metadata standard's default for a missing list is
// client_secret_basic; a list of just "none" gives true.
bool Discovery::PrefersPublicClient() const {
  return !TokenEndpointAuthMethods.empty() && !Contains(TokenEndpointAuthMethods, "client_secret_basic") &&
         !Contains(TokenEndpointAuthMethods, "client_secret_post");
}

Json ToJson(const Discovery& d) {
  Json j = Json::object();
  j["issuer"] = d.Issuer;
  j["authorization_endpoint"] = d.AuthorizationEndpoint;
  j["token_endpoint"] = d.TokenEndpoint;
  base::PutOmitEmpty(j, "registration_endpoint", d.RegistrationEndpoint);
  base::PutOmitEmpty(j, "scopes_supported", d.ScopesSupported);
  base::PutOmitEmpty(j, "scope", d.Scope);
  j["resource"] = d.Resource;
  base::PutOmitEmpty(j, "token_endpoint_auth_methods_supported", d.TokenEndpointAuthMethods);
  base::PutOmitEmpty(j, "code_challenge_methods_supported", d.CodeChallengeMethods);
  base::PutOmitEmpty(j, "client_id_metadata_document_supported", d.ClientIDMetadataDocument);
  return j;
}

// Reads back what ToJson writes, including scope and resource, under the same type rules as a
// document fetched from a service. Members that ToJson left out come back empty.
Result<Discovery> DiscoveryFromJson(std::string_view text) {
  auto j = base::ParseSortedJsonValue(text);
  if (j.is_discarded()) return Fail(base::Error("json: the text is not JSON"));
  return DiscoveryFrom(j);
}

Json ToJson(const ClientMetadata& m) {
  Json j = Json::object();
  j["client_id"] = m.ClientID;
  j["client_name"] = m.ClientName;
  base::PutOmitEmpty(j, "client_uri", m.ClientURI);
  j["redirect_uris"] = m.RedirectURIs;
  j["grant_types"] = m.GrantTypes;
  j["response_types"] = m.ResponseTypes;
  j["token_endpoint_auth_method"] = m.TokenEndpointAuthMethod;
  base::PutOmitEmpty(j, "scope", m.Scope);
  return j;
}

const std::vector<std::string>& LoopbackRedirects() {
  static const std::vector<std::string> redirects = [] {
    std::vector<std::string> out;
    for (int port = 8080; port <= 8119; ++port)
      out.push_back(fmt::format("http://127.0.0.1:{}{}", port, kCallbackPath));
    out.push_back(fmt::format("http://localhost:{}{}", 8080, kCallbackPath));
    return out;
  }();
  return redirects;
}

// Reads one parameter of a challenge. A hit counts only at the start or after a blank or comma,
// and only if an equals sign follows, so scope is not found in x_scope="a". A quoted value runs to
// the next quote and may hold blanks; a bare one ends at a comma or blank. Names are compared with
// case.
std::optional<std::string> AuthParam(std::string_view params, std::string_view name) {
  // Each rejected hit resumes the search one character further on, so a name that first appears as
  // part of a longer one is still found later.
  for (size_t at = params.find(name); at != std::string_view::npos; at = params.find(name, at + 1)) {
    if (at > 0 && params[at - 1] != ' ' && params[at - 1] != ',') continue;
    size_t i = at + name.size();
    if (i >= params.size()) continue;
    while (i < params.size() && params[i] == ' ') ++i;
    if (i >= params.size() || params[i] != '=') continue;
    ++i;
    while (i < params.size() && params[i] == ' ') ++i;
    if (i < params.size() && params[i] == '"') {
      size_t close = params.find('"', i + 1);
      // A quote that is never closed gives no value instead of the rest of the header.
      if (close == std::string_view::npos) continue;
      return std::string(params.substr(i + 1, close - i - 1));
    }
    size_t end = params.find_first_of(", ", i);
    if (end == std::string_view::npos) end = params.size();
    return std::string(params.substr(i, end - i));
  }
  return std::nullopt;
}

// Accepts the Bearer scheme in any letter case and needs a blank after it. Anything else gives an
// empty challenge, which sends Walk on to the well-known addresses. For example, bearer
// scope="mcp" gives no metadata address and the scope mcp.
Challenge ParseChallenge(std::string_view header) {
  std::string_view v = base::TrimSpace(header);
  size_t space = v.find(' ');
  if (space == std::string_view::npos || !base::EqualFoldAscii(v.substr(0, space), "bearer")) return {};
  std::string_view params = v.substr(space + 1);
  return {AuthParam(params, "resource_metadata").value_or(""), AuthParam(params, "scope").value_or("")};
}

std::vector<std::string> AuthServerMetadataURLs(std::string_view server) {
  std::string address(server);
  if (address.ends_with('/')) address.pop_back();
  auto parsed = Parse(address);
  if (parsed && !parsed->Path.empty() && parsed->Path != "/") {
    std::string path = parsed->Path;
    if (path.ends_with('/')) path.pop_back();
    return {parsed->Origin + "/.well-known/oauth-authorization-server" + path,
            parsed->Origin + "/.well-known/openid-configuration" + path, address + "/.well-known/openid-configuration",
            address + "/.well-known/oauth-authorization-server"};
  }
  return {address + "/.well-known/oauth-authorization-server", address + "/.well-known/openid-configuration"};
}

// Turns an answer into a sentence, using the most telling words it has: error_description, then
// error, then message, then the start of the body. Status 400 with {"error":"invalid_grant"} gives
// "the service answered 400: invalid_grant". A body that is not a JSON object goes straight to the
// excerpt.
std::string Refusal(int status, std::string_view body) {
  auto j = base::ParseSortedJsonValue(body);
  std::string words;
  if (j.is_object()) {
    auto text = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? std::string(base::TrimSpace(it->get<std::string>())) : std::string();
    };
    // Trimmed before the test for emptiness, so a description made of blanks does not hide the
    // error code.
    words = text("error_description");
    if (words.empty() && j.contains("error")) words = std::string(base::TrimSpace(AsText(j["error"])));
    if (words.empty()) words = text("message");
  }
  if (words.empty()) words = Excerpt(body);
  std::string reason = fmt::format("the service answered {}", status);
  if (status == 404) reason += ", which usually means the token address is wrong";
  if (!words.empty()) reason += ": " + words;
  return reason;
}

// 32 random bytes encode to 43 characters, the shortest verifier PKCE permits. The caller has to
// keep it until Exchange, since only its digest goes into the authorization address.
Result<std::string> NewVerifier() {
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return Fail(Errorf("mint verifier: {}", bytes.error()));
  return base::Base64URLEncode(*bytes);
}

std::string AuthorizeURL(const Discovery& d, std::string_view client_id, std::string_view redirect,
                         std::string_view state, std::string_view verifier, const Extra& extra) {
  // The extras are copied first and the protocol's parameters assigned over them, so an extra
  // cannot replace the state, redirect or challenge. An extra scope or resource survives only
  // where the discovery has none.
  Extra q = extra;
  std::string digest;
  // Back to raw bytes, because the challenge encodes the digest itself and not its hexadecimal
  // text.
  base::HexDecode(crypto::Sha256Hex(verifier), digest);
  q["response_type"] = {"code"};
  q["client_id"] = {std::string(client_id)};
  q["redirect_uri"] = {std::string(redirect)};
  q["state"] = {std::string(state)};
  q["code_challenge"] = {base::Base64URLEncode(digest)};
  q["code_challenge_method"] = {"S256"};
  if (!d.Scope.empty()) q["scope"] = {d.Scope};
  if (!d.Resource.empty()) q["resource"] = {d.Resource};
  const char* joint = d.AuthorizationEndpoint.find('?') == std::string::npos ? "?" : "&";
  return d.AuthorizationEndpoint + joint + EncodeForm(q);
}

// ---- Client ----------------------------------------------------------------

namespace {

// The addresses of the entered host, looked up once per client.
struct EnteredAddresses {
  // Guards ips, which the resolve hook extends while the reachability hook may be reading it from
  // another request.
  std::mutex mu;
  std::vector<netguard::Address> ips;

  bool Holds(const netguard::Address& ip) {
    std::lock_guard lock(mu);
    return std::find(ips.begin(), ips.end(), ip) != ips.end();
  }
};

}  // namespace

// Narrows the guard's exception to the entered host and port by wrapping two hooks of the
// dependencies. An address that does not parse leaves the host empty and the port 0.
Client::Client(std::string entered, netguard::Deps deps) : deps_(std::move(deps)) {
  uint16_t entered_port = 0;
  if (auto u = boost::urls::parse_uri(entered); u && u->has_authority()) {
    entered_host_ = base::AsciiLower(u->host_address());
    const std::string scheme = base::AsciiLower(u->scheme());
    entered_port = u->has_port() ? u->port_number() : (scheme == "https" ? 443 : 80);
  }
  // Shared ownership, because both hooks below capture the set and copies of them must see the
  // same addresses.
  auto addresses = std::make_shared<EnteredAddresses>();
  boost::system::error_code ec;
  std::string literal = entered_host_;
  // make_address takes an IPv6 address without brackets, so [::1] is reduced to ::1.
  if (literal.size() > 2 && literal.front() == '[') literal = literal.substr(1, literal.size() - 2);
  auto literal_ip = boost::asio::ip::make_address(literal, ec);
  // An entered IP address is known at once and does not depend on a lookup to be admitted.
  if (!ec) addresses->ips.push_back(literal_ip);
  // Copied before the member is replaced; the new hook calls this copy, and going through the
  // member would make it call itself.
  auto resolve = deps_.resolve;
  std::string host = entered_host_;
  // The entered host is looked up with the first check of a request; from
  // then on its addresses are reachable on the entered port, as the
  // connection to the service itself is. Every other address, another port
  // of the same host included, is held to the outside-address guard.
  deps_.resolve = [addresses, resolve, host](const Context& ctx, const std::string& name) {
    auto found = resolve(ctx, name);
    if (found && base::AsciiLower(name) == host) {
      std::lock_guard lock(addresses->mu);
      // Addresses are only added, each once, so one seen in an earlier lookup stays admitted when
      // a later lookup returns others.
      for (const auto& ip : *found) {
        if (std::find(addresses->ips.begin(), addresses->ips.end(), ip) == addresses->ips.end()) {
          addresses->ips.push_back(ip);
        }
      }
    }
    return found;
  };
  // The capture copies deps_ before the assignment takes effect, so outer still has the previous
  // rule and asking it does not lead back into this hook.
  deps_.reachable_on = [addresses, outer = deps_, entered_port](const netguard::Address& ip, uint16_t port) {
    return (port == entered_port && addresses->Holds(ip)) || outer.Reachable(ip, port);
  };
  // Has to come last, so that the HTTP client is given both wrapped hooks.
  http_ = netguard::SafeHTTPClient(kRequestLimit, deps_);
}

// Checks, sends and sorts failures for the other methods. An answer with an error status is still
// a success here; callers judge the status themselves. An address that cannot be parsed or fails
// the check is reported as unreachable, which ends a walk.
Result<netguard::Response> Client::Send(const Context& ctx, netguard::Request req, size_t limit) {
  auto parsed = Parse(req.URL);
  if (!parsed) return Fail(Errorf("{}: {}", ErrUnreachableAddress, base::Error("not a usable address")));
  // Looked up for every request on the entered host, so its addresses are
  // known before the connection is checked.
  netguard::SSRFResult check = netguard::CheckURL(ctx, req.URL, deps_);
  if (!check.OK) return Fail(Errorf("{}: {}", ErrUnreachableAddress, base::Error(check.Reason)));
  auto res = http_->Do(ctx, req, limit);
  if (!res) return Fail(Guarded(res.error()));
  return res;
}

// Asks the service for its challenge, by an MCP initialize call or a plain request. The status is
// not looked at, only the header. A failed request gives an empty challenge and no error, because
// Walk can still find the metadata at the well-known addresses.
Challenge Client::ProbeFor(const Context& ctx, const std::string& url, Probe probe) {
  netguard::Request req{.URL = url};
  if (probe == Probe::kMCP) {
    req.Method = "POST";
    req.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    req.Body = std::string(kInitialize);
  } else {
    req.Headers = {{"Accept", "application/json"}};
  }
  auto res = Send(ctx, req, kProbeLimit);
  if (!res) return {};
  return ParseChallenge(res->Header("WWW-Authenticate"));
}

// Accepts status 200 only, and the errors name the address because Walk passes on the last one.
// Any JSON value is returned, even a list or a number, so callers must check for an object.
Result<Json> Client::GetJSON(const Context& ctx, const std::string& url) {
  auto res = Send(ctx, netguard::Request{.URL = url}, kBodyLimit);
  if (!res) return Fail(res.error());
  if (res->Status != 200) return Fail(Errorf("{} answered {}", url, res->Status));
  auto j = base::ParseSortedJsonValue(res->Body);
  if (j.is_discarded()) return Fail(Errorf("{}: the answer is not JSON", url));
  return Json(j);
}

Result<Client::Walked> Client::Walk(const Context& ctx, const std::string& url, Probe probe) {
  auto parsed = Parse(url);
  if (!parsed) return Fail(Errorf("that address could not be read: {}", base::Error("not an absolute address")));
  Challenge challenge = ProbeFor(ctx, url, probe);

  // The service's own origin is the authorization server unless a resource document names another.
  std::string server = parsed->Origin;
  // Reads one resource document. True means it named a server, now held in server; false means it
  // was missing or unusable and the next address should be tried; an error ends the walk. Of
  // several servers, the first is taken.
  auto server_of = [&](const std::string& address) -> Result<bool> {
    auto doc = GetJSON(ctx, address);
    if (!doc) {
      if (base::Is(doc.error(), ErrUnreachableAddress)) return Fail(doc.error());
      return false;
    }
    auto list = doc->find("authorization_servers");
    if (!doc->is_object() || list == doc->end() || !list->is_array() || list->empty() || !(*list)[0].is_string()) {
      return false;
    }
    server = (*list)[0].get<std::string>();
    if (server.ends_with('/')) server.pop_back();
    return true;
  };
  bool settled = false;
  if (!challenge.MetadataURL.empty()) {
    auto got = server_of(challenge.MetadataURL);
    if (!got) return Fail(got.error());
    settled = *got;
  }
  // The address for this very path comes before the one for the whole host, since a host may serve
  // several resources with different servers.
  for (const std::string& address : {parsed->Origin + "/.well-known/oauth-protected-resource" + parsed->Path,
                                     parsed->Origin + "/.well-known/oauth-protected-resource"}) {
    if (settled) break;
    auto got = server_of(address);
    if (!got) return Fail(got.error());
    settled = *got;
  }

  Walked w;
  w.Found.Resource = url;
  std::optional<base::Error> last;
  bool read = false;
  for (const auto& candidate : AuthServerMetadataURLs(server)) {
    auto doc = GetJSON(ctx, candidate);
    if (doc) {
      auto d = DiscoveryFrom(nlohmann::json(*doc));
      if (d) {
        // The entered address replaces any resource the document states, so tokens are requested
        // for the service the person entered.
        d->Resource = url;
        w.Found = std::move(*d);
        w.MetadataURL = candidate;
        read = true;
        break;
      }
      last = d.error();
      continue;
    }
    if (base::Is(doc.error(), ErrUnreachableAddress)) return Fail(doc.error());
    last = doc.error();
  }
  if (!read) {
    return Fail(Errorf("the service does not publish authorization metadata: {}", last.value_or(base::Error("none"))));
  }
  // DiscoveryFrom lets missing endpoints pass as empty texts, so they are refused here, before
  // AuthorizeURL or TokenRequest would build on them.
  if (w.Found.AuthorizationEndpoint.empty() || w.Found.TokenEndpoint.empty()) {
    return Fail(base::Error("the service's authorization metadata names no endpoints"));
  }
  w.ChallengeScope = challenge.Scope;
  return w;
}

// Discovery for an MCP service. S256 must be listed expressly; metadata without the list is
// refused as well. The scope of the challenge is used only if the metadata has no scope of its
// own.
Result<Discovery> Client::Discover(const Context& ctx, const std::string& url) {
  auto w = Walk(ctx, url, Probe::kMCP);
  if (!w) return Fail(w.error());
  if (!Contains(w->Found.CodeChallengeMethods, "S256")) {
    return Fail(base::Error("the service does not support PKCE, which is required to connect safely"));
  }
  w->Found.Resource = url;
  if (w->Found.Scope.empty() && !w->ChallengeScope.empty()) w->Found.Scope = w->ChallengeScope;
  return std::move(w->Found);
}

Result<Discovery> Client::DiscoverEndpoints(const Context& ctx, const std::string& url) {
  auto w = Walk(ctx, url, Probe::kPlain);
  if (!w) return Fail(w.error());
  // With the resource empty, AuthorizeURL, Exchange and Refresh leave the parameter out. This path
  // also asks for no PKCE listing and ignores the challenge's scope.
  w->Found.Resource.clear();
  return std::move(w->Found);
}

Result<Registration> Client::Register(const Context& ctx, const Discovery& d, const std::string& redirect) {
  if (d.RegistrationEndpoint.empty()) return Fail(ErrNoRegistration);
  nlohmann::json body = {{"client_name", "KUV"},
                         {"redirect_uris", {redirect}},
                         {"grant_types", {"authorization_code", "refresh_token"}},
                         {"response_types", {"code"}},
                         {"token_endpoint_auth_method", d.RegistrationAuthMethod()}};
  netguard::Request req{.Method = "POST",
                        .URL = d.RegistrationEndpoint,
                        .Headers = {{"Content-Type", "application/json"}},
                        .Body = body.dump()};
  auto res = Send(ctx, req, kBodyLimit);
  if (!res) return Fail(Errorf("register with the service: {}", res.error()));
  // 201 is the registration standard's answer; 200 is accepted as well.
  if (res->Status != 200 && res->Status != 201) {
    return Fail(Errorf("the service refused registration ({})", res->Status));
  }
  auto j = base::ParseSortedJsonValue(res->Body);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Errorf("read registration answer: {}", base::Error("the answer is not a JSON object")));
  }
  Registration r;
  auto id = TextOf(j, "client_id");
  auto secret = TextOf(j, "client_secret");
  auto scope = TextOf(j, "scope");
  for (auto* v : {&id, &secret, &scope}) {
    if (!*v) return Fail(Errorf("read registration answer: {}", v->error()));
  }
  // Only the client id is indispensable. An empty secret is normal for a public client and makes
  // TokenRequest send none.
  if (id->empty()) return Fail(base::Error("the service issued no client id"));
  return Registration{*id, *secret, *scope};
}

// Trades the code for tokens. The redirect must be the text sent in the authorization address, and
// the verifier the one its challenge came from, or a conforming service refuses the code.
Result<Tokens> Client::Exchange(const Context& ctx, const Discovery& d, const std::string& client_id,
                                const std::string& secret, const std::string& redirect, const std::string& code,
                                const std::string& verifier, const std::string& method) {
  std::map<std::string, std::string> form = {{"grant_type", "authorization_code"},
                                             {"code", code},
                                             {"redirect_uri", redirect},
                                             {"client_id", client_id},
                                             {"code_verifier", verifier}};
  if (!d.Resource.empty()) form["resource"] = d.Resource;
  return TokenRequest(ctx, d, std::move(form), client_id, secret, method);
}

// Uses the same token request as Exchange. The service may answer without a new refresh token; the
// result then holds an empty one, and the caller has to go on using the token it passed in.
Result<Tokens> Client::Refresh(const Context& ctx, const Discovery& d, const std::string& client_id,
                               const std::string& secret, const std::string& refresh_token, const std::string& method) {
  std::map<std::string, std::string> form = {
      {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", client_id}};
  if (!d.Resource.empty()) form["resource"] = d.Resource;
  return TokenRequest(ctx, d, std::move(form), client_id, secret, method);
}

// Sends the secret in exactly one place: in the form for client_secret_post, otherwise in a Basic
// header, also when the method is empty or unknown. Without a secret neither is sent, and the
// client_id in the form alone identifies the client.
Result<Tokens> Client::TokenRequest(const Context& ctx, const Discovery& d, std::map<std::string, std::string> form,
                                    const std::string& client_id, const std::string& secret,
                                    const std::string& method) {
  if (method == "client_secret_post" && !secret.empty()) form["client_secret"] = secret;
  netguard::Request req{.Method = "POST",
                        .URL = d.TokenEndpoint,
                        .Headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                        .Body = EncodeForm(form)};
  if (!secret.empty() && method != "client_secret_post") {
    req.Headers.emplace_back("Authorization", "Basic " + base::Base64Encode(client_id + ":" + secret));
  }
  auto res = Send(ctx, req, kBodyLimit);
  if (!res) return Fail(Errorf("reach the service's token endpoint: {}", res.error()));
  // The RemoteOAuthError payload marks an answer the service gave, as opposed to a request that
  // never got through, which carries no such payload. It also covers 2xx answers whose body cannot
  // be used.
  auto refused = [&] {
    std::string reason = Refusal(res->Status, res->Body);
    return base::Error::WithPayload(fmt::format("the service refused the token request: {}", reason),
                                    RemoteOAuthError{reason});
  };
  if (res->Status < 200 || res->Status > 299) return Fail(refused());
  auto j = base::ParseSortedJsonValue(res->Body);
  if (j.is_discarded() || !j.is_object()) return Fail(refused());
  auto access = TextOf(j, "access_token");
  auto refresh = TextOf(j, "refresh_token");
  if (!access || !refresh || access->empty()) return Fail(refused());
  int64_t expires_in = 0;
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    // Only a JSON integer is taken: "3600" as a text or 3600.5 refuses the whole answer. Absent or
    // null leaves 0.
    if (!it->is_number_integer()) return Fail(refused());
    expires_in = it->get<int64_t>();
  }
  Tokens t{*access, *refresh, std::nullopt};
  // Counted from this server's clock once the answer has arrived, so 3600 means one hour from now.
  // Zero, negative or absent leaves the expiry unset, meaning unknown and not expired.
  if (expires_in > 0) t.ExpiresAt = base::SystemClock().Now() + std::chrono::seconds(expires_in);
  return t;
}

}  // namespace kuv::oauthclient
