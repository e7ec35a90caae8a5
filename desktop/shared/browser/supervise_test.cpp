// The supervisor's table against the real headless Chromium, and against
// shell scripts that play a browser which exits at once, never answers or
// ignores TERM.
#include "shared/browser/supervise.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/uniquefd.h"
#include "shared/browser/cdp.h"
#include "shared/browser/endpoint.h"
#include "shared/browser/testlisteners.h"
#include "shared/browser/testserver.h"
#include "testing/peer.h"
#include "testing/tempdir.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace kuv::desktop::browser {
namespace {

namespace fs = std::filesystem;

// Has to be the executable itself, not a wrapper script, since EarlierRunPid compares it with the
// file the process runs.
const fs::path kSuperviseChromium = "/usr/lib/chromium/chromium-headless-shell";

// A supervisor whose log lines are kept and whose clock can be moved on.
struct Watched {
  // The hooks hold a pointer to this object, so it must stay in place as long as its supervisor
  // lives.
  explicit Watched(SupervisorWaits waits = {}) {
    BrowserSupervisor::Options o;
    o.Log = [this](const std::string& line) {
      std::lock_guard l(mu);
      lines.push_back(line);
    };
    o.Now = [this] {
      std::lock_guard l(mu);
      // Real time plus the skipped part, so the supervisor's loops still run out by themselves.
      return std::chrono::steady_clock::now() + skew;
    };
    o.Waits = waits;
    supervisor = std::make_unique<BrowserSupervisor>(o);
  }
  // Also ends the browser when a failed ASSERT leaves the test early. The lines it logs are still
  // kept, as members go only after this body.
  ~Watched() { supervisor->StopAtExit(); }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }
  // Empties the list, so the next check sees only what was said since.
  std::vector<std::string> TakeLines() {
    std::lock_guard l(mu);
    return std::exchange(lines, {});
  }
  // Moves only the supervisor's clock; its sleeps and the connection's time limits stay real.
  void Skip(base::Duration d) {
    std::lock_guard l(mu);
    skew += d;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  base::Duration skew{};
  std::unique_ptr<BrowserSupervisor> supervisor;
};

// The stream is a temporary and closes at the end of its statement. Linux refuses to execute a
// file that is still open for writing.
fs::path Script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string Slurp(const fs::path& p) { return ReadWholeFile(p).value_or("<missing>"); }

// A process that has ended but was not yet collected by its parent counts as gone, since kill
// still finds it.
bool Gone(pid_t pid) {
  return ::kill(pid, 0) != 0 || Slurp(fmt::format("/proc/{}/stat", pid)).find(") Z") != std::string::npos;
}

// Each test gets its own fixture and so a fresh temporary folder. The profile inside is not made
// here, which leaves that to Start.
class BrowserEngineSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_regular_file(kSuperviseChromium))
      KUV_PEER_MISSING() << "chromium-headless-shell is not installed (scripts/install-deps test installs it)";
  }
  kuv::testing::TempDir dir_{"kuv-browser-"};
  fs::path Profile() const { return fs::path(dir_.Path()) / "browser-profile"; }
};

