/*
 * Runs a private PostgreSQL server and manages the apps' roles and databases in it. Ensure brings
 * the server up through sup_: Prepare readies the state folder, key, port and data folder, Child
 * describes the process, and Ping tells when it answers. The database methods need a running
 * server; they check names first and then work over short-lived connections, mostly as the admin
 * role "kuv". Dump and Restore run the client programs from a temporary Work folder. Port,
 * password and port claim are shared state under mu_, set by Prepare. Try runs statements in a
 * transaction that is rolled back.
 */
#include "dbserver/postgres.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pg_query.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/jsonenc.h"
#include "base/portclaim.h"
#include "base/syserror.h"
#include "base/text.h"
#include "dbserver/trial.h"
#include "supervise/process.h"

namespace kuv::dbserver {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts a program as another user without a process in between, so the
// process id is the program's own.
const char* const kSetpriv = "/usr/bin/setpriv";

// Lists table, column and full type, such as "character varying(40)", for the ordinary ('r') and
// partitioned ('p') tables of the current schema. Positive attnum leaves out system columns, and
// attisdropped leaves out dropped ones, whose entries stay in the catalog. The table
// app_db_version is kept out of the shape.
const char* const kPostgresShapeQuery =
    "SELECT c.relname, a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_class c "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid "
    "WHERE c.relnamespace = (SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname = current_schema()) "
    "AND c.relkind IN ('r', 'p') AND a.attnum > 0 AND NOT a.attisdropped AND c.relname <> 'app_db_version'";

// Who runs initdb and postgres: this user, or nobody when this is root.
struct RunAs {
  bool other = false;
  uid_t uid = 0;
  gid_t gid = 0;
  // The other user cannot pass a folder above the state folder (a home
  // folder of mode 0700), so it keeps the one right of root that passes
  // folders and reads files, and none other.
  bool pass_folders = false;
};

// Whether `uid` may pass every folder above `path` that exists.
bool PassesTo(const std::string& path, uid_t uid, gid_t gid) {
  for (fs::path at = fs::path(path).parent_path(); !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      // As in the kernel, one class alone decides: an owner without the x bit is refused even if
      // others have it. A folder of root with mode 0700 thus stops uid 65534. Supplementary groups
      // are not looked at, which fits the --clear-groups in As.
      const bool passes = st.st_uid == uid   ? (st.st_mode & S_IXUSR) != 0
                          : st.st_gid == gid ? (st.st_mode & S_IXGRP) != 0
                                             : (st.st_mode & S_IXOTH) != 0;
      if (!passes) return false;
    }
    // The parent of "/" is "/" again, so without this the loop would not end for an absolute path.
    if (at == at.root_path()) break;
  }
  return true;
}

