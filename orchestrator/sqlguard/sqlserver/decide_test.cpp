// What a statement reaches, decided against a policy that hides t.h and
// denies the table salaries.
#include "sqlguard/sqlserver/decide.h"

#include <gtest/gtest.h>

#include "sqlguard/catalog.h"
#include "sqlguard/scripted_analyzer_test.h"
#include "sqlguard/sentences.h"
#include "sqlguard/sqlserver/front.h"
#include "sqlguard/sqlserver/statement.h"

namespace kuv::sqlguard::sqlserver {
namespace {

// What a test compares after one run: the reason, the masked names and the unknown-table flag.
struct Decided {
  std::string refusal;
  std::vector<std::string> hidden;  // the hidden name of each masked reference, in order
  bool saw_unknown = false;
};

// Calls the T-SQL steps directly. The guard is made under a dialect key of its own with a scripted
// analyzer, so these tests do not depend on the registered SQL Server analyzer.
class DecideTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Register("sqlserver-decide-test", std::make_shared<ScriptedAnalyzer>()); }

  void SetUp() override {
    auto c = NewCatalog("sqlserver-decide-test", "Sales",
                        {{.Name = "t", .Namespace = "dbo", .Columns = {"a", "h", "k"}},
                         {.Name = "u", .Namespace = "dbo", .Columns = {"k", "m"}},
                         {.Name = "salaries", .Namespace = "dbo", .Columns = {"amount"}}});
    auto g = Guard::New("sqlserver-decide-test", c, Policy{.Tables = "salaries", .Fields = "t.h"});
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    guard_ = *g;
  }

  // Takes a text through reading, the statement's shape, its routine calls and Decide, and stops
  // at the first reason.
  Decided Run(const std::string& text) {
    Decided out;
    OneStatement one = ReadStatement(text);
    if (!one.refusal.empty()) {
      // The prefix tells a text refused while it was being read from one refused by the rules
      // under test.
      out.refusal = "unread: " + one.refusal;
      return out;
    }
    Analysis a(*one.tree);
    Statement(a, *guard_, *one.node);
    // Routine calls are judged between the statement's shape and its names; a reason from either
    // skips Decide.
    if (a.reason.empty()) a.Sweep(*one.node, [&](const Node& n) { RoutineCall(a, *guard_, *one.tree, n); });
    if (a.reason.empty()) Decide(a, *guard_);
    out.refusal = a.reason;
    for (const ColumnRef& c : a.columns) {
      if (c.hidden) out.hidden.push_back(c.name);
    }
    out.saw_unknown = a.saw_unknown;
    return out;
  }

  std::shared_ptr<const Guard> guard_;
};

TEST_F(DecideTest, Tables) {
  const std::string sys = "You are not permitted to read the database's own system catalog.";
  struct Case {
    std::string text;
    std::string refusal;
    bool saw_unknown;
  };
  // A five-part name fails at parsing, while a four-part one reaches Decide and is refused as
  // another server. The sys cases differ by schema: sysobjects alone is the system view, but
  // dbo.sysobjects is merely an unknown table. Name c is a common table expression, so it must not
  // raise the unknown flag. INFORMATION_SCHEMA may be read by a SELECT but not inside an INSERT.
  const Case cases[] = {
      {"SELECT a FROM srv.db.dbo.t", "You can reach one database on one server, and this name is on another.", false},
      {"SELECT a FROM a.srv.db.dbo.t",
       "unread: That could not be read as a statement. Check the SQL and write it again.", false},
      {"SELECT a FROM dbo.[]", "A table name in this statement could not be read.", false},
      {"SELECT a FROM otherdb.dbo.t", "You can reach one database, \"Sales\", and nothing outside it.", false},
      {"SELECT a FROM SALES..t", "", false},
      {"SELECT a FROM sales.dbo.t", "", false},
      {"SELECT name FROM sys.objects", sys, false},
      {"SELECT name FROM sysobjects", sys, false},
      {"SELECT name FROM [sys.objects]", sys, false},
      {"SELECT name FROM dbo.sysobjects", "", true},
      {"SELECT x FROM nosuch", "", true},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM c", "", false},
      {"SELECT TABLE_NAME FROM INFORMATION_SCHEMA.COLUMNS", "", false},
      {"INSERT INTO t (a) SELECT TABLE_NAME FROM INFORMATION_SCHEMA.COLUMNS",
       "You are not permitted to read the database's catalog inside a statement that changes rows.", false},
      {"SELECT amount FROM salaries", "You do not have access to \"salaries\".", false},
      {"SELECT $IDENTITY FROM t",
       "You are not permitted to return $IDENTITY or $ROWGUID: which column they stand for cannot be established.",
       false},
      {"SELECT a FROM t ORDER BY $IDENTITY", "", false},
  };
  for (const Case& c : cases) {
    Decided d = Run(c.text);
    EXPECT_EQ(d.refusal, c.refusal) << c.text;
    EXPECT_EQ(d.saw_unknown, c.saw_unknown) << c.text;
  }
}