TEST_F(BrowserEngineSupervisor, AFirstStartLeavesItsFilesAndTwoCallersShareOneBrowserUntilTheStopAtExit) {
  Watched w;
  // A descriptor of this process left open to children: the browser does
  // not get it.
  const fs::path secret = fs::path(dir_.Path()) / "left-open";
  std::ofstream(secret) << "private";
  // Opened without close-on-exec on purpose: only the closing of descriptors from 5 up at the
  // spawn keeps it from the browser.
  base::UniqueFd left(::open(secret.c_str(), O_RDONLY));
  ASSERT_TRUE(left);
  base::Result<CdpConnection> a, b;
  // Either thread may get the lock first. The other waits out the start and is then given the
  // recorded connection, so no order is assumed below.
  std::thread first([&] { a = w.supervisor->Supervise(kSuperviseChromium, Profile()); });
  std::thread second([&] { b = w.supervisor->Supervise(kSuperviseChromium, Profile()); });
  first.join();
  second.join();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(*a, *b);
  auto pid = w.supervisor->RunningPid();
  ASSERT_TRUE(pid.has_value());
  // A second start would have said "ready" twice.
  EXPECT_EQ(w.Lines(), std::vector<std::string>{"ready"});
  EXPECT_EQ(Slurp(Profile() / "supervised.pid"), std::to_string(*pid));
  auto version = CdpCallTimed(*a, "Browser.getVersion", Json::object());
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_TRUE(version->contains("product")) << version->dump();
  // Its DevTools are reached only through the pipe this process holds: no
  // port for another user or program on the computer to connect to.
  EXPECT_FALSE(fs::exists(Profile() / "DevToolsActivePort"));
  EXPECT_EQ(testing::GroupListeners(*pid), std::vector<std::string>{});
  const std::string command = Slurp(fmt::format("/proc/{}/cmdline", *pid));
  EXPECT_EQ(command.find("--remote-debugging-port"), std::string::npos) << command;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", *pid), ec)) {
    // A descriptor can close between the listing and this read. The path is then empty, which
    // differs from the secret's and passes.
    std::error_code unreadable;
    EXPECT_NE(fs::read_symlink(fd.path(), unreadable), secret) << "the browser holds " << fd.path();
  }
  // Without this check a folder that could not be listed would run the loop zero times and look
  // like success.
  EXPECT_FALSE(ec) << ec.message();
  // The profile holds cookies and the log what the browser says: both
  // private to their owner whatever the file-creation mask.
  EXPECT_EQ(fs::status(Profile()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(Profile() / "browser.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  w.TakeLines();
  w.supervisor->StopAtExit();
  EXPECT_EQ(w.TakeLines(), (std::vector<std::string>{"stopping", "stopped"}));
  EXPECT_FALSE(fs::exists(Profile() / "supervised.pid"));
  EXPECT_TRUE(Gone(*pid));
  // The first stop emptied the record, so this one returns before it says anything.
  w.supervisor->StopAtExit();
  EXPECT_TRUE(w.Lines().empty());
}

// The two cases reach the same clearing by different checks: a killed browser is found by its
// ended process, a stopped one is still alive and is found only because it gives no answer in
// time.
TEST_F(BrowserEngineSupervisor, ABrowserKilledOrHungIsClearedAndANewOneStarted) {
  struct Case {
    std::string name;
    int signal;
  };
  for (const auto& tc : std::vector<Case>{{"killed", SIGKILL}, {"hung", SIGSTOP}}) {
    Watched w;
    auto first = w.supervisor->Supervise(kSuperviseChromium, Profile());
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    pid_t old = *w.supervisor->RunningPid();
    // The negative number kills the whole group, helpers included. Stopping the main process alone
    // is enough to leave the pipe unanswered.
    ASSERT_EQ(::kill(tc.signal == SIGKILL ? -old : old, tc.signal), 0);
    w.TakeLines();
    auto second = w.supervisor->Supervise(kSuperviseChromium, Profile());
    ASSERT_TRUE(second.has_value()) << tc.name << ": " << second.error().Message();
    EXPECT_NE(*second, *first) << tc.name;
    EXPECT_NE(*w.supervisor->RunningPid(), old) << tc.name;
    auto lines = w.Lines();
    ASSERT_FALSE(lines.empty());
    // Only the first and last lines are fixed. The killed browser may take a moment to go, and
    // EndEarlierRun may then find it by its process id file and speak of it in between.
    EXPECT_EQ(lines.front(), "the browser is gone; clearing what is left of it") << tc.name;
    EXPECT_EQ(lines.back(), "ready") << tc.name;
    EXPECT_TRUE(CdpCallTimed(*second, "Browser.getVersion", Json::object()).has_value()) << tc.name;
    EXPECT_EQ(Slurp(Profile() / "supervised.pid"), std::to_string(*w.supervisor->RunningPid()));
    // KILL also ends a stopped process, so both cases must come to this.
    EXPECT_TRUE(Gone(old)) << tc.name;
    // The next case starts on an empty profile, cleared once this browser
    // has stopped writing into it.
    w.supervisor->StopAtExit();
    std::error_code ec;
    fs::remove_all(Profile(), ec);
    EXPECT_FALSE(ec) << tc.name << ": " << ec.message();
  }
}

// Two supervisors in one process play two runs on one profile. The second has no record of its own
// and learns of the browser only from supervised.pid.
TEST_F(BrowserEngineSupervisor, ABrowserOfAnEarlierRunIsAskedToClose) {
  Watched earlier;
  auto left = earlier.supervisor->Supervise(kSuperviseChromium, Profile());
  ASSERT_TRUE(left.has_value()) << left.error().Message();
  pid_t left_pid = *earlier.supervisor->RunningPid();
  Watched now;
  auto fresh = now.supervisor->Supervise(kSuperviseChromium, Profile());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_EQ(now.Lines(), (std::vector<std::string>{
                             fmt::format("a browser from an earlier run ({}) is still going; ending it", left_pid),
                             "the earlier browser is gone", "ready"}));
  EXPECT_NE(*fresh, *left);
  // Allows up to two seconds, 100 looks of 20 milliseconds. The browser is a child of this test
  // and may remain as an uncollected process, which Gone accepts.
  for (int i = 0; i < 100 && !Gone(left_pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Gone(left_pid));
}

// A folder is not a regular file, so each start fails before anything is spawned and the test
// needs no waiting.
TEST_F(BrowserEngineSupervisor, FailedStartsAreCountedThenRefusedForAWhile) {
  Watched w;
  fs::path folder = fs::path(dir_.Path()) / "a-folder";
  fs::create_directories(folder);
  const std::string not_installed = fmt::format("the browser is not installed on this computer ({})", folder.string());
  for (int i = 1; i <= 3; ++i) {
    auto got = w.supervisor->Supervise(folder, Profile());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), not_installed);
  }
  EXPECT_EQ(w.TakeLines(), (std::vector<std::string>{fmt::format("did not start (1): {}", not_installed),
                                                     fmt::format("did not start (2): {}", not_installed),
                                                     fmt::format("did not start (3): {}", not_installed)}));
  // The program is now a good one: the refusal goes by the count and the time, not by which
  // program failed.
  auto refused = w.supervisor->Supervise(kSuperviseChromium, Profile());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            fmt::format("the browser on this computer would not start, 3 times running, and is not being tried "
                        "again for now. The last reason was: {}",
                        not_installed));
  // A refused call is not logged, and the count of 4 below shows that it was not counted either.
  EXPECT_TRUE(w.TakeLines().empty());
  // Brings the time since the third failure to at least 300 seconds, the first moment the refusal
  // no longer holds.
  w.Skip(std::chrono::seconds(300));
  EXPECT_FALSE(w.supervisor->Supervise(folder, Profile()).has_value());
  EXPECT_EQ(w.TakeLines(), std::vector<std::string>{fmt::format("did not start (4): {}", not_installed)});
  // Once more after the refusal's time, and a success ends the count.
  w.Skip(std::chrono::seconds(300));
  auto ok = w.supervisor->Supervise(kSuperviseChromium, Profile());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  w.supervisor->StopAtExit();
  w.TakeLines();
  // Counting from 1 again shows that the successful start cleared the earlier four failures.
  EXPECT_FALSE(w.supervisor->Supervise(folder, Profile()).has_value());
  EXPECT_EQ(w.TakeLines(), std::vector<std::string>{fmt::format("did not start (1): {}", not_installed)});
}

