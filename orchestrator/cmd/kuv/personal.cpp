/*
 * Brings up a personal installation step by step and hands back an object that keeps it running.
 * PreparePersonal drives the rest: it settles the address, takes the state folder's lock, binds
 * the port, starts the watchers, loads the keys and starts the database, and each step relies on
 * the ones before it. Files in the state folder carry the state between runs: keys, the setup
 * marker, the stop request and the database. Errors travel back as Result values, and
 * PreparePersonal passes its own through FailedToStart, so that a requested stop is not logged as
 * a fault.
 */
#include "cmd/kuv/personal.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "api/serve/serve.h"
#include "base/text.h"
#include "crypto/random.h"
#include "localdb/localdb.h"
#include "privatefile/privatefile.h"
#include "store/sqldb/sqldb.h"
#include "store/sqlstore/sqlstore.h"
#include "supervise/supervisor.h"

namespace kuv::cmd::kuv {

using base::Context;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Quote;
using base::Result;
using privatefile::FolderOf;
using privatefile::MakePrivateFolder;
using privatefile::NameOf;
using privatefile::PathError;
using privatefile::PathExists;
using privatefile::RandomHex;
using privatefile::ReadIfExists;
using privatefile::WriteReplacing;
using namespace std::chrono_literals;

namespace {

// An unset variable and one set to nothing both give an empty string, so callers treat them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string Join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// host and port of "host:port" or "[host]:port", with the address errors of
// the usual resolver libraries.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto bad = [&](std::string_view why) { return Fail(Error(fmt::format("address {}: {}", hostport, why))); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return bad(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == hostport.size()) return bad(kMissingPort);
    // The closing bracket must be directly followed by the last colon. In "[::1]:80" the bracket
    // is at 4 and the colon at 5, which passes. "[::1]:80:90" has its last colon at 8 and a colon
    // at 5, so it has too many colons; "[::1]x:80" has an x at 5, so its port counts as missing.
    if (end + 1 != i) return bad(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An IPv6 address needs brackets, or its own colons could not be told from the port's:
    // "::1:80" splits into "::1" and "80", and is refused for the colons left in the host.
    if (host.find(':') != std::string_view::npos) return bad(kTooManyColons);
  }
  // j and k step over the bracket pair already accepted, so these two checks find only stray ones.
  // For "[[::1]:80" the search starts at 1 and finds the second "[". Without brackets both are 0
  // and the whole text is searched.
  if (hostport.substr(j).find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

// nothing: not an IP address; else whether it is a loopback one.
std::optional<bool> LoopbackIP(const std::string& host) {
  unsigned char v4[4];
  if (::inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(v6, v6 + 12, kMappedPrefix)) return v6[12] == 127;
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(v6, v6 + 16, kLoopback);
  }
  return std::nullopt;
}

// The running program's path as the system knows it; empty when unknown.
std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned count. Where there
  // is no /proc the call fails and the path stays empty, which BesideExecutable passes on and
  // PersonalBundleDir turns into an error.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> Resolved(const std::string& path) {
  char buf[PATH_MAX];
  // realpath needs the file to exist, so a program file that was moved or deleted while running
  // gives an error here. "lstat" is only the operation named in the error text.
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(PathError("lstat", path, errno));
  return std::string(buf);
}

// Length and digits are checked before decoding, so a damaged key file gives an error that names
// the problem. Empty text passes and decodes to nothing; KeepSecret, where the text comes from,
// replaces a blank file first.
Result<std::string> HexDecoded(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(Error("encoding/hex: odd length hex string"));
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return Fail(Error(fmt::format("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(c),
                                    Quote(std::string(1, c)))));
    }
  }
  std::string out;
  base::HexDecode(text, out);
  return out;
}

}  // namespace

