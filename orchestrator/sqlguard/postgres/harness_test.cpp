// The PostgreSQL reader under the shared harness: on any input the guard
// never crashes or hangs, and a statement it rewrote reads back as the tree
// it decided and is allowed when checked again.
#include <gtest/gtest.h>

#include "sqlguard/harness_test.h"
#include "sqlguard/postgres/live_cases_test.h"
#include "sqlguard/postgres/tree.h"

namespace kuv::sqlguard::postgres {
namespace {

// Runs generated and mutated statements through a guard for the shop schema and checks what the
// guard rewrites. PostgresDialect gives the harness the quoting rules for names and strings, plus
// SQL fragments added to the common ones. The test loads a corpus of statements and passes both to
// the harness, which calls Properties with statement text. Properties sends the guard's own output
// through the guard a second time.
harness::Dialect PostgresDialect() {
  harness::Dialect d{.name = [](std::string_view n) { return harness::DoubledQuotes('"', n); },
                     .string = [](std::string_view v) { return harness::DoubledQuotes('\'', v); },
                     .fragments = harness::CommonFragments()};
  // Several fragments are left open on purpose of the grammar, such as "ROW(" or "FILTER (WHERE",
  // so a statement built from them may well not parse.
  for (const char* f : {"::text",
                        "::int[]",
                        "$$",
                        "$q$x$q$",
                        "E'\\n'",
                        "U&'d\\0061t'",
                        "ILIKE",
                        "SIMILAR TO",
                        "~*",
                        "@>",
                        "->",
                        "->>",
                        "#>",
                        "ARRAY[",
                        "ROW(",
                        "LATERAL",
                        "FILTER (WHERE",
                        "WITHIN GROUP (ORDER BY",
                        "RETURNING *",
                        "ON CONFLICT DO NOTHING",
                        "public.",
                        "pg_catalog.",
                        "information_schema.",
                        "DISTINCT ON (",
                        "FETCH FIRST 1 ROWS ONLY",
                        "FOR UPDATE",
                        "TABLESAMPLE",
                        "COPY",
                        "DO $$ BEGIN END $$",
                        "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS",
                        "CALL",
                        "EXPLAIN",
                        "GROUPING SETS (",
                        "ROLLUP (",
                        "IS DISTINCT FROM",
                        "COLLATE \"C\"",
                        "pg_sleep(1)"}) {
    d.fragments.emplace_back(f);
  }
  return d;
}

// Only a rewritten statement goes on to the second check. One that fails to check, is refused or
// runs unchanged gives an empty string, since there is no new SQL to compare.
std::string Properties(const Guard& guard, std::string_view text) {
  base::Result<Verdict> v = guard.Check(text);
  if (!v || !v->Refusal.empty() || !v->Decision.Rewritten) return "";
  return harness::AllowedWhenCheckedAgain(guard, v->Decision.SQL);
}

TEST(PostgresHarnessTest, GuardHoldsItsPropertiesOnGeneratedAndMutatedStatements) {
  auto guard = ShopGuard();
  ASSERT_NE(guard, nullptr);
  std::vector<std::string> corpus = harness::Corpus(KUV_SQLGUARD_TEST_DIR);
  // A floor on the corpus size makes a wrong directory or a lost case file fail here instead of
  // quietly running on few seeds.
  ASSERT_GT(corpus.size(), 50u);
  harness::Run(PostgresDialect(), corpus, 10000, [&](std::string_view text) { return Properties(*guard, text); });
}

}  // namespace
}  // namespace kuv::sqlguard::postgres