TEST_F(BrowserEngineSupervisor, BrowsersThatExitOrNeverAnswerFailTheirStart) {
  SupervisorWaits waits;
  // Shortens the wait for the silent script; the expected message names this value.
  waits.Start = std::chrono::seconds(1);
  struct Case {
    std::string script;
    std::string want;
  };
  // The first script ends by itself and is caught by the look at the child. The second turns into
  // a sleep that keeps its process id and never reads the pipe, so only the time limit ends it.
  const std::vector<Case> cases = {
      {"exit 3\n", "the browser stopped while it was starting"},
      {"echo started\nexec sleep 30\n", "the browser did not answer within 1 seconds of starting"},
  };
  for (const auto& tc : cases) {
    Watched w(waits);
    // A stale port file from before the start is not taken for the new one's.
    fs::create_directories(Profile());
    // The supervisor first probes the port this names, finds no debugger there, and removes the
    // file when it starts the script.
    std::ofstream(Profile() / "DevToolsActivePort") << "1\n/devtools/browser/stale\n";
    fs::path fake = Script(dir_.Path(), "fake", tc.script);
    auto got = w.supervisor->Supervise(fake, Profile());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), tc.want);
    EXPECT_EQ(w.Lines(), std::vector<std::string>{fmt::format("did not start (1): {}", tc.want)});
    EXPECT_FALSE(fs::exists(Profile() / "DevToolsActivePort"));
    // The process id is written only once a browser has answered.
    EXPECT_FALSE(fs::exists(Profile() / "supervised.pid"));
  }
  // The never-answering one was started into the log, and its group killed.
  EXPECT_NE(Slurp(Profile() / "browser.log").find("started"), std::string::npos);
}

