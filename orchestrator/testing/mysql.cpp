/*
 * Makes and drops the databases that tests run on, either empty or with the whole schema. For the
 * schema, a template database is migrated under a server lock and gets a marker table as its last
 * step; a template without the marker is built anew. Each test database then copies the template's
 * tables and rows through one connection. The test database goes with its object, while the
 * finished template stays on the server for later runs.
 */
#include "testing/mysql.h"

#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <atomic>
#include <random>
#include <sstream>

#include "base/text.h"
#include "migrations/migrations.h"

namespace kuv::testing {

using base::Errorf;
using base::Fail;

base::Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(const std::string& server_dsn) {
  auto dsn = store::sqldb::ParseDsn(server_dsn);
  if (!dsn) return Fail(dsn.error());
  // The admin connection selects no database, so one named in the DSN need not exist.
  dsn->database.clear();

  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // Made before anything exists on the server: a later failure destroys it, and the destructor
  // drops what was created by then.
  std::unique_ptr<TestDatabase> t(new TestDatabase());
  // Process id and counter keep tests running at the same time apart. The random part, eight hex
  // digits, also keeps clear of databases left by an earlier process with the same id.
  t->name_ = fmt::format("kuv_test_{}_{}_{:08x}", ::getpid(), counter.fetch_add(1), rd());
  t->server_dsn_ = dsn->String();

  auto admin = store::sqldb::DB::Open(*dsn, store::sqldb::Options{.max_open = 1, .max_idle = 1});
  if (!admin) return Fail(admin.error());
  auto made = (*admin)->Exec(base::Context::Background(),
                             "CREATE DATABASE `" + t->name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  if (!made) return Fail(Errorf("create database {}: {}", t->name_, made.error()));

  dsn->database = t->name_;
  t->dsn_ = dsn->String();
  auto db = store::sqldb::DB::Open(*dsn);
  if (!db) return Fail(db.error());
  t->db_ = std::move(*db);
  return t;
}

namespace {

// A name that changes whenever any migration file does.
std::string TemplateName() {
  std::string all;
  for (const auto& f : migrations::CompiledFiles()) {
    // The zero bytes keep the boundaries in the digest: without them "ab" then "c" would hash like
    // "a" then "bc".
    all += f.name;
    all += '\0';
    all += f.text;
    all += '\0';
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(all.data(), all.size(), digest, &len, EVP_sha256(), nullptr);
  // Eight bytes give 16 hex digits, so the name has 29 characters, below the server's limit of 64.
  return "kuv_template_" + base::HexEncode(std::string_view(reinterpret_cast<char*>(digest), 8));
}

// Its presence means that the migrations ran to their end. Test databases do not get a copy of it.
constexpr std::string_view kReadyMark = "kuv_template_ready";

// Migrates the template once per server; concurrent test processes wait on
// a server lock for the first one to finish.
base::Result<> EnsureTemplate(const store::sqldb::Dsn& server, const std::string& name) {
  auto ctx = base::Context::Background();
  auto admin = store::sqldb::DB::Open(server, store::sqldb::Options{.max_open = 1, .max_idle = 1});
  if (!admin) return Fail(admin.error());
  // GET_LOCK belongs to one connection, so the lock is taken, held and released on this one.
  auto conn = (*admin)->Raw(ctx);
  if (!conn) return Fail(conn.error());
  // Ten minutes, in waits shorter than the connection's read timeout.
  int64_t got = 0;
  for (int round = 0; round < 10 && got != 1; ++round) {
    // GET_LOCK gives 1 once the lock is held and 0 after 60 seconds without it. A failed query
    // ends the waiting early.
    if (auto r = conn->QueryRow(ctx, "SELECT GET_LOCK(?, 60)", name).Scan(got); !r) break;
  }
  if (got != 1) return Fail(Errorf("lock the template database {}", name));
  base::Result<> result;
  int64_t ready = 0;
  // Asked under the lock, so a process that waited finds the first one's marker and skips the
  // migration.
  auto probe =
      conn->QueryRow(ctx, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ?",
                     name, std::string(kReadyMark))
          .Scan(ready);
  if (!probe) {
    result = Fail(probe.error());
  } else if (ready == 0) {
    // A lambda, so that a failing step can return early and the lock is still released below.
    result = [&]() -> base::Result<> {
      // A database without the marker is what a broken-off run left.
      if (auto r = conn->ExecText(ctx, "DROP DATABASE IF EXISTS `" + name + "`"); !r) return Fail(r.error());
      if (auto r =
              conn->ExecText(ctx, "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
          !r) {
        return Fail(r.error());
      }
      store::sqldb::Dsn tpl = server;
      tpl.database = name;
      // The migrations get a pool of their own with the template selected; `conn` keeps the lock
      // meanwhile.
      auto db = store::sqldb::DB::Open(tpl);
      if (!db) return Fail(db.error());
      std::ostringstream progress;
      if (auto r = migrations::Run(ctx, **db, "up", progress); !r)
        return Fail(Errorf("migrate the template: {}", r.error()));
      // The template is migrated; closing only lets its pool go.
      static_cast<void>((*db)->Close());
      // Must come last: a marker set earlier would pass a half-migrated template as ready.
      auto mark = conn->ExecText(ctx, "CREATE TABLE `" + name + "`.`" + std::string(kReadyMark) + "` (id INT)");
      if (!mark) return Fail(mark.error());
      return {};
    }();
  }
  // A named lock also ends with its connection, which ends here.
  static_cast<void>(conn->Exec(ctx, "SELECT RELEASE_LOCK(?)", name));
  return result;
}

}  // namespace

base::Result<std::unique_ptr<TestDatabase>> TestDatabase::CreateMigrated(const std::string& server_dsn) {
  auto server = store::sqldb::ParseDsn(server_dsn);
  if (!server) return Fail(server.error());
  server->database.clear();
  std::string tpl = TemplateName();
  if (auto r = EnsureTemplate(*server, tpl); !r) return Fail(r.error());
  auto t = Create(server_dsn);
  if (!t) return Fail(t.error());
  // On failure `t` goes out of scope, which drops the partly filled database.
  if (auto r = (*t)->CopySchemaFrom(tpl); !r) return Fail(Errorf("copy the template: {}", r.error()));
  return t;
}

base::Result<> TestDatabase::CopySchemaFrom(const std::string& template_name) {
  auto ctx = base::Context::Background();
  // FOREIGN_KEY_CHECKS holds for one session, so all the copying stays on this connection.
  auto conn = db_->Raw(ctx);
  if (!conn) return Fail(conn.error());
  auto tables = conn->Query(ctx,
                            "SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND "
                            "table_type = 'BASE TABLE' AND table_name <> ?",
                            template_name, std::string(kReadyMark));
  if (!tables) return Fail(tables.error());
  // The tables come in no set order, so one may be created or filled before the table its foreign
  // keys refer to.
  if (auto r = conn->ExecText(ctx, "SET FOREIGN_KEY_CHECKS = 0"); !r) return Fail(r.error());
  for (const store::sqldb::Row& row : *tables) {
    std::string table;
    if (auto r = row.Scan(table); !r) return Fail(r.error());
    std::string ignored, create;
    // The statement is the second column. It names the table without a database, so it creates it
    // in the one selected here, and it includes the foreign keys, which CREATE TABLE ... LIKE
    // would leave out.
    auto shown =
        conn->QueryRow(ctx, fmt::format("SHOW CREATE TABLE `{}`.`{}`", template_name, table)).Scan(ignored, create);
    if (!shown) return Fail(shown.error());
    if (auto r = conn->ExecText(ctx, create); !r) return Fail(Errorf("create {}: {}", table, r.error()));
    // Rows are needed too: the applied migration versions are among them.
    auto copied =
        conn->ExecText(ctx, fmt::format("INSERT INTO `{}` SELECT * FROM `{}`.`{}`", table, template_name, table));
    if (!copied) return Fail(Errorf("copy {}: {}", table, copied.error()));
  }
  // The pool may hand this connection out again, and tests count on the keys being enforced.
  if (auto r = conn->ExecText(ctx, "SET FOREIGN_KEY_CHECKS = 1"); !r) return Fail(r.error());
  return {};
}

// Also runs for a half-made object: db_ may be null, and IF EXISTS covers a database that was not
// created.
TestDatabase::~TestDatabase() {
  // The database is dropped next, whatever closing its pool reports.
  if (db_) static_cast<void>(db_->Close());
  db_.reset();
  auto admin = store::sqldb::DB::Open(server_dsn_, store::sqldb::Options{.max_open = 1, .max_idle = 1});
  // A destructor cannot fail the test; a database left behind is only
  // disk space on a test server.
  if (admin) static_cast<void>((*admin)->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + name_ + "`"));
}

}  // namespace kuv::testing
