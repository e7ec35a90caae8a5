// Files read by path, outside an app's confined root: the installation's
// templates, and migrations folders the server reads but never writes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kuv::workshop {

// The file's bytes: "read <path>: <cause>".
base::Result<std::string> ReadWhole(const std::string& path);

// The names of the entries of a folder that are not folders, in no order;
// a missing folder has none.
base::Result<std::vector<std::string>> NonFolders(const std::string& dir);

// The names of all the entries of a folder in byte order: "list <dir>:
// <cause>".
base::Result<std::vector<std::string>> SortedNames(const std::string& dir);

}  // namespace kuv::workshop
