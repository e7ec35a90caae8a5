// An app's versions: each publication keeps the source as a commit of the
// app's history and a numbered row in the store. The owner's list says what
// each version is and whether development can go back to it, which it can
// only while the app's records have the structure that version knew.
#include "app/appversions.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "dbserver/dbserver.h"
#include "run/manager.h"
#include "store/content.h"
#include "store/errors/errors.h"
#include "store/identity.h"
#include "store/store.h"
#include "workshop/build.h"
#include "workshop/history.h"
#include "workshop/project.h"
#include "workshop/recipe.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// VersionChoices and GoBack both give this sentence, so the list and a refused attempt explain the
// same obstacle in the same words.
constexpr std::string_view kStructureMoved =
    "The app's records have changed structure since this version: fields or kinds of records were added, changed "
    "or removed. This version does not know them, so going back to it would break the app.";
constexpr std::string_view kGoBackBuildOnly =
    "This app came here with its build and not its source, so it is used here and developed where it came from.";

// A person's name as an author: the name, or the e-mail address without one.
std::string AuthorName(const model::User& person) { return person.Name.empty() ? person.Email : person.Name; }

}  // namespace

// The sentence is kept twice, as the error's message and in the payload. The payload is what lets
// AsCannotGoBack tell a refusal from an ordinary failure. The copy has to be taken before the
// reason is moved away.
base::Error CannotGoBackError(std::string reason) {
  std::string text = reason;
  return base::Error::WithPayload(std::move(text), CannotGoBack{std::move(reason)});
}

std::optional<std::string> AsCannotGoBack(const base::Error& err) {
  auto refusal = base::As<CannotGoBack>(err);
  if (!refusal) return std::nullopt;
  return refusal->Reason;
}

// The swap has a working default, while the step hook starts empty. Calling an empty std::function
// throws, so whoever calls the hook must test it first.
AppPublishing::AppPublishing(AppsRuntime& rt, const AppsDeps& deps)
    : rt_(rt),
      log_(deps.Log),
      runs_(deps.Runs),
      artifacts_(deps.Artifacts),
      users_(deps.Users),
      swap_(apprunner::PublishStaged) {}

AppPublishing::~AppPublishing() = default;

void AppPublishing::OnPublishStep(StepHook hook) { on_step_ = std::move(hook); }

void AppPublishing::SwapStagedWith(Swap swap) { swap_ = std::move(swap); }

Result<model::ArtifactVersion> AppPublishing::RecordVersion(const Context& ctx, const model::Artifact& app,
                                                            const std::string& words) {
  const std::string root = rt_.Root() + "/" + app.Handle;
  auto recipes = workshop::LoadRecipes(root);
  if (!recipes) return Fail(recipes.error());
  auto owner = users_.GetByID(ctx, app.UserID);
  if (!owner) return Fail(owner.error());
  const std::string author = AuthorName(*owner);
  const std::string message = words.empty() ? "Published" : words;
  // A true result means the history was started just now with this message, so its head is the
  // version's commit. Otherwise the history existed already and RecordPublished adds the commit.
  auto started = workshop::StartHistory(root, recipes->first, recipes->second, author, message);
  if (!started) return Fail(started.error());
  auto commit = *started ? workshop::Head(root) : workshop::RecordPublished(root, message, author);
  if (!commit) return Fail(commit.error());
  // The structure is read from the commit and not from the working folder, so the stored row
  // describes exactly the source it points to.
  auto schema = workshop::SchemaOf(root, *commit);
  if (!schema) return Fail(schema.error());
  model::ArtifactVersion version;
  version.ArtifactID = app.ID;
  version.CommitHash = *commit;
  // The note keeps the words as given, even when empty; only the commit message falls back to
  // "Published".
  version.Note = words;
  version.SchemaVersion = *schema;
  version.CreatedBy = owner->ID;
  version.CreatedByName = author;
  if (auto stored = artifacts_.AddVersion(ctx, version); !stored) return Fail(stored.error());
  return version;
}

Result<std::vector<model::ArtifactVersion>> AppPublishing::AppVersions(const Context& ctx, const model::Artifact& app) {
  return artifacts_.Versions(ctx, app.ID);
}

Result<int64_t> AppPublishing::LatestVersion(const Context& ctx, const model::Artifact& app) {
  return artifacts_.LatestVersion(ctx, app.ID);
}

