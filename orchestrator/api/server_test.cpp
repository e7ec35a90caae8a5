// The guards, the sign-in endpoints and the server's connection limits on
// the test database, through the real route tree.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "api/api_test_util.h"
#include "api/guard/guard.h"
#include "api/serve/serve.h"
#include "app/app_test_util.h"
#include "auth/tokens.h"
#include "testing/result.h"
#include "testing/sockets.h"

namespace kuv::api {

using kuv::testing::Dial;
using kuv::testing::ReadAll;
using kuv::testing::Send;
namespace {

using testutil::APITest;

// The cases run before the refresh and the sign-out further down, because signing out ends the
// session that the sign-in here opened. A 200 case placed after it would fail for that reason and
// not for its header.
TEST_F(APITest, RequireAuthRefusals) {
  auto ws = MakeWorkspace("main");
  auto user = MakeUser("ann@example.com", "pw-ann-123", {ws.ID});
  auto [token, cookie] = SignIn("ann@example.com", "pw-ann-123");
  // The link token is truly issued, for the same user and workspace. Its 401 below therefore shows
  // that being issued by this server is not enough: /v1/auth/me wants the access token of a
  // sign-in.
  auto link = a->Tokens.IssueLinkToken(user.ID, ws.ID, 1, "device");
  ASSERT_OK(link);

  // Two messages separate the failures: a header that yields no bearer credential at all, and a
  // credential that does not verify. The last case shows that the scheme is matched without regard
  // to case and that a second space before the token does no harm. An empty description means the
  // error text is not checked.
  struct Case {
    std::string authorization;
    http::status status;
    std::string description;
  } cases[] = {
      {"", http::status::unauthorized, "missing bearer token"},
      {"Bearer", http::status::unauthorized, "missing bearer token"},
      {"Basic " + token, http::status::unauthorized, "missing bearer token"},
      {"Bearer not.a.token", http::status::unauthorized, "invalid or expired token"},
      {"Bearer " + link->Token, http::status::unauthorized, "invalid or expired token"},
      {"BEARER  " + token, http::status::ok, ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h;
    // An empty string stands for no Authorization header at all, not for a header with an empty
    // value.
    if (!c.authorization.empty()) h["Authorization"] = c.authorization;
    auto r = Call(http::verb::get, "/v1/auth/me", h);
    EXPECT_EQ(r.status, c.status) << c.authorization;
    if (!c.description.empty()) {
      EXPECT_EQ(r.Json().value("error_description", ""), c.description);
    }
  }

  // A rotated refresh token leaves the access token good; a sign-out ends it.
  auto refreshed = Call(http::verb::post, "/v1/auth/refresh", {{"Cookie", cookie}});
  ASSERT_EQ(refreshed.status, http::status::ok);
  EXPECT_EQ(Call(http::verb::get, "/v1/auth/me", {{"Authorization", "Bearer " + token}}).status, http::status::ok);
  std::string new_cookie(refreshed.header[http::field::set_cookie]);
  // Set-Cookie carries attributes after the pair, while a Cookie header takes only the pair, so
  // the text is cut at the first semicolon: "kuv_refresh=abc; Path=/v1/auth" becomes
  // "kuv_refresh=abc".
  new_cookie = new_cookie.substr(0, new_cookie.find(';'));
  auto new_token = refreshed.Json().value("access_token", "");
  // The sign-out uses the cookie that the refresh handed out, not the one from the sign-in. The
  // access token tried next has not run out, so its refusal comes from the ended session, which is
  // why the message differs from the one for an invalid token.
  ASSERT_EQ(Call(http::verb::post, "/v1/auth/logout", {{"Cookie", new_cookie}}).status, http::status::no_content);
  auto after = Call(http::verb::get, "/v1/auth/me", {{"Authorization", "Bearer " + new_token}});
  EXPECT_EQ(after.status, http::status::unauthorized);
  EXPECT_EQ(after.Json().value("error_description", ""), "this session is no longer valid");

  // Not found under /v1 comes before any token check.
  auto missing = Call(http::verb::get, "/v1/no/such/route");
  EXPECT_EQ(missing.status, http::status::not_found);
  EXPECT_EQ(missing.Json().value("error_description", ""), "no such endpoint");
}

// Both two-workspace users are listed in `here` first, and the expected results rely on their
// sign-in giving a token for `here`. The viewer holds the permission there and gets in; the other
// holds it, and even "*", only in `there`, and gets 403.
TEST_F(APITest, RequirePermissionCountsOnlyRolesOfTheTokensWorkspace) {
  auto here = MakeWorkspace("here");
  auto there = MakeWorkspace("there");
  auto viewer = MakeUser("viewer@example.com", "pw-viewer-1", {here.ID, there.ID});
  auto elsewhere = MakeUser("elsewhere@example.com", "pw-elsewhere-1", {here.ID, there.ID});
  auto admin = MakeUser("admin@example.com", "pw-admin-1", {here.ID});
  auto nobody = MakeUser("nobody@example.com", "pw-nobody-1", {here.ID});
  Grant(here.ID, viewer.ID, {"users:view"});
  Grant(there.ID, elsewhere.ID, {"users:view", "*"});
  Grant(here.ID, admin.ID, {"*"});

  Router probe;
  // RequireAuth has to wrap RequirePermission, since the second guard works on the claims the
  // first one finds. The routers that With returns register into the tree of `probe`, which is why
  // the calls below are made on `probe` itself.
  Router guarded = probe.With(guard::RequireAuth(*a->Rights));
  guarded.With(guard::RequirePermission(*a->Rights, "users:view")).Get("/probe", [](Request&, Response& res) {
    res.Write(http::status::ok, "in");
  });
  // With also works through a const reference, and the route still lands in the tree of `probe`.
  // This one leaves out RequireAuth on purpose.
  const Router& open = probe;
  open.With(guard::RequirePermission(*a->Rights, "users:view")).Get("/unguarded", [](Request&, Response& res) {
    res.Write(http::status::ok, "in");
  });

  struct Case {
    std::string email, password;
    http::status status;
  } cases[] = {
      {"viewer@example.com", "pw-viewer-1", http::status::ok},
      {"admin@example.com", "pw-admin-1", http::status::ok},
      {"elsewhere@example.com", "pw-elsewhere-1", http::status::forbidden},
      {"nobody@example.com", "pw-nobody-1", http::status::forbidden},
  };
  for (const auto& c : cases) {
    auto [token, cookie] = SignIn(c.email, c.password);
    auto r = Call(probe, http::verb::get, "/probe", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, c.status) << c.email;
    if (c.status == http::status::forbidden) {
      EXPECT_EQ(r.Json().value("error_description", ""), "permission denied");
    }
  }
  // With no RequireAuth in front there are no claims to check. The permission guard then refuses
  // with 401, as for a missing token, and does not let the request through.
  auto no_claims = Call(probe, http::verb::get, "/unguarded");
  EXPECT_EQ(no_claims.status, http::status::unauthorized);
  EXPECT_EQ(no_claims.Json().value("error_description", ""), "missing bearer token");
}

TEST_F(APITest, SignInAnswersAndCookies) {
  auto ws = MakeWorkspace("main");
  MakeUser("ann@example.com", "pw-ann-123", {ws.ID});
  MakeUser("off@example.com", "pw-off-123", {ws.ID}, "disabled");
  // This account has a correct password but no workspace to sign in to, which gets an error code
  // of its own, no_workspace, instead of the general refusal.
  MakeUser("lone@example.com", "pw-lone-123", {});
  const std::map<std::string, std::string> json = {{"Content-Type", "application/json"}};
  auto login = [&](std::string email, std::string password, std::map<std::string, std::string> extra = {}) {
    auto h = json;
    // A map insert keeps keys that are already there, so `extra` can add headers but cannot
    // replace the Content-Type.
    h.insert(extra.begin(), extra.end());
    return Call(http::verb::post, "/v1/auth/login", h, base::Json{{"email", email}, {"password", password}}.dump());
  };
  // A wrong password, an unknown address and a disabled account with the right password must get
  // the same status and text. A difference would tell a caller which addresses have accounts.
  for (auto [email, password] : {std::pair{"ann@example.com", "wrong"}, std::pair{"nobody@example.com", "pw"},
                                 std::pair{"off@example.com", "pw-off-123"}}) {
    auto r = login(email, password);
    EXPECT_EQ(r.status, http::status::unauthorized) << email;
    EXPECT_EQ(r.Json().value("error_description", ""), "invalid email or password");
  }
  EXPECT_EQ(login("lone@example.com", "pw-lone-123").Json().value("error", ""), "no_workspace");
  EXPECT_EQ(login("", "x").Json().value("error_description", ""), "email and password are required");

  auto ok = login("ann@example.com", "pw-ann-123");
  ASSERT_EQ(ok.status, http::status::ok);
  EXPECT_EQ(ok.header[http::field::cache_control], "no-store");
  std::string cookie(ok.header[http::field::set_cookie]);
  EXPECT_TRUE(cookie.starts_with("kuv_refresh=kuv_ut_")) << cookie;
  // The path keeps the browser from sending the refresh cookie anywhere but to the routes under
  // /v1/auth, where refresh and logout live.
  EXPECT_NE(cookie.find("; Path=/v1/auth;"), std::string::npos);
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos);
  // This sign-in came over plain HTTP, where a browser would generally not keep or return a Secure
  // cookie, so the attribute must be absent here. It appears below once a proxy reports https.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  auto body = ok.Json();
  EXPECT_EQ(body["token_type"], "Bearer");
  // The lifetime is counted in whole seconds, so 899 is accepted too, for a second that passes
  // while the answer is made.
  EXPECT_TRUE(body["expires_in"] == 899 || body["expires_in"] == 900) << body["expires_in"];
  // The field must be an empty array, not null and not left out, even though this user is a member
  // of a workspace.
  EXPECT_EQ(body["user"]["workspaces"], base::Json::array());
  std::string proxied(
      login("ann@example.com", "pw-ann-123", {{"X-Forwarded-Proto", "https"}}).header[http::field::set_cookie]);
  EXPECT_NE(proxied.find("; Secure"), std::string::npos);

  auto no_cookie = Call(http::verb::post, "/v1/auth/refresh");
  EXPECT_EQ(no_cookie.Json().value("error_description", ""), "no active session");
  // With no cookie sent there is nothing to clear, so the refusal sets none. A cookie with an
  // unknown token, tried next, is refused and also expired in the browser through Max-Age=0.
  EXPECT_EQ(no_cookie.header.count(http::field::set_cookie), 0u);
  auto revoked = Call(http::verb::post, "/v1/auth/refresh", {{"Cookie", "kuv_refresh=kuv_ut_unknown"}});
  EXPECT_EQ(revoked.Json().value("error_description", ""), "invalid or expired refresh token");
  EXPECT_NE(std::string(revoked.header[http::field::set_cookie]).find("Max-Age=0"), std::string::npos);
  // Signing out without a cookie still succeeds and still sends the clearing cookie, so a client
  // can repeat it freely.
  auto logout = Call(http::verb::post, "/v1/auth/logout");
  EXPECT_EQ(logout.status, http::status::no_content);
  EXPECT_NE(std::string(logout.header[http::field::set_cookie]).find("kuv_refresh=;"), std::string::npos);
}

TEST_F(APITest, SettingsKeysAndMediaType) {
  auto ws = MakeWorkspace("main");
  MakeUser("ann@example.com", "pw-ann-123", {ws.ID});
  auto [token, cookie] = SignIn("ann@example.com", "pw-ann-123");
  auto put = [&](std::string key, std::string type) {
    return Call(http::verb::put, "/v1/me/settings/" + key,
                {{"Authorization", "Bearer " + token}, {"Content-Type", type}}, R"({"value":"v"})");
  };
  // A key may have at most 191 bytes: 191 is stored and 192 is refused.
  EXPECT_EQ(put(std::string(191, 'k'), "application/json").status, http::status::no_content);
  EXPECT_EQ(put(std::string(192, 'k'), "application/json").status, http::status::bad_request);
  // 96 two-byte letters: fewer than 191 characters, 192 bytes.
  std::string wide;
  for (int i = 0; i < 96; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(put(wide, "application/json").status, http::status::bad_request);
  // This key is too long as well, yet the answer is 415 and not 400: the media type is checked
  // before the key.
  EXPECT_EQ(put(std::string(192, 'k'), "text/plain").status, http::status::unsupported_media_type);
  // The path as the server hands it over, percent escapes decoded: keys of
  // bytes that are not UTF-8 (%FF%FE, a sequence cut short, a surrogate).
  for (std::string bad : {"\xFF\xFE", "ok\xC3", "\xED\xA0\x80"}) {
    auto refused = put(bad, "application/json");
    EXPECT_EQ(refused.status, http::status::bad_request) << bad << " " << refused.body;
    EXPECT_EQ(refused.Json().value("error_description", ""), "a setting key is text in UTF-8") << bad;
    // Deleting a key that could never have been stored is answered with 204, not with an error, so
    // the UTF-8 rule of the write does not apply here.
    EXPECT_EQ(Call(http::verb::delete_, "/v1/me/settings/" + bad, {{"Authorization", "Bearer " + token}}).status,
              http::status::no_content)
        << bad;
  }
  auto all = Call(http::verb::get, "/v1/me/settings", {{"Authorization", "Bearer " + token}});
  // Only the single accepted write may show up. Any other entry would mean that a refused write
  // was stored all the same.
  EXPECT_EQ(all.Json(), (base::Json{{std::string(191, 'k'), "v"}}));
}

TEST_F(APITest, LocalSignInOnlyAnswersThisComputerDirectly) {
  auto ws = MakeWorkspace("main");
  MakeUser("dev@example.com", "dev-password", {ws.ID});
  // To pass, a request needs a loopback peer, a Host that is exactly a loopback name or address
  // with at most one port, no forwarding header, and an Origin that is absent or the server's own.
  // Each refused case breaks one of these. The peer alone is not enough: a proxy on this machine,
  // or a web page open in its browser, also connects from 127.0.0.1.
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::string peer;
    http::status status;
  } cases[] = {
      {"loopback", {{"Host", "127.0.0.1:8080"}}, "127.0.0.1:5000", http::status::ok},
      {"localhost name", {{"Host", "localhost:8080"}}, "127.0.0.1:5000", http::status::ok},
      {"ipv6 loopback", {{"Host", "[::1]:8080"}}, "[::1]:5000", http::status::ok},
      {"own origin",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}},
       "127.0.0.1:5000",
       http::status::ok},
      {"other peer", {{"Host", "127.0.0.1:8080"}}, "192.168.1.5:5000", http::status::forbidden},
      {"rebound name", {{"Host", "attacker.example:8080"}}, "127.0.0.1:5000", http::status::forbidden},
      {"no host", {}, "127.0.0.1:5000", http::status::forbidden},
      {"forwarded for",
       {{"Host", "127.0.0.1:8080"}, {"X-Forwarded-For", "8.8.8.8"}},
       "127.0.0.1:5000",
       http::status::forbidden},
      {"forwarded",
       {{"Host", "127.0.0.1:8080"}, {"Forwarded", "for=8.8.8.8"}},
       "127.0.0.1:5000",
       http::status::forbidden},
      {"real ip", {{"Host", "127.0.0.1:8080"}, {"X-Real-Ip", "8.8.8.8"}}, "127.0.0.1:5000", http::status::forbidden},
      {"foreign origin",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "https://evil.example"}},
       "127.0.0.1:5000",
       http::status::forbidden},
      {"null origin", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, "127.0.0.1:5000", http::status::forbidden},
      {"host with user part", {{"Host", "localhost:80@evil.example"}}, "127.0.0.1:5000", http::status::forbidden},
      {"host with a second port", {{"Host", "127.0.0.1:80:81"}}, "127.0.0.1:5000", http::status::forbidden},
      {"host behind a loopback prefix",
       {{"Host", "127.0.0.1.evil.example"}},
       "127.0.0.1:5000",
       http::status::forbidden},
      {"host with a path", {{"Host", "localhost/evil.example"}}, "127.0.0.1:5000", http::status::forbidden},
      {"ipv6 host with a tail", {{"Host", "[::1]evil.example"}}, "[::1]:5000", http::status::forbidden},
      {"name in brackets", {{"Host", "[localhost]"}}, "127.0.0.1:5000", http::status::forbidden},
      {"host without port", {{"Host", "localhost"}}, "127.0.0.1:5000", http::status::ok},
  };
  for (const auto& c : cases) {
    auto r = Call(http::verb::post, "/v1/auth/local", c.headers, "", c.peer);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == http::status::forbidden) {
      EXPECT_EQ(r.Json().value("error", ""), "not_local") << c.name;
    }
  }

  // A second Host header: which one names the server is a matter of who
  // reads it, so the request is not taken for a local one.
  for (const auto& second : {"evil.example", "localhost"}) {
    // The request is built by hand because the headers given to Call sit in a map, which holds one
    // value per name. insert adds a second Host field, where set would replace the first. With
    // "localhost" both values are local and the request is still refused, so it is the repetition
    // that counts.
    Request req;
    req.Raw.method(http::verb::post);
    req.Raw.target("/v1/auth/local");
    req.Path = "/v1/auth/local";
    req.Raw.insert(http::field::host, "localhost:8080");
    req.Raw.insert(http::field::host, second);
    req.RemoteAddr = "127.0.0.1:5000";
    Response res;
    router->Serve(req, res);
    EXPECT_EQ(res.Status, http::status::forbidden) << second;
  }
}

