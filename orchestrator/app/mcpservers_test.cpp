// Connections to outside MCP servers against the MCP SDK's server and
// oidc-provider on loopback, over the migrated store: the bearer of each
// kind of authentication and its renewal, the sign-in from its start to
// the hub's notice, the sync of the tools and the handler an agent calls.
#include "app/mcpservers.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <thread>

#include "app/app_test_util.h"
#include "app/fleet.h"
#include "app/vendors.h"
#include "mcp_fixture.h"
#include "oauthclient/oauthclient.h"
#include "testing/httpserver.h"
#include "testing/peer.h"
#include "testing/result.h"

namespace kuv::app {
namespace {

using nlohmann::json;
using testutil::RecordingHub;

// The table pins the length limit at 64 bytes: "crm_" with 60 letters makes 64 and passes, with 61
// it makes 65 and is refused instead of cut. Characters outside the allowed set turn into
// underscores, and the two bytes of the accented letter give one underscore, not two.
TEST(ProjectedToolName, PrefixAndRemoteNameUnderTheNameRule) {
  struct Case {
    std::string prefix, remote, want;  // want empty: refused
  };
  const Case cases[] = {
      {"crm", "find_contact", "crm_find_contact"},
      {"crm", "find.contact", "crm_find_contact"},
      {"my crm", "search/all", "my_crm_search_all"},
      {"crm", "caf\xc3\xa9", "crm_caf_"},
      {"crm", std::string(60, 'a'), "crm_" + std::string(60, 'a')},
      {"crm", std::string(61, 'a'), ""},
  };
  for (const auto& c : cases) {
    auto got = ProjectedToolName(c.prefix, c.remote);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.remote;
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  // The prefix goes through the same replacement before it is stripped, so "my crm" takes
  // "my_crm_" off. A name under another prefix comes back whole, and an empty prefix strips
  // nothing.
  EXPECT_EQ(UnprefixedToolName("my crm", "my_crm_search"), "search");
  EXPECT_EQ(UnprefixedToolName("crm", "other_search"), "other_search");
  EXPECT_EQ(UnprefixedToolName("", "crm_search"), "crm_search");
}

// The base address loses its trailing slash before paths are joined to it, and its own callback
// comes first in the list. A client id under the base address gives the base as client URI; an id
// hosted elsewhere is itself the client URI.
TEST(MCPClientMetadata, CallbacksAndClientURI) {
  auto m = MCPClientMetadata("https://kuv.example.com/", "https://kuv.example.com/connect/mcp/client-metadata.json");
  EXPECT_EQ(m.ClientURI, "https://kuv.example.com");
  ASSERT_EQ(m.RedirectURIs.size(), 42U);
  EXPECT_EQ(m.RedirectURIs[0], "https://kuv.example.com/connect/mcp/callback");
  EXPECT_EQ(MCPClientMetadata("https://kuv.example.com", "https://docs.example/kuv.json").ClientURI,
            "https://docs.example/kuv.json");
}

// Runs real sign-ins and tool calls against servers on loopback, while the connections under test
// share the fixture's store, hub and clock. Tests read rows back from the store to see what a call
// left there, and read the recorded hub to see who was told.
class MCPConnectionsTest : public testutil::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (SetUpEnded()) return;
    if (auto missing = mcpfixture::Missing(); !missing.empty()) KUV_PEER_MISSING() << missing;
    servers = std::make_unique<mcpfixture::Servers>();
    ASSERT_TRUE(servers->Up());
    auto ring = crypto::ParseKeyring(testutil::kKeys, "1");
    ASSERT_OK(ring);
    keyring = std::make_unique<crypto::Keyring>(std::move(*ring));
    ws = MakeWorkspace("acme");
    person = MakeUser("ann@example.com", "pw", {ws.ID});
    // The callback is never served here: the browser stops at it.
    mcp = std::make_unique<MCPConnections>(st->MCPServers(), st->Tools(), *keyring, hub, logs.Log(),
                                           MCPConnections::Settings{.BaseURL = "http://127.0.0.1:9/"},
                                           netguard::SystemDeps(), clock);
  }

