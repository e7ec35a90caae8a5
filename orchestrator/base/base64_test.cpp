/*
 * Round-trips byte strings of 0 to 39 bytes through the URL-safe codec, then checks that near-miss
 * spellings fail at an exact byte offset. The strict decoder is the subject; the padded pair is
 * not exercised.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace kuv::base {
namespace {

TEST(Base64URL, RoundTripsEveryLengthAndRefusesAnyOtherSpelling) {
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    const std::string text = Base64URLEncode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    auto back = Base64URLDecode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
    // The first byte is 250, which encodes as "-g", so a URL-only character appears from length
    // one. Later products wrap: n = 1 gives 287, stored as byte 31.
    bytes += char(n * 37 + 250);
  }
  struct Case {
    std::string text;
    std::string error;
  } refused[] = {
      {"QQ==", "illegal base64 data at input byte 2"},  // padding
      {"Q+", "illegal base64 data at input byte 1"},    // standard alphabet
      {"QR", "illegal base64 data at input byte 1"},    // low bits set: a second spelling of "A"
      {"QUJ", "illegal base64 data at input byte 2"},
      {"QUJDR", "illegal base64 data at input byte 4"},  // a lone sextet
      {"QU\nJ", "illegal base64 data at input byte 2"},  // line break
  };
  for (const auto& c : refused) {
    auto r = Base64URLDecode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
  EXPECT_EQ(Base64URLDecode("QQ").value(), "A");
  EXPECT_EQ(Base64URLDecode("QUI").value(), "AB");
}

}  // namespace
}  // namespace kuv::base
