/*
 * Checks that copying the template gives a full schema. One copy is held against the newest
 * compiled migration and fixed numbers, then against a second copy by its counts of tables and
 * foreign keys.
 */
#include "testing/mysql.h"

#include <gtest/gtest.h>

#include "migrations/migrations.h"

namespace kuv::testing {
namespace {

int64_t Count(store::sqldb::DB& db, const std::string& sql, const std::string& schema) {
  // No count can be -1, so a failed query does not look like an empty schema.
  int64_t n = -1;
  EXPECT_TRUE(db.QueryRow(base::Context::Background(), sql, schema).Scan(n));
  return n;
}

// A copied schema must behave like a migrated one: same version, same
// tables, and the foreign keys that make deletes cascade.
TEST(MigratedDatabase, CopiesTablesKeysAndVersion) {
  KUV_MIGRATED_DATABASE(first);
  // By now the template is marked ready, so this one is copied without migrating.
  KUV_MIGRATED_DATABASE(second);
  store::sqldb::DB& db = first.DB();
  int64_t version = 0;
  ASSERT_TRUE(
      db.QueryRow(base::Context::Background(), "SELECT MAX(version_id) FROM kuv_db_version WHERE is_applied = 1")
          .Scan(version));
  // Relies on the newest migration being last in the list.
  auto latest = migrations::Parse(migrations::CompiledFiles().back());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(version, latest->version);
  const std::string tables = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ?";
  const std::string keys =
      "SELECT COUNT(*) FROM information_schema.referential_constraints WHERE constraint_schema = ?";
  // Exact, so a migration that adds or drops a table must change it too.
  EXPECT_EQ(Count(db, tables, first.Name()), 75);
  EXPECT_EQ(Count(db, tables, first.Name()), Count(db, tables, second.Name()));
  EXPECT_GT(Count(db, keys, first.Name()), 50);
  EXPECT_EQ(Count(db, keys, first.Name()), Count(db, keys, second.Name()));
}

}  // namespace
}  // namespace kuv::testing
