/*
 * Runs the engine against a real MariaDB server that suite setup lays out and starts once, and
 * that the cases then share. A case makes its app databases with App, works in them through As
 * with the app's own account, and checks the outcome through AdminText on the administrative
 * connection, so what counts is the server's state and not only the engine's answer. Cases that
 * restore or copy provision the target first and then drop just its database: the account and
 * password must exist, while Restore and Copy make the database themselves. One case stops the
 * shared engine and puts a new one in its place, so cases reach it through Db() and keep no
 * pointer of their own.
 */
#include "dbserver/mariadb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "base/json.h"
#include "base/jsonenc.h"
#include "dbserver/myconn.h"
#include "dbserver/testfiles.h"
#include "supervise/process.h"

namespace kuv::dbserver {

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// mkdtemp overwrites the six X's in place, which is why the template is a writable string and not
// a literal. The pointer it gives points into tmpl, and the return copies the text before tmpl
// goes away.
std::string TempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// One MariaDB server for apps, laid out from this machine's MariaDB files
// as the runtime lays it out, shared by every case.
class MariaDB : public ::testing::Test {
 protected:
  // An ASSERT that fails here returns at once, so server_ stays null when the bundle script or New
  // fails; teardown tests for that.
  static void SetUpTestSuite() {
    bundle_ = new std::string(TempDir("kuv-bundle-"));
    state_ = new std::string(TempDir("kuv-appdb-"));
    supervise::Command cmd;
    cmd.Path = "/bin/bash";
    cmd.Args = {std::string(KUV_SOURCE_DIR) + "/scripts/personal-bundle", *bundle_};
    cmd.Env = supervise::BaseEnvironment();
    auto out = supervise::RunCollecting(base::Context::Background(), cmd, "");
    ASSERT_FALSE(out.Err) << out.Output;
    // The engine gets a subfolder of the state folder, which leaves room beside it for the second
    // engine that a case makes under /other.
    auto made = MariaDBServer::New(*bundle_, *state_ + "/mariadb", logging::Logger());
    ASSERT_TRUE(made) << made.error().Message();
    // The raw static pointer now owns the engine. Whoever replaces it must delete the old one
    // first, as the rights case does.
    server_ = made->release();
    auto up = server_->Ensure(base::Context::Background());
    ASSERT_TRUE(up) << up.error().Message();
  }
  static void TearDownTestSuite() {
    // The server is stopped before its folders are removed, so that no running process still works
    // on the files.
    if (server_) server_->Stop();
    delete server_;
    // With an error code, remove_all reports a failure instead of throwing, so teardown goes on to
    // the end.
    std::error_code ec;
    fs::remove_all(*bundle_, ec);
    fs::remove_all(*state_, ec);
    delete bundle_;
    delete state_;
  }

  MariaDBServer& Db() { return *server_; }
  base::Context ctx = base::Context::Background();

  std::string Password() { return *NewPassword(); }

  // Runs statements as the administrative account.
  void Admin(const std::vector<std::string>& sql) {
    // Each call has a connection of its own, shared by all statements in the list. A session
    // setting such as sql_mode therefore holds for the later statements of the same call and is
    // gone with the next call.
    auto a = Db().Admin();
    ASSERT_TRUE(a) << a.error().Message();
    for (const auto& s : sql) {
      auto r = (*a)->Exec(s);
      ASSERT_TRUE(r) << s << ": " << r.error().Message();
    }
  }
  // Gives one column of the first row. An SQL NULL comes back as the text NULL, while a failed
  // query or one without rows gives an empty string, so an aggregate over nothing can be told from
  // no row at all.
  std::string AdminText(const std::string& sql, size_t column = 0) {
    auto a = Db().Admin();
    EXPECT_TRUE(a);
    auto rows = (*a)->QueryText(sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so the result is tested again before it is read.
    if (!rows || rows->empty()) return "";
    return (*rows)[0][column].value_or("NULL");
  }
  // Runs statements as the app's account.
  void As(const std::string& name, const std::string& password, const std::vector<std::string>& sql) {
    // Account and database carry the same name, as Provision makes them. One connection serves the
    // whole list, which lets a SET time_zone apply to the CREATE EVENT after it.
    auto h = Db().Open(name, name, password);
    ASSERT_TRUE(h) << h.error().Message();
    for (const auto& s : sql) {
      auto r = (*h)->Exec(ctx, s);
      ASSERT_TRUE(r) << s << ": " << r.error().Message();
    }
  }
  std::string Checksum(const std::string& database, const std::string& table) {
    // CHECKSUM TABLE answers with the table's qualified name in column 0 and the sum in column 1.
    // Only the sum can be compared between two databases, and EXTENDED makes the server read every
    // row for it.
    return AdminText("CHECKSUM TABLE `" + database + "`.`" + table + "` EXTENDED", 1);
  }

  // A provisioned app database, removed after the case.
  std::string App(const std::string& name) {
    std::string pw = Password();
    EXPECT_TRUE(Db().Provision(ctx, name, pw));
    // The name is noted even when provisioning failed; dropping a name that does not exist
    // succeeds.
    made_.push_back(name);
    return pw;
  }
  void TearDown() override {
    // Drop removes the database and its accounts. The result is ignored because a case may already
    // have dropped or moved what it made.
    for (const auto& n : made_) (void)Db().Drop(ctx, n);
  }

  // Belongs to a single case, as each gets a fresh fixture object. A case that creates a database
  // without App adds the name itself.
  std::vector<std::string> made_;
  static std::string* bundle_;
  static std::string* state_;
  static MariaDBServer* server_;
};
std::string* MariaDB::bundle_ = nullptr;
std::string* MariaDB::state_ = nullptr;
MariaDBServer* MariaDB::server_ = nullptr;

// Provisioning a name again must change its password and keep its data. The case also pins the
// address and what each of the two ways of dropping leaves behind.
TEST_F(MariaDB, ProvisionTwiceDropAndAddresses) {
  EXPECT_EQ(Db().Unavailable(), "");
  // A bundle folder that does not exist is no error for New; the engine is made and Unavailable
  // tells why it cannot run. Only an empty path makes New fail.
  auto none = MariaDBServer::New("/nowhere", *state_ + "/other", logging::Logger());
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Unavailable(), "MariaDB is not part of this installation.");
  EXPECT_FALSE(MariaDBServer::New("", *state_ + "/other", logging::Logger()));

