/*
 * Keeps one browser child process and hands its DevTools connection to callers. Supervise reuses
 * the recorded child while it lives and answers; otherwise it kills that child's group, clears
 * what an earlier run left and calls Start, unless recent failures make it refuse. Start spawns
 * the child, asks it for its version until it answers, and only then writes supervised.pid and
 * fills running_, which StopAtExit undoes. lock_ is held through the whole of Supervise and
 * StopAtExit, so a second caller waits out the first one's start and then shares its browser.
 */
#include "shared/browser/supervise.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/uniquefd.h"
#include "shared/browser/cdp.h"

extern char** environ;

namespace kuv::desktop::browser {

namespace fs = std::filesystem;

// Draws a number and sleeps until it is served. With ticket 0 holding the lock and 1 and 2
// waiting, unlock moves serving_ to 1 and only that waiter goes on. A thread that locks twice
// waits for itself forever.
void FairLock::lock() {
  std::unique_lock l(mu_);
  const uint64_t ticket = next_++;
  cv_.wait(l, [&] { return serving_ == ticket; });
}

void FairLock::unlock() {
  std::lock_guard l(mu_);
  ++serving_;
  // All waiters share one condition variable, so waking a single one could pick a ticket whose
  // turn has not come.
  cv_.notify_all();
}

namespace {

// from_chars takes no plus sign, so one is removed first. The whole text must be the number: "+12"
// gives 12, while "12x", "-1" and "4294967296", which overflows, give nothing.
std::optional<uint32_t> ParsePidText(std::string_view text) {
  text = TrimAscii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

uint64_t PidMax() {
  auto text = ReadWholeFile("/proc/sys/kernel/pid_max");
  if (text) {
    uint64_t n = 0;
    auto t = TrimAscii(*text);
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && n >= 2) return n;
  }
  // Used when the kernel's setting cannot be read or makes no sense; it is the highest value Linux
  // allows there on 64-bit systems.
  return 4194304;
}

// Signals are tidying: their result is not looked at.
void SignalGroup(pid_t group, int sig) {
  // The negated number addresses a whole process group. Without the check, 0 would signal our own
  // group and 1 would become -1, which is every process we may signal.
  if (group >= 2) ::kill(-group, sig);
}

void Sleep(base::Duration d) { std::this_thread::sleep_for(d); }

// Gone, or ended and waiting to be collected by its parent.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = ReadWholeFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  // The program's name stands in parentheses and may hold a ')' itself, so the last one counts. In
  // "12 (sh) Z 1" it is at 6 and the state letter at 8.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

std::string Seconds(base::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// EarlierRunPid looks for the --user-data-dir argument by its exact text, so a change to its form
// here must be made there too. The pipe option makes Chromium read commands on descriptor 3 and
// write answers on 4, which Start prepares.
std::vector<std::string> BrowserArguments(const fs::path& profile, bool as_root) {
  std::vector<std::string> args = {
      "--headless",
      "--remote-debugging-pipe",
      fmt::format("--user-data-dir={}", profile.string()),
      "--no-first-run",
      "--no-default-browser-check",
      // A cookie goes only to the port that set it, as a saved sign-in is
      // kept for one origin and the person's local servers differ by port.
      "--enable-features=EnablePortBoundCookies",
  };
  // Chromium refuses to start as root with its sandbox on.
  if (as_root) args.emplace_back("--no-sandbox");
  return args;
}

// A process id may have been given to another program since the file was written, so the number
// alone proves nothing. The process must also run this program and carry this profile among its
// arguments; a failure to read either counts as no match.
std::optional<pid_t> EarlierRunPid(std::string_view text, const fs::path& program, const fs::path& profile) {
  auto n = ParsePidText(text);
  if (!n || *n < 2 || *n > PidMax()) return std::nullopt;
  const auto pid = static_cast<pid_t>(*n);
  std::error_code ec;
  fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  // The link under /proc names the resolved executable, so symlinks in the wanted path are
  // resolved before the two are compared.
  fs::path wanted = fs::weakly_canonical(program, ec);
  if (ec || exe != wanted) return std::nullopt;
  auto cmdline = ReadWholeFile(fmt::format("/proc/{}/cmdline", pid));
  if (!cmdline) return std::nullopt;
  const std::string flag = fmt::format("--user-data-dir={}", profile.string());
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    // Arguments are separated by NUL bytes and compared whole, so a profile "/p" does not match a
    // browser running on "/p2".
    if (rest.substr(0, end) == flag) return pid;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

BrowserSupervisor::BrowserSupervisor(Options options) : options_(std::move(options)) {}

BrowserSupervisor& BrowserSupervisor::Process() {
  // Never deleted, so no destructor runs at exit while another thread may still be using it.
  // Ending the browser therefore takes a call to StopAtExit.
  static auto* supervisor = new BrowserSupervisor();
  return *supervisor;
}

void BrowserSupervisor::Say(const std::string& text) {
  if (options_.Log) {
    options_.Log(text);
  } else {
    fmt::print(stderr, "browser: {}\n", text);
  }
}

// Once the status is collected the system may reuse the number, so Collected keeps waitpid from
// being asked again. A child that is merely stopped still counts as alive, which is why Supervise
// also checks for an answer.
bool BrowserSupervisor::ChildAlive(Running& r) {
  if (r.Collected) return false;
  int status = 0;
  pid_t got = ::waitpid(r.Pid, &status, WNOHANG);
  if (got == 0) return true;
  r.Collected = true;  // ended, or the wait failed
  return false;
}

std::optional<pid_t> BrowserSupervisor::RunningPid() {
  std::lock_guard l(lock_);
  if (!running_) return std::nullopt;
  return running_->Pid;
}

// Tries two traces of an earlier browser: first a DevTools port file that something answers on,
// then the process id file. A browser that will not close through its port falls through to the
// second way.
void BrowserSupervisor::EndEarlierRun(const fs::path& program, const fs::path& profile) {
  const auto& w = options_.Waits;
  // A browser left by a build of this program that opened a DevTools port.
  auto endpoint = ReadDevtoolsActivePort(profile / "DevToolsActivePort");
  if (endpoint && ProbeDevtoolsPort(endpoint->Port)) {
    Say("a browser from an earlier run is still going; ending it");
    if (auto c = OpenCdp(endpoint->WsUrl)) {
      // The browser usually goes before it answers; only a refusal is news.
      auto asked = CdpCall(*c, "Browser.close", Json::object(), std::nullopt, w.EarlierPoll);
      if (asked.What == CdpAnswer::Kind::kError && !IsConnectionClosed(*c)) {
        Say(fmt::format("it refused to close: {}", asked.Error));
      }
    }
    const auto since = options_.Now();
    for (;;) {
      if (options_.Now() - since >= w.EarlierClose) break;
      if (!ProbeDevtoolsPort(endpoint->Port)) {
        Say("the earlier browser is gone");
        RemoveSupervisedPid(profile);
        return;
      }
      Sleep(w.EarlierPoll);
    }
    Say("it would not close when asked");
  }
  auto text = ReadWholeFile(profile / "supervised.pid");
  // Text that is no number leaves the file where it is. A number such as 0 passes here, is turned
  // down by EarlierRunPid, and has its file removed at the end without any signal.
  if (!text || !ParsePidText(*text)) return;
  // Only a live browser of this profile is signalled: a number read from a
  // file could name our own group (0), every process (-1) or a stranger.
  if (auto pid = EarlierRunPid(*text, program, profile)) {
    // Its DevTools pipe was its run's own, so it is asked by a signal.
    Say(fmt::format("a browser from an earlier run ({}) is still going; ending it", *pid));
    // The process id serves as the group's number because Start makes each browser the leader of
    // its own group.
    SignalGroup(*pid, SIGTERM);
    const auto since = options_.Now();
    bool gone = false;
    while (!(gone = ProcessGone(*pid)) && options_.Now() - since < w.EarlierClose) Sleep(w.EarlierPoll);
    if (gone) {
      Say("the earlier browser is gone");
    } else {
      Say("it would not close when asked");
      SignalGroup(*pid, SIGKILL);
    }
  }
  RemoveSupervisedPid(profile);
}

// A hung browser keeps its connection open, so only a value within the Answer time counts; an
// error or silence does not.
bool BrowserSupervisor::Answers(const CdpConnection& c) {
  if (IsConnectionClosed(c)) return false;
  return CdpCall(c, "Browser.getVersion", Json::object(), std::nullopt, options_.Waits.Answer).What ==
         CdpAnswer::Kind::kValue;
}

base::Result<CdpConnection> BrowserSupervisor::Supervise(const fs::path& program, const fs::path& profile) {
  std::lock_guard l(lock_);
  if (running_) {
    if (ChildAlive(*running_) && Answers(running_->Connection)) return running_->Connection;
    Say("the browser is gone; clearing what is left of it");
    // The group is signalled rather than the one process, as the browser's helper processes may
    // have outlived it.
    SignalGroup(running_->Pid, SIGKILL);
    running_.reset();
  }
  // Comes before the refusal, so an earlier browser is ended even when no new one will be started.
  EndEarlierRun(program, profile);
  // The count survives the waiting time. With three failures and a 300 second refusal, a call
  // after 299 seconds is refused and one after 300 is tried; if that fails, the count is 4 and the
  // time begins again. A refused call changes neither.
  if (last_failure_ && failures_ >= kStartsBeforeRefusal && options_.Now() - *last_failure_ < options_.Waits.Refusal) {
    return base::Fail(
        fmt::format("the browser on this computer would not start, {} times running, and is not being "
                    "tried again for now. The last reason was: {}",
                    failures_, last_reason_));
  }
  auto started = Start(program, profile);
  if (!started) {
    ++failures_;
    last_failure_ = options_.Now();
    last_reason_ = started.error().Message();
    Say(fmt::format("did not start ({}): {}", failures_, last_reason_));
    return started;
  }
  return started;
}

// Until the spawn, a failure simply returns and the descriptors close themselves. After it, the
// reason is kept in `failed`, so that one place kills and collects the child. The caller holds
// lock_.
base::Result<CdpConnection> BrowserSupervisor::Start(const fs::path& program, const fs::path& profile) {
  const auto& w = options_.Waits;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) {
    return base::Fail(fmt::format("the browser is not installed on this computer ({})", program.string()));
  }
  fs::create_directories(profile, ec);
  if (ec) return base::Fail(fmt::format("the browser's folder could not be made: {}", ec.message()));
  // The profile holds the browser's cookies: nobody else's to read.
  fs::permissions(profile, fs::perms::owner_all, ec);
  fs::remove(profile / "DevToolsActivePort", ec);
  const fs::path log_path = profile / "browser.log";
  base::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log) return base::Fail(fmt::format("the browser's log could not be opened: {}", std::strerror(errno)));
  ::fchmod(log.Get(), 0600);
  base::UniqueFd log2(::fcntl(log.Get(), F_DUPFD_CLOEXEC, 0));
  if (!log2) return base::Fail(fmt::format("the browser's log could not be opened: {}", std::strerror(errno)));

  // The DevTools pipe: one end of a socket pair is the browser's fd 3 (it
  // reads) and fd 4 (it writes); the other stays here, closed to children.
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::Fail(fmt::format("the browser's connection could not be made: {}", std::strerror(errno)));
  }
  base::UniqueFd ours(pair[0]);
  base::UniqueFd theirs(pair[1]);

