// The table and field policy of a database tool or of an app's database:
// which tables may be used at all (a Tables box of name patterns under a
// Table rule) and which fields are never shown (a Fields box of table.field
// lines under a Field rule). The boxes are kept as typed; every operation
// reads them afresh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kuv::sqlguard {

// A rule, compared byte for byte: "", "allowlist" or "denylist". Any other
// text (a capital letter included) is not a mode.
using Mode = std::string;
inline constexpr std::string_view kAllowlist = "allowlist";
inline constexpr std::string_view kDenylist = "denylist";

// One line of the Fields box: the table and column patterns, or the problem
// sentence of a malformed line (and then empty patterns).
struct MaskEntry {
  std::string Table;
  std::string Column;
  std::string Err;
};

// The boxes of a policy read into lines, for callers that ask many
// questions of one policy.
struct ParsedPolicy {
  Mode TableMode;
  std::vector<std::string> Tables;
  Mode FieldMode;
  std::vector<MaskEntry> Fields;

  bool AllowsTable(std::string_view table) const;
  bool MasksColumn(std::string_view table, std::string_view column) const;
  bool CouldHideColumn(std::string_view column) const;
};

struct Policy {
  Mode TableMode;
  std::string Tables;
  Mode FieldMode;
  std::string Fields;

  // Whether the policy restricts anything: some table line or some field
  // line (malformed ones count). The rules alone do not make it active.
  bool Active() const;
  // The first problem, its message exactly the sentence for the person who
  // typed the policy.
  base::Result<> Validate() const;
  // Whether a table of this name may be used, by the Tables box alone.
  bool AllowsTable(std::string_view table) const;
  // Whether this column of this table is hidden, by the Fields box alone.
  bool MasksColumn(std::string_view table, std::string_view column) const;
  // Whether a column of this name could be hidden in some table.
  bool CouldHideColumn(std::string_view column) const;
  bool MasksAnyColumn(std::string_view table, const std::vector<std::string>& columns) const;

  // The Tables box as trimmed, lower-cased, non-empty lines.
  std::vector<std::string> TableEntries() const;
  // One entry per line of the Fields box, well formed or not.
  std::vector<MaskEntry> FieldEntries() const;
  ParsedPolicy Parse() const { return {TableMode, TableEntries(), FieldMode, FieldEntries()}; }
};

// Whether the lower-cased name matches the lower-cased pattern, in which "*"
// stands for any run of characters.
bool MatchPattern(std::string_view pattern, std::string_view name);

// The stored form: an object of the four keys, each left out when empty.
base::Json ToJson(const Policy& p);
// Unknown keys are ignored; a key that is not a string is an error.
base::Result<Policy> PolicyFromJson(const base::Json& j);

}  // namespace kuv::sqlguard
