// The record of one run of the SQLite analyzer over one statement. The walk
// fills it scope by scope with every table, column reference, star and
// assignment the statement reaches and marks every name it understood; the
// sweep refuses any name it did not; `Decide` judges what was recorded and
// `Rewrite` makes hidden values read as the placeholder by replacing token
// ranges, so that everything else stays exactly as written.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sqlguard/guard.h"
#include "sqlguard/sqlite/tree.h"

namespace kuv::sqlguard::sqlite {

struct Source {
  std::string table;  // as written, unquoted; empty for a subquery, CTE or function
  std::string alias;  // the name the statement refers to it by, unquoted
};

struct Scope {
  Scope* parent = nullptr;
  std::map<std::string, size_t> sources;  // lower-cased alias to index in `order`
  std::vector<Source> order;
  std::set<std::string> ctes;
  // A NATURAL join or USING joins sources of this scope.
  bool merged = false;
  // Lower-cased aliases of the select list this scope orders.
  std::set<std::string> outputs;
};

struct TableRef {
  const Node* node;
  std::string schema;
  Scope* scope;
  const Node* from;  // the table_or_subquery, or null
};

struct Item {
  const Node* node;
  std::string alias;
  bool named = false;
};

struct ColumnRef {
  const Node* node;
  std::string column;
  std::string qualifier;
  Scope* scope;
  Item* item;  // null when it feeds no value that is handed back
  bool hidden = false;
  // Part of an assigned value: the write rules decide it.
  bool written = false;
};

struct StarRef {
  size_t start;
  size_t stop;
  std::string qualifier;
  Scope* scope;
  bool feeding = false;
  bool returning = false;
};

struct AssignRef {
  std::vector<const Node*> targets;
  const Node* value;
  Scope* scope;
};

class Analysis {
 public:
  Analysis(const Guard& guard, const Tree& tree) : guard_(guard), tree_(tree) {}

  // Walk, sweep, decide and rewrite the statement, each only while nothing
  // is refused.
  void Run(const Node& stmt);
  // The whole text with the replacements made.
  std::string Print() const { return edits_.Print(tree_); }

  void Refuse(std::string sentence) {
    if (reason.empty()) reason = std::move(sentence);
  }

  std::string reason;
  bool changed = false;
  bool saw_unknown = false;
  bool touches_hidden = false;

 private:
  // NOLINTNEXTLINE(readability-identifier-naming): named after what it reads: its type takes the PascalCase name
  const Catalog& catalog() const { return guard_.Catalog(); }
  std::string Text(const Node* n) const { return tree_.NodeText(*n); }
  std::string Name(const Node* n) const { return Ident(Text(n)); }

  // walk.cpp
  Scope* NewScope(Scope* parent);
  void Bind(Scope* s, Source src);
  bool KnowsCTE(const Scope* s, const std::string& name) const;
  void Statement(const Node& stmt);
  void SelectStmt(const Node* n, Scope* parent);
  void With(const Node* n, Scope* s);
  void SelectCore(const Node* n, Scope* s);
  void ResultColumn(const Node* n, Scope* s);
  void JoinClause(const Node* n, Scope* s);
  void TableOrSubquery(const Node* n, Scope* s);
  void TableFunction(const Node* n, Scope* s, const std::string& alias);
  void Expression(const Node* n, Scope* s, Item* item);
  std::string Target(const Node* owner, Scope* s, const std::string& alias);
  void Insert(const Node* n);
  void Assignments(const Node* n, Scope* s);
  void Update(const Node* n);
  void Delete(const Node* n);
  void Returning(const Node* n, Scope* s);
  bool ReadsHideable(const Node* n) const;
  Item* NewItem(const Node* n, std::string alias, bool named);
  void See(const Node* n) { seen_.insert(n); }

  // decide.cpp
  void Sweep(const Node& stmt);
  void Decide();
  void DecideTable(const TableRef& t);
  void DecidePragma(const std::string& table);
  void DecideColumn(ColumnRef& c);
  void DecideAssignment(const AssignRef& a);
  void DecideJoins();
  void DecideReaches(const std::string& name);
  std::vector<std::string> RowidTables(const ColumnRef& c) const;
  std::vector<std::string> Resolve(const Scope* s, const std::string& qualifier, const std::string& column) const;
  const Source* SourceNamed(const Scope* s, const std::string& name) const;
  bool HiddenAnywhere(const Scope* s, const std::string& column) const;
  bool NamesOutput(const Scope* s, const std::string& name) const;

  // rewrite.cpp
  void Rewrite();
  void Replace(size_t start, size_t stop, std::string text);
  void Mask(const ColumnRef& c);
  void ExpandStar(const StarRef& star);
  void NarrowCatalog();

  const Guard& guard_;
  const Tree& tree_;
  bool write_ = false;
  int feeding_ = 0;
  std::vector<std::unique_ptr<Scope>> scopes_;
  std::vector<std::unique_ptr<Item>> items_;
  std::vector<TableRef> tables_;
  std::vector<std::string> pragmas_;
  std::vector<ColumnRef> columns_;
  std::vector<StarRef> stars_;
  std::vector<AssignRef> assigns_;
  // Joins on shared columns, whose hidden fields would decide the join.
  std::vector<std::pair<const Node*, Scope*>> usings_;
  std::vector<Scope*> naturals_;
  std::unordered_set<const Node*> seen_;
  std::set<const Item*> masked_;
  TokenEdits edits_;
};

// The one statement of a text, or the refusal that says why there is none.
struct ReadResult {
  std::unique_ptr<Tree> tree;
  const Node* stmt = nullptr;
  std::string refusal;
};
ReadResult ReadStatement(std::string_view text);

// The catalog tables, which a statement may read only narrowed.
bool IsCatalogTable(std::string_view lower);
bool IsRowidAlias(std::string_view lower);
// The column a column reference names, with its qualifier; false when the
// node is no column reference.
bool ColumnOf(const Tree& tree, const Node* n, std::string& column, std::string& qualifier);
// The string a literal expression spells; false for anything else.
bool StringValue(const Tree& tree, const Node* n, std::string& value);

}  // namespace kuv::sqlguard::sqlite
