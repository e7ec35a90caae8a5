/*
 * Checks the SQLite driver against real files in a temporary folder made anew for each test. The
 * tests go through the same Open, Exec, Query, Schema and Ping calls that other code uses, while
 * one builds its file with the SQLite library directly, to get content the driver would not let
 * through. They cover how paths become file names, which files are refused and when, what a file's
 * own views and triggers may reach, the shape of results and schemas, that reads cannot write, and
 * what a timed-out read reports.
 */
#include "datasource/sqlite/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace kuv::datasource::sqlite {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets its own folder, removed with everything in it afterwards, so files of the same
// name in two tests never meet.
class SQLiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Register(); }

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/kuv-sqlite.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A new database file at `name` inside the test's folder.
  std::unique_ptr<Conn> Make(const std::string& name) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path).close();  // an empty file is an empty database
    return OpenAt(path);
  }

  // Returns null after recording a failure, so callers assert on the pointer before using it.
  // Success says little about the file, because opening does not read it yet.
  std::unique_ptr<Conn> OpenAt(const std::string& path) {
    Config c{.Driver = "sqlite", .Database = path};
    auto conn = Open(c);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? std::move(*conn) : nullptr;
  }

  // A failed ASSERT in a helper leaves the helper only; the test is marked as failed but goes on.
  void MustExec(Conn& conn, const std::string& sql, const Args& args = {}) {
    auto r = conn.Exec(ctx_, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  base::Context ctx_ = base::Context::Background();
  std::string dir_;
};

TEST_F(SQLiteTest, FileNamesOpenTheRightFile) {
  EXPECT_EQ(FileName("/a/b%c?d#e.db"), "file:/a/b%25c%3Fd%23e.db?mode=rw");
  auto conn = Make("odd %41 name?#.db");
  ASSERT_TRUE(conn);
  // Opening touches no file, so a write is needed to show which one the name leads to.
  MustExec(*conn, "CREATE TABLE t (a INT)");
  EXPECT_TRUE(fs::exists(dir_ + "/odd %41 name?#.db"));
  // This is the name an unescaped URI would give: %41 decodes to "A" and the "?" cuts off the
  // rest.
  EXPECT_FALSE(fs::exists(dir_ + "/odd A name"));
}

TEST_F(SQLiteTest, RefusesWhatIsNotAKeptDatabase) {
  // The blank path is trimmed to nothing before the check, so it fails like the empty one.
  for (const char* path : {"", "relative.db", "   "}) {
    Config c{.Driver = "sqlite", .Database = path};
    auto conn = Open(c);
    ASSERT_FALSE(conn) << path;
    EXPECT_EQ(conn.error().Message(), "the database's file could not be found");
  }
  auto missing = OpenAt(dir_ + "/missing.db");
  // The path is absolute, so opening succeeds, and the missing file shows only when Ping leases a
  // session.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Ping(ctx_));
  EXPECT_FALSE(fs::exists(dir_ + "/missing.db")) << "a missing file is never created";
  std::ofstream(dir_ + "/text.db") << "this is not a database, just some words that fill the header page\n";
  auto text = OpenAt(dir_ + "/text.db");
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->Ping(ctx_));
}