Result<> RequireLoopback(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(Errorf("desktop mode cannot understand the address {}: {}", Quote(address), split.error()));
  const std::string& host = split->first;
  // An empty host, as in ":8080", gets its own message: further down it would merely be a name
  // that cannot be judged, though it means every interface.
  if (host.empty()) {
    return Fail(Error(
        fmt::format("desktop mode will not listen on {}, which is every address on this machine. It signs in without a "
                    "password, so it must only be reachable from here: use 127.0.0.1:<port>",
                    Quote(address))));
  }
  // Three outcomes: a loopback address passes, any other IP address is refused as reachable from
  // outside, and text that is no IP address goes on to the name check.
  if (auto loopback = LoopbackIP(host)) {
    if (*loopback) return {};
    return Fail(Error(fmt::format(
        "desktop mode will not listen on {}, which other machines can reach. It signs in without a password: use "
        "127.0.0.1:<port>",
        host)));
  }
  // "localhost", in any letter case, is the only name accepted. No name is looked up, so another
  // one is refused even if it would resolve to 127.0.0.1.
  if (base::EqualFoldAscii(host, "localhost")) return {};
  return Fail(Error(
      fmt::format("desktop mode will not listen on {}, because it cannot tell that only this machine can reach it: use "
                  "127.0.0.1:<port>",
                  Quote(host))));
}

Result<std::string> UserConfigDir() {
  const std::string home = Env("HOME");
#ifdef __APPLE__
  if (home.empty()) return Fail(Error("$HOME is not defined"));
  return home + "/Library/Application Support";
#else
  // A relative XDG path is to be ignored, not resolved against wherever the
  // server happens to be started.
  const std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  if (home.empty()) return Fail(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return home + "/.config";
#endif
}

Result<> AdoptEarlierDataDir(const std::string& config_dir, const std::string& new_dir) {
  struct stat st {};
  // A folder that already has the new name wins, and an earlier one beside it is left alone. Only
  // ENOENT leads on to the move; after any other error it is unknown whether the new folder
  // exists, so the start fails instead.
  if (::stat(new_dir.c_str(), &st) == 0) return {};
  if (errno != ENOENT) {
    return Fail(Errorf("look for the application data directory: {}", PathError("stat", new_dir, errno)));
  }
  const std::string earlier = Join(config_dir, kEarlierStateFolderName);
  // No earlier folder is the normal case for a new installation and counts as success. The new
  // folder is not created here; PreparePersonal does that afterwards.
  if (::stat(earlier.c_str(), &st) != 0) return {};
  // Both names lie in the same configuration folder, so one rename moves everything, keys and
  // database together, with no copying and no half-moved state.
  if (::rename(earlier.c_str(), new_dir.c_str()) != 0) {
    return Fail(Errorf("move this installation's data to {}: {}", Quote(new_dir),
                       PathError("rename " + earlier, new_dir, errno)));
  }
  return {};
}

Result<std::string> PersonalStateDir(const config::Config& cfg) {
  // A configured folder is used as it is, without looking for earlier data. Otherwise the call may
  // rename a folder on disk; calling it again is harmless, because the new name then exists and
  // the same path comes back.
  if (!cfg.PersonalStateDir.empty()) return cfg.PersonalStateDir;
  auto config_dir = UserConfigDir();
  if (!config_dir) return Fail(Errorf("locate the application data directory: {}", config_dir.error()));
  std::string dir = Join(*config_dir, kStateFolderName);
  if (auto r = AdoptEarlierDataDir(*config_dir, dir); !r) return Fail(r.error());
  return dir;
}

Result<std::string> PersonalBundleDir(const config::Config& cfg) {
  if (!cfg.PersonalBundleDir.empty()) return cfg.PersonalBundleDir;
  const std::string exe = ExecutablePath();
  if (exe.empty()) return Fail(Errorf("locate the application: {}", Error("cannot find executable path")));
  // Here a path that cannot be resolved is an error, since the database cannot start without its
  // bundle. BesideExecutable, which looks for less vital things, carries on with the unresolved
  // path.
  auto resolved = Resolved(exe);
  if (!resolved) return Fail(Errorf("resolve the application path: {}", resolved.error()));
  return Join(FolderOf(*resolved), "mariadb");
}

std::string BesideExecutable(std::string_view name) {
  std::string exe = ExecutablePath();
  if (exe.empty()) return {};
  if (auto resolved = Resolved(exe)) exe = *resolved;
  return Join(FolderOf(exe), name);
}

void FindPagesBesideExecutable(config::Config& cfg) {
  auto beside = [](std::string_view name) {
    std::string dir = BesideExecutable(name);
    std::error_code ec;
    // A folder counts only if it holds index.html; otherwise the setting stays empty and does not
    // point at a folder without pages. The error_code form reports a failed lookup as false and
    // does not throw.
    return !dir.empty() && std::filesystem::is_regular_file(std::filesystem::path(dir) / "index.html", ec)
               ? dir
               : std::string();
  };
  if (cfg.ChatDir.empty()) cfg.ChatDir = beside("web/chat");
  if (cfg.ConsoleDir.empty()) cfg.ConsoleDir = beside("web/console");
}

Result<> ClearStopRequest(const std::string& state_dir) {
  const std::string path = Join(state_dir, "stop");
  // unlink is tried without looking first, and ENOENT is success, so there is no gap between a
  // check and the removal.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return {};
}

std::unique_ptr<base::Ticker> WatchForStopRequest(const std::string& state_dir, std::function<void()> stop,
                                                  const logging::Logger& log, base::Duration tick) {
  return std::make_unique<base::Ticker>(
      tick,
      [path = Join(state_dir, "stop"), stop = std::move(stop), log] {
        if (!PathExists(path)) return true;
        // The file goes before stop() is called, so that this request does not linger for the next
        // run. If it cannot be removed, that is only logged and the run still ends;
        // ClearStopRequest tries again at the next start.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          log.Warn().Err(PathError("remove", path, errno)).Msg("could not clear the stop request");
        }
        log.Info().Msg("the application asked this installation to close");
        stop();
        return false;
      },
      base::Ticker::Runs::kBlocking);
}

