// The start-up of `kuv personal`, the back end of the desktop program for
// one person on one computer: loopback only (its sign-in needs no
// password), everything in one state folder of the person's, keys in files
// there, its own MariaDB server as a supervised child, and an end when the
// desktop program asks through a file or goes away.
//
// State folder (owner-only; one that belongs to another user or that others
// may write to is refused):
//   lock                                     held by the running process
//   session.key, encryption.key, owner.key   64 hex digits each, 0600
//   setup-complete                           "1\n" once a first run finished
//   stop                                     its appearance ends the run
//   inference.port, models/                  the local inference node
//   database/, run/                          the local MariaDB server
//   uploads/, apps/                          files and apps
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "cmd/kuv/background.h"
#include "config/config.h"
#include "logging/logging.h"
#include "privatefile/privatefile.h"

namespace kuv::cmd::kuv {

inline constexpr std::string_view kStateFolderName = "KUV Personal";
inline constexpr std::string_view kEarlierStateFolderName = "Varnel KUV";
inline constexpr std::string_view kDefaultPersonalAddr = "127.0.0.1:8080";
inline constexpr int64_t kLocalDatabaseMaxPacket = 524288000;  // 500 MiB
inline constexpr auto kStopPoll = std::chrono::milliseconds(200);
inline constexpr auto kDatabaseAnswerLimit = std::chrono::seconds(120);
inline constexpr std::string_view kLockFileName = "lock";
inline constexpr std::string_view kAlreadyRunning =
    "this installation is already running: another kuv personal holds its state folder";
inline constexpr std::string_view kStoppedWhileStarting = "asked to stop before this installation was ready";

// A failure of the start-up: logged at error level with `message`, and
// returned; but when `root` has ended (a stop was asked for), only noted at
// info level, and the cancellation returned instead.
base::Error FailedToStart(const base::Context& root, const logging::Logger& log, std::string_view message,
                          const base::Error& err);

// Refuses an address that anything but this computer might reach.
base::Result<> RequireLoopback(std::string_view address);

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else ~/.config; on macOS ~/Library/Application Support.
base::Result<std::string> UserConfigDir();

// PersonalStateDir when set, else "KUV Personal" in the user's
// configuration folder (taking over an earlier "Varnel KUV" there).
base::Result<std::string> PersonalStateDir(const config::Config& cfg);
base::Result<> AdoptEarlierDataDir(const std::string& config_dir, const std::string& new_dir);

// PersonalBundleDir when set, else "mariadb" beside the running program.
base::Result<std::string> PersonalBundleDir(const config::Config& cfg);
// `name` beside the running program; empty when its path is unknown.
std::string BesideExecutable(std::string_view name);
// The chat page and the console built beside the program (web/chat and
// web/console) serve when KUV_CHAT_DIR and KUV_CONSOLE_DIR name no other.
void FindPagesBesideExecutable(config::Config& cfg);

// Removes a "stop" left from before; a missing one is fine.
base::Result<> ClearStopRequest(const std::string& state_dir);

// Watches that call `stop` once (and end) when the state folder's "stop"
// appears or, for the second, when the parent process changes; both end
// when the returned ticker goes. A parent id below 2 at start means there
// is nothing to watch (no ticker).
std::unique_ptr<base::Ticker> WatchForStopRequest(const std::string& state_dir, std::function<void()> stop,
                                                  const logging::Logger& log, base::Duration tick = kStopPoll);
std::unique_ptr<base::Ticker> WatchForTheApplicationGoing(std::function<int()> parent, std::function<void()> stop,
                                                          const logging::Logger& log, base::Duration tick = kStopPoll);

bool FirstRunFinished(const std::string& state_dir);
// "setup-complete", written whole or not at all.
base::Result<> MarkFirstRunFinished(const std::string& state_dir);
// No "setup-complete" but a "database": a first run stopped part-way.
bool UnfinishedFirstRun(const std::string& state_dir);
// Removes the database of an unfinished first run.
base::Result<> DiscardUnfinishedFirstRun(const std::string& state_dir, const logging::Logger& log);

// A key file's trimmed text, or `count` fresh random bytes as hex written
// to it (owner-only) when it is missing or blank. Errors name the secret
// `what`; empty: the file's name.
base::Result<std::string> KeepSecret(const std::string& path, size_t count, std::string_view what = {});
// The session secret and the key ring's only key (id "1") from the state
// folder's key files, whatever the environment said.
base::Result<> LoadPersonalSecrets(config::Config& cfg, const std::string& state_dir);

// The running local database server.
class LocalDatabase {
 public:
  LocalDatabase(std::string dsn, std::unique_ptr<BackgroundSupervisor> sup, logging::Logger log)
      : dsn_(std::move(dsn)), sup_(std::move(sup)), log_(std::move(log)) {}
  ~LocalDatabase() { Stop(); }
  const std::string& DSN() const { return dsn_; }
  // Stops the server and waits for it; logs when it did not stop cleanly.
  // Later calls do nothing.
  void Stop();
  // Its supervisor ended by itself (it restarted the server too often),
  // not because Stop was called. Safe from any thread.
  bool GaveUp() const;

