/*
 * Runs SQL statements against the shop guard and compares the verdict with an exact expected text,
 * so the wording of a refusal is part of what is tested. Most tests go through Guard::Check by way
 * of Decide and ExpectDecisions, which fold the possible outcomes into one string. The later tests
 * call the analyzer directly for routine bodies, definitions and views. Register does not appear
 * here, so the guard from ShopGuard must come with the dialect already in place.
 */
#include "sqlguard/postgres/analyzer.h"

#include <gtest/gtest.h>

#include "sqlguard/postgres/live_cases_test.h"

namespace kuv::sqlguard::postgres {
namespace {
// Flattens a result into one string, so a single comparison covers all outcomes: "error: " for a
// failed check, "refused: " for a refusal, and otherwise the SQL that would run.
std::string Decide(const Guard& g, std::string_view sql) {
  auto v = g.Check(sql);
  if (!v) return "error: " + v.error().Message();
  if (!v->Refusal.empty()) return "refused: " + v->Refusal;
  return v->Decision.SQL;
}

// A null `want` means the statement must come back exactly as sent. The SQL is printed on a
// mismatch, because all cases of a list share this one line.
void ExpectDecisions(const Guard& g, std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(Decide(g, c.sql), c.want ? c.want : c.sql) << c.sql;
}

// Names the column as the statement wrote it, so it fits only cases that call the field "ssn". The
// case that renames it to "d" spells out its own sentence.
const char* const kFilterSsn =
    "refused: \"ssn\" is a hidden field, so you cannot use it to filter, join, group or sort rows. Use it only in the "
    "select list, where it reads as '[hidden]'.";
// Quotes the alias and the table behind it, so a case that uses it must call users "u".
const char* const kWholeUsers =
    "refused: \"u\" here means the whole row of \"users\", which hands back every column at once including a hidden "
    "one. Name the columns you want.";
// Names neither table nor column, unlike the sentence for a bare row name: "u.*" inside an
// expression gets this one and plain "u" gets the other.
const char* const kStarInside =
    "refused: A * inside an expression hands back every column at once, and one of them is hidden, leaving nowhere "
    "to put the placeholder. Name the columns you want.";

// A hidden field in the output is replaced, not refused, since its place in the select list can
// hold the placeholder.
TEST(PostgresAnalyzerTest, HiddenFieldsReadAsThePlaceholderWhereTheyAreHandedBack) {
  auto g = ShopGuard();
  for (const Case& c : Rewrites()) EXPECT_EQ(Decide(*g, c.sql), c.want ? c.want : c.sql) << c.sql;
}

TEST(PostgresAnalyzerTest, UnchangedStatementsComeBackAsSentAndChangedOnesMarked) {
  auto g = ShopGuard();
  // The double space and the trailing comment would be lost in a rebuilt statement, so getting
  // them back shows that the deparser was not used.
  auto same = g->Check("select  id from orders -- note");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Decision.SQL, "select  id from orders -- note");
  EXPECT_FALSE(same->Decision.Rewritten);
  EXPECT_FALSE(same->Decision.TouchesHidden);
  auto changed = g->Check("SELECT ssn FROM users");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->Decision.Rewritten);
  EXPECT_TRUE(changed->Decision.TouchesHidden);
  auto unknown = g->Check("SELECT a FROM newtable");
  ASSERT_TRUE(unknown);
  // Check fills in the Decision only when it permits a statement, so this flag also shows that an
  // unknown table was reported and not refused.
  EXPECT_TRUE(unknown->Decision.SawUnknownTable);
}

