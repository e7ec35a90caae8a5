// The installation's own app templates, made into an app on each database
// engine and built for real with Debian's Go and Node in the cage: one build
// per engine, which every row of its case shares.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <libpq-fe.h>

#include "base/clock.h"
#include "testing/mysql.h"
#include "testing/service.h"
#include "testing/tempdir.h"
#include "workshop/actions.h"
#include "workshop/build.h"
#include "workshop/cage.h"
#include "workshop/catalog.h"
#include "workshop/identity.h"
#include "workshop/kinds.h"
#include "workshop/project.h"
#include "workshop/scaffold.h"
#include "workshop/testapp.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;
using testapp::Get;
using testapp::Put;

// Every field type of the blueprint, a reference to the kind itself, and
// options that a careless template would let out of their quotes.
const std::vector<std::string> kTrickyOptions = {"it's", "say \"hi\"", "back\\slash", "</script>"};

KindSpec Notes() {
  KindSpec k{.Name = "notes", .One = "note", .Label = "Notes", .LabelOne = "Note", .Icon = "note"};
  k.Fields = {
      {.Name = "title", .Label = "Title", .Type = "text", .Required = true},
      {.Name = "mood", .Label = "Mood", .Type = "choice", .Options = kTrickyOptions},
      {.Name = "body", .Label = "Body", .Type = "long_text"},
      {.Name = "due", .Label = "Due", .Type = "date"},
      {.Name = "done", .Label = "Done", .Type = "yes_no"},
      {.Name = "price", .Label = "Price", .Type = "money", .Currency = "EUR"},
      {.Name = "count", .Label = "Count", .Type = "number"},
      {.Name = "contact", .Label = "Contact", .Type = "email"},
      {.Name = "parent", .Label = "Parent", .Type = "reference", .To = "notes"},
  };
  return k;
}

// What a failed build printed, or why it failed.
std::string Said(const base::Error& e) {
  auto step = base::As<BuildError>(e);
  return step ? step->Output : e.Message();
}

std::string Hash(const std::string& dir) { return TreeHash(dir, {}).value_or("unreadable"); }

// The app's server, run on a free loopback port until the end of the test.
class RunningServer {
 public:
  RunningServer(const std::string& program, std::vector<std::string> env) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A port the system just handed out, free again once the socket closes.
    const bool got = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(s);
    addr_.Port = got ? ntohs(a.sin_port) : 0;
    env.push_back("APP_ADDR=127.0.0.1:" + std::to_string(addr_.Port));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execle(program.c_str(), program.c_str(), static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
  }
  ~RunningServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Polls its health until it answers or the program has ended.
  bool Healthy() {
    if (addr_.Port == 0) return false;
    for (int i = 0; i < 200; ++i) {
      auto r = CallApp(base::Context::Background(), addr_, "", "GET", "/api/health", "");
      if (r && r->Status == 200) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  const Addr& Address() const { return addr_; }

 private:
  Addr addr_;
  pid_t pid_ = -1;
};

class RealApp : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (auto why = CageUnavailable(); !why.empty()) GTEST_SKIP() << why;
    auto catalog = LoadCatalog(KUV_APP_TEMPLATES);
    ASSERT_TRUE(catalog) << catalog.error().Message();
    catalog_ = std::move(*catalog);
    root_ = dir_ / "apps/notes";
    // The shared cache beside the apps, with the screens' packages that
    // install-deps fetched, so the build fetches nothing.
    const std::string npm = std::string(KUV_APP_NPM_CACHE) + "/_cacache";
    if (fs::exists(npm)) {
      fs::create_directories(dir_ / "apps/.cache/npm/_cacache");
      fs::copy(npm, dir_ / "apps/.cache/npm/_cacache", fs::copy_options::recursive);
    }
  }

  Target App() const { return {root_, &recipes_->first, &recipes_->second, GetParam(), ""}; }
  Builder Make() const { return Builder(tools_, {}, KUV_BINARY); }
  base::Result<> BuildIt(std::vector<std::string>* labels = nullptr) const {
    return Make().Build(
        base::Context::Background(),
        [&](std::string_view l) {
          if (labels) labels->emplace_back(l);
        },
        App());
  }

  testing::TempDir dir_{"kuv-real-app-"};
  std::shared_ptr<Toolchain> tools_ = Toolchain::From({"/usr/bin", "/bin"});
  Catalog catalog_;
  std::string root_;
  std::optional<std::pair<Recipe, Recipe>> recipes_;

