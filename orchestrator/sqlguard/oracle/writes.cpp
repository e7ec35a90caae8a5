// The walk over INSERT, UPDATE and DELETE: the target becomes a source and
// a table reference like any table read, and the columns an UPDATE sets
// become assignments.
#include "sqlguard/oracle/analysis.h"

namespace kuv::sqlguard::oracle {
namespace {

constexpr std::string_view kTargetUnknown =
    "What this statement writes to could not be established. Write to tables by name.";

}  // namespace

// Refuses clauses that may follow a write and returns false when it did, so the caller stops
// before it creates a scope. An INSERT carries these clauses on its single_table_insert node, an
// UPDATE or DELETE on the statement itself. RETURNING passes inside a routine, where variables can
// receive the values.
bool Analysis::WriteTail(const Node* stmt) {
  const Node* holder = stmt->Kid(Rule::kSingleTableInsert) != nullptr ? stmt->Kid(Rule::kSingleTableInsert) : stmt;
  if (holder->Kid(Rule::kErrorLoggingClause) != nullptr) {
    Refuse("You are not permitted to use LOG ERRORS, which copies the rows it could not write into another table.");
    return false;
  }
  if (holder->Kid(Rule::kStaticReturningClause) == nullptr || InRoutine()) return true;
  Refuse(
      "You are not permitted to use RETURNING here: what it returns goes into variables, which this tool does not "
      "have.");
  return false;
}

// Enters the written table into scope s, so that later expressions can name its columns. Only a
// target with a tableview_name is accepted; a subquery as target is refused. The outcome shows in
// reason, which callers test before going on.
void Analysis::Target(const Node* g, Scope* s) {
  if (g == nullptr) return Refuse(std::string(kTargetUnknown));
  std::string alias;
  if (!Alias(g, alias, false)) return;
  const Node* dml = g->Kid(Rule::kDmlTableExpressionClause);
  const Node* tv = dml != nullptr ? dml->Kid(Rule::kTableviewName) : nullptr;
  if (tv == nullptr) return Refuse(std::string(kTargetUnknown));
  NamedSource(tv, s, alias);
}

void Analysis::Insert(const Node* n) {
  if (n->Kid(Rule::kMultiTableInsert) != nullptr) {
    return Refuse("You are not permitted to run INSERT ALL or INSERT FIRST, which write to several tables at once.");
  }
  const Node* single = n->Kid(Rule::kSingleTableInsert);
  if (single == nullptr) return Refuse("That INSERT could not be read.");
  if (!WriteTail(n)) return;
  Scope* root = NewScope(nullptr);
  const Node* into = single->Kid(Rule::kInsertIntoClause);
  if (into == nullptr) return Refuse(std::string(kTargetUnknown));
  Target(into->Kid(Rule::kGeneralTableRef), root);
  if (!reason.empty()) return;
  if (const Node* cols = into->Kid(Rule::kParenColumnList)) Declared(cols);
  if (const Node* v = single->Kid(Rule::kValuesClause)) Expression(v, root, false, nullptr);
  if (const Node* sel = single->Kid(Rule::kSelectStatement)) {
    // feeding_ is raised just while the SELECT that supplies the rows is walked. That SELECT gets
    // no outer scope, unlike the one in an UPDATE, because it cannot refer to a row of the target.
    ++feeding_;
    SelectStatement(sel, nullptr);
    --feeding_;
  }
  Returning(single->Kid(Rule::kStaticReturningClause), root);
}

void Analysis::Update(const Node* n) {
  if (!WriteTail(n)) return;
  Scope* root = NewScope(nullptr);
  Target(n->Kid(Rule::kGeneralTableRef), root);
  if (!reason.empty()) return;
  const Node* set = n->Kid(Rule::kUpdateSetClause);
  if (set == nullptr) return Refuse("That UPDATE could not be read.");
  if (set->Kid(Rule::kColumnBasedUpdateSetClause) == nullptr) {
    return Refuse("You are not permitted to set a whole row with SET VALUE(...).");
  }
  for (const Node* c : set->Kids(Rule::kColumnBasedUpdateSetClause)) {
    if (!reason.empty()) return;
    if (const Node* col = c->Kid(Rule::kColumnName)) {
      const Node* value = c->Kid(Rule::kExpression);
      if (value == nullptr) return Refuse("That UPDATE could not be read.");
      See(col);
      assigns_.push_back(AssignRef{.target = col, .value = value, .scope = root});
      // Expression appends to names_, so the entries from this index on are the ones this value
      // added: with 4 before and 6 after, entries 4 and 5. Names in a nested query's own scope are
      // not marked as assigned.
      size_t before = names_.size();
      Expression(value, root, false, nullptr);
      // What the value copies from the target's own row is judged as a copy.
      for (size_t i = before; i < names_.size(); ++i) names_[i].assigned = names_[i].scope == root;
    } else if (const Node* cols = c->Kid(Rule::kParenColumnList)) {
      const Node* sel = c->Kid(Rule::kSelectStatement);
      if (sel == nullptr) return Refuse("That UPDATE could not be read.");
      for (const Node* target : cols->Kids(Rule::kColumnName)) {
        See(target);
        // For SET (a, b) = (SELECT x, y ...) each target is recorded with the same SELECT as its
        // value. The SELECT is walked once, after the loop, with root as its outer scope so that
        // it can refer to the row being updated.
        assigns_.push_back(AssignRef{.target = target, .value = sel, .scope = root});
      }
      SelectStatement(sel, root);
    } else {
      return Refuse("That UPDATE could not be read.");
    }
  }
  if (const Node* w = n->Kid(Rule::kWhereClause)) Expression(w, root, false, nullptr);
  Returning(n->Kid(Rule::kStaticReturningClause), root);
}

void Analysis::Delete(const Node* n) {
  if (!WriteTail(n)) return;
  Scope* root = NewScope(nullptr);
  Target(n->Kid(Rule::kGeneralTableRef), root);
  if (!reason.empty()) return;
  if (const Node* w = n->Kid(Rule::kWhereClause)) Expression(w, root, false, nullptr);
  Returning(n->Kid(Rule::kStaticReturningClause), root);
}

// Callers pass the clause unchecked: a null one, or a refusal already made, ends it here.
void Analysis::Returning(const Node* n, Scope* s) {
  if (n == nullptr || !reason.empty()) return;
  for (const Node* e : n->Kids(Rule::kExpression)) {
    // Each returned expression stays on items_ only for the length of its own walk, so the pop has
    // to follow every push.
    items_.push_back(e);
    Expression(e, s, true, e);
    items_.pop_back();
  }
  if (const Node* into = n->Kid(Rule::kIntoClause)) Into(into);
}

}  // namespace kuv::sqlguard::oracle
