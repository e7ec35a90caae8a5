// A kind's grid (the code through which the server searches, sorts, filters
// and pages its records) given to a kind made before grids existed, the
// name of its grid call, what the app's web kit exports, and the Go
// declarations that tell whether generated code clashes with the app's own.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workshop/kinds.h"
#include "workshop/project.h"

namespace kuv::workshop {

// Writes the grid files of a kind of .kuv/kinds.json beside its store;
// .kuv/kinds.json stays as it is.
base::Result<std::vector<std::string>> AddKindGrid(const Project& project, std::string_view database,
                                                   std::string_view name, const GoFormat& format);

// "grid" and the kind's name in Pascal case: gridLineItems.
std::string GridCall(std::string_view name);

// The names web/src/kit/index.ts exports in braced lists, type-only ones
// left out; none when it cannot be read.
std::vector<std::string> KitParts(const std::string& root);

// The top-level names a Go file declares: functions but init, methods as
// Type.Method, types, variables and constants but _. A file that does not
// read (by `format`) declares nothing.
std::set<std::string> GoDeclared(std::string_view src, const GoFormat& format);

// The name of a receiver's type, written as its tokens: T, *T, T[A] and
// *T[A, B] give T; anything else gives "".
std::string ReceiverName(const std::vector<std::string>& tokens);

// Where a generated Go file declares a name an existing Go file of its
// folder declares: "name in path", or "".
std::string DeclaredAlready(const Project& project, const std::vector<KindFile>& files, const GoFormat& format);

// The first of the names that no Go file of the folder declares, or "".
std::string Undeclared(const Project& project, std::string_view folder, const std::vector<std::string>& names,
                       const GoFormat& format);

}  // namespace kuv::workshop
