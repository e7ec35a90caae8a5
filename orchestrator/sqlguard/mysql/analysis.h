// The record of one run of the analyzer over one statement: the scopes of
// the statement (one per SELECT, set operation, INSERT, UPDATE and DELETE)
// with their FROM sources, every table and column name met, the writes, and
// the flags that become the Decision. The analysis is the visitor of the
// statement tree; `Decide` then judges what was recorded against the guard
// and `Rewrite` expands stars and narrows catalog reads.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sqlguard/guard.h"
#include "sqlguard/mysql/ast.h"
#include "sqlguard/sentences.h"

namespace kuv::sqlguard::mysql {

struct Scope;

// One FROM element.
struct FromItem {
  std::string alias;          // lower-cased alias, or the table name; empty for a derived table without one
  std::string written_alias;  // the same as written, for the names the rewrite writes
  std::string table;          // catalog spelling, or as written when unknown
  bool derived = false;       // a CTE reference or a derived table
  std::string catalog;        // an information_schema table, lower-cased
  Node* derived_query = nullptr;
};

// Lower-cased names, each once. A scope holds a handful of names: a flat
// list is searched faster than a tree is built.
class NameSet {
 public:
  bool Contains(std::string_view name) const { return std::find(names_.begin(), names_.end(), name) != names_.end(); }
  bool Empty() const { return names_.empty(); }
  void Insert(std::string name) {
    if (!Contains(name)) names_.push_back(std::move(name));
  }
  void Insert(const NameSet& other) {
    for (const std::string& n : other.names_) Insert(n);
  }

 private:
  std::vector<std::string> names_;
};

struct Scope {
  Scope* parent = nullptr;
  Node* node = nullptr;
  Select* sel = nullptr;
  NameSet ctes;
  std::vector<FromItem> order;
  Scope* owned_by = nullptr;

  // The first source named `alias` (lower-cased); null when there is none.
  const FromItem* Source(std::string_view alias) const {
    for (const FromItem& src : order) {
      if (!src.alias.empty() && src.alias == alias) return &src;
    }
    return nullptr;
  }
};

struct CteBody {
  NameSet visible;
  Scope* owner = nullptr;
};

struct TableRef {
  TableName* name;
  Scope* scope;
};

struct ColumnUse {
  ColumnRef* name;
  Scope* scope;
  Field* field;
  // A write target or part of an assigned value: the write rules decide it.
  bool written;
};

struct JoinUse {
  Join* join;
  Scope* scope;
};

enum class Resolved { kFound, kDerived, kUnresolved };

class Analysis : public Visitor {
 public:
  explicit Analysis(const Guard& guard) : guard_(guard) {
    // Room for a typical statement's names without growing.
    columns_.reserve(16);
    tables_.reserve(4);
  }

  // The pipeline over one statement: sort it by kind, walk it, decide what
  // was recorded, rewrite; each step only while nothing is refused.
  void Run(NodePtr& stmt);

  void Refuse(std::string sentence) {
    if (reason.empty()) reason = std::move(sentence);
  }

  bool Enter(Node& n) override;
  void Leave(Node& n) override;

  const Guard& guard() const { return guard_; }
  const Catalog& catalog() const { return guard_.Catalog(); }
  std::string OneDatabase() const;

  std::string reason;
  bool write = false;
  bool lists_tables = false;
  bool saw_unknown = false;
  bool changed = false;
  bool touches_hidden = false;
  std::vector<std::string> hidden_fields;
  // Lower-cased parameters and local variables of the routine whose body
  // statement this is.
  std::set<std::string> variables;

 private:
  // statement.cpp
  void Statement(Node& stmt);
  void ShowStmt(Show& s);
  void ShowsTable(TableName* t);
  void CallStmt(Call& c);
  void RoutineCall(const std::string& name);
  void CreateProcedureStmt(CreateProcedure& c);

  // scope.cpp
  void Push(Node* node, With* with, Node* from);
  void Declare(Scope& s, With& w);
  void Sources(Scope& s, Node* n);
  void AddSource(Scope& s, TableSource& ts);
  void AddTable(Scope& s, TableName& t, const std::string& alias);
  Scope* Top() const { return stack_.empty() ? nullptr : stack_.back(); }
  // The scope opened last for `node`; null when none was.
  Scope* ScopeOf(const Node* node) const;
  void MarkWritten(Node* n);

  // decide.cpp
  void Decide();
  void DecideTable(const TableRef& t);
  void DecideColumn(const ColumnUse& c);
  void DecideJoin(const JoinUse& j);
  void DecideInsert(Insert& ins);
  void DecideAssignment(Assignment& a);
  bool IsAlias(const Scope* s, const std::string& name) const;

 public:
  bool KnowsCte(const Scope* s, const TableName& t) const;
  std::pair<std::vector<std::string>, Resolved> ResolveColumn(const ColumnRef& c, const Scope* s) const;
  std::pair<bool, bool> Verdict(const std::vector<std::string>& tables, const std::string& column) const;
  bool HiddenColumn(const ColumnRef& c) const;
  void Hide(Field& f, const std::string& column);

 private:
  // rewrite.cpp
  void Rewrite();
  void ExpandStars(Scope& s);
  std::optional<NodeList> ExpandStar(Scope& s, Field& star);
  std::optional<std::vector<std::string>> ColumnsOf(const FromItem& src) const;
  std::optional<std::vector<std::string>> ProjectedNames(Node* query) const;
  std::optional<std::vector<std::string>> StarNames(Select* sel, const Field& star) const;
  NodePtr SelectField(const FromItem& src, const std::string& column) const;
  void NarrowCatalog(Scope& s);
  NodePtr NameFilter(const std::string& qualifier, const std::string& column) const;

  const Guard& guard_;
  std::map<Node*, CteBody> cte_bodies_;
  std::vector<Scope*> stack_;
  std::vector<std::unique_ptr<Scope>> scopes_;
  std::vector<TableRef> tables_;
  std::vector<ColumnUse> columns_;
  std::vector<Insert*> inserts_;
  std::vector<Assignment*> assigns_;
  std::vector<JoinUse> joins_;
  std::vector<std::pair<Field*, Scope*>> fields_;
  std::set<const Node*> written_;
  // Statements of a procedure body already analyzed on their own.
  std::set<const Node*> analyzed_;
  // Expressions replaced by the placeholder, kept alive because the records
  // above still point into them.
  NodeList replaced_;
};

// "the statement was empty" and the other sentences of reading a text into
// exactly one statement; the statement, or the refusal.
struct ReadResult {
  NodeList stmts;  // exactly one on success
  std::string refusal;
};
ReadResult ReadStatement(std::string_view text);

}  // namespace kuv::sqlguard::mysql
