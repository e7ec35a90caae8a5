#include "testing/mysql.h"

#include <unistd.h>

#include <atomic>
#include <random>

namespace kuv::testing {

using base::Errorf;
using base::Fail;

base::Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(const std::string& server_dsn) {
  auto dsn = sqldb::ParseDsn(server_dsn);
  if (!dsn) return Fail(dsn.error());
  dsn->database.clear();

  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::unique_ptr<TestDatabase> t(new TestDatabase());
  t->name_ = fmt::format("kuv_test_{}_{}_{:08x}", ::getpid(), counter.fetch_add(1), rd());
  t->server_dsn_ = dsn->String();

  auto admin = sqldb::DB::Open(*dsn, sqldb::Options{.max_open = 1, .max_idle = 1});
  if (!admin) return Fail(admin.error());
  auto made = (*admin)->Exec(base::Context::Background(),
                             "CREATE DATABASE `" + t->name_ +
                                 "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  if (!made) return Fail(Errorf("create database {}: {}", t->name_, made.error()));

  dsn->database = t->name_;
  t->dsn_ = dsn->String();
  auto db = sqldb::DB::Open(*dsn);
  if (!db) return Fail(db.error());
  t->db_ = std::move(*db);
  return t;
}

TestDatabase::~TestDatabase() {
  if (db_) (void)db_->Close();
  db_.reset();
  auto admin = sqldb::DB::Open(server_dsn_, sqldb::Options{.max_open = 1, .max_idle = 1});
  if (admin) (void)(*admin)->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + name_ + "`");
}

}  // namespace kuv::testing
