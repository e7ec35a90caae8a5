// The grant of a tool that signs in, against oidc-provider on loopback
// over the migrated store: renewal shortly before expiry and not earlier,
// one refresh for turns that find the token expiring at once, what a
// refusal renews, and the grants a service issued without a way to renew.
#include "app/toolsignin.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <thread>

#include "app/app_test_util.h"
#include "app/customtools.h"
#include "app/turninputs.h"
#include "base/base64.h"
#include "base/timefmt.h"
#include "calendartool/google_fixture_test.h"
#include "calendartool/graph_fixture_test.h"
#include "calendartool/template.h"
#include "mcp_fixture.h"
#include "testing/httpserver.h"
#include "testing/peer.h"
#include "testing/result.h"

namespace kuv::app {
namespace {

using base::Json;

// The text registered at the provider. The service under test is built with a trailing "/" on its
// base address, so a sign-in succeeds only if ToolRedirectURI strips it.
constexpr std::string_view kRedirect = "https://kuv.example.com/connect/tool/callback";
// Repeats the wording from toolsignin.cpp, where the constant is local to that file; a change
// there has to be made here too.
constexpr std::string_view kNoRenewal =
    "this tool's sign-in has expired and the service issued no way to renew it, so it has to be connected again";

// Runs ToolSignIns on the test store with a fake clock. The tests leave the clock alone and move
// the stored expiry instead, then bind a new grant so that it picks the change up.
class ToolSignInsTest : public testutil::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (SetUpEnded()) return;
    ASSERT_NO_FATAL_FAILURE(Build());
    ws = MakeWorkspace("acme");
    person = MakeUser("ann@example.com", "pw", {ws.ID});
    // Made as a shared_ptr because GrantFor calls shared_from_this.
    sign_ins = std::make_shared<ToolSignIns>(st->Tools(), st->Users(), a->Templates, a->Keyring, logs.Log(),
                                             "https://kuv.example.com/", netguard::SystemDeps(), clock);
  }

  // An HTTP API tool acting as a person at these sign-in addresses.
  int64_t MakeTool(const std::string& name, const std::string& base, const std::string& authorize,
                   const std::string& token, const std::string& client_id, const std::string& secret) {
    tool::Input in;
    in.Alias = name;
    in.Variant = "oauth_authorization_code";
    in.DisplayName = name;
    // Both sign-in addresses are filled in, so DiscoveryFor uses them directly and makes no
    // discovery request.
    in.Settings = Json{{"base_url", base},
                       {"auth.client_id", client_id},
                       {"auth.client_secret", secret},
                       {"auth.authorize_url", authorize},
                       {"auth.token_url", token},
                       {"auth.scope", "openid"}};
    auto made = a->Custom->Create(ctx, ws.ID, "api", {}, in, model::Actor{person.ID, "Ann"}, false);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    // Zero stands for failure; the tests check for it before going on.
    return made ? made->ID : 0;
  }

