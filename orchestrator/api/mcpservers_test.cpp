// The console's MCP connection routes and the public end of a sign-in,
// through the whole route tree, against the MCP SDK's server and
// oidc-provider on loopback.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "api/api_test_util.h"
#include "mcp_fixture.h"
#include "testing/httpserver.h"
#include "testing/peer.h"
#include "testing/result.h"

namespace kuv::api {
namespace {

using base::Json;

// Starts each test with an administrator and two workspaces. Send is used for the signed-in /v1
// routes and Call for the public ones.
class MCPServersAPITest : public testutil::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // The base set-up can end a test early, and a return there does not stop this function. Each
    // test body repeats the check for the same reason.
    if (SetUpEnded()) return;
    SetUpAdministrator(ws, other, admin, "acme", "other");
  }

  // Posts a connection and returns the parsed answer, whether it is the new record or an error
  // body. A wrong status is recorded without stopping the test, so a caller expecting a refusal
  // passes that status as want.
  Json Create(const Json& body, http::status want = http::status::created) {
    auto r = Send(http::verb::post, "/v1/mcp-servers", body);
    EXPECT_EQ(r.status, want) << r.body;
    return r.Json();
  }

  model::Workspace ws, other;
  model::User admin;
};

// One connection is followed from refused bodies through creation, edit and deletion, so the steps
// depend on their order: the empty list must be read first, and later steps use the id made
// midway.
TEST_F(MCPServersAPITest, FieldErrorsTogetherAndNoSecretInAnyAnswer) {
  if (SetUpEnded()) return;
  auto empty = Send(http::verb::get, "/v1/mcp-servers");
  // Comparing the dumped text pins the order of the keys and shows that no connections gives []
  // rather than null.
  EXPECT_EQ(empty.Json().dump(), R"({"servers":[],"callback_url":"https://kuv.example.com/connect/mcp/callback"})");

  struct Case {
    Json body;
    Json fields;
  };
  // The first four bodies each have one fault. The last has three and must get all three messages
  // in one answer.
  const Case cases[] = {
      {{{"name", "  "}, {"url", "https://x.example/mcp"}, {"auth_type", "none"}}, {{"name", "a name is required"}}},
      {{{"name", "!!!"}, {"url", "https://x.example/mcp"}, {"auth_type", "none"}},
       {{"name", "the name gave nothing to derive a tool prefix from"}}},
      {{{"name", "CRM"}, {"url", "ftp://x.example/mcp"}, {"auth_type", "none"}},
       {{"url", "the address must be http or https"}}},
      {{{"name", "CRM"}, {"url", "https://x.example/mcp"}, {"auth_type", "basic"}},
       {{"auth_type", "must be none, api_key or oauth"}}},
      {{{"name", ""}, {"url", "ftp://x.example/mcp"}, {"auth_type", "basic"}},
       {{"auth_type", "must be none, api_key or oauth"},
        {"name", "a name is required"},
        {"url", "the address must be http or https"}}},
  };
  for (const auto& c : cases) {
    // None of these is stored, so the name CRM Tools is still free below.
    Json got = Create(c.body, http::status::bad_request);
    EXPECT_EQ(got["error"], "invalid_request") << c.body.dump();
    EXPECT_EQ(got["fields"], c.fields) << c.body.dump();
  }

  // Blanks around the name and address must be trimmed, and the status sent must be ignored: the
  // record comes back active.
  Json made = Create({{"name", " CRM Tools "},
                      {"url", " https://crm.example.com/mcp "},
                      {"auth_type", "api_key"},
                      {"api_key", "k-1234567"},
                      {"oauth_client_secret", "s-1234567"},
                      {"status", "disabled"}});
  EXPECT_EQ(made["name"], "CRM Tools");
  EXPECT_EQ(made["status"], "active");
  EXPECT_EQ(made["tool_prefix"], "crm-tools");
  EXPECT_EQ(made["has_api_key"], true);
  EXPECT_EQ(made["has_oauth_client_secret"], true);
  EXPECT_EQ(made["connected"], false);
  EXPECT_TRUE(made["last_synced_at"].is_null());
  const std::string id = std::to_string(made["id"].get<int64_t>());
  // Differs from the stored name only in letter case, yet it is refused as taken.
  Create({{"name", "crm tools"}, {"url", "https://crm.example.com/mcp"}, {"auth_type", "none"}},
         http::status::conflict);

  // The key is left out of this edit and must survive it. The name changes while the prefix stays
  // crm-tools.
  auto changed = Send(
      http::verb::put, "/v1/mcp-servers/" + id,
      {{"name", "Renamed"}, {"url", "https://crm.example.com/mcp"}, {"auth_type", "api_key"}, {"status", "disabled"}});
  ASSERT_EQ(changed.status, http::status::ok) << changed.body;
  EXPECT_EQ(changed.Json()["has_api_key"], true);
  EXPECT_EQ(changed.Json()["tool_prefix"], "crm-tools");
  EXPECT_EQ(changed.Json()["status"], "disabled");
  // The status is checked in the handler and auth_type in the app's own check; both messages must
  // arrive together.
  auto bad_status =
      Send(http::verb::put, "/v1/mcp-servers/" + id,
           {{"name", "Renamed"}, {"url", "https://crm.example.com/mcp"}, {"auth_type", "x"}, {"status", "paused"}});
  EXPECT_EQ(bad_status.Json()["fields"],
            Json({{"auth_type", "must be none, api_key or oauth"}, {"status", "must be active or disabled"}}));

  auto listed = Send(http::verb::get, "/v1/mcp-servers");
  // Looks through the raw text of three answers, so a secret under any key would be found.
  for (const auto& secret : {"k-1234567", "s-1234567"}) {
    EXPECT_EQ(listed.body.find(secret), std::string::npos);
    EXPECT_EQ(made.dump().find(secret), std::string::npos);
    EXPECT_EQ(changed.body.find(secret), std::string::npos);
  }
  EXPECT_EQ(Send(http::verb::get, "/v1/mcp-servers/" + id + "/tools").Json(), Json::array());
  // Listing the tools of an unknown connection is not an error, while syncing one fails as a 502
  // below.
  EXPECT_EQ(Send(http::verb::get, "/v1/mcp-servers/999999/tools").Json(), Json::array());
  auto unknown_sync = Send(http::verb::post, "/v1/mcp-servers/999999/sync");
  EXPECT_EQ(unknown_sync.status, http::status::bad_gateway);
  EXPECT_EQ(unknown_sync.Json()["error"], "sync_failed");
  // This connection uses an API key, so there is no OAuth sign-in to begin.
  auto not_oauth = Send(http::verb::post, "/v1/mcp-servers/" + id + "/connect");
  EXPECT_EQ(not_oauth.status, http::status::bad_gateway);
  EXPECT_EQ(not_oauth.Json()["error"], "connect_failed");
  // A kept key is forgotten only on purpose.
  EXPECT_EQ(Send(http::verb::delete_, "/v1/mcp-servers/" + id + "/credentials").status, http::status::no_content);
  // Index 0 is this connection, the only one that was ever stored.
  auto forgotten = Send(http::verb::get, "/v1/mcp-servers").Json()["servers"][0];
  EXPECT_EQ(forgotten["has_api_key"], false);
  EXPECT_EQ(forgotten["has_oauth_client_secret"], false);
  EXPECT_EQ(Send(http::verb::delete_, "/v1/mcp-servers/" + id).status, http::status::no_content);
  // The second deletion finds nothing, which shows that the first one really removed the record.
  EXPECT_EQ(Send(http::verb::delete_, "/v1/mcp-servers/" + id).status, http::status::not_found);

  // Public: the document is not offered by a development installation.
  auto doc = Call(http::verb::get, "/connect/mcp/client-metadata.json");
  EXPECT_EQ(doc.status, http::status::not_found);
  EXPECT_EQ(doc.Json()["error"], "not_available");
}

// The edit route keeps what a connection stored for its address only
// while it stays there: moved to another host or port, each secret not
// entered again is forgotten, and its sign-in whatever is entered.
TEST_F(MCPServersAPITest, AnEditToAnotherAddressForgetsWhatWasKeptForTheOldOne) {
  if (SetUpEnded()) return;
  // The three flags say what must be left after the edit: the API key, the client secret and the
  // sign-in.
  struct Case {
    std::string name, url;
    Json entered;
    bool key, secret, connected;
  };
  // A new path on the same host and port keeps everything. Moving from the default https port to
  // 8443 counts as another address even though the host is the same: there the newly entered key
  // stays, while the old client secret and the sign-in go.
  const std::vector<Case> cases = {
      {"another path", "https://crm.example.com/v2/mcp", Json::object(), true, true, true},
      {"another host", "https://other.example.com/mcp", Json::object(), false, false, false},
      {"another port", "https://crm.example.com:8443/mcp", {{"api_key", "k-7654321"}}, true, false, false},
      {"a client secret entered",
       "https://other.example.com/mcp",
       {{"oauth_client_secret", "s-7654321"}},
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    Json made = Create({{"name", "CRM"},
                        {"url", "https://crm.example.com/mcp"},
                        {"auth_type", "oauth"},
                        {"api_key", "k-1234567"},
                        {"oauth_client_id", "client-1"},
                        {"oauth_client_secret", "s-1234567"}});
    const int64_t id = made["id"].get<int64_t>();
    // Tokens are written straight to the store, so the connection counts as signed in without a
    // browser. Otherwise "connected" would be false before the edit and the test would prove
    // nothing.
    ASSERT_OK(st->MCPServers().SetTokens(ctx, ws.ID, id, model::Bytes("sealed access"), model::Bytes("sealed refresh"),
                                         std::nullopt));
    Json edit = {
        {"name", "CRM"}, {"url", c.url}, {"auth_type", "oauth"}, {"oauth_client_id", "client-1"}, {"status", "active"}};
    // Adds only the secrets this case enters; the others stay absent from the body, as when a form
    // field is left blank.
    edit.update(c.entered);
    auto changed = Send(http::verb::put, "/v1/mcp-servers/" + std::to_string(id), edit);
    ASSERT_EQ(changed.status, http::status::ok) << c.name << ": " << changed.body;
    EXPECT_EQ(changed.Json()["has_api_key"], c.key) << c.name;
    EXPECT_EQ(changed.Json()["has_oauth_client_secret"], c.secret) << c.name;
    EXPECT_EQ(changed.Json()["connected"], c.connected) << c.name;
    // The answer shows only flags, so the record is read as well to see that the refresh token
    // itself is gone.
    auto stored = st->MCPServers().GetByID(ctx, ws.ID, id);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->OAuthRefreshToken.empty(), !c.connected) << c.name;
    // Frees the name CRM, which the next case uses again.
    EXPECT_EQ(Send(http::verb::delete_, "/v1/mcp-servers/" + std::to_string(id)).status, http::status::no_content);
  }
}

// Covers three ways to reach the callback with no sign-in to finish: no parameters, a refusal from
// the service, and a state that was never issued. Each gets a page with status 400.
TEST_F(MCPServersAPITest, CallbackPagesWithoutASignInUnderWay) {
  if (SetUpEnded()) return;
  auto nothing = Call(http::verb::get, "/connect/mcp/callback");
  EXPECT_EQ(nothing.status, http::status::bad_request);
  EXPECT_NE(nothing.body.find("Nothing to finish here"), std::string::npos);
  // No code and no description are given, so the refusal has to be noticed first and the bare
  // error value shown on the page.
  auto denied = Call(http::verb::get, "/connect/mcp/callback?error=access_denied&state=x");
  EXPECT_EQ(denied.status, http::status::bad_request);
  EXPECT_NE(denied.body.find("The service did not allow the connection."), std::string::npos);
  EXPECT_NE(denied.body.find("access_denied"), std::string::npos);
  auto forged = Call(http::verb::get, "/connect/mcp/callback?state=forged&code=c");
  EXPECT_EQ(forged.status, http::status::bad_request);
  EXPECT_NE(forged.body.find("The connection could not be completed. Start it again from the console."),
            std::string::npos);
}

// Runs the whole sign-in against real peers: begin, authorize in the browser's place, return to
// the callback, use the tools, then forget the credentials.
TEST_F(MCPServersAPITest, SignInThroughTheRoutesAndTheBrowser) {
  if (SetUpEnded()) return;
  if (auto missing = mcpfixture::Missing(); !missing.empty()) KUV_PEER_MISSING() << missing;
  mcpfixture::Servers servers;
  ASSERT_TRUE(servers.Up());
  Json made = Create({{"name", "Docs"}, {"url", servers.MCP("oauth")}, {"auth_type", "oauth"}});
  const std::string id = std::to_string(made["id"].get<int64_t>());

  auto begun = Send(http::verb::post, "/v1/mcp-servers/" + id + "/connect");
  ASSERT_EQ(begun.status, http::status::ok) << begun.body;
  const std::string authorize = begun.Json()["authorize_url"];
  // The authorize address must carry a PKCE challenge and name the resource the token is meant
  // for.
  EXPECT_NE(authorize.find("code_challenge_method=S256"), std::string::npos);
  EXPECT_NE(authorize.find("resource="), std::string::npos);
  std::string cookie(begun.header[http::field::set_cookie]);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/connect/mcp/callback"), std::string::npos);
  // Keeps only name=value, since a browser does not send the attributes back in its Cookie header.
  cookie = cookie.substr(0, cookie.find(';'));

  std::string back = mcpfixture::Servers::SignIn(authorize, "https://kuv.example.com/connect/mcp/callback");
  ASSERT_FALSE(back.empty());
  // Call takes a path, so the origin is cut off and the query with state and code remains.
  const std::string path = back.substr(std::string("https://kuv.example.com").size());

  // Tried before the real return on purpose. It must fail for lack of the nonce and must not use
  // up the sign-in, or the next call could not succeed.
  auto without_cookie = Call(http::verb::get, path);
  EXPECT_EQ(without_cookie.status, http::status::bad_request);
  auto page = Call(http::verb::get, path, {{"Cookie", cookie}});
  EXPECT_EQ(page.status, http::status::ok) << page.body;
  EXPECT_NE(page.body.find("Connected to Docs"), std::string::npos);
  EXPECT_NE(page.body.find("Its tools are now available to grant in the console."), std::string::npos);
  // The same state, code and cookie again: a sign-in can be completed only once.
  auto replayed = Call(http::verb::get, path, {{"Cookie", cookie}});
  EXPECT_EQ(replayed.status, http::status::bad_request);

  auto listed = Send(http::verb::get, "/v1/mcp-servers").Json()["servers"][0];
  EXPECT_EQ(listed["connected"], true);
  EXPECT_TRUE(listed.contains("oauth_client_id"));
  // No client secret was entered in this test, so this one came from registering with the service
  // during the sign-in.
  EXPECT_EQ(listed["has_oauth_client_secret"], true);
  auto tools = Send(http::verb::get, "/v1/mcp-servers/" + id + "/tools").Json();
  ASSERT_EQ(tools.size(), 6U);
  // The name is the prefix derived from "Docs", an underscore and the service's own tool name; it
  // comes first because the list is sorted.
  EXPECT_EQ(tools[0]["name"], "docs_args");
  EXPECT_EQ(tools[0]["kind"], "mcp");
  auto synced = Send(http::verb::post, "/v1/mcp-servers/" + id + "/sync");
  // Finishing the sign-in had already synced the tools, so a second sync is offered the same six
  // and changes nothing.
  EXPECT_EQ(synced.Json().dump(), R"({"offered":6,"added":0,"changed":0,"missing":0,"skipped":0})");

  // Forgetting the credentials ends the sign-in and drops the registered
  // secret; the service is not reached again until someone connects.
  EXPECT_EQ(Send(http::verb::delete_, "/v1/mcp-servers/" + id + "/credentials").status, http::status::no_content);
  auto forgot = Send(http::verb::get, "/v1/mcp-servers").Json()["servers"][0];
  EXPECT_EQ(forgot["connected"], false);
  EXPECT_EQ(forgot["has_oauth_client_secret"], false);
  EXPECT_EQ(Send(http::verb::post, "/v1/mcp-servers/" + id + "/sync").status, http::status::bad_gateway);
  EXPECT_EQ(Send(http::verb::delete_, "/v1/mcp-servers/999999/credentials").status, http::status::not_found);
}

TEST_F(MCPServersAPITest, AServiceThatRegistersNoClients) {
  if (SetUpEnded()) return;
  // Declared before the server because the handler captures it by reference. It is filled once the
  // port is known, before any request arrives.
  std::string issuer;
  testing::LoopbackServer service([&](const testing::HTTPRequest& req, testing::HTTPResponse& res) {
    res.set(boost::beast::http::field::content_type, "application/json");
    // The metadata names no registration endpoint, and every other path answers 404, so the client
    // has no way to register itself.
    if (req.target() == "/.well-known/oauth-authorization-server") {
      res.body() = Json{
          {"issuer", issuer},
          {"authorization_endpoint", issuer + "/authorize"},
          {"token_endpoint", issuer + "/token"},
          {"code_challenge_methods_supported",
           {"S256"}}}.dump();
      return;
    }
    res.result(boost::beast::http::status::not_found);
  });
  issuer = service.URL("");
  Json made = Create({{"name", "Manual"}, {"url", service.URL("/mcp")}, {"auth_type", "oauth"}});
  auto r = Send(http::verb::post, "/v1/mcp-servers/" + std::to_string(made["id"].get<int64_t>()) + "/connect");
  // A 400 and not the 502 of an unreachable service, because the remedy is to enter a client id on
  // the connection.
  EXPECT_EQ(r.status, http::status::bad_request);
  EXPECT_EQ(r.Json()["error"], "client_registration_required");
  EXPECT_EQ(r.Json()["error_description"],
            "this service does not register clients itself; create the application on its side and enter the client "
            "id (and secret, if it issues one) on this connection");
}

}  // namespace
}  // namespace kuv::api
