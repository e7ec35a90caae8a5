// Finding the apps a person may use, bringing an app's processes up for
// development or for use and down again, the agent's checked start of an
// app, and deleting an app with its data and folder.
#include <filesystem>

#include <openssl/crypto.h>

#include "app/apprunning.h"
#include "app/apps.h"
#include "app/appstructure.h"
#include "app/permissions.h"
#include "app/seams.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "base/clock.h"
#include "dbserver/dbserver.h"
#include "store/content.h"
#include "store/errors/errors.h"
#include "store/identity.h"
#include "store/store.h"
#include "workshop/build.h"
#include "workshop/identity.h"
#include "workshop/pending.h"
#include "workshop/recipe.h"
#include "workshop/refresh.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

namespace fs = std::filesystem;

}  // namespace

// An active account and membership of the app's workspace are required first. The app's own user
// then passes with the kMayBuild right; without it the owner needs a grant like anyone else. A
// store failure comes back as an error, not as a refusal.
Result<bool> AppRunning::MayUseApp(const Context& ctx, const model::Artifact& app, const model::User& person) {
  if (person.Status != "active") return false;
  auto member = workspaces_.IsMember(ctx, app.WorkspaceID, person.ID);
  if (!member) return Fail(member.error());
  if (!*member) return false;
  if (app.UserID == person.ID) {
    auto builds = rights_.Authorize(ctx, {.UserID = person.ID, .WorkspaceID = app.WorkspaceID}, kMayBuild);
    if (!builds) return Fail(builds.error());
    if (*builds) return true;
  }
  return artifacts_.Granted(ctx, app.ID, person.ID);
}

// Decides like MayUseApp, but from one AppEntryRead that already holds the facts, so it asks the
// store nothing. A change to the rule has to be made in both places, or the two will disagree
// about the same person.
bool AppRunning::MayUse(const store::AppEntryRead& read) {
  if (!read.Person || read.Person->Status != "active" || !read.Member) return false;
  return (read.App.UserID == read.Person->ID && read.Holds) || read.Granted;
}

Result<std::vector<std::string>> AppRunning::GroupNames(const Context& ctx, int64_t workspace_id, int64_t user_id) {
  auto groups = groups_.ListForUser(ctx, user_id);
  if (!groups) return Fail(groups.error());
  std::vector<std::string> out;
  for (const model::Group& g : *groups) {
    if (g.WorkspaceID == workspace_id) out.push_back(g.Name);
  }
  return out;
}

Result<std::vector<model::Artifact>> AppRunning::Apps(const Context& ctx, int64_t workspace_id, int64_t user_id) {
  auto candidates = artifacts_.Usable(ctx, workspace_id, user_id);
  if (!candidates) return Fail(candidates.error());
  auto person = users_.GetByID(ctx, user_id);
  if (!person) return Fail(person.error());
  std::vector<model::Artifact> out;
  // Usable only supplies candidates; MayUseApp decides on each. One failed check fails the whole
  // call, so a shortened list is not passed off as complete.
  for (model::Artifact& app : *candidates) {
    auto may = MayUseApp(ctx, app, *person);
    if (!may) return Fail(may.error());
    if (*may) out.push_back(std::move(app));
  }
  return out;
}

Result<model::Artifact> AppRunning::UsableApp(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                              const std::string& uid) {
  auto app = artifacts_.ByUID(ctx, workspace_id, uid);
  if (!app) return Fail(app.error());
  auto person = users_.GetByID(ctx, user_id);
  if (!person) return Fail(person.error());
  auto may = MayUseApp(ctx, *app, *person);
  if (!may) return Fail(may.error());
  // A refusal is reported as not found, so someone without the right does not learn from it that
  // the app exists.
  if (!*may) return Fail(store::ErrNotFound);
  return app;
}

Result<model::Artifact> AppRunning::AppByUID(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                             const std::string& uid) {
  return artifacts_.Get(ctx, workspace_id, user_id, uid);
}

// Starts from the stored keys and puts names in their place where the engine or look is known, so
// an unknown key is still shown as it is.
AppRunning::PartNames AppRunning::AppPartNames(const model::Artifact& app) const {
  PartNames out{.Database = app.Database, .Look = app.Look};
  if (const workshop::Engine* engine = workshop::EngineOf(app.Database)) out.Database = engine->Name;
  if (rt_.Catalog()) {
    if (const workshop::Look* look = rt_.Catalog()->FindLook(app.Look)) out.Look = look->Name;
  }
  return out;
}

