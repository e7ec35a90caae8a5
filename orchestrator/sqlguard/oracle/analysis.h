// The record of one run of the Oracle analyzer over one statement. The walk
// (scope.cpp, writes.cpp) fills it scope by scope with every table, name,
// star, rolled row and assignment the statement reaches and marks every node
// it accounted for; the sweep refuses any name it did not; the decisions
// judge what was recorded and the rewrite makes hidden values read as the
// placeholder by replacing token ranges, so that everything else stays
// exactly as written.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sqlguard/guard.h"
#include "sqlguard/oracle/names.h"
#include "sqlguard/oracle/tree.h"

namespace kuv::sqlguard::oracle {

// One thing in a FROM clause, or the target of a write.
struct Source {
  // The catalog name of the table or view read; empty for a WITH query, an
  // inline view, DUAL and a catalog view, and for every source until the
  // decisions fill it.
  std::string table;
  // The alias written, else the table's last part, else the WITH name.
  std::string alias;
  // One of the catalog views a statement may read narrowed.
  bool catalog = false;
  const Node* ref = nullptr;  // the tableview_name of a named source
};

struct Scope {
  Scope* parent = nullptr;
  std::map<std::string, Source*> sources;  // by alias; a later one replaces
  std::deque<Source> order;
  std::set<std::string> ctes;
  // A join of this scope names its columns with USING.
  bool using_join = false;
};

struct TableRef {
  const Node* node;  // tableview_name
  Scope* scope;
  Source* src;
};

struct NameRef {
  const Node* node;
  Element el;
  Scope* scope;
  // The value goes back to the client: a select item or RETURNING.
  bool returned = false;
  const Node* item = nullptr;
  // Part of a value an UPDATE assigns in its own scope: the assignment
  // rules decide it.
  bool assigned = false;
  // The select items that hold the name, outermost first: replacing any of
  // them drops the name from the text.
  std::vector<const Node*> within;
  bool hidden = false;
  std::string column;
  // Resolves to a hidden column (or, unresolved, may) outside a returned
  // value: refused unless an item holding it is replaced.
  bool filters_hidden = false;
  bool filters_unresolved = false;
};

struct StarRef {
  const Node* node;       // the selected list of a bare *, the table_wild of q.*
  size_t tok = SIZE_MAX;  // the * token of a bare *
  std::vector<std::string> qualifier;
  Scope* scope;
  bool feeding = false;
};

struct AssignRef {
  const Node* target;  // column_name
  const Node* value;
  Scope* scope;
};

// What the analyses of one statement, or of all the statements of one
// routine body, share: the text and its edits, what was masked and the
// settings of the body being read.
struct Shared {
  Shared(const Guard& g, const Tree& t) : guard(g), tree(t) {}
  const Guard& guard;
  const Tree& tree;
  std::string owner;
  // The names the routine being read declares; none for a lone statement.
  std::optional<std::set<std::string>> local_names;
  bool skip_calls = false;
  TokenEdits edits;
  std::set<const Node*> masked;
  std::vector<std::string> hidden_fields;
  bool changed = false;
  bool touches_hidden = false;
};

// The routine a CREATE statement makes.
struct Made {
  std::string name;
  const Node* node = nullptr;
  bool java = false;
};

class Analysis {
 public:
  explicit Analysis(Shared& shared) : sh_(shared) {}

  // The statement of a unit_statement: walk, sweep, decide and rewrite, each
  // only while nothing is refused.
  void Run(const Node& unit);
  // One SQL statement (select_statement, insert_statement, ...), as a lone
  // statement or inside a routine body.
  void RunStatement(const Node& stmt);

  // Reads a routine body (a CREATE statement or a stored source) into this
  // analysis: each SQL statement of it is analysed on its own, and the calls
  // the PL/SQL code makes are judged.
  void ReadBody(const Node& node, bool creating);
  void CreateRoutine(const Made& made);

  void Refuse(std::string sentence) {
    if (reason.empty()) reason = std::move(sentence);
  }

