// The edits that keep hidden values out of a T-SQL statement's answer:
// items returning a hidden column read the placeholder under their output
// name, stars over a table with a hidden column become column lists, and
// reads of the INFORMATION_SCHEMA views are narrowed to the tables the
// policy shows.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "sqlguard/guard.h"
#include "sqlguard/sqlserver/analysis.h"
#include "sqlguard/token_tree.h"

namespace kuv::sqlguard::sqlserver {

struct Rewritten {
  // For each item replaced, the hidden column that caused it.
  std::vector<std::string> hidden_fields;
  std::set<const Node*> masked_items;
};

// Edits `editor`; refusals go to the analysis. `statement` is the node the
// analysis covers.
void Rewrite(Analysis& a, const Guard& guard, const Node& statement, TokenEdits& editor, Rewritten& out);

}  // namespace kuv::sqlguard::sqlserver