// Best effort: problems are only logged, and DevelopApp goes on to start the app whatever happens
// here. Without a catalog, or with a look it does not know, the folder is left as it is.
void AppRunning::RefreshApp(const model::Artifact& app) {
  if (!rt_.Catalog()) return;
  const workshop::Look* look = rt_.Catalog()->FindLook(app.Look);
  if (look == nullptr) return;
  workshop::Spec spec{.Name = app.Name, .Handle = app.Handle, .Look = look, .Database = app.Database};
  workshop::Refreshed done = workshop::Refresh(*rt_.Catalog(), spec, rt_.Root() + "/" + app.Handle);
  if (done.Err) {
    log_.Warn().Err(*done.Err).Str("app", app.Handle).Msg("what is KUV's in an app could not be brought up to date");
  }
  if (!done.Changed.empty()) {
    log_.Info()
        .Str("app", app.Handle)
        .Int("files", static_cast<int64_t>(done.Changed.size()))
        .Msg("what is KUV's in an app was brought up to date");
  }
}

apprunner::UpResult AppRunning::StartApp(const Context& ctx, const model::Artifact& app) { return Up(ctx, app, false); }

apprunner::UpResult AppRunning::DevelopApp(const Context& ctx, const model::Artifact& app) {
  if (!rt_.Unusable().empty()) return {ErrAppsUnavailable, rt_.Dev().State(app.ID)};
  if (app.BuildOnly) return {ErrBuildOnly, rt_.Dev().State(app.ID)};
  // A running development process with its screens is returned as it is, so asking twice neither
  // refreshes the folder nor starts anything again.
  if (apprunner::State now = rt_.Dev().State(app.ID); now.Status == apprunner::kRunning && DevScreens(app.ID)) {
    return {std::nullopt, now};
  }
  RefreshApp(app);
  apprunner::UpResult up = Up(ctx, app, true);
  // Past these two returns only one case is left: Up was held back by ErrStructureWaits and the
  // app is not running.
  if ((up.Err && !base::Is(*up.Err, ErrStructureWaits)) || up.State.Status == apprunner::kRunning) return up;
  if (!up.Err) return up;
  auto change = rt_.Structure().TryStructure(ctx, app);
  // The waiting change goes ahead unasked only when the trial ran, found a change, nothing in it
  // failed and it is not risky. Otherwise the state is returned without an error, so the caller
  // has to read the wait from State and not from Err.
  if (!change || !*change || !(*change)->Failed.empty() || (*change)->Risky) {
    rt_.Dev().Refuse(app.ID, kStructureWaitsForYou);
    return {std::nullopt, rt_.Dev().State(app.ID)};
  }
  return Up(ctx, app, true, (*change)->Change);
}

apprunner::State AppRunning::AppState(int64_t app_id) const { return rt_.Published().State(app_id); }

apprunner::State AppRunning::DevState(int64_t app_id) const { return rt_.Dev().State(app_id); }

void AppRunning::StopApp(int64_t app_id, bool development) { (development ? rt_.Dev() : rt_.Published()).Stop(app_id); }

// Three checks follow one another: the start, the builder's Verify, and the smoke test against the
// running process. The first that fails gives the error, with the state from the start beside it.
// Nothing here stops the app after a failed check.
apprunner::UpResult AppRunning::RunApp(const Context& ctx, const model::Artifact& app, const std::string& approved) {
  apprunner::UpResult up = Up(ctx, app, true, approved);
  if (up.Err && base::Is(*up.Err, ErrStructureWaits)) {
    auto change = rt_.Structure().TryStructure(ctx, app);
    if (!change) return {change.error(), up.State};
    // Only a start without an approval may approve by itself. The repeated call carries the tried
    // change in `approved`, so if the structure still waits, that is reported instead of being
    // tried again.
    if (approved.empty() && *change && (*change)->Failed.empty() && !(*change)->Risky) {
      return RunApp(ctx, app, (*change)->Change);
    }
    return {workshop::StructureWaiting(*change ? **change : workshop::StructureChange{}), up.State};
  }
  if (up.Err) return up;

  const std::string folder = rt_.Root() + "/" + app.Handle;
  auto recipes = workshop::LoadRecipes(folder);
  if (!recipes) return {recipes.error(), up.State};
  workshop::Target target{.Root = folder,
                          .Server = &recipes->first,
                          .Screens = &recipes->second,
                          .Database = app.Database,
                          .Cache = workshop::CacheDir(folder)};
  if (auto verified = rt_.Builder().Verify(ctx, nullptr, target); !verified) return {verified.error(), up.State};
  auto failures = SmokeApp(ctx, app, folder, up.State.Port, up.State.Sockets);
  if (!failures) return {failures.error(), up.State};
  if (!failures->empty()) return {apprunner::SmokeError(std::move(*failures)), up.State};
  return up;
}

