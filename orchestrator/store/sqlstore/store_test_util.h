// What every store test stands on: a fresh database of its own holding the
// latest schema, opened the way the server opens it.
#pragma once

#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "store/sqldb/sqldb.h"
#include "testing/mysql.h"
#include "testing/result.h"

namespace kuv::store::sqlstore::testutil {

// Runs `fn(i)` on `n` threads released together, so each runs its statement
// on a connection of its own at the same moment.
template <typename Fn>
void Race(int n, Fn fn) {
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

class StoreTest : public ::testing::Test {
 protected:
  // Skips (or fails under CI) without the test server; derived fixtures
  // return when HasFatalFailure() or IsSkipped() after calling it.
  void SetUp() override;
  void TearDown() override;

  // Runs one statement that must succeed.
  void Exec(const std::string& sql, const store::sqldb::Args& args = {});
  int64_t Count(const std::string& sql, const store::sqldb::Args& args = {});

  base::Context ctx = base::Context::Background();
  std::unique_ptr<kuv::testing::TestDatabase> tdb;
  std::unique_ptr<store::sqldb::DB> db;  // opened as the server opens it
};

}  // namespace kuv::store::sqlstore::testutil