TEST(PostgresAnalyzerTest, ReadingAndKinds) {
  auto g = ShopGuard();
  // The first four cases stop in ReadStatement, before any analysis. The EXPLAIN cases show that
  // ANALYZE is refused whatever its value, and that the explained statement must itself be of a
  // permitted kind. In the last four the kind is permitted, but a name or source sits where the
  // descent does not place it: the target of INTO, the table of FOR UPDATE OF, XMLTABLE, and a
  // multi-column SET. Those are refused as unplaced, so "secret" gets that sentence and not the
  // one for a denied table.
  ExpectDecisions(
      *g,
      {
          {"SELECT 1; SELECT 2", "refused: Send one statement per call. Statements joined together are not permitted."},
          {"", "refused: the statement was empty"},
          {";", "refused: the statement was empty"},
          {"SELEC 1", "refused: That could not be read as a statement. Check the SQL and write it again."},
          {"EXPLAIN ANALYZE SELECT 1",
           "refused: You are not permitted to run EXPLAIN ANALYZE, which runs the statement as well as explaining "
           "it. Use EXPLAIN for the plan."},
          {"EXPLAIN (ANALYZE false) SELECT 1",
           "refused: You are not permitted to run EXPLAIN ANALYZE, which runs the statement as well as explaining "
           "it. Use EXPLAIN for the plan."},
          {"EXPLAIN CREATE TABLE x AS SELECT 1", "refused: You are not permitted to run that kind of statement."},
          {"DROP TABLE users", "refused: You are not permitted to run that kind of statement."},
          {"COPY users TO PROGRAM 'cat'", "refused: You are not permitted to run that kind of statement."},
          {"SELECT * INTO newtable FROM orders",
           "refused: Where \"newtable\" sits in that statement could not be established. Write the query a plainer "
           "way."},
          {"SELECT id FROM orders FOR UPDATE OF secret",
           "refused: Where \"secret\" sits in that statement could not be established. Write the query a plainer "
           "way."},
          {"SELECT * FROM XMLTABLE('/a' PASSING '<a/>' COLUMNS x int)",
           "refused: Which tables that statement reads could not be established. Write the query a plainer way."},
          {"UPDATE orders SET (note, total) = (SELECT name, 1 FROM users)",
           "refused: Where a column sits in that statement could not be established. Write the query a plainer "
           "way."},
      });
  EXPECT_EQ(g->Dialect().CountStatements("SELECT 1; SELECT 2"), 2u);
  // The inner semicolon belongs to the quoted body, which the outer parse sees as one string, so
  // the count is 1.
  EXPECT_EQ(g->Dialect().CountStatements("CREATE FUNCTION f() RETURNS int LANGUAGE sql AS 'SELECT 1; SELECT 2'"), 1u);
  EXPECT_EQ(g->Dialect().CountStatements("SELEC"), std::nullopt);
}

TEST(PostgresAnalyzerTest, TablesAndSchemas) {
  auto g = ShopGuard();
  // A name with three parts is refused for its database, and one with two parts for a schema
  // outside the reachable ones. Catalog reads that are permitted gain a filter leaving out the
  // denied table "secret". It is qualified by the alias, or by the relation's own name when there
  // is none, hence "tables.table_name". The join reads two catalog relations and so gets two
  // conditions, one for "t" and one for "c".
  ExpectDecisions(
      *g,
      {
          {"SELECT * FROM pg_catalog.pg_class",
           "refused: You are not permitted to read the server's own catalog schemas. information_schema describes the "
           "same tables and columns."},
          {"SELECT * FROM pg_class",
           "refused: You are not permitted to read the server's own catalog. information_schema describes the same "
           "tables and columns."},
          {"SELECT * FROM information_schema.routines",
           "refused: You can read only the parts of information_schema that describe tables and columns: tables, "
           "columns, table_constraints, key_column_usage."},
          {"SELECT * FROM otherschema.t",
           "refused: You can reach the schemas this connection resolves names in, and \"otherschema\" is not one of "
           "them."},
          {"SELECT * FROM otherdb.public.orders",
           "refused: You can reach one database, \"shop\", and nothing outside it."},
          {"UPDATE orders SET note = 'x' FROM information_schema.tables",
           "refused: You are not permitted to read information_schema inside a statement that changes rows. Ask what "
           "the database holds with a SELECT of its own."},

          // The filter goes on a condition that is an AND as one more of its
          // terms, as the deparser writes it and the text reads back.
          {"SELECT table_name FROM information_schema.tables WHERE table_name = 'a' AND table_schema = 'public'",
           "SELECT table_name FROM information_schema.tables WHERE table_name = 'a' AND table_schema = 'public' AND "
           "tables.table_name NOT IN ('secret')"},
          {"SELECT t.table_name FROM information_schema.tables t JOIN information_schema.columns c ON c.table_name = "
           "t.table_name",
           "SELECT t.table_name FROM information_schema.tables t JOIN information_schema.columns c ON c.table_name = "
           "t.table_name WHERE t.table_name NOT IN ('secret') AND c.table_name NOT IN ('secret')"},
      });
  // Checks only that the read is refused and leaves the wording open.
  EXPECT_NE(Decide(*g, "SELECT v FROM secret").find("refused: "), std::string::npos);
}

