/*
 * Holds the digests to known answers and checks the comparison of secrets. One table runs through
 * a keyed object used twice, a copy of it and the one-shot function, so a path that strays from
 * the others shows up.
 */
#include "crypto/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(Digest, KeyedHmacMatchesTheKnownAnswersForEveryMessageAndCopy) {
  // RFC 4231 test cases 1, 2 and 6 (a key longer than a block), and an
  // empty key and message (as `openssl dgst -sha256 -hmac ""` answers).
  struct Case {
    std::string key, message, mac;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    const HmacSha256Key key(c.key);
    // The key's state is copied for each message, never used up.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(base::HexEncode(key.Sum(c.message)), c.mac) << c.message;
    // The copy is made after two sums, so it also shows that they left the keyed state as it was.
    EXPECT_EQ(base::HexEncode(HmacSha256Key(key).Sum(c.message)), c.mac) << c.message;
    EXPECT_EQ(base::HexEncode(HmacSha256(c.key, c.message)), c.mac) << c.message;
  }
  // Would fail if Sum ignored its message, or if both setups had failed and given empty strings.
  EXPECT_NE(HmacSha256Key("Jefe").Sum("one"), HmacSha256Key("Jefe").Sum("two"));
}

TEST(Digest, SecretsEqualNeedsEveryByteAndTheLength) {
  EXPECT_TRUE(SecretsEqual("", ""));
  EXPECT_TRUE(SecretsEqual("same", "same"));
  // This pair differs in the first byte and the next in the last, so both ends are compared.
  EXPECT_FALSE(SecretsEqual("same", "Same"));
  EXPECT_FALSE(SecretsEqual("same", "samE"));
  EXPECT_FALSE(SecretsEqual("same", "same "));
  EXPECT_FALSE(SecretsEqual("same", "sam"));
  // The lengths are given so that the bytes after the zero count; a comparison stopping there
  // would call these equal.
  EXPECT_FALSE(SecretsEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace kuv::crypto
