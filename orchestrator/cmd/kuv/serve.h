// The long-running modes: server, worker and personal.
#pragma once

#include <optional>
#include <string>

#include "api/server.h"

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "logging/logging.h"
#include "store/sqlstore/sqlstore.h"

namespace kuv::cmd::kuv {

// Runs until the mode chosen by `sub` ends: "server" runs the API, "worker" the pool, anything
// else both. Worker mode does not use `bound`.
base::Result<> Serve(const base::Context& root, const config::Config& cfg, store::sqlstore::SQLStore& st,
                     const std::string& sub, const logging::Logger& log, std::optional<api::Listener> bound);

}  // namespace kuv::cmd::kuv
