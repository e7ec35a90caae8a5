// Plain loopback sockets for the tests that talk to a server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <string>
#include <string_view>

#include "base/uniquefd.h"

namespace kuv::testing {

// A loopback port nothing listens on, for a server the test starts on it;
// 0 when none could be found. A port the system gave out and took back
// (bind to 0, close) can be handed out again before that server binds it,
// to another program's bind to 0 or to a connection's own end, which on a
// busy machine running many tests at once it was. So the port comes from
// below the system's range of such ports, and this process keeps it for
// as long as it lives, held by a unix socket of its name in the abstract
// namespace: another test program picking at the same moment skips it,
// and nothing is left behind on disk when the process ends.
inline int FreePort() {
  static std::mutex mu;
  static std::vector<base::UniqueFd> held;
  const std::lock_guard lock(mu);
  int first_ephemeral = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%d", &first_ephemeral) != 1) first_ephemeral = 32768;
    std::fclose(range);
  }
  constexpr int kLowest = 10000;
  const int span = first_ephemeral - kLowest;
  const auto loopback = [](int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  };
  if (span >= 1000) {
    const auto start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(span));
    for (int i = 0; i < span; ++i) {
      const int port = kLowest + (start + i) % span;
      base::UniqueFd claim(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un name{};
      name.sun_family = AF_UNIX;
      const int n = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "kuv-test-port-%d", port);
      const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
      if (!claim || ::bind(claim.Get(), reinterpret_cast<sockaddr*>(&name), size) != 0) continue;
      // Claimed; and free now? (A server of another kind may hold it.)
      base::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr = loopback(port);
      if (!probe || ::bind(probe.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      held.push_back(std::move(claim));
      return port;
    }
  }
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// A loopback port that refuses every connection for as long as this lives:
// bound and never listening, so that no other program of a busy machine can
// take it in the meantime, as it can take a port given out and taken back.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A socket listening on 127.0.0.1:wanted (0: a port the system picks), as a
// server or a database there would; `port` gets the port, 0 when it could
// not be had (another program holds it).
inline base::UniqueFd ListenLoopback(int wanted, int& port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(wanted));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  port = 0;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.Get(), 8) == 0 &&
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  return fd;
}

// A unix socket listening at the path, as a database's socket would; not
// valid when it could not be made.
inline base::UniqueFd ListenUnix(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.Get(), 4) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

// A connection to 127.0.0.1:port whose reads give up after `wait` of
// silence, or -1.
inline int Dial(int port, std::chrono::seconds wait = std::chrono::seconds(5)) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Writes it all unless the peer closed; no SIGPIPE.
inline void Send(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the server sends until it closes (or its connection's wait
// passes in silence).
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace kuv::testing
