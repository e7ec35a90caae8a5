/*
 * Runs the "mysql" driver against a live server through the generic datasource calls: Open, then
 * Query, Exec and Schema, then Close. The fixture registers the driver once and turns a test
 * database's DSN into a Config for a direct connection. Tests of TLS, SSH or a carried route then
 * change just that part of the Config. The lexing test goes to libmariadb directly, because it has
 * to choose the session's modes itself. Tests that look for statements in the server's process
 * list filter on their own database, since other tests may share the server.
 */
#include "datasource/mysql/mysql.h"

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "store/sqldb/dsn.h"
#include "testing/eventually.h"
#include "testing/mysql.h"
#include "testing/peer.h"
#include "testing/sshd.h"

namespace kuv::datasource::mysql {
namespace {

using namespace std::chrono_literals;

// The loopback ports this process listens on.
std::set<std::string> OurListeners() {
  std::set<std::string> out;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // The first line holds column headings.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // 0A is the kernel's code for a listening socket. Established connections are left out, as
    // they come and go without a listener having leaked.
    if (state != "0A") continue;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // A descriptor can vanish between the listing and this read. With the error_code overload
      // that yields an empty path, which matches no inode, instead of an exception.
      if (std::filesystem::read_symlink(fd.path(), ec).string() == "socket:[" + inode + "]") out.insert(local);
    }
  }
  return out;
}

class MySQLTest : public ::testing::Test {
 protected:
  // The tests name the driver by the string "mysql", so it has to be registered before the first
  // of them runs.
  static void SetUpTestSuite() { mysql::Register(); }

  static Config ConfigFor(const std::string& dsn_text) {
    auto dsn = store::sqldb::ParseDsn(dsn_text);
    EXPECT_TRUE(dsn) << dsn.error().Message();
    // TLS, SSH and Reach keep their defaults, which means a direct connection; a test that needs
    // one of them sets it on the returned copy.
    Config c;
    c.Driver = "mysql";
    c.Host = dsn->host;
    c.Port = static_cast<int>(dsn->port);
    c.Database = dsn->database;
    c.Username = dsn->user;
    c.Password = dsn->password;
    return c;
  }

  // ASSERT macros work only in functions returning void, so a failure is recorded with EXPECT and
  // comes back as null. Callers must check the pointer before using it.
  static std::unique_ptr<Conn> MustOpen(const Config& c) {
    auto conn = Open(c);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? std::move(*conn) : nullptr;
  }

