// One libpq connection to the PostgreSQL server of the apps' databases,
// always over TCP to 127.0.0.1 without TLS (the server listens on loopback
// alone). Every command is sent alone with its arguments apart from its
// text, so no argument is ever read as SQL and no text carries a second
// command.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct pg_conn;

namespace kuv::dbserver {

using PgRow = std::vector<std::optional<std::string>>;

class PgConn {
 public:
  struct Login {
    std::string user, password, database;
    int port = 0;
  };
  static base::Result<std::unique_ptr<PgConn>> Connect(const Login& login);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs one command; the rows it changed when its answer tells them.
  // Cancelling `ctx` cancels the command on the server.
  base::Result<std::optional<int64_t>> Exec(const base::Context& ctx, const std::string& sql,
                                            const std::vector<std::string>& args = {});
  // Every row of one query, each cell as text (NULL as nothing).
  base::Result<std::vector<PgRow>> Query(const base::Context& ctx, const std::string& sql,
                                         const std::vector<std::string>& args = {});
  // Whether a transaction is open and has not failed.
  bool InTransaction() const;
  // The form of `password` the server keeps for `user`, made here so that
  // the password itself never reaches the server's statements or log.
  base::Result<std::string> Verifier(const std::string& user, const std::string& password);

 private:
  explicit PgConn(pg_conn* c) : c_(c) {}
  pg_conn* c_;
};

}  // namespace kuv::dbserver