  // Registers a client at the provider and goes through the whole sign-in: begin, sign in, open
  // the state, accept it, trade the code. `refresh` decides whether the client may use refresh
  // tokens. An early failure returns 0, while a failed Accept or exchange is recorded and the id
  // still returned.
  int64_t SignedInTool(const mcpfixture::Servers& servers, const std::string& name, bool refresh) {
    // The registered authentication method is the one that Method in toolsignin.cpp gives when
    // SecretInBody is not set.
    nlohmann::json body = {{"redirect_uris", {std::string(kRedirect)}},
                           {"grant_types", refresh ? nlohmann::json{"authorization_code", "refresh_token"}
                                                   : nlohmann::json{"authorization_code"}},
                           {"response_types", {"code"}},
                           {"token_endpoint_auth_method", "client_secret_basic"}};
    auto client = nlohmann::json::parse(mcpfixture::Fetch("POST", servers.Issuer() + "/reg", body.dump()).Body);
    const int64_t id = MakeTool(name, servers.MCPBase() + "/api", servers.Issuer() + "/auth",
                                servers.Issuer() + "/token", client["client_id"], client["client_secret"]);
    auto start = sign_ins->BeginToolConnect(ctx, ws.ID, id, person.ID);
    EXPECT_TRUE(start.has_value()) << (start ? "" : start.error().Message());
    if (!start) return 0;
    // Gives the callback address with its query, from which state and code are taken here in place
    // of a web handler.
    const std::string back = mcpfixture::Servers::SignIn(start->AuthorizeURL, std::string(kRedirect));
    auto url = boost::urls::parse_uri(back);
    EXPECT_TRUE(url.has_value()) << back;
    if (!url) return 0;
    auto state = sign_ins->OpenToolState((*url->params().find("state")).value);
    EXPECT_TRUE(state.has_value());
    if (!state) return 0;
    // The nonce is passed on directly, where a browser would send it back in its cookie.
    EXPECT_TRUE(sign_ins->Accept(*state, start->BrowserNonce));
    EXPECT_OK(sign_ins->CompleteToolConnect(ctx, (*url->params().find("code")).value, *state));
    return id;
  }

  // Reads the row again on each call and leaves the secrets sealed, so the tests see what was
  // really written.
  Json Stored(int64_t id) {
    auto row = st->Tools().GetByID(ctx, ws.ID, id);
    EXPECT_TRUE(row.has_value());
    return row ? Json::parse(row->Config) : Json();
  }
  // Builds the same form as SealString, so a grant written by a test can be opened by the service.
  std::string Seal(std::string_view text) { return "enc:" + base::Base64Encode(a->Keyring.Seal(text).value()); }
  std::string Open(const std::string& sealed) {
    // The four characters dropped are the "enc:" prefix.
    return a->Keyring.Open(base::Base64Decode(sealed.substr(4)).value()).value();
  }
  // The stored access token's expiry moved to `at`.
  void ExpireAt(int64_t id, base::Time at) {
    // Changes only the stored row. A grant bound earlier keeps the expiry it was bound with.
    Json config = Stored(id);
    config["grant"]["expires_at"] = base::FormatRFC3339(at);
    ASSERT_OK(st->Tools().SetConfig(ctx, ws.ID, id, config.dump()));
  }
  // A grant as a turn binds it now.
  std::shared_ptr<tool::Grant> Bound(int64_t id) {
    // The tokens are opened first because GrantFor expects them in plain text. Each call gives a
    // separate grant with its own copy.
    auto opened = OpenConfigSecrets(a->Keyring, Stored(id).dump());
    EXPECT_TRUE(opened.has_value());
    return sign_ins->GrantFor(ws.ID, id, tool::TokensOf(opened.value_or("{}")));
  }
  std::string AccessToken(int64_t id) { return Open(Stored(id)["grant"]["access_token"]); }

  // Declared before sign_ins, which keeps a reference to it: members are destroyed in reverse
  // order, so the clock goes last.
  base::FakeClock clock{base::SystemClock().Now()};
  model::Workspace ws;
  model::User person;
  std::shared_ptr<ToolSignIns> sign_ins;
};

