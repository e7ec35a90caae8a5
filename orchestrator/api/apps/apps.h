// The routes people make, run, open and pin apps with, under /v1/artifacts.
// Nothing is mounted where the server has no apps runtime.
#pragma once

#include <string>

#include "api/router.h"
#include "logging/logging.h"

namespace kuv::app {
class App;
class AppsRuntime;
}  // namespace kuv::app

namespace kuv::api::apps {

// The app area inside the signed-in group of /v1.
void MountApps(const Router& guarded, app::App& a);

}  // namespace kuv::api::apps
