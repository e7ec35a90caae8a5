// `.env` files: variables put into the process environment without
// overriding what it already holds. A file with a syntax error is ignored
// whole.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kuv::config {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The variables of a `.env` text in file order, or the syntax error.
base::Result<EnvPairs> ParseDotenv(std::string_view text);

// Reads `path` and sets each variable the environment does not hold yet.
// A missing, unreadable or malformed file changes nothing.
void ApplyDotenv(const std::string& path);

}  // namespace kuv::config
