// The check that guards a rewritten statement: the statement as sent, read
// and written back without any change, must keep every literal value and
// name no function that the text does not name. Otherwise the rewritten
// statement could do something other than what was sent.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sqlguard/mysql/ast.h"

namespace kuv::sqlguard::mysql {

// The statement as read, kept from just before the analysis first changes
// its tree, so that the check needs no second reading of the text.
class Original {
 public:
  explicit Original(const Node& stmt) : stmt_(stmt) {}

  // Writes the statement back out and notes its values and functions; only
  // the first call does anything, and it must come before any change.
  void Keep();
  // Empty when the kept statement reads back keeping its values and naming
  // no function that `text` does not name; otherwise the refusal.
  std::string Faithful(std::string_view text) const;

 private:
  const Node& stmt_;
  bool kept_ = false;
  base::Result<std::string> restored_;
  std::vector<std::string> values_;
  std::vector<const Literal*> literals_;
};

}  // namespace kuv::sqlguard::mysql
