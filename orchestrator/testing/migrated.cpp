#include "testing/migrated.h"

#include <utility>

#include "testing/service.h"

namespace kuv::testing {

void MigratedStoreTest::SetUp() {
  KUV_REQUIRE_SERVICE(server, "KUV_TEST_MYSQL_DSN");
  auto made = TestDatabase::CreateMigrated(server);
  ASSERT_TRUE(made.has_value()) << "test database: " << made.error().Message();
  tdb = std::move(*made);
  auto opened = store::sqlstore::Open(ctx, tdb->Dsn());
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  st = std::move(*opened);
}

void MigratedStoreTest::TearDown() {
  // Closing the test's pool lets its connections go; nothing follows it.
  if (st) static_cast<void>(st->Close());
  st.reset();
  tdb.reset();
}

}  // namespace kuv::testing
