// The server's own MCP endpoint through the whole route tree on the test
// database: its description, the bearer and origin checks, sessions bound
// to whoever opened them and their ends, and the console's settings of
// which tools it exposes.
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/mcpserver/mcpserver.h"
#include "app/mcpsurface.h"
#include "app/seeding.h"
#include "oauth/service.h"
#include "testing/result.h"

namespace kuv::api {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Drives the endpoint over HTTP calls against the route tree, with tokens and settings written
// straight to the store where a test needs them. SetUp prepares two workspaces, one administrator,
// one OAuth client and a token for the first workspace; Token adds further callers. Open must come
// before Listed or a tool call, since its session id goes into the requests that follow. RPC
// builds each message and numbers it from the fixture's counter. The idle test mounts a second
// surface on its own router, so that it can move the clock and use small limits.
class MCPEndpointTest : public testutil::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // A gtest assertion or skip returns only from the function it stands in, so the base SetUp can
    // stop early while this one would run on. The tests repeat the check for the same reason.
    if (SetUpEnded()) return;
    model::Workspace second;
    SetUpAdministrator(ws, second, admin, "acme", "beta", true);
    other_ws = second;
    // Both workspaces get their tools, so a refusal in the second one cannot be put down to an
    // empty tool table.
    ASSERT_OK(a->Seeds->SyncTools(ctx, ws.ID));
    ASSERT_OK(a->Seeds->SyncTools(ctx, other_ws.ID));
    client.ClientID = "kuv_ci_desktop";
    client.ClientType = "public";
    client.Name = "Desktop";
    client.RedirectURIs = {"http://127.0.0.1:7777/cb"};
    client.GrantTypes = {"authorization_code"};
    client.Scopes = {"mcp"};
    client.Status = "active";
    // The client is created before the first token, because Token copies client.ID into the row.
    ASSERT_OK(st->OAuth().CreateClient(ctx, client, {}));
    token = Token("tok-admin", admin.ID, ws.ID);
  }

  // Puts a token in the store without the authorization flow: the row holds only the hash, and the
  // plain text is returned for use as the bearer. All these tokens belong to the same client, so
  // callers differ only in person and workspace. Expiry is an hour ahead on the real clock.
  std::string Token(const std::string& plain, int64_t user, int64_t workspace) {
    model::OAuthAccessToken row;
    row.TokenHash = oauth::HashToken(plain);
    row.ClientPK = client.ID;
    row.UserID = user;
    row.WorkspaceID = workspace;
    row.Scopes = {"mcp"};
    row.Audience = "mcp";
    row.ExpiresAt = base::Time::clock::now() + 1h;
    EXPECT_OK(st->OAuth().InsertAccessToken(ctx, row));
    return plain;
  }

  // Sends one JSON-RPC message to the given router. An empty bearer or session leaves its header
  // out altogether, which is how the tests ask without one.
  Answer RPC(const Router& r, const std::string& bearer, const std::string& session, const std::string& method,
             Json params = Json::object(), bool notification = false) {
    Json msg{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    // A message without an id is a notification in JSON-RPC, so the counter moves only for
    // requests that expect an answer; the first one sent has id 1.
    if (!notification) msg["id"] = ++id;
    std::map<std::string, std::string> h = {{"Content-Type", "application/json"},
                                            {"Accept", "application/json, text/event-stream"}};
    if (!bearer.empty()) h["Authorization"] = "Bearer " + bearer;
    if (!session.empty()) h["Mcp-Session-Id"] = session;
    return Call(r, http::verb::post, "/mcp", h, msg.dump());
  }
  Answer RPC(const std::string& bearer, const std::string& session, const std::string& method,
             Json params = Json::object()) {
    return RPC(*router, bearer, session, method, std::move(params));
  }

  // A session opened for the bearer: its id.
  std::string Open(const Router& r, const std::string& bearer) {
    // Goes through the whole handshake: initialize is sent without a session, its answer names one
    // in a header, and the initialized notification is then sent under that name and must be
    // answered 202.
    auto init = RPC(r, bearer, "", "initialize",
                    Json{{"protocolVersion", "2025-06-18"},
                         {"capabilities", Json::object()},
                         {"clientInfo", Json{{"name", "t"}, {"version", "1"}}}});
    EXPECT_EQ(init.status, http::status::ok) << init.body;
    // Copied into a string of its own because the answer that holds the header ends with this
    // function.
    std::string session(init.header["Mcp-Session-Id"]);
    EXPECT_FALSE(session.empty());
    EXPECT_EQ(RPC(r, bearer, session, "notifications/initialized", Json::object(), true).status,
              http::status::accepted);
    return session;
  }
  std::string Open(const std::string& bearer) { return Open(*router, bearer); }

  std::vector<std::string> Listed(const std::string& bearer, const std::string& session) {
    auto list = RPC(bearer, session, "tools/list");
    EXPECT_EQ(list.status, http::status::ok) << list.body;
    std::vector<std::string> names;
    // Kept as a named value so the loop does not walk through part of a temporary.
    const Json tools = list.Json()["result"]["tools"];
    for (const auto& t : tools) names.push_back(t["name"].get<std::string>());
    return names;
  }

  model::Workspace ws, other_ws;
  model::User admin;
  model::OAuthClient client;
  std::string token;
  // Counts on across sessions and routers within a test; gtest builds a new fixture for each test,
  // so it starts again from 0.
  int64_t id = 0;
};

