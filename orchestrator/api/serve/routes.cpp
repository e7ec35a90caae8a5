// The route tree: every group of routes, registered with the prefix it
// hangs under and the guard in front of it. A path no group answers gets
// the API's not-found.
#include <functional>
#include <string_view>
#include <vector>

#include "api/authserver/authserver.h"
#include "api/chatroutes/chat.h"
#include "api/configapi/configapi.h"
#include "api/conventions.h"
#include "api/dashboard/dashboard.h"
#include "api/guard/guard.h"
#include "api/hub/hub.h"
#include "api/identity/identity.h"
#include "api/knowledge/knowledge.h"
#include "api/mcpservers/mcpservers.h"
#include "api/middleware.h"
#include "api/nodes/nodes.h"
#include "api/pages/pages.h"
#include "api/serve/serve.h"
#include "base/context.h"

namespace kuv::api::serve {

// A database that takes the ping and never answers (frozen, or cut off
// without a reset) is as unreachable as one that refuses it: the probe
// says so within a few seconds instead of hanging with it.
constexpr auto kHealthPingLimit = std::chrono::seconds(3);

Handler HandleHealth(app::App& a) {
  return [&a](Request& req, Response& res) {
    auto [ping_ctx, cancel] = base::WithTimeout(req.Ctx, kHealthPingLimit);
    bool up = a.Store.Ping(ping_ctx).has_value();
    cancel();
    res.Header.set(http::field::content_type, "application/json");
    res.Write(up ? http::status::ok : http::status::service_unavailable,
              up ? "{\"db\":\"ok\",\"status\":\"ok\"}\n" : "{\"db\":\"unreachable\",\"status\":\"ok\"}\n");
  };
}

void MountPosture(Router& r, const app::App& a) {
  base::Json posture = base::Json::object();
  posture["single_user"] = a.Config.Personal;
  posture["local_sign_in"] = a.Config.Personal;
  posture["single_machine"] = a.Config.Personal;
  posture["dev"] = a.Config.Dev;
  // Fixed bytes: answered on the I/O thread.
  r.GetInline("/meta", [posture](Request&, Response& res) { WriteJSON(res, http::status::ok, posture); });
}

namespace {

// The guard in front of a group's routes.
enum class Guard {
  kNone,      // open, or checked by the group itself
  kSignedIn,  // RequireAuth: a valid access token of a live session
};

// Where a group's routes hang: the root or /v1.
enum class Prefix { kRoot, kV1 };

struct RouteGroup {
  std::string_view Name;
  Prefix At;
  Guard Behind;
  std::function<void(Router&, app::App&)> Mount;
};

// Every group, in the order they are mounted.
const std::vector<RouteGroup>& Groups() {
  using P = Prefix;
  using G = Guard;
  static const std::vector<RouteGroup> groups = {
      {"oauth", P::kRoot, G::kNone, authserver::MountOAuth},
      {"posture", P::kV1, G::kNone, [](Router& r, app::App& a) { MountPosture(r, a); }},
      {"machine join", P::kV1, G::kNone, [](Router& r, app::App& a) { nodes::MountMachineJoin(r, *a.Fleet); }},
      {"sign-in", P::kV1, G::kNone,
       [](Router& v1, app::App& a) { identity::MountAuth(v1, v1.With(guard::RequireAuth(*a.Rights)), a); }},
      {"hub", P::kV1, G::kNone, [](Router& r, app::App& a) { hub::MountHub(r, a.WS, a.Sockets); }},
      {"identity", P::kV1, G::kSignedIn, identity::MountIdentity},
      {"workspaces", P::kV1, G::kSignedIn, identity::MountWorkspaces},
      {"vendors and models", P::kV1, G::kSignedIn, configapi::MountAI},
      {"machines", P::kV1, G::kSignedIn, [](Router& r, app::App& a) { nodes::MountNodes(r, *a.Fleet, *a.Rights); }},
      {"chat", P::kV1, G::kSignedIn, chatroutes::MountChat},
      {"uploads", P::kV1, G::kSignedIn, chatroutes::MountUploads},
      {"configuration", P::kV1, G::kSignedIn, configapi::MountConfig},
      {"dashboard", P::kV1, G::kSignedIn, [](Router& r, app::App& a) { dashboard::MountDashboard(r, *a.Usage); }},
      {"setup", P::kV1, G::kSignedIn, identity::MountSetup},
      {"brains", P::kV1, G::kSignedIn,
       [](Router& r, app::App& a) { knowledge::MountBrains(r, *a.Library, *a.Rights); }},
      {"skills", P::kV1, G::kSignedIn,
       [](Router& r, app::App& a) { knowledge::MountSkills(r, *a.Library, *a.Rights); }},
      {"oauth clients", P::kV1, G::kSignedIn, authserver::MountOAuthClients},
      {"mcp servers", P::kV1, G::kSignedIn,
       [](Router& r, app::App& a) { mcpservers::MountMCPServers(r, *a.MCP, *a.Rights); }},
      {"mcp sign-in", P::kRoot, G::kNone, [](Router& r, app::App& a) { mcpservers::MountMCPCallback(r, *a.MCP); }},
      {"chat page", P::kRoot, G::kNone,
       [](Router& r, app::App& a) {
         if (!a.Config.ChatDir.empty()) pages::MountChatPage(r, a.Config.ChatDir);
       }},
      {"inference downloads", P::kRoot, G::kNone,
       [](Router& r, app::App& a) {
         if (!a.Config.InferenceDistDir.empty()) pages::MountInferenceDist(r, a.Config.InferenceDistDir);
       }},
      {"console", P::kRoot, G::kNone,
       [](Router& r, app::App& a) {
         if (!a.Config.ConsoleDir.empty()) pages::MountConsole(r, a.Config.ConsoleDir);
       }},
  };
  return groups;
}

}  // namespace

std::unique_ptr<Router> NewRouter(app::App& a) {
  auto root = std::make_unique<Router>();
  root->Use(RequestID());
  root->Use(RequestLogger(a.Log));
  root->Use(Recoverer(a.Log));
  if (auto cors = CORS(a.Config.AllowedOrigins)) root->Use(std::move(cors));
  root->Get("/healthz", HandleHealth(a));

  Router v1 = root->Route("/v1");
  v1.NotFound(
      [](Request&, Response& res) { WriteError(res, http::status::not_found, "not_found", "no such endpoint"); });
  const Router guarded = v1.With(guard::RequireAuth(*a.Rights));
  for (const auto& group : Groups()) {
    Router at = group.At == Prefix::kRoot ? *root : group.Behind == Guard::kSignedIn ? guarded : v1;
    group.Mount(at, a);
  }
  return root;
}

}  // namespace kuv::api::serve
