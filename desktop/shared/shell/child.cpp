#include "shared/shell/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "shared/shell/limits.h"

extern char** environ;

namespace kuv::desktop {

namespace {

struct Pipe {
  int Read = -1;
  int Write = -1;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    Read = fds[0];
    Write = fds[1];
    return true;
  }
  void Close() {
    if (Read >= 0) ::close(Read);
    if (Write >= 0) ::close(Write);
    Read = Write = -1;
  }
};

// The program as the child's own PATH finds it: exec looks a bare name up
// in this program's PATH, not in the one the child is given.
std::string FindProgram(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = std::string_view(e).substr(5);
  }
  while (true) {
    auto colon = path.find(':');
    std::string folder(path.substr(0, colon));
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return name;
    path.remove_prefix(colon + 1);
  }
}

}  // namespace

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> EnvironmentWith(std::vector<std::string> env, const std::string& name,
                                         const std::string& value) {
  std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + value);
  return env;
}

std::expected<Child, int> StartChild(const ChildOptions& options) {
  if (options.Argv.empty()) return std::unexpected(EINVAL);
  Pipe in;
  Pipe out;
  Pipe err;
  Pipe report;  // carries the child's errno when exec fails
  if (!in.Open() || !out.Open() || !err.Open() || !report.Open()) {
    int e = errno;
    in.Close();
    out.Close();
    err.Close();
    report.Close();
    return std::unexpected(e);
  }
  // Everything the child needs is made before the fork: after it only
  // async-signal-safe calls are made.
  std::string program = FindProgram(options.Argv[0], options.Env);
  std::vector<char*> argv;
  for (const auto& a : options.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.Env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* folder = options.Folder.empty() ? nullptr : options.Folder.c_str();
  bool limits = options.ScriptLimits;

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int fail = 0;
    if (::dup2(in.Read, 0) < 0 || ::dup2(out.Write, 1) < 0 || ::dup2(err.Write, 2) < 0) fail = errno;
    if (fail == 0 && folder != nullptr && ::chdir(folder) != 0) fail = errno;
    if (fail == 0) {
      if (limits) LimitSkillScript();
      ::execve(program.c_str(), argv.data(), envp.data());
      fail = errno;
    }
    // A report that cannot be written leaves the exit status to tell.
    if (::write(report.Write, &fail, sizeof fail) != static_cast<ssize_t>(sizeof fail)) ::_exit(127);
    ::_exit(127);
  }
  int forked = errno;
  ::close(in.Read);
  ::close(out.Write);
  ::close(err.Write);
  ::close(report.Write);
  if (pid < 0) {
    ::close(in.Write);
    ::close(out.Read);
    ::close(err.Read);
    ::close(report.Read);
    return std::unexpected(forked);
  }
  // Keep the group even if the child has not run setpgid yet.
  ::setpgid(pid, pid);
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(report.Read, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report.Read);
  if (n == sizeof child_errno) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(in.Write);
    ::close(out.Read);
    ::close(err.Read);
    return std::unexpected(child_errno);
  }
  return Child{
      .Pid = pid, .In = base::UniqueFd(in.Write), .Out = base::UniqueFd(out.Read), .Err = base::UniqueFd(err.Read)};
}

}  // namespace kuv::desktop