  std::vector<std::string> args = BrowserArguments(profile, ::geteuid() == 0);
  std::string program_text = program.string();
  std::vector<char*> argv;
  // argv points into program_text and args, so neither may change or go away before the spawn.
  argv.push_back(program_text.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, log2.Get(), 2);
  // Comes after the log's copies: the log's own descriptors may be 3 and 4, and filling those
  // first would overwrite them. The copies lose close-on-exec, so they stay open in the browser.
  posix_spawn_file_actions_adddup2(&actions, theirs.Get(), 3);
  posix_spawn_file_actions_adddup2(&actions, theirs.Get(), 4);
  // Nothing else of this process reaches the browser, whatever a library
  // left open without close-on-exec: the pages it runs are the web's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Zero makes the child lead a new group numbered by its own process id, which is what
  // SignalGroup relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Blocked and ignored signals are inherited across exec. Were TERM blocked or ignored here, the
  // browser could not be asked to stop.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not read.
  if (spawned != 0) return base::Fail(fmt::format("the browser could not be started: {}", std::strerror(spawned)));

  // While a copy of the browser's end stayed open here, our end would not see the connection close
  // when the browser goes.
  theirs.Reset();
  auto connection = OpenCdpPipe(std::move(ours));
  Running child{.Connection = {}, .Profile = profile, .Pid = pid, .Collected = false};
  std::optional<std::string> failed;
  if (!connection) failed = connection.error().Message();
  const auto since = options_.Now();
  while (!failed) {
    // The time left also caps the next question: with 9.9 of 10 seconds spent, it waits 100
    // milliseconds instead of 250.
    const auto spent = options_.Now() - since;
    if (spent >= w.Start) {
      failed = fmt::format("the browser did not answer within {} seconds of starting", Seconds(w.Start));
      break;
    }
    if (!ChildAlive(child)) {
      failed = "the browser stopped while it was starting";
      break;
    }
    // Asked again now and then: what it is sent before it reads the pipe
    // waits there, and a lost connection is told by the process's end.
    auto answer = CdpCall(*connection, "Browser.getVersion", Json::object(), std::nullopt,
                          std::min<base::Duration>(w.Start - spent, std::chrono::milliseconds(250)));
    if (answer.What == CdpAnswer::Kind::kValue) {
      child.Connection = *connection;
      break;
    }
    // An error can come back at once, so without a pause the loop would spin until the child's end
    // is noticed.
    if (answer.What == CdpAnswer::Kind::kError) Sleep(w.StartPoll);
  }
  log.Reset();
  log2.Reset();
  if (failed) {
    SignalGroup(pid, SIGKILL);
    const auto killed = options_.Now();
    bool collected = false;
    // Asking for the status collects the killed child, which would otherwise stay as a zombie
    // while this process runs.
    while (options_.Now() - killed < w.Collect) {
      if (!ChildAlive(child)) {
        collected = true;
        break;
      }
      Sleep(w.CollectPoll);
    }
    if (!collected) Say("it could not be collected; leaving it to the system");
    return base::Fail(*failed);
  }
  Say("ready");
  fs::create_directories(profile, ec);
  {
    // Written only after an answer, so a failed start leaves no number behind. A later run reads
    // it in EndEarlierRun.
    std::ofstream out(profile / "supervised.pid", std::ios::binary | std::ios::trunc);
    out << pid;
  }
  running_ = child;
  failures_ = 0;
  last_failure_.reset();
  last_reason_.clear();
  return child.Connection;
}

void BrowserSupervisor::StopAtExit() {
  std::lock_guard l(lock_);
  if (!running_) return;
  Running r = std::move(*running_);
  // Emptied first, so a second call does nothing and a later Supervise starts afresh.
  running_.reset();
  const auto& w = options_.Waits;
  RemoveSupervisedPid(r.Profile);
  Say("stopping");
  SignalGroup(r.Pid, SIGTERM);
  auto since = options_.Now();
  // Each look also collects the child once it has ended. With the default waits the whole stop
  // takes about six seconds at worst: five of grace, one to collect.
  while (options_.Now() - since < w.Grace) {
    if (!ChildAlive(r)) {
      Say("stopped");
      return;
    }
    Sleep(w.GracePoll);
  }
  Say("it did not stop when asked; ending it");
  SignalGroup(r.Pid, SIGKILL);
  since = options_.Now();
  while (options_.Now() - since < w.Collect) {
    if (!ChildAlive(r)) return;
    Sleep(w.CollectPoll);
  }
  Say("it could not be collected; leaving it to the system");
}

}  // namespace kuv::desktop::browser