  // A failed ASSERT here leaves only this helper: the test is marked failed, yet its next line
  // still runs.
  static void MustExec(Conn& conn, const std::string& sql, const Args& args = {}) {
    auto r = conn.Exec(base::Context::Background(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
};

TEST_F(MySQLTest, FormAndSecrets) {
  EXPECT_EQ(SecretFieldKeys("mysql"), std::vector<std::string>{"password"});
  EXPECT_TRUE(SecretFieldKeys("nosuch").empty());
  auto d = Get("mysql");
  ASSERT_TRUE(d);
  // The index ties this check to the order of the form: the port is the second field, and its
  // default is text, not a number.
  EXPECT_EQ(d->Fields()[1].Default, "3306");
  EXPECT_TRUE(HasEndpoint(*d));
}

TEST_F(MySQLTest, TLSRegistrationNames) {
  EXPECT_EQ(*mysql::RegisterTLS(TLS{}), "");
  EXPECT_EQ(*mysql::RegisterTLS(TLS{.Mode = "disable"}), "");
  EXPECT_EQ(*mysql::RegisterTLS(TLS{.Mode = "require"}), "skip-verify");
  EXPECT_EQ(*mysql::RegisterTLS(TLS{.Mode = "verify"}), "true");
  // Anything beyond the bare mode leads to a digest name of 4 + 16 = 20 characters. Changing the
  // server name must change the digest, or two different blocks would share settings; repeating
  // the block must give the same name.
  auto a = mysql::RegisterTLS(TLS{.Mode = "verify", .ServerName = "db.internal"});
  auto b = mysql::RegisterTLS(TLS{.Mode = "verify", .ServerName = "db2.internal"});
  auto again = mysql::RegisterTLS(TLS{.Mode = "verify", .ServerName = "db.internal"});
  ASSERT_TRUE(a && b && again);
  EXPECT_TRUE(a->starts_with("kuv-") && a->size() == 20) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, *again);
  EXPECT_TRUE(mysql::RegisterTLS(TLS{.Mode = "require", .CACert = "not pem"})) << "require does not use the CA";
  // Modes are matched case-sensitively, and the error quotes the mode as it was given.
  auto capital = mysql::RegisterTLS(TLS{.Mode = "Verify"});
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().Message(), R"(unknown datasource.TLS mode "Verify")");
}

TEST_F(MySQLTest, ReadsWritesAndDescribes) {
  KUV_TEST_DATABASE(tdb);
  auto conn = MustOpen(ConfigFor(tdb.Dsn()));
  ASSERT_TRUE(conn);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(conn->Ping(ctx));
  MustExec(*conn,
           "CREATE TABLE nums (n INT PRIMARY KEY, label VARCHAR(20), born DATE, seen DATETIME(3), raw VARBINARY(8))");
  MustExec(*conn, "CREATE TABLE notes (id INT AUTO_INCREMENT PRIMARY KEY, body TEXT)");
  MustExec(*conn, "CREATE TABLE plain (a INT)");
  // The mixed-case name and the 250 are both looked for in the schema check at the end.
  MustExec(*conn, "CREATE VIEW Big_Nums AS SELECT n FROM nums WHERE n > 250");
  MustExec(*conn,
           "INSERT INTO nums (n) WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 501) "
           "SELECT n FROM s");
  // Only row 1 gets values. Row 2 stays null in every column but n, so the two-row read below
  // shows both the converted and the null form of each type.
  MustExec(*conn, "UPDATE nums SET label = ?, born = '2024-03-09', seen = '2024-03-09 13:05:09.5', raw = ? WHERE n = 1",
           {"first", "\x01\x02"});

  // The row cap: 500 by default, exactly 500 is not truncated, 501 is.
  auto all = conn->Query(ctx, "SELECT n FROM nums ORDER BY n", {}, 0);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->RowCount, 500);
  EXPECT_TRUE(all->Truncated);
  // Exactly 500 rows match, so Truncated must mean that a further row existed, not merely that the
  // cap was reached.
  auto five_hundred = conn->Query(ctx, "SELECT n FROM nums WHERE n <= ? ORDER BY n", {500}, -1);
  ASSERT_TRUE(five_hundred) << five_hundred.error().Message();
  EXPECT_EQ(five_hundred->RowCount, 500);
  EXPECT_FALSE(five_hundred->Truncated);
  // The connection that stopped reading early serves the next call.
  auto capped = conn->Query(ctx, "SELECT n, label, born, seen, raw FROM nums WHERE n <= ? ORDER BY n", {3}, 2);
  ASSERT_TRUE(capped) << capped.error().Message();
  EXPECT_TRUE(capped->Truncated);
  // Three rows match and two are returned. The DATETIME turns into a UTC-style timestamp with its
  // trailing zeros dropped (.500 becomes .5). The binary value is replaced by a note of its length
  // and its column is listed, while a null in that column stays null.
  EXPECT_EQ(ToJson(*capped).dump(),
            R"({"columns":["n","label","born","seen","raw"],"rows":[[1,"first","2024-03-09","2024-03-09T13:05:09.5Z",)"
            R"("[binary, 2 bytes, not returned]"],[2,null,null,null,null]],"row_count":2,"truncated":true,)"
            R"("binary_columns":["raw"]})");

