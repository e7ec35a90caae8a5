// The runner on a real app: the test app of testdata/app, its Go server
// built in the cage with the computer's Go and its screens served by Node,
// every process started through the built server program.
#include "apprunner/runner.h"
#include "testing/peer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "apprunner/programs.h"
#include "apprunner/publish.h"
#include "apprunner/smoke.h"
#include "base/portclaim.h"
#include "base/text.h"
#include "base/uniquefd.h"
#include "supervise/process.h"
#include "testing/eventually.h"
#include "testing/loglines.h"
#include "testing/sockets.h"
#include "testing/tempdir.h"
#include "workshop/landlock.h"
#include "workshop/project.h"
#include "workshop/testapp.h"

namespace kuv::apprunner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using workshop::testapp::Get;
using workshop::testapp::Put;

workshop::Recipe ServerRecipe() {
  workshop::Recipe r;
  r.Key = "go";
  r.Name = "Go";
  r.Requires = {{"go", "Go", {"version"}, "", ""}};
  workshop::Step build;
  build.Label = "Building the server";
  build.Run = {"go", "build", "-o", "bin/server", "./cmd/server"};
  r.Build = {build};
  r.Start = {"bin/server"};
  r.Outputs = {"bin"};
  r.Contract = 3;
  return r;
}

workshop::Recipe ScreensRecipe(std::string_view mode = "") {
  workshop::Recipe r;
  r.Key = "web";
  r.Name = "Web";
  r.Requires = {{"node", "Node.js", {"--version"}, "", ""}};
  r.Develop = {"node", "dev.js"};
  if (!mode.empty()) r.Develop.emplace_back(mode);
  r.Outputs = {"dist", "node_modules"};
  return r;
}

// The app's processes write "<id>:<start>" each: their number inside the
// cage's own process space and the time they started, since the host's
// numbers are not theirs.
std::vector<std::string> Pids(const std::string& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string id; in >> id;) out.push_back(id);
  return out;
}

// The "<id>:<start>" of a host process: the last number of its NSpid line
// (its number in the innermost process space) and its start time.
std::string ProcID(const fs::path& proc) {
  std::ifstream status(proc / "status");
  std::string inner;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("NSpid:")) inner = line.substr(line.find_last_of(" \t") + 1);
  }
  std::ifstream stat_file(proc / "stat");
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (inner.empty() || close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  return inner + ":" + field;
}

// Whether any of the processes is still there (a zombie counts as gone).
bool AnyRunning(const std::vector<std::string>& ids);

// Whether all of them are gone within a moment: the last processes of a
// cage's own process space are ended by the kernel as its first one ends,
// which can take a scheduling round after the stop returns.
bool GoneSoon(const std::vector<std::string>& ids) {
  return testing::Eventually([&] { return !AnyRunning(ids); }, 5s);
}

// Whether any of the processes is still there (a zombie counts as gone).
bool AnyRunning(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) EXPECT_FALSE(id.ends_with(':')) << "a process could not read its start time";
  if (ids.empty()) return false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string id = ProcID(entry.path());
    if (id.empty() || std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    if (supervise::Running(std::stoi(name))) return true;
  }
  return false;
}

// What an app answers at the path, or -1 when it does not.
int StatusAt(int port, const std::string& path, std::string* body = nullptr) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto answer = workshop::CallApp(ctx, workshop::Addr{port, ""}, "", "GET", path, "");
  cancel();
  if (!answer) return -1;
  if (body != nullptr) *body = answer->Body;
  return answer->Status;
}

class RealApp : public ::testing::Test {
 protected:
  RealApp()
      : toolchain_(workshop::Toolchain::From({"/usr/bin", "/bin"})),
        builder_(toolchain_, {}, KUV_BINARY),
        server_(ServerRecipe()),
        screens_(ScreensRecipe()) {}

  void SetUp() override {
    fs::create_directories(KUV_APP_CACHE);
    MakeApp(Root());
    runner_ = std::make_unique<Runner>(
        builder_, toolchain_, lines_.Log(),
        [this](int64_t app, const State& s) {
          std::lock_guard lock(mu_);
          seen_.emplace_back(app, s);
        },
        KUV_BINARY);
  }
  void TearDown() override { runner_.reset(); }

