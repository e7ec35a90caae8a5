/*
 * Exercises the API template through its public methods: the form of each variant, the config made
 * from it, the tool schema, the sign-in settings and the connection test. The earlier tests work
 * on strings and JSON alone. The last one calls a loopback fixture whose answer depends on a
 * status the test changes between calls, then reads the fixture's record of requests to see which
 * method, path and headers went out.
 */
#include "apitool/template.h"

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "apitool/settings.h"

namespace kuv::apitool {
namespace {

namespace http = boost::beast::http;
using testing::APIFixture;

// With a null client the connection test below still makes real requests, so the template has to
// cope without a shared one. No token cache is needed, because these tests run no variant that
// fetches its own token.
APITemplate Template() { return APITemplate(nullptr, nullptr, nullptr); }

TEST(APITemplate, FieldsOfEachVariant) {
  auto t = Template();
  auto none = t.Fields("none");
  ASSERT_TRUE(none);
  // This has to stop the test on failure, since the indexing below would read past the end of a
  // shorter list.
  ASSERT_EQ(none->size(), 3u);
  EXPECT_EQ((*none)[0].Title, "The API");
  EXPECT_EQ((*none)[1].Title, "Authentication");
  EXPECT_TRUE((*none)[1].Fields.empty());
  EXPECT_EQ((*none)[1].Hint, "None: every call goes out unauthenticated. Right for a public API and nothing else.");
  EXPECT_EQ((*none)[2].Fields.at(1).Default, "DELETE");
  // Variant keys match exactly: "bearer" is a variant, and the capital letter makes this one
  // unknown.
  auto bad = t.Fields("Bearer");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown authentication \"Bearer\"");
  // Every variant's form marks secret exactly the paths that are sealed.
  for (const auto& v : t.Variants()) {
    auto sections = t.Fields(v.Key);
    ASSERT_TRUE(sections) << v.Key;
    std::vector<std::string> secret;
    for (const auto& s : *sections) {
      for (const auto& f : s.Fields) {
        if (f.Secret) secret.push_back(f.Key);
      }
    }
    // The lists are compared in order, so SecretPaths must name its keys in the order the form
    // shows them.
    EXPECT_EQ(secret, t.SecretPaths(v.Key)) << v.Key;
  }
  // The loop only proves that the form and SecretPaths agree. These fixed values also catch a
  // secret that goes missing from both at once.
  EXPECT_EQ(t.SecretPaths("oauth_jwt_bearer"), std::vector<std::string>{"auth.private_key"});
  EXPECT_TRUE(t.SecretPaths("none").empty());
}

TEST(APITemplate, ConfigFromTheForm) {
  auto t = Template();
  // Dotted form keys become nested objects in the config, so "auth.key" ends up as the key inside
  // "auth".
  auto config = t.Config("api_key", {{"base_url", "https://api.example.com/v1"},
                                     {"auth.key", "k-1"},
                                     {"auth.name", "X-API-Key"},
                                     {"grant", {{"access_token", "planted"}}},
                                     {"policy.mode", "allowlist"},
                                     {"policy.verbs", "post\n\n patch \n"},
                                     {"reach.chat", false}});
  ASSERT_TRUE(config) << config.error().Message();
  auto doc = base::Json::parse(*config);
  EXPECT_EQ(doc["driver"], "api_key");
  EXPECT_EQ(doc["auth"]["kind"], "api_key");
  EXPECT_EQ(doc["auth"]["key"], "k-1");
  // The form tried to plant an access token. A config's grant is where Test finds the token of a
  // signed-in tool, so a form must not be able to fill it.
  EXPECT_FALSE(doc.contains("grant"));
  // Config drops blank lines and outer spaces but keeps the typed case and order. Parse does the
  // rest: "post", "patch" becomes "PATCH", "POST", upper case and sorted.
  EXPECT_EQ(doc["policy"]["verbs"], base::Json::array({"post", "patch"}));
  EXPECT_EQ(Parse(*config)->Policy.Verbs, (std::vector<std::string>{"PATCH", "POST"}));
  auto refused = t.Config("bearer", {{"base_url", "ftp://x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "the base address must begin with http:// or https://, and this one begins with \"ftp://\"");
}

TEST(APITemplate, BuildNamesTheTool) {
  auto t = Template();
  tool::Input in;
  in.Variant = "none";
  // The scheme is in capitals on purpose: the description checked below shows it in lower case.
  in.Settings = {{"base_url", "HTTPS://billing.example.com/v2"}};
  // One alias for each way to break the rule: a capital letter, a leading digit, a hyphen, and
  // nothing at all.
  for (const char* alias : {"Billing", "9lives", "a-b", ""}) {
    in.Alias = alias;
    auto r = t.Build(in);
    ASSERT_FALSE(r) << alias;
    EXPECT_EQ(r.error().Message(),
              "the name must start with a letter and use only lowercase letters, numbers and underscores");
  }
  // The limit lies between 49 and 50 letters. With the "api_" prefix the longest name is 53
  // characters.
  in.Alias = std::string(50, 'a');
  EXPECT_FALSE(t.Build(in));
  in.Alias = std::string(49, 'a');
  EXPECT_TRUE(t.Build(in));
  // Outer spaces are trimmed before the name is checked; a space left in would be refused.
  in.Alias = " billing ";
  auto r = t.Build(in);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Schema.Name, "api_billing");
  EXPECT_EQ(r->Schema.FriendlyName, "Call billing");
  EXPECT_EQ(r->Schema.Description, "Make requests to the billing API at https://billing.example.com/v2.");
  EXPECT_EQ(r->Schema.Risk, "external_communication");
  EXPECT_EQ(base::Json::parse(r->Schema.InputSchema)["required"], base::Json::array({"method"}));
}

TEST(APITemplate, ConnectableAndSignIn) {
  auto t = Template();
  const std::string code =
      R"({"base_url":"https://api.example.com","auth":{"kind":"oauth_authorization_code","client_id":"c",)"
      R"("client_secret":"s","credentials":"body","authorize_params":"access_type: offline"}})";
  EXPECT_TRUE(t.Connectable(code));
  // Client credentials are exchanged without a person signing in, so there is nothing to connect.
  EXPECT_FALSE(t.Connectable(R"({"base_url":"https://api.example.com","auth":{"kind":"oauth_client_credentials",)"
                             R"("client_id":"c","client_secret":"s","token_url":"https://a/t"}})"));
  // A config without a base address gives false, as a bool leaves no room for an error.
  EXPECT_FALSE(t.Connectable("{}"));
  auto s = t.SignIn(code);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->DiscoverFrom, "https://api.example.com");
  EXPECT_TRUE(s->SecretInBody);
  EXPECT_EQ(s->AuthorizeParams.at("access_type"), "offline");
  // A policy without a mode treats its verbs as forbidden, and the note lists them in upper case.
  auto note = t.Documentation(R"({"base_url":"https://api.example.com","policy":{"verbs":["delete","put"]}})").Note;
  EXPECT_EQ(note, " Calls go to https://api.example.com. It may not use DELETE, PUT.");
}

TEST(APITemplate, TestChoosesItsVerbAndReadsTheStatus) {
  // The handler captures this by reference, so a new value changes the next answer without a new
  // server.
  int status = 404;
  APIFixture api([&](const auto& req, auto& res) {
    if (std::string(req.target()) == "/v1/away") {
      res.result(http::status::found);
      res.set(http::field::location, "/elsewhere");
      return;
    }
    res.result(static_cast<http::status>(status));
  });
  auto t = Template();
  auto config = [&](const char* policy, const char* extra = "") {
    return fmt::format(R"({{"base_url":"{}","policy":{}{}}})", api.URL("/v1"), policy, extra);
  };
  // The verbs forbid GET, so the test falls back to HEAD. The 404 still counts as success, because
  // the API answered and did not reject the credentials.
  ASSERT_TRUE(t.Test(base::Context::Background(), config(R"({"verbs":["GET"]})")));
  EXPECT_EQ(api.Seen().back().method_string(), "HEAD");
  EXPECT_EQ(api.Seen().back().target(), "/v1/");
  ASSERT_TRUE(t.Test(base::Context::Background(), config(R"({})")));
  EXPECT_EQ(api.Seen().back().method_string(), "GET");
  auto neither = t.Test(base::Context::Background(), config(R"({"mode":"allowlist","verbs":["POST"]})"));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().Message(), "this policy permits neither GET nor HEAD, so the connection cannot be tested");
  status = 403;
  auto refused = t.Test(base::Context::Background(), config("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "the API answered 403, which means it did not accept these credentials");

  // Not signed in yet: the base address is probed, any answer will do.
  const std::string code = R"(,"auth":{"kind":"oauth_authorization_code","client_id":"c","client_secret":"s"})";
  // The status is still 403, which failed the call above. Without a grant there are no credentials
  // to reject, so it passes here, and the count proves that a request really went out.
  size_t before = api.Seen().size();
  EXPECT_TRUE(t.Test(base::Context::Background(), config("{}", code.c_str())));
  EXPECT_EQ(api.Seen().size(), before + 1);
  EXPECT_EQ(api.Seen().back().target(), "/v1");
  auto away = fmt::format(R"({{"base_url":"{}","auth":{{"kind":"oauth_authorization_code","client_id":"c",)"
                          R"("client_secret":"s"}}}})",
                          api.URL("/v1/away"));
  // Had the redirect been followed, "/elsewhere" would have answered 403, which this probe
  // accepts. The failure therefore shows that a redirect does not count as reaching the address.
  auto moved = t.Test(base::Context::Background(), away);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Message().starts_with("that address could not be reached: ")) << moved.error().Message();
  // A signed-in tool calls with its stored token.
  status = 200;
  auto held = fmt::format(R"({{"base_url":"{}","auth":{{"kind":"oauth_authorization_code","client_id":"c",)"
                          R"("client_secret":"s"}},"grant":{{"access_token":"held-1"}}}})",
                          api.URL("/v1"));
  EXPECT_TRUE(t.Test(base::Context::Background(), held));
  EXPECT_EQ(api.Seen().back()["Authorization"], "Bearer held-1");
}

}  // namespace
}  // namespace kuv::apitool
