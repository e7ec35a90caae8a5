#include "localdb/localdb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/portclaim.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/uniquefd.h"
#include "privatefile/privatefile.h"
#include "store/sqldb/sqldb.h"
#include "supervise/logged.h"
#include "supervise/process.h"

namespace kuv::localdb {

namespace fs = std::filesystem;
using base::Context;
using base::ErrnoText;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using privatefile::PathError;
using privatefile::ReadIfExists;
using privatefile::WriteInPlace;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAccount = "kuv";
constexpr std::string_view kDatabase = "kuv";
constexpr size_t kMaxSocketPath = 100;
constexpr int kDefaultConnections = 32;

std::optional<int> ParseDecimal(std::string_view text) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

// The name mariadbd must switch to when started by root (it refuses to run
// as root otherwise): the user we already are.
std::string CurrentUser() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(::geteuid());
}

// A text between single quotes in SQL.
std::string SqlQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The line of a server's output that says what went wrong: its first error
// line, which names the cause (the later ones follow from it, down to the
// "Aborting" that ends every failed start), or else its last three lines.
std::string TellingLine(std::string_view output) {
  auto lines = base::Split(output, "\n");
  for (const std::string& line : lines) {
    if (line.find("[ERROR]") != std::string::npos || line.starts_with("ERROR")) {
      return std::string(base::TrimSpace(line));
    }
  }
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  lines = base::Split(output, "\n");
  size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
  std::string joined;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) joined += " | ";
    joined += lines[i];
  }
  return std::string(base::TrimSpace(joined));
}

}  // namespace

struct DB::State {
  Config cfg;
  std::string password;
  int port = 0;
  // The claim on a port chosen here, held while this lives: the server
  // binds it only once it has started.
  base::PortClaim held;
  bool over_tcp = false;

  std::string DataDir() const { return cfg.StateDir + "/database"; }
  std::string RunDir() const { return cfg.StateDir + "/run"; }
  std::string PidFile() const { return RunDir() + "/kuv.pid"; }
  std::string RunSocket() const { return RunDir() + "/kuv.sock"; }
  std::string Marker() const { return DataDir() + "/.initialised"; }
  std::string BootstrapMarker() const { return DataDir() + "/.bootstrapping"; }
  std::string KeyFile() const { return cfg.StateDir + "/database.key"; }
  std::string PortFile() const { return cfg.StateDir + "/database.port"; }
  std::string LogFile() const { return RunDir() + "/kuv-database.log"; }
  std::string Program() const { return cfg.BundleDir + "/bin/mariadbd"; }

  // A state folder too deep for a socket path puts a TCP server's socket
  // in a folder of its own in the temporary folder, named from the state
  // folder and reachable by this user alone.
  std::string SocketDir() const {
    if (RunSocket().size() <= kMaxSocketPath) return RunDir();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(cfg.StateDir.data()), cfg.StateDir.size(), digest);
    std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 6));
    return TempDir() + "/kuv-" + hex;
  }
  std::string Socket() const { return SocketDir() + "/kuv.sock"; }

  std::string Dsn(int with_port) const {
    if (over_tcp) {
      return fmt::format("{}:{}@tcp(127.0.0.1:{})/{}?parseTime=true&loc=UTC", kAccount, password, with_port, kDatabase);
    }
    return fmt::format("{}:{}@unix({})/{}?parseTime=true&loc=UTC", kAccount, password, Socket(), kDatabase);
  }

  std::vector<std::string> Arguments() const {
    const std::string& b = cfg.BundleDir;
    std::vector<std::string> args = {
        "--no-defaults",
        "--basedir=" + b,
        "--datadir=" + DataDir(),
        "--lc-messages-dir=" + b + "/share",
        "--character-sets-dir=" + b + "/share/charsets",
        "--aria-log-dir-path=" + DataDir(),
        "--tmpdir=" + RunDir(),
        "--pid-file=" + PidFile(),
        "--general-log-file=" + RunDir() + "/kuv-general.log",
        "--slow-query-log-file=" + RunDir() + "/kuv-slow.log",
        "--skip-name-resolve",
        "--innodb-log-file-size=16M",
        "--innodb-undo-tablespaces=0",
        "--innodb-buffer-pool-size=192M",
        "--innodb-buffer-pool-instances=1",
        "--innodb-purge-threads=1",
        "--innodb-read-io-threads=2",
        "--innodb-write-io-threads=2",
        fmt::format("--max-connections={}", cfg.Connections > 0 ? cfg.Connections : kDefaultConnections),
        "--thread-cache-size=8",
        "--performance-schema=OFF",
        "--key-buffer-size=8M",
        "--skip-log-bin",
    };
    if (cfg.MaxPacket > 0) args.push_back(fmt::format("--max-allowed-packet={}", cfg.MaxPacket));
    if (over_tcp) {
      args.push_back("--bind-address=127.0.0.1");
      args.push_back(fmt::format("--port={}", port));
      args.push_back("--socket=" + Socket());
    } else {
      args.push_back("--socket=" + RunSocket());
      args.push_back("--skip-networking");
    }
    if (::geteuid() == 0) args.push_back("--user=" + CurrentUser());
    return args;
  }

  supervise::Command Command() const {
    supervise::Command cmd;
    cmd.Path = Program();
    cmd.Args = Arguments();
    // The server's own environment holds its keys and passwords; the
    // database server gets only what any program needs.
    cmd.Env = supervise::BaseEnvironment();
    cmd.OwnGroup = true;
    cmd.SignalGroup = false;
    cmd.Ask = SIGTERM;
    return cmd;
  }
};

