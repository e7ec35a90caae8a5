// The fixture of the tests that stand on the whole store: a database of the
// test's own on the test MariaDB server, at the latest schema, and the store
// opened on it as the server opens it. A fixture deriving from it calls
// MigratedStoreTest::SetUp first and returns when SetUpEnded().
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "base/context.h"
#include "store/sqlstore/sqlstore.h"
#include "testing/mysql.h"

namespace kuv::testing {

class MigratedStoreTest : public ::testing::Test {
 protected:
  // Skips without the test server (fails under CI).
  void SetUp() override;
  // Closes the store, then drops the database.
  void TearDown() override;
  bool SetUpEnded() const { return IsSkipped() || HasFatalFailure(); }

  base::Context ctx = base::Context::Background();
  std::unique_ptr<TestDatabase> tdb;
  std::unique_ptr<store::sqlstore::SQLStore> st;
};

}  // namespace kuv::testing
