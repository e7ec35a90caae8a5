// What a T-SQL routine's text reads and calls, decided nowhere: the catalog
// and the routine rules judge it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlguard/analyzer.h"
#include "sqlguard/sqlserver/tree.h"

namespace kuv::sqlguard::sqlserver {

// The tables and views the text reads (the last part of each name, as
// written, each name once) and the routines it calls (EXEC names first,
// then function names; a schema kept as "schema.name"). None when the text
// cannot be read, or holds SQL built from a string, a call on another
// server, a name in another database, or a procedure named without EXEC.
std::optional<Definition> ReadDefinition(std::string_view text);

// The dotted parts of a name node, each unquoted; a part skipped between
// two dots (db..t) is empty.
std::vector<std::string> Parts(const Tree& tree, const Node& name);

}  // namespace kuv::sqlguard::sqlserver
