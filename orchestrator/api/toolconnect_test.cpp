// The sign-in of a custom tool through the whole route tree: an HTTP API
// tool acting as a person, signed in at oidc-provider on loopback and
// calling a loopback API that takes only that server's tokens; and every
// page the public callback answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/api_test_util.h"
#include "app/customtools.h"
#include "app/turninputs.h"
#include "base/base64.h"
#include "base/timefmt.h"
#include "mcp_fixture.h"
#include "testing/peer.h"
#include "testing/result.h"

namespace kuv::api {
namespace {

using base::Json;

// The start of the redirect address registered at the authorization server. The test cuts it off
// again from the address the sign-in returns to.
constexpr std::string_view kBase = "https://kuv.example.com";
// One text for a state that is expired, sealed elsewhere, unreadable, used before or without its
// cookie. The page does not tell which it was.
constexpr std::string_view kNotOurs = "That sign-in took too long, or it was not started here.";

class ToolConnectAPITest : public testutil::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    if (SetUpEnded()) return;
    SetUpAdministrator(ws, other, admin, "acme", "other");
  }

  // A client of the authorization server that sends people back here.
  static nlohmann::json Register(const mcpfixture::Servers& servers, bool refresh) {
    // The redirect address has to match the one the sign-in is sent back to, or the authorization
    // server refuses it. `refresh` adds the grant type a client needs before it may use refresh
    // tokens.
    nlohmann::json body = {{"redirect_uris", {std::string(kBase) + "/connect/tool/callback"}},
                           {"grant_types", refresh ? nlohmann::json{"authorization_code", "refresh_token"}
                                                   : nlohmann::json{"authorization_code"}},
                           {"response_types", {"code"}},
                           {"token_endpoint_auth_method", "client_secret_basic"}};
    // A failed registration is recorded here, but an answer without JSON then throws in the parse
    // below and ends the test.
    auto r = mcpfixture::Fetch("POST", servers.Issuer() + "/reg", body.dump());
    EXPECT_EQ(r.Status, 201) << r.Body;
    return nlohmann::json::parse(r.Body);
  }

  // Fills the tool's settings with the client id and secret that Register got, so the two must
  // come from the same running servers.
  Json ToolBody(const mcpfixture::Servers& servers, const nlohmann::json& client) {
    return Json{{"template", "api"},
                {"variant", "oauth_authorization_code"},
                {"display_name", "Docs API"},
                {"settings",
                 {{"base_url", servers.MCPBase() + "/api"},
                  {"auth.client_id", client["client_id"].get<std::string>()},
                  {"auth.client_secret", client["client_secret"].get<std::string>()},
                  {"auth.authorize_url", servers.Issuer() + "/auth"},
                  {"auth.token_url", servers.Issuer() + "/token"},
                  {"auth.scope", "openid"}}}};
  }

  // Reads the configuration as it lies in the database, past the API, so sealed values show as
  // stored. Without a row it gives null, on which contains() is false; the recorded failure keeps
  // such a check from passing unseen.
  Json Stored(int64_t id) {
    auto row = st->Tools().GetByID(ctx, ws.ID, id);
    EXPECT_TRUE(row.has_value());
    return row ? Json::parse(row->Config) : Json();
  }

  // The tool's answer to one GET of its API, as a turn binds it.
  Json CallTool(int64_t id, const std::string& path) {
    // Goes from the stored row to Bind to Handle without an HTTP route, so the call works with
    // what the sign-in really left in the database.
    auto row = st->Tools().GetByID(ctx, ws.ID, id);
    EXPECT_TRUE(row.has_value());
    auto bound = a->Custom->Bind(*row, "session:1", {});
    EXPECT_TRUE(bound.has_value());
    if (!bound) return Json();
    // The arguments are JSON text and not an object, hence the dump().
    auto r = bound->Handle(ctx, tool::Call{.WorkspaceID = ws.ID,
                                           .UserID = admin.ID,
                                           .Name = row->Name,
                                           .Args = Json{{"method", "GET"}, {"path", path}}.dump()});
    EXPECT_TRUE(r.has_value());
    return r ? Json::parse(r->Content) : Json();
  }

  static std::string Cookie(const Answer& r) {
    std::string c(r.header[http::field::set_cookie]);
    // Keeps the name and value and drops the attributes, as a browser does when it sends a cookie
    // back: "kuv_tool_connect=abc; Path=/connect/" becomes "kuv_tool_connect=abc". Without a
    // semicolon the whole string stays.
    return c.substr(0, c.find(';'));
  }

  model::Workspace ws, other;
  model::User admin;
};

