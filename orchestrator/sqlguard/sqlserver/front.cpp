/*
 * Sorts a parsed statement by kind and refuses the kinds that are not allowed. Statement sends
 * data statements to Dml and EXEC to Execute; Dml hands the permitted ones to the Analysis, which
 * walks them. EXEC names, also those inside an INSERT, and function names found by RoutineCall end
 * in CallNamed, where the guard decides. Refusals are left as the reason in the Analysis, so
 * callers must look there before they go on to Decide.
 */
#include "sqlguard/sqlserver/front.h"

#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/catalog.h"
#include "sqlguard/sqlserver/definition.h"

namespace kuv::sqlguard::sqlserver {

// Works as a list of what is allowed: a kind not matched here falls through to the refusal.
void Statement(Analysis& a, const Guard& guard, const Node& clauses) {
  const Node* kid = clauses.kids.empty() ? nullptr : clauses.kids.front();
  if (kid != nullptr && kid->rule == Rule::kAnotherStatement) {
    if (const Node* exec = kid->Kid(Rule::kExecuteStatement)) {
      Execute(a, guard, *exec);
      return;
    }
  }
  if (kid != nullptr && kid->rule == Rule::kDmlClause) {
    Dml(a, guard, *kid);
    return;
  }
  a.Refuse("You are not permitted to run that kind of statement.");
}

void Dml(Analysis& a, const Guard& guard, const Node& dml) {
  const Node* stmt = dml.kids.empty() ? nullptr : dml.kids.front();
  // A clause without a child is given a rule that has no case below, so it ends in the default
  // refusal.
  switch (stmt == nullptr ? Rule::kName : stmt->rule) {
    case Rule::kSelectStatementStandalone: a.SelectStandalone(*stmt, nullptr); return;
    case Rule::kInsertStatement:
      // Decide reads this flag later, to refuse catalog views inside a statement that changes
      // rows.
      a.write = true;
      // The callback lets INSERT ... EXEC pass through the same checks as an EXEC that stands
      // alone.
      a.Insert(*stmt, [&](const Node& exec) { Execute(a, guard, exec); });
      return;
    case Rule::kUpdateStatement:
      a.write = true;
      a.Update(*stmt);
      return;
    case Rule::kDeleteStatement:
      a.write = true;
      a.Delete(*stmt);
      return;
    case Rule::kMergeStatement: a.Refuse("You are not permitted to run MERGE."); return;
    default: a.Refuse("You are not permitted to run that kind of statement.");
  }
}

// The checks run in a fixed order, so an EXEC of a built string on another server is refused for
// the string.
void Execute(Analysis& a, const Guard& guard, const Node& exec) {
  const Node* body = exec.Kid(Rule::kExecuteBody);
  if (body == nullptr) {
    a.Refuse("That EXEC could not be read.");
    return;
  }
  bool built = false;
  Walk(body, [&](const Node* n) { built = built || n->rule == Rule::kExecuteVarString; });
  if (built) {
    a.Refuse("You are not permitted to run SQL built from a string. Write the statement out.");
    return;
  }
  if (exec.flag) {
    a.Refuse("You can reach one database on one server, and this runs somewhere else.");
    return;
  }
  const Node* name = body->Kid(Rule::kFuncProcNameServerDatabaseSchema);
  if (name == nullptr) {
    a.Refuse("Name the routine to run: which one this is could not be established.");
    return;
  }
  // What the routine does is not looked at here, so any EXEC counts as a write.
  a.write = true;
  CallNamed(a, guard, Parts(a.Parsed(), *name));
}

void CallNamed(Analysis& a, const Guard& guard, const std::vector<std::string>& parts) {
  if (parts.size() >= 4) {
    a.Refuse("You can reach one database on one server, and this name is on another.");
    return;
  }
  const std::string& database = guard.Catalog().Database();
  if (parts.size() == 3 && !base::EqualFoldAscii(parts[0], database)) {
    a.Refuse(fmt::format("You can reach one database, {}, and nothing outside it.", base::Quote(database)));
    return;
  }
  if (parts.empty()) return;
  // The guard is asked by schema and name without the database: Sales.dbo.p becomes dbo.p, and a
  // bare p stays as it is.
  std::string key = parts.size() == 1 ? parts[0] : parts[parts.size() - 2] + "." + parts.back();
  if (Permission p = guard.CallAllowed(key); !p.Allowed) a.Refuse(p.Reason);
}

void RoutineCall(Analysis& a, const Guard& guard, const Tree& tree, const Node& name) {
  const Node* proc = name.Kid(Rule::kFuncProcNameServerDatabaseSchema);
  if (proc == nullptr) return;
  std::vector<std::string> parts = Parts(tree, *proc);
  // The name is joined with all its parts for the lookup, while CallNamed gets the parts
  // themselves to judge server and database.
  std::string joined;
  for (const std::string& p : parts) joined += (joined.empty() ? "" : ".") + p;
  // A bare name the catalog does not know is one of the server's functions.
  if (!guard.IsRoutine(joined)) return;
  CallNamed(a, guard, parts);
}

}  // namespace kuv::sqlguard::sqlserver
