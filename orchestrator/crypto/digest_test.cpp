#include "crypto/digest.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kuv::crypto {
namespace {

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(base::HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, SecretsEqualNeedsEveryByteAndTheLength) {
  EXPECT_TRUE(SecretsEqual("", ""));
  EXPECT_TRUE(SecretsEqual("same", "same"));
  EXPECT_FALSE(SecretsEqual("same", "Same"));
  EXPECT_FALSE(SecretsEqual("same", "samE"));
  EXPECT_FALSE(SecretsEqual("same", "same "));
  EXPECT_FALSE(SecretsEqual("same", "sam"));
  EXPECT_FALSE(SecretsEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace kuv::crypto