  // Stores an active connection and returns it with the id the tests go on to use. The tool prefix
  // is derived from the name, so "Paged" leads to tools such as "paged_c".
  model::MCPServer Connection(const std::string& name, const std::string& url, const std::string& auth,
                              const std::string& key = "") {
    model::MCPServer s;
    s.WorkspaceID = ws.ID;
    s.Name = name;
    s.URL = url;
    s.AuthType = auth;
    s.Status = "active";
    s.ToolPrefix = MCPToolPrefix(name);
    // The key is sealed with the keyring of mcp itself, or Bearer could not open it later. Without
    // a key the field stays empty, which leaves room for a test to put in bytes that were never
    // sealed.
    if (!key.empty()) s.APIKey = *mcp->Seal(key);
    EXPECT_TRUE(st->MCPServers().Create(ctx, s, {}).has_value());
    return s;
  }

  // Calls the handler directly and hands back its result or error as it is, for the cases where
  // the handler itself fails. Answer is for those that must produce content.
  base::Result<tool::Result> Run(int64_t server_id, const std::string& remote, const std::string& args = "{}") {
    tool::Call call;
    call.WorkspaceID = ws.ID;
    call.UserID = person.ID;
    call.Args = args;
    return mcp->ToolHandler(server_id, remote)(ctx, call);
  }

  // Expects content even when the remote tool or the service fails: such failures are ordinary
  // results whose JSON says "success":false, and the handler's error is kept for other trouble.
  std::string Answer(int64_t server_id, const std::string& remote, const std::string& args = "{}") {
    auto r = Run(server_id, remote, args);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_FALSE(r->Failed());
    return r->Content;
  }

  // Counts the requests the loopback servers logged for one path; equal counts before and after a
  // call show that the call never dialled.
  size_t Requests(const std::string& path) {
    size_t n = 0;
    for (const auto& r : servers->Log()) n += r["path"] == path ? 1 : 0;
    return n;
  }

  // Begins and completes a sign-in as the person's browser does.
  base::Result<MCPConnected> SignIn(int64_t server_id) {
    auto start = mcp->BeginConnect(ctx, ws.ID, person.ID, server_id);
    if (!start) return base::Fail(start.error());
    std::string back = mcpfixture::Servers::SignIn(start->AuthorizeURL, mcp->RedirectURI());
    auto u = boost::urls::parse_uri(back);
    if (!u) return base::Fail(base::Error("no callback: " + back));
    return mcp->CompleteConnect(ctx, (*u->params().find("state")).value, (*u->params().find("code")).value,
                                start->BrowserNonce);
  }

