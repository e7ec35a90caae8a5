// The record of one run of the PostgreSQL analyzer over one statement: the
// query levels (scopes) with their FROM items, every table and column
// reference the descent placed, the writes, and the flags that become the
// Decision. The descent fills it, the sweep refuses whatever it did not
// place, `Decide` judges what it placed and `Rewrite` expands stars and
// narrows catalog reads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sqlguard/guard.h"
#include "sqlguard/postgres/tree.h"

namespace kuv::sqlguard::postgres {

using Nodes = google::protobuf::RepeatedPtrField<pg_query::Node>;

// One FROM item.
struct FromItem {
  std::string alias;  // lower-cased reference name; empty for an unnamed subquery or function
  std::string name;   // the same, as the tree holds it, for the names the rewrite writes
  std::string table;  // catalog spelling, or as written when unknown; empty for the rest
  bool derived = false;
  std::string catalog;  // an information_schema relation, lower-cased
  const pg_query::SelectStmt* query = nullptr;
  // The alias's column list, renaming the item's columns in order.
  std::vector<std::string> renames;
};

// One query level.
struct Scope {
  Scope* parent = nullptr;
  pg_query::SelectStmt* sel = nullptr;
  Nodes* returns = nullptr;
  bool feeds = false;
  std::set<std::string> ctes;
  std::map<std::string, size_t> sources;  // reference name to index in `order`
  std::vector<FromItem> order;
};

struct TableRef {
  const pg_query::RangeVar* rel;
  Scope* scope;
};

struct ColumnUse {
  const pg_query::ColumnRef* ref;
  Scope* scope;
  pg_query::ResTarget* target;  // the select-list or RETURNING item it sits in
  std::string qualifier;        // lower-cased
  std::string column;           // as written
  bool star = false;
  bool whole = false;    // a bare name that denotes a whole row
  bool written = false;  // part of an assigned value: the write rules decide it
};

struct AssignRef {
  pg_query::ResTarget* target;
  Scope* scope;
};

struct InsertRef {
  const pg_query::InsertStmt* stmt;
  Scope* scope;
};

enum class Resolved { kFound, kOpaque, kUnplaced };

// Catalog tables with the column a name stands for in each.
using Origins = std::vector<std::pair<std::string, std::string>>;

class Analysis {
 public:
  explicit Analysis(const Guard& guard) : guard_(guard) {}

  // The pipeline over one statement: dispatch and descent, sweep, decide,
  // rewrite; each step only while nothing is refused. `tree` holds `stmt`.
  void Run(pg_query::Node& stmt, const pg_query::ParseResult& tree);

  void Refuse(std::string sentence) {
    if (reason.empty()) reason = std::move(sentence);
  }

  std::string reason;
  bool changed = false;
  bool saw_unknown = false;
  bool touches_hidden = false;
  std::vector<std::string> hidden_fields;

 private:
  // NOLINTNEXTLINE(readability-identifier-naming): named after what it reads: its type takes the PascalCase name
  const Catalog& catalog() const { return guard_.Catalog(); }

  // analyzer.cpp
  void Statement(pg_query::Node& stmt);
  void CreateFunction(pg_query::CreateFunctionStmt& c);
  void Call(const pg_query::CallStmt& c);

  // descent.cpp
  Scope* NewScope(Scope* parent);
  void StatementIn(pg_query::Node* n, Scope* parent);
  void Query(pg_query::SelectStmt* sel, Scope* parent);
  void Insert(pg_query::InsertStmt& stmt, Scope* parent);
  void Update(pg_query::UpdateStmt& stmt, Scope* parent);
  void Delete(pg_query::DeleteStmt& stmt, Scope* parent);
  void WithClause(pg_query::WithClause* with, Scope& s);
  void From(pg_query::Node& item, Scope& s);
  void Relation(const pg_query::RangeVar& rel, Scope& s);
  void Add(Scope& s, FromItem src);
  void Expression(pg_query::Node* n, Scope& s, pg_query::ResTarget* target, bool written = false);
  void Expressions(Nodes& list, Scope& s, pg_query::ResTarget* target, bool written = false);
  void Column(const pg_query::ColumnRef& ref, Scope& s, pg_query::ResTarget* target, bool written);
  bool CompositeField(pg_query::A_Indirection& ind, Scope& s, pg_query::ResTarget* target, bool written);
  void Record(ColumnUse use);
  void Targets(Nodes& list, Scope& s);

