#include "dbserver/postgres.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dbserver/testfiles.h"
#include "dbserver/trial.h"
#include "supervise/process.h"
#include "testing/peer.h"

namespace kuv::dbserver {

namespace {

namespace fs = std::filesystem;
using testfiles::ReadFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// This machine's PostgreSQL installation, as Debian lays it out.
std::string PostgresBin() {
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/usr/lib/postgresql", ec))
    if (fs::exists(d.path() / "bin" / "initdb")) return (d.path() / "bin").string();
  return "";
}

// A folder for state; reachable by nobody, who runs the server when the
// tests run as root.
std::string TempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  std::string made = ::mkdtemp(tmpl.data());
  ::chmod(made.c_str(), 0711);
  return made;
}

void Write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// One PostgreSQL cluster for apps, shared by the cases that only use its
// databases.
class Postgres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string(TempDir("kuv-pg-"));
    server_ = new PostgresServer(ProgramsIn(PostgresBin()), *root_ + "/postgres", logging::Logger());
    auto up = server_->Ensure(base::Context::Background());
    ASSERT_TRUE(up) << up.error().Message();
  }
  static void TearDownTestSuite() {
    if (server_) server_->Stop();
    delete server_;
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
  }

  PostgresServer& Db() { return *server_; }
  base::Context ctx = base::Context::Background();

  // The first cell of a query as the superuser on `database`.
  std::string Text(const std::string& database, const std::string& sql) {
    auto a = Db().Admin(database);
    EXPECT_TRUE(a) << a.error().Message();
    if (!a) return "";
    auto rows = (*a)->Query(ctx, sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    if (!rows || rows->empty()) return "";
    return (*rows)[0][0].value_or("NULL");
  }
  void As(const std::string& name, const std::string& password, const std::vector<std::string>& sql) {
    auto h = Db().Open(name, name, password);
    ASSERT_TRUE(h) << h.error().Message();
    for (const auto& s : sql) {
      auto r = (*h)->Exec(ctx, s);
      ASSERT_TRUE(r) << s << ": " << r.error().Message();
    }
  }
  // What a table holds, in one text that changes with any of it.
  std::string Digest(const std::string& database, const std::string& table) {
    return Text(database, "SELECT md5(COALESCE(string_agg(t::text, ',' ORDER BY t::text), '')) FROM " + table + " t");
  }

  // A provisioned app database, removed after the case.
  std::string App(const std::string& name) {
    std::string pw = *NewPassword();
    auto r = Db().Provision(ctx, name, pw);
    EXPECT_TRUE(r) << r.error().Message();
    made_.push_back(name);
    return pw;
  }
  void TearDown() override {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)Db().Drop(ctx, *it);
  }

  std::vector<std::string> made_;
  static std::string* root_;
  static PostgresServer* server_;
};
std::string* Postgres::root_ = nullptr;
PostgresServer* Postgres::server_ = nullptr;

