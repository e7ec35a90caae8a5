// Making an app: what the new-app form offers, the check of a request, and
// the app made from it (handle, secrets, database, folder, port, record,
// tools, brain, develop conversation), started for development.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/apptoolbox.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "logging/logging.h"
#include "model/content.h"

namespace kuv::dbserver {
class Server;
}  // namespace kuv::dbserver
namespace kuv::store {
class AgentStore;
class ArtifactStore;
}  // namespace kuv::store

namespace kuv::app {

class AppsRuntime;
struct AppsDeps;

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

class AppMaking {
 public:
  AppMaking(AppsRuntime& rt, const AppsDeps& deps);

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

  // A new app's handle, database password and sealed secrets, with its
  // database and account made; the caller wipes the password.
  struct Fresh {
    std::string Handle;
    std::string Password;
    std::string Sealed;
  };
  base::Result<Fresh> Provisioned(const base::Context& ctx, dbserver::Server& server, const std::string& name);
  // Gives the new app a free port and stores its record; when either fails,
  // `undo` takes away what was made for it before.
  base::Result<> StoreNewApp(const base::Context& ctx, model::Artifact& app, const std::function<void()>& undo);

 private:
  AppsRuntime& rt_;
  logging::Logger log_;
  store::ArtifactStore& artifacts_;
  store::AgentStore& agent_;
};

}  // namespace kuv::app
