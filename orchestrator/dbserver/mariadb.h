// The MariaDB engine: one MariaDB server shared by every MariaDB app, run
// from the installation's MariaDB files with its own state folder, on
// 127.0.0.1 with a remembered port. Its account `kuv` may do anything and
// only creates, grants and removes; what a copy or an imported dump puts
// into a database is replayed logged in as that database's own account,
// which holds all privileges on its database and nothing else.
//
// Dump writes one database to a JSON document (format 1) that carries its
// sequences, tables with their rows, stored programs, views, triggers and
// events; Restore makes a database from it; Copy is the two together.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "dbserver/dbserver.h"
#include "localdb/localdb.h"

namespace kuv::dbserver {

class MyConn;

class MariaDBServer final : public Server {
 public:
  // Fails as localdb::DB::New does when either folder is empty.
  static base::Result<std::unique_ptr<MariaDBServer>> New(const std::string& bundle, const std::string& state,
                                                          logging::Logger log);

  base::Result<> Copy(const base::Context& ctx, const std::string& from, const std::string& into,
                      const std::string& account, const std::string& password) override;
  base::Result<int64_t> Count(const base::Context& ctx, const std::string& database, const std::string& table,
                              const std::string& field) override;
  std::string DatabaseURL(const std::string& account, const std::string& database,
                          const std::string& password) const override;
  base::Result<> Drop(const base::Context& ctx, const std::string& name) override;
  base::Result<> DropDatabase(const base::Context& ctx, const std::string& name) override;
  base::Result<> Rename(const base::Context& ctx, const std::string& from, const std::string& to) override;
  base::Result<std::string> Dump(const base::Context& ctx, const std::string& name) override;
  std::string Engine() const override { return "mariadb"; }
  base::Result<> Ensure(const base::Context& ctx) override;
  std::string Folder(const std::string&) const override { return {}; }
  base::Result<std::unique_ptr<Handle>> Open(const std::string& account, const std::string& database,
                                             const std::string& password) override;
  int Port() const override { return db_.Port(); }
  base::Result<> Provision(const base::Context& ctx, const std::string& name, const std::string& password) override;
  base::Result<> Restore(const base::Context& ctx, const std::string& name, const std::string& account,
                         const std::string& password, const std::string& dump) override;
  base::Result<dbserver::Shape> Shape(const base::Context& ctx, const std::string& name) override;
  void Stop() override { sup_.Halt(); }
  base::Result<dbserver::Trial> Try(const base::Context& ctx, const TrialSpec& spec) override;
  std::string URL(const std::string& name, const std::string& password) const override;
  std::string Unavailable() const override;

  // The administrative connection (account `kuv`), for the engine and its
  // tests.
  base::Result<std::unique_ptr<MyConn>> Admin() const;

 private:
  MariaDBServer(std::string bundle, localdb::DB db, logging::Logger log)
      : bundle_(std::move(bundle)), db_(std::move(db)), sup_(std::move(log), "MariaDB") {}

  // Rights granted by earlier versions named their database unescaped, as
  // a pattern that reached other apps' databases; each is granted again
  // under its escaped name, once a run.
  base::Result<> EscapeOldRights();

  std::string bundle_;
  localdb::DB db_;
  Supervised sup_;
  std::atomic<bool> rights_escaped_ = false;
};

// A 64-bit float in its shortest form that reads back the same: plain from
// an exponent of -4 to 5, else with "e", a sign and two or more digits.
std::string ShortestFloat(double v);

}  // namespace kuv::dbserver
