// A private MariaDB server run as a child process from the MariaDB files of
// the installation, with everything it writes kept in one state folder:
//
//   <state>/database/          data folder (".initialised" once bootstrapped)
//   <state>/run/               pid file, socket "kuv.sock", logs, temporary files
//   <state>/database.key       the account's password
//   <state>/database.port      the remembered TCP port, when on TCP
//
// The bundle folder holds "bin/mariadbd", the message files and character
// sets under "share", and the system-table SQL under "share/bootstrap",
// read in byte order of the file names.
//
//   auto db = localdb::DB::New({.BundleDir = bundle, .StateDir = state});
//   if (auto r = db->Prepare(ctx); !r) ...
//   supervisor.Add(db->Child());
//   ... once db->Ping(ctx) answers, open the store with db->DSN().
//
// The server has one account, `kuv` (for localhost and 127.0.0.1), and the
// database `kuv`; root and anonymous accounts are removed at the bootstrap,
// so nothing reaches it without the password.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "supervise/supervisor.h"

namespace kuv::localdb {

struct Config {
  std::string BundleDir;  // the MariaDB installation; required
  std::string StateDir;   // the folder this server owns; required
  int Port = 0;           // TCP port; 0: chosen once and remembered
  bool Admin = false;     // the account may do anything, with grant option
  bool TCP = false;       // listen on 127.0.0.1 rather than only a socket
  std::string Label;      // the supervised child's name; empty: "database"
  int Connections = 0;    // most client connections; 0 or less: 32
  int64_t MaxPacket = 0;  // largest packet in bytes; 0 or less: server default
};

class DB {
 public:
  // "localdb: BundleDir and StateDir are required" when either is empty.
  // Touches nothing on disk.
  static base::Result<DB> New(Config cfg);

  // Readies the folders, the password and the transport, ends a server
  // that an earlier run left behind, and bootstraps the data folder when it
  // was never completed. Call before handing the Child to a supervisor.
  base::Result<> Prepare(const base::Context& ctx);

  // The supervisor's description of this server: readiness is Ping, 90
  // seconds to become ready, 30 seconds between asking it to stop and
  // killing it, restarted whenever it ends.
  supervise::Child Child() const;

  // Succeeds when the server answers "SELECT 1" with 1.
  base::Result<> Ping(const base::Context& ctx) const;

  // The data source name of database `kuv` for account `kuv`.
  std::string DSN() const;

  // The port when on TCP, else 0.
  int Port() const;
  const std::string& Password() const;

  // What Prepare settles; opaque outside this package.
  struct State;

 private:
  explicit DB(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kuv::localdb