// The script speaks just enough of the pipe's protocol, JSON messages each ended by a NUL byte, to
// count as started. It has to ignore TERM itself, because the spawn resets that signal to its
// default. When the pipe closes it waits instead of leaving, so only KILL can end it.
TEST_F(BrowserEngineSupervisor, ABrowserThatIgnoresTermIsKilledAfterTheGrace) {
  // A "browser" that answers on its DevTools pipe and ignores TERM.
  fs::path fake = Script(dir_.Path(), "stubborn", R"(trap '' TERM
exec python3 -c '
import json, os, signal
signal.signal(signal.SIGTERM, signal.SIG_IGN)
pending = b""
while True:
    got = os.read(3, 65536)
    if not got:
        while True: signal.pause()
    pending += got
    while b"\0" in pending:
        message, pending = pending.split(b"\0", 1)
        answer = {"id": json.loads(message)["id"], "result": {"product": "stubborn"}}
        os.write(4, json.dumps(answer).encode() + b"\0")
'
)");
  Watched w;
  auto got = w.supervisor->Supervise(fake, Profile());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  pid_t pid = *w.supervisor->RunningPid();
  w.TakeLines();
  // The real clock is used, as the grace is the default five seconds and nothing is skipped.
  auto since = std::chrono::steady_clock::now();
  w.supervisor->StopAtExit();
  auto took = std::chrono::steady_clock::now() - since;
  // There is no "stopped" after a kill: once the child is collected, StopAtExit returns without
  // another word.
  EXPECT_EQ(w.TakeLines(), (std::vector<std::string>{"stopping", "it did not stop when asked; ending it"}));
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_TRUE(Gone(pid));
}

TEST_F(BrowserEngineSupervisor, APidFileIsSignalledOnlyWhenItNamesThisProfilesBrowser) {
  // Numbers that name our own group, every process, or no process at all.
  for (std::string text : {"0", "1", "4294967295", " +1 \n", "2147483648"}) {
    // " +1 \n" is read as 1, below the smallest number accepted. The two large ones fit 32
    // unsigned bits but lie above any process id; as a signed number, 4294967295 would be -1.
    EXPECT_EQ(EarlierRunPid(text, kSuperviseChromium, Profile()), std::nullopt) << text;
  }
  // This process exists and its number is in range, so it is turned down for running another
  // program.
  EXPECT_EQ(EarlierRunPid(std::to_string(::getpid()), kSuperviseChromium, Profile()), std::nullopt);
  Watched earlier;
  ASSERT_TRUE(earlier.supervisor->Supervise(kSuperviseChromium, Profile()).has_value());
  pid_t browser = *earlier.supervisor->RunningPid();
  EXPECT_EQ(EarlierRunPid(std::to_string(browser), kSuperviseChromium, Profile()), browser);
  // The same live browser under another profile is a stranger: its --user-data-dir argument
  // differs.
  EXPECT_EQ(EarlierRunPid(std::to_string(browser), kSuperviseChromium, Profile() / "other"), std::nullopt);
  earlier.supervisor->StopAtExit();

  // Through the supervisor: the dangerous numbers are deleted, unsignalled;
  // letters stay until a successful start writes the file anew.
  fs::path missing = fs::path(dir_.Path()) / "no-such-program";
  struct Case {
    std::string text;
    bool stays;
  };
  // The three numbers can be read, so their files are removed although nothing is signalled. "abc"
  // and the empty text are no numbers, and EndEarlierRun leaves them alone.
  for (const auto& tc :
       std::vector<Case>{{"0", false}, {"1", false}, {"4294967295", false}, {"abc", true}, {"", true}}) {
    Watched w;
    fs::create_directories(Profile());
    std::ofstream(Profile() / "supervised.pid") << tc.text;
    // The program does not exist, so no start can rewrite the file and what is left is the
    // clearing's work alone.
    EXPECT_FALSE(w.supervisor->Supervise(missing, Profile()).has_value());
    EXPECT_EQ(fs::exists(Profile() / "supervised.pid"), tc.stays) << tc.text;
    for (const auto& line : w.Lines()) EXPECT_FALSE(line.starts_with("a browser from an earlier run (")) << line;
  }
}