  std::string first = App("app_twice");
  As("app_twice", first, {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1)"});
  std::string second = Password();
  ASSERT_TRUE(Db().Provision(ctx, "app_twice", second));
  EXPECT_FALSE(Db().Open("app_twice", "app_twice", first));
  As("app_twice", second, {"INSERT INTO t VALUES (2)"});
  // One row is from before the second Provision and one from after it, so 2 shows that the table
  // was kept.
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM app_twice.t"), "2");
  // MariaDB treats the same user at two hosts as two accounts, so one app name has two rows here,
  // and rights must be given and taken for both.
  EXPECT_EQ(AdminText("SELECT GROUP_CONCAT(Host ORDER BY Host) FROM mysql.user WHERE User = 'app_twice'"),
            "127.0.0.1,localhost");
  EXPECT_EQ(Db().URL("app_twice", second),
            "mysql://app_twice:" + second + "@127.0.0.1:" + std::to_string(Db().Port()) + "/app_twice");

  // The account reaches nothing but its own database.
  auto h = Db().Open("app_twice", "app_twice", second);
  ASSERT_TRUE(h);
  EXPECT_FALSE((*h)->Exec(ctx, "SELECT * FROM mysql.user"));
  EXPECT_FALSE((*h)->Exec(ctx, "CREATE DATABASE app_other"));

  // A password that is not hex and a name with a backtick, which would end a quoted identifier,
  // are both refused with a message.
  EXPECT_EQ(Db().Provision(ctx, "app_twice", "short").error().Message(), "dbserver: a password is generated hex");
  EXPECT_THAT(Db().Provision(ctx, "app_x`y", second).error().Message(), HasSubstr("is not a name this makes"));

  // DropDatabase takes the database and the rights on it but leaves both accounts, which is what
  // the restore and copy cases build on.
  ASSERT_TRUE(Db().DropDatabase(ctx, "app_twice"));
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM mysql.user WHERE User = 'app_twice'"), "2");
  // The stored name has its underscores escaped, as in app\_twice. Taking the backslashes out
  // before comparing finds a leftover right in either spelling.
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM mysql.db WHERE REPLACE(Db, '\\\\', '') = 'app_twice'"), "0")
      << "a right outlives the database it names";
  ASSERT_TRUE(Db().Drop(ctx, "app_twice"));
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM mysql.user WHERE User = 'app_twice'"), "0");
  EXPECT_TRUE(Db().Drop(ctx, "app_never_made"));
}

// `_` stands for any one character in a grant's database name: each pair's
// names differ only where one of them has `_`.
TEST_F(MariaDB, AnAccountReachesNoDatabaseItsNameMatchesAsAPattern) {
  struct Pair {
    std::string wide, narrow;
  };
  // In the first pair the second underscore of app_n_tes would match the o of app_notes; in the
  // second pair an underscore would match the x, and in the third two of them match 1 and 2.
  const std::vector<Pair> pairs = {{"app_n_tes", "app_notes"}, {"app_a__b", "app_a_xb"}, {"app_x_y_z", "app_x1y2z"}};
  for (const Pair& p : pairs) {
    const std::string wide = App(p.wide), narrow = App(p.narrow);
    As(p.narrow, narrow, {"CREATE TABLE secrets (v TEXT)", "INSERT INTO secrets VALUES ('kept')"});
    As(p.wide, wide, {"CREATE TABLE own (v TEXT)"});
    // Both directions are tried. The wide database has no table named secrets, so from the narrow
    // side it is CREATE TABLE and DROP DATABASE that show the refusal.
    for (const auto& [account, password, other] :
         {std::tuple{p.wide, wide, p.narrow}, std::tuple{p.narrow, narrow, p.wide}}) {
      // Logging in straight to the other database must fail; the statements below then try to
      // reach it by qualified name from the account's own database.
      EXPECT_FALSE(Db().Open(account, other, password)) << account << " opened " << other;
      auto h = Db().Open(account, account, password);
      ASSERT_TRUE(h) << h.error().Message();
      for (const std::string& sql :
           {"SELECT * FROM " + other + ".secrets", "INSERT INTO " + other + ".secrets VALUES ('x')",
            "DROP TABLE " + other + ".secrets", "CREATE TABLE " + other + ".planted (v INT)",
            "DROP DATABASE " + other}) {
        EXPECT_FALSE((*h)->Exec(ctx, sql)) << account << ": " << sql;
      }
    }
    EXPECT_EQ(AdminText("SELECT GROUP_CONCAT(v) FROM " + p.narrow + ".secrets"), "kept");
  }

  // Rights granted unescaped by an earlier version are escaped by the next
  // start of the engine.
  const std::string wide = App("app_o_d"), narrow = App("app_old");
  As("app_old", narrow, {"CREATE TABLE secrets (v TEXT)"});
  // Puts the plain, unescaped grant in place of the escaped one, for both hosts, since each is an
  // account of its own.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Admin({"REVOKE ALL PRIVILEGES ON `app\\_o\\_d`.* FROM 'app_o_d'@'" + std::string(host) + "'",
           "GRANT ALL PRIVILEGES ON `app_o_d`.* TO 'app_o_d'@'" + std::string(host) + "'"});
  }
  // Proves the starting state: as a pattern app_o_d matches app_old, so this login works now.
  // Without this check the refusal after the restart would prove nothing.
  EXPECT_TRUE(Db().Open("app_o_d", "app_old", wide)) << "the old grant no longer reaches like a pattern";
  // The engine renews old rights once in its lifetime, so calling Ensure again on the same object
  // would not do; a new object is needed. The old server is stopped first because both use the
  // same state folder.
  server_->Stop();
  delete server_;
  // Set to null so that teardown does not delete the engine twice if New fails below.
  server_ = nullptr;
  auto again = MariaDBServer::New(*bundle_, *state_ + "/mariadb", logging::Logger());
  ASSERT_TRUE(again) << again.error().Message();
  server_ = again->release();
  ASSERT_TRUE(Db().Ensure(ctx));
  EXPECT_FALSE(Db().Open("app_o_d", "app_old", wide));
  As("app_o_d", wide, {"CREATE TABLE own (v INT)"});
  // The comparison is exact, so it counts only an unescaped row; the escaped app\_o\_d that
  // replaced it does not match.
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM mysql.db WHERE Db = 'app_o_d'"), "0");
}