// Decides anew at each call from the effective user. The state folder itself is not part of the
// PassesTo check, because Prepare gives it to the chosen user.
Result<RunAs> Runner(const std::string& state) {
  if (::geteuid() != 0) return RunAs{};
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // getpwnam_r returns 0 for a user that does not exist and leaves `found` null, so both have to
  // be tested. Only the numeric ids are kept, so `buf` may end with this function.
  if (::getpwnam_r("nobody", &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
    return Fail("PostgreSQL will not run as root, and this computer has no user nobody to run it as");
  return RunAs{true, pw.pw_uid, pw.pw_gid, !PassesTo(state, pw.pw_uid, pw.pw_gid)};
}

// Builds the command line for `program`, unchanged for the current user or wrapped in setpriv for
// the other one.
supervise::Command As(const RunAs& who, const std::string& program, const std::vector<std::string>& args) {
  supervise::Command cmd;
  cmd.Env = supervise::BaseEnvironment();
  if (!who.other) {
    cmd.Path = program;
    cmd.Args = args;
    return cmd;
  }
  cmd.Path = kSetpriv;
  cmd.Args = {fmt::format("--reuid={}", who.uid), fmt::format("--regid={}", who.gid), "--clear-groups"};
  if (who.pass_folders)
    cmd.Args.insert(cmd.Args.end(), {"--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"});
  // The "--" ends setpriv's own options, so that the program's "-D" and the like are not taken for
  // them.
  cmd.Args.insert(cmd.Args.end(), {"--", program});
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  return cmd;
}

// The file's bytes; nothing when it does not exist.
Result<std::optional<std::string>> ReadIfThere(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Errorf("read {}: {}", path, base::ErrnoText(errno)));
  }
  return std::optional<std::string>(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// Accepts plain digits alone, with no sign or space. Nine digits at most keep the sum within int,
// since 999999999 is below 2147483647. "5432" builds up as 5, 54, 543, 5432; "" and "+5" give
// nothing.
std::optional<int> Decimal(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A started postgres: asked to stop with SIGINT (fast shutdown), its log
// closed once it has ended.
class PgProcess final : public supervise::Process {
 public:
  // Takes over the log descriptor along with the program; the caller must not close it afterwards.
  PgProcess(std::unique_ptr<supervise::Program> p, int log) : p_(std::move(p)), log_(log) {}
  ~PgProcess() override {
    if (log_ >= 0) ::close(log_);
  }
  supervise::Ending Ending() const override { return {p_->Pid(), false, SIGINT}; }
  Result<> Kill() override { return p_->Kill(); }
  Result<> Stop() override { return p_->Stop(); }
  Result<> Wait() override {
    Result<> r = p_->Wait();
    if (log_ >= 0) ::close(log_);
    // Marks the descriptor as closed. Its number may by then belong to another file, which the
    // destructor would close if it tried again.
    log_ = -1;
    return r;
  }

 private:
  std::unique_ptr<supervise::Program> p_;
  int log_;
};

// A connection of an app's role.
class PgHandle final : public Handle {
 public:
  explicit PgHandle(std::unique_ptr<PgConn> c) : c_(std::move(c)) {}
  Result<std::optional<int64_t>> Exec(const Context& ctx, const std::string& statement) override {
    return c_->Exec(ctx, statement);
  }
  // Gives the first column of the first row and ignores the rest. NULL becomes an empty string,
  // while a query without rows is an error.
  Result<std::string> QueryText(const Context& ctx, const std::string& query) override {
    auto rows = c_->Query(ctx, query);
    if (!rows) return Fail(rows.error());
    if (rows->empty() || rows->front().empty()) return Fail("sql: no rows in result set");
    return rows->front().front().value_or("");
  }

 private:
  std::unique_ptr<PgConn> c_;
};

// Refuses a statement that would begin, end or release the transaction a
// trial runs in. Text that PostgreSQL's parser refuses goes to the server,
// which refuses it the same way; one command per call lets nothing ride
// along with it.
Result<> KeepsTheTransaction(const std::string& statement) {
  // The parser returns the tree as JSON, shaped like
  // {"stmts":[{"stmt":{"TransactionStmt":{...}}}]} for a COMMIT. BEGIN, ROLLBACK, SAVEPOINT and
  // RELEASE come as the same kind of node, so one test covers them.
  PgQueryParseResult parsed = pg_query_parse(statement.c_str());
  // Frees the parser's result on each way out. It holds a reference, so it has to be declared
  // after `parsed`.
  struct Free {
    PgQueryParseResult& r;
    ~Free() { pg_query_free_parse_result(r); }
  } free{parsed};
  if (parsed.error != nullptr) return {};
  base::Json tree = base::ParseJsonValue(parsed.parse_tree ? parsed.parse_tree : "");
  if (tree.is_discarded() || !tree.is_object()) return Fail("the statement could not be read");
  auto stmts = tree.find("stmts");
  // Text with no statement in it, such as a lone comment, has nothing that could touch the
  // transaction.
  if (stmts == tree.end()) return {};
  for (const auto& s : *stmts) {
    auto stmt = s.find("stmt");
    if (stmt != s.end() && stmt->is_object() && stmt->contains("TransactionStmt")) return Fail(kOwnTransaction);
  }
  return {};
}

// The connection a trial's statements run on.
class TrialConn final : public Execer {
 public:
  explicit TrialConn(PgConn& c) : c_(c) {}
  Result<std::optional<int64_t>> Exec(const Context& ctx, const std::string& statement) override {
    if (auto k = KeepsTheTransaction(statement); !k) return Fail(k.error());
    return c_.Exec(ctx, statement);
  }

 private:
  PgConn& c_;
};

// Reads over the connection it is given, so inside an open transaction it sees that transaction's
// uncommitted tables and columns. The result maps table to column to type; a table without columns
// does not appear.
Result<dbserver::Shape> PostgresShapeOn(const Context& ctx, PgConn& c) {
  auto rows = c.Query(ctx, kPostgresShapeQuery);
  if (!rows) return Fail(rows.error());
  dbserver::Shape shape;
  for (const auto& r : *rows) shape[r[0].value_or("")][r[1].value_or("")] = r[2].value_or("");
  return shape;
}

// An empty `field` counts the rows of the table; otherwise just those with a value in it. Of 10
// rows with 3 NULLs in the field, the first gives 10 and the second 7.
Result<int64_t> PostgresCountOn(const Context& ctx, PgConn& c, const std::string& table, const std::string& field) {
  std::string sql = "SELECT COUNT(*) FROM " + DoubleQuoted(table);
  if (!field.empty()) sql += " WHERE " + DoubleQuoted(field) + " IS NOT NULL";
  auto rows = c.Query(ctx, sql);
  if (!rows) return Fail(rows.error());
  if (rows->empty() || rows->front().empty()) return Fail("sql: no rows in result set");
  return std::strtoll(rows->front().front().value_or("0").c_str(), nullptr, 10);
}

// Puts quotes around the name without escaping anything inside it, so callers run CheckName on the
// name beforehand.
std::string Ident(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

// A work folder "copy-*" in the state folder with the password file of one
// login, removed with this.
struct PostgresServer::Work {
  std::string path, user;
  Work(std::string p, std::string u) : path(std::move(p)), user(std::move(u)) {}
  // Emptying the source's path leaves one owner. Otherwise the moved-from object would delete the
  // folder while the new one still uses it.
  Work(Work&& o) noexcept : path(std::move(o.path)), user(std::move(o.user)) { o.path.clear(); }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  Work& operator=(Work&&) = delete;
  // Uses the error_code form because a destructor must not throw; a folder that cannot be removed
  // is left behind.
  ~Work() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string Records() const { return path + "/records"; }
};

// Returns a copy taken under the lock, because Prepare may pick another port when the server is
// started again.
int PostgresServer::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::string PostgresServer::Password() const {
  std::lock_guard lock(mu_);
  return password_;
}

// An empty text means that the programs are there. The server's own programs are asked for first,
// so that a missing client program gets the message that names it.
std::string PostgresServer::Unavailable() const {
  if (!find_->Find("initdb") || !find_->Find("postgres")) return "PostgreSQL is not part of this installation.";
  for (const char* program : {"pg_dump", "pg_restore"})
    if (!ClientProgram(program))
      return fmt::format("PostgreSQL in this installation is missing one of its own programs, {}.", program);
  return {};
}

// Looks in the folder of the postgres that was found, not anywhere else, so pg_dump and pg_restore
// come from the same installation as the server.
Result<std::string> PostgresServer::ClientProgram(const std::string& name) const {
  auto postgres = find_->Find("postgres");
  if (!postgres) return Fail(postgres.error());
  return ProgramsIn(fs::path(*postgres).parent_path().string())->Find(name);
}

std::string PostgresServer::DatabaseURL(const std::string& account, const std::string& database,
                                        const std::string& password) const {
  return fmt::format("postgres://{}:{}@127.0.0.1:{}/{}", account, password, Port(), database);
}

// For the case where account and database share one name, as Provision makes them.
std::string PostgresServer::URL(const std::string& name, const std::string& password) const {
  return DatabaseURL(name, name, password);
}

// "kuv" is the superuser that initdb creates in Prepare, with the admin key as its password. Each
// call logs in anew, since a PostgreSQL connection is bound to one database.
Result<std::unique_ptr<PgConn>> PostgresServer::Admin(const std::string& database) const {
  return PgConn::Connect({.user = "kuv", .password = Password(), .database = database, .port = Port()});
}

namespace {

// The last lines the server wrote to its log since `from` bytes (at most
// three, out of the last 4 KiB): its reason comes a line or two before the
// line that it gives up.
std::string LastLogLines(const std::string& path, std::uintmax_t from) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // Nothing new was written, or the log has become shorter than it was; in both cases no line can
  // be put down to this start.
  if (ec || size <= from) return "";
  // With 10000 bytes in the log and `from` at 9000, reading starts at 9000; with `from` at 0 it
  // starts at 5904. In the second case the first line may be cut.
  const std::uintmax_t start = std::max(from, size > 4096 ? size - 4096 : 0);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) lines.emplace_back(line);
    // The last line may lack its newline; an empty rest then ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
  return fmt::format("{}", fmt::join(lines, " / "));
}

}  // namespace

Result<> PostgresServer::Ensure(const Context& ctx) {
  const std::string log_path = state_ + "/postgres.log";
  std::error_code ec;
  // The log is appended to over many starts, so its size is noted before this one. If it grows
  // from 5000 to 5200 bytes, only the last 200 are quoted and an old failure is not shown as the
  // new reason.
  const std::uintmax_t before = fs::exists(log_path, ec) ? fs::file_size(log_path, ec) : 0;
  auto up = sup_.Ensure(
      ctx, [this](const Context& c) { return Prepare(c); }, [this] { return Child(); },
      [this](const Context& c) { return Ping(c); });
  if (up) return up;
  // What the server said as it failed (a port taken, a full disk) is what
  // a person needs to mend it; the log is in the state folder.
  if (std::string said = LastLogLines(log_path, ec ? 0 : before); !said.empty())
    return Fail(Errorf("{} (its log ends: {})", up.error(), said));
  return up;
}

// Readies what the server needs before its process starts, and can be run again before a later
// start. The steps build on each other: the folder holds the key, an old server has to be gone
// before its port is claimed and its data folder touched, and initdb runs last and only when
// needed.
Result<> PostgresServer::Prepare(const Context& ctx) {
  auto who = Runner(state_);
  if (!who) return Fail(who.error());
  std::error_code ec;
  fs::create_directories(state_, ec);
  if (ec) return Fail(Errorf("make {}: {}", state_, ec.message()));
  ::chmod(state_.c_str(), 0700);
  // The server's user has to create the data folder inside, which a folder of root with mode 0700
  // would not let it do.
  if (who->other && ::chown(state_.c_str(), who->uid, who->gid) != 0)
    return Fail(Errorf("give {} to the user PostgreSQL runs as: {}", state_, base::ErrnoText(errno)));

  auto key = KeyIn(state_ + "/admin.key");
  if (!key) return Fail(key.error());
  // initdb makes this key the password of "kuv". If it were used without being on disk, a later
  // run could no longer log in to the data folder.
  if (key->WriteError) return Fail(*key->WriteError);
  {
    std::lock_guard lock(mu_);
    password_ = key->Value;
  }

  // Comes before the port is looked at: a server left over from an earlier run may still be
  // listening on the saved port, which would then seem taken.
  if (auto r = ReapOrphan(); !r) return r;

  // The port: the saved one while it is free, else a new one, saved.
  const std::string port_file = state_ + "/port";
  auto saved = ReadIfThere(port_file);
  if (!saved) return Fail(saved.error());
  // Claimed until the next start: the server binds it only once it runs.
  // The claim of the last start goes first, or it would keep the saved
  // port from itself.
  {
    std::lock_guard lock(mu_);
    held_.Release();
  }
  std::optional<base::PortClaim> claim;
  if (*saved) {
    auto n = Decimal(base::TrimSpace(**saved));
    // A file with anything but a positive number counts as no saved port, and a new one is chosen
    // below.
    if (n && *n > 0) claim = base::ClaimPortIfFree(*n);
  }
  if (!claim) {
    auto free = base::ClaimFreePort();
    if (!free) return Fail(free.error());
    // Saved before it is used. The port is part of the URLs that DatabaseURL makes, so the next
    // start should find the same one.
    if (auto w = WriteOwnFile(port_file, std::to_string(free->Port())); !w) return w;
    claim = std::move(*free);
  }
  {
    std::lock_guard lock(mu_);
    // The number is read before the claim is moved away in the next line, and both change under
    // one lock so that Port() does not see half of the change.
    port_ = claim->Port();
    held_ = std::move(*claim);
  }

  // Written as the very last step, so its presence means that initdb ran to its end. A data folder
  // without it was left half made and is built again.
  const std::string marker = DataDir() + "/.initialised";
  if (fs::exists(marker, ec)) return {};

  // initdb refuses a folder that is not empty. A folder that does not exist is no error here.
  fs::remove_all(DataDir(), ec);
  if (ec) return Fail(Errorf("remove {}: {}", DataDir(), ec.message()));
  auto initdb = find_->Find("initdb");
  if (!initdb) return Fail(initdb.error());
  const std::string pwfile = state_ + "/admin.pw";
  // Removes the password file on each way out from here, whether initdb worked or not.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_pw{pwfile};
  if (auto w = WriteOwnFile(pwfile, key->Value + "\n"); !w) return w;
  // The file is written by root, while initdb reads it as the other user.
  if (who->other && ::chown(pwfile.c_str(), who->uid, who->gid) != 0)
    return Fail(Errorf("give {} to the user PostgreSQL runs as: {}", pwfile, base::ErrnoText(errno)));
  // The password goes through a file because a command line can be seen by other users of the
  // computer. With scram-sha-256 for both local and TCP logins, no connection gets in without a
  // password.
  supervise::Command cmd =
      As(*who, *initdb,
         {"-D", DataDir(), "-U", "kuv", "--pwfile=" + pwfile, "--auth=scram-sha-256", "-E", "UTF8", "--locale=C"});
  auto out = supervise::RunCollecting(ctx, cmd, "");
  if (out.Err) {
    fs::remove_all(DataDir(), ec);
    return Fail(Errorf("make the PostgreSQL data folder: {}: {}", *out.Err, base::TrimSpace(out.Output)));
  }
  return WriteOwnFile(marker, "1\n");
}

// Ends a server that an earlier run of this program left on the data
// folder. The pid file's id is only signalled while it names the
// installation's postgres on this data folder: after a crash or a reboot
// the id may belong to any program.
Result<> PostgresServer::ReapOrphan() {
  const std::string pid_file = DataDir() + "/postmaster.pid";
  auto text = ReadIfThere(pid_file);
  if (!text || !*text) return {};
  std::string_view first = **text;
  // The first line of postmaster.pid is the process id; the data folder and other facts follow on
  // lines of their own. "4321\n/data\n" gives "4321".
  first = base::TrimSpace(first.substr(0, first.find('\n')));
  // Zero is turned away along with unreadable text: kill with id 0 would signal this program's own
  // process group.
  auto pid = Decimal(first);
  // A file that names no process (left empty or cut short by a crash) is
  // one postgres refuses to start over.
  if (!pid || *pid == 0) {
    ::unlink(pid_file.c_str());
    return {};
  }
  // Process 1 is not signalled whatever the file says. If the process is gone, the stale file
  // stays, and postgres deals with it when it starts.
  if (*pid == 1 || !supervise::Running(*pid)) return {};
  auto postgres = find_->Find("postgres");
  if (!postgres || !supervise::IsProgram(*pid, *postgres, DataDir())) return {};
  ::kill(*pid, SIGINT);
  // SIGINT asks for a fast shutdown, which ends the sessions and still closes the data folder
  // properly. EndByID is the harder way and comes only after 20 seconds without success.
  if (supervise::AwaitGone(*pid, 20s)) return {};
  if (auto killed = supervise::EndByID(*pid); !killed)
    return Fail(Errorf("a PostgreSQL from a previous run (pid {}) will not stop: {}", *pid, killed.error()));
  supervise::AwaitGone(*pid, 5s);
  return {};
}

// Describes the server process to the supervisor. The callbacks keep `this`, so the PostgresServer
// has to outlive the child made from it.
supervise::Child PostgresServer::Child() {
  supervise::Child c;
  c.Name = "app databases (PostgreSQL)";
  // Looks up program, user and port at the time of the start and not when the Child is made, so a
  // port chosen by Prepare is the one that is used.
  c.Start = [this](const Context&) -> Result<std::unique_ptr<supervise::Process>> {
    auto postgres = find_->Find("postgres");
    if (!postgres) return Fail(postgres.error());
    auto who = Runner(state_);
    if (!who) return Fail(who.error());
    const std::string log_path = state_ + "/postgres.log";
    // O_APPEND keeps the earlier text, which the offset taken in Ensure relies on. O_NOFOLLOW
    // matters because the folder may belong to the server's user, who could put a link in place of
    // the log. The program opens the file itself and passes it on, so the server needs no right to
    // it.
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (log < 0) return Fail(Errorf("open {}: {}", log_path, base::ErrnoText(errno)));
    // With an empty unix_socket_directories the server makes no Unix socket, so loopback TCP is
    // the one way in.
    supervise::Command cmd =
        As(*who, *postgres,
           {"-D", DataDir(), "-p", std::to_string(Port()), "-c", "listen_addresses=127.0.0.1", "-c",
            "unix_socket_directories=", "-c", "max_connections=300", "-c", "shared_buffers=64MB"});
    cmd.Stdout = log;
    cmd.Stderr = log;
    cmd.OwnGroup = true;
    // The main postgres process tells its own child processes to end, so the stop signal is meant
    // for it alone.
    cmd.SignalGroup = false;
    cmd.Ask = SIGINT;
    auto p = supervise::Start(cmd);
    if (!p) {
      ::close(log);
      return Fail(p.error());
    }
    // From here on the PgProcess closes the log; until this point a failure had to do it.
    return std::unique_ptr<supervise::Process>(new PgProcess(std::move(*p), log));
  };
  c.Ready = [this](const Context& ctx) { return Ping(ctx); };
  c.ReadyTimeout = 60s;
  c.Shutdown = 30s;
  c.Restart = supervise::kPermanent;
  return c;
}

// Logs in and runs a query instead of just trying the port: a server that is still starting up or
// recovering accepts the connection but refuses the login.
Result<> PostgresServer::Ping(const Context& ctx) {
  auto admin = Admin("postgres");
  if (!admin) return Fail(admin.error());
  auto rows = (*admin)->Query(ctx, "SELECT 1");
  if (!rows) return Fail(rows.error());
  if (rows->empty() || rows->front().empty() || rows->front().front() != "1")
    return Fail("the server did not answer 1");
  return {};
}

Result<PostgresServer::Work> PostgresServer::ClientWork(const std::string& user, const std::string& password) const {
  std::string tmpl = state_ + "/copy-XXXXXX";
  // mkdtemp replaces the X's in `tmpl` itself and makes the folder with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Errorf("make a work folder: {}", base::ErrnoText(errno)));
  // Made before the password file is written, so a failed write removes the folder again.
  Work work(tmpl, user);
  // The format of libpq's password file: host, port, database, user and password, with "*" for any
  // database.
  if (auto w = WriteOwnFile(work.path + "/pgpass", fmt::format("127.0.0.1:{}:*:{}:{}\n", Port(), user, password)); !w)
    return Fail(w.error());
  return work;
}

// Runs a client program with the login of `work`, whose folder has to last until the program ends.
// On failure the program's own output becomes part of the error.
Result<> PostgresServer::Client(const Context& ctx, const Work& work, const std::string& program,
                                const std::vector<std::string>& args) const {
  auto path = ClientProgram(program);
  if (!path) return Fail(path.error());
  supervise::Command cmd;
  cmd.Path = *path;
  // --no-password makes a refused login fail at once; otherwise the program could wait for someone
  // to type a password.
  cmd.Args = {"--host=127.0.0.1", fmt::format("--port={}", Port()), "--username=" + work.user, "--no-password"};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  // The whole environment of the program. It names the password file, so the password itself is in
  // neither the arguments nor the environment.
  cmd.Env = {"PGPASSFILE=" + work.path + "/pgpass", "PGSSLMODE=disable"};
  auto out = supervise::RunCollecting(ctx, cmd, "");
  if (out.Err) return Fail(Errorf("{}: {}: {}", program, *out.Err, base::TrimSpace(out.Output)));
  return {};
}

// Can be repeated: an existing role gets the new password through ALTER, and an existing database
// is kept. CREATE DATABASE cannot run inside a transaction, so the statements go one by one; after
// a failure in between, another call carries on with what is there.
Result<> PostgresServer::Provision(const Context& ctx, const std::string& name, const std::string& password) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  if (auto c = CheckPassword(password); !c) return Fail(c.error());
  auto admin = Admin("postgres");
  if (!admin) return Fail(admin.error());
  auto roles = (*admin)->Query(ctx, "SELECT COUNT(*) FROM pg_roles WHERE rolname = $1", {name});
  if (!roles) return Fail(roles.error());
  auto databases = (*admin)->Query(ctx, "SELECT COUNT(*) FROM pg_database WHERE datname = $1", {name});
  if (!databases) return Fail(databases.error());
  auto some = [](const std::vector<PgRow>& rows) { return !rows.empty() && rows[0][0].value_or("0") != "0"; };
  // CREATE ROLE takes no bound arguments, so the verifier is written into the text. It consists of
  // base64, digits and separators and holds no single quote that could end the literal.
  auto verifier = (*admin)->Verifier(name, password);
  if (!verifier) return Fail(Errorf("make the app's database: {}", verifier.error()));
  std::vector<std::string> statements{
      fmt::format("{} ROLE {} LOGIN PASSWORD '{}'", some(*roles) ? "ALTER" : "CREATE", Ident(name), *verifier)};
  // template0 is the template PostgreSQL lets a database be made from with an encoding of its own
  // choice; it also holds nothing that was added to template1.
  if (!some(*databases))
    statements.push_back(fmt::format("CREATE DATABASE {0} OWNER {0} ENCODING 'UTF8' TEMPLATE template0", Ident(name)));
  // PUBLIC may connect to a new database by default, which would let the role of one app into the
  // database of another. The owner keeps its rights.
  statements.push_back(fmt::format("REVOKE ALL ON DATABASE {} FROM PUBLIC", Ident(name)));
  for (const std::string& s : statements)
    if (auto r = (*admin)->Exec(ctx, s); !r) return Fail(Errorf("make the app's database: {}", r.error()));
  return {};
}

Result<> PostgresServer::Drop(const Context& ctx, const std::string& name) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  auto admin = Admin("postgres");
  if (!admin) return Fail(admin.error());
  // The database goes first, because PostgreSQL does not drop a role that still owns one. FORCE
  // ends the sessions that are still connected, and IF EXISTS lets the call be repeated.
  for (const std::string& s : {fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", Ident(name)),
                               fmt::format("DROP ROLE IF EXISTS {}", Ident(name))})
    if (auto r = (*admin)->Exec(ctx, s); !r) return Fail(Errorf("remove the app's database: {}", r.error()));
  return {};
}

