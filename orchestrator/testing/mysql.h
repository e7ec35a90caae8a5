// A fresh database of its own for each test, on the MariaDB server that
// scripts/services starts, dropped when the test ends:
//
//   TEST(RoleStoreTest, Creates) {
//     KUV_TEST_DATABASE(tdb);            // skips or fails without the server
//     store::sqldb::DB& db = tdb.DB();          // or open your own from tdb.Dsn()
//     ...
//   }
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "store/sqldb/sqldb.h"
#include "testing/service.h"

namespace kuv::testing {

class TestDatabase {
 public:
  // Creates a uniquely named database (utf8mb4, utf8mb4_unicode_ci) on the
  // server that `server_dsn` points at; any database name in it is ignored.
  static base::Result<std::unique_ptr<TestDatabase>> Create(const std::string& server_dsn);

  // The same, holding the whole schema at the latest migration. The
  // migrations run once per server into a template database (named after a
  // digest of the files); each test database copies the template's tables,
  // which takes a fraction of migrating.
  static base::Result<std::unique_ptr<TestDatabase>> CreateMigrated(const std::string& server_dsn);

  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  // Closes the handle and drops the database.
  ~TestDatabase();

  const std::string& Name() const { return name_; }
  // The server's address with this database selected.
  const std::string& Dsn() const { return dsn_; }
  store::sqldb::DB& DB() { return *db_; }

 private:
  TestDatabase() = default;
  base::Result<> CopySchemaFrom(const std::string& template_name);
  std::string name_;
  std::string dsn_;
  std::string server_dsn_;
  std::unique_ptr<store::sqldb::DB> db_;
};

}  // namespace kuv::testing

// Binds `var` (a TestDatabase&) for the rest of the test body, or ends the
// test as KUV_REQUIRE_SERVICE does when no server is configured.
// The argument is a name the macros declare: it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KUV_TEST_DATABASE(var)                                                              \
  KUV_REQUIRE_SERVICE(var##_server_dsn, "KUV_TEST_MYSQL_DSN");                              \
  auto var##_made = ::kuv::testing::TestDatabase::Create(var##_server_dsn);                 \
  ASSERT_TRUE(var##_made.has_value()) << "test database: " << var##_made.error().Message(); \
  ::kuv::testing::TestDatabase& var = **var##_made

// As KUV_TEST_DATABASE, with the schema migrated to the latest version.
#define KUV_MIGRATED_DATABASE(var)                                                          \
  KUV_REQUIRE_SERVICE(var##_server_dsn, "KUV_TEST_MYSQL_DSN");                              \
  auto var##_made = ::kuv::testing::TestDatabase::CreateMigrated(var##_server_dsn);         \
  ASSERT_TRUE(var##_made.has_value()) << "test database: " << var##_made.error().Message(); \
  ::kuv::testing::TestDatabase& var = **var##_made
// NOLINTEND(bugprone-macro-parentheses)