TEST_F(MariaDB, RenameMovesEveryTableAndLeavesRightsWithTheName) {
  std::string pw = App("app_renamed");
  // The target is never provisioned, so it is noted by hand. If the case stops while the tables
  // are under that name, TearDown still removes them.
  made_.push_back("app_renamed_to");
  As("app_renamed", pw, {"CREATE TABLE a (x INT)", "CREATE TABLE b (y TEXT)", "INSERT INTO a VALUES (1), (2)"});
  ASSERT_TRUE(Db().Rename(ctx, "app_renamed", "app_renamed_to"));
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'app_renamed'"), "0");
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM app_renamed_to.a"), "2");
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'app_renamed_to'"), "2");
  // The account's rights stay on its own name: it reaches the moved tables
  // only once they are back under that name.
  EXPECT_FALSE(Db().Open("app_renamed", "app_renamed_to", pw));
  ASSERT_TRUE(Db().Rename(ctx, "app_renamed_to", "app_renamed"));
  As("app_renamed", pw, {"INSERT INTO a VALUES (3)"});
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM app_renamed.a"), "3");

  // A name taken, a database that is not there, and what cannot move all
  // leave everything where it was.
  std::string other = App("app_taken");
  EXPECT_FALSE(Db().Rename(ctx, "app_renamed", "app_taken"));
  EXPECT_FALSE(Db().Rename(ctx, "app_missing", "app_renamed_to"));
  // MariaDB does not move a view to another database by renaming, so one view is enough to make
  // the whole rename refuse.
  As("app_renamed", pw, {"CREATE VIEW v AS SELECT x FROM a"});
  auto refused = Db().Rename(ctx, "app_renamed", "app_renamed_to");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("cannot be moved"));
  // The view is listed in information_schema.TABLES too, so 3 is a, b and v: neither table had
  // moved when the rename was refused.
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'app_renamed'"), "3");
  // The refused rename also leaves no empty target database, which would otherwise block the next
  // try.
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'app_renamed_to'"), "0");
}