  // Scaffolds the app in the look, makes its kind and builds it, then holds
  // the build to the rows every engine shares.
  void BuildsOnce(std::string_view look_key) {
    const Look* look = catalog_.FindLook(look_key);
    ASSERT_NE(look, nullptr);
    ASSERT_TRUE(Scaffold(catalog_, Spec{"Notes", "notes", look, GetParam()}, root_));
    auto project = Project::Open(root_);
    ASSERT_TRUE(project) << project.error().Message();
    auto made = MakeKind(*project, GetParam(), Notes(), GofmtOf(*tools_));
    ASSERT_TRUE(made) << made.error().Message();
    auto recipes = LoadRecipes(root_);
    ASSERT_TRUE(recipes);
    recipes_ = std::move(*recipes);

    const std::string kuv_before = Hash(root_ + "/.kuv");
    const std::string git_before = Hash(root_ + "/.git");
    std::vector<std::string> labels;
    auto built = BuildIt(&labels);
    ASSERT_TRUE(built) << Said(built.error());
    EXPECT_EQ(labels, (std::vector<std::string>{"Building the server", "Installing the screens' packages",
                                                "Building the screens"}));
    EXPECT_TRUE(fs::is_regular_file(root_ + "/server/bin/server"));
    EXPECT_TRUE(fs::is_regular_file(root_ + "/web/dist/index.html"));
    // The steps wrote nothing of the server's own: only the builder's marks
    // and log appeared in .kuv.
    fs::remove_all(root_ + "/.kuv.steps-free");
    fs::copy(root_ + "/.kuv", root_ + "/.kuv.steps-free", fs::copy_options::recursive);
    for (const char* mine : {"build.log", "built", "steps"}) fs::remove_all(root_ + "/.kuv.steps-free/" + mine);
    EXPECT_EQ(Hash(root_ + "/.kuv.steps-free"), kuv_before);
    fs::remove_all(root_ + "/.kuv.steps-free");
    EXPECT_EQ(Hash(root_ + "/.git"), git_before);

    // Again at once: nothing runs and the log stays as it was.
    const std::string log = Get(root_ + "/.kuv/build.log");
    const auto log_time = fs::last_write_time(root_ + "/.kuv/build.log");
    labels.clear();
    ASSERT_TRUE(BuildIt(&labels));
    EXPECT_TRUE(labels.empty());
    EXPECT_EQ(Get(root_ + "/.kuv/build.log"), log);
    EXPECT_EQ(fs::last_write_time(root_ + "/.kuv/build.log"), log_time);

    // What the build made is no source; the server's code is.
    const std::string hash = SourceHash(App()).value_or("");
    Put(root_ + "/web/dist/extra.txt", "made");
    EXPECT_EQ(SourceHash(App()).value_or(""), hash);
    Put(root_ + "/server/internal/app/extra.go", "package app\n");
    EXPECT_NE(SourceHash(App()).value_or(""), hash);

    // A file that breaks the rules stops the build before any step.
    Put(root_ + "/server/internal/app/extra.go", "package app\n\nimport \"os\"\n\nvar _ = os.Args\n");
    auto refused = BuildIt();
    ASSERT_FALSE(refused);
    auto err = base::As<BuildError>(refused.error());
    ASSERT_TRUE(err) << refused.error().Message();
    EXPECT_EQ(err->Step, kRulesStep);
    EXPECT_NE(err->Output.find("server/internal/app/extra.go:3"), std::string::npos) << err->Output;
    fs::remove(root_ + "/server/internal/app/extra.go");
  }

  // Verify runs both parts' checks and adds them to the last build's log.
  void VerifiesIntoTheLog() {
    const base::Context ctx = base::Context::Background();
    const std::string log = Get(root_ + "/.kuv/build.log");
    std::vector<std::string> labels;
    auto verified = Make().Verify(
        ctx, [&](std::string_view l) { labels.emplace_back(l); }, App());
    ASSERT_TRUE(verified) << Said(verified.error());
    EXPECT_EQ(labels, (std::vector<std::string>{"Checking the server", "Checking the screens"}));
    const std::string after = Get(root_ + "/.kuv/build.log");
    EXPECT_EQ(after.substr(0, log.size()), log);
    EXPECT_NE(after.find("== Checking the screens: npm run check", log.size()), std::string::npos);
  }