 public:
  bool KnowsCte(const Scope* s, const pg_query::RangeVar& rel) const;
  bool NamesRow(const Scope* s, const std::string& name) const;
  const FromItem* SourceNamed(const Scope* s, const std::string& name) const;
  // The catalog column behind `name` in a table item (renames followed).
  std::optional<std::string> ColumnOf(const FromItem& src, std::string_view name) const;
  // The names a table item's columns go by here, and whether each is hidden.
  std::optional<std::vector<std::pair<std::string, bool>>> ShownColumns(const FromItem& src) const;

 private:
  // decide.cpp
  void Sweep(const pg_query::ParseResult& tree);
  void RoutineCall(const pg_query::FuncCall& call);
  void Decide();
  void DecideTable(const TableRef& t);
  void DecideColumn(const ColumnUse& c);
  void DecideNestedStar(const ColumnUse& c);
  void DecideRow(const ColumnUse& c);
  void DecideAssignment(const AssignRef& a);
  void DecideInsert(const InsertRef& i);
  std::pair<Origins, Resolved> ResolveIn(const Scope* s, const std::string& qualifier, const std::string& column) const;
  std::pair<bool, bool> Verdict(const Origins& origins) const;
  bool IsOutputName(const Scope* s, const std::string& name) const;
  std::pair<bool, bool> StarCovers(const Scope* s, const std::string& qualifier) const;
  bool RowHidden(const Scope* s, const std::string& name) const;
  bool HiddenUse(const ColumnUse& use) const;
  bool HiddenName(const std::string& name, const Scope* s) const;
  std::string FirstHiddenIn(const google::protobuf::Message& expr) const;
  void Hide(pg_query::ResTarget& target, const std::string& column);

  // rewrite.cpp
  void Rewrite();
  void ExpandStars(Scope& s);
  std::optional<std::vector<pg_query::Node>> ExpandStar(Scope& s, const std::string& qualifier, bool& changed_here);
  std::optional<std::vector<std::pair<std::string, bool>>> ColumnsOf(const FromItem& src) const;
  void NarrowCatalog(Scope& s);
  std::optional<pg_query::Node> NameFilter(const std::string& qualifier, const std::string& column) const;

  const Guard& guard_;
  int feeding_ = 0;
  std::vector<std::unique_ptr<Scope>> scopes_;
  std::vector<std::unique_ptr<Scope>> frames_;
  std::vector<TableRef> tables_;
  std::vector<ColumnUse> columns_;
  std::vector<AssignRef> assigns_;
  std::vector<InsertRef> inserts_;
  std::map<const pg_query::ColumnRef*, size_t> by_column_;
  // Values replaced by the placeholder or a star's expansion, kept alive
  // because the records above still point into them.
  std::vector<std::unique_ptr<pg_query::Node>> replaced_;
};

// The one statement of a text, or the refusal.
struct ReadResult {
  pg_query::ParseResult tree;
  std::string refusal;
};
ReadResult ReadStatement(std::string_view text);

// The dotted, lower-cased name of a call; none for SQL's special syntax.
std::optional<std::string> RoutineName(const pg_query::FuncCall& call);
// The qualifier (lower-cased), the column (as written) and whether the
// reference ends in a star.
struct Parts {
  std::string qualifier;
  std::string column;
  bool star = false;
};
Parts ColumnParts(const pg_query::ColumnRef& ref);
// The alias, else the table name; lower-cased.
std::string AliasOf(const pg_query::RangeVar& rel);
// PostgreSQL's XML export functions, which read what a text argument names.
bool IsTextQuery(std::string_view bare_name);

}  // namespace kuv::sqlguard::postgres