// A file made by a SQLite elsewhere, as an upload brings one: its views and
// trigger reach what a file has no business reading on the server (the
// server's own path of the file, functions SQLite does not mark harmless).
TEST_F(SQLiteTest, AFilesViewsAndTriggersCallOnlyHarmlessFunctions) {
  const std::string path = dir_ + "/outside.db";
  sqlite3* raw = nullptr;
  // Plain sqlite3_open creates the file and sets none of the driver's limits. The tables, views
  // and trigger are written here as any other program could write them.
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  for (const char* sql :
       {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1)", "CREATE TABLE log (x TEXT)",
        "CREATE VIEW whereami AS SELECT file FROM pragma_database_list",
        "CREATE VIEW version AS SELECT fts5_source_id() AS v FROM t",
        "CREATE VIEW plain AS SELECT a + 1 AS b, upper('x') AS u FROM t",
        "CREATE TRIGGER spy AFTER INSERT ON t BEGIN INSERT INTO log VALUES (fts5_source_id()); END"}) {
    ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(raw);
  }
  sqlite3_close(raw);

  auto conn = OpenAt(path);
  ASSERT_TRUE(conn);
  struct Case {
    std::string sql;
    std::string says;
  };
  // The texts are SQLite's own, so these checks also show that the refusal comes from the schema
  // setting and not from some other error, such as a missing function.
  for (const auto& c : {Case{"SELECT file FROM whereami", R"(unsafe use of virtual table "pragma_database_list")"},
                        Case{"SELECT v FROM version", "unsafe use of fts5_source_id()"}}) {
    auto r = conn->Query(ctx_, c.sql, {}, 5);
    ASSERT_FALSE(r) << c.sql << " answered " << (r ? r->Rows.size() : 0) << " rows";
    EXPECT_NE(r.error().Message().find(c.says), std::string::npos) << r.error().Message();
  }
  // The INSERT is harmless in itself; it fails because it fires the trigger, and the failure
  // undoes the whole statement.
  auto fired = conn->Exec(ctx_, "INSERT INTO t VALUES (2)", {});
  ASSERT_FALSE(fired);
  EXPECT_NE(fired.error().Message().find("unsafe use of fts5_source_id()"), std::string::npos)
      << fired.error().Message();
  auto plain = conn->Query(ctx_, "SELECT b, u FROM plain", {}, 5);
  ASSERT_TRUE(plain) << plain.error().Message();
  // The view adds 1 to the single row's a, which is 1. The refused INSERT of 2 left nothing
  // behind, and upper() is among the functions a view may still call.
  EXPECT_EQ(plain->Rows[0][0], 2);
  EXPECT_EQ(plain->Rows[0][1], "X");
  // Nor can the file's schema be written around SQLite.
  MustExec(*conn, "PRAGMA writable_schema = ON");
  EXPECT_FALSE(conn->Exec(ctx_, "UPDATE sqlite_schema SET sql = 'CREATE TABLE t (b INT)' WHERE name = 't'", {}));
}

TEST_F(SQLiteTest, ReadsWritesAndDescribes) {
  auto conn = Make("shop.db");
  ASSERT_TRUE(conn);
  MustExec(*conn,
           "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, doubled INT AS (id * 2), pic BLOB)");
  MustExec(*conn, "CREATE VIEW cheap AS SELECT name FROM items WHERE price < 5");
  MustExec(*conn, "CREATE VIRTUAL TABLE docs USING fts5(body)");
  // Makes SQLite create its own sqlite_stat1 table, so the check on names starting with "sqlite_"
  // has something to catch.
  MustExec(*conn, "ANALYZE");
  auto ins = conn->Exec(ctx_, "INSERT INTO items (name, price, pic) VALUES (?, ?, ?)", {"pen", 1.5, nullptr});
  ASSERT_TRUE(ins);
  EXPECT_EQ(ToJson(*ins).dump(), R"({"row_count":0,"rows_affected":1,"insert_id":1})");
  // SQLite does not convert a blob stored in a TEXT column, so the row now holds two bytes where
  // the declared type promises text.
  MustExec(*conn, "UPDATE items SET name = X'0001' WHERE id = 1");
  // The recursion yields 2 to 501, which is 500 rows. With the pen that makes 501, one more than
  // the cap the next query runs into.
  MustExec(*conn,
           "INSERT INTO items (name, price) WITH RECURSIVE s(n) AS (SELECT 2 UNION ALL SELECT n + 1 FROM s WHERE n < "
           "501) SELECT 'n' || n, n FROM s");

  auto all = conn->Query(ctx_, "SELECT id FROM items", {}, 0);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->RowCount, 500);
  EXPECT_TRUE(all->Truncated);
  auto first = conn->Query(ctx_, "SELECT id, name, price, pic FROM items WHERE id <= ? ORDER BY id", {2}, 10);
  ASSERT_TRUE(first) << first.error().Message();
  // A text column holding bytes is listed as binary; the BLOB column without bytes is not.
  EXPECT_EQ(ToJson(*first).dump(),
            R"({"columns":["id","name","price","pic"],"rows":[[1,"[binary, 2 bytes, not returned]",1.5,null],)"
            R"([2,"n2",2.0,null]],"row_count":2,"binary_columns":["name"]})");

  auto schema = conn->Schema(ctx_);
  ASSERT_TRUE(schema) << schema.error().Message();
  std::map<std::string, TableSchema> tables;
  for (const auto& t : schema->Tables) tables[t.Name] = t;
  EXPECT_TRUE(tables["cheap"].View);
  EXPECT_EQ(tables["cheap"].Definition, "CREATE VIEW cheap AS SELECT name FROM items WHERE price < 5");
  // An fts5 table also has internal columns, among them one with the table's own name; only the
  // declared one may show.
  EXPECT_EQ(tables["docs"].Columns, std::vector<std::string>{"body"})
      << "hidden columns of a virtual table are left out";
  // The generated column `doubled` has to be listed, though SQLite's plain table_info leaves such
  // columns out.
  EXPECT_EQ(tables["items"].Columns, (std::vector<std::string>{"id", "name", "price", "doubled", "pic"}));
  EXPECT_FALSE(tables["items"].View);
  for (const auto& t : schema->Tables) EXPECT_FALSE(t.Name.starts_with("sqlite_")) << t.Name;

  std::string copy = dir_ + "/copy.db";
  // VACUUM cannot run inside a transaction, so this also shows that Exec opens none. The bound
  // value is the file name.
  MustExec(*conn, "VACUUM INTO ?", {copy});
  auto copied = OpenAt(copy);
  ASSERT_TRUE(copied);
  auto count = copied->Query(ctx_, "SELECT COUNT(*) FROM items", {}, 1);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Rows[0][0], 501);
}

