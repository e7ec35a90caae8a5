// Routines being created, and existing bodies judged before they run.
#include "sqlguard/sqlserver/routine.h"

#include <gtest/gtest.h>

#include "sqlguard/catalog.h"
#include "sqlguard/scripted_analyzer_test.h"
#include "sqlguard/sentences.h"
#include "sqlguard/sqlserver/statement.h"

namespace kuv::sqlguard::sqlserver {
namespace {

// The fixture's guard hides two columns of t and the whole table secret, and lets routines be
// called, so a refused call is due to what the routine reads.
class RoutineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto analyzer = std::make_shared<ScriptedAnalyzer>();
    // The analyzer looks a body up by its exact text, so this key must equal the Body given to the
    // routine in SetUp. Its scripted answer is that the body reads secret.
    analyzer->bodies["read_secret body"] = {.Reads = {{.Name = "secret"}}};
    Register("sqlserver-routine-test", analyzer);
  }

  void SetUp() override {
    auto c = NewCatalog("sqlserver-routine-test", "Sales",
                        {{.Name = "t", .Namespace = "dbo", .Columns = {"a", "b", "b2"}},
                         {.Name = "u", .Namespace = "dbo", .Columns = {"k"}},
                         {.Name = "log", .Namespace = "dbo", .Columns = {"v"}},
                         {.Name = "secret", .Namespace = "dbo", .Columns = {"z"}}});
    // The routine is added before the guard is made from the catalog, and its name is qualified
    // because the cases call dbo.read_secret.
    c->WithQualifiedRoutines({{.Namespace = "dbo", .Name = "read_secret", .Body = "read_secret body"}});
    auto g =
        Guard::New("sqlserver-routine-test", c, Policy{.Tables = "secret", .Fields = "t.b\nt.b2"}, {MayCallRoutines()});
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    guard_ = *g;
  }

  // The refusal, or the text to run.
  std::pair<std::string, std::string> Create(const std::string& text) {
    // Follows the order a real creation needs: read the text, name the routine, check the body,
    // and print when there are edits. One member of the returned pair is left empty in every
    // outcome.
    OneStatement one = ReadStatement(text);
    if (!one.refusal.empty()) return {"unread: " + one.refusal, ""};
    std::optional<std::string> name = RoutineBeingMade(*one.tree);
    if (!name) return {"no routine", ""};
    Analysis a(*one.tree);
    TokenEdits editor;
    CreateRoutine(a, *guard_, *name, *one.node, editor);
    if (!a.reason.empty()) return {a.reason, ""};
    std::string out = !editor.Empty() ? editor.Print(*one.tree) : text;
    // The edited text must still read as one statement, or the server would be sent something that
    // had not been checked.
    EXPECT_EQ(ReadStatement(out).refusal, "") << out;
    return {"", out};
  }

  std::shared_ptr<const Guard> guard_;
};

