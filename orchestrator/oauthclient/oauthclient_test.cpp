// The OAuth client against a small metadata fixture of crafted answers and
// against oidc-provider as a real authorization server.
#include "oauthclient/oauthclient.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <boost/url/parse.hpp>

#include "base/base64.h"
#include "mcp_fixture.h"
#include "testing/httpserver.h"
#include "testing/peer.h"
#include "testing/result.h"

namespace kuv::oauthclient {
namespace {

namespace http = boost::beast::http;
// One root context serves the tests in this file; the function-local static is built at the first
// call and lives until the program ends, so references to it stay valid.
const base::Context& Background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Each row pairs a raw header with the two values expected from it. Together they hold the parser
// to a scheme name matched in any letter case, blanks allowed before and after it, values with or
// without quotes, and an unquoted value that ends at a comma or a blank.
TEST(ParseChallenge, BearerParametersOnly) {
  struct Case {
    const char* header;
    std::string metadata, scope;
  };
  const Case cases[] = {
      {R"(Bearer resource_metadata="https://r.example/.well-known/x", scope="read write")",
       "https://r.example/.well-known/x", "read write"},
      {"BEARER scope=files.read,error=\"invalid_token\"", "", "files.read"},
      {"  bearer   resource_metadata=https://r.example/m scope=a", "https://r.example/m", "a"},
      {R"(Basic realm="x", resource_metadata="https://r.example/m")", "", ""},
      {"Bearer", "", ""},
      {"", "", ""},
      // a name inside another name is not the parameter
      {R"(Bearer xscope="no", scope="yes")", "", "yes"},
      // an unclosed quote passes on to the next occurrence
      {R"(Bearer scope="open, scope=b)", "", "b"},
  };
  for (const auto& c : cases) {
    Challenge got = ParseChallenge(c.header);
    EXPECT_EQ(got.MetadataURL, c.metadata) << c.header;
    EXPECT_EQ(got.Scope, c.scope) << c.header;
  }
  // A name without an equals sign counts as absent, so the answer is nothing rather than an empty
  // string.
  EXPECT_EQ(AuthParam("scope", "scope"), std::nullopt);
  // Blanks around the equals sign are accepted, and the quotes are stripped while the blank inside
  // them stays.
  EXPECT_EQ(AuthParam("scope = \"x y\"", "scope"), "x y");
}

TEST(AuthServerMetadataURLs, PathInsertedFormsFirst) {
  // The trailing slash is dropped first, then /tenant/one goes behind the well-known name in two
  // addresses and in front of it in two more. The order matters, because discovery asks for them
  // one after another and stops at the first that answers.
  EXPECT_EQ(AuthServerMetadataURLs("https://as.example/tenant/one/"),
            (std::vector<std::string>{"https://as.example/.well-known/oauth-authorization-server/tenant/one",
                                      "https://as.example/.well-known/openid-configuration/tenant/one",
                                      "https://as.example/tenant/one/.well-known/openid-configuration",
                                      "https://as.example/tenant/one/.well-known/oauth-authorization-server"}));
  // With no path left after the slash is dropped, the inserted and the appended forms would be the
  // same address, so two remain instead of four. The port is part of the origin and must survive.
  EXPECT_EQ(AuthServerMetadataURLs("https://as.example:8443/"),
            (std::vector<std::string>{"https://as.example:8443/.well-known/oauth-authorization-server",
                                      "https://as.example:8443/.well-known/openid-configuration"}));
}

TEST(Refusal, TheServicesOwnWords) {
  // Runs of blanks and line breaks shrink to one space, so the page begins with the 24 characters
  // "<html> <body> Not Found ". The 300 x's make sure the text passes the limit of 200 before the
  // closing tags are reached.
  const std::string page = "<html>\n  <body>  Not   Found " + std::string(300, 'x') + "</body></html>";
  struct Case {
    int status;
    std::string body, want;
  };
  // The rows cover the places a reason is read from: error_description with its outer blanks
  // trimmed, message or description inside an error object, and a top-level message. An empty body
  // leaves the status alone. A body that is not JSON is quoted up to 200 characters, here 24 of
  // markup and 176 x's, and then an ellipsis; a 404 also gets the hint about the token address.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"  the code was used  "})",
       "the service answered 400: the code was used"},
      {400, R"({"error":{"message":"quota spent"}})", "the service answered 400: quota spent"},
      {401, R"({"error":{"description":"no such client"}})", "the service answered 401: no such client"},
      {403, R"({"message":"go away"})", "the service answered 403: go away"},
      {500, "", "the service answered 500"},
      {404, page,
       "the service answered 404, which usually means the token address is wrong: <html> <body> Not Found " +
           std::string(200 - std::string_view("<html> <body> Not Found ").size(), 'x') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.status, c.body), c.want) << c.body;
}

TEST(AuthorizeURL, FlowParametersWinAndExtraOnesStay) {
  Discovery d;
  d.AuthorizationEndpoint = "https://as.example/authorize?tenant=a";
  d.Scope = "read write";
  d.Resource = "https://mcp.example/mcp";
  // The extras state and client_id collide with the flow's own parameters and must lose; prompt
  // does not collide and carries two values that must both arrive.
  std::string url = AuthorizeURL(d, "client-1", "https://me.example/cb", "st", "verifier",
                                 {{"state", {"theirs"}}, {"client_id", {"x"}}, {"prompt", {"consent", "login"}}});
  auto u = boost::urls::parse_uri(url);
  ASSERT_TRUE(u);
  // A multimap keeps repeated names, so the counts below can tell a replaced parameter from one
  // that was merely added a second time.
  std::multimap<std::string, std::string> q;
  for (auto p : u->params()) q.emplace(p.key, p.value);
  // The endpoint already has a query, so the new parameters must follow with an ampersand; a
  // second question mark would spoil the tenant value.
  EXPECT_TRUE(url.starts_with("https://as.example/authorize?tenant=a&"));
  EXPECT_EQ(q.count("state"), 1U);
  EXPECT_EQ(q.find("state")->second, "st");
  EXPECT_EQ(q.find("client_id")->second, "client-1");
  EXPECT_EQ(q.count("prompt"), 2U);
  EXPECT_EQ(q.find("scope")->second, "read write");
  EXPECT_EQ(q.find("resource")->second, "https://mcp.example/mcp");
  EXPECT_EQ(q.find("code_challenge_method")->second, "S256");
  // RFC 7636 appendix B
  d.Scope.clear();
  d.Resource.clear();
  d.AuthorizationEndpoint = "https://as.example/authorize";
  // The verifier here has a published S256 challenge, so the next check pins the hash and the
  // unpadded URL-safe encoding to a fixed answer instead of to the client's own arithmetic.
  url = AuthorizeURL(d, "c", "r", "s", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_NE(url.find("code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"), std::string::npos) << url;
  // An empty scope or resource must be left out altogether, not sent as a parameter with no value.
  EXPECT_EQ(url.find("scope="), std::string::npos);
  EXPECT_EQ(url.find("resource="), std::string::npos);

  auto verifier = NewVerifier();
  ASSERT_OK(verifier);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 42.67, so 43 characters without
  // padding.
  EXPECT_EQ(verifier->size(), 43U);
}

// Crafted answers by path; every request is kept.
class Metadata {
 public:
  // What one path answers. Headers are added after the default JSON content type, so a
  // Content-Type given here replaces it.
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  Metadata()
      : server_([this](const testing::HTTPRequest& req, testing::HTTPResponse& res) {
          // The same mutex guards the answers and the record, so a test may call Set or Seen while
          // the server is handling a request.
          std::lock_guard lock(mu_);
          // Recorded before the answer is looked up, so requests that end in a 404 show up too;
          // the tests rely on this to see which addresses were tried in vain.
          seen_.push_back(req);
          auto path = std::string(req.target());
          auto q = path.find('?');
          // Answers are keyed by path alone, so the query is cut off for the lookup. The recorded
          // request keeps its full target.
          if (q != std::string::npos) path.resize(q);
          auto it = replies_.find(path);
          if (it == replies_.end()) {
            res.result(http::status::not_found);
            res.body() = "no";
            return;
          }
          res.result(it->second.status);
          res.set(http::field::content_type, "application/json");
          for (const auto& [k, v] : it->second.headers) res.set(k, v);
          res.body() = it->second.body;
        }) {}
  std::string URL(std::string_view path) const { return server_.URL(path); }
  void Set(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    // Setting a path again replaces its answer, which lets one test change the metadata between
    // two discoveries.
    replies_[path] = std::move(r);
  }
  std::vector<testing::HTTPRequest> Seen() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can read it without holding the mutex.
    return seen_;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : Seen()) out.emplace_back(r.target());
    return out;
  }
  // An authorization server at the origin with these extra members.
  void Server(base::Json extra) {
    base::Json doc = {{"issuer", URL("")},
                      {"authorization_endpoint", URL("/authorize")},
                      {"token_endpoint", URL("/token")},
                      {"code_challenge_methods_supported", {"S256"}}};
    // An argument of {} arrives as null, which update would reject with an exception, so it is
    // merged only when it is an object. Members given in it replace the defaults of the same name.
    if (extra.is_object()) doc.update(extra);
    Set("/.well-known/oauth-authorization-server", {200, doc.dump(), {}});
  }

