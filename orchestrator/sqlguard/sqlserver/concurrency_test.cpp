// One guard serves checks from many threads at once.
#include <gtest/gtest.h>

#include <thread>

#include "sqlguard/catalog.h"
#include "sqlguard/guard.h"
#include "sqlguard/sqlserver/analyzer.h"

namespace kuv::sqlguard::sqlserver {
namespace {

TEST(SQLServerAnalyzerThreads, OneGuardManyChecks) {
  Register();
  auto c = NewCatalog(std::string(kSQLServer), "Sales", {{.Name = "t", .Namespace = "dbo", .Columns = {"a", "h"}}});
  auto g = Guard::New(std::string(kSQLServer), c, Policy{.Fields = "t.h"});
  ASSERT_TRUE(g.has_value());
  // The star case makes the threads share the catalog's column list as well: a and h are written
  // out, and h is masked.
  const std::pair<std::string, std::string> texts[] = {
      {"SELECT h, a FROM t", "SELECT '[hidden]' AS [h], a FROM t"},
      {"SELECT * FROM t", "SELECT [t].[a] AS [a], '[hidden]' AS [h] FROM t"},
      {"SELECT a FROM t", "SELECT a FROM t"},
  };
  // Threads count mismatches here, and the one assertion runs after all have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        // The offset by i makes neighbouring threads run different texts at the same step: at n =
        // 0, thread 0 takes text 0 and thread 1 takes text 1.
        const auto& [text, want] = texts[(i + n) % 3];
        auto v = (*g)->Check(text);
        if (!v || v->Decision.SQL != want) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kuv::sqlguard::sqlserver
