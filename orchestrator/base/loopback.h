// Finding a port on this computer's loopback address.
#pragma once

#include "base/error.h"

namespace kuv::base {

// Listens on 127.0.0.1:port (0: any free port) and closes again: the port
// it got, or why it could not be had.
Result<int> ListenOnLoopback(int port);

}  // namespace kuv::base
