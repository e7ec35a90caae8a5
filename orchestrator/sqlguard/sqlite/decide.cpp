#include "base/text.h"
#include "sqlguard/names.h"
#include "sqlguard/sentences.h"
#include "sqlguard/sqlite/analysis.h"

namespace kuv::sqlguard::sqlite {
namespace {

constexpr std::string_view kCatalogTables[] = {"sqlite_master", "sqlite_schema", "sqlite_temp_master",
                                               "sqlite_temp_schema"};
// SQLite's implicit names for a row's key; they appear in no column list unless a table declares a
// column so named, which RowidTables and HiddenAnywhere allow for.
constexpr std::string_view kRowidAliases[] = {"rowid", "oid", "_rowid_"};

// Built-ins that read or write the machine's files or load code: refused
// under any policy, whatever the guard allows.
constexpr std::string_view kReachOutside[] = {"load_extension", "readfile", "writefile", "edit", "fts3_tokenizer"};

bool ReachesOutsideName(std::string_view lower) {
  for (std::string_view n : kReachOutside) {
    if (n == lower) return true;
  }
  return false;
}

}  // namespace

bool IsCatalogTable(std::string_view lower) {
  for (std::string_view n : kCatalogTables) {
    if (n == lower) return true;
  }
  return false;
}

bool IsRowidAlias(std::string_view lower) {
  for (std::string_view n : kRowidAliases) {
    if (n == lower) return true;
  }
  return false;
}

// Works by exclusion: a name absent from seen_ is refused, so syntax that the collecting code does
// not account for ends in a refusal, not in silence.
void Analysis::Sweep(const Node& stmt) {
  Walk(&stmt, [&](const Node* n) {
    if (!reason.empty()) return;
    bool seen = seen_.contains(n);
    switch (n->rule) {
      case Rule::kTableName:
      case Rule::kTableFunctionName:
        if (!seen) Refuse("What " + base::Quote(Name(n)) + " is in this statement could not be established.");
        break;
      case Rule::kColumnName:
        if (!seen) Refuse("What " + base::Quote(Name(n)) + " refers to in this statement could not be established.");
        break;
      case Rule::kResultColumn:
        // The parser sets flag on a result column only for * and t.*; other result columns are
        // covered by the column names beneath them.
        if (n->flag && !seen) Refuse("What * stands for here could not be established. Name the columns you want.");
        break;
      case Rule::kReturningClause:
        if (!seen) Refuse("What this statement hands back could not be established.");
        break;
      case Rule::kFunctionName: {
        // Function names are checked whether seen or not, and in lower case, because kReachOutside
        // is compared exactly.
        std::string name = Lower(Name(n));
        if (ReachesOutsideName(name)) Refuse(ReachesOutside(name));
        break;
      }
      default: break;
    }
  });
}

void Analysis::Decide() {
  for (const TableRef& t : tables_) {
    DecideTable(t);
    if (!reason.empty()) return;
  }
  for (const std::string& p : pragmas_) {
    DecidePragma(p);
    if (!reason.empty()) return;
  }
  DecideJoins();
  // Taken by non-const reference: DecideColumn records its finding in the column's hidden mark.
  for (ColumnRef& c : columns_) {
    DecideColumn(c);
    if (!reason.empty()) return;
  }
  for (const AssignRef& a : assigns_) {
    DecideAssignment(a);
    if (!reason.empty()) return;
  }
}

// The order of the checks matters. Catalog tables also begin with sqlite_, so they must be settled
// before the prefix test: sqlite_master in the FROM of a plain read returns early, while
// sqlite_sequence goes on and is refused.
void Analysis::DecideTable(const TableRef& t) {
  std::string name = Name(t.node);
  std::string lower = Lower(name);
  if (name.empty()) return Refuse("A table name in this statement could not be read.");
  if (!t.schema.empty() && !EqualFold(t.schema, "main")) {
    return Refuse("You can reach one database, and nothing outside it.");
  }
  if (IsCatalogTable(lower)) {
    if (write_) {
      return Refuse("You are not permitted to read the database's catalog inside a statement that changes rows.");
    }
    if (t.from == nullptr) return Refuse("You can read the database's catalog only in a FROM.");
    return;
  }
  if (lower.starts_with("sqlite_")) {
    return Refuse("You are not permitted to read " + base::Quote(name) + ", which is SQLite's own bookkeeping.");
  }
  if (lower.starts_with("pragma_")) {
    return Refuse("You are not permitted to read " + base::Quote(name) +
                  ". To see a table's columns, name the table: pragma_table_info('orders').");
  }
  DecideReaches(name);
}

void Analysis::DecidePragma(const std::string& table) {
  std::string lower = Lower(table);
  if (IsCatalogTable(lower) || lower.starts_with("sqlite_")) {
    return Refuse("You are not permitted to describe " + base::Quote(table) + ", which is SQLite's own.");
  }
  DecideReaches(table);
}

void Analysis::DecideReaches(const std::string& name) {
  if (catalog().Lookup(name) == nullptr) saw_unknown = true;
  if (Permission p = guard_.Reaches(name); !p.Allowed) return Refuse(p.Reason);
  if (const std::vector<std::string>* columns = catalog().Columns(name)) {
    if (guard_.MasksAnyColumn(name, *columns)) touches_hidden = true;
  } else if (!guard_.Policy().FieldEntries().empty()) {
    touches_hidden = true;
  }
}

// Joining on a hidden field filters rows by its value just as a condition
// would.
void Analysis::DecideJoins() {
  for (const auto& [constraint, scope] : usings_) {
    for (const Node* col : constraint->Kids(Rule::kColumnName)) {
      std::string name = Name(col);
      // USING compares the column in the joined sources, so one source that masks it is enough to
      // refuse.
      for (const Source& src : scope->order) {
        if (!src.table.empty() && catalog().HasColumn(src.table, name) && guard_.MasksColumn(src.table, name)) {
          return Refuse(HiddenInFilter(name));
        }
      }
    }
  }
  for (const Scope* scope : naturals_) {
    for (const Source& src : scope->order) {
      const std::vector<std::string>* columns = src.table.empty() ? nullptr : catalog().Columns(src.table);
      if (columns == nullptr) continue;
      for (const std::string& col : *columns) {
        if (!guard_.MasksColumn(src.table, col)) continue;
        for (const Source& other : scope->order) {
          // Compared by address, not by table name, so a table joined to itself still counts as
          // two sources.
          if (&other == &src) continue;
          // NATURAL JOIN compares the columns both sides share. A masked users.email joined to
          // orders, which has no email, passes; joined to a source of unknown columns it is
          // refused, since that source might have one.
          if (other.table.empty() || catalog().Columns(other.table) == nullptr ||
              catalog().HasColumn(other.table, col)) {
            return Refuse(HiddenInFilter(col));
          }
        }
      }
    }
  }
}

// A hidden field that is handed back is only marked, while one used elsewhere refuses the
// statement. A name that the guard could hide but that resolves to no table counts as hidden too.
void Analysis::DecideColumn(ColumnRef& c) {
  if (c.written) return;
  bool hidden = false;
  bool unresolved = false;
  if (IsRowidAlias(Lower(c.column))) {
    for (const std::string& t : RowidTables(c)) {
      const std::vector<std::string>* columns = catalog().Columns(t);
      // A row key counts as hidden when its table masks any column, or when the table's columns
      // are unknown.
      if (columns == nullptr || guard_.MasksAnyColumn(t, *columns)) {
        hidden = true;
        break;
      }
    }
  }
  if (!hidden && guard_.CouldHide(c.column)) {
    std::vector<std::string> tables = Resolve(c.scope, c.qualifier, c.column);
    unresolved = tables.empty();
    hidden = unresolved;
    for (const std::string& t : tables) hidden = hidden || guard_.MasksColumn(t, c.column);
  }
  if (!hidden) return;
  if (c.item != nullptr) {
    c.hidden = true;
    return;
  }
  // Outside a value handed back the field is never shown, but conditions,
  // joins, groupings and orderings on it would tell its value bit by bit.
  if (!unresolved) return Refuse(HiddenInFilter(c.column));
  // An unresolved bare name may be an output alias of this same scope, as in ORDER BY on an alias,
  // and is then let through. A qualified name can never be one.
  if (c.qualifier.empty() && NamesOutput(c.scope, Lower(c.column))) return;
  Refuse(MaybeHiddenInFilter(c.column));
}

bool Analysis::NamesOutput(const Scope* s, const std::string& name) const { return s->outputs.contains(name); }

std::vector<std::string> Analysis::RowidTables(const ColumnRef& c) const {
  std::vector<std::string> tables;
  if (!c.qualifier.empty()) {
    const Source* src = SourceNamed(c.scope, c.qualifier);
    if (src != nullptr && !src->table.empty()) tables.push_back(src->table);
  } else {
    // Stops at the innermost scope that has a real table, and takes all of that scope's tables as
    // candidates.
    for (const Scope* s = c.scope; s != nullptr && tables.empty(); s = s->parent) {
      for (const Source& src : s->order) {
        if (!src.table.empty()) tables.push_back(src.table);
      }
    }
  }
  // A declared column called rowid or oid hides the implicit one in SQLite; such a table is left
  // to the ordinary column check.
  std::erase_if(tables, [&](const std::string& t) { return catalog().HasColumn(t, c.column); });
  return tables;
}

// An empty result means unresolved, which DecideColumn treats as hidden. A qualifier that matches
// no source is returned as if it were a table name. A bare name may give several tables: id over
// users and orders gives both.
std::vector<std::string> Analysis::Resolve(const Scope* s, const std::string& qualifier,
                                           const std::string& column) const {
  if (!qualifier.empty()) {
    if (const Source* src = SourceNamed(s, qualifier)) {
      if (src->table.empty()) return {};
      return {src->table};
    }
    return {qualifier};
  }
  for (; s != nullptr; s = s->parent) {
    std::vector<std::string> tables;
    for (const Source& src : s->order) {
      if (!src.table.empty() && catalog().HasColumn(src.table, column)) tables.push_back(src.table);
    }
    // The nearest scope with a match wins, so email in a subquery over orders alone resolves to an
    // outer users.
    if (!tables.empty()) return tables;
  }
  return {};
}

// Sources are keyed in lower case and hold an index into order. The pointer returned is good only
// while that vector stays unchanged.
const Source* Analysis::SourceNamed(const Scope* s, const std::string& name) const {
  std::string key = Lower(name);
  for (; s != nullptr; s = s->parent) {
    if (auto it = s->sources.find(key); it != s->sources.end()) return &s->order[it->second];
  }
  return nullptr;
}

// Broader than Resolve: it ignores any qualifier and asks each table in every enclosing scope, so
// a single masking table makes the name hidden.
bool Analysis::HiddenAnywhere(const Scope* s, const std::string& column) const {
  std::string lower = Lower(column);
  if (IsRowidAlias(lower)) {
    for (const Scope* at = s; at != nullptr; at = at->parent) {
      for (const Source& src : at->order) {
        if (src.table.empty() || catalog().HasColumn(src.table, column)) continue;
        const std::vector<std::string>* columns = catalog().Columns(src.table);
        if (columns == nullptr || guard_.MasksAnyColumn(src.table, *columns)) return true;
      }
    }
  }
  if (!guard_.CouldHide(column)) return false;
  for (const Scope* at = s; at != nullptr; at = at->parent) {
    for (const Source& src : at->order) {
      if (!src.table.empty() && guard_.MasksColumn(src.table, column)) return true;
    }
  }
  return false;
}

void Analysis::DecideAssignment(const AssignRef& a) {
  for (const Node* t : a.targets) {
    std::string name = Name(t);
    if (HiddenAnywhere(a.scope, name)) return Refuse(WriteHidden(name));
  }
  // The whole value is walked, so SET name = lower(email) is refused for the email inside the call
  // just as a plain copy would be.
  Walk(a.value, [&](const Node* n) {
    std::string column, qualifier;
    if (reason.empty() && ColumnOf(tree_, n, column, qualifier) && HiddenAnywhere(a.scope, column)) {
      Refuse(CopyHidden(column));
    }
  });
}

}  // namespace kuv::sqlguard::sqlite
