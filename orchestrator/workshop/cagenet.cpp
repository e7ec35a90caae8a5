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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

// The caged process's socket the call names, as a descriptor of this
// process's own; none, with `error` set, when it cannot be had.
base::UniqueFd CallersSocket(int listener, const seccomp_notif& call, int& error) {
  base::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, ThreadGroup(static_cast<pid_t>(call.pid)), 0)));
  if (!process) {
    error = ESRCH;
    return {};
  }
  base::UniqueFd socket(
      static_cast<int>(::syscall(SYS_pidfd_getfd, process.Get(), static_cast<int>(call.data.args[0]), 0)));
  if (!socket) {
    error = errno == ESRCH ? ESRCH : EBADF;
    return {};
  }
  // The process may have ended, and its number gone to another, since the
  // call was read.
  if (seccomp_notify_id_valid(listener, call.id) != 0) {
    error = ESRCH;
    return {};
  }
  return socket;
}

// Makes the call on the caged process's socket, with the address as read.
int Perform(int listener, const seccomp_notif& call, bool bind, const sockaddr_storage& address, socklen_t size) {
  int error = 0;
  base::UniqueFd socket = CallersSocket(listener, call, error);
  if (!socket) return error;
  const auto* at = reinterpret_cast<const sockaddr*>(&address);
  const int rc = bind ? ::bind(socket.Get(), at, size) : ::connect(socket.Get(), at, size);
  return rc == 0 ? 0 : errno;
}

// Copies `size` bytes at `remote` in the caged process into `local`.
bool ReadCallers(pid_t pid, void* local, std::uint64_t remote, std::size_t size) {
  if (size == 0) return true;
  iovec here{local, size};
  iovec there{reinterpret_cast<void*>(remote), size};
  return ::process_vm_readv(pid, &here, 1, &there, 1, 0) == static_cast<ssize_t>(size);
}

// One message of a send, as copied out of the caged process: where it
// goes (no address: the socket's peer) and its bytes.
struct Outgoing {
  sockaddr_storage address{};
  socklen_t size = 0;
  std::string data;
  bool whole = true;
};

// The most of one send this process copies and makes for the caged one:
// a whole datagram, and of a stream a part the caller goes on from.
constexpr std::size_t kSentAtMost = 65536;
// The most buffers of one message and messages of one sendmmsg taken; a
// sendmmsg may send fewer messages than it was given.
constexpr std::size_t kBuffersAtMost = 64;
constexpr std::size_t kMessagesAtMost = 64;

// Reads the message a msghdr of the caged process describes. Control data
// is refused: carried by this process it would pass this process's
// descriptors and powers, not the caller's.
int ReadMessage(pid_t pid, const msghdr& m, Outgoing& out) {
  if (m.msg_controllen > 0) return EACCES;
  if (m.msg_name != nullptr && m.msg_namelen > 0) {
    out.size = std::min<socklen_t>(m.msg_namelen, sizeof out.address);
    if (!ReadCallers(pid, &out.address, reinterpret_cast<std::uintptr_t>(m.msg_name), out.size)) return EFAULT;
  }
  if (m.msg_iovlen > kBuffersAtMost) return EMSGSIZE;
  std::vector<iovec> buffers(m.msg_iovlen);
  if (!ReadCallers(pid, buffers.data(), reinterpret_cast<std::uintptr_t>(m.msg_iov), buffers.size() * sizeof(iovec))) {
    return EFAULT;
  }
  std::size_t total = 0;
  for (const iovec& b : buffers) total += b.iov_len;
  out.whole = total <= kSentAtMost;
  out.data.resize(std::min(total, kSentAtMost));
  std::size_t at = 0;
  for (const iovec& b : buffers) {
    const std::size_t n = std::min(b.iov_len, out.data.size() - at);
    if (!ReadCallers(pid, out.data.data() + at, reinterpret_cast<std::uintptr_t>(b.iov_base), n)) return EFAULT;
    at += n;
    if (at == out.data.size()) break;
  }
  return 0;
}

