// The decisions: every table reference resolved to a table of the catalog
// or refused, every name resolved to a column, a whole row, a sequence, a
// variable or a routine call, and the names whose value must read as the
// placeholder marked.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "sqlguard/oracle/analysis.h"
#include "sqlguard/sentences.h"

namespace kuv::sqlguard::oracle {
namespace {

// Compares exactly, case included, so names have to come in the stored form, which the upper-case
// lists below assume.
bool In(std::string_view name, std::span<const std::string_view> set) {
  return std::ranges::find(set, name) != set.end();
}

// Catalog views a statement may read, narrowed to the tables it may see.
constexpr std::string_view kCatalogViews[] = {
    "USER_TABLES",  "ALL_TABLES",       "USER_TAB_COLUMNS", "ALL_TAB_COLUMNS",   "USER_TAB_COLS",
    "ALL_TAB_COLS", "USER_CONSTRAINTS", "ALL_CONSTRAINTS",  "USER_CONS_COLUMNS", "ALL_CONS_COLUMNS"};

// A two-part name in one of these schemas reads the system catalog.
constexpr std::string_view kSystemSchemas[] = {"SYS",
                                               "SYSTEM",
                                               "PUBLIC",
                                               "XDB",
                                               "MDSYS",
                                               "CTXSYS",
                                               "ORDSYS",
                                               "OUTLN",
                                               "LBACSYS",
                                               "DVSYS",
                                               "AUDSYS",
                                               "OLAPSYS",
                                               "GSMADMIN_INTERNAL",
                                               "APPQOSSYS",
                                               "DBSNMP",
                                               "WMSYS",
                                               "OJVMSYS"};

// A one-part name with one of these prefixes, or equal to one of the
// synonyms, reads the system catalog.
constexpr std::string_view kCatalogPrefixes[] = {"USER_", "ALL_", "DBA_", "CDB_", "V$", "GV$", "V_$", "GV_$", "X$"};
// These are matched whole, unlike the prefixes: TABS is a catalog name, TABS_OLD is not.
constexpr std::string_view kCatalogSynonyms[] = {
    "CAT",       "CLU", "COLS", "DICT",       "DICTIONARY", "DICT_COLUMNS", "IND", "OBJ",       "PLAN_TABLE",
    "PUBLICSYN", "SEQ", "SYN",  "SYSCATALOG", "SYSFILES",   "SYSSEGOBJ",    "TAB", "TABQUOTAS", "TABS"};

// NULL, TRUE and FALSE are listed so that, met as bare names, they are not taken for fields.
// DecideBareName asks this list last, so a real column with one of these names is still treated as
// a column.
constexpr std::string_view kPseudoColumns[] = {
    "ROWNUM",         "ROWID", "LEVEL", "SYSDATE",    "SYSTIMESTAMP",      "CURRENT_DATE",       "CURRENT_TIMESTAMP",
    "LOCALTIMESTAMP", "USER",  "UID",   "ORA_ROWSCN", "CONNECT_BY_ISLEAF", "CONNECT_BY_ISCYCLE", "SESSIONTIMEZONE",
    "DBTIMEZONE",     "NULL",  "TRUE",  "FALSE"};

// DecideCall refuses these as one-part names before it asks whether the guard knows a routine so
// named.
constexpr std::string_view kXQueryFunctions[] = {"XMLQUERY", "XMLTABLE", "XMLEXISTS", "XMLEXISTS2", "XMLQUERYVAL"};

// Built-in functions that reach the network or the server's files, or read
// a table named in a string.
constexpr std::string_view kReachOutside[] = {"HTTPURITYPE", "XDBURITYPE", "BFILENAME", "DBURITYPE"};

// The array has a fixed size, so a package with fewer than five members is filled up with empty
// strings.
struct PackageMembers {
  std::string_view package;
  std::array<std::string_view, 5> members;
};
// Only the listed members count as built in. Another member of the same package, such as
// DBMS_UTILITY.EXEC_DDL_STATEMENT, goes through the routine rules like any other call.
constexpr PackageMembers kBuiltinPackages[] = {
    {"DBMS_OUTPUT", {"PUT_LINE", "PUT", "NEW_LINE", "ENABLE", "DISABLE"}},
    {"DBMS_RANDOM", {"VALUE", "STRING", "NORMAL", "RANDOM", ""}},
    {"DBMS_UTILITY", {"FORMAT_ERROR_STACK", "FORMAT_ERROR_BACKTRACE", "FORMAT_CALL_STACK", "GET_TIME", ""}},
};

bool IsCatalogView(std::string_view name) { return In(name, kCatalogViews); }

// USER_TABLES and the other permitted views match these prefixes too, so callers must test
// IsCatalogView first or those views would be refused.
bool IsSystemCatalogName(std::string_view name) {
  for (std::string_view p : kCatalogPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return In(name, kCatalogSynonyms);
}

bool Sequence(std::string_view part) { return part == "NEXTVAL" || part == "CURRVAL"; }

}  // namespace

bool IsPseudoColumn(std::string_view stored) { return In(stored, kPseudoColumns); }
bool IsXQueryFunction(std::string_view stored) { return In(stored, kXQueryFunctions); }
bool ReachesOutsideName(std::string_view stored) { return In(stored, kReachOutside); }

// Changes its argument: SYS.DBMS_OUTPUT.PUT is cut to DBMS_OUTPUT.PUT before the lookup. After
// that, anything but two parts is not listed.
bool BuiltinListed(std::vector<std::string>& parts) {
  if (parts.size() == 3 && parts.front() == "SYS") parts.erase(parts.begin());
  if (parts.size() != 2) return false;
  for (const PackageMembers& p : kBuiltinPackages) {
    // The test for an empty part is needed because the filler in a short member list would match
    // it.
    if (p.package == parts[0]) return !parts[1].empty() && In(parts[1], p.members);
  }
  return false;
}

// A listed name loses its built-in standing when the catalog has a routine of that name, or a
// table with a schema under the package's name, since the call may then reach that object. The
// parts are taken by value because BuiltinListed trims them.
bool Builtin(const Catalog& catalog, std::vector<std::string> parts) {
  if (!BuiltinListed(parts)) return false;
  if (catalog.Routine(parts[0] + "." + parts[1])) return false;
  const Table* t = catalog.Lookup(parts[0]);
  return t == nullptr || t->Namespace.empty();
}

// Tables go first because Reach fills in the table of each source, and every later step resolves
// names against those sources. The first refusal ends the work, so its reason is the one reported.
void Analysis::Decide() {
  for (TableRef& t : tables_) {
    if (!reason.empty()) return;
    DecideTable(t);
  }
  for (NameRef& r : names_) {
    if (!reason.empty()) return;
    DecideName(r);
  }
  for (const AssignRef& a : assigns_) {
    if (!reason.empty()) return;
    DecideAssignment(a);
  }
  if (reason.empty()) DecideRolled();
  if (reason.empty() && called_) CallNamed(*called_);
}

void Analysis::DecideTable(TableRef& t) {
  TableParts tp = TablePartsOf(tree(), *t.node);
  if (tp.parts.size() == 1) return DecideBareTable(t, tp.parts.front());
  if (tp.parts.size() != 2) return Refuse("The name " + base::Quote(Text(t.node)) + " could not be read.");
  const std::string& schema = tp.parts[0];
  const std::string& name = tp.parts[1];
  // DUAL and the permitted views must be let through before the test of system schemas below,
  // which would refuse everything under SYS.
  if (schema == "SYS" && name == "DUAL") return;
  if (schema == "SYS" && IsCatalogView(name)) return CatalogRead(t);
  if (!sh_.owner.empty() && schema == sh_.owner) {
    const Table* known = catalog().Lookup(name);
    if (known != nullptr && Stored(known->Namespace) != sh_.owner) saw_unknown = true;
    return Reach(t, name);
  }
  if (In(schema, kSystemSchemas)) return Refuse("You are not permitted to read the database's own system catalog.");
  Refuse("You can reach one schema, " + base::Quote(sh_.owner) + ", and nothing outside it.");
}

// The schema's own tables win over the system's names: a catalog table USER_NOTES that has a
// schema is read as a table, although its prefix marks a system name. Only then are DUAL, the
// permitted views and the refused catalog names tried, in that order.
void Analysis::DecideBareTable(TableRef& t, const std::string& name) {
  const Table* known = catalog().Lookup(name);
  if (known != nullptr && !known->Namespace.empty()) return Reach(t, name);
  if (name == "DUAL") return;
  if (IsCatalogView(name)) return CatalogRead(t);
  if (IsSystemCatalogName(name)) return Refuse("You are not permitted to read the database's own system catalog.");
  // A name the catalog does not know is not refused here; it is noted, and the guard decides in
  // Reach.
  if (known == nullptr) saw_unknown = true;
  Reach(t, name);
}

void Analysis::Reach(TableRef& t, const std::string& name) {
  if (Permission p = guard().Reaches(name); !p.Allowed) return Refuse(p.Reason);
  const Table* known = catalog().Lookup(name);
  // From here on, a source with a table name is a real table. The catalog's spelling is preferred,
  // so that later lookups of columns and masks use the same key.
  t.src->table = known != nullptr ? known->Name : name;
  if (const std::vector<std::string>* columns = catalog().Columns(t.src->table)) {
    if (guard().MasksAnyColumn(t.src->table, *columns)) sh_.touches_hidden = true;
  } else if (!guard().Policy().FieldEntries().empty()) {
    // The columns are unknown, so any field entry in the policy might apply, and the table is
    // treated as touching a hidden field.
    sh_.touches_hidden = true;
  }
}

void Analysis::CatalogRead(TableRef& t) {
  if (write) {
    return Refuse("You are not permitted to read the database's catalog inside a statement that changes rows.");
  }
  // An empty table name keeps the later steps from looking for columns or masks in this source;
  // the flag marks it as a catalog view instead.
  t.src->table.clear();
  t.src->catalog = true;
}

// Sorts a name by its shape. One with arguments is a call up to the part that takes them;
// otherwise the number of parts decides between a bare name, a qualified one, and a column or call
// with the schema in front.
void Analysis::DecideName(NameRef& r) {
  const Element& el = r.el;
  if (el.link) return Refuse(std::string(kLink));
  if (el.parts.empty()) return Refuse("A name in this statement could not be read.");
  if (el.call >= 0) {
    if (IsLocal(el.parts.front())) return;
    return DecideCall({el.parts.begin(), el.parts.begin() + el.call + 1});
  }
  switch (el.parts.size()) {
    case 1: return DecideBareName(r, el.parts[0]);
    case 2: return DecideQualified(r, el.parts[0], el.parts[1]);
    case 3:
      // HR.EMP.SAL is a column if EMP names a source in scope. If not, as in HR.PKG.F, control
      // falls through and the name is judged as a call.
      if (el.parts[0] == sh_.owner) {
        if (const Source* src = SourceNamed(r.scope, el.parts[1])) {
          if (!src->table.empty()) Column(r, {src->table}, el.parts[2]);
          return;
        }
      }
      [[fallthrough]];
    default:
      if (!IsLocal(el.parts.front())) DecideCall(el.parts);
      return;
  }
}

// The order matters: a column in scope hides a variable of the same name, as it does in Oracle's
// SQL, so testing IsLocal first would let a hidden column pass as a variable. A source's alias
// standing alone means its whole row.
void Analysis::DecideBareName(NameRef& r, const std::string& name) {
  if (std::vector<std::string> tables = Resolve(r.scope, name); !tables.empty()) return Column(r, tables, name);
  if (const Source* src = SourceNamed(r.scope, name)) return DecideRow(r, *src);
  if (IsLocal(name)) return;
  if (guard().IsRoutine(name)) return DecideCall({name});
  if (IsPseudoColumn(name) || !guard().CouldHide(name)) return;
  // No table in reach declares it, but a field of that name is hidden
  // somewhere: returned, it is masked; anywhere else it is refused.
  r.column = name;
  if (r.returned) {
    r.hidden = true;
  } else if (!r.assigned) {
    // An assigned name gets no mark here, since DecideAssignment judges both sides of an
    // assignment.
    r.filters_unresolved = true;
  }
}

// Goes outwards and stops at the first scope where a table has the column. If EMP in a subquery
// and DEPT outside it both have DEPTNO, only EMP is given. Several tables of one scope may come
// back, because the name alone does not tell them apart.
std::vector<std::string> Analysis::Resolve(const Scope* s, const std::string& name) const {
  for (; s != nullptr; s = s->parent) {
    std::vector<std::string> out;
    for (const Source& src : s->order) {
      if (!src.table.empty() && catalog().HasColumn(src.table, name)) out.push_back(src.table);
    }
    if (!out.empty()) return out;
  }
  return {};
}

void Analysis::Column(NameRef& r, const std::vector<std::string>& tables, const std::string& name) {
  r.column = name;
  if (!guard().CouldHide(name)) return;
  // One masking table among the candidates is enough, so an ambiguous name is treated as hidden.
  bool masks = std::ranges::any_of(tables, [&](const std::string& t) { return guard().MasksColumn(t, name); });
  if (!masks) return;
  if (r.returned) {
    // A returned value can still be replaced by the placeholder, so it is marked rather than
    // refused.
    r.hidden = true;
  } else if (!r.assigned) {
    // Conditions, joins, groupings and orderings on a hidden field would
    // tell its value bit by bit.
    r.filters_hidden = true;
  }
}

// Tries the meanings of a.b in turn: column of a source, field of a local variable, sequence
// value, and last a routine in a package. A source without a table, such as a catalog view, ends
// the search with nothing to mask.
void Analysis::DecideQualified(NameRef& r, const std::string& qualifier, const std::string& name) {
  if (const Source* src = SourceNamed(r.scope, qualifier)) {
    if (!src->table.empty()) Column(r, {src->table}, name);
    return;
  }
  if (IsLocal(qualifier)) return;
  if (Sequence(name) && IsSequence(qualifier)) return;
  DecideCall({qualifier, name});
}

// Decides by elimination: a name counts as a sequence when the catalog has no table or routine so
// named. The last two lookups catch a package with a function called NEXTVAL or CURRVAL, which
// would be a real call.
bool Analysis::IsSequence(const std::string& name) const {
  return catalog().Lookup(name) == nullptr && !catalog().Routine(name) && !catalog().Routine(name + ".NEXTVAL") &&
         !catalog().Routine(name + ".CURRVAL");
}

void Analysis::DecideRow(NameRef& r, const Source& src) {
  if (!r.returned || src.table.empty()) return;
  const std::vector<std::string>* columns = catalog().Columns(src.table);
  // Without the column list nobody can tell whether the row holds a hidden field, so it is
  // refused.
  if (columns == nullptr) {
    return Refuse("What " + base::Quote(src.alias) + " stands for here could not be established.");
  }
  if (guard().MasksAnyColumn(src.table, *columns)) {
    Refuse("You are not permitted to return a whole row of " + base::Quote(src.alias) +
           ", which has a hidden field: the row is one value, leaving nowhere to put the placeholder.");
  }
}

void Analysis::DecideCall(std::vector<std::string> parts) {
  // HR.PKG.F becomes PKG.F and HR.F becomes F when HR is the owner. A single part is kept even if
  // it equals the owner, so the list never becomes empty here.
  if (parts.size() > 1 && parts.front() == sh_.owner) parts.erase(parts.begin());
  if (parts.size() == 1 && IsXQueryFunction(parts.front())) return Refuse(std::string(kXQuery));
  if (Builtin(catalog(), parts)) return;
  std::string name = Dotted(parts);
  if (parts.size() > 1 || guard().IsRoutine(name)) {
    // The owner is already gone, so three parts left means that the name starts in another schema.
    if (parts.size() > 2) {
      return Refuse("You can reach one schema, " + base::Quote(sh_.owner) + ", and " + base::Quote(name) +
                    " is outside it.");
    }
    // The flag holds back only the routine check. Names outside the schema are refused above
    // whether it is set or not.
    if (!sh_.skip_calls) CallNamed(name);
    return;
  }
  // A function of the database; a few of them reach outside it.
  if (ReachesOutsideName(name)) Refuse(ReachesOutside(name));
}

void Analysis::CallNamed(const std::string& name) {
  if (Permission p = guard().CallAllowed(name); !p.Allowed) Refuse(p.Reason);
}

// Refuses writing to a hidden column and also reading one into another column. In UPDATE emp SET
// note = secret, the value would land in NOTE, where no mask covers it.
void Analysis::DecideAssignment(const AssignRef& a) {
  Element target = ColumnNameOf(tree(), *a.target);
  if (target.parts.empty()) return;
  // The qualifier is dropped, so e.note and note are judged alike.
  const std::string& column = target.parts.back();
  if (HiddenAnywhere(a.scope, column)) return Refuse(WriteHidden(column));
  Walk(a.value, [&](const Node* n) {
    if (!reason.empty() || n->rule != Rule::kGeneralElement) return;
    Element el = GeneralElementOf(tree(), *n);
    if (el.call >= 0 || el.parts.empty()) return;
    if (HiddenAnywhere(a.scope, el.parts.back())) Refuse(CopyHidden(el.parts.back()));
  });
}

// Unlike Resolve, this does not stop at the first scope that has the column: one masking table in
// any enclosing scope is enough.
bool Analysis::HiddenAnywhere(const Scope* s, const std::string& column) const {
  if (!guard().CouldHide(column)) return false;
  for (; s != nullptr; s = s->parent) {
    for (const Source& src : s->order) {
      if (!src.table.empty() && guard().MasksColumn(src.table, column)) return true;
    }
  }
  return false;
}

void Analysis::DecideRolled() {
  for (const Scope* start : rolled_) {
    // The enclosing scopes are checked as well as the one where the rows are rolled up, so a
    // masked table further out also leads to a refusal.
    for (const Scope* s = start; s != nullptr; s = s->parent) {
      for (const Source& src : s->order) {
        if (src.table.empty()) continue;
        const std::vector<std::string>* columns = catalog().Columns(src.table);
        if (columns == nullptr) {
          return Refuse("What * stands for here could not be established. Name the columns you want.");
        }
        if (guard().MasksAnyColumn(src.table, *columns)) {
          return Refuse(
              "You are not permitted to roll whole rows into one value over a table with a hidden field: there is "
              "nowhere to put the placeholder.");
        }
      }
    }
  }
}

// A hidden field outside the values handed back is refused, unless the
// select item that holds it is replaced by the placeholder as a whole.
void Analysis::DecideFilters() {
  // Reads sh_.masked, so it must run after the select items to be replaced have been recorded
  // there; run earlier, it would refuse names that the placeholder is going to cover.
  for (const NameRef& r : names_) {
    if (!reason.empty()) return;
    if (!r.filters_hidden && !r.filters_unresolved) continue;
    if (std::ranges::any_of(r.within, [&](const Node* item) { return sh_.masked.contains(item); })) continue;
    // The two marks get different wording: one field is known to be hidden, the other only shares
    // its name with a field hidden somewhere.
    Refuse(r.filters_hidden ? HiddenInFilter(r.column) : MaybeHiddenInFilter(r.column));
  }
}

}  // namespace kuv::sqlguard::oracle