  // Runs the built server on the database at `url`: its migrations make the
  // kind's table, and records whose words hold quotes, a backslash and
  // </script> come back as they went in.
  void RunsAndKeepsRecords(const std::string& url) {
    auto keys = NewKeys();
    ASSERT_TRUE(keys);
    fs::create_directories(root_ + "/data");
    // Given as KUV gives it, in a file: the address holds the password.
    const std::string address = root_ + "/database-url";
    std::ofstream(address) << url << "\n";
    RunningServer server(root_ + "/server/bin/server",
                         {"APP_DATABASE_URL_FILE=" + address, "APP_IDENTITY_KEY=" + keys->PublicIdentity(),
                          "APP_HANDLE=notes", "TZ=UTC"});
    ASSERT_TRUE(server.Healthy());
    auto token =
        SignIdentity(keys->Identity, "notes", base::SystemClock().Now(), "7", "Ann", "ann@example.com", {}, true);
    ASSERT_TRUE(token);
    const base::Context ctx = base::Context::Background();

    auto anonymous = CallApp(ctx, server.Address(), "", "GET", "/api/kuv/actions", "");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->Status, 401) << "a request without KUV's token is refused";
    auto actions = FetchActions(ctx, server.Address(), *token);
    ASSERT_TRUE(actions) << actions.error().Message();
    std::vector<std::string> names;
    for (const ActionInfo& a : *actions) names.push_back(a.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"add_note", "change_note", "find_notes", "remove_note"}));

    // One record per tricky option: the n-th costs n, the first is not
    // done and has a due day, the last refers to the first.
    std::optional<std::int64_t> first;
    for (std::size_t n = 0; n < kTrickyOptions.size(); ++n) {
      nlohmann::json input = {{"title", "About " + kTrickyOptions[n]},
                              {"mood", kTrickyOptions[n]},
                              {"price", static_cast<double>(n + 1)},
                              {"done", n != 0}};
      if (n == 0) input["due"] = "2026-11-05";
      if (n + 1 == kTrickyOptions.size() && first) input["parent_id"] = *first;
      auto added = RunAction(ctx, server.Address(), *token, "add_note", input.dump());
      ASSERT_TRUE(added);
      ASSERT_EQ(added->Status, 200) << added->Body;
      if (n == 0) first = nlohmann::json::parse(added->Body)["result"]["id"].get<std::int64_t>();
    }
    auto unknown = RunAction(ctx, server.Address(), *token, "add_note", R"({"title":"x","mood":"grumpy"})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->Status, 400) << unknown->Body;
    EXPECT_EQ(nlohmann::json::parse(unknown->Body)["fields"]["mood"],
              R"(choose one of it's, say "hi", back\slash, </script>)")
        << unknown->Body;

    // What the find action's input offers, each answered by the database.
    auto moods_of = [&](const nlohmann::json& input) {
      std::vector<std::string> moods;
      auto found = RunAction(ctx, server.Address(), *token, "find_notes", input.dump());
      if (!found || found->Status != 200) {
        ADD_FAILURE() << input.dump() << ": " << (found ? found->Body : found.error().Message());
        return moods;
      }
      const auto answer = nlohmann::json::parse(found->Body);
      for (const auto& item : answer["result"]["items"]) moods.push_back(item["mood"]);
      return moods;
    };
    const std::vector<std::string>& o = kTrickyOptions;
    struct Row {
      nlohmann::json input;
      std::vector<std::string> moods;  // in the order answered
    };
    const std::vector<Row> rows = {
        {nlohmann::json::object(), {o[3], o[2], o[1], o[0]}},
        {{{"sort", "price"}}, {o[0], o[1], o[2], o[3]}},
        {{{"sort", "-price"}}, {o[3], o[2], o[1], o[0]}},
        {{{"q", "SLASH"}}, {o[2]}},
        {{{"filters", {{"mood", {o[3], o[0]}}}}, {"sort", "price"}}, {o[0], o[3]}},
        {{{"filters", {{"done", {"no"}}}}}, {o[0]}},
        {{{"filters", {{"parent_id", {*first}}}}}, {o[3]}},
        {{{"from", {{"due", "2026-11-01"}}}, {"to", {{"due", "2026-11-06"}}}}, {o[0]}},
        {{{"from", {{"due", "2026-11-06"}}}}, {}},
        {{{"size", 2}, {"page", 2}}, {o[1], o[0]}},
    };
    for (const Row& row : rows) EXPECT_EQ(moods_of(row.input), row.moods) << row.input.dump();
    auto routes = CallApp(ctx, server.Address(), *token, "GET", "/api/kuv/routes", "");
    ASSERT_TRUE(routes);
    EXPECT_NE(routes->Body.find("\"/api/notes_grid\""), std::string::npos) << routes->Body;
  }
};

