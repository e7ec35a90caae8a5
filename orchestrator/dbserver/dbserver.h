// The databases of apps: one Server per engine (MariaDB, PostgreSQL,
// SQLite), each making, removing, copying, dumping and restoring the
// databases of apps and trying their pending migrations without keeping
// what they change.
//
// What the engines share lives here: the rule for database and account
// names and for passwords (every engine checks its names before it puts
// them into SQL text, URLs or paths), the key file of an engine, the
// start-once supervision of an engine's server process, and the records
// of a trial (see trial.h for how a trial is run and compared).
//
//   auto sqlite = dbserver::NewSQLite(apps_dir + "/.servers/sqlite");
//   if (auto r = sqlite->Ensure(ctx); !r) ...
//   if (auto r = sqlite->Provision(ctx, "app_notes", password); !r) ...
//   auto trial = sqlite->Try(ctx, {.Database = "app_notes", .Statements = pending});
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "supervise/supervisor.h"

namespace kuv::dbserver {

// Table, then field, then the field's column type as the engine tells it.
using Shape = std::map<std::string, std::map<std::string, std::string>>;

struct TrialSpec {
  std::string Database;
  std::string Account;
  std::string Password;
  std::string Copy;  // the name of a copy, for engines that try on one
  std::vector<std::string> Statements;
};

// The kinds of Effect, in the order a trial lists them.
inline constexpr const char* kAddsTable = "adds_table";
inline constexpr const char* kAddsField = "adds_field";
inline constexpr const char* kChangesField = "changes_field";
inline constexpr const char* kRemovesField = "removes_field";
inline constexpr const char* kRemovesTable = "removes_table";
inline constexpr const char* kChangesRecords = "changes_records";

struct Effect {
  std::string Kind;
  std::string Table;
  std::string Field;
  std::string From;
  std::string To;
  int64_t Count = 0;
  int64_t Total = 0;
  std::string Verb;
  bool operator==(const Effect&) const = default;
};

struct Trial {
  std::string Failed;  // empty when every statement ran
  std::vector<Effect> Effects;
};

// Runs one statement; the number of records it changed when the engine
// tells it. Met by the connections a trial runs its statements on.
class Execer {
 public:
  virtual ~Execer() = default;
  virtual base::Result<std::optional<int64_t>> Exec(const base::Context& ctx, const std::string& statement) = 0;
};

// A client handle on one database, as the app's account.
class Handle : public Execer {
 public:
  // The first column of the first row of a query, as text.
  virtual base::Result<std::string> QueryText(const base::Context& ctx, const std::string& query) = 0;
};

// Finds an outside program by name: its full path, or why it is not there.
class Finder {
 public:
  virtual ~Finder() = default;
  virtual base::Result<std::string> Find(const std::string& name) const = 0;
};

// Finds programs in `folder` alone, never on the search path.
std::shared_ptr<const Finder> ProgramsIn(std::string folder);

class Server {
 public:
  virtual ~Server() = default;

