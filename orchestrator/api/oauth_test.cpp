// The authorization server through the real route tree on the test
// database: the browser flow with its pages and cookies, the token
// endpoint's refusals as the RFCs name them, rotation, revocation,
// introspection, and the administration of clients.
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>

#include "api/api_test_util.h"
#include "app/signin.h"
#include "auth/throttle.h"
#include "base/base64.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "oauth/service.h"
#include "testing/result.h"

namespace kuv::api {
namespace {

using testutil::APITest;
using V = http::verb;

// It has 55 characters, within the 43 to 128 that PKCE allows, so a refusal in these tests is not
// caused by its length.
constexpr std::string_view kVerifier = "a-verifier-of-enough-length-0123456789-abcdefghijklmnop";
// The address has a query of its own on purpose: the code and state must be added to it without
// losing keep=1, and the address must be matched as a whole, query included.
constexpr std::string_view kRedirect = "http://127.0.0.1:7777/cb?keep=1";

// Computes the S256 challenge. The digest arrives as hex text and is turned back into its 32 raw
// bytes first; encoding the hex text itself would give a challenge that matches no verifier.
std::string Challenge(std::string_view verifier) {
  std::string digest;
  EXPECT_TRUE(base::HexDecode(crypto::Sha256Hex(verifier), digest));
  return base::Base64URLEncode(digest);
}

// Percent-encodes all but the unreserved characters, so a colon becomes %3A and a space %20, not a
// plus sign. The loop variable is unsigned because isalnum is undefined for negative values and
// the format needs a value from 0 to 255.
std::string Enc(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Joins the pairs in the order given, with an ampersand before all but the first. Keys and values
// are both encoded, so the "?keep=1" in the redirect address stays inside its value as
// %3Fkeep%3D1. The result serves as a form body and as a query string.
std::string FormOf(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) out += (out.empty() ? "" : "&") + Enc(k) + "=" + Enc(v);
  return out;
}

// The decoded value of a query parameter of an address.
std::string QueryParam(std::string_view location, std::string_view key) {
  // An address that does not parse gives the same empty string as a missing parameter. A check
  // that expects empty therefore needs another check beside it that the redirect happened.
  auto u = boost::urls::parse_uri(location);
  if (!u) return {};
  for (auto p : u->params()) {
    if (p.key == key) return p.value;
  }
  return {};
}

// Plays the browser and the client application against the routes. One person, a member of one
// workspace, signs in through the pages; the helpers then build on each other, from registering a
// client over consent to a code and from a code to tokens. The sign-in is kept in the fixture, so
// a test that needs several codes signs in once.
class OAuthTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    if (SetUpEnded()) return;
    ws = MakeWorkspace("main");
    person = MakeUser("ann@example.com", "pw-ann-12345", {ws.ID});
  }

  // Posts a form, with the content type set over any the caller passed. The headers are taken by
  // value, so that change stays in here.
  Answer Form(std::string path, const std::vector<std::pair<std::string, std::string>>& kv,
              std::map<std::string, std::string> headers = {}) {
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    return Call(V::post, std::move(path), headers, FormOf(kv));
  }

  // The value of a cookie the answer sets, or empty.
  static std::string SetCookie(const Answer& r, std::string_view name) {
    // Beast keeps fields of one name next to each other, so starting at the first Set-Cookie and
    // stopping at another name visits all of them.
    for (auto it = r.header.find(http::field::set_cookie);
         it != r.header.end() && it->name() == http::field::set_cookie; ++it) {
      std::string_view c = it->value();
      // The equals sign is part of the comparison, so a cookie whose name merely begins the same
      // does not match. From "kuv_oauth_csrf=abc; Path=/" the result is "abc", cut at the
      // semicolon.
      if (c.starts_with(std::string(name) + "=")) {
        c.remove_prefix(name.size() + 1);
        return std::string(c.substr(0, c.find(';')));
      }
    }
    return {};
  }

