/*
 * Sends whole tool calls through a bound handler and checks what the model would read back: the
 * error kind and the JSON body. A test writes a JSON configuration, binds it through the fixture's
 * template and passes statements to Call. The fixture joins a temporary folder of kept files, a
 * fake clock and a guard cache to that template, so a test can look at the cache size and move
 * time between calls. Some tests need nothing but SQLite files or a port where nothing listens;
 * the others need a MySQL or PostgreSQL server from the test environment.
 */
#include "datasource/query/run.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "datasource/drivers/drivers.h"
#include "datasource/query/hiding_analyzer_test.h"
#include "datasource/query/template.h"
#include "store/sqldb/dsn.h"
#include "testing/mysql.h"

namespace kuv::datasource::query {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Kept files: file id -> a file in the test's folder.
struct Folder : KeptFiles {
  std::string dir;
  // Answers for workspace 7 alone, the number Call puts in its requests. The path is put together
  // without looking whether the file exists, so a missing file has to be noticed by the code that
  // uses the path.
  base::Result<std::string> Path(int64_t workspace, const std::string& id) override {
    if (workspace != 7) return base::Fail("not this workspace");
    return dir + "/" + id;
  }
};

// What the model reads of one call.
struct Answer {
  // Empty when the call succeeded. The tests expect "bad_arguments" for a refused statement and
  // "failed" when the run itself went wrong.
  tool::ErrorKind Kind;
  base::Json Body;
};

class RunTest : public ::testing::Test {
 protected:
  // gtest runs this once, before the first test of the suite, so the drivers are in place before
  // any test binds or opens one.
  static void SetUpTestSuite() {
    drivers::RegisterAll();
    for (const char* key : {"mysql", "sqlite", "postgres"}) UseHidingAnalyzer(key);
  }

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/kuv-query.XXXXXX";
    folder_.dir = ::mkdtemp(tmpl);
    tmpl_.KeptDatabases(&folder_);
  }
  void TearDown() override { fs::remove_all(folder_.dir); }

  // A kept SQLite file "shop.db" with customers and 2100 numbers.
  void MakeShop() {
    // SQLite takes an empty file for an empty database, so the file is made first and the
    // statements below fill it.
    std::ofstream(folder_.dir + "/shop.db").close();
    auto conn = Open(Config{.Driver = "sqlite", .Database = folder_.dir + "/shop.db"});
    // A failed ASSERT in a helper returns from the helper alone; the test that called it goes on.
    ASSERT_TRUE(conn);
    // The customers get ids 1 and 2 in insert order. The recursive insert fills nums with 1 to
    // 2100, a hundred more than kMostRows, so even the largest permitted cap still cuts the answer
    // short.
    for (const char* sql :
         {"CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, ssn TEXT)",
          "INSERT INTO customers (name, ssn) VALUES ('Ada', '123-45-6789'), ('Bo', '987-65-4321')",
          "CREATE TABLE audit_log (id INTEGER PRIMARY KEY, what TEXT)", "CREATE TABLE nums (n INTEGER PRIMARY KEY)",
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): a statement too long for one line, not two
          "INSERT INTO nums WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 2100) SELECT n "
          "FROM s"}) {
      ASSERT_TRUE((*conn)->Exec(ctx_, sql, {})) << sql;
    }
  }

  // Binds under the name "query_x", the same one Call sends. A configuration that does not bind is
  // recorded as a test failure and leaves an empty handler.
  tool::Handler Bind(const base::Json& doc) {
    auto h = tmpl_.Bind(doc.dump(), "query_x");
    EXPECT_TRUE(h) << h.error().Message();
    return h ? *h : tool::Handler();
  }

  // Refusals and database failures are expected as ordinary results with Err set, so an error in
  // `r` itself fails the test.
  Answer Call(const tool::Handler& h, const base::Json& args, const base::Context& ctx) {
    tool::Call call{.WorkspaceID = 7, .UserID = 3, .Name = "query_x", .Args = args.dump()};
    auto r = h(ctx, call);
    EXPECT_TRUE(r) << r.error().Message();
    return Answer{r->Err, base::Json::parse(r->Content)};
  }
  Answer Call(const tool::Handler& h, const base::Json& args) { return Call(h, args, ctx_); }

  // A null policy leaves the key out of the document altogether, which is how a tool without any
  // policy is configured here.
  static base::Json Shop(std::string access, base::Json policy = nullptr) {
    base::Json doc{{"driver", "sqlite"}, {"database", "shop.db"}, {"access", access}};
    if (!policy.is_null()) doc["policy"] = std::move(policy);
    return doc;
  }

  base::Context ctx_ = base::Context::Background();
  Folder folder_;
  // Declaration order matters from here on: guards_ keeps a reference to clock_ and tmpl_ receives
  // a pointer to guards_. Members are built in this order and destroyed in reverse, so each exists
  // for as long as the next one refers to it.
  base::FakeClock clock_{base::Time{} + std::chrono::hours(1000)};
  GuardCache guards_{clock_};
  QueryTemplate tmpl_{nullptr, &guards_};
};

