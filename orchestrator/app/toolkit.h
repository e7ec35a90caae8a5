// The sources of the server's own tools, in the one list a new family of
// tools joins.
#pragma once

#include "tools/source.h"

namespace kuv::app {

// Adds every source this server has, in the order of registration.
void AddToolSources(tools::Sources& sources, const tools::Deps& deps);

}  // namespace kuv::app
