/*
 * Tests the identity tokens and the app passes against fixed times, so no result depends on the
 * clock. Small helpers make fresh keys, forge signed tokens with chosen contents and decode
 * claims. The tests then cover signing and reading back, tokens that must be refused, a
 * cross-check by a Go program, and the minting and reading of passes.
 */
#include "workshop/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "testing/tempdir.h"
#include "workshop/passes.h"

namespace kuv::workshop {
namespace {

// A quarter of a second past a whole one, so the tests see the fraction cut: tokens signed at kNow
// carry iat 1800000000 and exp 1800000300.
const base::Time kNow = base::Time(std::chrono::seconds(1800000000)) + std::chrono::milliseconds(250);
// Twelve hours (43200 s) after the whole second of kNow; the expiry given to the passes.
const base::Time kExpiry = base::Time(std::chrono::seconds(1800043200));

Keys Fresh() {
  auto keys = NewKeys();
  EXPECT_TRUE(keys) << keys.error().Message();
  return *keys;
}

// The raw 32 bytes that ReadIdentity takes, where PublicIdentity gives them in Base64.
std::string PublicKey(const Keys& k) { return k.Identity.substr(32); }

// A token with any header and claims, signed with the identity key the way
// a good token is.
std::string Forge(const Keys& keys, const base::Json& header, const base::Json& claims) {
  // Skips SignIdentity and its memo, so the token can carry headers and claims that SignIdentity
  // does not write, under a signature that still verifies.
  std::string input = fmt::format("{}.{}", base::Base64URLEncode(header.dump()), base::Base64URLEncode(claims.dump()));
  // Built from the seed alone, the first 32 bytes; OpenSSL derives the public half itself. A
  // forged token that opens thus also shows that OpenSSL and the stored public key agree.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(keys.Identity.data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  // Goes in as the room in sig and comes back as the length written; an Ed25519 signature is 64
  // bytes.
  size_t len = sig.size();
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return fmt::format("{}.{}", input, base::Base64URLEncode(sig));
}

// Decodes the middle part without checking the signature, so it shows what a token says and not
// whether it is good.
base::Json Claims(const std::string& token) {
  auto parts = base::Split(token, ".");
  EXPECT_EQ(parts.size(), 3u);
  return base::Json::parse(base::Base64URLDecode(parts[1]).value());
}

TEST(Keys, PublicIdentityIsTheKeyThatVerifies) {
  Keys k = Fresh();
  ASSERT_EQ(k.Identity.size(), 64u);
  ASSERT_EQ(k.Pass.size(), 32u);
  const std::string text = k.PublicIdentity();
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
  // characters with padding.
  EXPECT_EQ(text.size(), 44u);
  auto pub = base::Base64Decode(text);
  ASSERT_TRUE(pub);
  auto token = SignIdentity(k.Identity, "notes", kNow, "7", "Ada", "ada@example.com", {}, false);
  ASSERT_TRUE(token) << token.error().Message();
  // Opens with the decoded text form, which ties PublicIdentity to the seed that signed.
  EXPECT_TRUE(ReadIdentity(*pub, "notes", *token, kNow));
  EXPECT_NE(Fresh().Identity, k.Identity);
}

// Tokens asked for again within one second, each with one thing changed:
// every one says what it was asked to say and opens with its own key only,
// and the same claims with the same key come back as the same bytes.
TEST(Identity, EachTokenOfASecondSaysWhatItWasAskedFor) {
  const Keys k = Fresh(), other = Fresh();
  // The defaults are the first request, so a row names only the fields up to the one it changes.
  // The rows fill the fields by position, so their order here matters.
  struct Ask {
    const char* what;
    const Keys* keys;
    std::string handle = "notes", user = "7", name = "Ada", email = "ada@example.com";
    std::vector<std::string> groups = {"staff"};
    bool assistant = false;
  };
  const Ask asks[] = {
      {"first", &k},
      {"another key", &other},
      {"another app", &k, "shop"},
      {"another person", &k, "notes", "8"},
      {"another name", &k, "notes", "7", "Ada L"},
      {"another email", &k, "notes", "7", "Ada", "ada@elsewhere.example"},
      {"no group", &k, "notes", "7", "Ada", "ada@example.com", {}},
      {"one group more", &k, "notes", "7", "Ada", "ada@example.com", {"staff", "ops"}},
      {"a group's name split", &k, "notes", "7", "Ada", "ada@example.com", {"st", "aff"}},
      {"the assistant", &k, "notes", "7", "Ada", "ada@example.com", {"staff"}, true},
      {"a name that reads as the email", &k, "notes", "7", "Ada3:ada", "@example.com"},
  };
  std::optional<std::string> first;
  for (const Ask& a : asks) {
    auto token = SignIdentity(a.keys->Identity, a.handle, kNow, a.user, a.name, a.email, a.groups, a.assistant);
    ASSERT_TRUE(token) << a.what;
    auto who = ReadIdentity(PublicKey(*a.keys), a.handle, *token, kNow);
    ASSERT_TRUE(who) << a.what;
    EXPECT_EQ(who->Subject, a.user) << a.what;
    EXPECT_EQ(who->Name, a.name) << a.what;
    EXPECT_EQ(who->Email, a.email) << a.what;
    EXPECT_EQ(who->Groups, a.groups) << a.what;
    EXPECT_EQ(who->Assistant, a.assistant) << a.what;
    // The token must not open with the key it was not signed with, which would show if the memo
    // mixed up the two keys.
    const Keys& wrong = a.keys == &k ? other : k;
    EXPECT_FALSE(ReadIdentity(PublicKey(wrong), a.handle, *token, kNow)) << a.what;
    if (!first) first = *token;
  }
  // The "another key" row made the same claims and took over the first row's place in the memo, so
  // this call misses and signs anew. That the bytes still match rests on the fixed member order
  // and on Ed25519 being deterministic.
  EXPECT_EQ(SignIdentity(k.Identity, "notes", kNow, "7", "Ada", "ada@example.com", {"staff"}, false).value(), *first);
}

TEST(Identity, ClaimsInTheirOrderAndRead) {
  Keys k = Fresh();
  auto token = SignIdentity(k.Identity, "notes", kNow, "42", "Ada L", "ada@example.com", {"staff", "ops"}, true);
  ASSERT_TRUE(token);
  auto header = base::Json::parse(base::Base64URLDecode(base::Split(*token, ".")[0]).value());
  EXPECT_EQ(header.dump(), R"({"alg":"EdDSA","typ":"JWT"})");
  // Compared as text, so the order of the members counts as well as their values. The exp is iat
  // plus 300, and the 250 ms of kNow appear in neither.
  EXPECT_EQ(Claims(*token).dump(),
            R"({"name":"Ada L","email":"ada@example.com","groups":["staff","ops"],"via":"assistant","iss":"kuv",)"
            R"("sub":"42","aud":["app:notes"],"exp":1800000300,"iat":1800000000})");
  auto user = ReadIdentity(PublicKey(k), "notes", *token, kNow);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Subject, "42");
  EXPECT_EQ(user->Name, "Ada L");
  EXPECT_EQ(user->Email, "ada@example.com");
  EXPECT_EQ(user->Groups, (std::vector<std::string>{"staff", "ops"}));
  EXPECT_TRUE(user->Assistant);

