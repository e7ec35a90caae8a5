/*
 * Tests the guard against small in-memory catalogs, with a scripted analyzer in place of a real
 * SQL reader. A test first scripts what each view definition or routine body means, keyed by its
 * text, then calls Make, which builds the catalog and the guard. Scripts have to be in place
 * before that call, because New already follows the views while it works out its facts. The tests
 * cover errors from New, access through views, hidden columns, spelling of names, the depth limit
 * and policy lines that match nothing.
 */
#include "sqlguard/guard.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "sqlguard/scripted_analyzer_test.h"
#include "testing/result.h"

namespace kuv::sqlguard {
namespace {

// The analyzer is shared with the registry, so what a test adds to its views and bodies after
// SetUp is what the guard sees.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    analyzer_ = std::make_shared<ScriptedAnalyzer>();
    Register("guard-test", analyzer_);
  }
  std::shared_ptr<const Guard> Make(std::vector<Table> tables, Policy p, std::vector<QualifiedRoutine> routines = {}) {
    auto c = NewCatalog("guard-test", "shop", std::move(tables));
    // Routines are attached before New runs, since the hidden columns it works out can depend on
    // what a routine reads.
    c->WithQualifiedRoutines(routines);
    auto g = Guard::New("guard-test", c, std::move(p));
    EXPECT_TRUE(g.has_value()) << g.error().Message();
    return *g;
  }
  std::shared_ptr<ScriptedAnalyzer> analyzer_;
};

TEST_F(GuardTest, NewReportsTheFirstProblem) {
  auto catalog = NewCatalog("guard-test", "shop", {});
  // Policy, dialect and catalog are all wrong here, and the policy's sentence wins. The next two
  // calls repair one argument at a time, which pins the order of the checks.
  auto bad_policy = Guard::New("no-such-dialect", nullptr, Policy{.TableMode = "x"});
  ASSERT_FALSE(bad_policy);
  EXPECT_EQ(bad_policy.error().Message(), "the Table rule must be denylist or allowlist");
  auto no_dialect = Guard::New("no-such-dialect", nullptr, Policy{});
  ASSERT_FALSE(no_dialect);
  EXPECT_EQ(no_dialect.error().Message(),
            "a table and column policy cannot be enforced on a no-such-dialect database in this build");
  auto no_catalog = Guard::New("guard-test", nullptr, Policy{});
  ASSERT_FALSE(no_catalog);
  EXPECT_EQ(no_catalog.error().Message(), "the database's tables could not be read, so its policy cannot be enforced");
  // A catalog without tables is accepted; only a missing one is an error.
  auto g = Guard::New("guard-test", catalog, Policy{});
  ASSERT_OK(g);
  auto v = (*g)->Check("SELECT 1");
  ASSERT_OK(v);
  EXPECT_EQ(v->Decision.SQL, "SELECT 1");
}

