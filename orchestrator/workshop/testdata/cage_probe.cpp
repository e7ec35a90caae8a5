// Tries one thing a caged process might do and says on standard output
// whether it worked: "ok", or "refused: <reason>".
//
//   cage_probe read PATH | write PATH | connect PORT [ADDRESS] | bind PORT [ADDRESS]
//            | udp PORT [ADDRESS [sendto|sendmsg|sendmmsg|connected]]
//                                        (one datagram "x", sent with the address
//                                        or on a socket connected to it)
//            | signal PID | fork | exec PROGRAM ARG...
//            | post PORT PATH [HEADER]   ("ok " and the answer's status line)
//            | unix PATH | pair
//            | processes                 (ok when it sees no process but the cage's)
//            | capabilities              (ok when it holds none, nor can gain any)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <strings.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int Say(bool ok) {
  if (ok) {
    std::puts("ok");
    return 0;
  }
  std::printf("refused: %s\n", std::strerror(errno));
  return 1;
}

sockaddr_in Loopback(const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The port on the address (IPv4 or IPv6), loopback when none is given.
sockaddr_storage Address(const char* port, const char* address, socklen_t& size) {
  sockaddr_storage a{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (address != nullptr && ::inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(std::atoi(port)));
    size = sizeof *in6;
    return a;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&a);
  *in = Loopback(port);
  if (address != nullptr) ::inet_pton(AF_INET, address, &in->sin_addr);
  size = sizeof *in;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string what = argv[1];
  const char* arg = argc > 2 ? argv[2] : "";
  if (what == "read") {
    const int fd = ::open(arg, O_RDONLY);
    char c;
    return Say(fd >= 0 && ::read(fd, &c, 1) >= 0);
  }
  if (what == "write") {
    const int fd = ::open(arg, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return Say(fd >= 0 && ::write(fd, "x", 1) == 1);
  }
  if (what == "connect" || what == "bind") {
    socklen_t size = 0;
    const sockaddr_storage a = Address(arg, argc > 3 ? argv[3] : nullptr, size);
    const int s = ::socket(a.ss_family, SOCK_STREAM, 0);
    if (s < 0) return Say(false);
    const auto* sa = reinterpret_cast<const sockaddr*>(&a);
    return Say(what == "connect" ? ::connect(s, sa, size) == 0 : ::bind(s, sa, size) == 0);
  }
  if (what == "udp") {
    socklen_t size = 0;
    sockaddr_storage a = Address(arg, argc > 3 ? argv[3] : nullptr, size);
    const std::string how = argc > 4 ? argv[4] : "sendto";
    const int s = ::socket(a.ss_family, SOCK_DGRAM, 0);
    if (s < 0) return Say(false);
    char x = 'x';
    iovec data{&x, 1};
    msghdr m{};
    m.msg_name = &a;
    m.msg_namelen = size;
    m.msg_iov = &data;
    m.msg_iovlen = 1;
    if (how == "sendmsg") return Say(::sendmsg(s, &m, 0) == 1);
    if (how == "sendmmsg") {
      mmsghdr one{m, 0};
      return Say(::sendmmsg(s, &one, 1, 0) == 1 && one.msg_len == 1);
    }
    if (how == "connected") {
      if (::connect(s, reinterpret_cast<const sockaddr*>(&a), size) != 0) return Say(false);
      // The resolver's way: both questions at once on the connected socket.
      m.msg_name = nullptr;
      m.msg_namelen = 0;
      std::array<mmsghdr, 2> both{mmsghdr{m, 0}, mmsghdr{m, 0}};
      return Say(::send(s, &x, 1, 0) == 1 && ::sendmmsg(s, both.data(), 2, 0) == 2 && both[1].msg_len == 1);
    }
    return Say(::sendto(s, &x, 1, 0, reinterpret_cast<const sockaddr*>(&a), size) == 1);
  }
  if (what == "signal") return Say(::kill(std::atoi(arg), 0) == 0);
  if (what == "fork") {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    if (pid < 0) return Say(false);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Say(true);
  }
  if (what == "post" && argc > 3) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return Say(false);
    const sockaddr_in a = Loopback(arg);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Say(false);
    const std::string body = "{\"question\":\"Which day is it?\"}";
    // A HEADER naming the host takes the place of the probe's own.
    const bool host_given = argc > 4 && ::strncasecmp(argv[4], "Host:", 5) == 0;
    std::string req =
        std::string("POST ") + argv[3] + " HTTP/1.1\r\n" + (host_given ? "" : "Host: kuv\r\n") +
        "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n";
    if (argc > 4) req += std::string(argv[4]) + "\r\n";
    req += "\r\n" + body;
    if (::write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return Say(false);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    std::printf("ok %s\n", answer.substr(0, answer.find("\r\n")).c_str());
    return 0;
  }
  if (what == "unix") {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return Say(false);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, arg, sizeof a.sun_path - 1);
    return Say(::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0);
  }
  if (what == "pair") {
    int fds[2];
    return Say(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0 && ::write(fds[0], "x", 1) == 1);
  }
  if (what == "processes") {
    // The cage's own first process and this one.
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return Say(false);
    std::string others;
    while (const dirent* e = ::readdir(d)) {
      const long pid = std::strtol(e->d_name, nullptr, 10);
      if (pid > 0 && pid != 1 && pid != ::getpid()) others += std::string(" ") + e->d_name;
    }
    if (others.empty()) return Say(true);
    std::printf("sees%s\n", others.c_str());
    return 1;
  }
  if (what == "capabilities") {
    std::ifstream status("/proc/self/status");
    std::string held;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Cap") && line.find("0000000000000000") == std::string::npos) held += line + " ";
    }
    if (held.empty()) return Say(true);
    std::printf("holds %s\n", held.c_str());
    return 1;
  }
  if (what == "exec" && argc > 2) {
    ::execv(argv[2], argv + 2);
    return Say(false);
  }
  return 2;
}
