// The SQL Server analyzer end to end through a guard on a catalog whose
// views and routines it reads itself.
#include "sqlguard/sqlserver/analyzer.h"

#include <gtest/gtest.h>

#include "sqlguard/catalog.h"
#include "sqlguard/guard.h"

namespace kuv::sqlguard::sqlserver {
namespace {

// Makes a guard whose policy names just t.h, over two tables and two views that come with their
// text. View v returns h under the name contact, so masking contact shows that the policy was
// followed through the view's definition. Register comes first because the catalog and the guard
// are made for its dialect key.
std::shared_ptr<const Guard> ShopGuard() {
  Register();
  auto c = NewCatalog(std::string(kSQLServer), "Sales",
                      {{.Name = "t", .Namespace = "dbo", .Columns = {"a", "h", "k"}},
                       {.Name = "u", .Namespace = "dbo", .Columns = {"k", "m"}},
                       {.Name = "v",
                        .Namespace = "dbo",
                        .View = true,
                        .Columns = {"contact", "a"},
                        .Definition = "CREATE VIEW v AS SELECT h AS contact, a FROM dbo.t"},
                       {.Name = "vj",
                        .Namespace = "dbo",
                        .View = true,
                        .Columns = {"a"},
                        .Definition = "CREATE VIEW vj AS SELECT j.a FROM OPENJSON(N'[1]') WITH (a int) AS j"}});
  auto g = Guard::New(std::string(kSQLServer), c, Policy{.Fields = "t.h"});
  EXPECT_TRUE(g.has_value()) << g.error().Message();
  return *g;
}

TEST(SQLServerAnalyzer, ChecksStatements) {
  auto g = ShopGuard();
  struct Case {
    std::string text;
    std::string refusal;
    std::string sql;  // empty: as sent
    bool touches_hidden;
  };
  // An unrewritten statement comes back as sent, with its comments and double spaces.
  // touches_hidden is true for any read of t here, even when h is not named, as in the first case;
  // u has no hidden field, so its case is false. The refusal for vj is taken from the guard
  // itself, so the case checks that the analyzer passes that reason on.
  const Case cases[] = {
      {"SELECT a /* why */ FROM  t  -- tail", "", "", true},
      {"SELECT k, m FROM u;", "", "", false},
      {"SELECT h FROM t", "", "SELECT '[hidden]' AS [h] FROM t", true},
      {"SELECT contact, a FROM v", "", "SELECT '[hidden]' AS [contact], a FROM v", true},
      {"SELECT a FROM vj", g->Reaches("vj").Reason, "", false},
      {"SELECT a FROM t WHERE h = 1",
       "\"h\" is a hidden field, so you cannot use it to filter, join, group or sort "
       "rows. Use it only in the select list, where it reads as '[hidden]'.",
       "", false},
      {"SELECT 1 DELETE FROM t", "Send one statement per call. Statements joined together are not permitted.", "",
       false},
      {"", "the statement was empty", "", false},
      {"SELECT FROM", "That could not be read as a statement. Check the SQL and write it again.", "", false},
      {"CREATE PROCEDURE p AS SELECT a, h FROM t", "", "CREATE PROCEDURE p AS SELECT a, '[hidden]' AS [h] FROM t",
       true},
  };
  for (const Case& c : cases) {
    auto v = g->Check(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->Refusal, c.refusal) << c.text;
    // A refused text is checked for its reason alone; the decision is compared just for permitted
    // ones.
    if (!c.refusal.empty()) continue;
    std::string want = c.sql.empty() ? c.text : c.sql;
    EXPECT_EQ(v->Decision.SQL, want) << c.text;
    EXPECT_EQ(v->Decision.Rewritten, !c.sql.empty()) << c.text;
    EXPECT_EQ(v->Decision.TouchesHidden, c.touches_hidden) << c.text;
    EXPECT_FALSE(v->Decision.ListsTables) << c.text;
  }
  // A table missing from the catalog raises a flag on the decision.
  auto unknown = g->Check("SELECT x FROM nosuch");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->Decision.SawUnknownTable);
  // GO on its own line parts two batches, so both statements count.
  EXPECT_EQ(sqlguard::CountStatements(kSQLServer, "SELECT 1\nGO\nSELECT 2"), 2u);
  // Unreadable text gives no count, which differs from a count of zero.
  EXPECT_EQ(sqlguard::CountStatements(kSQLServer, "SELECT FROM"), std::nullopt);
}

}  // namespace
}  // namespace kuv::sqlguard::sqlserver