// Pins the dump's text exactly, then sends one value of many column types through Dump and
// Restore.
TEST_F(MariaDB, DumpOfAnEmptyDatabaseAndItsValues) {
  App("app_empty");
  auto empty = Db().Dump(ctx, "app_empty");
  ASSERT_TRUE(empty) << empty.error().Message();
  // A list with nothing in it is written as null and not as an empty array, and the keys come in a
  // fixed order.
  EXPECT_EQ(*empty,
            "{\"format\":1,\"from\":\"app_empty\",\"sequences\":null,\"tables\":null,\"functions\":null,"
            "\"procedures\":null,\"views\":null,\"triggers\":null,\"events\":null}");

  std::string pw = App("app_vals");
  // The rows hold the values that are easily lost: an empty string beside a NULL, a negative time
  // span, fractions of a second, and a BIGINT UNSIGNED above the signed 64-bit range.
  As("app_vals", pw,
     {"CREATE TABLE v (n INT, s VARCHAR(20), f FLOAT, d DOUBLE, day DATE, at DATETIME(3), stamp TIMESTAMP(6) NULL, "
      "span TIME(2), big BIGINT UNSIGNED, money DECIMAL(10,2), tag VARCHAR(20) DEFAULT '<a&b>', "
      "twice INT AS (n * 2) VIRTUAL)",
      "INSERT INTO v (n, s, f, d, day, at, stamp, span, big, money, tag) VALUES "
      "(0, '', 0.1, 1234567, '2024-02-29', '2024-02-29 13:14:15.120', '2024-03-01 00:00:00.000001', '-838:59:58.50', "
      "18446744073709551615, 12.50, '<a&b>'), "
      "(-7, NULL, NULL, 0.00001, NULL, NULL, NULL, NULL, 5, NULL, NULL)",
      "CREATE TABLE only_generated (g INT AS (1) VIRTUAL)"});
  auto dump = Db().Dump(ctx, "app_vals");
  ASSERT_TRUE(dump) << dump.error().Message();
  EXPECT_THAT(*dump, HasSubstr("DEFAULT '\\u003ca\\u0026b\\u003e'"));
  auto doc = base::ParseJson(*dump);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["format"], 1);
  const auto& tables = (*doc)["tables"];
  ASSERT_EQ(tables.size(), 2u);
  // Tables come in name order, so only_generated stands before v although it was made later. Its
  // one column is computed and cannot be inserted, which leaves columns and rows null.
  EXPECT_EQ(tables[0]["name"], "only_generated");
  EXPECT_TRUE(tables[0]["columns"].is_null());
  EXPECT_TRUE(tables[0]["rows"].is_null());
  // The computed column twice is missing: the server works it out again from n once the row is
  // restored.
  EXPECT_EQ(tables[1]["columns"].dump(), R"(["n","s","f","d","day","at","stamp","span","big","money","tag"])");
  // The first letter of a value tells its kind: i for an integer, f for a float, b for bytes in
  // base64. An empty string is therefore a lone b, distinct from null. In column big the value 5
  // travels as i5, but 18446744073709551615 is beyond a signed 64-bit integer and travels as b.
  // The FLOAT 0.1 shows the digits it has once widened to a double.
  EXPECT_EQ(
      tables[1]["rows"].dump(),
      R"([["i0","b","f0.10000000149011612","f1.234567e+06","bMjAyNC0wMi0yOQ==","bMjAyNC0wMi0yOSAxMzoxNDoxNS4xMjA=",)"
      R"("bMjAyNC0wMy0wMSAwMDowMDowMC4wMDAwMDE=","bLTgzODo1OTo1OC41MA==","bMTg0NDY3NDQwNzM3MDk1NTE2MTU=","bMTIuNTA=",)"
      R"("bPGEmYj4="],["i-7",null,null,"f1e-05",null,null,null,null,"i5",null,null]])");
  for (const char* list : {"sequences", "functions", "procedures", "views", "triggers", "events"})
    EXPECT_TRUE((*doc)[list].is_null()) << list;

  std::string back = App("app_vals_back");
  ASSERT_TRUE(Db().DropDatabase(ctx, "app_vals_back"));
  auto restored = Db().Restore(ctx, "app_vals_back", "app_vals_back", back, *dump);
  ASSERT_TRUE(restored) << restored.error().Message();
  // Equal sums over all rows show that the values survived the trip, floats and fractions of a
  // second included.
  EXPECT_EQ(Checksum("app_vals_back", "v"), Checksum("app_vals", "v"));
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM app_vals_back.v WHERE s = ''"), "1");
}

