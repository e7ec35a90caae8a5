// The tokens an "oauth_jwt_bearer" tool signs, verified by an outside
// library (jose, run by tests/e2e/peers/verify_jwt.mjs) against the public
// halves of the keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "apitool/jwt.h"
#include "apitool/keys_test.h"
#include "apitool/settings.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/peer.h"
#include "testing/tempdir.h"

namespace kuv::apitool {
namespace {

const std::string kE2E = KUV_E2E_DIR;

TEST(SignedTokens, VerifyWithAnOutsideLibrary) {
  // The stream tests false when the package file cannot be opened, so an absent library is
  // reported by name before any key is made.
  std::ifstream probe(kE2E + "/node_modules/jose/package.json");
  if (!probe) KUV_PEER_MISSING() << "jose is not installed in " << kE2E << " (scripts/install-deps installs it)";

  auto rsa = testkeys::RSA();
  auto ec = testkeys::EC();
  // For HS256 both strings are the same secret; for the others the tool gets the private form and
  // the library only the public one.
  struct Case {
    const char* name;
    const char* alg;
    std::string key;     // as the tool stores it
    std::string verify;  // what the library verifies with
  };
  const Case cases[] = {
      {"HS256", "HS256", "a shared secret", "a shared secret"},
      {"RS256, PKCS #1", "RS256", testkeys::PEM(rsa, testkeys::Form::kTraditional),
       testkeys::PEM(rsa, testkeys::Form::kPublic)},
      {"RS256, PKCS #8", "RS256", testkeys::PEM(rsa, testkeys::Form::kPKCS8),
       testkeys::PEM(rsa, testkeys::Form::kPublic)},
      {"ES256, SEC 1", "ES256", testkeys::PEM(ec, testkeys::Form::kTraditional),
       testkeys::PEM(ec, testkeys::Form::kPublic)},
  };
  const base::Time now = base::Time(std::chrono::seconds(1800000000));
  std::string input;
  for (const auto& c : cases) {
    Auth a{.Kind = "oauth_jwt_bearer",
           .Issuer = "svc@example.com",
           .Audience = "https://api.example.com",
           .PrivateKey = c.key,
           .Algorithm = c.alg};
    // The "iss" pair has to lose to the Issuer setting while "tenant" has to pass through; both
    // are checked on the claims the library returns.
    a.ClaimsPairs = {{"iss", "not-me"}, {"tenant", "blue"}};
    auto token = SignAssertion(now, a);
    ASSERT_TRUE(token) << c.name << ": " << token.error().Message();
    // One JSON object per line. dump escapes the line breaks inside PEM text, so a key cannot
    // split its line.
    input += base::Json{{"token", *token}, {"alg", c.alg}, {"key", c.verify}}.dump() + "\n";
  }
  // A token whose signature was altered must not verify.
  {
    Auth a{.Kind = "oauth_jwt_bearer", .Issuer = "i", .PrivateKey = "a shared secret", .Algorithm = "HS256"};
    std::string token = SignAssertion(now, a).value();
    token.back() = token.back() == 'A' ? 'B' : 'A';
    input += base::Json{{"token", token}, {"alg", "HS256"}, {"key", "a shared secret"}}.dump() + "\n";
  }
  const kuv::testing::TempDir dir("kuv-jwt-");
  const std::string path = dir / "tokens.jsonl";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command reads it.
  std::ofstream(path) << input;
  // Standard error joins the output, so the messages of a failed run appear in the assertions
  // below.
  std::string cmd = "cd '" + kE2E + "' && node peers/verify_jwt.mjs < '" + path + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string all;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  // pclose waits for the command and gives its exit status; anything but 0 fails with the whole
  // output shown.
  ASSERT_EQ(::pclose(p), 0) << all;
  auto lines = base::Split(base::TrimSpace(all), "\n");
  // One answer is expected for each case plus one for the altered token, in the order written. The
  // loop covers the cases and leaves the last line to the final check.
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << all;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto got = base::Json::parse(lines[i]);
    ASSERT_EQ(got["ok"], true) << cases[i].name << ": " << lines[i];
    EXPECT_EQ(got["header"]["alg"], cases[i].alg);
    EXPECT_EQ(got["claims"]["iss"], "svc@example.com");
    EXPECT_EQ(got["claims"]["aud"], "https://api.example.com");
    EXPECT_EQ(got["claims"]["tenant"], "blue");
    // No lifetime was set, so the default of 30 minutes applies: 30 * 60 = 1800.
    EXPECT_EQ(got["claims"]["exp"].get<int64_t>() - got["claims"]["iat"].get<int64_t>(), 1800);
  }
  EXPECT_EQ(base::Json::parse(lines.back())["ok"], false) << lines.back();
}

}  // namespace
}  // namespace kuv::apitool