// Masking leaves the statement permitted, so each case expects an empty refusal along with the
// masked names.
TEST_F(DecideTest, ReturnedHiddenColumnsAreMasked) {
  // Two cases are masked because the origin of h cannot be found: d is a derived table, and u has
  // no column h. In the others h leads back to t, through an alias, a join, a subquery or the
  // deleted rows. The last case returns inserted.$IDENTITY, which has no column name to judge and
  // is let through.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"SELECT a, h FROM t", {"h"}},
      {"SELECT x.h FROM dbo.t AS x", {"h"}},
      {"SELECT h, m FROM t JOIN u ON u.k = t.k", {"h"}},
      {"SELECT d.h FROM (SELECT 1 AS h) AS d", {"h"}},
      {"SELECT h FROM u", {"h"}},
      {"SELECT k, (SELECT MAX(h) FROM t) AS top_h FROM u", {"h"}},
      {"SELECT k FROM t", {}},
      {"DELETE FROM t OUTPUT deleted.h", {"h"}},
      {"UPDATE t SET a = 1 OUTPUT inserted.$IDENTITY, inserted.a", {}},
  };
  for (const auto& [text, hidden] : cases) {
    Decided d = Run(text);
    EXPECT_EQ(d.refusal, "") << text;
    EXPECT_EQ(d.hidden, hidden) << text;
  }
}

// A hidden column that picks, joins, groups or orders rows would give away its value through which
// rows come back, and one assigned to another column could be read from there.
TEST_F(DecideTest, HiddenValuesNeverSteerRowsNorMoveIntoOthers) {
  // The expected sentences come from the same functions Decide uses, so the cases check which
  // sentence is chosen and for which column, not its wording.
  const std::string filter = HiddenInFilter("h");
  // An aggregate does not lift the rule, as MAX(h) in HAVING shows, and neither does a subquery.
  // For d.h the origin is unknown, hence the sentence that says the field may be hidden. FOR JSON
  // over t is refused though only a is selected, u passes because it has no hidden field, and
  // nosuch is refused because its columns are not known.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT a FROM t WHERE h = 1", filter},
      {"SELECT a FROM t ORDER BY h", filter},
      {"SELECT a FROM t JOIN u ON u.k = t.h", filter},
      {"SELECT a FROM t GROUP BY a, h", filter},
      {"SELECT a FROM t GROUP BY a HAVING MAX(h) > 1", filter},
      {"SELECT a FROM t WHERE k IN (SELECT k FROM t WHERE h = 2)", filter},
      {"SELECT ROW_NUMBER() OVER (ORDER BY k) FROM t WHERE EXISTS (SELECT 1 FROM t x WHERE x.h > 0)", filter},
      {"DELETE FROM t WHERE h = 1", filter},
      {"UPDATE t SET a = a + 1 WHERE h = 1", filter},
      {"SELECT a FROM (SELECT 1 AS h) AS d WHERE d.h = 1", MaybeHiddenInFilter("h")},
      {"SELECT a FROM t WHERE k = 1 ORDER BY a", ""},
      {"UPDATE t SET h = 1", WriteHidden("h")},
      {"UPDATE t SET a = h", CopyHidden("h")},
      {"UPDATE t SET a = u.m FROM t JOIN u ON u.k = t.k", ""},
      {"UPDATE t SET a = a + 1", ""},
      {"SELECT a FROM t FOR JSON PATH",
       "You are not permitted to use FOR XML or FOR JSON over a table with a hidden field: the whole row is rolled "
       "into one value, leaving nowhere to put the placeholder."},
      {"SELECT k FROM u FOR XML PATH('x')", ""},
      {"SELECT x FROM nosuch FOR JSON PATH", "What FOR XML or FOR JSON would return here could not be established."},
  };
  for (const auto& [text, refusal] : cases) EXPECT_EQ(Run(text).refusal, refusal) << text;
}

}  // namespace
}  // namespace kuv::sqlguard::sqlserver