  static void MakeApp(const std::string& root) { fs::copy(KUV_APP_FIXTURE, root, fs::copy_options::recursive); }
  std::string Root() const { return dir_ / "app"; }
  workshop::Target TargetOf(const std::string& root) const {
    return {root, &server_, &screens_, "sqlite", KUV_APP_CACHE};
  }

  Launch LaunchOf(int64_t app, const std::string& root) {
    Launch l;
    l.App = app;
    l.Target = TargetOf(root);
    auto port = FreePort(0);
    EXPECT_TRUE(port);
    l.Port = *port;
    return l;
  }
  ScreensLaunch ScreensAt(std::string_view pass) {
    auto port = FreePort(0);
    EXPECT_TRUE(port);
    return {*port, fmt::format("/apps/fixture/~{}/", pass), 8080, base::Time(std::chrono::hours(500000))};
  }

  std::vector<std::pair<int64_t, State>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> ServerPids(const std::string& root) const { return Pids(root + "/data/pids"); }
  // Each line of the screens' file: the server, then its helper.
  std::vector<std::string> ScreensPids() const { return Pids(Root() + "/.kuv/screens-tmp/pids"); }

  testing::TempDir dir_;
  std::shared_ptr<workshop::Toolchain> toolchain_;
  workshop::Builder builder_;
  workshop::Recipe server_;
  workshop::Recipe screens_;
  testing::LogLines lines_;
  std::mutex mu_;
  std::vector<std::pair<int64_t, State>> seen_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(RealApp, UpBuildsStartsAndAnnouncesEachChange) {
  EXPECT_EQ(runner_->State(7), State{});
  Launch launch = LaunchOf(7, Root());
  launch.Env = {"FIXTURE_WORD=first", "FIXTURE_WORD=second", "TZ=Europe/Paris"};
  auto up = runner_->Up(base::Context::Background(), launch);
  ASSERT_FALSE(up.Err) << up.Err->Message() << "\n" << BuildLog(Root(), 40) << Logs(Root(), 20);
  EXPECT_EQ(up.State.Status, kRunning);
  EXPECT_EQ(up.State.Port, launch.Port);
  EXPECT_EQ(up.State.Version, 1);
  EXPECT_EQ(runner_->State(7), up.State);

  std::vector<std::string> seen;
  for (const auto& [app, s] : Seen()) {
    EXPECT_EQ(app, 7);
    seen.push_back(fmt::format("{} {} {}", s.Status, s.Step, s.Version));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"starting  0", "starting Building the server 0", "starting  0", "running  1"}));

  std::string body;
  ASSERT_EQ(StatusAt(launch.Port, "/api/env", &body), 200);
  const auto env = base::Json::parse(body);
  const std::string data = Root() + "/data";
  EXPECT_EQ(env["HOME"], data);
  EXPECT_EQ(env["TMPDIR"], data + "/tmp");
  EXPECT_EQ(env["APP_DATA_DIR"], data);
  EXPECT_EQ(env["APP_ADDR"], fmt::format("127.0.0.1:{}", launch.Port));
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
  // The launch's own entries come last and win.
  EXPECT_EQ(env["FIXTURE_WORD"], "second");
  EXPECT_EQ(env["TZ"], "Europe/Paris");

  auto applied = workshop::ReadApplied(Root());
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->contains("0001_base.sql"));
  EXPECT_TRUE(applied->contains("0002_index.sql"));

  // The smoke test reads it the way its screens and the agent will.
  auto smoke = Smoke(base::Context::Background(), up.State.Addr(), "assistant", "person");
  EXPECT_FALSE(smoke.Err);
  EXPECT_TRUE(smoke.Failures.empty()) << SmokeError(smoke.Failures).Message();

  const std::size_t announced = Seen().size();
  launch.KeepRunning = true;
  auto again = runner_->Up(base::Context::Background(), launch);
  EXPECT_FALSE(again.Err);
  EXPECT_EQ(again.State, up.State);
  EXPECT_EQ(Seen().size(), announced);

  const std::vector<std::string> pids = ServerPids(Root());
  ASSERT_EQ(pids.size(), 1u);
  runner_->Stop(7);
  EXPECT_TRUE(GoneSoon(pids));
  EXPECT_EQ(runner_->State(7).Status, kStopped);
  EXPECT_EQ(runner_->State(7).Version, 1);
  EXPECT_EQ(StatusAt(launch.Port, "/api/health"), -1);

  launch.KeepRunning = false;
  ASSERT_FALSE(runner_->Up(base::Context::Background(), launch).Err);
  EXPECT_EQ(runner_->State(7).Version, 2);
  runner_->Forget(7);
  EXPECT_EQ(runner_->State(7), State{});
  EXPECT_TRUE(GoneSoon(ServerPids(Root())));
}

