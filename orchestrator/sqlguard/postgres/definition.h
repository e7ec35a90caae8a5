// Reading SQL stored in the database: a SQL routine's body and a view's
// defining query, with what they read and call and, for a view, where each
// output column's values come from.
#pragma once

#include <optional>
#include <string_view>

#include "sqlguard/analyzer.h"

namespace kuv::sqlguard::postgres {

std::optional<Definition> ReadBody(std::string_view body);
std::optional<Definition> ReadViewDefinition(std::string_view definition, const Tables& tables);

}  // namespace kuv::sqlguard::postgres
