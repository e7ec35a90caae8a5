/*
 * Tests signing from both ends: tokens are taken apart and verified with OpenSSL using only the
 * public key, and one HMAC token is compared with a fixed text. Split supplies the signed text and
 * the signature, and DERFromRaw turns an elliptic signature back into DER before Verifies checks
 * it. The last test covers keys and algorithms that must be refused, down to the exact wording of
 * the errors.
 */
#include "apitool/jwt.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include "apitool/keys_test.h"
#include "apitool/settings.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"

namespace kuv::apitool {
namespace {

// A fixed time keeps "iat" and "exp" the same on every run, which the comparison with a literal
// token depends on.
const base::Time kNow = base::Time(std::chrono::seconds(1700000000));

struct Parts {
  base::Json header, claims;
  std::string input, signature;
};

Parts Split(const std::string& token) {
  auto pieces = base::Split(token, ".");
  EXPECT_EQ(pieces.size(), 3u) << token;
  Parts p;
  p.header = base::Json::parse(base::Base64URLDecode(pieces[0]).value());
  p.claims = base::Json::parse(base::Base64URLDecode(pieces[1]).value());
  // Kept in encoded form, because the signature covers the encoded pieces and not the JSON inside
  // them.
  p.input = pieces[0] + "." + pieces[1];
  p.signature = base::Base64URLDecode(pieces[2]).value();
  return p;
}

// Verifies with the public half alone; `der` is the signature as OpenSSL
// wants it.
bool Verifies(const testkeys::Key& key, const std::string& input, const std::string& der) {
  auto pub = testkeys::PEM(key, testkeys::Form::kPublic);
  BIO* bio = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
  EVP_PKEY* pk = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pk) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pk);
  return ok;
}

// Undoes RawSignature: the first half is r and the second s, so 64 bytes split into 32 and 32.
std::string DERFromRaw(const std::string& raw) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  auto* at = reinterpret_cast<const unsigned char*>(raw.data());
  int half = static_cast<int>(raw.size() / 2);
  // ECDSA_SIG_set0 takes over both numbers, so freeing sig later frees them as well.
  ECDSA_SIG_set0(sig, BN_bin2bn(at, half, nullptr), BN_bin2bn(at + half, half, nullptr));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output buffer itself, and it has to be released with
  // OPENSSL_free.
  int len = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

TEST(SignAssertion, HMACTokenMatchesAnOutsideComputation) {
  // The spaces around Scope and Issuer must vanish from the claims, while those around the secret
  // must count in the HMAC.
  Auth a{.Kind = "oauth_jwt_bearer",
         .Scope = " read write ",
         .Issuer = " svc@example.com ",
         .Subject = "robot",
         .Audience = "https://api.example.com",
         .PrivateKey = " s3cret ",
         .Algorithm = "HS256"};
  // Only "team" should get through: "iss" is already set when the pairs are added, and "scope" is
  // overwritten by the Scope setting afterwards.
  a.ClaimsPairs = {{"iss", "someone-else"}, {"team", "blue"}, {"scope", "all"}};
  auto token = SignAssertion(kNow, a);
  ASSERT_TRUE(token) << token.error().Message();
  // Computed apart from this program with Python's hmac over the same
  // header and claims; the secret is used untrimmed.
  EXPECT_EQ(*token,
            "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJzdmNAZXhhbXBsZS5jb20iLCJpYXQiOjE3MDAwMDAwMDAsImV4cCI6MTcw"
            "MDAwMTgwMCwiYXVkIjoiaHR0cHM6Ly9hcGkuZXhhbXBsZS5jb20iLCJzdWIiOiJyb2JvdCIsInRlYW0iOiJibHVlIiwic2NvcGUiOiJy"
            "ZWFkIHdyaXRlIn0.uIG11B4jx7Sxe2EroVFElRQQLmOf7ZisnjpyAnAAQk0");
  auto p = Split(*token);
  EXPECT_EQ(p.claims["exp"].get<int64_t>() - p.claims["iat"].get<int64_t>(), 1800);
  EXPECT_EQ(p.claims["iss"], "svc@example.com");

  // A lifetime of 5 minutes must give 5 * 60 = 300 seconds, and HS512 a signature of 64 bytes, the
  // size of a SHA-512 digest.
  a.Lifetime = 5;
  a.Algorithm = "HS512";
  p = Split(SignAssertion(kNow, a).value());
  EXPECT_EQ(p.claims["exp"].get<int64_t>() - p.claims["iat"].get<int64_t>(), 300);
  EXPECT_EQ(p.signature.size(), 64u);
  EXPECT_EQ(p.header["alg"], "HS512");
}

