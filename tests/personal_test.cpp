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
#include <sstream>
#include <thread>

#include "process.h"

namespace kuv {
namespace {

using testproc::FreePort;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testproc::Outcome;

const std::string kKuv = KUV_BINARY;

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
    const std::string cmd = std::string(KUV_SOURCE_DIR) + "/scripts/personal-bundle '" + *bundle_ + "'";
    bundled_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*bundle_, ec);
    delete bundle_;
  }

  void SetUp() override {
    if (!bundled_) {
      if (std::getenv("CI") != nullptr) FAIL() << "scripts/personal-bundle failed: is mariadb-server installed?";
      GTEST_SKIP() << "no MariaDB server on this machine (scripts/personal-bundle failed)";
    }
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
