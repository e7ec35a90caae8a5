/*
 * Walks the tree of one statement and records the tables, columns, stars and assignments it uses,
 * each with the scope its name is to be looked up in. Every SELECT and every write statement
 * pushes a scope; sources are bound to it first and expressions walked after. Names dealt with on
 * the way are marked, and Sweep, which has to run after the walks, refuses any table, column or
 * star left unmarked. The first refusal is kept in `reason`, and most steps do nothing once it is
 * set.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/sqlserver/analysis.h"
#include "sqlguard/sqlserver/definition.h"

namespace kuv::sqlguard::sqlserver {
namespace {

const char* kFromItem =
    "One of the things in the FROM clause could not be established. Read from tables and views by name.";
const char* kWriteTarget = "What this statement writes to could not be established. Write to tables by name.";

// SQL names are matched here without regard to ASCII case, so each key put into a scope and each
// name looked up has to pass through this.
std::string Lower(const std::string& s) { return base::AsciiLower(s); }

std::string Pick(const std::string& alias, const std::string& name) { return alias.empty() ? name : alias; }

// A FROM item that joins another to the one before it.
bool IsJoined(const Node& item) {
  // Two kids, the left item first. A chain of joins therefore nests to the left, and the innermost
  // item is the first one written.
  if (item.kids.size() != 2 || item.kids.front()->rule != Rule::kTableSourceItem) return false;
  Rule r = item.kids.back()->rule;
  return r == Rule::kJoinPart || r == Rule::kApply || r == Rule::kPivot;
}

}  // namespace

// Later sentences are dropped, so the user reads about the first obstacle met and not about what
// followed from it.
void Analysis::Refuse(std::string sentence) {
  if (reason.empty()) reason = std::move(sentence);
}

// Scopes and records hold on to this pointer for the whole analysis, so `scopes` must be a
// container that does not move its elements as it grows.
Scope* Analysis::Push(Scope* parent) {
  scopes.push_back(Scope{.parent = parent});
  return &scopes.back();
}

// A source without an alias is found only through `order`. When an alias comes twice, the map
// keeps the later source and `order` keeps both. The copy into the map has to come before the
// move.
void Analysis::Bind(Scope* scope, Source source) {
  if (!source.alias.empty()) scope->sources[Lower(source.alias)] = source;
  scope->order.push_back(std::move(source));
}

// Climbs to the outermost scope, so a subquery sees the WITH names of the statements around it.
bool Analysis::KnowsCTE(const Scope* scope, const std::string& name) {
  std::string lower = Lower(name);
  for (; scope != nullptr; scope = scope->parent) {
    if (scope->ctes.contains(lower)) return true;
  }
  return false;
}

void Analysis::With(const Node& w, Scope* scope) {
  for (const Node* cte : w.Kids(Rule::kCommonTableExpression)) {
    const Node* name = cte->Kid(Rule::kName);
    std::string text = name == nullptr ? "" : Ident(tree_.NodeText(*name));
    if (text.empty()) {
      Refuse("One of the names in the WITH clause could not be read.");
      return;
    }
    // Known before its own query is walked: the query may name itself.
    scope->ctes.insert(Lower(text));
    // The body is walked with the scope that holds the names, so in "WITH a AS (...), b AS (SELECT
    // x FROM a)" the second query already finds a. Its own sources go into a scope below this one.
    if (const Node* sub = cte->Kid(Rule::kSubquery)) SelectStatement(sub->Kid(Rule::kSelectStatement), scope);
  }
}

void Analysis::WithOf(const Node& n, Scope* scope) {
  if (const Node* w = n.Kid(Rule::kWithExpression)) With(*w, scope);
}

// The scope pushed here holds the WITH names, which keeps them from leaking into the parent.
void Analysis::SelectStandalone(const Node& n, Scope* parent) {
  Scope* scope = Push(parent);
  WithOf(n, scope);
  SelectStatement(&n, scope);
}

// `single` is set only once the query expression has been walked, so this relies on the ORDER BY
// coming after it among the kids.
void Analysis::SelectStatement(const Node* n, Scope* scope) {
  if (n == nullptr) return;
  Scope* single = nullptr;
  for (const Node* k : n->kids) {
    if (k->rule == Rule::kQueryExpression) single = QueryExpression(*k, scope);
    // The ORDER BY of a single query sorts by the columns of its FROM part.
    if (k->rule == Rule::kOrderByClause) Expression(k, single != nullptr ? single : scope, false, nullptr);
    if (k->rule == Rule::kForClause) for_clauses.push_back(k);
  }
}

// Gives back the scope of the only term, or null for a set operation: after "a UNION b" an ORDER
// BY sorts the combined rows, so neither term's sources may be used for it. A parenthesised term
// hands up whatever its own walk gave.
Scope* Analysis::QueryExpression(const Node& n, Scope* scope) {
  Scope* single = nullptr;
  size_t terms = 0;
  for (const Node* k : n.kids) {
    if (k->rule == Rule::kQuerySpecification) {
      ++terms;
      single = QuerySpecification(*k, scope);
    }
    if (k->rule == Rule::kQueryExpression) {
      ++terms;
      single = QueryExpression(*k, scope);
    }
    if (k->rule == Rule::kOrderByClause)
      Expression(k, terms == 1 && single != nullptr ? single : scope, false, nullptr);
  }
  return terms == 1 ? single : nullptr;
}

// The scope is returned so that an ORDER BY standing outside this node can still be read against
// its FROM part.
Scope* Analysis::QuerySpecification(const Node& n, Scope* parent) {
  Scope* scope = Push(parent);
  if (const Node* from = n.Kid(Rule::kTableSources)) TableSources(*from, scope);
  if (const Node* into = n.Kid(Rule::kIntoClause)) {
    if (const Node* target = into->Kid(Rule::kFullTableName)) Mark(target);
    Refuse("You are not permitted to run SELECT ... INTO, which makes a new table out of the answer.");
    return scope;
  }
  // Select items are read once every source of the FROM part is bound.
  for (const Node* e : n.Kids(Rule::kSelectListElem)) Expression(e, scope, true, e);
  for (const Node* k : n.kids) {
    // Columns used to filter or group are recorded as read but not as returned, since their values
    // are not in the answer.
    if (k->rule == Rule::kSearchCondition || k->rule == Rule::kGroupByItem) Expression(k, scope, false, nullptr);
  }
  Expression(n.Kid(Rule::kTopClause), scope, false, nullptr);
  return scope;
}

void Analysis::TableSources(const Node& n, Scope* scope) {
  for (const Node* item : n.kids) TableSource(*item, scope);
}

void Analysis::TableSource(const Node& item, Scope* scope) {
  if (!reason.empty()) return;
  if (!IsJoined(item)) {
    TableSourceItem(item, scope);
    return;
  }
  // The left side goes first, so sources are bound in the order they are written.
  TableSource(*item.kids.front(), scope);
  const Node& part = *item.kids.back();
  if (part.rule == Rule::kPivot) {
    Refuse(
        "You are not permitted to run PIVOT or UNPIVOT: what the columns they make would hold cannot be established.");
    return;
  }
  // Every item met in the join part, those inside its subqueries and
  // derived tables too, is bound in this scope.
  std::vector<const Node*> items;
  // The items are gathered before any is bound; joined ones are left out because the walk reaches
  // the items they are made of.
  sqlserver::Walk(&part, [&](const Node* k) {
    if (k->rule == Rule::kTableSourceItem && !IsJoined(*k)) items.push_back(k);
  });
  for (const Node* k : items) TableSourceItem(*k, scope);
  // Comes after the binding, so that ON conditions are walked when the sources on both sides are
  // in the scope.
  Expression(&part, scope, false, nullptr);
}

void Analysis::TableSourceItem(const Node& item, Scope* scope) {
  if (!reason.empty()) return;
  const Node* first = item.kids.empty() ? nullptr : item.kids.front();
  std::vector<Node*> names = item.Kids(Rule::kName);
  std::string alias;
  // When the item itself begins with a name, that name is the source and not an alias.
  if (!names.empty() && names.front() != first) alias = Ident(tree_.NodeText(*names.front()));
  if (first != nullptr && first->rule == Rule::kFullTableName) {
    Mark(first);
    std::vector<std::string> parts = Parts(tree_, *first);
    std::string name = parts.empty() ? "" : parts.back();
    // Only a name of one part can mean a WITH name: after "WITH c AS (...)", c is that query but
    // dbo.c is a table. The source is then bound without a table, and no table is recorded.
    if (parts.size() == 1 && KnowsCTE(scope, name)) {
      Bind(scope, Source{.alias = Pick(alias, name)});
      return;
    }
    tables.push_back(TableRef{first, scope});
    Bind(scope, Source{.table = name, .alias = Pick(alias, name)});
    return;
  }
  if (first != nullptr && first->rule == Rule::kDerivedTable) {
    // Walked as not returned, but the subquery inside starts its own select list, whose items are
    // recorded as returned there.
    Expression(first, scope, false, nullptr);
    Bind(scope, Source{.alias = alias});
    return;
  }
  Refuse(kFromItem);
}

// `returned` says that the value goes into a select or OUTPUT list, and `item` is the element of
// that list it belongs to. Both are passed down unchanged until a subquery, which sets them afresh
// for its own list. A null node is accepted, so callers can pass optional clauses directly.
void Analysis::Expression(const Node* n, Scope* scope, bool returned, const Node* item) {
  if (n == nullptr || !reason.empty()) return;
  switch (n->rule) {
    case Rule::kSubquery:
      // Its own select list is returned inside it.
      SelectStatement(n->Kid(Rule::kSelectStatement), scope);
      return;
    case Rule::kFullColumnName:
      Mark(n);
      columns.push_back(ColumnRef{n, scope, returned, returned ? item : nullptr});
      return;
    case Rule::kAsterisk:
      Mark(n);
      // A star outside a returned item is marked but not recorded. The last field tells whether
      // the star stands in a source that feeds an INSERT.
      if (returned) stars.push_back(StarRef{n, scope, item, feeding_depth_ > 0});
      return;
    default:
      for (const Node* k : n->kids) Expression(k, scope, returned, item);
  }
}

// A target of one part that matches a WITH name is bound without a table, just as in a FROM part.
// Anything but a table name, a missing node included, is refused.
void Analysis::Target(const Node* n, Scope* scope) {
  if (n == nullptr || n->rule != Rule::kFullTableName) {
    Refuse(kWriteTarget);
    return;
  }
  Mark(n);
  std::vector<std::string> parts = Parts(tree_, *n);
  std::string name = parts.empty() ? "" : parts.back();
  if (parts.size() == 1 && KnowsCTE(scope, name)) {
    Bind(scope, Source{.alias = name});
    return;
  }
  // Never read as an alias of the statement's own FROM part.
  tables.push_back(TableRef{n, scope});
  Bind(scope, Source{.table = name, .alias = name});
}

// Any kid that is not a select item means INTO, whatever kind of target it names. Without INTO the
// listed items go back to the caller, so they are recorded as returned, like a select list.
void Analysis::OutputClause(const Node& n, Scope* scope) {
  bool into = false;
  for (const Node* k : n.kids) {
    if (k->rule == Rule::kSelectListElem) continue;
    into = true;
    if (k->rule == Rule::kFullTableName) Mark(k);
  }
  if (into) {
    Refuse("You are not permitted to run OUTPUT ... INTO, which writes the answer into another table.");
    return;
  }
  for (const Node* e : n.Kids(Rule::kSelectListElem)) Expression(e, scope, true, e);
}

// The write target: the first kid after a WITH and a TOP.
static const Node* TargetOf(const Node& n) {
  for (const Node* k : n.kids) {
    if (k->rule == Rule::kWithExpression || k->rule == Rule::kTopClause) continue;
    return k;
  }
  return nullptr;
}

// The target is bound before OUTPUT is read, because the OUTPUT items are looked up in the same
// scope. `execute` is supplied by the caller and handles the INSERT ... EXEC form.
void Analysis::Insert(const Node& n, const std::function<void(const Node&)>& execute) {
  Scope* scope = Push(nullptr);
  WithOf(n, scope);
  const Node* target = TargetOf(n);
  Target(target, scope);
  if (!reason.empty()) return;
  // The column list names the target's columns and reads nothing.
  for (const Node* k : n.Kids(Rule::kFullColumnName)) Mark(k);
  for (const Node* o : n.Kids(Rule::kOutputClause)) OutputClause(*o, scope);
  for (const Node* k : n.kids) {
    if (k->rule != Rule::kTableValueConstructor && k->rule != Rule::kSelectStatement &&
        k->rule != Rule::kExecuteStatement)
      continue;
    // Raised while the rows to insert are walked, so that stars among them can be told from stars
    // in the answer; each pass has to lower it again.
    ++feeding_depth_;
    // The EXEC node also goes through Expression below, which marks the column names in it for
    // Sweep.
    if (k->rule == Rule::kExecuteStatement) execute(*k);
    if (k->rule == Rule::kSelectStatement) {
      SelectStatement(k, scope);
    } else {
      Expression(k, scope, false, nullptr);
    }
    --feeding_depth_;
  }
}

// Target and FROM sources are bound before the SET elements are walked. Each element is recorded
// whole as an assignment, and the columns in it are recorded as read but not returned.
void Analysis::Update(const Node& n) {
  Scope* scope = Push(nullptr);
  WithOf(n, scope);
  Target(TargetOf(n), scope);
  if (const Node* from = n.Kid(Rule::kTableSources)) TableSources(*from, scope);
  for (const Node* e : n.Kids(Rule::kUpdateElem)) {
    assigns.push_back(AssignRef{e, scope});
    Expression(e, scope, false, nullptr);
  }
  for (const Node* o : n.Kids(Rule::kOutputClause)) OutputClause(*o, scope);
  Expression(n.Kid(Rule::kSearchCondition), scope, false, nullptr);
}

// Follows the order of Update without the assignments: what OUTPUT lists is returned, and the
// condition is only read.
void Analysis::Delete(const Node& n) {
  Scope* scope = Push(nullptr);
  WithOf(n, scope);
  Target(TargetOf(n), scope);
  if (const Node* from = n.Kid(Rule::kTableSources)) TableSources(*from, scope);
  for (const Node* o : n.Kids(Rule::kOutputClause)) OutputClause(*o, scope);
  Expression(n.Kid(Rule::kSearchCondition), scope, false, nullptr);
}

// The final check that no name went unnoticed: a table name in a clause that none of the walks
// enters is still unmarked and is refused here. Function names need no mark; each is handed to
// `function` as long as nothing has been refused. The return inside the lambda ends one node only,
// so the remaining visits simply do nothing.
void Analysis::Sweep(const Node& n, const std::function<void(const Node&)>& function) {
  sqlserver::Walk(&n, [&](const Node* k) {
    if (!reason.empty()) return;
    if (k->rule == Rule::kFullTableName && !Seen(k)) {
      Refuse(fmt::format("What {} is in this statement could not be established.", base::Quote(tree_.NodeText(*k))));
    } else if (k->rule == Rule::kFullColumnName && !Seen(k)) {
      Refuse(fmt::format("What {} refers to in this statement could not be established.",
                         base::Quote(tree_.NodeText(*k))));
    } else if (k->rule == Rule::kAsterisk && !Seen(k)) {
      Refuse("What * stands for here could not be established. Name the columns you want.");
    } else if (k->rule == Rule::kScalarFunctionName) {
      function(*k);
    }
  });
}

}  // namespace kuv::sqlguard::sqlserver