  auto alone = SignIdentity(k.Identity, "notes", kNow, "42", "Ada", "a@b", {}, false);
  // A person without groups gets an empty array; the member is not left out.
  EXPECT_EQ(Claims(*alone)["groups"].dump(), "[]");
  EXPECT_EQ(Claims(*alone)["via"], "person");
}

TEST(Identity, RefusedTokens) {
  Keys k = Fresh();
  Keys other = Fresh();
  const base::Json good_header = {{"alg", "EdDSA"}, {"typ", "JWT"}};
  // Starts from claims that would pass and lets edit change them, so that a refusal comes from
  // that change alone.
  auto claims = [](auto edit) {
    base::Json c = {{"name", "Ada"},        {"email", "a@b"},    {"groups", base::Json::array()},
                    {"via", "person"},      {"iss", "kuv"},      {"sub", "7"},
                    {"aud", {"app:notes"}}, {"exp", 1800000300}, {"iat", 1800000000}};
    edit(c);
    return c;
  };
  const std::string good = *SignIdentity(k.Identity, "notes", kNow, "7", "Ada", "a@b", {}, false);
  const base::Time iat = base::Time(std::chrono::seconds(1800000000));
  // An empty key stands for the public half of k, which most rows use.
  struct Case {
    const char* name;
    std::string token;
    std::string handle = "notes";
    base::Time at = kNow;
    std::string key = "";
  };
  // "none, signed" and "HS256" carry a valid Ed25519 signature, so only the algorithm check can
  // refuse them. "300 s after iat" is the exp second itself, already too late. "altered claims"
  // puts new claims between the header and signature of a good token, so the signature no longer
  // fits.
  const Case cases[] = {
      {"another handle", good, "tasks"},
      {"300 s after iat", good, "notes", iat + std::chrono::seconds(300)},
      {"another key", good, "notes", kNow, PublicKey(other)},
      {"HS256", Forge(k, {{"alg", "HS256"}, {"typ", "JWT"}}, claims([](auto&) {}))},
      {"none", fmt::format("{}.{}.", base::Base64URLEncode(R"({"alg":"none","typ":"JWT"})"),
                           base::Base64URLEncode(claims([](auto&) {}).dump()))},
      {"none, signed", Forge(k, {{"alg", "none"}}, claims([](auto&) {}))},
      {"no exp", Forge(k, good_header, claims([](auto& c) { c.erase("exp"); }))},
      {"exp as text", Forge(k, good_header, claims([](auto& c) { c["exp"] = "1800000300"; }))},
      {"empty sub", Forge(k, good_header, claims([](auto& c) { c["sub"] = ""; }))},
      {"no sub", Forge(k, good_header, claims([](auto& c) { c.erase("sub"); }))},
      {"another issuer", Forge(k, good_header, claims([](auto& c) { c["iss"] = "kuv2"; }))},
      {"nbf after now", Forge(k, good_header, claims([](auto& c) { c["nbf"] = 1800000100; }))},
      {"groups not texts", Forge(k, good_header, claims([](auto& c) { c["groups"] = {1}; }))},
      {"altered claims",
       fmt::format("{}.{}.{}", base::Split(good, ".")[0],
                   base::Base64URLEncode(claims([](auto& c) { c["sub"] = "8"; }).dump()), base::Split(good, ".")[2])},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"four parts", good + ".x"},
  };
  for (const auto& c : cases) {
    auto got = ReadIdentity(c.key.empty() ? PublicKey(k) : c.key, c.handle, c.token, c.at);
    ASSERT_FALSE(got) << c.name;
    // Each row must give the same error, whichever check refused it.
    EXPECT_TRUE(got.error().SameAs(ErrNotTheUser)) << c.name << ": " << got.error().Message();
  }
  // The last millisecond before exp: 299.999 s after iat is still under 300.
  EXPECT_TRUE(ReadIdentity(PublicKey(k), "notes", good, iat + std::chrono::milliseconds(299999)));
  // A forged token opens when its claims are good, so the refusals above are not caused by Forge
  // itself. It also covers an audience given as a plain string and an nbf already reached.
  EXPECT_TRUE(ReadIdentity(PublicKey(k), "notes", Forge(k, good_header, claims([](auto& c) {
                                                          c["aud"] = "app:notes";
                                                          c["nbf"] = 1800000000;
                                                        })),
                           kNow));
}

