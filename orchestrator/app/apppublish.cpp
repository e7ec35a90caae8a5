// Publishing an app: the present source is built, staged, built for the
// other platforms and tried on its own in the checks runner; only a build
// that starts and passes the smoke test is recorded as the next version,
// tagged, and swapped in for the people who use the app. The running
// published build is stopped only just before the swap and started again
// when the swap fails. The apps that start with the server are brought up
// here too, after the builds from before publishing was counted have been
// published once per apps folder.
#include <filesystem>

#include "app/apprunning.h"
#include "app/apps.h"
#include "app/appversions.h"
#include "apprunner/programs.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "dbserver/dbserver.h"
#include "privatefile/privatefile.h"
#include "run/manager.h"
#include "store/content.h"
#include "store/identity.h"
#include "store/store.h"
#include "workshop/build.h"
#include "workshop/confined.h"
#include "workshop/history.h"
#include "workshop/pending.h"
#include "workshop/project.h"
#include "workshop/recipe.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPublishBuildOnly =
    "This app came here with its build and not its source, so it is used here and developed where it came from.";
constexpr std::string_view kChangingAlready = "The app is changing version already. Publish once that has finished.";
constexpr std::string_view kAgentChanging = "The agent is changing the app right now. Publish once it has finished.";
// Stands in the apps folder itself, beside the apps; once it is there PublishBuildsFromBefore does
// nothing.
constexpr std::string_view kPublishingMark = ".publishing";

// A build step that failed, as the person is told; none for other failures.
std::optional<std::string> StepFailed(const base::Error& err) {
  auto step = base::As<workshop::BuildError>(err);
  if (!step) return std::nullopt;
  return fmt::format("{} did not work, so it was not published. Ask in the app's conversation to fix it, then publish.",
                     step->Step);
}

}  // namespace

base::Error CannotPublishError(std::string reason) {
  // Copied before `reason` is moved away, so that the error's text and its payload say the same.
  std::string text = reason;
  return base::Error::WithPayload(std::move(text), CannotPublish{std::move(reason)});
}

std::optional<std::string> AsCannotPublish(const base::Error& err) {
  auto refusal = base::As<CannotPublish>(err);
  if (!refusal) return std::nullopt;
  return refusal->Reason;
}

Result<std::optional<apprunner::Published>> AppPublishing::PublishedBuild(const model::Artifact& app) {
  return apprunner::ReadPublished(rt_.Root() + "/" + app.Handle);
}

// Found is filled only when Offer.Cannot is empty, so that has to be checked before the recipes
// are used.
struct AppPublishing::Publishable {
  PublishingOffer Offer;
  Recipes Found;
};

// A reason not to publish is a successful result with Offer.Cannot set; an error means the state
// could not be read. PublishOffer shows the result and PublishApp acts on it, so both follow the
// same rules.
Result<AppPublishing::Publishable> AppPublishing::PublishableNow(const Context& ctx, const model::Artifact& app) {
  const std::string root = rt_.Root() + "/" + app.Handle;
  Publishable out;
  auto in_use = apprunner::ReadPublished(root);
  if (!in_use) return Fail(in_use.error());
  out.Offer.InUse = *in_use;
  auto versions = AppVersions(ctx, app);
  if (!versions) return Fail(versions.error());
  // Counts on AppVersions giving the newest first: with version 4 in front the offer is 5, with no
  // versions it is 1.
  out.Offer.Number = versions->empty() ? 1 : versions->front().Number + 1;
  if (app.SessionID && runs_ && runs_->Busy(*app.SessionID)) {
    out.Offer.Cannot = std::string(kAgentChanging);
    return out;
  }
  auto pending = workshop::Pending(root);
  if (!pending) return Fail(pending.error());
  if (!pending->empty()) {
    auto records = workshop::RecordsSchema(root);
    if (!records) return Fail(records.error());
    // A schema number of 0 is taken to mean the app has not run yet, so what is missing is its
    // first start and not an approval.
    out.Offer.Cannot = *records > 0 ? "A change to how the app keeps its records waits for your approval in its "
                                      "conversation. Publish once it is made."
                                    : "The app has not run yet. Start the version in development, then publish.";
    return out;
  }
  auto recipes = workshop::LoadRecipes(root);
  if (!recipes) return Fail(recipes.error());
  out.Found = std::move(*recipes);
  return out;
}

