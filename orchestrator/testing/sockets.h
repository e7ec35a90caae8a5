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
#include <vector>

#include <string>
#include <string_view>

#include "base/portclaim.h"
#include "base/uniquefd.h"

namespace kuv::testing {

// A loopback port nothing listens on, for a server the test starts on it;
// 0 when none could be found. It comes from below the system's range of
// the ports it hands out by itself, and this process keeps its claim for
// as long as it lives: another test program, or a server of ours picking
// for an app, skips it (see base/portclaim.h).
inline int FreePort() {
  static std::mutex mu;
  static std::vector<base::PortClaim> held;
  const std::lock_guard lock(mu);
  auto claim = base::ClaimFreePort();
  if (!claim) return 0;
  held.push_back(std::move(*claim));
  return held.back().Port();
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
