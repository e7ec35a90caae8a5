// The PostgreSQL engine: one PostgreSQL cluster of its own for every
// PostgreSQL app, run from the installation's programs on 127.0.0.1 with a
// remembered port and no Unix socket, reached as its superuser `kuv`.
//
//   <state>/admin.key      the superuser's password (0600)
//   <state>/port           the settled port
//   <state>/data           the cluster, made by initdb once
//   <state>/postgres.log   the server's output
//   <state>/copy-*/        the work folder of one dump or restore
//
// PostgreSQL refuses to run as root: a server running as root starts
// initdb and postgres as the user nobody, who then owns the state folder.
// Copies go through pg_dump and pg_restore in the custom archive format;
// what an archive makes is made logged in as the target's own role. A
// trial runs the statements inside a savepoint that is rolled back, one
// command at a time, refusing any that would end or change the trial's
// transaction.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/portclaim.h"
#include "dbserver/dbserver.h"
#include "dbserver/pgconn.h"

namespace kuv::dbserver {

class PostgresServer final : public Server {
 public:
  // `find` finds initdb, postgres, pg_dump and pg_restore.
  PostgresServer(std::shared_ptr<const Finder> find, std::string state, logging::Logger log)
      : find_(std::move(find)), state_(std::move(state)), sup_(std::move(log), "PostgreSQL") {}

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
  std::string Engine() const override { return "postgres"; }
  base::Result<> Ensure(const base::Context& ctx) override;
  std::string Folder(const std::string&) const override { return {}; }
  base::Result<std::unique_ptr<Handle>> Open(const std::string& account, const std::string& database,
                                             const std::string& password) override;
  int Port() const override;
  base::Result<> Provision(const base::Context& ctx, const std::string& name, const std::string& password) override;
  base::Result<> Restore(const base::Context& ctx, const std::string& name, const std::string& account,
                         const std::string& password, const std::string& dump) override;
  base::Result<dbserver::Shape> Shape(const base::Context& ctx, const std::string& name) override;
  void Stop() override { sup_.Halt(); }
  base::Result<dbserver::Trial> Try(const base::Context& ctx, const TrialSpec& spec) override;
  std::string URL(const std::string& name, const std::string& password) const override;
  std::string Unavailable() const override;

  // A connection as the superuser on `database`, for the engine and its
  // tests.
  base::Result<std::unique_ptr<PgConn>> Admin(const std::string& database) const;

 private:
  struct Work;
  base::Result<> Prepare(const base::Context& ctx);
  base::Result<> ReapOrphan();
  supervise::Child Child();
  base::Result<> Ping(const base::Context& ctx);
  base::Result<std::string> ClientProgram(const std::string& name) const;
  base::Result<Work> ClientWork(const std::string& user, const std::string& password) const;
  base::Result<> Client(const base::Context& ctx, const Work& work, const std::string& program,
                        const std::vector<std::string>& args) const;
  std::string DataDir() const { return state_ + "/data"; }
  std::string Password() const;

  std::shared_ptr<const Finder> find_;
  std::string state_;
  Supervised sup_;
  mutable std::mutex mu_;  // guards what Prepare settles
  int port_ = 0;
  base::PortClaim held_;  // on port_, from Prepare until the next one
  std::string password_;
};

}  // namespace kuv::dbserver