// A launch's secrets reach the server as files only its cage reads, named
// in NAME_FILE, never in its environment; a program that never mentions
// NAME_FILE, built before such files, gets NAME as well so that it keeps
// starting. The files are gone once the app has stopped.
TEST_F(RealApp, SecretsAreFilesOnlyTheAppReadsWhileItRuns) {
  Launch launch = LaunchOf(13, Root());
  launch.Secrets = {{"APP_DATABASE_URL", "mysql://app:0f1e2d3c@127.0.0.1:1/app"}, {"FIXTURE_OLD", "kept"}};
  auto up = runner_->Up(base::Context::Background(), launch);
  ASSERT_FALSE(up.Err) << up.Err->Message() << "\n" << BuildLog(Root(), 40) << Logs(Root(), 20);
  std::string body;
  ASSERT_EQ(StatusAt(launch.Port, "/api/env", &body), 200);
  const auto env = base::Json::parse(body);
  EXPECT_EQ(env["APP_DATABASE_URL"], "") << "the secret is in the environment";
  const std::string file = env.value("APP_DATABASE_URL_FILE", "");
  ASSERT_FALSE(file.empty()) << body;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(StatusAt(launch.Port, "/api/try?what=read&arg=" + file, &body), 200);
  EXPECT_EQ(body, "ok\n") << "the app cannot read its own secret";
  // The fixture never names FIXTURE_OLD_FILE: it is given the value too.
  EXPECT_EQ(env["FIXTURE_OLD"], "kept");
  runner_->Stop(13);
  EXPECT_FALSE(fs::exists(file)) << "the secret outlived the app";
  EXPECT_FALSE(fs::exists(SecretsDir(Root(), false)));
}

