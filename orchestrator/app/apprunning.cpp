// Bringing an app's processes up: what one launch is given, and its state
// sent to the owner's pages.
#include "app/apprunning.h"

#include <openssl/crypto.h>

#include "app/apps.h"
#include "app/appstructure.h"
#include "app/hub.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/portclaim.h"
#include "dbserver/dbserver.h"
#include "store/content.h"
#include "store/errors/errors.h"
#include "store/identity.h"
#include "store/store.h"
#include "workshop/build.h"
#include "workshop/identity.h"
#include "workshop/passes.h"
#include "workshop/project.h"
#include "workshop/recipe.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// Screens launched with a twelve-hour pass are reused while at least one hour of it is left: made
// at 08:00, they serve further launches until 19:00, and the next launch after that gets a new
// pass.
constexpr auto kDevPassLife = std::chrono::hours(12);
constexpr auto kScreensStillValid = std::chrono::hours(1);

}  // namespace

AppRunning::AppRunning(AppsRuntime& rt, const AppsDeps& deps)
    : rt_(rt),
      log_(deps.Log),
      rights_(deps.Rights),
      ws_(deps.WS),
      artifacts_(deps.Artifacts),
      users_(deps.Users),
      groups_(deps.Groups),
      workspaces_(deps.Workspaces) {}

std::optional<apprunner::ScreensLaunch> AppRunning::DevScreens(int64_t app_id) const {
  auto screens = rt_.Dev().Screens(app_id);
  if (!screens || screens->Expires < base::SystemClock().Now() + kScreensStillValid) return std::nullopt;
  return screens;
}

// An empty `from` means a development launch, otherwise it is the folder of the published build.
// The cheap refusals come first, so no port is claimed for an app that cannot start. `recipes`
// must outlive the launch, whose target keeps pointers into it.
Result<apprunner::Launch> AppRunning::LaunchIn(const Context& ctx, model::Artifact& app, const std::string& from,
                                               Recipes& recipes, const std::string& approved) {
  dbserver::Server* server = rt_.ServerFor(app.Database);
  if (server == nullptr) return Fail(Errorf("{} is not available here", app.Database));
  const std::string root = rt_.Root() + "/" + app.Handle;
  if (auto folded = workshop::LeavePublished(root); !folded) {
    return Fail(Errorf("make the app one app: {}", folded.error()));
  }
  auto read = workshop::LoadRecipes(root);
  if (!read) return Fail(read.error());
  recipes = std::move(*read);
  // Returned bare, not wrapped in a text, here and for unusable keys below; Up looks for this
  // error to mark the app as refused in its runner.
  if (recipes.first.Contract < 2) return Fail(ErrEarlierVersion);
  auto secrets = rt_.OpenSecrets(app);
  if (!secrets) return Fail(secrets.error());
  if (secrets->IdentityKey.size() != 64 || secrets->PassKey.empty()) return Fail(ErrEarlierVersion);
  // The engine has to be running before the next step, which is handed the server to judge the
  // pending record changes.
  if (auto up = server->Ensure(ctx); !up) {
    return Fail(Errorf("start the database apps keep their data in: {}", up.error()));
  }
  if (auto may = rt_.Structure().MayChangeStructure(ctx, app, *server, from, approved); !may) return Fail(may.error());

  apprunner::Launch launch;
  launch.App = app.ID;
  launch.From = from;
  launch.Target = workshop::Target{
      .Root = root,
      .Server = &recipes.first,
      .Screens = &recipes.second,
      .Database = app.Database,
      .Cache = workshop::CacheDir(root),
  };

  const bool development = from.empty();
  // Claimed until the process serving there ends: the app binds it only
  // once it is built, seconds from now.
  auto port = apprunner::ClaimPort(development ? static_cast<int>(app.Port) : 0);
  if (!port) return Fail(port.error());
  // The claim may give another port than the one asked for. Storing it makes the next development
  // launch ask for the same port again; a published launch asks for 0 and stores nothing.
  if (development && port->Port() != app.Port) {
    if (auto stored = artifacts_.SetPort(ctx, app.ID, port->Port()); !stored) return Fail(stored.error());
    app.Port = port->Port();
  }
  launch.Port = port->Port();
  // The claim travels with the launch, so it outlives this function and the port stays held until
  // the last copy of the pointer is gone.
  launch.PortHeld = std::make_shared<const base::PortClaim>(std::move(*port));

  if (development) {
    // Reusing the screens keeps their port and pass, so their base path does not change. No port
    // is claimed for them in that case, and ScreensPortHeld stays unset.
    if (auto screens = DevScreens(app.ID)) {
      launch.Screens = *screens;
    } else {
      auto screens_port = apprunner::ClaimPort(0);
      if (!screens_port) return Fail(screens_port.error());
      base::Time expires = base::SystemClock().Now() + kDevPassLife;
      // The pass is part of the path: an app with the handle notes gets /apps/notes/~, then the
      // pass, then a slash. The pass and the launch carry the same expiry, which DevScreens
      // compares later.
      launch.Screens = apprunner::ScreensLaunch{
          .Port = screens_port->Port(),
          .Base = fmt::format("/apps/{}/~{}/", app.Handle,
                              workshop::MintPass(secrets->PassKey, app.ID, app.UserID, true, expires)),
          .SocketPort = rt_.MainPort(),
          .Expires = expires,
      };
      launch.ScreensPortHeld = std::make_shared<const base::PortClaim>(std::move(*screens_port));
    }
  }

  // One name serves as both account arguments of the database address and for the folder: the
  // handle notes gives app_notes.
  const std::string account = "app_" + app.Handle;
  workshop::Keys keys{secrets->IdentityKey, secrets->PassKey};
  launch.Secrets = {{"APP_DATABASE_URL", server->DatabaseURL(account, account, secrets->DatabasePassword)}};
  // The app gets only the public half of its identity key. The address with the database password
  // goes into Secrets, apart from these plain variables.
  launch.Env = {
      "APP_HANDLE=" + app.Handle,
      "APP_IDENTITY_KEY=" + keys.PublicIdentity(),
      "APP_KUV_URL=" + rt_.KuvURL(),
  };
  // Wiping must stay after the last use above. `keys` holds its own copies, so those are wiped
  // too; OPENSSL_cleanse is used because a plain memset before the end of life may be optimised
  // away.
  OPENSSL_cleanse(secrets->DatabasePassword.data(), secrets->DatabasePassword.size());
  OPENSSL_cleanse(secrets->IdentityKey.data(), secrets->IdentityKey.size());
  OPENSSL_cleanse(secrets->PassKey.data(), secrets->PassKey.size());
  OPENSSL_cleanse(keys.Identity.data(), keys.Identity.size());
  OPENSSL_cleanse(keys.Pass.data(), keys.Pass.size());
  // Without a callback port KuvPort is 0, and no port for reaching the server is added.
  if (int own = rt_.KuvPort(); own > 0) launch.Connect.push_back(own);
  launch.ReachDatabase(server->Port(), server->Folder(account));
  return launch;
}

