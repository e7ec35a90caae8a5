// `kuv schema [--dump-sql] [--update [--allow-destructive]] [--pull]`: the
// live database against the declared schema in the folder schema/ of the
// working folder.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/kuv/bootstrap.h"

namespace kuv::cmd::kuv {

// The command's flags, as its help lists them.
void PrintSchemaFlags(std::ostream& out);

base::Result<> RunSchema(const base::Context& ctx, const std::string& dsn, const std::vector<std::string>& args,
                         CommandIO io);

}  // namespace kuv::cmd::kuv
