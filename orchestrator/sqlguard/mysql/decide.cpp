// Judging what the walk recorded: tables, columns, joins and writes. A
// hidden field in a select field reads as the placeholder; anywhere else it
// would let a statement rebuild its value from comparisons, so it is refused.
#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/mysql/analysis.h"
#include "sqlguard/mysql/restore.h"
#include "sqlguard/names.h"

namespace kuv::sqlguard::mysql {
namespace {

constexpr std::string_view kCatalogTables[] = {"tables", "columns", "statistics", "key_column_usage",
                                               "table_constraints"};

// The catalog tables on one side of a join; `opaque` when the side also has
// a source whose columns are not the catalog's (derived tables, CTEs,
// unknown tables).
struct Side {
  std::vector<std::string_view> tables;
  bool opaque = false;
};

// A chain such as a JOIN b JOIN c nests, so its three names land in one side. A source not matched
// to a table of the connected database adds no name and marks the side opaque.
void Collect(const Analysis& a, const Scope* scope, Node* n, Side& side) {
  if (auto* j = As<Join>(n)) {
    Collect(a, scope, j->left.get(), side);
    Collect(a, scope, j->right.get(), side);
    return;
  }
  auto* ts = As<TableSource>(n);
  if (ts != nullptr && ts->source && ts->source->kind == Kind::kJoin) return Collect(a, scope, ts->source.get(), side);
  auto* t = ts != nullptr ? As<TableName>(ts->source) : nullptr;
  const Table* known = nullptr;
  // A name defined by a CTE in reach is not looked up, even when a real table is called the same:
  // its columns are the CTE's.
  if (t != nullptr && !a.KnowsCte(scope, *t) && (t->schema.empty() || EqualFold(t->schema, a.catalog().Database()))) {
    known = a.catalog().Lookup(t->name);
  }
  if (known == nullptr) {
    side.opaque = true;
    return;
  }
  side.tables.push_back(known->Name);
}

}  // namespace

// The first refusal ends the judging, since each round looks at reason before it goes on. Tables
// come first, so a table out of reach is reported before its columns. By the time writes are
// judged, DecideColumn may have put placeholders in select fields.
void Analysis::Decide() {
  for (const TableRef& t : tables_) {
    if (!reason.empty()) return;
    DecideTable(t);
  }
  for (const ColumnUse& c : columns_) {
    if (!reason.empty()) return;
    DecideColumn(c);
  }
  for (const JoinUse& j : joins_) {
    if (!reason.empty()) return;
    DecideJoin(j);
  }
  for (Insert* ins : inserts_) {
    if (!reason.empty()) return;
    DecideInsert(*ins);
  }
  for (Assignment* a : assigns_) {
    if (!reason.empty()) return;
    DecideAssignment(*a);
  }
}

void Analysis::DecideTable(const TableRef& ref) {
  const TableName& t = *ref.name;
  if (!t.schema.empty() && EqualFold(t.schema, "information_schema")) {
    for (std::string_view allowed : kCatalogTables) {
      // An allowed catalog table needs no permission from the policy. A name off the list, such as
      // information_schema.routines, is refused.
      if (EqualFold(t.name, allowed)) return;
    }
    return Refuse(
        "You can read only the parts of the catalog that describe tables and columns: tables, columns, statistics, "
        "key_column_usage, table_constraints.");
  }
  if (!t.schema.empty() && !EqualFold(t.schema, catalog().Database())) return Refuse(OneDatabase());
  if (KnowsCte(ref.scope, t)) return;
  // The FROM source read from this name has its facts already.
  const FromItem* source = nullptr;
  if (ref.scope != nullptr) {
    for (const FromItem& src : ref.scope->order) {
      if (src.name == &t) source = &src;
    }
  }
  const Guard::TableFacts* facts = source != nullptr ? source->facts : guard().KnownTable(t.name);
  const Table* known = facts != nullptr ? facts->table : catalog().Lookup(t.name);
  if (known == nullptr) saw_unknown = true;
  if (facts == nullptr || !facts->reached) {
    if (Permission p = guard().Reaches(t.name); !p.Allowed) return Refuse(p.Reason);
  }
  // With its columns known, a table touches hidden data only if one of them is masked. An unknown
  // table, or one without listed columns, counts as touching it as soon as the policy has field
  // entries.
  if (known != nullptr && !known->Columns.empty()) {
    if (facts != nullptr ? facts->masks_any : guard().MasksAnyCatalogColumn(t.name)) touches_hidden = true;
  } else if (!guard().Policy().FieldEntries().empty()) {
    touches_hidden = true;
  }
}

// Scopes are searched from the inside out. A qualified name stops at the first scope holding that
// source, whether or not the table has the column; an unqualified one stops at the first scope
// where a table lists it.
Analysis::Resolution Analysis::ResolveColumn(const ColumnRef& c, const Scope* scope) const {
  if (!c.table.empty()) {
    for (const Scope* s = scope; s != nullptr; s = s->parent) {
      const FromItem* found = s->Source(c.table);
      if (found == nullptr) continue;
      const FromItem& src = *found;
      if (src.derived || !src.catalog.empty()) return {.status = Resolved::kDerived};
      bool hidden = src.facts != nullptr ? guard().MasksColumnOf(*src.facts, src.table, c.name)
                                         : guard().MasksColumn(src.table, c.name);
      return {.status = Resolved::kFound, .hidden = hidden, .agreed = true};
    }
    return {};
  }
  bool seen_derived = false;
  for (const Scope* s = scope; s != nullptr; s = s->parent) {
    Resolution r;
    for (const FromItem& src : s->order) {
      if (src.derived || !src.catalog.empty()) {
        // A derived source does not list its columns here, so it is only remembered; a table that
        // has the column, in this scope or an outer one, still decides.
        seen_derived = true;
        continue;
      }
      // The facts of a catalog table list its columns, with whether each is
      // hidden.
      const bool* masked = src.facts != nullptr ? src.facts->masked.Find(c.name) : nullptr;
      if (masked != nullptr || (src.facts == nullptr && catalog().HasColumn(src.table, c.name))) {
        bool hidden = masked != nullptr ? *masked : guard().MasksColumn(src.table, c.name);
        // Several tables of one scope may have the column. With users.email hidden and logs.email
        // shown, the first gives hidden and agreed, the second clears both, and a third cannot
        // restore agreement. Callers read a lack of agreement as hidden.
        if (r.status != Resolved::kFound) {
          r = {.status = Resolved::kFound, .hidden = hidden, .agreed = true};
        } else if (r.agreed && hidden != r.hidden) {
          r.hidden = false;
          r.agreed = false;
        }
      }
    }
    if (r.status == Resolved::kFound) return r;
  }
  return {.status = seen_derived ? Resolved::kDerived : Resolved::kUnresolved};
}

bool Analysis::IsAlias(const Scope* scope, std::string_view name) const {
  for (const Scope* s = scope; s != nullptr; s = s->parent) {
    if (s->sel == nullptr) continue;
    for (const NodePtr& f : s->sel->fields) {
      auto* field = As<Field>(f);
      if (field != nullptr && field->has_alias && EqualFold(field->alias, name)) return true;
    }
  }
  return false;
}

void Analysis::DecideColumn(const ColumnUse& use) {
  const ColumnRef& c = *use.name;
  if (!c.schema.empty() && !EqualFold(c.schema, "information_schema") && !EqualFold(c.schema, catalog().Database())) {
    return Refuse(OneDatabase());
  }
  if (!use.hideable) return;
  // Only a bare name can mean a routine variable; t.total is a column even when a variable total
  // is in reach.
  if (c.table.empty() && !variables.empty() && variables.contains(Lower(c.name))) return;
  auto [status, hidden, agreed] = ResolveColumn(c, use.scope);
  if (status == Resolved::kDerived) return;
  // Only a column found and agreed to be shown passes. Unresolved and disputed names go on as if
  // hidden.
  if (status != Resolved::kUnresolved && agreed && !hidden) return;
  if (use.field != nullptr) return Hide(*use.field, c.name);
  // Outside a select field the value would never be shown, but comparisons
  // against it would tell it character by character.
  if (use.written || use.scope == nullptr) return;
  if (status == Resolved::kUnresolved) {
    // ORDER BY total may name a field alias, as in SELECT price * 2 AS total, and not a column.
    if (c.table.empty() && IsAlias(use.scope, c.name)) return;
    return Refuse(MaybeHiddenInFilter(c.name));
  }
  Refuse(HiddenInFilter(c.name));
}

void Analysis::DecideJoin(const JoinUse& use) {
  const Join& j = *use.join;
  // USING (email) compares email on both sides just as a filter would, so one table hiding it is
  // enough to refuse.
  if (!j.usings.empty()) {
    Side both;
    Collect(*this, use.scope, const_cast<Join*>(&j), both);
    for (std::string_view name : j.usings) {
      for (std::string_view t : both.tables) {
        if (catalog().HasColumn(t, name) && guard().MasksColumn(t, name)) return Refuse(HiddenInFilter(name));
      }
    }
  }
  if (!j.natural) return;
  Side left, right;
  Collect(*this, use.scope, j.left.get(), left);
  Collect(*this, use.scope, j.right.get(), right);
  auto check = [&](const Side& from, const Side& other) {
    for (std::string_view t : from.tables) {
      const std::vector<std::string>* columns = catalog().Columns(t);
      if (columns == nullptr) continue;
      for (const std::string& col : *columns) {
        if (!guard().MasksColumn(t, col)) continue;
        // An opaque side may have a column of this name, so it counts as sharing it.
        bool shared = other.opaque;
        for (std::string_view o : other.tables) shared = shared || catalog().HasColumn(o, col);
        if (shared) {
          Refuse(HiddenInFilter(col));
          return;
        }
      }
    }
  };
  // Checked both ways, since a column may be hidden in just one of the tables: hidden users.email
  // against visible logs.email is found only from the users side.
  check(left, right);
  check(right, left);
}

// Serves the write checks, where doubt counts as hidden: an unresolved or disputed name gives
// true. The recorded use is found by node address and supplies the scope; a column without a
// record gives false.
bool Analysis::HiddenColumn(const ColumnRef& c) const {
  if (!guard().CouldHide(c.name)) return false;
  if (c.table.empty() && !variables.empty() && variables.contains(Lower(c.name))) return false;
  const ColumnUse* use = nullptr;
  for (const ColumnUse& u : columns_) {
    if (u.name == &c) {
      use = &u;
      break;
    }
  }
  if (use == nullptr) return false;
  auto [status, hidden, agreed] = ResolveColumn(c, use->scope);
  if (status == Resolved::kDerived) return false;
  if (status == Resolved::kUnresolved) return true;
  return !agreed || hidden;
}

void Analysis::Hide(Field& f, std::string_view column) {
  // The result keeps a telling heading: without an alias the field takes the column's name or its
  // expression's text. Once has_alias is set, a second hidden column in the same field leaves the
  // alias alone, so CONCAT(email, phone) becomes one placeholder but, with names_hidden set, adds
  // two names to hidden_fields.
  if (!f.has_alias) {
    if (As<ColumnRef>(f.expr)) {
      f.alias = As<ColumnRef>(f.expr)->name;
    } else {
      base::Result<std::string> text = f.expr ? Restore(*f.expr) : base::Fail("no expression");
      f.alias = text ? arena_.Copy(*text) : column;
    }
    f.has_alias = true;
  }
  // The expression replaced stays in the arena: the records above still
  // point into it.
  f.expr = StringLiteral(kPlaceholder);
  changed = true;
  touches_hidden = true;
  if (!names_hidden) return;
  // Room for a few at once: growing from none costs more than this.
  if (hidden_fields.empty()) hidden_fields.reserve(4);
  hidden_fields.emplace_back(column);
}

void Analysis::DecideInsert(Insert& ins) {
  auto* table = As<TableName>(ins.table);
  if (table == nullptr) return;
  for (const NodePtr& c : ins.columns) {
    auto* col = As<ColumnRef>(c);
    if (col != nullptr && HiddenColumn(*col)) return Refuse(WriteHidden(col->name));
  }
  // INSERT INTO t VALUES (...) without a column list writes every column, so one hidden column in
  // the table refuses it.
  if (!ins.columns.empty() || !ins.sets.empty()) return;
  const Scope* scope = ScopeOf(&ins);
  if (scope == nullptr) return;
  for (const FromItem& src : scope->order) {
    if (src.table.empty()) continue;
    const std::vector<std::string>* columns = catalog().Columns(src.table);
    if (columns == nullptr) continue;
    for (const std::string& col : *columns) {
      if (guard().MasksColumn(src.table, col)) {
        return Refuse(InsertAllColumns(col, src.table));
      }
    }
  }
}

void Analysis::DecideAssignment(Assignment& a) {
  if (auto* target = As<ColumnRef>(a.column); target != nullptr && HiddenColumn(*target)) {
    return Refuse(WriteHidden(target->name));
  }
  struct HiddenReader : Visitor {
    const Analysis& a;
    std::string name;
    explicit HiddenReader(const Analysis& analysis) : a(analysis) {}
    bool Enter(Node& n) override {
      if (name.empty() && n.kind == Kind::kColumn && a.HiddenColumn(static_cast<ColumnRef&>(n))) {
        name = static_cast<ColumnRef&>(n).name;
      }
      return false;
    }
  } reader(*this);
  // SET note = email would copy the hidden value to a column that may be readable later, so the
  // assigned value is checked as well as the target.
  Walk(a.value, reader);
  if (!reader.name.empty()) {
    Refuse(CopyHidden(reader.name));
  }
}

}  // namespace kuv::sqlguard::mysql