TEST_F(RunTest, ArgumentsAndScreeningNeedNoConnection) {
  // Nothing listens at this address: a refusal must come before any connection.
  auto h =
      Bind(base::Json{{"driver", "mysql"}, {"host", "127.0.0.1"}, {"port", 1}, {"database", "d"}, {"access", "read"}});
  struct Case {
    base::Json args;
    std::string error;
  };
  // A missing, blank or non-string sql gives one and the same sentence. The fourth case spells the
  // key "SQL" and still gets as far as the read-only check, so the argument's name is matched
  // whatever its case.
  const Case cases[] = {
      {base::Json::object(), "provide the SQL statement to run in sql"},
      {{{"sql", "   "}}, "provide the SQL statement to run in sql"},
      {{{"sql", 5}}, "provide the SQL statement to run in sql"},
      {{{"SQL", "DELETE FROM t"}}, "You are not permitted to run DELETE here: this tool is read-only."},
      {{{"sql", "SELECT 1; SELECT 2"}}, "Send one statement per call. Statements joined with ';' are not permitted."},
  };
  for (const auto& c : cases) {
    Answer a = Call(h, c.args);
    EXPECT_EQ(a.Kind, "bad_arguments") << c.args.dump();
    EXPECT_EQ(a.Body["error"], c.error) << c.args.dump();
  }
  // The control for the cases above: a permitted statement does go on to connect, and fails there
  // with another kind. Had the refusals come after the connection, they would have read like this
  // one.
  Answer down = Call(h, {{"sql", "SELECT 1"}});
  EXPECT_EQ(down.Kind, "failed");
  EXPECT_TRUE(down.Body["error"].get<std::string>().starts_with("The database rejected it: connect: "))
      << down.Body.dump();
}

TEST_F(RunTest, TSQLReadsThatWriteAreRefusedBeforeAnyConnection) {
  auto h = Bind(
      base::Json{{"driver", "sqlserver"}, {"host", "127.0.0.1"}, {"port", 1}, {"database", "d"}, {"access", "read"}});
  // The first text holds two statements with no ';' between them. The second starts with WITH and
  // the third with SELECT, both read words, so these refusals rest on what the T-SQL reader finds
  // and not on the first word.
  const std::pair<std::string, std::string> refused[] = {
      {"SELECT 1 DELETE FROM t", "Send one statement per call. Statements joined together are not permitted."},
      {"WITH c AS (SELECT 1 AS a) DELETE FROM t", "You are not permitted to run DELETE here: this tool is read-only."},
      {"SELECT a INTO t2 FROM t", "You are not permitted to run SELECT INTO here: this tool is read-only."},
  };
  for (const auto& [sql, error] : refused) {
    Answer a = Call(h, {{"sql", sql}});
    EXPECT_EQ(a.Kind, "bad_arguments") << sql;
    EXPECT_EQ(a.Body["error"], error) << sql;
  }
  // A plain read passes the screen and only then meets the missing server.
  Answer read = Call(h, {{"sql", "SELECT a FROM t"}});
  EXPECT_EQ(read.Kind, "failed");
  EXPECT_TRUE(read.Body["error"].get<std::string>().starts_with("The database rejected it: connect: "))
      << read.Body.dump();
}

