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
  EXPECT_EQ(*r, want);
}

TEST(Dotenv, SyntaxErrors) {
  auto bad_name = ParseDotenv("OK=1\nBAD-NAME=2\n");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().Message(), "unexpected character \"-\" in variable name near \"BAD-NAME=2\\n\"");

  auto unterminated = ParseDotenv("A=\"open\n");
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().Message(), "unterminated quoted value \"open\n");
}

}  // namespace
}  // namespace kuv::config
