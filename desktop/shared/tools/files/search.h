// Finding files by a name pattern and searching their text, below a
// workspace's folder or any folder named by an absolute path.
#pragma once

#include <nlohmann/json.hpp>

#include "shared/tools/mod/result.h"

namespace kuv::desktop {

ToolResult RunFindFiles(const nlohmann::json& args);
ToolResult RunSearchFiles(const nlohmann::json& args);

}  // namespace kuv::desktop
