/*
 * Runs statements through a guard on a small shop database and compares the outcome, as one
 * string, with the SQL or the refusal expected. Decide folds a verdict into that string and
 * ExpectDecisions walks a table of cases, so many tests are lists of inputs and outputs. Flags
 * that the string cannot show are checked on the verdict itself. Later tests ask the analyzer
 * directly about routine bodies, statement counts and what a definition reads, look up view
 * lineage in the catalog, and share one guard among threads.
 */
#include "sqlguard/mysql/analyzer.h"

#include <thread>

#include <gtest/gtest.h>

#include "sqlguard/mysql/analysis.h"
#include "sqlguard/mysql/fixture_test.h"

namespace kuv::sqlguard::mysql {
namespace {

// The statement to run, or "refused: " and the sentence.
std::string Decide(const Guard& g, std::string_view sql) {
  auto v = g.Check(sql);
  // A failed check gets its own prefix, so it cannot pass for a refusal or for SQL in a
  // comparison.
  if (!v) return "error: " + v.error().Message();
  if (!v->Refusal.empty()) {
    // A refusal must leave no SQL behind that a caller could run by mistake. EXPECT does not end
    // the test, so the refusal is still returned and compared.
    EXPECT_TRUE(v->Decision.SQL.empty()) << sql;
    return "refused: " + v->Refusal;
  }
  return v->Decision.SQL;
}

struct AnalyzerCase {
  const char* sql;
  const char* want;  // nullptr: runs unchanged
};

void ExpectDecisions(const Guard& g, std::initializer_list<AnalyzerCase> cases) {
  // With a null want the output must equal the input byte for byte, which also shows that the
  // statement was not written back out: a rewrite of "SELECT name FROM users" would come back with
  // backquotes. Each failure prints its SQL, because the cases of a table share this one line.
  for (const AnalyzerCase& c : cases) EXPECT_EQ(Decide(g, c.sql), c.want ? c.want : c.sql) << c.sql;
}

// The whole sentence is compared, so a change of wording shows up in every test that uses it. It
// names the field, which is why the case on "contact" spells out its own text.
const char* const kFilterSsn =
    "refused: \"ssn\" is a hidden field, so you cannot use it to filter, join, group or sort rows. Use it only in the "
    "select list, where it reads as '[hidden]'.";
// The same answer is expected wherever another schema is named: before a table, a column, a star
// or a routine, or in SHOW TABLES FROM.
const char* const kOneDatabase = "refused: You can reach one database, \"shop\", and nothing outside it.";

// In the select list the whole expression that reads a hidden field is replaced, not just the
// column inside it: UPPER(ssn) becomes '[hidden]' under the alias `UPPER(``ssn``)`, so the result
// still has a column with a telling name. An alias that was given, such as s or c, is kept.
TEST(MySQLAnalyzerTest, HiddenFieldsReadAsThePlaceholderInSelectFields) {
  auto g = ShopGuard();
  // A replaced value is harmless to whatever reads it next. The outer query may filter c.ssn with
  // LIKE because the WITH clause already yields '[hidden]', and "id = (SELECT MAX(ssn) ...)" may
  // stand because the comparison sees only the placeholder. A window that sorts by ssn inside a
  // select field is replaced along with the field, while the same sort in a WINDOW clause is
  // refused in a later test.
  ExpectDecisions(
      *g,
      {
          {"SELECT name, ssn FROM users", "SELECT `name`, '[hidden]' AS `ssn` FROM `users`"},
          {"SELECT name, ssn AS s FROM users", "SELECT `name`, '[hidden]' AS `s` FROM `users`"},
          {"SELECT UPPER(ssn), CONCAT(name, email) AS c FROM users",
           "SELECT '[hidden]' AS `UPPER(``ssn``)`, '[hidden]' AS `c` FROM `users`"},
          {"SELECT COUNT(ssn) FROM users", "SELECT '[hidden]' AS `COUNT(``ssn``)` FROM `users`"},
          {"SELECT `SsN` FROM `USERS`", "SELECT '[hidden]' AS `SsN` FROM `USERS`"},
          {"SELECT name, (SELECT ssn FROM staff WHERE staff.id = users.id) AS s FROM users",
           "SELECT `name`, (SELECT '[hidden]' AS `ssn` FROM `staff` WHERE `staff`.`id` = `users`.`id`) AS `s` FROM "
           "`users`"},
          {"SELECT name FROM users WHERE id = (SELECT MAX(ssn) FROM staff)",
           "SELECT `name` FROM `users` WHERE `id` = (SELECT '[hidden]' AS `MAX(``ssn``)` FROM `staff`)"},
          {"SELECT ROW_NUMBER() OVER (ORDER BY ssn) AS r FROM users", "SELECT '[hidden]' AS `r` FROM `users`"},
          {"SELECT name FROM users UNION SELECT ssn FROM staff",
           "SELECT `name` FROM `users` UNION SELECT '[hidden]' AS `ssn` FROM `staff`"},
          {"WITH c AS (SELECT ssn FROM users) SELECT ssn FROM c WHERE ssn LIKE '1%'",
           "WITH `c` AS (SELECT '[hidden]' AS `ssn` FROM `users`) SELECT `ssn` FROM `c` WHERE `ssn` LIKE '1%'"},
          {"SELECT JSON_OBJECT('s', ssn) FROM users", "SELECT '[hidden]' AS `JSON_OBJECT('s', ``ssn``)` FROM `users`"},
          {"SELECT CAST(ssn AS SIGNED) FROM users", "SELECT '[hidden]' AS `CAST(``ssn`` AS SIGNED)` FROM `users`"},
          {"SELECT name, ssn FROM users WHERE name = n'Ann'",
           "SELECT `name`, '[hidden]' AS `ssn` FROM `users` WHERE `name` = n'Ann'"},
          {"SELECT name, id FROM users WHERE id > 1 ORDER BY name", nullptr},
          {"SELECT name AS n FROM users ORDER BY n", nullptr},
          {"SELECT name FROM users NATURAL JOIN orders", nullptr},
      });
}

// The values of a call go beside its statement, one "?" each: they are
// read, and kept where a hidden field is rewritten.
TEST(MySQLAnalyzerTest, PlaceholdersAreReadAndKeptInARewrite) {
  auto g = ShopGuard();
  // The refused CONCAT case holds two placeholders, but replacing CONCAT(ssn, ?) with '[hidden]'
  // would leave one, and 2 against 1 is what Check refuses. In the case before it both
  // placeholders stand in the filter, outside the replaced field, so the count stays at 2 and the
  // rewrite goes through.
  ExpectDecisions(*g, {
                          {"SELECT name FROM users WHERE id = ?", nullptr},
                          {"INSERT INTO orders (user_id, total) VALUES (?, ?)", nullptr},
                          {"UPDATE orders SET note = ? WHERE id IN (?, ?)", nullptr},
                          {"SELECT name, ssn FROM users WHERE id = ? AND name <> ?",
                           "SELECT `name`, '[hidden]' AS `ssn` FROM `users` WHERE (`id` = ?) AND (`name` <> ?)"},
                          // The second value would take the first one's place.
                          {"SELECT CONCAT(ssn, ?) AS s FROM users WHERE id = ?",
                           "refused: A value sent in params cannot be read together with a hidden field. Leave it out "
                           "of what reads the hidden field."},
                          {"SELECT name FROM users WHERE ssn = ?", kFilterSsn},
                      });
}

// Which rows come back, and in what order, would tell something about the value itself, so a
// hidden field in these places is refused and not replaced.
TEST(MySQLAnalyzerTest, HiddenFieldsCannotFilterJoinGroupOrSort) {
  auto g = ShopGuard();
  // A NATURAL JOIN names no column, yet users and staff share one called ssn and would be joined
  // on it, so it is refused. The join of users with orders in the test above passes because ssn is
  // not among the columns they share. The contacts case shows that a view column counts as hidden
  // too when it is taken from a hidden one, here users.email.
  ExpectDecisions(
      *g,
      {
          {"SELECT name FROM users WHERE ssn LIKE '1%'", kFilterSsn},
          {"SELECT name FROM users WHERE CAST(ssn AS SIGNED) > 0", kFilterSsn},
          {"SELECT name FROM users WHERE `ssn` = 0x31", kFilterSsn},
          {"SELECT name FROM users u JOIN staff s ON u.ssn = s.ssn", kFilterSsn},
          {"SELECT id FROM users JOIN staff USING (ssn)", kFilterSsn},
          {"SELECT id FROM users NATURAL JOIN staff", kFilterSsn},
          {"SELECT name FROM users GROUP BY ssn", kFilterSsn},
          {"SELECT name FROM users ORDER BY ssn", kFilterSsn},
          {"SELECT name, COUNT(*) FROM users GROUP BY name HAVING MAX(ssn) > '5'", kFilterSsn},
          {"SELECT name, ROW_NUMBER() OVER w FROM users WINDOW w AS (ORDER BY ssn)", kFilterSsn},
          {"SELECT name FROM users WHERE id IN (SELECT id FROM users WHERE ssn = '1')", kFilterSsn},
          {"WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r, users WHERE SUBSTRING(users.ssn, n, 1) = "
           "'1' AND n < 12) SELECT n FROM r",
           kFilterSsn},
          {"DELETE FROM users WHERE ssn = '1'", kFilterSsn},
          {"SELECT who FROM contacts WHERE contact LIKE 'a%'",
           "refused: \"contact\" is a hidden field, so you cannot use it to filter, join, group or sort rows. Use it "
           "only "
           "in the select list, where it reads as '[hidden]'."},
      });
  // Under an allowlist a name that no table in reach has may be hidden.
  auto allow = ShopGuard(Policy{.FieldMode = "allowlist", .Fields = "users.id\nusers.name"});
  // In the second case n is no column either, but it is the select list's own name for COUNT(*),
  // so sorting by it is known to reach nothing hidden. In the third, both fields used are on the
  // allowlist.
  ExpectDecisions(
      *allow,
      {
          {"SELECT name FROM users WHERE nope = 1",
           "refused: Which table \"nope\" belongs to could not be established, and a field of that name may be hidden, "
           "so you cannot use it to filter, join, group or sort rows."},
          {"SELECT COUNT(*) AS n FROM orders ORDER BY n", nullptr},
          {"SELECT id FROM users WHERE name = 'x'", nullptr},
      });
}

// Statements far larger than usual, with values longer than a tree's first
// block of memory and names and strings that had to be decoded, are decided
// and rewritten whole: a hidden field is replaced or refused wherever it
// stands, and every other value is written back as it was.
TEST(MySQLAnalyzerTest, LargeStatementsAreDecidedWhole) {
  auto g = ShopGuard();
  const std::string long_value(40000, 'v');
  std::string names, names_out, filters;
  for (int i = 0; i < 3000; ++i) {
    // The loop makes 3000 select fields and 3000 OR terms. The statements built from them put ssn
    // at the very end, so an analysis that stopped partway would miss it.
    names += "name, ";
    names_out += "`name`, ";
    filters += "id = " + std::to_string(i) + " OR ";
  }
  struct LargeCase {
    std::string sql;
    std::string want;
  };
  // The second case also checks spelling: the alias `s``1` keeps its doubled backquote, while
  // 'it''s' comes back as 'it\'s', a different way to write the same value. In the last case
  // `ss``n` is a different name from ssn, so the refusal has to come from the term after it.
  const LargeCase cases[] = {
      {"SELECT " + names + "ssn FROM users", "SELECT " + names_out + "'[hidden]' AS `ssn` FROM `users`"},
      {"SELECT ssn AS `s``1`, 'it''s' FROM users WHERE name = '" + long_value + "'",
       "SELECT '[hidden]' AS `s``1`, 'it\\'s' FROM `users` WHERE `name` = '" + long_value + "'"},
      {"SELECT " + names + "name FROM users WHERE " + filters + "ssn = '1'", kFilterSsn},
      {"SELECT name FROM users WHERE name = '" + long_value + "' AND `ss``n` = 1 OR ssn = 2", kFilterSsn},
  };
  // Only the first 80 characters are printed on a failure, since the statements run to tens of
  // thousands.
  for (const LargeCase& c : cases) EXPECT_EQ(Decide(*g, c.sql), c.want) << c.sql.substr(0, 80);
}

// A star stays as written when nothing behind it is hidden. Otherwise it is spelled out from the
// columns of each table, qualified by the alias where there is one, so that the hidden ones can be
// replaced in their places. For "users u" that gives `u`.`id` and `u`.`name`, followed by two
// placeholders.
TEST(MySQLAnalyzerTest, Stars) {
  auto g = ShopGuard();
  // The star over d stays because the inner select has already replaced ssn. Joined with staff, d
  // can be spelled out next to it, whereas a star over the WITH table c joined with users is
  // refused. In an INSERT the star is refused instead of expanded, as the placeholder would
  // otherwise be stored as data.
  ExpectDecisions(
      *g,
      {
          {"SELECT * FROM orders", nullptr},
          {"SELECT * FROM users",
           "SELECT `users`.`id`, `users`.`name`, '[hidden]' AS `email`, '[hidden]' AS `ssn` FROM `users`"},
          {"SELECT * FROM users u JOIN orders o ON o.user_id = u.id",
           "SELECT `u`.`id`, `u`.`name`, '[hidden]' AS `email`, '[hidden]' AS `ssn`, `o`.`id`, `o`.`user_id`, "
           "`o`.`total`, `o`.`note` FROM `users` AS `u` JOIN `orders` AS `o` ON `o`.`user_id` = `u`.`id`"},
          {"SELECT o.* FROM users u JOIN orders o ON o.user_id = u.id", nullptr},
          {"SELECT x.* FROM users",
           "refused: What x.* stands for could not be established. Name the columns you want."},
          {"SELECT * FROM (SELECT id, ssn FROM users) d",
           "SELECT * FROM (SELECT `id`, '[hidden]' AS `ssn` FROM `users`) AS `d`"},
          {"SELECT * FROM (SELECT id, name FROM users) d, staff",
           "SELECT `d`.`id`, `d`.`name`, `staff`.`id`, `staff`.`name`, '[hidden]' AS `ssn` FROM (SELECT `id`, `name` "
           "FROM `users`) AS `d`, `staff`"},
          {"WITH c AS (SELECT id FROM users) SELECT * FROM c", nullptr},
          {"WITH c AS (SELECT id FROM users) SELECT * FROM c, users",
           "refused: Which columns * stands for could not be established, and one of the tables has a hidden field. "
           "Name "
           "the columns you want."},
          {"SELECT * FROM over_contacts", "SELECT `over_contacts`.`who`, '[hidden]' AS `contact` FROM `over_contacts`"},
          {"SELECT other.users.* FROM users", kOneDatabase},
          {"INSERT INTO orders SELECT * FROM users",
           "refused: This statement writes rows read with *, and one of those columns is hidden. Name the columns you "
           "mean to write, leaving the hidden one out."},
      });
}

// Reads of information_schema are let through with conditions added, so that only rows about the
// shop database and about permitted tables come back. Tables and views that are off limits are
// refused by name when read directly, and left out of the catalog's rows here.
TEST(MySQLAnalyzerTest, TablesViewsAndTheCatalog) {
  auto g = ShopGuard();
  // The statement's own WHERE goes into parentheses before the conditions are added. AND binds
  // tighter than OR, so without them "a OR b AND c" would let the rows matching a through
  // unfiltered. The key_column_usage case also allows a null referenced_table_name, because NULL
  // NOT IN (...) is not true and would drop the rows of keys that refer to no table.
  ExpectDecisions(
      *g, {
              {"SELECT who, contact FROM contacts", "SELECT `who`, '[hidden]' AS `contact` FROM `contacts`"},
              {"SELECT * FROM contact_names", nullptr},
              {"SELECT v FROM secret", "refused: You do not have access to \"secret\"."},
              {"SELECT v FROM secret_view", "refused: You do not have access to \"secret_view\"."},
              {"SELECT name FROM shop.users", nullptr},
              {"SELECT name FROM other.users", kOneDatabase},
              {"SELECT name FROM users WHERE other.users.id = 1", kOneDatabase},
              {"SELECT * FROM information_schema.tables",
               "SELECT * FROM `information_schema`.`tables` WHERE (`tables`.`table_schema` = 'shop') AND "
               "(`tables`.`table_name` NOT IN ('secret', 'secret_view'))"},
              {"SELECT table_name FROM information_schema.columns WHERE table_name = 'users' OR table_name = 'orders'",
               "SELECT `table_name` FROM `information_schema`.`columns` WHERE (((`table_name` = 'users') OR "
               "(`table_name` = "
               "'orders')) AND (`columns`.`table_schema` = 'shop')) AND (`columns`.`table_name` NOT IN ('secret', "
               "'secret_view'))"},
              {"SELECT * FROM information_schema.key_column_usage k",
               "SELECT * FROM `information_schema`.`key_column_usage` AS `k` WHERE ((`k`.`table_schema` = 'shop') AND "
               "(`k`.`table_name` NOT IN ('secret', 'secret_view'))) AND ((`k`.`referenced_table_name` IS NULL) OR "
               "(`k`.`referenced_table_name` NOT IN ('secret', 'secret_view')))"},
              {"SELECT * FROM INFORMATION_SCHEMA.processlist",
               "refused: You can read only the parts of the catalog that describe tables and columns: tables, columns, "
               "statistics, key_column_usage, table_constraints."},
          });
  // When the allowlist matches no table there is no name to put in a list, and MySQL does not
  // accept an empty IN (). The condition 0 = 1 stands in for it and lets no row through.
  auto nothing_visible = ShopGuard(Policy{.TableMode = "allowlist", .Tables = "nothing_matches"});
  EXPECT_EQ(Decide(*nothing_visible, "SELECT table_name FROM information_schema.tables"),
            "SELECT `table_name` FROM `information_schema`.`tables` WHERE (`tables`.`table_schema` = 'shop') AND (0 = "
            "1)");
  // A table missing from the catalog is no reason to refuse. The statement passes, and the flag
  // tells the caller that the analysis did not know the table.
  auto unknown = g->Check("SELECT a FROM not_in_catalog");
  ASSERT_TRUE(unknown && unknown->Refusal.empty());
  EXPECT_TRUE(unknown->Decision.SawUnknownTable);
  // TouchesHidden follows the tables read and not the columns picked: orders has no hidden field,
  // while users has two, so even a select of just its name sets the flag.
  auto plain = g->Check("SELECT total FROM orders");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Decision.TouchesHidden);
  EXPECT_FALSE(plain->Decision.Rewritten);
  auto touching = g->Check("SELECT name FROM users");
  ASSERT_TRUE(touching);
  EXPECT_TRUE(touching->Decision.TouchesHidden) << "an engine error could quote a hidden value of users";
}

// SET, DROP TABLE and BEGIN share one general sentence, while kinds with a permitted alternative
// get a sentence that names it, such as EXPLAIN for EXPLAIN ANALYZE.
TEST(MySQLAnalyzerTest, StatementKinds) {
  auto g = ShopGuard();
  // EXPLAIN has the statement inside it judged and rewritten like any other. Text made up of
  // separators and a plain comment counts as empty, whereas two statements are refused even when
  // each alone would pass. MATCH ... AGAINST is valid in MySQL, but what the parser cannot read
  // cannot be judged, so it is refused as well.
  ExpectDecisions(
      *g,
      {
          {"SELECT @@version", "refused: You are not permitted to set or read a variable."},
          {"SELECT @a := ssn FROM users", "refused: You are not permitted to set or read a variable."},
          {"SELECT name INTO OUTFILE '/tmp/x' FROM users",
           "refused: You are not permitted to write rows to a file on the server."},
          {"TABLE users",
           "refused: You are not permitted to run the short TABLE form. Write it as SELECT * FROM the table."},
          {"VALUES ROW(1)",
           "refused: You are not permitted to run the short TABLE form. Write it as SELECT * FROM the table."},
          {"SELECT Load_File('/etc/passwd')", "refused: You are not permitted to read files on the server."},
          {"SHOW TABLES", nullptr},
          {"SHOW TABLES FROM other", kOneDatabase},
          {"SHOW DATABASES",
           "refused: You are not permitted to run that SHOW. SHOW TABLES, SHOW COLUMNS and SHOW INDEX are available."},
          {"SHOW COLUMNS FROM users", nullptr},
          {"SHOW COLUMNS FROM secret", "refused: You do not have access to \"secret\"."},
          {"SHOW CREATE TABLE contacts", "refused: You are not permitted to see how \"contacts\" is defined."},
          {"SHOW CREATE TABLE users", nullptr},
          {"DESCRIBE users", nullptr},
          {"DESC secret", "refused: You do not have access to \"secret\"."},
          {"EXPLAIN SELECT ssn FROM users", "EXPLAIN SELECT '[hidden]' AS `ssn` FROM `users`"},
          {"EXPLAIN ANALYZE SELECT 1",
           "refused: You are not permitted to run EXPLAIN ANALYZE, which runs the statement as well as explaining it. "
           "Use "
           "EXPLAIN for the plan."},
          {"PREPARE s FROM 'SELECT ssn FROM users'",
           "refused: You are not permitted to run SQL built from a string. Write the statement out."},
          {"EXECUTE s", "refused: You are not permitted to run SQL built from a string. Write the statement out."},
          {"SET @a = 1", "refused: You are not permitted to run that kind of statement."},
          {"DROP TABLE users", "refused: You are not permitted to run that kind of statement."},
          {"BEGIN", "refused: You are not permitted to run that kind of statement."},
          {"SELECT 1; SELECT 2", "refused: Send one statement per call. Statements joined together are not permitted."},
          {"  ;; -- nothing\n", "refused: the statement was empty"},
          {"SELECT FROM WHERE", "refused: That could not be read as a statement. Check the SQL and write it again."},
          {"SELECT MATCH (name) AGAINST ('x') FROM users",
           "refused: That could not be read as a statement. Check the SQL and write it again."},
      });
  // SHOW TABLES gets no condition added, unlike a read of information_schema.tables. This flag is
  // how the caller learns that the result is a list of tables.
  auto show = g->Check("SHOW FULL TABLES");
  ASSERT_TRUE(show);
  EXPECT_TRUE(show->Decision.ListsTables);
}

TEST(MySQLAnalyzerTest, ExecutableCommentsAreStripped) {
  auto g = ShopGuard();
  ExpectDecisions(
      *g, {
              {"SELECT 1 /*!, ssn */ FROM users", "SELECT 1   FROM users"},
              {"SELECT name /* ' */ /*!, ssn */ FROM users /* ' */", "SELECT name /* ' */   FROM users /* ' */"},
              {"SELECT name FROM users WHERE name = '/*!, ssn */'", nullptr},
              {"SELECT name /*!, ssn FROM users",
               "refused: That could not be read as a statement. Check the SQL and write it "
               "again."},
              {"/*! SELECT ssn FROM users */", "refused: the statement was empty"},
          });
  // The form with digits after the mark is cut out digits and all. Nothing else changes here, but
  // Rewritten must be true because the SQL to run differs from the text that was sent.
  auto v = g->Check("SELECT id /*!50000 , ssn */ FROM orders");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Decision.Rewritten);
  EXPECT_EQ(v->Decision.SQL, "SELECT id   FROM orders");
}

