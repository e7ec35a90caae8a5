#include "datasource/postgres/postgres.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace kuv::datasource::postgres {
namespace {

using namespace std::chrono_literals;

// The server of KUV_TEST_PG_DSN ("postgres://user@host:port/db?...").
Config ServerConfig(const std::string& dsn) {
  static const std::regex form(R"(postgres://([^@:]+)(?::([^@]*))?@([^:/]+):(\d+)/([^?]*))");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(dsn, m, form)) << dsn;
  Config c;
  c.Driver = "postgres";
  c.Username = m[1];
  c.Password = m[2];
  c.Host = m[3];
  c.Port = std::stoi(m[4]);
  c.Database = m[5];
  return c;
}

// A database of its own, with a quote and a blank in its name, dropped at the end.
class PostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Register(); }

  void Open(const std::string& dsn) {
    server_ = ServerConfig(dsn);
    auto admin = datasource::Open(server_);
    ASSERT_TRUE(admin) << admin.error().Message();
    admin_ = std::move(*admin);
    name_ = fmt::format("kuv ds's {}", std::random_device{}());
    ASSERT_TRUE(admin_->Exec(ctx_, "CREATE DATABASE \"" + name_ + "\"", {}));
    Config c = server_;
    c.Database = name_;
    auto conn = datasource::Open(c);
    ASSERT_TRUE(conn) << conn.error().Message();
    conn_ = std::move(*conn);
  }

  void TearDown() override {
    if (conn_) (void)conn_->Close();
    if (admin_) (void)admin_->Exec(ctx_, "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)", {});
  }

  void MustExec(const std::string& sql, const Args& args = {}) {
    auto r = conn_->Exec(ctx_, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  base::Context ctx_ = base::Context::Background();
  Config server_;
  std::string name_;
  std::unique_ptr<Conn> admin_, conn_;
};

TEST(PostgresTextTest, QuotesEveryValueWhole) {
  Config c{.Host = "db host", .Database = R"(it's\here)", .Username = "o'neil"};
  EXPECT_EQ(ConnectionText(c), R"(host='db host' port='5432' dbname='it\'s\\here' user='o\'neil')");
}

TEST_F(PostgresTest, ReadsWritesAndDescribes) {
  KUV_REQUIRE_SERVICE(dsn, "KUV_TEST_PG_DSN");
  Open(dsn);
  ASSERT_TRUE(conn_);
  ASSERT_TRUE(conn_->Ping(ctx_));
  MustExec("CREATE TABLE nums (n INT PRIMARY KEY, label TEXT, born DATE, seen TIMESTAMPTZ, at TIME, raw BYTEA)");
  MustExec("INSERT INTO nums (n) SELECT generate_series(1, 501)");
  MustExec(
      "UPDATE nums SET label = $1, born = '2024-03-09', seen = '2024-03-09 13:05:09.5+00', at = '13:05:09.5', "
      "raw = '\\x0102' WHERE n = 1",
      {"a\\b"});
  auto affected = conn_->Exec(ctx_, "UPDATE nums SET label = 'x' WHERE n > $1", {498});
  ASSERT_TRUE(affected);
  EXPECT_EQ(ToJson(*affected).dump(), R"({"row_count":0,"rows_affected":3})");

  auto all = conn_->Query(ctx_, "SELECT n FROM nums ORDER BY n", {}, 0);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->RowCount, 500);
  EXPECT_TRUE(all->Truncated);
  auto exact = conn_->Query(ctx_, "SELECT n FROM nums WHERE n <= $1", {500}, 500);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_FALSE(exact->Truncated);
  auto one =
      conn_->Query(ctx_, "SELECT n, label, born, seen, at, raw, 'it''s \\ fine' AS lit FROM nums WHERE n = $1", {1}, 5);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(ToJson(*one).dump(),
            R"({"columns":["n","label","born","seen","at","raw","lit"],"rows":[[1,"a\\b","2024-03-09",)"
            R"("2024-03-09T13:05:09.5Z","13:05:09.5","[binary, 2 bytes, not returned]","it's \\ fine"]],)"
            R"("row_count":1,"binary_columns":["raw"]})");

  auto two = conn_->Query(ctx_, "SELECT 1; SELECT 2", {}, 5);
  EXPECT_FALSE(two) << "a text of two statements is refused";

  MustExec("CREATE SCHEMA side");
  MustExec("CREATE TABLE side.nums (extra INT)");
  MustExec("CREATE VIEW big AS SELECT n FROM nums WHERE n > 250");
  MustExec("CREATE FUNCTION twice(x INT) RETURNS INT LANGUAGE sql AS 'SELECT x * 2'");
  MustExec("ALTER DATABASE \"" + name_ + "\" SET search_path = public, side");
  // The search path is read by new connections: a fresh Conn sees both schemas.
  Config c = server_;
  c.Database = name_;
  auto fresh = datasource::Open(c);
  ASSERT_TRUE(fresh);
  auto schema = (*fresh)->Schema(ctx_);
  ASSERT_TRUE(schema) << schema.error().Message();
  EXPECT_EQ(schema->Database, name_);
  ASSERT_EQ(schema->Tables.size(), 2u);
  EXPECT_EQ(schema->Tables[0].Name, "big");
  EXPECT_TRUE(schema->Tables[0].View);
  EXPECT_NE(schema->Tables[0].Definition.find("250"), std::string::npos);
  // One entry for the name in both schemas: the schema of whichever row came first, the columns of both.
  EXPECT_TRUE(schema->Tables[1].Namespace == "public" || schema->Tables[1].Namespace == "side");
  auto columns = schema->Tables[1].Columns;
  std::sort(columns.begin(), columns.end());
  EXPECT_EQ(columns, (std::vector<std::string>{"at", "born", "extra", "label", "n", "raw", "seen"}));
  bool found = false;
  for (const auto& r : schema->Routines) found |= r.Name == "twice" && r.Body == "SELECT x * 2";
  EXPECT_TRUE(found);
  (void)(*fresh)->Close();
}