TEST(PostgresInstallation, UnavailableNamesWhatIsMissing) {
  std::string bin = PostgresBin();
  ASSERT_FALSE(bin.empty()) << "no PostgreSQL installation under /usr/lib/postgresql";
  std::string root = TempDir("kuv-pgbin-");
  fs::create_directories(root + "/part");
  for (const char* p : {"initdb", "postgres", "pg_dump"}) fs::create_symlink(bin + "/" + p, root + "/part/" + p);
  struct Case {
    std::string folder, unavailable;
  } cases[] = {
      {bin, ""},
      {root + "/none", "PostgreSQL is not part of this installation."},
      {root + "/part", "PostgreSQL in this installation is missing one of its own programs, pg_restore."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PostgresServer(ProgramsIn(c.folder), root + "/state", logging::Logger()).Unavailable(), c.unavailable)
        << c.folder;
  fs::remove_all(root);
}

// Stopping and starting a cluster of its own: made once, an orphan of an
// earlier run ended, a taken port given up.
// Run by root, PostgreSQL runs as nobody, which cannot pass a home folder
// of mode 0700 above the apps folder.
TEST(PostgresLifecycle, RunsUnderAHomeFolderOnlyItsOwnerPasses) {
  if (::geteuid() != 0) KUV_PEER_MISSING() << "only root hands PostgreSQL to another user";
  base::Context ctx = base::Context::Background();
  std::string root = TempDir("kuv-pghome-");
  const std::string home = root + "/home";
  fs::create_directories(home + "/apps/.servers");
  ::chmod(home.c_str(), 0700);
  PostgresServer db(ProgramsIn(PostgresBin()), home + "/apps/.servers/postgres", logging::Logger());
  auto up = db.Ensure(ctx);
  ASSERT_TRUE(up) << up.error().Message();
  std::string pw = *NewPassword();
  ASSERT_TRUE(db.Provision(ctx, "app_home", pw));
  auto h = db.Open("app_home", "app_home", pw);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_TRUE((*h)->Exec(ctx, "CREATE TABLE t (a INT)"));
  db.Stop();
  ASSERT_TRUE(db.Ensure(ctx)) << "a second start";
  EXPECT_TRUE(db.Open("app_home", "app_home", pw));
  EXPECT_EQ(testfiles::Mode(home), 0700u) << "the home folder was opened to others";
  db.Stop();
  fs::remove_all(root);
}

TEST(PostgresLifecycle, MadeOnceOrphansEndedAndPortsSettled) {
  base::Context ctx = base::Context::Background();
  std::string bin = PostgresBin();
  std::string root = TempDir("kuv-pglife-");
  std::string state = root + "/postgres", data = state + "/data";
  PostgresServer db(ProgramsIn(bin), state, logging::Logger());
  ASSERT_TRUE(db.Ensure(ctx));
  EXPECT_EQ(ReadFile(data + "/.initialised"), "1\n");
  EXPECT_EQ(testfiles::Mode(state), 0700u);
  EXPECT_EQ(testfiles::Mode(state + "/admin.key"), 0600u);
  EXPECT_EQ(ReadFile(state + "/admin.key").size(), 48u);
  EXPECT_EQ(ReadFile(state + "/port"), std::to_string(db.Port()));
  EXPECT_FALSE(fs::exists(state + "/admin.pw"));
  ASSERT_TRUE(db.Ensure(ctx));  // running: nothing to do
  std::string pw = *NewPassword();
  ASSERT_TRUE(db.Provision(ctx, "app_kept", pw));
  const int port = db.Port();

  // Made once: a second start keeps the cluster and what it holds.
  db.Stop();
  ASSERT_TRUE(db.Ensure(ctx));
  EXPECT_EQ(db.Port(), port);
  EXPECT_TRUE(db.Open("app_kept", "app_kept", pw));

  // A postgres of an earlier run on this data folder is ended.
  db.Stop();
  supervise::Command cmd;
  std::vector<std::string> args = {
      bin + "/postgres",         "-D", data, "-p", std::to_string(port), "-c", "listen_addresses=127.0.0.1", "-c",
      "unix_socket_directories="};
  if (::geteuid() == 0) {
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    cmd.Path = "/usr/bin/setpriv";
    cmd.Args = {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
                "--clear-groups", "--"};
    cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  } else {
    cmd.Path = args[0];
    cmd.Args.assign(args.begin() + 1, args.end());
  }
  cmd.Env = supervise::BaseEnvironment();
  auto orphan = supervise::Start(cmd);
  ASSERT_TRUE(orphan) << orphan.error().Message();
  for (int i = 0; i < 100 && !fs::exists(data + "/postmaster.pid"); ++i) std::this_thread::sleep_for(100ms);
  std::thread reaper([&] { (void)(*orphan)->Wait(); });  // it is this test's child
  ASSERT_TRUE(db.Ensure(ctx));
  reaper.join();
  EXPECT_FALSE(supervise::Running((*orphan)->Pid()));
  EXPECT_NE(ReadFile(data + "/postmaster.pid").substr(0, std::to_string((*orphan)->Pid()).size() + 1),
            std::to_string((*orphan)->Pid()) + "\n");
  EXPECT_TRUE(db.Open("app_kept", "app_kept", pw));

  // A pid file that names no postgres of this cluster: nothing is signalled
  // and the server starts.
  auto sleeper = supervise::Start({.Path = "/bin/sleep", .Args = {"60"}});
  ASSERT_TRUE(sleeper);
  for (const std::string& pid : {std::string(""), std::string("0"), std::string("garbage"), std::string("1"),
                                 std::to_string(0x3ffffff), std::to_string((*sleeper)->Pid())}) {
    db.Stop();
    Write(data + "/postmaster.pid", fmt::format("{}\n{}\n", pid, data));
    auto up = db.Ensure(ctx);
    EXPECT_TRUE(supervise::Running((*sleeper)->Pid())) << pid;
    if (pid == std::to_string((*sleeper)->Pid()) && ::geteuid() != 0) continue;  // postgres itself refuses then
    EXPECT_TRUE(up) << pid << ": " << up.error().Message();
  }
  (void)(*sleeper)->Kill();
  (void)(*sleeper)->Wait();

  // A saved port that another program holds: a new one, saved.
  db.Stop();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // the stopped server's connections may still wait out their close
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_TRUE(db.Ensure(ctx));
  ::close(holder);
  EXPECT_NE(db.Port(), port);
  EXPECT_EQ(ReadFile(state + "/port"), std::to_string(db.Port()));
  EXPECT_EQ(db.URL("app_kept", pw),
            "postgres://app_kept:" + pw + "@127.0.0.1:" + std::to_string(db.Port()) + "/app_kept");
  EXPECT_TRUE(db.Open("app_kept", "app_kept", pw));

  // A data folder without its mark (a first start cut short) is made anew.
  db.Stop();
  fs::remove(data + "/.initialised");
  ASSERT_TRUE(db.Ensure(ctx));
  EXPECT_FALSE(db.Open("app_kept", "app_kept", pw));
  EXPECT_EQ(ReadFile(data + "/.initialised"), "1\n");

  // A setting the server refuses: the start fails as soon as the server
  // exits, with what it said, not after the whole wait for an answer.
  db.Stop();
  {
    std::ofstream conf(data + "/postgresql.conf", std::ios::app);
    conf << "\nmax_wal_senders = many\n";
  }
  auto refused = db.Ensure(ctx);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("exited before it was ready: exit status 1"));
  EXPECT_THAT(refused.error().Message(), HasSubstr("max_wal_senders"));
  db.Stop();
  fs::remove_all(root);
}

