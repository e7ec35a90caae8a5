// The apps runtime: what a server process makes, builds and runs apps
// with. It holds the app templates, the build toolchain and builder, the
// three runners (development, published, checks), the database server of
// each engine, the locks the app operations share, and the services the
// app operations are grouped in (each in a header of its own):
//
//   Making()         making an app                  app/appmaking.h
//   Running()        running and developing it      app/apprunning.h
//   Structure()      changes to how it keeps records app/appstructure.h
//   Chats()          its conversations and brain    app/appchats.h
//   Actions()        its actions offered to agents  app/appactions.h
//   Door()           entering it                    app/appdoor.h
//   Toolbox()        the tools it may use           app/apptoolbox.h
//   Console()        the console's forms            app/appconsole.h
//   Plans()          the plan of a new app          app/appplans.h
//   Publishing()     versions and publishing        app/appversions.h
//   Copies()         copies of it                   app/appcopies.h
//   TurnTools()      the app tools of a turn        app/appworkshop.h
//
// It is built by the composition root (app/root/root.cpp), only where an
// apps folder is configured. Nothing starts while it is built: the engines'
// servers start at first use, an app's processes when it is developed or
// started. Stop ends the background app work first, then every app process,
// then the database servers.
//
//   auto apps = std::make_shared<AppsRuntime>(deps, std::move(parts));
//   auto made = apps->Making().Create(ctx, workspace_id, user_id, request);
//   apps->Stop();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/appsdeps.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "model/content.h"
#include "workshop/catalog.h"

namespace kuv::apprunner {
class Runner;
}  // namespace kuv::apprunner
namespace kuv::config {
struct Config;
}  // namespace kuv::config
namespace kuv::crypto {
class Keyring;
}  // namespace kuv::crypto
namespace kuv::dbserver {
class Server;
}  // namespace kuv::dbserver
namespace kuv::workshop {
class Builder;
class Toolchain;
}  // namespace kuv::workshop

namespace kuv::app {

class AppActions;
class AppChats;
class AppConsole;
class AppCopies;
class AppDoor;
class AppMaking;
class AppPlans;
class AppRunning;
class AppStructure;
class AppToolbox;
class AppPublishing;
class AppTurnTools;

// Every app operation where there is no usable apps runtime.
extern const base::Error ErrAppsUnavailable;  // "apps are not available here"
// Recipes or secrets of an app that this server no longer runs.
extern const base::Error ErrEarlierVersion;  // "the app was made by an earlier version"
// An app that came with its build and not its source cannot be developed.
extern const base::Error ErrBuildOnly;  // "the app came with its build and not its source"
// A published start of an app that was never published.
extern const base::Error ErrNotPublished;  // "this app has not been published yet"

// A start refused because pending migrations would change records the app
// already keeps, and no approval names them.
extern const base::Error ErrStructureWaits;  // "a change to how the app keeps its records waits for approval"

inline constexpr std::string_view kStructureWaitsForYou =
    "A change to how the app keeps its records waits for your approval in its conversation.";
inline constexpr std::string_view kNoTemplates = "This installation is missing what apps are made from.";
inline constexpr std::string_view kMadeEarlier =
    "This app was made by an earlier version of KUV and cannot be opened. Delete it and describe it again.";

// An app's secrets, kept only sealed in its record.
struct AppSecrets {
  std::string DatabasePassword;
  std::string IdentityKey;  // Ed25519, 64 bytes
  std::string PassKey;      // 32 bytes
};

// The handle a name gives: lower-case letters, digits and single "_", at
// most 32 bytes, beginning with a letter.
std::string HandleFor(std::string_view name);

// The problems of an app's name and description by field ("name",
// "description"); empty when both are sound.
std::map<std::string, std::string> NameProblems(std::string_view name, std::string_view description);

// An undo step of an app operation that failed part way: its own failure
// is not the operation's, which fails with its first error, but what it
// could not take away stays behind, so the log says what (`what`) of which
// app (`handle`).
void Undone(logging::Logger& log, const base::Result<>& undone, std::string_view what, std::string_view handle);

// Apps changing version right now (being published, put back, copied,
// exported or imported over), kept in memory only. Whoever takes a mark
// gives it back on every way out; any task may call these.
class ChangingApps {
 public:
  // True when the mark was free and is now set.
  bool Take(int64_t app_id);
  bool Held(int64_t app_id) const;
  void Give(int64_t app_id);