namespace {

using State = DB::State;

Result<> LoadPassword(State& s) {
  auto stored = ReadIfExists(s.KeyFile());
  if (!stored) return Fail(Errorf("localdb: read password: {}", stored.error()));
  if (*stored) {
    auto trimmed = base::TrimSpace(**stored);
    if (!trimmed.empty()) {
      s.password = std::string(trimmed);
      return {};
    }
  }
  auto fresh = privatefile::RandomHex(24);
  if (!fresh) return Fail(Errorf("localdb: generate password: {}", Error("the random source failed")));
  s.password = std::move(*fresh);
  if (auto w = WriteInPlace(s.KeyFile(), s.password); !w) {
    return Fail(Errorf("localdb: store password: {}", w.error()));
  }
  return {};
}

Result<> ChoosePort(State& s) {
  if (auto stored = ReadIfExists(s.PortFile()); stored && *stored) {
    auto remembered = ParseDecimal(base::TrimSpace(**stored));
    if (remembered && *remembered > 0) {
      if (auto claim = base::ClaimPortIfFree(*remembered)) {
        s.port = *remembered;
        s.held = std::move(*claim);
        return {};
      }
    }
  }
  auto free = base::ClaimFreePort();
  if (!free) return Fail(Errorf("localdb: find a free port: {}", free.error()));
  if (auto w = WriteInPlace(s.PortFile(), std::to_string(free->Port())); !w) {
    return Fail(Errorf("localdb: record the database port: {}", w.error()));
  }
  s.port = free->Port();
  s.held = std::move(*free);
  return {};
}

// The socket folder outside the state folder must be this user's alone;
// one made by somebody else is refused rather than used.
Result<> PrivateSocketDir(const State& s) {
  const std::string dir = s.SocketDir();
  if (dir == s.RunDir()) return {};
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("localdb: create {}: {}", dir, PathError("mkdir", dir, errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(Error(fmt::format("localdb: {} is not a folder of this user alone", dir)));
  }
  return {};
}

// A server of an earlier run, found through its pid file. The id is only
// signalled while it still names this bundle's server started for this
// state folder: after a reboot or a crash the id may belong to anyone.
Result<> EndLeftBehind(const State& s) {
  auto stored = ReadIfExists(s.PidFile());
  if (!stored || !*stored) return {};
  auto pid = ParseDecimal(base::TrimSpace(**stored));
  if (pid && *pid > 1 && supervise::Running(*pid) &&
      supervise::IsProgram(*pid, s.Program(), "--pid-file=" + s.PidFile())) {
    ::kill(*pid, SIGTERM);
    if (!supervise::AwaitGone(*pid, 20s)) {
      if (auto killed = supervise::EndByID(*pid); !killed) {
        return Fail(Errorf("localdb: a database from a previous run (pid {}) will not stop: {}", *pid, killed.error()));
      }
      if (!supervise::AwaitGone(*pid, 5s)) {
        return Fail(Error(fmt::format("localdb: a database from a previous run (pid {}) will not stop", *pid)));
      }
    }
  }
  ::unlink(s.PidFile().c_str());
  return {};
}

Result<> Bootstrap(const Context& ctx, const State& s) {
  const std::string dir = s.cfg.BundleDir + "/share/bootstrap";
  std::vector<std::string> scripts;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (it->path().filename().string().ends_with(".sql")) scripts.push_back(it->path().string());
  }
  if (ec) return Fail(Errorf("localdb: read {}: {}", dir, Error(ec.message())));
  if (scripts.empty()) return Fail(Error(fmt::format("localdb: no bootstrap SQL in {}", dir)));
  std::sort(scripts.begin(), scripts.end());

  std::string input = "CREATE DATABASE IF NOT EXISTS mysql;\nUSE mysql;\n";
  for (const auto& script : scripts) {
    std::ifstream in(script, std::ios::binary);
    if (!in) return Fail(Errorf("localdb: open {}: {}", script, Error(ErrnoText(errno))));
    input.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    input += '\n';
  }
  input += "FLUSH PRIVILEGES;\n";
  input += fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n", kDatabase);
  const std::string password = SqlQuote(s.password);
  for (std::string_view host : {"localhost", "127.0.0.1"}) {
    const std::string account = fmt::format("'{}'@'{}'", kAccount, host);
    input += fmt::format("CREATE USER {} IDENTIFIED BY {};\n", account, password);
    if (s.cfg.Admin) {
      input += fmt::format("GRANT ALL PRIVILEGES ON *.* TO {} WITH GRANT OPTION;\n", account);
    } else {
      input += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO {};\n", kDatabase, account);
      input += fmt::format("GRANT SHUTDOWN ON *.* TO {};\n", account);
    }
  }
  // The system tables come with root accounts that need no password (and
  // may come with anonymous ones); on a shared computer any local user
  // could then walk in. Only `kuv`, with its password, remains.
  input +=
      "DELETE FROM mysql.global_priv WHERE User IN ('', 'root');\n"
      "DELETE FROM mysql.proxies_priv WHERE User IN ('', 'root');\n"
      "DELETE FROM mysql.db WHERE User = '';\n"
      "FLUSH PRIVILEGES;\n";

  // Marks the folder as this bootstrap's own until it completes, so that a
  // bootstrap cut short is told apart from a database brought from
  // elsewhere.
  if (auto w = WriteInPlace(s.BootstrapMarker(), "1\n"); !w) {
    return Fail(Errorf("localdb: record that the database is being made: {}", w.error()));
  }
  supervise::Command cmd = s.Command();
  cmd.Args.push_back("--bootstrap");
  auto outcome = supervise::RunCollecting(ctx, cmd, input);
  if (outcome.Err) {
    // Only what this bootstrap wrote into the folder it found empty.
    std::error_code ignored;
    fs::remove_all(s.DataDir(), ignored);
    return Fail(Errorf("localdb: bootstrap: {}: {}", *outcome.Err, TellingLine(outcome.Output)));
  }
  if (auto w = WriteInPlace(s.Marker(), "1\n"); !w) {
    return Fail(Errorf("localdb: record that the database is ready: {}", w.error()));
  }
  ::unlink(s.BootstrapMarker().c_str());
  return {};
}

enum class Found { kNothing, kUnfinishedBootstrap, kExistingDatabase, kOther };

// What a data folder without the ready mark holds.
Result<Found> Inspect(const State& s) {
  if (privatefile::PathExists(s.BootstrapMarker())) return Found::kUnfinishedBootstrap;
  std::error_code ec;
  bool empty = true;
  for (fs::directory_iterator it(s.DataDir(), ec), end; !ec && it != end; it.increment(ec)) {
    empty = false;
    std::error_code type_ec;
    // The system tables' folder: a MariaDB data folder, such as one copied
    // back without its hidden files.
    if (it->path().filename() == "mysql" && it->is_directory(type_ec)) return Found::kExistingDatabase;
  }
  if (ec) return Fail(Errorf("localdb: read {}: {}", s.DataDir(), Error(ec.message())));
  return empty ? Found::kNothing : Found::kOther;
}

}  // namespace

