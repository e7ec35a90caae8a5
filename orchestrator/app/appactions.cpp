// The actions of the apps a person may use, as tools of the person's turn:
// what each app can do, read from its published build once per launch, and
// one call of an action carried to the app as the person, through the
// assistant.
#include <fmt/format.h>

#include "app/appactions.h"
#include "app/appdoor.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "app/appworkshop.h"
#include "apprunner/runner.h"
#include "store/identity.h"
#include "tool/result.h"
#include "tools/apptools/apptools.h"
#include "workshop/actions.h"

namespace kuv::app {

using base::Context;

// Hands out a copy made under the lock, so a caller may move the list out while another turn
// replaces the entry. No value means the app's actions were not read since this object was made;
// an entry with an empty list means the app was asked and named none.
std::optional<AppActions::KnownActions> AppActions::Known(int64_t app_id) const {
  std::lock_guard lock(mu_);
  auto it = known_.find(app_id);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void AppActions::Know(int64_t app_id, KnownActions known) {
  std::lock_guard lock(mu_);
  known_[app_id] = std::move(known);
}

// No failure reaches the caller: each one is logged or passed over and ends in an older list or an
// empty one.
std::vector<workshop::ActionInfo> ActionsOf(AppsRuntime& apps, const logging::Logger& log, const Context& ctx,
                                            const model::Artifact& app, const model::User& person) {
  const apprunner::State state = apps.Running().AppState(app.ID);
  auto known = apps.Actions().Known(app.ID);
  const std::string folder = fmt::format("{}/{}", apps.Root(), app.Handle);
  // A running app is asked only when its launch is not the one the list came from: known 3 against
  // a state of 4 asks, 4 against 4 does not.
  if (state.Status == apprunner::kRunning && (!known || known->Version != state.Version)) {
    // The older list is returned without being stored under the new launch, so the next turn asks
    // the app again.
    auto before = [&] { return known ? known->List : std::vector<workshop::ActionInfo>{}; };
    auto entry = apps.Door().EntryFor(ctx, app, person, false);
    if (!entry) return before();
    auto token = entry->Identity(true);
    if (!token) return before();
    auto [fetch_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
    auto fetched = workshop::FetchActions(fetch_ctx, state.Addr(), *token);
    cancel();
    if (!fetched) {
      log.Warn().Err(fetched.error()).Str("app", app.Handle).Msg("an app did not say what it can do");
      return before();
    }
    apps.Actions().Know(app.ID, {state.Version, *fetched});
    if (auto kept = workshop::SaveActions(folder, *fetched); !kept) {
      log.Warn().Err(kept.error()).Str("app", app.Handle).Msg("what an app can do could not be kept");
    }
    return std::move(*fetched);
  }
  if (known) return std::move(known->List);
  // Reached only when the app is not running and nothing is known of it in memory.
  auto saved = workshop::SavedActions(folder);
  if (!saved) {
    log.Warn().Err(saved.error()).Str("app", app.Handle).Msg("what an app can do could not be read");
    return {};
  }
  return std::move(*saved);
}

// The runtime and the user store are held by reference and must outlive the handler; the app is a
// copy from when the handler was made, while the person and the running state are looked up at
// each call.
tool::Handler ActionHandler(AppsRuntime& apps, store::UserStore& users, const model::Artifact& app,
                            std::string action) {
  return [&apps, &users, app, action = std::move(action)](const Context& ctx,
                                                          const tool::Call& call) -> base::Result<tool::Result> {
    auto person = users.GetByID(ctx, call.UserID);
    if (!person) return tool::Failed("the app could not be reached for this person");
    if (apps.Running().AppState(app.ID).Status != apprunner::kRunning) {
      apprunner::UpResult up = apps.Running().StartApp(ctx, app);
      if (up.Err) {
        // The case is told by its exact text; any other wording falls through to the transient
        // answer below.
        if (up.Err->Message() == "this app has not been published yet") {
          return tool::Failed("the app has not been published yet: it can be used once its owner publishes a version");
        }
        return tool::Transient("the app could not be started just now");
      }
    }
    auto entry = apps.Door().EntryFor(ctx, app, *person, false);
    // Must come before the next check, which turns every remaining error into a transient one.
    if (!entry && base::Is(entry.error(), ErrWrongAddress)) return tool::Denied();
    if (!entry || !entry->Server.Running()) return tool::Transient("the app is not answering just now");
    auto token = entry->Identity(true);
    if (!token) return tool::Failed("the app could not be reached");
    auto answered = workshop::RunAction(ctx, entry->Server, *token, action, call.Args.empty() ? "{}" : call.Args);
    if (!answered) return tool::Transient("the app did not answer");
    return tools::apptools::ActionResult(answered->Status, answered->Body);
  };
}

}  // namespace kuv::app