  std::string reason;
  bool write = false;
  bool saw_unknown = false;

 private:
  // NOLINTNEXTLINE(readability-identifier-naming): named after what it reads: its type takes the PascalCase name
  const Guard& guard() const { return sh_.guard; }
  // NOLINTNEXTLINE(readability-identifier-naming): named after what it reads: its type takes the PascalCase name
  const Catalog& catalog() const { return sh_.guard.Catalog(); }
  // NOLINTNEXTLINE(readability-identifier-naming): named after what it reads: its type takes the PascalCase name
  const Tree& tree() const { return sh_.tree; }
  std::string Text(const Node* n) const { return tree().NodeText(*n); }
  bool InRoutine() const { return sh_.local_names.has_value(); }
  bool IsLocal(const std::string& name) const { return sh_.local_names && sh_.local_names->contains(name); }
  void See(const Node* n) { seen_.insert(n); }

  // scope.cpp
  Scope* NewScope(Scope* parent);
  void AddSource(Scope* s, Source src);
  void Call(const Node* call);
  Scope* SelectStatement(const Node* n, Scope* outer);
  Scope* Subquery(const Node* n, Scope* outer);
  Scope* BasicElements(const Node* n, Scope* outer);
  Scope* QueryBlock(const Node* n, Scope* outer);
  void With(const Node* n, Scope* s);
  void Into(const Node* n);
  void Declared(const Node* n);
  void From(const Node* n, Scope* s);
  void TableRefStep(const Node* n, Scope* s);
  void TableRefAux(const Node* n, Scope* s);
  void DmlTableExpression(const Node* n, Scope* s, const std::string& alias);
  void NamedSource(const Node* tv, Scope* s, const std::string& alias);
  bool Alias(const Node* owner, std::string& alias, bool from_clause);
  void TableWild(const Node* n, Scope* s);
  void Expression(const Node* n, Scope* s, bool returned, const Node* item);
  void AddName(const Node* n, Element el, Scope* s, bool returned, const Node* item);
  void Arguments(const Node* part, Scope* s, bool returned, const Node* item);

  // writes.cpp
  bool WriteTail(const Node* stmt);
  void Target(const Node* general_table_ref, Scope* s);
  void Insert(const Node* n);
  void Update(const Node* n);
  void Delete(const Node* n);
  void Returning(const Node* n, Scope* s);

  // sweep.cpp
  void Sweep(const Node& stmt);

  // decide.cpp
  void Decide();
  void DecideTable(TableRef& t);
  void DecideBareTable(TableRef& t, const std::string& name);
  void Reach(TableRef& t, const std::string& name);
  void CatalogRead(TableRef& t);
  void DecideName(NameRef& r);
  void DecideBareName(NameRef& r, const std::string& name);
  void DecideQualified(NameRef& r, const std::string& qualifier, const std::string& name);
  void Column(NameRef& r, const std::vector<std::string>& tables, const std::string& name);
  std::vector<std::string> Resolve(const Scope* s, const std::string& name) const;
  void DecideRow(NameRef& r, const Source& src);
  bool IsSequence(const std::string& name) const;
  void DecideAssignment(const AssignRef& a);
  bool HiddenAnywhere(const Scope* s, const std::string& column) const;
  void DecideRolled();
  void DecideFilters();

 public:
  void DecideCall(std::vector<std::string> parts);
  void CallNamed(const std::string& name);

 private:
  // body.cpp
  void StatementInBody(const Node* stmt);
  void BodyCall(const std::vector<std::string>& parts, bool creating);

  // rewrite.cpp
  void Rewrite();
  void Mask(const NameRef& r);
  void ExpandStar(const StarRef& s);
  void NarrowCatalog();
  const Node* SoleQueryBlock() const;
  void Replace(size_t start, size_t stop, std::string text) {
    sh_.edits.Replace(start, stop, std::move(text));
    sh_.changed = true;
  }