  // Writes report what the server reports.
  auto inserted = conn->Exec(ctx, "INSERT INTO notes (body) VALUES (?)", {"hello"});
  ASSERT_TRUE(inserted);
  EXPECT_EQ(ToJson(*inserted).dump(), R"({"row_count":0,"rows_affected":1,"insert_id":1})");
  // The table has no AUTO_INCREMENT column, so the insert id must be absent rather than 0.
  auto no_id = conn->Exec(ctx, "INSERT INTO plain VALUES (1)", {});
  ASSERT_TRUE(no_id);
  EXPECT_FALSE(no_id->InsertID);
  auto none = conn->Exec(ctx, "UPDATE plain SET a = 2 WHERE a = 99", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Affected, 0);
  // The text is rejected as a whole, so the DROP does not run either: "plain" is still one of the
  // four tables counted below.
  auto two = conn->Exec(ctx, "UPDATE plain SET a = 3; DROP TABLE plain", {});
  EXPECT_FALSE(two) << "two statements in one text are refused by the server";

  // A procedure with two result sets: the first is returned, the second noted.
  MustExec(*conn, "CREATE PROCEDURE two_sets(IN x INT) BEGIN SELECT x AS first; SELECT 2 AS second; END");
  for (const Args& args : {Args{}, Args{5}}) {
    auto sets = conn->Query(ctx, args.empty() ? "CALL two_sets(5)" : "CALL two_sets(?)", args, 10);
    ASSERT_TRUE(sets) << sets.error().Message();
    EXPECT_EQ(ToJson(*sets).dump(), R"({"columns":["first"],"rows":[[5]],"row_count":1,"more_results":true})");
  }
  // Runs on the connection that just served the procedure calls, so a leftover result set or a
  // stale flag would show here.
  auto one_set = conn->Query(ctx, "SELECT 1 AS only", {}, 10);
  ASSERT_TRUE(one_set);
  EXPECT_FALSE(one_set->MoreResults);

  auto schema = conn->Schema(ctx);
  ASSERT_TRUE(schema) << schema.error().Message();
  EXPECT_EQ(schema->Database, tdb.Name());
  ASSERT_EQ(schema->Tables.size(), 4u);
  const TableSchema& view = schema->Tables[0];
  EXPECT_EQ(view.Name, "Big_Nums");
  EXPECT_TRUE(view.View);
  EXPECT_NE(view.Definition.find("250"), std::string::npos) << view.Definition;
  EXPECT_EQ(schema->Tables[1].Name, "notes");
  // Columns come in the order they were declared, not sorted by name.
  EXPECT_EQ(schema->Tables[2].Columns, (std::vector<std::string>{"n", "label", "born", "seen", "raw"}));
  EXPECT_TRUE(conn->Close());
}

TEST_F(MySQLTest, ReadsCannotWrite) {
  KUV_TEST_DATABASE(tdb);
  auto conn = MustOpen(ConfigFor(tdb.Dsn()));
  ASSERT_TRUE(conn);
  auto ctx = base::Context::Background();
  MustExec(*conn, "CREATE TABLE t (a INT)");
  // By its text, "SELECT sneaky()" is a plain read; the write appears only while the function
  // runs. Checking the first keyword would not stop it.
  MustExec(*conn,
           "CREATE FUNCTION sneaky() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (7); RETURN 1; END");
  for (const char* sql :
       {"INSERT INTO t VALUES (1)", "SELECT sneaky()", "WITH x AS (SELECT 1) UPDATE t SET a = 2", "DELETE FROM t"}) {
    auto r = conn->Query(ctx, sql, {}, 10);
    EXPECT_FALSE(r) << sql;
    if (!r) {
      EXPECT_TRUE(r.error().Message().starts_with("run query: ")) << r.error().Message();
    }
  }
  // An error alone does not prove that nothing was written, so the table is counted too: neither
  // the 1 nor the function's 7 may be there.
  auto count = conn->Query(ctx, "SELECT COUNT(*) FROM t", {}, 1);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Rows[0][0], 0);
}

