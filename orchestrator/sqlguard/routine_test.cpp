#include <gtest/gtest.h>

#include "sqlguard/guard.h"
#include "sqlguard/scripted_analyzer_test.h"

namespace kuv::sqlguard {
namespace {

class RoutineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    analyzer_ = std::make_shared<ScriptedAnalyzer>();
    Register("routine-test", analyzer_);
    analyzer_->bodies["report body"] = {.Reads = {{.Name = "orders"}}, .Calls = {"totals", "now"}};
    analyzer_->bodies["totals body"] = {.Reads = {{.Name = "salaries"}}};
    analyzer_->bodies["a body"] = {.Calls = {"b"}};
    analyzer_->bodies["b body"] = {.Calls = {"A"}};
    analyzer_->bodies["f body"] = {.Calls = {"F"}};
    analyzer_->bodies["leaky body"] = {.Reads = {{.Name = "users"}}};
    analyzer_->bodies["twice body"] = {.Calls = {"leaf", "leaf"}};
    analyzer_->bodies["leaf body"] = {.Reads = {{.Name = "orders"}}};
    analyzer_->breaks_policy["leaky body"] =
        "returns the hidden field \"email\". A value inside a routine that "
        "already exists cannot be hidden, so it cannot be run";
  }
  std::shared_ptr<const Guard> Make(bool may_call) {
    auto c = NewCatalog("routine-test", "shop",
                        {{.Name = "orders", .Columns = {"id"}},
                         {.Name = "salaries", .Columns = {"amount"}},
                         {.Name = "users", .Columns = {"id", "email", "ssn"}}});
    c->WithQualifiedRoutines({{.Name = "report", .Body = "report body"},
                              {.Name = "totals", .Body = "totals body"},
                              {.Name = "a", .Body = "a body"},
                              {.Name = "b", .Body = "b body"},
                              {.Name = "f", .Body = "f body"},
                              {.Name = "leaky", .Body = "leaky body"},
                              {.Name = "twice", .Body = "twice body"},
                              {.Name = "leaf", .Body = "leaf body"},
                              {.Name = "empty", .Body = "  "},
                              {.Name = "odd", .Body = "not readable"}});
    std::vector<Option> options;
    if (may_call) options.push_back(MayCallRoutines());
    auto g = Guard::New("routine-test", c, Policy{.Tables = "salaries", .Fields = "users.email\nusers.ssn"}, options);
    EXPECT_TRUE(g.has_value());
    return *g;
  }
  std::shared_ptr<ScriptedAnalyzer> analyzer_;
};

TEST_F(RoutineTest, CallRefusals) {
  auto g = Make(true);
  struct Case {
    const char* name;
    const char* want;  // empty: allowed
  };
  const Case cases[] = {
      {"report",
       "You cannot run \"report\": it calls \"totals\", which reads \"salaries\", which you do not have access to."},
      {"other.thing", "You cannot run \"other.thing\": it is not a routine available here."},
      {"empty",
       "You cannot run \"empty\": it has no body available to read, and only routines with a readable SQL body are "
       "permitted."},
      {"odd",
       "You cannot run \"odd\": it has a body that could not be read, and only routines with a readable SQL body are "
       "permitted."},
      {"A", "\"A\" calls \"b\" calls \"a\". Recursive routines are not permitted."},
      {"F", "\"f\" calls itself. Recursive routines are not permitted."},
      {"leaky",
       "You cannot run \"leaky\": it returns the hidden field \"email\". A value inside a routine that already exists "
       "cannot be hidden, so it cannot be run."},
      {"twice", ""},
  };
  for (const Case& c : cases) {
    Permission p = g->CallAllowed(c.name);
    EXPECT_EQ(p.Allowed, std::string(c.want).empty()) << c.name;
    EXPECT_EQ(p.Reason, c.want) << c.name;
  }
  EXPECT_FALSE(g->IsRoutine("now"));
  EXPECT_TRUE(g->IsRoutine("x.now"));
}

TEST_F(RoutineTest, CallsNeedThePermission) {
  auto g = Make(false);
  EXPECT_EQ(g->CallAllowed("nowhere").Reason,
            "You are not permitted to run stored routines, so \"nowhere\" cannot be run.");
}

TEST_F(RoutineTest, CreatingRoutines) {
  auto g = Make(true);
  EXPECT_EQ(g->BodyAllowed("mine", "create", {.Reads = {{.Name = "users"}}}).Reason,
            "\"mine\" reads the hidden fields users.email and users.ssn. A value inside a routine cannot be hidden, so "
            "you cannot create one that reads them.");
  EXPECT_EQ(
      g->BodyAllowed("mine", "create", {.Calls = {"report"}}).Reason,
      "\"mine\" calls \"report\". You cannot run \"report\": it calls \"totals\", which reads \"salaries\", which "
      "you do not have access to.");
  EXPECT_EQ(g->BodyAllowed("mine", "create", {.Reads = {{.Name = "salaries"}}}).Reason,
            "\"mine\" reads \"salaries\", which you do not have access to.");
  EXPECT_EQ(g->BodyAllowed("mine", "create", {.Reads = {{.Name = "ghost"}}}).Reason,
            "What \"mine\" reads cannot be established, so you cannot create it.");
  EXPECT_TRUE(g->BodyAllowed("mine", "create", {.Reads = {{.Name = "orders"}}, .Calls = {"leaf", "now"}}).Allowed);
  auto no_calls = Make(false);
  EXPECT_FALSE(no_calls->BodyAllowed("mine", "create", {.Calls = {"leaf"}}).Allowed);
}

}  // namespace
}  // namespace kuv::sqlguard