Result<std::vector<VersionChoice>> AppPublishing::VersionChoices(const Context& ctx, const model::Artifact& app) {
  auto versions = AppVersions(ctx, app);
  if (!versions) return Fail(versions.error());
  std::vector<VersionChoice> out;
  out.reserve(versions->size());
  for (model::ArtifactVersion& v : *versions) out.push_back({.Version = std::move(v)});
  // This relies on AppVersions giving the highest number first. A different order there would mark
  // the wrong version as the latest.
  if (!out.empty()) out.front().Latest = true;
  // What follows is read from the app's folder. While apps are unusable the list still comes back,
  // with only the version and the latest mark filled in.
  if (!rt_.Unusable().empty()) return out;

  const std::string root = rt_.Root() + "/" + app.Handle;
  auto records = workshop::RecordsSchema(root);
  if (!records) return Fail(records.error());
  auto publications = workshop::Publications(root);
  if (!publications) return Fail(publications.error());
  auto in_use = apprunner::ReadPublished(root);
  if (!in_use) return Fail(in_use.error());
  for (VersionChoice& choice : out) {
    const int64_t n = choice.Version.Number;
    // With nothing published the optional is empty, and no version is marked as in use.
    choice.InUse = *in_use && (*in_use)->Version == n;
    if (auto p = publications->find(static_cast<int>(n)); p != publications->end()) choice.Published = p->second;
    // Each version is held against the structure the records have now. If versions 3 and 2 share
    // it and version 1 does not, only version 1 gets a reason. GoBack has further refusals that
    // this list does not foretell, such as a busy agent or unchanged source.
    if (choice.Version.SchemaVersion != *records) choice.Cannot = std::string(kStructureMoved);
  }
  return out;
}

Result<int64_t> AppPublishing::GoBack(const Context& ctx, const model::Artifact& app, int64_t number) {
  if (!rt_.Unusable().empty()) return Fail(ErrAppsUnavailable);
  if (app.BuildOnly) return Fail(CannotGoBackError(std::string(kGoBackBuildOnly)));
  // Without a session or a run manager there is no run to ask about, and the check is passed over.
  if (app.SessionID && runs_ && runs_->Busy(*app.SessionID)) {
    return Fail(CannotGoBackError("The agent is changing the app right now. Go back once it has finished."));
  }
  if (!rt_.Changing().Take(app.ID)) return Fail(CannotGoBackError("The app is changing version already."));
  // Declared only after Take succeeded, so a refused call never gives back a mark that another
  // call holds. The destructor releases it on each later return, after any undo has finished.
  struct Giving {
    ChangingApps& marks;
    int64_t id;
    ~Giving() { marks.Give(id); }
  } giving{rt_.Changing(), app.ID};

  auto version = artifacts_.Version(ctx, app.ID, number);
  if (!version) {
    // Only a missing version is a refusal the person can read; other store errors stay plain
    // failures.
    if (base::Is(version.error(), store::ErrNotFound)) {
      return Fail(CannotGoBackError(fmt::format("This app has no version {}.", number)));
    }
    return Fail(version.error());
  }
  const std::string root = rt_.Root() + "/" + app.Handle;
  auto same = workshop::Unchanged(root, version->CommitHash);
  if (!same) return Fail(same.error());
  if (*same) return Fail(CannotGoBackError(fmt::format("The app in development is version {} already.", number)));
  // Checked before anything is written, because restoring puts back source and leaves the records
  // as they are.
  auto records = workshop::RecordsSchema(root);
  if (!records) return Fail(records.error());
  if (*records != version->SchemaVersion) return Fail(CannotGoBackError(std::string(kStructureMoved)));

  auto owner = users_.GetByID(ctx, app.UserID);
  if (!owner) return Fail(owner.error());
  // The commit made here is what undo restores. Without it, development work not yet kept in the
  // history would be lost on the way back.
  auto kept =
      workshop::Record(root, fmt::format("Development before going back to version {}", number), AuthorName(*owner));
  if (!kept) return Fail(Errorf("keep what development held: {}", kept.error()));

  // Once the source is touched, putting it back must finish even when the
  // caller has gone.
  const Context undo_ctx = base::WithoutCancel(ctx);
  // Its own failures are only logged, so the caller still returns the reason that led here. The
  // app is started again even when the source could not be put back.
  auto undo = [&] {
    if (auto back = workshop::Restore(root, *kept); !back) {
      log_.Error()
          .Err(back.error())
          .Str("app", app.Handle)
          .Msg("an app's source could not be put back after going back failed");
    }
    if (auto up = rt_.Running().Up(undo_ctx, app, true); up.Err) {
      log_.Error().Err(*up.Err).Str("app", app.Handle).Msg("an app could not be started again after going back failed");
    }
  };
  // A restore that failed may have changed part of the source, so it is undone as well.
  if (auto restored = workshop::Restore(root, version->CommitHash); !restored) {
    undo();
    return Fail(Errorf("put version {}'s source back: {}", number, restored.error()));
  }
  // A version that does not start is a refusal carrying the start's own message, unlike the failed
  // restore above, which is an ordinary error.
  if (auto up = rt_.Running().Up(ctx, app, true); up.Err) {
    const std::string why = up.Err->Message();
    undo();
    return Fail(
        CannotGoBackError(fmt::format("Version {} could not be started, so the app is as it was: {}", number, why)));
  }
  rt_.Running().AppListChanged(app);
  return number;
}

}  // namespace kuv::app