TEST_F(ToolConnectAPITest, AnAPIToolSignsInCallsAsThePersonAndDisconnects) {
  if (SetUpEnded()) return;
  // Asked before the servers are started, as the test needs programs that may not be installed.
  if (auto missing = mcpfixture::Missing(); !missing.empty()) KUV_PEER_MISSING() << missing;
  mcpfixture::Servers servers;
  ASSERT_TRUE(servers.Up());
  const auto client = Register(servers, true);

  // Creating the tool also begins the sign-in. The answer carries two halves of it, the link in
  // the body and the cookie in the header, and the callback wants both.
  auto made = Send(http::verb::post, "/v1/tools/custom", ToolBody(servers, client));
  ASSERT_EQ(made.status, http::status::created) << made.body;
  const Json created = made.Json();
  const int64_t id = created["id"];
  const std::string connect = created.value("connect_url", "");
  ASSERT_FALSE(connect.empty()) << made.body;
  EXPECT_FALSE(created.contains("connect_error"));
  // The link holds a hash of the verifier, not the verifier itself, so the link alone is not
  // enough to trade the code for a token.
  EXPECT_NE(connect.find("code_challenge_method=S256"), std::string::npos);
  const std::string set_cookie(made.header[http::field::set_cookie]);
  // 900 seconds are 15 minutes. SameSite=Lax still lets the cookie come along when the other site
  // sends the browser back with a plain GET, which Strict would stop; Path covers the callback.
  for (std::string_view part :
       {"kuv_tool_connect=", "Path=/connect/", "Max-Age=900", "HttpOnly", "SameSite=Lax", "Secure"}) {
    EXPECT_NE(set_cookie.find(part), std::string::npos) << part << " in " << set_cookie;
  }
  EXPECT_EQ(Send(http::verb::get, "/v1/tools/" + std::to_string(id)).Json()["connection"],
            Json::parse(R"({"connected":false})"));

  const std::string back = mcpfixture::Servers::SignIn(connect, std::string(kBase) + "/connect/tool/callback");
  ASSERT_FALSE(back.empty()) << connect;
  // What is left is the path with its query, the form that Call takes.
  const std::string path = back.substr(kBase.size());

  // Another browser holding the link, or one with another sign-in's
  // cookie, finishes nothing.
  for (const auto& headers :
       std::vector<std::map<std::string, std::string>>{{}, {{"Cookie", "kuv_tool_connect=someone-elses"}}}) {
    auto stranger = Call(http::verb::get, path, headers);
    EXPECT_EQ(stranger.status, http::status::bad_request);
    EXPECT_NE(stranger.body.find(kNotOurs), std::string::npos);
  }
  EXPECT_FALSE(Stored(id).contains("grant"));

  // A person without a name is named by their e-mail address.
  admin.Name = "";
  ASSERT_OK(st->Users().Update(ctx, admin, {}));
  auto page = Call(http::verb::get, path, {{"Cookie", Cookie(made)}});
  EXPECT_EQ(page.status, http::status::ok) << page.body;
  EXPECT_NE(page.body.find("Connected"), std::string::npos);
  EXPECT_NE(page.body.find("tool-connect"), std::string::npos);
  // The same link and the same cookie a second time: a state works once, even for the browser that
  // owns it.
  auto replayed = Call(http::verb::get, path, {{"Cookie", Cookie(made)}});
  EXPECT_EQ(replayed.status, http::status::bad_request);
  EXPECT_NE(replayed.body.find(kNotOurs), std::string::npos);

  // The "enc:" prefix marks a sealed value, so neither token lies in the database as plain text.
  const Json grant = Stored(id)["grant"];
  EXPECT_TRUE(grant["access_token"].get<std::string>().starts_with("enc:"));
  EXPECT_TRUE(grant["refresh_token"].get<std::string>().starts_with("enc:"));
  EXPECT_EQ(grant["connected_by_name"], "admin@example.com");
  EXPECT_EQ(grant["connected_by"], admin.ID);
  const Json shown = Send(http::verb::get, "/v1/tools/" + std::to_string(id)).Json()["connection"];
  EXPECT_EQ(shown["connected"], true);
  // Here connected_by is the name to show, while in the stored grant the same key holds the user's
  // id and the name has a key of its own.
  EXPECT_EQ(shown["connected_by"], "admin@example.com");
  EXPECT_TRUE(shown.contains("connected_at"));

  // The API takes only the authorization server's tokens.
  const Json called = CallTool(id, "/whoami");
  EXPECT_EQ(called["status"], 200) << called.dump();
  EXPECT_NE(called.dump().find("tester"), std::string::npos) << called.dump();

  // Taken before the disconnect, so that the old configuration without "grant" can be compared
  // whole with the new one.
  const Json before = Stored(id);
  auto gone = Send(http::verb::delete_, "/v1/tools/" + std::to_string(id) + "/connection");
  EXPECT_EQ(gone.status, http::status::no_content) << gone.body;
  Json after = Stored(id);
  EXPECT_FALSE(after.contains("grant"));
  Json kept = before;
  kept.erase("grant");
  EXPECT_EQ(after, kept) << "every other setting, sealed secrets included, stays as stored";
  EXPECT_EQ(Send(http::verb::get, "/v1/tools/" + std::to_string(id)).Json()["connection"],
            Json::parse(R"({"connected":false})"));
}