// Leaves the role in place, unlike Drop. Restore uses it to clear away a database that it could
// not fill.
Result<> PostgresServer::DropDatabase(const Context& ctx, const std::string& name) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  auto admin = Admin("postgres");
  if (!admin) return Fail(admin.error());
  if (auto r = (*admin)->Exec(ctx, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", Ident(name))); !r)
    return Fail(Errorf("remove the database: {}", r.error()));
  return {};
}

Result<> PostgresServer::Rename(const Context& ctx, const std::string& from, const std::string& to) {
  if (auto c = CheckName(from); !c) return Fail(c.error());
  if (auto c = CheckName(to); !c) return Fail(c.error());
  auto admin = Admin("postgres");
  if (!admin) return Fail(admin.error());
  // A database is renamed only with nobody connected to it.
  if (auto r = (*admin)->Query(
          ctx, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
          {from});
      !r) {
    return Fail(Errorf("rename the database: {}", r.error()));
  }
  // Possible because Admin is connected to "postgres": a session cannot rename the database it is
  // in. Roles keep their names, so the owner's account is still called what it was.
  if (auto r = (*admin)->Exec(ctx, fmt::format("ALTER DATABASE {} RENAME TO {}", Ident(from), Ident(to))); !r) {
    return Fail(Errorf("rename the database: {}", r.error()));
  }
  return {};
}

// The dump in pg_dump's custom format, returned as one string, so it has to fit in memory. The
// file it passes through goes with the Work folder on return.
Result<std::string> PostgresServer::Dump(const Context& ctx, const std::string& name) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  auto work = ClientWork("kuv", Password());
  if (!work) return Fail(work.error());
  if (auto r = Client(ctx, *work, "pg_dump", {"--format=custom", "--file=" + work->Records(), "--dbname=" + name}); !r)
    return Fail(Errorf("read the app's database: {}", r.error()));
  auto bytes = ReadIfThere(work->Records());
  if (!bytes) return Fail(bytes.error());
  if (!*bytes) return Fail(Errorf("read the app's database: pg_dump wrote no {}", work->Records()));
  return std::move(**bytes);
}

