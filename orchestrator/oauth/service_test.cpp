// The rules of the authorization server that need no store: PKCE
// verification, the redirect addresses dynamic registration takes, scope
// texts and the shape of minted values.
#include "oauth/service.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"
#include "crypto/digest.h"

namespace kuv::oauth {
namespace {

// Derives the challenge as a client would: the hex digest is first decoded to its 32 raw bytes,
// because S256 encodes the bytes and not their hexadecimal text.
std::string ChallengeOf(std::string_view verifier) {
  std::string digest;
  EXPECT_TRUE(base::HexDecode(crypto::Sha256Hex(verifier), digest));
  return base::Base64URLEncode(digest);
}

// Each challenge in the table is derived from its own verifier, so the digest always matches and a
// refusal can come only from length or alphabet. The last two cases are 43 characters long, a
// valid length, so it is the plus sign or the slash that fails them.
TEST(PKCE, VerifierLengthAlphabetAndDigest) {
  struct Case {
    std::string verifier;
    bool ok;
  } cases[] = {
      {std::string(42, 'a'), false},       {std::string(43, 'a'), true},          {std::string(128, 'Z'), true},
      {std::string(129, 'a'), false},      {std::string(42, 'a') + "-._~", true}, {std::string(42, 'a') + "+", false},
      {std::string(42, 'a') + "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyPKCES256(c.verifier, ChallengeOf(c.verifier)), c.ok) << c.verifier;
  }
  const std::string v(50, 'x');
  EXPECT_FALSE(VerifyPKCES256(v, ChallengeOf(std::string(50, 'y'))));
  // A challenge that merely begins with the right digest must fail too, so the comparison has to
  // cover the whole text.
  EXPECT_FALSE(VerifyPKCES256(v, ChallengeOf(v) + "A"));
  // RFC 7636's own example.
  EXPECT_TRUE(
      VerifyPKCES256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

// The refused http addresses mostly start like a loopback host but continue, as in
// 127.0.0.1.nip.io, or carry it as user information before the @, where the real host follows. A
// check by prefix would let them through.
TEST(Registration, RedirectAddresses) {
  struct Case {
    std::string uri;
    bool ok;
  } cases[] = {
      {"https://app.example.com/cb", true},
      {"HTTPS://app.example.com", true},
      {"http://localhost:8976/callback", true},
      {"http://127.0.0.1/cb", true},
      {"http://[::1]:3000/cb", true},
      {"http://example.com/cb", false},
      {"http://localhost.example.com/cb", false},
      {"http://127.0.0.1.evil.example/cb", false},
      {"http://127.0.0.1.nip.io/cb", false},
      {"http://127.0.0.1%2eevil.example/cb", false},
      {"http://[::1].evil.example/cb", false},
      {"http://localhost%2eevil.example/cb", false},
      {"http://127.0.0.1:80@evil.example/cb", false},
      {"http://127.1/cb", false},
      {"http://localhost./cb", false},
      {"http://[::ffff:127.0.0.1]/cb", false},
      {"http://LocalHost:9/cb", true},
      {"https://app.example.com/cb#frag", false},
      {"https:///cb", false},
      {"custom-scheme://cb", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidRedirectURI(c.uri), c.ok) << c.uri;
}

TEST(Scopes, SplitAndJoin) {
  EXPECT_TRUE(SplitScope("  \t ").empty());
  // A run of mixed blanks and tabs separates once, and blanks at the ends yield no empty scopes.
  EXPECT_EQ(SplitScope(" mcp\t other  x "), (std::vector<std::string>{"mcp", "other", "x"}));
  EXPECT_EQ(JoinScope({"a", "b"}), "a b");
}

TEST(Minting, ValuesAreFiftyCharactersOfTheURLAlphabet) {
  auto id = NewClientID();
  ASSERT_TRUE(id.has_value());
  // Seven characters of prefix and 43 of random text make 50.
  EXPECT_EQ(id->size(), 50u);
  EXPECT_TRUE(id->starts_with("kuv_ci_"));
  auto secret = NewClientSecret();
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->Plain.size(), 50u);
  EXPECT_TRUE(secret->Plain.starts_with("kuv_cs_"));
  EXPECT_TRUE(secret->Hash.starts_with("$2b$10$")) << secret->Hash;
  // The cast is needed because std::isalnum is undefined for negative char values.
  for (char c : id->substr(7)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kuv::oauth
