// Reaching a database server other than directly: through an SSH bastion
// or through a carried route (the person's computer). Both end in a local
// forwarder on 127.0.0.1 that the engine's own client connects to. The
// forwarder serves only this process: a connection from any other local
// program is closed at once, so no local user can borrow the route.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "datasource/datasource.h"

namespace kuv::datasource {

// Opens one new connection to the database server by the chosen way.
using Dialer = std::function<Dialed(const base::Context&)>;

class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual std::string Host() const = 0;
  virtual int Port() const = 0;
  // Stops listening, ends the pipes and runs the after-operation once.
  virtual base::Result<void> Close() = 0;
};

// With `probe`, one connection is opened (within 20 s) and closed first, so
// a wrong route fails here; `after` runs when the forwarder closes (and when
// listening fails).
base::Result<std::shared_ptr<Forwarder>> Forward(Dialer dial, bool probe,
                                                 std::function<base::Result<void>()> after = nullptr);

base::Result<std::shared_ptr<Forwarder>> OpenReach(const Reach& reach, const std::string& host, int port);

base::Result<std::shared_ptr<Forwarder>> OpenTunnel(const std::string& host, int port,
                                                    const std::optional<Reach>& reach, const SSHConfig& ssh);

// True when the TCP connection whose far end is 127.0.0.1:`peer_port`,
// towards our listener on `local_port`, was made by this process.
bool PeerIsThisProcess(int peer_port, int local_port);

}  // namespace kuv::datasource
