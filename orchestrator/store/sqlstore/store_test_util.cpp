/*
 * Gives a store test its own migrated MySQL database and an open pool on it, with helpers that run
 * SQL through that pool and turn errors into test failures. SetUp fills tdb and then db, which
 * Exec and Count need; TearDown releases them in reverse.
 */
#include "store/sqlstore/store_test_util.h"

#include <cstdlib>

#include "store/sqlstore/sqlstore.h"
#include "testing/service.h"

namespace kuv::store::sqlstore::testutil {

void StoreTest::SetUp() {
  KUV_REQUIRE_SERVICE(server, "KUV_TEST_MYSQL_DSN");
  auto made = kuv::testing::TestDatabase::CreateMigrated(server);
  ASSERT_TRUE(made.has_value()) << "test database: " << made.error().Message();
  tdb = std::move(*made);

  auto dsn = Connection(tdb->Dsn());
  ASSERT_TRUE(dsn.has_value()) << dsn.error().Message();
  auto opened = store::sqldb::DB::Open(*dsn);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  db = std::move(*opened);
}

// GoogleTest runs this even after SetUp skipped or failed, so db may still be null.
void StoreTest::TearDown() {
  // Closing the test's pool lets its connections go; nothing follows it.
  if (db) static_cast<void>(db->Close());
  db.reset();
  tdb.reset();
}

void StoreTest::Exec(const std::string& sql, const store::sqldb::Args& args) {
  auto r = db->ExecArgs(ctx, store::sqldb::Statement(sql), args);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
}

int64_t StoreTest::Count(const std::string& sql, const store::sqldb::Args& args) {
  // A failed query leaves this at -1, which no row count equals, because EXPECT lets the caller go
  // on.
  int64_t n = -1;
  auto r = db->QueryRowArgs(ctx, store::sqldb::Statement(sql), args).Scan(n);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  return n;
}

}  // namespace kuv::store::sqlstore::testutil