// The cases sit on both sides of each limit. 123456 has exponent 5 and stays plain, 1234567 has
// exponent 6 and becomes 1.234567e+06; 0.0001 has exponent -4 and stays plain, 0.00001 becomes
// 1e-05. The exponent has at least two digits and grows to three for 1e+100.
TEST_F(MariaDB, FloatsInTheirShortestForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},
               {1, "1"},
               {0.1, "0.1"},
               {1e21, "1e+21"},
               {1234567, "1.234567e+06"},
               {1e-05, "1e-05"},
               {0.0001, "0.0001"},
               {123456, "123456"},
               {-2.5, "-2.5"},
               {1e100, "1e+100"},
               {static_cast<double>(0.1f), "0.10000000149011612"}};
  for (const Case& c : cases) EXPECT_EQ(ShortestFloat(c.v), c.text) << c.text;
}

TEST_F(MariaDB, CopyCarriesEverythingAndRepointsSequences) {
  std::string pw = App("app_full");
  // The order matters. The trigger is made after a and b are inserted, so only c writes to log,
  // which then holds one row. a_view reads b_view, so creating views in name order would fail. The
  // default of quoted holds the database's name only inside a string, which must not stop the
  // copy.
  As("app_full", pw,
     {"CREATE SEQUENCE ids START WITH 100",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement on two lines
      "CREATE TABLE items (id BIGINT NOT NULL DEFAULT (NEXT VALUE FOR ids) PRIMARY KEY, name VARCHAR(40), "
      "quoted VARCHAR(40) DEFAULT 'see app_full.items', CHECK (name <> 'x'))",
      "CREATE TABLE log (id INT AUTO_INCREMENT PRIMARY KEY, note TEXT)", "INSERT INTO items (name) VALUES ('a'), ('b')",
      "CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2",
      "CREATE PROCEDURE touch() INSERT INTO log (note) VALUES ('touched')",
      "CREATE VIEW b_view AS SELECT name FROM items", "CREATE VIEW a_view AS SELECT name FROM b_view",
      "CREATE TRIGGER on_item AFTER INSERT ON items FOR EACH ROW INSERT INTO log (note) VALUES (NEW.name)",
      "INSERT INTO items (name) VALUES ('c')", "SET time_zone = '+02:00'",
      "CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY DO DELETE FROM log WHERE note = 'old'"});
  std::string cpw = App("app_full_copy");
  ASSERT_TRUE(Db().DropDatabase(ctx, "app_full_copy"));
  auto copied = Db().Copy(ctx, "app_full", "app_full_copy", "app_full_copy", cpw);
  ASSERT_TRUE(copied) << copied.error().Message();
  // Equal sums for log also show that the trigger did not run while the rows were put into the
  // copy; it would have added a row for each item.
  for (const char* t : {"items", "log"}) EXPECT_EQ(Checksum("app_full_copy", t), Checksum("app_full", t)) << t;
  // The default names the copy's own sequence. Left as it was, new items in the copy would draw
  // their numbers from app_full.
  EXPECT_EQ(AdminText("SELECT COLUMN_DEFAULT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'app_full_copy' AND "
                      "TABLE_NAME = 'items' AND COLUMN_NAME = 'id'"),
            "nextval(`app_full_copy`.`ids`)");
  // DISTINCT leaves a single definer for both routines, the copy's account, so they run with its
  // rights.
  EXPECT_EQ(AdminText("SELECT GROUP_CONCAT(DISTINCT DEFINER) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
                      "'app_full_copy'"),
            "app_full_copy@127.0.0.1");
  // The event keeps the time zone of the session that made it, here +02:00, so its schedule means
  // the same in the copy.
  EXPECT_EQ(AdminText("SELECT CONCAT(DEFINER, ' ', TIME_ZONE) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = "
                      "'app_full_copy'"),
            "app_full_copy@127.0.0.1 +02:00");
  // This uses the copied sequence, trigger and procedure at once. The two counts that follow show
  // that none of them wrote to app_full.
  As("app_full_copy", cpw, {"INSERT INTO items (name) VALUES ('d')", "CALL touch()"});
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM app_full.items"), "3");
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM app_full.log"), "1");
  // a_view now shows a, b, c and d, and twice makes 8 of the 4.
  EXPECT_EQ(AdminText("SELECT app_full_copy.twice(COUNT(*)) FROM app_full_copy.a_view"), "8");

  // Restoring under an existing name leaves it as it was.
  std::string before = Checksum("app_full_copy", "items");
  // This copy fails because its target exists already. The cleanup after a failure must not drop a
  // database that this call did not make.
  auto again = Db().Copy(ctx, "app_full", "app_full_copy", "app_full_copy", cpw);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), StartsWith("make the database: "));
  EXPECT_EQ(Checksum("app_full_copy", "items"), before);
}

