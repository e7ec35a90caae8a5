#include "sqlguard/sqlserver/statement.h"

#include <vector>

namespace kuv::sqlguard::sqlserver {
namespace {

// The sql_clauses nodes with no sql_clauses above them, and the procedures
// named without EXEC.
void Collect(const Node* n, bool inside, std::vector<const Node*>& kept, size_t& named) {
  if (n->rule == Rule::kExecuteBodyBatch) ++named;
  bool clause = n->rule == Rule::kSqlClauses;
  if (clause && !inside) kept.push_back(n);
  for (const Node* k : n->kids) Collect(k, inside || clause, kept, named);
}

}  // namespace

OneStatement ReadStatement(std::string_view text) {
  OneStatement out{.tree = std::make_unique<Tree>(std::string(text))};
  if (!Parse(*out.tree)) {
    out.refusal = "That could not be read as a statement. Check the SQL and write it again.";
    return out;
  }
  std::vector<const Node*> kept;
  size_t named = 0;
  Collect(out.tree->Root(), false, kept, named);
  if (kept.empty()) {
    out.refusal = "the statement was empty";
  } else if (kept.size() > 1 || named > 0) {
    out.refusal = "Send one statement per call. Statements joined together are not permitted.";
  } else {
    out.node = kept.front();
  }
  return out;
}

}  // namespace kuv::sqlguard::sqlserver