TEST_F(PostgresTest, ReadsCannotWrite) {
  KUV_REQUIRE_SERVICE(dsn, "KUV_TEST_PG_DSN");
  Open(dsn);
  ASSERT_TRUE(conn_);
  MustExec("CREATE TABLE t (a INT)");
  MustExec("CREATE FUNCTION sneaky() RETURNS INT LANGUAGE sql AS 'INSERT INTO t VALUES (7); SELECT 1'");
  for (const char* sql : {"INSERT INTO t VALUES (1)", "SELECT sneaky()",
                          "WITH x AS (DELETE FROM t RETURNING a) "
                          "SELECT * FROM x",
                          "WITH x AS (INSERT INTO t VALUES (2) RETURNING a) SELECT * FROM x"}) {
    auto r = conn_->Query(ctx_, sql, {}, 10);
    ASSERT_FALSE(r) << sql;
    EXPECT_TRUE(r.error().Message().starts_with("run query: ")) << r.error().Message();
  }
  auto count = conn_->Query(ctx_, "SELECT COUNT(*) FROM t", {}, 1);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Rows[0][0], 0);
}

TEST_F(PostgresTest, OverrunningReadIsCancelledWithItsPlan) {
  KUV_REQUIRE_SERVICE(dsn, "KUV_TEST_PG_DSN");
  Open(dsn);
  ASSERT_TRUE(conn_);
  auto [ctx, cancel] = base::WithTimeout(ctx_, 1s);
  auto started = std::chrono::steady_clock::now();
  auto r = conn_->Query(ctx, "SELECT pg_sleep(30), 'marker-77' AS m", {}, 1);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(r);
  auto timeout = AsQueryTimeout(r.error());
  ASSERT_TRUE(timeout) << r.error().Message();
  EXPECT_TRUE(timeout->Plan.starts_with("Result  (cost=")) << timeout->Plan;
  auto left = conn_->Query(ctx_,
                           "SELECT COUNT(*) FROM pg_stat_activity WHERE query LIKE '%marker-77%' AND pid <> "
                           "pg_backend_pid() AND state = 'active'",
                           {}, 1);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(left->Rows[0][0], 0);
}

TEST(PostgresTLSTest, RefusesAnUnknownMode) {
  Register();
  auto d = Get("postgres");
  ASSERT_TRUE(d);
  Config c{.Driver = "postgres", .Host = "h", .Database = "d", .Username = "u"};
  c.TLS.Mode = "Require";
  auto pool = d->Connect(c);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().Message(), R"(unknown TLS mode "Require")");
}

TEST_F(PostgresTest, NoSecondAttemptWithoutTLS) {
  KUV_REQUIRE_SERVICE(dsn, "KUV_TEST_PG_DSN");
  Config c = ServerConfig(dsn);
  c.TLS.Mode = "require";
  auto conn = datasource::Open(c);
  ASSERT_TRUE(conn);
  // The test server speaks no TLS: the connection fails rather than going on in the clear.
  EXPECT_FALSE((*conn)->Ping(ctx_));
}

}  // namespace
}  // namespace kuv::datasource::postgres
