// `kuv personal` as the desktop program runs it: a state folder of its
// own, a real MariaDB server started from the machine's MariaDB files, the
// first run seeded once, and an end through the "stop" file, by a signal
// or by being killed, none of which may leave the database server behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "process.h"
#include "testing/peer.h"

namespace kuv {
namespace {

using testproc::FreePort;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testproc::Outcome;

const std::string kKuv = KUV_BINARY;
constexpr std::string_view kAlreadyRunning =
    "this installation is already running: another kuv personal holds its state folder";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Alive and not a zombie waiting for a parent that will never reap it.
bool Alive(int pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z';
}

bool GoneWithin(int pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class PersonalProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "kuv-personal-bundle-XXXXXX").string();
    bundle_ = new std::string(::mkdtemp(pattern.data()));
    bundled_ = testproc::MakePersonalBundle(*bundle_);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*bundle_, ec);
    delete bundle_;
  }

  void SetUp() override {
    if (!bundled_) KUV_PEER_MISSING() << testproc::kNoPersonalBundle;
    std::string pattern = (fs::temp_directory_path() / "kuv-personal-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    state_ = dir_ + "/state";
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::map<std::string, std::string> Env() const {
    return {{"KUV_PERSONAL_STATE", state_},
            {"KUV_PERSONAL_BUNDLE", *bundle_},
            {"KUV_HTTP_ADDR", "127.0.0.1:" + std::to_string(FreePort())},
            {"KUV_LOG_FORMAT", "json"}};
  }

  // Serving: the API listens (or, in a build without it, the server waits
  // for its stop).
  static bool AwaitServing(testproc::Child& kuv, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (kuv.WaitForErr("\"message\":\"http server listening\"", 250ms)) return true;
      if (kuv.WaitForErr("\"message\":\"server ready; waiting for a stop signal\"", 250ms)) return true;
    }
    return false;
  }

  int DatabasePid() const { return std::atoi(ReadText(state_ + "/run/kuv.pid").c_str()); }

  static std::string* bundle_;
  static bool bundled_;
  std::string dir_, state_;
};

std::string* PersonalProcess::bundle_ = nullptr;
bool PersonalProcess::bundled_ = false;

TEST_F(PersonalProcess, SeedsOnceStopsOnRequestAndKeepsAWorkingInstallation) {
  int database = 0;
  {
    testproc::Child kuv({kKuv, "personal"}, Env());
    ASSERT_TRUE(kuv.WaitForErr("\"message\":\"this installation is ready\"", 240s)) << kuv.Wait(1s).err;
    ASSERT_TRUE(AwaitServing(kuv, 60s)) << kuv.Wait(1s).err;
    database = DatabasePid();
    ASSERT_GT(database, 1);
    EXPECT_TRUE(Alive(database));
    EXPECT_EQ(ReadText(state_ + "/setup-complete"), "1\n");

    std::ofstream(state_ + "/stop") << "please";
    Outcome o = kuv.Wait(60s);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("\"message\":\"the application asked this installation to close\""), std::string::npos);
    EXPECT_NE(o.err.find("\"workspace\":\"default\""), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(state_ + "/stop"));
    EXPECT_TRUE(GoneWithin(database, 5s)) << "the database server stops with the installation";
  }
  for (const char* key : {"session.key", "encryption.key", "owner.key"}) {
    EXPECT_EQ(fs::status(state_ + "/" + key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << key;
  }

  {
    // A stop file left from before is cleared and stops nothing; the owner
    // is found, so nothing is seeded again.
    std::ofstream(state_ + "/stop") << "stale";
    testproc::Child kuv({kKuv, "personal"}, Env());
    ASSERT_TRUE(AwaitServing(kuv, 240s)) << kuv.Wait(1s).err;
    kuv.Signal(SIGTERM);
    Outcome o = kuv.Wait(60s);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("this installation is ready"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("the application asked this installation to close"), std::string::npos) << o.err;
  }

  {
    // The mark lost from a working installation: its database holds the
    // owner, so it is kept rather than started again from nothing.
    fs::remove(state_ + "/setup-complete");
    testproc::Child kuv({kKuv, "personal"}, Env());
    ASSERT_TRUE(AwaitServing(kuv, 240s)) << kuv.Wait(1s).err;
    std::ofstream(state_ + "/stop") << "please";
    Outcome o = kuv.Wait(60s);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("starting it again from the beginning"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("it is kept and the setup is completed"), std::string::npos) << o.err;
    EXPECT_EQ(ReadText(state_ + "/setup-complete"), "1\n");
  }
}

TEST_F(PersonalProcess, AFirstRunThatFailedBeforeTheOwnerExistedStartsAgainFromNothing) {
  // The owner's password cannot be read, so the first run stops after the
  // schema was made and before anybody has an account.
  fs::create_directories(state_ + "/owner.key");
  Outcome failed = testproc::Run({kKuv, "personal"}, Env(), 240s);
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find("\"message\":\"this installation could not be set up\""), std::string::npos) << failed.err;
  EXPECT_FALSE(fs::exists(state_ + "/setup-complete"));
  EXPECT_TRUE(fs::exists(state_ + "/database"));

  fs::remove(state_ + "/owner.key");
  testproc::Child kuv({kKuv, "personal"}, Env());
  ASSERT_TRUE(kuv.WaitForErr("\"message\":\"this installation is ready\"", 240s)) << kuv.Wait(1s).err;
  ASSERT_TRUE(AwaitServing(kuv, 60s)) << kuv.Wait(1s).err;
  std::ofstream(state_ + "/stop") << "please";
  Outcome o = kuv.Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("the previous setup did not finish, starting it again from the beginning"), std::string::npos)
      << o.err;
}