TEST_F(MCPEndpointTest, DiscoveryNeedsNoTokenAndNamesTheBaseAddressOnce) {
  if (SetUpEnded()) return;
  // The fixture's base address ends in "//".
  auto r = Call(http::verb::get, "/mcp/.well-known/mcp");
  ASSERT_EQ(r.status, http::status::ok) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["name"], "kuv");
  EXPECT_EQ(j["transport"], "streamable-http");
  EXPECT_EQ(j["endpoint"], "/mcp");
  EXPECT_EQ(j["capabilities"], Json::array({"tools"}));
  EXPECT_EQ(j["authentication"]["authorization_servers"], Json::array({"https://kuv.example.com"}));
  // Joining the base address and the path as they stand would give three slashes here, so the
  // expected value shows that the trailing ones are dropped.
  EXPECT_EQ(j["authentication"]["resource_metadata"], "https://kuv.example.com/.well-known/oauth-protected-resource");
  EXPECT_EQ(j["authentication"]["required_scope"], "mcp");
}

// Sends the same initialize under different headers, so the status depends on the headers alone:
// 200 means through, 401 a refused token, 403 a refused origin.
TEST_F(MCPEndpointTest, OnlyABearerTokenOfTheSurfaceGetsThroughAndForeignPagesNever) {
  if (SetUpEnded()) return;
  const std::string challenge =
      "Bearer resource_metadata=\"https://kuv.example.com/.well-known/oauth-protected-resource\"";
  // The foreign page without a token expects 403 and not 401, which fixes the order of the checks:
  // origin first, token second. The lower-case case also has two blanks before the token and one
  // after it, and must still pass. The console's own session token is valid elsewhere but not
  // here.
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    http::status want;
  } cases[] = {
      {"no Authorization", {}, http::status::unauthorized},
      {"Bearer alone", {{"Authorization", "Bearer"}}, http::status::unauthorized},
      {"Bearer and a blank", {{"Authorization", "Bearer   "}}, http::status::unauthorized},
      {"basic", {{"Authorization", "Basic YWRhOnB3"}}, http::status::unauthorized},
      {"unknown token", {{"Authorization", "Bearer tok-nobody"}}, http::status::unauthorized},
      {"a console session token", {{"Authorization", "Bearer " + admin_token}}, http::status::unauthorized},
      {"lower-case scheme", {{"Authorization", "bearer  " + token + " "}}, http::status::ok},
      {"a foreign page without a token", {{"Origin", "http://evil.example"}}, http::status::forbidden},
      {"a foreign page with a token",
       {{"Origin", "http://evil.example"}, {"Authorization", "Bearer " + token}},
       http::status::forbidden},
      {"the server's own page",
       {{"Origin", "https://kuv.example.com"}, {"Authorization", "Bearer " + token}},
       http::status::ok},
  };
  const std::string init =
      Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", Json::object()}}.dump();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop takes the cases by reference because it adds this header to each of them.
    c.headers["Content-Type"] = "application/json";
    auto r = Call(http::verb::post, "/mcp", c.headers, init);
    EXPECT_EQ(r.status, c.want) << r.body;
    // Each refused token gets the same challenge and text, so the answer does not tell an absent
    // token from an unknown one or one of another kind.
    if (c.want == http::status::unauthorized) {
      EXPECT_EQ(r.header[http::field::www_authenticate], challenge);
      EXPECT_EQ(r.Json()["error"], "invalid_token");
      EXPECT_EQ(r.Json()["error_description"], app::kMCPTokenRefused);
    }
    if (c.want == http::status::forbidden) {
      EXPECT_EQ(r.Json()["error"], "forbidden");
      EXPECT_EQ(r.Json()["error_description"], "this origin may not use this endpoint");
    }
  }
  // Without a session nothing but initialize is answered, and no stream
  // is kept open.
  EXPECT_EQ(RPC(token, "", "tools/list").status, http::status::bad_request);
  // An absent session header is a malformed request, 400, while a name that matches no session is
  // 404.
  EXPECT_EQ(RPC(token, "no-such-session", "tools/list").status, http::status::not_found);
  auto get = Call(http::verb::get, "/mcp", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(get.status, http::status::method_not_allowed);
  // The same GET gives 405 with a token and 401 without, so the token is looked at before the
  // method is refused.
  EXPECT_EQ(Call(http::verb::get, "/mcp").status, http::status::unauthorized);
}

