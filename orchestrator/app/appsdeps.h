// What the apps runtime is made with: the services, the store interfaces
// and the server's settings its parts work with, each named, and the two
// things of the server it calls back (a person's chat profile, the stop at
// shut-down). The runtime hands each of its parts the pieces it uses.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"

namespace kuv::config {
struct Config;
}  // namespace kuv::config
namespace kuv::crypto {
class Keyring;
}  // namespace kuv::crypto
namespace kuv::model {
struct Profile;
}  // namespace kuv::model
namespace kuv::provider {
class Gateway;
}  // namespace kuv::provider
namespace kuv::run {
class Manager;
}  // namespace kuv::run
namespace kuv::store {
class AgentStore;
class ArtifactStore;
class BrainStore;
class GroupStore;
class ToolStore;
class UserStore;
class WorkspaceStore;
}  // namespace kuv::store
namespace kuv::tool {
class TemplateRegistry;
}  // namespace kuv::tool
namespace kuv::tools::machine {
class Machines;
}  // namespace kuv::tools::machine

namespace kuv::app {

class CustomTools;
class Hub;
class Permissions;
class Stoppable;
struct ProfileRequest;

// The profile of a person's chat turn: server defaults, the workspace's
// default agent, the workflow chosen for the person.
using ProfileResolver =
    std::function<base::Result<model::Profile>(const base::Context& ctx, const ProfileRequest& req)>;

// What the apps runtime works with, each named; its services take from it
// what they use. Everything referred to outlives the runtime.
struct AppsDeps {
  // The apps folder, the build and database bundles, the templates and the
  // server's own listening address.
  const config::Config& Config;
  logging::Logger Log;
  // Seals the apps' secrets in their records.
  const crypto::Keyring& Keyring;
  store::ArtifactStore& Artifacts;
  store::AgentStore& Agent;
  store::BrainStore& Brains;
  store::GroupStore& Groups;
  store::ToolStore& Tools;
  store::UserStore& Users;
  store::WorkspaceStore& Workspaces;
  // Who may build apps, and in whose name a change is written.
  Permissions& Rights;
  // Binds the workspace tools given to apps; may be null.
  std::shared_ptr<CustomTools> Custom;
  // The person's chat model, for plans and a running app's questions.
  std::shared_ptr<provider::Gateway> Gateway;
  // The query tool an agent reaches an app's records with.
  std::shared_ptr<tool::TemplateRegistry> Templates;
  // The person's linked computers, whose browser looks at an app.
  std::shared_ptr<tools::machine::Machines> Computers;
  // Either may be null.
  std::shared_ptr<Hub> WS;
  std::shared_ptr<run::Manager> Runs;
  // The profile of a person's chat turn, for the model an app's plan and
  // its questions go to, and the new app's first conversation.
  ProfileResolver ResolveProfile;
  // Hands the runtime to whoever stops the server's services.
  std::function<void(std::shared_ptr<Stoppable>)> StopAtShutdown;
};

}  // namespace kuv::app
