// The walk over a statement: what it binds and records, and what it refuses.
#include <gtest/gtest.h>

#include "sqlguard/sqlserver/analysis.h"
#include "sqlguard/sqlserver/statement.h"

namespace kuv::sqlguard::sqlserver {
namespace {

struct Walked {
  std::string reason;
  std::vector<std::string> tables;   // text of each table name recorded
  std::vector<std::string> columns;  // text, with "^" when returned
  std::vector<std::string> stars;    // text, with "+" when feeding
  size_t assigns = 0;
  std::vector<std::string> first_scope;  // table:alias of the statement's scope, in binding order
  std::vector<std::string> functions;    // function names handed to the routine check
};

// Reads one statement, runs the analysis entry point for its kind, then the sweep, and flattens
// what they recorded into strings that a test can compare whole.
Walked WalkOf(const std::string& text) {
  OneStatement one = ReadStatement(text);
  EXPECT_EQ(one.refusal, "") << text;
  Walked out;
  // EXPECT_EQ records a failure but does not end the function, so the null node has to be caught
  // before it is used.
  if (one.node == nullptr) return out;
  const Tree& t = *one.tree;
  Analysis a(t);
  const Node* dml = one.node->Kid(Rule::kDmlClause);
  EXPECT_NE(dml, nullptr) << text;
  if (dml == nullptr) return out;
  const Node& stmt = *dml->kids.front();
  std::vector<std::string> executed;
  switch (stmt.rule) {
    case Rule::kSelectStatementStandalone: a.SelectStandalone(stmt, nullptr); break;
    // The insert hands an EXEC source to this callback instead of leaving it to the sweep. The
    // texts are held back in `executed` and appended after the sweep's, so `functions` lists swept
    // names first.
    case Rule::kInsertStatement: a.Insert(stmt, [&](const Node& e) { executed.push_back(t.NodeText(e)); }); break;
    case Rule::kUpdateStatement: a.Update(stmt); break;
    case Rule::kDeleteStatement: a.Delete(stmt); break;
    default: ADD_FAILURE() << text;
  }
  // The sweep runs only when the walk gave no reason, so a refusal from the walk is the one the
  // test sees.
  if (a.reason.empty()) a.Sweep(*one.node, [&](const Node& f) { out.functions.push_back(t.NodeText(f)); });
  out.functions.insert(out.functions.end(), executed.begin(), executed.end());
  out.reason = a.reason;
  // NodeText leaves out white space and comments, so expected texts carry none either: `EXEC dbo.p
  // 1` is compared as "EXECdbo.p1".
  for (const TableRef& r : a.tables) out.tables.push_back(t.NodeText(*r.node));
  for (const ColumnRef& c : a.columns) out.columns.push_back(t.NodeText(*c.node) + (c.returned ? "^" : ""));
  for (const StarRef& s : a.stars) out.stars.push_back(t.NodeText(*s.node) + (s.feeding ? "+" : ""));
  out.assigns = a.assigns.size();
  if (!a.scopes.empty()) {
    const Scope* outer = &a.scopes.front();
    // A SELECT binds in the scope of its first query specification.
    if (stmt.rule == Rule::kSelectStatementStandalone && a.scopes.size() > 1) outer = &a.scopes[1];
    for (const Source& s : outer->order) out.first_scope.push_back(s.table + ":" + s.alias);
  }
  return out;
}

TEST(Walk, BindsAndRecords) {
  {
    Walked w = WalkOf("SELECT a FROM t AS x JOIN u ON x.id = u.id");
    EXPECT_EQ(w.reason, "");
    EXPECT_EQ(w.tables, (std::vector<std::string>{"t", "u"}));
    // The ON condition is walked before the select list, so its two columns come first. Only `a`
    // reaches the answer and gets the "^".
    EXPECT_EQ(w.columns, (std::vector<std::string>{"x.id", "u.id", "a^"}));
    // A table without an alias is bound under its own name, hence "u:u".
    EXPECT_EQ(w.first_scope, (std::vector<std::string>{"t:x", "u:u"}));
  }
  {
    // The item inside the ON condition's subquery is bound in the outer scope too.
    Walked w = WalkOf("SELECT * FROM t JOIN u ON u.k IN (SELECT k FROM v)");
    EXPECT_EQ(w.tables, (std::vector<std::string>{"t", "u", "v", "v"}));
    EXPECT_EQ(w.first_scope, (std::vector<std::string>{"t:t", "u:u", "v:v"}));
    EXPECT_EQ(w.stars, std::vector<std::string>{"*"});
  }
  // A name defined by WITH is not a table: only the `t` inside its body is recorded.
  EXPECT_EQ(WalkOf("WITH c AS (SELECT a FROM t) SELECT a FROM c").tables, std::vector<std::string>{"t"});
  // With a schema in front, the name no longer means the WITH entry, so `dbo.c` is recorded as a
  // table.
  EXPECT_EQ(WalkOf("WITH c AS (SELECT a FROM t) SELECT a FROM dbo.c").tables, (std::vector<std::string>{"t", "dbo.c"}));
  // The body of `c` may name `c` itself. That must resolve to the WITH entry as well, which leaves
  // no table at all.
  EXPECT_EQ(WalkOf("WITH c AS (SELECT 1 AS n UNION ALL SELECT n + 1 FROM c) SELECT n FROM c").tables,
            std::vector<std::string>{});
  {
    Walked w = WalkOf("UPDATE x SET a = 1, b = c + 1 FROM t AS x WHERE d = 2");
    // The target is recorded as written, here the alias `x`, next to the table `t` it stands for.
    EXPECT_EQ(w.tables, (std::vector<std::string>{"x", "t"}));
    EXPECT_EQ(w.assigns, 2u);
    // Both assigned columns come before `c`, which is read on the right of the second assignment.
    // None has "^", as the statement returns nothing.
    EXPECT_EQ(w.columns, (std::vector<std::string>{"a", "b", "c", "d"}));
  }
  EXPECT_EQ(WalkOf("INSERT INTO t (a) SELECT * FROM u").stars, std::vector<std::string>{"*+"});
  // The column list of the INSERT is not among the columns; the select item that fills it is, and
  // counts as returned.
  EXPECT_EQ(WalkOf("INSERT INTO t (a) SELECT b FROM u").columns, std::vector<std::string>{"b^"});
  EXPECT_EQ(WalkOf("INSERT INTO t (a) EXEC dbo.p 1").functions, std::vector<std::string>{"EXECdbo.p1"});
  // A star in OUTPUT goes to the caller and feeds no insert, so it has no "+".
  EXPECT_EQ(WalkOf("UPDATE t SET a = 1 OUTPUT inserted.*").stars, std::vector<std::string>{"inserted.*"});
  EXPECT_EQ(WalkOf("DELETE FROM t OUTPUT deleted.a WHERE b = 1").columns,
            (std::vector<std::string>{"deleted.a^", "b"}));
  // The star of COUNT(*) stands for rows, not columns, and must not be recorded.
  EXPECT_EQ(WalkOf("SELECT COUNT(*) FROM t").stars, std::vector<std::string>{});
  EXPECT_EQ(WalkOf("SELECT a FROM t WHERE EXISTS (SELECT * FROM u)").stars, std::vector<std::string>{"*"});
  // The TOP count of a SELECT is walked, subquery included, unlike that of a write in the next
  // test.
  EXPECT_EQ(WalkOf("SELECT TOP (SELECT MAX(n) FROM t) a FROM u").reason, "");
  EXPECT_EQ(WalkOf("SELECT dbo.f(a), LEFT(b, 1) FROM t").functions, (std::vector<std::string>{"dbo.f", "LEFT"}));
}

TEST(Walk, RefusesWhatItCannotAccountFor) {
  const std::string from =
      "One of the things in the FROM clause could not be established. Read from tables and views by name.";
  const std::string target = "What this statement writes to could not be established. Write to tables by name.";
  // Reasons are compared as whole strings, so a change of wording in the analysis has to be
  // repeated here.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT x INTO t2 FROM t",
       "You are not permitted to run SELECT ... INTO, which makes a new table out of the answer."},
      {"WITH [] AS (SELECT 1 AS a) SELECT a FROM t", "One of the names in the WITH clause could not be read."},
      {"SELECT * FROM OPENJSON(@j)", from},
      {"SELECT * FROM @tv", from},
      {"SELECT * FROM dbo.fn(1)", from},
      {"SELECT * FROM (t JOIN u ON t.k = u.k)", from},
      {"SELECT * FROM s PIVOT (SUM(a) FOR b IN ([1])) AS p",
       "You are not permitted to run PIVOT or UNPIVOT: what the columns they make would hold cannot be established."},
      {"DELETE FROM @tv", target},
      {"UPDATE @tv SET a = 1", target},
      {"INSERT INTO t (a) OUTPUT inserted.a INTO @log VALUES (1)",
       "You are not permitted to run OUTPUT ... INTO, which writes the answer into another table."},
      // The TOP count of a write is never walked, so the sweep refuses what it names.
      {"UPDATE TOP ((SELECT MAX(n) FROM t)) u SET a = 1",
       "What \"n\" refers to in this statement could not be established."},
      {"DELETE TOP ((SELECT 5 FROM t)) FROM u", "What \"t\" is in this statement could not be established."},
      {"DELETE TOP ((SELECT * FROM t)) FROM u",
       "What * stands for here could not be established. Name the columns you want."},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(WalkOf(text).reason, reason) << text;
}

}  // namespace
}  // namespace kuv::sqlguard::sqlserver