TEST_F(PersonalProcess, KilledItLeavesNoDatabaseServerBehind) {
  testproc::Child kuv({kKuv, "personal"}, Env());
  ASSERT_TRUE(AwaitServing(kuv, 240s)) << kuv.Wait(1s).err;
  const int database = DatabasePid();
  ASSERT_GT(database, 1);
  ASSERT_TRUE(Alive(database));
  kuv.Signal(SIGKILL);
  Outcome o = kuv.Wait(10s);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_TRUE(GoneWithin(database, 60s)) << "the end-on-exit watcher ends the database server";
}

// Two starts on one state folder, together on a new folder and later
// beside a running one: one runs, the other refuses at once and touches
// nothing of it, neither its database nor its server.
TEST_F(PersonalProcess, OneInstallationRunsOncePerStateFolder) {
  auto first_env = Env();
  auto second_env = Env();
  testproc::Child a({kKuv, "personal"}, first_env);
  testproc::Child b({kKuv, "personal"}, second_env);
  // One of them gives up at once; the other goes on to serve.
  Outcome refused;
  testproc::Child* survivor = nullptr;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (survivor == nullptr && std::chrono::steady_clock::now() < deadline) {
    if (a.WaitForErr(std::string(kAlreadyRunning), 100ms)) {
      refused = a.Wait(10s);
      survivor = &b;
    } else if (b.WaitForErr(std::string(kAlreadyRunning), 100ms)) {
      refused = b.Wait(10s);
      survivor = &a;
    }
  }
  ASSERT_NE(survivor, nullptr) << "neither refused";
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(refused.err.find("starting the local database"), std::string::npos) << refused.err;
  ASSERT_TRUE(survivor->WaitForErr("\"message\":\"this installation is ready\"", 240s)) << survivor->Wait(1s).err;
  ASSERT_TRUE(AwaitServing(*survivor, 60s)) << survivor->Wait(1s).err;
  const int database = DatabasePid();
  ASSERT_GT(database, 1);

  // A third start beside the running one.
  Outcome late = testproc::Run({kKuv, "personal"}, Env(), 60s);
  EXPECT_EQ(late.status, 1) << late.err;
  EXPECT_NE(late.err.find(std::string(kAlreadyRunning)), std::string::npos) << late.err;
  EXPECT_TRUE(Alive(database)) << "the running installation's database server is left alone";
  EXPECT_EQ(DatabasePid(), database);
  EXPECT_TRUE(fs::exists(state_ + "/database/.initialised"));

  std::ofstream(state_ + "/stop") << "please";
  Outcome o = survivor->Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("\"level\":\"error\""), std::string::npos) << o.err;

  // The folder is free again once its holder has gone, and what it made
  // is still there.
  testproc::Child again({kKuv, "personal"}, Env());
  ASSERT_TRUE(AwaitServing(again, 240s)) << again.Wait(1s).err;
  again.Signal(SIGTERM);
  Outcome last = again.Wait(60s);
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.err.find("this installation is ready"), std::string::npos) << "nothing seeded again: " << last.err;
}

