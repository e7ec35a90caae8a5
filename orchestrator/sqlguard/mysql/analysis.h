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
#include "sqlguard/names.h"
#include "sqlguard/sentences.h"

namespace kuv::sqlguard::mysql {

struct Scope;

// One FROM element. Names view into the tree or the catalog.
struct FromItem {
  std::string_view alias;    // the alias, or the table name; empty for a derived table without one
  std::string_view table;    // catalog spelling, or as written when unknown
  bool derived = false;      // a CTE reference or a derived table
  std::string_view catalog;  // an information_schema table, as written
  Node* derived_query = nullptr;
  // The name it was read from, and the guard's facts of its table when the
  // guard has them.
  const TableName* name = nullptr;
  const Guard::TableFacts* facts = nullptr;
};

// Names compared without regard to case, each once. A scope holds a
// handful of names: a flat list is searched faster than a tree is built.
class NameSet {
 public:
  bool Contains(std::string_view name) const {
    for (std::string_view n : names_) {
      if (EqualFold(n, name)) return true;
    }
    return false;
  }
  bool Empty() const { return names_.empty(); }
  void Insert(Arena& arena, std::string_view name) {
    if (!Contains(name)) names_.push_back(arena, name);
  }
  void Insert(Arena& arena, const NameSet& other) {
    for (std::string_view n : other.names_) Insert(arena, n);
  }

 private:
  List<std::string_view> names_;
};

// Scopes live in the tree's arena with the tree they describe.
struct Scope {
  Scope* parent = nullptr;
  Node* node = nullptr;
  Select* sel = nullptr;
  NameSet ctes;
  List<FromItem> order;
  Scope* owned_by = nullptr;

  // The first source named `alias`, in any case; null when there is none.
  const FromItem* Source(std::string_view alias) const {
    for (const FromItem& src : order) {
      if (!src.alias.empty() && EqualFold(src.alias, alias)) return &src;
    }
    return nullptr;
  }
};

struct CteBody {
  Node* query = nullptr;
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
  // Whether a column of its name could be hidden in some table.
  bool hideable;
};

struct JoinUse {
  Join* join;
  Scope* scope;
};

struct FieldUse {
  Field* field;
  Scope* scope;
};

enum class Resolved { kFound, kDerived, kUnresolved };

class Analysis final {
 public:
  // What the analysis records, and the nodes its rewrite makes, go into
  // the arena of the tree it analyzes.
  Analysis(const Guard& guard, Arena& arena) : guard_(guard), arena_(arena) {}

  // The pipeline over one statement: sort it by kind, walk it, decide what
  // was recorded, rewrite; each step only while nothing is refused.
  void Run(NodePtr& stmt);

  void Refuse(std::string sentence) {
    if (reason.empty()) reason = std::move(sentence);
  }

  // NOLINTNEXTLINE(readability-identifier-naming): named after what it reads: its type takes the PascalCase name
  const Guard& guard() const { return guard_; }
  // NOLINTNEXTLINE(readability-identifier-naming): named after what it reads: its type takes the PascalCase name
  const Catalog& catalog() const { return guard_.Catalog(); }
  std::string OneDatabase() const;

  std::string reason;
  bool write = false;
  bool lists_tables = false;
  bool saw_unknown = false;
  bool changed = false;
  bool touches_hidden = false;
  // The hidden fields replaced, listed only when names_hidden is set: a
  // routine body's verdict names them, a statement's Check never reads
  // them and should not pay for the list.
  bool names_hidden = false;
  std::vector<std::string> hidden_fields;
  // Lower-cased parameters and local variables of the routine whose body
  // statement this is.
  std::set<std::string> variables;