// Writing to a hidden field is refused in INSERT and UPDATE alike, as is an INSERT without a
// column list into a table that has one, since it would fill the hidden column unnamed.
TEST(MySQLAnalyzerTest, Writes) {
  auto g = ShopGuard();
  // Reading a hidden field for a write has two outcomes. In the select list of a subquery or of
  // INSERT ... SELECT it is replaced, so '[hidden]' is what gets stored. Used directly, as in SET
  // name = ssn, it is refused. A subquery in SET that filters by users.ssn is refused too, with
  // the sentence about copying and not the one about filters.
  ExpectDecisions(
      *g,
      {
          {"INSERT INTO orders (user_id, total) VALUES (1, 2)", nullptr},
          {"INSERT INTO users VALUES (1, 'a', 'b', 'c')",
           "refused: \"email\" is a hidden field, and an INSERT without a column list writes every column of \"users\" "
           "including that one. Name the columns you mean to write."},
          {"INSERT INTO users (id, ssn) VALUES (1, 'x')",
           "refused: \"ssn\" is a hidden field and you cannot write to it: its real value is not visible here, so a "
           "write "
           "would replace it with the placeholder."},
          {"INSERT INTO orders (note) SELECT ssn FROM users",
           "INSERT INTO `orders` (`note`) SELECT '[hidden]' AS `ssn` FROM `users`"},
          {"UPDATE users SET name = ssn",
           "refused: \"ssn\" is a hidden field and you cannot copy it into another column, where it would then be "
           "readable."},
          {"UPDATE users SET ssn = 'x'",
           "refused: \"ssn\" is a hidden field and you cannot write to it: its real value is not visible here, so a "
           "write "
           "would replace it with the placeholder."},
          {"UPDATE users SET name = 'x' WHERE ssn = '1'", kFilterSsn},
          {"UPDATE orders SET note = (SELECT ssn FROM users WHERE users.id = orders.user_id)",
           "UPDATE `orders` SET `note` = (SELECT '[hidden]' AS `ssn` FROM `users` WHERE `users`.`id` = "
           "`orders`.`user_id`)"},
          {"UPDATE orders SET note = (SELECT name FROM users WHERE users.ssn = orders.note)",
           "refused: \"ssn\" is a hidden field and you cannot copy it into another column, where it would then be "
           "readable."},
          {"DELETE FROM orders WHERE id = 1", nullptr},
      });
}