 private:
  std::string dsn_;
  std::unique_ptr<BackgroundSupervisor> sup_;
  logging::Logger log_;
  std::atomic<bool> stopped_ = false;
};

// Prepares the server in the state folder and runs it until the returned
// object is stopped; returns once it answers.
base::Result<std::unique_ptr<LocalDatabase>> StartLocalDatabase(const base::Context& root, const config::Config& cfg,
                                                                const logging::Logger& log);

// Pings until the database answers, the supervisor gives up, `root` ends or
// `limit` passes: first after 5 milliseconds, then every 20.
base::Result<> AwaitDatabase(const base::Context& root, const std::function<base::Result<>(const base::Context&)>& ping,
                             const BackgroundSupervisor& sup, base::Duration limit = kDatabaseAnswerLimit);

// Whether the database at `dsn` holds any account.
base::Result<bool> HoldsAnAccount(const base::Context& ctx, const std::string& dsn);

// What the personal start-up leaves running for the rest of the process:
// the stop watchers and the local database.
class PersonalRun {
 public:
  PersonalRun(std::string state_dir, privatefile::Lock lock);
  PersonalRun(const PersonalRun&) = delete;
  PersonalRun& operator=(const PersonalRun&) = delete;
  // Stops the database if still running and ends the watchers.
  ~PersonalRun();

  const std::string& StateDir() const { return state_dir_; }
  // The last step of the process's clean-up, after the store is closed.
  void StopDatabase();
  // The database was lost for good while serving, which ended the run: the
  // process then ends with status 1.
  bool DatabaseLost() const { return database_lost_; }
  // The listen address, bound before the database started.
  std::optional<api::Listener> TakeListener() { return std::exchange(listener_, std::nullopt); }

 private:
  friend base::Result<std::unique_ptr<PersonalRun>> PreparePersonal(config::Config&, const base::Context&,
                                                                    std::function<void()>, const logging::Logger&);
  // Released last, once the database has stopped.
  privatefile::Lock lock_;
  std::string state_dir_;
  std::vector<std::unique_ptr<base::Ticker>> watchers_;
  std::unique_ptr<LocalDatabase> database_;
  std::atomic<bool> database_lost_ = false;
  std::optional<api::Listener> listener_;
};

// Everything `kuv personal` does before the store is opened: the listen
// address (checked, and bound once the state folder is this process's, so
// that a taken port is said at once rather than after the database
// start), the state folder, the stop watchers (each calls `stop`, which
// must cancel the root context and end the signal handling), the keys and
// the local database, whose address becomes DBDSN. Each failure is logged
// at error level with its message before it is returned; the caller then
// ends with status 1.
base::Result<std::unique_ptr<PersonalRun>> PreparePersonal(config::Config& cfg, const base::Context& root,
                                                           std::function<void()> stop, const logging::Logger& log);

}  // namespace kuv::cmd::kuv
