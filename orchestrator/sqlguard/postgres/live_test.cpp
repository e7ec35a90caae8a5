// Every statement the analyzer lets through runs on a throwaway PostgreSQL
// whose hidden columns hold marked values: the statement must run, and no
// marked value may come back.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include "sqlguard/postgres/live_cases_test.h"
#include "testing/service.h"

namespace kuv::sqlguard::postgres {
namespace {

// Builds the shop in a schema of its own on a real server, then runs what the guard makes of each
// listed statement and inspects the cells that come back. Exec turns a result into rows of text or
// an error message, and the test uses it for setup, for the statements and for cleanup. All calls
// share one connection, which matters because the search path set during setup belongs to the
// session. Conn closes that connection when the test ends, also when an assertion leaves it early.
struct Conn {
  PGconn* c = nullptr;
  ~Conn() {
    if (c != nullptr) PQfinish(c);
  }
};

// The rows of a statement as text, or the server's message.
std::pair<std::vector<std::vector<std::string>>, std::string> Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  std::vector<std::vector<std::string>> rows;
  std::string problem;
  ExecStatusType st = PQresultStatus(r);
  // Queries and RETURNING report tuples, while DDL and plain writes report a finished command,
  // which has no tuples and so yields no rows.
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    problem = PQresultErrorMessage(r);
  } else {
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      // An SQL NULL becomes an empty string, so callers cannot tell it from empty text.
      for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetisnull(r, i, j) ? "" : PQgetvalue(r, i, j));
      rows.push_back(std::move(row));
    }
  }
  // The cells were copied into strings above, since the pointers from PQgetvalue die with the
  // result.
  PQclear(r);
  return {std::move(rows), std::move(problem)};
}

TEST(PostgresLiveTest, RewrittenStatementsRunAndLeakNothing) {
  KUV_REQUIRE_SERVICE(dsn, "KUV_TEST_PG_DSN");
  Conn conn{PQconnectdb(dsn.c_str())};
  ASSERT_EQ(PQstatus(conn.c), CONNECTION_OK) << PQerrorMessage(conn.c);
  // The process id keeps test runs on one machine apart when they share a server. The drop below
  // clears a schema left behind under the same id.
  std::string schema = "guard_" + std::to_string(::getpid());
  // Order matters: the search path must be set before the tables are created, so that unqualified
  // names land in the new schema, and users must exist before the view that reads it.
  for (const std::string& sql : {
           "DROP SCHEMA IF EXISTS " + schema + " CASCADE",
           "CREATE SCHEMA " + schema,
           "SET search_path TO " + schema,
           std::string("CREATE TABLE users (id int PRIMARY KEY, name text, email text, ssn text)"),
           std::string("CREATE TABLE orders (id int PRIMARY KEY, user_id int, total int, note text)"),
           std::string("CREATE TABLE secret (id int, v text)"),
           std::string("CREATE TABLE staff (id int, name text, ssn text)"),
           std::string("CREATE VIEW contacts AS SELECT name AS who, email AS contact FROM users"),
           std::string("INSERT INTO users VALUES (1, 'ann', 'LEAK-mail-1', 'LEAK-ssn-1'), (2, 'bob', 'LEAK-mail-2', "
                       "'LEAK-ssn-2')"),
           std::string("INSERT INTO orders VALUES (1, 1, 10, 'n1')"),
           std::string("INSERT INTO staff VALUES (1, 'cy', 'LEAK-ssn-3')"),
       }) {
    auto [rows, problem] = Exec(conn.c, sql);
    ASSERT_TRUE(problem.empty()) << sql << ": " << problem;
  }
  auto g = ShopGuard();
  for (const Case& c : Rewrites()) {
    auto v = g->Check(c.sql);
    ASSERT_TRUE(v) << c.sql;
    if (!v->Refusal.empty()) continue;
    // The shop's tables live in a schema of this test's own.
    std::string sql = v->Decision.SQL;
    // Seven is the length of "public.". With schema guard_42, FROM public.users becomes FROM
    // guard_42.users. Only the first match is replaced, which is enough for the one listed case
    // that names public, as its rewritten text holds it once.
    if (size_t at = sql.find("public."); at != std::string::npos) sql.replace(at, 7, schema + ".");
    auto [rows, problem] = Exec(conn.c, sql);
    EXPECT_TRUE(problem.empty()) << sql << ": " << problem;
    // Starts out true where no placeholder can be expected in a cell: the SQL has none, or it is
    // an EXPLAIN, which returns plan lines instead of column values.
    bool placeholder = sql.find("'[hidden]'") == std::string::npos || sql.starts_with("EXPLAIN");
    for (const auto& row : rows) {
      for (const std::string& cell : row) {
        // The search is for a substring, so a marked value inside JSON or a longer text is caught
        // too. The placeholder below must fill the whole cell.
        EXPECT_EQ(cell.find("LEAK"), std::string::npos) << sql;
        placeholder = placeholder || cell == "[hidden]";
      }
    }
    // No rows is accepted as well: the UPDATE and INSERT cases match id = 0, which no row has.
    EXPECT_TRUE(placeholder || rows.empty()) << sql << " returned no '[hidden]'";
  }
  auto [rows, problem] = Exec(conn.c, "DROP SCHEMA " + schema + " CASCADE");
  EXPECT_TRUE(problem.empty()) << problem;
}

}  // namespace
}  // namespace kuv::sqlguard::postgres