 private:
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<testing::HTTPRequest> seen_;
  // Declared last on purpose of order: members are built from top to bottom and destroyed in
  // reverse, so the mutex, answers and record that the handler uses exist before the server does
  // and outlive it.
  testing::LoopbackServer server_;
};

TEST(Discover, ChallengeScopeAndMetadataAddress) {
  Metadata m;
  // The probe's 401 names the metadata address itself, so the well-known protected-resource
  // addresses need not be tried. /prm is a path the client could not have guessed.
  m.Set("/mcp", {401,
                 "{}",
                 {{"WWW-Authenticate",
                   fmt::format(R"(Bearer resource_metadata="{}", scope="files.read files.write")", m.URL("/prm"))}}});
  // The server's address ends in a slash, which must not show up in the metadata paths requested
  // below. The resource "x" differs from the address asked for and must not end up in the result.
  m.Set("/prm", {200, fmt::format(R"({{"resource":"x","authorization_servers":["{}/"]}})", m.URL("/as")), {}});
  // Two things must not disturb the result: a foreign resource member, since Resource is the
  // address passed to Discover, and "plain" listed next to S256.
  base::Json as = {{"issuer", m.URL("/as")},
                   {"authorization_endpoint", m.URL("/as/authorize")},
                   {"token_endpoint", m.URL("/as/token")},
                   {"resource", "https://elsewhere.example"},
                   {"code_challenge_methods_supported", {"plain", "S256"}}};
  // Published at the second candidate address, so the first one answers 404 and the walk has to go
  // on.
  m.Set("/.well-known/openid-configuration/as", {200, as.dump(), {}});

  Client c(m.URL("/mcp"));
  auto d = c.Discover(Background(), m.URL("/mcp"));
  ASSERT_OK(d);
  EXPECT_EQ(d->Resource, m.URL("/mcp"));
  EXPECT_EQ(d->Scope, "files.read files.write");
  EXPECT_EQ(d->TokenEndpoint, m.URL("/as/token"));
  // The exact sequence is part of the contract: probe, named metadata, then the candidates in
  // order, with nothing requested after the first hit.
  EXPECT_EQ(m.Paths(), (std::vector<std::string>{"/mcp", "/prm", "/.well-known/oauth-authorization-server/as",
                                                 "/.well-known/openid-configuration/as"}));
  auto probe = m.Seen()[0];
  // For an MCP server the probe is a real initialize call by POST, and it accepts both plain JSON
  // and an event stream.
  EXPECT_EQ(probe.method(), http::verb::post);
  EXPECT_EQ(probe[http::field::accept], "application/json, text/event-stream");
  EXPECT_NE(probe.body().find(R"("method":"initialize")"), std::string::npos);
  EXPECT_EQ(probe[http::field::user_agent], "KUV-http-client");

  // The metadata's own scope wins over the challenge's.
  as["scope"] = "mine";
  m.Set("/.well-known/openid-configuration/as", {200, as.dump(), {}});
  d = c.Discover(Background(), m.URL("/mcp"));
  ASSERT_OK(d);
  EXPECT_EQ(d->Scope, "mine");
}