TEST_F(MySQLTest, NeverSendsLocalFiles) {
  KUV_TEST_DATABASE(tdb);
  auto conn = MustOpen(ConfigFor(tdb.Dsn()));
  ASSERT_TRUE(conn);
  auto ctx = base::Context::Background();
  MustExec(*conn, "CREATE TABLE stolen (line TEXT)");
  // Sent through Exec, which may write, so a refusal cannot be put down to the read-only rule for
  // queries. The message must name local infile for the same reason.
  auto r = conn->Exec(ctx, "LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE stolen", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("local infile"), std::string::npos) << r.error().Message();
  auto count = conn->Query(ctx, "SELECT COUNT(*) FROM stolen", {}, 1);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Rows[0][0], 0);
}

// A server whose modes make double quotes name columns (or make backslashes
// plain) would read statements otherwise than the guard: every session
// drops those modes, whatever else the server set.
TEST_F(MySQLTest, SessionsLexAsTheGuardDoes) {
  KUV_TEST_DATABASE(tdb);
  auto dsn = store::sqldb::ParseDsn(tdb.Dsn());
  ASSERT_TRUE(dsn);
  MYSQL* m = mysql_init(nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(mysql_real_connect(m, dsn->host.c_str(), dsn->user.c_str(), dsn->password.c_str(), dsn->database.c_str(),
                               static_cast<unsigned int>(dsn->port), nullptr, 0),
            nullptr)
      << mysql_error(m);
  // Returns the first column of the first row, an empty string when there is none, or "error: "
  // and the reason. Comparing with "" therefore checks that a SET succeeded. The row's memory
  // belongs to the result, so the value is copied before the result is freed.
  auto one = [&](const std::string& sql) {
    std::string out;
    if (mysql_query(m, sql.c_str()) != 0) return "error: " + std::string(mysql_error(m));
    MYSQL_RES* res = mysql_store_result(m);
    if (res != nullptr) {
      MYSQL_ROW row = mysql_fetch_row(res);
      if (row != nullptr && row[0] != nullptr) out = row[0];
      mysql_free_result(res);
    }
    return out;
  };
  // Names such as ANSI and ORACLE are combinations that the server expands to include ANSI_QUOTES.
  // Dropping ANSI_QUOTES alone would not do, as assigning a list that still holds the combination
  // brings it back.
  for (const char* mode : {"ANSI", "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES,STRICT_ALL_TABLES", "ORACLE", "MSSQL,DB2",
                           "POSTGRESQL,NO_BACKSLASH_ESCAPES", ""}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(one(std::string("SET SESSION sql_mode = '") + mode + "'"), "");
    ASSERT_EQ(one(mysql::kSessionModeStatement), "");
    const std::string now = one("SELECT @@SESSION.sql_mode");
    EXPECT_EQ(now.find("ANSI_QUOTES"), std::string::npos) << now;
    EXPECT_EQ(now.find("NO_BACKSLASH_ESCAPES"), std::string::npos) << now;
    // Under ANSI_QUOTES this would fail as an unknown column; under NO_BACKSLASH_ESCAPES it would
    // return four characters, backslash included, instead of three with a tab.
    EXPECT_EQ(one(R"(SELECT "a\tb")"), "a\tb");  // a string, with its escape read
  }
  // Modes that do not change lexing stay.
  ASSERT_EQ(one("SET SESSION sql_mode = 'STRICT_ALL_TABLES,ANSI_QUOTES'"), "");
  ASSERT_EQ(one(mysql::kSessionModeStatement), "");
  EXPECT_EQ(one("SELECT @@SESSION.sql_mode"), "STRICT_ALL_TABLES");
  mysql_close(m);
}

TEST_F(MySQLTest, OverrunningReadIsKilledWithItsPlan) {
  KUV_TEST_DATABASE(tdb);
  auto conn = MustOpen(ConfigFor(tdb.Dsn()));
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  auto started = std::chrono::steady_clock::now();
  auto r = conn->Query(ctx, "SELECT SLEEP(30) AS slept", {}, 1);
  cancel();
  // Ten seconds leaves a slow machine time for the kill and the plan, yet stays well under the 30
  // the statement would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(r);
  auto timeout = AsQueryTimeout(r.error());
  ASSERT_TRUE(timeout) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "the query timed out and was cancelled");
  EXPECT_TRUE(timeout->Plan.starts_with("id | select_type | table")) << timeout->Plan;
  // Nothing of ours still sleeps on the server (other tests' databases may
  // hold sleepers of their own; a killed query takes a moment to go).
  auto bg = base::Context::Background();
  // The pattern is anchored at the start, so this query, which begins with SELECT COUNT, does not
  // count itself. A failed poll is treated as "not yet".
  EXPECT_TRUE(testing::Eventually([&] {
    auto left = conn->Query(bg,
                            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(30)%' "
                            "AND DB = DATABASE()",
                            {}, 1);
    return left && left->Rows[0][0] == 0;
  }));
}

