// The records of a person's apps as app_data reaches them: each call opens
// the app's secrets and binds a query handler of its own to the app's
// database, held to the app's access and table and field policy.
#include "app/appdata.h"

#include "app/apps.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "dbserver/dbserver.h"
#include "workshop/build.h"
#include "workshop/recipe.h"
#include "workshop/toolchain.h"

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "datasource/query/template.h"
#include "dbserver/sqlite.h"
#include "logging/logging.h"
#include "tool/result.h"
#include "tool/template.h"

namespace kuv::app {

using base::Json;

namespace {

// Carries a tool call to the database of one app. AppQuery returns a handler that, on each call,
// works out the reach with AppDataReach, brings the engine's server up, opens the secrets, builds
// a configuration with AppQueryConfig and binds the query tool to it. The order matters: a refused
// call starts no server and opens no secrets, and the port is read after the server is up.
constexpr std::string_view kMigrationsTable = "app_db_version";

}  // namespace

// The app's own settings are not consulted when builds is set, so even an app whose access is none
// is reached then, without stored routines.
std::optional<AppReach> AppDataReach(const model::Artifact& app, bool builds) {
  if (builds) {
    return AppReach{.Access = "records",
                    .Policy = {.TableMode = std::string(sqlguard::kDenylist),
                               .Tables = std::string(kMigrationsTable),
                               .FieldMode = {},
                               .Fields = {}},
                    .Calls = false};
  }
  if (app.DataAccess == "none") return std::nullopt;
  AppReach reach;
  reach.Access = app.DataAccess == "read" ? "read" : "records";
  if (!app.DataPolicy.empty()) {
    auto parsed = base::ParseJson(app.DataPolicy);
    // A policy that cannot be read denies the app's records altogether, since going on would drop
    // the limits it was meant to set.
    if (!parsed) return std::nullopt;
    auto policy = sqlguard::PolicyFromJson(*parsed);
    if (!policy) return std::nullopt;
    reach.Policy = std::move(*policy);
  }
  // An allowlist is kept as given. Other modes, the empty one included, become a denylist with the
  // migrations table added on a line of its own: salaries turns into salaries and app_db_version,
  // and an empty list into app_db_version alone.
  if (reach.Policy.TableMode != sqlguard::kAllowlist) {
    reach.Policy.TableMode = std::string(sqlguard::kDenylist);
    reach.Policy.Tables =
        std::string(base::TrimSpace(fmt::format("{}\n{}", base::TrimSpace(reach.Policy.Tables), kMigrationsTable)));
  }
  reach.Calls = app.DataCallRoutines;
  return reach;
}

// An SQLite app uses file and ignores port and password; the other engines do the reverse.
Json AppQueryConfig(const model::Artifact& app, int port, const std::string& password, const std::string& file,
                    const AppReach& reach) {
  Json allow = Json::object();
  if (reach.Calls) allow["call_routines"] = "true";
  if (app.Database == "sqlite") {
    return Json{{"driver", "sqlite"},
                {"database", file},
                {"access", reach.Access},
                {"policy", sqlguard::ToJson(reach.Policy)},
                {"allow", std::move(allow)}};
  }
  // Serves as both database and account name, and must match what the app's creation provisioned:
  // app_shop for the handle shop.
  const std::string name = fmt::format("app_{}", app.Handle);
  // MariaDB is reached through the mysql driver. The connection stays on the loopback address,
  // where TLS is turned off.
  return Json{{"driver", app.Database == "postgres" ? "postgres" : "mysql"},
              {"host", "127.0.0.1"},
              {"port", port},
              {"database", name},
              {"username", name},
              {"password", password},
              {"tls", {{"mode", "disable"}}},
              {"access", reach.Access},
              {"policy", sqlguard::ToJson(reach.Policy)},
              {"allow", std::move(allow)}};
}

std::string AppDatabaseFile(const dbserver::Server& server, const model::Artifact& app) {
  const auto* sqlite = dynamic_cast<const dbserver::SQLiteServer*>(&server);
  return sqlite == nullptr ? std::string() : sqlite->File(fmt::format("app_{}", app.Handle));
}

// The handler keeps references to apps and templates, which must outlive it, but a copy of the
// app's record. Settings changed later therefore take effect through a new handler.
tool::Handler AppQuery(AppsRuntime& apps, const tool::TemplateRegistry& templates, const logging::Logger& log,
                       const model::Artifact& app, bool builds) {
  return [&apps, &templates, log, app, builds](const base::Context& ctx,
                                               const tool::Call& call) -> base::Result<tool::Result> {
    auto reach = AppDataReach(app, builds);
    if (!reach) return tool::Denied();
    dbserver::Server* server = apps.ServerFor(app.Database);
    if (server == nullptr) return tool::Failed("this app's database is not available on this computer");
    // A server that does not start is reported as transient, unlike the failures below. The cause
    // goes to the log, and the caller gets a general message.
    if (auto up = server->Ensure(ctx); !up) {
      log.Warn().Err(up.error()).Str("app", app.Handle).Msg("the apps' database server could not be started");
      return tool::Transient("the app's data could not be reached just now");
    }
    auto secrets = apps.OpenSecrets(app);
    if (!secrets) {
      log.Error().Err(secrets.error()).Str("app", app.Handle).Msg("an app's secrets could not be opened");
      return tool::Failed("the app's data could not be reached");
    }
    auto config = base::EncodeJson(
        AppQueryConfig(app, server->Port(), secrets->DatabasePassword, AppDatabaseFile(*server, app), *reach));
    if (!config) return tool::Failed("the app's data could not be reached");
    // The cast gives null both when no template is found under this name and when it is of another
    // type.
    auto query = std::dynamic_pointer_cast<const datasource::query::QueryTemplate>(templates.Get("query"));
    if (!query) return tool::Failed("the app's data could not be reached");
    auto bound = query->BindAsGiven(*config);
    if (!bound) {
      log.Error().Err(bound.error()).Str("app", app.Handle).Msg("an app's database tool could not be bound");
      return tool::Failed("the app's data could not be reached");
    }
    return (*bound)(ctx, call);
  };
}

}  // namespace kuv::app
