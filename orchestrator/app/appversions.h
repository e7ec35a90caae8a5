// An app's versions and publishing: the present source kept as a version,
// development put back to an earlier one, and the present source built,
// checked and swapped in as the build people use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apprunner/published.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/content.h"
#include "workshop/history.h"

namespace kuv::apprunner {
struct Failure;
}  // namespace kuv::apprunner
namespace kuv::run {
class Manager;
}  // namespace kuv::run
namespace kuv::store {
class ArtifactStore;
class UserStore;
}  // namespace kuv::store
namespace kuv::workshop {
struct Recipe;
struct Target;
}  // namespace kuv::workshop

namespace kuv::app {

class AppsRuntime;
struct AppsDeps;

// A refusal of a publication that the person can act on; its text is the
// reason, a sentence.
struct CannotPublish {
  std::string Reason;
};
base::Error CannotPublishError(std::string reason);
std::optional<std::string> AsCannotPublish(const base::Error& err);

// A refusal to put development back to a version; its text is the reason.
struct CannotGoBack {
  std::string Reason;
};
base::Error CannotGoBackError(std::string reason);
std::optional<std::string> AsCannotGoBack(const base::Error& err);

// What publishing would do now.
struct PublishingOffer {
  int64_t Number = 0;  // of the new version; 0 when none can be made now
  std::optional<apprunner::Published> InUse;
  std::string Cannot;  // why it cannot; empty when it can
};

// One line of the owner's list of an app's versions.
struct VersionChoice {
  model::ArtifactVersion Version;
  bool Latest = false;
  bool InUse = false;
  std::optional<workshop::Publication> Published;
  std::string Cannot;  // why development cannot go back to it
};

class AppPublishing {
 public:
  // Called with each step's label while a publication builds.
  using StepHook = std::function<void(std::string_view label)>;
  // Puts the staged build in place as the published one.
  using Swap = std::function<base::Result<>(const std::string& app_folder, int64_t version)>;

  AppPublishing(AppsRuntime& rt, const AppsDeps& deps);
  ~AppPublishing();

  // Keeps the present source as a commit of the app's history and stores it
  // as the app's next version, with the words (may be empty).
  base::Result<model::ArtifactVersion> RecordVersion(const base::Context& ctx, const model::Artifact& app,
                                                     const std::string& words);
  // Highest number first.
  base::Result<std::vector<model::ArtifactVersion>> AppVersions(const base::Context& ctx, const model::Artifact& app);
  // The number of the app's latest version; 0 before its first.
  base::Result<int64_t> LatestVersion(const base::Context& ctx, const model::Artifact& app);
  base::Result<std::vector<VersionChoice>> VersionChoices(const base::Context& ctx, const model::Artifact& app);
  // Puts the development source back to the version and starts it; the
  // number gone back to. Refusals are CannotGoBack errors.
  base::Result<int64_t> GoBack(const base::Context& ctx, const model::Artifact& app, int64_t number);

  // The version published now; none when nothing is.
  base::Result<std::optional<apprunner::Published>> PublishedBuild(const model::Artifact& app);
  base::Result<PublishingOffer> PublishOffer(const base::Context& ctx, const model::Artifact& app);
  // Builds, checks, records, tags and swaps in the present source as the
  // app's published build; the new version's number. Refusals are
  // CannotPublish errors.
  base::Result<int64_t> PublishApp(const base::Context& ctx, const model::Artifact& app, int64_t user_id,
                                   const std::string& words);
  // In the background: publishes the builds apps had before publishing was
  // counted (once per apps folder), then starts the apps that start with
  // the server, while `server` lasts.
  void StartApps(const base::Context& server);
  // Publishes one app's build from before, when it has none published.
  base::Result<> PublishBuildFromBefore(const model::Artifact& app);

  // What the publications made from now on do at each build step (nothing
  // by default) and how they swap the staged build in (PublishStaged by
  // default); set before publishing, not while a publication runs.
  void OnPublishStep(StepHook hook);
  void SwapStagedWith(Swap swap);

 private:
  using Recipes = std::pair<workshop::Recipe, workshop::Recipe>;
  struct Publishable;
  struct Checked {
    std::vector<apprunner::Failure> Failures;
    bool Started = false;
  };
  base::Result<Publishable> PublishableNow(const base::Context& ctx, const model::Artifact& app);
  base::Result<> BuildToPublish(const base::Context& ctx, const model::Artifact& app, const workshop::Target& target);
  base::Result<Checked> CheckStaged(const base::Context& ctx, const model::Artifact& app);
  void PublishBuildsFromBefore(const std::vector<model::Artifact>& apps);

  AppsRuntime& rt_;
  logging::Logger log_;
  std::shared_ptr<run::Manager> runs_;
  store::ArtifactStore& artifacts_;
  store::UserStore& users_;
  StepHook on_step_;
  Swap swap_;
};

}  // namespace kuv::app