TEST(Discover, WithoutChallengeTheWellKnownAddressesThenTheOrigin) {
  Metadata m;
  // A Basic challenge yields no metadata address, so the client has to fall back on the well-known
  // ones.
  m.Set("/api/v2", {401, "{}", {{"WWW-Authenticate", R"(Basic realm="x")"}}});
  // Lower-case "s256" does not count as S256: the method names are compared with their letter
  // case.
  m.Server({{"code_challenge_methods_supported", {"s256"}}, {"token_endpoint_auth_methods_supported", {"none"}}});
  Client c(m.URL("/api/v2"));
  auto d = c.Discover(Background(), m.URL("/api/v2"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "the service does not support PKCE, which is required to connect safely");
  // Both protected-resource addresses, with the path and without it, answer 404, so the service's
  // own origin is taken as the authorization server. Its first candidate answers, which makes four
  // requests.
  EXPECT_EQ(m.Paths(), (std::vector<std::string>{"/api/v2", "/.well-known/oauth-protected-resource/api/v2",
                                                 "/.well-known/oauth-protected-resource",
                                                 "/.well-known/oauth-authorization-server"}));
  // The same metadata is accepted here, because PKCE is not required of a service that is not an
  // MCP server.
  auto e = c.DiscoverEndpoints(Background(), m.URL("/api/v2"));
  ASSERT_OK(e);
  EXPECT_EQ(e->Resource, "");
  EXPECT_EQ(e->RegistrationAuthMethod(), "none");
  // Discover made requests 0 to 3, so index 4 is the probe of DiscoverEndpoints, a plain GET
  // instead of the initialize call.
  EXPECT_EQ(m.Seen()[4].method(), http::verb::get);

  // Nothing published at all.
  Metadata empty;
  Client none(empty.URL("/x"));
  auto missing = none.Discover(Background(), empty.URL("/x"));
  ASSERT_FALSE(missing);
  // The start of the text is fixed and the end carries the cause of the failure, here the 404 of
  // an address that was tried.
  EXPECT_TRUE(missing.error().Message().starts_with("the service does not publish authorization metadata: "))
      << missing.error().Message();
  EXPECT_TRUE(missing.error().Message().ends_with("answered 404")) << missing.error().Message();

  Metadata bare;
  // A document that is found but lacks the endpoints must give its own error, not the one for
  // missing metadata.
  bare.Set("/.well-known/openid-configuration", {200, R"({"issuer":"x"})", {}});
  Client partial(bare.URL("/x"));
  auto no_endpoints = partial.DiscoverEndpoints(Background(), bare.URL("/x"));
  ASSERT_FALSE(no_endpoints);
  EXPECT_EQ(no_endpoints.error().Message(), "the service's authorization metadata names no endpoints");
}

// A service cannot make the server fetch addresses of its own network: a
// metadata address on another host that is not public is refused before
// any request to it.
TEST(Discover, AddressesOffTheEnteredHostMustBePublic) {
  // One target for each kind of refusal: a link-local address, a private one, the IPv6 loopback,
  // and a scheme that is not HTTP.
  for (const std::string target : {"http://169.254.169.254/latest/meta-data", "http://10.0.0.7/prm",
                                   "http://[::1]:1/prm", "ftp://files.example/prm"}) {
    Metadata m;
    m.Set("/mcp", {401, "{}", {{"WWW-Authenticate", fmt::format(R"(Bearer resource_metadata="{}")", target)}}});
    // Usable metadata waits at the origin, so a client that skipped the refused address and fell
    // back would succeed. The check of the paths below shows that the refusal ends the walk
    // instead.
    m.Server({});
    Client c(m.URL("/mcp"));
    auto d = c.Discover(Background(), m.URL("/mcp"));
    EXPECT_FAILS_WITH(d, ErrUnreachableAddress);
    if (!d) {
      EXPECT_TRUE(
          d.error().Message().starts_with("the service pointed its sign-in at an address this server does not reach"));
    }
    // Just the probe was sent: the fixture is on loopback itself and is reached because it is the
    // entered address.
    EXPECT_EQ(m.Paths(), std::vector<std::string>{"/mcp"}) << target;
  }

  // Another port of the entered host is not the service's own: it is held
  // to the guard like any address, and passes only where the guard lets
  // loopback through.
  Metadata entered, other;
  // Both fixtures are on the loopback host but on different ports, so the challenge leads to an
  // address that shares the host with the entered one and not the port.
  entered.Set("/mcp",
              {401, "{}", {{"WWW-Authenticate", fmt::format(R"(Bearer resource_metadata="{}")", other.URL("/prm"))}}});
  other.Set("/prm", {200, fmt::format(R"({{"authorization_servers":["{}"]}})", other.URL("")), {}});
  other.Server({});
  Client c(entered.URL("/mcp"));
  EXPECT_FAILS_WITH(c.Discover(Background(), entered.URL("/mcp")), ErrUnreachableAddress);
  // The refusal has to come before any connection, so the other server has seen nothing.
  EXPECT_TRUE(other.Paths().empty());
  netguard::Deps loopback = netguard::SystemDeps();
  // Replaces the address test alone and keeps the system resolver. With loopback let through, the
  // same walk over the other port succeeds, which shows that the guard was what stopped it.
  loopback.reachable = [](const netguard::Address& ip) { return ip.is_loopback() || netguard::IsPublic(ip); };
  Client allowed(entered.URL("/mcp"), loopback);
  ASSERT_OK(allowed.Discover(Background(), entered.URL("/mcp")));

  // A redirect from the entered address to another of its host's ports
  // is refused too.
  Metadata hopping;
  // The metadata address is on the entered host and port and passes the first check; the redirect
  // it answers with has to be checked again.
  hopping.Set("/.well-known/oauth-authorization-server", {302, "", {{"Location", other.URL("/as")}}});
  Client hop(hopping.URL("/mcp"));
  EXPECT_FAILS_WITH(hop.DiscoverEndpoints(Background(), hopping.URL("/mcp")), ErrUnreachableAddress);

  // A redirect to an inner address is refused as well.
  Metadata redirecting;
  redirecting.Set("/.well-known/oauth-authorization-server",
                  {302, "", {{"Location", "http://169.254.169.254/latest"}}});
  Client through(redirecting.URL("/mcp"));
  EXPECT_FAILS_WITH(through.DiscoverEndpoints(Background(), redirecting.URL("/mcp")), ErrUnreachableAddress);
}

TEST(Register, AuthMethodAndAnswers) {
  struct Case {
    std::vector<std::string> methods;
    unsigned status;
    std::string answer;
    std::string want_method;
    std::string want_error;  // empty: success
    Registration want;
  };
  // A list without a client secret method registers a public client with "none". An empty list, or
  // one that holds client_secret_post next to "none", asks for client_secret_basic. Of the
  // answers, 200 and 201 are taken, while 202 is refused even though its body has a client id.
  const Case cases[] = {
      {{"private_key_jwt"}, 201, R"({"client_id":"c1"})", "none", "", {"c1", "", ""}},
      {{},
       200,
       R"({"client_id":"c2","client_secret":"s","scope":"mcp"})",
       "client_secret_basic",
       "",
       {"c2", "s", "mcp"}},
      {{"none", "client_secret_post"},
       202,
       R"({"client_id":"c3"})",
       "client_secret_basic",
       "the service refused registration (202)",
       {}},
      {{}, 201, R"({"client_secret":"s"})", "client_secret_basic", "the service issued no client id", {}},
      {{}, 201, "not json", "client_secret_basic", "read registration answer: ", {}},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Set("/register", {c.status, c.answer, {}});
    Discovery d;
    d.RegistrationEndpoint = m.URL("/register");
    d.TokenEndpointAuthMethods = c.methods;
    Client client(m.URL("/"));
    auto r = client.Register(Background(), d, "https://me.example/cb");
    // Parsing into nlohmann::json sorts the members by name, so the comparison of the whole text
    // below does not depend on the order in which the client wrote them.
    auto body = nlohmann::json::parse(m.Seen().at(0).body());
    EXPECT_EQ(body["token_endpoint_auth_method"], c.want_method);
    EXPECT_EQ(body.dump(), fmt::format(R"({{"client_name":"KUV","grant_types":["authorization_code","refresh_token"],)"
                                       R"("redirect_uris":["https://me.example/cb"],"response_types":["code"],)"
                                       R"("token_endpoint_auth_method":"{}"}})",
                                       c.want_method));
    if (c.want_error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r->ClientID, c.want.ClientID);
      EXPECT_EQ(r->ClientSecret, c.want.ClientSecret);
      EXPECT_EQ(r->Scope, c.want.Scope);
    } else {
      ASSERT_FALSE(r);
      // Compared by its start, because the text after "read registration answer: " comes from the
      // JSON parser.
      EXPECT_TRUE(r.error().Message().starts_with(c.want_error)) << r.error().Message();
    }
  }
  Client client("https://x.example");
  // An empty Discovery has no registration endpoint, which callers recognise by this error's
  // identity.
  EXPECT_FAILS_WITH(client.Register(Background(), Discovery{}, "r"), ErrNoRegistration);
}

