// What every store test stands on: a fresh database of its own holding the
// latest schema, opened the way the server opens it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "store/sqldb/sqldb.h"
#include "testing/mysql.h"

namespace kuv::sqlstore::testutil {

#define ASSERT_OK(expr)                                                                   \
  do {                                                                                    \
    const auto& ok_result_ = (expr);                                                      \
    ASSERT_TRUE(ok_result_.has_value()) << #expr << ": " << ok_result_.error().Message(); \
  } while (0)

#define EXPECT_OK(expr)                                                                   \
  do {                                                                                    \
    const auto& ok_result_ = (expr);                                                      \
    EXPECT_TRUE(ok_result_.has_value()) << #expr << ": " << ok_result_.error().Message(); \
  } while (0)

// The result failed with an error that is `sentinel` by identity.
#define EXPECT_FAILS_WITH(expr, sentinel)                                                                            \
  do {                                                                                                               \
    const auto& fail_result_ = (expr);                                                                               \
    ASSERT_FALSE(fail_result_.has_value()) << #expr << " succeeded";                                                 \
    EXPECT_TRUE(::kuv::base::Is(fail_result_.error(), sentinel)) << #expr << ": " << fail_result_.error().Message(); \
  } while (0)


class StoreTest : public ::testing::Test {
 protected:
  // Skips (or fails under CI) without the test server; derived fixtures
  // return when HasFatalFailure() or IsSkipped() after calling it.
  void SetUp() override;
  void TearDown() override;

  // Runs one statement that must succeed.
  void Exec(const std::string& sql, const sqldb::Args& args = {});
  int64_t Count(const std::string& sql, const sqldb::Args& args = {});

  base::Context ctx = base::Context::Background();
  std::unique_ptr<kuv::testing::TestDatabase> tdb;
  std::unique_ptr<sqldb::DB> db;  // opened as the server opens it
};

}  // namespace kuv::sqlstore::testutil
