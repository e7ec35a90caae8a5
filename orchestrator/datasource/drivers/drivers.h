// Every data-source driver of this build, registered once at start-up
// before any tool is loaded.
#pragma once

namespace kuv::datasource::drivers {

// Safe to call more than once.
void RegisterAll();

}  // namespace kuv::datasource::drivers