TEST(TokenRequest, AnswersAndClientAuthentication) {
  struct Case {
    std::string method, secret;
    unsigned status;
    std::string answer;
    std::string want_reason;  // empty: tokens
    bool want_expiry = false;
    std::string want_refresh;
  };
  // The secret "p@ss:word" has characters that encoding would change. An expires_in of 0 means no
  // known expiry, not tokens that have already expired. A 200 without an access token, or with
  // expires_in as a string, counts as a refusal just like a 400.
  const Case cases[] = {
      {"client_secret_basic", "p@ss:word", 200, R"({"access_token":"a","refresh_token":"r","expires_in":60})", "", true,
       "r"},
      {"client_secret_post", "sec", 200, R"({"access_token":"a","expires_in":0})", "", false, ""},
      {"client_secret_basic", "", 200, R"({"access_token":"a"})", "", false, ""},
      {"client_secret_basic", "", 200, R"({"token_type":"bearer"})", "the service answered 200: ", false, ""},
      {"client_secret_basic", "", 200, R"({"access_token":"a","expires_in":"60"})", "the service answered 200: ", false,
       ""},
      {"client_secret_basic", "", 400, R"({"error":"invalid_grant","error_description":" code used "})",
       "the service answered 400: code used", false, ""},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Set("/token", {c.status, c.answer, {}});
    Discovery d;
    d.TokenEndpoint = m.URL("/token");
    d.Resource = "https://mcp.example/mcp";
    Client client(m.URL("/"));
    auto t = client.Refresh(Background(), d, "client 1", c.secret, "old", c.method);
    auto req = m.Seen().at(0);
    std::string form = req.body();
    EXPECT_EQ(req[http::field::content_type], "application/x-www-form-urlencoded");
    // A missing header reads as an empty string, so the comparisons with "" below mean that no
    // Authorization header was sent.
    std::string basic = std::string(req[http::field::authorization]);
    if (c.secret.empty()) {
      EXPECT_EQ(basic, "");
      EXPECT_EQ(form.find("client_secret"), std::string::npos);
    } else if (c.method == "client_secret_post") {
      EXPECT_EQ(basic, "");
      EXPECT_NE(form.find("client_secret=" + c.secret), std::string::npos) << form;
    } else {
      // Id and secret go into the header as they are, with the space, the @ and the second colon
      // unescaped before Base64.
      EXPECT_EQ(basic, "Basic " + base::Base64Encode("client 1:" + c.secret));
      EXPECT_EQ(form.find("client_secret"), std::string::npos);
    }
    // The client_secret_post row is left out because its form holds the secret as well.
    if (c.want_reason.empty() && c.method != "client_secret_post") {
      // The form is a map, so its fields come out sorted by name. The client id is in it even when
      // Basic authentication carries it too; a space becomes a plus, and the colon and slashes of
      // the resource are percent-encoded.
      EXPECT_EQ(form,
                "client_id=client+1&grant_type=refresh_token&refresh_token=old&resource=https%3A%2F%2Fmcp."
                "example%2Fmcp");
    }
    if (c.want_reason.empty()) {
      ASSERT_OK(t);
      EXPECT_EQ(t->AccessToken, "a");
      EXPECT_EQ(t->RefreshToken, c.want_refresh);
      EXPECT_EQ(t->ExpiresAt.has_value(), c.want_expiry);
    } else {
      ASSERT_FALSE(t);
      auto remote = base::As<RemoteOAuthError>(t.error());
      ASSERT_TRUE(remote) << t.error().Message();
      EXPECT_TRUE(remote->Reason.starts_with(c.want_reason)) << remote->Reason;
      EXPECT_EQ(t.error().Message(), "the service refused the token request: " + remote->Reason);
    }
  }
  Discovery d;
  // The same host and port as the entered address, so the guard lets it pass and the failure is
  // that of the connection, which has its own text.
  d.TokenEndpoint = "http://127.0.0.1:1/token";
  Client client("http://127.0.0.1:1/");
  auto t = client.Exchange(Background(), d, "c", "", "r", "code", "v", "client_secret_basic");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("reach the service's token endpoint: ")) << t.error().Message();
}