TEST_F(Postgres, ProvisionResetsOnlyThePasswordAndDropRemovesBoth) {
  std::string first = App("app_twice");
  As("app_twice", first, {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1)"});
  std::string second = *NewPassword();
  // With the superuser's statements logged, as an administrator may set it.
  {
    auto a = Db().Admin("postgres");
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->Exec(ctx, "ALTER ROLE kuv SET log_statement = 'ddl'"));
  }
  ASSERT_TRUE(Db().Provision(ctx, "app_twice", second));
  EXPECT_FALSE(Db().Open("app_twice", "app_twice", first));
  As("app_twice", second, {"INSERT INTO t VALUES (2)"});
  EXPECT_EQ(Text("app_twice", "SELECT COUNT(*) FROM t"), "2");
  EXPECT_EQ(Text("postgres", "SELECT datacl::text FROM pg_database WHERE datname = 'app_twice'"),
            "{app_twice=CTc/app_twice}");
  // The password reaches the server, and so its log, only as its verifier.
  EXPECT_THAT(Text("postgres", "SELECT rolpassword FROM pg_authid WHERE rolname = 'app_twice'"),
              StartsWith("SCRAM-SHA-256$4096:"));
  std::string log = ReadFile(*root_ + "/postgres/postgres.log");
  EXPECT_THAT(log, HasSubstr(": ALTER ROLE \"app_twice\" LOGIN PASSWORD 'SCRAM-SHA-256$4096:"));
  EXPECT_EQ(log.find(second), std::string::npos);
  {
    auto a = Db().Admin("postgres");
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->Exec(ctx, "ALTER ROLE kuv RESET log_statement"));
  }

  // Another app's role cannot even connect.
  std::string other = App("app_other");
  EXPECT_FALSE(Db().Open("app_other", "app_twice", other));
  EXPECT_EQ(Db().Provision(ctx, "app_twice", "ABC").error().Message(), "dbserver: a password is generated hex");
  EXPECT_EQ(Db().Provision(ctx, "app-x", second).error().Message(), "dbserver: \"app-x\" is not a name this makes");

  ASSERT_TRUE(Db().Drop(ctx, "app_nothing"));
  ASSERT_TRUE(Db().Drop(ctx, "app_twice"));
  EXPECT_EQ(Text("postgres", "SELECT COUNT(*) FROM pg_roles WHERE rolname = 'app_twice'"), "0");
  EXPECT_EQ(Text("postgres", "SELECT COUNT(*) FROM pg_database WHERE datname = 'app_twice'"), "0");
}