Result<DB> DB::New(Config cfg) {
  if (cfg.BundleDir.empty() || cfg.StateDir.empty()) {
    return Fail(Error("localdb: BundleDir and StateDir are required"));
  }
  auto s = std::make_shared<State>();
  s->port = cfg.Port;
  s->cfg = std::move(cfg);
  return DB(std::move(s));
}

Result<> DB::Prepare(const Context& ctx) {
  State& s = *s_;
  // The password first: a key file that is refused stops everything before
  // the folders are made.
  if (auto made = privatefile::MakePrivateFolder(s.cfg.StateDir); !made) {
    return Fail(Errorf("localdb: create {}: {}", s.cfg.StateDir, made.error()));
  }
  if (auto loaded = LoadPassword(s); !loaded) return loaded;
  for (const std::string& dir : {s.DataDir(), s.RunDir()}) {
    if (auto made = privatefile::MakePrivateFolder(dir); !made) {
      return Fail(Errorf("localdb: create {}: {}", dir, made.error()));
    }
  }
  s.over_tcp = s.cfg.TCP || s.RunSocket().size() > kMaxSocketPath;
  if (s.over_tcp) {
    if (auto ok = PrivateSocketDir(s); !ok) return ok;
  }
  if (auto ended = EndLeftBehind(s); !ended) return ended;
  if (s.over_tcp && s.port == 0) {
    if (auto chosen = ChoosePort(s); !chosen) return chosen;
  }
  if (privatefile::PathExists(s.Marker())) return {};

  // A data folder is only ever cleared when it holds nothing but a
  // bootstrap of ours that never finished: a database found without the
  // mark is taken over, and anything else is left for a person to look at.
  auto found = Inspect(s);
  if (!found) return Fail(found.error());
  switch (*found) {
    case Found::kNothing: break;
    case Found::kExistingDatabase:
      if (auto w = WriteInPlace(s.Marker(), "1\n"); !w) {
        return Fail(Errorf("localdb: record that the database is ready: {}", w.error()));
      }
      return {};
    case Found::kOther:
      return Fail(Error(fmt::format(
          "localdb: {} holds files but no database; move them away to start with a new database", s.DataDir())));
    case Found::kUnfinishedBootstrap: {
      std::error_code ec;
      fs::remove_all(s.DataDir(), ec);
      if (ec) return Fail(Errorf("localdb: clear an unfinished database: {}", Error(ec.message())));
      if (auto made = privatefile::MakePrivateFolder(s.DataDir()); !made) {
        return Fail(Errorf("localdb: create {}: {}", s.DataDir(), made.error()));
      }
      break;
    }
  }
  return Bootstrap(ctx, s);
}