TEST(Identity, VerifiesWithGo) {
  // Without Go the test is skipped on a developer's machine but fails where CI is set, so the
  // cross-check cannot drop out there unnoticed.
  if (std::system("go version >/dev/null 2>&1") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "go is not installed (scripts/install-deps installs golang-go)";
    GTEST_SKIP() << "go is not installed";
  }
  Keys k = Fresh();
  // No group, one group, and names with quotes and letters outside ASCII, which test the JSON
  // escaping on both sides.
  const std::vector<std::string> groups[] = {{}, {"staff"}, {"a", "b \"quoted\"", "ünï"}};
  std::string input;
  std::vector<std::string> tokens;
  for (const auto& g : groups) {
    tokens.push_back(*SignIdentity(k.Identity, "notes", kNow, "9", "Zoë \"Z\"", "z@example.com", g, !g.empty()));
    input += base::Json{{"key", k.PublicIdentity()}, {"token", tokens.back()}}.dump() + "\n";
  }
  std::string bad = tokens[0];
  // Changes the last character but one. Unpadded, 64 signature bytes make 86 characters, and the
  // last holds only 2 bits of signature; a change there could touch just the unused bits. The one
  // before it carries 6 real bits, so the signature surely differs.
  bad[bad.size() - 2] = bad[bad.size() - 2] == 'A' ? 'B' : 'A';
  input += base::Json{{"key", k.PublicIdentity()}, {"token", bad}}.dump() + "\n";

  const kuv::testing::TempDir tmp("kuv-identity-");
  const std::string& dir = tmp.Path();
  std::ofstream(dir + "/tokens.jsonl") << input;
  // Go's build cache is kept in the test's own folder. Standard error is joined to the output, so
  // a build failure shows in the assertion messages.
  std::string cmd =
      fmt::format("cd '{}' && GOCACHE='{}/gocache' go run '{}' < tokens.jsonl 2>&1", dir, dir, KUV_IDENTITY_ORACLE);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string all;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  // The output is read to its end before pclose, which waits for the program and returns its exit
  // status.
  ASSERT_EQ(::pclose(p), 0) << all;
  auto lines = base::Split(base::TrimSpace(all), "\n");
  // One answer for each token and one for the altered token, which was sent last.
  ASSERT_EQ(lines.size(), tokens.size() + 1) << all;
  for (size_t i = 0; i < tokens.size(); ++i) {
    auto got = base::Json::parse(lines[i]);
    EXPECT_EQ(got["ok"], true) << lines[i];
    EXPECT_EQ(got["alg"], "EdDSA");
    EXPECT_EQ(got["claims"], Claims(tokens[i]));
  }
  EXPECT_EQ(base::Json::parse(lines.back())["ok"], false);
}

