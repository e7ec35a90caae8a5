// The route tree: every group of routes, registered with the prefix it
// hangs under and the guard in front of it. A path no group answers gets
// the API's not-found.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "api/apps/apps.h"
#include "api/authserver/authserver.h"
#include "api/chatroutes/chat.h"
#include "api/configapi/configapi.h"
#include "api/configapi/confighandlers.h"
#include "api/conventions.h"
#include "api/dashboard/dashboard.h"
#include "api/guard/guard.h"
#include "api/hub/hub.h"
#include "api/identity/identity.h"
#include "api/knowledge/knowledge.h"
#include "api/mcpserver/mcpserver.h"
#include "api/mcpservers/mcpservers.h"
#include "api/middleware.h"
#include "api/nodes/nodes.h"
#include "api/pages/pages.h"
#include "api/serve/serve.h"
#include "api/transfer/transfer.h"
#include "app/agents.h"
#include "app/chatfiles.h"
#include "app/chathistory.h"
#include "app/chatlist.h"
#include "app/conversations.h"
#include "app/groups.h"
#include "app/health.h"
#include "app/mcpsurface.h"
#include "app/oauthclients.h"
#include "app/people.h"
#include "app/root/root.h"
#include "app/runbooks.h"
#include "app/setupstate.h"
#include "app/transfer/transfer.h"
#include "app/turnhooks.h"
#include "app/workflows.h"
#include "app/workspaces.h"
#include "app/workspacetools.h"
#include "base/context.h"
#include "config/config.h"
#include "link/link.h"
#include "store/store.h"

