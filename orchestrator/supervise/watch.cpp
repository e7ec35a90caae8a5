#include "supervise/watch.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/executor.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "supervise/process.h"

namespace kuv::supervise {

using base::ErrnoText;
using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr auto kProbeEvery = std::chrono::milliseconds(50);

// The server's side, all under one lock so that lines never interleave.
struct Parent {
  std::mutex mu;
  bool enabled = false;
  int fd = -1;  // our end of the watcher's standard input, or -1
  logging::Logger log;
};

Parent& TheParent() {
  static Parent* p = new Parent;  // lives as long as the process
  return *p;
}

Result<> StartWatcherLocked(Parent& p) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return Fail("cannot find executable path");
  self[n] = '\0';

  // A socket pair rather than a pipe: writing to a watcher that died fails
  // with an error instead of raising SIGPIPE in the server. Our end is
  // close-on-exec, so no other program holds it open past our exit.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Fail("make a pipe: " + ErrnoText(errno));
  }
  Command cmd;
  // Through /proc/self/exe the watcher is this very program even when its
  // file has been replaced on disk since the server started.
  cmd.Path = "/proc/self/exe";
  cmd.Name = self;
  cmd.Args = {std::string(kWatchArgument)};
  cmd.Env = BaseEnvironment();
  cmd.Stdin = pair[1];
  cmd.Stderr = STDERR_FILENO;
  cmd.OwnGroup = true;
  auto started = Start(cmd);
  ::close(pair[1]);
  if (!started) {
    ::close(pair[0]);
    return Fail(started.error());
  }
  ::shutdown(pair[0], SHUT_RD);
  std::shared_ptr<Program> watcher = std::move(*started);
  // Reaped by a blocking call of the pool once it exits. How it ended
  // changes nothing for a server that is still running (a later
  // registration finds it gone and starts another), but it is worth a line
  // in the log.
  base::Executor::Process().Post([watcher, log = p.log] {
    if (auto ended = watcher->Wait(); !ended) {
      log.Warn().Err(ended.error()).Msg("the watcher that ends started programs on exit has ended");
    }
  });
  p.fd = pair[0];
  return {};
}

Result<> TellWatcherLocked(Parent& p, const std::string& line) {
  if (p.fd < 0) return {};
  size_t sent = 0;
  while (sent < line.size()) {
    ssize_t w = ::send(p.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      Error cause(ErrnoText(errno));
      ::close(p.fd);
      p.fd = -1;
      return Fail(base::Errorf("supervise: tell the watcher: {}", cause));
    }
    sent += static_cast<size_t>(w);
  }
  return {};
}

template <typename T>
bool ParseInt(std::string_view s, T& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool ParseBool(std::string_view s, bool& out) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool Alive(const Watched& w) { return w.group ? GroupRunning(w.pid) : Running(w.pid); }

void End(const Watched& w, const logging::Logger& log) {
  const int target = w.group ? -w.pid : w.pid;
  if (::kill(target, w.ask) != 0) return;
  auto deadline = std::chrono::steady_clock::now() + w.grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Alive(w)) return;
    std::this_thread::sleep_for(kProbeEvery);
  }
  if (!Alive(w)) return;
  if (::kill(target, SIGKILL) != 0) return;
  log.Warn().Int("pid", w.pid).Dur("grace", w.grace).Msg("it did not stop when asked, so it was killed");
}

}  // namespace

bool IsWatcherStart(int argc, const char* const* argv) {
  return argc == 2 && argv[1] != nullptr && kWatchArgument == argv[1];
}

int RunWatcher() {
  // Whatever read the server's output has often gone with it: a log line
  // written to nobody must not end the watcher before it ends the rest.
  ::signal(SIGPIPE, SIG_IGN);
  auto log = logging::New("info", "json").With("component", "watcher");
  return Watch(STDIN_FILENO, log);
}

Result<> EndChildrenOnExit(logging::Logger log) {
  Parent& p = TheParent();
  std::lock_guard lock(p.mu);
  p.enabled = true;
  p.log = std::move(log);
  // Started now rather than with the first child: a child's registration
  // then follows its start at once, leaving no time in which this program
  // could die with the child unknown to the watcher.
  if (p.fd < 0) {
    if (auto started = StartWatcherLocked(p); !started) {
      return Fail(base::Errorf("supervise: start the watcher: {}", started.error()));
    }
  }
  return {};
}

std::string WatchLine(int pid, bool group, int ask, base::Duration grace) {
  return fmt::format("+ {} {} {} {}\n", pid, group ? "true" : "false", ask,
                     std::chrono::duration_cast<std::chrono::milliseconds>(grace).count());
}

std::string ForgetLine(int pid) { return fmt::format("- {}\n", pid); }

Registration EndOnExit(int pid, bool group, int ask, base::Duration grace) {
  Registration reg{[] {}, std::nullopt};
  if (pid < 2) return reg;
  Parent& p = TheParent();
  std::lock_guard lock(p.mu);
  if (!p.enabled) return reg;
  if (p.fd < 0) {
    if (auto started = StartWatcherLocked(p); !started) {
      reg.Err = base::Errorf("supervise: start the watcher: {}", started.error());
      return reg;
    }
  }
  if (auto told = TellWatcherLocked(p, WatchLine(pid, group, ask, grace)); !told) {
    reg.Err = told.error();
    return reg;
  }
  reg.Forget = [pid] {
    Parent& parent = TheParent();
    std::lock_guard held(parent.mu);
    // A watcher that cannot be told is gone, and watches nothing to forget.
    if (auto told = TellWatcherLocked(parent, ForgetLine(pid)); !told) {
      parent.log.Debug().Err(told.error()).Int("pid", pid).Msg("the watcher was not told to forget a process");
    }
  };
  return reg;
}

void WatchList::Apply(std::string_view line) {
  auto f = Fields(line);
  if (f.size() == 5 && f[0] == "+") {
    Watched w;
    int64_t grace_ms = 0;
    if (!ParseInt(f[1], w.pid) || w.pid <= 1) return;
    if (!ParseBool(f[2], w.group)) return;
    if (!ParseInt(f[3], w.ask) || w.ask <= 0) return;
    if (!ParseInt(f[4], grace_ms) || grace_ms < 0) return;
    w.grace = std::chrono::milliseconds(grace_ms);
    entries_.push_back(w);
    return;
  }
  if (f.size() == 2 && f[0] == "-") {
    int pid = 0;
    if (!ParseInt(f[1], pid)) return;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->pid == pid) {
        entries_.erase(std::next(it).base());
        return;
      }
    }
  }
}

int Watch(int fd, const logging::Logger& log) {
  WatchList list;
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && !pending.empty()) list.Apply(pending);  // a last line without its line feed
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      list.Apply(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) break;  // counts as a failed read
  }

  const auto& entries = list.Entries();
  if (entries.empty()) return 0;
  log.Warn()
      .Int("processes", static_cast<int64_t>(entries.size()))
      .Msg("the program that started these has gone without stopping them, so they are being stopped");
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) End(*it, log);
  return 0;
}

}  // namespace kuv::supervise
