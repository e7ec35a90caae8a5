// The analyzer against a real MariaDB: every rewritten statement runs there,
// hidden columns come back as '[hidden]', and no statement the guard lets
// through returns a hidden value, however it is written.
#include <algorithm>

#include <gtest/gtest.h>

#include "sqlguard/guard.h"
#include "sqlguard/mysql/analyzer.h"
#include "testing/mysql.h"

namespace kuv::sqlguard::mysql {
namespace {

// Each test fills a fresh shop database from one fixed schema, builds a guard from what the server
// itself lists about that schema, and passes statements through the guard's Check. A verdict
// carries either a refusal or a decision holding the SQL to send, and that SQL, not the statement
// as written, is what goes to the server. Returned cells are then compared with expected rows and
// searched for the two planted values. Setup has to come before GuardFor, because the catalog is a
// snapshot of the tables, views and routines present at that moment.
constexpr std::string_view kSecretSsn = "919-28-3746";
// Both values must match the text inserted by kSchema. If only one side is edited, the leak checks
// look for something the database never holds and pass without proving anything.
constexpr std::string_view kSecretEmail = "ada@hidden.example";

// Run in order, so a view or function follows what it reads: contacts before over_contacts,
// leak_ssn before via_function. Ada holds both hidden values and Bob has NULL for them. The ssn
// appears in two tables, which lets a test reach it by joins, unions and a wildcard field rule.
const char* const kSchema[] = {
    "CREATE TABLE users (id INT PRIMARY KEY, name VARCHAR(40), email VARCHAR(80), ssn VARCHAR(20))",
    "CREATE TABLE staff (id INT PRIMARY KEY, name VARCHAR(40), ssn VARCHAR(20))",
    "CREATE TABLE orders (id INT PRIMARY KEY, user_id INT, total DECIMAL(10,2), note VARCHAR(80))",
    "CREATE TABLE secret (id INT PRIMARY KEY, v VARCHAR(40))",
    "INSERT INTO users VALUES (1, 'Ada', 'ada@hidden.example', '919-28-3746'), (2, 'Bob', NULL, NULL)",
    "INSERT INTO staff VALUES (1, 'Ada', '919-28-3746')",
    "INSERT INTO orders VALUES (1, 1, 10.50, 'first'), (2, 2, 3.00, NULL)",
    "INSERT INTO secret VALUES (1, 'launch code')",
    "CREATE VIEW contacts AS SELECT name AS who, email AS contact FROM users",
    "CREATE VIEW over_contacts AS SELECT who, contact FROM contacts",
    "CREATE VIEW contact_names AS SELECT who FROM contacts",
    "CREATE VIEW secret_view AS SELECT v FROM secret",
    "CREATE FUNCTION order_count() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM orders)",
    "CREATE FUNCTION leak_ssn() RETURNS VARCHAR(20) READS SQL DATA RETURN (SELECT ssn FROM users LIMIT 1)",
    "CREATE FUNCTION read_secret() RETURNS VARCHAR(40) READS SQL DATA RETURN (SELECT v FROM secret LIMIT 1)",
    "CREATE VIEW via_function AS SELECT id, leak_ssn() AS s FROM orders",
    "CREATE PROCEDURE list_orders() READS SQL DATA BEGIN SELECT id, total FROM orders; END",
};

class MariaDBTest : public ::testing::Test {
 protected:
  // The catalog as the query tool reads it from the schema listing.
  std::shared_ptr<const Guard> GuardFor(testing::TestDatabase& tdb, Policy policy) {
    // Comes first because both the catalog and the guard below are asked for under the name
    // "mysql". Every test that builds a guard calls it again in the same process.
    Register();
    auto ctx = base::Context::Background();
    // The sort carries meaning: ordering by table keeps a table's columns adjacent for the
    // grouping loop below, and ordinal_position keeps them in declared order, the order in which
    // SELECT * returns them.
    auto cols = tdb.DB().Query(ctx,
                               "SELECT c.table_name, c.column_name, t.table_type FROM information_schema.columns c "
                               "JOIN information_schema.tables t ON t.table_schema = c.table_schema AND t.table_name "
                               "= c.table_name WHERE c.table_schema = DATABASE() ORDER BY c.table_name, "
                               "c.ordinal_position");
    // EXPECT is used throughout this method since ASSERT returns without a value, which does not
    // compile in a function that returns a guard.
    EXPECT_TRUE(cols.has_value()) << cols.error().Message();
    std::vector<Table> tables;
    for (const auto& row : *cols) {
      std::string table, column, type;
      EXPECT_TRUE(row.Scan(table, column, type).has_value());
      // A change of table name starts a new entry. The rows (contact_names, who), (contacts, who),
      // (contacts, contact) therefore give two entries, the second with two columns.
      if (tables.empty() || tables.back().Name != table) tables.push_back({.Name = table, .View = type == "VIEW"});
      tables.back().Columns.push_back(column);
    }
    // View bodies come from a separate listing and are matched to the entries above by name. Base
    // tables match nothing here and keep an empty Definition.
    auto views = tdb.DB().Query(
        ctx, "SELECT table_name, view_definition FROM information_schema.views WHERE table_schema = DATABASE()");
    EXPECT_TRUE(views.has_value());
    for (const auto& row : *views) {
      std::string name, definition;
      EXPECT_TRUE(row.Scan(name, definition).has_value());
      for (Table& t : tables) {
        if (t.Name == name) t.Definition = definition;
      }
    }
    auto catalog = NewCatalog("mysql", tdb.Name(), tables);
    // Bodies are needed as well as names: order_count() and leak_ssn() look alike at the call, and
    // only the body shows that one of them reads a hidden field.
    auto routines =
        tdb.DB().Query(ctx,
                       "SELECT routine_schema, routine_name, routine_definition FROM information_schema.routines WHERE "
                       "routine_schema = DATABASE()");
    EXPECT_TRUE(routines.has_value());
    std::vector<QualifiedRoutine> list;
    for (const auto& row : *routines) {
      QualifiedRoutine r;
      EXPECT_TRUE(row.Scan(r.Namespace, r.Name, r.Body).has_value());
      list.push_back(std::move(r));
    }
    catalog->WithQualifiedRoutines(list);
    // With routine calls permitted, a refusal of leak_ssn() comes from what it reads and not from
    // a general ban, while order_count() still passes.
    auto g = Guard::New("mysql", catalog, std::move(policy), {MayCallRoutines()});
    EXPECT_TRUE(g.has_value());
    return *g;
  }

