// What a SQLite view reads and where each of its columns comes from, and
// the tables any query text reads.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "sqlguard/analyzer.h"
#include "sqlguard/sqlite/tree.h"

namespace kuv::sqlguard::sqlite {

// The tables the subtree reads (main schema only, common table expressions
// left out), in the order first met; none when that list is incomplete.
std::optional<std::vector<Reference>> ReadsOf(const Tree& tree, const Node* n);

// The reads and column lineage of one CREATE VIEW text; none when it cannot
// be read, outlined or traced.
std::optional<Definition> ReadViewText(std::string_view definition, const Tables& tables);

}  // namespace kuv::sqlguard::sqlite
