// Running and developing an app: who may use which app, its development and
// published processes brought up and ended, their state sent to the owner's
// pages, and an app deleted with everything it keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/content.h"
#include "model/identity.h"

namespace kuv::apprunner {
struct Failure;
struct Launch;
struct ScreensLaunch;
struct State;
struct UpResult;
}  // namespace kuv::apprunner
namespace kuv::dbserver {
class Server;
}  // namespace kuv::dbserver
namespace kuv::store {
struct AppEntryRead;
class ArtifactStore;
class GroupStore;
class UserStore;
class WorkspaceStore;
}  // namespace kuv::store
namespace kuv::workshop {
struct Recipe;
}  // namespace kuv::workshop

namespace kuv::app {

class AppsRuntime;
class Hub;
class Permissions;
struct AppsDeps;

class AppRunning {
 public:
  AppRunning(AppsRuntime& rt, const AppsDeps& deps);

  // Brings the app's development (or published) processes up; `approved`
  // names the change to its records its owner allowed (may be empty).
  apprunner::UpResult Up(const base::Context& ctx, const model::Artifact& app, bool development,
                         const std::string& approved = {});
  // What one launch of the app is given: its target points into `recipes`,
  // which it reads from the app's folder. A development launch that has to
  // move the app to another port stores it, on the record in hand too. It
  // fails with ErrStructureWaits while a change to records already kept
  // waits and `approved` is not that change.
  using Recipes = std::pair<workshop::Recipe, workshop::Recipe>;
  base::Result<apprunner::Launch> LaunchIn(const base::Context& ctx, model::Artifact& app, const std::string& from,
                                           Recipes& recipes, const std::string& approved = {});
  // The development screens when they stay valid for another hour.
  std::optional<apprunner::ScreensLaunch> DevScreens(int64_t app_id) const;
  // Sends the owner's pages the app's new state.
  void PushState(int64_t app_id, const apprunner::State* published, const apprunner::State* dev);

  // The apps of the workspace the person may use, newest first.
  base::Result<std::vector<model::Artifact>> Apps(const base::Context& ctx, int64_t workspace_id, int64_t user_id);
  // The app when the person may use it; store::ErrNotFound when not.
  base::Result<model::Artifact> UsableApp(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                          const std::string& uid);
  // The person's own app.
  base::Result<model::Artifact> AppByUID(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                         const std::string& uid);
  // The one rule of who may use an app: an active member of its workspace
  // who owns it with "apps:build", or holds a grant for it.
  base::Result<bool> MayUseApp(const base::Context& ctx, const model::Artifact& app, const model::User& person);
  // The same rule over the app and the person as the store read them
  // together, the permission asked being kMayBuild.
  static bool MayUse(const store::AppEntryRead& read);
  static constexpr std::string_view kMayBuild = "apps:build";
  // The names of the person's groups in the workspace, in list order.
  base::Result<std::vector<std::string>> GroupNames(const base::Context& ctx, int64_t workspace_id, int64_t user_id);
  // The display names of the app's engine and look.
  struct PartNames {
    std::string Database;
    std::string Look;
  };
  PartNames AppPartNames(const model::Artifact& app) const;
  apprunner::State AppState(int64_t app_id) const;
  apprunner::State DevState(int64_t app_id) const;

  // Starts the published build.
  apprunner::UpResult StartApp(const base::Context& ctx, const model::Artifact& app);
  // Starts the owner's live copy, unless it runs with screens valid for
  // another hour; a change to the records that its trial finds safe is
  // applied, any other waits for the owner.
  apprunner::UpResult DevelopApp(const base::Context& ctx, const model::Artifact& app);
  void StopApp(int64_t app_id, bool development);
  // The agent's start of the development build: started, checked and
  // smoke-tested; a change waiting for approval fails it with
  // workshop::StructureWaiting carrying the tried change.
  apprunner::UpResult RunApp(const base::Context& ctx, const model::Artifact& app, const std::string& approved);
  // The smoke test's failures for the app answering at the port.
  base::Result<std::vector<apprunner::Failure>> SmokeApp(const base::Context& ctx, const model::Artifact& app,
                                                         const std::string& folder, int port,
                                                         const std::string& sockets);
  // Ends the app's processes, then removes its data, folder and record, and
  // tells every member of its workspace.
  base::Result<> DeleteApp(const base::Context& ctx, const model::Artifact& app);
  // Brings the files KUV owns in the app's folder up to date; never fails.
  void RefreshApp(const model::Artifact& app);
  // Tells the owner's pages that the app itself changed.
  void AppListChanged(const model::Artifact& app);

 private:
  AppsRuntime& rt_;
  logging::Logger log_;
  Permissions& rights_;
  std::shared_ptr<Hub> ws_;
  store::ArtifactStore& artifacts_;
  store::UserStore& users_;
  store::GroupStore& groups_;
  store::WorkspaceStore& workspaces_;
};

}  // namespace kuv::app