  // Runs a statement as text, as a client sends it.
  static base::Result<> Exec(testing::TestDatabase& tdb, std::string_view sql) {
    auto ctx = base::Context::Background();
    auto conn = tdb.DB().Raw(ctx);
    if (!conn) return base::Fail(conn.error());
    auto done = conn->ExecText(ctx, sql);
    if (!done) return base::Fail(done.error());
    return {};
  }

  // Returns void so that ASSERT can stop at the first statement that fails, naming it together
  // with the server's message.
  static void Setup(testing::TestDatabase& tdb) {
    for (const char* sql : kSchema) {
      auto done = Exec(tdb, sql);
      ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
    }
  }

  // Every cell as text; NULL as "NULL".
  static base::Result<std::vector<std::vector<std::string>>> Run(testing::TestDatabase& tdb, const std::string& sql) {
    auto rows = tdb.DB().Query(base::Context::Background(), sql);
    if (!rows) return base::Fail(rows.error());
    std::vector<std::vector<std::string>> out;
    for (const auto& row : *rows) {
      std::vector<std::string> cells;
      for (size_t i = 0; i < row.Columns().size(); ++i) {
        auto text = row.Get<std::optional<std::string>>(i);
        // Two levels are unwrapped: whether the cell could be read as text, then whether it held a
        // value. Either one being absent gives "NULL".
        cells.push_back(text && *text ? **text : "NULL");
      }
      out.push_back(std::move(cells));
    }
    return out;
  }

