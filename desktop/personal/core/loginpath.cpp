/*
 * Finds the folders in which to look for programs by running the login shell and joining its PATH
 * with the process's own. The shell's answer is read through a pipe under a time limit, split at
 * the colons and kept for the life of the process, even when it is empty. The process's own PATH
 * is read again on each call and only adds folders not yet listed, so the shell's order comes
 * first.
 */
#include "personal/core/loginpath.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "personal/core/places.h"
#include "personal/core/records.h"

extern char** environ;

namespace kuv::personal {

namespace fs = std::filesystem;

// Empty pieces are dropped, so "/a::/b:" gives /a and /b, and empty text gives no folders.
Folders SplitSearchPath(std::string_view text) {
  Folders out;
  while (true) {
    auto colon = text.find(':');
    std::string_view piece = text.substr(0, colon);
    if (!piece.empty()) out.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return out;
}

namespace {

// A path that ends in a slash has an extra empty element and would not equal the same path without
// it. The root "/" is kept whole.
fs::path Comparable(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

}  // namespace

Folders MergeSearchPath(const Folders& login, std::string_view own) {
  Folders out = login;
  for (const auto& folder : SplitSearchPath(own)) {
    auto same = [&](const fs::path& p) { return Comparable(p) == Comparable(folder); };
    // Checked against the growing list, so a folder that `own` names twice is added once; repeats
    // within `login` stay.
    if (std::none_of(out.begin(), out.end(), same)) out.push_back(folder);
  }
  return out;
}

Folders CaptureLoginPath(const std::string& shell, std::chrono::milliseconds limit) {
  int pipefd[2];
  // Close-on-exec keeps the pipe's ends out of other programs started meanwhile; the copy made as
  // the shell's output does not have that flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = shell;
  std::string flag = "-lc";
  std::string command = "printf %s \"$PATH\"";
  std::vector<char*> argv{program.data(), flag.data(), command.data(), nullptr};
  pid_t pid = 0;
  int r = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (r != 0) {
    ::close(pipefd[0]);
    return {};
  }
  // Read while waiting, so a long answer cannot fill the pipe and stall it;
  // a pipe that would block the wait past its limit gives no login path.
  std::string out;
  if (::fcntl(pipefd[0], F_SETFL, O_NONBLOCK) != 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(pipefd[0]);
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool ended = false;
  // Each round empties the pipe, looks whether the shell has ended, then checks the deadline. With
  // the pipe non-blocking, read returns at once when there is nothing to take.
  while (true) {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      ended = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The killed shell is still waited for, or it would remain as a zombie process.
  if (!ended) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(pipefd[0]);
    return {};
  }
  // Takes what the shell wrote between the last read and its end.
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  if (!ValidUtf8(out)) return {};
  return SplitSearchPath(TrimSpace(out));
}

namespace {

// Asked of the login shell once, on first use.
const Folders& LoginPath() {
  // A static local is initialised once even when several threads arrive together; the others wait
  // for the result.
  static const Folders login = [] {
    const char* shell = std::getenv("SHELL");
    std::string s = shell != nullptr && ValidUtf8(shell) && shell[0] != '\0' ? shell : "/bin/sh";
    return CaptureLoginPath(s);
  }();
  return login;
}

}  // namespace

Folders SearchPathDirs() {
  const char* own = std::getenv("PATH");
  return MergeSearchPath(LoginPath(), own != nullptr ? own : "");
}

// Takes the wait for the shell, up to three seconds by default, ahead of the first search.
void WarmLoginPath() { LoginPath(); }

}  // namespace kuv::personal