  // Members are destroyed in reverse order, so mcp goes before the keyring, the hub and the clock,
  // which it holds by reference. Keep mcp declared after them.
  std::unique_ptr<mcpfixture::Servers> servers;
  std::unique_ptr<crypto::Keyring> keyring;
  RecordingHub hub;
  // Starts at the system's present time; the tests then set or advance it to reach the end of a
  // token or of a state without waiting.
  base::FakeClock clock{base::SystemClock().Now()};
  std::unique_ptr<MCPConnections> mcp;
  model::Workspace ws;
  model::User person;
};

// The same expectations run over a connection without authentication and one with an API key, so
// the key may change only the bearer and nothing about the synced rows or the answers.
TEST_F(MCPConnectionsTest, WithoutSignInAndWithAKeyToolsSyncAndRun) {
  if (SetUpEnded()) return;
  auto open = Connection("Open Tools", servers->MCP("open"), "none");
  auto keyed = Connection("Keyed", servers->MCP("key"), "api_key", "test-key");
  for (const auto& s : {open, keyed}) {
    auto synced = mcp->Sync(ctx, ws.ID, s.ID);
    ASSERT_OK(synced);
    EXPECT_EQ(synced->Offered, 6);
    EXPECT_EQ(synced->Added, 6);
    auto rows = st->Tools().ListByMCPServer(ctx, ws.ID, s.ID);
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 6U);
    EXPECT_EQ((*rows)[0].Name, s.ToolPrefix + "_args");
    EXPECT_EQ((*rows)[0].Kind, "mcp");
    // The stored risk of a synced tool is that of sending data outside, whatever the tool does on
    // the server.
    EXPECT_EQ((*rows)[0].Risk, "external_communication");
    auto again = st->MCPServers().GetByID(ctx, ws.ID, s.ID);
    ASSERT_OK(again);
    // A sync that succeeds stamps its time and leaves no error text on the connection.
    EXPECT_TRUE(again->LastSyncedAt.has_value());
    EXPECT_EQ(again->LastError, "");

    struct Case {
      std::string remote, args, want;
    };
    // Text that parses as JSON is passed on as JSON, so the echoed " [1, 2] " becomes an array,
    // while other text keeps even its outer spaces. A failure reported by the tool keeps its own
    // words; a tool the server does not have gets a fixed sentence.
    const Case cases[] = {
        {"structured", "{}", R"({"result":{"answer":42,"unit":"items"},"success":true})"},
        {"fails", "{}", R"({"error":"not found","success":false})"},
        {"words", "{}", R"({"result":"  plain words  ","success":true})"},
        {"echo", R"({"message":" [1, 2] "})", R"({"result":[1, 2],"success":true})"},
        {"nope", "{}", R"({"error":"the service could not run this action","success":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(Answer(s.ID, c.remote, c.args), c.want) << c.remote;
  }

  // A switched-off connection answers without dialling.
  keyed.Status = "disabled";
  // The change has to be stored to count: the handler is given only the connection's id and loads
  // the row when it is called.
  ASSERT_OK(st->MCPServers().Update(ctx, keyed, {}));
  const size_t before = Requests("/key/mcp");
  EXPECT_EQ(Answer(keyed.ID, "echo"), R"({"error":"this connection is switched off","success":false})");
  EXPECT_EQ(Requests("/key/mcp"), before);

  // A key the server refuses, a key that cannot be opened.
  auto wrong = Connection("Wrong key", servers->MCP("key"), "api_key", "nope");
  // The agent gets general words for a key the server refuses, not the server's own reply.
  EXPECT_EQ(Answer(wrong.ID, "echo"), R"({"error":"the service did not answer","success":false})");
  auto unreadable = Connection("Unreadable", servers->MCP("key"), "api_key");
  // Put in past Seal, so the keyring cannot open it. The agent is told that an administrator has
  // to act, while Bearer returns the sentinel that code can test for.
  unreadable.APIKey = "not sealed";
  ASSERT_OK(st->MCPServers().Update(ctx, unreadable, {}));
  EXPECT_EQ(
      Answer(unreadable.ID, "echo"),
      R"({"error":"the service's credentials are not usable; an administrator has to reconnect it","success":false})");
  auto fresh = st->MCPServers().GetByID(ctx, ws.ID, unreadable.ID);
  ASSERT_OK(fresh);
  EXPECT_FAILS_WITH(mcp->Bearer(ctx, *fresh), ErrCredentialsUnreadable);

  // An id without a connection is an error of the handler, not content for the agent, hence Run
  // and not Answer here.
  auto gone = Run(987654, "echo");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("load mcp connection: ")) << gone.error().Message();
}

TEST_F(MCPConnectionsTest, SyncProjectsPagesSkipsClashesAndFlagsMissingTools) {
  if (SetUpEnded()) return;
  json schema = {{"type", "object"}};
  auto tool = [&](const std::string& name, const std::string& description = "") {
    return json{{"name", name}, {"description", description}, {"inputSchema", schema}};
  };
  // Five tools on three pages. "a.b" and "a_b" both map to "paged_a_b", and 70 letters behind
  // "paged_" make 76, over the limit of 64, so two of the five must be skipped.
  servers->SetTools("paged",
                    json::array({json::array({tool("a.b"), tool("c")}),
                                 json::array({tool("a_b"), tool(std::string(70, 'x'))}), json::array({tool("d")})}));
  auto s = Connection("Paged", servers->MCP("paged"), "none");
  auto first = mcp->Sync(ctx, ws.ID, s.ID);
  ASSERT_OK(first);
  // Skipped tools are not counted as offered: 3 offered and 2 skipped add up to the 5 the server
  // listed.
  EXPECT_EQ(model::ToJson(*first).dump(), R"({"offered":3,"added":3,"changed":0,"missing":0,"skipped":2})");
  auto rows = st->Tools().ListByMCPServer(ctx, ws.ID, s.ID);
  ASSERT_OK(rows);
  std::map<std::string, std::string> remote;
  for (const auto& r : *rows) remote[r.Name] = r.RemoteName;
  // On a clash the tool listed first keeps the name, so "paged_a_b" calls "a.b". "d" on the last
  // page shows that the pages are followed to the end.
  EXPECT_EQ(remote, (std::map<std::string, std::string>{{"paged_a_b", "a.b"}, {"paged_c", "c"}, {"paged_d", "d"}}));
  EXPECT_TRUE(logs.Has("a remote tool could not be given a name a model accepts"));

  // "d" goes away and "c" changes its description.
  servers->SetTools("paged", json::array({json::array({tool("a.b"), tool("c", "now described")})}));
  auto second = mcp->Sync(ctx, ws.ID, s.ID);
  ASSERT_OK(second);
  // "a.b" is the same as before and counts nowhere but in offered; the new description of "c" is
  // the one change, and "d" is the one missing.
  EXPECT_EQ(model::ToJson(*second).dump(), R"({"offered":2,"added":0,"changed":1,"missing":1,"skipped":0})");
  servers->SetTools("paged", json::array({json::array({tool("a.b"), tool("c", "now described"), tool("d")})}));
  auto third = mcp->Sync(ctx, ws.ID, s.ID);
  ASSERT_OK(third);
  // "d" is back but not added: its row was kept while it was missing, and clearing the flag counts
  // neither as added nor as changed.
  EXPECT_EQ(model::ToJson(*third).dump(), R"({"offered":3,"added":0,"changed":0,"missing":0,"skipped":0})");

  // A failing page fails the sync, records why and changes no tool.
  servers->SetTools("paged", json::array({json::array({tool("z")}), json::array({tool("y")})}), 1);
  auto failed = mcp->Sync(ctx, ws.ID, s.ID);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("list remote tools: ")) << failed.error().Message();
  auto stored = st->MCPServers().GetByID(ctx, ws.ID, s.ID);
  ASSERT_OK(stored);
  // The text stored on the connection is exactly the message the caller got.
  EXPECT_EQ(stored->LastError, failed.error().Message());
  rows = st->Tools().ListByMCPServer(ctx, ws.ID, s.ID);
  ASSERT_OK(rows);
  // Neither "z" nor "y" got a row, and the three known tools, absent from these pages, are not
  // flagged as missing: a list that was not read to its end proves nothing about absence.
  EXPECT_EQ(rows->size(), 3U);
  for (const auto& r : *rows) EXPECT_FALSE(r.RemoteMissing) << r.Name;

  EXPECT_FALSE(mcp->Sync(ctx, ws.ID, 987654));
}

TEST_F(MCPConnectionsTest, SignInFromDiscoveryToTheNoticeAndRenewalOnce) {
  if (SetUpEnded()) return;
  auto s = Connection("Signed", servers->MCP("oauth"), "oauth");
  // Before the sign-in Bearer has to fail. An empty bearer would mean a connection without
  // authentication, and the request would go out without a token.
  EXPECT_EQ(mcp->Bearer(ctx, s).error().Message(), "the connection has not been authorized yet");

  auto start = mcp->BeginConnect(ctx, ws.ID, person.ID, s.ID);
  ASSERT_OK(start);
  auto u = boost::urls::parse_uri(start->AuthorizeURL);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u->params().find("code_challenge_method")).value, "S256");
  // The token is asked for this one MCP server, named by its own address. The redirect address
  // below has a single slash before its path although the base address was given with a trailing
  // one.
  EXPECT_EQ((*u->params().find("resource")).value, servers->MCP("oauth"));
  EXPECT_EQ((*u->params().find("redirect_uri")).value, "http://127.0.0.1:9/connect/mcp/callback");
  EXPECT_EQ((*u->params().find("scope")).value, "mcp");
  auto registered = st->MCPServers().GetByID(ctx, ws.ID, s.ID);
  ASSERT_OK(registered);
  // The client is registered and stored before the person is sent away, since the code that comes
  // back can be redeemed only as that client.
  EXPECT_FALSE(registered->OAuthClientID.empty());
  EXPECT_FALSE(registered->OAuthClientSecret.empty());

  // Has to come before the code is redeemed, as the token gets its lifetime then. With 59 s the
  // first token is already due for renewal.
  servers->SetTokenLifetime(59);
  std::string back = mcpfixture::Servers::SignIn(start->AuthorizeURL, mcp->RedirectURI());
  auto cb = boost::urls::parse_uri(back);
  ASSERT_TRUE(cb) << back;
  const std::string state = std::string((*cb->params().find("state")).value);
  const std::string code = std::string((*cb->params().find("code")).value);

  // Not from the browser that began it: refused, nobody told.
  auto elsewhere = mcp->CompleteConnect(ctx, state, code, "");
  ASSERT_FALSE(elsewhere);
  // Neither refusal uses up the state or the code: the same pair succeeds below with the right
  // nonce. Otherwise a wrong browser could spoil the sign-in for the person who began it.
  auto other = mcp->CompleteConnect(ctx, state, code, "another-browser");
  ASSERT_FALSE(other);
  EXPECT_TRUE(hub.OfType("mcp_connection").empty());

  auto done = mcp->CompleteConnect(ctx, state, code, start->BrowserNonce);
  ASSERT_OK(done);
  // Completing the sign-in also syncs, so the tools are there by the time the notice goes out.
  EXPECT_EQ(done->Synced.Offered, 6);
  auto notices = hub.OfType("mcp_connection");
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0].UserID, person.ID);
  EXPECT_EQ(notices[0].WorkspaceID, ws.ID);
  EXPECT_EQ(
      notices[0].Value["payload"].dump(),
      base::Json(
          {{"id", s.ID}, {"connected", true}, {"name", "Signed"}, {"detail", "Its tools are now available to grant."}})
          .dump());

  // The same state again: refused, nobody told.
  auto replayed = mcp->CompleteConnect(ctx, state, code, start->BrowserNonce);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(hub.OfType("mcp_connection").size(), 1U);

  // The token expires in 59 s: ten calls at once renew it once.
  servers->SetTokenLifetime(3600);
  auto connected = st->MCPServers().GetByID(ctx, ws.ID, s.ID);
  ASSERT_OK(connected);
  ASSERT_TRUE(connected->OAuthTokenExpires.has_value());
  clock.Set(*connected->OAuthTokenExpires - std::chrono::seconds(59));
  const int before = servers->Refreshes();
  std::vector<std::thread> calls;
  // Sized before the threads start, so each thread writes its own element and no lock is needed; i
  // is captured by value because the loop goes on changing it.
  std::vector<std::string> answers(10);
  for (size_t i = 0; i < answers.size(); ++i) {
    calls.emplace_back([&, i] { answers[i] = Answer(s.ID, "echo", R"({"message":"hello"})"); });
  }
  for (auto& t : calls) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, R"({"result":"hello","success":true})");
  // All ten calls find the token due, yet one refresh serves them; the others have to wait for it
  // and take its token.
  EXPECT_EQ(servers->Refreshes(), before + 1);
  auto renewed = st->MCPServers().GetByID(ctx, ws.ID, s.ID);
  ASSERT_OK(renewed);
  EXPECT_NE(renewed->OAuthAccessToken, connected->OAuthAccessToken);
  // A refresh token must still be stored after the renewal, or the next one would need a new
  // sign-in.
  EXPECT_FALSE(renewed->OAuthRefreshToken.empty());
  // 61 s before its end a token is used as it is.
  clock.Set(*renewed->OAuthTokenExpires - std::chrono::seconds(61));
  ASSERT_OK(mcp->Bearer(ctx, *renewed));
  EXPECT_EQ(servers->Refreshes(), before + 1);
  // With the check above this pins the renewal point between 61 and 59 s before the end: at 61 the
  // count stays at one refresh, at 59 it rises to two.
  clock.Set(*renewed->OAuthTokenExpires - std::chrono::seconds(59));
  ASSERT_OK(mcp->Bearer(ctx, *renewed));
  EXPECT_EQ(servers->Refreshes(), before + 2);
}

