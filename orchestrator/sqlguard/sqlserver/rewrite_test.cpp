// The exact texts the rewrite makes, and its refusals.
#include "sqlguard/sqlserver/rewrite.h"

#include <gtest/gtest.h>

#include "sqlguard/catalog.h"
#include "sqlguard/scripted_analyzer_test.h"
#include "sqlguard/sqlserver/decide.h"
#include "sqlguard/sqlserver/front.h"
#include "sqlguard/sqlserver/statement.h"

namespace kuv::sqlguard::sqlserver {
namespace {

// What one Run leaves behind. An empty refusal means the statement may run as `text`; a refusal
// that starts with "unread: " came from reading the statement, before any analysis.
struct Result {
  std::string refusal;
  std::string text;  // the printed text; the input when nothing changed
  // Whether the editor held any edit, kept apart from the text so that the tests can check that
  // the two agree.
  bool changed = false;
  std::vector<std::string> hidden_fields;
};

class RewriteTest : public ::testing::Test {
 protected:
  // Runs once, before the first SetUp. The catalog and the guard are made under the same name, so
  // the three strings have to stay equal.
  static void SetUpTestSuite() { Register("sqlserver-rewrite-test", std::make_shared<ScriptedAnalyzer>()); }

  void SetUp() override {
    // Each table serves some case: t and u share the column names h and k, d has nothing hidden
    // and so shows stars left alone, q has a column with a closing bracket, and o'k has a quote in
    // its name, to test the escaping of both.
    auto c = NewCatalog("sqlserver-rewrite-test", "Sales",
                        {{.Name = "t", .Namespace = "dbo", .Columns = {"a", "h", "k"}},
                         {.Name = "u", .Namespace = "dbo", .Columns = {"k", "h"}},
                         {.Name = "w", .Namespace = "dbo", .Columns = {"h2", "a"}},
                         {.Name = "q", .Namespace = "dbo", .Columns = {"a]b", "c"}},
                         {.Name = "d", .Namespace = "dbo", .Columns = {"x"}},
                         {.Name = "o'k", .Namespace = "dbo", .Columns = {"y"}},
                         {.Name = "secret", .Namespace = "dbo", .Columns = {"z"}}});
    // Tables and Fields hold one entry per line, a field written as table.column. The policy names
    // secret before o'k, while the expected conditions list o'k first: their order is that of
    // HiddenTables.
    auto g =
        Guard::New("sqlserver-rewrite-test", c, Policy{.Tables = "secret\no'k", .Fields = "t.h\nu.h\nw.h2\nq.a]b"});
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    guard_ = *g;
  }

  // Takes a text through reading, analysis, the decision and the rewrite, in that order. Every
  // step after Statement is skipped once a reason is set, so the first refusal is the one
  // reported.
  Result Run(const std::string& text) {
    Result out;
    OneStatement one = ReadStatement(text);
    if (!one.refusal.empty()) {
      out.refusal = "unread: " + one.refusal;
      return out;
    }
    Analysis a(*one.tree);
    Statement(a, *guard_, *one.node);
    // Function calls are decided before the rewrite, because an item replaced by the placeholder
    // would no longer show the call it held.
    if (a.reason.empty()) a.Sweep(*one.node, [&](const Node& n) { RoutineCall(a, *guard_, *one.tree, n); });
    if (a.reason.empty()) Decide(a, *guard_);
    TokenEdits editor;
    Rewritten rewritten;
    if (a.reason.empty()) Rewrite(a, *guard_, *one.node, editor, rewritten);
    out.refusal = a.reason;
    out.changed = !editor.Empty();
    // Without edits the input itself is returned rather than a print of the tree, so a case
    // expecting no change compares the text with itself, and `changed` carries the proof.
    out.text = out.changed ? editor.Print(*one.tree) : text;
    out.hidden_fields = rewritten.hidden_fields;
    // What runs must read back as one statement.
    if (out.refusal.empty()) {
      EXPECT_EQ(ReadStatement(out.text).refusal, "") << out.text;
    }
    return out;
  }

