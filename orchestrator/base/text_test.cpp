/*
 * Pins the exact output of the text helpers, and of Excerpt, at the edges where they change
 * behaviour. Inputs are mostly spelled as raw UTF-8 bytes, so that broken sequences can stand next
 * to valid ones. Tables cover quoting and numbers, and one loop shifts the same sequences through
 * a range of offsets to exercise the word-wise ASCII skipping.
 */
#include "base/text.h"
#include "base/excerpt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kuv::base {
namespace {

TEST(Text, QuoteLikeGo) {
  // The raw literals show the backslashes as Quote writes them. The no-break and zero-width spaces
  // are escaped because they do not print, and the code point above 0xFFFF needs the eight-digit
  // form.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x98\x83", "\"caf\xc3\xa9 \xe2\x98\x83\""},
      {"bad\xff", R"("bad\xff")"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace("  \t\n hi there \r\n"), "hi there");
  // Mixes white space of two and three bytes, so trimming from the end has to find where each
  // character starts.
  EXPECT_EQ(TrimSpace("\xc2\xa0\xe3\x80\x80x\xe2\x80\x83"), "x");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx") << "zero-width space is not white space";
  EXPECT_EQ(TrimSpace("   "), "");
  // The last byte is a continuation byte; trimming must not split the letter it belongs to.
  EXPECT_EQ(TrimSpace("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(Text, CountsAndCutsCodePoints) {
  // Seven code points in 11 bytes: the accented letter takes two and the emoji four.
  EXPECT_EQ(RuneCount("h\xc3\xa9llo \xf0\x9f\x98\x80"), 7u);
  EXPECT_EQ(TruncateRunes("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(TruncateRunes("\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(TruncateRunes("abc", 10), "abc");
  // Neither byte can occur in UTF-8, so each counts as one.
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
}

// Long ASCII runs are skipped a word at a time: a multi-byte or broken
// sequence must count the same at every offset from a word boundary.
TEST(Text, CountsAndChecksTextPastLongAsciiRuns) {
  // Lengths 0 to 19 reach from no whole word to two words and three bytes over.
  for (size_t before = 0; before < 20; ++before) {
    const std::string ascii(before, 'a');
    SCOPED_TRACE(before);
    EXPECT_TRUE(ValidUTF8(ascii));
    EXPECT_EQ(RuneCount(ascii), before);
    const auto around = [&](std::string_view middle) { return fmt::format("{}{}{}", ascii, middle, ascii); };
    EXPECT_TRUE(ValidUTF8(around("\xc3\xa9")));
    EXPECT_EQ(RuneCount(around("\xc3\xa9")), 2 * before + 1);
    EXPECT_FALSE(ValidUTF8(around("\xff")));
    // The bad byte counts as one, just like the two-byte letter above, so both totals agree.
    EXPECT_EQ(RuneCount(around("\xff")), 2 * before + 1);
    EXPECT_FALSE(ValidUTF8(ascii + "\xe2\x82"));      // cut short at the end
    EXPECT_FALSE(ValidUTF8(around("\xed\xa0\x80")));  // a surrogate
  }
}

TEST(Text, ExcerptsOnOneLine) {
  EXPECT_EQ(Excerpt("  a \n\t b  c ", 10), "a b c");
  // The limit covers only the text kept; the ellipsis comes on top of it.
  EXPECT_EQ(Excerpt(std::string(12, 'x'), 10), std::string(10, 'x') + "\u2026");
  EXPECT_EQ(Excerpt(" \n ", 10), "");
}

TEST(Text, ShortestNumbers) {
  // Covers both sides of the switch to exponents, at 1e-6 and 1e21, and large values whose
  // shortest digits are padded with zeros: 2^60 ends in 7000, not in its exact 6976.
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0"},
               {1, "1"},
               {1.5, "1.5"},
               {-2.25, "-2.25"},
               {0.1, "0.1"},
               {1e20, "100000000000000000000"},
               {123456789.125, "123456789.125"},
               {1e21, "1e+21"},
               {-0.0, "-0"},
               {0.000001, "0.000001"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1e-7, "1e-7"},
               {-1e-7, "-1e-7"},
               {1e-10, "1e-10"},
               {123e-20, "1.23e-18"},
               {5e-324, "5e-324"},
               {9.99999e20, "999999000000000000000"},
               {999999999999999900000.0, "999999999999999900000"},
               {12345678901234567890.0, "12345678901234567000"},
               {1152921504606846976.0, "1152921504606847000"},
               {1.5e300, "1.5e+300"},
               {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << c.in;
}

TEST(Text, Hex) {
  std::string out;
  EXPECT_EQ(HexEncode(std::string("\x00\xab\x10", 3)), "00ab10");
  ASSERT_TRUE(HexDecode("00AB10", out));
  EXPECT_EQ(out, std::string("\x00\xab\x10", 3));
  // An odd number of digits, then characters that are no digits at all.
  EXPECT_FALSE(HexDecode("abc", out));
  EXPECT_FALSE(HexDecode("zz", out));
}

}  // namespace
}  // namespace kuv::base
