/*
 * Binds and listens on a loopback port to learn whether it can be had. UniqueFd closes the socket
 * on return, so the reported port is no longer held.
 */
#include "base/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/syserror.h"
#include "base/uniquefd.h"

namespace kuv::base {

Result<int> ListenOnLoopback(int port) {
  const auto failed = [port](std::string_view op, int err) {
    return Fail(Errorf("listen tcp 127.0.0.1:{}: {}: {}", port, op, ErrnoText(err)));
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed("socket", errno);
  // Lets the bind succeed where old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port must lie in 0..65535, as the cast keeps just 16 bits.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind", errno);
  if (::listen(fd.Get(), 1) != 0) return failed("listen", errno);
  // For port 0 the system chose the number, so it is read back from the socket.
  socklen_t len = sizeof addr;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed("getsockname", errno);
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace kuv::base