// A failure the client library reports names its cause: rows cut off while
// they stream in (the fetch leaves its error on the connection), and a
// routine's later statement that fails after its first result set.
TEST_F(MySQLTest, FailuresCarryTheServersReason) {
  KUV_TEST_DATABASE(tdb);
  auto conn = MustOpen(ConfigFor(tdb.Dsn()));
  // The first connection is busy streaming when it has to be killed, so the KILL comes from a
  // second one.
  auto other = MustOpen(ConfigFor(tdb.Dsn()));
  ASSERT_TRUE(conn && other);
  // An error number, a five-character SQLSTATE and a text. The number may not start with 0, so
  // "Error 0", which reports no cause, does not match.
  const std::regex reason(R"(Error [1-9][0-9]* \([0-9A-Z]{5}\): .+)");
  auto bg = base::Context::Background();

  // Wide rows, slowly: the statement is still streaming when it is killed.
  std::thread killer([&] {
    std::string id;
    testing::Eventually([&] {
      auto found =
          other->Query(bg,
                       "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT REPEAT(%cut_off%' "
                       "AND DB = DATABASE()",
                       {}, 1);
      if (!found || found->Rows.empty()) return false;
      id = found->Rows[0][0].dump();
      return true;
    });
    // At 5 ms a row, 300 ms is about 60 rows or 240 KB, so rows are already on their way. The kill
    // then breaks the fetch, which reports "read rows: ", and not the start of the statement.
    std::this_thread::sleep_for(300ms);
    if (!id.empty()) MustExec(*other, "KILL CONNECTION " + id);
  });
  // The limit equals the 2000 rows of the sequence table, so the cap does not end the read early;
  // uncut, it would take about 10 seconds.
  auto cut = conn->Query(bg, "SELECT REPEAT('x', 4000) AS cut_off, SLEEP(?) FROM seq_1_to_2000", {0.005}, 2000);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a joinable
  // thread ends the process.
  killer.join();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Message().starts_with("read rows: ")) << cut.error().Message();
  EXPECT_TRUE(std::regex_search(cut.error().Message(), reason)) << cut.error().Message();

  // The first result set arrives intact before the SIGNAL, so the error is seen only by a caller
  // that reads on past that set.
  MustExec(*conn,
           "CREATE PROCEDURE half_done(IN v INT) BEGIN SELECT v AS first; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
           "'the second step failed'; END");
  // Over the text protocol and as a prepared statement.
  const std::pair<std::string, Args> calls[] = {{"CALL half_done(1)", {}}, {"CALL half_done(?)", {1}}};
  for (const auto& [sql, args] : calls) {
    auto read = conn->Query(bg, sql, args, 10);
    ASSERT_FALSE(read) << sql;
    EXPECT_NE(read.error().Message().find("Error 1644 (45000): the second step failed"), std::string::npos)
        << read.error().Message();
    auto written = conn->Exec(bg, sql, args);
    ASSERT_FALSE(written) << sql;
    EXPECT_NE(written.error().Message().find("Error 1644 (45000): the second step failed"), std::string::npos)
        << written.error().Message();
  }
}