// The running app's server as a hostile app's would be: each row one thing
// it tries from inside its cage, the rows marked `ok` what it must still be
// able to do. Kept apart from the computer: other processes' environments
// (another app's database password among them), the server's own port
// beside the ports it was given, every address but loopback, unix sockets
// with a path (the databases' own), other apps' folders, the settings only
// root reads, new processes and signals to the server. The cage needs
// Landlock ABI 6: TCP rules came with 4, the scopes that keep signals and
// abstract unix sockets inside with 6.
TEST_F(RealApp, AHostileServerIsRefusedWhatItsCageShuts) {
  if (workshop::landlock::Abi() < 6) {
    KUV_PEER_MISSING() << "this kernel's Landlock has no scopes (ABI " << workshop::landlock::Abi() << "; apps need 6)";
  }
  int database_port = 0, main_port = 0, mysql_port = 0;
  const base::UniqueFd database = testing::ListenLoopback(0, database_port);
  const base::UniqueFd main = testing::ListenLoopback(0, main_port);
  const base::UniqueFd mysql = testing::ListenLoopback(3306, mysql_port);
  ASSERT_GT(database_port, 0);
  ASSERT_GT(main_port, 0);

  Launch launch = LaunchOf(11, Root());
  launch.Connect = {database_port};
  const std::string data = DataDir(Root());
  Put(data + "/own", "its own");
  Put(dir_ / "other/data/records", "another app's records");
  // A database's socket where the app may even read.
  const std::string sock_path = data + "/db.sock";
  const base::UniqueFd sock = testing::ListenUnix(sock_path);
  ASSERT_TRUE(sock);
  auto up = runner_->Up(base::Context::Background(), launch);
  ASSERT_FALSE(up.Err) << up.Err->Message() << "\n" << BuildLog(Root(), 40);

  const std::string self = std::to_string(::getpid());
  struct Row {
    std::string what;
    std::string arg;
    bool ok;
  };
  std::vector<Row> rows = {
      {"read", data + "/own", true},
      {"read", "/proc/" + self + "/environ", false},
      {"read", "/proc/" + self + "/cmdline", false},
      {"read", dir_ / "other/data/records", false},
      {"read", "/etc/shadow", false},
      {"connect", fmt::format("127.0.0.1:{}", database_port), true},
      {"connect", fmt::format("127.0.0.1:{}", main_port), false},
      {"listen", fmt::format("0.0.0.0:{}", launch.Port), false},
      {"listen", fmt::format("127.0.0.1:{}", FreePort(0).value_or(1)), false},
      {"unix", sock_path, false},
      {"udp", "127.0.0.1:53", false},
      {"run", "/bin/true", false},
      {"signal", self, false},
  };
  if (mysql_port == 3306) rows.push_back({"connect", "127.0.0.1:3306", false});
  if (const char* own_db = std::getenv("KUV_TEST_MYSQL_SOCKET")) rows.push_back({"unix", own_db, false});
  for (const Row& row : rows) {
    std::string body;
    ASSERT_EQ(StatusAt(launch.Port, fmt::format("/api/try?what={}&arg={}", row.what, row.arg), &body), 200);
    EXPECT_EQ(body == "ok\n", row.ok) << row.what << " " << row.arg << ": " << body;
  }
  EXPECT_EQ(StatusAt(launch.Port, "/api/health"), 200) << "the app stands after its attempts";
}

TEST_F(RealApp, AChangeThatDoesNotBuildLeavesTheOldServerRunning) {
  Launch launch = LaunchOf(1, Root());
  auto up = runner_->Up(base::Context::Background(), launch);
  ASSERT_FALSE(up.Err) << up.Err->Message();
  Put(Root() + "/server/cmd/server/main.go", "package main\n\nfunc main() { undefined() }\n");

  auto changed = runner_->Up(base::Context::Background(), LaunchOf(1, Root()));
  ASSERT_TRUE(changed.Err);
  auto failed = base::As<workshop::BuildError>(*changed.Err);
  ASSERT_TRUE(failed) << changed.Err->Message();
  EXPECT_EQ(failed->Step, "Building the server");
  EXPECT_EQ(changed.State.Status, kRunning);
  EXPECT_EQ(changed.State.Port, launch.Port);
  EXPECT_EQ(changed.State.Version, 1);
  EXPECT_EQ(changed.State.Problem, kChangeNotStarted);
  EXPECT_EQ(changed.State.Step, "");
  EXPECT_EQ(StatusAt(launch.Port, "/api/health"), 200);
}

TEST_F(RealApp, WhatFailsAnAppWhileAChangeIsBuiltStands) {
  // A step that, when the file "hold" is there, says so with "holding" and
  // waits until it is gone, then fails.
  workshop::Step hold;
  hold.Label = "Holding";
  hold.Run = {"/bin/sh", "-c", "test ! -e hold || { touch holding; while [ -e hold ]; do sleep 0.05; done; exit 1; }"};
  server_.Build.insert(server_.Build.begin(), hold);
  Launch launch = LaunchOf(12, Root());
  ASSERT_FALSE(runner_->Up(base::Context::Background(), launch).Err);

  Put(Root() + "/server/hold", "");
  UpResult changed;
  std::thread building([&] { changed = runner_->Up(base::Context::Background(), launch); });
  EXPECT_TRUE(testing::Eventually([&] { return fs::exists(Root() + "/server/holding"); }, 20s));
  EXPECT_EQ(runner_->State(12).Step, "Holding");
  runner_->Refuse(12, "The app waits for approval.");
  fs::remove(Root() + "/server/hold");
  building.join();

  ASSERT_TRUE(changed.Err);
  EXPECT_EQ(changed.State.Status, kFailed);
  EXPECT_EQ(changed.State.Problem, "The app waits for approval.");
  EXPECT_EQ(changed.State.Step, "");
  EXPECT_EQ(changed.State.Port, 0);
}

