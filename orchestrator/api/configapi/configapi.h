// The configuration API: the route groups through which an administrator
// sets up a workspace (vendors and models, agents and the Gateway, tools,
// workflows). Each group is mounted by one function into
// the signed-in part of /v1; every route sits behind exactly one permission,
// every read and change is scoped to the caller's workspace, and a record of
// another workspace answers like a missing one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/router.h"
#include "app/permissions.h"
#include "app/toolsignin.h"
#include "app/vendors.h"
#include "logging/logging.h"
#include "model/config_records.h"

namespace kuv::app {
class AppToolbox;
}  // namespace kuv::app

namespace kuv::api::configapi {

// The answer body of one vendor: its credentials are told only as
// `has_credentials`.
base::Json VendorBody(const model::AIVendor& v);
// The answer body of one model; `machine` names the machine it is reached
// through, when it is.
base::Json ModelBody(const model::AIModel& m, std::string_view machine = {});

// What the vendors and models group works with; everything outlives its
// routes.
struct AIDeps {
  app::Permissions& Rights;
  app::Vendors& AI;
  logging::Logger Log;
};

void MountAI(const Router& guarded, const AIDeps& deps);
// "/connect/tool/callback", the public end of a custom tool's sign-in, on
// the root router.
void MountToolCallback(Router& root, app::ToolSignIns& sign_ins, logging::Logger log);
// POST "/apps/{handle}/ask" and "/apps/{handle}/tools/{tool}": a running
// app's question for the person's assistant and its use of one of its tools.
void MountAppCalls(Router& root, app::AppToolbox& tools, logging::Logger log);

}  // namespace kuv::api::configapi