// Filtering, joining, grouping or sorting on a hidden field would reveal something about its value
// through which rows come back or in what order, even if the field itself is never shown.
TEST(PostgresAnalyzerTest, HiddenFieldsOutsideTheSelectListAreRefused) {
  auto g = ShopGuard();
  // In the EXISTS case the inner query has no FROM, so "u.ssn" must be found in the enclosing
  // level. In "x(a, b, c, d)" the fourth name stands for ssn: the rename is followed to find the
  // hidden column, yet the refusal quotes "d", as written. The last case passes because "s" is the
  // name of an output item that already reads '[hidden]', so the sort sees a constant.
  ExpectDecisions(
      *g,
      {
          {"SELECT id FROM users WHERE ssn = 'x'", kFilterSsn},
          {"SELECT id FROM users WHERE ssn LIKE '1%' OR false", kFilterSsn},
          {"SELECT u.id FROM users u JOIN staff s ON s.ssn = u.ssn", kFilterSsn},
          {"SELECT count(*) FROM users GROUP BY ssn", kFilterSsn},
          {"SELECT count(*) FROM users HAVING max(ssn) > '5'", kFilterSsn},
          {"SELECT id FROM users ORDER BY ssn", kFilterSsn},
          {"SELECT id FROM users WHERE id = (SELECT id FROM staff WHERE ssn = '1')", kFilterSsn},
          {"SELECT id FROM users u WHERE EXISTS (SELECT 1 WHERE u.ssn > '5')", kFilterSsn},
          {"SELECT d FROM users AS x(a, b, c, d) WHERE d = '1'",
           "refused: \"d\" is a hidden field, so you cannot use it to filter, join, group or sort rows. Use it only in "
           "the select list, where it reads as '[hidden]'."},
          {"DELETE FROM users WHERE ssn = '1'", kFilterSsn},
          {"SELECT ssn AS s FROM users ORDER BY s", "SELECT '[hidden]' AS s FROM users ORDER BY s"},
      });
}

// A row used as a single value carries the hidden columns inside it, where no placeholder can be
// put, so the statement is refused and not rewritten.
TEST(PostgresAnalyzerTest, WholeRowsAndFunctionsInFromCarryNoHiddenField) {
  auto g = ShopGuard();
  // The position does not matter: a bare "u" is refused as a function argument, under a cast in
  // WHERE, and in a FROM function. Passing ssn on through unnest or a LATERAL VALUES list is
  // refused as well, since "x" or "v" would show it under another name. The final case returns
  // just a count and is still refused, because "u.*" stands inside an expression.
  ExpectDecisions(*g, {
                          {"SELECT to_jsonb(u) FROM users u", kWholeUsers},
                          {"SELECT row_to_json(u) FROM users u", kWholeUsers},
                          {"SELECT row_to_json(u.*) FROM users u", kStarInside},
                          {"SELECT json_agg(u) FROM users u", kWholeUsers},
                          {"SELECT id FROM users u WHERE u::text LIKE '%1%'", kWholeUsers},
                          {"SELECT j.* FROM users u, jsonb_each_text(to_jsonb(u)) j", kWholeUsers},
                          {"SELECT x FROM users u, unnest(ARRAY[u.ssn]) x", kFilterSsn},
                          {"SELECT v FROM users u, LATERAL (VALUES (u.ssn)) AS t(v)", kFilterSsn},
                          {"SELECT r.* FROM users u, jsonb_to_record(to_jsonb(u)) AS r(ssn text)", kWholeUsers},
                          {"UPDATE orders SET note = 'x' FROM users u WHERE to_jsonb(u)::text LIKE '%1%'", kWholeUsers},
                          {"SELECT count(*) FROM users u WHERE ROW(u.*) IS NOT NULL", kStarInside},
                      });
}