// A database of the test's own on the PostgreSQL server of scripts/services,
// dropped at the end.
class PostgresDatabase {
 public:
  explicit PostgresDatabase(std::string server) : server_(std::move(server)) {
    name_ = fmt::format("kuv_app_{}_{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    made_ = Run("CREATE DATABASE " + name_);
  }
  ~PostgresDatabase() {
    if (made_) Run("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;

  bool Made() const { return made_; }
  // The server's address with this database in place of the one it names.
  std::string URL() const {
    const std::size_t path = server_.find('/', server_.find("://") + 3);
    const std::size_t query = server_.find('?', path);
    return server_.substr(0, path + 1) + name_ + (query == std::string::npos ? "" : server_.substr(query));
  }

 private:
  bool Run(const std::string& sql) const {
    PGconn* conn = PQconnectdb(server_.c_str());
    const bool ok = PQstatus(conn) == CONNECTION_OK && [&] {
      PGresult* r = PQexec(conn, sql.c_str());
      const bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      return done;
    }();
    PQfinish(conn);
    return ok;
  }
  std::string server_;
  std::string name_;
  bool made_ = false;
};

// The MariaDB address of a test database (user:password@tcp(host:port)/name)
// in the form KUV gives an app.
std::string MariaDbURL(const std::string& dsn) {
  const std::size_t at = dsn.rfind("@tcp(");
  const std::size_t close = dsn.find(')', at);
  const std::size_t query = dsn.find('?', close);
  return fmt::format("mysql://{}@{}{}", dsn.substr(0, at), dsn.substr(at + 5, close - at - 5),
                     dsn.substr(close + 1, query == std::string::npos ? std::string::npos : query - close - 1));
}

TEST_P(RealApp, ScaffoldedWithAKindBuildsOnceAndRuns) {
  KUV_REQUIRE_SERVICE(server, "KUV_TEST_PG_DSN");
  PostgresDatabase db(server);
  ASSERT_TRUE(db.Made());
  BuildsOnce("framed");
  if (HasFatalFailure() || IsSkipped()) return;
  RunsAndKeepsRecords(db.URL());
}

INSTANTIATE_TEST_SUITE_P(Postgres, RealApp, ::testing::Values("postgres"));

class RealVerifiedApp : public RealApp {};

TEST_P(RealVerifiedApp, ScaffoldedWithAKindBuildsOnceRunsAndVerifies) {
  KUV_TEST_DATABASE(tdb);
  BuildsOnce("framed");
  if (HasFatalFailure() || IsSkipped()) return;
  RunsAndKeepsRecords(MariaDbURL(tdb.Dsn()));
  VerifiesIntoTheLog();
}

INSTANTIATE_TEST_SUITE_P(Mariadb, RealVerifiedApp, ::testing::Values("mariadb"));

// On SQLite the server runs on a file of its own: cgo reached the driver
// (the step's CGO_ENABLED=1 won).
class RealSqliteApp : public RealApp {};

TEST_P(RealSqliteApp, BuildsOnceRunsAndKeepsRecords) {
  BuildsOnce("blank");
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string kinds = Get(root_ + "/.kuv/kinds.json");
  for (const std::string& o : kTrickyOptions) {
    EXPECT_NE(kinds.find(nlohmann::json(o).dump()), std::string::npos) << o;
  }

  RunsAndKeepsRecords("sqlite://" + root_ + "/data/app.db");
  if (HasFatalFailure()) return;

  // The person who asked is kept among the app's users, so the app's own
  // tables can refer to them.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((root_ + "/data/app.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* row = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, name, email FROM users", -1, &row, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(row, 0), 7);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(row, 1)), "Ann");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(row, 2)), "ann@example.com");
  EXPECT_EQ(sqlite3_step(row), SQLITE_DONE) << "once, however often they asked";
  sqlite3_finalize(row);
  sqlite3_close(db);

  // A copy of the built app carries its source and the templates' own
  // files, not what the build made, its records or its log.
  const Look* framed = catalog_.FindLook("framed");
  ASSERT_NE(framed, nullptr);
  auto copied =
      CopyApp(catalog_, root_, dir_ / "apps/copy", false, "Copied from Notes", Spec{"Copy", "copy", framed, "sqlite"});
  ASSERT_TRUE(copied) << copied.error().Message();
  const std::string copy = dir_ / "apps/copy";
  EXPECT_EQ(Get(copy + "/server/vendor/modules.txt"), Get(root_ + "/server/vendor/modules.txt"));
  EXPECT_EQ(Get(copy + "/server/internal/store/notes.go"), Get(root_ + "/server/internal/store/notes.go"));
  EXPECT_EQ(Get(copy + "/.kuv/kinds.json"), kinds);
  for (const char* made : {"server/bin", "web/dist", "web/node_modules", "data", ".kuv/build.log", ".kuv/built"}) {
    EXPECT_FALSE(fs::exists(copy + "/" + made)) << made;
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RealSqliteApp, ::testing::Values("sqlite"));

}  // namespace
}  // namespace kuv::workshop