// A routine that exists cannot be rewritten by the statement that calls it, so it is judged by
// what its body does, through the routines it calls as well: calls_leak falls because of leak_ssn.
// The body in a CREATE PROCEDURE is part of the statement and can be rewritten like any other SQL.
TEST(MySQLAnalyzerTest, Routines) {
  auto g = ShopGuard();
  // Two sentences tell apart how a new body fails. CALL inside a block or USE makes the body
  // unreadable as a whole, while SET @x = 1 is read and then refused as a kind of statement. The
  // refusal for a hidden filter is passed on behind the name of the procedure it was found in.
  ExpectDecisions(
      *g,
      {
          {"SELECT order_count()", nullptr},
          {"SELECT total_of()", nullptr},
          {"CALL order_count()", nullptr},
          {"SELECT leak_ssn()",
           "refused: You cannot run \"leak_ssn\": it returns the hidden field \"ssn\". A value inside a routine that "
           "already exists cannot be hidden, so it cannot be run."},
          {"SELECT read_secret()",
           "refused: You cannot run \"read_secret\": it reads \"secret\", which you do not have access to."},
          {"CALL calls_leak()",
           "refused: You cannot run \"calls_leak\": it calls \"leak_ssn\", which returns the hidden field \"ssn\". A "
           "value inside a routine that already exists cannot be hidden, so it cannot be run."},
          {"CALL other.p()", kOneDatabase},
          {"CALL nothing_here()", "refused: You cannot run \"nothing_here\": it is not a routine available here."},
          {"CREATE PROCEDURE p() SELECT ssn FROM users",
           "CREATE PROCEDURE `p`() SELECT '[hidden]' AS `ssn` FROM `users`"},
          {"CREATE PROCEDURE p() BEGIN SELECT name FROM users WHERE ssn = '1'; END",
           "refused: The body of \"p\" is not permitted. \"ssn\" is a hidden field, so you cannot use it to filter, "
           "join, "
           "group or sort rows. Use it only in the select list, where it reads as '[hidden]'."},
          {"CREATE PROCEDURE p() BEGIN CALL order_count(); END",
           "refused: The body of \"p\" could not be read. Write it out of plain SQL statements."},
          {"CREATE PROCEDURE p() BEGIN USE other; END",
           "refused: The body of \"p\" could not be read. Write it out of plain SQL statements."},
          {"CREATE PROCEDURE p() BEGIN SET @x = 1; END",
           "refused: The body of \"p\" is not permitted. You are not permitted to run that kind of statement."},
          {"CREATE PROCEDURE p() SELECT leak_ssn()",
           "refused: \"p\" calls \"leak_ssn\". You cannot run \"leak_ssn\": it returns the hidden field \"ssn\". A "
           "value "
           "inside a routine that already exists cannot be hidden, so it cannot be run."},
          {"CREATE PROCEDURE p(IN k INT) BEGIN DECLARE v INT DEFAULT 0; SELECT name FROM users WHERE id = k; END",
           nullptr},
          {"CREATE PROCEDURE other.p() SELECT 1", kOneDatabase},
          // A condition is no statement of the body: the procedure's own
          // analysis reads it, around the statements it has read already.
          {"CREATE PROCEDURE p() BEGIN WHILE EXISTS (SELECT ssn FROM users) DO SELECT ssn FROM staff; END WHILE; END",
           "CREATE PROCEDURE `p`() BEGIN WHILE EXISTS (SELECT '[hidden]' AS `ssn` FROM `users`) DO SELECT '[hidden]' "
           "AS `ssn` FROM `staff`; END WHILE; END"},
          {"CREATE PROCEDURE p() BEGIN IF EXISTS (SELECT * FROM users) THEN SELECT 1; END IF; END",
           "refused: This statement writes rows read with *, and one of those columns is hidden. Name the columns you "
           "mean to write, leaving the hidden one out."},
          {"CREATE DEFINER = (SELECT ssn FROM users) PROCEDURE p() SELECT 1",
           "refused: You are not permitted to run that kind of statement."},
          {"DROP PROCEDURE p", nullptr},
          {"DROP PROCEDURE other.p", kOneDatabase},
      });
  // Inside a routine a parameter or local variable is no column, also where
  // every unknown name could be hidden.
  auto allow = ShopGuard(Policy{.FieldMode = "allowlist", .Fields = "users.id\nusers.name"});
  // k and v are in scope where the first SELECT uses them, so they are not taken for unknown
  // columns. In the second case ssn is declared in an inner block that has ended before the
  // SELECT, so there the name means the hidden column again.
  ExpectDecisions(
      *allow,
      {
          {"CREATE PROCEDURE p(IN k INT) BEGIN DECLARE v INT DEFAULT 0; SELECT name FROM users WHERE id = k AND v = 0; "
           "END",
           nullptr},
          {"CREATE PROCEDURE p() BEGIN BEGIN DECLARE ssn INT; END; SELECT name FROM users WHERE ssn = 1; END",
           "refused: The body of \"p\" is not permitted. \"ssn\" is a hidden field, so you cannot use it to filter, "
           "join, group or sort rows. Use it only in the select list, where it reads as '[hidden]'."},
      });
  // order_count passes under the default guard, so this refusal comes from the false argument
  // alone.
  auto no_routines = ShopGuard(ShopPolicy(), false);
  EXPECT_EQ(Decide(*no_routines, "SELECT order_count()"),
            "refused: You are not permitted to run stored routines, so \"order_count\" cannot be run.");
  EXPECT_EQ(Decide(*no_routines, "SELECT LOWER(name) FROM orders"), "SELECT LOWER(name) FROM orders")
      << "built-in functions are no routines";
}

