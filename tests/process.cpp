/*
 * Starts a program with fork and execve, its standard output and error on pipes, and collects what
 * it writes until it is reaped. A reader thread per child fills outcome_ under mu_ and wakes the
 * waiters through grew_. Wait reaps first, gives the reader a moment to drain the pipes, then
 * stops it through a pipe of its own and fills in the status. A child that was not waited for is
 * killed and reaped by the destructor. Run wraps one such life, and the remaining functions
 * prepare ports and folders for the tests.
 */
#include "process.h"

#include "base/loopback.h"
#include "testing/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kuv::testproc {

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd, int gone) {
  // XDG_CACHE_HOME too: some libraries (Mesa's shader cache) find the cache
  // through it or else through the account's own home, never through HOME.
  for (const char* keep : {"PATH", "HOME", "XDG_CACHE_HOME", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep); v != nullptr && !env.contains(keep)) env[keep] = v;
  }
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  for (int* p : {out, err}) {
    // With gone = 1 the read end of out is closed here, before the fork, so even the program's
    // first write finds no reader. The -1 left behind makes poll pass over that slot. The default
    // 0 matches neither stream.
    if (gone == (p == out ? 1 : 2)) {
      close(p[0]);
      p[0] = -1;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(fmt::format("{}={}", k, v));
  std::vector<char*> cargv, cenv;
  // These pointers borrow from argv and env_text, which must stay unchanged until execve. Building
  // them before the fork spares the child from allocating memory.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env_text) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // A blocked signal mask survives execve, so one inherited from the test could keep SIGTERM
    // from the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);  // as a shell starts a program
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // The copies dup2 makes lack O_CLOEXEC, so 1 and 2 stay open across execve while the original
    // pipe ends close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(cargv[0], cargv.data(), cenv.data());
    // A failed execve shows up as status 127. _exit skips the exit handlers and stdio buffers
    // copied from the test.
    _exit(127);
  }
  // While this process held a write end, read would not report the end of the stream.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (pipe2(stop_fd_, O_CLOEXEC) != 0) std::abort();
  reader_ = std::thread([this] { Read(); });
}

Child::~Child() {
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  StopReading();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Once the child is reaped its pid may already be another process's.
void Child::Signal(int sig) {
  if (!done_ && pid_ > 0) kill(pid_, sig);
}

void Child::Read() {
  pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {stop_fd_[0], POLLIN, 0}};
  char buf[16384];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop returns without setting ended_, even if output is still waiting.
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (r > 0) {
        (i == 0 ? outcome_.out : outcome_.err).append(buf, static_cast<size_t>(r));
      } else {
        fds[i].fd = -1;
      }
      grew_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  grew_.notify_all();
}

void Child::StopReading() {
  if (!reader_.joinable()) return;
  const char byte = 0;
  static_cast<void>(write(stop_fd_[1], &byte, 1));
  reader_.join();
  close(stop_fd_[0]);
  close(stop_fd_[1]);
}

bool Child::WaitForErr(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Searches everything written so far, so text that came before the call counts at once.
  return grew_.wait_for(lock, limit, [&] { return outcome_.err.find(text) != std::string::npos; });
}

std::string Child::Err() {
  std::lock_guard lock(mu_);
  return outcome_.err;
}

Outcome Child::Wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > until) {
      outcome_.timed_out = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done_ = true;
  {
    // What is left in the pipes; a process the program left behind may
    // hold them open, so the wait for their end is short.
    std::unique_lock lock(mu_);
    grew_.wait_for(lock, std::chrono::milliseconds(500), [&] { return ended_; });
  }
  // Once the reader is joined, outcome_ can be used without mu_.
  StopReading();
  // An exit with 3 gives status 3 and signal 0; a kill at the limit gives status -1 and signal 9.
  if (WIFEXITED(wstatus)) outcome_.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) outcome_.signal = WTERMSIG(wstatus);
  return outcome_;
}

Outcome Run(std::vector<std::string> argv, std::map<std::string, std::string> env, std::chrono::milliseconds limit,
            std::string cwd) {
  Child c(std::move(argv), std::move(env), std::move(cwd));
  return c.Wait(limit);
}

bool MakePersonalBundle(const std::string& dir) {
  const std::string cmd = std::string(KUV_SOURCE_DIR) + "/scripts/personal-bundle '" + dir + "' >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

void SeedAppNpmCache(const std::string& state, const std::string& cache) {
  namespace fs = std::filesystem;
  const std::string npm = cache + "/_cacache";
  if (!fs::exists(npm)) return;
  fs::create_directories(state + "/apps/.cache/npm");
  fs::copy(npm, state + "/apps/.cache/npm/_cacache", fs::copy_options::recursive);
  // create_directories leaves the mode to the umask, so these folders are narrowed to 0700.
  for (const std::string& made : {state, state + "/apps", state + "/apps/.cache"}) {
    fs::permissions(made, fs::perms::owner_all);
  }
}

int FreePort() {
  const int port = testing::FreePort();
  if (port == 0) {
    std::fprintf(stderr, "FreePort: no loopback port is free\n");
    std::abort();
  }
  return port;
}

}  // namespace kuv::testproc