TEST_F(GuardTest, ViewsAreJudgedByTheTablesTheyRead) {
  // The key is the view's definition text. The value holds the tables it reads and its query,
  // where each pair is the source column and the name it gets in the view.
  analyzer_->views["over secret"] = {{{.Name = "secret"}}, SimpleSelect("secret", {{"id", "id"}})};
  analyzer_->views["over users"] = {{{.Name = "users"}}, SimpleSelect("users", {{"id", "id"}})};
  std::vector<Table> tables = {{.Name = "secret", .Columns = {"id"}},
                               {.Name = "users", .Columns = {"id"}},
                               {.Name = "v_secret", .View = true, .Columns = {"id"}, .Definition = "over secret"},
                               {.Name = "v_users", .View = true, .Columns = {"id"}, .Definition = "over users"},
                               {.Name = "v_opaque", .View = true, .Columns = {"id"}, .Definition = "unreadable"}};
  auto deny = Make(tables, Policy{.Tables = "secret"});
  // The policy names only secret, so the view is refused through its base table, yet the sentence
  // names the view that was asked for.
  EXPECT_EQ(deny->Reaches("v_secret").Reason, "You do not have access to \"v_secret\".");
  EXPECT_EQ(deny->Reaches("SECRET").Reason, "You do not have access to \"SECRET\".");
  EXPECT_TRUE(deny->Reaches("v_users").Allowed);
  EXPECT_EQ(deny->Reaches("v_opaque").Reason, "What \"v_opaque\" reads cannot be established, so you cannot read it.");
  EXPECT_FALSE(deny->Shows("v_opaque"));
  // Under a denylist a name the catalog lacks is shown unless a rule matches it.
  EXPECT_TRUE(deny->Shows("not_in_catalog"));
  EXPECT_FALSE(deny->Shows("secret"));
  EXPECT_EQ(deny->VisibleTables(), (std::vector<std::string>{"users", "v_users"}));
  // The unreadable view is listed with the refused ones, and both lists keep catalog order.
  EXPECT_EQ(deny->HiddenTables(), (std::vector<std::string>{"secret", "v_secret", "v_opaque"}));

  auto allow = Make(tables, Policy{.TableMode = "allowlist", .Tables = "users"});
  EXPECT_TRUE(allow->Reaches("v_users").Allowed) << "a view is never matched by its own name";
  EXPECT_FALSE(allow->Reaches("v_secret").Allowed);
  // The same kind of unknown name is refused under an allowlist, which admits only what it lists.
  EXPECT_FALSE(allow->Reaches("unknown").Allowed);
}

TEST_F(GuardTest, HiddenFieldsFollowViewLineage) {
  Query contact = SimpleSelect("users", {{"email", "contact"}, {"name", "name"}});
  Query via_routine = SimpleSelect("orders", {{"id", "id"}});
  // The orders table has no hidden column of its own, so only the routine's reads can hide r.id.
  via_routine.Branches[0].Items[0].Calls = {"lookup_user"};
  Query loose = SimpleSelect("orders", {{"id", "id"}});
  // Loose references carry a bare column name and no table. One name matches the "*.token" rule
  // and the other matches nothing.
  loose.Branches[0].Items.push_back(Item{.Name = "token", .Refs = {{.Column = "token", .Loose = true}}});
  loose.Branches[0].Items.push_back(Item{.Name = "mystery", .Refs = {{.Column = "mystery", .Loose = true}}});
  analyzer_->views["contact"] = {{{.Name = "users"}}, contact};
  analyzer_->views["via routine"] = {{{.Name = "orders"}}, via_routine};
  analyzer_->views["loose"] = {{{.Name = "orders"}}, loose};
  analyzer_->bodies["lookup body"] = {.Reads = {{.Name = "users"}}};
  auto g = Make({{.Name = "users", .Columns = {"id", "email", "name"}},
                 {.Name = "orders", .Columns = {"id"}},
                 {.Name = "v", .View = true, .Columns = {"contact", "name"}, .Definition = "contact"},
                 {.Name = "r", .View = true, .Columns = {"id"}, .Definition = "via routine"},
                 {.Name = "l", .View = true, .Columns = {"id", "token", "mystery"}, .Definition = "loose"}},
                Policy{.FieldMode = "denylist", .Fields = "users.email\n*.token"},
                {{.Name = "lookup_user", .Body = "lookup body"}});
  EXPECT_TRUE(g->MasksColumn("v", "CONTACT"));
  EXPECT_FALSE(g->MasksColumn("v", "name"));
  // No rule mentions contact; the name is hideable because New found the view column hidden
  // through users.email.
  EXPECT_TRUE(g->CouldHide("contact")) << "through the views' hidden columns";
  EXPECT_TRUE(g->CouldHide("email"));
  EXPECT_FALSE(g->CouldHide("name"));
  EXPECT_TRUE(g->MasksColumn("r", "id")) << "fed by a routine that reads a table with a hidden field";
  // The star rule matches this column on the view itself, before its lineage is looked at.
  EXPECT_TRUE(g->MasksColumn("l", "token"));
  EXPECT_FALSE(g->MasksColumn("l", "mystery"));
  EXPECT_TRUE(g->MasksAnyColumn("v", {"name", "contact"}));
}

