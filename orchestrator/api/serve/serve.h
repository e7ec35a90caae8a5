// The HTTP API of a serving process: `Serve` starts the loops the API
// stands on, builds the route tree, listens (waiting for a previous server
// to let the address go), serves until the root context ends and then
// stops in order: no new work, HTTP closed within 10 s, running work given
// the grace to finish.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "api/http.h"
#include "api/router.h"
#include "api/server.h"
#include "app/app.h"
#include "base/context.h"
#include "base/error.h"

namespace kuv::api::serve {

// How long `listen` waits for a busy address, and how often it tries.
inline constexpr auto kListenWait = std::chrono::seconds(90);
inline constexpr auto kListenRetry = std::chrono::milliseconds(250);
// How long a stop waits for open requests.
inline constexpr auto kHTTPStopWait = std::chrono::seconds(10);

base::Result<> Serve(const base::Context& root, app::App& a);

// The whole route tree of the server.
std::unique_ptr<Router> NewRouter(app::App& a);

base::Result<Listener> Listen(const base::Context& ctx, app::App& a, std::string_view addr,
                              std::chrono::nanoseconds wait = kListenWait);

// The stop sequence, once the root context has ended.
base::Result<> Shutdown(app::App& a, HTTPServer& server);

Handler HandleHealth(app::App& a);
void MountPosture(Router& r, const app::App& a);

}  // namespace kuv::api::serve
