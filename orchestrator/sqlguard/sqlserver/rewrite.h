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

namespace kuv::sqlguard::sqlserver {

// Token-range edits over one token stream: replace a range, insert before
// or after a token. A replacement covering earlier ones drops them; one
// inside an earlier replacement has nothing left to replace.
class Editor {
 public:
  void Replace(size_t first, size_t last, std::string text);
  void InsertBefore(size_t token, std::string text);
  void InsertAfter(size_t token, std::string text);
  bool Changed() const { return changed_; }
  // The whole text with the edits made; every other token as written.
  std::string Print(const Tree& tree) const;

 private:
  struct Replacement {
    size_t first, last;
    std::string text;
  };
  std::vector<Replacement> replacements_;
  std::vector<std::pair<size_t, std::string>> before_, after_;
  bool changed_ = false;
};

struct Rewritten {
  // For each item replaced, the hidden column that caused it.
  std::vector<std::string> hidden_fields;
  std::set<const Node*> masked_items;
};

// Edits `editor`; refusals go to the analysis. `statement` is the node the
// analysis covers.
void Rewrite(Analysis& a, const Guard& guard, const Node& statement, Editor& editor, Rewritten& out);

}  // namespace kuv::sqlguard::sqlserver
