// The routes people make, run, open and pin apps with, under /v1/artifacts.
// Nothing is mounted where the server has no apps runtime (`apps` null).
#pragma once

#include <string>

#include "api/router.h"
#include "logging/logging.h"

namespace kuv::app {
class AppsRuntime;
class Permissions;
}  // namespace kuv::app

namespace kuv::api::apps {

// The app area inside the signed-in group of /v1.
void MountApps(const Router& guarded, app::AppsRuntime* apps, app::Permissions& rights, const logging::Logger& log);
// The apps console under /v1/apps, behind "apps:manage".
void MountAppsConsole(const Router& guarded, app::AppsRuntime* apps, app::Permissions& rights,
                      const logging::Logger& log);
// The door at /apps/ and the requests of running apps, at the root.
void MountAppDoor(Router& root, app::AppsRuntime* apps, const logging::Logger& log);
// The templates' sample app at /app-sample/, at the root.
void MountAppSample(Router& root, app::AppsRuntime* apps);

// The door's protective headers for pages under `base`, each replacing an
// earlier value; `develop` lets the pages reach the live-reload socket.
void Sealed(http::fields& h, const Request& req, const std::string& base, bool develop);
// The same from the origin ("https://host") and its sockets' ("wss://host").
void SealWith(http::fields& h, const std::string& origin, const std::string& sockets, const std::string& base,
              bool develop);

}  // namespace kuv::api::apps