TEST_F(MCPEndpointTest, ASessionListsAndCallsTheCallersToolsAndEnds) {
  if (SetUpEnded()) return;
  const std::string session = Open(token);
  auto names = Listed(token, session);
  EXPECT_NE(std::find(names.begin(), names.end(), "current_time"), names.end());
  // These two exist as tools but are kept out of the list; calling one by name further down must
  // fail as well.
  for (const auto& internal : {"tool_guide", "integrations"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), internal), names.end()) << internal;
  }
  auto list = RPC(token, session, "tools/list").Json()["result"]["tools"];
  for (const auto& t : list) {
    EXPECT_TRUE(t["inputSchema"].is_object()) << t.dump();
    EXPECT_TRUE(t.contains("title"));
  }

  auto call = RPC(token, session, "tools/call", Json{{"name", "current_time"}, {"arguments", Json::object()}});
  ASSERT_EQ(call.status, http::status::ok) << call.body;
  auto result = call.Json()["result"];
  ASSERT_EQ(result["content"].size(), 1U);
  EXPECT_EQ(result["content"][0]["type"], "text");
  EXPECT_FALSE(result["isError"].get<bool>());
  EXPECT_FALSE(result["content"][0]["text"].get<std::string>().empty());

  // A refused tool is a normal JSON-RPC result with isError set, and its text is itself JSON. An
  // unknown method, as in resources/list below, is a JSON-RPC error instead, with the standard
  // code -32601.
  auto internal = RPC(token, session, "tools/call", Json{{"name", "tool_guide"}});
  EXPECT_EQ(internal.Json()["result"]["content"][0]["text"], R"({"error":"tool not enabled","success":false})");
  EXPECT_TRUE(internal.Json()["result"]["isError"].get<bool>());

  EXPECT_EQ(RPC(token, session, "ping").Json()["result"], Json::object());
  EXPECT_EQ(RPC(token, session, "resources/list").Json()["error"]["code"], -32601);
  // What is not one JSON-RPC message is answered as such.
  for (const std::string& bad :
       {std::string("{"), std::string(R"({"jsonrpc":2,"id":1,"method":"ping"})"),
        std::string(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"), std::string(600, '[') + std::string(600, ']')}) {
    // Covers text that breaks off, a version given as a number, a batch of one message, and 600
    // nested arrays, which are balanced but hold no message. The session and token are good, so
    // the 400 comes from the body.
    auto r = Call(
        http::verb::post, "/mcp",
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}, {"Mcp-Session-Id", session}}, bad);
    EXPECT_EQ(r.status, http::status::bad_request) << bad.substr(0, 40);
  }

  EXPECT_EQ(
      Call(http::verb::delete_, "/mcp", {{"Authorization", "Bearer " + token}, {"Mcp-Session-Id", session}}).status,
      http::status::ok);
  // An ended session answers like one that never existed.
  EXPECT_EQ(RPC(token, session, "tools/list").status, http::status::not_found);
}

