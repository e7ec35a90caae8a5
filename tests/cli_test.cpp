// The `kuv` program as a whole: subcommands, exit statuses, configuration
// failures, log lines and the stop on a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "process.h"
#include "testing/mysql.h"
#include "testing/service.h"
#include "testing/tempdir.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;
using testproc::Outcome;

// Runs the built `kuv` binary as a child process with a chosen environment, arguments and working
// folder, then judges it from outside by exit status, ending signal, stdout and stderr. Run serves
// cases that go straight to their end; Child serves those that need a signal, a closed stream or a
// wait for a log line. Several tests point the database at port 1 of loopback, so an error or
// answer other than a failed connection shows the program stopped before using it. Tests that need
// a real database make their own through the macros, with or without the migrations applied.
// Messages are matched word for word, so a change of wording in the program must be made here too.
const std::string kKuv = KUV_BINARY;
// Compared whole when no subcommand is given, as the start of the output for help, and as a part
// of stderr for an unknown subcommand, where other text may stand around it.
const std::string kUsage =
    "usage: kuv <server|dev|worker|personal|migrate [up|down|status|version]|schema [--dump-sql|--update]|bootstrap|"
    "join-token|version>\n";
// One 64-character string serves both as the encryption key, after its "1:" prefix, and as the
// session secret.
const std::string kKeys = std::string(64, 'a');

// The settings that carry a server past its configuration check. The log format is JSON because
// tests look for fragments such as "message":"shutdown complete"; a test that wants another format
// overwrites or erases that entry in its copy.
std::map<std::string, std::string> ServerEnv(const std::string& dsn) {
  return {{"KUV_DB_DSN", dsn},
          {"KUV_ENCRYPTION_KEYS", "1:" + kKeys},
          {"KUV_SESSION_SECRET", kKeys},
          {"KUV_LOG_FORMAT", "json"}};
}

TEST(Cli, UsageVersionAndPlatformsNeedNoConfiguration) {
  Outcome none = testproc::Run({kKuv}, {});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, kUsage);

  // Both values are unusable, "soon" as a duration and "nonsense" as a data source, so success
  // below shows that these subcommands answer without checking the configuration.
  std::map<std::string, std::string> broken = {{"KUV_APPROVAL_TTL", "soon"}, {"KUV_DB_DSN", "nonsense"}};
  Outcome version = testproc::Run({kKuv, "version"}, broken);
  EXPECT_EQ(version.status, 0);
  // The version is also spelled out in the log lines that later tests expect, so a new version
  // means changing them all together.
  EXPECT_EQ(version.out, "0.1.62+680a8258\n");

  Outcome platforms = testproc::Run({kKuv, "platforms"}, broken);
  EXPECT_EQ(platforms.status, 0);
  EXPECT_EQ(platforms.out, "darwin/arm64\ndarwin/amd64\nwindows/amd64\n");
}

// Asking for help answers with the usage and opens nothing: no database
// (none is reachable here), no state folder, no port.
TEST(Cli, HelpAnswersBeforeAnythingIsOpened) {
  const testing::TempDir home("kuv-cli-help-");
  const std::map<std::string, std::string> env = {
      {"HOME", home.Path()}, {"KUV_DB_DSN", "kuv:x@tcp(127.0.0.1:1)/none"}, {"KUV_PERSONAL_STATE", home / "state"}};
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  // Help is tried as a flag, as a word and after another flag: in the row with `-workspace acme
  // --help` the help must win over the bootstrap those arguments would otherwise begin.
  const Case cases[] = {
      {{"--help"}, kUsage},
      {{"-h"}, kUsage},
      {{"help"}, kUsage},
      {{"help", "bootstrap"}, "usage: kuv bootstrap "},
      {{"server", "--help"}, "usage: kuv server\n"},
      {{"dev", "-h"}, "usage: kuv dev\n"},
      {{"worker", "--help"}, "usage: kuv worker\n"},
      {{"personal", "--help"}, "usage: kuv personal\n"},
      {{"migrate", "--help"}, "usage: kuv migrate "},
      {{"schema", "--help"}, "usage: kuv schema "},
      {{"bootstrap", "-workspace", "acme", "--help"}, "usage: kuv bootstrap "},
      {{"join-token", "-help"}, "usage: kuv join-token "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kKuv};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome o = testproc::Run(argv, env, 20s);
    // A label for failure messages made of the first two words at most, so the longest row reads
    // "bootstrap -workspace".
    const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(o.status, 0) << what << ": " << o.err;
    EXPECT_TRUE(o.out.starts_with(c.starts)) << what << ": " << o.out;
    // Help that was asked for goes to stdout with status 0 and leaves stderr empty, whereas a call
    // without a subcommand puts the usage on stderr with status 2.
    EXPECT_EQ(o.err, "") << what;
  }
  // The table compares only the beginning of each output, so the list of flags that follows needs
  // this check of its own.
  EXPECT_NE(testproc::Run({kKuv, "bootstrap", "--help"}, env, 20s).out.find("-workspace-name string"),
            std::string::npos)
      << "a command's help lists its flags";
  EXPECT_FALSE(std::filesystem::exists(home / "state")) << "the personal edition's help made its state folder";
}

