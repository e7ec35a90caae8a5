// A whole agent turn with a query tool on MariaDB: the scripted model calls
// the tool, the SQL guard of the MySQL dialect rewrites the hidden column,
// and the model is sent '[hidden]' where the value was.
#include <gtest/gtest.h>

#include "agent/scripted.h"
#include "agent/testkit.h"
#include "datasource/drivers/drivers.h"
#include "datasource/query/template.h"
#include "sqlguard/mysql/analyzer.h"
#include "store/sqldb/dsn.h"

namespace kuv::datasource::query {
namespace {

// Both registries are filled once, before the suite's first test, as the test reaches the driver
// and the dialect only by the text "mysql".
class QueryTurnTest : public agent::testkit::RuntimeTest {
 protected:
  static void SetUpTestSuite() {
    drivers::RegisterAll();
    sqlguard::mysql::Register();
  }
};

TEST_F(QueryTurnTest, TheModelReadsHiddenInPlaceOfAHiddenColumn) {
  KUV_TEST_DATABASE(shop);
  for (const char* sql : {"CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(20), ssn VARCHAR(11))",
                          "INSERT INTO customers VALUES (1, 'Ada', '123-45-6789'), (2, 'Bo', '987-65-4321')"}) {
    ASSERT_TRUE(shop.DB().Exec(ctx, std::string(sql))) << sql;
  }
  auto dsn = store::sqldb::ParseDsn(shop.Dsn());
  ASSERT_TRUE(dsn);
  // Build turns the settings into a tool made of a Config and a Schema, and Bind makes the handler
  // from that same Config. The loadout must file the handler under the schema's own name, as that
  // is the name the scripted model calls.
  QueryTemplate tmpl;
  tool::Input in;
  in.Alias = "shop";
  in.Variant = "mysql";
  // The port is passed on as parsed and the hidden column is named as table.column.
  in.Settings = base::Json{
      {"host", dsn->host},         {"port", dsn->port}, {"database", dsn->database},       {"username", dsn->user},
      {"password", dsn->password}, {"access", "read"},  {"policy.fields", "customers.ssn"}};
  auto tool = tmpl.Build(in);
  ASSERT_TRUE(tool) << tool.error().Message();
  auto handler = tmpl.Bind(tool->Config, tool->Schema.Name);
  ASSERT_TRUE(handler) << handler.error().Message();
  tool::Loadout loadout;
  loadout.Schemas = {tool->Schema};
  loadout.Handlers[tool->Schema.Name] = *handler;

  // The script holds two replies: the first calls the tool with SQL that asks for ssn openly, the
  // second ends the turn in words. That is why exactly two requests are expected below.
  provider->Add(agent::Calls({{"call_1", "query_shop", R"({"sql":"SELECT name, ssn FROM customers ORDER BY id"})"}}));
  provider->Add(agent::Says({"Ada and Bo."}));
  auto runner = MakeRunner();
  const int64_t session = MakeSession();
  auto log = std::make_shared<agent::testkit::FrameLog>();
  chat::Stream out(log, chat::Show{});
  ASSERT_TRUE(runner->Run(ctx, out, NewTurn(session, "Who are our customers?", loadout)));

  auto done = log->OfType("tool");
  ASSERT_EQ(done.size(), 1u);
  const base::Json& frame = *done[0].Message;
  EXPECT_EQ(frame["status"], "completed") << frame.dump();
  EXPECT_EQ(frame["output"]["rows"], base::Json::parse(R"([["Ada","[hidden]"],["Bo","[hidden]"]])")) << frame.dump();
  // The frame checked above is what the chat shows; the last message of the second request is what
  // the model reads. The two are checked apart, since a value hidden in one could still appear in
  // the other.
  auto requests = provider->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& seen = requests[1].Messages.back().Content;
  EXPECT_NE(seen.find("[hidden]"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("123-45-6789"), std::string::npos) << seen;
}

}  // namespace
}  // namespace kuv::datasource::query