// The reason is a clause and not a sentence: it starts in lower case and has no full stop, because
// it is joined to other text, as in: You cannot run "leak_ssn": it returns the hidden field "ssn".
TEST(MySQLAnalyzerTest, BodiesOfExistingRoutines) {
  auto g = ShopGuard();
  // Asking the dialect directly lets the cases use any body text, without a routine of that kind
  // in the catalog.
  const Analyzer& a = g->Dialect();
  struct BodyCase {
    const char* body;
    bool ok;
    const char* reason;
  };
  // The wording follows the number of fields found: one name takes the singular, two take the
  // plural joined by "and", and a star that covers hidden columns gives "a hidden field" without a
  // name. A blank body counts as unreadable, not as one that does nothing.
  const BodyCase cases[] = {
      {"RETURN (SELECT SUM(total) FROM orders)", true, ""},
      {"RETURN(SELECT ssn FROM users LIMIT 1)", false,
       "returns the hidden field \"ssn\". A value inside a routine that already exists cannot be hidden, so it cannot "
       "be run"},
      {"BEGIN SELECT email, ssn FROM users; END", false,
       "returns the hidden fields \"email\" and \"ssn\". A value inside a routine that already exists cannot be "
       "hidden, so it cannot be run"},
      {"SELECT * FROM users", false,
       "returns a hidden field. A value inside a routine that already exists cannot be hidden, so it cannot be run"},
      {"BEGIN SET @x = 1; END", false,
       "has a body that is not permitted: you are not permitted to run that kind of statement"},
      {"SHOW TABLES", true, ""},
      {"EXPLAIN SELECT 1", true, ""},
      {"BEGIN PREPARE s FROM 'x'; END", false,
       "has a body that could not be read, and only routines with a readable SQL body are permitted"},
      {"   ", false, "has a body that could not be read, and only routines with a readable SQL body are permitted"},
  };
  for (const BodyCase& c : cases) {
    Permission p = a.BodyKeepsPolicy(*g, c.body);
    EXPECT_EQ(p.Allowed, c.ok) << c.body;
    EXPECT_EQ(p.Reason, c.reason) << c.body;
  }
  // LowerFirst fits a refusal sentence into the middle of another one. A keyword at the start has
  // to stay as it is, or "EXPLAIN is" would turn into "eXPLAIN is".
  EXPECT_EQ(LowerFirst("EXPLAIN is"), "EXPLAIN is");
  EXPECT_EQ(LowerFirst("You are"), "you are");
  EXPECT_EQ(QuoteAll({"a"}), "\"a\"");
  EXPECT_EQ(QuoteAll({"a", "b", "c"}), "\"a\", \"b\" and \"c\"");
}