// The first two rows give the same input and look for two parts of one error, the general heading
// and the exact limits; 59s is one second under the minimum. The dev row gives an email without a
// password, and the worker row a key without a session secret.
TEST(Cli, RefusesToStartOnBadConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want_in_err;
  } cases[] = {
      {{"server"}, {{"KUV_APPROVAL_TTL", "59s"}}, "invalid configuration"},
      {{"server"}, {{"KUV_APPROVAL_TTL", "59s"}}, "KUV_APPROVAL_TTL must be between 1m0s and 168h0m0s"},
      {{"dev"},
       {{"KUV_DEV_SIGN_IN_EMAIL", "a@b.c"}},
       "dev mode needs KUV_DEV_SIGN_IN_EMAIL and KUV_DEV_SIGN_IN_PASSWORD"},
      {{"server"}, {}, "KUV_ENCRYPTION_KEYS and KUV_SESSION_SECRET must be set"},
      {{"worker"}, {{"KUV_ENCRYPTION_KEYS", "1:" + kKeys}}, "KUV_ENCRYPTION_KEYS and KUV_SESSION_SECRET must be set"},
  };
  for (const auto& c : cases) {
    // Only the first word of a row is passed on, so a row here stands for a bare subcommand.
    Outcome o = testproc::Run({kKuv, c.args[0]}, c.env);
    EXPECT_EQ(o.status, 1) << c.want_in_err;
    EXPECT_NE(o.err.find(c.want_in_err), std::string::npos) << o.err;
  }
}

// A reader that has gone (a closed pipe) fails the write, never the whole
// program: the exit status is still the program's own, and an answer that
// could not be delivered is no success.
TEST(Cli, AReaderThatHasGoneEndsNothingByItsSignal) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int gone;  // the standard stream nobody reads
    std::string want_in_err;
  } cases[] = {
      {{"version"}, {}, 1, "the output could not be written"},
      {{"platforms"}, {}, 1, "the output could not be written"},
      {{"server"}, {{"KUV_APPROVAL_TTL", "59s"}}, 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kKuv};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testproc::Child child(argv, c.env, "", c.gone);
    Outcome o = child.Wait(30s);
    // A write to a closed pipe raises SIGPIPE, which by default kills the process; that would show
    // here as a signal instead of an exit status.
    EXPECT_EQ(o.signal, 0) << c.args[0];
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_NE(o.err.find(c.want_in_err), std::string::npos) << c.args[0] << ": " << o.err;
  }
}

