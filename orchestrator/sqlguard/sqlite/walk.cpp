/*
 * Walks one parsed SQLite statement and records what it names, leaving the decisions about those
 * names to later steps. Statement picks the walker for the statement kind; each walker opens
 * scopes, binds the FROM items and write targets into them, and sends expressions through
 * Expression, which descends into subqueries. Tables, columns, stars and assignments go into
 * lists, each entry with a pointer to its scope. The first refusal fills reason, and the walkers
 * check it to stop early. ColumnOf and StringValue at the end are small node readers that the view
 * code and the walk can share.
 */
#include "sqlguard/names.h"
#include "sqlguard/sqlite/analysis.h"

namespace kuv::sqlguard::sqlite {
namespace {

constexpr std::string_view kFromSentence =
    "One of the things in the FROM clause could not be established. Read from tables and views by name.";
constexpr std::string_view kOneDatabase = "You can reach one database, and nothing outside it.";

// Used to pick operands out of a kids list that also holds names, aliases and clauses.
bool IsExpression(Rule r) {
  switch (r) {
    case Rule::kExpr:
    case Rule::kColumnRef:
    case Rule::kLiteral:
    case Rule::kIn:
    case Rule::kFunctionCall: return true;
    default: return false;
  }
}

// The unquoted alias of a FROM item or write target, or empty.
std::string AliasOf(const Tree& tree, const Node* n) {
  const Node* a = n->Kid(Rule::kTableAlias);
  return a != nullptr ? Ident(tree.NodeText(*a)) : "";
}

}  // namespace

Scope* Analysis::NewScope(Scope* parent) {
  // Each scope is allocated on its own, so the raw pointers kept in the recorded references stay
  // valid while scopes_ grows. Items are held the same way.
  scopes_.push_back(std::make_unique<Scope>());
  scopes_.back()->parent = parent;
  return scopes_.back().get();
}

Item* Analysis::NewItem(const Node* n, std::string alias, bool named) {
  items_.push_back(std::make_unique<Item>(Item{n, std::move(alias), named}));
  return items_.back().get();
}

void Analysis::Bind(Scope* s, Source src) {
  std::string key = Lower(src.alias);
  // The index is taken before the push, so it is the position the source is about to get. Binding
  // an alias again redirects the lookup to the newer source, while order keeps both. A source
  // without an alias can be reached only through order.
  if (!key.empty()) s->sources[key] = s->order.size();
  s->order.push_back(std::move(src));
}

bool Analysis::KnowsCTE(const Scope* s, const std::string& name) const {
  std::string key = Lower(name);
  // The search climbs outwards, so a query sees the common table expressions of the queries around
  // it but not those defined inside its siblings.
  for (; s != nullptr; s = s->parent) {
    if (s->ctes.contains(key)) return true;
  }
  return false;
}

void Analysis::Statement(const Node& stmt) {
  const Node* body = stmt.kids.empty() ? nullptr : stmt.kids.front();
  // A statement without a body is treated as kOtherStmt and so ends in the refusal below.
  switch (body != nullptr ? body->rule : Rule::kOtherStmt) {
    case Rule::kSelectStmt: return SelectStmt(body, nullptr);
    case Rule::kInsertStmt: write_ = true; return Insert(body);
    case Rule::kUpdateStmt: write_ = true; return Update(body);
    case Rule::kDeleteStmt: write_ = true; return Delete(body);
    default: return Refuse("You are not permitted to run that kind of statement.");
  }
}

void Analysis::SelectStmt(const Node* n, Scope* parent) {
  if (n == nullptr || !reason.empty()) return;
  // s holds the WITH names, and each core gets a child scope of its own, so the FROM sources of
  // one arm of a UNION are not visible in another.
  Scope* s = NewScope(parent);
  if (const Node* w = n->Kid(Rule::kWithClause)) With(w, s);
  std::vector<Node*> cores = n->Kids(Rule::kSelectCore);
  Scope* ordered = s;
  for (const Node* core : cores) {
    Scope* cs = NewScope(s);
    SelectCore(core, cs);
    // A simple select orders and limits over its own FROM sources; a
    // compound one over its output columns only.
    if (cores.size() == 1) ordered = cs;
    // Collects the output names that ORDER BY may use. For SELECT a FROM t UNION SELECT b AS c
    // FROM u, the set on s is a and c. In a simple select an unaliased column is not added,
    // because ORDER BY there can resolve it through the FROM sources.
    for (const Node* r : core->Kids(Rule::kResultColumn)) {
      const Node* alias = r->Kid(Rule::kColumnAlias);
      std::string column, qualifier;
      if (alias != nullptr) {
        ordered->outputs.insert(Lower(Name(alias)));
      } else if (cores.size() > 1 && !r->kids.empty() && ColumnOf(tree_, r->kids.front(), column, qualifier)) {
        ordered->outputs.insert(Lower(column));
      }
    }
  }
  // Comes after the cores, since only then are ordered and its output names settled. The null item
  // says that these values are not part of a result column.
  Expression(n->Kid(Rule::kOrderClause), ordered, nullptr);
  Expression(n->Kid(Rule::kLimitClause), ordered, nullptr);
}

void Analysis::With(const Node* n, Scope* s) {
  for (const Node* cte : n->Kids(Rule::kCte)) {
    if (!reason.empty()) return;
    const Node* name = cte->Kid(Rule::kCteTableName);
    const Node* table = name != nullptr ? name->Kid(Rule::kTableName) : nullptr;
    if (table == nullptr) return Refuse("One of the names in the WITH clause could not be read.");
    See(table);
    for (const Node* c : name->Kids(Rule::kColumnName)) See(c);
    // Known before its query is walked, so that a recursive reference to
    // itself is taken as the common table expression.
    s->ctes.insert(Lower(Name(table)));
    // The body is walked with s as its parent, so it also sees the expressions defined earlier in
    // the same WITH.
    SelectStmt(cte->Kid(Rule::kSelectStmt), s);
  }
}

void Analysis::SelectCore(const Node* n, Scope* s) {
  if (n->flag) {
    for (const Node* row : n->Kids(Rule::kValueRow)) {
      // Each value of a VALUES row is an item of its own, with no alias to go by.
      for (const Node* e : row->kids) Expression(e, s, NewItem(e, "", false));
    }
    return;
  }
  if (const Node* j = n->Kid(Rule::kJoinClause)) JoinClause(j, s);
  for (const Node* r : n->Kids(Rule::kResultColumn)) ResultColumn(r, s);
  // Takes the expressions that hang directly off the core, along with window definitions. They are
  // recorded without an item because their values steer the query and are not returned by it.
  for (const Node* k : n->kids) {
    if (IsExpression(k->rule) || k->rule == Rule::kWindowDefn) Expression(k, s, nullptr);
  }
}

void Analysis::ResultColumn(const Node* n, Scope* s) {
  if (!reason.empty()) return;
  if (n->flag) {
    See(n);
    std::string qualifier;
    if (const Node* t = n->Kid(Rule::kTableName)) {
      See(t);
      qualifier = Name(t);
    }
    // The star is recorded with its token range, qualifier and scope and is not expanded here. The
    // flag taken from feeding_ tells whether it lies in the rows an INSERT writes, where the
    // number of columns matters.
    stars_.push_back(StarRef{n->first, n->last, qualifier, s, feeding_ > 0, false});
    return;
  }
  if (n->kids.empty() || !IsExpression(n->kids.front()->rule)) {
    return Refuse("One of the items in the select list could not be read.");
  }
  const Node* alias = n->Kid(Rule::kColumnAlias);
  Expression(n->kids.front(), s, NewItem(n, alias != nullptr ? Name(alias) : "", true));
}

void Analysis::JoinClause(const Node* n, Scope* s) {
  // All sources are bound before any constraint is walked. A parenthesised join calls back into
  // this method with the same scope, so its tables sit beside the outer ones.
  for (const Node* k : n->Kids(Rule::kTableOrSubquery)) TableOrSubquery(k, s);
  for (const Node* op : n->Kids(Rule::kJoinOperator)) {
    if (op->flag) {
      s->merged = true;
      // Adds one entry for each NATURAL operator, so a scope with two of them appears twice.
      naturals_.push_back(s);
    }
  }
  for (const Node* c : n->Kids(Rule::kJoinConstraint)) {
    if (c->flag) {
      // A USING column belongs to both sides of the join, so an unqualified reference to it has
      // more than one origin; merged notes that on the scope.
      s->merged = true;
      for (const Node* col : c->Kids(Rule::kColumnName)) See(col);
      usings_.emplace_back(c, s);
    } else if (!c->kids.empty()) {
      Expression(c->kids.front(), s, nullptr);
    }
  }
}

void Analysis::TableOrSubquery(const Node* n, Scope* s) {
  if (!reason.empty()) return;
  std::string alias = AliasOf(tree_, n);
  if (n->Kid(Rule::kTableFunctionName) != nullptr) return TableFunction(n, s, alias);
  if (const Node* t = n->Kid(Rule::kTableName)) {
    See(t);
    const Node* schema = n->Kid(Rule::kSchemaName);
    std::string name = Name(t);
    // Only a bare name can mean a common table expression; main.x is a real table even when a WITH
    // defines x. The empty table name in the Source says that no catalog table stands directly
    // behind the alias.
    if (schema == nullptr && KnowsCTE(s, name)) return Bind(s, Source{"", alias.empty() ? name : alias});
    tables_.push_back(TableRef{t, schema != nullptr ? Name(schema) : "", s, n});
    return Bind(s, Source{name, alias.empty() ? name : alias});
  }
  if (const Node* q = n->Kid(Rule::kSelectStmt)) {
    SelectStmt(q, s);
    return Bind(s, Source{"", alias});
  }
  if (const Node* j = n->Kid(Rule::kJoinClause)) return JoinClause(j, s);
  Refuse(std::string(kFromSentence));
}

// Accepts four functions by name and refuses the rest. Every accepted one is bound without a table
// name, under its alias or else its lower-cased function name.
void Analysis::TableFunction(const Node* n, Scope* s, const std::string& alias) {
  const Node* fn = n->Kid(Rule::kTableFunctionName);
  See(fn);
  if (const Node* schema = n->Kid(Rule::kSchemaName); schema != nullptr && !EqualFold(Name(schema), "main")) {
    return Refuse(std::string(kOneDatabase));
  }
  std::string name = Lower(Name(fn));
  std::vector<const Node*> args;
  for (const Node* k : n->kids) {
    if (IsExpression(k->rule)) args.push_back(k);
  }
  if (name == "json_each" || name == "json_tree") {
    for (const Node* a : args) {
      // Checked before the argument is recorded, because the function unpacks the value into rows
      // of its own, and a later replacement of the column would have no place to go.
      if (ReadsHideable(a)) {
        return Refuse("You are not permitted to use " + name +
                      " over a field that could be hidden: its rows would hand the value back with nowhere to put "
                      "the placeholder.");
      }
      Expression(a, s, nullptr);
    }
    return Bind(s, Source{"", alias.empty() ? name : alias});
  }
  if (name == "pragma_table_info" || name == "pragma_table_xinfo") {
    std::string table, schema;
    bool named = (args.size() == 1 || args.size() == 2) && StringValue(tree_, args[0], table) && !table.empty() &&
                 (args.size() == 1 || (StringValue(tree_, args[1], schema) && EqualFold(schema, "main")));
    if (!named) {
      return Refuse("Name the table " + name + " describes as a quoted string, as in " + name + "('orders').");
    }
    pragmas_.push_back(table);
    for (const Node* a : args) Expression(a, s, nullptr);
    return Bind(s, Source{"", alias.empty() ? name : alias});
  }
  Refuse(std::string(kFromSentence));
}

// Looks at column references at any depth and judges them by column name alone, since the sources
// are not resolved at this point.
bool Analysis::ReadsHideable(const Node* n) const {
  bool found = false;
  Walk(n, [&](const Node* k) {
    std::string column, qualifier;
    if (!found && ColumnOf(tree_, k, column, qualifier) && guard_.CouldHide(column)) found = true;
  });
  return found;
}

// Passes item down to all operands, so in a + b both references point to the same result column. A
// subquery does not inherit it: SelectStmt makes new items for the columns of the inner query.
void Analysis::Expression(const Node* n, Scope* s, Item* item) {
  if (n == nullptr || !reason.empty()) return;
  switch (n->rule) {
    case Rule::kSelectStmt: return SelectStmt(n, s);
    case Rule::kColumnRef: {
      for (const Node* k : n->kids) See(k);
      if (const Node* schema = n->Kid(Rule::kSchemaName); schema != nullptr && !EqualFold(Name(schema), "main")) {
        return Refuse(std::string(kOneDatabase));
      }
      std::string column, qualifier;
      ColumnOf(tree_, n, column, qualifier);
      // Only the scope is noted. Which source the column belongs to is left open, as the scope may
      // still gain bindings after this reference is met.
      columns_.push_back(ColumnRef{n, column, qualifier, s, item});
      return;
    }
    case Rule::kIn:
      if (n->flag) {
        if (n->Kid(Rule::kTableFunctionName) != nullptr) {
          See(n->Kid(Rule::kTableFunctionName));
          return Refuse("You are not permitted to use a table function after IN. Write the query out.");
        }
        const Node* t = n->Kid(Rule::kTableName);
        const Node* schema = n->Kid(Rule::kSchemaName);
        See(t);
        // The table after IN is recorded but not bound, since its columns cannot be named by the
        // surrounding query.
        tables_.push_back(TableRef{t, schema != nullptr ? Name(schema) : "", s, nullptr});
      }
      break;
    default: break;
  }
  for (const Node* k : n->kids) {
    // The names under an IN were dealt with above; everything else is searched for further
    // references.
    if (k->rule != Rule::kTableName && k->rule != Rule::kSchemaName) Expression(k, s, item);
  }
}

// Records the written table and binds it, so that later clauses can name its columns. Callers must
// have checked that owner has a table name, or have it from the grammar, as t is used without a
// test.
std::string Analysis::Target(const Node* owner, Scope* s, const std::string& alias) {
  const Node* t = owner->Kid(Rule::kTableName);
  const Node* schema = owner->Kid(Rule::kSchemaName);
  See(t);
  std::string name = Name(t);
  tables_.push_back(TableRef{t, schema != nullptr ? Name(schema) : "", s, nullptr});
  Bind(s, Source{name, alias.empty() ? name : alias});
  return name;
}

void Analysis::Insert(const Node* n) {
  Scope* s = NewScope(nullptr);
  if (const Node* w = n->Kid(Rule::kWithClause)) With(w, s);
  if (!reason.empty()) return;
  // The target is recorded only after the WITH clause has been walked without a refusal.
  std::string table = Target(n, s, AliasOf(tree_, n));
  for (const Node* c : n->Kids(Rule::kColumnName)) See(c);
  if (const Node* q = n->Kid(Rule::kSelectStmt)) {
    // A counter rather than a flag, raised only around the source query, so that stars in the
    // upsert and RETURNING clauses are not taken for inserted rows.
    ++feeding_;
    SelectStmt(q, s);
    --feeding_;
  }
  Scope* u = NewScope(s);
  // The name excluded stands for the row that failed to go in and has the columns of the target
  // table. It lives in a child scope, so the upsert clauses see both it and the target, while
  // RETURNING sees only the target.
  Bind(u, Source{table, "excluded"});
  for (const Node* up : n->Kids(Rule::kUpsertClause)) Assignments(up, u);
  if (const Node* r = n->Kid(Rule::kReturningClause)) Returning(r, s);
}

void Analysis::Assignments(const Node* n, Scope* s) {
  for (const Node* k : n->kids) {
    if (k->rule != Rule::kAssignment) {
      if (IsExpression(k->rule)) Expression(k, s, nullptr);
      continue;
    }
    // The value is the last child and the column names before it are the targets. SET (a, b) =
    // (SELECT ...) therefore gives one record with two targets.
    AssignRef a{{}, k->kids.back(), s};
    for (const Node* t : k->Kids(Rule::kColumnName)) {
      See(t);
      a.targets.push_back(t);
    }
    // Remembers where the new references begin. For SET a = b + (SELECT c FROM t), b is recorded
    // in s and gets written, while c belongs to the scope of the inner query and does not.
    size_t before = columns_.size();
    Expression(a.value, s, nullptr);
    // Only the value's own references: those inside a subquery of it are
    // decided like any other read.
    for (size_t i = before; i < columns_.size(); ++i) columns_[i].written = columns_[i].scope == s;
    assigns_.push_back(std::move(a));
  }
}

void Analysis::Update(const Node* n) {
  Scope* s = NewScope(nullptr);
  if (const Node* w = n->Kid(Rule::kWithClause)) With(w, s);
  const Node* q = n->Kid(Rule::kQualifiedTableName);
  if (q == nullptr) return Refuse("What this statement writes to could not be established. Write to tables by name.");
  if (!reason.empty()) return;
  Target(q, s, AliasOf(tree_, q));
  // The FROM sources join the target in the same scope, so assignments and conditions can refer to
  // either.
  if (const Node* j = n->Kid(Rule::kJoinClause)) JoinClause(j, s);
  Assignments(n, s);
  if (const Node* r = n->Kid(Rule::kReturningClause)) Returning(r, s);
  Expression(n->Kid(Rule::kOrderClause), s, nullptr);
  Expression(n->Kid(Rule::kLimitClause), s, nullptr);
}

void Analysis::Delete(const Node* n) {
  Scope* s = NewScope(nullptr);
  if (const Node* w = n->Kid(Rule::kWithClause)) With(w, s);
  const Node* q = n->Kid(Rule::kQualifiedTableName);
  if (q == nullptr) return Refuse("What this statement writes to could not be established. Write to tables by name.");
  if (!reason.empty()) return;
  Target(q, s, AliasOf(tree_, q));
  // Picks up the conditions written directly under the statement. They carry no item, because a
  // DELETE hands back values only through RETURNING.
  for (const Node* k : n->kids) {
    if (IsExpression(k->rule)) Expression(k, s, nullptr);
  }
  if (const Node* r = n->Kid(Rule::kReturningClause)) Returning(r, s);
  Expression(n->Kid(Rule::kOrderClause), s, nullptr);
  Expression(n->Kid(Rule::kLimitClause), s, nullptr);
}

void Analysis::Returning(const Node* n, Scope* s) {
  See(n);
  for (size_t i = 0; i < n->kids.size(); ++i) {
    const Node* k = n->kids[i];
    if (k->rule == Rule::kStar) {
      stars_.push_back(StarRef{k->first, k->first, "", s, false, true});
    } else if (IsExpression(k->rule)) {
      // An alias is not a child of its expression here but the next sibling, hence the look ahead.
      // The loop then passes over the alias itself, as it is neither a star nor an expression.
      const Node* next = i + 1 < n->kids.size() ? n->kids[i + 1] : nullptr;
      std::string alias = next != nullptr && next->rule == Rule::kColumnAlias ? Name(next) : "";
      bool named = alias.empty();
      Expression(k, s, NewItem(k, std::move(alias), named));
    }
  }
}

// Fills both outputs only when it returns true. The qualifier is empty for a bare column, and a
// schema in front is ignored, so callers that care about it must look at the node themselves.
bool ColumnOf(const Tree& tree, const Node* n, std::string& column, std::string& qualifier) {
  if (n == nullptr || n->rule != Rule::kColumnRef) return false;
  const Node* c = n->Kid(Rule::kColumnName);
  if (c == nullptr) return false;
  column = Ident(tree.NodeText(*c));
  const Node* t = n->Kid(Rule::kTableName);
  qualifier = t != nullptr ? Ident(tree.NodeText(*t)) : "";
  return true;
}

// True only for string literals, where value becomes the text without its quotes: 'orders' gives
// orders. A number or a blob returns false and leaves value as it was.
bool StringValue(const Tree& tree, const Node* n, std::string& value) {
  if (n == nullptr || n->rule != Rule::kLiteral || !n->flag) return false;
  value = Ident(tree.NodeText(*n));
  return true;
}

}  // namespace kuv::sqlguard::sqlite