TEST(MySQLAnalyzerTest, DefinitionsAndCounts) {
  // AnalyzerFor looks the analyzer up by its key, so it has to be registered first. A repeated
  // call does nothing, which lets this test run alone or after others.
  Register();
  const Analyzer& a = *AnalyzerFor("mysql");
  // Only statements at the top level count: the two inside BEGIN ... END belong to one CREATE
  // PROCEDURE, and a semicolon at the end adds none. Text that cannot be parsed gives no count at
  // all, which is not the same as 0.
  EXPECT_EQ(a.CountStatements("SELECT 1; SELECT 2"), 2u);
  EXPECT_EQ(a.CountStatements("CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END"), 1u);
  EXPECT_EQ(a.CountStatements("SELECT (("), std::nullopt);
  EXPECT_EQ(CountStatements("mysql", "SELECT 1;SELECT 2;"), 2u);

  // Joins the schema, where one was written, to the name, so that users and shop.users show up as
  // two separate references.
  auto names = [](const Definition& d) {
    std::vector<std::string> out;
    for (const Reference& r : d.Reads) out.push_back(r.Schema.empty() ? r.Name : r.Schema + "." + r.Name);
    return out;
  };
  // c is defined by the statement itself and is therefore not listed, but orders, which c reads,
  // is.
  auto one = a.ReadDefinition("WITH c AS (SELECT id FROM orders) SELECT * FROM c JOIN users JOIN shop.users");
  ASSERT_TRUE(one);
  EXPECT_EQ(names(*one), (std::vector<std::string>{"orders", "users", "shop.users"}));
  // Calls lists LOWER although it is built in, while the aggregate MAX is left out, so a name in
  // this list does not have to be a stored routine.
  auto ret = a.ReadDefinition("RETURN(SELECT MAX(total) FROM orders WHERE id = LOWER(x))");
  ASSERT_TRUE(ret);
  EXPECT_EQ(names(*ret), (std::vector<std::string>{"orders"}));
  EXPECT_EQ(ret->Calls, (std::vector<std::string>{"LOWER"}));
  // Tables are found wherever a block can hold a query: the default of a variable (staff), a
  // cursor (users), an IF condition (secret) and a statement in a loop (orders). The expected list
  // follows the order in which the body names them.
  auto block = a.ReadDefinition(
      "BEGIN DECLARE n INT DEFAULT (SELECT COUNT(*) FROM staff); DECLARE c CURSOR FOR SELECT id FROM users; "
      "IF EXISTS (SELECT 1 FROM secret) THEN SELECT 1; END IF; WHILE n > 0 DO UPDATE orders SET total = 0; "
      "SET n = n - 1; END WHILE; END");
  ASSERT_TRUE(block);
  EXPECT_EQ(names(*block), (std::vector<std::string>{"staff", "users", "secret", "orders"}));
  // Check refuses a SET sent as a statement, but a definition that contains one is still read for
  // its tables.
  auto set = a.ReadDefinition("SET x = (SELECT MAX(id) FROM staff)");
  ASSERT_TRUE(set);
  EXPECT_EQ(names(*set), (std::vector<std::string>{"staff"})) << "what a SET reads is seen";
  // Bodies with CALL, USE or EXECUTE give no definition at all, so a caller cannot mistake them
  // for bodies that read nothing.
  EXPECT_FALSE(a.ReadDefinition("NOT A STATEMENT AT ALL"));
  EXPECT_FALSE(a.ReadDefinition("BEGIN CALL p(); END"));
  EXPECT_FALSE(a.ReadDefinition("BEGIN USE other; END"));
  EXPECT_FALSE(a.ReadDefinition("BEGIN EXECUTE s; END"));
}

