#include "workshop/cagenet.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace kuv::workshop::cagenet {
namespace {

bool OnLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
  return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
}

// The IPv4 address inside an IPv4-mapped IPv6 one.
bool MappedV4(const sockaddr_in6& in6, in_addr& out) {
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return false;
  std::memcpy(&out, &in6.sin6_addr.s6_addr[12], sizeof out);
  return true;
}

// Whether a connection to the address stays on this computer: loopback,
// the unspecified address (which Linux connects to loopback), or an
// address of one of its interfaces.
bool OnThisComputer(const sockaddr_storage& address) {
  in_addr v4{};
  const in6_addr* v6 = nullptr;
  if (address.ss_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!MappedV4(in6, v4)) v6 = &in6.sin6_addr;
  }
  if (v6 != nullptr) {
    if (IN6_IS_ADDR_LOOPBACK(v6) || IN6_IS_ADDR_UNSPECIFIED(v6)) return true;
  } else if ((ntohl(v4.s_addr) >> 24) == 127 || (ntohl(v4.s_addr) >> 24) == 0) {
    return true;
  }
  ifaddrs* list = nullptr;
  // Without the list, every address is taken for this computer's.
  if (::getifaddrs(&list) != 0) return true;
  bool own = false;
  for (const ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (v6 == nullptr && i->ifa_addr->sa_family == AF_INET) {
      own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    } else if (v6 != nullptr && i->ifa_addr->sa_family == AF_INET6) {
      own = IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, v6);
    }
  }
  ::freeifaddrs(list);
  return own;
}

// The address as Endpoints writes it.
std::string EndpointOf(const sockaddr_storage& address, int port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  in_addr v4{};
  if (address.ss_family == AF_INET) v4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
  if (address.ss_family == AF_INET || MappedV4(reinterpret_cast<const sockaddr_in6&>(address), v4)) {
    ::inet_ntop(AF_INET, &v4, text.data(), text.size());
    return fmt::format("{}:{}", text.data(), port);
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text.data(), text.size());
  return fmt::format("[{}]:{}", text.data(), port);
}

int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// The process a thread belongs to: pidfd_open takes processes only.
pid_t ThreadGroup(pid_t thread) {
  std::ifstream in(fmt::format("/proc/{}/status", thread));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Tgid:")) return static_cast<pid_t>(std::atoi(line.c_str() + 5));
  }
  return -1;
}

// Makes the call on the caged process's socket, with the address as read.
int Perform(int listener, const seccomp_notif& call, bool bind, const sockaddr_storage& address, socklen_t size) {
  base::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, ThreadGroup(static_cast<pid_t>(call.pid)), 0)));
  if (!process) return ESRCH;
  base::UniqueFd socket(
      static_cast<int>(::syscall(SYS_pidfd_getfd, process.Get(), static_cast<int>(call.data.args[0]), 0)));
  if (!socket) return errno == ESRCH ? ESRCH : EBADF;
  // The process may have ended, and its number gone to another, since the
  // call was read.
  if (seccomp_notify_id_valid(listener, call.id) != 0) return ESRCH;
  const auto* at = reinterpret_cast<const sockaddr*>(&address);
  const int rc = bind ? ::bind(socket.Get(), at, size) : ::connect(socket.Get(), at, size);
  return rc == 0 ? 0 : errno;
}

}  // namespace

int Judge(const Cage& cage, bool bind, const sockaddr_storage& address, socklen_t size) {
  switch (address.ss_family) {
    case AF_INET:
      if (size < sizeof(sockaddr_in)) return EINVAL;
      break;
    case AF_INET6:
      if (size < sizeof(sockaddr_in6)) return EINVAL;
      break;
    case AF_NETLINK: return 0;
    case AF_UNSPEC: return bind ? EAFNOSUPPORT : 0;
    default: return EACCES;
  }
  const int port = PortOf(address);
  if (!bind && cage.Internet) {
    if (!OnThisComputer(address)) return 0;
    const std::string endpoint = EndpointOf(address, port);
    return std::find(cage.LocalPeers.begin(), cage.LocalPeers.end(), endpoint) != cage.LocalPeers.end() ? 0 : EACCES;
  }
  if (!OnLoopback(address)) return EACCES;
  if (bind) return cage.Listen > 0 && port == cage.Listen ? 0 : EACCES;
  return std::find(cage.Connect.begin(), cage.Connect.end(), port) != cage.Connect.end() ? 0 : EACCES;
}

std::vector<std::string> Endpoints(std::string_view host, int port) {
  if (host == "localhost") return {fmt::format("127.0.0.1:{}", port), fmt::format("[::1]:{}", port)};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  sockaddr_storage address{};
  if (::inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in&>(address).sin_addr) == 1) {
    address.ss_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), &reinterpret_cast<sockaddr_in6&>(address).sin6_addr) == 1) {
    address.ss_family = AF_INET6;
  } else {
    return {};
  }
  return {EndpointOf(address, port)};
}

base::Result<> SendListener(int channel, int listener) {
  char byte = 'l';
  iovec iov{&byte, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &listener, sizeof listener);
  if (::sendmsg(channel, &msg, MSG_NOSIGNAL) != 1) {
    return base::Fail(base::Errorf("hand the address checks over: {}", std::strerror(errno)));
  }
  return {};
}

base::UniqueFd ReceiveListener(int channel) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n = 0;
  while ((n = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n != 1) return {};
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return {};
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return base::UniqueFd(fd);
}

void AnswerOne(int listener, const Cage& cage) {
  seccomp_notif* call = nullptr;
  seccomp_notif_resp* answer = nullptr;
  if (seccomp_notify_alloc(&call, &answer) != 0) return;
  struct Free {
    seccomp_notif* call;
    seccomp_notif_resp* answer;
    ~Free() { seccomp_notify_free(call, answer); }
  } freed{call, answer};
  // Fails when the calling process ended or its call was interrupted.
  if (seccomp_notify_receive(listener, call) != 0) return;
  answer->id = call->id;
  answer->flags = 0;
  answer->val = 0;
  const bool bind = call->data.nr == SCMP_SYS(bind);
  sockaddr_storage address{};
  const auto size = static_cast<socklen_t>(std::min<std::uint64_t>(call->data.args[2], sizeof address));
  iovec local{&address, size};
  iovec remote{reinterpret_cast<void*>(call->data.args[1]), size};
  int error = 0;
  if (::process_vm_readv(static_cast<pid_t>(call->pid), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
    error = EFAULT;
  } else if (seccomp_notify_id_valid(listener, call->id) != 0) {
    return;
  } else {
    error = Judge(cage, bind, address, size);
    if (error == 0) error = Perform(listener, *call, bind, address, size);
  }
  answer->error = -error;
  // Fails only when the caller is gone, and then no one waits for the answer.
  seccomp_notify_respond(listener, answer);
}

}  // namespace kuv::workshop::cagenet
