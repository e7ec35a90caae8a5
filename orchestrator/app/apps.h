// The apps runtime: the one object through which a server process makes,
// builds and runs apps. It holds the app templates, the build toolchain and
// builder, the three runners (development, published, checks), the database
// server of each engine, and the locks the app operations share.
//
// It exists only where an apps folder is configured. Nothing starts while it
// is set up: the engines' servers start at first use, an app's processes
// when it is developed or started. Stop ends the background app work first,
// then every app process, then the database servers.
//
//   auto apps = AppsRuntime::SetUp(app);   // null without an apps folder
//   auto made = apps->Create(ctx, workspace_id, user_id, request);
//   apps->Stop();
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apprunner/runner.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "dbserver/dbserver.h"
#include "model/content.h"
#include "model/conversation.h"
#include "workshop/build.h"
#include "workshop/catalog.h"
#include "workshop/toolchain.h"

namespace kuv::app {

class App;

// Every app operation where there is no usable apps runtime.
extern const base::Error ErrAppsUnavailable;  // "apps are not available here"
// Recipes or secrets of an app that this server no longer runs.
extern const base::Error ErrEarlierVersion;  // "the app was made by an earlier version"
// An app that came with its build and not its source cannot be developed.
extern const base::Error ErrBuildOnly;  // "the app came with its build and not its source"

inline constexpr std::string_view kNoTemplates = "This installation is missing what apps are made from.";
inline constexpr std::string_view kMadeEarlier =
    "This app was made by an earlier version of KUV and cannot be opened. Delete it and describe it again.";

// An engine the new-app form offers.
struct AppChoice {
  std::string Key;
  std::string Name;
  std::string Summary;
  bool Ready = false;
  std::string Reason;
};

struct AppLook {
  std::string Key;
  std::string Name;
  std::string Summary;
  std::string Layout;
  bool Dark = false;
  base::Json Preview;
};

// A workspace tool a person may give an app.
struct AppTool {
  int64_t ID = 0;
  std::string Name;  // what agents call it by
  std::string Title;
  std::string Kind;  // "api" or "database"
  std::string Description;
};

// What the new-app form offers this person.
struct AppOptions {
  bool Available = false;
  std::string Reason;
  std::vector<AppChoice> Databases;
  std::vector<AppLook> Looks;
  bool Sample = false;
  std::vector<AppTool> Tools;
};

// A request for a new app.
struct NewApp {
  std::string Name;
  std::string Description;
  std::string Database;  // an engine's key
  std::string Look;      // a look's key
  std::vector<int64_t> Tools;
  std::string Plan;
};

// An app's secrets, kept only sealed in its record.
struct AppSecrets {
  std::string DatabasePassword;
  std::string IdentityKey;  // Ed25519, 64 bytes
  std::string PassKey;      // 32 bytes
};

// The handle a name gives: lower-case letters, digits and single "_", at
// most 32 bytes, beginning with a letter.
std::string HandleFor(std::string_view name);

class AppsRuntime {
 public:
  // Null when the configuration names no apps folder. The runtime is made
  // also when apps cannot run here; Unusable then says why.
  static std::shared_ptr<AppsRuntime> SetUp(App& app);
  AppsRuntime(const AppsRuntime&) = delete;
  AppsRuntime& operator=(const AppsRuntime&) = delete;
  ~AppsRuntime();

  // Cancels the background app work and waits for it, then stops every app
  // process and every database server. Later calls do nothing.
  void Stop();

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
  apprunner::Runner& Published() { return *published_; }

  // The port of the server's own listening address (0 when it has none),
  // and the address apps reach the server at.
  int KuvPort() const;
  std::string KuvURL() const;

  // ---- Making an app ------------------------------------------------------

  AppOptions Options(const base::Context& ctx, int64_t workspace_id, int64_t user_id);
  // The problems of the request by field; empty when it is sound.
  std::map<std::string, std::string> Check(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                           const NewApp& req);
  // Makes the app (handle, secrets, database, folder, port, record, tools,
  // brain, develop conversation) and starts it for development in the
  // background. A failing step undoes the steps before it.
  base::Result<model::Artifact> Create(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                       const NewApp& req);
  // The first handle from `handle` that no app and no file of the apps
  // folder has: itself, then with "_2" ... "_99".
  base::Result<std::string> FreeHandle(const base::Context& ctx, const std::string& handle);

  // Stores the tools of a new app: those asked for, once each, when every
  // one is a tool the person may give an app.
  base::Result<> KeepNewTools(const base::Context& ctx, const model::Artifact& app, int64_t user_id,
                              const std::vector<int64_t>& ids);

  base::Result<std::string> SealSecrets(const AppSecrets& secrets) const;
  base::Result<AppSecrets> OpenSecrets(const model::Artifact& app) const;

  // The app's brain, made when it has none.
  base::Result<model::Brain> BrainOf(const base::Context& ctx, const model::Artifact& app, int64_t user_id);
  // A new develop conversation about the app, stored.
  base::Result<model::AgentSession> NewConversation(const base::Context& ctx, const model::Artifact& app);

  // ---- Running an app -----------------------------------------------------

  // Brings the app's development (or published) processes up.
  apprunner::UpResult Up(const base::Context& ctx, const model::Artifact& app, bool development);
  // What one launch of the app is given: its target points into `recipes`,
  // which it reads from the app's folder. A development launch that has to
  // move the app to another port stores it, on the record in hand too.
  using Recipes = std::pair<workshop::Recipe, workshop::Recipe>;
  base::Result<apprunner::Launch> LaunchIn(const base::Context& ctx, model::Artifact& app, const std::string& from,
                                           Recipes& recipes);
  // The development screens when they stay valid for another hour.
  std::optional<apprunner::ScreensLaunch> DevScreens(int64_t app_id) const;
  // Sends the owner's pages the app's new state.
  void PushState(int64_t app_id, const apprunner::State* published, const apprunner::State* dev);

  // Background app work on the runtime's own context, counted so that
  // Stop waits for it.
  void InBackground(std::function<void(const base::Context&)> work);

 private:
  explicit AppsRuntime(App& app);

  App& app_;
  std::string root_;
  std::optional<workshop::Catalog> catalog_;
  std::string unusable_;
  std::shared_ptr<workshop::Toolchain> toolchain_;
  std::unique_ptr<apprunner::Runner> dev_;
  std::unique_ptr<apprunner::Runner> published_;
  std::unique_ptr<apprunner::Runner> checks_;
  std::map<std::string, std::unique_ptr<dbserver::Server>, std::less<>> servers_;
  std::mutex creating_;
  std::mutex tasks_mu_;
  std::vector<base::Task> tasks_;
  std::shared_ptr<base::Tracker> work_ = std::make_shared<base::Tracker>();
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::atomic<bool> stopped_ = false;
};

}  // namespace kuv::app