// The provider's refresh count is followed through the test: 0 while the token is fresh, 1 after
// the early renewal, 2 after four turns at once, and 3 after a refusal of the current token.
TEST_F(ToolSignInsTest, RenewsWithinAMinuteOfExpiryOnceForEveryTurnAndAfterARefusal) {
  if (SetUpEnded()) return;
  if (auto missing = mcpfixture::Missing(); !missing.empty()) KUV_PEER_MISSING() << missing;
  mcpfixture::Servers servers;
  ASSERT_TRUE(servers.Up());
  const int64_t id = SignedInTool(servers, "docs", true);
  ASSERT_NE(id, 0);
  const std::string first = AccessToken(id);
  EXPECT_EQ(Stored(id)["grant"]["connected_by_name"], "ann");

  // 61 seconds ahead the stored token is used; 59 seconds ahead it is
  // renewed first.
  ASSERT_NO_FATAL_FAILURE(ExpireAt(id, clock.Now() + std::chrono::seconds(61)));
  // Now plus the 60-second margin does not pass an expiry 61 seconds ahead, so the bound token
  // comes back without a look at the store.
  EXPECT_EQ(Bound(id)->Token(ctx).value_or(""), first);
  EXPECT_EQ(servers.Refreshes(), 0);
  // Now plus 60 seconds lies beyond an expiry 59 seconds ahead, so Token goes to Renew.
  ASSERT_NO_FATAL_FAILURE(ExpireAt(id, clock.Now() + std::chrono::seconds(59)));
  auto renewed = Bound(id)->Token(ctx);
  ASSERT_OK(renewed);
  EXPECT_NE(*renewed, first);
  EXPECT_EQ(servers.Refreshes(), 1);
  // The renewed token must be in the store too, or the next turn to bind would start from the old
  // one.
  EXPECT_EQ(AccessToken(id), *renewed);
  EXPECT_EQ(Stored(id)["grant"]["connected_by_name"], "ann") << "who connected stays";

  // Turns that find the token expiring at once make one refresh between
  // them and all use its token.
  ASSERT_NO_FATAL_FAILURE(ExpireAt(id, clock.Now() + std::chrono::seconds(10)));
  std::vector<std::shared_ptr<tool::Grant>> turns;
  // All four are bound before any thread starts, so each holds the token with ten seconds left and
  // has to go to Renew.
  for (int i = 0; i < 4; ++i) turns.push_back(Bound(id));
  // Sized in advance so that each thread writes only its own element and the vector never moves.
  std::vector<std::string> got(turns.size());
  {
    // The block ends by joining the threads, so the results are complete before they are read.
    std::vector<std::jthread> running;
    for (size_t i = 0; i < turns.size(); ++i) {
      running.emplace_back([&, i] { got[i] = turns[i]->Token(ctx).value_or("failed"); });
    }
  }
  // One refresh came from the 59-second step and one from these four turns; the other three found
  // the fresh token once they got the lock.
  EXPECT_EQ(servers.Refreshes(), 2);
  for (const auto& token : got) EXPECT_EQ(token, AccessToken(id));

  // A refusal of the stored token renews it even while it is fresh; a
  // refusal of an older one takes the stored token without a refresh.
  const std::string current = AccessToken(id);
  auto grant = Bound(id);
  // `first` has been replaced twice by now. The stored token differs from it and is fresh, so
  // Renew returns the stored one.
  auto after_stale = grant->Renew(ctx, first);
  ASSERT_OK(after_stale);
  EXPECT_EQ(*after_stale, current);
  EXPECT_EQ(servers.Refreshes(), 2);
  // Here the refused token is the stored one, so its remaining life does not count and a refresh
  // follows.
  auto after_refusal = grant->Renew(ctx, current);
  ASSERT_OK(after_refusal);
  EXPECT_NE(*after_refusal, current);
  EXPECT_EQ(servers.Refreshes(), 3);
  // The grant remembers what Renew returned, so the next Token call gives the new token from its
  // own copy.
  EXPECT_EQ(grant->Token(ctx).value_or(""), *after_refusal);
}

// Uses a client registered for the authorization code alone, then checks that an expiring token
// fails with advice to connect again and that the stored grant survives.
TEST_F(ToolSignInsTest, AGrantWithoutARefreshTokenHasToBeConnectedAgain) {
  if (SetUpEnded()) return;
  if (auto missing = mcpfixture::Missing(); !missing.empty()) KUV_PEER_MISSING() << missing;
  mcpfixture::Servers servers;
  ASSERT_TRUE(servers.Up());
  const int64_t id = SignedInTool(servers, "once", false);
  ASSERT_NE(id, 0);
  EXPECT_FALSE(Stored(id)["grant"].contains("refresh_token"));
  const std::string first = AccessToken(id);
  // The lack of a refresh token does no harm while the access token is fresh.
  EXPECT_EQ(Bound(id)->Token(ctx).value_or(""), first);
  ASSERT_NO_FATAL_FAILURE(ExpireAt(id, clock.Now() + std::chrono::seconds(30)));
  // Tried twice, each time with a new grant, to show that the first failure changed nothing the
  // second depends on.
  for (int i = 0; i < 2; ++i) {
    auto expired = Bound(id)->Token(ctx);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().Message(), kNoRenewal);
  }
  EXPECT_EQ(AccessToken(id), first) << "a failed renewal leaves the grant";
}

