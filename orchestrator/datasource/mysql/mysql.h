// The MySQL/MariaDB driver, on libmariadb. Connections never allow LOAD
// DATA LOCAL: a database server cannot ask this process for its files.
#pragma once

#include <string>

#include "base/error.h"
#include "datasource/datasource.h"

namespace kuv::datasource::mysql {

void Register();

// Run on every new session. The SQL guard reads statements as the server
// does with its default lexing: double quotes around strings and
// backslash escapes inside them. A server configured with ANSI_QUOTES or
// NO_BACKSLASH_ESCAPES (or a mode that implies them) would read `"ssn"`
// as a column the guard took for a string, so the session drops those
// modes and keeps every other.
extern const char* const kSessionModeStatement;

// The name under which equal TLS blocks share one set of settings:
// "kuv-" and 16 hex digits of a digest of the block; "skip-verify" or
// "true" for a bare "require" or "verify"; empty without TLS. Errors:
// "unknown datasource.TLS mode %q" and the TLS settings' own.
base::Result<std::string> RegisterTLS(const TLS& t);

}  // namespace kuv::datasource::mysql