// Hostile settings end the start with one clear configuration error:
// nothing aborts, hangs, runs out of memory or starts thousands of threads,
// and a huge bad value is not repeated whole.
TEST(Cli, HostileSettingsAreRefusedClearly) {
  // The address has nothing to answer it and a short timeout, so a setting that slipped through
  // would end in a connection error and not in the expected text.
  auto env = ServerEnv("kuv:x@tcp(127.0.0.1:1)/kuv?timeout=2s");
  env["KUV_LOG_FORMAT"] = "console";
  struct Case {
    std::string var, value, want_in_err;
  } cases[] = {
      {"KUV_WORKER_CAPABILITIES", "default,\xff\xfe", "KUV_WORKER_CAPABILITIES must be UTF-8 text"},
      {"KUV_WORKER_CONCURRENCY", "3000", "KUV_WORKER_CONCURRENCY must be at most 256"},
      {"KUV_APPROVAL_TTL", std::string(100000, 'x'), "... (100000 bytes)"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that one bad value does not carry over and hide the next.
    auto with = env;
    with[c.var] = c.value;
    Outcome o = testproc::Run({kKuv, "worker"}, with);
    EXPECT_EQ(o.signal, 0) << c.var;
    EXPECT_EQ(o.status, 1) << c.var << ": " << o.err.substr(0, 2000);
    EXPECT_NE(o.err.find("invalid configuration"), std::string::npos) << o.err.substr(0, 2000);
    EXPECT_NE(o.err.find(c.want_in_err), std::string::npos) << o.err.substr(0, 2000);
    // Printing the 100000-character value in full would pass this bound a hundred times over; the
    // message is to give its length instead.
    EXPECT_LT(o.err.size(), 1000u) << c.var;
  }
}

// A .env that is a pipe, a device or a file whose references double in
// length is refused at once; a 100,000-line one is read whole, its last
// line included.
TEST(Cli, DotenvFilesThatCouldExhaustTheStartAreRefused) {
  const kuv::testing::TempDir tmp("kuv-cli-dotenv-");
  const std::string& dir = tmp.Path();
  // Makes a folder, lets the callback put a .env in it and returns the folder, which becomes the
  // program's working folder. The callbacks return nothing because ASSERT_EQ leaves its function
  // with a plain return; a failure there ends the callback, not the test.
  auto in_folder = [&](const std::string& name, const std::function<void(const std::string&)>& make) {
    const std::string folder = dir + "/" + name;
    std::filesystem::create_directories(folder);
    make(folder + "/.env");
    return folder;
  };
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here, so a program that did not look at the file type first would hang.
  const std::string fifo = in_folder("fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); });
  // Reading this device never reaches an end. The link also shows that the type checked is that of
  // the target.
  const std::string zero =
      in_folder("zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); });
  // The value starts at 16 bytes and doubles 40 times, which would make 2^44 bytes from a file of
  // a few hundred. Twenty doublings give exactly 16 MiB, so the twenty-first is the one that
  // passes the limit.
  const std::string doubling = in_folder("doubling", [](const std::string& p) {
    std::ofstream f(p);
    f << "A=0123456789abcdef\n";
    for (int i = 0; i < 40; ++i) f << "A=${A}${A}\n";
  });
  // The address on the last line is one that personal mode refuses, so the refusal proves that the
  // reading got past all the filler lines.
  const std::string large = in_folder("large", [](const std::string& p) {
    std::ofstream f(p);
    for (int i = 0; i < 100000; ++i) f << "KUV_FILLER_" << i << "=value-" << i << "\n";
    f << "KUV_HTTP_ADDR=0.0.0.0:8080\n";
  });
  struct Case {
    std::string folder;
    std::vector<std::string> args;
    std::string want_in_err;
  } cases[] = {
      {fifo, {kKuv, "migrate"}, ".env: not a regular file"},
      {zero, {kKuv, "migrate"}, ".env: not a regular file"},
      {doubling, {kKuv, "migrate"}, ".env: its values expand to more than 16 MiB"},
      {large, {kKuv, "personal"}, "desktop mode will not listen on 0.0.0.0"},
  };
  for (const auto& c : cases) {
    testproc::Child kuv(c.args, {{"KUV_PERSONAL_STATE", dir + "/state"}}, c.folder);
    Outcome o = kuv.Wait(60s);
    EXPECT_FALSE(o.timed_out) << c.folder;
    EXPECT_EQ(o.signal, 0) << c.folder;
    EXPECT_EQ(o.status, 1) << c.folder << ": " << o.err;
    EXPECT_NE(o.err.find(c.want_in_err), std::string::npos) << c.folder << ": " << o.err;
  }
  // The rows share one state path, and even the personal one must fail before creating it.
  EXPECT_FALSE(std::filesystem::exists(dir + "/state"));
}

TEST(Cli, UnreachableDatabaseFailsAfterConfiguration) {
  auto env = ServerEnv("kuv:x@tcp(127.0.0.1:1)/kuv?timeout=2s");
  // A free port keeps the start from failing on the address, which is checked before the database.
  env["KUV_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(testproc::FreePort());
  Outcome o = testproc::Run({kKuv, "server"}, env);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("\"message\":\"database connection failed\""), std::string::npos) << o.err;
  // The same word gives status 2 and the usage once a database can be reached, as a later test
  // checks.
  Outcome unknown = testproc::Run({kKuv, "frobnicate"}, env);
  EXPECT_EQ(unknown.status, 1) << "an unknown subcommand is only recognised once the store is open";
}

// A port this test holds, listening on 127.0.0.1.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroing leaves the port at 0, which asks the kernel to choose a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: bind settles the port, listen makes the socket a real holder, and
    // getsockname then writes the chosen port back into the same structure for the line below to
    // read.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("could not hold a port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time, so copying is ruled out.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// A port another program holds is said at once, with who holds it, before
// any database is opened or started (none is reachable here); and a .env
// with a line that cannot be read names that line and applies the others
// (here the taken address).
TEST(Cli, ATakenPortIsSaidAtOnceWithItsHolder) {
  const testing::TempDir dir("kuv-cli-port-");
  const HeldPort held;
  // The socket belongs to this test process, so its own pid is the one expected. The text stops at
  // the bracket and leaves what follows unchecked.
  const std::string holder = fmt::format("is already in use by pid {} (", ::getpid());
  {
    std::ofstream f(dir / ".env");
    f << "# settings\nKUV_HTTP_ADDR=" << held.Addr() << "\nKUV_SECRET-WORD=hunter2\nKUV_LOG_FORMAT=json\n";
  }
  auto server = ServerEnv("kuv:x@tcp(127.0.0.1:1)/kuv?timeout=2s");
  // Without this entry the JSON lines matched below depend on the last line of the .env, which
  // shows that lines after the bad one still apply.
  server.erase("KUV_LOG_FORMAT");
  struct Case {
    std::string mode;
    std::map<std::string, std::string> env;
    std::string never;  // what a start that waited would have logged first
  };
  const Case cases[] = {
      {"server", server, "database connection failed"},
      {"dev", {{"KUV_DEV_SIGN_IN_EMAIL", "a@b.c"}, {"KUV_DEV_SIGN_IN_PASSWORD", "pw"}}, "database connection failed"},
      {"personal", {{"HOME", dir.Path()}, {"KUV_PERSONAL_STATE", dir / "state"}}, "starting the local database"},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    Outcome o = testproc::Run({kKuv, c.mode}, c.env, 30s, dir.Path());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(o.status, 1) << c.mode << ": " << o.err;
    EXPECT_LT(took, 5s) << c.mode;
    EXPECT_NE(o.err.find(held.Addr() + " " + holder), std::string::npos) << c.mode << ": " << o.err;
    EXPECT_NE(o.err.find("\"message\":\"cannot serve on this address\""), std::string::npos) << c.mode << ": " << o.err;
    EXPECT_EQ(o.err.find(c.never), std::string::npos) << c.mode << ": " << o.err;
    EXPECT_EQ(o.err.find("waiting for the previous server"), std::string::npos) << c.mode << ": " << o.err;
    // Dev mode logs itself as "server", so its expected mode is swapped here.
    EXPECT_NE(
        o.err.find(
            R"({"level":"warn","mode":")" + (c.mode == "dev" ? std::string("server") : c.mode) +
            R"(","version":"0.1.62+680a8258","line":3,"error":"unexpected character \"-\" in the variable name")"),
        std::string::npos)
        << c.mode << ": " << o.err;
    EXPECT_EQ(o.err.find("hunter2"), std::string::npos) << "the ignored line is not repeated, it may be a secret";
  }
}

TEST(Cli, ServerStopsCleanlyOnTermAndLogsModeAndVersion) {
  KUV_MIGRATED_DATABASE(db);
  auto env = ServerEnv(db.Dsn());
  env["KUV_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(testproc::FreePort());
  testproc::Child server({kKuv, "server"}, env);
  // The signal must wait for this line, or it could arrive while the program is still starting and
  // test something else.
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  server.Signal(SIGTERM);
  Outcome o = server.Wait(20s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find(R"({"level":"info","mode":"server","version":"0.1.62+680a8258","time":)"), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("\"message\":\"shutdown complete\""), std::string::npos) << o.err;
}

TEST(Cli, UnknownSubcommandWithDatabaseAndMigrateWords) {
  KUV_TEST_DATABASE(db);
  auto env = ServerEnv(db.Dsn());
  Outcome unknown = testproc::Run({kKuv, "frobnicate"}, env);
  EXPECT_EQ(unknown.status, 2);
  // A search and not an equality, since log lines may share stderr with the usage.
  EXPECT_NE(unknown.err.find(kUsage), std::string::npos);

  // The words are case-sensitive. The expected quotes carry backslashes because the message sits
  // inside a JSON string.
  Outcome upper = testproc::Run({kKuv, "migrate", "UP"}, env);
  EXPECT_EQ(upper.status, 1);
  EXPECT_NE(upper.err.find(R"(unknown migrate command \"UP\" (use up|down|status|version))"), std::string::npos)
      << upper.err;
}

// `kuv schema` against the schema/ folder of this repository.
TEST(Cli, SchemaComparesTheDatabaseWithTheDeclaredFolder) {
  KUV_MIGRATED_DATABASE(db);
  const auto env = ServerEnv(db.Dsn());
  Outcome same = testproc::Run({kKuv, "schema"}, env, 120s, KUV_SOURCE_DIR);
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "-- The database already matches the declared schema. Nothing to do.\n");

  // The database now has a column the folder does not declare. The folder is the authority, so the
  // plan is to drop the column, not to add it to the folder.
  ASSERT_TRUE(db.DB().Exec(base::Context::Background(), "ALTER TABLE users ADD COLUMN nickname VARCHAR(40) NULL"));
  Outcome drift = testproc::Run({kKuv, "schema"}, env, 120s, KUV_SOURCE_DIR);
  EXPECT_EQ(drift.status, 0) << drift.err;
  // Only the statement goes to stdout and the warning goes to stderr, so the output can be used as
  // SQL. Drift alone still exits with 0.
  EXPECT_EQ(drift.out, "ALTER TABLE `users` DROP COLUMN `nickname`;\n");
  EXPECT_NE(drift.err.find("\n-- 1 of these DESTROY DATA. --update will refuse them without --allow-destructive.\n"),
            std::string::npos)
      << drift.err;

  // The refusal must leave the column in place, since the next run expects to drop it.
  Outcome refused = testproc::Run({kKuv, "schema", "--update"}, env, 120s, KUV_SOURCE_DIR);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("schema: this would destroy data"), std::string::npos) << refused.err;
  Outcome applied =
      testproc::Run({kKuv, "schema", "--update", "--allow-destructive", "--dump-sql"}, env, 120s, KUV_SOURCE_DIR);
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out,
            "ALTER TABLE `users` DROP COLUMN `nickname`;\n\nschema: applied 1 statement(s). The database is what you "
            "declared.\n");
  // A new comparison shows that the statement really ran and was not just printed.
  EXPECT_EQ(testproc::Run({kKuv, "schema"}, env, 120s, KUV_SOURCE_DIR).out,
            "-- The database already matches the declared schema. Nothing to do.\n");

  Outcome unknown = testproc::Run({kKuv, "schema", "--frobnicate"}, env, 120s, KUV_SOURCE_DIR);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("flag provided but not defined: -frobnicate"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("permit statements that lose data"), std::string::npos) << unknown.err;
}

