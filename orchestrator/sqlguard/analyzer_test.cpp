/*
 * Tests the analyzer registry: exact key matching, and lookups running while entries are replaced.
 * The registry outlives a single test, so each test registers under a key of its own.
 */
#include "sqlguard/analyzer.h"

#include <thread>

#include <gtest/gtest.h>

#include "sqlguard/scripted_analyzer_test.h"

namespace kuv::sqlguard {
namespace {

TEST(RegistryTest, KeysAreExact) {
  Register("registry-test", std::make_shared<ScriptedAnalyzer>());
  EXPECT_TRUE(Supports("registry-test"));
  EXPECT_FALSE(Supports("Registry-Test"));
  EXPECT_EQ(AnalyzerFor("nothing-here"), nullptr);
  EXPECT_EQ(CountStatements("registry-test", "SELECT 1; SELECT 2"), 2u);
  EXPECT_EQ(CountStatements("nothing-here", "SELECT 1; SELECT 2"), std::nullopt);
}

TEST(RegistryTest, ReadersAndAWriterAtOnce) {
  Register("registry-race", std::make_shared<ScriptedAnalyzer>());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < 2000; ++n) EXPECT_TRUE(Supports("registry-race"));
    });
  }
  // Each call replaces the entry under the exclusive lock, so none of the 8000 concurrent lookups
  // may find the key missing.
  for (int n = 0; n < 200; ++n) Register("registry-race", std::make_shared<ScriptedAnalyzer>());
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace kuv::sqlguard