TEST_F(MCPConnectionsTest, StatesThatDoNotOpenAndRefusedCodes) {
  if (SetUpEnded()) return;
  auto s = Connection("Signed", servers->MCP("oauth"), "oauth");
  auto start = mcp->BeginConnect(ctx, ws.ID, person.ID, s.ID);
  ASSERT_OK(start);
  const std::string state = std::string((*boost::urls::parse_uri(start->AuthorizeURL)->params().find("state")).value);

  // A refused code is told to the person with the service's words.
  auto refused = mcp->CompleteConnect(ctx, state, "not-a-code", start->BrowserNonce);
  ASSERT_FALSE(refused);
  auto notices = hub.OfType("mcp_connection");
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0].Value["payload"]["connected"], false);
  // The state and the nonce are right here and only the code is bad, so the person is told; a
  // failed notice carries no connection name, just the reason.
  EXPECT_FALSE(notices[0].Value["payload"].contains("name"));
  EXPECT_TRUE(std::string(notices[0].Value["payload"]["detail"]).starts_with("the service answered 400"))
      << notices[0].Value.dump();

  auto other_ring = crypto::ParseKeyring("1:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "1");
  ASSERT_OK(other_ring);
  // Shares the stores and the hub but not the key. Both keyrings use the key id 1, so the refusal
  // comes from the key itself and not from an unknown id.
  MCPConnections elsewhere(st->MCPServers(), st->Tools(), *other_ring, hub, logs.Log(),
                           MCPConnections::Settings{.BaseURL = "http://127.0.0.1:9"});
  auto late = mcp->BeginConnect(ctx, ws.ID, person.ID, s.ID);
  ASSERT_OK(late);
  const std::string late_state =
      std::string((*boost::urls::parse_uri(late->AuthorizeURL)->params().find("state")).value);
  auto foreign = elsewhere.CompleteConnect(ctx, late_state, "c", late->BrowserNonce);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Message().starts_with("the state is not ours: sealed with a different key"));
  auto garbled = mcp->CompleteConnect(ctx, "%%%", "c", late->BrowserNonce);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().Message().starts_with("the state is not ours: not the encoding we mint"));
  // The same state failed above only for its key. It now opens under the right key and comes with
  // the right nonce, so its age alone refuses it at 601 s.
  clock.Advance(std::chrono::seconds(601));
  auto expired = mcp->CompleteConnect(ctx, late_state, "c", late->BrowserNonce);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "the connect attempt expired; start again");
  // Still the one notice of the refused code: states that do not open and states that expired tell
  // nobody.
  EXPECT_EQ(hub.OfType("mcp_connection").size(), 1U);

  auto keyed = Connection("Keyed", servers->MCP("key"), "api_key", "k");
  EXPECT_EQ(mcp->BeginConnect(ctx, ws.ID, person.ID, keyed.ID).error().Message(), "the connection does not use OAuth");
}