TEST_F(RunTest, RowCapsAndNotes) {
  MakeShop();
  auto h = Bind(Shop("read"));
  struct Case {
    base::Json max_rows;
    int64_t rows;
  };
  // A cap from 1 to 2000 is taken as given; 2001, 0, -4 and null fall back to the default of 200.
  // Too large a number is therefore not cut to 2000. With 2100 rows in the table, each of these
  // answers is truncated.
  for (const Case& c :
       {Case{2000, 2000}, Case{2001, 200}, Case{0, 200}, Case{-4, 200}, Case{nullptr, 200}, Case{7, 7}}) {
    Answer a = Call(h, {{"sql", "SELECT n FROM nums"}, {"max_rows", c.max_rows}});
    ASSERT_EQ(a.Kind, "") << a.Body.dump();
    EXPECT_EQ(a.Body["row_count"], c.rows) << c.max_rows.dump();
    EXPECT_EQ(a.Body["truncated"], true);
  }
  // One answer that is both cut short and holds a binary column, to show that the two notes are
  // joined into a single text.
  Answer both = Call(h, {{"sql", "SELECT n, X'00ff' AS raw FROM nums"}, {"max_rows", 3}});
  EXPECT_EQ(both.Body["note"],
            "Only the first 3 rows are here and there are more. Narrow the query, or COUNT first, if you need the "
            "whole answer. Binary data is not returned, so raw came back as a size rather than as bytes. Leave those "
            "columns out, or convert them in the query if you need something readable");
  // The parameter 2 is bound to the '?', and the row with id 2 is Bo.
  Answer params = Call(h, {{"sql", "SELECT name FROM customers WHERE id = ?"}, {"params", {2}}});
  EXPECT_EQ(params.Body["rows"], base::Json::parse(R"([["Bo"]])"));
  EXPECT_EQ(guards_.Size(), 0u) << "a tool without a policy never builds a guard";
}

TEST_F(RunTest, KeptFilesAreFoundPerWorkspace) {
  MakeShop();
  // Folder gives a path for gone.db without complaint, so this sentence must come from a later
  // step that finds no such file there.
  auto h = Bind(base::Json{{"driver", "sqlite"}, {"database", "gone.db"}, {"access", "read"}});
  Answer a = Call(h, {{"sql", "SELECT 1"}});
  EXPECT_EQ(a.Kind, "failed");
  EXPECT_EQ(a.Body["error"],
            "the tool's database is not one this installation keeps. Upload it again, or start a new one");
}

TEST_F(RunTest, HiddenFieldsAndKeptBackTables) {
  MakeShop();
  // The denylist pattern audit_* covers audit_log, while customers stays readable except for its
  // ssn column.
  base::Json policy{
      {"table_mode", "denylist"}, {"tables", "audit_*"}, {"field_mode", "denylist"}, {"fields", "customers.ssn"}};
  auto h = Bind(Shop("both", policy));
  Answer a = Call(h, {{"sql", "SELECT name, ssn FROM customers ORDER BY id"}});
  ASSERT_EQ(a.Kind, "") << a.Body.dump();
  // A hidden column keeps its name and its place in the answer; its values are what is replaced. A
  // caller can thus still match columns to rows by position.
  EXPECT_EQ(a.Body["columns"], base::Json::parse(R"(["name","ssn"])"));
  EXPECT_EQ(a.Body["rows"], base::Json::parse(R"([["Ada","[hidden]"],["Bo","[hidden]"]])"));
  // The star has to be spread into id, name and ssn before the hidden one can be replaced, which
  // is why the guard needs the schema.
  Answer star = Call(h, {{"sql", "SELECT * FROM customers ORDER BY id"}});
  EXPECT_EQ(star.Body["rows"][0], base::Json::parse(R"([1,"Ada","[hidden]"])"));
  Answer audit = Call(h, {{"sql", "SELECT * FROM audit_log"}});
  EXPECT_EQ(audit.Kind, "bad_arguments");
  EXPECT_EQ(audit.Body["error"], R"(You do not have access to "audit_log".)");
  // Three calls with the same settings, the refused one among them, share one cache entry.
  EXPECT_EQ(guards_.Size(), 1u);

  // A table made after the guard is read again rather than refused as unknown.
  Answer made = Call(h, {{"sql", "CREATE TABLE fresh (a INT)"}});
  ASSERT_EQ(made.Kind, "") << made.Body.dump();
  EXPECT_EQ(guards_.Size(), 1u) << "a new table does not drop the guard";
  // Ten seconds is far below kGuardReuse (300 seconds), so the cached guard has not expired by
  // age. The next statement can succeed only if the schema is read again because the table is
  // unknown.
  clock_.Advance(10s);
  Answer fresh = Call(h, {{"sql", "SELECT a FROM fresh"}});
  EXPECT_EQ(fresh.Kind, "") << fresh.Body.dump();
  EXPECT_EQ(fresh.Body["row_count"], 0);
}