TEST_F(MariaDB, CopyRefusals) {
  std::string cpw = App("app_into");
  ASSERT_TRUE(Db().DropDatabase(ctx, "app_into"));
  // A copy that succeeds is turned into an error with its own text, so the comparison fails with a
  // readable message instead of reading an error that is not there.
  auto copy = [&](const std::string& from) -> base::Error {
    auto r = Db().Copy(ctx, from, "app_into", "app_into", cpw);
    return r ? base::Error("it was copied") : r.error();
  };
  EXPECT_EQ(copy("app_not_here").Message(), "there is no database app_not_here to copy");

  std::string pw = App("app_pkg");
  // The package is written in Oracle syntax, which needs that sql_mode; both statements go in one
  // call because the mode lasts only as long as the connection.
  Admin({"SET SESSION sql_mode = 'ORACLE'", "CREATE PACKAGE app_pkg.pk AS FUNCTION f RETURN INT; END"});
  EXPECT_EQ(copy("app_pkg").Message(), "the app's database holds stored packages, which are not copied");

  std::string opw = App("app_other_definer");
  // The function belongs to the administrative account and runs with its rights, and the copy
  // refuses it instead of giving it another owner.
  Admin({"CREATE DEFINER = `kuv`@`localhost` FUNCTION app_other_definer.f() RETURNS INT RETURN 1"});
  EXPECT_THAT(copy("app_other_definer").Message(), HasSubstr("it was made by kuv@localhost, not by the app's account"));

  std::string vpw = App("app_names_itself");
  // The trigger's body names its database in code and not inside a string, so unlike the quoted
  // default in the previous case it is refused.
  As("app_names_itself", vpw,
     {"CREATE TABLE t (a INT)",
      "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = (SELECT COUNT(*) FROM `app_names_itself`.t)"});
  EXPECT_EQ(copy("app_names_itself").Message(),
            "the trigger tr names the app's own database, so in a copy it would reach the original");
  // The name is free after all the refusals, so none of them left a half-made database.
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'app_into'"), "0");
}