TEST(BrowserEngineEndpoint, ThePortFileIsReadByItsTwoLines) {
  struct Case {
    std::string text;
    std::optional<BrowserEndpoint> want;
  };
  const BrowserEndpoint at9222{.WsUrl = "ws://127.0.0.1:9222/devtools/browser/abc", .Port = 9222};
  // The accepted cases show that blanks and line ends around both lines, a plus sign and a third
  // line do no harm. The rejected ones cover ports outside 1 to 65535, a missing or blank second
  // line, and a byte that is not valid UTF-8.
  const std::vector<Case> cases = {
      {"9222\r\n/devtools/browser/abc\r\n", at9222},
      {" \t9222 \n\t/devtools/browser/abc  \n", at9222},
      {"+9222\n/devtools/browser/abc", at9222},
      {"9222\n/devtools/browser/abc\nthird line\n", at9222},
      {"-1\n/p\n", std::nullopt},
      {"0\n/p\n", std::nullopt},
      {"70000\n/p\n", std::nullopt},
      {"+\n/p\n", std::nullopt},
      {"9222\n", std::nullopt},
      {"9222", std::nullopt},
      {"9222\n   \n", std::nullopt},
      {"", std::nullopt},
      {"9222\n/p\xff\n", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(ParseDevtoolsActivePort(tc.text), tc.want) << tc.text;
  EXPECT_EQ(ReadDevtoolsActivePort("/nonexistent/DevToolsActivePort"), std::nullopt);
  // Nothing to compare: the call only has to return quietly when the folder is not there.
  RemoveSupervisedPid("/nonexistent");
}

TEST(BrowserEngineEndpoint, TheProbeLooksForTheDebuggerAddressInWhatArrives) {
  // Each server answers one connection with its pieces, a short pause
  // between them, then closes (or stays silent).
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool close;
    bool want;
  };
  // Longer than the 9216 bytes named in the case below, so the text that follows it comes too late
  // to count.
  const std::string late(9300, 'x');
  // Only the debugger text decides: the status line does not matter, as the 404 shows, and the
  // text may arrive cut in two.
  const std::vector<Case> cases = {
      {"whole", {"HTTP/1.1 200 OK\r\n\r\n{\"webSocketDebuggerUrl\": \"ws://x\"}"}, true, true},
      {"split across reads", {"HTTP/1.1 200 OK\r\n\r\n{\"webSocket", "DebuggerUrl\": 1}"}, true, true},
      {"a 404 holding the text", {"HTTP/1.1 404 Not Found\r\n\r\nwebSocketDebuggerUrl"}, true, true},
      {"only beyond 9216 bytes", {late, "webSocketDebuggerUrl"}, true, false},
      {"something else", {"HTTP/1.1 200 OK\r\n\r\n{}"}, true, false},
      {"silent", {}, false, false},
  };
  for (const auto& tc : cases) {
    testing::OneAnswerServer server(tc.pieces, tc.close);
    auto since = std::chrono::steady_clock::now();
    EXPECT_EQ(ProbeDevtoolsPort(server.Port()), tc.want) << tc.name;
    if (tc.name == "silent") {
      // A silent server must be given time to speak, so an answer of false before 1.9 seconds
      // would be giving up too early.
      EXPECT_GE(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(1900));
    }
  }
  uint16_t closed = 0;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
    // which leaves a number that nothing listens on.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor gone(io, {boost::asio::ip::address_v4::loopback(), 0});
    closed = gone.local_endpoint().port();
  }
  EXPECT_FALSE(ProbeDevtoolsPort(closed));
}

}  // namespace
}  // namespace kuv::desktop::browser