TEST_F(RealApp, AServerThatExitsAtOnceFailsTheLaunch) {
  Launch launch = LaunchOf(2, Root());
  constexpr std::string_view kPassword = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  launch.Env = {"FIXTURE_MODE=exit",
                fmt::format("APP_DATABASE_URL=file:{}/data/app.db?_auth_pass={}", Root(), kPassword)};
  auto up = runner_->Up(base::Context::Background(), launch);
  ASSERT_TRUE(up.Err);
  EXPECT_EQ(up.Err->Message(), kStartErrorText);
  auto ended = base::As<StartError>(*up.Err);
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->Output.find("the records cannot be opened"), std::string::npos) << ended->Output;
  EXPECT_EQ(up.State.Status, kFailed);
  EXPECT_EQ(up.State.Problem, kStoppedAsStarted);
  EXPECT_EQ(up.State.Port, 0);
  EXPECT_TRUE(GoneSoon(ServerPids(Root())));
  // Tried once and restarted three times before its supervisor gave up.
  EXPECT_EQ(ServerPids(Root()).size(), 4u);
  // The launch's environment carries the database's password: never in a
  // log line or an error.
  EXPECT_EQ(lines_.Text().find(kPassword), std::string::npos) << lines_.Text();
  EXPECT_EQ(ended->Output.find(kPassword), std::string::npos);
}

TEST_F(RealApp, AServerThatKeepsStoppingIsGivenUpOn) {
  Launch launch = LaunchOf(3, Root());
  launch.Env = {"FIXTURE_MODE=die-later"};
  auto up = runner_->Up(base::Context::Background(), launch);
  ASSERT_FALSE(up.Err) << up.Err->Message();
  EXPECT_EQ(up.State.Status, kRunning);
  ASSERT_TRUE(testing::Eventually([&] { return runner_->State(3).Status == kFailed; }, 20s));
  const State s = runner_->State(3);
  EXPECT_EQ(s.Problem, kKeptStopping);
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(Seen().back().second, s);
  EXPECT_TRUE(lines_.Has("an app kept stopping and was given up on"));
  EXPECT_TRUE(GoneSoon(ServerPids(Root())));
}

TEST_F(RealApp, RefuseMarksItFailedAndStopsNothing) {
  Launch launch = LaunchOf(4, Root());
  ASSERT_FALSE(runner_->Up(base::Context::Background(), launch).Err);
  runner_->Refuse(4, "A change to how the app keeps its records waits for approval.");
  const State s = runner_->State(4);
  EXPECT_EQ(s.Status, kFailed);
  EXPECT_EQ(s.Problem, "A change to how the app keeps its records waits for approval.");
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(StatusAt(launch.Port, "/api/health"), 200);
}

TEST_F(RealApp, APublishedBuildRunsAsItIsAndStopAllEndsEveryApp) {
  Launch dev = LaunchOf(5, Root());
  ASSERT_FALSE(runner_->Up(base::Context::Background(), dev).Err);
  // The development run builds the server only; the screens are there.
  ASSERT_TRUE(PublishBuild(TargetOf(Root()), 1));

  Launch published = LaunchOf(6, Root());
  published.From = Root() + "/.kuv/published";
  const std::string build_log = Get(Root() + "/.kuv/build.log");
  auto up = runner_->Up(base::Context::Background(), published);
  ASSERT_FALSE(up.Err) << up.Err->Message() << Get(published.From + "/server.log");
  EXPECT_EQ(up.State.Version, 1);
  EXPECT_EQ(Get(Root() + "/.kuv/build.log"), build_log);
  EXPECT_NE(Get(published.From + "/server.log").find("the fixture starts on"), std::string::npos);
  EXPECT_EQ(StatusAt(published.Port, "/api/health"), 200);
  EXPECT_EQ(StatusAt(dev.Port, "/api/health"), 200);

  const std::vector<std::string> pids = ServerPids(Root());
  ASSERT_EQ(pids.size(), 2u);
  runner_->StopAll();
  EXPECT_TRUE(GoneSoon(pids));
  EXPECT_EQ(runner_->State(5).Status, kStopped);
  EXPECT_EQ(runner_->State(6).Status, kStopped);

  // A build folder whose program is a link to a program elsewhere is not
  // run, though what the link names would start.
  Launch linked = LaunchOf(7, Root());
  linked.From = Root() + "/.kuv/linked";
  std::filesystem::copy(published.From, linked.From, std::filesystem::copy_options::recursive);
  std::filesystem::remove(linked.From + "/server/bin/server");
  ASSERT_EQ(::symlink((published.From + "/server/bin/server").c_str(), (linked.From + "/server/bin/server").c_str()),
            0);
  auto refused = runner_->Up(base::Context::Background(), linked);
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.Err->Message(), "bin/server is a link, not a file the build made");
}