std::unique_ptr<base::Ticker> WatchForTheApplicationGoing(std::function<int()> parent, std::function<void()> stop,
                                                          const logging::Logger& log, base::Duration tick) {
  // The parent's id is taken once, here, and compared at each tick. When a parent dies the system
  // gives its child a new one, so an id that goes from 4321 to 1 means the application has gone. A
  // first id of 1 or 0 names no application to wait for.
  const int first = parent();
  if (first < 2) return nullptr;
  return std::make_unique<base::Ticker>(tick, [first, parent = std::move(parent), stop = std::move(stop), log] {
    if (parent() == first) return true;
    log.Warn().Msg("the application that started this gateway has gone, so it is closing");
    stop();
    return false;
  });
}

// Only the file's existence counts, not its text, so an empty "setup-complete" also means
// finished.
bool FirstRunFinished(const std::string& state_dir) { return PathExists(Join(state_dir, "setup-complete")); }

Result<> MarkFirstRunFinished(const std::string& state_dir) {
  const std::string path = Join(state_dir, "setup-complete");
  // A marker that already reads "1\n" is not written again. A missing, different or unreadable one
  // falls through to the write, whose result is then the answer.
  if (auto current = ReadIfExists(path); current && *current && **current == "1\n") return {};
  return WriteReplacing(path, "1\n");
}

bool UnfinishedFirstRun(const std::string& state_dir) {
  return !FirstRunFinished(state_dir) && PathExists(Join(state_dir, "database"));
}

// The database server must be stopped before this is called, as its files are deleted. Only
// "database" goes: the keys, uploads and apps stay. The condition is tested again here, so a call
// on a finished installation deletes nothing.
Result<> DiscardUnfinishedFirstRun(const std::string& state_dir, const logging::Logger& log) {
  if (!UnfinishedFirstRun(state_dir)) return {};
  log.Warn().Msg("the previous setup did not finish, starting it again from the beginning");
  std::error_code ec;
  std::filesystem::remove_all(Join(state_dir, "database"), ec);
  if (ec) return Fail(Errorf("clear the unfinished database: {}", Error(ec.message())));
  return {};
}