TEST_F(MariaDB, RestoreRefusesDocumentsThatReachBeyondTheNewDatabase) {
  std::string pw = App("app_evil");
  ASSERT_TRUE(Db().DropDatabase(ctx, "app_evil"));
  // The database the crafted documents say they come from, on this server.
  App("app_src");
  // The sequence and the table really exist, so the error 1142 expected below means that the
  // account lacks the right and not that the object is missing.
  Admin({"CREATE SEQUENCE app_src.gone", "CREATE TABLE app_src.t (a INT)"});
  // The accounts and their global rights are counted before the restores and compared at the end,
  // to show that no document changed them.
  std::string users = AdminText("SELECT COUNT(*) FROM mysql.user");
  std::string grants = AdminText("SELECT COUNT(*) FROM mysql.global_priv");

  // The other lists are left out altogether, which Restore accepts.
  auto doc = [](const std::string& tables) { return "{\"format\":1,\"from\":\"app_src\",\"tables\":" + tables + "}"; };
  auto table = [](const std::string& name, const std::string& create) {
    std::string out = "{\"name\":";
    base::AppendJsonString(out, name);
    out += ",\"create\":";
    base::AppendJsonString(out, create);
    return out + "}";
  };
  // Two barriers are tested. A statement that is not one CREATE TABLE of the named table is
  // refused by its form; one that passes, such as CREATE TABLE with a SELECT from mysql.user, is
  // refused by the server with 1142 because it runs as the app's account. The rest are a foreign
  // definer, a format other than 1 (a missing one reads as 0), an unknown key, an unknown kind of
  // value and a row of the wrong length.
  struct Case {
    std::string dump, error;
  } cases[] = {
      {doc("[" + table("t", "CREATE TABLE `t` SELECT User, Password FROM mysql.user") + "]"),
       "make the table t: Error 1142"},
      {doc("[" + table("t", "GRANT ALL PRIVILEGES ON *.* TO 'app_evil'@'localhost'") + "]"),
       "make the table t: it is not one CREATE TABLE of t"},
      {doc("[" + table("t", "CREATE TABLE `kuv`.`t` (a INT)") + "]"),
       "make the table t: it is not one CREATE TABLE of t"},
      {doc("[" + table("t", "CREATE TABLE `t2` (a INT)") + "]"), "make the table t: it is not one CREATE TABLE of t"},
      {"{\"format\":1,\"from\":\"app_src\",\"views\":[{\"name\":\"v\",\"definer\":\"app_src@localhost\",\"create\":"
       "\"CREATE ALGORITHM=UNDEFINED DEFINER=`app_src`@`localhost` SQL SECURITY DEFINER VIEW `v` AS SELECT User FROM "
       "mysql.user\"}]}",
       "make the view v: Error 1142"},
      {"{\"format\":1,\"from\":\"app_src\",\"views\":[{\"name\":\"v\",\"definer\":\"app_src@localhost\",\"create\":"
       "\"CREATE ALGORITHM=UNDEFINED DEFINER=`app_src`@`localhost` SQL SECURITY DEFINER VIEW `v` AS SELECT a FROM "
       "`app_src`.`t`\"}]}",
       "make the view v: Error 1142"},
      {doc("[" + table("t", "CREATE TABLE `t` (id BIGINT DEFAULT nextval(`app_src`.`gone`))") + "]"),
       "make the table t: Error 1142"},
      {"{\"format\":1,\"from\":\"app_src\",\"functions\":[{\"name\":\"f\",\"definer\":\"app_src@%\",\"create\":"
       "\"CREATE DEFINER=`app_src`@`%` FUNCTION `f`() RETURNS int(11) RETURN 1\"}]}",
       "make the function f: it was made by app_src@%, not by the app's account"},
      {"{\"format\":2}", "the records were written in a form this version does not read (2)"},
      {"{}", "the records were written in a form this version does not read (0)"},
      {"{\"format\":1,\"from\":\"app_src\",\"extra\":1}", "read the records: json: unknown field \"extra\""},
      {"{\"format\":1,\"from\":\"app_src\",\"tables\":[{\"name\":\"t\",\"Create\":\"CREATE TABLE `t` (a "
       "INT)\",\"rows\":[[\"x1\"]],\"columns\":[\"a\"]}]}",
       "a row of t: a value of a kind this does not read ('x')"},
      {"{\"format\":1,\"from\":\"app_src\",\"tables\":[{\"name\":\"t\",\"create\":\"CREATE TABLE `t` (a INT, b "
       "INT)\",\"rows\":[[\"i1\"]],\"columns\":[\"a\",\"b\"]}]}",
       "a row of t has 1 values for 2 columns"},
  };
  for (const Case& c : cases) {
    // All documents go to the same name with the same password, so each refusal must remove its
    // database and rights but keep the account, or the next case would fail for another reason.
    auto r = Db().Restore(ctx, "app_evil", "app_evil", pw, c.dump);
    ASSERT_FALSE(r) << c.dump;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.dump;
    EXPECT_EQ(AdminText("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'app_evil'"), "0");
    EXPECT_EQ(AdminText("SELECT COUNT(*) FROM mysql.db WHERE REPLACE(Db, '\\\\', '') = 'app_evil'"), "0") << c.dump;
  }
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM mysql.user"), users);
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM mysql.global_priv"), grants);
  // Covers the document whose statement named the kuv database: its table must not have been made
  // there.
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'kuv' AND TABLE_NAME = 't'"),
            "0");
}

TEST_F(MariaDB, RestoreReadsAnyJsonSpellingOfTheDocument) {
  std::string pw = App("app_spelled");
  ASSERT_TRUE(Db().DropDatabase(ctx, "app_spelled"));
  // Keys in other cases, escapes of every kind, and text after the first
  // value, which is not read.
  std::string doc =
      " {\"FORMAT\": 1, \"From\": \"app_src\", \"sequences\": [], \"Tables\": [{\"name\": \"t\", "
      "\"create\": \"CREATE TABLE \\u0060t\\u0060 (a VARCHAR(10),\\n b INT, c TEXT)\", \"columns\": [\"a\", \"b\", "
      "\"c\"], "
      "\"rows\": [[\"\\u0062YWJj\", \"i5\", \"b8J+Ygg==\"], [null, \"i-1\", \"b\"]]}], \"views\": null} trailing {";
  auto r = Db().Restore(ctx, "app_spelled", "app_spelled", pw, doc);
  ASSERT_TRUE(r) << r.error().Message();
  // CONCAT_WS skips a NULL, hence the IFNULL around a. HEX shows the four bytes of the character
  // outside ASCII, and ordering by b puts -1 before 5. The escaped first letter of the value for
  // abc is read as its kind.
  EXPECT_EQ(
      AdminText("SELECT GROUP_CONCAT(CONCAT_WS('/', IFNULL(a, 'NULL'), b, HEX(c)) ORDER BY b) FROM app_spelled.t"),
      "NULL/-1/,abc/5/F09F9882");
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM app_spelled.t WHERE c = ''"), "1");
}

