/*
 * Brings up one gateway process for a data folder, or takes over one that already runs there.
 * SuperviseGateway first tries the recorded gateway; failing that, it takes the start lock, picks
 * a port, starts the child and records its pid and port, then polls until the child answers. An
 * instance that finds the lock held waits for the holder's gateway to become adoptable. The lock
 * is a folder, starting.lock, shared between processes through the file system, and the view hears
 * of progress and then of either a port or a failure.
 */
#include "personal/core/supervise.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <expected>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/executor.h"
#include "personal/core/places.h"

extern char** environ;

namespace kuv::personal {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool Adoptable(const std::optional<GatewayRecord>& record, const fs::path& kuv, ProbeLimits probe) {
  // The order matters: the record is read only once it is known to exist, and the health request
  // is made only when the pid still runs this program. A pid alone proves little, as the system
  // may have given it to another process.
  return record && IsGatewayProgram(record->pid, kuv) && ProbeHealth(record->port, probe);
}

namespace {

std::optional<uint32_t> ReadLockPid(const fs::path& lock) {
  auto text = ReadText(lock / "pid");
  if (!text) return std::nullopt;
  // A leading plus sign and surrounding space are accepted, so "+12" with a line end reads as 12.
  // The whole text must be a number: "12x" gives none, and neither does an empty file.
  std::string_view t = TrimSpace(*text);
  if (t.starts_with('+')) t.remove_prefix(1);
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return pid;
}

bool ProcessAnswers(uint32_t pid) {
  // To kill, pid 0 means the caller's own process group, and a number past the largest pid_t would
  // turn negative and also address a group. Neither names one process.
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing and only checks that the process can be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace

bool LockIsStale(const fs::path& lock, std::chrono::system_clock::time_point now) {
  // A holder that is gone frees the lock whatever its age. A holder that answers does not keep it
  // for good: the age below still counts, as it does when no pid can be read.
  if (auto pid = ReadLockPid(lock); pid && !ProcessAnswers(*pid)) return true;
  struct stat st {};
  // A lock that cannot be looked at counts as stale, which covers one released in the meantime,
  // and the caller then tries to make it again.
  if (::stat(lock.c_str(), &st) != 0) return true;
  auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A lock another instance made a moment after this one read the clock
  // carries a later time, and file times come from a coarser clock than
  // `now`: only a time clearly ahead means the clock was set back.
  if (modified > now + kLockClockSlack) return true;
  return now - modified > kStaleLockAge;
}

LockState TakeStartLock(const fs::path& data, std::chrono::system_clock::time_point now) {
  const fs::path lock = data / "starting.lock";
  // Making a folder either succeeds or finds it there, in one step, so of several instances trying
  // at once just one gets the lock.
  if (::mkdir(lock.c_str(), 0700) == 0) return LockState::kTaken;
  if (!LockIsStale(lock, now)) return LockState::kHeldElsewhere;
  std::error_code ec;
  fs::remove_all(lock, ec);
  // Another instance may have made the lock after the removal; this second try then fails and the
  // lock counts as held.
  if (::mkdir(lock.c_str(), 0700) == 0) return LockState::kTaken;
  return LockState::kHeldElsewhere;
}

void ReleaseStartLock(const fs::path& data) {
  std::error_code ec;
  fs::remove_all(data / "starting.lock", ec);
}

std::optional<uint16_t> ChoosePort(uint16_t first, uint16_t last) {
  // The counter is wider than a port so that the loop can end when last is 65535; a 16-bit counter
  // would wrap to 0.
  for (uint32_t p = first; p <= last; ++p) {
    const auto port = static_cast<uint16_t>(p);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      // A port where something accepts a connection is taken. The socket does not block, so a
      // connection still under way is waited for at most 200 ms.
      int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      bool answered = r == 0;
      if (r != 0 && errno == EINPROGRESS) {
        pollfd pf{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // Poll also wakes when the connection fails, so the socket's own error has to be read:
        // only 0 means that it was accepted.
        answered = ::poll(&pf, 1, 200) > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      ::close(fd);
      if (answered) continue;
    }
    // Nothing answered, so the port is now tried for real with a bind and a listen on the loopback
    // address. SO_REUSEADDR keeps old connections still winding down from making a free port look
    // taken. The socket is closed again because the gateway has to bind the port itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return std::nullopt;
}

std::expected<std::optional<uint16_t>, std::string> NamedPort(const char* value) {
  // Unset and empty both mean that no port was named, which is not an error.
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view text = TrimSpace(value);
  auto refuse = [&] {
    return std::unexpected(
        fmt::format("KUV_HTTP_ADDR names \"{}\"; this application listens on this computer alone: name a port as "
                    "127.0.0.1:8080 or :8080",
                    text));
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  const std::string_view host = text.substr(0, colon);
  const std::string_view digits = text.substr(colon + 1);
  if (!host.empty() && host != "127.0.0.1" && host != "localhost") return refuse();
  // Wider than a port, so that 70000 is read in full and refused by the range check. Text after
  // the digits, as in ":80a", is refused because the parse stops before the end.
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return refuse();
  }
  return static_cast<uint16_t>(port);
}

std::vector<std::string> GatewayEnvironment(const fs::path& resources, const fs::path& data, uint16_t port) {
  return {
      fmt::format("KUV_GO_BUNDLE={}", (resources / "go").string()),
      fmt::format("KUV_NODE_BUNDLE={}", (resources / "node").string()),
      fmt::format("KUV_HTTP_ADDR=127.0.0.1:{}", port),
      fmt::format("KUV_PERSONAL_BUNDLE={}", (resources / "mariadb").string()),
      fmt::format("KUV_POSTGRES_BUNDLE={}", (resources / "postgresql").string()),
      fmt::format("KUV_PERSONAL_STATE={}", data.string()),
      fmt::format("KUV_CONSOLE_DIR={}", (resources / "console").string()),
      fmt::format("KUV_CHAT_DIR={}", (resources / "chat").string()),
      "KUV_LOG_FORMAT=json",
      "KUV_SHUTDOWN_GRACE=60s",
  };
}

namespace {

// Our own environment with `extra` in place of any variable of the same name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // The equals sign is part of the match, so a variable whose name is only the beginning of
    // another is kept. Without this filter the child would get two entries of one name.
    for (const auto& x : extra) replaced = replaced || x.starts_with(fmt::format("{}=", name));
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::expected<pid_t, std::string> StartChild(const fs::path& kuv, const std::vector<std::string>& env, int log_out,
                                             int log_err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads nothing from the standard input. The two duplicates below lose the
  // close-on-exec flag, so the log stays open as its output and error while the original
  // descriptors close.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_out, 1);
  posix_spawn_file_actions_adddup2(&actions, log_err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  // Blocked and ignored signals are passed on to a new program. The empty mask and the default
  // handling set here keep this process's own choices from reaching the gateway, which could
  // otherwise miss a SIGTERM.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = kuv.string();
  std::string arg = "personal";
  std::vector<char*> argv{program.data(), arg.data(), nullptr};
  // posix_spawn wants pointers to writable text, so the strings are copied, and the copy has to
  // live until the call returns.
  std::vector<std::string> envs = env;
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int r = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report through errno.
  if (r != 0) return std::unexpected(SystemError(r));
  // Reaped when it ends, so that a gateway that died reads as gone.
  base::Executor::Process().Post([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return pid;
}

bool WaitFor(const std::function<bool()>& done, const fs::path& data, const fs::path& resources,
             const SupervisorView& view, const SuperviseLimits& limits) {
  // Counted on the steady clock, so setting the computer's time neither shortens nor stretches the
  // wait.
  const auto deadline = Clock::now() + limits.ready;
  while (Clock::now() < deadline) {
    // Asked before the first sleep, so a gateway that is already up costs no delay.
    if (done()) return true;
    view.progress(WatchGatewayLog(data, resources));
    std::this_thread::sleep_for(limits.poll);
  }
  return false;
}

}  // namespace

void SuperviseGateway(const fs::path& data, const fs::path& resources, const SupervisorView& view,
                      const SuperviseLimits& limits) {
  const fs::path kuv = resources / "kuv";
  auto fail = [&](const std::string& message) { view.failure(message); };
  auto succeed = [&](uint16_t port) {
    view.progress({100, "Ready"});
    view.ready(port);
  };
  if (auto r = MakePrivateFolders(data); !r) return fail(fmt::format("cannot create {}: {}", data.string(), r.error()));
  // Tried without the lock, so that opening another window on a running gateway does not wait for
  // anyone.
  if (auto record = ReadGatewayRecord(data); Adoptable(record, kuv)) return succeed(record->port);

  if (TakeStartLock(data, std::chrono::system_clock::now()) == LockState::kHeldElsewhere) {
    // Filled by the check below when it succeeds, so it holds a port whenever the wait returns
    // true.
    std::optional<uint16_t> port;
    bool ok = WaitFor(
        [&] {
          auto record = ReadGatewayRecord(data);
          if (!Adoptable(record, kuv)) return false;
          port = record->port;
          return true;
        },
        data, resources, view, limits);
    if (!ok) return fail("another window is still starting the gateway");
    return succeed(*port);
  }
  const fs::path lock = data / "starting.lock";
  // Without the holder's pid the lock still goes stale by its age.
  if (auto kept = WritePrivateFile(lock / "pid", fmt::format("{}", ::getpid())); !kept) {
    fmt::print(stderr, "the start lock's holder could not be written: {}\n", kept.error());
  }
  // From here on each failure has to give the lock back, or later starts would wait on it. It is
  // released before the view is told.
  auto fail_unlocked = [&](const std::string& message) {
    ReleaseStartLock(data);
    fail(message);
  };
  // Looked at again under the lock: another instance may have finished its start and released the
  // lock after the first look above.
  if (auto record = ReadGatewayRecord(data); Adoptable(record, kuv)) {
    ReleaseStartLock(data);
    return succeed(record->port);
  }
  auto port = ChoosePort(limits.first_port, limits.last_port);
  if (!port && limits.port_named) {
    return fail_unlocked(
        fmt::format("127.0.0.1:{}, the address KUV_HTTP_ADDR names, is in use. Close whatever is using it or name "
                    "another, and start it again.",
                    limits.first_port));
  }
  if (!port) {
    return fail_unlocked(
        fmt::format("every address this application can be reached on is in use (ports {}-{}). Close whatever is "
                    "using them and start it again.",
                    limits.first_port, limits.last_port));
  }
  for (const char* name : {"kuv", "mariadb/bin/mariadbd", "kuv-inference", "kuv-inference-cpu"}) {
    const fs::path p = resources / name;
    struct stat st {};
    // A program left unrunnable fails to start below and says so there.
    if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0755);
  }
  const fs::path run = data / "run";
  if (auto r = MakePrivateFolders(run); !r) {
    return fail_unlocked(fmt::format("cannot create {}: {}", run.string(), r.error()));
  }
  // Appending keeps the log of earlier starts. The mode given here applies only when the file is
  // created, hence the fchmod for one that already exists.
  int log_out = ::open((run / "gateway.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_out < 0) return fail_unlocked(fmt::format("cannot open the gateway log: {}", SystemError(errno)));
  if (::fchmod(log_out, 0600) != 0) {
    // Kept before the close below, which may overwrite errno.
    int err = errno;
    ::close(log_out);
    return fail_unlocked(fmt::format("cannot keep the gateway log private: {}", SystemError(err)));
  }
  // A second descriptor on the same open file, so output and errors both go to the end of one log.
  int log_err = ::fcntl(log_out, F_DUPFD_CLOEXEC, 0);
  if (log_err < 0) {
    int err = errno;
    ::close(log_out);
    return fail_unlocked(fmt::format("cannot open the gateway log: {}", SystemError(err)));
  }
  auto child = StartChild(kuv, MergedEnvironment(GatewayEnvironment(resources, data, *port)), log_out, log_err);
  ::close(log_out);
  ::close(log_err);
  if (!child) return fail_unlocked(fmt::format("the gateway could not be started: {}", child.error()));
  if (auto r = WriteGatewayRecord(data, static_cast<uint32_t>(*child), *port); !r) return fail_unlocked(r.error());
  // Both must hold: an answer on the port could come from another program, and a running child may
  // not be listening yet.
  if (WaitFor([&] { return ProbeHealth(*port) && IsGatewayProgram(static_cast<uint32_t>(*child), kuv); }, data,
              resources, view, limits)) {
    ReleaseStartLock(data);
    return succeed(*port);
  }
  // Out of time: the child is stopped and its record removed while the lock is still held, so the
  // next instance to take it does not begin from this attempt.
  StopGateway(static_cast<uint32_t>(*child));
  std::error_code ec;
  fs::remove(data / "gateway.json", ec);
  fail_unlocked("the gateway did not start. Its log is in the application data folder.");
}

void StopRecordedGateway(const fs::path& data, const fs::path& resources) {
  auto record = ReadGatewayRecord(data);
  if (!record) return;
  // The recorded process may have ended and its pid gone to another program, so it is stopped only
  // while it still runs the gateway from these resources. The record is removed either way.
  if (IsGatewayProgram(record->pid, resources / "kuv")) StopGateway(record->pid);
  std::error_code ec;
  fs::remove(data / "gateway.json", ec);
}

}  // namespace kuv::personal