Result<std::string> KeepSecret(const std::string& path, size_t count, std::string_view what) {
  const std::string name = what.empty() ? NameOf(path) : std::string(what);
  auto stored = ReadIfExists(path);
  // A key file that exists but cannot be read is an error, not a reason to make a new key:
  // replacing it would lose the key that existing data and sessions depend on.
  if (!stored) return Fail(Errorf("read {}: {}", name, stored.error()));
  if (*stored) {
    auto trimmed = base::TrimSpace(**stored);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // Only a missing or blank file gets this far. A count of 32 bytes gives 64 hex digits. The key
  // is returned only once it is stored, so no run works with a key that the next run would not
  // find.
  auto fresh = RandomHex(count);
  if (!fresh) return Fail(Errorf("generate {}: {}", name, fresh.error()));
  if (auto w = WriteReplacing(path, *fresh); !w) return Fail(Errorf("store {}: {}", name, w.error()));
  return fresh;
}

Result<> LoadPersonalSecrets(config::Config& cfg, const std::string& state_dir) {
  auto session = KeepSecret(Join(state_dir, "session.key"), 32);
  if (!session) return Fail(session.error());
  // The two keys are used in different forms: the session key's 64 hex digits become 32 raw bytes,
  // while the encryption key stays as hex text behind its id, as "1:" and the digits.
  auto decoded = HexDecoded(*session);
  if (!decoded) return Fail(Errorf("the session key is unreadable: {}", decoded.error()));
  auto encryption = KeepSecret(Join(state_dir, "encryption.key"), 32);
  if (!encryption) return Fail(encryption.error());
  // The configuration is changed only after both keys are at hand, so a failure above leaves it
  // untouched. The Generated flags are cleared because these keys are kept in files and outlive
  // the process.
  cfg.SessionSecret = std::move(*decoded);
  cfg.SessionSecretGenerated = false;
  cfg.EncryptionKeys = "1:" + *encryption;
  cfg.EncryptionPrimaryKeyID = "1";
  cfg.EncryptionKeysGenerated = false;
  return {};
}

void LocalDatabase::Stop() {
  // The exchange lets exactly one caller do the stopping, so StopDatabase and the destructor may
  // both call this. A second caller returns at once, even while the first is still waiting. The
  // flag is set before the supervisor is told to stop, which GaveUp relies on.
  if (stopped_.exchange(true)) return;
  auto result = sup_->Stop();
  // Cancellation is how a supervisor ends when the run itself was asked to stop, so it is not
  // logged as a fault.
  if (!result && !base::Is(result.error(), base::ErrCanceled)) {
    log_.Error().Err(result.error()).Msg("the local database did not stop cleanly");
  }
}

bool LocalDatabase::GaveUp() const {
  // The result first: Stop marks itself before its supervisor ends.
  const bool ended = sup_->Ended().has_value();
  // Read the other way round, a normal stop could pass for a loss: stopped_ reads false, Stop then
  // sets it and ends the supervisor, and the end is seen after that. In this order, an end caused
  // by Stop is always seen with the flag already set.
  return ended && !stopped_;
}

Result<> AwaitDatabase(const Context& root, const std::function<Result<>(const Context&)>& ping,
                       const BackgroundSupervisor& sup, base::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A ping the server refuses, before its socket is there, costs next to
  // nothing, and one made once the socket is there waits in its queue for
  // the greeting: short waits, so that the start is never held after the
  // database answers.
  constexpr base::Duration kWait = 2ms;
  // Each round looks at the root context first, then the supervisor, then pings, so a stop or a
  // dead server is reported as such and not as a failed ping. The time limit is tested only after
  // a failed ping: at least one ping is made even with a limit of zero, and an answer that comes
  // late still counts.
  for (;;) {
    if (auto e = root.Err()) return Fail(*e);
    if (auto ended = sup.Ended()) {
      // A supervisor that ended without an error is a failure here as well, since nothing is left
      // that could answer. It carries no error text, so one is supplied.
      Error why = *ended ? Error("it stopped before it answered") : ended->error();
      return Fail(Errorf("the local database could not be started: {}", why));
    }
    auto pinged = ping(root);
    if (pinged) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(Errorf("the local database never answered: {}", pinged.error()));
    }
    if (root.WaitFor(kWait)) return Fail(*root.Err());
  }
}

Result<std::unique_ptr<LocalDatabase>> StartLocalDatabase(const Context& root, const config::Config& cfg,
                                                          const logging::Logger& log) {
  auto bundle = PersonalBundleDir(cfg);
  if (!bundle) return Fail(bundle.error());
  auto state = PersonalStateDir(cfg);
  if (!state) return Fail(state.error());
  log.Info().Str("bundle", *bundle).Str("state", *state).Msg("starting the local database");

  auto db = localdb::DB::New({.BundleDir = *bundle, .StateDir = *state, .MaxPacket = kLocalDatabaseMaxPacket});
  if (!db) return Fail(db.error());
  // Preparation comes before the supervisor exists, so a failure here leaves no server to stop.
  if (auto r = db->Prepare(root); !r) return Fail(r.error());

  auto sup = std::make_unique<supervise::Supervisor>(log, supervise::kDefaultIntensity);
  sup->Add(db->Child());
  auto running = std::make_unique<BackgroundSupervisor>(root, std::move(sup));
  // The random source sets itself up at its first use (its configuration,
  // providers and seeding: a few milliseconds); while the database starts
  // that costs the start nothing. A source that fails here fails again,
  // and is reported, where the keys are made.
  if (auto warm = crypto::RandomBytes(1); !warm) {
    log.Debug().Err(warm.error()).Msg("the random source is not ready yet");
  }
  const localdb::DB& server = *db;
  if (auto r = AwaitDatabase(
          root, [&](const Context& ctx) { return server.Ping(ctx); }, *running);
      !r) {
    // The database never answered: that is the failure reported, and its
    // supervisor's own end adds nothing to it.
    running->Halt();
    return Fail(r.error());
  }
  return std::make_unique<LocalDatabase>(db->DSN(), std::move(running), log);
}

