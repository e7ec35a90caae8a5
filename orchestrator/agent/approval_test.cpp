#include "agent/approval.h"

#include <gtest/gtest.h>

#include <set>

namespace kuv::agent {
namespace {

using namespace std::chrono_literals;

TEST(ApprovalTokenTest, DerivedFromTheSeedAndTheSecretOnly) {
  auto seed = NewTokenSeed();
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(seed->size(), 43u);
  EXPECT_EQ(seed->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(*NewTokenSeed(), *seed);

  const std::string token = TokenFromSeed("secret", *seed);
  EXPECT_EQ(token.size(), 50u);
  EXPECT_TRUE(token.starts_with("kuv_cf_"));
  EXPECT_EQ(TokenFromSeed("secret", *seed), token);  // a card delivered again shows the same token
  EXPECT_NE(TokenFromSeed("another", *seed), token);
  EXPECT_EQ(HashToken(token).size(), 64u);
  EXPECT_EQ(HashToken(token), HashToken(token));
  EXPECT_NE(HashToken(token), HashToken(TokenFromSeed("another", *seed)));
}

TEST(ApprovalTokenTest, KnownValues) {
  // HMAC-SHA-256 of "seed" under "key", unpadded URL-safe Base64.
  EXPECT_EQ(TokenFromSeed("key", "seed"), "kuv_cf_MCkrumJDIFkTjgmuWgCx9bX4qzxNCVfW_YdgIybFbuQ");
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ActionHashTest, SameActionWhateverTheFormOfItsArguments) {
  const std::string base = ActionHash("send_note", R"({"to":"ops","count":2,"tags":["a","b"]})");
  for (const char* same :
       {R"({"count":2,"tags":["a","b"],"to":"ops"})", R"( { "to" : "ops" , "count" : 2.0 , "tags" : [ "a" , "b" ] } )",
        R"({"to":"ops","count":2e0,"tags":["a","b"]})"}) {
    EXPECT_EQ(ActionHash("send_note", same), base) << same;
  }
  EXPECT_NE(ActionHash("send_mail", R"({"to":"ops","count":2,"tags":["a","b"]})"), base);
  EXPECT_NE(ActionHash("send_note", R"({"to":"ops","count":3,"tags":["a","b"]})"), base);
  EXPECT_NE(ActionHash("send_note", R"({"to":"ops","count":2,"tags":["b","a"]})"), base);
  // Not JSON: the bytes themselves, so white space matters there.
  EXPECT_EQ(ActionHash("send_note", "{broken"), ActionHash("send_note", "{broken"));
  EXPECT_NE(ActionHash("send_note", "{broken"), ActionHash("send_note", "{ broken"));
  EXPECT_EQ(ActionHash("x", "{}").size(), 64u);
}

TEST(ApprovalWindowTest, OutsideOneMinuteToSevenDaysIsADay) {
  struct Case {
    std::chrono::nanoseconds ttl, window;
  };
  for (const Case& c : std::vector<Case>{
           {59s, 24h}, {60s, 60s}, {2h, 2h}, {7 * 24h, 7 * 24h}, {7 * 24h + 1s, 24h}, {0s, 24h}, {-5s, 24h}}) {
    EXPECT_EQ(ApprovalWindow(c.ttl), c.window) << c.ttl.count();
  }
}

}  // namespace
}  // namespace kuv::agent