  // Makes `into`, owned by `account` (whose `password` the engine logs in
  // with to fill it), holding a copy of `from`.
  virtual base::Result<> Copy(const base::Context& ctx, const std::string& from, const std::string& into,
                              const std::string& account, const std::string& password) = 0;
  // The table's records, or those whose `field` is not null.
  virtual base::Result<int64_t> Count(const base::Context& ctx, const std::string& database, const std::string& table,
                                      const std::string& field) = 0;
  virtual std::string DatabaseURL(const std::string& account, const std::string& database,
                                  const std::string& password) const = 0;
  // Removes the database and its account.
  virtual base::Result<> Drop(const base::Context& ctx, const std::string& name) = 0;
  // Removes the database only (its account stays) and every right naming it.
  virtual base::Result<> DropDatabase(const base::Context& ctx, const std::string& name) = 0;
  // Gives the database `from` the name `to`, which no database has yet,
  // with its records and its owner; rights granted on a name stay with the
  // name. Nothing may be connected to `from` meanwhile.
  virtual base::Result<> Rename(const base::Context& ctx, const std::string& from, const std::string& to) = 0;
  virtual base::Result<std::string> Dump(const base::Context& ctx, const std::string& name) = 0;
  virtual std::string Engine() const = 0;
  // Makes sure the engine's server runs and answers.
  virtual base::Result<> Ensure(const base::Context& ctx) = 0;
  // The app's own folder the database lives in; empty when it lives elsewhere.
  virtual std::string Folder(const std::string& name) const = 0;
  virtual base::Result<std::unique_ptr<Handle>> Open(const std::string& account, const std::string& database,
                                                     const std::string& password) = 0;
  virtual int Port() const = 0;
  // Makes the database and its account, or sets the password of an
  // existing account.
  virtual base::Result<> Provision(const base::Context& ctx, const std::string& name, const std::string& password) = 0;
  // Makes the database from what Dump wrote, owned by `account`, whose
  // `password` the engine logs in with to replay what the dump describes.
  virtual base::Result<> Restore(const base::Context& ctx, const std::string& name, const std::string& account,
                                 const std::string& password, const std::string& dump) = 0;
  // Tables and fields, leaving out app_db_version.
  virtual base::Result<dbserver::Shape> Shape(const base::Context& ctx, const std::string& name) = 0;
  virtual void Stop() = 0;
  // Runs the statements without keeping their changes.
  virtual base::Result<dbserver::Trial> Try(const base::Context& ctx, const TrialSpec& spec) = 0;
  virtual std::string URL(const std::string& name, const std::string& password) const = 0;
  // Why the engine cannot work here; empty when it can.
  virtual std::string Unavailable() const = 0;
};

// Copy as Dump of `from` and Restore of it into `into`, after checking the
// three names: how the MariaDB and PostgreSQL engines copy.
base::Result<> CopyByDump(Server& engine, const base::Context& ctx, const std::string& from, const std::string& into,
                          const std::string& account, const std::string& password);

// "dbserver: \"Bad\" is not a name this makes" unless the name is "app_",
// a lower-case letter and at most 47 lower-case letters, digits or "_".
base::Result<> CheckName(const std::string& name);
// A name the engines make ("app_trial__7") that no app's own database can
// have: app handles never hold two `_` in a row. For the copies and spare
// databases the server makes beside an app's.
std::string SpareName(std::string_view purpose, std::string_view tail);
// "dbserver: a password is generated hex" unless 32 to 128 lower-case hex.
base::Result<> CheckPassword(const std::string& password);
// 48 lower-case hex characters from the secure random source.
base::Result<std::string> NewPassword();
// Writes a whole file of this server's (mode 0600), never through a link.
base::Result<> WriteOwnFile(const std::string& path, std::string_view content);

// The key kept in `path`, made and written (folder 0700, file 0600) when the
// file is missing or holds only white space. A made key comes back with
// the failure of writing it, if any.
struct Key {
  std::string Value;
  std::optional<base::Error> WriteError;
};
base::Result<Key> KeyIn(const std::string& path);

// Starts an engine's server at most once at a time and keeps it under a
// supervisor (5 restarts within 60 s) until Halt.
class Supervised {
 public:
  Supervised(logging::Logger log, std::string label) : log_(std::move(log)), label_(std::move(label)) {}
  Supervised(const Supervised&) = delete;
  Supervised& operator=(const Supervised&) = delete;
  ~Supervised() { Halt(); }

  // Returns once the server answers `ready`, starting it (after `prepare`)
  // unless a supervisor of it still runs.
  base::Result<> Ensure(const base::Context& ctx, const std::function<base::Result<>(const base::Context&)>& prepare,
                        const std::function<supervise::Child()>& child,
                        const std::function<base::Result<>(const base::Context&)>& ready);
  // Stops the server and waits until its supervisor has ended.
  void Halt();

  // Tidying after a failure: what could not be undone is logged, beside the
  // failure the caller returns.
  template <typename T>
  void NoteUntidy(const base::Result<T>& r, std::string_view what) const {
    if (!r) log_.Warn().Str("server", label_).Err(r.error()).Msg(what);
  }

  // The supervisor's result, delivered once.
  struct Done;

 private:
  logging::Logger log_;
  std::string label_;
  std::mutex mu_;
  base::CancelFunc stop_;
  std::shared_ptr<Done> done_;
  bool running_ = false;
};

}  // namespace kuv::dbserver