// Names that would match each other were `_` read as a wildcard, as a
// MariaDB grant reads it.
TEST_F(Postgres, AnAccountReachesNoDatabaseItsNameMatchesAsAPattern) {
  for (const auto& [wide_name, narrow_name] :
       {std::pair{"app_n_tes", "app_notes"}, std::pair{"app_a__b", "app_a_xb"}}) {
    const std::string wide = App(wide_name), narrow = App(narrow_name);
    As(narrow_name, narrow, {"CREATE TABLE secrets (v TEXT)", "INSERT INTO secrets VALUES ('kept')"});
    As(wide_name, wide, {"CREATE TABLE secrets (v TEXT)"});
    EXPECT_FALSE(Db().Open(wide_name, narrow_name, wide));
    EXPECT_FALSE(Db().Open(narrow_name, wide_name, narrow));
    EXPECT_EQ(Text(narrow_name, "SELECT string_agg(v, ',') FROM secrets"), "kept");
    EXPECT_EQ(Text(wide_name, "SELECT COUNT(*) FROM secrets"), "0");
  }
}

TEST_F(Postgres, RenameKeepsTheOwnerAndEndsConnections) {
  std::string pw = App("app_renamed");
  made_.push_back("app_renamed_to");
  As("app_renamed", pw, {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1)"});
  auto held = Db().Open("app_renamed", "app_renamed", pw);
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->Exec(ctx, "SELECT 1"));
  auto renamed = Db().Rename(ctx, "app_renamed", "app_renamed_to");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(Text("postgres", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'app_renamed_to'"),
            "app_renamed");
  EXPECT_EQ(Text("postgres", "SELECT COUNT(*) FROM pg_database WHERE datname = 'app_renamed'"), "0");
  auto h = Db().Open("app_renamed", "app_renamed_to", pw);
  ASSERT_TRUE(h);
  EXPECT_TRUE((*h)->Exec(ctx, "INSERT INTO t VALUES (2)"));
  h->reset();
  EXPECT_EQ(Text("app_renamed_to", "SELECT COUNT(*) FROM t"), "2");
  std::string other = App("app_taken");
  EXPECT_FALSE(Db().Rename(ctx, "app_renamed_to", "app_taken"));
  EXPECT_FALSE(Db().Rename(ctx, "app_missing", "app_renamed"));
  EXPECT_EQ(Text("app_renamed_to", "SELECT COUNT(*) FROM t"), "2");
}

TEST_F(Postgres, CopyRestoresEverythingOwnedByTheAccount) {
  std::string pw = App("app_src");
  As("app_src", pw,
     {"CREATE TABLE items (id SERIAL PRIMARY KEY, name TEXT NOT NULL, price NUMERIC(10,2))",
      "INSERT INTO items (name, price) VALUES ('a', 1.5), ('b', NULL), ('c''s', 2)",
      "CREATE VIEW cheap AS SELECT name FROM items WHERE price < 2"});
  std::string into = App("app_dst");
  ASSERT_TRUE(Db().DropDatabase(ctx, "app_dst"));
  auto copied = Db().Copy(ctx, "app_src", "app_dst", "app_dst", into);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(Digest("app_dst", "items"), Digest("app_src", "items"));
  EXPECT_EQ(Text("app_dst", "SELECT string_agg(tableowner, ',') FROM pg_tables WHERE schemaname = 'public'"),
            "app_dst");
  As("app_dst", into, {"INSERT INTO items (name) VALUES ('d')"});
  EXPECT_EQ(Text("app_dst", "SELECT MAX(id) FROM items"), "4");
  EXPECT_EQ(Text("app_dst", "SELECT string_agg(name, ',') FROM cheap"), "a");
  for (const auto& entry : fs::directory_iterator(*root_ + "/postgres"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("copy-")) << entry.path();

  // Into a database that exists: refused, and that database is left alone.
  auto dump = Db().Dump(ctx, "app_src");
  ASSERT_TRUE(dump);
  std::string before = Digest("app_dst", "items");
  auto again = Db().Restore(ctx, "app_dst", "app_dst", into, *dump);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), StartsWith("make the database: "));
  EXPECT_EQ(Digest("app_dst", "items"), before);

  // An archive pg_restore cannot read leaves no database behind.
  std::string junk_pw = App("app_junk");
  ASSERT_TRUE(Db().DropDatabase(ctx, "app_junk"));
  auto junk = Db().Restore(ctx, "app_junk", "app_junk", junk_pw, "PGDMP this is no archive");
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error().Message(), StartsWith("put the records back: pg_restore: "));
  EXPECT_EQ(Text("postgres", "SELECT COUNT(*) FROM pg_database WHERE datname = 'app_junk'"), "0");
  EXPECT_EQ(Text("postgres", "SELECT COUNT(*) FROM pg_roles WHERE rolname = 'app_junk'"), "1");

  auto missing = Db().Copy(ctx, "app_none", "app_junk", "app_junk", junk_pw);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("read the app's database: pg_dump: "));
}

