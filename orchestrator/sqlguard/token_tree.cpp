/*
 * Keeps the list of replacements free of ranges nested in one another as each is added, and sorts
 * them by start token for printing.
 */
#include "sqlguard/token_tree.h"

namespace kuv::sqlguard {

void TokenEdits::Replace(size_t start, size_t stop, std::string text) {
  for (const Edit& e : edits_) {
    // An equal range counts as inside, so the first one stays.
    if (e.start <= start && stop <= e.stop) return;
  }
  std::erase_if(edits_, [&](const Edit& e) { return start <= e.start && e.stop <= stop; });
  edits_.push_back(Edit{start, stop, std::move(text)});
}

std::vector<TokenEdits::Edit> TokenEdits::Sorted() const {
  std::vector<Edit> sorted = edits_;
  std::ranges::sort(sorted, {}, &Edit::start);
  return sorted;
}

}  // namespace kuv::sqlguard