// A service without registration and without client-metadata documents
// needs a client id entered by hand; with one stored it is used.
TEST_F(MCPConnectionsTest, ClientIdentityByWhatTheServiceAllows) {
  if (SetUpEnded()) return;
  base::Json as;
  // The service answers on its own thread while the test later changes the document, so both take
  // this lock. The document is filled in once the service is up, because it contains the service's
  // address.
  std::mutex mu;
  testing::LoopbackServer service([&](const testing::HTTPRequest& req, testing::HTTPResponse& res) {
    std::lock_guard lock(mu);
    res.set(boost::beast::http::field::content_type, "application/json");
    // Discovery has to manage with this single document, as each other path answers 404.
    if (req.target() == "/.well-known/oauth-authorization-server") {
      res.body() = as.dump();
      return;
    }
    res.result(boost::beast::http::status::not_found);
  });
  as = {{"issuer", service.URL("")},
        {"authorization_endpoint", service.URL("/authorize")},
        {"token_endpoint", service.URL("/token")},
        {"code_challenge_methods_supported", {"S256"}}};
  auto s = Connection("Manual", service.URL("/mcp"), "oauth");
  // The document names no registration endpoint and does not offer client-metadata documents, so
  // nothing is left to identify this server with.
  EXPECT_FAILS_WITH(mcp->BeginConnect(ctx, ws.ID, person.ID, s.ID), oauthclient::ErrNoRegistration);

  s.OAuthClientID = "entered-by-hand";
  s.OAuthClientSecret = *mcp->Seal("hand-secret");
  ASSERT_OK(st->MCPServers().Update(ctx, s, {}));
  auto start = mcp->BeginConnect(ctx, ws.ID, person.ID, s.ID);
  ASSERT_OK(start);
  // An id entered by hand is used as it is, with no registration attempted.
  EXPECT_NE(start->AuthorizeURL.find("client_id=entered-by-hand"), std::string::npos);

  // A service that takes client-metadata documents gets this server's
  // document as client id unless one was entered, and the stored secret
  // goes.
  s.OAuthClientID.clear();
  // Both are cleared and stored first, since an id still on the connection would win over the
  // document.
  s.OAuthClientSecret.clear();
  ASSERT_OK(st->MCPServers().Update(ctx, s, {}));
  {
    std::lock_guard lock(mu);
    as["client_id_metadata_document_supported"] = true;
  }
  start = mcp->BeginConnect(ctx, ws.ID, person.ID, s.ID);
  ASSERT_OK(start);
  // No document address is configured in the settings, so the id is built from the base address;
  // it stands percent-encoded in the query.
  EXPECT_NE(start->AuthorizeURL.find("client_id=http%3A%2F%2F127.0.0.1%3A9%2Fconnect%2Fmcp%2Fclient-metadata.json"),
            std::string::npos)
      << start->AuthorizeURL;
  auto stored = st->MCPServers().GetByID(ctx, ws.ID, s.ID);
  ASSERT_OK(stored);
  // The chosen id is stored as well, so that redeeming the code names the same client as the
  // authorize request did.
  EXPECT_EQ(stored->OAuthClientID, "http://127.0.0.1:9/connect/mcp/client-metadata.json");
  EXPECT_TRUE(stored->OAuthClientSecret.empty());
}

}  // namespace
}  // namespace kuv::app