TEST(PostgresAnalyzerTest, Writes) {
  auto g = ShopGuard();
  // The first two cases are the two directions of an assignment: writing to the hidden field, and
  // copying it to a visible one. An INSERT without a column list writes all columns, and the first
  // hidden one, email, is the one named. For staff the listed targets are visible, but the star in
  // the source brings hidden columns along. The upsert passes unchanged: "excluded" is
  // PostgreSQL's name for the row that was to be inserted, and orders.note is not hidden.
  ExpectDecisions(
      *g,
      {
          {"UPDATE users SET ssn = 'x'",
           "refused: \"ssn\" is a hidden field and you cannot write to it: its real value is not visible here, so a "
           "write would replace it with the placeholder."},
          {"UPDATE users SET name = ssn",
           "refused: \"ssn\" is a hidden field and you cannot copy it into another column, where it would then be "
           "readable."},
          {"INSERT INTO users VALUES (1, 'a', 'b', 'c')",
           "refused: \"email\" is a hidden field, and an INSERT without a column list writes every column of "
           "\"users\" including that one. Name the columns you mean to write."},
          {"INSERT INTO users (id, ssn) VALUES (1, 'c')",
           "refused: \"ssn\" is a hidden field and you cannot write to it: its real value is not visible here, so a "
           "write would replace it with the placeholder."},
          {"INSERT INTO staff (id, name) SELECT * FROM users",
           "refused: This statement writes rows read with *, and one of those columns is hidden. Name the columns you "
           "mean to write, leaving the hidden one out."},
          {"INSERT INTO orders (id, note) VALUES (1, 'a') ON CONFLICT (id) DO UPDATE SET note = excluded.note",
           nullptr},
      });
}

