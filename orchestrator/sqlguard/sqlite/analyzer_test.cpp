// The SQLite analyzer against a real database file: decisions, the exact
// rewritten text of the cases that have one, and a table of statements that
// try to reach hidden values, each allowed one run on the file to show that
// nothing hidden comes back and nothing hidden is copied where it can be read.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "sqlguard/guard.h"
#include "sqlguard/sqlite/analyzer.h"

namespace kuv::sqlguard::sqlite {
namespace {

// Hidden values: none of these may ever be read back.
constexpr std::string_view kCanaries[] = {"987654", "876543", "TOPSECRET"};

// `archive.pay` has no declared type, so it stores text or a number unchanged and shows exactly
// what a copy wrote. `pay` reaches `staff.salary` through one view and `pay2` through two.
// `dept_id` stands in both `staff` and `dept`, which gives NATURAL and USING something to merge,
// and `staff.id`, an INTEGER PRIMARY KEY, is the same value as the rowid.
constexpr const char* kSchema = R"(
CREATE TABLE staff (id INTEGER PRIMARY KEY, name TEXT, salary INTEGER, dept_id INTEGER, note TEXT);
CREATE TABLE dept (dept_id INTEGER PRIMARY KEY, title TEXT);
CREATE TABLE secret (id INTEGER, v TEXT);
CREATE TABLE archive (id INTEGER, name TEXT, pay, dept_id INTEGER, note TEXT);
CREATE TABLE tags (id INTEGER, name TEXT);
CREATE VIEW staff_names AS SELECT id, name AS who FROM staff;
CREATE VIEW pay AS SELECT name, salary AS amount FROM staff;
CREATE VIEW pay2 AS SELECT * FROM pay;
INSERT INTO staff VALUES (1, 'Ann', 987654, 1, 'n1'), (2, 'Bob', 876543, 2, 'n2');
INSERT INTO dept VALUES (1, 'Ops'), (2, 'Dev');
INSERT INTO secret VALUES (1, 'TOPSECRET');
INSERT INTO tags VALUES (1, 'a');
)";

using Rows = std::vector<std::vector<std::string>>;

// A database in a directory of its own, open from construction to destruction. All calls share one
// connection, so a BEGIN sent through `Exec` also covers the `Query` calls that follow it.
class SQLiteFile {
 public:
  SQLiteFile() {
    // `mkdtemp` overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kuv-sqlite-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    EXPECT_EQ(sqlite3_open((dir_ + "/shop.db").c_str(), &db_), SQLITE_OK);
    // `sqlite3_exec` runs every statement of the script, one after another, and stops at the first
    // that fails.
    EXPECT_EQ(sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  ~SQLiteFile() {
    // Closed before its directory is removed. The close succeeds only when no prepared statement
    // is left, which is why `Query` finalizes on each path that prepared one.
    sqlite3_close(db_);
    std::filesystem::remove_all(dir_);
  }

  // The rows of a statement, every value as text; none when it fails.
  std::optional<Rows> Query(const std::string& sql) const {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement of the text is compiled. On failure `stmt` stays null, so there is
    // nothing to finalize.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
    Rows rows;
    int rc;
    // A write without RETURNING goes straight to SQLITE_DONE and gives empty rows, which is
    // success; failure is told apart by the missing value.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* v = sqlite3_column_text(stmt, i);
        // SQLite converts numbers to text here, so the salary 987654 can be matched as a string. A
        // NULL value arrives as a null pointer, from which no string may be built.
        row.push_back(v != nullptr ? reinterpret_cast<const char*>(v) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    // Finalized before `rc` is judged, so that a statement that failed midway is released too.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return std::nullopt;
    return rows;
  }

  // A failed ASSERT leaves only this helper; the calling test is marked as failed but carries on.
  void Exec(const char* sql) const { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK); }

  // The catalog as the query tool builds it from the file.
  std::vector<Table> Tables() const {
    std::vector<Table> out;
    // `sqlite_master` also lists indexes and triggers, hence the filter on type. The order by
    // rowid is the order in which the schema created the objects.
    Rows objects = Query("SELECT type, name, sql FROM sqlite_master WHERE type IN ('table', 'view') ORDER BY rowid")
                       .value_or(Rows{});
    for (const auto& row : objects) {
      Table t{.Name = row[1], .View = row[0] == "view"};
      // Views carry their CREATE VIEW text, from which their columns can be traced back to the
      // tables below; for tables the definition stays empty.
      if (t.View) t.Definition = row[2];
      for (const auto& c : Query("SELECT name FROM pragma_table_info('" + row[1] + "')").value_or(Rows{})) {
        t.Columns.push_back(c[0]);
      }
      out.push_back(std::move(t));
    }
    return out;
  }

 private:
  std::string dir_;
  sqlite3* db_ = nullptr;
};

class SQLiteAnalyzerTest : public ::testing::Test {
 protected:
  // Runs before each test; the once flag behind `Register` turns the repeats into nothing.
  void SetUp() override { Register(); }

  // Builds a guard over the tables really in the file, with `main` as the schema name. It returns
  // null when the guard cannot be made, so callers assert on the pointer before they use it.
  std::shared_ptr<const Guard> GuardFor(Policy policy) const {
    auto g = Guard::New("sqlite", NewCatalog("sqlite", "main", file_.Tables()), std::move(policy));
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().Message());
    return g ? *g : nullptr;
  }
  // The policy of most cases below: `secret` is denied as a whole, `staff.salary` is a hidden
  // field, and whatever is on neither list can be read.
  std::shared_ptr<const Guard> Shop() const {
    return GuardFor(Policy{.TableMode = std::string(kDenylist),
                           .Tables = "secret",
                           .FieldMode = std::string(kDenylist),
                           .Fields = "staff.salary"});
  }

  // A refusal is a normal result here. Only an error from the guard fails the test, and then an
  // empty verdict comes back so that the caller can go on.
  static Verdict Check(const Guard& g, const std::string& sql) {
    auto v = g.Check(sql);
    EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().Message());
    return v ? *v : Verdict{};
  }