  // Registers a client as an application would, with no sign-in. A refusal is recorded as a
  // failure and gives an empty id, so the test goes on and fails again where the id is used.
  std::string Register(base::Json body) {
    auto r = Call(V::post, "/oauth2/register", {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(r.status, http::status::created) << r.body;
    return r.Json().value("client_id", "");
  }

  // Builds the authorize request with the S256 challenge of kVerifier. The same string also serves
  // as the login form's "next" value, which must lead back to this very request after the sign-in.
  std::string AuthorizeQuery(const std::string& client_id, std::string redirect = std::string(kRedirect),
                             std::string state = "xyz") {
    return "/oauth2/authorize?" + FormOf({{"client_id", client_id},
                                          {"redirect_uri", redirect},
                                          {"response_type", "code"},
                                          {"scope", "mcp"},
                                          {"state", state},
                                          {"code_challenge", Challenge(kVerifier)},
                                          {"code_challenge_method", "S256"}});
  }

  // With no cookies given the header is left out entirely, as from a browser that has not signed
  // in.
  Answer Get(const std::string& target, std::string with_cookies = "") {
    std::map<std::string, std::string> h;
    if (!with_cookies.empty()) h["Cookie"] = with_cookies;
    return Call(V::get, target, h);
  }

  // Signs in through the pages: the cookies the browser then holds.
  std::string SignInPage(const std::string& authorize) {
    auto page = Get(authorize);
    EXPECT_EQ(page.status, http::status::ok);
    EXPECT_NE(page.body.find("Sign in to continue"), std::string::npos);
    // Kept in the fixture because the consent form needs the same value later. The login below
    // sends it twice, in the form and as a cookie.
    csrf = SetCookie(page, "kuv_oauth_csrf");
    EXPECT_FALSE(csrf.empty());
    auto in = Form("/oauth2/login",
                   {{"next", authorize}, {"csrf", csrf}, {"email", "ann@example.com"}, {"password", "pw-ann-12345"}},
                   {{"Cookie", "kuv_oauth_csrf=" + csrf}});
    // Success on the pages is a redirect to the request that started the sign-in. A failed sign-in
    // answers 200 with the page, so the status alone tells them apart.
    EXPECT_EQ(in.status, http::status::found) << in.body;
    EXPECT_EQ(in.header[http::field::location], authorize);
    // Both cookies go back together as one header: the session says who is signed in, and the
    // other is compared with the form. The caller has to store the result in cookies itself.
    return "kuv_oauth_csrf=" + csrf + "; kuv_oauth_session=" + SetCookie(in, "kuv_oauth_session");
  }

  // Repeats the authorize request's values as the consent page would post them. It reads csrf from
  // the fixture, so the page must have been fetched before. One test removes the csrf entry by its
  // position, the eighth, so the order of the pairs matters.
  std::vector<std::pair<std::string, std::string>> ConsentForm(const std::string& client_id, std::string action) {
    return {{"client_id", client_id},
            {"redirect_uri", std::string(kRedirect)},
            {"response_type", "code"},
            {"scope", "mcp"},
            {"state", "xyz"},
            {"code_challenge", Challenge(kVerifier)},
            {"code_challenge_method", "S256"},
            {"csrf", csrf},
            {"action", std::move(action)}};
  }

  // A fresh code for the public client, through sign-in and consent.
  std::string Code(const std::string& client_id) {
    // The first call signs in and later ones reuse the cookies, also for another client, since the
    // session belongs to the person. An empty string stands for not signed in yet.
    if (cookies.empty()) cookies = SignInPage(AuthorizeQuery(client_id));
    auto consent = Form("/oauth2/consent", ConsentForm(client_id, "approve"), {{"Cookie", cookies}});
    EXPECT_EQ(consent.status, http::status::found) << consent.body;
    std::string location(consent.header[http::field::location]);
    // The state must return unchanged, and the address keeps its own parameter beside the added
    // ones.
    EXPECT_EQ(QueryParam(location, "state"), "xyz");
    EXPECT_EQ(QueryParam(location, "keep"), "1");
    return QueryParam(location, "code");
  }

  // Redeems a code as a public client, which names itself in the form and sends no secret. The
  // defaults match what AuthorizeQuery asked for, so a test changes just the value it wants
  // refused.
  Answer Exchange(const std::string& client_id, const std::string& code, std::string verifier = std::string(kVerifier),
                  std::string redirect = std::string(kRedirect)) {
    return Form("/oauth2/token", {{"grant_type", "authorization_code"},
                                  {"client_id", client_id},
                                  {"code", code},
                                  {"code_verifier", verifier},
                                  {"redirect_uri", redirect}});
  }

  // Uses a refresh token as a public client. A success hands out a new pair and retires the token
  // passed in, so a second call with the same token is a replay.
  Answer Refresh(const std::string& client_id, const std::string& refresh_token) {
    return Form("/oauth2/token",
                {{"grant_type", "refresh_token"}, {"client_id", client_id}, {"refresh_token", refresh_token}});
  }

  // A confidential client registered for the test's redirect address: its
  // id and its Basic authorization.
  std::pair<std::string, std::string> Confidential() {
    // The secret is given out in this answer, so the Basic header is built here and passed around
    // in place of the secret.
    auto reg = Call(V::post, "/oauth2/register", {{"Content-Type", "application/json"}},
                    base::Json{{"client_name", "Confidential"},
                               {"redirect_uris", {kRedirect}},
                               {"token_endpoint_auth_method", "client_secret_basic"},
                               {"response_types", {"code"}}}
                        .dump());
    EXPECT_EQ(reg.status, http::status::created);
    const std::string id = reg.Json()["client_id"], secret = reg.Json()["client_secret"];
    EXPECT_TRUE(secret.starts_with("kuv_cs_"));
    // Zero is the registered way to say that the secret does not expire, not that it already has.
    EXPECT_EQ(reg.Json()["client_secret_expires_at"], 0);
    return {id, "Basic " + base::Base64Encode(id + ":" + secret)};
  }

  // Redeems a code as a confidential client. The form has no client_id, as the Basic header
  // already says which client it is.
  Answer ExchangeAs(const std::string& basic, const std::string& code) {
    return Form("/oauth2/token",
                {{"grant_type", "authorization_code"},
                 {"code", code},
                 {"code_verifier", std::string(kVerifier)},
                 {"redirect_uri", std::string(kRedirect)}},
                {{"Authorization", basic}});
  }

  model::Workspace ws;
  model::User person;
  // Both are empty until a test signs in. Code looks at cookies to decide whether that is still to
  // be done, and ConsentForm copies csrf into its form.
  std::string csrf, cookies;
};

// An application starts from the resource's document, follows it to the authorization server and
// reads the endpoints there. For that the server listed by the second document has to be the same
// string as the issuer of the first.
TEST_F(OAuthTest, DiscoveryDocumentsHoldNoDoubledSlash) {
  auto doc = Get("/.well-known/oauth-authorization-server").Json();
  EXPECT_EQ(doc["issuer"], "https://kuv.example.com");
  EXPECT_EQ(doc["token_endpoint"], "https://kuv.example.com/oauth2/token");
  EXPECT_EQ(doc["code_challenge_methods_supported"], base::Json({"S256"}));
  auto resource = Get("/.well-known/oauth-protected-resource").Json();
  EXPECT_EQ(resource["resource"], "https://kuv.example.com/mcp");
  EXPECT_EQ(resource["authorization_servers"], base::Json({"https://kuv.example.com"}));
}

TEST_F(OAuthTest, FullFlowRotationRevocationAndIntrospection) {
  // Registered without a stated authentication method and used below without a secret, as a public
  // client.
  const std::string client = Register({{"client_name", "Tool"}, {"redirect_uris", {kRedirect}}});
  auto tokens = Exchange(client, Code(client));
  ASSERT_EQ(tokens.status, http::status::ok) << tokens.body;
  // The answer holds live tokens, so no cache on the way may keep it.
  EXPECT_EQ(tokens.header[http::field::cache_control], "no-store");
  auto t = tokens.Json();
  EXPECT_EQ(t["token_type"], "Bearer");
  EXPECT_EQ(t["expires_in"], 3600);
  EXPECT_EQ(t["scope"], "mcp");
  const std::string access = t["access_token"], refresh = t["refresh_token"];
  // Asks the service directly, because the record behind the token shows whom and which workspace
  // it acts for, and the token answer does not.
  auto record = a->OAuth->ValidateAccessToken(ctx, access);
  ASSERT_OK(record);
  EXPECT_EQ(record->UserID, person.ID);
  EXPECT_EQ(record->WorkspaceID, ws.ID);

  // Rotation: the new pair works, the old refresh token is a replay that
  // ends the whole family.
  auto rotated = Refresh(client, refresh);
  // From here the first refresh token is spent. The second pair is noted so the test can show what
  // happens to it when the first one turns up again.
  ASSERT_EQ(rotated.status, http::status::ok) << rotated.body;
  const std::string access2 = rotated.Json()["access_token"], refresh2 = rotated.Json()["refresh_token"];
  auto replay = Refresh(client, refresh);
  EXPECT_EQ(replay.status, http::status::bad_request);
  EXPECT_EQ(replay.Json()["error"], "invalid_grant");
  // These tokens came from a proper rotation and were not misused themselves. They end all the
  // same, because after a replay the service cannot tell which holder is the rightful one.
  EXPECT_FALSE(a->OAuth->ValidateAccessToken(ctx, access2).has_value());
  EXPECT_EQ(Refresh(client, refresh2).Json()["error"], "invalid_grant");

  // Introspection needs a confidential client, and tells it about its own
  // tokens only.
  auto [cid, basic] = Confidential();
  // The code is issued to the confidential client itself, so the token examined next is its own.
  // The person's sign-in from the first flow is reused.
  auto own = ExchangeAs(basic, Code(cid)).Json();
  auto active = Form("/oauth2/introspect", {{"token", own["access_token"]}}, {{"Authorization", basic}}).Json();
  EXPECT_EQ(active["active"], true);
  EXPECT_EQ(active["user_id"], person.ID);
  EXPECT_EQ(active["aud"], "mcp");
  // The public client's earlier tokens all ended with the replay, so a new pair is needed for the
  // checks on a live token of another client.
  auto fresh = Exchange(client, Code(client)).Json();
  auto of_other = Form("/oauth2/introspect", {{"token", fresh["access_token"]}}, {{"Authorization", basic}});
  // The body is exactly active false with no further field, so the asking client cannot learn that
  // the token exists and works.
  EXPECT_EQ(of_other.Json(), base::Json({{"active", false}})) << "another client's live token";
  // This token is live and belongs to the asking client, yet it is reported as inactive:
  // introspection speaks for access tokens.
  auto of_refresh = Form("/oauth2/introspect", {{"token", own["refresh_token"]}}, {{"Authorization", basic}});
  EXPECT_EQ(of_refresh.Json(), base::Json({{"active", false}}));
  auto public_introspect = Form("/oauth2/introspect", {{"client_id", client}, {"token", fresh["access_token"]}});
  // Being the token's own client does not help here, since a bare client_id proves nothing about
  // who is asking.
  EXPECT_EQ(public_introspect.status, http::status::unauthorized);
  EXPECT_EQ(public_introspect.Json()["error_description"], "introspection requires a confidential client");

  // Revoking another client's token changes nothing; revoking one's own
  // refresh token ends its family.
  EXPECT_EQ(Form("/oauth2/revoke", {{"token", fresh["refresh_token"]}}, {{"Authorization", basic}}).status,
            http::status::ok);
  // The revocation above answered 200 all the same, so the status does not tell whether anything
  // was revoked. The service has to be asked.
  EXPECT_TRUE(a->OAuth->ValidateAccessToken(ctx, std::string(fresh["access_token"])).has_value());
  // An unknown token also answers 200, as the state the caller wants, a token that does not work,
  // already holds.
  EXPECT_EQ(Form("/oauth2/revoke", {{"client_id", client}, {"token", "kuv_rt_nothing"}}).status, http::status::ok);
  EXPECT_EQ(Form("/oauth2/revoke", {{"client_id", client}, {"token", fresh["refresh_token"]}}).status,
            http::status::ok);
  // The refresh token was the one revoked, but the access token of the same family ends with it.
  EXPECT_FALSE(a->OAuth->ValidateAccessToken(ctx, std::string(fresh["access_token"])).has_value());
  EXPECT_EQ(Refresh(client, fresh["refresh_token"]).Json()["error"], "invalid_grant");
}

// Each refusal is prepared so that one thing is wrong and the rest is right. After the table, a
// code refused for its verifier is redeemed properly.
TEST_F(OAuthTest, TokenEndpointRefusals) {
  const std::string client = Register({{"client_name", "Tool"}, {"redirect_uris", {kRedirect}}});
  // Spent by the exchange right after it, so its case in the table is a second use.
  const std::string reused = Code(client);
  ASSERT_EQ(Exchange(client, reused).status, http::status::ok);
  // The cases that present a live code get one of their own, so that no refusal can be due to what
  // an earlier case did with it.
  const std::string wrong_verifier = Code(client);
  const std::string foreign_redirect = Code(client);
  const std::string no_redirect = Code(client);

  // A code that ran out: stored as the service would, a minute in the past.
  model::OAuthAuthCode old;
  const std::string expired = "kuv_ac_expired-code-of-this-test";
  // The store keeps the hash of a code, and the plain text is what a client presents. Both have to
  // come from the same string for the lookup to find the row.
  old.CodeHash = oauth::HashToken(expired);
  // This is the row's number and not the public client_id, so the client is looked up first.
  old.ClientPK = st->OAuth().GetClientByClientID(ctx, client)->ID;
  old.UserID = person.ID;
  old.WorkspaceID = ws.ID;
  // Client, person, redirect address, scope and challenge all fit the exchange in the table, which
  // leaves the expiry as the reason for its refusal.
  old.RedirectURI = std::string(kRedirect);
  old.Scopes = {"mcp"};
  old.CodeChallenge = Challenge(kVerifier);
  old.ExpiresAt = std::chrono::system_clock::now() - std::chrono::seconds(1);
  ASSERT_OK(st->OAuth().InsertAuthCode(ctx, old));

  // A working pair is issued first and its refresh token revoked, so the case shows a token that
  // was once good. Issuing its code comes after the expired row was stored, which the purge check
  // at the end relies on.
  auto revoked_pair = Exchange(client, Code(client)).Json();
  ASSERT_EQ(Form("/oauth2/revoke", {{"client_id", client}, {"token", revoked_pair["refresh_token"]}}).status,
            http::status::ok);

  // Five different faults of a code share one description, so a client is not told which check
  // failed. Missing fields are noticed before any lookup: kuv_ac_x does not exist, yet the answer
  // is about the absent verifier. The client is judged before both, as the last two rows show by
  // having no code at all.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    http::status status;
    std::string error, description;
  } cases[] = {
      {"wrong verifier",
       {{"grant_type", "authorization_code"},
        {"client_id", client},
        {"code", wrong_verifier},
        {"code_verifier", std::string(50, 'w')},
        {"redirect_uri", std::string(kRedirect)}},
       http::status::bad_request,
       "invalid_grant",
       "invalid or expired code"},
      {"reused code",
       {{"grant_type", "authorization_code"},
        {"client_id", client},
        {"code", reused},
        {"code_verifier", std::string(kVerifier)},
        {"redirect_uri", std::string(kRedirect)}},
       http::status::bad_request,
       "invalid_grant",
       "invalid or expired code"},
      {"foreign redirect",
       {{"grant_type", "authorization_code"},
        {"client_id", client},
        {"code", foreign_redirect},
        {"code_verifier", std::string(kVerifier)},
        {"redirect_uri", "http://127.0.0.1:7777/other"}},
       http::status::bad_request,
       "invalid_grant",
       "invalid or expired code"},
      {"no redirect",
       {{"grant_type", "authorization_code"},
        {"client_id", client},
        {"code", no_redirect},
        {"code_verifier", std::string(kVerifier)}},
       http::status::bad_request,
       "invalid_grant",
       "invalid or expired code"},
      {"expired code",
       {{"grant_type", "authorization_code"},
        {"client_id", client},
        {"code", expired},
        {"code_verifier", std::string(kVerifier)},
        {"redirect_uri", std::string(kRedirect)}},
       http::status::bad_request,
       "invalid_grant",
       "invalid or expired code"},
      {"revoked refresh",
       {{"grant_type", "refresh_token"}, {"client_id", client}, {"refresh_token", revoked_pair["refresh_token"]}},
       http::status::bad_request,
       "invalid_grant",
       "invalid refresh token"},
      {"missing verifier",
       {{"grant_type", "authorization_code"}, {"client_id", client}, {"code", "kuv_ac_x"}},
       http::status::bad_request,
       "invalid_request",
       "code and code_verifier are required"},
      {"unknown grant",
       {{"grant_type", "password"}, {"client_id", client}},
       http::status::bad_request,
       "unsupported_grant_type",
       "unsupported grant_type"},
      {"unknown client",
       {{"grant_type", "authorization_code"}, {"client_id", "kuv_ci_nobody"}},
       http::status::unauthorized,
       "invalid_client",
       "client authentication failed"},
      {"public client with a secret",
       {{"grant_type", "authorization_code"}, {"client_id", client}, {"client_secret", "x"}},
       http::status::unauthorized,
       "invalid_client",
       "public clients have no secret"},
  };
  for (const auto& c : cases) {
    auto r = Form("/oauth2/token", c.form);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(r.Json().value("error", ""), c.error) << c.name;
    EXPECT_EQ(r.Json().value("error_description", ""), c.description) << c.name;
    // A refusal carries no tokens, and the no-store header of a successful answer is absent from
    // it.
    EXPECT_EQ(r.header[http::field::cache_control], "") << c.name;
    if (c.error == "invalid_client") {
      // The 401 answers name the scheme a client may use, as HTTP asks of that status.
      EXPECT_EQ(r.header[http::field::www_authenticate], "Basic realm=\"oauth2\"");
    }
  }
  // The failed redemption left the code to the right one.
  EXPECT_EQ(Exchange(client, wrong_verifier).status, http::status::ok);
  // Expired codes are purged when the next one is issued.
  auto left = st->OAuth().ConsumeAuthCode(ctx, old.CodeHash);
  // The code is looked up by hash in the store itself, past the service, and gives no row.
  EXPECT_FALSE(left.has_value());
}

// A code is spent by a redemption that passes every check and by nothing
// else; presented again after that, it has leaked, and what it gave ends.
TEST_F(OAuthTest, ACodeIsSpentOnlyByItsRedemptionAndAReplayEndsItsTokens) {
  // Both clients register the same redirect address, so the attempt by the other one differs from
  // the right redemption in the client alone.
  const std::string client = Register({{"client_name", "Tool"}, {"redirect_uris", {kRedirect}}});
  const std::string other = Register({{"client_name", "Other"}, {"redirect_uris", {kRedirect}}});
  const std::string code = Code(client);
  // The attempts all present the same code, one after another. Had one of them spent it, the right
  // redemption after the loop would fail.
  struct Case {
    std::string name, client, verifier, redirect;
  } failed[] = {
      {"another client", other, std::string(kVerifier), std::string(kRedirect)},
      {"a wrong verifier", client, std::string(60, 'v'), std::string(kRedirect)},
      {"another redirect address", client, std::string(kVerifier), "http://127.0.0.1:7777/other"},
  };
  for (const auto& c : failed) {
    auto r = Exchange(c.client, code, c.verifier, c.redirect);
    EXPECT_EQ(r.status, http::status::bad_request) << c.name;
    EXPECT_EQ(r.Json().value("error", ""), "invalid_grant") << c.name;
  }
  // The fourth presentation, and the first with client, verifier and address all right.
  auto tokens = Exchange(client, code);
  ASSERT_EQ(tokens.status, http::status::ok) << "the right redemption after the failed ones: " << tokens.body;
  const std::string access = tokens.Json()["access_token"], refresh = tokens.Json()["refresh_token"];
  // Shown to work now, so that its end after the replay can be put down to the replay.
  ASSERT_OK(a->OAuth->ValidateAccessToken(ctx, access));

  // All values are right again, and the code's earlier use is the one thing against it. The
  // description is the same as for other bad codes, although more has happened: the tokens it gave
  // are withdrawn.
  auto replay = Exchange(client, code);
  EXPECT_EQ(replay.status, http::status::bad_request);
  EXPECT_EQ(replay.Json().value("error_description", ""), "invalid or expired code");
  EXPECT_FALSE(a->OAuth->ValidateAccessToken(ctx, access).has_value()) << "the replay ends the code's access token";
  EXPECT_EQ(Refresh(client, refresh).Json().value("error", ""), "invalid_grant") << "and its refresh token";
}

// A person disabled, or removed from the workspace, after signing in on
// the pages gets no new code, no tokens for a code or refresh token issued
// before, and their tokens introspect as inactive; nothing was spent, so
// once they may act again the same code and token work.
TEST_F(OAuthTest, APersonWhoMayNoLongerActGetsNothingMore) {
  // A confidential client is used because introspection needs one. One client serves both cases.
  auto [client, basic] = Confidential();
  // The function take removes the person's ability to act and give restores it. Each give must
  // undo its take completely, since the next case begins with the same person signing off a new
  // consent.
  struct Case {
    std::string name;
    std::function<void()> take, give;
  } cases[] = {
      {"disabled",
       [&] {
         // The fixture's record is changed and written whole, so it has to be set back in the same
         // way afterwards.
         person.Status = "disabled";
         ASSERT_OK(st->Users().Update(ctx, person, {}));
       },
       [&] {
         person.Status = "active";
         ASSERT_OK(st->Users().Update(ctx, person, {}));
       }},
      {"removed from the workspace", [&] { ASSERT_OK(st->Workspaces().SetMembers(ctx, person.ID, {})); },
       [&] { ASSERT_OK(st->Workspaces().SetMembers(ctx, person.ID, {ws.ID})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One code is held back unspent and another turned into tokens, so both kinds of grant exist
    // before the person loses the right to use them. In the second round the cookies of the first
    // are used again, which shows that the pages' sign-in also recovers.
    const std::string pending = Code(client);
    auto pair = ExchangeAs(basic, Code(client)).Json();
    const std::string refresh = pair["refresh_token"], access = pair["access_token"];
    c.take();

    // The cookies are unchanged, so the person is checked again on this request and not just at
    // sign-in.
    auto page = Get(AuthorizeQuery(client), cookies);
    EXPECT_EQ(page.status, http::status::ok);
    EXPECT_NE(page.body.find("Sign in to continue"), std::string::npos) << "the pages' sign-in counts no more";
    // The form and its csrf value are in order, which leaves the person's state as the reason that
    // no redirect comes.
    auto consent = Form("/oauth2/consent", ConsentForm(client, "approve"), {{"Cookie", cookies}});
    EXPECT_EQ(consent.header[http::field::location], "") << "no code from the consent form";
    EXPECT_EQ(ExchangeAs(basic, pending).Json().value("error", ""), "invalid_grant");
    auto refused = Form("/oauth2/token", {{"grant_type", "refresh_token"}, {"refresh_token", refresh}},
                        {{"Authorization", basic}});
    EXPECT_EQ(refused.Json().value("error", ""), "invalid_grant");
    auto seen = Form("/oauth2/introspect", {{"token", access}}, {{"Authorization", basic}});
    // The token has not been revoked and may become usable again. It is reported inactive for as
    // long as the person may not act.
    EXPECT_EQ(seen.Json(), base::Json({{"active", false}}));

    c.give();
    // The same code and refresh token that were refused a moment ago, so the refusals left both
    // unspent. If a refusal had counted as a use, these would be taken for replays.
    EXPECT_EQ(ExchangeAs(basic, pending).status, http::status::ok);
    EXPECT_EQ(
        Form("/oauth2/token", {{"grant_type", "refresh_token"}, {"refresh_token", refresh}}, {{"Authorization", basic}})
            .status,
        http::status::ok);
  }
}

// Wrong passwords for one account slow down its sign-in on both sign-in
// routes, from any address, with the same answer as a wrong password; the
// people of other accounts and addresses sign in as before, and the
// account signs in again once the wait has passed.
TEST_F(OAuthTest, RepeatedFailedSignInsSlowTheAccountOnBothRoutes) {
  // The waits are measured on this clock, which stands still until the test moves it, so nothing
  // sleeps and a slow run cannot let a wait pass by itself.
  base::FakeClock clock(std::chrono::system_clock::now());
  // Replaced before the first sign-in of the test, so that all its failures are counted by the
  // throttle on the fake clock.
  a->Accounts->Throttle = std::make_shared<auth::SignInThrottle>(clock);
  MakeUser("bob@example.com", "pw-bob-12345", {ws.ID});
  const std::string client = Register({{"client_name", "Tool"}, {"redirect_uris", {kRedirect}}});
  // Signs in on the JSON route from a chosen peer address, which is passed along with the request
  // so that the address can play its part.
  auto api = [&](std::string email, std::string password, std::string peer) {
    return Call(V::post, "/v1/auth/login", {{"Content-Type", "application/json"}},
                base::Json{{"email", email}, {"password", password}}.dump(), peer);
  };
  auto page = Get(AuthorizeQuery(client));
  // The page is fetched for its csrf value alone, as the login form would otherwise be turned away
  // before the password is looked at.
  csrf = SetCookie(page, "kuv_oauth_csrf");
  // The same sign-in through the browser form. It does not use SignInPage, which expects success
  // and has no peer address.
  auto pages = [&](std::string email, std::string password, std::string peer) {
    return Call(V::post, "/oauth2/login",
                {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "kuv_oauth_csrf=" + csrf}},
                FormOf({{"next", AuthorizeQuery(client)}, {"csrf", csrf}, {"email", email}, {"password", password}}),
                peer);
  };
  // The two addresses show whether the account or the address is slowed. Their ports belong to the
  // peer's text form.
  const std::string guesser = "203.0.113.9:4000", elsewhere = "198.51.100.1:5000";
  // Three failures on one route and two on the other add up to five for the account. The JSON
  // route answers a wrong password with 401 and the page with 200, because it shows the form
  // again.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(api("ann@example.com", "wrong", guesser).status, http::status::unauthorized);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pages("ann@example.com", "wrong", guesser).status, http::status::ok);

  // The first two rows have the right password and are still refused, from the guessing address
  // and from another. The third has another account succeed from the guessing address, so five
  // failures of one account do not shut out its neighbours.
  struct Case {
    std::string name, email, password, peer;
    bool signed_in;
  } cases[] = {
      {"the right password from the guessing address", "ann@example.com", "pw-ann-12345", guesser, false},
      {"the right password from elsewhere", "ann@example.com", "pw-ann-12345", elsewhere, false},
      {"another account from the guessing address", "bob@example.com", "pw-bob-12345", guesser, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api(c.email, c.password, c.peer);
    if (c.signed_in) {
      EXPECT_EQ(r.status, http::status::ok) << r.body;
    } else {
      EXPECT_EQ(r.status, http::status::unauthorized);
      // The same words as for a wrong password, so the answer does not give away that the account
      // is waiting or that the password was right.
      EXPECT_EQ(r.Json().value("error_description", ""), "invalid email or password");
    }
    auto p = pages(c.email, c.password, c.peer);
    EXPECT_EQ(p.status, c.signed_in ? http::status::found : http::status::ok);
    // Both ways are checked: a session cookie must be there after a success and must be missing
    // after a refusal.
    EXPECT_EQ(SetCookie(p, "kuv_oauth_session").empty(), !c.signed_in);
    if (!c.signed_in) {
      EXPECT_NE(p.body.find("Invalid email or password."), std::string::npos);
    }
  }

  // Four more attempts for this account were refused in the loop while the clock stood still. One
  // second is enough all the same, so they did not lengthen the wait.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(pages("ann@example.com", "pw-ann-12345", elsewhere).status, http::status::found) << "the wait is over";
  // The success just before, on the other route, cleared the account's failures, so the first
  // address gets in as well.
  EXPECT_EQ(api("ann@example.com", "pw-ann-12345", guesser).status, http::status::ok) << "and the count ended";
}

// Two presentations of one code, or of one refresh token, at the same
// moment: exactly one gets tokens.
TEST_F(OAuthTest, ConcurrentUsesOfOneGrantGiveOneSuccess) {
  const std::string client = Register({{"client_name", "Tool"}, {"redirect_uris", {kRedirect}}});
  // The access tokens handed out.
  auto race = [&](const oauth::TokenParams& p) {
    // Holds both threads until the two have arrived, so their calls overlap as closely as can be
    // arranged. Without it the first could finish before the second had started.
    std::latch start(2);
    std::mutex mu;
    std::vector<std::string> given;
    auto use = [&] {
      start.arrive_and_wait();
      // Calls the service directly, since the question is how the store settles two uses at once,
      // and the HTTP layer would only add delay between them.
      auto r = a->OAuth->Token(ctx, p);
      std::lock_guard lock(mu);
      // The one who loses must be given a proper OAuth refusal. Any other error, such as one from
      // the database, fails the test, although the count of tokens would still be one.
      if (r) {
        given.push_back(r->AccessToken);
      } else if (!oauth::RefusalOf(r.error())) {
        ADD_FAILURE() << r.error().Message();
      }
    };
    std::thread one(use), two(use);
    // Both threads are joined before the list is read, so its size needs no lock. What is counted
    // is tokens handed out, not whether they remain valid, since the second use is itself a
    // replay.
    one.join();
    two.join();
    return given.size();
  };
  // A race may come out right by chance in one run, so it is repeated with new grants each time.
  for (int round = 0; round < 10; ++round) {
    // Filled in by name as the token endpoint would from its form. Code is called on the test's
    // own thread, before the race, because it uses the fixture's cookies.
    oauth::TokenParams exchange{.GrantType = "authorization_code",
                                .Code = Code(client),
                                .RedirectURI = std::string(kRedirect),
                                .CodeVerifier = std::string(kVerifier),
                                .ClientID = client};
    EXPECT_EQ(race(exchange), 1u) << "code, round " << round;
    // The pair comes from a code of its own, redeemed once, and not from the race above, whose
    // replay may have ended its tokens.
    auto pair = Exchange(client, Code(client)).Json();
    oauth::TokenParams refresh{.GrantType = "refresh_token", .RefreshToken = pair["refresh_token"], .ClientID = client};
    EXPECT_EQ(race(refresh), 1u) << "refresh, round " << round;
  }
}

// Walks through the pages in the order a browser meets them: the authorize request, the sign-in,
// the consent and the return. The client's name carries markup on purpose, to be looked for when
// the consent page shows it.
TEST_F(OAuthTest, AuthorizationRefusalsAndPages) {
  const std::string client =
      Register({{"client_name", "<script>window.owned=1</script>Tool"}, {"redirect_uris", {kRedirect}}});

  // Page errors: shown here, never sent to the redirect address.
  for (auto [target, text] :
       {std::pair{AuthorizeQuery("kuv_ci_nobody"), "unknown client"},
        std::pair{AuthorizeQuery(client, "http://127.0.0.1:7778/cb?keep=1"), "redirect_uri mismatch"},
        std::pair{AuthorizeQuery(client, "http://127.0.0.1:7777/cb?keep=1/"), "redirect_uri mismatch"}}) {
    // The redirect address is compared exactly. Another port, or a slash added after the query, is
    // a mismatch, even though both stay on the loopback host.
    auto r = Get(target);
    EXPECT_EQ(r.status, http::status::bad_request) << target;
    EXPECT_NE(r.body.find(text), std::string::npos) << r.body;
    // While client and address are not both established there is nowhere to send the browser, so
    // the error stays on this page.
    EXPECT_EQ(r.header[http::field::location], "");
  }
  // Later refusals go back with the state.
  std::string plain_query = AuthorizeQuery(client);
  // The 26 is the length of "code_challenge_method=S256", so the whole parameter is swapped and
  // the rest of the query stays as it was.
  plain_query.replace(plain_query.find("code_challenge_method=S256"), 26, "code_challenge_method=plain");
  auto plain = Get(plain_query);
  // Client and address are right this time, so the refusal travels to the application as
  // parameters of its redirect address.
  ASSERT_EQ(plain.status, http::status::found);
  EXPECT_EQ(QueryParam(std::string(plain.header[http::field::location]), "error_description"),
            "PKCE with S256 is required");
  EXPECT_EQ(QueryParam(std::string(plain.header[http::field::location]), "state"), "xyz");
  auto token_type =
      Get("/oauth2/authorize?" +
          FormOf({{"client_id", client}, {"redirect_uri", std::string(kRedirect)}, {"response_type", "token"}}));
  ASSERT_EQ(token_type.status, http::status::found);
  std::string where(token_type.header[http::field::location]);
  EXPECT_EQ(QueryParam(where, "error"), "unsupported_response_type");
  // The request had no state, so none may be made up in the answer. The error found in the same
  // address shows that it did parse.
  EXPECT_EQ(QueryParam(where, "state"), "");

  // A return target that is not the authorize endpoint sets no cookie.
  auto page = Get(AuthorizeQuery(client));
  csrf = SetCookie(page, "kuv_oauth_csrf");
  // Three kinds of wrong target: another site, a path on this server that is not the authorize
  // endpoint, and one that begins correctly but holds a line break, which would start a header of
  // its own in the redirect.
  for (std::string next : {"https://evil.example.com/", "/v1/auth/me", "/oauth2/authorize?x\r\nSet-Cookie: a=b"}) {
    auto r = Form("/oauth2/login",
                  {{"next", next}, {"csrf", csrf}, {"email", "ann@example.com"}, {"password", "pw-ann-12345"}},
                  {{"Cookie", "kuv_oauth_csrf=" + csrf}});
    // The password and csrf are right, so the target alone causes the refusal, and no session is
    // started on the way.
    EXPECT_EQ(r.status, http::status::bad_request) << next;
    EXPECT_EQ(SetCookie(r, "kuv_oauth_session"), "");
  }
  // Without the CSRF cookie the credentials are not even looked at.
  auto forged = Form(
      "/oauth2/login",
      {{"next", AuthorizeQuery(client)}, {"csrf", csrf}, {"email", "ann@example.com"}, {"password", "pw-ann-12345"}});
  // The form holds the value but the request has no cookie to compare it with. The page is shown
  // again with 200, so the missing session cookie is what proves that nobody was signed in.
  EXPECT_EQ(forged.status, http::status::ok);
  EXPECT_EQ(SetCookie(forged, "kuv_oauth_session"), "");
  // Cookie and form agree here, so this attempt does get as far as the password and is told that
  // it is wrong.
  auto wrong = Form("/oauth2/login",
                    {{"next", AuthorizeQuery(client)}, {"csrf", csrf}, {"email", "ann@example.com"}, {"password", "x"}},
                    {{"Cookie", "kuv_oauth_csrf=" + csrf}});
  EXPECT_EQ(wrong.status, http::status::ok);
  EXPECT_NE(wrong.body.find("Invalid email or password."), std::string::npos);

  cookies = SignInPage(AuthorizeQuery(client));
  // The same address that showed the sign-in page shows the consent page now that the session
  // cookie is sent.
  auto consent = Get(AuthorizeQuery(client), cookies);
  ASSERT_EQ(consent.status, http::status::ok);
  // No other site may show the sign-in or the consent inside its own page.
  for (const auto* shown : {&page, &consent}) {
    // Both headers say the same thing, the second for browsers that do not know the first.
    EXPECT_EQ(shown->header["Content-Security-Policy"], "frame-ancestors 'none'");
    EXPECT_EQ(shown->header["X-Frame-Options"], "DENY");
  }
  // The page has no script tag at all, so finding one would mean that the client's name was
  // written out raw. The next check finds the name in its escaped form, so it was shown and not
  // dropped.
  EXPECT_EQ(consent.body.find("<script>"), std::string::npos);
  EXPECT_NE(consent.body.find("&lt;script&gt;window.owned=1&lt;/script&gt;Tool"), std::string::npos);
  EXPECT_NE(consent.body.find("Use your account through connected AI tools (MCP)"), std::string::npos);

  // A consent post without the CSRF value is refused; "Deny" goes back.
  auto no_csrf_form = ConsentForm(client, "approve");
  // Index 7 is the csrf pair in ConsentForm. The cookies are still sent, so the session is good
  // and the form value is what is missing.
  no_csrf_form.erase(no_csrf_form.begin() + 7);
  EXPECT_EQ(Form("/oauth2/consent", no_csrf_form, {{"Cookie", cookies}}).status, http::status::bad_request);
  // A refusal by the person is an answer for the application and goes to its redirect address,
  // unlike the form without csrf, which stays here with 400.
  auto denied = Form("/oauth2/consent", ConsentForm(client, "deny"), {{"Cookie", cookies}});
  std::string back(denied.header[http::field::location]);
  EXPECT_EQ(QueryParam(back, "error"), "access_denied");
  EXPECT_EQ(QueryParam(back, "error_description"), "the user denied the request");

  // Remembered consent skips the page.
  auto remember = ConsentForm(client, "approve");
  // Added to an ordinary approval, as a ticked box on the page would be.
  remember.emplace_back("remember", "on");
  ASSERT_EQ(Form("/oauth2/consent", remember, {{"Cookie", cookies}}).status, http::status::found);
  auto again = Get(AuthorizeQuery(client), cookies);
  EXPECT_EQ(again.status, http::status::found);
  // The request came with no form at all and still received a code, on the strength of the consent
  // stored just before.
  EXPECT_FALSE(QueryParam(std::string(again.header[http::field::location]), "code").empty());
}

TEST_F(OAuthTest, RegistrationRefusals) {
  // The bodies are raw text and not built from Json, because two of them are not meant to parse as
  // a registration: one is malformed, and the other has a name of 70000 characters. That one is
  // valid JSON, but is answered as malformed because of its size.
  struct Case {
    std::string body;
    std::string error, description;
  } cases[] = {
      {R"({"redirect_uris":["https://a.example.com"]})", "invalid_client_metadata", "client_name is required"},
      {R"({"client_name":"x"})", "invalid_redirect_uri", "at least one redirect_uri is required"},
      {R"({"client_name":"x","redirect_uris":["http://a.example.com/cb"]})", "invalid_redirect_uri",
       "redirect_uris must be https or loopback http"},
      {R"({"client_name":"x","redirect_uris":["https://a.example.com"],"grant_types":["implicit"]})",
       "invalid_client_metadata", "unsupported grant_type \"implicit\""},
      {R"({"client_name":"x","redirect_uris":["https://a.example.com"],"scope":"mcp admin"})",
       "invalid_client_metadata", "unknown scope requested"},
      {R"({"client_name":"x","redirect_uris":["https://a.example.com"],"token_endpoint_auth_method":"private_key_jwt"})",
       "invalid_client_metadata", "unsupported token_endpoint_auth_method"},
      {"{not json", "invalid_client_metadata", "malformed JSON body"},
      {"{\"client_name\":\"" + std::string(70000, 'x') + "\"}", "invalid_client_metadata", "malformed JSON body"},
  };
  for (const auto& c : cases) {
    // Sent without a content type, and the body is judged as JSON all the same.
    auto r = Call(V::post, "/oauth2/register", {}, c.body);
    EXPECT_EQ(r.status, http::status::bad_request) << c.description;
    EXPECT_EQ(r.Json().value("error", ""), c.error);
    EXPECT_EQ(r.Json().value("error_description", ""), c.description);
  }
}

// An administrator of one workspace creates, changes and removes clients of the three types, and
// meets two kinds not made there: one that registered itself and one belonging to another
// workspace. The role starts without the right to connect an agent, which the service client turns
// out to need.
TEST_F(OAuthTest, ClientAdministration) {
  auto other = MakeWorkspace("other");
  auto admin = MakeUser("admin@example.com", "pw-admin-123", {ws.ID});
  model::Role role = Grant(
      ws.ID, admin.ID, {"oauth-clients:view", "oauth-clients:create", "oauth-clients:edit", "oauth-clients:delete"});
  const std::string token = SignIn("admin@example.com", "pw-admin-123").first;
  // A workspace without clients gives an empty list, not null.
  EXPECT_EQ(As(token, V::get, "/v1/oauth-clients").Json(), base::Json::array());

  // Entries that are blank after trimming are dropped, so a list of two of them counts as empty.
  auto blank = As(token, V::post, "/v1/oauth-clients",
                  {{"name", "c"}, {"client_type", "public"}, {"redirect_uris", {"  ", ""}}});
  EXPECT_EQ(blank.Json()["fields"]["redirect_uris"], "at least one redirect address is required");
  // The type is compared exactly: "Public" with a capital is not taken as public.
  EXPECT_EQ(As(token, V::post, "/v1/oauth-clients", {{"name", "c"}, {"client_type", "Public"}})
                .Json()["fields"]["client_type"],
            "must be public, confidential or service");
  auto service = As(token, V::post, "/v1/oauth-clients", {{"name", "agent"}, {"client_type", "service"}});
  EXPECT_EQ(service.Json()["fields"]["client_type"],
            "a service token acts as you, and your account is not allowed to connect an external agent");
  // Changed in the stored role while the same sign-in token is kept, so the new right takes effect
  // at the next request without signing in again.
  role.Permissions.push_back("mcp:connect");
  ASSERT_OK(st->Roles().Update(ctx, role, {}));
  service = As(token, V::post, "/v1/oauth-clients", {{"name", "agent"}, {"client_type", "service"}});
  ASSERT_EQ(service.status, http::status::created) << service.body;
  const std::string service_token = service.Json()["service_token"];
  // A service client has no browser flow. Its access token is handed over at creation, and its
  // list of grant types is empty.
  EXPECT_TRUE(service_token.starts_with("kuv_at_"));
  EXPECT_EQ(service.Json()["grant_types"], base::Json::array());
  auto held = a->OAuth->ValidateAccessToken(ctx, service_token);
  ASSERT_OK(held);
  // The token acts as the person who created the client, which is why that person must hold the
  // right to connect an agent.
  EXPECT_EQ(held->UserID, admin.ID);

  // The name and the address have spaces around them, which are trimmed, and a status is sent
  // along, which creation ignores: the new client is active.
  auto conf = As(token, V::post, "/v1/oauth-clients",
                 {{"name", " c "},
                  {"client_type", "confidential"},
                  {"redirect_uris", {" https://c.example.com/cb "}},
                  {"status", "disabled"}});
  ASSERT_EQ(conf.status, http::status::created);
  EXPECT_TRUE(std::string(conf.Json()["client_secret"]).starts_with("kuv_cs_"));
  EXPECT_EQ(conf.Json()["status"], "active");
  EXPECT_EQ(conf.Json()["name"], "c");
  const std::string conf_path = "/v1/oauth-clients/" + std::to_string(int64_t(conf.Json()["id"]));
  // A complete, valid change. It is used again for the client of the other workspace, so that the
  // 404 there cannot come from a fault in the body.
  base::Json keep = {{"name", "c"},
                     {"client_type", "confidential"},
                     {"redirect_uris", {"https://c.example.com/cb"}},
                     {"status", "active"}};
  // The secret appears in the answer to the creation. Later answers leave it out, in this change
  // and in the list below.
  EXPECT_FALSE(As(token, V::put, conf_path, keep).Json().contains("client_secret"));
  auto no_status = keep;
  no_status.erase("status");
  // On a change the status has to be stated. Leaving it out is an error and does not mean keeping
  // the old one.
  EXPECT_EQ(As(token, V::put, conf_path, no_status).Json()["fields"]["status"], "must be active or disabled");
  for (const auto& c : As(token, V::get, "/v1/oauth-clients").Json()) {
    EXPECT_FALSE(c.contains("client_secret"));
    EXPECT_FALSE(c.contains("service_token"));
  }

  // A self-registered client keeps its addresses, type and name; while no
  // other workspace's people use it, its status changes from any workspace.
  const std::string dcr = Register({{"client_name", "Tool"}, {"redirect_uris", {kRedirect}}});
  // The administration's paths use the row number, while registration gave out the public
  // client_id, so the row is looked up.
  const int64_t dcr_id = st->OAuth().GetClientByClientID(ctx, dcr)->ID;
  const std::string dcr_path = "/v1/oauth-clients/" + std::to_string(dcr_id);
  // Type, name and status are as registered, and the address alone is new. The two requests after
  // it likewise change one protected value each, so each error names the field it is about.
  auto hijack = As(token, V::put, dcr_path,
                   {{"name", "Tool"},
                    {"client_type", "public"},
                    {"redirect_uris", {"https://evil.example.com/cb"}},
                    {"status", "active"}});
  EXPECT_EQ(hijack.status, http::status::bad_request);
  EXPECT_EQ(hijack.Json()["fields"]["redirect_uris"], "a client that registered itself keeps its redirect addresses");
  auto retype =
      As(token, V::put, dcr_path,
         {{"name", "Tool"}, {"client_type", "confidential"}, {"redirect_uris", {kRedirect}}, {"status", "active"}});
  EXPECT_EQ(retype.Json()["fields"]["client_type"], "a client that registered itself keeps its type");
  // The status is changed here too, but the request is refused as a whole for its name.
  auto renamed =
      As(token, V::put, dcr_path,
         {{"name", "Renamed"}, {"client_type", "public"}, {"redirect_uris", {kRedirect}}, {"status", "disabled"}});
  EXPECT_EQ(renamed.Json()["fields"]["name"], "a client that registered itself keeps its name");
  auto disabled =
      As(token, V::put, dcr_path,
         {{"name", "Tool"}, {"client_type", "public"}, {"redirect_uris", {kRedirect}}, {"status", "disabled"}});
  ASSERT_EQ(disabled.status, http::status::ok) << disabled.body;
  EXPECT_EQ(disabled.Json()["status"], "disabled");
  EXPECT_EQ(disabled.Json()["name"], "Tool");
  // A disabled client is turned away on the page itself with 400, like an unknown one, and not
  // through its redirect address.
  EXPECT_EQ(Get(AuthorizeQuery(dcr)).status, http::status::bad_request);

  // Clients of another workspace answer as missing.
  model::OAuthClient theirs;
  // Stored directly, since the signed-in administrator belongs to the first workspace and its
  // routes would create the client there.
  theirs.WorkspaceID = other.ID;
  theirs.ClientID = "kuv_ci_theirs";
  theirs.ClientType = "public";
  theirs.Name = "theirs";
  // The creation has to come before the path is built, because the row's number is read from the
  // same record.
  ASSERT_OK(st->OAuth().CreateClient(ctx, theirs, {}));
  const std::string their_path = "/v1/oauth-clients/" + std::to_string(theirs.ID);
  // A 404 and not a 403, so the answer does not confirm that another workspace has a client under
  // this number.
  EXPECT_EQ(As(token, V::put, their_path, keep).status, http::status::not_found);
  EXPECT_EQ(As(token, V::delete_, their_path).status, http::status::not_found);

  // Deleting the service client withdraws its token.
  const std::string svc_path = "/v1/oauth-clients/" + std::to_string(int64_t(service.Json()["id"]));
  EXPECT_EQ(As(token, V::delete_, svc_path).status, http::status::no_content);
  // The token worked when it was checked after the creation. No separate revocation was made, so
  // its end comes from the removal of the client.
  EXPECT_FALSE(a->OAuth->ValidateAccessToken(ctx, service_token).has_value());
}

}  // namespace
}  // namespace kuv::api