TEST(Discovery, CachedFormRoundTrips) {
  Discovery d;
  d.Issuer = "i";
  d.AuthorizationEndpoint = "a";
  d.TokenEndpoint = "t";
  d.Resource = "r";
  // Empty strings, empty lists and a false flag are left out of the cached form, and the members
  // keep a fixed order.
  EXPECT_EQ(ToJson(d).dump(), R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","resource":"r"})");
  d.ScopesSupported = {"mcp"};
  d.CodeChallengeMethods = {"S256"};
  d.ClientIDMetadataDocument = true;
  auto back = DiscoveryFromJson(ToJson(d).dump());
  ASSERT_OK(back);
  // Compared in JSON form, since Discovery defines no equality of its own.
  EXPECT_EQ(ToJson(*back), ToJson(d));
  // A member of the wrong type fails the whole reading instead of being taken as empty.
  EXPECT_FALSE(DiscoveryFromJson(R"({"issuer":5})"));
  // Ports 8080 to 8119 are 40 addresses, indexes 0 to 39, and localhost makes 41.
  EXPECT_EQ(LoopbackRedirects().size(), 41U);
  EXPECT_EQ(LoopbackRedirects().front(), "http://127.0.0.1:8080/connect/mcp/callback");
  EXPECT_EQ(LoopbackRedirects()[39], "http://127.0.0.1:8119/connect/mcp/callback");
  EXPECT_EQ(LoopbackRedirects().back(), "http://localhost:8080/connect/mcp/callback");
}