// A database copied back without its hidden ready mark (as `cp database/*`
// does) is the person's data: it is taken over, not replaced.
TEST_F(PersonalProcess, ARestoredDatabaseWithoutItsMarkIsKept) {
  {
    testproc::Child kuv({kKuv, "personal"}, Env());
    ASSERT_TRUE(kuv.WaitForErr("\"message\":\"this installation is ready\"", 240s)) << kuv.Wait(1s).err;
    ASSERT_TRUE(AwaitServing(kuv, 60s)) << kuv.Wait(1s).err;
    kuv.Signal(SIGTERM);
    ASSERT_EQ(kuv.Wait(60s).status, 0);
  }
  const std::string backup = dir_ + "/backup";
  fs::create_directories(backup);
  for (const auto& e : fs::directory_iterator(state_ + "/database")) {
    if (e.path().filename().string().starts_with(".")) continue;
    fs::copy(e.path(), backup / e.path().filename(), fs::copy_options::recursive);
  }
  fs::remove_all(state_ + "/database");
  fs::create_directories(state_ + "/database");
  fs::permissions(state_ + "/database", fs::perms::owner_all);
  for (const auto& e : fs::directory_iterator(backup)) {
    fs::copy(e.path(), fs::path(state_ + "/database") / e.path().filename(), fs::copy_options::recursive);
  }
  ASSERT_FALSE(fs::exists(state_ + "/database/.initialised"));

  testproc::Child kuv({kKuv, "personal"}, Env());
  ASSERT_TRUE(AwaitServing(kuv, 240s)) << kuv.Wait(1s).err;
  kuv.Signal(SIGTERM);
  Outcome o = kuv.Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("this installation is ready"), std::string::npos) << "the owner was found again: " << o.err;
  EXPECT_EQ(o.err.find("starting it again from the beginning"), std::string::npos) << o.err;
  EXPECT_EQ(ReadText(state_ + "/database/.initialised"), "1\n");
}

// A state folder that another user owns or may change, or in which a file
// is a link, is refused before anything in it is used or written, and
// nothing is written through the link.
TEST_F(PersonalProcess, RefusesAStateFolderOthersCouldHavePlantedThingsIn) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "precious";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string message, error;
  } cases[] = {
      {"open to everybody",
       [&](const std::string& state) {
         fs::create_directories(state);
         fs::create_symlink(target, state + "/database.key");
         fs::permissions(state, fs::perms::all);
       },
       "cannot create the application data directory", "may be changed by other users (mode 0777)"},
      {"another user's",
       [&](const std::string& state) {
         fs::create_directories(state);
         fs::create_symlink(target, state + "/database.key");
         ASSERT_EQ(::lchown(state.c_str(), 65534, 65534), 0);
       },
       "cannot create the application data directory", "belongs to another user (uid 65534)"},
      {"a linked session key",
       [&](const std::string& state) {
         fs::create_directories(state);
         fs::permissions(state, fs::perms::owner_all);
         fs::create_symlink(target, state + "/session.key");
       },
       "this installation could not be set up", "session.key is a symbolic link; refusing to follow it"},
      {"a linked database key",
       [&](const std::string& state) {
         fs::create_directories(state);
         fs::permissions(state, fs::perms::owner_all);
         fs::create_symlink(target, state + "/database.key");
       },
       "the local database could not be started", "database.key is a symbolic link; refusing to follow it"},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.name == "another user's" && ::geteuid() != 0) continue;  // only root can give a folder away
    const std::string state = dir_ + "/state-" + std::to_string(n++);
    c.make(state);
    auto env = Env();
    env["KUV_PERSONAL_STATE"] = state;
    Outcome o = testproc::Run({kKuv, "personal"}, env, 60s);
    EXPECT_EQ(o.status, 1) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find("\"message\":\"" + c.message + "\""), std::string::npos) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << c.name << ": " << o.err;
    EXPECT_FALSE(fs::exists(state + "/database")) << c.name;
    EXPECT_EQ(ReadText(target), "precious") << c.name;
  }
}