supervise::Child DB::Child() const {
  std::shared_ptr<const State> s = s_;
  supervise::Child child;
  child.Name = s->cfg.Label.empty() ? "database" : s->cfg.Label;
  child.Start = [s](const Context&) -> Result<std::unique_ptr<supervise::Process>> {
    return supervise::StartLogged(s->Command(), s->LogFile(), "localdb: open log", "localdb: start server");
  };
  DB self(s_);
  child.Ready = [self](const Context& ctx) { return self.Ping(ctx); };
  child.ReadyTimeout = 90s;
  child.Shutdown = 30s;
  child.Restart = supervise::kPermanent;
  return child;
}

Result<> DB::Ping(const Context& ctx) const {
  store::sqldb::Options one;
  one.max_open = 1;
  one.max_idle = 0;
  auto db = store::sqldb::DB::Open(DSN(), one);
  if (!db) return Fail(db.error());
  int64_t answer = 0;
  auto scanned = (*db)->QueryRow(ctx, "SELECT 1").Scan(answer);
  // The answer is in; the one-connection pool goes with it.
  db->reset();
  if (!scanned) return Fail(scanned.error());
  if (answer != 1) return Fail(Error(fmt::format("localdb: database answered {}", answer)));
  return {};
}

std::string DB::DSN() const { return s_->Dsn(s_->port); }

int DB::Port() const { return s_->over_tcp ? s_->port : 0; }

const std::string& DB::Password() const { return s_->password; }

}  // namespace kuv::localdb
