// The SQL Server driver, on FreeTDS through unixODBC. Statements keep their
// @p1, @p2 placeholders: they run through sp_executesql with the arguments
// declared beside them. Every connection reads a double-quoted name as an
// identifier (QUOTED_IDENTIFIER ON) before its first statement.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "datasource/datasource.h"

namespace kuv::datasource::sqlserver {

void Register();

// The ODBC connection text for `c`, without the password, which is added
// only when the connection is made. Errors: "unknown TLS mode %q" and the
// TLS settings' own.
base::Result<std::string> ConnectionText(const Config& c);

// The batch that runs `statement` with `args` bound to @p1, @p2...: the
// statement as a Unicode literal and one declaration per argument.
std::string Batch(const std::string& statement, const Args& args);

// The texts a read runs, one after the other on one session: the batch in a
// transaction that is always rolled back, so that a read can change nothing
// (XACT_ABORT makes any error end the transaction at once). A call of a
// procedure (EXEC) runs alone and unwrapped: a routine may be meant to write.
std::vector<std::string> ReadSteps(const std::string& statement, const Args& args);

}  // namespace kuv::datasource::sqlserver