TEST_F(RunTest, ListingTablesLeavesOutWhatIsKeptBack) {
  KUV_TEST_DATABASE(tdb);
  auto dsn = store::sqldb::ParseDsn(tdb.Dsn());
  ASSERT_TRUE(dsn);
  base::Json doc{{"driver", "mysql"},
                 {"host", dsn->host},
                 {"port", dsn->port},
                 {"database", dsn->database},
                 {"username", dsn->user},
                 {"password", dsn->password},
                 {"access", "both"},
                 {"policy", {{"tables", "secret_*"}}},
                 {"allow", {{"create_routines", "yes"}}}};
  auto h = Bind(doc);
  // Made on the test's own connection and not through the tool, so no guard has been built yet.
  // Both tables must exist before the policy is tested, since its lines are compared with the
  // schema.
  for (const char* sql : {"CREATE TABLE orders (id INT)", "CREATE TABLE secret_plans (id INT)"}) {
    ASSERT_TRUE(tdb.DB().Exec(ctx_, std::string(sql))) << sql;
  }
  // The connection test names a policy line that matches nothing.
  base::Json misspelt = doc;
  // Policy entries are separated by line breaks. Here secret_* finds secret_plans and orders finds
  // itself, while ordres and the column orders.totl find nothing; those two are named in the
  // message, tables before fields.
  misspelt["policy"] = {{"tables", "secret_*\norders\nordres"}, {"fields", "orders.totl"}};
  auto tested = tmpl_.Test(ctx_, misspelt.dump());
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().Message(),
            "this database has no ordres, orders.totl. Check the spelling, or take that line out: a name that matches "
            "nothing has no effect, so the policy would not do what it looks like it does");
  EXPECT_TRUE(tmpl_.Test(ctx_, doc.dump())) << "every line of the tool's own policy matches";

  Answer listed = Call(h, {{"sql", "SHOW TABLES"}});
  ASSERT_EQ(listed.Kind, "") << listed.Body.dump();
  // Both tables exist on the server, but secret_plans is taken out of the listing. The row count
  // is 1 and not 2, so it does not give away that something was left out.
  EXPECT_EQ(listed.Body["rows"], base::Json::parse(R"([["orders"]])"));
  EXPECT_EQ(listed.Body["row_count"], 1);
  EXPECT_EQ(guards_.Size(), 1u);

  // Stored code made through the tool drops the guard.
  Answer proc = Call(h, {{"sql", "CREATE PROCEDURE p() SELECT 1"}});
  ASSERT_EQ(proc.Kind, "") << proc.Body.dump();
  // This differs from CREATE TABLE, which leaves the entry in place, as the test before this one
  // shows.
  EXPECT_EQ(guards_.Size(), 0u);

  // Without a policy (so no guard stands in the way) the engine itself keeps
  // reads from writing, whatever the statement hides, and never reads local files.
  base::Json unguarded = doc;
  unguarded.erase("policy");
  // Bind turns the document into text, so changing `unguarded` afterwards does not affect the
  // writer already bound from it.
  auto writer = Bind(unguarded);
  unguarded["access"] = "read";
  auto reader = Bind(unguarded);
  ASSERT_TRUE(tdb.DB().Exec(ctx_,
                            "CREATE FUNCTION bump() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO orders "
                            "VALUES (1); RETURN 1; END"));
  // Both statements begin with a word that counts as a read, SELECT and WITH, and so pass the word
  // screen. The kind is "failed" and not "bad_arguments", which shows that the refusal came from
  // the database.
  for (const char* sql : {"SELECT bump()", "WITH x AS (SELECT 1) UPDATE orders SET id = 2"}) {
    Answer w = Call(reader, {{"sql", sql}});
    EXPECT_EQ(w.Kind, "failed") << sql;
    EXPECT_TRUE(w.Body["error"].get<std::string>().starts_with("The database rejected it: ")) << w.Body.dump();
  }
  // The table was empty before the calls, so a count of 0 shows that the insert inside bump() left
  // nothing behind.
  Answer count = Call(reader, {{"sql", "SELECT COUNT(*) FROM orders"}});
  EXPECT_EQ(count.Body["rows"], base::Json::parse("[[0]]"));
  // LOAD is a write word and this tool may write, so the screen lets the statement through and the
  // refusal comes from further on.
  Answer load = Call(writer, {{"sql", "LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE orders"}});
  EXPECT_EQ(load.Kind, "failed");
  EXPECT_NE(load.Body["error"].get<std::string>().find("local infile"), std::string::npos) << load.Body.dump();
}

