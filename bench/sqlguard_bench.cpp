// The cost of guarding a statement against the cost of running the
// cheapest one, per dialect: Check of a typical ten-line SELECT with two
// joins and a hidden field, and one SELECT 1 round trip through the
// dialect's client library (loopback libmariadb and libpq, and an open
// SQLite file in the process; no SQL Server or Oracle server runs here, so
// their Checks are held against the MariaDB round trip), measured in the
// same run. The target is a
// Check of at most a tenth of the round trip. The server round trips need
// servers: set KUV_TEST_MYSQL_DSN and KUV_TEST_PG_DSN (as scripts/services
// does).
//
// Measure with the bench and the database on ONE core: a loopback round trip
// between two processes on different cores pays for waking the other core
// and swings with where the scheduler puts the threads, so only the
// one-core figure compares with a Check. Build with the release preset,
// start the services, then (CORE being a core no build uses):
//   MPID=$(pgrep -f "mariadbd.*$d" | head -1); taskset -apc $CORE $MPID
//   taskset -c $CORE ./build/release/bench/sqlguard_bench --benchmark_repetitions=10
// The figures of a shared machine vary from run to run, so the ratios at
// the end are of the medians of the repetitions.
#include <libpq-fe.h>
#include <mysql.h>
#include <pg_query.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "sqlguard/guard.h"
#include "sqlguard/mysql/analyzer.h"
#include "sqlguard/mysql/fidelity.h"
#include "sqlguard/mysql/lexer.h"
#include "sqlguard/mysql/parser.h"
#include "sqlguard/mysql/restore.h"
#include "sqlguard/oracle/analyzer.h"
#include "sqlguard/oracle/tree.h"
#include "sqlguard/postgres/analyzer.h"
#include "sqlguard/sqlite/analyzer.h"
#include "sqlguard/sqlserver/analyzer.h"
#include "sqlguard/sqlserver/reader.h"
#include "store/sqldb/dsn.h"

namespace {

using namespace kuv;

constexpr const char* kStatement =
    "SELECT u.id,\n"
    "       u.name,\n"
    "       u.ssn,\n"
    "       o.id AS order_id,\n"
    "       o.total,\n"
    "       p.amount\n"
    "FROM users u\n"
    "JOIN orders o ON o.user_id = u.id\n"
    "JOIN payments p ON p.order_id = o.id\n"
    "WHERE o.total > 100 AND u.name LIKE 'A%' ORDER BY o.total DESC LIMIT 50";

// The same statement without the hidden field: it is allowed as it is, with
// no rewrite to build or check.
std::string Unchanged() {
  std::string text = kStatement;
  text.replace(text.find("u.ssn"), 5, "u.email");
  return text;
}

std::shared_ptr<const sqlguard::Guard> ShopGuard(const char* dialect) {
  sqlguard::mysql::Register();
  sqlguard::postgres::Register();
  sqlguard::sqlite::Register();
  sqlguard::sqlserver::Register();
  sqlguard::oracle::Register();
  auto catalog =
      sqlguard::NewCatalog(dialect, "shop",
                           {{.Name = "users", .Columns = {"id", "name", "email", "ssn", "created_at"}},
                            {.Name = "orders", .Columns = {"id", "user_id", "total", "status", "created_at"}},
                            {.Name = "payments", .Columns = {"id", "order_id", "amount", "card_last4"}},
                            {.Name = "audit_log", .Columns = {"id", "entry"}}});
  auto g = sqlguard::Guard::New(dialect, catalog,
                                sqlguard::Policy{.Tables = "audit_*", .Fields = "*.ssn\npayments.card_last4"});
  return g ? *g : nullptr;
}

void Check(benchmark::State& state, const char* dialect, const std::string& statement = kStatement) {
  auto guard = ShopGuard(dialect);
  if (guard == nullptr) {
    state.SkipWithError("no guard");
    return;
  }
  for (auto _ : state) {
    auto v = guard->Check(statement);
    if (!v || !v->Refusal.empty()) {
      state.SkipWithError("the statement was not allowed");
      return;
    }
    benchmark::DoNotOptimize(v->Decision.SQL.data());
  }
}
void BM_Check(benchmark::State& state) { Check(state, "mysql"); }
BENCHMARK(BM_Check);
void BM_CheckUnchanged(benchmark::State& state) { Check(state, "mysql", Unchanged()); }
BENCHMARK(BM_CheckUnchanged);
// The steps of a MySQL Check on their own, each done the way Check does it:
// reading the text into tokens (into the thread's reused token buffer),
// into a tree, writing the tree back out with what was written noted, and
// checking that what was written reads back as the tree (a rewritten
// statement only). The analysis is what the nothing-hidden Check spends
// beyond the parse.
void BM_MySQLLex(benchmark::State& state) {
  const std::string_view text = kStatement;
  for (auto _ : state) {
    sqlguard::mysql::TokenBuffer tokens;
    benchmark::DoNotOptimize(sqlguard::mysql::LexInto(text, *tokens));
    benchmark::DoNotOptimize(tokens->list.data());
  }
}
BENCHMARK(BM_MySQLLex);
void BM_MySQLParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sqlguard::mysql::Parse(kStatement));
}
BENCHMARK(BM_MySQLParse);
void BM_MySQLRestore(benchmark::State& state) {
  std::optional<sqlguard::mysql::Tree> stmts = sqlguard::mysql::Parse(kStatement);
  for (auto _ : state) {
    sqlguard::mysql::Writing writing;
    benchmark::DoNotOptimize(sqlguard::mysql::Restore(*stmts->front(), &writing));
    benchmark::DoNotOptimize(writing.Values.data());
  }
}
BENCHMARK(BM_MySQLRestore);
void BM_MySQLFidelity(benchmark::State& state) {
  std::optional<sqlguard::mysql::Tree> stmts = sqlguard::mysql::Parse(kStatement);
  sqlguard::mysql::Writing writing;
  base::Result<std::string> text = sqlguard::mysql::Restore(*stmts->front(), &writing);
  for (auto _ : state) benchmark::DoNotOptimize(sqlguard::mysql::Faithful(*text, writing, kStatement));
}
BENCHMARK(BM_MySQLFidelity);