TEST(Passes, ReadBackAndRefused) {
  const std::string key(32, 'k');
  const std::string other_key(32, 'o');
  const std::string pass = MintPass(key, 7, 1234, true, kExpiry);
  // 25 bytes of content and 32 of HMAC are 57 bytes, which Base64 turns into 76 characters without
  // padding.
  ASSERT_EQ(pass.size(), 76u);

  auto read = ReadPass(key, 7, pass, kExpiry - std::chrono::milliseconds(1));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->UserID, 1234);
  EXPECT_TRUE(read->Development);
  // Negative app and user ids must come back with their sign.
  auto published = ReadPass(key, -3, MintPass(key, -3, -5, false, kExpiry), kNow);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->UserID, -5);
  EXPECT_FALSE(published->Development);

  // A pass whose flag byte is 2, with the HMAC made over that byte.
  std::string raw = base::Base64URLDecode(pass).value();
  // Byte 24 is the flag, the last byte under the HMAC. The HMAC is made again over the changed
  // bytes, so it is the flag's value that gets the pass refused.
  raw[24] = '\2';
  const std::string flag_two =
      base::Base64URLEncode(raw.substr(0, 25) + crypto::HmacSha256(key, std::string_view(raw).substr(0, 25)));
  // Passes put together by hand, their HMAC computed apart, open as minted
  // ones do, with a key of any length: passes minted before stay good.
  for (const std::string& k : {key, std::string(), std::string(100, 'l')}) {
    // Puts the flag back from 2 to 0, which is what MintPass writes for a pass that is not for
    // development.
    raw[24] = '\0';
    const std::string by_hand =
        base::Base64URLEncode(raw.substr(0, 25) + crypto::HmacSha256(k, std::string_view(raw).substr(0, 25)));
    // HMAC-SHA256 pads keys up to its 64-byte block and hashes longer ones first; lengths 32, 0
    // and 100 cover both ways.
    EXPECT_EQ(MintPass(k, 7, 1234, false, kExpiry), by_hand) << k.size();
    auto opened = ReadPass(k, 7, by_hand, kNow);
    ASSERT_TRUE(opened) << k.size();
    EXPECT_EQ(opened->UserID, 1234);
  }
  struct Case {
    const char* name;
    std::string text;
    int64_t app = 7;
    std::string with = "";
    base::Time at = kExpiry - std::chrono::seconds(1);
  };
  // A '+' belongs to standard Base64 but not to the URL alphabet. The expiry second itself is
  // already too late, while one millisecond earlier opened above.
  const Case cases[] = {
      {"75 characters", pass.substr(0, 75)},
      {"77 characters", pass + "A"},
      {"padded", pass + "="},
      {"outside the alphabet", pass.substr(0, 75) + "+"},
      {"another app", pass, 8},
      {"another pass key", pass, 7, other_key},
      {"at the kExpiry second", pass, 7, "", kExpiry},
      {"flag byte 2", flag_two},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    auto got = ReadPass(c.with.empty() ? key : c.with, c.app, c.text, c.at);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().SameAs(ErrBadPass)) << c.name;
  }
}

}  // namespace
}  // namespace kuv::workshop
