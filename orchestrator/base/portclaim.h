// Picking a loopback port for a server that another process starts, and binds,
// only later.
//
// A port the system hands out by itself (a bind to port 0, a connection's
// own end) comes from its ephemeral range, and once given back it can be
// handed out again at any moment: to another program's bind to 0, or to
// the own end of any outgoing connection. A server started seconds later
// on such a port then finds it in use. So a picked port comes from below
// that range, where nothing lands unasked, and it is claimed by a unix
// socket of its name in the abstract namespace ("kuv-port-N") for as long
// as the claim lives: another of this system's programs picking at the
// same moment, a test program or a server, skips it, and nothing is left
// on disk when the holder ends. The claim binds nothing of the port itself;
// a bind probe still tells whether the port is free.
//
//   auto claim = base::ClaimFreePort();     // claim->Port(): 10000..
//   StartServerOn(claim->Port());           // keep the claim until it binds
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"
#include "base/uniquefd.h"

namespace kuv::base {

// The lowest port of the system's ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range); 32768 when it cannot be read.
int FirstEphemeralPort();

// A port held for this process until the claim is destroyed or released.
// A default or moved-from claim holds nothing and reads port 0; a released
// one still reads the port it held.
class PortClaim {
 public:
  PortClaim() = default;
  PortClaim(PortClaim&& other) noexcept : fd_(std::move(other.fd_)), port_(std::exchange(other.port_, 0)) {}
  PortClaim& operator=(PortClaim&& other) noexcept {
    fd_ = std::move(other.fd_);
    port_ = std::exchange(other.port_, 0);
    return *this;
  }

  int Port() const { return port_; }
  bool Held() const { return static_cast<bool>(fd_); }
  // Lets the port go: another program may pick it from now on.
  void Release() { fd_.Reset(); }

  // The claim on exactly this port; nothing when another holder (in this
  // process or another) has it.
  static std::optional<PortClaim> Take(int port);

 private:
  PortClaim(UniqueFd fd, int port) : fd_(std::move(fd)), port_(port) {}

  UniqueFd fd_;
  int port_ = 0;
};

// This port, claimed, when no other holder has it and a server could listen
// on 127.0.0.1 there now (as servers bind: a port whose last connections
// linger in TIME_WAIT is free to them). Nothing for 0 or a port out of range.
std::optional<PortClaim> ClaimPortIfFree(int port);

// A claimed loopback port below the ephemeral range on which nothing at all
// is bound; when the system leaves no such range (or all of it is taken), a
// port it hands out, claimed as well. The error says why none could be had.
Result<PortClaim> ClaimFreePort();

}  // namespace kuv::base