namespace kuv::api::serve {

// A database that takes the ping and never answers (frozen, or cut off
// without a reset) is as unreachable as one that refuses it: the probe
// says so within a few seconds instead of hanging with it.
constexpr auto kHealthPingLimit = std::chrono::seconds(3);

// Builds the handler that NewRouter puts at /healthz on the root, so a probe needs no sign-in. The
// handler outlives this call, which is why it captures its own copy of health and not a reference
// to the parameter.
Handler HandleHealth(const app::Health& health) {
  return [health](Request& req, Response& res) {
    // The limit is set on a context derived from the request's own, so the ping is bounded by the
    // three seconds as well as by the request it serves.
    auto [ping_ctx, cancel] = base::WithTimeout(req.Ctx, kHealthPingLimit);
    bool up = health.DatabaseUp(ping_ctx);
    // The answer is already in up, so the ping's context can be given up before the response is
    // written.
    cancel();
    res.Header.set(http::field::content_type, "application/json");
    // The verdict is in the HTTP status and in "db". "status" reads "ok" in both bodies, since it
    // only says that this process answers: with the database gone, a probe gets 503 together with
    // "status":"ok".
    res.Write(up ? http::status::ok : http::status::service_unavailable,
              up ? "{\"db\":\"ok\",\"status\":\"ok\"}\n" : "{\"db\":\"unreachable\",\"status\":\"ok\"}\n");
  };
}

// Answers /v1/meta, open to callers who have not signed in. The object is built once, at mount
// time, and the handler keeps a copy, so a later change to cfg does not show. Three of the keys
// follow the one flag Personal: with Personal true and Dev false, a page reads true, true, true
// and "dev" false.
void MountPosture(Router& r, const config::Config& cfg) {
  base::Json posture = base::Json::object();
  posture["single_user"] = cfg.Personal;
  posture["local_sign_in"] = cfg.Personal;
  posture["single_machine"] = cfg.Personal;
  posture["dev"] = cfg.Dev;
  // Fixed bytes: answered on the I/O thread.
  r.GetInline("/meta", [posture](Request&, Response& res) { WriteJSON(res, http::status::ok, posture); });
}

namespace {

// The desktop program's link: its control socket and the stream sockets it
// opens on request. Both sign in with a link token in their first message,
// so neither sits behind the signed-in guard.
void MountLink(Router& v1, std::shared_ptr<link::Registry> links) {
  v1.Get("/link", [links](Request& req, Response& res) {
    // Browsers let a page open a WebSocket to another site, so the origin is compared here and not
    // left to CORS. It has to happen before TakeOver, while the request can still be refused with
    // an ordinary HTTP status.
    if (!links->OriginAllowed(req.Header("Origin"), req.Header("Host"))) {
      return res.Write(http::status::forbidden, "");
    }
    // From here on the connection belongs to the registry and no normal response is written. The
    // lambda captures the registry and the upgrade request by value, not req, so it does not lean
    // on the handler's reference parameters.
    res.TakeOver(TakeoverKind::kWebSocket,
                 [links, upgrade = req.Raw](boost::beast::tcp_stream& stream) -> boost::asio::awaitable<void> {
                   return links->ServeControl(upgrade, stream);
                 });
  });
  v1.Get("/link/stream", [links](Request& req, Response& res) {
    std::string ticket = req.QueryValue("ticket");
    // Only an empty ticket is turned away here, with a text that says what is lacking. Any other
    // value is passed on as it came, and ServeStream has to judge it.
    if (ticket.empty()) {
      res.Header.set(http::field::content_type, "text/plain; charset=utf-8");
      return res.Write(http::status::bad_request, "a ticket is required");
    }
    if (!links->OriginAllowed(req.Header("Origin"), req.Header("Host"))) {
      return res.Write(http::status::forbidden, "");
    }
    res.TakeOver(TakeoverKind::kWebSocket,
                 [links, ticket = std::move(ticket), upgrade = req.Raw](boost::beast::tcp_stream& stream)
                     -> boost::asio::awaitable<void> { return links->ServeStream(ticket, upgrade, stream); });
  });
}

// The guard in front of a group's routes.
enum class Guard {
  kNone,      // open, or checked by the group itself
  kSignedIn,  // RequireAuth: a valid access token of a live session
};

// Where a group's routes hang: the root or /v1.
enum class Prefix { kRoot, kV1 };

// What the handler groups stand on: the services the composition root
// built, the App's and those of the handler groups.
struct Wiring {
  // Both members are references and own nothing. The Wiring itself is a local of NewRouter, so a
  // handler registered by a Mount function may capture the services it names, but not the Wiring,
  // which is gone once the router is returned.
  app::App& a;
  app::root::RouteServices& s;
};

// One row of the table. At and Behind choose the router that Mount receives, so Mount registers
// its paths relative to that prefix and adds no guard of its own for a kSignedIn row.
struct RouteGroup {
  std::string_view Name;
  Prefix At;
  Guard Behind;
  std::function<void(Router&, Wiring&)> Mount;
};

// Every group, in the order they are mounted.
const std::vector<RouteGroup>& Groups() {
  using P = Prefix;
  using G = Guard;
  using W = Wiring;
  // Built on the first call and kept for the life of the process. The lambdas capture nothing and
  // take every service from the Wiring, so the same table serves each App a router is made for.
  // Services written with * must exist before mounting; Apps is handed over with get() because an
  // App can be without it, as Serve's own test shows.
  static const std::vector<RouteGroup> groups = {
      {"oauth", P::kRoot, G::kNone, [](Router& r, W& w) { authserver::MountOAuth(r, w.s.Clients(), *w.a.Accounts); }},
      {"app door", P::kRoot, G::kNone, [](Router& r, W& w) { apps::MountAppDoor(r, w.a.Apps.get(), w.a.Log); }},
      {"app sample", P::kRoot, G::kNone, [](Router& r, W& w) { apps::MountAppSample(r, w.a.Apps.get()); }},
      {"posture", P::kV1, G::kNone, [](Router& r, W& w) { MountPosture(r, w.a.Config); }},
      {"machine join", P::kV1, G::kNone, [](Router& r, W& w) { nodes::MountMachineJoin(r, *w.a.Fleet); }},
      {"sign-in", P::kV1, G::kNone,
       [](Router& v1, W& w) {
         // The row says kNone because the group is mixed: it is given the open router and a
         // guarded one made from it, and places each of its routes on one of the two.
         identity::MountAuth(v1, v1.With(guard::RequireAuth(*w.a.Rights)),
                             {*w.a.Accounts, w.s.People(), w.a.Config, w.a.RunsApps()});
       }},
      {"mcp endpoint", P::kRoot, G::kNone,
       [](Router& r, W& w) {
         mcpserver::MountMCPSurface(r, w.s.Surface(), {w.a.Config.BaseURL, w.a.Config.AllowedOrigins, {}});
       }},
      {"hub", P::kV1, G::kNone, [](Router& r, W& w) { hub::MountHub(r, w.a.WS, w.a.Sockets); }},
      {"desktop link", P::kV1, G::kNone, [](Router& r, W& w) { MountLink(r, w.a.Links); }},
      {"identity", P::kV1, G::kSignedIn,
       [](Router& r, W& w) { identity::MountIdentity(r, w.s.People(), w.s.Groups(), *w.a.Rights); }},
      {"workspaces", P::kV1, G::kSignedIn,
       [](Router& r, W& w) { identity::MountWorkspaces(r, w.s.Workspaces(), *w.a.Rights); }},
      {"vendors and models", P::kV1, G::kSignedIn,
       [](Router& r, W& w) {
         configapi::MountAI(r, {*w.a.Rights, *w.a.AI, w.a.Log});
       }},
      {"machines", P::kV1, G::kSignedIn, [](Router& r, W& w) { nodes::MountNodes(r, *w.a.Fleet, *w.a.Rights); }},
      {"chat", P::kV1, G::kSignedIn,
       [](Router& r, W& w) {
         chatroutes::MountChat(r, {w.s.Conversations(), w.s.ChatList(), w.s.ChatHistory()}, *w.a.Rights,
                               &w.s.Runbooks());
       }},
      {"uploads", P::kV1, G::kSignedIn,
       [](Router& r, W& w) { chatroutes::MountUploads(r, w.s.Conversations(), w.s.ChatFiles()); }},
      {"chat runbooks", P::kV1, G::kSignedIn,
       [](Router& r, W& w) { chatroutes::MountRunbookChat(r, w.s.Conversations(), w.s.Runbooks(), *w.a.Rights); }},
      {"configuration", P::kV1, G::kSignedIn,
       [](Router& r, W& w) {
         app::App& a = w.a;
         // Two separate bundles that share several services, so a service replaced in one usually
         // has to be replaced in the other. Designated initializers must follow the order in which
         // the struct declares its fields. CompactOfferDefault() is called once, here at mount
         // time.
         configapi::MountConfig(r,
                                {.Agents = w.s.Agents(),
                                 .Workflows = w.s.Workflows(),
                                 .Tools = w.s.Tools(),
                                 .MCP = *a.MCP,
                                 .Registry = *a.Tools,
                                 .Rights = *a.Rights,
                                 .AI = *a.AI,
                                 .Library = *a.Library,
                                 .CompactOfferDefault = a.Activity->CompactOfferDefault(),
                                 .Log = a.Log,
                                 .Runbooks = &w.s.Runbooks()},
                                {.Tools = w.s.Tools(),
                                 .Library = *a.Library,
                                 .MCP = *a.MCP,
                                 .Registry = *a.Tools,
                                 .Templates = *a.Templates,
                                 .Custom = *a.Custom,
                                 .Rights = *a.Rights,
                                 .BaseURL = a.Config.BaseURL,
                                 .Log = a.Log});
       }},
      {"apps", P::kV1, G::kSignedIn, [](Router& r, W& w) { apps::MountApps(r, w.a.Apps.get(), *w.a.Rights, w.a.Log); }},
      {"apps console", P::kV1, G::kSignedIn,
       [](Router& r, W& w) { apps::MountAppsConsole(r, w.a.Apps.get(), *w.a.Rights, w.a.Log); }},
      {"dashboard", P::kV1, G::kSignedIn, [](Router& r, W& w) { dashboard::MountDashboard(r, *w.a.Usage); }},
      {"setup", P::kV1, G::kSignedIn,
       [](Router& r, W& w) { identity::MountSetup(r, w.s.Setup(), w.a.Link ? &w.a.Tokens : nullptr); }},
      {"brains", P::kV1, G::kSignedIn, [](Router& r, W& w) { knowledge::MountBrains(r, *w.a.Library, *w.a.Rights); }},
      {"skills", P::kV1, G::kSignedIn, [](Router& r, W& w) { knowledge::MountSkills(r, *w.a.Library, *w.a.Rights); }},
      {"oauth clients", P::kV1, G::kSignedIn,
       [](Router& r, W& w) { authserver::MountOAuthClients(r, w.s.Clients(), *w.a.Rights); }},
      {"mcp servers", P::kV1, G::kSignedIn,
       [](Router& r, W& w) { mcpservers::MountMCPServers(r, *w.a.MCP, *w.a.Rights); }},
      {"mcp endpoint settings", P::kV1, G::kSignedIn,
       [](Router& r, W& w) { mcpserver::MountMCPSettings(r, *w.a.MCP, *w.a.Library, *w.a.Rights); }},
      {"transfers", P::kV1, G::kSignedIn,
       [](Router& r, W& w) {
         transfer::MountTransfer(r, {w.s.Transfers(), *w.a.Rights, w.a.Log});
       }},
      {"mcp sign-in", P::kRoot, G::kNone, [](Router& r, W& w) { mcpservers::MountMCPCallback(r, *w.a.MCP); }},
      {"tool sign-in", P::kRoot, G::kNone,
       [](Router& r, W& w) { configapi::MountToolCallback(r, w.a.Custom->SignIns(), w.a.Log); }},
      {"chat page", P::kRoot, G::kNone,
       [](Router& r, W& w) {
         // An empty directory setting leaves the pages unmounted, though the row stays in the
         // table. The setting is read while mounting, so a change needs a new router. The two
         // groups below work the same way.
         if (!w.a.Config.ChatDir.empty()) pages::MountChatPage(r, w.a.Config.ChatDir);
       }},
      {"inference downloads", P::kRoot, G::kNone,
       [](Router& r, W& w) {
         if (!w.a.Config.InferenceDistDir.empty()) pages::MountInferenceDist(r, w.a.Config.InferenceDistDir);
       }},
      {"console", P::kRoot, G::kNone,
       [](Router& r, W& w) {
         if (!w.a.Config.ConsoleDir.empty()) pages::MountConsole(r, w.a.Config.ConsoleDir);
       }},
  };
  return groups;
}

}  // namespace

// Puts the tree together: middleware on the root, the health probe, then the /v1 branch and the
// groups. The handlers refer to services held by the App, and a.Routes is dereferenced here, so
// the App must be fully composed before the call and must outlive the router.
std::unique_ptr<Router> NewRouter(app::App& a) {
  auto root = std::make_unique<Router>();
  // These three are installed on the root before any branch is made from it. Serve puts the same
  // three, in the same order, before the port that apps call, so a change here probably belongs
  // there too.
  root->Use(RequestID());
  root->Use(RequestLogger(a.Log));
  root->Use(Recoverer(a.Log));
  // CORS can return an empty value for the configured origins, and then nothing is installed.
  if (auto cors = CORS(a.Config.AllowedOrigins)) root->Use(std::move(cors));
  // The App holds them, as it does every service the routes stand on.
  app::root::RouteServices& services = *a.Routes;
  root->Get("/healthz", HandleHealth(services.Health()));

  // v1, guarded and the router of each loop pass are local values, yet what is mounted through
  // them stays reachable from root after they are gone.
  Router v1 = root->Route("/v1");
  // Set on the /v1 branch alone: an unknown path there gets the API's JSON error, while the root's
  // other paths are not covered by it.
  v1.NotFound(
      [](Request&, Response& res) { WriteError(res, http::status::not_found, "not_found", "no such endpoint"); });
  // With gives a router of its own and leaves v1 open, so open and guarded groups can be mounted
  // in any mix. The one guard is shared by every kSignedIn group under /v1.
  const Router guarded = v1.With(guard::RequireAuth(*a.Rights));
  Wiring wiring{a, services};
  for (const auto& group : Groups()) {
    // The prefix decides first and Behind counts only under /v1: "hub" gets v1, "identity" gets
    // guarded, "console" gets the root. A root group is therefore mounted without a guard whatever
    // its row says, and has to bring its own check if it needs one.
    Router at = group.At == Prefix::kRoot ? *root : group.Behind == Guard::kSignedIn ? guarded : v1;
    // The router passed in lives for this pass only, so a Mount function must register its routes
    // at once and not keep the reference.
    group.Mount(at, wiring);
  }
  return root;
}

}  // namespace kuv::api::serve