// Only a look: it takes no mark, so things may have changed by the time the person publishes, and
// PublishApp checks again. For a build-only app, or one that is changing version, Number is 0 and
// only the build in use is read.
Result<PublishingOffer> AppPublishing::PublishOffer(const Context& ctx, const model::Artifact& app) {
  if (!rt_.Unusable().empty()) return Fail(ErrAppsUnavailable);
  const bool build_only = app.BuildOnly;
  if (build_only || rt_.Changing().Held(app.ID)) {
    auto in_use = PublishedBuild(app);
    if (!in_use) return Fail(in_use.error());
    return PublishingOffer{
        .Number = 0, .InUse = *in_use, .Cannot = std::string(build_only ? kPublishBuildOnly : kChangingAlready)};
  }
  auto now = PublishableNow(ctx, app);
  if (!now) return Fail(now.error());
  return now->Offer;
}

// The order is build, staging, programs from the staged folder, then a trial start of the staged
// build. Failed build steps and a failed trial become CannotPublish with words for the person;
// other errors are passed on as they are. The published build is not touched here.
Result<> AppPublishing::BuildToPublish(const Context& ctx, const model::Artifact& app, const workshop::Target& target) {
  if (auto built = rt_.Builder().Build(ctx, on_step_, target); !built) {
    if (auto said = StepFailed(built.error())) return Fail(CannotPublishError(std::move(*said)));
    return Fail(built.error());
  }
  if (auto staged = apprunner::StageBuild(target); !staged) return Fail(staged.error());
  const std::string staged_folder = fmt::format("{}/{}", target.Root, apprunner::kStaged);
  if (auto programs = apprunner::Programs(rt_.Builder(), ctx, staged_folder, target); !programs) {
    if (auto said = StepFailed(programs.error())) return Fail(CannotPublishError(std::move(*said)));
    return Fail(programs.error());
  }
  auto checked = CheckStaged(ctx, app);
  if (!checked) return Fail(checked.error());
  // Started has to be looked at first, because a build that stops has an empty Failures list as
  // well.
  if (!checked->Started) {
    return Fail(CannotPublishError(
        "The app stops as it starts, so it was not published. Ask in its conversation to fix it, then publish."));
  }
  if (!checked->Failures.empty()) {
    return Fail(
        CannotPublishError("A screen of the app would show an error, so it was not published. Ask in its "
                           "conversation to fix it, then publish."));
  }
  return {};
}

// Starts the staged build in the checks runner, apart from the development and published ones, and
// points SmokeApp at that process by its port and sockets.
Result<AppPublishing::Checked> AppPublishing::CheckStaged(const Context& ctx, const model::Artifact& app) {
  const std::string root = rt_.Root() + "/" + app.Handle;
  model::Artifact current = app;
  Recipes recipes;
  auto launch = rt_.Running().LaunchIn(ctx, current, fmt::format("{}/{}", root, apprunner::kStaged), recipes);
  if (!launch) return Fail(launch.error());
  // Set up before Up is called, so the trial process is stopped whichever return is taken.
  struct Stopping {
    apprunner::Runner& runner;
    int64_t id;
    ~Stopping() { runner.Stop(id); }
  } stopping{rt_.Checks(), app.ID};
  apprunner::UpResult up = rt_.Checks().Up(ctx, *launch);
  if (up.Err) {
    // A build that does not start is a finding and not a failure of the check, so it is reported
    // as a Checked that has not started.
    if (base::As<apprunner::StartError>(*up.Err)) return Checked{};
    return Fail(*up.Err);
  }
  auto failures = rt_.Running().SmokeApp(ctx, app, root, up.State.Port, up.State.Sockets);
  if (!failures) return Fail(failures.error());
  return Checked{.Failures = std::move(*failures), .Started = true};
}