 private:
  mutable std::mutex mu_;
  std::set<int64_t> ids_;
};

// What the runtime builds and runs apps with besides its dependencies: the
// build programs with the builder and the three runners made from them, the
// engines' database servers, the listening socket apps reach the server at,
// and the templates, or why apps cannot run here.
struct AppsParts {
  std::shared_ptr<workshop::Toolchain> Toolchain;
  std::unique_ptr<workshop::Builder> Builder;
  // The runners of development, of published apps and of checks. The first
  // two report each change of an app's state to the runtime's Running(),
  // which their maker attaches once the runtime is built.
  std::unique_ptr<apprunner::Runner> Dev;
  std::unique_ptr<apprunner::Runner> Published;
  std::unique_ptr<apprunner::Runner> Checks;
  std::map<std::string, std::unique_ptr<dbserver::Server>, std::less<>> Servers;
  // The listening socket of KuvPort and its port; -1 and 0 without one.
  int CallbackFD = -1;
  int CallbackPort = 0;
  std::optional<workshop::Catalog> Catalog;
  // Empty when apps can be made and run here; else the reason, for people.
  std::string Unusable;
};

class AppsRuntime {
 public:
  // Takes over the parts; each of the builder and the runners must be there.
  AppsRuntime(const AppsDeps& deps, AppsParts parts);
  AppsRuntime(const AppsRuntime&) = delete;
  AppsRuntime& operator=(const AppsRuntime&) = delete;
  ~AppsRuntime();

  // Cancels the background app work and waits for it, then stops every app
  // process and every database server. Later calls do nothing.
  void Stop();

  // The services, each made with the runtime and living as long as it.
  AppMaking& Making() { return *making_; }
  AppRunning& Running() { return *running_; }
  AppStructure& Structure() { return *structure_; }
  AppChats& Chats() { return *chats_; }
  AppActions& Actions() { return *actions_; }
  AppDoor& Door() { return *door_; }
  AppToolbox& Toolbox() { return *toolbox_; }
  AppConsole& Console() { return *console_; }
  AppPlans& Plans() { return *plans_; }
  AppPublishing& Publishing() { return *publishing_; }
  AppCopies& Copies() { return *copies_; }
  AppTurnTools& TurnTools() { return *turn_tools_; }

  ChangingApps& Changing() { return changing_; }
  // Held by whoever makes an app, from choosing its handle to storing it.
  std::mutex& Creating() { return creating_; }

  // Empty when apps can be made and run here; else the reason, for people.
  const std::string& Unusable() const { return unusable_; }
  // ErrAppsUnavailable while Unusable is set.
  base::Result<> Usable() const;
  // The templates' sample app folder; empty without one or when unusable.
  std::string SampleDir() const;
  const std::string& Root() const { return root_; }
  const std::optional<workshop::Catalog>& Catalog() const { return catalog_; }
  // The engine of that key, or null.
  dbserver::Server* ServerFor(std::string_view engine) const;
  apprunner::Runner& Dev() { return *dev_; }
  // The build programs the apps are built and their sources checked with.
  const workshop::Toolchain& BuildTools() const { return *toolchain_; }
  workshop::Builder& Builder() { return *builder_; }
  apprunner::Runner& Published() { return *published_; }
  apprunner::Runner& Checks() { return *checks_; }

  // The port of the server's own listening address (0 when it has none),
  // which people's browsers reach.
  int MainPort() const;
  // The loopback port that answers only the requests of running apps (0
  // when it could not be had), and the address apps reach the server at.
  // Apps may connect to this port and never to the main one.
  int KuvPort() const { return callback_port_; }
  std::string KuvURL() const;
  // The listening socket of KuvPort, handed once to whoever serves it; -1
  // after that or without one.
  int TakeCallbackListener();

  base::Result<std::string> SealSecrets(const AppSecrets& secrets) const;
  base::Result<AppSecrets> OpenSecrets(const model::Artifact& app) const;

  // Background app work on the runtime's own context, counted so that
  // Stop waits for it.
  void InBackground(std::function<void(const base::Context&)> work);

 private:
  const config::Config& config_;
  const crypto::Keyring& keyring_;
  // Before the runners: a runner that ends its apps as it goes reports
  // their state through Running().
  std::unique_ptr<AppMaking> making_;
  std::unique_ptr<AppRunning> running_;
  std::unique_ptr<AppStructure> structure_;
  std::unique_ptr<AppChats> chats_;
  std::unique_ptr<AppActions> actions_;
  std::unique_ptr<AppDoor> door_;
  std::unique_ptr<AppToolbox> toolbox_;
  std::unique_ptr<AppConsole> console_;
  std::unique_ptr<AppPlans> plans_;
  std::unique_ptr<AppPublishing> publishing_;
  std::unique_ptr<AppCopies> copies_;
  std::unique_ptr<AppTurnTools> turn_tools_;
  std::string root_;
  std::optional<workshop::Catalog> catalog_;
  std::string unusable_;
  std::shared_ptr<workshop::Toolchain> toolchain_;
  std::unique_ptr<apprunner::Runner> dev_;
  std::unique_ptr<apprunner::Runner> published_;
  std::unique_ptr<apprunner::Runner> checks_;
  std::map<std::string, std::unique_ptr<dbserver::Server>, std::less<>> servers_;
  std::unique_ptr<workshop::Builder> builder_;
  std::mutex creating_;
  ChangingApps changing_;
  std::mutex tasks_mu_;
  std::vector<base::Task> tasks_;
  std::shared_ptr<base::Tracker> work_ = std::make_shared<base::Tracker>();
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::atomic<bool> stopped_ = false;
  int callback_fd_ = -1;
  int callback_port_ = 0;
};

}  // namespace kuv::app