// The whole sign-in against oidc-provider: discovery from the MCP server's
// challenge, registration, the person's sign-in, the code and a renewal.
TEST(OIDCProvider, DiscoverRegisterSignInExchangeRefresh) {
  // Missing returns what the fixture lacks on this machine; an empty text means the test can run.
  if (auto missing = mcpfixture::Missing(); !missing.empty()) KUV_PEER_MISSING() << missing;
  mcpfixture::Servers servers;
  ASSERT_TRUE(servers.Up());
  const std::string resource = servers.MCP("oauth");
  Client c(resource);
  auto d = c.Discover(Background(), resource);
  ASSERT_OK(d);
  EXPECT_EQ(d->Issuer, servers.Issuer());
  EXPECT_EQ(d->Scope, "mcp");
  EXPECT_EQ(d->Resource, resource);
  EXPECT_FALSE(d->RegistrationEndpoint.empty());

  const std::string redirect = "http://127.0.0.1:9/connect/mcp/callback";
  auto reg = c.Register(Background(), *d, redirect);
  ASSERT_OK(reg);
  EXPECT_FALSE(reg->ClientSecret.empty());

  auto verifier = NewVerifier();
  ASSERT_OK(verifier);
  std::string back = mcpfixture::Servers::SignIn(AuthorizeURL(*d, reg->ClientID, redirect, "st8", *verifier), redirect);
  ASSERT_FALSE(back.empty());
  // parse_uri gives a view into the string, so u and the iterator found in it hold only until back
  // is assigned again.
  auto u = boost::urls::parse_uri(back);
  ASSERT_TRUE(u);
  auto code = u->params().find("code");
  ASSERT_NE(code, u->params().end()) << back;
  EXPECT_EQ((*u->params().find("state")).value, "st8");

  // The code is genuine and the verifier is not, so the 400 comes from the server's own PKCE
  // check.
  auto wrong = c.Exchange(Background(), *d, reg->ClientID, reg->ClientSecret, redirect, (*code).value, "not-it",
                          "client_secret_basic");
  ASSERT_FALSE(wrong);
  ASSERT_TRUE(base::As<RemoteOAuthError>(wrong.error()));
  EXPECT_TRUE(base::As<RemoteOAuthError>(wrong.error())->Reason.starts_with("the service answered 400: "));

  // The failed attempt spent the code; sign in again.
  back = mcpfixture::Servers::SignIn(AuthorizeURL(*d, reg->ClientID, redirect, "st9", *verifier), redirect);
  // The view and the code are both taken anew from the second address; the verifier is the same
  // for both sign-ins.
  u = boost::urls::parse_uri(back);
  ASSERT_TRUE(u);
  code = u->params().find("code");
  ASSERT_NE(code, u->params().end()) << back;
  auto tokens = c.Exchange(Background(), *d, reg->ClientID, reg->ClientSecret, redirect, (*code).value, *verifier,
                           "client_secret_basic");
  ASSERT_OK(tokens);
  EXPECT_FALSE(tokens->RefreshToken.empty());
  EXPECT_TRUE(tokens->ExpiresAt.has_value());

  // Uses client_secret_post where the exchange used client_secret_basic, so both ways of sending
  // the secret meet a real server.
  auto renewed =
      c.Refresh(Background(), *d, reg->ClientID, reg->ClientSecret, tokens->RefreshToken, "client_secret_post");
  ASSERT_OK(renewed);
  EXPECT_NE(renewed->AccessToken, tokens->AccessToken);
  // The provider's own count confirms that one renewal reached it.
  EXPECT_EQ(servers.Refreshes(), 1);
}

}  // namespace
}  // namespace kuv::oauthclient
