// The HTTP API of a serving process: `Serve` starts the loops the API
// stands on, builds the route tree, listens (on an address taken earlier,
// or waiting for a previous server of this installation to let it go),
// serves until the root context ends and then
// stops in order: no new work, HTTP closed within 10 s, running work given
// the grace to finish.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "api/http.h"
#include "api/portholder.h"
#include "api/router.h"
#include "api/server.h"
#include "app/app.h"
#include "app/health.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "logging/logging.h"

namespace kuv::api::serve {

// How long `listen` waits for a busy address, and how often it tries.
inline constexpr auto kListenWait = std::chrono::seconds(90);
inline constexpr auto kListenRetry = std::chrono::milliseconds(250);
// How long a stop waits for open requests.
inline constexpr auto kHTTPStopWait = std::chrono::seconds(10);

// `bound`: the address, bound by the start-up before it opened anything
// (Bind); none, and Serve binds HTTPAddr itself.
base::Result<> Serve(const base::Context& root, app::App& a, std::optional<Listener> bound = std::nullopt);

// The whole route tree of the server.
std::unique_ptr<Router> NewRouter(app::App& a);

// Whether the holder of a busy address is a previous server of this same
// installation (this program, run in this working folder), which is
// letting the address go.
bool PreviousServerHere(const std::optional<PortHolder>& holder);

// Binds `addr`. A busy address is waited for (trying every kListenRetry,
// up to `wait`) only while `previous` says its holder is a previous server
// of this installation; any other holder fails at once, named when it can
// be.
base::Result<Listener> Bind(const base::Context& ctx, const logging::Logger& log, std::string_view addr,
                            const std::function<bool(const std::optional<PortHolder>&)>& previous,
                            std::chrono::nanoseconds wait = kListenWait);

// The stop sequence, once the root context has ended.
base::Result<> Shutdown(app::App& a, HTTPServer& server);

// The health probe's answer: whether the database answers, within a few
// seconds.
Handler HandleHealth(const app::Health& health);
// GET /v1/meta: what kind of installation this is.
void MountPosture(Router& r, const config::Config& cfg);

}  // namespace kuv::api::serve
