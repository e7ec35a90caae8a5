/*
 * Runs real shell commands through StartLogged and checks the log file they leave behind. The
 * tests cover appending and file mode, the wording of errors for each step that can fail, and
 * stopping a running program. They read a log in full after Wait, when the program has finished
 * writing.
 */
#include "supervise/logged.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kuv::supervise {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class StartLoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("kuv-logged-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static Command Shell(const std::string& script) {
    Command cmd;
    cmd.Path = "/bin/sh";
    cmd.Args = {"-c", script};
    cmd.Env = BaseEnvironment();
    return cmd;
  }
  static std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
};

// Both streams land after what the log already held, and a log made anew
// is the owner's alone.
TEST_F(StartLoggedTest, AppendsBothStreams) {
  const auto kept = dir_ / "kept.log";
  { std::ofstream(kept) << "earlier\n"; }
  const auto fresh = dir_ / "fresh.log";
  // The same command runs against a log that exists and one that does not, covering both ways of
  // opening it.
  for (const auto& path : {kept, fresh}) {
    auto p = StartLogged(Shell("echo out; echo err >&2"), path.string(), "open", "start");
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE((*p)->Wait());
  }
  EXPECT_EQ(ReadFile(kept), "earlier\nout\nerr\n");
  EXPECT_EQ(ReadFile(fresh), "out\nerr\n");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(StartLoggedTest, ErrorsNameTheStepThatFailed) {
  // The parent directory does not exist, so opening the log fails before any program is started.
  auto no_log = StartLogged(Shell("true"), (dir_ / "missing" / "x.log").string(), "open the log", "start it");
  ASSERT_FALSE(no_log);
  EXPECT_THAT(no_log.error().Message(), StartsWith("open the log: "));

  Command absent;
  absent.Path = (dir_ / "no-such-program").string();
  auto no_program = StartLogged(absent, (dir_ / "x.log").string(), "open the log", "start it");
  ASSERT_FALSE(no_program);
  EXPECT_THAT(no_program.error().Message(), StartsWith("start it: "));
  EXPECT_THAT(no_program.error().Message(), HasSubstr("no-such-program"));
}

// Stop sends the command's own signal to the program, and the process
// reports the ending its command set.
TEST_F(StartLoggedTest, StopsAsTheCommandSays) {
  Command cmd = Shell("trap 'echo asked; exit 0' TERM; echo ready; while :; do sleep 0.05; done");
  auto p = StartLogged(cmd, (dir_ / "s.log").string(), "open", "start");
  ASSERT_TRUE(p) << p.error().Message();
  auto ending = (*p)->Ending();
  EXPECT_GT(ending.PID, 1);
  EXPECT_FALSE(ending.Group);
  EXPECT_EQ(ending.Ask, SIGTERM);
  // The shell has its trap once it says so.
  for (int i = 0; i < 500 && ReadFile(dir_ / "s.log").empty(); ++i) ::usleep(20000);
  // The loop above waits at most 500 times 20 ms, or ten seconds. Asking before the trap is set
  // would end the shell without the "asked" line.
  ASSERT_TRUE((*p)->Stop());
  EXPECT_TRUE((*p)->Wait());
  EXPECT_EQ(ReadFile(dir_ / "s.log"), "ready\nasked\n");
}

}  // namespace
}  // namespace kuv::supervise
