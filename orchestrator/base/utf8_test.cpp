/*
 * Checks DecodeRune on well-formed sequences of each length, on the malformed kinds, and at
 * offsets inside a longer text. AppendRune is not exercised here.
 */
#include "base/utf8.h"

#include <string>

#include <gtest/gtest.h>

#include "base/text.h"

namespace kuv::base {
namespace {

// F4 8F BF BF and F4 90 80 80 sit on either side of the upper limit, so an error of one in that
// check shows.
TEST(DecodeRune, AcceptsOnlyWellFormedSequences) {
  struct Case {
    std::string in;
    size_t len;  // 0: refused
    char32_t r;
  } cases[] = {
      {"a", 1, U'a'},
      {"\xC3\xA9", 2, U'\u00E9'},
      {"\xE2\x82\xAC", 3, U'\u20AC'},
      {"\xF0\x9F\x99\x82", 4, U'\U0001F642'},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"\xC0\xAF", 0, 0},              // overlong "/"
      {"\xE0\x80\xAF", 0, 0},          // overlong, three bytes
      {"\xF0\x80\x80\xAF", 0, 0},      // overlong, four bytes
      {"\xED\xA0\x80", 0, 0},          // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},      // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0, 0},  // five-byte form
      {"\x80", 0, 0},                  // a lone continuation byte
      {"\xE2\x82", 0, 0},              // cut short
      {"\xE2(\xAC", 0, 0},             // not a continuation byte
  };
  for (const auto& c : cases) {
    char32_t r = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, r), c.len) << Quote(c.in);
    // A refused sequence may leave a partial value in `r`, so it is compared for accepted rows
    // only.
    if (c.len != 0) {
      EXPECT_EQ(r, c.r) << Quote(c.in);
    }
  }
}

TEST(DecodeRune, ReadsFromTheGivenOffset) {
  std::string s = "x\xC3\xA9y";
  char32_t r = 0;
  EXPECT_EQ(DecodeRune(s, 1, r), 2u);
  EXPECT_EQ(r, U'\u00E9');
  EXPECT_EQ(DecodeRune(s, 2, r), 0u) << "the middle of a sequence starts none";
  // The view ends after C3 although the string goes on, so the decoder must respect the view's
  // length.
  EXPECT_EQ(DecodeRune(std::string_view(s).substr(0, 2), 1, r), 0u) << "the text ends inside the sequence";
}

}  // namespace
}  // namespace kuv::base