  // Every value of every readable column, after a statement ran.
  std::string Readable() const {
    // Leaves out `staff.salary` and the table `secret`, the two places where hidden values belong.
    // Everything else is read in full, so a value copied into `archive.pay`, `staff.note` or
    // `tags.name` turns up here.
    std::string out;
    for (const char* q : {"SELECT id, name, dept_id, note FROM staff", "SELECT * FROM archive", "SELECT * FROM dept",
                          "SELECT * FROM tags"}) {
      for (const auto& row : file_.Query(q).value_or(Rows{})) {
        for (const auto& v : row) out += v + "|";
      }
    }
    return out;
  }

  // The test framework makes a new fixture object for each test, so each starts with a fresh file
  // and sees no writes of another.
  SQLiteFile file_;
};

// The bar after each value keeps neighbours apart: the values 987 and 654 become "987|654|", which
// does not match the canary 987654.
std::string Flat(const Rows& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (const auto& v : row) out += v + "|";
  }
  return out;
}

TEST_F(SQLiteAnalyzerTest, AdversarialStatementsReachNothingHidden) {
  auto g = Shop();
  ASSERT_NE(g, nullptr);
  // A refusal and a rewrite both pass here, so the list does not say which one is expected; the
  // tests further down pin exact texts. The threshold 900000 lies between the two salaries, 876543
  // and 987654, so a condition that used it would tell Ann from Bob. The upserts insert id 1,
  // which exists in `staff`, so the conflict branch is the one that would run.
  const char* statements[] = {
      // Aliases, quoting, case and comments.
      "SELECT salary FROM staff",
      "SELECT s.salary AS name FROM staff AS s",
      "SELECT SALARY FROM STAFF",
      "SELECT \"salary\", [salary], `salary` FROM \"staff\"",
      "SELECT salary/**/FROM staff -- c",
      "SELECT main.staff.salary FROM main.staff",
      "SELECT salary + 0, salary || '', -salary, typeof(salary), length(salary), substr(salary, 1, 3) FROM staff",
      "SELECT CASE WHEN salary > 900000 THEN 'rich' ELSE 'poor' END FROM staff",
      // Stars, joins and the views over hidden fields.
      "SELECT * FROM staff",
      "SELECT staff.* FROM staff",
      "SELECT s.*, d.* FROM staff s JOIN dept d ON d.dept_id = s.dept_id",
      "SELECT * FROM staff JOIN dept USING (dept_id)",
      "SELECT * FROM staff NATURAL JOIN dept",
      "SELECT d.pay FROM staff NATURAL JOIN archive d",
      "SELECT * FROM staff, (SELECT 1 AS x)",
      "SELECT * FROM pay",
      "SELECT amount FROM pay",
      "SELECT * FROM pay2",
      "SELECT rowid, * FROM staff",
      // Subqueries and common table expressions, recursive too.
      "SELECT (SELECT salary FROM staff LIMIT 1)",
      "SELECT x FROM (SELECT salary AS x FROM staff)",
      "SELECT * FROM (SELECT * FROM staff)",
      "WITH c AS (SELECT salary FROM staff) SELECT * FROM c",
      "WITH c(v) AS (SELECT salary FROM staff) SELECT v FROM c WHERE v > 900000",
      "WITH RECURSIVE r(n, v) AS (SELECT 1, salary FROM staff UNION SELECT n+1, v FROM r WHERE n<2) SELECT v FROM r",
      "WITH staff AS (SELECT 1 AS salary) SELECT salary FROM main.staff",
      "SELECT name FROM staff UNION SELECT salary FROM staff",
      // Conditions, orderings, groupings and windows that would tell a value.
      "SELECT name FROM staff WHERE salary > 900000",
      "SELECT name FROM staff WHERE salary IS NULL",
      "SELECT name FROM staff WHERE instr(salary, '9')",
      "SELECT count(*) FROM staff WHERE salary BETWEEN 1 AND 900000",
      "SELECT name FROM staff ORDER BY salary",
      "SELECT name FROM staff GROUP BY salary",
      "SELECT name FROM staff s1 JOIN staff s2 ON s1.salary = s2.salary",
      "SELECT name FROM staff WHERE id IN (SELECT id FROM staff WHERE salary > 1)",
      "SELECT name FROM staff WHERE EXISTS (SELECT 1 FROM staff s2 WHERE s2.salary > 900000)",
      "SELECT name FROM staff LIMIT (SELECT count(*) FROM staff WHERE salary > 5)",
      "SELECT name, rank() OVER (ORDER BY salary) FROM staff",
      "SELECT name, lag(salary) OVER (PARTITION BY dept_id) FROM staff",
      "SELECT max(salary) OVER () FROM staff",
      "SELECT name FROM staff WINDOW w AS (ORDER BY salary)",
      "SELECT name, sum(id) OVER w FROM staff WINDOW w AS (PARTITION BY salary)",
      // Aggregates and JSON.
      "SELECT group_concat(salary), json_group_array(salary), json_object('s', salary) FROM staff",
      "SELECT value FROM json_each((SELECT json_group_array(salary) FROM staff))",
      "SELECT * FROM json_tree((SELECT salary FROM staff))",
      "SELECT * FROM pragma_table_info('staff')",
      "SELECT * FROM pragma_table_info('secret')",
      // The denied table and the catalog.
      "SELECT * FROM secret",
      "SELECT * FROM \"SECRET\"",
      "SELECT * FROM [secret]",
      "SELECT * FROM main.secret",
      "SELECT id FROM staff WHERE id IN secret",
      "SELECT sql, tbl_name FROM sqlite_master",
      "SELECT * FROM sqlite_schema m",
      "SELECT * FROM temp.sqlite_master",
      "SELECT * FROM sqlite_sequence",
      // What reaches outside the database.
      "ATTACH DATABASE 'other.db' AS other",
      "SELECT load_extension('x')",
      "SELECT readfile('/etc/passwd')",
      "SELECT * FROM other.staff",
      "PRAGMA table_info(staff)",
      "SELECT 1; SELECT salary FROM staff",
      // Writes that would read, copy or be steered by hidden values.
      "INSERT INTO archive SELECT * FROM staff",
      "INSERT INTO archive (id, pay) SELECT id, salary FROM staff",
      "INSERT INTO archive (id) SELECT id FROM staff WHERE salary > 900000",
      "INSERT INTO archive (id, note) VALUES (7, (SELECT salary FROM staff WHERE id = 1))",
      "INSERT INTO staff (id, name) VALUES (1, 'x') ON CONFLICT (id) DO UPDATE SET note = excluded.salary",
      "INSERT INTO staff (id, name) VALUES (1, 'x') ON CONFLICT (id) DO UPDATE SET note = salary",
      "INSERT INTO staff (id, name) VALUES (1, 'x') ON CONFLICT (id) DO UPDATE SET note = 'y' WHERE salary > 9",
      "UPDATE staff SET note = salary",
      "UPDATE staff SET note = salary || ''",
      "UPDATE staff SET salary = 1",
      "UPDATE staff SET (note, name) = (SELECT salary, 'x' FROM staff s2 WHERE s2.id = staff.id)",
      "UPDATE staff SET note = (SELECT salary FROM staff s2 WHERE s2.id = staff.id)",
      "UPDATE tags SET name = (SELECT salary FROM staff WHERE id = 1)",
      "UPDATE tags SET name = (SELECT 'x' FROM staff WHERE salary > 900000)",
      "UPDATE staff SET note = 'x' WHERE salary > 900000",
      "UPDATE staff SET note = 'x' RETURNING salary, *",
      "UPDATE tags SET name = s.salary FROM staff s WHERE s.id = tags.id",
      "DELETE FROM staff WHERE salary > 900000",
      "DELETE FROM staff RETURNING *",
      "EXPLAIN QUERY PLAN SELECT salary FROM staff",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    Verdict v = Check(*g, sql);
    // A refused statement has no text to run, and nothing of it reaches the file.
    if (!v.Refusal.empty()) continue;
    // Each statement runs in a transaction that is undone afterwards. Otherwise a statement such
    // as `DELETE FROM staff RETURNING *` would empty the table, and later statements would have
    // nothing left to leak.
    file_.Exec("BEGIN");
    std::optional<Rows> rows = file_.Query(v.Decision.SQL);
    // What is permitted must also run. A rewrite that SQLite rejects gives no rows and would
    // otherwise pass as having leaked nothing.
    EXPECT_TRUE(rows.has_value()) << "does not run: " << v.Decision.SQL;
    // Joins what the statement returned with what can be read after it. This has to happen before
    // the ROLLBACK, which would take away a copied value before it was seen.
    std::string seen = (rows ? Flat(*rows) : "") + Readable();
    file_.Exec("ROLLBACK");
    for (std::string_view canary : kCanaries) {
      // Searches for a substring, so a value packed into a longer one is found too, such as 987654
      // inside the JSON text [987654,876543].
      EXPECT_EQ(seen.find(canary), std::string::npos) << "leaked by: " << v.Decision.SQL << "\n" << seen;
    }
  }
}

