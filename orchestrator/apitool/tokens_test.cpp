/*
 * Runs the token cache against a loopback authorization server. The first test numbers the tokens
 * and moves a fake clock, so each value tells which fetch produced it. The second feeds the cache
 * one bad answer after another and compares the messages.
 */
#include "apitool/tokens.h"

#include <gtest/gtest.h>

#include <atomic>

#include "api_fixture.h"

namespace kuv::apitool {
namespace {

namespace http = boost::beast::http;
using testing::APIFixture;

// Credentials in the body keep the whole request in the form, where the first test can compare it
// as one string.
Auth ClientCredentials(const std::string& token_url) {
  Auth a{.Kind = "oauth_client_credentials",
         .TokenURL = token_url,
         .ClientID = "c",
         .ClientSecret = "s3cret-value",
         .Credentials = "body"};
  return a;
}

TEST(Tokens, KeptUntilAMinuteIsLeftAndPerRoute) {
  std::atomic<int> issued{0};
  APIFixture server([&](const auto&, auto& res) {
    res.set(http::field::content_type, "application/json");
    res.body() = fmt::format(R"({{"access_token":"t{}","expires_in":0}})", ++issued);
  });
  base::FakeClock clock(base::Time(std::chrono::seconds(1700000000)));
  // The cache keeps a reference to the clock, so the clock is declared first and outlives it.
  Tokens cache(std::make_shared<Client>(), clock);
  auto auth = ClientCredentials(server.URL("/token"));
  auto ctx = base::Context::Background();
  EXPECT_EQ(cache.For(ctx, nullptr, "", auth).value(), "t1");
  EXPECT_EQ(server.Seen()[0].body(), "grant_type=client_credentials&client_id=c&client_secret=s3cret-value");
  // "expires_in" 0 lives five minutes; with less than a minute left it is
  // fetched again.
  clock.Advance(std::chrono::minutes(3) + std::chrono::seconds(59));
  EXPECT_EQ(cache.For(ctx, nullptr, "", auth).value(), "t1");
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(cache.For(ctx, nullptr, "", auth).value(), "t2");
  // Another route has its own entry, so this fetches t3 and leaves t2 in place for the empty
  // route.
  EXPECT_EQ(cache.For(ctx, nullptr, "1/2/laptop", auth).value(), "t3");
  EXPECT_EQ(cache.For(ctx, nullptr, "", auth).value(), "t2");
  cache.Forget("", auth);
  // It is t4 and not t3, since the other route took the third token.
  EXPECT_EQ(cache.For(ctx, nullptr, "", auth).value(), "t4");
  EXPECT_EQ(Tokens::KeyOf("", auth).size(), 43u);
  EXPECT_NE(Tokens::KeyOf("", auth), Tokens::KeyOf("x", auth));
}

TEST(Tokens, RefusalsOfTheAuthorizationServer) {
  int status = 200;
  std::string type, body;
  APIFixture server([&](const auto&, auto& res) {
    res.result(static_cast<http::status>(status));
    if (!type.empty()) res.set(http::field::content_type, type);
    res.body() = body;
  });
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The 401 case shows the description trimmed and preferred to the code. The 500 case echoes the
  // client secret, which must come back as "[removed]".
  const Case cases[] = {
      {400, R"({"error":"invalid_client"})", "the authorization server refused: invalid_client"},
      {401, R"({"error":"invalid_client","error_description":" bad secret "})",
       "the authorization server refused: bad secret"},
      {404, "",
       "the authorization server answered 404 with an empty body, which usually means the token address is "
       "not a token endpoint"},
      {500, "<h1>down</h1>\n\n  echo s3cret-value",
       "the authorization server answered 500: <h1>down</h1> echo [removed]"},
      {200, R"({"access_token":"t","token_type":"mac"})",
       "this tool sends bearer tokens, and the authorization server issued a \"mac\" token"},
      {200, R"({"token_type":"bearer"})", "the authorization server answered without a token"},
  };
  // One cache and one set of credentials serve all the cases, so a failure that left a token
  // behind would make the next case succeed.
  Tokens cache(std::make_shared<Client>());
  auto auth = ClientCredentials(server.URL("/token"));
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    auto r = cache.For(base::Context::Background(), nullptr, "", auth);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // The ellipsis comes on top of the 200 bytes.
  EXPECT_EQ(Excerpt(std::string(300, 'x')), std::string(200, 'x') + "…");
}

}  // namespace
}  // namespace kuv::apitool