TEST_F(GuardTest, AnswersDoNotDependOnHowANameIsWritten) {
  analyzer_->views["contact"] = {{{.Name = "users"}}, SimpleSelect("users", {{"email", "contact"}, {"id", "id"}})};
  std::vector<Table> tables = {{.Name = "Users", .Columns = {"id", "Email", "name"}},
                               {.Name = "orders", .Columns = {"id", "total"}},
                               {.Name = "audit_log", .Columns = {"id"}},
                               {.Name = "v", .View = true, .Columns = {"contact", "id"}, .Definition = "contact"}};
  // The star in "*.tok*" makes the guard patterned, so CouldHide cannot dismiss a name by its
  // length here and asks the rules when the index has no match.
  auto g = Make(tables, Policy{.Tables = "audit_*", .Fields = "users.email\n*.tok*"});
  struct Masks {
    const char* table;
    const char* column;
    bool hidden;
  };
  // The rows mix catalog columns with names the catalog lacks. For example, users.token is no
  // catalog column but matches "*.tok*", while nowhere.email stays plain because the email rule is
  // for users only.
  const Masks masks[] = {
      {"users", "email", true},   {"USERS", "EMAIL", true},    {"users", "name", false},
      {"users", "token", true},   {"v", "Contact", true},      {"v", "id", false},
      {"orders", "total", false}, {"nowhere", "email", false}, {"nowhere", "tok", true},
  };
  for (const Masks& m : masks) EXPECT_EQ(g->MasksColumn(m.table, m.column), m.hidden) << m.table << "." << m.column;
  EXPECT_TRUE(g->MasksAnyCatalogColumn("USERS"));
  EXPECT_TRUE(g->MasksAnyCatalogColumn("v"));
  EXPECT_FALSE(g->MasksAnyCatalogColumn("orders"));
  // The star rule would hide nowhere.tok, but a table outside the catalog has no catalog columns
  // to be hidden.
  EXPECT_FALSE(g->MasksAnyCatalogColumn("nowhere"));
  EXPECT_TRUE(g->CouldHide("EMAIL"));
  EXPECT_TRUE(g->CouldHide("contact")) << "a view column fed by a hidden one";
  EXPECT_TRUE(g->CouldHide("Tokens")) << "a column pattern with a star";
  EXPECT_FALSE(g->CouldHide("name"));
  EXPECT_TRUE(g->Reaches("ORDERS").Allowed);
  EXPECT_EQ(g->Reaches("Audit_Log").Reason, "You do not have access to \"Audit_Log\".");
  // This table is not in the catalog, so the star rule is matched against the name itself; the one
  // above is a catalog table.
  EXPECT_EQ(g->Reaches("audit_new").Reason, "You do not have access to \"audit_new\".");

  // A name that lowers to a hidden one is hidden whatever its length as
  // written: the Kelvin sign lowers to "k".
  auto exact = Make(tables, Policy{.Fields = "users.kb"});
  EXPECT_TRUE(exact->CouldHide("KB"));
  EXPECT_TRUE(exact->CouldHide("\u212AB"));
  EXPECT_FALSE(exact->CouldHide("kbx"));
  EXPECT_FALSE(exact->CouldHide("k"));

  auto allow = Make(tables, Policy{.FieldMode = "allowlist", .Fields = "users.id"});
  EXPECT_TRUE(allow->CouldHide("anything")) << "every field not listed is hidden";
  EXPECT_TRUE(allow->MasksColumn("users", "EMAIL"));
  EXPECT_FALSE(allow->MasksColumn("USERS", "id"));
}