// Which process is tried depends on `port` and `sockets` alone: RunApp passes the development
// process, CheckStaged the one in the checks runner. An error means the test could not be carried
// out; failing screens come back in the list.
Result<std::vector<apprunner::Failure>> AppRunning::SmokeApp(const Context& ctx, const model::Artifact& app,
                                                             const std::string& folder, int port,
                                                             const std::string& sockets) {
  auto recipes = workshop::LoadRecipes(folder);
  if (!recipes) return Fail(recipes.error());
  // Contracts below 3 are not smoke tested and count as passed: contract 2 returns the empty list,
  // contract 3 goes on.
  if (recipes->first.Contract < 3) return std::vector<apprunner::Failure>{};
  auto owner = users_.GetByID(ctx, app.UserID);
  if (!owner) return Fail(owner.error());
  // The owner's development entry: the right to use the app, the keys and
  // the owner's groups, as the door would admit them.
  auto may = MayUseApp(ctx, app, *owner);
  if (!may) return Fail(may.error());
  if (!*may) return Fail("this address does not open the app");
  auto secrets = rt_.OpenSecrets(app);
  if (!secrets) return Fail(secrets.error());
  // The identity key has to be exactly 64 long and the pass key present, or the app is turned away
  // before anything is signed.
  if (secrets->IdentityKey.size() != 64 || secrets->PassKey.empty()) return Fail(ErrEarlierVersion);
  auto groups = GroupNames(ctx, app.WorkspaceID, owner->ID);
  if (!groups) return Fail(groups.error());
  const base::Time now = base::SystemClock().Now();
  const std::string subject = std::to_string(owner->ID);
  // Two identities for the same owner, moment and groups that differ only in the last flag, so
  // that Smoke gets both the assistant's and the person's.
  auto assistant =
      workshop::SignIdentity(secrets->IdentityKey, app.Handle, now, subject, owner->Name, owner->Email, *groups, true);
  auto person =
      workshop::SignIdentity(secrets->IdentityKey, app.Handle, now, subject, owner->Name, owner->Email, *groups, false);
  // Wiped before the signing results are looked at, so a failed signing does not skip it.
  // OPENSSL_cleanse is used because a compiler may drop an ordinary clearing of memory that is not
  // read again.
  OPENSSL_cleanse(secrets->IdentityKey.data(), secrets->IdentityKey.size());
  OPENSSL_cleanse(secrets->PassKey.data(), secrets->PassKey.size());
  OPENSSL_cleanse(secrets->DatabasePassword.data(), secrets->DatabasePassword.size());
  if (!assistant) return Fail(assistant.error());
  if (!person) return Fail(person.error());
  apprunner::SmokeReport report = apprunner::Smoke(ctx, workshop::Addr{port, sockets}, *assistant, *person);
  if (report.Err) return Fail(*report.Err);
  return std::move(report.Failures);
}

// The order matters: both runners let go of the app first, then its database, its folder and last
// its record are removed. A failure on the way returns early with the record still stored, so the
// app can still be found and its deletion asked for again.
Result<> AppRunning::DeleteApp(const Context& ctx, const model::Artifact& app) {
  rt_.Dev().Forget(app.ID);
  rt_.Published().Forget(app.ID);
  if (dbserver::Server* server = rt_.ServerFor(app.Database)) {
    if (auto up = server->Ensure(ctx); !up) return Fail(Errorf("reach the app's data to remove it: {}", up.error()));
    if (auto dropped = server->Drop(ctx, "app_" + app.Handle); !dropped) return dropped;
  }
  std::error_code ec;
  // A folder that is already missing is no error for remove_all, so a repeated deletion gets past
  // this step.
  fs::remove_all(rt_.Root() + "/" + app.Handle, ec);
  if (ec) return Fail(Errorf("remove the app's folder: {}", ec.message()));
  if (auto deleted = artifacts_.Delete(ctx, app.ID); !deleted) return deleted;

  Hub* hub = ws_.get();
  if (hub == nullptr) return {};
  // The app is gone by now, so the notices go out even if the caller has stopped waiting, and a
  // failed read from here on is logged while the deletion still counts as done.
  const Context read = base::WithoutCancel(ctx);
  auto users = users_.List(read);
  auto memberships =
      users ? workspaces_.AllMemberships(read) : Result<std::map<int64_t, std::vector<int64_t>>>(Fail(users.error()));
  if (!memberships) {
    log_.Warn().Err(memberships.error()).Str("app", app.Handle).Msg("tell people's screens an app was deleted");
    return {};
  }
  for (const model::User& person : *users) {
    auto of = memberships->find(person.ID);
    if (of == memberships->end() || std::ranges::find(of->second, app.WorkspaceID) == of->second.end()) continue;
    hub->Notify(app.WorkspaceID, person.ID,
                base::Json{{"type", "app"}, {"payload", {{"id", app.UID}, {"changed", true}}}});
  }
  return {};
}

// Only the app's own user is told here, with the published state; DeleteApp instead tells the
// workspace's members, and without a state.
void AppRunning::AppListChanged(const model::Artifact& app) {
  Hub* hub = ws_.get();
  if (hub == nullptr) return;
  hub->Notify(app.WorkspaceID, app.UserID,
              base::Json{{"type", "app"},
                         {"payload", {{"id", app.UID}, {"state", rt_.Published().State(app.ID)}, {"changed", true}}}});
}

}  // namespace kuv::app
