/*
 * Tests the watcher from its line protocol up to whole processes. Lines are first formatted and
 * parsed on their own; then Watch runs inside the test on a pipe, where closing the write end
 * stands for the death of the server. At last KUV_WATCH_PROBE is started as a program, once as the
 * watcher itself and then as a server that gets killed. The processes to be ended are real `sleep`
 * programs, and the tests read from their wait result which signal ended them.
 */
#include "supervise/watch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "supervise/process.h"
#include "testing/eventually.h"
#include "testing/tempdir.h"

namespace kuv::supervise {
namespace {

using kuv::testing::Eventually;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The same path starts the sleepers and is what IsProgram is later asked about, so both have to
// come from here.
std::string WatchSleepPath() { return access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep"; }

// Replaces whatever cmd.Env held. A failed start is a non-fatal failure here and gives null, so
// callers assert the pointer before using it.
std::unique_ptr<Program> StartOrDie(Command cmd) {
  cmd.Env = BaseEnvironment();
  auto started = Start(cmd);
  EXPECT_TRUE(started) << (started ? "" : started.error().Message());
  return started ? std::move(*started) : nullptr;
}

// Sleeps far longer than the tests wait, so an exit seen by a test comes from a signal and not
// from the sleep running out.
std::unique_ptr<Program> Sleeper() {
  Command cmd;
  cmd.Path = WatchSleepPath();
  cmd.Args = {"1000"};
  return StartOrDie(cmd);
}

// The sink made by Logger() holds `this`: the object must stay where it is and outlive its
// loggers. `mu` guards `lines` between the sink and All().
struct Captured {
  std::vector<std::string> lines;
  std::mutex mu;
  logging::Logger Logger() {
    return logging::Logger::ToSink(logging::Level::kInfo, true, [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }
};

// Runs the watcher over `input` as its whole standard input.
int WatchInput(const std::string& input, const logging::Logger& log) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Written from a second thread, so an input larger than the pipe's buffer cannot block the test
  // before Watch starts to read. The close is what lets Watch see the end of its input.
  std::thread writer([&] {
    (void)::write(fds[1], input.data(), input.size());
    ::close(fds[1]);
  });
  int status = Watch(fds[0], log);
  writer.join();
  ::close(fds[0]);
  return status;
}

TEST(WatchLine, Protocol) {
  EXPECT_EQ(WatchLine(4242, true, 15, 10s), "+ 4242 true 15 10000\n");
  // The grace is cut to whole milliseconds, not rounded: 1900 microseconds become 1.
  EXPECT_EQ(WatchLine(77, false, 2, std::chrono::microseconds(1900)), "+ 77 false 2 1\n");
  EXPECT_EQ(ForgetLine(4242), "- 4242\n");
}

TEST(WatchList, AppliesValidLinesAndIgnoresTheRest) {
  WatchList list;
  for (const char* line : {
           "+ 10 true 15 1000",
           "+  11\tF 9 0",       // runs of white space split too
           "+ 1 true 15 1000",   // process 1 is never ended
           "+ 12 yes 15 1000",   // not a boolean
           "+ 13 true 0 1000",   // no signal
           "+ 14 true 15 -1",    // negative grace
           "+ 15 true 15",       // four fields
           "+ 16 true 15 10 x",  // six fields
           "- ten",
           "* 17 true 15 1000",
           "",
       }) {
    list.Apply(line);
  }
  // Of the eleven lines only the first two register anything. "F" is read as false, a grace of 0
  // is accepted, and 1000 milliseconds come back as 1s.
  ASSERT_EQ(list.Entries().size(), 2u);
  EXPECT_EQ(list.Entries()[0].pid, 10);
  EXPECT_TRUE(list.Entries()[0].group);
  EXPECT_EQ(list.Entries()[0].ask, 15);
  EXPECT_EQ(list.Entries()[0].grace, 1s);
  EXPECT_EQ(list.Entries()[1].pid, 11);
  EXPECT_FALSE(list.Entries()[1].group);

  // Two entries for one process: a "-" drops only the later one.
  list.Apply("+ 10 false 9 5");
  // The list now holds 10, 11, 10. Dropping the last one leaves the first entry with its grace of
  // 1s, where the dropped one had 5 milliseconds.
  list.Apply("- 10");
  ASSERT_EQ(list.Entries().size(), 2u);
  EXPECT_EQ(list.Entries()[0].pid, 10);
  EXPECT_EQ(list.Entries()[0].grace, 1s);
  // Forgetting a process that was not registered changes nothing.
  list.Apply("- 99");
  EXPECT_EQ(list.Entries().size(), 2u);
}

TEST(Watch, EndsWhatIsStillRegisteredWhenItsInputEnds) {
  auto forgotten = Sleeper();
  auto kept = Sleeper();
  ASSERT_TRUE(forgotten && kept);
  Captured log;
  std::string input = WatchLine(forgotten->Pid(), true, SIGTERM, 1s) + WatchLine(kept->Pid(), false, SIGTERM, 5s) +
                      ForgetLine(forgotten->Pid());
  EXPECT_EQ(WatchInput(input, log.Logger()), 0);

  // Wait reports an end by signal as an error, so a false result is the expected one, and its
  // message names the signal.
  auto waited = kept->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "signal: terminated");
  EXPECT_TRUE(Running(forgotten->Pid()));
  EXPECT_THAT(log.All(), HasSubstr("so they are being stopped"));
  // The count is 1 and not 2, since the "-" line took the other process off the list before the
  // input ended.
  EXPECT_THAT(log.All(), HasSubstr(R"("processes":1)"));
  // SIGTERM was enough within the 5 seconds of grace, so no kill may be logged.
  EXPECT_THAT(log.All(), Not(HasSubstr("killed")));

  ASSERT_TRUE(forgotten->Kill());
  (void)forgotten->Wait();
}

TEST(Watch, KillsWhatIgnoresTheAskAfterItsGrace) {
  Command stubborn;
  stubborn.Path = "/bin/sh";
  // An ignored signal stays ignored across exec, so `sleep` disregards SIGTERM as the shell did.
  // The exec also keeps the process id, so the id given to the watcher is that of `sleep` itself.
  stubborn.Args = {"-c", "trap '' TERM; exec " + WatchSleepPath() + " 1000"};
  auto proc = StartOrDie(stubborn);
  ASSERT_TRUE(proc);
  // The trap must be in place before the watcher asks.
  ASSERT_TRUE(Eventually([&] { return IsProgram(proc->Pid(), WatchSleepPath()); }));
  Captured log;
  EXPECT_EQ(WatchInput(WatchLine(proc->Pid(), false, SIGTERM, 200ms), log.Logger()), 0);
  auto waited = proc->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "signal: killed");
  EXPECT_THAT(log.All(), HasSubstr("it did not stop when asked, so it was killed"));
  EXPECT_THAT(log.All(), HasSubstr(fmt::format(R"("pid":{})", proc->Pid())));
}

TEST(Watch, NothingLeftMeansNothingSaid) {
  Captured log;
  EXPECT_EQ(WatchInput("+ 4242 true 15 10\n- 4242\n", log.Logger()), 0);
  EXPECT_EQ(log.All(), "");
}

// The program that started the watcher often dies with whatever read its
// output (a desktop program that crashed): the watcher's log line then goes
// nowhere, and it must still end what was left.
TEST(Watch, EndsWhatIsLeftWhenNobodyReadsItsLog) {
  auto sleeper = Sleeper();
  ASSERT_TRUE(sleeper);
  int input[2], output[2];
  // Close-on-exec keeps these ends out of the started programs. A watcher that inherited input[1]
  // would hold its own input open and not see it end.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ::close(output[0]);  // every write to standard error now fails
  Command cmd;
  cmd.Path = KUV_WATCH_PROBE;
  cmd.Args = {std::string(kWatchArgument)};
  cmd.Stdin = input[0];
  cmd.Stderr = output[1];
  auto watcher = StartOrDie(cmd);
  ::close(input[0]);
  ::close(output[1]);
  ASSERT_TRUE(watcher);
  const std::string line = WatchLine(sleeper->Pid(), false, SIGTERM, 5s);
  // One short line fits into the empty pipe, so a single write takes it whole and no writer thread
  // is needed.
  ASSERT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(input[1]);
  // Fails if the watcher was ended by a signal, such as SIGPIPE from writing its log to the pipe
  // without a reader.
  EXPECT_TRUE(watcher->Wait()) << "the watcher ends normally";
  if (!Eventually([&] { return !Running(sleeper->Pid()); })) {
    ADD_FAILURE() << "the sleeper outlived the watcher";
    // Without this the Wait below would last as long as the sleep does.
    ASSERT_TRUE(sleeper->Kill());
  }
  auto waited = sleeper->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "signal: terminated");
}

TEST(IsWatcherStart, OnlyTheSingleArgument) {
  const char* alone[] = {"kuv", "--kuv-watch", nullptr};
  const char* extra[] = {"kuv", "--kuv-watch", "server", nullptr};
  const char* other[] = {"kuv", "server", nullptr};
  EXPECT_TRUE(IsWatcherStart(2, alone));
  EXPECT_FALSE(IsWatcherStart(3, extra));
  EXPECT_FALSE(IsWatcherStart(2, other));
  // The count decides, not the array: with a count of 1 the matching second entry is not an
  // argument.
  EXPECT_FALSE(IsWatcherStart(1, alone));
}

// The probe stands in for the server: it starts `sleep`, prints its id, and
// is then killed with SIGKILL, which it cannot catch.
struct ProbeRun {
  std::unique_ptr<Program> probe;
  // Stays 0 when the probe printed no id.
  int child = 0;
  // Must stand before log_path, whose initializer uses it.
  std::unique_ptr<kuv::testing::TempDir> dir = std::make_unique<kuv::testing::TempDir>("kuv-watch-probe-");
  std::string log_path = *dir / "probe.log";
};

ProbeRun StartProbe(const std::string& mode) {
  ProbeRun run;
  // A file rather than a pipe, because the watcher writes its log after the probe is dead, and the
  // test reads it later.
  int log = ::open(run.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Command cmd;
  cmd.Path = KUV_WATCH_PROBE;
  cmd.Args = {mode};
  cmd.Stdout = out[1];
  cmd.Stderr = log;
  run.probe = StartOrDie(cmd);
  ::close(out[1]);
  ::close(log);
  // Reading up to the newline waits until the probe has told its child's id. If the output ends
  // early, the line may be empty and atoi gives 0, which the tests refuse.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  run.child = std::atoi(line.c_str());
  return run;
}

TEST(EndOnExit, AKilledServerLeavesNoChildBehind) {
  auto run = StartProbe("supervise");
  ASSERT_TRUE(run.probe);
  // Ids 0 and 1 must not get through: kill() with 0 would signal the test's own process group.
  ASSERT_GT(run.child, 1);
  ASSERT_TRUE(Running(run.child));
  ASSERT_TRUE(run.probe->Kill());
  (void)run.probe->Wait();
  // The sleeper is the probe's child, not the test's, so it cannot be waited for and is polled
  // instead.
  EXPECT_TRUE(Eventually([&] { return !Running(run.child); })) << "the sleeper outlived its server";
  std::ifstream in(run.log_path);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(log, HasSubstr(R"("component":"watcher")"));
  EXPECT_THAT(log, HasSubstr("so they are being stopped"));
}

TEST(EndOnExit, DoesNothingUntilArmed) {
  auto run = StartProbe("unarmed");
  ASSERT_TRUE(run.probe);
  ASSERT_GT(run.child, 1);
  ASSERT_TRUE(run.probe->Kill());
  (void)run.probe->Wait();
  // That nothing happens cannot be polled for, so a watcher gets half a second in which it would
  // have acted.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Running(run.child)) << "no watcher was to be started";
  ::kill(run.child, SIGKILL);
}

}  // namespace
}  // namespace kuv::supervise
