#include "datasource/sqlserver/sqlserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/sockets.h"

// No SQL Server runs here: these tests hold what can be checked without one.
namespace kuv::datasource::sqlserver {
namespace {

class SQLServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sqlserver::Register(); }
};

TEST_F(SQLServerTest, FormAndRights) {
  auto d = Get("sqlserver");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Label(), "Microsoft SQL Server");
  EXPECT_EQ(d->Fields()[1].Default, "1433");
  auto caps = d->Capabilities();
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_EQ(caps[0].Verbs, (std::vector<std::string>{"EXEC", "EXECUTE"}));
  EXPECT_EQ(caps[1].Objects, (std::vector<std::string>{"PROCEDURE", "PROC", "FUNCTION"}));
  EXPECT_EQ(caps[2].Objects, std::vector<std::string>{"TRIGGER"});
}

TEST_F(SQLServerTest, ConnectionTextKeepsEachValueWhole) {
  Config c{.Host = "db;Server=evil", .Database = "sales}x", .Username = "sa", .Password = "secret"};
  auto text = sqlserver::ConnectionText(c);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "Driver=FreeTDS;Server={db;Server=evil};Port=1433;Database={sales}}x};UID={sa};TDS_Version=7.4;"
            "ClientCharset=UTF-8;APP={Varnel KUV};Encryption=off;");
  EXPECT_EQ(text->find("secret"), std::string::npos);
  c.TLS.Mode = "require";
  EXPECT_NE(sqlserver::ConnectionText(c)->find("Encryption=require;"), std::string::npos);
  c.TLS.Mode = "Verify";
  auto bad = sqlserver::ConnectionText(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(unknown TLS mode "Verify")");
}

TEST_F(SQLServerTest, ArgumentsTravelBesideTheStatement) {
  EXPECT_EQ(sqlserver::Batch("SELECT 1", {}), "SELECT 1");
  EXPECT_EQ(sqlserver::Batch("SELECT name FROM t WHERE id = @p1 AND note = @p2 OR x = 'it''s'", {7, "o'hara"}),
            "EXEC sp_executesql N'SELECT name FROM t WHERE id = @p1 AND note = @p2 OR x = ''it''''s''', "
            "N'@p1 bigint, @p2 nvarchar(max)', ?, ?");
}

TEST_F(SQLServerTest, AReadRunsInATransactionThatIsRolledBack) {
  const std::string begin = "SET XACT_ABORT ON; BEGIN TRANSACTION";
  const std::string end = "IF @@TRANCOUNT > 0 ROLLBACK; SET XACT_ABORT OFF";
  EXPECT_EQ(sqlserver::ReadSteps("SELECT a FROM t", {}), (std::vector<std::string>{begin, "SELECT a FROM t", end}));
  EXPECT_EQ(
      sqlserver::ReadSteps("WITH c AS (SELECT 1 AS a) SELECT a FROM c WHERE a = @p1", {1}),
      (std::vector<std::string>{
          begin, "EXEC sp_executesql N'WITH c AS (SELECT 1 AS a) SELECT a FROM c WHERE a = @p1', N'@p1 bigint', ?",
          end}));
  // A procedure call keeps its own path.
  EXPECT_EQ(sqlserver::ReadSteps(" /* why */ exec dbo.p 1", {}), std::vector<std::string>{" /* why */ exec dbo.p 1"});
  EXPECT_EQ(sqlserver::ReadSteps("EXECUTE p @p1", {2}),
            std::vector<std::string>{"EXEC sp_executesql N'EXECUTE p @p1', N'@p1 bigint', ?"});
}

TEST_F(SQLServerTest, AServerThatIsNotThereFailsAtFirstUse) {
  int port = kuv::testing::FreePort();
  Config c{.Driver = "sqlserver", .Host = "127.0.0.1", .Port = port, .Database = "d", .Username = "u"};
  auto conn = Open(c);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto ping = (*conn)->Ping(base::Context::Background());
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Message().starts_with("mssql: ")) << ping.error().Message();
}

}  // namespace
}  // namespace kuv::datasource::sqlserver
