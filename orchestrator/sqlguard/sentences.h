// Sentences and pieces of sentences that every dialect's analyzer says in
// the same words, and the placeholder that hidden values read as.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kuv::sqlguard {

inline constexpr std::string_view kPlaceholder = "[hidden]";

// The text between two `quote` characters, each quote inside doubled: a SQL
// string ('...') or a quoted name ("...").
std::string QuoteDoubled(char quote, std::string_view text);
// The values as SQL strings, joined with ", ".
std::string SqlStrings(const std::vector<std::string>& values);

// A * over a table with a hidden field that cannot be written out: in the
// rows a write reads, or over sources whose columns are not all known.
inline constexpr std::string_view kStarFeedsWrite =
    "This statement writes rows read with *, and one of those columns is hidden. Name the columns you mean to write, "
    "leaving the hidden one out.";
inline constexpr std::string_view kStarColumnsUnknown =
    "Which columns * stands for could not be established, and one of the tables has a hidden field. Name the columns "
    "you want.";

// The lower-cased first letter, unless the second is upper case (a keyword
// such as EXPLAIN keeps its case).
std::string LowerFirst(std::string_view s);
// "a", "a" and "b", "a", "b" and "c"; each quoted.
std::string QuoteAll(const std::vector<std::string>& names);

// A hidden field used to filter, join, group or sort.
std::string HiddenInFilter(std::string_view column);
// A name that may be a hidden field used to filter, join, group or sort.
std::string MaybeHiddenInFilter(std::string_view column);
// A hidden field written to.
std::string WriteHidden(std::string_view column);
// A hidden field copied into another column.
std::string CopyHidden(std::string_view column);
// An INSERT without a column list into a table with a hidden field.
std::string InsertAllColumns(std::string_view column, std::string_view table);

// A built-in that reads the server's files, reaches other servers or loads
// code: refused under any policy.
std::string ReachesOutside(std::string_view routine);

// The fragments of BodyKeepsPolicy: a body refused with `reason`, and a body
// that would need the hidden fields named (none: a star or a catalog filter)
// replaced.
std::string BodyNotPermitted(std::string_view reason);
std::string BodyReturnsHidden(const std::vector<std::string>& hidden_fields);

}  // namespace kuv::sqlguard
