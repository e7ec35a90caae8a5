// The personal edition's local inference node: a node program placed beside
// the server, run as a supervised child on a loopback port, which joins this
// server with a join token minted for the owner and keeps its models in the
// state folder. A node that cannot be launched never stops the server:
// local models are then simply not available.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/portclaim.h"
#include "config/config.h"
#include "logging/logging.h"

namespace kuv::app {
class InferenceMachines;
}  // namespace kuv::app
namespace kuv::store {
class UserStore;
}  // namespace kuv::store

namespace kuv::cmd::kuv {

#if defined(__APPLE__)
inline constexpr std::string_view kThisOS = "darwin";
#elif defined(_WIN32)
inline constexpr std::string_view kThisOS = "windows";
#else
inline constexpr std::string_view kThisOS = "linux";
#endif

inline constexpr std::string_view kGraphicsNode = "kuv-inference";
inline constexpr std::string_view kProcessorNode = "kuv-inference-cpu";

struct NodeChoice {
  std::string Path;
  bool Accelerated = false;
  std::string Reason;  // logged as the message
};

// Picks the node program in `folder` for the operating system `os`
// ("darwin", "windows", ...). Elsewhere than macOS, when both builds are
// there, the graphics build must pass its own "check" within 20 seconds.
base::Result<NodeChoice> ChooseNode(const base::Context& ctx, const std::string& folder, std::string_view os,
                                    const logging::Logger& log);

// Where the inference node listens, and the claim on that port: kept
// while the node runs, since it binds the port only once it has started.
struct NodeAt {
  std::string Address;  // "127.0.0.1:<port>"
  base::PortClaim Held;
};

// The port remembered in "inference.port" while it is free, else a fresh
// one from below the system's ephemeral range, which is then remembered.
base::Result<NodeAt> NodeAddress(const std::string& state_dir);

// The last `n` lines of `text`, joined with " | ".
std::string LastLines(std::string_view text, size_t n);

// The environment every node program starts with: the server's own, less
// the variables that carry the server's secrets.
std::vector<std::string> NodeBaseEnvironment();

// `base` with `extra` appended, an entry of `extra` replacing any earlier
// one of the same name.
std::vector<std::string> MergeEnvironment(std::vector<std::string> base, const std::vector<std::string>& extra);

// Starts the node under a supervisor of its own and returns its stop
// function; the node joins with a token minted for the owner (found in
// `users`) by `machines`, which must outlive the stop function's call.
base::Result<std::function<void()>> LaunchLocalNode(const base::Context& root, store::UserStore& users,
                                                    app::InferenceMachines& machines, const config::Config& cfg,
                                                    const logging::Logger& log);

// LaunchLocalNode, with a failure logged as a warning and a stop function
// that does nothing. Never fails.
std::function<void()> StartLocalNode(const base::Context& root, store::UserStore& users,
                                     app::InferenceMachines& machines, const config::Config& cfg,
                                     const logging::Logger& log);

}  // namespace kuv::cmd::kuv