TEST_F(MySQLTest, RefusedPlanIsText) {
  KUV_TEST_DATABASE(tdb);
  auto conn = MustOpen(ConfigFor(tdb.Dsn()));
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  // The missing table makes the statement fail before any sleeping. An ordinary error must not be
  // reported as a timeout just because the context has a deadline.
  auto r = conn->Query(ctx, "SELECT SLEEP(30) UNION SELECT * FROM no_such_table_here", {}, 1);
  cancel();
  ASSERT_FALSE(r);
  // The server refuses the statement at once, before the limit.
  EXPECT_FALSE(AsQueryTimeout(r.error()));
}

TEST_F(MySQLTest, ThroughACarriedRoute) {
  KUV_TEST_DATABASE(tdb);
  Config c = ConfigFor(tdb.Dsn());
  int port = c.Port;
  // Dial captures this counter and the port by reference, so both are declared before the
  // connection and outlive it.
  std::atomic<int> dials{0};
  // The person's computer, played by a plain dial to the server.
  c.Reach = Reach{.Dial = [&](const base::Context&, const std::string& host, int p) -> Dialed {
                    ++dials;
                    // The made-up host name has to arrive here as written: the dialing side
                    // resolves it, not this process.
                    if (host != "db.office.lan" || p != port) return base::Fail("no such host on this network");
                    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_port = htons(static_cast<uint16_t>(port));
                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                      ::close(fd);
                      return base::Fail("refused");
                    }
                    // On success the descriptor passes to the caller; only a failed connect is
                    // closed here.
                    return fd;
                  },
                  .Describe = "the chat application",
                  .Via = "1/2/laptop"};
  c.Host = "db.office.lan";
  c.SSH = SSHConfig{.Host = "   "};  // a blank bastion is no tunnel
  auto conn = Open(c);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto r = (*conn)->Query(base::Context::Background(), "SELECT DATABASE()", {}, 1);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Rows[0][0], tdb.Name());
  EXPECT_GE(dials, 2) << "the probe, then the pool's connection";
  EXPECT_TRUE((*conn)->Close());
}

TEST_F(MySQLTest, ThroughAnSSHBastion) {
  KUV_TEST_DATABASE(tdb);
  testing::SSHDTestServer sshd;
  if (!sshd.Start()) KUV_PEER_MISSING() << sshd.Why();
  Config c = ConfigFor(tdb.Dsn());
  c.SSH = sshd.Config();
  auto conn = Open(c);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto ctx = base::Context::Background();
  // Several connections of the pool through the one SSH client at once.
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      // The sleep makes the three queries overlap, so one connection serving them in turn is
      // unlikely. Failures just leave the count short, to be checked after the join.
      auto r = (*conn)->Query(ctx, "SELECT DATABASE(), SLEEP(0.2)", {}, 1);
      if (r && r->Rows[0][0] == tdb.Name()) ++ok;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(ok, 3);
  EXPECT_TRUE((*conn)->Close());

  // Only the host key differs from the settings that just worked, so the refusal can come from
  // nothing else.
  SSHConfig wrong = *c.SSH;
  wrong.HostKey = sshd.OtherHostKey();
  c.SSH = wrong;
  auto refused = Open(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "connect to the SSH host: the SSH host key does not match the configured one");

  // A driver that fails after the tunnel opened leaves no local end behind.
  c.SSH = sshd.Config();
  c.TLS.Mode = "Bogus";
  // Taken after the pool above was closed and right before the failing Open. A tunnel left behind
  // would show as an extra address in the second set.
  auto before = OurListeners();
  auto failed = Open(c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), R"(unknown datasource.TLS mode "Bogus")");
  EXPECT_EQ(OurListeners(), before);
  // Back to a valid mode, so that the next failure is due to the host key alone.
  c.TLS.Mode = "";

  // A key of only spaces counts as missing, and a missing key is an error rather than leave to
  // accept any host.
  c.SSH->HostKey = "  ";
  auto blank = Open(c);
  ASSERT_FALSE(blank);
  EXPECT_NE(blank.error().Message().find("known host key is required"), std::string::npos);
}

}  // namespace
}  // namespace kuv::datasource::mysql
