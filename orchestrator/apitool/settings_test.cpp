/*
 * Feeds small JSON settings documents through Parse and checks what comes back: the tidied value
 * when a document is accepted, or the sentence a person would read when it is refused. Several
 * cases sit in tables that a loop turns into documents. The last test leaves parsing aside and
 * checks how sent headers are shown again with the credential masked. The tests share no changing
 * state, so their order does not matter.
 */
#include "apitool/settings.h"

#include <gtest/gtest.h>

#include "apitool/keys_test.h"

namespace kuv::apitool {
namespace {

// A missing base_url and an empty one must give the same sentence, so both checks use this text.
// The token address row further down spells it out again behind its own prefix, so a new wording
// has to go in there too.
const char* kRequired =
    "the base address is required: the address every call is made under, such as https://api.example.com/v1";

TEST(Parse, BaseAddresses) {
  struct Case {
    const char* base;
    const char* stored;  // empty: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"HTTPS://api.example.com/v1", "https://api.example.com/v1", ""},
      {"  http://127.0.0.1:8080  ", "http://127.0.0.1:8080", ""},
      {"ftp://files.example.com", "",
       "the base address must begin with http:// or https://, and this one begins with \"ftp://\""},
      {"https:///v1", "", "the base address has no host in it, so there is nothing to call"},
      {"https://api.example.com/v1#top", "",
       "the base address must not carry a #fragment: a fragment is never sent to the server, so it can have no effect "
       "on a call"},
      {"", "", kRequired},
  };
  for (const auto& c : cases) {
    auto s = Parse(base::Json{{"base_url", c.base}}.dump());
    // The checks are ASSERT because the line after each reads the value or the error, and a result
    // has only one of them. The text after << is evaluated only on failure.
    if (*c.stored) {
      ASSERT_TRUE(s) << c.base << ": " << s.error().Message();
      EXPECT_EQ(s->BaseURL, c.stored);
    } else {
      ASSERT_FALSE(s) << c.base;
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
  auto bad = Parse("https://api.example.com/ v1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("this tool's saved settings could not be read: "));
  // Blanks around an address are trimmed, as the second row shows, but one inside the host makes
  // it invalid.
  auto spaces = BaseURL("http://a b.example.com");
  ASSERT_FALSE(spaces);
  EXPECT_TRUE(spaces.error().Message().starts_with("the base address is not a valid address: "));
  // Empty text means nothing was saved, while {} is a saved document that lacks its address, and
  // the two are told apart.
  EXPECT_EQ(Parse("").error().Message(), "this tool has no settings saved");
  EXPECT_EQ(Parse("{}").error().Message(), kRequired);
}

// Missing, zero and negative all come out as 30 seconds, so 0 does not switch the limit off; 5 is
// kept as given.
TEST(Parse, Timeouts) {
  const std::pair<const char*, int> cases[] = {
      {"", 30}, {R"(,"timeout_seconds":0)", 30}, {R"(,"timeout_seconds":-4)", 30}, {R"(,"timeout_seconds":5)", 5}};
  for (const auto& [extra, seconds] : cases) {
    auto s = Parse(std::string(R"({"base_url":"https://h.example.com")") + extra + "}");
    ASSERT_TRUE(s) << extra;
    EXPECT_EQ(s->Timeout, std::chrono::seconds(seconds)) << extra;
  }
}

TEST(Auth, EachKindsChecks) {
  struct Case {
    const char* auth;   // the "auth" object
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"kind":" "})", ""},
      {R"({"kind":"Bearer","token":"t"})", "unknown authentication \"Bearer\""},
      {R"({"kind":"basic"})", "the username is required"},
      {R"({"kind":"basic","user":"u"})", ""},
      {R"({"kind":"bearer","token":"  "})", "the bearer token is required"},
      {R"({"kind":"api_key","name":"X-API-Key"})", "the API key is required"},
      {R"({"kind":"api_key","key":"k","placement":"cookie","name":"X"})",
       "choose whether the API key is sent in a header or in the query string; \"cookie\" is neither"},
      {R"({"kind":"api_key","key":"k"})",
       "the API key needs the name this service expects it under, such as X-API-Key or Authorization"},
      {R"({"kind":"oauth_client_credentials","client_id":"c"})",
       "the client ID and the client secret are both required"},
      {R"({"kind":"oauth_client_credentials","client_id":"c","client_secret":"s"})",
       "the token address is not usable: the base address is required: the address every call is made under, such as "
       "https://api.example.com/v1"},
      {R"({"kind":"oauth_client_credentials","client_id":"c","client_secret":"s","token_url":"https://a/t",)"
       R"("credentials":"post"})",
       "choose whether the client ID and secret are sent in the Authorization header or in the request body; \"post\" "
       "is neither"},
      {R"({"kind":"oauth_authorization_code","client_id":"c","client_secret":"s"})", ""},
      {R"({"kind":"oauth_authorization_code","client_id":"c","client_secret":"s","authorize_url":"ftp://a"})",
       "the sign-in address is not usable: the base address must begin with http:// or https://, and this one begins "
       "with \"ftp://\""},
      {R"({"kind":"oauth_jwt_bearer","private_key":"k"})",
       "the issuer is required: it is the identity the service knows this key by"},
      {R"({"kind":"oauth_jwt_bearer","issuer":"i"})",
       "the signing key is required: this tool signs the token rather than sending a secret"},
      {R"({"kind":"oauth_jwt_bearer","issuer":"i","private_key":"k","algorithm":"hs256"})",
       "\"hs256\" is not a signing algorithm this tool knows"},
      {R"({"kind":"oauth_jwt_bearer","issuer":"i","private_key":"not pem","algorithm":"RS256"})",
       "that is not a PEM private key: it should begin with -----BEGIN and be pasted whole, including both marker "
       "lines"},
      {R"({"kind":"oauth_jwt_bearer","issuer":"i","private_key":"not pem"})", ""},
      {R"({"kind":"oauth_jwt_bearer","issuer":"i","private_key":"s","algorithm":"HS256","lifetime_minutes":-1})",
       "the token lifetime cannot be negative"},
  };
  for (const auto& c : cases) {
    std::string doc = std::string(R"({"base_url":"https://api.example.com","auth":)") + c.auth + "}";
    auto s = Parse(doc);
    if (*c.error) {
      ASSERT_FALSE(s) << c.auth;
      EXPECT_EQ(s.error().Message(), c.error);
    } else {
      EXPECT_TRUE(s) << c.auth << ": " << s.error().Message();
    }
  }
  // The RS256 row above only proves a refusal, so here a real key has to pass. base::Json builds
  // the document because PEM text has line breaks, which a JSON string can hold only in escaped
  // form.
  auto rsa = Parse(base::Json{{"base_url", "https://h.example.com"},
                              {"auth",
                               {{"kind", "oauth_jwt_bearer"},
                                {"issuer", "i"},
                                {"private_key", testkeys::PEM(testkeys::RSA(), testkeys::Form::kTraditional)},
                                {"algorithm", "RS256"}}}}
                       .dump());
  EXPECT_TRUE(rsa) << rsa.error().Message();
}

// Kinds are trimmed, schemes and modes lowered, verbs raised and omitted choices filled in. The
// template compares kind, mode and credentials exactly and relies on this.
TEST(Auth, NormalisedOnReading) {
  auto key = Parse(R"({"base_url":"https://h.example.com","auth":{"kind":" api_key ","key":"k","name":"X-API-Key"}})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Auth.Kind, "api_key");
  EXPECT_EQ(key->Auth.Placement, "header");
  auto cc = Parse(R"({"base_url":"https://h.example.com","auth":{"kind":"oauth_client_credentials","client_id":"c",)"
                  R"("client_secret":"s","token_url":"HTTPS://login.example.com/token"}})");
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->Auth.Credentials, "basic");
  EXPECT_EQ(cc->Auth.TokenURL, "https://login.example.com/token");
  // Inside a raw string \n stays two characters and JSON turns it into a line break, so these are
  // two lines naming one header in different case.
  auto pairs = Parse(R"({"base_url":"https://h.example.com","extra_headers":"X-A: 1\nx-a: 2"})");
  ASSERT_FALSE(pairs);
  EXPECT_TRUE(pairs.error().Message().starts_with("the additional headers are not right: ")) << pairs.error().Message();
  auto chat = Parse(R"({"base_url":"https://h.example.com","reach":{"chat":true},"policy":{"mode":"Allowlist",)"
                    R"("verbs":["get"]}})");
  ASSERT_TRUE(chat);
  EXPECT_TRUE(chat->ThroughChat);
  EXPECT_EQ(chat->Policy.Mode, "allowlist");
  EXPECT_EQ(chat->Policy.Verbs, std::vector<std::string>{"GET"});
}

TEST(RequestHeaders, TheCredentialIsMasked) {
  useragent::Headers sent = {
      {"accept", "application/json"}, {"Authorization", "Bearer abc.def"}, {"x-api-key", "k1"}, {"X-Token", "tok"}};
  Auth bearer{.Kind = "bearer", .Token = "abc.def"};
  // Names are shown in canonical form, so accept is found as Accept. Only the header carrying this
  // credential is masked, and its scheme word stays readable.
  auto shown = RequestHeaders(sent, bearer);
  EXPECT_EQ(shown["Authorization"], "Bearer ****secret****");
  EXPECT_EQ(shown["Accept"], "application/json");
  EXPECT_EQ(shown["X-Api-Key"], "k1");

  // The configured X-API-Key has to match the sent x-api-key despite the case, and now
  // Authorization is the one left alone.
  Auth key{.Kind = "api_key", .Key = "k1", .Placement = "header", .Name = "X-API-Key"};
  shown = RequestHeaders(sent, key);
  EXPECT_EQ(shown["X-Api-Key"], "****secret****");
  EXPECT_EQ(shown["Authorization"], "Bearer abc.def");

  Auth jwt{.Kind = "oauth_jwt_bearer", .Name = "X-Token"};
  shown = RequestHeaders(sent, jwt);
  EXPECT_EQ(shown["X-Token"], "****secret****");
  EXPECT_EQ(shown["Authorization"], "Bearer abc.def");

  // A key placed in the query string is in no header, so a header of the same name stays visible.
  Auth query{.Kind = "api_key", .Key = "k1", .Placement = "query", .Name = "X-API-Key"};
  EXPECT_EQ(RequestHeaders(sent, query)["X-Api-Key"], "k1");

  // A scheme word is kept only when a value follows it; with nothing after the blank the whole
  // text is hidden.
  EXPECT_EQ(WithoutTheSecret("Basic dTpw"), "Basic ****secret****");
  EXPECT_EQ(WithoutTheSecret("Token "), "****secret****");
  // A header of another name carries the bare token, while authorization is respelled
  // Authorization and gets Bearer in front.
  EXPECT_EQ(TokenHeader("t", jwt), (std::pair<std::string, std::string>{"X-Token", "t"}));
  Auth jwt_auth{.Kind = "oauth_jwt_bearer", .Name = "authorization"};
  EXPECT_EQ(TokenHeader("t", jwt_auth), (std::pair<std::string, std::string>{"Authorization", "Bearer t"}));
}

}  // namespace
}  // namespace kuv::apitool
