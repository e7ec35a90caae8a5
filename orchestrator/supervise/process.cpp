/*
 * Starts child programs with posix_spawn, feeds and reaps them, and answers questions about
 * processes from signal 0, pidfds and /proc. Start turns a Command into a Program, whose
 * signalling and waiting share one mutex and a reaped flag, so a signal goes out only while the id
 * is still the child's. RunCollecting builds on both: it gives the child a socket and a pipe,
 * serves them from one poll loop, and calls Wait after the output has ended. The functions after
 * it that take a bare process id also work for processes that are not children of this one.
 */
#include "supervise/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/syserror.h"
#include "base/uniquefd.h"

// POSIX leaves this declaration to the program. BaseEnvironment walks the array up to its null
// entry.
extern char** environ;

namespace kuv::supervise {

using base::ErrnoText;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// How a reaped process ended, in the words people know from shells: nothing
// for status 0, "exit status N", or "signal: killed".
Result<> ExitResult(int status) {
  // WEXITSTATUS and WTERMSIG mean something only after their own test has passed. A script ending
  // in "exit 3" takes this branch and gives "exit status 3".
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // Null for a signal without a description, such as a real-time one, which is then named by its
    // number. SIGTERM's "Terminated" becomes "terminated".
    const char* descr = sigdescr_np(sig);
    std::string name = descr != nullptr ? base::LowerInitial(descr) : fmt::format("signal {}", sig);
    if (WCOREDUMP(status)) name += " (core dumped)";
    return Fail("signal: " + name);
  }
  return Fail(fmt::format("wait status {}", status));
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...) and the process
// group id, or nothing when the process is not there.
struct ProcStat {
  char state = 0;
  int pgrp = 0;
};

std::optional<ProcStat> ReadProcStat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name sits in parentheses and may itself hold them.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 7 42 ..." the text after the last parenthesis is " S 7 42 ...", giving state
  // S, parent 7 (read only to step over it) and group 42.
  std::istringstream rest(line.substr(close + 1));
  ProcStat st;
  int ppid = 0;
  if (!(rest >> st.state >> ppid >> st.pgrp)) return std::nullopt;
  return st;
}

// False also when the process is not there, so this alone does not show that it is alive; Running
// probes with signal 0 first.
bool Zombie(int pid) {
  auto st = ReadProcStat(pid);
  return st && (st->state == 'Z' || st->state == 'X');
}

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminator and cuts long targets silently. A result that fills the buffer may
  // have been cut, so it counts as a failure, and failures give an empty string.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Result<> Program::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return Fail("process already finished");
  // A negative id addresses a process group: with group_ set, process 500 is signalled as -500.
  // The lock is held across the call so that Wait cannot reap the child between the check and the
  // signal.
  if (::kill(group_ ? -pid_ : pid_, sig) != 0) return Fail(ErrnoText(errno));
  return {};
}

void Program::KillIfRunning() {
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

Result<> Program::Wait() {
  // Learn that it ended without reaping it, so that no signal can reach a
  // reused process id: until the reaping below the id stays a zombie's.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Fail("wait: " + ErrnoText(errno));
  }
  {
    // The flag must be set before waitpid frees the id. A signal already being sent finishes
    // first, and later ones are refused. The lock is not held during the blocking waitid above, so
    // Stop and Kill can still get through while a caller waits.
    std::lock_guard lock(mu_);
    reaped_ = true;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait: " + ErrnoText(errno));
  }
  return ExitResult(status);
}

