// The tools of a person's apps in one turn: in the conversation that builds
// an app, the app-building tools over that one app, with the computer's
// terminal and file-writing tools taken away; and what the system prompt
// says of the person's apps.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/turninputs.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/content.h"
#include "model/identity.h"
#include "tool/registry.h"
#include "tool/tool.h"
#include "workshop/actions.h"

namespace kuv::store {
class ArtifactStore;
class UserStore;
}  // namespace kuv::store
namespace kuv::tool {
class TemplateRegistry;
}  // namespace kuv::tool
namespace kuv::tools::machine {
class Machines;
}  // namespace kuv::tools::machine

namespace kuv::app {

class AppsRuntime;
class CustomTools;
class Hub;
struct AppsDeps;

// The app tools of a person's turn, made with the runtime.
class AppTurnTools {
 public:
  AppTurnTools(AppsRuntime& rt, const AppsDeps& deps);

  // Adds the app tools of the turn to its loadout and gives back what the
  // prompt shows of the person's apps; nothing while apps are unusable.
  base::Result<AppsView> Append(const base::Context& ctx, tool::Loadout& loadout, const ProfileRequest& req);

 private:
  AppsRuntime& rt_;
  logging::Logger log_;
  store::ArtifactStore& artifacts_;
  store::UserStore& users_;
  std::shared_ptr<CustomTools> custom_;
  std::shared_ptr<tool::TemplateRegistry> templates_;
  std::shared_ptr<tools::machine::Machines> computers_;
  std::shared_ptr<Hub> ws_;
};

// The same where there may be no apps runtime (null): nothing then.
base::Result<AppsView> AppendAppTools(AppsRuntime* apps, const base::Context& ctx, tool::Loadout& loadout,
                                      const ProfileRequest& req);

// The actions of the app's published build for the person's turn: read
// again after each launch, else the ones known, else the ones kept in the
// app's folder. Never fails; problems are logged.
std::vector<workshop::ActionInfo> ActionsOf(AppsRuntime& apps, const logging::Logger& log, const base::Context& ctx,
                                            const model::Artifact& app, const model::User& person);
// Carries one call of the action to the app as the calling person (read
// from `users`), starting its published build when it is not running.
tool::Handler ActionHandler(AppsRuntime& apps, store::UserStore& users, const model::Artifact& app, std::string action);

// Opens the URL in the person's browser through its tool, waits a second
// and reads what the page reported and which requests failed; the encoded
// answer. Every occurrence of the pass, in the answer and in the browser's
// failure texts, is replaced by an ellipsis.
base::Result<std::string> LookThrough(const base::Context& ctx, const tool::Handler& browse, const std::string& url,
                                      const std::string& pass, const std::string& screen, const tool::Call& call);

// Takes the named tools out of the loadout's schemas, on-demand schemas and
// handlers, keeping the order of the rest.
void WithoutTools(tool::Loadout& loadout, const std::set<std::string, std::less<>>& names);

}  // namespace kuv::app
