// Column lineage of views. Each analyzer describes a view's query as a small
// dialect-free outline (WITH lists, set-operation branches, FROM sources,
// select items and the column references inside them); Trace follows the
// outline against the catalog's column lists and says, for every output
// column, which base columns, routines and unresolved names feed it.
// Filters, grouping and ordering do not appear: only what flows into values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sqlguard/analyzer.h"

namespace kuv::sqlguard {

struct Query;

// One column reference.
struct Ref {
  // The parts written before the column (alias; or schema and table).
  std::vector<std::string> Qualifier;
  // The column name; "*" for a whole-row reference.
  std::string Column;
  // The name may be a function called without parentheses or a variable:
  // unresolved, it becomes a loose origin instead of a failure.
  bool Loose = false;
  // The name may be a pseudo-column without any origin.
  bool Pseudo = false;
};

// One select-list entry.
struct Item {
  bool Star = false;
  // For a star, the parts written before ".*".
  std::vector<std::string> Qualifier;
  std::string Name;
  std::vector<Ref> Refs;
  std::vector<std::shared_ptr<Query>> Queries;
  std::vector<std::string> Calls;
};

// One FROM source, joins flattened.
struct From {
  std::string Name;
  std::string Schema;
  std::string Table;
  // A derived table's query; null for a named source.
  std::shared_ptr<sqlguard::Query> Query;
  bool Lateral = false;
  std::vector<std::string> Columns;
  // Joined with USING or NATURAL: an unqualified star would merge columns.
  bool Merged = false;
};

// One SELECT block.
struct Select {
  std::vector<sqlguard::From> From;
  std::vector<Item> Items;
  // The right side of EXCEPT or MINUS: same column count, no origins.
  bool Removes = false;
};

// One common table expression.
struct Named {
  std::string Name;
  std::vector<std::string> Columns;
  bool Recursive = false;
  std::shared_ptr<sqlguard::Query> Query;
};

// One query expression; the first branch gives the column names.
struct Query {
  std::vector<Named> With;
  std::vector<Select> Branches;
};

// One list of origins per output column of the query; none when the outline
// cannot be traced.
std::optional<std::vector<std::vector<Source>>> Trace(const Query& query, const Tables& tables);

// The sources of `a` followed by those of `b`, each once (names compared
// without regard to case), the first spelling kept.
std::vector<Source> MergeSources(std::vector<Source> a, const std::vector<Source>& b);

}  // namespace kuv::sqlguard