TEST(SignAssertion, KeysOfEachFormVerifyWithTheirPublicHalf) {
  auto rsa = testkeys::RSA();
  auto ec = testkeys::EC();
  struct Case {
    const char* name;
    const char* alg;
    testkeys::Key key;
    testkeys::Form form;
  };
  // The row with a blank algorithm checks the fallback: it must sign as RS256 and say so in the
  // header.
  const Case cases[] = {
      {"RSA, PKCS #1", "RS256", rsa, testkeys::Form::kTraditional},
      {"RSA, PKCS #8", "", rsa, testkeys::Form::kPKCS8},
      {"EC, SEC 1", "ES256", ec, testkeys::Form::kTraditional},
      {"EC, PKCS #8", "ES256", ec, testkeys::Form::kPKCS8},
  };
  for (const auto& c : cases) {
    // The line break before the PEM text checks that blank space around a pasted key does no harm.
    Auth a{.Kind = "oauth_jwt_bearer",
           .Issuer = "i",
           .PrivateKey = "\n" + testkeys::PEM(c.key, c.form),
           .Algorithm = c.alg};
    auto token = SignAssertion(kNow, a);
    ASSERT_TRUE(token) << c.name << ": " << token.error().Message();
    auto p = Split(*token);
    EXPECT_EQ(p.header["alg"], *c.alg ? c.alg : "RS256") << c.name;
    EXPECT_EQ(p.header["typ"], "JWT");
    // An ES256 signature must be exactly 64 bytes and needs converting for OpenSSL; an RSA
    // signature is verified as it comes.
    if (std::string_view(c.alg) == "ES256") {
      ASSERT_EQ(p.signature.size(), 64u) << c.name;
      EXPECT_TRUE(Verifies(c.key, p.input, DERFromRaw(p.signature))) << c.name;
    } else {
      EXPECT_TRUE(Verifies(c.key, p.input, p.signature)) << c.name;
    }
  }
}

TEST(Sign, RefusesKeysThatDoNotFit) {
  auto rsa = testkeys::PEM(testkeys::RSA(), testkeys::Form::kPKCS8);
  auto ed = testkeys::PEM(testkeys::Ed25519(), testkeys::Form::kPKCS8);
  // A well-formed PEM block that holds no private key, so reading gets past the marker lines and
  // fails only once the key parsers have been tried.
  const char* cert = "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* alg;
    std::string key;
    const char* error;
  };
  // Each row stops at a different check. The Ed25519 key loads as PKCS #8 and is refused for its
  // type, "secret" has no marker lines, and the blank keys fail before any parsing. PS256 comes
  // with a usable RSA key, so only the algorithm's name can be the cause.
  const Case cases[] = {
      {"RS256", ed,
       "this key is not an RSA key, so it cannot sign with RS256; choose ES256 if the service issued an elliptic key"},
      {"ES256", rsa,
       "this key is not an elliptic key, so it cannot sign with ES256; choose RS256 if the service issued an RSA key"},
      {"RS256", cert,
       "that PEM block is not a private key this tool can read (\"CERTIFICATE\"); an encrypted key has to be decrypted "
       "first, and a certificate is not a key"},
      {"RS256", "secret",
       "that is not a PEM private key: it should begin with -----BEGIN and be pasted whole, including both marker "
       "lines"},
      {"RS256", "  ", "the private key is required: this grant signs an assertion rather than sending a secret"},
      {"HS384", " ", "the signing secret is required: HS384 signs with a secret the service also holds"},
      {"PS256", rsa, "\"PS256\" is not a signing algorithm this tool knows"},
  };
  for (const auto& c : cases) {
    auto r = Sign(c.alg, c.key, "input");
    ASSERT_FALSE(r) << c.alg;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A blank algorithm passes the settings check and fails on signing.
  Auth a{.Kind = "oauth_jwt_bearer", .Issuer = "i", .PrivateKey = "secret"};
  // The blank algorithm becomes RS256, so the plain word is read as a PEM key and fails there
  // rather than being used as an HMAC secret.
  auto r = SignAssertion(kNow, a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("that is not a PEM private key"));
}

}  // namespace
}  // namespace kuv::apitool
