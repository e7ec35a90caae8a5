// The HTTP API of a serving process: `Serve` starts the loops the API
// stands on, builds the route tree, listens (waiting for a previous server
// to let the address go), serves until the root context ends and then
// stops in order: no new work, HTTP closed within 10 s, running work given
// the grace to finish.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/router.h"
#include "api/server.h"
#include "app/app.h"
#include "base/context.h"
#include "base/error.h"

namespace kuv::api {

// How long `listen` waits for a busy address, and how often it tries.
inline constexpr auto kListenWait = std::chrono::seconds(90);
inline constexpr auto kListenRetry = std::chrono::milliseconds(250);
// How long a stop waits for open requests.
inline constexpr auto kHTTPStopWait = std::chrono::seconds(10);

base::Result<> Serve(const base::Context& root, app::App& a);

// The whole route tree of the server.
std::unique_ptr<Router> newRouter(app::App& a);

base::Result<Listener> listen(const base::Context& ctx, app::App& a, std::string_view addr,
                              std::chrono::nanoseconds wait = kListenWait);

// The stop sequence, once the root context has ended.
base::Result<> shutdown(app::App& a, HTTPServer& server);

// Guards of protected routes.
Middleware requireAuth(app::App& a);
Middleware requirePermission(app::App& a, std::string key);
// The caller's claims, when the request passed requireAuth.
const std::optional<auth::Claims>& claimsFrom(const Request& req);
// Whom a request behind requireAuth acts for, with the grants' version its
// session check read.
app::Access accessFrom(const Request& req);
// Whether the caller holds the key in each of the workspaces (true for none):
// a change whose effect reaches past the token's workspace needs the right
// wherever it lands.
base::Result<bool> holdsEverywhere(app::App& a, const Request& req, const std::vector<int64_t>& workspaces,
                                   std::string_view key);
// The token of "Authorization: Bearer <token>", or empty.
std::string bearerToken(const Request& req);

// The layers every request passes.
Middleware RequestID();
Middleware requestLogger(const logging::Logger& log);
Middleware Recoverer(const logging::Logger& log);
// Absent (null) when no origin is allowed.
Middleware CORS(const std::vector<std::string>& origins);
// The path as the request log writes it: an app door's pass left out.
std::string loggedPath(std::string_view path);

Handler handleHealth(app::App& a);
void mountPosture(Router& r, const app::App& a);

// Route groups of the sign-in, setup and page parts.
void mountAuth(Router& v1, const Router& guarded, app::App& a);
void mountSetup(const Router& guarded, app::App& a);
// The hub's WebSocket, which signs itself in with its first message.
void mountHub(Router& v1, app::App& a);
void mountChatPage(Router& root, const std::string& source);
void mountConsole(Router& root, const std::string& source);
void mountInferenceDist(Router& root, const std::string& folder);
// POST /v1/nodes/join, without sign-in.
void mountMachineJoin(Router& v1, app::App& a);

// The usage dashboard, GET /v1/dashboard.
void mountDashboard(const Router& guarded, app::App& a);
// Chat uploads, their downloads and recordings turned into words.
void mountUploads(const Router& guarded, app::App& a);
// The name an uploaded file is shown and stored under: the last part of
// the client's path, trimmed, "file" when nothing is left, at most 200 bytes.
std::string displayName(std::string_view file_name);

// People, groups, roles and permissions; workspaces; OAuth clients: each
// route behind its own permission key.
// Mounts one method of a handler value, shared by its routes, behind
// requirePermission with `key`.
template <typename H>
void permitted(const Router& guarded, app::App& a, const std::shared_ptr<H>& h, std::string_view method,
               std::string_view pattern, std::string key, void (H::*fn)(Request&, Response&)) {
  guarded.With(requirePermission(a, std::move(key))).Handle(method, pattern, [h, fn](Request& req, Response& res) {
    ((*h).*fn)(req, res);
  });
}

// A person as the API answers them, with the given workspace ids.
base::Json userBody(const model::User& u, const std::vector<int64_t>& workspaces);
void mountIdentity(const Router& guarded, app::App& a);
void mountWorkspaces(const Router& guarded, app::App& a);
void mountOAuthClients(const Router& guarded, app::App& a);
// The authorization server's discovery documents, pages and endpoints, on
// the root router outside /v1.
void mountOAuth(Router& root, app::App& a);

}  // namespace kuv::api
