/*
 * Checks tokens at fixed instants of a fake clock, in both directions: what the service issues is
 * decoded and parsed back, and tokens built by hand are offered to the parsers. Forge signs any
 * header and claims, which allows properly signed tokens with a single wrong claim, something the
 * service itself would not issue. The refusal table is followed by forged tokens that must pass,
 * so a mistake in Forge cannot make the table succeed by itself. The last test covers the random
 * refresh tokens and family ids, which need no service.
 */
#include "auth/tokens.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "base/base64.h"
#include "crypto/digest.h"

namespace kuv::auth {
namespace {

using namespace std::chrono_literals;

// The case with a wrong secret uses 32 other characters, so the two keys differ in content and not
// in length.
const std::string kSecret(32, 's');
const base::Time kNoon = base::Time(std::chrono::seconds(1767268800));  // 2026-01-01 12:00:00 UTC

std::string B64(std::string_view s) { return base::Base64URLEncode(s); }

// A token made by hand: any header, any claims, signed with HMAC-SHA-256
// (or SHA-512) under `secret`.
std::string Forge(const nlohmann::json& header, const nlohmann::json& claims, const std::string& secret = kSecret,
                  bool sha512 = false) {
  std::string input = B64(header.dump()) + "." + B64(claims.dump());
  std::string mac;
  if (sha512) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC reports the digest's length through len, 64 bytes for SHA-512; the buffer has room for
    // the largest digest OpenSSL offers.
    HMAC(EVP_sha512(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), out, &len);
    mac.assign(reinterpret_cast<const char*>(out), len);
  } else {
    mac = crypto::HmacSha256(secret, input);
  }
  return input + "." + B64(mac);
}

int64_t Unix(base::Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Claims that pass as an access token at `now`, with 900 seconds, or 15 minutes, to run. There is
// no aud, so a test for link tokens has to add one.
nlohmann::json GoodClaims(base::Time now) {
  return {{"uid", 7}, {"ws", 3}, {"sid", 11}, {"iss", "varnel-kuv"}, {"exp", Unix(now) + 900}, {"iat", Unix(now)}};
}

// Members of nlohmann::json are dumped in sorted order without spaces, so this yields the very
// header the service writes and takes the shortcut in Parse. Forged headers with other members
// take the decoding path.
const nlohmann::json kHS256 = {{"alg", "HS256"}, {"typ", "JWT"}};

TEST(TokenService, AccessTokenCarriesItsClaimsCutToWholeSeconds) {
  // The 700 ms make the cut visible: the issued expiry below keeps them, while the parsed exp and
  // iat fall on whole seconds.
  base::FakeClock clock(kNoon + 700ms);
  TokenService tokens(kSecret, clock);
  auto issued = tokens.IssueAccessToken(7, 3, 11);
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(issued->ExpiresAt, kNoon + 15min + 700ms);

  // The payload is written with exactly these keys in this order.
  auto first = issued->Token.find('.');
  auto second = issued->Token.find('.', first + 1);
  EXPECT_EQ(base::Base64URLDecode(issued->Token.substr(0, first)).value(), R"({"alg":"HS256","typ":"JWT"})");
  // Doubled braces stand for single ones in a fmt pattern. Comparing the text, not parsed JSON,
  // also pins the member order and the absence of did and aud.
  EXPECT_EQ(base::Base64URLDecode(issued->Token.substr(first + 1, second - first - 1)).value(),
            fmt::format(R"({{"uid":7,"ws":3,"sid":11,"iss":"varnel-kuv","exp":{},"iat":{}}})", Unix(kNoon) + 900,
                        Unix(kNoon)));

  auto claims = tokens.ParseAccessToken(issued->Token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->UserID, 7);
  EXPECT_EQ(claims->WorkspaceID, 3);
  EXPECT_EQ(claims->SessionID, 11);
  EXPECT_EQ(claims->Audience, "");
  EXPECT_EQ(claims->ExpiresAt, kNoon + 15min);
  EXPECT_EQ(claims->IssuedAt, kNoon);
}

TEST(TokenService, LinkTokenNamesTheDeviceAndLastsAnHour) {
  base::FakeClock clock(kNoon);
  TokenService tokens(kSecret, clock);
  auto issued = tokens.IssueLinkToken(7, 3, 11, "dev-1");
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(issued->ExpiresAt, kNoon + 1h);
  auto claims = tokens.ParseLinkToken(issued->Token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->DeviceID, "dev-1");
  EXPECT_EQ(claims->Audience, "link");
  // The service holds a reference to this clock, so advancing it moves the service's time too. At
  // 59 minutes the token still passes; at exactly 60 now equals exp, and it is refused.
  clock.Advance(59min);
  EXPECT_TRUE(tokens.ParseLinkToken(issued->Token).has_value());
  clock.Advance(1min);
  EXPECT_FALSE(tokens.ParseLinkToken(issued->Token).has_value());
}

TEST(TokenService, RefusesEveryFlawWithTheOneError) {
  base::FakeClock clock(kNoon);
  TokenService tokens(kSecret, clock);
  const std::string access = tokens.IssueAccessToken(7, 3, 11).value().Token;
  const std::string link = tokens.IssueLinkToken(7, 3, 11, "dev").value().Token;
  // Each call starts from a fresh copy of the good claims, so a case built with it has one flaw
  // and cannot be refused for another.
  auto with = [](std::function<void(nlohmann::json&)> change) {
    nlohmann::json c = GoodClaims(kNoon);
    change(c);
    return c;
  };
  std::string tampered = access;
  // Flips the lowest bit of the payload's third character and leaves the signature as it was. The
  // signature check refuses this before the payload is decoded.
  tampered[tampered.find('.') + 3] ^= 1;

  struct Case {
    std::string name;
    std::string token;
    // Chooses the parser. It matters for the audience cases: the same link token is sound for one
    // parser and refused by the other.
    bool as_link = false;
  } cases[] = {
      {"signed under another secret", Forge(kHS256, GoodClaims(kNoon), std::string(32, 'x'))},
      {"payload changed after signing", tampered},
      {"signature cut short", access.substr(0, access.size() - 2)},
      {"no signature", access.substr(0, access.rfind('.') + 1)},
      {"a fourth part", access + ".x"},
      {"not a token", "kuv"},
      {"empty", ""},
      {"HS512 under the right secret", Forge({{"alg", "HS512"}, {"typ", "JWT"}}, GoodClaims(kNoon), kSecret, true)},
      {"HS512 header, HS256 signature", Forge({{"alg", "HS512"}, {"typ", "JWT"}}, GoodClaims(kNoon))},
      {"alg none", B64(R"({"alg":"none","typ":"JWT"})") + "." + B64(GoodClaims(kNoon).dump()) + "."},
      {"no alg", Forge({{"typ", "JWT"}}, GoodClaims(kNoon))},
      {"other issuer", Forge(kHS256, with([](auto& c) { c["iss"] = "someone-else"; }))},
      {"no issuer", Forge(kHS256, with([](auto& c) { c.erase("iss"); }))},
      {"no expiry", Forge(kHS256, with([](auto& c) { c.erase("exp"); }))},
      {"expired", Forge(kHS256, with([](auto& c) { c["exp"] = Unix(kNoon) - 1; }))},
      {"in the second of its expiry", Forge(kHS256, with([](auto& c) { c["exp"] = Unix(kNoon); }))},
      {"not valid before a later time", Forge(kHS256, with([](auto& c) { c["nbf"] = Unix(kNoon) + 60; }))},
      {"user 0", Forge(kHS256, with([](auto& c) { c["uid"] = 0; }))},
      {"workspace 0", Forge(kHS256, with([](auto& c) { c.erase("ws"); }))},
      {"user as text", Forge(kHS256, with([](auto& c) { c["uid"] = "7"; }))},
      {"audience as a list", Forge(kHS256, with([](auto& c) { c["aud"] = {"link"}; }))},
      {"link token used as access token", link},
      {"access token used as link token", access, true},
      {"audience other than link", Forge(kHS256, with([](auto& c) { c["aud"] = "links"; })), true},
  };
  for (const auto& c : cases) {
    auto parsed = c.as_link ? tokens.ParseLinkToken(c.token) : tokens.ParseAccessToken(c.token);
    // This has to be an ASSERT, since error() below may be read only from a failed result.
    ASSERT_FALSE(parsed.has_value()) << c.name;
    // Both the identity and the text are compared, so a refusal that wrapped the sentinel with its
    // reason would fail the message check.
    EXPECT_TRUE(base::Is(parsed.error(), ErrInvalidToken)) << c.name;
    EXPECT_EQ(parsed.error().Message(), "invalid token") << c.name;
  }

  // The same forging accepts a sound token, so the refusals above are the
  // flaws and not the forging.
  EXPECT_TRUE(tokens.ParseAccessToken(Forge(kHS256, GoodClaims(kNoon))).has_value());
  // The near side of two limits from the table: nbf equal to now passes where 60 seconds later is
  // refused, and on the next line exp one second ahead passes where exp equal to now is refused.
  EXPECT_TRUE(tokens.ParseAccessToken(Forge(kHS256, with([](auto& c) { c["nbf"] = Unix(kNoon); }))).has_value());
  EXPECT_TRUE(tokens.ParseAccessToken(Forge(kHS256, with([](auto& c) { c["exp"] = Unix(kNoon) + 1; }))).has_value());
  // A header written otherwise than this service writes its own is read
  // for its algorithm, and HS256 is all it needs.
  EXPECT_TRUE(tokens.ParseAccessToken(Forge({{"alg", "HS256"}}, GoodClaims(kNoon))).has_value());
  // Members other than alg, such as kid, are not looked at.
  EXPECT_TRUE(
      tokens.ParseAccessToken(Forge({{"alg", "HS256"}, {"kid", "1"}, {"typ", "JWT"}}, GoodClaims(kNoon))).has_value());
}

TEST(RefreshTokens, ShapeOfTokensHashesAndFamilies) {
  // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits. regex_match must cover the whole
  // string, so the pattern needs no anchors.
  const std::regex hex("[0-9a-f]{64}");
  const std::regex url("[A-Za-z0-9_-]+");
  // Tokens and family ids share this set, so all 100 strings of the 50 rounds must differ.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = NewRefreshToken();
    ASSERT_TRUE(t.has_value());
    // The prefix has 7 characters. Of the 32 random bytes, ten groups of three give 40 characters
    // and the two left over give 3, so 7 + 43 = 50.
    EXPECT_EQ(t->Token.size(), 50u);
    EXPECT_TRUE(t->Token.starts_with("kuv_ut_"));
    EXPECT_TRUE(std::regex_match(t->Token.substr(7), url));
    EXPECT_TRUE(std::regex_match(t->Hash, hex));
    EXPECT_EQ(t->Hash, HashRefreshToken(t->Token));
    EXPECT_EQ(t->Hash, crypto::Sha256Hex(t->Token)) << "the prefix is part of what is hashed";
    auto family = NewFamilyID();
    ASSERT_TRUE(family.has_value());
    // Five groups of three bytes give 20 characters and the sixteenth byte gives 2 more, with no
    // padding.
    EXPECT_EQ(family->size(), 22u);
    EXPECT_TRUE(std::regex_match(*family, url));
    EXPECT_TRUE(seen.insert(t->Token).second);
    EXPECT_TRUE(seen.insert(*family).second);
  }
}

}  // namespace
}  // namespace kuv::auth
