// Whether a loopback connection comes from a caged process.
//
// Apps and build steps run on the same computer as the server, so "comes
// from loopback" does not tell the person's browser from an app. The
// connection's far end is looked up in the kernel's table of TCP sockets,
// the processes holding that socket in /proc, and their ancestors: a
// caged process descends from a copy of the server started with the cage
// argument, and cannot leave that line (its orphans are taken in by the
// cage's own waiting process).
#pragma once

#include <string_view>

namespace kuv::workshop {

// True when the TCP connection whose far end is `peer` ("127.0.0.1:port",
// "[::1]:port") is held by a caged process, or by no process this one can
// see. False when it is held by other processes only, or when no socket of
// this computer has that address (a peer elsewhere).
bool FromCage(std::string_view peer);

}  // namespace kuv::workshop