// A stop asked for while the first start is still under way ends the
// process as any stop does: status 0 and no error.
TEST_F(PersonalProcess, StoppingDuringTheFirstStartIsNoFailure) {
  struct Case {
    std::string name, wait_for;
    std::function<void(testproc::Child&)> stop;
  } cases[] = {
      {"SIGTERM while the database is made", "\"message\":\"starting the local database\"",
       [](testproc::Child& kuv) { kuv.Signal(SIGTERM); }},
      {"stop file while the database is made", "\"message\":\"starting the local database\"",
       [&](testproc::Child&) { std::ofstream(state_ + "/stop") << "please"; }},
  };
  for (const auto& c : cases) {
    fs::remove_all(state_);
    testproc::Child kuv({kKuv, "personal"}, Env());
    ASSERT_TRUE(kuv.WaitForErr(c.wait_for, 60s)) << c.name << ": " << kuv.Wait(1s).err;
    c.stop(kuv);
    Outcome o = kuv.Wait(120s);
    EXPECT_FALSE(o.timed_out) << c.name;
    EXPECT_EQ(o.status, 0) << c.name << ": " << o.err;
    EXPECT_EQ(o.err.find("\"level\":\"error\""), std::string::npos) << c.name << ": " << o.err;
  }
  // What was cut short is made again at the next start.
  testproc::Child kuv({kKuv, "personal"}, Env());
  ASSERT_TRUE(kuv.WaitForErr("\"message\":\"this installation is ready\"", 240s)) << kuv.Wait(1s).err;
  kuv.Signal(SIGTERM);
  Outcome o = kuv.Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("\"level\":\"error\""), std::string::npos) << o.err;
}

// A database that keeps dying is given up on by its supervisor; the
// installation cannot work without it, so it ends with status 1.
TEST_F(PersonalProcess, EndsWhenItsDatabaseIsGivenUpOn) {
  testproc::Child kuv({kKuv, "personal"}, Env());
  ASSERT_TRUE(AwaitServing(kuv, 240s)) << kuv.Wait(1s).err;
  // Each server is killed once it has had the time to answer, so that its
  // supervisor counts crashes of a running server.
  int seen = 0, killed = 0;
  auto seen_at = std::chrono::steady_clock::now();
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < deadline && !kuv.WaitForErr("the local database stopped for good", 200ms)) {
    const int pid = DatabasePid();
    if (pid <= 1 || pid == killed || !Alive(pid)) continue;
    if (pid != seen) {
      seen = pid;
      seen_at = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - seen_at > 3s) {
      ::kill(pid, SIGKILL);
      killed = pid;
    }
  }
  Outcome o = kuv.Wait(60s);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("restarted too often, giving up"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("the local database stopped for good, so this installation is closing"), std::string::npos)
      << o.err;
}

// The children of a process, from every one of its threads.
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream ids(ReadText(task.path().string() + "/children"));
    for (int child; ids >> child;) out.push_back(child);
  }
  return out;
}

// Killed while its database server is still initialising (when MariaDB
// never acts on a request to stop), the server is still ended soon, not
// after the grace of a running one.
TEST_F(PersonalProcess, KilledAsItsDatabaseStartsItLeavesNoServerBehindForLong) {
  {
    testproc::Child kuv({kKuv, "personal"}, Env());
    ASSERT_TRUE(AwaitServing(kuv, 240s)) << kuv.Wait(1s).err;
    kuv.Signal(SIGTERM);
    ASSERT_EQ(kuv.Wait(60s).status, 0);
  }
  for (int trial = 0; trial < 3; ++trial) {
    testproc::Child kuv({kKuv, "personal"}, Env());
    int database = 0;
    bool watched = false;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while ((database == 0 || !watched) && std::chrono::steady_clock::now() < deadline) {
      for (int child : ChildrenOf(kuv.Pid())) {
        const std::string comm = ReadText("/proc/" + std::to_string(child) + "/comm");
        if (comm == "mariadbd\n") database = child;
        if (ReadText("/proc/" + std::to_string(child) + "/cmdline").find("--kuv-watch") != std::string::npos) {
          watched = true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(database, 0) << kuv.Wait(1s).err;
    // Time for kuv to name the server to its watcher, which it does right
    // after starting it; the server takes longer than that to initialise.
    std::this_thread::sleep_for(20ms);
    kuv.Signal(SIGKILL);
    Outcome killed = kuv.Wait(10s);
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_TRUE(GoneWithin(database, 20s)) << "trial " << trial << ": " << killed.err;
    if (Alive(database)) ::kill(database, SIGKILL);
  }
}

TEST_F(PersonalProcess, RefusesToListenWhereOtherMachinesCanReach) {
  auto env = Env();
  env["KUV_HTTP_ADDR"] = "0.0.0.0:8080";
  Outcome o = testproc::Run({kKuv, "personal"}, env);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("\"message\":\"refusing to start\""), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(state_));
}

}  // namespace
}  // namespace kuv
