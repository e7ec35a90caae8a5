// The cost of guarding a statement against the cost of running the
// cheapest one: Check of a typical ten-line SELECT with two joins and a
// hidden field, and one loopback SELECT 1 round trip through libmariadb,
// measured in the same run. The target is a Check of at most a tenth of the
// round trip. The round trip needs a server: set KUV_TEST_MYSQL_DSN (as
// scripts/services does).
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <benchmark/benchmark.h>

#include "sqlguard/guard.h"
#include "sqlguard/mysql/analyzer.h"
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

std::shared_ptr<const sqlguard::Guard> ShopGuard() {
  sqlguard::mysql::Register();
  auto catalog =
      sqlguard::NewCatalog("mysql", "shop",
                           {{.Name = "users", .Columns = {"id", "name", "email", "ssn", "created_at"}},
                            {.Name = "orders", .Columns = {"id", "user_id", "total", "status", "created_at"}},
                            {.Name = "payments", .Columns = {"id", "order_id", "amount", "card_last4"}},
                            {.Name = "audit_log", .Columns = {"id", "entry"}}});
  auto g = sqlguard::Guard::New("mysql", catalog,
                                sqlguard::Policy{.Tables = "audit_*", .Fields = "*.ssn\npayments.card_last4"});
  return g ? *g : nullptr;
}

void BM_Check(benchmark::State& state) {
  auto guard = ShopGuard();
  for (auto _ : state) {
    auto v = guard->Check(kStatement);
    if (!v || !v->Refusal.empty()) {
      state.SkipWithError("the statement was not allowed");
      return;
    }
    benchmark::DoNotOptimize(v->Decision.SQL.data());
  }
}
BENCHMARK(BM_Check);

void BM_SelectOneRoundTrip(benchmark::State& state) {
  const char* dsn_text = std::getenv("KUV_TEST_MYSQL_DSN");
  if (dsn_text == nullptr) {
    state.SkipWithError("KUV_TEST_MYSQL_DSN is not set");
    return;
  }
  auto dsn = sqldb::ParseDsn(dsn_text);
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

// Keeps each benchmark's time per iteration for the closing ratio.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred) nanos[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanos;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  auto check = recorder.nanos.find("BM_Check");
  auto trip = recorder.nanos.find("BM_SelectOneRoundTrip");
  if (check != recorder.nanos.end() && trip != recorder.nanos.end() && trip->second > 0) {
    std::printf("Check takes %.1f%% of a SELECT 1 round trip (target: at most 10%%)\n",
                100.0 * check->second / trip->second);
  }
  benchmark::Shutdown();
  return 0;
}