Result<> PostgresServer::Restore(const Context& ctx, const std::string& name, const std::string& account,
                                 const std::string& password, const std::string& dump) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  if (auto c = CheckName(account); !c) return Fail(c.error());
  if (auto c = CheckPassword(password); !c) return Fail(c.error());
  // The archive is replayed logged in as the account, so it can make and
  // change only what the account may.
  auto work = ClientWork(account, password);
  if (!work) return Fail(work.error());
  if (auto w = WriteOwnFile(work->Records(), dump); !w) return w;
  auto admin = Admin("postgres");
  if (!admin) return Fail(admin.error());
  // There is no check for an existing database: the command fails then, and does so before `undo`
  // exists, so a database that was there already is not dropped.
  if (auto r = (*admin)->Exec(ctx, fmt::format("CREATE DATABASE {} OWNER {} ENCODING 'UTF8' TEMPLATE template0",
                                               Ident(name), Ident(account)));
      !r)
    return Fail(Errorf("make the database: {}", r.error()));
  // Uses a background context, because the restore may have failed precisely because `ctx` was
  // cancelled. A failed cleanup is noted while the caller still gets the first error.
  auto undo = [&] {
    sup_.NoteUntidy(DropDatabase(Context::Background(), name), "a half-restored database could not be dropped");
  };
  if (auto r = (*admin)->Exec(ctx, fmt::format("REVOKE ALL ON DATABASE {} FROM PUBLIC", Ident(name))); !r) {
    undo();
    return Fail(Errorf("make the database: {}", r.error()));
  }
  // Closes the admin connection, which is not needed while pg_restore runs; DropDatabase opens its
  // own if it comes to that.
  admin->reset();
  // A single transaction makes the replay all or nothing. Without owners and privileges from the
  // archive, the objects belong to the account that is logged in, even if the dump came from a
  // database of another role.
  if (auto r = Client(ctx, *work, "pg_restore",
                      {"--no-owner", "--no-privileges", "--single-transaction", "--dbname=" + name, work->Records()});
      !r) {
    undo();
    return Fail(Errorf("put the records back: {}", r.error()));
  }
  return {};
}

