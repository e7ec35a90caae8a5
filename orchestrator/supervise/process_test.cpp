/*
 * Runs real programs, mostly the shell and sleep, and checks through their wait results and /proc
 * what they were given and how they ended. The helpers build commands and read /proc files. State
 * that settles only after a start or a signal is polled with Eventually instead of being checked
 * once. Some tests change the environment of the test process itself, because that is what
 * BaseEnvironment reads.
 */
#include "supervise/process.h"
#include "testing/eventually.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace kuv::supervise {
namespace {

using kuv::testing::Eventually;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Systems keep sleep in different places, and Start does no PATH search, so a full path is needed.
std::string SleepPath() { return access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep"; }

Command Shell(const std::string& script) {
  Command cmd;
  cmd.Path = "/bin/sh";
  cmd.Args = {"-c", script};
  // Gives the script a PATH, with which the shell finds sleep and cat.
  cmd.Env = BaseEnvironment();
  return cmd;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns what follows the colon, leading tab included, or an empty string when the process or the
// field is missing.
std::string StatusField(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start of the line.
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

// The server blocks its stop signals, ignores SIGPIPE, holds secrets in its
// environment and has descriptors open without close-on-exec (libraries
// open some); none of that may reach a child.
TEST(Start, ChildBeginsClean) {
  // Set before BaseEnvironment is called below, so the filter really has these entries to drop and
  // LC_ALL to keep.
  setenv("KUV_ENCRYPTION_KEYS", "1:00112233", 1);
  setenv("KUV_SESSION_SECRET", "hush", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  sigset_t stop, old_mask;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // A spawned child inherits the caller's mask unless told otherwise, so these two would show up
  // in its SigBlk.
  pthread_sigmask(SIG_BLOCK, &stop, &old_mask);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);

  Command cmd;
  cmd.Path = SleepPath();
  cmd.Args = {"1000"};
  cmd.Env = BaseEnvironment();
  auto started = Start(cmd);

  // The child exists by now, so the test process is put back before the checks on it, which may
  // leave the test early.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaked);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
  unsetenv("KUV_ENCRYPTION_KEYS");
  unsetenv("KUV_SESSION_SECRET");
  ASSERT_TRUE(started) << started.error().Message();
  auto& prog = **started;
  const int pid = prog.Pid();
  // Its arguments and environment show a moment after the program does.
  ASSERT_TRUE(Eventually([&] { return IsProgram(pid, SleepPath(), "1000"); }));

  EXPECT_EQ(StatusField(pid, "SigBlk"), "\t0000000000000000");
  // glibc keeps its two internal signals (32 and 33) ignored in a spawned
  // program; every signal a program may use is at its default.
  const uint64_t glibc_internal = (1ull << 31) | (1ull << 32);
  // Signal n is bit n - 1, so 32 and 33 are bits 31 and 32. An inherited ignored SIGPIPE, number
  // 13, would leave 0x1000 here.
  EXPECT_EQ(std::stoull(StatusField(pid, "SigIgn"), nullptr, 16) & ~glibc_internal, 0u);
  // sleep opens and closes a few files of its own as it starts; one it
  // inherited would stay.
  std::set<std::string> fds;
  EXPECT_TRUE(Eventually(
      [&] {
        // Starts afresh on each try; the set lives outside the lambda so that a failure prints the
        // last one seen.
        fds.clear();
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
          fds.insert(e.path().filename().string());
        }
        return fds == std::set<std::string>{"0", "1", "2"};
      },
      2s))
      << ::testing::PrintToString(fds);
  EXPECT_EQ(::getpgid(pid), pid) << "leads a process group of its own";

  // The kernel shows the entries separated by NUL bytes; the substring checks run over the whole
  // block.
  std::string env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_THAT(env, Not(HasSubstr("KUV_ENCRYPTION_KEYS")));
  EXPECT_THAT(env, Not(HasSubstr("KUV_SESSION_SECRET")));
  EXPECT_THAT(env, HasSubstr("LC_ALL=C.UTF-8"));

  ASSERT_TRUE(prog.Kill());
  auto waited = prog.Wait();
  // Wait counts any end but status 0 as an error, a kill we sent ourselves included.
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "signal: killed");
}

TEST(Start, HowItEnded) {
  struct Case {
    std::string script;
    std::string want;  // empty: success
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
  };
  // In the last case $$ is the shell's own id, so the shell dies by the signal and does not exit
  // with a status.
  for (const auto& c : cases) {
    auto started = Start(Shell(c.script));
    ASSERT_TRUE(started) << c.script;
    auto waited = (*started)->Wait();
    if (c.want.empty()) {
      EXPECT_TRUE(waited) << c.script;
    } else {
      ASSERT_FALSE(waited) << c.script;
      EXPECT_EQ(waited.error().Message(), c.want) << c.script;
    }
    // Once reaped, its id may belong to someone else: no more signals.
    auto stopped = (*started)->Stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Message(), "process already finished");
  }

  Command missing;
  missing.Path = "/nonexistent/program";
  // A program that cannot be executed fails in Start itself, so there is no Program to wait for.
  auto failed = Start(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "fork/exec /nonexistent/program: no such file or directory");
}

TEST(Start, StopSignalsTheGroupWhenAsked) {
  // The shell's own child must be reached too, as app processes are.
  Command cmd = Shell("sleep 1000 & wait");
  // Works together with OwnGroup, which is true by default; Start signals a group only when both
  // are set.
  cmd.SignalGroup = true;
  auto started = Start(cmd);
  ASSERT_TRUE(started);
  const int pgid = (*started)->Pid();
  // Waits until the shell has started its sleep. A signal sent earlier could end the shell before
  // it had a child, and the test would prove nothing about the group.
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile("/proc/" + std::to_string(pgid) + "/task/" + std::to_string(pgid) + "/children") != ""; }));
  EXPECT_EQ((*started)->Ending().Group, true);
  ASSERT_TRUE((*started)->Stop());
  (void)(*started)->Wait();
  // Wait reaps only the shell. The orphaned sleep ends on its own time, and GroupRunning does not
  // count it while it is a zombie.
  EXPECT_TRUE(Eventually([&] { return !GroupRunning(pgid); }));
}