// The same statement in T-SQL: TOP instead of LIMIT.
std::string TSQL() {
  std::string text = kStatement;
  text.replace(text.find(" LIMIT 50"), 9, "");
  text.replace(text.find("SELECT "), 7, "SELECT TOP 50 ");
  return text;
}
void BM_CheckSQLServer(benchmark::State& state) { Check(state, "sqlserver", TSQL()); }
BENCHMARK(BM_CheckSQLServer);
// What no SQL Server Check can cost less than: one reading of the statement
// into tokens and a tree (a rewritten statement takes two).
void BM_SQLServerRead(benchmark::State& state) {
  const std::string text = TSQL();
  for (auto _ : state) benchmark::DoNotOptimize(sqlguard::sqlserver::Read(text).Statements);
}
BENCHMARK(BM_SQLServerRead);

// The same statement in Oracle form: FETCH FIRST instead of LIMIT.
std::string OracleForm() {
  std::string text = kStatement;
  text.replace(text.find(" LIMIT 50"), 9, " FETCH FIRST 50 ROWS ONLY");
  return text;
}
void BM_CheckOracle(benchmark::State& state) { Check(state, "oracle", OracleForm()); }
BENCHMARK(BM_CheckOracle);
// What no Oracle Check can cost less than: one reading of the statement
// into tokens and a tree (a rewritten statement takes two).
void BM_OracleRead(benchmark::State& state) {
  const std::string text = OracleForm();
  for (auto _ : state) {
    sqlguard::oracle::Tree tree{text};
    benchmark::DoNotOptimize(sqlguard::oracle::Parse(tree));
    benchmark::DoNotOptimize(tree.Root());
  }
}
BENCHMARK(BM_OracleRead);

void BM_CheckPostgres(benchmark::State& state) { Check(state, "postgres"); }
BENCHMARK(BM_CheckPostgres);
// What no PostgreSQL Check can cost less than: one parse of the statement
// by libpg_query into the protocol buffer it hands over (a rewritten
// statement takes two, and a deparse).
void BM_PostgresLibraryParse(benchmark::State& state) {
  for (auto _ : state) {
    PgQueryProtobufParseResult r = pg_query_parse_protobuf(kStatement);
    benchmark::DoNotOptimize(r.parse_tree.len);
    pg_query_free_protobuf_parse_result(r);
  }
}
BENCHMARK(BM_PostgresLibraryParse);
void BM_CheckSQLite(benchmark::State& state) { Check(state, "sqlite"); }
BENCHMARK(BM_CheckSQLite);

void BM_SelectOneRoundTrip(benchmark::State& state) {
  const char* dsn_text = std::getenv("KUV_TEST_MYSQL_DSN");
  if (dsn_text == nullptr) {
    state.SkipWithError("KUV_TEST_MYSQL_DSN is not set");
    return;
  }
  auto dsn = store::sqldb::ParseDsn(dsn_text);
  if (!dsn) {
    state.SkipWithError("KUV_TEST_MYSQL_DSN cannot be read");
    return;
  }
  MYSQL* m = mysql_init(nullptr);
  if (mysql_real_connect(m, dsn->host.c_str(), dsn->user.c_str(), dsn->password.c_str(), nullptr, dsn->port, nullptr,
                         0) == nullptr) {
    state.SkipWithError(mysql_error(m));
    mysql_close(m);
    return;
  }
  for (auto _ : state) {
    if (mysql_real_query(m, "SELECT 1", 8) != 0) {
      state.SkipWithError(mysql_error(m));
      break;
    }
    MYSQL_RES* res = mysql_store_result(m);
    benchmark::DoNotOptimize(mysql_fetch_row(res));
    mysql_free_result(res);
  }
  mysql_close(m);
}
BENCHMARK(BM_SelectOneRoundTrip);

