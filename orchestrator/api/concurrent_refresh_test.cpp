// Many presentations of one refresh token at the same moment, as real
// parallel requests over the network to the server on the test database:
// a browser whose tabs wake together with one refresh cookie, and an OAuth
// client that refreshes from several threads.
#include <future>
#include <latch>
#include <thread>

#include "api/api_test_util.h"
#include "oauth/service.h"
#include "store/sqldb/sqldb.h"
#include "testing/result.h"
#include "testing/sockets.h"

namespace kuv::api {
namespace {

using testutil::APITest;

struct Reply {
  int status = 0;
  std::string headers, body;
  base::Json Json() const { return base::Json::parse(body, nullptr, false); }
};

Reply ParseReply(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.headers = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

// The value of the Set-Cookie of that name, and whether one was sent.
std::optional<std::string> SetCookieOf(const Reply& r, std::string_view name) {
  const std::string key = "\r\nSet-Cookie: " + std::string(name) + "=";
  auto at = r.headers.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  return r.headers.substr(at, r.headers.find(';', at) - at);
}

class ConcurrentRefreshTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    if (SetUpEnded()) return;
    ASSERT_NO_FATAL_FAILURE(serving.Start(*router));
    port = serving.Port();
  }
  void TearDown() override {
    serving.Stop(std::chrono::seconds(5));
    APITest::TearDown();
  }

  // Sends every request on its own connection, all connected first and
  // written at once; the answers in the same order.
  std::vector<Reply> AllAtOnce(const std::vector<std::string>& requests) {
    std::vector<int> fds;
    for (size_t i = 0; i < requests.size(); ++i) {
      fds.push_back(testing::Dial(port));
      EXPECT_GE(fds.back(), 0);
    }
    std::vector<Reply> replies(requests.size());
    std::latch ready(static_cast<std::ptrdiff_t>(requests.size()));
    std::vector<std::thread> senders;
    for (size_t i = 0; i < requests.size(); ++i) {
      senders.emplace_back([&, i] {
        ready.arrive_and_wait();
        testing::Send(fds[i], requests[i]);
        replies[i] = ParseReply(testing::ReadAll(fds[i]));
        ::close(fds[i]);
      });
    }
    for (auto& t : senders) t.join();
    return replies;
  }