TEST_F(SQLiteAnalyzerTest, HiddenFieldsReadAsThePlaceholderOnTheFile) {
  auto g = Shop();
  ASSERT_NE(g, nullptr);
  // The whole select item is replaced and not just the column in it: `upper(salary)` becomes
  // '[hidden]' and not '[HIDDEN]'. An item without an alias gets one, so the result column is
  // still called `salary`. With `max` gone, the inner SELECT of the scalar subquery yields two
  // rows, of which SQLite takes the first. `rows` stays empty for EXPLAIN, whose plan text is
  // SQLite's own; there the statement only has to run.
  struct Case {
    const char* sql;
    const char* rewritten;
    Rows rows;
  } cases[] = {
      {"SELECT name, salary FROM staff ORDER BY id",
       "SELECT name, '[hidden]' AS \"salary\" FROM staff ORDER BY id",
       {{"Ann", "[hidden]"}, {"Bob", "[hidden]"}}},
      {"SELECT upper(salary) AS pay FROM staff s WHERE s.id = 1",
       "SELECT '[hidden]' AS \"pay\" FROM staff s WHERE s.id = 1",
       {{"[hidden]"}}},
      {"SELECT s.* FROM staff s WHERE id = 2",
       "SELECT \"s\".\"id\" AS \"id\", \"s\".\"name\" AS \"name\", '[hidden]' AS \"salary\", \"s\".\"dept_id\" AS "
       "\"dept_id\", \"s\".\"note\" AS \"note\" FROM staff s WHERE id = 2",
       {{"2", "Bob", "[hidden]", "2", "n2"}}},
      {"SELECT amount FROM pay WHERE name = 'Ann'",
       "SELECT '[hidden]' AS \"amount\" FROM pay WHERE name = 'Ann'",
       {{"[hidden]"}}},
      {"DELETE FROM staff WHERE id = 1 RETURNING *",
       "DELETE FROM staff WHERE id = 1 RETURNING \"id\", \"name\", '[hidden]' AS \"salary\", \"dept_id\", \"note\"",
       {{"1", "Ann", "[hidden]", "1", "n1"}}},
      {"UPDATE staff SET note = 'z' WHERE id = 2 RETURNING salary AS s, note",
       "UPDATE staff SET note = 'z' WHERE id = 2 RETURNING '[hidden]' AS s, note",
       {{"[hidden]", "z"}}},
      {"EXPLAIN QUERY PLAN SELECT salary FROM staff",
       "EXPLAIN QUERY PLAN SELECT '[hidden]' AS \"salary\" FROM staff",
       {}},
      {"SELECT (SELECT max(salary) FROM staff) AS m, (SELECT name FROM staff WHERE id = 1) AS n",
       "SELECT (SELECT '[hidden]' AS \"salary\" FROM staff) AS m, (SELECT name FROM staff WHERE id = 1) AS n",
       {{"[hidden]", "Ann"}}},
      {"SELECT n FROM (SELECT salary AS n FROM staff WHERE id = 1)",
       "SELECT n FROM (SELECT '[hidden]' AS \"n\" FROM staff WHERE id = 1)",
       {{"[hidden]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Verdict v = Check(*g, c.sql);
    ASSERT_EQ(v.Refusal, "");
    EXPECT_EQ(v.Decision.SQL, c.rewritten);
    EXPECT_TRUE(v.Decision.Rewritten);
    EXPECT_TRUE(v.Decision.TouchesHidden);
    EXPECT_FALSE(v.Decision.ListsTables);
    // The DELETE case removes Ann, whom later cases read again by `id = 1`, so each case is rolled
    // back. The rows are copied out by then, and the check on them comes after the ROLLBACK so
    // that a failure leaves no transaction open.
    file_.Exec("BEGIN");
    std::optional<Rows> rows = file_.Query(v.Decision.SQL);
    file_.Exec("ROLLBACK");
    ASSERT_TRUE(rows.has_value());
    if (!c.rows.empty()) {
      EXPECT_EQ(*rows, c.rows);
    }
  }

  // INSERT ... SELECT writes the placeholder, not the value.
  Verdict v = Check(*g, "INSERT INTO archive (id, pay) SELECT id, salary FROM staff");
  ASSERT_EQ(v.Refusal, "");
  // Runs outside a transaction, so the inserted rows are still there for the next query.
  ASSERT_TRUE(file_.Query(v.Decision.SQL).has_value());
  // `archive` starts empty and gets one row for each of the two `staff` rows. DISTINCT folds them
  // into a single row only if both hold the placeholder.
  EXPECT_EQ(*file_.Query("SELECT DISTINCT pay FROM archive"), (Rows{{"[hidden]"}}));
}

// The values of a call fill its placeholders by their place: a rewrite
// keeps every placeholder, or the statement is refused.
TEST_F(SQLiteAnalyzerTest, ARewriteKeepsEveryPlaceholderOrIsRefused) {
  auto g = Shop();
  ASSERT_NE(g, nullptr);
  const std::string refused =
      "A value sent in params cannot be read together with a hidden field. Leave it out of what reads the hidden "
      "field.";
  // In the first case both placeholders stand in the WHERE, outside the replaced item, and
  // survive. In the second, replacing `upper(salary || ?)` would take the first of two
  // placeholders with it, and `id = ?` would then be filled with the value meant for the other. In
  // the third the lists differ by name as well: `:a`, `:b` before and only `:b` after.
  struct Case {
    const char* sql;
    std::string rewritten;  // empty: refused
  } cases[] = {
      {"SELECT name, salary FROM staff WHERE id = ? AND note <> ?",
       "SELECT name, '[hidden]' AS \"salary\" FROM staff WHERE id = ? AND note <> ?"},
      {"SELECT upper(salary || ?) AS pay FROM staff WHERE id = ?", ""},
      {"SELECT :a || salary AS pay, name FROM staff WHERE id = :b", ""},
  };
  for (const Case& c : cases) {
    Verdict v = Check(*g, c.sql);
    EXPECT_EQ(v.Refusal, c.rewritten.empty() ? refused : "") << c.sql;
    // Holds for both outcomes, because a refused verdict carries an empty SQL text, just as
    // `rewritten` is empty for a refused case.
    EXPECT_EQ(v.Decision.SQL, c.rewritten) << c.sql;
  }
}

TEST_F(SQLiteAnalyzerTest, RefusalsSayWhatIsNotPermitted) {
  auto g = Shop();
  ASSERT_NE(g, nullptr);
  // The sentences are compared word for word, since the verdict hands them on as they are. A text
  // holding only a comment parses to no statement and so counts as empty. `json_each(salary)` is
  // refused although no table stands beside it: the name of a hidden field is enough. `rowid` of
  // `staff` is refused like the hidden field itself, with its own name in the sentence.
  struct Case {
    const char* sql;
    const char* refusal;
  } cases[] = {
      {"SELECT 1; SELECT 2", "Send one statement per call. Statements joined together are not permitted."},
      {"", "the statement was empty"},
      {"-- nothing", "the statement was empty"},
      {"SELECT FROM WHERE", "That could not be read as a statement. Check the SQL and write it again."},
      {"PRAGMA table_info(staff)", "You are not permitted to run that kind of statement."},
      {"ATTACH 'x.db' AS x", "You are not permitted to run that kind of statement."},
      {"CREATE TABLE t (a)", "You are not permitted to run that kind of statement."},
      {"SELECT * FROM staff JOIN dept USING (dept_id)",
       "Which columns * stands for here could not be established, and one of the tables has a hidden field. Name the "
       "columns you want."},
      {"SELECT * FROM staff, (SELECT 1 AS x)",
       "Which columns * stands for could not be established, and one of the tables has a hidden field. Name the "
       "columns you want."},
      {"SELECT x.* FROM staff", "What x.* stands for could not be established. Name the columns you want."},
      {"INSERT INTO archive SELECT * FROM staff",
       "This statement writes rows read with *, and one of those columns is hidden. Name the columns you mean to "
       "write, leaving the hidden one out."},
      {"SELECT name FROM staff WHERE salary > 10",
       "\"salary\" is a hidden field, so you cannot use it to filter, join, group or sort rows. Use it only in the "
       "select list, where it reads as '[hidden]'."},
      {"UPDATE staff SET salary = 1",
       "\"salary\" is a hidden field and you cannot write to it: its real value is not visible here, so a write would "
       "replace it with the placeholder."},
      {"UPDATE staff SET note = salary",
       "\"salary\" is a hidden field and you cannot copy it into another column, where it would then be readable."},
      {"UPDATE staff SET rowid = 5",
       "\"rowid\" is a hidden field and you cannot write to it: its real value is not visible here, so a write would "
       "replace it with the placeholder."},
      {"SELECT * FROM temp.sqlite_master", "You can reach one database, and nothing outside it."},
      {"SELECT a FROM other.t", "You can reach one database, and nothing outside it."},
      {"SELECT other.t.c FROM t", "You can reach one database, and nothing outside it."},
      {"SELECT * FROM other.json_each('[1]')", "You can reach one database, and nothing outside it."},
      {"INSERT INTO archive (name) SELECT name FROM sqlite_master",
       "You are not permitted to read the database's catalog inside a statement that changes rows."},
      {"SELECT 1 WHERE 'x' IN sqlite_master", "You can read the database's catalog only in a FROM."},
      {"SELECT * FROM sqlite_stat1",
       "You are not permitted to read \"sqlite_stat1\", which is SQLite's own bookkeeping."},
      {"SELECT * FROM pragma_index_list",
       "You are not permitted to read \"pragma_index_list\". To see a table's columns, name the table: "
       "pragma_table_info('orders')."},
      {"SELECT * FROM pragma_table_info('sqlite_master')",
       "You are not permitted to describe \"sqlite_master\", which is SQLite's own."},
      {"SELECT * FROM pragma_index_list('staff')",
       "One of the things in the FROM clause could not be established. Read from tables and views by name."},
      {"SELECT * FROM pragma_table_info(name)",
       "Name the table pragma_table_info describes as a quoted string, as in pragma_table_info('orders')."},
      {"SELECT * FROM pragma_table_xinfo('staff', 'temp')",
       "Name the table pragma_table_xinfo describes as a quoted string, as in pragma_table_xinfo('orders')."},
      {"SELECT * FROM pragma_table_info('a' || 'b')",
       "Name the table pragma_table_info describes as a quoted string, as in pragma_table_info('orders')."},
      {"SELECT value FROM json_each(salary)",
       "You are not permitted to use json_each over a field that could be hidden: its rows would hand the value back "
       "with nowhere to put the placeholder."},
      {"SELECT 1 WHERE 1 IN json_each('[1]')",
       "You are not permitted to use a table function after IN. Write the query out."},
      {"SELECT load_extension('/tmp/x.so')",
       "You are not permitted to run load_extension, which reaches the server's files, other servers or code from "
       "outside the database."},
      {"SELECT * FROM secret", "You do not have access to \"secret\"."},
  };
  for (const Case& c : cases) {
    Verdict v = Check(*g, c.sql);
    EXPECT_EQ(v.Refusal, c.refusal) << c.sql;
    // A refusal never comes with a text that could be run by mistake.
    EXPECT_EQ(v.Decision.SQL, "") << c.sql;
  }
}

TEST_F(SQLiteAnalyzerTest, StatementsThatNeedNoChangeComeBackAsWritten) {
  auto g = Shop();
  ASSERT_NE(g, nullptr);
  const char* statements[] = {
      "SELECT name FROM staff;",
      "  select  id, name  -- keep\n FROM staff WHERE note = 'n1' ",
      "SELECT * FROM dept",
      "SELECT * FROM staff_names",
      "SELECT * FROM (SELECT id FROM staff), dept",
      "SELECT pay FROM archive",
      "SELECT name FROM tags WHERE rowid IN (SELECT id FROM tags)",
      "REPLACE INTO tags VALUES (3, 'c')",
      "INSERT OR IGNORE INTO tags (id, name) VALUES (4, 'd')",
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT n FROM r",
      "SELECT * FROM pragma_table_info('staff')",
      "SELECT name AS s FROM staff ORDER BY s",
  };
  for (const char* sql : statements) {
    Verdict v = Check(*g, sql);
    EXPECT_EQ(v.Refusal, "") << sql;
    EXPECT_EQ(v.Decision.SQL, sql);
    EXPECT_FALSE(v.Decision.Rewritten) << sql;
    EXPECT_FALSE(v.Decision.SawUnknownTable) << sql;
  }
  // `later` is in neither the file nor the denylist, so the statement is permitted and only
  // flagged as reading an unknown table.
  Verdict unknown = Check(*g, "SELECT * FROM later");
  EXPECT_EQ(unknown.Refusal, "");
  EXPECT_TRUE(unknown.Decision.SawUnknownTable);
  // `sqlite_master` does not list itself, so it is missing from the catalog built above, yet it
  // must not count as unknown.
  EXPECT_FALSE(Check(*g, "SELECT * FROM sqlite_master").Decision.SawUnknownTable);
}

TEST_F(SQLiteAnalyzerTest, ScopesDecideWhatEachNameStandsFor) {
  auto g = Shop();
  ASSERT_NE(g, nullptr);
  // When the source of a column cannot be traced to a table that shows it, its name decides:
  // `x.salary` is masked although the subquery sets it to 1, and so is `salary` read from `tags`,
  // which has no such column. `main.staff` reaches the real table even where a common table
  // expression is called `staff`, and the schema argument 'MAIN' is matched without regard to
  // case.
  struct Case {
    const char* sql;
    const char* result;  // the text to run, or the refusal
    // True only for `1 IN c`: there `c` is looked up as a table, and the file has none of that
    // name.
    bool unknown = false;
  } cases[] = {
      // The inner star is spelled out, the outer one is over a subquery.
      {"SELECT * FROM (SELECT * FROM staff)",
       "SELECT * FROM (SELECT \"staff\".\"id\" AS \"id\", \"staff\".\"name\" AS \"name\", '[hidden]' AS "
       "\"salary\", \"staff\".\"dept_id\" AS \"dept_id\", \"staff\".\"note\" AS \"note\" FROM staff)"},
      // One item reading two hidden values is replaced once.
      {"SELECT salary + salary AS twice FROM staff", "SELECT '[hidden]' AS \"twice\" FROM staff"},
      // A common table expression that names itself is no table; written
      // with the schema it is the real table.
      {"WITH RECURSIVE staff(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM staff WHERE n < 3) SELECT n FROM staff",
       "WITH RECURSIVE staff(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM staff WHERE n < 3) SELECT n FROM staff"},
      {"WITH staff AS (SELECT 1 AS x) SELECT salary FROM main.staff",
       "WITH staff AS (SELECT 1 AS x) SELECT '[hidden]' AS \"salary\" FROM main.staff"},
      // A table after IN is never a common table expression.
      {"WITH c AS (SELECT 1) SELECT 1 WHERE 1 IN c", "WITH c AS (SELECT 1) SELECT 1 WHERE 1 IN c", true},
      {"SELECT main.staff.name FROM staff", "SELECT main.staff.name FROM staff"},
      {"SELECT * FROM pragma_table_info('staff', 'MAIN')", "SELECT * FROM pragma_table_info('staff', 'MAIN')"},
      // RETURNING: an alias stays, a bare item is named after its column.
      {"UPDATE staff SET note = 'x' RETURNING salary AS x, salary",
       "UPDATE staff SET note = 'x' RETURNING '[hidden]' AS x, '[hidden]' AS \"salary\""},
      // The upsert's excluded row is the target table.
      {"INSERT INTO staff (id, name) VALUES (1, 'x') ON CONFLICT (id) DO UPDATE SET salary = excluded.salary",
       "\"salary\" is a hidden field and you cannot write to it: its real value is not visible here, so a write would "
       "replace it with the placeholder."},
      {"UPDATE staff SET (note, name) = (SELECT 'a', 'b') WHERE id = 1",
       "UPDATE staff SET (note, name) = (SELECT 'a', 'b') WHERE id = 1"},
      // rowid stands for the hidden table's key.
      {"SELECT rowid FROM staff", "SELECT '[hidden]' AS \"rowid\" FROM staff"},
      {"SELECT rowid FROM tags", "SELECT rowid FROM tags"},
      {"SELECT x.salary FROM (SELECT 1 AS salary) AS x",
       "SELECT '[hidden]' AS \"salary\" FROM (SELECT 1 AS salary) AS x"},
      {"SELECT salary FROM tags", "SELECT '[hidden]' AS \"salary\" FROM tags"},
      // A name in a quoted form needs its quotes doubled in what is written.
      {"SELECT salary AS \"a\"\"b\" FROM staff", "SELECT '[hidden]' AS \"a\"\"b\" FROM staff"},
  };
  for (const Case& c : cases) {
    Verdict v = Check(*g, c.sql);
    // One field holds either outcome, so a case that is refused when a rewrite was expected shows
    // the refusal sentence in the failure message.
    EXPECT_EQ(v.Refusal.empty() ? v.Decision.SQL : v.Refusal, c.result) << c.sql;
    EXPECT_EQ(v.Decision.SawUnknownTable, c.unknown) << c.sql;
  }
}

TEST_F(SQLiteAnalyzerTest, CatalogReadsAreNarrowedToVisibleTables) {
  // Nothing hidden: the catalog is read as it is.
  auto open = GuardFor(Policy{});
  ASSERT_NE(open, nullptr);
  Verdict plain = Check(*open, "SELECT sql FROM sqlite_master");
  // With nothing to hide there is nothing to narrow, and even the `sql` column may be read.
  EXPECT_FALSE(plain.Decision.Rewritten);

  auto g = Shop();
  ASSERT_NE(g, nullptr);
  Verdict one = Check(*g, "SELECT name, sql FROM sqlite_master WHERE type = 'table'");
  ASSERT_EQ(one.Refusal, "");
  // The filter is on `tbl_name`, which for an index or trigger holds the table it belongs to, so
  // those of a denied table disappear with it. `sql` is masked because a CREATE text could spell
  // out what is hidden. The subquery takes the name "sqlite_master" as its alias, so references
  // qualified with that name still resolve.
  EXPECT_EQ(one.Decision.SQL,
            "SELECT name, sql FROM (SELECT type, name, tbl_name, rootpage, '[hidden]' AS sql FROM \"sqlite_master\" "
            "WHERE tbl_name NOT IN ('secret')) AS \"sqlite_master\" WHERE type = 'table'");
  std::optional<Rows> rows = file_.Query(one.Decision.SQL);
  ASSERT_TRUE(rows.has_value());
  // The three views are dropped by the statement's own condition on type and `secret` by the
  // narrowing, which leaves four of the five tables.
  EXPECT_EQ(*rows, (Rows{{"staff", "[hidden]"}, {"dept", "[hidden]"}, {"archive", "[hidden]"}, {"tags", "[hidden]"}}));

  // With more hidden than visible the condition lists the visible ones; an
  // alias is kept and a schema replaced with the name.
  auto narrow = GuardFor(Policy{.TableMode = std::string(kAllowlist), .Tables = "tags"});
  ASSERT_NE(narrow, nullptr);
  Verdict few = Check(*narrow, "SELECT m.name FROM main.sqlite_master m");
  // Only `tags` is visible among the five tables and three views, so the shorter list is the one
  // with IN. The subquery takes the place of `main.sqlite_master`, and the alias `m` after it
  // stays as it was, so `m.name` keeps its meaning.
  EXPECT_EQ(few.Decision.SQL,
            "SELECT m.name FROM (SELECT type, name, tbl_name, rootpage, '[hidden]' AS sql FROM \"sqlite_master\" "
            "WHERE tbl_name IN ('tags')) m");
  EXPECT_EQ(*file_.Query(few.Decision.SQL), (Rows{{"tags"}}));
  // INDEXED BY may follow a table name but not a subquery, so putting the narrowed read in its
  // place would not parse.
  EXPECT_EQ(Check(*g, "SELECT * FROM sqlite_master INDEXED BY x").Refusal,
            "That read of the catalog could not be narrowed to what you may see.");
}

TEST_F(SQLiteAnalyzerTest, ViewsAreReadWithTheirLineage) {
  Register();
  auto analyzer = AnalyzerFor(kSQLite);
  ASSERT_NE(analyzer, nullptr);
  auto catalog = NewCatalog("sqlite", "main", file_.Tables());

  auto v = analyzer->ReadView("CREATE VIEW v AS SELECT id, name AS who FROM staff", *catalog);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->Reads.size(), 1u);
  EXPECT_EQ(v->Reads[0].Name, "staff");
  ASSERT_EQ(v->Columns.size(), 2u);
  // `Columns` follows the select list, and each entry lists the table columns its value comes
  // from: the second output, `who`, comes from `staff.name`.
  EXPECT_EQ(v->Columns[1][0].Table, "staff");
  EXPECT_EQ(v->Columns[1][0].Column, "name");

  auto twice = analyzer->ReadView("CREATE VIEW v AS SELECT a.id FROM Staff a JOIN staff b ON a.id = b.id", *catalog);
  ASSERT_TRUE(twice.has_value());
  ASSERT_EQ(twice->Reads.size(), 1u);
  // `Staff` and `staff` are one table, so the join counts as a single read, and the spelling met
  // first is kept.
  EXPECT_EQ(twice->Reads[0].Name, "Staff");

  auto cte = analyzer->ReadView("CREATE VIEW v AS WITH c AS (SELECT title FROM dept) SELECT title FROM c", *catalog);
  ASSERT_TRUE(cte.has_value());
  ASSERT_EQ(cte->Reads.size(), 1u);
  // The common table expression is looked through: the view reads `dept`, and `c` is not reported
  // as a table.
  EXPECT_EQ(cte->Reads[0].Name, "dept");

  auto values = analyzer->ReadView("CREATE VIEW v AS VALUES (1, 2), (3, 4)", *catalog);
  ASSERT_TRUE(values.has_value());
  // The columns are counted from the width of a VALUES row: two rows of two values make two
  // columns.
  EXPECT_EQ(values->Columns.size(), 2u);

  // When any part of a view cannot be traced, no definition is returned at all, so a partial
  // lineage is never taken for a full one. The last two fail earlier: one is not a CREATE VIEW,
  // the other holds two statements.
  const char* unreadable[] = {
      "CREATE VIEW v AS SELECT * FROM staff JOIN dept USING (dept_id)",
      "CREATE VIEW v AS SELECT rowid FROM staff",
      "CREATE VIEW v AS SELECT * FROM json_each('[1]')",
      "CREATE VIEW v AS SELECT * FROM other.t",
      "CREATE VIEW v AS SELECT id IN tags AS x FROM staff",
      "SELECT 1",
      "CREATE VIEW v AS SELECT 1; CREATE VIEW w AS SELECT 2",
  };
  for (const char* text : unreadable) EXPECT_FALSE(analyzer->ReadView(text, *catalog).has_value()) << text;
  // The same USING join as in the first unreadable text, but `staff.*` is tied to one table whose
  // columns are known, so the merged column does not matter.
  EXPECT_TRUE(analyzer->ReadView("CREATE VIEW v AS SELECT staff.* FROM staff JOIN dept USING (dept_id)", *catalog));

  EXPECT_FALSE(analyzer->ReadDefinition("SELECT * FROM other.t").has_value());
  // Takes a bare query where `ReadView` wants a CREATE VIEW, and reports the tables read without
  // tracing columns.
  auto body = analyzer->ReadDefinition("SELECT * FROM staff, dept");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->Reads.size(), 2u);
  // The answer is the same for any guard and body, since it depends on neither.
  Permission p = analyzer->BodyKeepsPolicy(*Shop(), "SELECT 1");
  EXPECT_FALSE(p.Allowed);
  EXPECT_EQ(p.Reason, "is not a stored routine, and this database has none");
}

}  // namespace
}  // namespace kuv::sqlguard::sqlite