void BM_SelectOneRoundTripPostgres(benchmark::State& state) {
  const char* dsn = std::getenv("KUV_TEST_PG_DSN");
  if (dsn == nullptr) {
    state.SkipWithError("KUV_TEST_PG_DSN is not set");
    return;
  }
  PGconn* conn = PQconnectdb(dsn);
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  for (auto _ : state) {
    PGresult* res = PQexec(conn, "SELECT 1");
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      state.SkipWithError(PQerrorMessage(conn));
      PQclear(res);
      break;
    }
    benchmark::DoNotOptimize(PQgetvalue(res, 0, 0));
    PQclear(res);
  }
  PQfinish(conn);
}
BENCHMARK(BM_SelectOneRoundTripPostgres);

// SQLite runs in the process: its round trip is preparing and stepping the
// statement on an open database file.
void BM_SelectOneRoundTripSQLite(benchmark::State& state) {
  char folder[] = "/tmp/kuv-sqlguard-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string path = std::string(folder) + "/shop.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
  } else {
    for (auto _ : state) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, "SELECT 1", -1, &stmt, nullptr);
      benchmark::DoNotOptimize(sqlite3_step(stmt));
      sqlite3_finalize(stmt);
    }
  }
  sqlite3_close(db);
  std::remove(path.c_str());
  rmdir(folder);
}
BENCHMARK(BM_SelectOneRoundTripSQLite);

// What SQLite itself pays to read the guarded statement: preparing the same
// ten lines against the shop's tables (its parser, name resolution and
// program), a floor no reader of that text can be far below.
void BM_SQLitePrepareTheStatement(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  const char* schema =
      "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, email TEXT, ssn TEXT, created_at TEXT);"
      "CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER, total REAL, status TEXT, created_at TEXT);"
      "CREATE TABLE payments (id INTEGER PRIMARY KEY, order_id INTEGER, amount REAL, card_last4 TEXT);";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
  } else {
    for (auto _ : state) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, kStatement, -1, &stmt, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(db));
        break;
      }
      benchmark::DoNotOptimize(stmt);
      sqlite3_finalize(stmt);
    }
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SQLitePrepareTheStatement);

// Keeps each benchmark's time per iteration, every repetition of it, for
// the closing ratios.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        nanos[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of a benchmark's repetitions; 0 when it did not run.
  double Median(const std::string& name) {
    auto it = nanos.find(name);
    if (it == nanos.end() || it->second.empty()) return 0;
    std::vector<double>& v = it->second;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> nanos;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  // Each figure against its floor, and the most it may take of it: a tenth
  // of a server's round trip; twice SQLite's own in-process SELECT 1. A
  // target of 0 marks a floor shown for where the time goes.
  struct Pair {
    const char* label;
    const char* measured;
    const char* floor;
    const char* floor_words;
    double target_percent;
  };
  const Pair pairs[] = {
      {"MySQL", "BM_Check", "BM_SelectOneRoundTrip", "a SELECT 1 round trip", 10},
      {"MySQL, nothing hidden", "BM_CheckUnchanged", "BM_SelectOneRoundTrip", "a SELECT 1 round trip", 10},
      {"PostgreSQL", "BM_CheckPostgres", "BM_SelectOneRoundTripPostgres", "a SELECT 1 round trip", 10},
      {"PostgreSQL, libpg_query's parse alone", "BM_PostgresLibraryParse", "BM_SelectOneRoundTripPostgres",
       "a SELECT 1 round trip", 10},
      {"SQLite", "BM_CheckSQLite", "BM_SelectOneRoundTripSQLite", "an in-process SELECT 1", 200},
      {"SQLite", "BM_CheckSQLite", "BM_SQLitePrepareTheStatement", "SQLite's own prepare of the same statement", 0},
      {"SQL Server", "BM_CheckSQLServer", "BM_SelectOneRoundTrip", "a MariaDB SELECT 1 round trip", 10},
      {"SQL Server, one reading alone", "BM_SQLServerRead", "BM_SelectOneRoundTrip", "a MariaDB SELECT 1 round trip",
       10},
      {"Oracle", "BM_CheckOracle", "BM_SelectOneRoundTrip", "a MariaDB SELECT 1 round trip", 10},
      {"Oracle, one reading alone", "BM_OracleRead", "BM_SelectOneRoundTrip", "a MariaDB SELECT 1 round trip", 10}};
  for (const Pair& p : pairs) {
    double measured = recorder.Median(p.measured);
    double floor = recorder.Median(p.floor);
    if (measured <= 0 || floor <= 0) continue;
    std::string target = p.target_percent > 0 ? fmt::format("target: at most {:.0f}%", p.target_percent) : "no target";
    std::printf("%s: %.1f%% of %s (medians %.0f ns and %.0f ns of %zu runs; %s)\n", p.label, 100.0 * measured / floor,
                p.floor_words, measured, floor, recorder.nanos[p.measured].size(), target.c_str());
  }
  benchmark::Shutdown();
  return 0;
}
