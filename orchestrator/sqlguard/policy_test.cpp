/*
 * Exercises Policy from its JSON form to its verdicts on tables and columns. A policy arrives as
 * JSON, is checked by Validate, and then answers by table or column name. The cases fix how an
 * empty mode, an empty box and a malformed line are taken, which the verdict methods must handle
 * without Validate having run first. MatchPattern, the wildcard comparison, is tested directly at
 * the end.
 */
#include "sqlguard/policy.h"

#include <gtest/gtest.h>

#include "testing/result.h"

namespace kuv::sqlguard {
namespace {

TEST(PolicyTest, EmptyObjectIsTheEmptyPolicy) {
  auto p = PolicyFromJson(base::Json::parse("{}"));
  ASSERT_OK(p);
  EXPECT_FALSE(p->Active());
  EXPECT_OK(p->Validate());
  EXPECT_TRUE(p->AllowsTable("anything"));
  EXPECT_EQ(ToJson(Policy{}).dump(), "{}");
}

// The Tables value holds real CR and LF characters, while the raw literal below holds their JSON
// escapes. The empty FieldMode is left out of the output, and the other keys keep a fixed order.
TEST(PolicyTest, JsonRoundTripKeepsLineBreaksAndOrder) {
  Policy p{.TableMode = "denylist", .Tables = "secret_*\r\n audit \n", .FieldMode = "", .Fields = "users.email"};
  EXPECT_EQ(ToJson(p).dump(), R"({"table_mode":"denylist","tables":"secret_*\r\n audit \n","fields":"users.email"})");
  auto back = PolicyFromJson(ToJson(p));
  ASSERT_OK(back);
  EXPECT_EQ(back->Tables, p.Tables);
  EXPECT_EQ(back->Fields, p.Fields);
  // A number where a string belongs is an error, not converted to "3".
  EXPECT_FALSE(PolicyFromJson(base::Json::parse(R"({"tables":3})")).has_value());
}

TEST(PolicyTest, ValidateReportsTheFirstProblem) {
  struct Case {
    Policy p;
    std::string want;  // empty: valid
  };
  const std::string table_empty =
      "the Table rule is allowlist, so the Tables box cannot be empty. List the tables this tool may use, one per "
      "line. To let it use every table, set the Table rule to denylist instead.";
  const std::string field_empty =
      "the Field rule is allowlist, so the Fields box cannot be empty. List the fields this tool may show, one per "
      "line, each as table.field (for example users.email). To hide nothing, set the Field rule to denylist instead.";
  // Lines of nothing but blanks and line breaks count as an empty box, which allowlist refuses and
  // denylist accepts. Mode names are case-sensitive, so "Allowlist" fails, while a field line is
  // quoted back in lower case: "Users" is reported as "users". In "ok.x\n." the first line passes
  // and the second is reported; a lone dot lacks both halves, and the missing field is the one
  // named.
  const Case cases[] = {
      {{.TableMode = "allowlist", .Tables = "\n  \n\r\n"}, table_empty},
      {{.TableMode = "denylist", .Tables = "\n  \n"}, ""},
      {{.TableMode = "Allowlist", .Tables = "users"}, "the Table rule must be denylist or allowlist"},
      {{.FieldMode = "allowlist"}, field_empty},
      {{.FieldMode = "hide", .Fields = "users.email"}, "the Field rule must be denylist or allowlist"},
      {{.Fields = "Users"},
       "write \"users\" as table.field, for example users.users. To cover that field in every table, write *.users."},
      {{.Fields = "a.b.c"}, "\"a.b.c\" has too many dots. Write each line as table.field, for example users.email."},
      {{.Fields = ".email"},
       "\".email\" is missing the table name before the dot. Write each line as table.field, for example "
       "users.email."},
      {{.Fields = "users."},
       "\"users.\" is missing the field name after the dot. Write each line as table.field, for example "
       "users.email."},
      {{.Fields = "ok.x\n."},
       "\".\" is missing the field name after the dot. Write each line as table.field, for example users.email."},
      // A bad table rule is reported before a bad field line.
      {{.TableMode = "x", .Fields = "a.b.c"}, "the Table rule must be denylist or allowlist"},
  };
  for (const Case& c : cases) {
    auto r = c.p.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.p.Tables << c.p.Fields;
    } else {
      // An assertion, because error() is read next and exists only on a failed result.
      ASSERT_FALSE(r.has_value()) << c.want;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// Without a mode the box works as a denylist, and names match in either letter case. A mode with
// an empty box hides nothing, so such a policy is not active.
TEST(PolicyTest, TablesBoxDecidesTables) {
  Policy deny{.Tables = "secret_*"};
  EXPECT_FALSE(deny.AllowsTable("Secret_Keys"));
  EXPECT_TRUE(deny.AllowsTable("users"));
  Policy allow{.TableMode = "allowlist", .Tables = "users\norders"};
  EXPECT_TRUE(allow.AllowsTable("USERS"));
  EXPECT_FALSE(allow.AllowsTable("payments"));
  Policy empty_deny{.TableMode = "denylist"};
  EXPECT_TRUE(empty_deny.AllowsTable("payments"));
  EXPECT_FALSE(empty_deny.Active());
  EXPECT_TRUE(Policy{.Tables = "x"}.Active());
}

// A table that no line names stays fully visible: "users.email" leaves orders alone. "*.id" names
// every table, so orders.total is masked.
TEST(PolicyTest, FieldsUnderAllowlistRestrictOnlyTheTablesNamed) {
  Policy p{.FieldMode = "allowlist", .Fields = "users.email"};
  EXPECT_FALSE(p.MasksColumn("users", "email"));
  EXPECT_TRUE(p.MasksColumn("Users", "name"));
  EXPECT_FALSE(p.MasksColumn("orders", "total"));
  Policy ids{.FieldMode = "allowlist", .Fields = "*.id"};
  EXPECT_FALSE(ids.MasksColumn("orders", "ID"));
  EXPECT_TRUE(ids.MasksColumn("orders", "total"));
}

TEST(PolicyTest, FieldsUnderDenylistHideEverywhereTheyMatch) {
  Policy p{.FieldMode = "denylist", .Fields = "*.email"};
  EXPECT_TRUE(p.MasksColumn("users", "EMAIL"));
  EXPECT_TRUE(p.MasksColumn("staff", "email"));
  EXPECT_FALSE(p.MasksColumn("staff", "name"));
  // CouldHideColumn gets no table, so it answers for a column whose table is not known: some
  // table's "email" is hidden, hence true.
  EXPECT_TRUE(p.CouldHideColumn("EMAIL"));
  EXPECT_FALSE(p.CouldHideColumn("name"));
  EXPECT_TRUE(p.MasksAnyColumn("users", {"id", "email"}));
  EXPECT_FALSE(p.MasksAnyColumn("users", {}));
  // Letters beyond ASCII fold too.
  Policy accented{.Fields = "users.émail"};
  EXPECT_TRUE(accented.MasksColumn("USERS", "ÉMAIL"));
}

// A line without a dot names no field, so under allowlist what it meant to show is unknown. The
// answer leans towards hiding, even for a policy that Validate would reject.
TEST(PolicyTest, MalformedLineUnderAllowlistCouldHideAnything) {
  Policy p{.FieldMode = "allowlist", .Fields = "users"};
  EXPECT_TRUE(p.CouldHideColumn("whatever"));
  EXPECT_TRUE(p.Active());
  EXPECT_FALSE(p.Validate().has_value());
  // Outside allowlist, malformed lines are skipped.
  Policy deny{.Fields = "users\nusers.email"};
  EXPECT_FALSE(deny.CouldHideColumn("users"));
  EXPECT_TRUE(deny.MasksColumn("users", "email"));
}

TEST(PolicyTest, PatternMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // A star may span nothing, as in "abc", or several letters. The two ends of "a*a" cannot share
  // one letter, so "a" fails and "aa" matches. A dot is an ordinary character, and without a star
  // the whole name must match.
  const Case cases[] = {
      {"a*b*c", "abc", true},   {"a*b*c", "axxbyyc", true},   {"a*b*c", "abbc", true}, {"a*b*c", "acb", false},
      {"a*b*c", "ab", false},   {"a*a", "a", false},          {"a*a", "aa", true},     {"*", "", true},
      {"users", "user", false}, {"*_log", "audit_log", true}, {"x.y", "xzy", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace kuv::sqlguard