// A small server stands in for the service, as its answer has to leave out the refresh token. The
// test then looks at what the merged grant holds in the store.
TEST_F(ToolSignInsTest, ARefreshAnswerWithoutARefreshTokenKeepsTheOldOne) {
  if (SetUpEnded()) return;
  std::atomic<int> refreshes{0};
  testing::LoopbackServer service([&](const testing::HTTPRequest& req, testing::HTTPResponse& res) {
    // Only a refresh that carries the old refresh token is counted and answered; anything else
    // gets an error, so the test also proves that the stored token was opened before it was sent.
    if (req.body().find("grant_type=refresh_token") != std::string::npos &&
        req.body().find("refresh_token=r-old") != std::string::npos) {
      ++refreshes;
      res.set(boost::beast::http::field::content_type, "application/json");
      res.body() = R"({"access_token":"a-new","token_type":"Bearer","expires_in":3600})";
      return;
    }
    res.result(boost::beast::http::status::bad_request);
    res.body() = R"({"error":"invalid_grant"})";
  });
  const int64_t id = MakeTool("kept", service.URL("/api"), service.URL("/authorize"), service.URL("/token"), "c", "s");
  ASSERT_NE(id, 0);
  Json config = Stored(id);
  // Written straight into the store, without a sign-in. Five seconds of life is inside the
  // 60-second margin, so the first Token call has to refresh.
  config["grant"] = Json{{"access_token", Seal("a-old")},
                         {"refresh_token", Seal("r-old")},
                         {"expires_at", base::FormatRFC3339(clock.Now() + std::chrono::seconds(5))},
                         {"connected_by", person.ID},
                         {"connected_by_name", "ann"}};
  ASSERT_OK(st->Tools().SetConfig(ctx, ws.ID, id, config.dump()));

  EXPECT_EQ(Bound(id)->Token(ctx).value_or(""), "a-new");
  EXPECT_EQ(refreshes, 1);
  const Json grant = Stored(id)["grant"];
  EXPECT_EQ(Open(grant["access_token"]), "a-new");
  // The answer held no refresh token, so the old one has to be carried over and sealed again.
  EXPECT_EQ(Open(grant["refresh_token"]), "r-old");
  EXPECT_EQ(grant["connected_by_name"], "ann");
  // Compared in sealed form: if WriteGrant sealed the client secret anew or lost a setting, the
  // two would differ.
  Json others = Stored(id);
  others.erase("grant");
  config.erase("grant");
  EXPECT_EQ(others, config) << "only the grant changed";
}