// Each stranger differs from the opener in one point: the clerk is another person in the same
// workspace, the second token is the same person in another workspace. Either difference alone
// must be enough for a 404.
TEST_F(MCPEndpointTest, ASessionAnswersOnlyThePersonAndWorkspaceThatOpenedIt) {
  if (SetUpEnded()) return;
  const std::string session = Open(token);
  auto clerk = MakeUser("clerk@example.com", "pw-clerk-1", {ws.ID});
  // The same grant lets the clerk open a session in the idle test, so here the refusals come from
  // the session's owner and not from a missing right.
  Grant(ws.ID, clerk.ID, {"mcp:connect"});
  const std::string theirs = Token("tok-clerk", clerk.ID, ws.ID);
  const std::string elsewhere = Token("tok-admin-beta", admin.ID, other_ws.ID);
  for (const auto& other : {theirs, elsewhere}) {
    EXPECT_EQ(RPC(other, session, "tools/list").status, http::status::not_found);
    EXPECT_EQ(RPC(other, session, "tools/call", Json{{"name", "current_time"}}).status, http::status::not_found);
    // A stranger's DELETE must not end the session either; the last check, made as the opener,
    // would fail if it had.
    EXPECT_EQ(
        Call(http::verb::delete_, "/mcp", {{"Authorization", "Bearer " + other}, {"Mcp-Session-Id", session}}).status,
        http::status::not_found);
  }
  // Still the opener's.
  EXPECT_EQ(RPC(token, session, "tools/list").status, http::status::ok);
}

TEST_F(MCPEndpointTest, SessionsEndAfterIdlingAndAPersonKeepsOnlySoMany) {
  if (SetUpEnded()) return;
  // Starts at the real time because the token's expiry was set from it. The test moves on 178
  // seconds in all, well within the token's hour.
  base::FakeClock clock(base::Time::clock::now());
  auto d = app::MCPSurfaceDeps(a->Store, *a->OAuth, *a->Rights, *a->Inputs, a->Log);
  // Takes the application's own dependencies and swaps only the clock. The surface is declared
  // before the router, so it is destroyed after the routes that refer to it.
  app::MCPSurface surface({d.OAuth, d.Grants, d.Rights, d.Tools, d.Settings, d.Build, d.Log, clock});
  Router r;
  mcpserver::MountMCPSurface(r, surface, {cfg.BaseURL, {}, {.Idle = 60s, .PerCaller = 2}});

  const std::string idle = Open(r, token);
  clock.Advance(59s);
  EXPECT_EQ(RPC(r, token, idle, "ping").status, http::status::ok);  // keeps it alive
  // Now 118 seconds after opening, past the limit of 60, yet only 59 after the last ping: idling
  // is measured from the last request.
  clock.Advance(59s);
  EXPECT_EQ(RPC(r, token, idle, "ping").status, http::status::ok);
  // Exactly 60 seconds without a request already ends the session, so the limit itself counts as
  // too long.
  clock.Advance(60s);
  EXPECT_EQ(RPC(r, token, idle, "ping").status, http::status::not_found);

  // The idled session is gone, so the count starts afresh. With two allowed, opening the third
  // closes the first, the oldest, and leaves the other two working.
  const std::string first = Open(r, token);
  const std::string second = Open(r, token);
  const std::string third = Open(r, token);
  EXPECT_EQ(RPC(r, token, first, "ping").status, http::status::not_found);
  EXPECT_EQ(RPC(r, token, second, "ping").status, http::status::ok);
  EXPECT_EQ(RPC(r, token, third, "ping").status, http::status::ok);
  // Another person's count is their own.
  auto clerk = MakeUser("clerk@example.com", "pw-clerk-1", {ws.ID});
  Grant(ws.ID, clerk.ID, {"mcp:connect"});
  // This is the third open session in the workspace but the clerk's first. Were the limit shared
  // by the workspace, the administrator's older session would have been closed, and the ping below
  // shows that it was not.
  const std::string theirs = Open(r, Token("tok-clerk", clerk.ID, ws.ID));
  EXPECT_FALSE(theirs.empty());
  EXPECT_EQ(RPC(r, token, second, "ping").status, http::status::ok);
}

