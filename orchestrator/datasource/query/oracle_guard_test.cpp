// A query tool on an Oracle database under a policy: the policy is saved,
// and a call answers with the driver's own error, since this build holds no
// Oracle client.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "datasource/drivers/drivers.h"
#include "datasource/oracle/oracle.h"
#include "datasource/query/template.h"
#include "sqlguard/oracle/analyzer.h"

namespace kuv::datasource::query {
namespace {

TEST(OracleQueryTool, SavesAPolicyAndAnswersWithTheDriversError) {
  drivers::RegisterAll();
  sqlguard::oracle::Register();
  base::Json doc{{"driver", "oracle"},
                 {"host", "db.example"},
                 {"database", "ORCL"},
                 {"access", "read"},
                 {"policy", {{"field_mode", "denylist"}, {"fields", "emp.secret"}}}};
  auto settings = ParseConfig(doc.dump());
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_TRUE(settings->Policy.Active());

  base::FakeClock clock{base::Time{} + std::chrono::hours(1000)};
  GuardCache guards{clock};
  QueryTemplate query{nullptr, &guards};
  auto h = query.Bind(doc.dump(), "query_hr");
  ASSERT_TRUE(h) << h.error().Message();
  base::Context ctx = base::Context::Background();
  tool::Call call{.WorkspaceID = 7,
                  .UserID = 3,
                  .Name = "query_hr",
                  .Args = base::Json{{"sql", "SELECT ename, secret FROM emp"}}.dump()};
  auto r = (*h)(ctx, call);
  ASSERT_TRUE(r) << r.error().Message();
  base::Json body = base::Json::parse(r->Content);
  EXPECT_FALSE(body.value("success", true));
  EXPECT_NE(body.value("error", "").find(oracle::ErrNoClient.Message()), std::string::npos) << body.dump();
}

}  // namespace
}  // namespace kuv::datasource::query
