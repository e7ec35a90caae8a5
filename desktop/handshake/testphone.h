// The phone peer of tests/e2e/peers/phone_stdio.mjs as a child process:
// each message either way is a 4-byte big-endian length and its bytes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

extern char** environ;

namespace kuv::desktop::handshake::testing {

class TestPhone {
 public:
  // `config`: the peer's JSON argument; its standard error goes to `log`.
  TestPhone(const std::string& config, const std::string& log) : log_(log) {
    ::signal(SIGPIPE, SIG_IGN);
    int to[2];
    int from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string node = KUV_NODE;
    std::string script = KUV_PHONE_PEER;
    char* argv[] = {node.data(), script.data(), const_cast<char*>(config.c_str()), nullptr};
    if (posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
  }
  ~TestPhone() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TestPhone(const TestPhone&) = delete;
  TestPhone& operator=(const TestPhone&) = delete;

  bool Send(std::string_view bytes) {
    uint8_t head[4] = {static_cast<uint8_t>(bytes.size() >> 24), static_cast<uint8_t>(bytes.size() >> 16),
                       static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())};
    return WriteAll(std::string_view(reinterpret_cast<char*>(head), 4)) && WriteAll(bytes);
  }
  // The next message; nothing once the phone has gone.
  std::optional<std::string> Receive() {
    auto head = ReadExactly(4);
    if (!head) return std::nullopt;
    auto b = reinterpret_cast<const uint8_t*>(head->data());
    size_t n = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
    return ReadExactly(n);
  }
  // Closes its input and gives its exit status.
  int Finish() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  bool WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t w = ::write(in_, bytes.data(), bytes.size());
      if (w <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  std::optional<std::string> ReadExactly(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(out_, out.data() + got, n - got);
      if (r <= 0) return std::nullopt;
      got += static_cast<size_t>(r);
    }
    return out;
  }

  std::string log_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace kuv::desktop::handshake::testing