  static std::string Post(std::string_view path, std::string_view headers, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
           std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  testutil::LoopbackServing serving;
  int port = 0;
};

// Within the reuse grace, every tab gets a sign-in that works, whichever
// answer the browser keeps last, and nothing is cleared or revoked.
TEST_F(ConcurrentRefreshTest, TabsRefreshingTogetherStaySignedIn) {
  if (SetUpEnded()) return;
  auto ws = MakeWorkspace("main");
  MakeUser("ann@example.com", "pw-ann-123", {ws.ID});
  constexpr int kTabs = 12;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto in = Call(http::verb::post, "/v1/auth/login", {{"Content-Type", "application/json"}, {"User-Agent", "tabs"}},
                   base::Json{{"email", "ann@example.com"}, {"password", "pw-ann-123"}}.dump());
    ASSERT_EQ(in.status, http::status::ok) << in.body;
    std::string cookie(in.header[http::field::set_cookie]);
    cookie = cookie.substr(0, cookie.find(';'));
    const std::string request = Post("/v1/auth/refresh", "User-Agent: tabs\r\nCookie: " + cookie + "\r\n", "");
    auto replies = AllAtOnce(std::vector<std::string>(kTabs, request));
    std::vector<std::string> cookies, tokens;
    for (const auto& r : replies) {
      ASSERT_EQ(r.status, 200) << r.headers << r.body;
      auto set = SetCookieOf(r, "kuv_refresh");
      ASSERT_TRUE(set.has_value() && !set->empty()) << "no tab's answer clears the cookie";
      cookies.push_back("kuv_refresh=" + *set);
      tokens.push_back(r.Json().value("access_token", ""));
    }
    for (const auto& t : tokens) {
      EXPECT_EQ(As(t, http::verb::get, "/v1/auth/me").status, http::status::ok) << "every tab's access works";
    }
    for (const auto& c : cookies) {
      EXPECT_EQ(Call(http::verb::post, "/v1/auth/refresh", {{"Cookie", c}, {"User-Agent", "tabs"}}).status,
                http::status::ok)
          << "every cookie a tab was given still refreshes";
    }
  }
}

// Of many presentations of one OAuth refresh token at once exactly one
// gets tokens; the others are refused as the protocol says, none fails,
// and the winner's tokens live on.
TEST_F(ConcurrentRefreshTest, OneOfManyOAuthRefreshesWinsAndTheFamilyLives) {
  if (SetUpEnded()) return;
  auto ws = MakeWorkspace("main");
  auto person = MakeUser("ann@example.com", "pw-ann-123", {ws.ID});
  model::OAuthClient client;
  client.ClientID = "kuv_ci_concurrent-refresh-client";
  client.ClientType = "public";
  client.Name = "Tool";
  client.RedirectURIs = {"http://127.0.0.1:7777/cb"};
  client.GrantTypes = {"authorization_code", "refresh_token"};
  client.Scopes = {"mcp"};
  ASSERT_OK(st->OAuth().CreateClient(ctx, client, {}));
  auto db = store::sqldb::DB::Open(tdb->Dsn());
  ASSERT_OK(db);
  constexpr int kClients = 20;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A first pair as a code exchange stores it.
    model::OAuthRefreshToken first;
    const std::string plain = "kuv_rt_concurrent-refresh-" + std::to_string(round);
    first.TokenHash = oauth::HashToken(plain);
    first.ClientPK = client.ID;
    first.UserID = person.ID;
    first.WorkspaceID = ws.ID;
    first.Scopes = {"mcp"};
    first.FamilyID = "family-of-round-" + std::to_string(round);
    first.ExpiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
    ASSERT_OK(st->OAuth().InsertRefreshToken(ctx, first));

    const std::string request =
        Post("/oauth2/token", "Content-Type: application/x-www-form-urlencoded\r\n",
             "grant_type=refresh_token&client_id=" + client.ClientID + "&refresh_token=" + plain);
    // The row is held while the requests go out, so that none of them can
    // spend the token before every one has been read: on a loaded machine
    // the server may otherwise read the last ones after the first spend,
    // which is a replay, not a request of the same moment.
    std::promise<void> locked, release;
    std::thread holder([&] {
      auto held = (*db)->Tx(ctx, [&](store::sqldb::Tx& tx) -> base::Result<> {
        auto row = tx.Query(ctx, "SELECT id FROM oauth_refresh_tokens WHERE id = ? FOR UPDATE", first.ID);
        if (!row) return base::Fail(row.error());
        locked.set_value();
        release.get_future().wait();
        return {};
      });
      EXPECT_OK(held);
    });
    locked.get_future().wait();
    std::vector<Reply> replies;
    std::thread sender([&] { replies = AllAtOnce(std::vector<std::string>(kClients, request)); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    release.set_value();
    sender.join();
    holder.join();
    std::vector<base::Json> won;
    for (const auto& r : replies) {
      if (r.status == 200) {
        won.push_back(r.Json());
        continue;
      }
      EXPECT_EQ(r.status, 400) << r.headers << r.body;
      EXPECT_EQ(r.Json().value("error", ""), "invalid_grant") << r.body;
    }
    ASSERT_EQ(won.size(), 1u);
    EXPECT_OK(a->OAuth->ValidateAccessToken(ctx, won[0].value("access_token", "")));
    auto next = a->OAuth->Token(
        ctx,
        {.GrantType = "refresh_token", .RefreshToken = won[0].value("refresh_token", ""), .ClientID = client.ClientID});
    EXPECT_OK(next);
  }
}

}  // namespace
}  // namespace kuv::api