 private:
  // The kinds Record looks at on entering a node, and those that open a
  // scope or a select field, which Close ends on leaving it.
  static constexpr uint64_t kRecorded = KindBit(Kind::kVariable) | KindBit(Kind::kAssignment) | KindBit(Kind::kDelete) |
                                        KindBit(Kind::kUpdate) | KindBit(Kind::kSetOp) | KindBit(Kind::kSelect) |
                                        KindBit(Kind::kInsert) | KindBit(Kind::kFunc);
  static constexpr uint64_t kClosing = KindBit(Kind::kField) | KindBit(Kind::kSelect) | KindBit(Kind::kSetOp) |
                                       KindBit(Kind::kInsert) | KindBit(Kind::kUpdate) | KindBit(Kind::kDelete);
  // The walk over the statement: each node entered before its children and
  // left after them, in the order written. The kinds met most often are
  // handled in place; the others through Record and Close.
  void Visit(Node& n);
  void VisitSlot(NodePtr& slot) {
    Node* n = slot.get();
    // A literal records nothing and has no children; a column has none.
    if (n == nullptr || n->kind == Kind::kLiteral) return;
    if (n->kind == Kind::kColumn) return Column(static_cast<ColumnRef&>(*n));
    Visit(*n);
  }
  void Column(ColumnRef& c);
  void MaybeRecordColumn(ColumnRef& c);
  void VisitOther(Node& n);
  // Visits the children of a node, as its Children lists them.
  struct EachChildOf {
    Analysis& a;
    void operator()(NodePtr& slot) const { a.VisitSlot(slot); }
    void operator()(NodeList& list) const {
      for (NodePtr& slot : list) a.VisitSlot(slot);
    }
  };
  void RecordColumn(ColumnRef& c);
  void Record(Node& n);
  void Close(Node& n);

  // statement.cpp
  void Statement(Node& stmt);
  void ShowStmt(Show& s);
  void ShowsTable(TableName* t);
  void CallStmt(Call& c);
  void RoutineCall(std::string_view schema, std::string_view name);
  void CreateProcedureStmt(CreateProcedure& c);

  // scope.cpp
  void Push(Node* node, With* with, Node* from);
  void Declare(Scope& s, With& w);
  void Sources(Scope& s, Node* n);
  void AddSource(Scope& s, TableSource& ts);
  void AddTable(Scope& s, TableName& t, std::string_view alias);
  Scope* Top() const { return stack_.empty() ? nullptr : stack_.back(); }
  bool NamesCte(const Scope* s, std::string_view name) const;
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
  bool IsAlias(const Scope* s, std::string_view name) const;

 public:
  // Whether the bare name is one of the CTEs seen from the scope.
  bool KnowsCte(const Scope* s, const TableName& t) const {
    return declares_ctes_ && t.schema.empty() && NamesCte(s, t.name);
  }
  // Where a column's name leads and, when it leads to catalog tables,
  // whether they hide it: `agreed` unless one of the tables that could hold
  // the column hides it and another does not.
  struct Resolution {
    Resolved status = Resolved::kUnresolved;
    bool hidden = false;
    bool agreed = false;
  };
  Resolution ResolveColumn(const ColumnRef& c, const Scope* s) const;
  bool HiddenColumn(const ColumnRef& c) const;
  void Hide(Field& f, std::string_view column);

 private:
  // rewrite.cpp
  void Rewrite();
  void ExpandStars(Scope& s);
  std::optional<NodeList> ExpandStar(Scope& s, Field& star);
  std::optional<std::vector<std::string>> ColumnsOf(const FromItem& src) const;
  std::optional<std::vector<std::string>> ProjectedNames(Node* query) const;
  std::optional<std::vector<std::string>> StarNames(Select* sel, const Field& star) const;
  NodePtr SelectField(const FromItem& src, std::string_view column) const;
  void NarrowCatalog(Scope& s);
  NodePtr NameFilter(std::string_view qualifier, std::string_view column) const;

  // Nodes the rewrite makes, in the tree's arena.
  NodePtr StringLiteral(std::string_view value) const;
  NodePtr ColumnExpr(std::string_view qualifier, std::string_view column) const;
  NodePtr Compare(std::string_view op, NodePtr left, NodePtr right) const;
  NodePtr InList(std::string_view qualifier, std::string_view column, const std::vector<std::string>& names,
                 bool negated) const;
  NodePtr Never() const;

  const Guard& guard_;
  Arena& arena_;
  List<CteBody> cte_bodies_;
  List<Scope*> stack_;
  List<Scope*> scopes_;
  List<TableRef> tables_;
  List<ColumnUse> columns_;
  List<Insert*> inserts_;
  List<Assignment*> assigns_;
  List<JoinUse> joins_;
  List<FieldUse> fields_;
  std::set<const Node*> written_;
  // Whether the statement has a WITH (without one, no name is a CTE), a
  // select field that is a star, and an information_schema table.
  bool declares_ctes_ = false;
  bool saw_star_ = false;
  bool reads_catalog_ = false;
  // Statements of a procedure body already analyzed on their own.
  std::set<const Node*> analyzed_;
};

// "the statement was empty" and the other sentences of reading a text into
// exactly one statement; the statement, or the refusal.
struct ReadResult {
  Tree tree;  // exactly one statement on success
  std::string refusal;
};
ReadResult ReadStatement(std::string_view text);

}  // namespace kuv::sqlguard::mysql
