// The SQLite engine: every app database is one file in a folder of its own
// under the engine's state folder, opened in place, with no server process
// and no accounts.
//
//   <state>/<name>/<name>.db   the database (folder 0700, file 0600)
//   <state>/dump-*/records.db  the work folder of one Dump, removed after it
//
// A trial runs the statements inside a savepoint that is rolled back; each
// statement is prepared alone and may not control the transaction, nor
// attach or detach database files.
#pragma once

#include <memory>
#include <string>

#include "dbserver/dbserver.h"

namespace kuv::dbserver {

class SQLiteServer final : public Server {
 public:
  explicit SQLiteServer(std::string state) : state_(std::move(state)) {}

  // The database file of `name`; empty for a name the rule refuses.
  std::string File(const std::string& name) const;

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
  std::string Engine() const override { return "sqlite"; }
  base::Result<> Ensure(const base::Context& ctx) override;
  std::string Folder(const std::string& name) const override;
  base::Result<std::unique_ptr<Handle>> Open(const std::string& account, const std::string& database,
                                             const std::string& password) override;
  int Port() const override { return 0; }
  base::Result<> Provision(const base::Context& ctx, const std::string& name, const std::string& password) override;
  base::Result<> Restore(const base::Context& ctx, const std::string& name, const std::string& account,
                         const std::string& password, const std::string& dump) override;
  base::Result<dbserver::Shape> Shape(const base::Context& ctx, const std::string& name) override;
  void Stop() override {}
  base::Result<dbserver::Trial> Try(const base::Context& ctx, const TrialSpec& spec) override;
  std::string URL(const std::string& name, const std::string& password) const override;
  std::string Unavailable() const override { return {}; }

 private:
  std::string state_;
};

}  // namespace kuv::dbserver