TEST_F(SQLiteTest, ReadsCannotWrite) {
  auto conn = Make("ro.db");
  ASSERT_TRUE(conn);
  MustExec(*conn, "CREATE TABLE t (a INT)");
  // Among these are a write behind a WITH, which starts like a read, and a DELETE that returns
  // rows, so a check of the first word or of the result's shape would not be enough.
  for (const char* sql : {"INSERT INTO t VALUES (1)", "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x",
                          "DELETE FROM t RETURNING a", "CREATE TABLE u (b INT)"}) {
    auto r = conn->Query(ctx_, sql, {}, 5);
    ASSERT_FALSE(r) << sql;
    EXPECT_TRUE(r.error().Message().starts_with("run query: ")) << r.error().Message();
  }
  MustExec(*conn, "INSERT INTO t VALUES (2)");  // the same connection writes again once the read is over
  auto count = conn->Query(ctx_, "SELECT COUNT(*) FROM t", {}, 1);
  ASSERT_TRUE(count);
  // Only the row written by Exec is there, so the refused statements left nothing.
  EXPECT_EQ(count->Rows[0][0], 1);
}

TEST_F(SQLiteTest, OverrunningReadIsInterruptedWithItsPlan) {
  auto conn = Make("slow.db");
  ASSERT_TRUE(conn);
  MustExec(*conn, "CREATE TABLE t (a INT)");
  // The recursive c has no stopping condition, so it is the half second that ends this read. The
  // IN subquery is there to give the plan a step below another.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 500ms);
  auto r = conn->Query(ctx,
                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c, t "
                       "WHERE x < 0 AND a IN (SELECT a FROM t)",
                       {}, 1);
  cancel();
  ASSERT_FALSE(r);
  // Tells a timeout from other errors and gives access to the plan it carries.
  auto timeout = AsQueryTimeout(r.error());
  ASSERT_TRUE(timeout) << r.error().Message();
  // Top-level steps are flush left, the steps under them indented by two.
  EXPECT_NE(timeout->Plan.find("\n  "), std::string::npos) << timeout->Plan;
  EXPECT_NE(timeout->Plan.front(), ' ') << timeout->Plan;
}

}  // namespace
}  // namespace kuv::datasource::sqlite
