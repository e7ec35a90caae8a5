#include "shared/tools/info/info.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>

#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "shared/shell/services.h"
#include "shared/tools/mod/runner.h"

extern char** environ;

namespace kuv::desktop {

namespace {

struct Ran {
  bool Ended = false;  // within the limit
  int Status = -1;
  std::string Out;
  std::string Err;
};

// The program found in the given PATH (or this program's own).
std::optional<std::string> Locate(const std::string& program, const std::optional<std::string>& path) {
  if (program.find('/') != std::string::npos) return program;
  std::string folders = path ? *path : (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  size_t start = 0;
  while (start <= folders.size()) {
    size_t colon = folders.find(':', start);
    std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!folder.empty()) {
      auto candidate = (std::filesystem::path(folder) / program).string();
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// Runs `program --version` in a process group of its own; a program still
// running at the limit is left to end by itself and reaped in the
// background.
std::optional<Ran> RunVersion(const std::string& program, bool capture, std::chrono::milliseconds limit) {
  auto path = ToolSearchPath();
  auto found = Locate(program, path);
  if (!found) return std::nullopt;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (path && std::strncmp(*e, "PATH=", 5) == 0) continue;
    env_text.emplace_back(*e);
  }
  if (path) env_text.push_back("PATH=" + *path);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string arg0 = program;
  std::string arg1 = "--version";
  std::array<char*, 3> argv{arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, found->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (capture) {
    ::close(out[1]);
    ::close(err[1]);
  }
  if (rc != 0) {
    if (capture) {
      ::close(out[0]);
      ::close(err[0]);
    }
    return std::nullopt;
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto deadline = std::chrono::steady_clock::now() + limit;
  Ran ran;
  bool exited = false;
  while (true) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    fds[n++] = {.fd = exited ? -1 : pidfd, .events = POLLIN, .revents = 0};
    if (capture && out[0] >= 0) fds[n++] = {.fd = out[0], .events = POLLIN, .revents = 0};
    if (capture && err[0] >= 0) fds[n++] = {.fd = err[0], .events = POLLIN, .revents = 0};
    bool pipes_open = capture && (out[0] >= 0 || err[0] >= 0);
    if (exited && !pipes_open) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (::poll(fds.data(), n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (!exited && (fds[0].revents & POLLIN) != 0) {
      int status = 0;
      if (::waitpid(pid, &status, 0) == pid) ran.Status = status;
      exited = true;
    }
    for (nfds_t i = 1; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = fds[i].fd == out[0] ? out[0] : err[0];
      std::string& into = fds[i].fd == out[0] ? ran.Out : ran.Err;
      std::array<char, 4096> buf{};
      ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        into.append(buf.data(), static_cast<size_t>(got));
      }
    }
  }
  if (out[0] >= 0) ::close(out[0]);
  if (err[0] >= 0) ::close(err[0]);
  if (pidfd >= 0) ::close(pidfd);
  ran.Ended = exited && (!capture || (out[0] < 0 && err[0] < 0));
  if (!exited) {
    // Past its limit: the probe and whatever it started end now, and are
    // reaped here, so nothing of it lingers.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return ran;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(s, i, r);
    if (n == 0) {
      base::AppendRune(out, U'\uFFFD');
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

const RuntimeInfo& RuntimeOf(ScriptRuntime runtime) {
  static const std::array<RuntimeInfo, 4> kRuntimes = {
      RuntimeInfo{"Python 3", {"python3", "python"}},
      RuntimeInfo{"Node.js", {"node"}},
      RuntimeInfo{"bash", {"bash"}},
      RuntimeInfo{"PowerShell 7", {"pwsh"}},
  };
  return kRuntimes.at(static_cast<size_t>(runtime));
}

std::optional<std::string> ToolSearchPath() {
  auto folders = ProgramSearchFolders();
  if (folders.empty()) return std::nullopt;
  std::string out;
  for (const auto& f : folders) {
    if (f.string().find(':') != std::string::npos) return std::nullopt;
    if (!out.empty()) out += ':';
    out += f.string();
  }
  return out;
}

std::optional<std::string> FindRuntimeProgram(ScriptRuntime runtime, std::chrono::milliseconds limit) {
  for (auto candidate : RuntimeOf(runtime).Candidates) {
    auto ran = RunVersion(std::string(candidate), false, limit);
    if (ran && ran->Ended && WIFEXITED(ran->Status) && WEXITSTATUS(ran->Status) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> RuntimeVersion(const std::string& program, std::chrono::milliseconds limit) {
  auto ran = RunVersion(program, true, limit);
  if (!ran || !ran->Ended) return std::nullopt;
  std::string text = ToValidUtf8(ran->Out.empty() ? ran->Err : ran->Out);
  if (text.empty()) return std::nullopt;
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r') && text.size() > line.size()) line.remove_suffix(1);
  return Trim(line);
}

std::string ComputerName() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  std::string text(name.data());
  if (!base::ValidUTF8(text)) return {};
  return Trim(text);
}

boost::asio::awaitable<ToolResult> MachineInfo() {
  co_return co_await OnBlockingPool([] {
    nlohmann::json runtimes = nlohmann::json::object();
    for (auto runtime :
         {ScriptRuntime::kPython, ScriptRuntime::kNode, ScriptRuntime::kBash, ScriptRuntime::kPowerShell}) {
      nlohmann::json entry = {{"installed", false}};
      if (auto program = FindRuntimeProgram(runtime)) {
        entry["installed"] = true;
        auto version = RuntimeVersion(*program);
        entry["version"] = version ? nlohmann::json(*version) : nlohmann::json(nullptr);
      }
      runtimes[std::string(RuntimeOf(runtime).DisplayName)] = entry;
    }
#if defined(__x86_64__)
    const char* arch = "x86_64";
#elif defined(__aarch64__)
    const char* arch = "aarch64";
#else
    const char* arch = "unknown";
#endif
    return ToolResult::Success(
        {{"architecture", arch}, {"name", ComputerName()}, {"operating_system", "linux"}, {"runtimes", runtimes}});
  });
}

}  // namespace kuv::desktop