Result<> PostgresServer::Copy(const Context& ctx, const std::string& from, const std::string& into,
                              const std::string& account, const std::string& password) {
  return CopyByDump(*this, ctx, from, into, account, password);
}

Result<std::unique_ptr<Handle>> PostgresServer::Open(const std::string& account, const std::string& database,
                                                     const std::string& password) {
  if (auto c = CheckName(account); !c) return Fail(c.error());
  if (auto c = CheckName(database); !c) return Fail(c.error());
  auto conn = PgConn::Connect({.user = account, .password = password, .database = database, .port = Port()});
  if (!conn) return Fail(conn.error());
  return std::unique_ptr<Handle>(new PgHandle(std::move(*conn)));
}

// Connects to the named database itself, since pg_class and pg_attribute hold the tables of the
// current database alone.
Result<dbserver::Shape> PostgresServer::Shape(const Context& ctx, const std::string& name) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  auto admin = Admin(name);
  if (!admin) return Fail(admin.error());
  return PostgresShapeOn(ctx, **admin);
}

Result<int64_t> PostgresServer::Count(const Context& ctx, const std::string& database, const std::string& table,
                                      const std::string& field) {
  if (auto c = CheckName(database); !c) return Fail(c.error());
  auto admin = Admin(database);
  if (!admin) return Fail(admin.error());
  return PostgresCountOn(ctx, **admin, table, field);
}

