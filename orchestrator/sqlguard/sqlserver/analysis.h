// The record of one walk over a T-SQL statement: every FROM item, write
// target and common table expression bound into name scopes, and every
// table name, column reference, star and UPDATE assignment met, each with
// the scope it was written in. The walk decides nothing against a policy;
// it refuses what it cannot account for, and the sweep refuses any name the
// walk did not reach.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sqlguard/sqlserver/tree.h"

namespace kuv::sqlguard::sqlserver {

// Something rows come from.
struct Source {
  // The last part of the table's name, unquoted, as written; empty for a
  // common table expression and a derived table.
  std::string table;
  // The name the statement uses for it; empty for a derived table without
  // alias.
  std::string alias;
};

struct Scope {
  Scope* parent = nullptr;
  // Lower-cased alias to its source; binding an alias again replaces it.
  std::map<std::string, Source> sources;
  // Every source bound here, in binding order.
  std::vector<Source> order;
  // Lower-cased names of the common table expressions defined here.
  std::set<std::string> ctes;
};

struct TableRef {
  const Node* node;  // full_table_name
  Scope* scope;
};

struct ColumnRef {
  const Node* node;  // full_column_name
  Scope* scope;
  // The value reaches the answer: the reference lies in a select or OUTPUT
  // item, which is `item`.
  bool returned = false;
  const Node* item = nullptr;
  // Set by the decisions: the item must read as the placeholder, because of
  // the hidden column `name`.
  bool hidden = false;
  std::string name;
};

struct StarRef {
  const Node* node;  // asterisk
  Scope* scope;
  const Node* item;
  // The star lies in the rows an INSERT writes.
  bool feeding = false;
};

struct AssignRef {
  const Node* node;  // update_elem
  Scope* scope;
};

class Analysis {
 public:
  explicit Analysis(const Tree& tree) : tree_(tree) {}
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;

  // The first refusal of the walk; empty while the statement is allowed.
  std::string reason;
  // The statement changes rows or runs a routine.
  bool write = false;
  // A table name the catalog does not know was decided.
  bool saw_unknown = false;
  std::deque<Scope> scopes;
  std::vector<TableRef> tables;
  // A deque: its blocks stay small however many references a statement
  // makes, where a vector's would pass a kilobyte, which glibc's allocator
  // pays for by sweeping up every small block it was about to reuse.
  std::deque<ColumnRef> columns;
  std::vector<StarRef> stars;
  std::vector<AssignRef> assigns;
  std::vector<const Node*> for_clauses;

  void Refuse(std::string sentence);
  // The tree the walked nodes belong to.
  const Tree& Parsed() const { return tree_; }

  // The statement walkers: a select_statement_standalone (with the scope it
  // is written in, or none), an insert, update or delete statement. An EXEC
  // that feeds an INSERT goes to `execute`.
  void SelectStandalone(const Node& n, Scope* parent);
  void Insert(const Node& n, const std::function<void(const Node&)>& execute);
  void Update(const Node& n);
  void Delete(const Node& n);

  // Refuses the first table name, column reference or star under `n` that
  // the walk did not reach; hands every scalar function name to `function`.
  void Sweep(const Node& n, const std::function<void(const Node&)>& function);

 private:
  Scope* Push(Scope* parent);
  static void Bind(Scope* scope, Source source);
  static bool KnowsCTE(const Scope* scope, const std::string& name);

  void With(const Node& w, Scope* scope);
  void SelectStatement(const Node* n, Scope* scope);
  // Both give the scope of the query specification when the query is one
  // alone, else null.
  Scope* QueryExpression(const Node& n, Scope* scope);
  Scope* QuerySpecification(const Node& n, Scope* parent);
  void TableSources(const Node& n, Scope* scope);
  void TableSource(const Node& item, Scope* scope);
  void TableSourceItem(const Node& item, Scope* scope);
  void Expression(const Node* n, Scope* scope, bool returned, const Node* item);
  void Target(const Node* n, Scope* scope);
  void OutputClause(const Node& n, Scope* scope);
  // The statement's WITH, when it heads one.
  void WithOf(const Node& n, Scope* scope);

  const Tree& tree_;
  int feeding_depth_ = 0;
  // The table names, column references and stars the walk reached, by
  // node id.
  void Mark(const Node* n) {
    if (n->id >= seen_.size()) seen_.resize(std::max(n->id + 1, tree_.NodeCount()));
    seen_[n->id] = true;
  }
  bool Seen(const Node* n) const { return n->id < seen_.size() && seen_[n->id]; }
  std::vector<bool> seen_;
};

}  // namespace kuv::sqlguard::sqlserver
