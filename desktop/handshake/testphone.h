// Node peers of tests/e2e/peers as child processes: `NodeChild` starts one
// with its standard input and output on pipes; `TestPhone` speaks the
// phone peer's framing, each message either way a 4-byte big-endian length
// and its bytes.
#pragma once

#include <fcntl.h>
#include <poll.h>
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

class NodeChild {
 public:
  // `node script arg`; its standard error goes to `log` when given.
  NodeChild(const std::string& script, const std::string& arg, const std::string& log = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    int to[2];
    int from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    if (!log.empty()) posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string node = KUV_NODE;
    std::string path = script;
    char* argv[] = {node.data(), path.data(), const_cast<char*>(arg.c_str()), nullptr};
    if (posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
  }
  ~NodeChild() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  NodeChild(const NodeChild&) = delete;
  NodeChild& operator=(const NodeChild&) = delete;

  bool WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t w = ::write(in_, bytes.data(), bytes.size());
      if (w <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  // Up to `n` bytes once some are there within `ms` (-1: no limit); none at
  // the end or past the limit.
  std::optional<std::string> ReadSome(size_t n, int ms = -1) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    std::string out(n, '\0');
    ssize_t r = ::read(out_, out.data(), n);
    if (r <= 0) return std::nullopt;
    out.resize(static_cast<size_t>(r));
    return out;
  }
  // Closes its input and gives its exit status.
  int Finish() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

class TestPhone {
 public:
  // `config`: the peer's JSON argument; its standard error goes to `log`.
  TestPhone(const std::string& config, const std::string& log) : log_(log), child_(KUV_PHONE_PEER, config, log) {}

  bool Send(std::string_view bytes) {
    uint8_t head[4] = {static_cast<uint8_t>(bytes.size() >> 24), static_cast<uint8_t>(bytes.size() >> 16),
                       static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())};
    return child_.WriteAll(std::string_view(reinterpret_cast<char*>(head), 4)) && child_.WriteAll(bytes);
  }
  // The next message; nothing once the phone has gone.
  std::optional<std::string> Receive() {
    auto head = ReadExactly(4);
    if (!head) return std::nullopt;
    auto b = reinterpret_cast<const uint8_t*>(head->data());
    size_t n = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
    return ReadExactly(n);
  }
  int Finish() { return child_.Finish(); }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::optional<std::string> ReadExactly(size_t n) {
    std::string out;
    while (out.size() < n) {
      auto some = child_.ReadSome(n - out.size());
      if (!some) return std::nullopt;
      out += *some;
    }
    return out;
  }

  std::string log_;
  NodeChild child_;
};

}  // namespace kuv::desktop::handshake::testing
