// Where the values of a T-SQL view's columns come from.
#pragma once

#include <optional>
#include <string_view>

#include "sqlguard/analyzer.h"

namespace kuv::sqlguard::sqlserver {

// What the view reads and calls (as ReadDefinition finds them) and, per
// output column in order, its origins traced against `tables`. None when
// the definition cannot be read, or holds anything the outline cannot
// express: the view is then opaque.
std::optional<Definition> ReadViewText(std::string_view definition, const Tables& tables);

}  // namespace kuv::sqlguard::sqlserver