TEST(RunCollecting, FeedsInputAndCollectsBothStreams) {
  // One MiB is more than the default socket and pipe buffers hold, so cat gets through only if its
  // output is read while input is still being written.
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  auto echoed = RunCollecting(base::Context::Background(), Shell("cat"), big);
  EXPECT_FALSE(echoed.Err);
  EXPECT_EQ(echoed.Output, big);

  auto both = RunCollecting(base::Context::Background(), Shell("echo out; echo err >&2; exit 2"), "");
  ASSERT_TRUE(both.Err);
  EXPECT_EQ(both.Err->Message(), "exit status 2");
  EXPECT_EQ(both.Output, "out\nerr\n");

  // A program that never reads its input must not hurt the caller.
  auto deaf = RunCollecting(base::Context::Background(), Shell("exec 0<&-; echo done"), big);
  // The unsent input is no error: the program's exit status 0 alone decides.
  EXPECT_FALSE(deaf.Err);
  EXPECT_EQ(deaf.Output, "done\n");
}

TEST(RunCollecting, CancellationKills) {
  // Far shorter than the 1000 seconds of the sleep, so only the kill can end the run.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  Command cmd;
  cmd.Path = SleepPath();
  cmd.Args = {"1000"};
  auto out = RunCollecting(ctx, cmd, "");
  cancel();
  ASSERT_TRUE(out.Err);
  // Without the override in RunCollecting this would be "signal: killed".
  EXPECT_TRUE(base::Is(*out.Err, base::ErrDeadlineExceeded)) << out.Err->Message();
}

TEST(Processes, RunningIsProgramAndEndByID) {
  EXPECT_TRUE(Running(getpid()));
  EXPECT_FALSE(Running(0));
  EXPECT_FALSE(Running(-1));
  // Above the largest process id Linux hands out, 4194304, so no process can have it.
  EXPECT_FALSE(Running(1 << 30));

  Command cmd;
  cmd.Path = SleepPath();
  cmd.Args = {"1000"};
  auto sleeper = Start(cmd);
  ASSERT_TRUE(sleeper);
  const int pid = (*sleeper)->Pid();
  EXPECT_TRUE(IsProgram(pid, SleepPath()));
  // Its arguments show a moment after the program does.
  EXPECT_TRUE(Eventually([&] { return IsProgram(pid, SleepPath(), "1000"); }));
  // Right program, wrong argument: both must match.
  EXPECT_FALSE(IsProgram(pid, SleepPath(), "999"));
  EXPECT_FALSE(IsProgram(pid, "/bin/sh"));
  EXPECT_FALSE(IsProgram(0, SleepPath()));
  // A link to the test's own binary, matched by device and inode and not by its text.
  EXPECT_TRUE(IsProgram(getpid(), "/proc/self/exe"));

  // Given to kill, 0 would reach the caller's own group and -1 every process it may signal.
  for (int id : {0, 1, -1}) {
    auto refused = EndByID(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_THAT(refused.error().Message(), HasSubstr(fmt::format("supervise: find process {}: ", id)));
  }
  ASSERT_TRUE(EndByID(pid));
  // Exited but not yet reaped: a zombie no longer counts as running.
  EXPECT_TRUE(Eventually([&] { return !Running(pid); }));
  // A zombie has no program file any more, so its exe link cannot be read.
  EXPECT_FALSE(IsProgram(pid, SleepPath()));
  // EndByID only signals and does not reap, so the exit status is still there to collect.
  auto waited = (*sleeper)->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "signal: killed");
}

TEST(BaseEnvironment, KeepsOnlyWhatProgramsNeed) {
  setenv("KUV_DB_DSN", "kuv:pw@tcp(127.0.0.1:3306)/kuv", 1);
  setenv("KUV_DEV_SIGNIN_PASSWORD", "pw", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "k", 1);
  setenv("LC_TIME", "C", 1);
  // The entries are copies, so unsetting the variables afterwards does not change them.
  auto env = BaseEnvironment();
  unsetenv("KUV_DB_DSN");
  unsetenv("KUV_DEV_SIGNIN_PASSWORD");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  std::set<std::string> names;
  for (const auto& e : env) names.insert(e.substr(0, e.find('=')));
  EXPECT_TRUE(names.contains("LC_TIME"));
  // The test may itself run without PATH, and then there is nothing to pass on.
  if (getenv("PATH") != nullptr) {
    EXPECT_TRUE(names.contains("PATH"));
  }
  for (const auto& n : names) {
    // Checked by substring over all names, so other such variables in the tester's environment
    // would be caught as well.
    EXPECT_THAT(n, Not(HasSubstr("KUV"))) << n;
    EXPECT_THAT(n, Not(HasSubstr("SECRET"))) << n;
  }
}

}  // namespace
}  // namespace kuv::supervise
