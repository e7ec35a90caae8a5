/*
 * Checks hashing and matching at cost 4, the lowest bcrypt takes, since each matching row with a
 * usable hash costs a full bcrypt run.
 */
#include "crypto/bcrypt.h"

#include <gtest/gtest.h>

namespace kuv::crypto {
namespace {

TEST(PasswordMatches, OnlyTheSamePasswordUnderTheHashsOwnSalt) {
  auto hash = HashPassword("correct horse", 4);
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  EXPECT_TRUE(hash->starts_with("$2b$04$"));
  auto other = HashPassword("correct horse", 4);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*hash, *other) << "every hash has its own salt";

  // The 15-byte password is the right one plus a zero byte and "x"; it would match if it were cut
  // at the zero. The last row is a real hash one character short.
  struct Case {
    std::string hash;
    std::string password;
    bool matches;
  } cases[] = {
      {*hash, "correct horse", true},
      {*other, "correct horse", true},
      {*hash, "correct horsE", false},
      {*hash, "", false},
      {*hash, std::string("correct horse\0x", 15), false},
      {*hash, std::string(73, 'a'), false},
      {"", "correct horse", false},
      {"plain text", "plain text", false},
      {hash->substr(0, hash->size() - 1), "correct horse", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasswordMatches(c.hash, c.password), c.matches) << c.hash << " / " << c.password;
  }
}

TEST(HashPassword, RefusesWhatBcryptWouldSilentlyCut) {
  // 73 and 72 bytes stand on either side of the limit.
  EXPECT_EQ(HashPassword(std::string(73, 'a'), 4).error().Message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_TRUE(HashPassword(std::string(72, 'a'), 4).has_value());
}

}  // namespace
}  // namespace kuv::crypto