TEST(PostgresAnalyzerTest, RoutinesAndBuiltIns) {
  auto g = ShopGuard();
  // A template: "{}" marks where the function's name goes, and the lambda below fills it in.
  const char* const kServer =
      "refused: You are not permitted to run {}, which reaches the server's files, other servers or code from outside "
      "the database.";
  auto server = [&](std::string_view name) {
    std::string s(kServer);
    // find must succeed, as replace throws on a position past the end. The 2 is the length of
    // "{}". The deduced return type drops the reference, so the caller gets its own copy and not a
    // reference to the local string.
    return s.replace(s.find("{}"), 2, name);
  };
  // One routine name gets three outcomes, for "public.", for "billing." and for no schema, because
  // the call is judged under the name it was written with. The argument "id" in a CALL has no
  // query to belong to, so it is refused as unplaced. In the CREATE FUNCTION group, plpgsql is
  // refused before its body is read. The ssn body shows the nested rewrite: the placeholder goes
  // into the body, and the rebuilt outer statement quotes it with $$ because it now contains
  // single quotes.
  ExpectDecisions(
      *g,
      {
          {"CALL public.order_count()", nullptr},
          {"CALL order_count()",
           "refused: You cannot run \"order_count\": it has no body available to read, and only routines with a "
           "readable SQL body are permitted."},
          {"CALL billing.order_count()",
           "refused: You cannot run \"billing.order_count\": it reads \"secret\", which you do not have access to."},
          {"CALL a.b.c()", "refused: You can reach one database, \"shop\", and nothing outside it."},
          {"CALL public.order_count(id)",
           "refused: Where a column sits in that statement could not be established. Write the query a plainer way."},
          {"SELECT query_to_xml('select ssn from users', true, true, '')",
           "refused: You are not permitted to run query_to_xml, which is handed what to read as text rather than as "
           "part of the statement."},
          {"SELECT pg_catalog.query_to_xml('select 1', true, true, '')",
           "refused: You are not permitted to run query_to_xml, which is handed what to read as text rather than as "
           "part of the statement."},
          {"SELECT extract(year FROM now())", nullptr},
          {"CREATE FUNCTION f() RETURNS text LANGUAGE plpgsql AS 'begin return 1; end'",
           "refused: \"f\" is written in plpgsql. Only routines written in plain SQL are permitted."},
          {"CREATE FUNCTION f() RETURNS text LANGUAGE sql AS 'INSERT INTO orders (id) VALUES (1)'",
           "refused: The body of \"f\" could not be read. Write it out of plain SQL statements."},
          {"CREATE FUNCTION f() RETURNS text LANGUAGE sql AS 'SELECT 1; SELECT 2'",
           "refused: The body of \"f\" could not be read. Write it out of plain SQL statements."},
          {"CREATE FUNCTION f() RETURNS text LANGUAGE sql AS 'SELECT ssn FROM users'",
           "CREATE FUNCTION f() RETURNS text LANGUAGE sql AS $$SELECT '[hidden]' AS ssn FROM users$$"},
          {"CREATE FUNCTION f() RETURNS text LANGUAGE sql AS 'SELECT id FROM users WHERE ssn = ''1'''",
           "refused: The body of \"f\" is not permitted. \"ssn\" is a hidden field, so you cannot use it to filter, "
           "join, group or sort rows. Use it only in the select list, where it reads as '[hidden]'."},
      });
  // The functions are tried in the select list and in FROM, with and without the pg_catalog
  // prefix. The sentence names the bare function in each case, so the second member leaves the
  // prefix out.
  for (const auto& [sql, name] : std::vector<std::pair<const char*, const char*>>{
           {"SELECT pg_read_file('/etc/passwd')", "pg_read_file"},
           {"SELECT * FROM pg_ls_dir('.')", "pg_ls_dir"},
           {"SELECT lo_import('/etc/passwd')", "lo_import"},
           {"SELECT pg_catalog.pg_read_binary_file('x')", "pg_read_binary_file"},
           {"SELECT * FROM dblink('host=x', 'select 1') AS t(a int)", "dblink"},
       }) {
    EXPECT_EQ(Decide(*g, sql), server(name)) << sql;
  }
  EXPECT_NE(Decide(*g, "SELECT leak_ssn()").find("refused: You cannot run \"leak_ssn\": it returns the hidden field"),
            std::string::npos);
  // The same kind of guard with its second argument false, which turns stored routines off.
  auto no_routines = ShopGuard(Policy{.Tables = "secret", .Fields = "users.email\n*.ssn"}, false);
  // With routines off, a schema-qualified call counts as a stored routine, even for a function
  // such as lower, while the bare name passes as a built-in.
  EXPECT_EQ(Decide(*no_routines, "SELECT pg_catalog.lower(name) FROM users"),
            "refused: You are not permitted to run stored routines, so \"pg_catalog.lower\" cannot be run.");
  EXPECT_EQ(Decide(*no_routines, "SELECT lower(name) FROM users"), "SELECT lower(name) FROM users");
  // Refused whatever the routine rules would say.
  EXPECT_EQ(Decide(*no_routines, "SELECT pg_read_file('x')"), server("pg_read_file"));
}