// The routes that act on the refresh cookie alone answer only pages of this
// server (or of an allowed origin) and programs that name no page.
TEST_F(APITest, CookieRoutesRefuseForeignPages) {
  // The allowed origins are set before Build, and the router is made after it, from the app that
  // Build leaves in `a`. A router made earlier would not follow the new setting.
  cfg.AllowedOrigins = {"https://console.example.com"};
  ASSERT_NO_FATAL_FAILURE(Build());
  router = serve::NewRouter(*a);
  auto ws = MakeWorkspace("main");
  MakeUser("ann@example.com", "pw-ann-123", {ws.ID});
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    bool served;
  } cases[] = {
      {"no origin", {}, true},
      {"the address the browser used", {{"Host", "10.1.2.3:8080"}, {"Origin", "http://10.1.2.3:8080"}}, true},
      {"the configured address", {{"Host", "internal:8080"}, {"Origin", "https://kuv.example.com"}}, true},
      {"an allowed origin", {{"Origin", "https://console.example.com"}}, true},
      {"another site", {{"Host", "kuv.example.com"}, {"Origin", "https://evil.example"}}, false},
      {"another port of this host", {{"Host", "kuv.example.com"}, {"Origin", "https://kuv.example.com:444"}}, false},
      {"an opaque origin", {{"Origin", "null"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case signs in anew, because a served case ends with a sign-out that would leave the
    // next one without a session.
    auto [token, cookie] = SignIn("ann@example.com", "pw-ann-123");
    for (std::string route : {"/v1/auth/refresh", "/v1/auth/logout"}) {
      auto h = c.headers;
      h["Cookie"] = cookie;
      // A page on another site can post text/plain without a CORS preflight, so neither the
      // browser nor the media type stops such a request. The refusal has to come from the check of
      // the origin.
      h["Content-Type"] = "text/plain";
      auto r = Call(http::verb::post, route, h);
      if (!c.served) {
        EXPECT_EQ(r.status, http::status::forbidden) << route << " " << r.body;
        EXPECT_EQ(r.Json().value("error", ""), "forbidden") << route;
        // A refusal that set or cleared the cookie would let a foreign page sign the user out,
        // even though the route itself did nothing.
        EXPECT_EQ(r.header.count(http::field::set_cookie), 0u) << route;
        continue;
      }
      EXPECT_EQ(r.status, route.ends_with("refresh") ? http::status::ok : http::status::no_content) << route;
      if (route.ends_with("refresh")) {
        std::string next(r.header[http::field::set_cookie]);
        // A served refresh replaces the refresh token, so the logout that comes next in the loop
        // has to send the new cookie.
        cookie = next.substr(0, next.find(';'));
      }
    }
    // A refused page ended nothing: the sign-in still refreshes.
    if (!c.served) {
      EXPECT_EQ(Call(http::verb::post, "/v1/auth/refresh", {{"Cookie", cookie}}).status, http::status::ok);
    }
  }
}

TEST_F(APITest, LocalSignInDoesNotExistOnATeamServer) {
  // With Dev off, the local sign-in answers like any unknown path: 404 with "no such endpoint",
  // not the 403 not_local of a refused caller.
  cfg.Dev = false;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto team = serve::NewRouter(*a);
  auto r = Call(*team, http::verb::post, "/v1/auth/local", {{"Host", "127.0.0.1"}});
  EXPECT_EQ(r.status, http::status::not_found);
  EXPECT_EQ(r.Json().value("error_description", ""), "no such endpoint");
}

// Permissions are kept between requests; every change of who holds what
// ends them at once, whichever store write makes it, and a new grant is
// seen at once too.
TEST_F(APITest, KeptPermissionsEndWithEveryChangeOfGrants) {
  auto ws = MakeWorkspace("main");
  Router probe;
  probe.With(guard::RequireAuth(*a->Rights))
      .With(guard::RequirePermission(*a->Rights, "users:view"))
      .Get("/probe", [](Request&, Response& res) { res.Write(http::status::ok, "in"); });
  // Finds the one group through which Grant gave the user the role; the cases need its ID to undo
  // the grant. With no group it returns 0 after a failed expectation, so the test goes on without
  // reading an empty list.
  auto group_of = [&](int64_t user_id) {
    auto groups = st->Groups().ListForUser(ctx, user_id);
    EXPECT_TRUE(groups.has_value() && groups->size() == 1);
    return groups && !groups->empty() ? groups->front().ID : int64_t{0};
  };

  struct Case {
    std::string name;
    // The role is passed by reference because the first case edits its permissions before handing
    // it to Update. Each function does a single store write, so a failure points to the one write
    // that left old permissions in use.
    std::function<base::Result<>(int64_t user_id, model::Role& role)> revoke;
    http::status after;
  } cases[] = {
      {"role's keys changed",
       [&](int64_t, model::Role& role) {
         role.Permissions = {"users:edit"};
         return st->Roles().Update(ctx, role, {});
       },
       http::status::forbidden},
      {"role unassigned",
       [&](int64_t user_id, model::Role& role) {
         return st->Groups().UnassignRole(ctx, ws.ID, group_of(user_id), role.ID);
       },
       http::status::forbidden},
      {"left the group",
       [&](int64_t user_id, model::Role&) { return st->Groups().RemoveMember(ctx, ws.ID, group_of(user_id), user_id); },
       http::status::forbidden},
      {"groups set to none",
       [&](int64_t user_id, model::Role&) { return st->Groups().SetForUser(ctx, ws.ID, user_id, {}); },
       http::status::forbidden},
      {"group deleted",
       [&](int64_t user_id, model::Role&) { return st->Groups().Delete(ctx, ws.ID, group_of(user_id)); },
       http::status::forbidden},
      {"role deleted", [&](int64_t, model::Role& role) { return st->Roles().Delete(ctx, ws.ID, role.ID); },
       http::status::forbidden},
      {"left the workspace",
       [&](int64_t user_id, model::Role&) { return st->Workspaces().SetMembers(ctx, user_id, {}); },
       http::status::unauthorized},
  };
  int n = 0;
  for (auto& c : cases) {
    // Every case gets a user of its own (p1@, p2@ and so on), because a revocation, such as a
    // deleted role or group, would spoil the next case.
    const std::string email = "p" + std::to_string(++n) + "@example.com";
    auto user = MakeUser(email, "pw-person-1", {ws.ID});
    model::Role role = Grant(ws.ID, user.ID, {"users:view"});
    auto [token, cookie] = SignIn(email, "pw-person-1");
    const std::map<std::string, std::string> bearer = {{"Authorization", "Bearer " + token}};
    // The call is made twice so that the permissions are already kept, and have been used from
    // there, when the revocation comes. With a cold start, the last check would pass even if
    // nothing were ever dropped.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Call(probe, http::verb::get, "/probe", bearer).status, http::status::ok);
    SCOPED_TRACE(c.name);
    ASSERT_OK(c.revoke(user.ID, role));
    EXPECT_EQ(Call(probe, http::verb::get, "/probe", bearer).status, c.after) << c.name;
  }

  // Refused first, then granted: the grant counts from the next request.
  auto late = MakeUser("late@example.com", "pw-late-123", {ws.ID});
  auto [token, cookie] = SignIn("late@example.com", "pw-late-123");
  const std::map<std::string, std::string> bearer = {{"Authorization", "Bearer " + token}};
  // This refusal may itself be kept as an empty set of permissions. The Grant that follows must
  // end that as well, or the next request would still get 403.
  EXPECT_EQ(Call(probe, http::verb::get, "/probe", bearer).status, http::status::forbidden);
  Grant(ws.ID, late.ID, {"*"});
  EXPECT_EQ(Call(probe, http::verb::get, "/probe", bearer).status, http::status::ok);
}

// ---- Over the network -------------------------------------------------------

class ServerTest : public ::testing::Test {
 protected:
  // Tests add their own routes before calling this, since from here on another thread serves from
  // the router. An ASSERT in a helper only leaves the helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. The /small route takes bodies of at most 16 bytes.
  void Start(ServerOptions opts) {
    router.Get("/hello", [](Request&, Response& res) { res.Write(http::status::ok, "hi"); });
    router.Post(
        "/small", [](Request&, Response& res) { res.Write(http::status::ok, "took it"); }, 16);
    server = std::make_unique<HTTPServer>(router, logging::Logger(), opts);
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_OK(l);
    // The system picks a free port for port 0. It has to be read here, before the listener is
    // moved into the serving thread.
    port = l->Port();
    serving = std::thread([this, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
  }
  // Shutdown makes Serve return, so it comes before the join, which would otherwise wait for good.
  // The join itself is needed because destroying a thread that is still joinable ends the process.
  // Tests that already joined and reset the server pass through both checks untouched.
  void TearDown() override {
    if (server) (void)server->Shutdown(std::chrono::seconds(1));
    if (serving.joinable()) serving.join();
  }
  Router router;
  std::unique_ptr<HTTPServer> server;
  std::thread serving;
  int port = 0;
};

TEST_F(ServerTest, ClosesIdleKeepAliveConnectionsAndTricklingHeaders) {
  ServerOptions opts;
  opts.IdleTimeout = std::chrono::milliseconds(300);
  opts.HeaderTimeout = std::chrono::milliseconds(500);
  ASSERT_NO_FATAL_FAILURE(Start(opts));

  int idle = Dial(port);
  // The request does not ask to close, so under HTTP/1.1 the connection stays open after the
  // answer. ReadAll returns only when the server closes it, which makes its duration the measure
  // of the idle timeout.
  Send(idle, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  std::string got = ReadAll(idle);
  EXPECT_NE(got.find("200 OK"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "idle connection kept";
  ::close(idle);

  int trickle = Dial(port);
  start = std::chrono::steady_clock::now();
  bool closed = false;
  // Up to 40 bytes, one every 100 ms, would last 4 s, far beyond the 500 ms header timeout. Since
  // bytes keep arriving, the connection is never idle for 300 ms, so the limit has to count from
  // the start of the headers and not from the last byte.
  for (int i = 0; i < 40 && !closed; ++i) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it, SIGPIPE
    // would end the test process.
    if (::send(trickle, "X", 1, MSG_NOSIGNAL) < 0) closed = true;
    char c;
    // A recv of 0 means the server closed its side. While the connection is open and silent, the
    // non-blocking call returns -1, which does not count.
    if (::recv(trickle, &c, 1, MSG_DONTWAIT) == 0) closed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed) << "a client trickling headers held the connection";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ::close(trickle);
}

// Once its headers are in, a body must keep coming: one trickled a byte at
// a time is cut off as trickled headers are, whether the server reads it
// before the handler or the handler reads it as a stream; one that comes
// slowly but steadily, for longer than the grace, is read whole.
TEST_F(ServerTest, CutsOffTricklingBodiesAndReadsSteadyOnes) {
  router.Post(
      "/buffered",
      [](Request& req, Response& res) { res.Write(http::status::ok, fmt::format("got {}", req.Raw.body().size())); },
      1 << 20);
  router.Stream(
      "/streamed",
      [](Request& req, Response& res) {
        size_t total = 0;
        char buf[4096];
        for (;;) {
          // Read gives an error when the body is cut off and 0 only at its proper end, so a body
          // cut short cannot be reported as a complete one.
          auto n = req.Body->Read(buf, sizeof buf);
          if (!n) return res.Write(http::status::bad_request, n.error().Message());
          if (*n == 0) break;
          total += *n;
        }
        res.Write(http::status::ok, fmt::format("got {}", total));
      },
      1 << 20);
  ServerOptions opts;
  // Both senders are well away from the limit of 4096 bytes a second. The trickle brings 10 bytes
  // a second and must fail once the 500 ms grace is over; the steady one brings 1024 bytes every
  // 50 ms, about 20480 a second, and must pass although it takes 1.6 s.
  opts.BodyGrace = std::chrono::milliseconds(500);
  opts.BodyMinRate = 4096;
  ASSERT_NO_FATAL_FAILURE(Start(opts));
  auto head = [](const std::string& path, size_t length) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", path, length);
  };
  for (const std::string path : {"/buffered", "/streamed"}) {
    SCOPED_TRACE(path);
    // A byte every 100 ms: the whole 64 would take 6.4 s.
    int trickle = Dial(port);
    Send(trickle, head(path, 64));
    bool ended = false;
    std::string got;
    for (int i = 0; i < 64 && !ended; ++i) {
      if (::send(trickle, "x", 1, MSG_NOSIGNAL) < 0) ended = true;
      char buf[512];
      ssize_t n = ::recv(trickle, buf, sizeof buf, MSG_DONTWAIT);
      // Either a closed connection (0) or the first bytes of an answer (more than 0) ends the
      // trickle; -1 means that nothing has come yet.
      if (n >= 0) ended = true;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ended) << "a client trickling a body held the connection";
    EXPECT_EQ(got.find("got 64"), std::string::npos) << got;
    ::close(trickle);

    // 32 KiB in pieces of 1 KiB every 50 ms: 1.6 s, at 20 KiB a second.
    int steady = Dial(port);
    Send(steady, head(path, 32768));
    for (int i = 0; i < 32; ++i) {
      Send(steady, std::string(1024, 'y'));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(ReadAll(steady).find("got 32768"), std::string::npos);
    ::close(steady);
  }
}

// A handler marked inline runs on the server's I/O thread; every other one
// on the blocking pool, never on the I/O threads.
TEST_F(ServerTest, OnlyInlineRoutesRunOnTheIOThread) {
  auto thread_name = [](Request&, Response& res) {
    // Thread names on Linux take at most 16 bytes with the closing zero, and pthread_getname_np
    // fails on a smaller buffer. The test looks for the name as a substring, so a suffix after
    // kuv-http or kuv-pool would not matter.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    res.Write(http::status::ok, std::string("ran on ") + name);
  };
  router.GetInline("/fixed", thread_name);
  router.Get("/blocking", thread_name);
  ASSERT_NO_FATAL_FAILURE(Start({}));
  for (auto [path, want] : {std::pair{"/fixed", "ran on kuv-http"}, std::pair{"/blocking", "ran on kuv-pool"}}) {
    int fd = Dial(port);
    Send(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(ReadAll(fd).find(want), std::string::npos) << path;
    ::close(fd);
  }
}

// A request the server cannot read is answered with a plain status line and
// body before the connection closes.
TEST_F(ServerTest, AnswersUnreadableRequestsPlainly) {
  ASSERT_NO_FATAL_FAILURE(Start({.HeaderLimit = 1024}));
  // All three requests name /hello, which exists, so the refusal comes from reading the request
  // and not from routing: a header of 4096 bytes against the limit of 1024, a length that is no
  // number, and a target in absolute form. Each answer must also announce the close.
  struct Case {
    std::string request, want;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", "400 Bad Request"},
      {"GET http://elsewhere/hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    int fd = Dial(port);
    Send(fd, c.request);
    std::string answer = ReadAll(fd);
    EXPECT_NE(answer.find(c.want), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    ::close(fd);
  }
}

TEST_F(ServerTest, RefusesBodiesBeyondTheRoutesLimit) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  int fd = Dial(port);
  // The body is 17 bytes, one more than /small allows, and Content-Length says so before the body
  // is read.
  Send(fd, "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n12345678901234567");
  EXPECT_NE(ReadAll(fd).find("413"), std::string::npos);
  ::close(fd);
  fd = Dial(port);
  // The chunk size is hexadecimal, so 11 means 17 bytes. No total is declared here, so the limit
  // has to be applied to the bytes as they are read.
  Send(fd, "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n12345678901234567\r\n0\r\n\r\n");
  EXPECT_NE(ReadAll(fd).find("413"), std::string::npos);
  ::close(fd);
  fd = Dial(port);
  Send(fd, "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_NE(ReadAll(fd).find("took it"), std::string::npos);
  ::close(fd);
}

// A client still sending a body the server will not take must get the
// answer, not a reset that throws the answer away.
TEST_F(ServerTest, AClientWritingAnUnwantedBodyStillReadsTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  // 8 MiB is meant to exceed what the socket buffers take, so the client's send goes through only
  // if the server keeps reading after it has refused the body. Closing a TCP connection with
  // unread data sends a reset, which can discard an answer the client has not read yet.
  const std::string body(8 << 20, 'x');
  int fd = Dial(port);
  Send(fd, "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  size_t sent = 0;
  for (ssize_t n = 0; sent < body.size(); sent += static_cast<size_t>(n)) {
    n = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    // The break leaves before the loop's step adds `n`, so a failed send of -1 is never converted
    // to a huge size_t and added to `sent`.
    if (n <= 0) break;
  }
  EXPECT_EQ(sent, body.size()) << "the server reset the connection under the client's write";
  EXPECT_NE(ReadAll(fd).find("413"), std::string::npos);
  ::close(fd);
}

TEST_F(ServerTest, ShutdownWaitsForRequestsUnderWayAndNotForIdleConnections) {
  std::atomic<bool> release{false};
  router.Get("/slow", [&release](Request&, Response& res) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.Write(http::status::ok, "done");
  });
  ASSERT_NO_FATAL_FAILURE(Start({}));
  int idle = Dial(port);
  int slow = Dial(port);
  Send(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gives the request time to reach its handler. If Shutdown ran first, the connection could still
  // look idle and be closed without an answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread releaser([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release = true;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_OK(server->Shutdown(std::chrono::seconds(5)));
  // The handler is released after about 300 ms and Shutdown may take 5 s. Returning within 3 s
  // shows that it waited for the request but did not sit out its deadline because of the idle
  // connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  releaser.join();
  EXPECT_NE(ReadAll(slow).find("done"), std::string::npos);
  EXPECT_EQ(ReadAll(idle), "");
  ::close(idle);
  ::close(slow);
  serving.join();  // Serve still reads the server as it returns
  // The server goes before the test returns, because the handler holds a reference to the local
  // `release`.
  server.reset();
}

// A stop may come as soon as serving begins, while the I/O threads are
// still being started: it stops them all, whichever comes first.
TEST_F(ServerTest, AShutdownAsServingBeginsStopsEveryThread) {
  // Which of Serve and Shutdown runs first is up to the scheduler, so the race is tried 20 times,
  // with 8 I/O threads to widen the window. Serve must return without an error in either order; a
  // thread left running could show as a join that never ends.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // Each round uses a server of its own, so the fixture's `server` stays null and TearDown has
    // nothing to stop.
    HTTPServer s(router, logging::Logger(), {.IOThreads = 8});
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_OK(l);
    std::thread serve([&s, l = std::move(*l)]() mutable { EXPECT_OK(s.Serve(std::move(l))); });
    EXPECT_OK(s.Shutdown(std::chrono::seconds(5)));
    serve.join();
  }
}

TEST_F(ServerTest, ShutdownReportsRequestsStillOpenAtItsDeadline) {
  std::atomic<bool> release{false};
  router.Get("/stuck", [&release](Request&, Response& res) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.Write(http::status::ok, "");
  });
  ASSERT_NO_FATAL_FAILURE(Start({}));
  int fd = Dial(port);
  Send(fd, "GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The handler cannot finish, as `release` is still false, so the 200 ms run out and Shutdown
  // must report the deadline instead of success.
  auto r = server->Shutdown(std::chrono::milliseconds(200));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  // This has to come before the join and the reset: the handler loops until it sees the flag, and
  // the reset waits for the handler.
  release = true;
  serving.join();  // Serve still reads the server as it returns
  server.reset();  // waits for the handler, which reads `release`
  ::close(fd);
}

}  // namespace
}  // namespace kuv::api