// An archive from elsewhere is replayed as the target's own role: what it
// says about roles cannot reach beyond that role's rights.
TEST_F(Postgres, RestoreOfACraftedArchiveGainsNoRights) {
  std::string pw = App("app_made");
  std::string comment(120, 'x');
  As("app_made", pw, {"CREATE TABLE t (a INT)", "COMMENT ON TABLE t IS '" + comment + "'"});
  auto dump = Db().Dump(ctx, "app_made");
  ASSERT_TRUE(dump);
  std::string original = "IS '" + comment + "';";
  size_t at = dump->find(original);
  ASSERT_NE(at, std::string::npos);
  std::string crafted = "IS 'x';RESET ROLE;ALTER ROLE app_victim SUPERUSER;";
  crafted += std::string(original.size() - crafted.size() - 2, ' ') + "--";
  ASSERT_EQ(crafted.size(), original.size());
  std::string archive = *dump;
  archive.replace(at, original.size(), crafted);

  std::string victim = App("app_victim");
  ASSERT_TRUE(Db().DropDatabase(ctx, "app_victim"));
  auto r = Db().Restore(ctx, "app_victim", "app_victim", victim, archive);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("put the records back: pg_restore: "));
  EXPECT_THAT(r.error().Message(), HasSubstr("must be superuser"));
  EXPECT_EQ(Text("postgres", "SELECT rolsuper::text FROM pg_roles WHERE rolname = 'app_victim'"), "false");
  EXPECT_EQ(Text("postgres", "SELECT COUNT(*) FROM pg_database WHERE datname = 'app_victim'"), "0");
}

TEST_F(Postgres, TrialReportsWhatItWouldDoAndKeepsNothing) {
  std::string pw = App("app_shop");
  As("app_shop", pw,
     {"CREATE TABLE app_db_version (version INT)",
      "CREATE TABLE items (id SERIAL PRIMARY KEY, name TEXT, price NUMERIC(10,2), note TEXT)",
      "CREATE TABLE old_tags (id INT)", "INSERT INTO items (name, price, note) VALUES ('a', 1.25, NULL), ('b', 2, 'x')",
      "INSERT INTO old_tags VALUES (1), (2), (3)"});
  std::string items = Digest("app_shop", "items");
  TrialSpec spec{.Database = "app_shop", .Account = "app_shop", .Password = pw};
  spec.Statements = {
      "CREATE TABLE orders (id SERIAL PRIMARY KEY, item INT)",
      "ALTER TABLE items ADD COLUMN stock INT",
      "ALTER TABLE items RENAME COLUMN note TO remark",
      "ALTER TABLE items ALTER COLUMN price TYPE NUMERIC(5,1)",
      "ALTER TABLE old_tags RENAME TO tags",
      "-- stock for everyone\nUPDATE items SET stock = 5 WHERE name = 'a'",
      "insert into orders (item) values (1)",
      "/* two */ /* more */ INSERT INTO orders (item) VALUES (1), (2)",
      "DELETE FROM orders WHERE id = 1",
      "INSERT INTO app_db_version VALUES (7)",
      "ALTER TABLE app_db_version ADD COLUMN at TEXT",
  };
  auto trial = Db().Try(ctx, spec);
  ASSERT_TRUE(trial) << trial.error().Message();
  EXPECT_EQ(trial->Failed, "");
  std::vector<Effect> want{
      {.Kind = kAddsTable, .Table = "orders"},
      {.Kind = kAddsTable, .Table = "tags"},
      {.Kind = kAddsField, .Table = "items", .Field = "remark", .To = "text", .Count = 1, .Total = 2},
      {.Kind = kAddsField, .Table = "items", .Field = "stock", .To = "integer", .Count = 1, .Total = 2},
      // Only the sizes differ, and the records hold values that would be rounded.
      {.Kind = kChangesField,
       .Table = "items",
       .Field = "price",
       .From = "numeric(10,2)",
       .To = "numeric(5,1)",
       .Count = 2,
       .Total = 2},
      {.Kind = kRemovesField, .Table = "items", .Field = "note", .From = "text", .Count = 1, .Total = 2},
      {.Kind = kRemovesTable, .Table = "old_tags", .Count = 3},
      {.Kind = kChangesRecords, .Count = 4, .Verb = "INSERT"},
      {.Kind = kChangesRecords, .Count = 1, .Verb = "UPDATE"},
      {.Kind = kChangesRecords, .Count = 1, .Verb = "DELETE"},
  };
  EXPECT_EQ(trial->Effects, want);
  EXPECT_EQ(Digest("app_shop", "items"), items);
  EXPECT_EQ(Text("app_shop", "SELECT COUNT(*) FROM pg_tables WHERE tablename IN ('orders', 'tags')"), "0");

  struct Case {
    std::vector<std::string> statements;
    std::string failed;
  } cases[] = {
      {{"CREATE TABLE extra (a INT)", "INSERT INTO missing VALUES ('" + std::string(200, 'z') + "')",
        "DROP TABLE items"},
       ("INSERT INTO missing VALUES ('" + std::string(200, 'z')).substr(0, 157) +
           "...: ERROR: relation \"missing\" does not exist (SQLSTATE 42P01)"},
      // Refused inside any transaction block: the server's own words.
      {{"DELETE FROM items", "CREATE DATABASE app_elsewhere"},
       "CREATE DATABASE app_elsewhere: ERROR: CREATE DATABASE cannot run inside a transaction block (SQLSTATE 25001)"},
  };
  for (const Case& c : cases) {
    spec.Statements = c.statements;
    auto failed = Db().Try(ctx, spec);
    ASSERT_TRUE(failed) << failed.error().Message();
    EXPECT_EQ(failed->Failed, c.failed);
    EXPECT_TRUE(failed->Effects.empty());
    EXPECT_EQ(Digest("app_shop", "items"), items);
  }
}