// Creation masks hidden select items and lets the routine through, but refuses what masking cannot
// mend: SQL built from a string, MERGE, a filter on a hidden column, and a call of a routine that
// reads a hidden table.
TEST_F(RoutineTest, RoutinesBeingMade) {
  // The expected sentence is taken from the guard, so the cases test that it is passed on and not
  // how it is worded. The assertion below matters because an empty reason would mean the call is
  // allowed.
  const std::string secret = guard_->CallAllowed("dbo.read_secret").Reason;
  ASSERT_FALSE(secret.empty());
  struct Case {
    std::string text;
    std::string refusal;
    std::string runs;  // empty: as sent
  };
  // In the second case b2 AS n becomes '[hidden]' AS [n], the alias surviving inside a BEGIN...END
  // block. The IF EXISTS case reads nothing hidden and is still refused, since its SELECT stands
  // outside every DML statement.
  const Case cases[] = {
      {"CREATE PROCEDURE p AS SELECT a, b FROM t", "", "CREATE PROCEDURE p AS SELECT a, '[hidden]' AS [b] FROM t"},
      {"CREATE OR ALTER PROC [dbo].[p] @x int AS BEGIN SET NOCOUNT ON; SELECT b2 AS n FROM t WHERE a = @x END", "",
       "CREATE OR ALTER PROC [dbo].[p] @x int AS BEGIN SET NOCOUNT ON; SELECT '[hidden]' AS [n] FROM t WHERE a = @x "
       "END"},
      {"CREATE PROCEDURE p AS BEGIN DECLARE @a int SET @a = 1 END", "", ""},
      {"CREATE PROCEDURE p AS EXEC ('SELECT 1')",
       "The body of \"p\" is not permitted. You are not permitted to run SQL built from a string. Write the "
       "statement out.",
       ""},
      {"CREATE PROCEDURE [dbo].[p] AS MERGE t USING u ON t.a = u.k WHEN MATCHED THEN DELETE;",
       "The body of \"dbo.p\" is not permitted. You are not permitted to run MERGE.", ""},
      {"CREATE PROCEDURE p AS BEGIN IF EXISTS (SELECT 1 FROM t) DELETE FROM u END",
       "The body of \"p\" could not be read.", ""},
      {"CREATE PROCEDURE p AS SELECT a FROM t WHERE b = 1",
       "The body of \"p\" is not permitted. " + HiddenInFilter("b"), ""},
      {"ALTER PROCEDURE p AS EXEC dbo.read_secret", "The body of \"p\" is not permitted. " + secret, ""},
      // A trigger runs on other people's writes: a function its statements call is decided at creation.
      {"CREATE TRIGGER tr ON u AFTER INSERT AS BEGIN INSERT INTO log (v) SELECT dbo.read_secret() END",
       "The body of \"the trigger\" is not permitted. " + secret, ""},
      {"CREATE TRIGGER tr ON u AFTER INSERT AS INSERT INTO log (v) SELECT k FROM inserted", "", ""},
  };
  for (const Case& c : cases) {
    auto [refusal, runs] = Create(c.text);
    EXPECT_EQ(refusal, c.refusal) << c.text;
    if (c.refusal.empty()) {
      // An empty `runs` stands for the text as sent, so these cases also prove that no edit was
      // made.
      EXPECT_EQ(runs, c.runs.empty() ? c.text : c.runs) << c.text;
    }
  }
  // A view is turned down while the text is being read, so the call ends before RoutineBeingMade
  // is asked.
  EXPECT_EQ(Create("CREATE VIEW v AS SELECT a FROM t").first, "unread: the statement was empty");
}

// The same rules for a body that runs as stored. Selecting b and b2, which creation would mask, is
// refused here with both names.
TEST_F(RoutineTest, ExistingBodies) {
  // The two IF EXISTS cases reach the check of the definition's reads, because their inner SELECT
  // lies outside DML: t fails it for its hidden columns, nosuch for being unknown to the catalog.
  // The first case has no query outside DML and is allowed before that check.
  const std::pair<std::string, Permission> cases[] = {
      {"CREATE PROCEDURE p AS SELECT a FROM t", {}},
      {"CREATE PROCEDURE p AS SELECT b, b2 FROM t", {false, BodyReturnsHidden({"b", "b2"})}},
      {"CREATE PROCEDURE p AS BEGIN IF EXISTS (SELECT b FROM t) SELECT a FROM t END",
       {false, "reads a hidden field somewhere it cannot be established whether the value comes back"}},
      {"CREATE PROCEDURE p AS BEGIN IF EXISTS (SELECT 1 FROM nosuch) SELECT a FROM t END",
       {false, "reads something that could not be accounted for"}},
      {"CREATE PROCEDURE p AS MERGE t USING u ON 1 = 1 WHEN MATCHED THEN DELETE;",
       {false, BodyNotPermitted("You are not permitted to run MERGE.")}},
      {"CREATE PROCEDURE p AS SELECT FROM",
       {false, "has a body that could not be read, and only routines with a readable SQL body are permitted"}},
  };
  for (const auto& [text, want] : cases) {
    Permission got = BodyKeepsPolicy(*guard_, text);
    // Allowed and Reason are compared apart, so a refusal with the wrong sentence fails as well.
    EXPECT_EQ(got.Allowed, want.Allowed) << text;
    EXPECT_EQ(got.Reason, want.Reason) << text;
  }
}

}  // namespace
}  // namespace kuv::sqlguard::sqlserver