TEST_F(RunTest, AnOverrunningReadAnswersWithItsPlan) {
  KUV_TEST_DATABASE(tdb);
  auto dsn = store::sqldb::ParseDsn(tdb.Dsn());
  ASSERT_TRUE(dsn);
  auto h = Bind(base::Json{{"driver", "mysql"},
                           {"host", dsn->host},
                           {"port", dsn->port},
                           {"database", dsn->database},
                           {"username", dsn->user},
                           {"password", dsn->password},
                           {"access", "read"}});
  // The caller's own limit ends the read sooner than the tool's 20 seconds.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 1s);
  // The sleep of 30 seconds is longer than both limits, so the read cannot finish by itself before
  // either of them.
  Answer a = Call(h, {{"sql", "SELECT SLEEP(30)"}}, ctx);
  cancel();
  EXPECT_EQ(a.Kind, "failed");
  std::string text = a.Body["error"];
  // The sentence names the tool's own 20 seconds even though the caller's limit of one second
  // ended this read.
  EXPECT_TRUE(text.starts_with("The query did not return within 20 seconds and was cancelled on the database")) << text;
  // After a blank line comes the plan, starting with the column names of MySQL's EXPLAIN. It can
  // still be fetched although the caller's time has run out.
  EXPECT_NE(text.find(":\n\nid | select_type"), std::string::npos) << text;
}