TEST_F(MCPEndpointTest, SettingsChooseWhatTheEndpointExposes) {
  if (SetUpEnded()) return;
  model::MCPServer crm;
  crm.WorkspaceID = ws.ID;
  crm.Name = "CRM";
  crm.URL = "https://crm.example.com/mcp";
  crm.AuthType = "none";
  crm.Status = "active";
  crm.ToolPrefix = "my crm";
  ASSERT_OK(st->MCPServers().Create(ctx, crm, {}));
  // Differs from the first server only in name and prefix, to bring out the label used when a
  // server has no name.
  model::MCPServer nameless = crm;
  nameless.Name = "";
  nameless.ToolPrefix = "anon";
  ASSERT_OK(st->MCPServers().Create(ctx, nameless, {}));
  // Builds a tool as a connected server would supply it: the workspace's prefixed name beside the
  // server's own name, which the screen shows as the short name.
  auto remote = [](std::string name, std::string remote_name) {
    model::Tool t;
    t.Name = std::move(name);
    t.RemoteName = std::move(remote_name);
    t.FriendlyName = t.RemoteName;
    t.InputSchema = R"({"type":"object"})";
    t.Risk = "read_only";
    t.DefinitionHash = "h";
    return t;
  };
  ASSERT_OK(st->Tools().SyncMCPTools(ctx, ws.ID, crm.ID, {remote("my_crm_find", "find")}));
  ASSERT_OK(st->Tools().SyncMCPTools(ctx, ws.ID, nameless.ID, {remote("anon_look", "look")}));
  model::Tool mail;
  mail.WorkspaceID = ws.ID;
  mail.Name = "support_mail";
  mail.Kind = "custom";
  mail.Template = "email";
  mail.FriendlyName = "Support mail";
  mail.InputSchema = R"({"type":"object"})";
  mail.Risk = "read_only";
  mail.Config = "{}";
  mail.Status = "active";
  ASSERT_OK(st->Tools().CreateCustom(ctx, mail, {}));

  auto screen = Send(http::verb::get, "/v1/mcp-server");
  ASSERT_EQ(screen.status, http::status::ok) << screen.body;
  EXPECT_FALSE(screen.Json()["configured"].get<bool>());
  EXPECT_EQ(screen.Json()["brains"], Json::array());
  std::map<std::string, std::pair<std::string, std::string>> sources;
  const Json rows = screen.Json()["tools"];
  for (const auto& t : rows) {
    // Nothing has been stored yet, so tools of all sources must show as exposed.
    EXPECT_TRUE(t["exposed"].get<bool>()) << t.dump();
    sources[t["name"]] = {t["source"], t["short_name"]};
  }
  // A connected tool is labelled with its server's name, or with "Connected service" where that is
  // empty. Built-in and custom tools have no remote name, so their short name is their full name.
  EXPECT_EQ(sources["my_crm_find"], std::make_pair(std::string("CRM"), std::string("find")));
  EXPECT_EQ(sources["anon_look"], std::make_pair(std::string("Connected service"), std::string("look")));
  EXPECT_EQ(sources["current_time"], std::make_pair(std::string("Built-in"), std::string("current_time")));
  EXPECT_EQ(sources["support_mail"], std::make_pair(std::string("Custom"), std::string("support_mail")));

  // The expected fields are compared in the order of the answer, so they are written
  // alphabetically, brain_config first, although the handler checks tool_config first.
  struct Bad {
    std::string name;
    Json body;
    std::vector<std::string> fields;
  } bad[] = {
      {"brain_config missing", Json{{"tool_config", Json::object()}}, {"brain_config"}},
      {"neither", Json::object(), {"brain_config", "tool_config"}},
      {"enabled as text",
       Json{{"tool_config", {{"current_time", {{"enabled", "yes"}}}}}, {"brain_config", Json::array()}},
       {"tool_config"}},
      {"a list as tool_config", Json{{"tool_config", Json::array()}, {"brain_config", Json::array()}}, {"tool_config"}},
      {"a text among the brains",
       Json{{"tool_config", Json::object()}, {"brain_config", Json::array({1, "two"})}},
       {"brain_config"}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = Send(http::verb::put, "/v1/mcp-server", c.body);
    ASSERT_EQ(r.status, http::status::bad_request) << r.body;
    std::vector<std::string> fields;
    const Json problems = r.Json()["fields"];
    for (const auto& [k, v] : problems.items()) fields.push_back(k);
    EXPECT_EQ(fields, c.fields);
  }

  // Opened before the choice is saved, so that its list can be compared with that of a session
  // opened afterwards.
  const std::string open_before = Open(token);
  // Switches one tool on and one off and leaves the rest out, which must have the same effect as
  // off. The workspace has no brains, as the empty list above shows, so 7 names none; the write
  // accepts it all the same.
  Json choice{{"tool_config", {{"current_time", {{"enabled", true}}}, {"my_crm_find", {{"enabled", false}}}}},
              {"brain_config", Json::array({7})}};
  auto put = Send(http::verb::put, "/v1/mcp-server", choice);
  ASSERT_EQ(put.status, http::status::ok) << put.body;
  EXPECT_TRUE(put.Json()["configured"].get<bool>());
  EXPECT_EQ(put.Json()["tool_config"], choice["tool_config"]);

  auto after = Send(http::verb::get, "/v1/mcp-server").Json();
  EXPECT_TRUE(after["configured"].get<bool>());
  for (const auto& t : after["tools"]) EXPECT_EQ(t["exposed"].get<bool>(), t["name"] == "current_time") << t.dump();

  EXPECT_EQ(Listed(token, Open(token)), std::vector<std::string>{"current_time"});
  // An open session keeps its list, and what was switched off is refused.
  auto names = Listed(token, open_before);
  // list_models is left out of the choice. It is still in the old session's list, but a call is
  // checked against the present choice, so being listed does not mean being allowed.
  ASSERT_NE(std::find(names.begin(), names.end(), "list_models"), names.end());
  auto refused = RPC(token, open_before, "tools/call", Json{{"name", "list_models"}});
  EXPECT_EQ(refused.Json()["result"]["content"][0]["text"], R"({"error":"tool not enabled","success":false})");
  EXPECT_TRUE(refused.Json()["result"]["isError"].get<bool>());
}

// Writes through the store because the PUT route refuses a list as tool_config, so this state
// cannot be reached over HTTP.
TEST_F(MCPEndpointTest, AStoredChoiceThatCannotBeReadExposesNoTool) {
  if (SetUpEnded()) return;
  model::MCPSettings s;
  s.WorkspaceID = ws.ID;
  // Valid JSON in the wrong shape: it parses, and fails only when read as a map of switches. The
  // tool it names must stay hidden too, in the session's list, on a call and on the screen.
  s.ToolConfig = R"(["current_time"])";
  s.BrainConfig = "[]";
  ASSERT_OK(st->MCPServers().PutSettings(ctx, s, {}));
  const std::string session = Open(token);
  EXPECT_EQ(Listed(token, session), std::vector<std::string>{});
  auto call = RPC(token, session, "tools/call", Json{{"name", "current_time"}});
  EXPECT_TRUE(call.Json()["result"]["isError"].get<bool>());
  // The screen still opens and shows nothing exposed.
  auto screen = Send(http::verb::get, "/v1/mcp-server");
  ASSERT_EQ(screen.status, http::status::ok);
  const Json rows = screen.Json()["tools"];
  for (const auto& t : rows) EXPECT_FALSE(t["exposed"].get<bool>());
}

}  // namespace
}  // namespace kuv::api
