// The SQLite driver, for database files kept on the server. Files are
// opened read-write but never created; every new connection proves the
// file is a database before it is used, and reads run on a connection that
// refuses every write while they last. A file's views and triggers may call
// only the functions SQLite marks harmless.
#pragma once

#include <string>

#include "datasource/datasource.h"

namespace kuv::datasource::sqlite {

void Register();

// "file:" and the path with "%", "?" and "#" escaped, then "?mode=rw".
std::string FileName(const std::string& path);

}  // namespace kuv::datasource::sqlite