// Checks the cheap conditions, has LaunchIn put the launch together and hands it to the runner.
// Each refusal returns its error together with the state the runner holds for the app, so callers
// have a state either way.
apprunner::UpResult AppRunning::Up(const Context& ctx, const model::Artifact& app, bool development,
                                   const std::string& approved) {
  apprunner::Runner& runner = development ? rt_.Dev() : rt_.Published();
  if (!rt_.Unusable().empty()) return {ErrAppsUnavailable, runner.State(app.ID)};
  if (development && app.BuildOnly) return {ErrBuildOnly, runner.State(app.ID)};
  // A copy, because LaunchIn may change the port on the record it is given.
  model::Artifact current = app;
  std::string from;
  if (!development) {
    const std::string folder = rt_.Root() + "/" + app.Handle;
    auto published = apprunner::ReadPublished(folder);
    if (!published) return {published.error(), runner.State(app.ID)};
    // Two layers: a failed read was returned above, while a read that worked but found nothing
    // means the app was never published.
    if (!*published) return {ErrNotPublished, runner.State(app.ID)};
    from = folder + "/.kuv/published";
  }
  Recipes recipes;
  // An approval counts for development only; a published launch that needs one is refused whatever
  // the caller passed.
  auto launch = LaunchIn(ctx, current, from, recipes, development ? approved : std::string());
  if (!launch) {
    if (base::Is(launch.error(), ErrEarlierVersion)) runner.Refuse(app.ID, kMadeEarlier);
    return {launch.error(), runner.State(app.ID)};
  }
  launch->KeepRunning = !development;
  return runner.Up(ctx, *launch);
}

void AppRunning::PushState(int64_t app_id, const apprunner::State* published, const apprunner::State* dev) {
  Hub* hub = ws_.get();
  if (hub == nullptr) return;
  // State changes come without a request to borrow a context from, so the read gets its own,
  // limited to five seconds.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto app = artifacts_.ByID(ctx, app_id);
  cancel();
  if (!app) {
    // An app deleted in the meantime is expected and passes silently; other failures are logged.
    if (!base::Is(app.error(), store::ErrNotFound)) {
      log_.Warn().Err(app.error()).Int("artifact_id", app_id).Msg("read an app to report its state");
    }
    return;
  }
  base::Json payload{{"id", app->UID}};
  // Only the states given are put in, so a page can tell an unchanged state from a new one by its
  // missing key.
  if (published != nullptr) payload["state"] = *published;
  if (dev != nullptr) payload["dev"] = *dev;
  hub->Notify(app->WorkspaceID, app->UserID, base::Json{{"type", "app"}, {"payload", std::move(payload)}});
}

}  // namespace kuv::app
