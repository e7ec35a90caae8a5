// Which statements may run, and how every routine call is named and decided.
#include "sqlguard/sqlserver/front.h"

#include <gtest/gtest.h>

#include "sqlguard/catalog.h"
#include "sqlguard/scripted_analyzer_test.h"
#include "sqlguard/sqlserver/statement.h"

namespace kuv::sqlguard::sqlserver {
namespace {

// The routine rules answer from scripted bodies; the statements are read
// with the T-SQL reader.
class FrontTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Make uses the same dialect name for its catalog and its guard, so the
  // three names must stay equal.
  static void SetUpTestSuite() {
    auto analyzer = std::make_shared<ScriptedAnalyzer>();
    // The keys repeat the .Body strings in Make: the body of dbo.p reads orders, that of dbo.f
    // reads salaries.
    analyzer->bodies["p body"] = {.Reads = {{.Name = "orders"}}};
    analyzer->bodies["f body"] = {.Reads = {{.Name = "salaries"}}};
    Register("sqlserver-front-test", analyzer);
  }

  std::shared_ptr<const Guard> Make() {
    auto c = NewCatalog("sqlserver-front-test", "thisdb",
                        {{.Name = "orders", .Namespace = "dbo", .Columns = {"id"}},
                         {.Name = "salaries", .Namespace = "dbo", .Columns = {"amount"}}});
    c->WithQualifiedRoutines(
        {{.Namespace = "dbo", .Name = "p", .Body = "p body"}, {.Namespace = "dbo", .Name = "f", .Body = "f body"}});
    // The two routines differ only in name and body, and the policy names salaries, so it is the
    // body that gets dbo.f refused while dbo.p is allowed.
    auto g = Guard::New("sqlserver-front-test", c, Policy{.Tables = "salaries"}, {MayCallRoutines()});
    EXPECT_TRUE(g.has_value());
    return *g;
  }

  // The refusal of the statement's kind, walk and routine calls; empty when
  // allowed. `write` tells whether it was taken for a write.
  std::string Decide(const std::string& text, bool* write = nullptr) {
    auto g = Make();
    OneStatement one = ReadStatement(text);
    // A text that is not read as one statement gives the reader's refusal at once, and *write
    // keeps the value the caller gave it.
    if (!one.refusal.empty()) return one.refusal;
    Analysis a(*one.tree);
    Statement(a, *g, *one.node);
    // Function calls are decided only when the statement itself raised nothing, so the reason
    // found first is the one returned.
    if (a.reason.empty()) a.Sweep(*one.node, [&](const Node& n) { RoutineCall(a, *g, *one.tree, n); });
    if (write != nullptr) *write = a.write;
    return a.reason;
  }
};

TEST_F(FrontTest, KindsAndCalls) {
  auto g = Make();
  // The expected wording for dbo.f comes from the guard itself, so the table below holds when the
  // message changes. The asserts matter: an empty reason would read as "allowed" in the table and
  // turn its rows around.
  const std::string f_refused = g->CallAllowed("dbo.f").Reason;
  ASSERT_FALSE(f_refused.empty());
  ASSERT_TRUE(g->CallAllowed("dbo.p").Allowed);
  struct Case {
    std::string text;
    std::string refusal;
    bool write;
  };
  const Case cases[] = {
      {"SELECT id FROM orders", "", false},
      {"INSERT INTO orders (id) VALUES (1)", "", true},
      {"UPDATE orders SET id = 2", "", true},
      {"DELETE FROM orders", "", true},
      {"MERGE orders USING orders AS o ON o.id = orders.id WHEN MATCHED THEN DELETE;",
       "You are not permitted to run MERGE.", false},
      {"TRUNCATE TABLE orders", "You are not permitted to run that kind of statement.", false},
      {"CREATE TABLE x (a int)", "You are not permitted to run that kind of statement.", false},
      {"BEGIN SELECT 1 END", "You are not permitted to run that kind of statement.", false},
      {"EXEC ('SELECT 1')", "You are not permitted to run SQL built from a string. Write the statement out.", false},
      {"EXEC (@sql)", "You are not permitted to run SQL built from a string. Write the statement out.", false},
      {"EXEC @name", "You are not permitted to run SQL built from a string. Write the statement out.", false},
      {"EXEC (N'SELECT 1') AT remote", "You are not permitted to run SQL built from a string. Write the statement out.",
       false},
      {"EXEC srv.thisdb.dbo.p", "You can reach one database on one server, and this name is on another.", true},
      {"EXEC otherdb.dbo.p", "You can reach one database, \"thisdb\", and nothing outside it.", true},
      {"EXEC THISDB.dbo.p", "", true},
      {"EXEC [dbo].[p]", "", true},
      {"EXEC dbo.f", f_refused, true},
      {"EXEC thisdb.dbo.f", f_refused, true},
      {"INSERT INTO orders (id) EXEC dbo.f", f_refused, true},
      {"SELECT dbo.f(id) FROM orders", f_refused, false},
      {"SELECT UNKNOWN_FN(id), COUNT(*) FROM orders", "", false},
  };
  for (const Case& c : cases) {
    bool write = false;
    EXPECT_EQ(Decide(c.text, &write), c.refusal) << c.text;
    // The write column is compared for allowed texts alone; in the rows with a refusal its value
    // is not checked.
    if (c.refusal.empty()) {
      EXPECT_EQ(write, c.write) << c.text;
    }
  }
}

}  // namespace
}  // namespace kuv::sqlguard::sqlserver
