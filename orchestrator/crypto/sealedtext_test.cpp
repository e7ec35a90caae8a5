/*
 * Tests the Base64 coder first and then the text form built on it, ending with a value sealed by a
 * keyring that must survive the trip through text.
 */
#include "crypto/sealedtext.h"

#include <gtest/gtest.h>

#include "crypto/keyring.h"

namespace kuv::crypto {
namespace {

TEST(SealedText, Base64StandardVectors) {
  struct Case {
    // The last entry encodes to both + and /, the two characters in which the URL alphabet differs
    // from the standard one.
    std::string plain, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded).value_or("?"), c.plain) << c.encoded;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  // Lengths 0, 37, 74 up to 222 leave remainders 0, 1 and 2 when divided by 3, so all three
  // paddings occur.
  for (size_t n = 0; n <= all.size(); n += 37) {
    EXPECT_EQ(Base64Decode(Base64Encode(all.substr(0, n))).value_or("?"), all.substr(0, n));
  }
  // Line breaks inside the text are skipped by the decoder.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value_or("?"), "foobar");
}

TEST(SealedText, Base64RefusesWhatIsNotStandard) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},       {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},     {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"}, {"Zm-v", "illegal base64 data at input byte 2"},
      {"Zm_v", "illegal base64 data at input byte 2"},
  };
  // The offset in the message is part of the contract: "Zg==Zg==" fails at byte 4, the first one
  // after the padding.
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
}

TEST(SealedText, CarriesASealedValueInsideText) {
  auto ring = NewKeyring("1", {{"1", std::string(32, 'k')}});
  ASSERT_TRUE(ring.has_value());
  auto sealed = ring->Seal("api key");
  ASSERT_TRUE(sealed.has_value());
  std::string text = SealedText(*sealed);
  EXPECT_TRUE(text.starts_with("enc:"));
  EXPECT_EQ(text.substr(4), Base64Encode(*sealed));
  EXPECT_TRUE(IsSealedText(text));
  auto bytes = SealedBytes(text);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(ring->Open(*bytes).value_or("?"), "api key");

  EXPECT_FALSE(IsSealedText("plain api key"));
  // The prefix is matched with its case.
  EXPECT_FALSE(IsSealedText("ENC:abc"));
  EXPECT_FALSE(SealedBytes("plain").has_value());
  // This one has the prefix, so the refusal comes from the decoder.
  EXPECT_FALSE(SealedBytes("enc:not base64!").has_value());
}

}  // namespace
}  // namespace kuv::crypto