TEST_F(ToolConnectAPITest, EveryCallbackPageAndTheBeginRefusals) {
  if (SetUpEnded()) return;
  // Makes a state by hand in the form the callback reads: JSON, sealed with a keyring, then
  // base64url. The cases can so change the expiry, or the ring, one at a time.
  auto seal = [&](const crypto::Keyring& ring, base::Time expires, std::string browser) {
    nlohmann::json j = {{"tool_id", 1},
                        {"workspace_id", ws.ID},
                        {"user_id", admin.ID},
                        {"verifier", "v"},
                        {"expires_at", base::FormatRFC3339(expires)},
                        {"browser", std::move(browser)}};
    return base::Base64URLEncode(ring.Seal(j.dump()).value());
  };
  // A state sealed with this ring is well formed, but the application's own keyring cannot open
  // it.
  auto other_ring = crypto::ParseKeyring("1:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "1");
  ASSERT_OK(other_ring);
  const base::Time now = base::SystemClock().Now();
  // An empty `detail` means that just the main sentence is looked for.
  struct Case {
    std::string name, query;
    http::status status;
    std::string says, detail;
  };
  // A state lives 15 minutes, so one that expired a minute ago was begun 16 minutes ago, and one
  // with 14 minutes left was begun a minute ago. The "no cookie" state is good in all but the
  // browser, and the second case shows that an error wins over a code and state sent with it.
  const Case cases[] = {
      {"refused", "?error=access_denied", http::status::bad_request, "The service did not allow the sign-in.",
       "access_denied"},
      {"refused with a reason and a code", "?error=access_denied&error_description=No%20thanks&code=c&state=s",
       http::status::bad_request, "The service did not allow the sign-in.", "No thanks"},
      {"sixteen minutes old", "?code=c&state=" + seal(a->Keyring, now - std::chrono::minutes(1), "h"),
       http::status::bad_request, std::string(kNotOurs), ""},
      {"another installation's", "?code=c&state=" + seal(*other_ring, now + std::chrono::minutes(14), "h"),
       http::status::bad_request, std::string(kNotOurs), ""},
      {"not a state", "?code=c&state=%21%21", http::status::bad_request, std::string(kNotOurs), ""},
      {"no cookie", "?code=c&state=" + seal(a->Keyring, now + std::chrono::minutes(14), "h"), http::status::bad_request,
       std::string(kNotOurs), ""},
      {"a state without a code", "?state=s", http::status::bad_request, "Nothing to finish here", ""},
      {"nothing", "", http::status::bad_request, "Nothing to finish here", ""},
  };
  for (const auto& c : cases) {
    auto page = Call(http::verb::get, "/connect/tool/callback" + c.query);
    EXPECT_EQ(page.status, c.status) << c.name;
    EXPECT_NE(page.body.find(c.says), std::string::npos) << c.name << ": " << page.body;
    if (!c.detail.empty()) {
      EXPECT_NE(page.body.find(c.detail), std::string::npos) << c.name;
    }
    // Zero means the header starts with text/html, and a charset may follow.
    EXPECT_EQ(page.header[http::field::content_type].find("text/html"), 0U) << c.name;
  }

  // Puts a tool of the kind "builtin" into the workspace, one that has no sign-in to begin.
  model::Tool clock;
  clock.Name = "current_time";
  clock.Kind = "builtin";
  clock.FriendlyName = "Current time";
  clock.Risk = "read_only";
  ASSERT_OK(st->Tools().Sync(ctx, ws.ID, {clock}));
  auto tools = st->Tools().List(ctx, ws.ID);
  ASSERT_OK(tools);
  ASSERT_FALSE(tools->empty());
  const std::string built_in = std::to_string(tools->front().ID);
  auto refused = Send(http::verb::post, "/v1/tools/" + built_in + "/connection");
  // The caller gets just the general words of a server error, without the cause.
  EXPECT_EQ(refused.status, http::status::internal_server_error);
  EXPECT_EQ(refused.Json()["error"], "server_error");
  EXPECT_EQ(refused.Json()["error_description"], "temporary failure");
  // Beginning and ending a connection both answer 404 for an id that is not there.
  EXPECT_EQ(Send(http::verb::post, "/v1/tools/999999/connection").status, http::status::not_found);
  EXPECT_EQ(Send(http::verb::delete_, "/v1/tools/999999/connection").status, http::status::not_found);
}

}  // namespace
}  // namespace kuv::api
