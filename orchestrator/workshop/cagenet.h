// The connect and bind calls of a caged process, and its sends that name
// an address, judged by address.
//
// Landlock rules TCP ports, not addresses: a port a caged process may
// connect to would be open toward every computer, and the port it listens
// on would take connections from every network. So a caged process's
// seccomp filter hands each bind (and, without internet, each connect) to
// the process that waits for it, outside the cage. That process reads the
// address, and when the address is one the cage allows, makes the call
// itself on the caged process's own socket with its own copy of the
// address, so the caged process cannot change the address between the
// check and the call. A datagram sent with an address (sendto, sendmsg,
// sendmmsg) is judged as a connect to it would be, and sent from there
// with copies of its bytes; control data is not carried.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/uniquefd.h"
#include "workshop/cage.h"

namespace kuv::workshop::cagenet {

// Whether the cage lets its process bind to (or connect to) the address:
// 0 when it does, else the error number the call fails with. Binding is
// on loopback and the cage's own port only. Without internet, connecting
// is on loopback and the cage's ports; with it, anywhere but this
// computer (its loopback, the unspecified address that reaches it, its
// interfaces' addresses), where only the cage's local peers are reached
// (Landlock keeps the TCP ports either way). Other families than the
// internet ones fail, but for netlink (which the C library binds to read
// the computer's addresses) and, for connect, AF_UNSPEC (which takes a
// socket's peer away).
int Judge(const Cage& cage, bool bind, const sockaddr_storage& address, socklen_t size);

// A numeric address and port as Cage::LocalPeers lists them
// ("127.0.0.1:3128", "[::1]:3128"; an IPv4 address mapped into IPv6
// written as IPv4); none when `host` is no address (a name is not looked
// up), both loopback ones for "localhost".
std::vector<std::string> Endpoints(std::string_view host, int port);

// Passes the seccomp listener from the caged process to the one waiting
// for it, over a socket pair made before they parted: its number sent,
// the waiting process takes it from the caged one (`caged`, its child)
// and says so, and the caged process may then close its own.
base::Result<> SendListener(int channel, int listener);
// The listener, or nothing when the caged process ended without sending it.
base::UniqueFd ReceiveListener(int channel, pid_t caged);

// Answers the one call waiting on the listener: a bind, a connect or a send.
void AnswerOne(int listener, const Cage& cage);

}  // namespace kuv::workshop::cagenet
