// The MySQL reader under the shared harness: on any input it never crashes
// or hangs, the operand shortcut reads every statement as the levels of
// operators would, a tree restores to text that reads back as the same tree
// and passes the fidelity check, and a statement the guard rewrote checks
// again as itself. The word and quote scans are checked against plain
// loops over random text.
#include <random>

#include <gtest/gtest.h>

#include "sqlguard/harness_test.h"
#include "sqlguard/mysql/fidelity.h"
#include "sqlguard/mysql/fixture_test.h"
#include "sqlguard/mysql/lexer_read.h"
#include "sqlguard/mysql/parser.h"
#include "sqlguard/mysql/parser_impl.h"
#include "sqlguard/mysql/restore.h"

namespace kuv::sqlguard::mysql {
namespace {

harness::Dialect MySQLDialect() {
  harness::Dialect d{.name = [](std::string_view n) { return QuoteName(n); },
                     .string = [](std::string_view v) { return QuoteString(v); },
                     .fragments = harness::CommonFragments()};
  for (const char* f : {"/*!",
                        "/*!50000 ",
                        "/*M!",
                        "\\N",
                        "@@session.",
                        "@x",
                        ":=",
                        "<=>",
                        "->",
                        "->>",
                        "DIV",
                        "MOD",
                        "XOR",
                        "&&",
                        "REGEXP",
                        "SOUNDS LIKE",
                        "COLLATE utf8mb4_bin",
                        "_utf8mb4",
                        "N'x'",
                        "X'0f'",
                        "b'01'",
                        "0b1",
                        "INTERVAL 1 DAY",
                        "BINARY",
                        "ROW(",
                        "DATE '2020-01-01'",
                        "`a``b`",
                        "'\\''",
                        "\"q\"",
                        "CALL",
                        "SHOW",
                        "EXPLAIN",
                        "PROCEDURE",
                        "BEGIN",
                        "DECLARE",
                        "GROUP_CONCAT(",
                        "SEPARATOR",
                        "OVER (",
                        "PARTITION BY",
                        "ROWS BETWEEN",
                        "LOCK IN SHARE MODE",
                        "FOR UPDATE"}) {
    d.fragments.emplace_back(f);
  }
  return d;
}

std::vector<std::string> MySQLCorpus() { return harness::Corpus(KUV_SQLGUARD_TEST_DIR); }

// Reads the text with the operand shortcut on or off; false when it does
// not read.
bool ReadWith(std::string_view text, Tree& tree, bool shortcut) {
  tree.text = tree.arena.Copy(text);
  Tokens tokens;
  if (!LexInto(tree.text, tokens)) return false;
  Parser p(tree.text, tokens, tree.arena);
  p.operand_shortcut_ = shortcut;
  try {
    tree.stmts = p.Script();
  } catch (const ParseError&) {
    return false;
  }
  return p.depth_ == 0;
}

// Each statement restored; "" for one that cannot be written back out.
std::vector<std::string> Restored(const Tree& tree) {
  std::vector<std::string> out;
  for (const NodePtr& n : tree.stmts) {
    base::Result<std::string> r = Restore(*n);
    out.push_back(r ? *r : "");
  }
  return out;
}

// How deep the parentheses of a text nest.
int Nesting(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  for (char c : text) {
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    deepest = std::max(deepest, depth);
  }
  return deepest;
}

std::string ReadingProperties(std::string_view text) {
  Tree fast;
  Tree general;
  bool read_fast = ReadWith(text, fast, true);
  bool read_general = ReadWith(text, general, false);
  if (read_fast != read_general) {
    return read_fast ? "only the operand shortcut reads it" : "only the general reading reads it";
  }
  if (!read_fast) return "";
  if (Restored(fast) != Restored(general)) return "the operand shortcut reads another tree than the general reading";
  for (const NodePtr& n : fast.stmts) {
    Writing writing;
    base::Result<std::string> restored = Restore(*n, &writing);
    if (!restored) continue;
    if (std::string refusal = Faithful(*restored, writing, text); !refusal.empty()) {
      return "the restored text fails the fidelity check (" + refusal + "): " + *restored;
    }
    // The parentheses the restorer puts around every compound operand cost
    // the reader depth: a text nested near the cap may restore to one past it.
    if (Nesting(*restored) > Parser::kMaxDepth / 4) continue;
    std::optional<Tree> again = Parse(*restored);
    if (!again || again->size() != 1) return "the restored text does not read back: " + *restored;
    base::Result<std::string> twice = Restore(*again->front());
    if (!twice || *twice != *restored) {
      return "the restored text reads back as another tree: " + *restored + " then " + (twice ? *twice : "nothing");
    }
  }
  return "";
}

// A statement the guard rewrote is allowed when checked again. (It may be
// rewritten again: the filters put on the information schema's tables are
// put on once more.)
std::string GuardProperties(const Guard& guard, std::string_view text) {
  base::Result<Verdict> v = guard.Check(text);
  if (!v) return "";
  if (!v->Refusal.empty() || !v->Decision.Rewritten) return "";
  const std::string& rewritten = v->Decision.SQL;
  if (Nesting(rewritten) > Parser::kMaxDepth / 4) return "";
  return harness::AllowedWhenCheckedAgain(guard, rewritten);
}

TEST(MySQLHarnessTest, ReadersHoldTheirPropertiesOnGeneratedAndMutatedStatements) {
  auto guard = ShopGuard();
  ASSERT_NE(guard, nullptr);
  std::vector<std::string> corpus = MySQLCorpus();
  ASSERT_GT(corpus.size(), 100u);
  harness::Run(MySQLDialect(), corpus, 40000, [&](std::string_view text) {
    std::string problem = ReadingProperties(text);
    return problem.empty() ? GuardProperties(*guard, text) : problem;
  });
}

// The plain readings the scans stand for.
size_t PlainWordEnd(std::string_view s, size_t i) {
  while (i < s.size() && reading::IsWordByte(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}
size_t PlainSpaceEnd(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  return i;
}
size_t PlainNextOf(std::string_view s, size_t j, char a, char b) {
  while (j < s.size() && s[j] != a && s[j] != b) ++j;
  return j;
}
unsigned char PlainKeyword(std::string_view word) {
  for (size_t k = 0; k < kKeywords.size(); ++k) {
    if (IsKeyword(word, kKeywords[k])) return static_cast<unsigned char>(k);
  }
  return kNotKeyword;
}

// Random text over the bytes that matter to the scans, with keywords
// dropped in so that the keyword lookups are hit as well as missed.
std::string RandomText(std::mt19937_64& rng) {
  static constexpr std::string_view kBytes = "aZ_$09 \t\n\v\f\r'\"`\\.,(x\x80\xff\x7f@-";
  std::uniform_int_distribution<size_t> length(0, 80);
  std::uniform_int_distribution<size_t> pick(0, kBytes.size() - 1);
  std::uniform_int_distribution<size_t> keyword(0, kKeywords.size() - 1);
  std::string s;
  size_t n = length(rng);
  while (s.size() < n) {
    if (pick(rng) < 4) {
      std::string k(kKeywords[keyword(rng)]);
      if (pick(rng) < 10) {
        for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      s += k;
    } else {
      s += kBytes[pick(rng)];
    }
  }
  return s;
}

TEST(MySQLHarnessTest, WordAndQuoteScansAgreeWithPlainLoops) {
  harness::Budget budget = harness::BudgetFromEnvironment(20000);
  std::mt19937_64 rng(budget.seed);
  const auto start = std::chrono::steady_clock::now();
  size_t failures = 0;
  for (size_t r = 0; failures < 10; ++r) {
    if (budget.seconds.count() > 0 ? std::chrono::steady_clock::now() - start > budget.seconds : r >= budget.rounds) {
      break;
    }
    const std::string s = RandomText(rng);
    const std::string_view v = s;
    auto fail = [&](std::string_view what, size_t i) {
      ADD_FAILURE() << what << " at " << i << " of " << harness::Printable(s) << " (seed " << budget.seed << ")";
      ++failures;
    };
    for (size_t i = 0; i <= s.size(); ++i) {
      if (reading::WordEnd(v, i) != PlainWordEnd(v, i)) fail("WordEnd", i);
      if (reading::SpaceEnd(v, i) != PlainSpaceEnd(v, i)) fail("SpaceEnd", i);
      if (reading::NextOf(v, i, '\'', '\\') != PlainNextOf(v, i, '\'', '\\')) fail("NextOf", i);
      if (i == s.size()) break;
      if (reading::IsWordChar(s[i]) && !reading::IsDigit(s[i])) {
        size_t end = PlainWordEnd(v, i);
        unsigned char keyword = PlainKeyword(v.substr(i, end - i));
        reading::WordRead marked = reading::WordAt<true>(v, i);
        if (marked.end != end || marked.keyword != keyword) fail("WordAt", i);
        if (reading::WordAt<false>(v, i).end != end) fail("WordAt without keywords", i);
        if (reading::KeywordRun(v, i, end - i) != keyword) fail("KeywordRun", i);
      }
      if (s[i] == '\'' || s[i] == '"' || s[i] == '`') {
        bool plain = false;
        size_t skipped = reading::SkipQuoted(v, i, &plain);
        size_t end = 0;
        if (reading::ShortQuoted(v, i, s[i], end) && (end != skipped || !plain)) fail("ShortQuoted", i);
      }
    }
  }
}

}  // namespace
}  // namespace kuv::sqlguard::mysql