// A routine runs with the tool's access: under a tool that may write, what it
// writes is kept; a read-only tool does not call it at all.
TEST_F(RunTest, ARoutineRunsWithTheToolsAccess) {
  KUV_TEST_DATABASE(tdb);
  KUV_REQUIRE_SERVICE(pg, "KUV_TEST_PG_DSN");
  auto my = store::sqldb::ParseDsn(tdb.Dsn());
  ASSERT_TRUE(my);
  // The groups are user, optional password, host, port and database, the last ending before any
  // '?'. A DSN without a password leaves group 2 unmatched, and its str() is then empty. The match
  // holds iterators into `pg`, so that string must stay unchanged while `m` is used.
  static const std::regex form(R"(postgres://([^@:]+)(?::([^@]*))?@([^:/]+):(\d+)/([^?]*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(pg, m, form));
  // A random suffix keeps the names of separate runs apart on a server they may share.
  const std::string n = std::to_string(std::random_device{}());
  const std::string table = "calls_" + n, proc = "add_call_" + n;
  // The MySQL procedure ends in a SELECT and so returns rows, while the PostgreSQL one returns
  // none; a CALL has to succeed in both shapes.
  struct Engine {
    Config config;
    std::string procedure;
  } engines[] = {
      {{.Driver = "mysql",
        .Host = my->host,
        .Port = static_cast<int>(my->port),
        .Database = my->database,
        .Username = my->user,
        .Password = my->password},
       "CREATE PROCEDURE " + proc + "(IN v INT) BEGIN INSERT INTO " + table +
           " VALUES (v); SELECT COUNT(*) AS n FROM " + table + "; END"},
      {{.Driver = "postgres",
        .Host = m[3].str(),
        .Port = std::stoi(m[4]),
        .Database = m[5].str(),
        .Username = m[1].str(),
        .Password = m[2].str()},
       "CREATE PROCEDURE " + proc + "(v INT) LANGUAGE sql AS $$ INSERT INTO " + table + " VALUES (v) $$"},
  };
  for (const auto& e : engines) {
    const std::string& engine = e.config.Driver;
    auto conn = Open(e.config);
    ASSERT_TRUE(conn) << engine << ": " << conn.error().Message();
    ASSERT_TRUE((*conn)->Exec(ctx_, "CREATE TABLE " + table + " (v INT)", {})) << engine;
    ASSERT_TRUE((*conn)->Exec(ctx_, e.procedure, {})) << engine;
    base::Json doc{{"driver", engine},
                   {"host", e.config.Host},
                   {"port", e.config.Port},
                   {"database", e.config.Database},
                   {"username", e.config.Username},
                   {"password", e.config.Password},
                   {"allow", {{"call_routines", "1"}}}};
    int64_t calls = 0;
    // CALL counts as a write once call_routines is allowed, and it is not a structure word, so
    // "records" admits it as well. The three rounds insert 1, 2 and 3 and leave `calls` at 3.
    for (const char* access : {"both", "records", "write"}) {
      doc["access"] = access;
      Answer a = Call(Bind(doc), {{"sql", "CALL " + proc + "(" + std::to_string(++calls) + ")"}});
      EXPECT_EQ(a.Kind, "") << engine << " " << access << ": " << a.Body.dump();
    }
    doc["access"] = "read";
    // The refusal must come before the call runs: had 9 been inserted, the count below would be 4
    // instead of 3.
    EXPECT_EQ(Call(Bind(doc), {{"sql", "CALL " + proc + "(9)"}}).Kind, "bad_arguments") << engine;
    auto kept = (*conn)->Query(ctx_, "SELECT COUNT(*) FROM " + table, {}, 10);
    ASSERT_TRUE(kept) << engine << ": " << kept.error().Message();
    ASSERT_EQ(kept->Rows.size(), 1u) << engine;
    const base::Json& count = kept->Rows[0][0];
    // The count may arrive as a JSON string or as a number, so both are brought to text before
    // they are compared.
    EXPECT_EQ(count.is_string() ? count.get<std::string>() : count.dump(), std::to_string(calls)) << engine;
    EXPECT_TRUE((*conn)->Exec(ctx_, "DROP PROCEDURE " + proc, {})) << engine;
    EXPECT_TRUE((*conn)->Exec(ctx_, "DROP TABLE " + table, {})) << engine;
  }
}

// PostgreSQL quotes the value a cast failed on; with a hidden field in the
// statement that text must not reach the model.
TEST_F(RunTest, ErrorsAboutHiddenFieldsArePlainSentences) {
  KUV_REQUIRE_SERVICE(pg, "KUV_TEST_PG_DSN");
  static const std::regex form(R"(postgres://([^@:]+)(?::([^@]*))?@([^:/]+):(\d+)/([^?]*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(pg, m, form));
  base::Json doc{{"driver", "postgres"},   {"host", m[3].str()},     {"port", std::stoi(m[4])},
                 {"database", m[5].str()}, {"username", m[1].str()}, {"password", m[2].str()},
                 {"access", "both"}};
  std::string table = fmt::format("people_{}", std::random_device{}());
  auto open = Bind(doc);
  // The table is made and filled through a tool without a policy, so the values are really stored
  // before the second tool hides the column.
  ASSERT_EQ(Call(open, {{"sql", "CREATE TABLE " + table + " (name TEXT, ssn TEXT)"}}).Kind, "");
  ASSERT_EQ(Call(open, {{"sql", "INSERT INTO " + table + " VALUES ('Ada', '123-45-6789')"}}).Kind, "");
  doc["policy"] = {{"fields", table + ".ssn"}};
  auto hidden = Bind(doc);
  // A hidden field in a condition is refused before anything runs.
  std::string cast = "SELECT name FROM " + table + " WHERE CAST(ssn AS INT) = 1";
  Answer refused = Call(hidden, {{"sql", cast}});
  EXPECT_EQ(refused.Kind, "bad_arguments");
  EXPECT_EQ(refused.Body.dump().find("123-45-6789"), std::string::npos) << refused.Body.dump();
  // A statement that had a hidden field replaced and fails gets a plain
  // sentence, never the engine's text with a value in it.
  Answer plain = Call(hidden, {{"sql", "SELECT ssn, CAST(name AS INT) FROM " + table}});
  EXPECT_EQ(plain.Kind, "failed");
  std::string text = plain.Body["error"];
  EXPECT_EQ(text.find("Ada"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("The database rejected it: the statement uses a hidden field")) << text;
  // Without the policy the engine's own words come through.
  Answer engine = Call(open, {{"sql", cast}});
  // This shows that the engine does quote the stored value, without which the checks above would
  // pass for no reason.
  EXPECT_NE(engine.Body["error"].get<std::string>().find("123-45-6789"), std::string::npos);
  Call(open, {{"sql", "DROP TABLE " + table}});
}

}  // namespace
}  // namespace kuv::datasource::query