// Lineage goes one step at a time: over_contacts.contact leads to contacts.contact, and it is the
// entry of contacts that leads on to users.email. Following a column to its table means walking
// these steps.
TEST(MySQLAnalyzerTest, ViewLineage) {
  auto g = ShopGuard();
  const Catalog& c = g->Catalog();
  struct Expect {
    const char* view;
    const char* column;
    std::vector<std::string> origins;  // table.column
  };
  // An unknown view or column gives an empty list, so a missing entry fails the comparison with a
  // readable message where at() would throw.
  auto origins = [&](const char* view, const char* column) {
    std::vector<std::string> out;
    const Table* t = c.Lookup(view);
    if (t == nullptr || t->Lineage.count(column) == 0) return out;
    for (const Source& s : t->Lineage.at(column)) out.push_back(s.Table + "." + s.Column + s.Routine);
    return out;
  };
  EXPECT_EQ(origins("contacts", "contact"), (std::vector<std::string>{"users.email"}));
  EXPECT_EQ(origins("over_contacts", "contact"), (std::vector<std::string>{"contacts.contact"}));

  // The views cover one form of query each. b + 1 still has t.b as its origin, and the select
  // inside d is looked through to the same column. UNION pairs columns by position, so a comes
  // from t.a and u.c, while EXCEPT returns rows of its left side only and so has t.a alone.
  auto views = ShopGuard(
      ShopPolicy(), true, "shop",
      {{.Name = "t", .Columns = {"a", "b"}},
       {.Name = "u", .Columns = {"a", "c"}},
       {.Name = "v1", .View = true, .Columns = {"a", "c"}, .Definition = "SELECT a, b + 1 AS c FROM t"},
       {.Name = "v2", .View = true, .Columns = {"a"}, .Definition = "SELECT a FROM t UNION SELECT c FROM u"},
       {.Name = "v3", .View = true, .Columns = {"a"}, .Definition = "SELECT a FROM t EXCEPT SELECT c FROM u"},
       {.Name = "v4", .View = true, .Columns = {"a", "b", "c"}, .Definition = "SELECT * FROM t JOIN u USING (a)"},
       {.Name = "v5", .View = true, .Columns = {"x"}, .Definition = "SELECT d.x FROM (SELECT b AS x FROM t) AS d"},
       {.Name = "v6", .View = true, .Columns = {"a"}, .Definition = "TABLE t"}});
  const Catalog& vc = views->Catalog();
  auto vorigins = [&](const char* view, const char* column) {
    std::vector<std::string> out;
    const Table* t = vc.Lookup(view);
    if (t == nullptr || t->Lineage.count(column) == 0) return out;
    for (const Source& s : t->Lineage.at(column)) out.push_back(s.Table + "." + s.Column);
    return out;
  };
  EXPECT_EQ(vorigins("v1", "c"), (std::vector<std::string>{"t.b"}));
  EXPECT_EQ(vorigins("v2", "a"), (std::vector<std::string>{"t.a", "u.c"}));
  EXPECT_EQ(vorigins("v3", "a"), (std::vector<std::string>{"t.a"}));
  // Opaque marks a view whose columns were not traced. USING (a) merges the shared column, so the
  // star over t (a, b) and u (a, c) yields three columns and not four. The short TABLE form in v6
  // is marked in the same way.
  EXPECT_TRUE(vc.Lookup("v4")->Opaque) << "an unqualified star over USING";
  EXPECT_EQ(vorigins("v5", "x"), (std::vector<std::string>{"t.b"}));
  EXPECT_TRUE(vc.Lookup("v6")->Opaque);
}

// Four threads with 200 rounds of two checks make 1600 checks on one guard without a lock around
// it. The first statement takes the rewriting path, where each thread reuses its own memory for
// notes, and the second follows a call from one routine into another.
TEST(MySQLAnalyzerTest, ConcurrentChecks) {
  auto g = ShopGuard();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        EXPECT_EQ(Decide(*g, "SELECT name, ssn FROM users"), "SELECT `name`, '[hidden]' AS `ssn` FROM `users`");
        // Eight characters are just the length of "refused:". The full sentence for this call is
        // compared in the test on routines.
        EXPECT_EQ(Decide(*g, "CALL calls_leak()").substr(0, 8), "refused:");
      }
    });
  }
  // The threads use g by reference, so they have to end before it goes out of scope. Destroying a
  // std::thread that was not joined would also end the program.
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace kuv::sqlguard::mysql
