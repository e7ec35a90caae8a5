// Starting, stopping, opening and removing apps.
#include "api/apps/area.h"
#include "api/conventions.h"
#include "api/guard/guard.h"
#include "apprunner/smoke.h"
#include "workshop/build.h"

namespace kuv::api::apps {
namespace {

// Failures the app's state already shows to its owner.
bool ShownInState(const base::Error& err) {
  // The last case has no type of its own and is known by its exact words: reword that error where
  // it is made and it counts as unexpected here, so Start and StartDevelop would log it.
  return base::As<workshop::BuildError>(err) || base::As<apprunner::StartError>(err) ||
         base::As<std::vector<apprunner::Failure>>(err) || err.Message() == "this app has not been published yet";
}

// Both ways of opening an app end here, so an address and a failure look the same to the client
// whichever way was taken.
void AnswerOpen(Area& area, Response& res, const model::Artifact& app, const base::Result<std::string>& address) {
  if (!address) {
    if (base::Is(address.error(), app::ErrEarlierVersion)) {
      return WriteError(res, http::status::conflict, "made_earlier", app::kMadeEarlier);
    }
    area.log.Error().Err(address.error()).Str("app", app.Handle).Msg("an app could not be opened");
    return WriteError(res, http::status::internal_server_error, "server_error", "temporary failure");
  }
  // Keeps caches from storing the address: Open gets it for one user, and a stored one could be
  // given out again later.
  res.Header.set(http::field::cache_control, "no-store");
  WriteJSON(res, http::status::ok, base::Json{{"address", *address}});
}

}  // namespace

void Area::Start(Request& req, Response& res) {
  auto app = Usable(req, res);
  if (!app) return;
  auto up = apps.Running().StartApp(req.Ctx, *app);
  // A failed start does not change the kind of answer: the app's body is sent either way, and the
  // log gets only what the owner could not see in it.
  if (up.Err && !ShownInState(*up.Err)) {
    log.Warn().Err(*up.Err).Str("app", app->Handle).Msg("an app could not be started");
  }
  AnswerBody(req, res, *app);
}

void Area::StartDevelop(Request& req, Response& res) {
  auto app = Owned(req, res);
  if (!app) return;
  // Turned away before DevelopApp is called, so nothing is started for such an app.
  if (app->BuildOnly) return BuildOnly(res);
  auto up = apps.Running().DevelopApp(req.Ctx, *app);
  if (up.Err && !ShownInState(*up.Err)) {
    log.Warn().Err(*up.Err).Str("app", app->Handle).Msg("an app could not be started");
  }
  AnswerBody(req, res, *app);
}

void Area::Stop(Request& req, Response& res) {
  auto app = Owned(req, res);
  if (!app) return;
  // The flag picks which running copy to stop: false the published one, true, as in StopDevelop,
  // the one under development.
  apps.Running().StopApp(app->ID, false);
  AnswerBody(req, res, *app);
}

void Area::StopDevelop(Request& req, Response& res) {
  auto app = Owned(req, res);
  if (!app) return;
  apps.Running().StopApp(app->ID, true);
  AnswerBody(req, res, *app);
}

void Area::Open(Request& req, Response& res) {
  auto app = Usable(req, res);
  if (!app) return;
  AnswerOpen(*this, res, *app, apps.Door().OpenPublished(*app, guard::ClaimsFrom(req)->UserID));
}

void Area::OpenDevelop(Request& req, Response& res) {
  auto app = Owned(req, res);
  if (!app) return;
  if (app->BuildOnly) return BuildOnly(res);
  // Screens that already run are used as they are, so opening a second time starts nothing. Only
  // when there are none is the app started and asked for again, since the start's result is read
  // here just for its error.
  auto screens = apps.Running().DevScreens(app->ID);
  if (!screens) {
    auto up = apps.Running().DevelopApp(req.Ctx, *app);
    // Only this error ends the matter at once. After another one the screens are still looked for:
    // if the app's server failed but its screens came up, the address is given and the error is
    // dropped.
    if (up.Err && base::Is(*up.Err, app::ErrEarlierVersion)) {
      return AnswerOpen(*this, res, *app, base::Fail(*up.Err));
    }
    screens = apps.Running().DevScreens(app->ID);
    if (!screens) {
      return AnswerOpen(*this, res, *app,
                        base::Fail(up.Err ? *up.Err : base::Error("the app's screens did not start")));
    }
  }
  AnswerOpen(*this, res, *app, screens->Base);
}

void Area::Remove(Request& req, Response& res) {
  auto app = Owned(req, res);
  if (!app) return;
  if (auto gone = apps.Running().DeleteApp(req.Ctx, *app); !gone) {
    log.Error().Err(gone.error()).Str("app", app->Handle).Msg("an app could not be deleted");
    return WriteError(res, http::status::internal_server_error, "server_error",
                      "The app could not be deleted. Nothing of it was lost; try again.");
  }
  res.Write(http::status::no_content, "");
}

}  // namespace kuv::api::apps