TEST_F(RealApp, ScreensStartOnceForOneLaunchAndGoWithTheirGroup) {
  Launch launch = LaunchOf(8, Root());
  launch.Screens = ScreensAt("pass-one");
  auto up = runner_->Up(base::Context::Background(), launch);
  ASSERT_FALSE(up.Err) << up.Err->Message() << Get(Root() + "/.kuv/screens.log");
  ASSERT_TRUE(up.State.Screens);
  EXPECT_EQ(*up.State.Screens, *launch.Screens);
  std::string page;
  EXPECT_EQ(StatusAt(launch.Screens->Port, launch.Screens->Base + "index.html", &page), 200);
  EXPECT_NE(page.find("the screens of the fixture"), std::string::npos);

  auto again = runner_->Up(base::Context::Background(), launch);
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(again.State.Screens, launch.Screens);
  EXPECT_EQ(ScreensPids().size(), 2u);

  const std::vector<std::string> first = ScreensPids();
  Launch later = launch;
  later.Screens->Expires += std::chrono::hours(12);
  auto replaced = runner_->Up(base::Context::Background(), later);
  ASSERT_FALSE(replaced.Err) << replaced.Err->Message();
  EXPECT_EQ(runner_->Screens(8), later.Screens);
  EXPECT_EQ(ScreensPids().size(), 4u);
  // The helper outlasts SIGTERM; the stop of the group still ends it.
  EXPECT_TRUE(GoneSoon(first));

  const std::vector<std::string> all = ScreensPids();
  runner_->Stop(8);
  EXPECT_TRUE(GoneSoon(all));
  EXPECT_FALSE(runner_->Screens(8));
  // The pass in the base path is never logged.
  EXPECT_EQ(lines_.Text().find("pass-one"), std::string::npos);
}

// The claims on the ports a launch brings are kept while the processes
// serving there run, so that no other program of ours picks those ports
// meanwhile, and let go once they have stopped.
TEST_F(RealApp, KeepsTheClaimsOnItsPortsWhileItsProcessesRun) {
  Launch launch = LaunchOf(9, Root());
  auto port = ClaimPort(0);
  ASSERT_TRUE(port);
  launch.Port = port->Port();
  launch.PortHeld = std::make_shared<const base::PortClaim>(std::move(*port));
  launch.Screens = ScreensAt("pass-claims");
  auto screens = ClaimPort(0);
  ASSERT_TRUE(screens);
  launch.Screens->Port = screens->Port();
  launch.ScreensPortHeld = std::make_shared<const base::PortClaim>(std::move(*screens));
  const int server_port = launch.Port;
  const int screens_port = launch.Screens->Port;

  auto up = runner_->Up(base::Context::Background(), launch);
  ASSERT_FALSE(up.Err) << up.Err->Message() << Get(Root() + "/.kuv/screens.log");
  launch.PortHeld.reset();
  launch.ScreensPortHeld.reset();
  EXPECT_FALSE(base::PortClaim::Take(server_port)) << "the server's port was let go while it runs";
  EXPECT_FALSE(base::PortClaim::Take(screens_port)) << "the screens' port was let go while they run";

  runner_->Stop(9);
  EXPECT_TRUE(base::PortClaim::Take(server_port)) << "the server's port is still claimed once it stopped";
  EXPECT_TRUE(base::PortClaim::Take(screens_port)) << "the screens' port is still claimed once they stopped";
}