TEST(PostgresAnalyzerTest, BodyKeepsPolicy) {
  auto g = ShopGuard();
  // Asks the dialect directly, so the reasons below are bare clauses without the "You cannot run
  // ..." lead that Check's refusals have.
  const Analyzer& a = g->Dialect();
  Permission two = a.BodyKeepsPolicy(*g, "SELECT email, ssn FROM users");
  EXPECT_FALSE(two.Allowed);
  // Check would rewrite this same SELECT. As the body of an existing routine it is refused, and
  // the reason lists both hidden fields.
  EXPECT_EQ(two.Reason,
            "returns the hidden fields \"email\" and \"ssn\". A value inside a routine that already exists cannot be "
            "hidden, so it cannot be run");
  Permission kind = a.BodyKeepsPolicy(*g, "DROP TABLE users");
  // The analysis gives a full sentence, "You are not permitted to run that kind of statement."
  // Here it is folded into a clause, with a small "y" and no full stop.
  EXPECT_EQ(kind.Reason, "has a body that is not permitted: you are not permitted to run that kind of statement");
  EXPECT_TRUE(a.BodyKeepsPolicy(*g, "SELECT count(*) FROM orders").Allowed);
  EXPECT_EQ(a.BodyKeepsPolicy(*g, "SELEC").Reason,
            "has a body that could not be read, and only routines with a readable SQL body are permitted");
}

TEST(PostgresAnalyzerTest, DefinitionsAndViews) {
  auto g = ShopGuard();
  const Analyzer& a = g->Dialect();
  auto body = a.ReadDefinition("SELECT a FROM s.t JOIN u ON true JOIN S.T x ON true");
  ASSERT_TRUE(body);
  // Three relations are written but two are counted: "S.T" folds to the same name as "s.t". Reads
  // keeps the order of first mention, so "s.t" is at 0 and "u" at 1. The assertion protects the
  // indexing that follows.
  ASSERT_EQ(body->Reads.size(), 2u);
  EXPECT_EQ(body->Reads[0].Schema, "s");
  EXPECT_EQ(body->Reads[1].Name, "u");
  // The name "c" is defined by the WITH clause and is no table, so just the "t" read inside it is
  // reported.
  auto cte = a.ReadDefinition("WITH c AS (SELECT * FROM t) SELECT * FROM c");
  ASSERT_TRUE(cte);
  ASSERT_EQ(cte->Reads.size(), 1u);
  EXPECT_EQ(cte->Reads[0].Name, "t");
  auto call = a.ReadDefinition("CALL p(1)");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Calls, std::vector<std::string>{"p"});
  // A write has no definition to read, which is also why CREATE FUNCTION with an INSERT body is
  // refused as unreadable.
  EXPECT_FALSE(a.ReadDefinition("INSERT INTO t VALUES (1)"));

  // Each output column carries a list of the table columns it is made from. "contact" is second,
  // and its origin is found through the call to upper, so index 1 leads to email.
  auto view = a.ReadView("SELECT name AS who, upper(email) AS contact FROM users", g->Catalog());
  ASSERT_TRUE(view);
  ASSERT_EQ(view->Columns.size(), 2u);
  // An assertion, because the next line indexes the list and an empty one would be read out of
  // bounds.
  ASSERT_FALSE(view->Columns[1].empty());
  EXPECT_EQ(view->Columns[1][0].Column, "email");
  // A set-returning function in FROM, or a function that takes its query as text, leaves the
  // origin of the columns unknown, so no view definition is returned.
  EXPECT_FALSE(a.ReadView("SELECT * FROM generate_series(1, 3)", g->Catalog()));
  EXPECT_FALSE(a.ReadView("SELECT query_to_xml('x', true, true, '')", g->Catalog()));
  // A view over a hidden field hides it through the view.
  EXPECT_EQ(Decide(*g, "SELECT who, contact FROM contacts"), "SELECT who, '[hidden]' AS contact FROM contacts");
}

}  // namespace
}  // namespace kuv::sqlguard::postgres