// Sends one message on `socket` for the caged process: the bytes sent, or
// minus the error number. Never waits (the process answers every call of
// the cage), and a broken stream is not this process's signal.
ssize_t SendFor(int socket, const Outgoing& out, int flags, const Cage& cage) {
  if (out.size > 0) {
    if (const int refused = Judge(cage, false, out.address, out.size); refused != 0) return -refused;
    // A datagram to an address: AF_UNSPEC would be read as IPv4 by UDP.
    if (out.address.ss_family == AF_UNSPEC) return -EAFNOSUPPORT;
  }
  int type = 0;
  socklen_t type_size = sizeof type;
  if (!out.whole && (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM)) {
    return -EMSGSIZE;
  }
  iovec data{const_cast<char*>(out.data.data()), out.data.size()};
  msghdr m{};
  m.msg_name = out.size > 0 ? const_cast<sockaddr_storage*>(&out.address) : nullptr;
  m.msg_namelen = out.size;
  m.msg_iov = &data;
  m.msg_iovlen = 1;
  const ssize_t n = ::sendmsg(socket, &m, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
  return n < 0 ? -errno : n;
}

// Answers a sendto with an address, a sendmsg or a sendmmsg: each address
// judged as a connect is, and what may go sent from here with the copies
// read, so that the caged process cannot change them after the check.
// Sets the call's result in `val`, or gives the error number.
int AnswerSend(int listener, const seccomp_notif& call, const Cage& cage, std::int64_t& val) {
  const auto pid = static_cast<pid_t>(call.pid);
  const auto& args = call.data.args;
  std::vector<Outgoing> messages;
  int flags = 0;
  if (call.data.nr == SCMP_SYS(sendto)) {
    Outgoing out;
    out.whole = args[2] <= kSentAtMost;
    out.data.resize(std::min<std::uint64_t>(args[2], kSentAtMost));
    if (!ReadCallers(pid, out.data.data(), args[1], out.data.size())) return EFAULT;
    out.size = static_cast<socklen_t>(std::min<std::uint64_t>(args[5], sizeof out.address));
    if (args[4] == 0) out.size = 0;
    if (!ReadCallers(pid, &out.address, args[4], out.size)) return EFAULT;
    messages.push_back(std::move(out));
    flags = static_cast<int>(args[3]);
  } else if (call.data.nr == SCMP_SYS(sendmsg)) {
    msghdr m{};
    if (!ReadCallers(pid, &m, args[1], sizeof m)) return EFAULT;
    Outgoing out;
    if (const int e = ReadMessage(pid, m, out); e != 0) return e;
    messages.push_back(std::move(out));
    flags = static_cast<int>(args[2]);
  } else {
    std::vector<mmsghdr> all(std::min<std::uint64_t>(args[2], kMessagesAtMost));
    if (!ReadCallers(pid, all.data(), args[1], all.size() * sizeof(mmsghdr))) return EFAULT;
    for (const mmsghdr& one : all) {
      Outgoing out;
      if (const int e = ReadMessage(pid, one.msg_hdr, out); e != 0) {
        if (messages.empty()) return e;
        break;
      }
      messages.push_back(std::move(out));
    }
    flags = static_cast<int>(args[3]);
  }
  if ((flags & MSG_FASTOPEN) != 0) return EOPNOTSUPP;
  if (seccomp_notify_id_valid(listener, call.id) != 0) return ESRCH;
  int error = 0;
  base::UniqueFd socket = CallersSocket(listener, call, error);
  if (!socket) return error;
  if (call.data.nr != SCMP_SYS(sendmmsg)) {
    const ssize_t n = SendFor(socket.Get(), messages.front(), flags, cage);
    if (n < 0) return static_cast<int>(-n);
    val = n;
    return 0;
  }
  // As sendmmsg does: the messages sent, each one's length written back
  // into the caller's list, or the first one's error.
  std::int64_t sent = 0;
  for (const Outgoing& out : messages) {
    const ssize_t n = SendFor(socket.Get(), out, flags & ~MSG_WAITFORONE, cage);
    if (n < 0) {
      if (sent == 0) return static_cast<int>(-n);
      break;
    }
    auto length = static_cast<unsigned>(n);
    iovec here{&length, sizeof length};
    iovec there{reinterpret_cast<void*>(args[1] + sent * sizeof(mmsghdr) + offsetof(mmsghdr, msg_len)), sizeof length};
    if (::process_vm_writev(pid, &here, 1, &there, 1, 0) != static_cast<ssize_t>(sizeof length)) return EFAULT;
    ++sent;
  }
  val = sent;
  return 0;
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
  // Only the descriptor's number is written: a sendmsg would wait on the
  // very listener it carries. The waiting process takes the descriptor
  // itself and says so, and only then may the caller close its own.
  if (::write(channel, &listener, sizeof listener) != static_cast<ssize_t>(sizeof listener)) {
    return base::Fail(base::Errorf("hand the address checks over: {}", std::strerror(errno)));
  }
  char taken = 0;
  ssize_t n = 0;
  while ((n = ::read(channel, &taken, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return base::Fail("hand the address checks over: the waiting process did not take them");
  return {};
}

base::UniqueFd ReceiveListener(int channel, pid_t caged) {
  int number = -1;
  ssize_t n = 0;
  while ((n = ::read(channel, &number, sizeof number)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof number)) return {};
  base::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, caged, 0)));
  if (!process) return {};
  base::UniqueFd listener(static_cast<int>(::syscall(SYS_pidfd_getfd, process.Get(), number, 0)));
  if (!listener) return {};
  const char taken = 't';
  if (::write(channel, &taken, 1) != 1) return {};
  return listener;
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
  const int nr = call->data.nr;
  if (nr == SCMP_SYS(sendto) || nr == SCMP_SYS(sendmsg) || nr == SCMP_SYS(sendmmsg)) {
    std::int64_t val = 0;
    const int error = AnswerSend(listener, *call, cage, val);
    answer->error = -error;
    answer->val = error == 0 ? val : 0;
    seccomp_notify_respond(listener, answer);
    return;
  }
  const bool bind = nr == SCMP_SYS(bind);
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
