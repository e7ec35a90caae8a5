// The reader: what it reads, what it refuses, counting and unquoting.
#include <gtest/gtest.h>

#include "sqlguard/analyzer.h"
#include "sqlguard/sqlite/analyzer.h"
#include "sqlguard/sqlite/tree.h"

namespace kuv::sqlguard::sqlite {
namespace {

// Only the verdict leaves this helper: the tree is local and dropped on return, so the tests built
// on it check whether a text is accepted, not what shape the tree takes.
bool Reads(const std::string& text) {
  Tree t(text);
  return Parse(t);
}

TEST(Reader, ReadsTheStatementsTheAnalyzerDecides) {
  const char* readable[] = {
      "SELECT 1",
      "select a, b AS c, d e, t.* , * FROM t",
      "SELECT DISTINCT a FROM main.t AS x INDEXED BY i WHERE a = 1 AND NOT b OR c IS NOT NULL",
      "SELECT a FROM t NOT INDEXED",
      "SELECT a FROM t1 NATURAL LEFT OUTER JOIN t2 CROSS JOIN t3 INNER JOIN t4 ON t4.x = t1.x, t5 USING (y)",
      "SELECT * FROM (SELECT 1 AS x) AS s JOIN (t1 JOIN t2 USING (a)) ON 1",
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT n FROM r",
      "WITH a AS MATERIALIZED (SELECT 1), b AS NOT MATERIALIZED (SELECT 2) SELECT * FROM a, b",
      "SELECT a FROM t UNION SELECT b FROM u EXCEPT SELECT c FROM v INTERSECT SELECT d FROM w ORDER BY 1 LIMIT 3,2",
      "VALUES (1, 'a'), (2, x'00ff')",
      "SELECT count(*), count(DISTINCT a), group_concat(a, ',' ORDER BY b DESC), total(a) FILTER (WHERE a > 0) FROM t",
      "SELECT row_number() OVER (PARTITION BY a ORDER BY b NULLS LAST ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
      "SELECT sum(x) OVER w FROM t WINDOW w AS (ORDER BY c RANGE UNBOUNDED PRECEDING EXCLUDE TIES)",
      "SELECT CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END, CASE a WHEN 1 THEN 'x' END, CAST(a AS VARCHAR(10)) FROM t",
      "SELECT a FROM t WHERE a IN (1, 2) AND b NOT IN (SELECT c FROM u) AND c IN u AND d IN main.u AND e IN f(1)",
      "SELECT a FROM t WHERE a LIKE 'x%' ESCAPE '\\' AND b NOT GLOB '*' AND c BETWEEN 1 AND 2 AND d ISNULL",
      "SELECT a -> '$.x', a ->> 'y', a || b, -a, ~b, +c, a COLLATE NOCASE, a << 2 FROM t",
      "SELECT a FROM t WHERE a IS NOT DISTINCT FROM b",
      "SELECT ?, ?1, :name, @v, $w, NULL, TRUE, CURRENT_TIMESTAMP, .5, 1e10, 0xff",
      "SELECT EXISTS (SELECT 1), NOT EXISTS (SELECT 2), (1, 2) = (1, 2)",
      "SELECT \"a\"\"b\", [c d], `e` FROM \"t\"",
      "SELECT * FROM pragma_table_info('t') AS p, json_each('[1]')",
      "INSERT INTO t (a, b) VALUES (1, 2), (3, 4) ON CONFLICT (a) WHERE a > 0 DO UPDATE SET b = excluded.b",
      "INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET (c, d) = (1, 2) WHERE b < 1 ON CONFLICT DO NOTHING",
      "INSERT INTO t VALUES (1) RETURNING *, a AS x",
      "INSERT OR IGNORE INTO main.t AS x SELECT * FROM u",
      "REPLACE INTO t DEFAULT VALUES",
      "WITH c AS (SELECT 1) UPDATE OR FAIL t AS x INDEXED BY i SET a = 1 FROM c WHERE x.a = c.a RETURNING a",
      "UPDATE t SET a = 1 ORDER BY a LIMIT 1",
      "DELETE FROM t WHERE a = 1 RETURNING * ORDER BY a LIMIT 2",
      "EXPLAIN QUERY PLAN SELECT 1",
      "EXPLAIN SELECT 1",
      "CREATE VIEW IF NOT EXISTS v (a, b) AS SELECT 1, 2",
      "CREATE TEMP VIEW v AS SELECT 1",
      "PRAGMA table_info(t)",
      "ATTACH DATABASE 'other.db' AS other",
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET a = 1; DELETE FROM v; END",
      "SELECT 1 -- trailing comment",
      "/* lead */ SELECT /* mid */ 1;;",
  };
  // EXPECT lets the loop go on after a failure, and streaming the text shows which entry failed.
  for (const char* text : readable) EXPECT_TRUE(Reads(text)) << text;

  // Many entries sit one step away from an accepted form: "d e" reads as a column with an alias,
  // while "a b c" has one word too many. The elements are std::string because the last one is
  // built at run time. Its 400 parentheses balance, so depth is the only thing wrong with it.
  const std::string unreadable[] = {
      "SELEC 1",
      "SELECT",
      "SELECT 1 FROM",
      "SELECT a FROM t WHERE",
      "SELECT 'open",
      "SELECT \"open",
      "SELECT /* open",
      "SELECT a b c FROM t",
      "SELECT a FROM t NATURAL LEFT",
      "SELECT (1",
      "SELECT 12abc",
      "SELECT a FROM t JOIN",
      "WITH c AS (SELECT 1) PRAGMA x",
      "SELECT a FROM t t2 t3",
      "GRANT ALL ON t",
      "SELECT * FROM t WHERE a IN",
      "SELECT " + std::string(400, '(') + "1" + std::string(400, ')'),
  };
  for (const std::string& text : unreadable) EXPECT_FALSE(Reads(text)) << text;

  // Nesting deep enough to exhaust the stack is refused, not followed.
  std::string minus = "SELECT ";
  // The space after each minus matters. Without it "--" would begin a comment, and the text would
  // be refused as an unfinished SELECT without ever testing depth.
  for (int i = 0; i < 5000; ++i) minus += "- ";
  // The closing 1 gives the chain an operand, so the expression is complete and only its nesting
  // can cause the refusal.
  EXPECT_FALSE(Reads(minus + "1"));
}

// A semicolon counts only where it ends a statement. The one inside 'a;b' is text, and those in
// the trigger body belong to the trigger, so the trigger followed by SELECT 1 gives 2.
TEST(Reader, CountsStatements) {
  Register();
  struct Case {
    const char* text;
    // Zero and nullopt are different answers: zero means the text was read and holds no statement,
    // as with ";;", while nullopt means it could not be read.
    std::optional<size_t> count;
  } cases[] = {
      {"SELECT 1;", 1},
      {"SELECT 1; SELECT 2", 2},
      {"SELECT 'a;b'", 1},
      {"", 0},
      {"-- only a comment", 0},
      {";;", 0},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET a = 1; DELETE FROM v; END; SELECT 1", 2},
      {"SELECT FROM", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CountStatements(kSQLite, c.text), c.count) << c.text;
}

// Ident strips one pair of quotes in any of four styles and halves a doubled quote inside, so
// `a``b` becomes a`b. A lone quote mark has no partner and comes back unchanged, outer spaces are
// dropped, and letter case is kept.
TEST(Reader, UnquotesNames) {
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {"\"a\"\"b\"", "a\"b"}, {"[order details]", "order details"},
      {"`x`", "x"},           {"'t'", "t"},
      {"\"", "\""},           {"Orders", "Orders"},
      {" staff ", "staff"},   {"`a``b`", "a`b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ident(c.text), c.name) << c.text;
}

}  // namespace
}  // namespace kuv::sqlguard::sqlite