Result<bool> HoldsAnAccount(const Context& ctx, const std::string& dsn) {
  auto address = store::sqlstore::Connection(dsn);
  if (!address) return Fail(address.error());
  store::sqldb::Options options;
  // The two counts run one after the other, so one connection is enough for this short-lived pool.
  options.max_open = 1;
  options.max_idle = 1;
  auto db = store::sqldb::DB::Open(*address, options);
  if (!db) return Fail(Errorf("open database: {}", db.error()));
  auto count = [&](const store::sqldb::Statement& sql) -> Result<int64_t> {
    int64_t n = 0;
    if (auto r = (*db)->QueryRow(ctx, sql).Scan(n); !r) return Fail(r.error());
    return n;
  };
  Result<bool> answer = [&]() -> Result<bool> {
    auto tables = count(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'users'");
    if (!tables) return Fail(Errorf("look for accounts: {}", tables.error()));
    // A first run may have stopped before its tables were made. Counting rows in a missing table
    // would be an error and end the start, so the missing table is answered as "no accounts",
    // which lets PreparePersonal discard the database.
    if (*tables == 0) return false;
    auto users = count("SELECT COUNT(*) FROM users");
    if (!users) return Fail(Errorf("look for accounts: {}", users.error()));
    return *users > 0;
  }();
  // The answer is in; the pool goes with it.
  db->reset();
  return answer;
}

Error FailedToStart(const Context& root, const logging::Logger& log, std::string_view message, const Error& err) {
  // The context is looked at when the failure is reported, whatever caused it. A stop often makes
  // the current step fail, and that error would mislead; a genuine error that coincides with a
  // stop is dropped in the same way.
  if (auto stopped = root.Err()) {
    log.Info().Msg(kStoppedWhileStarting);
    return *stopped;
  }
  log.Error().Err(err).Msg(message);
  return err;
}

PersonalRun::PersonalRun(std::string state_dir, privatefile::Lock lock)
    : lock_(std::move(lock)), state_dir_(std::move(state_dir)) {}

// Members are destroyed in reverse order of declaration, so on their own database_ would go before
// watchers_, while a watcher still reads it. Stopping explicitly first avoids that, and lock_,
// declared first, is released after everything else.
PersonalRun::~PersonalRun() { StopDatabase(); }

void PersonalRun::StopDatabase() {
  // The watchers first: a database stopped on purpose is not one lost.
  watchers_.clear();
  // The pointer is empty when start-up failed before the database was handed over. Repeated calls
  // are fine, as LocalDatabase::Stop acts only once.
  if (database_) database_->Stop();
}

Result<std::unique_ptr<PersonalRun>> PreparePersonal(config::Config& cfg, const Context& root,
                                                     std::function<void()> stop, const logging::Logger& log) {
  auto failed = [&](std::string_view message, const Error& err) {
    return Fail(FailedToStart(root, log, message, err));
  };
  constexpr std::string_view kNotSetUp = "this installation could not be set up";

  cfg.Personal = true;
  // The configured address is used only when the variable is set, and must then be loopback.
  // Otherwise the default replaces whatever the configuration held. The base URL is derived
  // afterwards because it depends on the address chosen here.
  if (!Env("KUV_HTTP_ADDR").empty()) {
    if (auto r = RequireLoopback(cfg.HTTPAddr); !r) return failed("refusing to start", r.error());
  } else {
    cfg.HTTPAddr = std::string(kDefaultPersonalAddr);
  }
  if (Env("KUV_BASE_URL").empty()) cfg.BaseURL = config::DeriveBaseURL(cfg.HTTPAddr);

  auto dir = PersonalStateDir(cfg);
  if (!dir) return failed("cannot locate the application data directory", dir.error());
  if (auto r = MakePrivateFolder(*dir); !r) return failed("cannot create the application data directory", r.error());
  // One process per state folder, for as long as it runs: a second one
  // would share the database files, socket and stop file of the first.
  auto lock = privatefile::Lock::Take(Join(*dir, kLockFileName));
  if (!lock) {
    if (base::Is(lock.error(), privatefile::ErrLocked)) return failed(kAlreadyRunning, lock.error());
    return failed(kNotSetUp, lock.error());
  }

  // The state folder's lock shows no earlier kuv of this folder is still
  // running, so whatever holds the port is another program: nothing to
  // wait for.
  auto bound = api::serve::Bind(root, log, cfg.HTTPAddr, [](const auto&) { return false; });
  if (!bound) return failed("cannot serve on this address", bound.error());

  cfg.UploadDir = Join(*dir, "uploads");
  cfg.AppsDir = Join(*dir, "apps");
  if (cfg.AppTemplatesDir.empty()) cfg.AppTemplatesDir = BesideExecutable("app-templates");

  // This needs the lock, or it could remove a request meant for a process still running, and must
  // come before the watcher, or a leftover file would end this run at its first tick.
  if (auto r = ClearStopRequest(*dir); !r) {
    return failed(kNotSetUp, Errorf("clear a previous stop request: {}", r.error()));
  }

  auto run = std::make_unique<PersonalRun>(*dir, std::move(*lock));
  run->listener_ = std::move(*bound);
  // The watchers run before the database is started, because that can take up to two minutes and
  // the person may close the application meanwhile.
  run->watchers_.push_back(WatchForStopRequest(*dir, stop, log));
  if (auto going = WatchForTheApplicationGoing([] { return static_cast<int>(::getppid()); }, stop, log)) {
    run->watchers_.push_back(std::move(going));
  }

  // Whether an unfinished first run may be thrown away is decided once its
  // database answers: only while nobody has an account in it yet.
  const bool unfinished = UnfinishedFirstRun(*dir);

  if (auto r = LoadPersonalSecrets(cfg, *dir); !r) return failed(kNotSetUp, r.error());
  // A failure is passed over here because StartLocalDatabase asks for the same folder again and
  // reports it. On success the path is kept, so that later call returns it directly.
  if (auto bundle = PersonalBundleDir(cfg)) cfg.PersonalBundleDir = *bundle;

  // This local is declared after run, so on an early return it is destroyed first: the server
  // stops while run still holds the folder's lock.
  auto database = StartLocalDatabase(root, cfg, log);
  if (!database) return failed("the local database could not be started", database.error());
  if (unfinished) {
    auto accounts = HoldsAnAccount(root, (*database)->DSN());
    if (!accounts) return failed(kNotSetUp, accounts.error());
    if (*accounts) {
      log.Warn().Msg(
          "the previous setup did not finish, but its database already holds accounts, so it is kept and the "
          "setup is completed");
    } else {
      (*database)->Stop();
      // The server has to be stopped and its object gone before its files are deleted. The second
      // start then sets up an empty database with the keys loaded above, and is not checked for
      // accounts again.
      database->reset();
      if (auto r = DiscardUnfinishedFirstRun(*dir, log); !r) return failed(kNotSetUp, r.error());
      database = StartLocalDatabase(root, cfg, log);
      if (!database) return failed("the local database could not be started", database.error());
    }
  }
  cfg.DBDSN = (*database)->DSN();
  // The database must be in place before the next watcher is added, because that watcher follows
  // database_ without testing it.
  run->database_ = std::move(*database);
  // Without its database the installation cannot serve: once the
  // supervisor gives up on it, the run ends, with status 1.
  run->watchers_.push_back(std::make_unique<base::Ticker>(kStopPoll, [r = run.get(), stop, log] {
    if (!r->database_->GaveUp()) return true;
    // The mark is set before stop() is called, so that whoever is woken by the stop already finds
    // DatabaseLost true and can choose the exit status.
    r->database_lost_ = true;
    log.Error().Msg("the local database stopped for good, so this installation is closing");
    stop();
    return false;
  }));
  return run;
}

}  // namespace kuv::cmd::kuv