Result<std::unique_ptr<Program>> Start(const Command& cmd) {
  auto failed = [&](int err) { return Fail(fmt::format("fork/exec {}: {}", cmd.Path, ErrnoText(err))); };

  std::vector<std::string> arg_texts;
  arg_texts.push_back(cmd.Name.empty() ? cmd.Path : cmd.Name);
  arg_texts.insert(arg_texts.end(), cmd.Args.begin(), cmd.Args.end());
  // The pointers refer into arg_texts, so that vector must be complete first: growing it later
  // could move the strings. The same holds for env_texts below, and both must live until
  // posix_spawn returns.
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = cmd.Env;
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  base::UniqueFd devnull;
  if (cmd.Stdin < 0 || cmd.Stdout < 0 || cmd.Stderr < 0) {
    // Opened for reading and writing so that one descriptor can stand in for any of the three
    // streams.
    devnull = base::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devnull.Get() < 0) return failed(errno);
  }
  auto or_null = [&](int fd) { return fd >= 0 ? fd : devnull.Get(); };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);

  // dup2 onto 0, 1 and 2 clears close-on-exec there; every other descriptor
  // is closed, whatever flags the rest of the server opened it with.
  posix_spawn_file_actions_adddup2(&actions, or_null(cmd.Stdin), 0);
  posix_spawn_file_actions_adddup2(&actions, or_null(cmd.Stdout), 1);
  posix_spawn_file_actions_adddup2(&actions, or_null(cmd.Stderr), 2);
  // Actions run in the order they were added, so this must follow the dup2 calls: their sources
  // are usually numbered 3 or higher and would be closed before they were copied.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child changes folder before the program is executed, so a relative Path is looked up from
  // Dir.
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.Dir.c_str());

  // The server blocks its stop signals in every thread and may ignore
  // others (SIGPIPE); a child must not inherit either.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The mask and dispositions set on attr below count only with these flags.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.OwnGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own process id.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, cmd.Path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code, a failed exec included, so the code is passed on instead
  // of errno.
  if (rc != 0) return failed(rc);
  // Without a group of its own the child's negated id would not name its group, so group
  // signalling needs both settings.
  return std::make_unique<Program>(pid, cmd.OwnGroup && cmd.SignalGroup, cmd.Ask);
}

Outcome RunCollecting(const base::Context& ctx, Command cmd, std::string_view input) {
  Outcome out;
  auto fail = [&](std::string text) {
    out.Err = Error(std::move(text));
    return out;
  };

  // The input goes through a socket rather than a pipe so that writing to
  // a program that stopped reading fails instead of raising SIGPIPE.
  int in_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return fail("input pipe: " + ErrnoText(errno));
  }
  base::UniqueFd in_ours(in_pair[0]), in_theirs(in_pair[1]);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail("output pipe: " + ErrnoText(errno));
  base::UniqueFd out_ours(out_pipe[0]), out_theirs(out_pipe[1]);

  cmd.Stdin = in_theirs.Get();
  cmd.Stdout = out_theirs.Get();
  // Both streams share one pipe, so the output keeps the order in which they were written.
  cmd.Stderr = out_theirs.Get();
  auto started = Start(cmd);
  if (!started) {
    out.Err = started.error();
    return out;
  }
  std::unique_ptr<Program> prog = std::move(*started);
  // Our copies of the child's ends must go. While we held the pipe's write end, read would never
  // report the end of output and the loop below would not finish.
  in_theirs.Reset();
  out_theirs.Reset();
  ::fcntl(in_ours.Get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_ours.Get(), F_SETFL, O_NONBLOCK);
  // With nothing to send, closing at once gives the child an immediate end of input.
  if (input.empty()) in_ours.Reset();

  size_t sent = 0;
  bool killed = false;
  char buf[16384];
  while (out_ours.Get() >= 0) {
    if (!killed && ctx.Done()) {
      // The loop reads its output to the end either way.
      prog->KillIfRunning();
      killed = true;
    }
    pollfd fds[2];
    nfds_t n = 0;
    // Output is always slot 0 and input, while open, slot 1; hence the n > 1 test before fds[1] is
    // looked at.
    fds[n++] = {out_ours.Get(), POLLIN, 0};
    if (in_ours.Get() >= 0) fds[n++] = {in_ours.Get(), POLLOUT, 0};
    // The timeout bounds how long a cancellation goes unnoticed while both streams are quiet:
    // about 100 ms.
    int ready = ::poll(fds, n, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (n > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t w = ::send(in_ours.Get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<size_t>(w);
      // A full buffer or an interruption is retried from sent on a later round. Any other failure
      // means the program takes no more input, which is not an error of the run. Closing after the
      // last byte tells the child that its input has ended.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) in_ours.Reset();
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t r = ::read(out_ours.Get(), buf, sizeof buf);
      if (r > 0) {
        out.Output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_ours.Reset();
      }
    }
  }
  in_ours.Reset();
  if (auto waited = prog->Wait(); !waited) out.Err = waited.error();
  if (killed) {
    // The context's error replaces the "signal: killed" that Wait reported for our own kill.
    if (auto e = ctx.Err()) out.Err = *e;
  }
  return out;
}

std::vector<std::string> BaseEnvironment() {
  static constexpr std::string_view kNames[] = {"PATH", "HOME",     "USER", "LOGNAME", "SHELL",
                                                "LANG", "LANGUAGE", "TZ",   "TMPDIR"};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    bool wanted = name.starts_with("LC_");
    // Whole names are compared, so PATH does not let PATH_EXTRA through; only LC_ works as a
    // prefix.
    for (auto n : kNames) wanted = wanted || name == n;
    if (wanted) env.emplace_back(entry);
  }
  return env;
}

