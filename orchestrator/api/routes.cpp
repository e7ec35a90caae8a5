// The route tree. Groups that later parts of the server add hang where
// their comments say; until then their paths answer the API's not-found.
#include "api/api.h"
#include "api/chat.h"
#include "api/configapi.h"
#include "api/conventions.h"
#include "base/context.h"

namespace kuv::api {

// A database that takes the ping and never answers (frozen, or cut off
// without a reset) is as unreachable as one that refuses it: the probe
// says so within a few seconds instead of hanging with it.
constexpr auto kHealthPingLimit = std::chrono::seconds(3);

Handler handleHealth(app::App& a) {
  return [&a](Request& req, Response& res) {
    auto [ping_ctx, cancel] = base::WithTimeout(req.Ctx, kHealthPingLimit);
    bool up = a.Store.Ping(ping_ctx).has_value();
    cancel();
    res.Header.set(http::field::content_type, "application/json");
    res.Write(up ? http::status::ok : http::status::service_unavailable,
              up ? "{\"db\":\"ok\",\"status\":\"ok\"}\n" : "{\"db\":\"unreachable\",\"status\":\"ok\"}\n");
  };
}

void mountPosture(Router& r, const app::App& a) {
  base::Json posture = base::Json::object();
  posture["single_user"] = a.Config.Personal;
  posture["local_sign_in"] = a.Config.Personal;
  posture["single_machine"] = a.Config.Personal;
  posture["dev"] = a.Config.Dev;
  // Fixed bytes: answered on the I/O thread.
  r.GetInline("/meta", [posture](Request&, Response& res) { writeJSON(res, http::status::ok, posture); });
}

std::unique_ptr<Router> newRouter(app::App& a) {
  auto root = std::make_unique<Router>();
  root->Use(RequestID());
  root->Use(requestLogger(a.Log));
  root->Use(Recoverer(a.Log));
  if (auto cors = CORS(a.Config.AllowedOrigins)) root->Use(std::move(cors));

  root->Get("/healthz", handleHealth(a));
  mountOAuth(*root, a);
  // Then: the MCP and tool connection callbacks, the MCP surface, machine joining,
  // the app door and the app sample pages.

  Router v1 = root->Route("/v1");
  v1.NotFound(
      [](Request&, Response& res) { writeError(res, http::status::not_found, "not_found", "no such endpoint"); });
  mountPosture(v1, a);
  mountMachineJoin(v1, a);
  Router guarded = v1.With(requireAuth(a));
  mountAuth(v1, guarded, a);
  mountHub(v1, a);
  // Then: the desktop link.
  mountIdentity(guarded, a);
  mountWorkspaces(guarded, a);
  mountAI(guarded, a);
  mountNodes(guarded, a);
  mountChat(guarded, a);
  mountUploads(guarded, a);
  mountConfig(guarded, a);
  mountDashboard(guarded, a);
  mountSetup(guarded, a);
  mountBrains(guarded, a);
  mountSkills(guarded, a);
  // Then: transfers.
  // Then: apps, the apps console, MCP servers and settings.
  mountOAuthClients(guarded, a);

  if (!a.Config.ChatDir.empty()) mountChatPage(*root, a.Config.ChatDir);
  if (!a.Config.InferenceDistDir.empty()) mountInferenceDist(*root, a.Config.InferenceDistDir);
  if (!a.Config.ConsoleDir.empty()) mountConsole(*root, a.Config.ConsoleDir);
  return root;
}

}  // namespace kuv::api