// Works in two halves. Up to the second source hash the build in use is left alone and the caller
// may still cancel. After it the version is recorded and tagged, the running build is stopped and
// the staged one swapped in; starting it is left to the background.
Result<int64_t> AppPublishing::PublishApp(const Context& ctx, const model::Artifact& app, int64_t user_id,
                                          const std::string& words) {
  if (!rt_.Unusable().empty()) return Fail(ErrAppsUnavailable);
  if (app.BuildOnly) return Fail(CannotPublishError(std::string(kPublishBuildOnly)));
  if (!rt_.Changing().Take(app.ID)) return Fail(CannotPublishError(std::string(kChangingAlready)));
  // Made only after Take succeeded, so a refused call does not give back a mark that another
  // change holds.
  struct Giving {
    ChangingApps& marks;
    int64_t id;
    ~Giving() { marks.Give(id); }
  } giving{rt_.Changing(), app.ID};
  run::Release release;
  // Holds a reference because `release` is filled in later, and tests it because an app without a
  // conversation leaves it empty. Being declared after `giving` it is destroyed first, so the
  // conversation is freed before the app's mark.
  struct Releasing {
    run::Release& release;
    ~Releasing() {
      if (release) release();
    }
  } releasing{release};
  if (app.SessionID && runs_) {
    auto held = runs_->Hold(ctx, *app.SessionID);
    if (!held) {
      if (base::Is(held.error(), run::ErrAnswering)) return Fail(CannotPublishError(std::string(kAgentChanging)));
      if (base::Is(held.error(), run::ErrCompacting)) {
        return Fail(CannotPublishError("The app's conversation is being compacted. Publish once that has finished."));
      }
      return Fail(held.error());
    }
    release = std::move(*held);
  }

  // Asked again now that the mark and the conversation are held, since an offer shown earlier may
  // be out of date.
  auto now = PublishableNow(ctx, app);
  if (!now) return Fail(now.error());
  if (!now->Offer.Cannot.empty()) return Fail(CannotPublishError(now->Offer.Cannot));
  const int64_t offered = now->Offer.Number;
  const std::string root = rt_.Root() + "/" + app.Handle;
  const workshop::Target target{.Root = root,
                                .Server = &now->Found.first,
                                .Screens = &now->Found.second,
                                .Database = app.Database,
                                .Cache = workshop::CacheDir(root)};
  // Compared with a second hash after the build; if they differ, the staged build cannot be said
  // to come from the present source.
  auto before = workshop::SourceHash(target);
  if (!before) return Fail(before.error());
  if (auto built = BuildToPublish(ctx, app, target); !built) return Fail(built.error());
  auto staged = apprunner::Staged(target);
  if (!staged) return Fail(staged.error());
  auto after = workshop::SourceHash(target);
  if (!after) return Fail(after.error());
  if (!*staged || *after != *before) {
    // The build's mark names the changed source, which it was not made of:
    // without the mark the next publication builds again.
    if (auto conf = workshop::ConfinedRoot::Open(root)) {
      if (auto forgot = conf->Remove(".kuv/built"); !forgot && !workshop::IsNotExist(forgot.error())) {
        return Fail(forgot.error());
      }
    }
    return Fail(
        CannotPublishError("The app changed while it was being built, so it was not published. Publish again."));
  }

  // From here on what is begun is finished, whether or not the caller waits.
  const Context work = base::WithoutCancel(ctx);
  auto person = users_.GetByID(work, user_id);
  if (!person) return Fail(person.error());
  const std::string by = person->Name.empty() ? person->Email : person->Name;
  auto version = RecordVersion(work, app, words);
  if (!version) return Fail(version.error());
  const int64_t number = version->Number;
  // Not a reason to stop: the number RecordVersion made is the one used for the tag, the swap and
  // the result.
  if (number != offered) {
    log_.Warn()
        .Str("app", app.Handle)
        .Int("offered", offered)
        .Int("made", number)
        .Msg("an app was published as another version than its owner was offered");
  }
  // Tagged while the old build still runs, so a failing tag leaves the app in use undisturbed.
  if (auto tagged = workshop::TagPublished(root, version->CommitHash, static_cast<int>(number), by, words); !tagged) {
    return Fail(tagged.error());
  }

  // Read before Stop, which would change the answer; an app that was not running is not started
  // again after a failed swap.
  const bool was_running = rt_.Published().State(app.ID).Status == apprunner::kRunning;
  rt_.Published().Stop(app.ID);
  if (auto swapped = swap_(root, number); !swapped) {
    // Takes back the tag, which would otherwise name a version that was not put in use. A failure
    // here is only logged, and the caller gets the swap's error.
    if (auto untagged = workshop::UntagPublished(root, static_cast<int>(number)); !untagged) {
      log_.Warn()
          .Err(untagged.error())
          .Str("app", app.Handle)
          .Msg("the tag of a publish that failed could not be taken away");
    }
    if (was_running) {
      if (auto up = rt_.Running().Up(work, app, false); up.Err) {
        log_.Warn().Err(*up.Err).Str("app", app.Handle).Msg("an app's published build could not be started again");
      }
    }
    return Fail(Errorf("publish version {}: {}", number, swapped.error()));
  }
  // `app` is copied because the task can outlive this call. The version counts as published once
  // swapped in, so a failing start is logged and the number is still returned.
  rt_.InBackground([this, app](const Context& background) {
    if (auto up = rt_.Running().Up(background, app, false); up.Err) {
      log_.Warn().Err(*up.Err).Str("app", app.Handle).Msg("a newly published app could not be started");
    }
  });
  rt_.Running().AppListChanged(app);
  return number;
}