bool Running(int pid) {
  if (pid < 1) return false;
  // Signal 0 delivers nothing and only checks existence and permission, so a process we may not
  // signal counts as not running.
  if (::kill(pid, 0) != 0) return false;
  // A zombie takes signal 0 but runs no more; under an init that does not
  // reap, one can linger for good.
  return !Zombie(pid);
}

bool AwaitGone(int pid, std::chrono::milliseconds limit) {
  // The descriptor stays tied to this one process, even if its id is reused during the wait.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return errno == ESRCH || !Running(pid);
  pollfd p{pidfd.Get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew each round so that interruptions do not stretch the limit. Zero or less must
    // not reach poll, where a negative timeout waits forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return !Running(pid);
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return !Running(pid);
  }
}

bool GroupRunning(int pgid) {
  if (pgid < 2) return false;
  // This also succeeds for a group holding nothing but zombies, so success leads on to the scan of
  // /proc. An id of 1 is refused above because -1 addresses every process.
  if (::kill(-pgid, 0) != 0) return false;
  DIR* dir = ::opendir("/proc");
  // Without /proc the signal's answer stands.
  if (dir == nullptr) return true;
  bool alive = false;
  while (dirent* ent = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(ent->d_name, &end, 10);
    // Keeps only wholly numeric names: "self" has no digits to parse and "12ab" leaves a rest.
    if (end == ent->d_name || *end != '\0') continue;
    auto st = ReadProcStat(static_cast<int>(pid));
    if (st && st->pgrp == pgid && st->state != 'Z' && st->state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(dir);
  return alive;
}

Result<> EndByID(int pid) {
  if (pid < 2) {
    return Fail(base::Errorf("supervise: find process {}: {}", pid, Error("not a process id that may be signalled")));
  }
  if (::kill(pid, SIGKILL) != 0) return Fail(ErrnoText(errno));
  return {};
}

bool IsProgram(int pid, const std::string& program, std::string_view arg) {
  if (pid < 1) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string exe = ReadLink(proc + "/exe");
  if (exe.empty()) return false;  // gone, a kernel thread, or not ours to see

  bool same = false;
  struct stat running {
  }, wanted{};
  if (::stat((proc + "/exe").c_str(), &running) == 0 && ::stat(program.c_str(), &wanted) == 0) {
    // Device and inode identify the file itself, so a link or a second path to it matches too.
    same = running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino;
  }
  if (!same) {
    // The program file may have been replaced since (an upgrade); the path
    // it was started from still names it.
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux adds this suffix to the link once the file is unlinked, so "/opt/app (deleted)" is
    // compared as "/opt/app".
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    char resolved[PATH_MAX];
    same = ::realpath(program.c_str(), resolved) != nullptr && exe == resolved;
  }
  if (!same || arg.empty()) return same;

  std::ifstream in(proc + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < cmdline.size()) {
    // Arguments are separated by NUL bytes. For "sleep", NUL, "1000", NUL the pieces start at 0
    // and 6, and "100" matches neither. The program name is compared as well.
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    if (std::string_view(cmdline).substr(start, end - start) == arg) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace kuv::supervise