// Try runs the statements on a copy and reports what they would do. The case checks the report,
// then that the app's database is as before and the copy is gone.
TEST_F(MariaDB, TrialOnACopy) {
  std::string pw = App("app_shop");
  As("app_shop", pw,
     {"CREATE TABLE app_db_version (version INT)", "INSERT INTO app_db_version VALUES (1)",
      "CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20), price DECIMAL(10,2), note TEXT)",
      "CREATE TABLE old_tags (id INT)", "INSERT INTO items VALUES (1, 'a', 1.25, NULL), (2, 'b', 2.50, 'x')",
      "INSERT INTO old_tags VALUES (1), (2), (3)"});
  std::string sum = Checksum("app_shop", "items");
  // The verbs are hidden on purpose, in lower case or behind comments, as the record counts are
  // kept by verb. The literal 'a\' is complete only where a backslash is an ordinary character, so
  // that insert works only in such a session.
  auto trial = Db().Try(ctx, {.Database = "app_shop",
                              .Account = "app_shop",
                              .Password = pw,
                              .Copy = "app_trial_7",
                              .Statements = {
                                  "CREATE TABLE orders (id INT AUTO_INCREMENT PRIMARY KEY, item INT)",
                                  "ALTER TABLE items ADD COLUMN stock INT",
                                  "ALTER TABLE items CHANGE note remark TEXT",
                                  "ALTER TABLE items MODIFY price DECIMAL(5,1)",
                                  "RENAME TABLE old_tags TO tags",
                                  "-- stock\nUPDATE items SET stock = 5 WHERE id = 1",
                                  "insert into orders (item) values (1)",
                                  "/* a */ /* b */ INSERT INTO orders (item) VALUES (1), (2)",
                                  "DELETE FROM orders WHERE id = 1",
                                  "INSERT INTO orders (item) VALUES (CHAR_LENGTH('a\\'))",
                                  "ALTER TABLE app_db_version ADD COLUMN at TEXT",
                                  "INSERT INTO app_db_version (version) VALUES (2)",
                              }});
  ASSERT_TRUE(trial) << trial.error().Message();
  EXPECT_EQ(trial->Failed, "");
  // The order is part of the comparison. A renamed table or field appears as one removed and one
  // added. Stock counts 1 of 2 because one row was given a value, and remark 1 of 2 because one
  // note was not NULL. The five inserted rows are 1, 2 and 1 in orders and 1 in app_db_version,
  // whose added column is not listed.
  std::vector<Effect> want{
      {.Kind = kAddsTable, .Table = "orders"},
      {.Kind = kAddsTable, .Table = "tags"},
      {.Kind = kAddsField, .Table = "items", .Field = "remark", .To = "text", .Count = 1, .Total = 2},
      {.Kind = kAddsField, .Table = "items", .Field = "stock", .To = "int(11)", .Count = 1, .Total = 2},
      {.Kind = kChangesField,
       .Table = "items",
       .Field = "price",
       .From = "decimal(10,2)",
       .To = "decimal(5,1)",
       .Count = 2,
       .Total = 2},
      {.Kind = kRemovesField, .Table = "items", .Field = "note", .From = "text", .Count = 1, .Total = 2},
      {.Kind = kRemovesTable, .Table = "old_tags", .Count = 3},
      {.Kind = kChangesRecords, .Count = 5, .Verb = "INSERT"},  // app_db_version's row too
      {.Kind = kChangesRecords, .Count = 1, .Verb = "UPDATE"},
      {.Kind = kChangesRecords, .Count = 1, .Verb = "DELETE"},
  };
  EXPECT_EQ(trial->Effects, want);
  EXPECT_EQ(Checksum("app_shop", "items"), sum);
  // The case never provisioned app_trial_7, so TearDown would not remove it; both the database and
  // its accounts must be gone when Try returns.
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'app_trial_7'"), "0");
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM mysql.user WHERE User = 'app_trial_7'"), "0");

  // The first statement names the app's own database, which the trial's account may not touch. A
  // statement that fails is a result and not an error of Try: Failed holds the statement followed
  // by the server's message.
  auto reaching = Db().Try(ctx, {.Database = "app_shop",
                                 .Copy = "app_trial_7",
                                 .Statements = {"DELETE FROM `app_shop`.items", "DROP TABLE items"}});
  ASSERT_TRUE(reaching) << reaching.error().Message();
  EXPECT_THAT(reaching->Failed, StartsWith("DELETE FROM `app_shop`.items: Error 1142"));
  EXPECT_EQ(Checksum("app_shop", "items"), sum);
  EXPECT_EQ(AdminText("SELECT COUNT(*) FROM app_shop.items"), "2");
}

}  // namespace
}  // namespace kuv::dbserver
