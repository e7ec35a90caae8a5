// How far the agent reaches the records of a person's apps with app_data,
// and the query handler that carries one call to an app's own database.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "dbserver/dbserver.h"
#include "model/content.h"
#include "sqlguard/policy.h"
#include "tool/tool.h"

namespace kuv::logging {
class Logger;
}  // namespace kuv::logging
namespace kuv::tool {
class TemplateRegistry;
}  // namespace kuv::tool

namespace kuv::app {

class AppsRuntime;

// What the agent may do with an app's records.
struct AppReach {
  std::string Access;  // "records" or "read"
  sqlguard::Policy Policy;
  bool Calls = false;  // stored routines may be called
};

// The reach of the app's records; none when the agent may not reach them.
// The app a conversation builds is reached whole but for the record of its
// migrations, whatever its settings say; app_db_version is never reached.
std::optional<AppReach> AppDataReach(const model::Artifact& app, bool builds);

// The query tool's configuration for the app's own database and account.
base::Json AppQueryConfig(const model::Artifact& app, int port, const std::string& password, const std::string& file,
                          const AppReach& reach);

// The database file of the app on an SQLite engine; empty on the others.
std::string AppDatabaseFile(const dbserver::Server& server, const model::Artifact& app);

// Runs one app_data call against the app's database as the reach of the
// record in hand allows, starting the engine's server when it is down,
// through the query tool of `templates`.
tool::Handler AppQuery(AppsRuntime& apps, const tool::TemplateRegistry& templates, const logging::Logger& log,
                       const model::Artifact& app, bool builds);

}  // namespace kuv::app