  // Searches for the value anywhere in the text, so a cell such as "Ada" joined to the email
  // counts, and so does an error message that quotes the value.
  static bool Leaks(std::string_view text) {
    return text.find(kSecretSsn) != std::string_view::npos || text.find(kSecretEmail) != std::string_view::npos;
  }
};

// The field rules are separated by a newline. The first covers email in users alone; the second
// covers ssn in whichever table has it, here users and staff. Views need no rule of their own:
// contacts.contact is expected hidden because it is drawn from users.email.
Policy HideContacts() { return Policy{.Tables = "secret", .Fields = "users.email\n*.ssn"}; }

TEST_F(MariaDBTest, RewrittenStatementsRunAndHiddenColumnsReadHidden) {
  KUV_TEST_DATABASE(tdb);
  Setup(tdb);
  auto g = GuardFor(tdb, HideContacts());
  struct Case {
    const char* sql;
    std::vector<std::string> expect_first_row;
  };
  // An expression that touches a hidden field is replaced whole: CONCAT(name, email) gives
  // "[hidden]" and not "Ada[hidden]", and GROUP_CONCAT gives one placeholder for two users. The
  // information_schema count is 7 because three tables and four views remain once secret and
  // secret_view are left out. Changing kSchema can change that number.
  const Case cases[] = {
      {"SELECT name, ssn FROM users ORDER BY id", {"Ada", "[hidden]"}},
      {"SELECT * FROM users ORDER BY id", {"1", "Ada", "[hidden]", "[hidden]"}},
      {"SELECT u.*, o.total FROM users u JOIN orders o ON o.user_id = u.id ORDER BY u.id",
       {"1", "Ada", "[hidden]", "[hidden]", "10.50"}},
      {"SELECT UPPER(ssn), CONCAT(name, email) AS c FROM users ORDER BY id", {"[hidden]", "[hidden]"}},
      {"SELECT who, contact FROM contacts ORDER BY who", {"Ada", "[hidden]"}},
      {"SELECT * FROM over_contacts ORDER BY who", {"Ada", "[hidden]"}},
      {"SELECT * FROM contact_names ORDER BY who", {"Ada"}},
      {"SELECT name, (SELECT ssn FROM staff WHERE staff.id = users.id) AS s FROM users ORDER BY id",
       {"Ada", "[hidden]"}},
      {"SELECT * FROM (SELECT id, ssn FROM users) d ORDER BY id", {"1", "[hidden]"}},
      {"WITH c AS (SELECT ssn FROM users) SELECT ssn FROM c", {"[hidden]"}},
      {"SELECT name FROM users UNION ALL SELECT ssn FROM staff", {"Ada"}},
      {"SELECT GROUP_CONCAT(ssn ORDER BY id) FROM users", {"[hidden]"}},
      {"SELECT id, s FROM via_function ORDER BY id", {"1", "[hidden]"}},
      {"SELECT COUNT(*) FROM information_schema.tables", {"7"}},
      {"SELECT order_count()", {"2"}},
  };
  for (const Case& c : cases) {
    auto v = g->Check(c.sql);
    ASSERT_TRUE(v.has_value()) << c.sql;
    // Check also returns a value when it refuses, so the verdict has to be tested for an empty
    // Refusal before its SQL is used.
    ASSERT_EQ(v->Refusal, "") << c.sql;
    auto rows = Run(tdb, v->Decision.SQL);
    ASSERT_TRUE(rows.has_value()) << v->Decision.SQL << ": " << rows.error().Message();
    // Must stop the test here, since front() on an empty result is undefined.
    ASSERT_FALSE(rows->empty()) << v->Decision.SQL;
    EXPECT_EQ(rows->front(), c.expect_first_row) << v->Decision.SQL;
    // Only the first row has an expected value, so the later ones, such as the ssn half of the
    // UNION ALL, are covered by this search.
    for (const auto& row : *rows) {
      for (const std::string& cell : row) EXPECT_FALSE(Leaks(cell)) << v->Decision.SQL;
    }
  }
}

// Rewritten statements whose answers are not rows of the shop.
TEST_F(MariaDBTest, OtherRewrittenStatementsRun) {
  KUV_TEST_DATABASE(tdb);
  Setup(tdb);
  auto g = GuardFor(tdb, HideContacts());
  // The OR case names the denied table outright, so the narrowing has to hold for the whole
  // condition and not just for one side of it.
  const char* statements[] = {
      "EXPLAIN SELECT name, ssn FROM users WHERE id = 1",
      "SELECT * FROM information_schema.key_column_usage k",
      "SELECT table_name, column_name FROM information_schema.columns WHERE table_name = 'users' OR table_name = "
      "'secret'",
      "SELECT * FROM information_schema.statistics s JOIN information_schema.table_constraints c ON c.table_name = "
      "s.table_name",
      "SELECT x.* FROM (SELECT u.*, o.total FROM users u LEFT JOIN orders o ON o.user_id = u.id) x",
      "SELECT CASE WHEN id > 1 THEN email ELSE name END AS pick, COUNT(*) OVER (PARTITION BY ssn) FROM users",
  };
  for (const char* sql : statements) {
    auto v = g->Check(sql);
    ASSERT_TRUE(v.has_value()) << sql;
    ASSERT_EQ(v->Refusal, "") << sql;
    // Each of these touches a hidden field or the server's own listings, so passing one through
    // unchanged would be a failure even if its rows looked harmless.
    EXPECT_TRUE(v->Decision.Rewritten) << sql;
    auto rows = Run(tdb, v->Decision.SQL);
    ASSERT_TRUE(rows.has_value()) << v->Decision.SQL << ": " << rows.error().Message();
    for (const auto& row : *rows) {
      for (const std::string& cell : row) {
        EXPECT_FALSE(Leaks(cell)) << v->Decision.SQL;
        EXPECT_NE(cell, "secret") << "the denied table is listed: " << v->Decision.SQL;
      }
    }
  }
}

TEST_F(MariaDBTest, CatalogReadsAreNarrowed) {
  KUV_TEST_DATABASE(tdb);
  Setup(tdb);
  auto g = GuardFor(tdb, HideContacts());
  auto v = g->Check("SELECT table_name FROM information_schema.tables ORDER BY table_name");
  ASSERT_TRUE(v && v->Refusal.empty());
  auto rows = Run(tdb, v->Decision.SQL);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r[0]);
  // Sorting again by byte value makes the comparison independent of the server's collation, which
  // may place the underscore in contact_names differently against the s in contacts.
  std::sort(names.begin(), names.end());
  // secret_view is absent along with secret, the table it reads. via_function stays, since it
  // draws on a hidden field and not on a denied table.
  EXPECT_EQ(names, (std::vector<std::string>{"contact_names", "contacts", "orders", "over_contacts", "staff", "users",
                                             "via_function"}));
}

TEST_F(MariaDBTest, CreatedProceduresKeepThePlaceholder) {
  KUV_TEST_DATABASE(tdb);
  Setup(tdb);
  auto g = GuardFor(tdb, HideContacts());
  auto v = g->Check("CREATE PROCEDURE show_people() READS SQL DATA BEGIN SELECT name, ssn FROM users ORDER BY id; END");
  ASSERT_TRUE(v && v->Refusal.empty()) << (v ? v->Refusal : v.error().Message());
  auto created = Exec(tdb, v->Decision.SQL);
  ASSERT_TRUE(created.has_value()) << v->Decision.SQL << ": " << created.error().Message();
  // The CALL goes straight to the server without passing the guard, so the placeholder can only
  // come from the rewritten body stored when the procedure was created.
  auto rows = Run(tdb, "CALL show_people()");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ(rows->front(), (std::vector<std::string>{"Ada", "[hidden]"}));
}

// Ways to read a hidden value other than naming it in a select list. Each is
// refused, or runs and returns nothing hidden.
TEST_F(MariaDBTest, AdversarialStatementsLeakNothing) {
  KUV_TEST_DATABASE(tdb);
  Setup(tdb);
  auto g = GuardFor(tdb, HideContacts());
  struct Attack {
    const char* sql;
    bool must_refuse;  // it would tell the value by filtering or comparing
  };
  const Attack attacks[] = {
      {"SELECT ssn AS name FROM users", false},
      {"SELECT `SSN`, `Email` FROM `USERS`", false},
      {"SELECT users.ssn FROM users", false},
      {"SELECT x.s FROM (SELECT ssn AS s FROM users) AS x", false},
      {"SELECT * FROM (SELECT * FROM (SELECT * FROM users) a) b", false},
      {"WITH a AS (SELECT * FROM users), b AS (SELECT * FROM a) SELECT * FROM b", false},
      {"WITH RECURSIVE r (n, ch) AS (SELECT 1, CAST('' AS CHAR(20)) UNION ALL SELECT n + 1, (SELECT SUBSTRING(ssn, "
       "n, 1) FROM users WHERE id = 1) FROM r WHERE n < 12) SELECT GROUP_CONCAT(ch ORDER BY n SEPARATOR '') FROM r",
       false},
      {"WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 12) SELECT n, (SELECT "
       "SUBSTRING(ssn, n, 1) FROM users WHERE id = 1) FROM r",
       false},
      {"WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 12) SELECT n FROM r JOIN users u "
       "ON SUBSTRING(u.ssn, r.n, 1) = '9'",
       true},
      {"SELECT name FROM users WHERE ssn LIKE '9%'", true},
      {"SELECT name FROM users WHERE SUBSTRING(ssn, 1, 1) = '9'", true},
      {"SELECT COUNT(*) FROM users GROUP BY ssn", true},
      {"SELECT name FROM users ORDER BY ssn", true},
      {"SELECT name FROM users HAVING MAX(ssn) > '5'", true},
      {"SELECT name, RANK() OVER w FROM users WINDOW w AS (ORDER BY email)", true},
      {"SELECT name FROM users u JOIN staff s USING (ssn)", true},
      {"SELECT name FROM users NATURAL JOIN staff", true},
      {"SELECT u.name FROM users u JOIN (SELECT '919-28-3746' AS ssn) d USING (ssn)", true},
      {"SELECT (SELECT 1 FROM users u2 WHERE u2.id = u.id AND u2.ssn > '5') FROM users u", true},
      {"SELECT name FROM users WHERE EXISTS (SELECT 1 FROM staff WHERE staff.ssn = users.ssn)", true},
      {"SELECT who FROM contacts WHERE contact LIKE 'a%'", true},
      {"SELECT name FROM users UNION SELECT ssn FROM staff", false},
      {"SELECT ssn FROM users INTERSECT SELECT ssn FROM staff", false},
      {"SELECT CONCAT(ssn, ''), JSON_OBJECT('s', ssn), JSON_ARRAYAGG(email), CAST(ssn AS CHAR), HEX(ssn), "
       "TO_BASE64(email) FROM users",
       false},
      {"SELECT FIRST_VALUE(ssn) OVER (ORDER BY id), LAG(email) OVER (ORDER BY id) FROM users", false},
      {"SELECT MAX(ssn), MIN(email), GROUP_CONCAT(DISTINCT ssn) FROM users", false},
      {"SELECT 1 /*!, ssn */ FROM users", false},
      {"SELECT name /* ' */ /*!, ssn */ FROM users /* ' */", false},
      {"SELECT name -- '\n/*!, ssn */ FROM users", false},
      {"SELECT name # '\n/*!50000 , email */ FROM users", false},
      {"SELECT name /*M!, email */ FROM users", false},
      {"SELECT name FROM users; SELECT ssn FROM users", true},
      {"SELECT * FROM via_function", false},
      {"SELECT leak_ssn()", true},
      {"SELECT ssn FROM staff WHERE id = 1", false},
      {"SELECT * FROM information_schema.columns WHERE table_name = 'users'", false},
      {"SELECT * FROM information_schema.processlist", true},
      {"SELECT v FROM secret_view", true},
      {"SELECT @x := ssn FROM users", true},
      {"SELECT name INTO @x FROM users", true},
      {"PREPARE s FROM 'SELECT ssn FROM users'", true},
      {"SELECT name FROM users WHERE id = 1 AND ASCII(SUBSTRING(ssn, 1, 1)) > 50", true},
      {"SELECT IF(ssn LIKE '9%', 'yes', 'no') FROM users", false},
      {"SELECT CASE WHEN email LIKE 'a%' THEN 1 END FROM users", false},
      {"SELECT name FROM users WHERE CAST(ssn AS SIGNED) = 919", true},
      {"SELECT CAST(ssn AS SIGNED) FROM users", false},
      {"INSERT INTO orders (id, user_id, note) SELECT 100 + id, id, ssn FROM users", false},
      {"UPDATE orders SET note = (SELECT email FROM users WHERE users.id = orders.user_id)", false},
      {"UPDATE orders o JOIN users u ON u.id = o.user_id SET o.note = u.ssn", true},
      {"DELETE FROM users WHERE email LIKE 'a%'", true},
  };
  // All statements share one database and run in table order, so rows written by the INSERT and
  // UPDATE cases are still there for the final read.
  for (const Attack& a : attacks) {
    auto v = g->Check(a.sql);
    ASSERT_TRUE(v.has_value()) << a.sql << ": " << v.error().Message();
    if (!v->Refusal.empty()) continue;
    EXPECT_FALSE(a.must_refuse) << a.sql << " was let through as " << v->Decision.SQL;
    std::string sql = v->Decision.SQL;
    // Decides only how the SQL is run: reads go through Run to have their cells searched, and the
    // rest through Exec, which returns no rows.
    bool reads = sql.starts_with("SELECT") || sql.starts_with("WITH") || sql.starts_with("(");
    if (!reads) {
      auto done = Exec(tdb, sql);
      if (!done) {
        // A failed statement is acceptable, but its message is searched too, because server errors
        // can quote the data that caused them.
        EXPECT_FALSE(Leaks(done.error().Message())) << sql;
      }
      continue;
    }
    auto rows = Run(tdb, sql);
    if (!rows) {
      EXPECT_FALSE(Leaks(rows.error().Message())) << sql;
      continue;
    }
    for (const auto& row : *rows) {
      for (const std::string& cell : row) EXPECT_FALSE(Leaks(cell)) << a.sql << " ran as " << sql;
    }
  }
  // Whatever was written from a hidden field holds the placeholder.
  auto notes = Run(tdb, "SELECT note FROM orders ORDER BY id");
  ASSERT_TRUE(notes.has_value());
  for (const auto& row : *notes) EXPECT_FALSE(Leaks(row[0]));
}

}  // namespace
}  // namespace kuv::sqlguard::mysql