TEST(Cli, SchemaDumpSqlPrintsTheDeclaredSchemaAndPullWritesItBack) {
  KUV_TEST_DATABASE(empty);
  Outcome dumped = testproc::Run({kKuv, "schema", "--dump-sql"}, ServerEnv(empty.Dsn()), 120s, KUV_SOURCE_DIR);
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  size_t creates = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(KUV_SOURCE_DIR) + "/schema")) {
    std::string table = entry.path().stem().string();
    EXPECT_NE(dumped.out.find("CREATE TABLE `" + table + "` ("), std::string::npos) << table;
    ++creates;
  }
  // Changes whenever a table file is added or removed. It also keeps the loop from passing on an
  // empty folder.
  EXPECT_EQ(creates, 74u);
  // Starts at -1 so that a count never filled in cannot pass for zero tables.
  int64_t tables = -1;
  ASSERT_TRUE(empty.DB()
                  .QueryRow(base::Context::Background(),
                            "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()")
                  .Scan(tables));
  EXPECT_EQ(tables, 0) << "--dump-sql changes nothing";

  // The migrated database written down is the repository's folder, byte for
  // byte.
  KUV_MIGRATED_DATABASE(db);
  const kuv::testing::TempDir tmp("kuv-pull-");
  const std::string& work = tmp.Path();
  std::filesystem::create_directory(work + "/schema");
  Outcome pulled = testproc::Run({kKuv, "schema", "--pull"}, ServerEnv(db.Dsn()), 120s, work);
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "schema: schema/ now describes this database.\n");
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(KUV_SOURCE_DIR) + "/schema")) {
    EXPECT_EQ(read(work + "/schema/" + entry.path().filename().string()), read(entry.path())) << entry.path();
    ++files;
  }
  // The loop looks only for files the repository has, so equal counts are what catch an extra file
  // written by the pull.
  EXPECT_EQ(files, static_cast<size_t>(std::distance(std::filesystem::directory_iterator(work + "/schema"), {})));
}

}  // namespace
}  // namespace kuv