// The hosted calendars take the token their grant holds in the store: a
// Google calendar refused with the token of its binding, and a Microsoft
// 365 calendar whose token was about to expire, both find the one another
// turn stored and call with it, without a refresh.
TEST_F(ToolSignInsTest, HostedCalendarsRenewThroughTheStoredGrant) {
  if (SetUpEnded()) return;
  calendartool::testing::GoogleFixture google;
  calendartool::testing::GraphFixture graph;
  google.Calendars({{{"id", "me@example.com"}, {"summary", "Me"}, {"accessRole", "owner"}, {"primary", true}}});
  graph.Calendars({{{"id", "c1"}, {"name", "Calendar"}, {"canEdit", true}, {"isDefaultCalendar", true}}});
  auto registry = std::make_shared<tool::TemplateRegistry>();
  registry->Add(std::make_shared<calendartool::CalendarTemplate>(
      [](const base::Context&, int64_t) { return std::string("Europe/Berlin"); },
      std::make_shared<calendartool::Client>(calendartool::ClientOptions{}), clock, google.Base(), graph.Root()));
  // A service of its own is needed because ToolSignIn looks the tool's template up in the
  // registry, and the calendar template is added to this one.
  auto calendars = std::make_shared<ToolSignIns>(st->Tools(), st->Users(), registry, a->Keyring, logs.Log(),
                                                 "https://kuv.example.com/", netguard::SystemDeps(), clock);
  CustomTools custom(st->Tools(), registry, a->Keyring, a->Databases, 0, calendars, logs.Log());

  // One hosted calendar: the life left on the token it was bound with, and the Authorization
  // headers expected in the order the requests arrive.
  struct Case {
    std::string driver;
    std::chrono::seconds bound_expiry;  // of the token the turn was bound with
    std::function<std::vector<calendartool::testing::RecordedRequest>()> requests;
    std::vector<std::string> bearers;  // of the requests made
  };
  // Makes the first Google request fail with 401, which sets off the renewal after a refusal.
  google.Fail({{401, "Invalid Credentials"}});
  // Google is bound with an hour left, so "old" is sent, refused, and replaced by the stored
  // "new": two requests. Microsoft 365 is bound with 30 seconds left, less than the 60-second
  // margin, so "new" is fetched before the first request and is the only token sent.
  const Case cases[] = {
      {"google", std::chrono::hours(1), [&] { return google.Requests(); }, {"Bearer old", "Bearer new"}},
      {"microsoft365", std::chrono::seconds(30), [&] { return graph.Requests(); }, {"Bearer new"}},
  };
  for (const auto& c : cases) {
    model::Tool row;
    row.WorkspaceID = ws.ID;
    row.Kind = std::string(tool::kCustom);
    row.Template = "calendar";
    row.Name = c.driver + "_calendar";
    row.FriendlyName = c.driver;
    row.Risk = "read_only";
    row.Status = "active";
    // `left` counts from the fake clock, the same one the service compares expiries with.
    auto grant = [&](const std::string& token, std::chrono::seconds left) {
      return Json{{"access_token", Seal(token)},
                  {"refresh_token", Seal("r")},
                  {"expires_at", base::FormatRFC3339(clock.Now() + left)},
                  {"connected_by_name", "ann"}};
    };
    Json config{{"driver", c.driver},         {"address", "me@example.com"}, {"client_id", "c"},
                {"client_secret", Seal("s")}, {"tenant", "example.com"},     {"grant", grant("old", c.bound_expiry)}};
    row.Config = config.dump();
    ASSERT_OK(st->Tools().CreateCustom(ctx, row, model::Actor{person.ID, "Ann"}));
    // Copied before the new grant is stored, so that the tool is bound with "old" while the store
    // already holds "new", as if another turn had renewed it in between.
    const model::Tool bound_row = row;
    config["grant"] = grant("new", std::chrono::hours(1));
    ASSERT_OK(st->Tools().SetConfig(ctx, ws.ID, row.ID, config.dump()));

    auto bound = custom.Bind(bound_row, "session:1", {});
    ASSERT_TRUE(bound.has_value()) << c.driver;
    auto answer = bound->Handle(
        ctx,
        tool::Call{.WorkspaceID = ws.ID, .UserID = person.ID, .Name = row.Name, .Args = R"({"action":"calendars"})"});
    ASSERT_OK(answer);
    // A call can return an answer that itself reports a failure, so a value alone does not prove
    // success.
    EXPECT_FALSE(answer->Failed()) << c.driver << ": " << answer->Content;
    std::vector<std::string> bearers;
    for (const auto& r : c.requests()) bearers.push_back(r.Authorization);
    EXPECT_EQ(bearers, c.bearers) << c.driver;
  }
}

}  // namespace
}  // namespace kuv::app