  Shared& sh_;
  const Node* root_ = nullptr;
  int feeding_ = 0;
  // The select items being walked, outermost first.
  std::vector<const Node*> items_;
  std::vector<std::unique_ptr<Scope>> scopes_;
  std::vector<TableRef> tables_;
  std::vector<NameRef> names_;
  std::vector<StarRef> stars_;
  std::vector<Scope*> rolled_;
  std::vector<AssignRef> assigns_;
  // The routine a CALL names, decided after its arguments.
  std::optional<std::string> called_;
  std::unordered_set<const Node*> seen_;
};

// Routine creation and bodies (body.cpp): the routine a unit creates, the
// reading of a body into the analysis of its statement, and the answer for
// an existing routine's stored source.
std::optional<Made> RoutineBeingMade(const Tree& tree, const Node& unit);
Permission BodyKeepsPolicyOf(const Guard& guard, std::string_view body);
// The names a body declares: parameters, variables, cursors, loop records
// and indexes, local subprograms.
std::set<std::string> DeclaredNames(const Tree& tree, const Node* n);
// The sentence of the first construct whose work cannot be read; empty when
// none.
std::string Unreadable(const Tree& tree, const Node* n);

// definition.cpp and view.cpp
std::optional<Definition> ReadDefinitionText(std::string_view body);
std::optional<Definition> ReadViewText(std::string_view definition, const Tables& tables);

// Sources found by alias from a scope outward; null when none has it.
const Source* SourceNamed(const Scope* s, const std::string& alias);

// The one statement of a text, or the refusal that says why there is none.
struct ReadResult {
  std::unique_ptr<Tree> tree;
  const Node* unit = nullptr;
  std::string refusal;
};
ReadResult ReadStatement(std::string_view text);

// The unit_statements of a script, and whether a SQL*Plus command stands
// beside them.
std::vector<const Node*> Units(const Tree& tree, bool& sqlplus);

// The SQL statement a unit holds (select_statement, insert_statement, ...,
// sql_call_statement), or the unit's own kind node.
const Node* StatementOf(const Node& unit);

// The schema the connection works in: the namespace of the catalog's first
// table that has one, stored form.
std::string OwnerOf(const Catalog& catalog);

// Sets of names the walk, the decisions and the readers of definitions
// share.
bool IsPseudoColumn(std::string_view stored);
bool IsXQueryFunction(std::string_view stored);
// A member of a package that is built into every database (a leading SYS
// of three parts dropped, in place).
bool BuiltinListed(std::vector<std::string>& parts);
// A built-in package member the catalog does not override.
bool Builtin(const Catalog& catalog, std::vector<std::string> parts);
// A built-in function that reaches outside the database whatever the
// policy: refused under any policy.
bool ReachesOutsideName(std::string_view stored);

// The sentences shared by several steps.
inline constexpr std::string_view kXQuery =
    "You are not permitted to use XMLQUERY, XMLTABLE or XMLEXISTS: XQuery can read a table it names in a string, "
    "which nothing here can see.";
inline constexpr std::string_view kPivot =
    "You are not permitted to run PIVOT or UNPIVOT: what the columns they make would hold cannot be established.";
inline constexpr std::string_view kModel =
    "You are not permitted to run MODEL: what the cells it makes would hold cannot be established.";
inline constexpr std::string_view kLink = "You can reach one database, and a name with @ in it is on another one.";
inline constexpr std::string_view kNotPermitted = "You are not permitted to run that kind of statement.";
inline constexpr std::string_view kMerge = "You are not permitted to run MERGE.";

// The parts joined with periods.
inline std::string Dotted(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

// The first word of the node: XMLQUERY, COUNT, ... upper-cased.
std::string FirstWord(const Tree& tree, const Node* n);
// XMLQUERY or XMLEXISTS.
bool IsXQueryCall(const Tree& tree, const Node* other_function);
// An expression that is a lone `*`: the argument of COUNT(*) or a whole row
// rolled into one value.
bool IsStarExpression(const Tree& tree, const Node* n);

}  // namespace kuv::sqlguard::oracle
