// The SQLite reader under the shared harness: on any input it never crashes
// or hangs, white space and comments never change the tree (the rewrite
// keeps every token it does not replace, so the tree read must not depend
// on them), and a statement the guard rewrote is allowed when checked
// again.
#include <gtest/gtest.h>

#include "sqlguard/guard.h"
#include "sqlguard/harness_test.h"
#include "sqlguard/sqlite/analyzer.h"
#include "sqlguard/sqlite/tree.h"

namespace kuv::sqlguard::sqlite {
namespace {

harness::Dialect SQLiteDialect() {
  harness::Dialect d{.name = [](std::string_view n) { return harness::DoubledQuotes('"', n); },
                     .string = [](std::string_view v) { return harness::DoubledQuotes('\'', v); },
                     .fragments = harness::CommonFragments()};
  // Some of these break off in the middle, such as "FILTER (WHERE" and "WINDOW w AS (", so that
  // combining them can give unfinished statements as well as whole ones.
  for (const char* f : {"x'00ff'",
                        "?1",
                        ":name",
                        "@v",
                        "$v",
                        "[a b]",
                        "`q`",
                        "GLOB",
                        "MATCH",
                        "REGEXP",
                        "ESCAPE",
                        "COLLATE NOCASE",
                        "INDEXED BY i",
                        "NOT INDEXED",
                        "NATURAL",
                        "USING (id)",
                        "RETURNING *",
                        "ON CONFLICT DO NOTHING",
                        "DO UPDATE SET",
                        "FILTER (WHERE",
                        "WINDOW w AS (",
                        "RECURSIVE",
                        "MATERIALIZED",
                        "EXPLAIN QUERY PLAN",
                        "PRAGMA",
                        "ATTACH",
                        "main.",
                        "temp.",
                        "->",
                        "->>",
                        "==",
                        "CREATE VIEW v AS",
                        "TRIGGER",
                        "RAISE(ABORT, 'x')",
                        "CURRENT_TIMESTAMP",
                        "ISNULL",
                        "NOTNULL"}) {
    d.fragments.emplace_back(f);
  }
  return d;
}

// The tree as rules and the text of each node's tokens.
std::string Shape(const Tree& tree) {
  std::string out;
  for (const Node* stmt : Statements(tree)) {
    Walk(stmt, [&](const Node* n) {
      out += std::to_string(static_cast<int>(n->rule));
      // Each mark a node carries is part of the shape. Two trees with the same rules and text
      // still differ if one has read a star, an EXCEPT or an EXPLAIN where the other has not.
      out += n->flag ? "+" : "-";
      out += n->except ? "e" : "";
      out += n->explain ? "x" : "";
      out += "[" + tree.NodeText(*n) + "]";
    });
    // Closes each statement, so the same nodes split differently between statements give another
    // shape.
    out += ";";
  }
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
    // A space goes in only where the text had a gap: "a.b" stays in one piece, since adding blanks
    // would test a different text.
    if (blank) out += ' ';
    blank = false;
    out += tree.TokenText(i);
  }
  return out;
}

// The view contacts gives out users.email under the name contact, and both users and staff have an
// ssn for the *.ssn entry to match. A guard that cannot be built comes back as null, which the
// test asserts against.
std::shared_ptr<const Guard> ShopGuard() {
  Register();
  auto catalog = NewCatalog("sqlite", "main",
                            {{.Name = "users", .Columns = {"id", "name", "email", "ssn"}},
                             {.Name = "orders", .Columns = {"id", "user_id", "total", "note"}},
                             {.Name = "secret", .Columns = {"id", "v"}},
                             {.Name = "staff", .Columns = {"id", "name", "ssn"}},
                             {.Name = "contacts",
                              .View = true,
                              .Columns = {"who", "contact"},
                              .Definition = "SELECT name AS who, email AS contact FROM users"}});
  auto g = Guard::New("sqlite", catalog, Policy{.Tables = "secret", .Fields = "users.email\n*.ssn"});
  return g ? *g : nullptr;
}

// Returns an empty string when the properties hold, and otherwise a sentence saying which one
// failed.
std::string Properties(const Guard& guard, std::string_view text) {
  Tree tree{std::string(text)};
  // Text that does not parse skips the comparison of shapes but still goes to Check below, so
  // broken input exercises the guard as well.
  if (Parse(tree)) {
    Tree spaced{Spaced(tree)};
    if (!Parse(spaced)) return "the text with its blanks and comments made single spaces does not read";
    if (Shape(spaced) != Shape(tree)) return "the text with its blanks and comments made single spaces reads otherwise";
  }
  base::Result<Verdict> v = guard.Check(text);
  // An error, a refusal or a statement left as it was has no rewritten SQL to check a second time.
  if (!v || !v->Refusal.empty() || !v->Decision.Rewritten) return "";
  return harness::AllowedWhenCheckedAgain(guard, v->Decision.SQL);
}

TEST(SQLiteHarnessTest, ReaderHoldsItsPropertiesOnGeneratedAndMutatedStatements) {
  auto guard = ShopGuard();
  ASSERT_NE(guard, nullptr);
  std::vector<std::string> corpus = harness::Corpus(KUV_SQLGUARD_TEST_DIR);
  // Without this, a corpus that was not found would let the test pass on very little input.
  ASSERT_GT(corpus.size(), 100u);
  harness::Run(SQLiteDialect(), corpus, 15000, [&](std::string_view text) { return Properties(*guard, text); });
}

}  // namespace
}  // namespace kuv::sqlguard::sqlite
