// A T-SQL text read as exactly one statement, the first step of every check.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sqlguard/sqlserver/tree.h"

namespace kuv::sqlguard::sqlserver {

struct OneStatement {
  std::unique_ptr<Tree> tree;
  // The statement's sql_clauses node; null when refused.
  const Node* node = nullptr;
  // The sentence of a refusal; empty when the text holds one statement.
  std::string refusal;
};

// Reads the text as one statement. A BEGIN...END block is one statement; the
// statements of a routine's body, and a procedure named without EXEC at the
// head of a batch, count one each.
OneStatement ReadStatement(std::string_view text);

}  // namespace kuv::sqlguard::sqlserver
