#include "sqlguard/sqlserver/statement.h"

#include <vector>

namespace kuv::sqlguard::sqlserver {
namespace {

// The sql_clauses nodes with no sql_clauses above them, and the procedures
// named without EXEC. Nothing inside a sql_clauses is either (a procedure
// named without EXEC stands only at the head of a batch), so the walk does
// not go into one.
void Collect(const Node* n, std::vector<const Node*>& kept, size_t& named) {
  if (n->rule == Rule::kExecuteBodyBatch) ++named;
  if (n->rule == Rule::kSqlClauses) {
    kept.push_back(n);
    return;
  }
  for (const Node* k : n->kids) Collect(k, kept, named);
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
  Collect(out.tree->Root(), kept, named);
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
