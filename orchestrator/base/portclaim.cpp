#include "base/portclaim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "base/loopback.h"
#include "base/syserror.h"

namespace kuv::base {

namespace {

// Picked ports start here: below it lie the ports of well-known servers.
constexpr int kLowestPicked = 10000;
// Fewer ports than this below the ephemeral range: the system's own.
constexpr int kFewestPicked = 1000;

sockaddr_in PortClaimLoopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Whether nothing at all is bound to 127.0.0.1:port, not even a connection
// in TIME_WAIT: a plain bind there works.
bool PortClaimUnused(int port) {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = PortClaimLoopback(port);
  return probe && ::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

int FirstEphemeralPort() {
  int first = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(range, "%d", &first) != 1 || first <= 0 || first > 65535) first = 32768;
    std::fclose(range);
  }
  return first;
}

std::optional<PortClaim> PortClaim::Take(int port) {
  if (port <= 0 || port > 65535) return std::nullopt;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  // A leading NUL: the abstract namespace, gone with the last descriptor.
  const int n = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "kuv-port-%d", port);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&name), size) != 0) return std::nullopt;
  return PortClaim(std::move(fd), port);
}

std::optional<PortClaim> ClaimPortIfFree(int port) {
  auto claim = PortClaim::Take(port);
  if (!claim || !ListenOnLoopback(port)) return std::nullopt;
  return claim;
}

Result<PortClaim> ClaimFreePort() {
  const int span = FirstEphemeralPort() - kLowestPicked;
  if (span >= kFewestPicked) {
    const auto start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(span));
    for (int i = 0; i < span; ++i) {
      const int port = kLowestPicked + (start + i) % span;
      auto claim = PortClaim::Take(port);
      // Claimed; and free now? (A server of another kind may hold it.)
      if (claim && PortClaimUnused(port)) return std::move(*claim);
    }
  }
  // The system's own pick: it may be handed out again before it is bound,
  // but there is nothing better.
  for (int tries = 0; tries < 16; ++tries) {
    auto given = ListenOnLoopback(0);
    if (!given) return Fail(Errorf("find a free port: {}", given.error()));
    if (auto claim = PortClaim::Take(*given)) return std::move(*claim);
  }
  return Fail("find a free port: every port it was given was held by another program");
}

}  // namespace kuv::base