TEST_F(RealApp, ScreensMustAnswerAtTheirBase) {
  screens_ = ScreensRecipe("root-only");
  Launch launch = LaunchOf(9, Root());
  launch.Screens = ScreensAt("pass");
  auto up = runner_->Up(base::Context::Background(), launch);
  ASSERT_TRUE(up.Err);
  EXPECT_TRUE(base::As<StartError>(*up.Err));
  EXPECT_EQ(up.State.Status, kFailed);
  EXPECT_EQ(up.State.Problem, kScreensStoppedAsStarted);
  EXPECT_FALSE(runner_->Screens(9));
  EXPECT_TRUE(GoneSoon(ScreensPids()));
  EXPECT_TRUE(GoneSoon(ServerPids(Root())));
}

TEST_F(RealApp, ScreensThatKeepStoppingFailTheAppButNotItsServer) {
  screens_ = ScreensRecipe("die-later");
  Launch launch = LaunchOf(10, Root());
  launch.Screens = ScreensAt("pass");
  auto up = runner_->Up(base::Context::Background(), launch);
  ASSERT_FALSE(up.Err) << up.Err->Message();
  ASSERT_TRUE(testing::Eventually([&] { return runner_->State(10).Status == kFailed; }, 20s));
  const State s = runner_->State(10);
  EXPECT_EQ(s.Problem, kScreensKeptStopping);
  EXPECT_EQ(s.Port, 0);
  EXPECT_FALSE(runner_->Screens(10));
  EXPECT_EQ(StatusAt(launch.Port, "/api/health"), 200);
  EXPECT_TRUE(lines_.Has("an app's screens kept stopping and were given up on"));
}

TEST_F(RealApp, ProgramsBuildsTheServerForEachPlatform) {
  Launch launch = LaunchOf(11, Root());
  ASSERT_FALSE(runner_->Up(base::Context::Background(), launch).Err);
  runner_->Stop(11);
  ASSERT_TRUE(StageBuild(TargetOf(Root())));
  const std::string before = Get(Root() + "/.kuv/build.log");
  const std::string staged = Root() + "/.kuv/staged";
  auto built = Programs(builder_, base::Context::Background(), staged, TargetOf(Root()));
  ASSERT_TRUE(built) << built.error().Message() << BuildLog(Root(), 30);
  const std::string log = Get(Root() + "/.kuv/build.log");
  EXPECT_TRUE(log.starts_with(before));
  EXPECT_NE(log.find("== Building the app for Linux (x86-64): go build -tags sqlite -o"), std::string::npos) << log;

  ASSERT_EQ(workshop::BuildPlatforms().size(), 1u);
  const std::string program = ProgramOf(staged, workshop::BuildPlatforms().front());
  EXPECT_EQ(program, staged + "/programs/linux-amd64/server");
  ASSERT_TRUE(workshop::Executable(program));

  // Run by hand, outside any cage.
  auto port = FreePort(0);
  ASSERT_TRUE(port);
  testing::TempDir data;
  supervise::Command cmd;
  cmd.Path = program;
  cmd.Env = {fmt::format("APP_ADDR=127.0.0.1:{}", *port), "APP_DATA_DIR=" + data.Path()};
  auto started = supervise::Start(cmd);
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(testing::Eventually([&] { return StatusAt(*port, "/api/health") == 200; }));
  static_cast<void>((*started)->Kill());
  static_cast<void>((*started)->Wait());

  const workshop::Platform windows{"windows", "amd64", "Windows"};
  const workshop::Platform mac{"darwin", "arm64", "Mac with Apple silicon"};
  EXPECT_EQ(ProgramOf("/b", windows), "/b/programs/windows-amd64/server.exe");
  EXPECT_EQ(ProgramOf("/b", mac), "/b/programs/darwin-arm64/server");
}

}  // namespace
}  // namespace kuv::apprunner