// A table's facts are found by every spelling the catalog finds the table
// by, among enough tables that names share hash slots, and by no other
// name; a name with blanks around it takes the long way.
TEST_F(GuardTest, TableFactsAreFoundByEveryNameTheCatalogFinds) {
  std::vector<Table> tables;
  for (int i = 0; i < 40; ++i) tables.push_back({.Name = "t" + std::to_string(i), .Columns = {"id"}});
  tables.push_back({.Name = "Users", .Columns = {"id", "ssn"}});
  tables.push_back({.Name = "\u00C9mile", .Columns = {"id"}});
  // Two catalog tables whose names differ only in case share one lower-cased key, and the facts
  // must point to the same one that Lookup returns.
  tables.push_back({.Name = "Dup", .Columns = {"id"}});
  tables.push_back({.Name = "dup", .Columns = {"id"}});
  auto g = Make(tables, Policy{.Fields = "users.ssn"});
  // Spellings that should match are mixed with near misses, an empty name and names with blanks
  // around them.
  std::vector<std::string> names = {"USERS", "users", "uSeRs",  "\u00E9mile", "\u00C9MILE", "dup", "DUP",       "t40",
                                    "t1x",   "user",  "userss", "",           "Users ",     " t3", "u\u00DFers"};
  for (int i = 0; i < 40; ++i) {
    names.push_back("t" + std::to_string(i));
    names.push_back("T" + std::to_string(i));
  }
  for (const std::string& name : names) {
    const Guard::TableFacts* f = g->KnownTable(name);
    const Table* want = g->Catalog().Lookup(name);
    // The catalog may find such a name after trimming it, but KnownTable must still give null so
    // that the long way decides.
    if (name != base::TrimSpace(name)) {
      EXPECT_EQ(f, nullptr) << name;
      continue;
    }
    ASSERT_EQ(f != nullptr, want != nullptr) << name;
    if (f != nullptr) {
      // Compares addresses: the facts must hold the catalog's own table, not an equal one.
      EXPECT_EQ(f->table, want) << name;
    }
  }
  ASSERT_NE(g->KnownTable("USERS"), nullptr);
  EXPECT_TRUE(g->KnownTable("USERS")->masks_any);
  EXPECT_FALSE(g->KnownTable("T7")->masks_any);
}

TEST_F(GuardTest, DeepViewChainsCountAsHidden) {
  std::vector<Table> tables = {{.Name = "t0", .Columns = {"a"}}};
  // Each view selects column a from the one below, so asking for t17.a reaches t0 at depth 17.
  for (int i = 1; i <= 17; ++i) {
    std::string below = "t" + std::to_string(i - 1);
    std::string def = "def" + std::to_string(i);
    analyzer_->views[def] = {{{.Name = below}}, SimpleSelect(below, {{"a", "a"}})};
    tables.push_back({.Name = "t" + std::to_string(i), .View = true, .Columns = {"a"}, .Definition = def});
  }
  // The rule matches nothing in this catalog, so a hidden answer can come only from the depth
  // limit: t16 reaches t0 at depth 16, which is still judged, and t17 goes one past it.
  auto g = Make(tables, Policy{.Fields = "x.y"});
  EXPECT_FALSE(g->MasksColumn("t16", "a"));
  EXPECT_TRUE(g->MasksColumn("t17", "a"));
}

TEST_F(GuardTest, UnmatchedLines) {
  // Of the lines left out of the result, "users" finds its table, "ord*" and "*.email" have a star
  // in the table, and "users.e*" has one in the column of a table that exists.
  auto g = Make({{.Name = "users", .Columns = {"id", "email"}}},
                Policy{.Tables = "users\nord*\nmissing", .Fields = "users.nope\n*.email\nghost.id\nusers.e*"});
  EXPECT_EQ(g->Unmatched(), (std::vector<std::string>{"missing", "users.nope", "ghost.id"}));
}

}  // namespace
}  // namespace kuv::sqlguard