  // Tests may put another guard here before they call Run, which reads it afresh at every call.
  std::shared_ptr<const Guard> guard_;
};

// Covers aliases after the expression, before an equals sign and in quotes, stars with and without
// a qualifier, and catalog reads. Each case compares the printed text exactly, so spacing and
// comments outside the edits must survive.
TEST_F(RewriteTest, HiddenValuesReadThePlaceholder) {
  struct Case {
    std::string text;
    std::string want;
    // The names in the order of the references, repeated when two items hide the same column. It
    // is empty for stars, whose expansion reports no names.
    std::vector<std::string> hidden_fields;
  };
  // In h2 + (SELECT h FROM u) AS x the subquery has a select item of its own, so both h2 and h are
  // reported and two edits nest; the print shows the outer one alone. Swapping the operands swaps
  // the names and leaves the text the same. In w.h2 + t.h both columns sit in one item, so a
  // single name is reported.
  const Case cases[] = {
      {"SELECT h FROM t", "SELECT '[hidden]' AS [h] FROM t", {"h"}},
      {"SELECT UPPER(h) AS u, h FROM t", "SELECT '[hidden]' AS [u], '[hidden]' AS [h] FROM t", {"h", "h"}},
      {"SELECT w.h2 + t.h AS s FROM t JOIN w ON w.a = t.a",
       "SELECT '[hidden]' AS [s] FROM t JOIN w ON w.a = t.a",
       {"h2"}},
      {"SELECT x = h FROM t", "SELECT '[hidden]' AS [x] FROM t", {"h"}},
      {"SELECT h AS 'nick' FROM t", "SELECT '[hidden]' AS ['nick'] FROM t", {"h"}},
      {"SELECT h2 + (SELECT h FROM u) AS x FROM w", "SELECT '[hidden]' AS [x] FROM w", {"h2", "h"}},
      {"SELECT (SELECT h FROM u) + h2 AS x FROM w", "SELECT '[hidden]' AS [x] FROM w", {"h", "h2"}},
      {"SELECT [a]]b], c FROM q", "SELECT '[hidden]' AS [a]]b], c FROM q", {"a]b"}},
      {"SELECT * FROM t", "SELECT [t].[a] AS [a], '[hidden]' AS [h], [t].[k] AS [k] FROM t", {}},
      {"SELECT * FROM t AS x", "SELECT [x].[a] AS [a], '[hidden]' AS [h], [x].[k] AS [k] FROM t AS x", {}},
      {"SELECT x.* FROM t AS x JOIN d ON x.k = d.x",
       "SELECT [x].[a] AS [a], '[hidden]' AS [h], [x].[k] AS [k] FROM t AS x JOIN d ON x.k = d.x",
       {}},
      {"SELECT * FROM d JOIN (SELECT x FROM d) AS dd ON d.x = dd.x",
       "SELECT * FROM d JOIN (SELECT x FROM d) AS dd ON d.x = dd.x",
       {}},
      {"INSERT INTO d (x) SELECT h FROM t", "INSERT INTO d (x) SELECT '[hidden]' AS [h] FROM t", {"h"}},
      {"UPDATE t SET a = 1 OUTPUT inserted.*",
       "UPDATE t SET a = 1 OUTPUT [t].[a] AS [a], '[hidden]' AS [h], [t].[k] AS [k]",
       {}},
      {"SELECT k /* as written */ FROM  t", "SELECT k /* as written */ FROM  t", {}},
      {"SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES",
       "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME NOT IN ('o''k', 'secret')",
       {}},
      {"SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE DATA_TYPE = 'int' OR 1 = 1",
       "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE (DATA_TYPE = 'int' OR 1 = 1) AND (TABLE_NAME NOT IN "
       "('o''k', 'secret'))",
       {}},
      {"SELECT TABLE_NAME, COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS GROUP BY TABLE_NAME",
       "SELECT TABLE_NAME, COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME NOT IN ('o''k', 'secret') GROUP "
       "BY TABLE_NAME",
       {}},
  };
  for (const Case& c : cases) {
    Result r = Run(c.text);
    EXPECT_EQ(r.refusal, "") << c.text;
    EXPECT_EQ(r.text, c.want) << c.text;
    // An edit that prints the same text as the input would pass the comparison above and fail
    // here.
    EXPECT_EQ(r.changed, c.want != c.text) << c.text;
    EXPECT_EQ(r.hidden_fields, c.hidden_fields) << c.text;
  }
}

// The condition a catalog read gets follows what the policy shows: the
// hidden names when they are the shorter list, else the visible ones, and
// nothing at all when no table is visible.
TEST_F(RewriteTest, CatalogReadsNarrowToTheVisibleTables) {
  struct Case {
    const char* name;
    std::vector<std::string> tables;
    // Hidden tables, one per line; "*" hides every table and an empty text hides none.
    std::string policy;
    std::string condition;
  };
  // Four tables with d hidden leave 3 visible against 1 hidden, so the hidden name is listed. One
  // against one is a tie, which also goes to NOT IN. With b and c hidden it is 1 against 2, so the
  // visible name is listed. Nothing hidden still gives an IN list.
  const Case cases[] = {
      {"more visible than hidden", {"a", "b", "c", "d"}, "d", "TABLE_NAME NOT IN ('d')"},
      {"as many visible as hidden", {"a", "b"}, "b", "TABLE_NAME NOT IN ('b')"},
      {"more hidden than visible", {"a", "b", "c"}, "b\nc", "TABLE_NAME IN ('a')"},
      {"nothing hidden", {"a", "b"}, "", "TABLE_NAME IN ('a', 'b')"},
      {"every table hidden", {"a", "b"}, "*", "1 = 0"},
      {"an empty catalog", {}, "", "1 = 0"},
  };
  for (const Case& c : cases) {
    std::vector<Table> tables;
    // The condition depends on table names alone, so one column does for all of them.
    for (const std::string& t : c.tables) tables.push_back({.Name = t, .Namespace = "dbo", .Columns = {"x"}});
    auto g = Guard::New("sqlserver-rewrite-test", NewCatalog("sqlserver-rewrite-test", "Sales", tables),
                        Policy{.Tables = c.policy});
    ASSERT_TRUE(g.has_value()) << c.name << ": " << g.error().Message();
    // Takes the place of the guard SetUp made; Run picks it up from here.
    guard_ = *g;
    // The ORDER BY shows that the condition goes in after the FROM clause and not at the end of
    // the text.
    Result r = Run("SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES ORDER BY TABLE_NAME");
    EXPECT_EQ(r.refusal, "") << c.name;
    EXPECT_EQ(r.text, "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE " + c.condition + " ORDER BY TABLE_NAME")
        << c.name;
  }
}

// One group of cases for each refusal the rewrite can give for stars and catalog views. y.* is
// refused over d too, although d hides nothing: the qualifier must resolve before hidden columns
// are looked at. The UNION and the IN subquery each hold two query specifications, one more than
// the narrowing accepts.
TEST_F(RewriteTest, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT y.* FROM t", "What y.* stands for could not be established. Name the columns you want."},
      {"SELECT y.* FROM d", "What y.* stands for could not be established. Name the columns you want."},
      {"SELECT * FROM t JOIN (SELECT x FROM d) AS dd ON t.k = dd.x",
       "Which columns * stands for could not be established, and one of the tables has a hidden field. Name the "
       "columns you want."},
      {"INSERT INTO d SELECT * FROM t",
       "This statement writes rows read with *, and one of those columns is hidden. Name the columns you mean to "
       "write, leaving the hidden one out."},
      {"SELECT ROUTINE_NAME FROM INFORMATION_SCHEMA.ROUTINES",
       "You can read only the parts of the catalog that describe tables and columns."},
      {"SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES UNION SELECT TABLE_NAME FROM INFORMATION_SCHEMA.COLUMNS",
       "You can read the catalog one query at a time."},
      {"SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME IN (SELECT x FROM d)",
       "You can read the catalog one query at a time."},
  };
  // The full sentence is compared, so a statement turned down at an earlier step, or for another
  // reason, fails the case.
  for (const auto& [text, refusal] : cases) EXPECT_EQ(Run(text).refusal, refusal) << text;
}

}  // namespace
}  // namespace kuv::sqlguard::sqlserver
