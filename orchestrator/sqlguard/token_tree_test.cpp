/*
 * Applies lists of edits to one fixed text of seven tokens and compares what is printed, so that
 * both the rules for nested ranges and the untouched text between edits are checked.
 */
#include "sqlguard/token_tree.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace kuv::sqlguard {
namespace {

enum class Kind { kSpace, kComment, kWord };
using Tok = BasicToken<Kind>;

// "a b /*c*/ d": tokens a, space, b, space, comment, space, d.
std::vector<Tok> Tokens() {
  // The byte ranges have to match `text` in the test below without gaps: the comment, token 4,
  // covers bytes 4 to 9.
  return {{Kind::kWord, 0, 1},    {Kind::kSpace, 1, 2},  {Kind::kWord, 2, 3},  {Kind::kSpace, 3, 4},
          {Kind::kComment, 4, 9}, {Kind::kSpace, 9, 10}, {Kind::kWord, 10, 11}};
}

TEST(TokenEditsTest, OuterReplacementsWinAndEverythingElseStaysAsWritten) {
  const std::string text = "a b /*c*/ d";
  using Edit = std::tuple<size_t, size_t, std::string>;
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    std::string want;
  };
  // Edits name token indexes, both ends included, not bytes: {2, 6} runs from `b` to `d`, so the
  // comment between them goes too and "a R" is left.
  const Case cases[] = {
      {"none", {}, text},
      {"one token", {{2, 2, "X"}}, "a X /*c*/ d"},
      {"first and last", {{6, 6, "Z"}, {0, 0, "Y"}}, "Y b /*c*/ Z"},
      {"a range with its comment", {{2, 6, "R"}}, "a R"},
      {"outer after inner drops the inner", {{2, 2, "X"}, {6, 6, "Z"}, {0, 6, "ALL"}}, "ALL"},
      {"inner after outer has nothing left", {{0, 2, "O"}, {2, 2, "X"}}, "O /*c*/ d"},
      {"the same range twice keeps the first", {{6, 6, "1"}, {6, 6, "2"}}, "a b /*c*/ 1"},
  };
  std::vector<Tok> tokens = Tokens();
  for (const Case& c : cases) {
    TokenEdits edits;
    for (const auto& [start, stop, repl] : c.edits) edits.Replace(start, stop, repl);
    EXPECT_EQ(edits.Empty(), c.edits.empty()) << c.name;
    EXPECT_EQ(edits.Print(std::string_view(text), std::span<const Tok>(tokens)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kuv::sqlguard
