// The Oracle reader and analyzer under the shared harness: on any input they
// never crash or hang, every node covers a stretch of the tokens inside its
// parent's, white space and comments never change the tree (a rewrite keeps
// every token it does not replace, so the tree read must not depend on
// them), and a statement the guard rewrote is allowed when checked again.
#include <gtest/gtest.h>

#include "sqlguard/harness_test.h"
#include "sqlguard/oracle/fixture_test.h"
#include "sqlguard/oracle/tree.h"

namespace kuv::sqlguard::oracle {
namespace {

// Tells the shared harness how Oracle writes names and strings, and which pieces to mix into its
// statements. An Oracle quoted identifier cannot hold a double quote, so the name function drops
// it: a"b becomes "ab". A string keeps its quotes by doubling them.
harness::Dialect OracleDialect() {
  harness::Dialect d{.name =
                         [](std::string_view n) {
                           std::string out = "\"";
                           for (char c : n) {
                             if (c != '"') out += c;
                           }
                           return out + "\"";
                         },
                     .string = [](std::string_view v) { return harness::DoubledQuotes('\'', v); },
                     .fragments = harness::CommonFragments()};
  // Many pieces are left open on purpose, such as PIVOT ( or BEGIN, to drive the reader into
  // unfinished input. The SQL*Plus ones bring their own line breaks, so each stands on its own
  // line wherever it lands.
  for (const char* f : {"q'[x]'",
                        "q'{a'b}'",
                        "NQ'<y>'",
                        "N'z'",
                        ":b",
                        ":1",
                        ":=",
                        "=>",
                        "..",
                        "<<l>>",
                        "(+)",
                        "%TYPE",
                        "@link",
                        "dual",
                        "ROWNUM",
                        "SYSDATE",
                        "PRIOR",
                        "CONNECT BY",
                        "START WITH",
                        "NOCYCLE",
                        "FETCH FIRST",
                        "ROWS ONLY",
                        "WITH TIES",
                        "MINUS",
                        "INTERSECT",
                        "PIVOT (",
                        "UNPIVOT (",
                        "MODEL",
                        "RULES (",
                        "XMLTABLE(",
                        "AS OF SCN",
                        "VERSIONS BETWEEN",
                        "PARTITION (",
                        "SAMPLE (",
                        "MERGE INTO",
                        "USING",
                        "WHEN MATCHED THEN",
                        "INSERT ALL",
                        "INSERT FIRST",
                        "RETURNING",
                        "LOG ERRORS",
                        "CALL",
                        "BEGIN",
                        "DECLARE",
                        "END;",
                        "END IF;",
                        "END LOOP;",
                        "IF",
                        "LOOP",
                        "ELSIF",
                        "EXCEPTION",
                        "PRAGMA",
                        "CURSOR",
                        "OPEN",
                        "FOR",
                        "EXECUTE IMMEDIATE",
                        "BULK COLLECT",
                        "FORALL",
                        "CREATE OR REPLACE",
                        "PROCEDURE",
                        "FUNCTION",
                        "PACKAGE BODY",
                        "TRIGGER",
                        "TYPE BODY",
                        "COMPOUND TRIGGER",
                        "LANGUAGE C",
                        "EXTERNAL",
                        "RETURN",
                        "IS",
                        "\n/\n",
                        "\nPROMPT x\n",
                        "\nREM y\n",
                        "\n@f\n",
                        "SET ECHO ON",
                        "SHOW ERRORS"}) {
    d.fragments.emplace_back(f);
  }
  return d;
}

// Writes the tree as text so that two readings can be compared: for each node below the root its
// rule number, its flags and its text. Two trees over the same words still differ if a rule or a
// flag does.
std::string Shape(const Tree& tree) {
  std::string out;
  Walk(tree.Root(), [&](const Node* n) {
    if (n == tree.Root()) return;
    out += std::to_string(static_cast<int>(n->rule));
    out += n->link ? "@" : "";
    out += n->external ? "x" : "";
    out += "[" + tree.NodeText(*n) + "]";
  });
  return out;
}

// The text with each run of white space and comments made one space.
std::string Spaced(const Tree& tree) {
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < tree.Tokens().size(); ++i) {
    TokenKind k = tree.Tokens()[i].Kind;
    if (k == TokenKind::kSpace || k == TokenKind::kComment) {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += tree.TokenText(i);
  }
  return out;
}

// Lines matter to SQL*Plus: a text with its lines, a `/` or one of its
// commands is not respaced.
bool LineSensitive(const Tree& tree) {
  for (const Node* k : tree.Root()->kids) {
    if (k->rule == Rule::kSqlPlusCommand) return true;
  }
  for (size_t i = 0; i < tree.Tokens().size(); ++i) {
    const Token& t = tree.Tokens()[i];
    // The test looks at the token alone, so a division such as sal / 2 also counts as sensitive.
    // That only skips the respacing check for such a text.
    if (t.Kind == TokenKind::kSqlPlus || (t.Kind == TokenKind::kPunct && tree.TokenText(i) == "/")) return true;
  }
  return false;
}

// Returns the first broken range rule as a message, or an empty string when the ranges hold.
std::string Ranges(const Tree& tree) {
  std::string bad;
  Walk(tree.Root(), [&](const Node* n) {
    // The walk goes on after a failure, so later nodes return at once and the first message is
    // kept.
    if (!bad.empty()) return;
    // With no tokens no index could be in range, so the upper bound is not checked then.
    if (n->first > n->last || (!tree.Tokens().empty() && n->last >= tree.Tokens().size())) {
      bad = "a node's range is out of order or past the tokens";
      return;
    }
    size_t at = n->first;
    for (const Node* k : n->kids) {
      // Kids must start in order but may share tokens, since at moves to the start of a kid and
      // not past its end. Under a parent at 2 to 9, kids at 2 to 4 and 4 to 9 pass; a kid at 3
      // after one at 5 fails.
      if (k->first < at || k->last > n->last) {
        bad = "a node's kid lies outside it or before an earlier kid";
        return;
      }
      at = k->first;
    }
  });
  return bad;
}

// Checks the reader without the guard. A text that does not parse passes, as random input often
// will not; reaching the return without a crash is the point there. Ranges are checked before the
// skip for line-sensitive texts, so they hold for those too.
std::string ReaderProperties(std::string_view text) {
  Tree tree{std::string(text)};
  if (!Parse(tree)) return "";
  if (std::string bad = Ranges(tree); !bad.empty()) return bad;
  if (LineSensitive(tree)) return "";
  Tree spaced{Spaced(tree)};
  if (!Parse(spaced)) return "the text with its blanks and comments made single spaces does not read";
  // The text has already been read once, so a different shape can only come from the changed
  // blanks and comments.
  if (Shape(spaced) != Shape(tree)) return "the text with its blanks and comments made single spaces reads otherwise";
  return "";
}

std::string Properties(const Guard& guard, std::string_view text) {
  if (std::string bad = ReaderProperties(text); !bad.empty()) return bad;
  base::Result<Verdict> v = guard.Check(text);
  // Only a rewritten statement needs a second check; a refused one is never run, and an unchanged
  // one would get the same question again.
  if (!v || !v->Refusal.empty() || !v->Decision.Rewritten) return "";
  return harness::AllowedWhenCheckedAgain(guard, v->Decision.SQL);
}

TEST(OracleHarnessTest, ReaderHoldsItsPropertiesOnGeneratedAndMutatedStatements) {
  auto guard = HrGuard({MayCallRoutines()});
  ASSERT_NE(guard, nullptr);
  std::vector<std::string> corpus = harness::Corpus(KUV_SQLGUARD_TEST_DIR);
  // A wrong directory or a lost corpus would otherwise let the test pass on next to nothing.
  ASSERT_GT(corpus.size(), 100u);
  // An empty string from Properties means the text held; anything else is the message of the
  // failure.
  harness::Run(OracleDialect(), corpus, 15000, [&](std::string_view text) { return Properties(*guard, text); });
}

}  // namespace
}  // namespace kuv::sqlguard::oracle