TEST_F(Postgres, TrialRefusesStatementsThatControlItsTransaction) {
  std::string pw = App("app_bank");
  As("app_bank", pw,
     {"CREATE TABLE accounts (id INT PRIMARY KEY, amount INT)", "INSERT INTO accounts VALUES (1, 100)"});
  std::string own = kOwnTransaction;
  struct Case {
    std::string statement, failed;
  } cases[] = {
      {"COMMIT", "COMMIT: " + own},
      {"END", "END: " + own},
      {"commit /* now */", "commit /* now */: " + own},
      {"ROLLBACK", "ROLLBACK: " + own},
      {"RELEASE SAVEPOINT kuv_trial", "RELEASE SAVEPOINT kuv_trial: " + own},
      {"ROLLBACK TO SAVEPOINT kuv_trial", "ROLLBACK TO SAVEPOINT kuv_trial: " + own},
      {"SAVEPOINT mine", "SAVEPOINT mine: " + own},
      {"BEGIN", "BEGIN: " + own},
      {"START TRANSACTION", "START TRANSACTION: " + own},
      {"PREPARE TRANSACTION 'kept'", "PREPARE TRANSACTION 'kept': " + own},
      {"DELETE FROM accounts; COMMIT", "DELETE FROM accounts; COMMIT: " + own},
      {"DELETE FROM accounts; DELETE FROM accounts",
       "DELETE FROM accounts; DELETE FROM accounts: ERROR: cannot insert multiple commands into a prepared statement "
       "(SQLSTATE 42601)"},
      {"DO $$BEGIN DELETE FROM accounts; COMMIT; END$$",
       "DO $$BEGIN DELETE FROM accounts; COMMIT; END$$: ERROR: invalid transaction termination (SQLSTATE 2D000)"},
  };
  for (const Case& c : cases) {
    auto trial = Db().Try(ctx, {.Database = "app_bank",
                                .Account = "app_bank",
                                .Password = pw,
                                .Statements = {"UPDATE accounts SET amount = 0", c.statement, "DELETE FROM accounts",
                                               "DROP TABLE accounts"}});
    ASSERT_TRUE(trial) << c.statement << ": " << trial.error().Message();
    EXPECT_EQ(trial->Failed, c.failed);
    EXPECT_EQ(Text("app_bank", "SELECT string_agg(id || ':' || amount, ',') FROM accounts"), "1:100") << c.statement;
  }
  EXPECT_EQ(Text("postgres", "SELECT COUNT(*) FROM pg_prepared_xacts"), "0");
}

}  // namespace
}  // namespace kuv::dbserver