void AppPublishing::StartApps(const Context& server) {
  if (!rt_.Unusable().empty()) return;
  rt_.InBackground([this, server](const Context& work) {
    auto all = artifacts_.All(work);
    if (!all) {
      log_.Warn().Err(all.error()).Msg("the apps could not be read as KUV started");
      return;
    }
    // Done before the apps are started, because one without a published build is passed over below
    // with ErrNotPublished and not even logged.
    PublishBuildsFromBefore(*all);
    for (const model::Artifact& app : *all) {
      if (!app.StartsWithKUV) continue;
      // Asked between apps, so a stop of the server or of the background work keeps further apps
      // from starting.
      if (server.Done() || work.Done()) return;
      auto up = rt_.Running().Up(work, app, false);
      if (up.Err && !base::Is(*up.Err, ErrNotPublished)) {
        log_.Warn().Err(*up.Err).Str("app", app.Handle).Msg("an app that starts with KUV did not start");
      }
    }
  });
}

void AppPublishing::PublishBuildsFromBefore(const std::vector<model::Artifact>& apps) {
  const std::string mark = fmt::format("{}/{}", rt_.Root(), kPublishingMark);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(mark, ec))) return;
  for (const model::Artifact& app : apps) {
    // A failing app does not stop the others, and the mark is written all the same, so that app is
    // not tried again at the next start.
    if (auto published = PublishBuildFromBefore(app); !published) {
      log_.Warn()
          .Err(published.error())
          .Str("app", app.Handle)
          .Msg("an app's build from before could not be published");
    }
  }
  // A new installation has no apps' folder yet: the mark starts it.
  if (auto made = privatefile::MakePrivateFolder(rt_.Root()); !made) {
    log_.Warn().Err(made.error()).Msg("that the apps' builds from before are published could not be noted");
    return;
  }
  if (auto noted = privatefile::WriteReplacing(mark, "Apps here are published by their owners.\n"); !noted) {
    log_.Warn().Err(noted.error()).Msg("that the apps' builds from before are published could not be noted");
  }
}

Result<> AppPublishing::PublishBuildFromBefore(const model::Artifact& app) {
  const std::string root = rt_.Root() + "/" + app.Handle;
  auto in_use = apprunner::ReadPublished(root);
  if (!in_use) return Fail(in_use.error());
  // Lets a run that ended before its mark was written be repeated without publishing an app twice.
  if (*in_use) return {};
  if (auto left = workshop::LeavePublished(root); !left) return Fail(left.error());
  auto recipes = workshop::LoadRecipes(root);
  if (!recipes) return Fail(recipes.error());
  if (recipes->first.Contract < 2) return {};
  const workshop::Target target{
      .Root = root, .Server = &recipes->first, .Screens = &recipes->second, .Database = app.Database, .Cache = {}};
  // Published as number 0, below the 1 that the first counted version is offered.
  if (auto published = apprunner::PublishBuild(target, 0); !published) {
    if (base::Is(published.error(), apprunner::ErrNotBuilt)) return {};
    return Fail(published.error());
  }
  return {};
}

}  // namespace kuv::app
