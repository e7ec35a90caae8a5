#include "config/dotenv.h"

#include <gtest/gtest.h>

namespace kuv::config {
namespace {

TEST(Dotenv, Rules) {
  auto r = ParseDotenv(
      "# comment\r\n"
      "\n"
      "export A=1\n"
      "B : two words  # cut here\n"
      "C=x#not-a-comment\n"
      "D=\"line\\nnext \\\"q\\\" $A ${A}\"\n"
      "E='raw $A \\n'\n"
      "F=$A-${B}-$UNDEFINED-\\$A-$(cmd)\n"
      "G.h_1=\n"
      "H=\"multi\nline\"\n");
  ASSERT_TRUE(r) << r.error().Message();
  EnvPairs want = {
      {"A", "1"},
      {"B", "two words"},
      {"C", "x#not-a-comment"},
      {"D", "line\nnext \"q\" 1 1"},
      {"E", "raw $A \\n"},
      {"F", "1-two words--$A-(cmd)"},
      {"G.h_1", ""},
      {"H", "multi\nline"},
  };
  EXPECT_EQ(r->Pairs, want);
  EXPECT_TRUE(r->Skipped.empty());
}

// A line that cannot be read is left out alone, named by its number and
// never by what it holds (it may be a secret); the lines around it apply.
TEST(Dotenv, ALineThatCannotBeReadIsLeftOutAlone) {
  struct Case {
    std::string text;
    EnvPairs pairs;
    std::vector<DotenvSkip> skipped;
  };
  const Case cases[] = {
      {"OK=1\nBAD-NAME=secret\nLATER=2\n",
       {{"OK", "1"}, {"LATER", "2"}},
       {{2, "unexpected character \"-\" in the variable name"}}},
      {"A=1\r\n\r\n# note\r\nKEY=\"open\r\nB=2\r\n",
       {{"A", "1"}, {"B", "2"}},
       {{4, "unterminated quoted value of KEY"}}},
      {"JUSTANAME\nA=1\n=x\n",
       {{"A", "1"}},
       {{1, "no \"=\" after the variable name"}, {3, "no variable name before the \"=\""}}},
      {"A=\"two\nlines\"\nB C=1\nD=4",
       {{"A", "two\nlines"}, {"D", "4"}},
       {{3, "unexpected character \"C\" in the variable name"}}},
  };
  for (const Case& c : cases) {
    auto r = ParseDotenv(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->Pairs, c.pairs) << c.text;
    EXPECT_EQ(r->Skipped, c.skipped) << c.text;
  }
}

TEST(Dotenv, ANameDefinedAgainTakesItsLastValueEverywhere) {
  auto r = ParseDotenv("A=1\nB=$A\nA=2\nC=${A}\nA='3'\n");
  ASSERT_TRUE(r) << r.error().Message();
  EnvPairs want = {{"A", "3"}, {"B", "1"}, {"C", "2"}};
  EXPECT_EQ(r->Pairs, want);
}

// Each line doubles the value before it: a few hundred bytes of file would
// otherwise ask for gigabytes.
TEST(Dotenv, ExpansionStopsAtItsLimit) {
  std::string doubling = "A=0123456789abcdef\n";
  for (int i = 0; i < 40; ++i) doubling += "A=\"${A}${A}\"\n";
  auto r = ParseDotenv(doubling);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDotenvExpansion)) << r.error().Message();

  // The limit counts every value of the file, expanded or not, exactly.
  const std::string four = "A=ab\nB=$A$A\n";  // 2 + 4 bytes
  EXPECT_TRUE(ParseDotenv(four, 6));
  EXPECT_FALSE(ParseDotenv(four, 5));
  EXPECT_FALSE(ParseDotenv("A='abcdef'\n", 5));
  EXPECT_TRUE(ParseDotenv("A='abcde'\n", 5));
}

}  // namespace
}  // namespace kuv::config
