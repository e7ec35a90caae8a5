/*
 * Tests how the catalog resolves names, views and routines, using a scripted analyzer in place of
 * a real SQL parser. A view's Definition and a routine's Body are just keys under which a test
 * scripts the analyzer's answer. Views must be scripted before Make, which reads them at once, and
 * bodies before WithQualifiedRoutines.
 */
#include "sqlguard/catalog.h"

#include <set>

#include <gtest/gtest.h>

#include "sqlguard/scripted_analyzer_test.h"

namespace kuv::sqlguard {
namespace {

class CatalogTest : public ::testing::Test {
 protected:
  // Registering before each test replaces the previous analyzer, so one test's scripts do not
  // reach the next.
  void SetUp() override {
    analyzer_ = std::make_shared<ScriptedAnalyzer>();
    Register("catalog-test", analyzer_);
  }
  std::shared_ptr<Catalog> Make(std::vector<Table> tables) {
    return NewCatalog("catalog-test", "shop", std::move(tables));
  }
  std::shared_ptr<ScriptedAnalyzer> analyzer_;
};

TEST_F(CatalogTest, NamesAndAmbiguity) {
  // The first two names fold to one key, so the name becomes ambiguous and only the first spelling
  // is kept for Names.
  auto c = Make({{.Name = "Users", .Columns = {"id"}},
                 {.Name = "users", .Namespace = "other", .Columns = {"x"}},
                 {.Name = "orders", .Columns = {"id"}}});
  EXPECT_EQ(c->Lookup("Users"), nullptr);
  EXPECT_EQ(c->Lookup("users"), nullptr);
  EXPECT_EQ(c->Columns("users"), nullptr);
  EXPECT_EQ(c->Names(), (std::vector<std::string>{"Users", "orders"}));
  ASSERT_NE(c->Lookup("  ORDERS \n"), nullptr);
  EXPECT_TRUE(c->HasColumn("orders", "ID"));
  EXPECT_FALSE(c->Knows("OTHER")) << "the dropped duplicate takes its namespace with it";
  EXPECT_EQ(c->FirstNamespace(), "");
  auto hr = Make({{.Name = "notes"}, {.Name = "EMP", .Namespace = "HR"}, {.Name = "DEPT", .Namespace = "SALES"}});
  EXPECT_EQ(hr->FirstNamespace(), "HR") << "the first table that has a namespace gives it";
}

// Names as written are found among lower-cased keys without lowering a
// copy; the keys hold the characters on either side of the letters, whose
// order a careless fold would get wrong. Every probe must find exactly what
// its lowered copy finds.
TEST(FoldedNamesTest, FindWhatTheirLowerCaseFinds) {
  // In ASCII, "_" (95) sorts after "B" (66) but before "b" (98). Comparing "AB" with the key "a_b"
  // without folding each letter to lower case first would therefore take the wrong branch of the
  // set and miss "ab".
  std::set<std::string, FoldedLess> keys = {"a", "a_b", "a@b", "a[b", "a`b", "a{b", "ab",    "abc",
                                            "b", "z",   "_z",  "@",   "[",   "é",   "émail", "users"};
  const char* probes[] = {"A",     "a",     "A_B",   "a_B",  "A@B",    "A[B", "A`B", "A{B", "AB",
                          "aBc",   "ABCD",  "ab_",   "Z",    "_Z",     "@",   "[",   "É",   "ÉMAIL",
                          "Émail", "USERS", "Users", "user", "userss", "",    "a b", "AA"};
  for (std::string_view probe : probes) {
    auto folded = FindFolded(keys, probe);
    // The expected result comes from Lower itself, so the accented probes demand only that both
    // ways agree, whether or not Lower changes such letters.
    auto lowered = keys.find(Lower(probe));
    EXPECT_EQ(folded == keys.end() ? "<none>" : *folded, lowered == keys.end() ? "<none>" : *lowered) << probe;
  }
}

TEST_F(CatalogTest, ViewsBecomeOpaqueWhenTheyCannotBeFollowed) {
  // The schema is neither the database "shop" nor a known namespace, so the reference cannot be
  // resolved although a table "users" exists.
  analyzer_->views["v_other"] = {{{.Schema = "elsewhere", .Name = "users"}}, SimpleSelect("users", {{"id", "id"}})};
  analyzer_->views["v_same"] = {{{.Schema = "SHOP", .Name = "users"}}, SimpleSelect("users", {{"id", "id"}})};
  analyzer_->views["v_wide"] = {{{.Name = "users"}}, SimpleSelect("users", {{"id", "id"}, {"email", "email"}})};
  // "v_empty" has neither definition nor reads, "v_preset" brings its own reads, and "garbage" has
  // no script, so it stands for a definition that cannot be read.
  auto c = Make({{.Name = "users", .Columns = {"id", "email"}},
                 {.Name = "v_empty", .View = true, .Columns = {"id"}},
                 {.Name = "v_preset", .View = true, .Columns = {"id"}, .Reads = {"users"}},
                 {.Name = "v_other", .View = true, .Columns = {"id"}, .Definition = "v_other"},
                 {.Name = "v_same", .View = true, .Columns = {"id"}, .Definition = "v_same"},
                 {.Name = "v_wide", .View = true, .Columns = {"id", "email", "extra"}, .Definition = "v_wide"},
                 {.Name = "v_unreadable", .View = true, .Columns = {"id"}, .Definition = "garbage"}});
  EXPECT_TRUE(c->Lookup("v_empty")->Opaque);
  EXPECT_FALSE(c->Sources("v_empty"));
  EXPECT_FALSE(c->Lookup("v_preset")->Opaque);
  EXPECT_EQ(c->Sources("v_preset"), std::vector<std::string>{"users"});
  EXPECT_TRUE(c->Lookup("v_other")->Opaque);
  EXPECT_FALSE(c->Lookup("v_same")->Opaque);
  EXPECT_TRUE(c->Lookup("v_wide")->Opaque) << "three catalog columns, two traced";
  EXPECT_TRUE(c->Lookup("v_unreadable")->Opaque);
}

TEST_F(CatalogTest, SourcesFollowNestedViews) {
  // The view has two branches, and the second supplies "amount" under the output name "total", so
  // one column draws on two tables.
  Query totals = SimpleSelect("orders", {{"total", "total"}});
  totals.Branches.push_back(SimpleSelect("payments", {{"amount", "total"}}).Branches[0]);
  analyzer_->views["totals"] = {{{.Name = "orders"}, {.Name = "payments"}}, totals};
  analyzer_->views["report"] = {{{.Name = "totals"}}, SimpleSelect("totals", {{"total", "t"}})};
  auto c = Make({{.Name = "orders", .Columns = {"total"}},
                 {.Name = "payments", .Columns = {"amount"}},
                 {.Name = "totals", .View = true, .Columns = {"total"}, .Definition = "totals"},
                 {.Name = "report", .View = true, .Columns = {"t"}, .Definition = "report"}});
  EXPECT_EQ(c->Sources("report"), (std::vector<std::string>{"orders", "payments"}));
  ASSERT_EQ(c->Lookup("report")->Lineage.at("t").size(), 1u);
  // Lineage goes one level down, to the view "totals"; only Sources follows through to the base
  // tables.
  EXPECT_EQ(c->Lookup("report")->Lineage.at("t")[0].Table, "totals");
}

TEST_F(CatalogTest, RoutinesByBareAndQualifiedName) {
  auto c = Make({});
  // Two namespaces offer "f", so the bare name is known with an empty body. "p" is stored only as
  // "pkg.p", and "g", having no namespace, only under its bare name.
  c->WithQualifiedRoutines({{.Namespace = "a", .Name = "f", .Body = "body a"},
                            {.Namespace = "b", .Name = "f", .Body = "body b"},
                            {.Namespace = "pkg", .Name = "p", .Body = "body p", .OnlyQualified = true},
                            {.Name = "g", .Body = "body g"}});
  ASSERT_TRUE(c->Routine("F"));
  EXPECT_EQ(*c->Routine("F"), "");
  EXPECT_EQ(*c->Routine("A.f"), "body a");
  EXPECT_TRUE(c->Routine("pkg.p"));
  EXPECT_FALSE(c->Routine("p"));
  EXPECT_EQ(*c->Routine("g"), "body g");
  EXPECT_FALSE(c->Routine("h"));
}

TEST_F(CatalogTest, RoutineReadsOfViewsAndCycles) {
  Query q = SimpleSelect("users", {{"id", "id"}});
  q.Branches[0].Items[0].Calls = {"score"};
  analyzer_->views["scored"] = {{{.Name = "users"}}, q};
  // The script for "scored" holds its own copy of the query, so changing q here affects only
  // "looped".
  q.Branches[0].Items[0].Calls = {"ping"};
  analyzer_->views["looped"] = {{{.Name = "users"}}, q};
  analyzer_->bodies["score body"] = {.Reads = {{.Name = "salaries"}}, .Calls = {"helper"}};
  analyzer_->bodies["helper body"] = {.Reads = {{.Name = "bonus"}}};
  // The two bodies call each other: following ping leads to pong and back to ping, which is still
  // marked, so the chain fails.
  analyzer_->bodies["ping body"] = {.Calls = {"pong"}};
  analyzer_->bodies["pong body"] = {.Calls = {"ping"}};
  auto c = Make({{.Name = "users", .Columns = {"id"}},
                 {.Name = "salaries", .Columns = {"amount"}},
                 {.Name = "bonus", .Columns = {"amount"}},
                 {.Name = "scored", .View = true, .Columns = {"id"}, .Definition = "scored"},
                 {.Name = "looped", .View = true, .Columns = {"id"}, .Definition = "looped"}});
  c->WithQualifiedRoutines({{.Name = "score", .Body = "score body"},
                            {.Name = "helper", .Body = "helper body"},
                            {.Name = "ping", .Body = "ping body"},
                            {.Name = "pong", .Body = "pong body"}});
  // The view's own table comes first, then what "score" reads, then what its callee "helper"
  // reads.
  EXPECT_EQ(c->Sources("scored"), (std::vector<std::string>{"users", "salaries", "bonus"}));
  ASSERT_NE(c->RoutineReadsKnown("SCORE"), nullptr);
  EXPECT_EQ(*c->RoutineReadsKnown("score"), (std::vector<std::string>{"salaries", "bonus"}));
  // Its definition was readable and its table known; the routine cycle alone makes it opaque.
  EXPECT_TRUE(c->Lookup("looped")->Opaque);
}

}  // namespace
}  // namespace kuv::sqlguard