// Tries the statements as the app's own account and reports what they would change, leaving the
// database as it was. The shape is read before and after; the counts run in the same transaction,
// on both sides of a return to the savepoint. A statement that fails is a result of the trial,
// while an Error means that the trial itself could not be carried out.
Result<dbserver::Trial> PostgresServer::Try(const Context& ctx, const TrialSpec& spec) {
  if (auto c = CheckName(spec.Database); !c) return Fail(c.error());
  if (auto c = CheckName(spec.Account); !c) return Fail(c.error());
  auto before = Shape(ctx, spec.Database);
  if (!before) return Fail(before.error());
  auto opened =
      PgConn::Connect({.user = spec.Account, .password = spec.Password, .database = spec.Database, .port = Port()});
  if (!opened) return Fail(opened.error());
  PgConn& c = **opened;
  if (auto r = c.Exec(ctx, "BEGIN"); !r) return Fail(r.error());
  // Declared after `opened`, so the rollback is sent while the connection is still there. It also
  // runs after a cancelled `ctx`, hence the background context.
  struct Rollback {
    PgConn& c;
    const Supervised& sup;
    ~Rollback() {
      sup.NoteUntidy(c.Exec(Context::Background(), "ROLLBACK"), "a trial's transaction could not be rolled back");
    }
  } rollback{c, sup_};
  // Marks the state before the statements, so that `undo` can go back to it without ending the
  // transaction.
  if (auto r = c.Exec(ctx, "SAVEPOINT kuv_trial"); !r) return Fail(r.error());

  TrialConn on(c);
  RunOutcome run = RunStatements(ctx, on, spec.Statements);
  // After a failed statement PostgreSQL refuses further queries in the transaction, so no shape or
  // count could be read; the trial carries the message alone.
  if (!run.Failed.empty()) return Trial{run.Failed, {}};
  if (!c.InTransaction()) return Fail("the trial's transaction ended before its statements did");

  // Read over the trial's own connection, because no other session can see the uncommitted
  // changes.
  auto after = PostgresShapeOn(ctx, c);
  if (!after) return Fail(after.error());
  CountFunc count = [&](const std::string& table, const std::string& field) {
    return PostgresCountOn(ctx, c, table, field);
  };
  // The savepoint outlives a ROLLBACK TO, and the transaction stays open for more counts.
  auto undo = [&]() -> Result<> {
    if (auto r = c.Exec(ctx, "ROLLBACK TO SAVEPOINT kuv_trial"); !r) return Fail(r.error());
    return {};
  };
  // `count` is passed twice because it follows the connection's state: it sees the rows as the
  // statements left them until `undo` runs, and the rows from before the trial afterwards.
  return TrialOf(*before, *after, count, undo, count, run.Counts);
}

}  // namespace kuv::dbserver
