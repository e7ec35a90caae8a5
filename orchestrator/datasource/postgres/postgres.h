// The PostgreSQL driver, on libpq. Each connection is tried exactly once
// (no fallback without TLS), reads run in READ ONLY transactions, and a
// backslash in an ordinary string literal is an ordinary character.
#pragma once

#include <string>

#include "base/error.h"
#include "datasource/datasource.h"

namespace kuv::datasource::postgres {

void Register();

// The connection text: host, port, dbname and user, each quoted, with
// every backslash and single quote escaped. The password never appears.
std::string ConnectionText(const Config& c);

}  // namespace kuv::datasource::postgres
