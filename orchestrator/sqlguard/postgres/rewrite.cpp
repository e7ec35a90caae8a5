// The rewrite: a star whose tables have a hidden field becomes the explicit
// column list with the hidden ones as the placeholder, and a read of
// information_schema gets a condition that lists only the tables the policy
// shows.
#include "sqlguard/names.h"
#include "sqlguard/postgres/analysis.h"
#include "sqlguard/sentences.h"

#include <fmt/format.h>

namespace kuv::sqlguard::postgres {
namespace {

// Edits the parsed statement in place, scope by scope, once the descent has recorded the scopes
// and their sources. Rewrite first expands stars, then narrows reads of information_schema. The
// star pass asks StarQualifier what each output item is, resolves the sources it covers and
// replaces it only if one of them hides a field. The steps share the reason for a refusal, which
// stops further work, and a flag that says the tree changed. Nodes are moved and not copied,
// because the descent's records point into them.
std::optional<std::string> StarQualifier(const pg_query::Node& item) {
  if (!item.has_res_target() || !item.res_target().val().has_column_ref()) return std::nullopt;
  Parts p = ColumnParts(item.res_target().val().column_ref());
  if (!p.star) return std::nullopt;
  return p.qualifier;
}

// The output names of a subquery; none when one of them is not plain.
std::optional<std::vector<std::pair<std::string, bool>>> ProjectedNames(const pg_query::SelectStmt& sel) {
  // The top node of a UNION keeps its columns in its arms, and a VALUES list has no target list,
  // so neither yields names here.
  if (sel.target_list().empty()) return std::nullopt;
  std::vector<std::pair<std::string, bool>> out;
  for (const pg_query::Node& n : sel.target_list()) {
    if (!n.has_res_target()) return std::nullopt;
    const pg_query::ResTarget& t = n.res_target();
    if (!t.name().empty()) {
      // The flag is false even for a field that is hidden further in: the subquery's own scope
      // puts the placeholder there, and the outer query can read it by name, as d.ssn.
      out.emplace_back(t.name(), false);
      continue;
    }
    if (!t.val().has_column_ref()) return std::nullopt;
    Parts p = ColumnParts(t.val().column_ref());
    // A star still present here was left alone because it hides nothing, and its names are not
    // worked out. SELECT * FROM (SELECT * FROM orders) d, users is therefore refused, as users
    // forces the outer star to be spelled out.
    if (p.star || p.column.empty()) return std::nullopt;
    out.emplace_back(p.column, false);
  }
  return out;
}

// For users, id becomes users.id and a hidden ssn becomes '[hidden]' AS ssn. The alias is needed
// because a bare constant would lose the column's name in the result.
pg_query::Node SelectField(const FromItem& src, const std::string& column, bool hidden) {
  pg_query::Node n;
  pg_query::ResTarget* t = n.mutable_res_target();
  // In PostgreSQL's tree -1 means an unknown position; left unset, the field would be 0, the start
  // of the text.
  t->set_location(-1);
  if (hidden) {
    t->set_name(column);
    *t->mutable_val() = StringConst(kPlaceholder);
  } else if (src.name.empty()) {
    *t->mutable_val() = ColumnRefOf({column});
  } else {
    *t->mutable_val() = ColumnRefOf({src.name, column});
  }
  return n;
}

// PostgreSQL's parse tree uses one node kind for IN and NOT IN and tells them apart by the
// operator, = or <>. The names must not be empty, since IN () is not valid; NameFilter checks this
// before it calls.
pg_query::Node AnyOf(const std::string& qualifier, const std::string& column, const std::vector<std::string>& names,
                     bool negated) {
  pg_query::Node n;
  pg_query::A_Expr* e = n.mutable_a_expr();
  e->set_kind(pg_query::AEXPR_IN);
  e->add_name()->mutable_string()->set_sval(negated ? "<>" : "=");
  *e->mutable_lexpr() = qualifier.empty() ? ColumnRefOf({column}) : ColumnRefOf({qualifier, column});
  pg_query::List* list = e->mutable_rexpr()->mutable_list();
  for (const std::string& name : names) *list->add_items() = StringConst(name);
  e->set_location(-1);
  return n;
}

// Builds 0 = 1, a condition no row meets, for the case where an IN list would have nothing in it.
pg_query::Node Never() {
  pg_query::Node n;
  pg_query::A_Expr* e = n.mutable_a_expr();
  e->set_kind(pg_query::AEXPR_OP);
  e->add_name()->mutable_string()->set_sval("=");
  e->mutable_lexpr()->mutable_a_const()->mutable_ival()->set_ival(0);
  e->mutable_lexpr()->mutable_a_const()->set_location(-1);
  e->mutable_rexpr()->mutable_a_const()->mutable_ival()->set_ival(1);
  e->mutable_rexpr()->mutable_a_const()->set_location(-1);
  e->set_location(-1);
  return n;
}

}  // namespace

// Stars go from the last scope to the first, so that an inner star that hides something is already
// a column list when ProjectedNames reads that subquery for an outer one. Both loops stop at the
// first refusal.
void Analysis::Rewrite() {
  for (auto it = scopes_.rbegin(); it != scopes_.rend() && reason.empty(); ++it) ExpandStars(**it);
  for (auto it = scopes_.begin(); it != scopes_.end() && reason.empty(); ++it) NarrowCatalog(**it);
}

// Works on the SELECT list or, without a SELECT, on the RETURNING list if there is one. Every
// expansion is worked out before the list is touched, so a refusal leaves the list whole.
void Analysis::ExpandStars(Scope& s) {
  Nodes* items = s.sel != nullptr ? s.sel->mutable_target_list() : s.returns;
  if (items == nullptr) return;
  // Holds one slot per item, in step with the list; an empty slot means the item stays.
  std::vector<std::optional<std::vector<pg_query::Node>>> expansions;
  bool any = false;
  for (const pg_query::Node& item : *items) {
    // No value means the item is not a star, while an empty string is a bare * and must still be
    // expanded.
    std::optional<std::string> qualifier = StarQualifier(item);
    expansions.emplace_back();
    if (!qualifier) continue;
    bool changed_here = false;
    std::optional<std::vector<pg_query::Node>> fresh = ExpandStar(s, *qualifier, changed_here);
    if (!reason.empty()) return;
    if (changed_here) {
      expansions.back() = std::move(fresh);
      any = true;
    }
  }
  if (!any) return;
  // Items are moved, not copied: the records of the descent point into them.
  std::vector<pg_query::Node*> old(static_cast<size_t>(items->size()));
  // From here the raw pointers in old own the items, so the loop must hand each one on, either
  // back to the list or to replaced_.
  items->ExtractSubrange(0, items->size(), old.data());
  for (size_t i = 0; i < old.size(); ++i) {
    if (!expansions[i]) {
      items->AddAllocated(old[i]);
      continue;
    }
    replaced_.emplace_back(old[i]);
    for (pg_query::Node& n : *expansions[i]) *items->Add() = std::move(n);
  }
  changed = true;
}

// Gives the column names in order, each with a flag for hidden. A source that is neither a known
// table nor a subquery has no answer, which ExpandStar turns into a refusal if the star has to be
// expanded.
std::optional<std::vector<std::pair<std::string, bool>>> Analysis::ColumnsOf(const FromItem& src) const {
  if (!src.table.empty()) return ShownColumns(src);
  if (src.query != nullptr) return ProjectedNames(*src.query);
  return std::nullopt;
}

// An empty result has two meanings: the star hides nothing and may stay, or the statement was
// refused. The caller tells them apart by looking at reason first.
std::optional<std::vector<pg_query::Node>> Analysis::ExpandStar(Scope& s, const std::string& qualifier,
                                                                bool& changed_here) {
  std::vector<const FromItem*> meant;
  if (!qualifier.empty()) {
    // The map leads from a name or alias to an index in s.order, which keeps the sources in
    // sequence.
    auto it = s.sources.find(qualifier);
    if (it == s.sources.end()) {
      Refuse(fmt::format("What {}.* stands for could not be established. Name the columns you want.", qualifier));
      return std::nullopt;
    }
    meant.push_back(&s.order[it->second]);
  } else {
    for (const FromItem& src : s.order) meant.push_back(&src);
  }
  bool hides = false;
  for (const FromItem* src : meant) {
    // Subqueries do not count here, because their hidden fields are replaced in their own scope.
    // This is why the outer star in SELECT * FROM (SELECT * FROM users) d stays.
    if (src->table.empty()) continue;
    if (auto shown = ShownColumns(*src)) {
      for (const auto& [name, hidden] : *shown) hides = hides || hidden;
    }
  }
  if (!hides) return std::nullopt;
  // Expanding here would write the placeholder text into the target as if it were data.
  if (s.feeds) {
    Refuse(
        "This statement writes rows read with *, and one of those columns is hidden. Name the columns you mean to "
        "write, leaving the hidden one out.");
    return std::nullopt;
  }
  std::vector<pg_query::Node> out;
  // Once one source hides a field, all sources of the star are spelled out, in FROM order: for
  // users u, orders o the columns of u come first, then those of o.
  for (const FromItem* src : meant) {
    auto columns = ColumnsOf(*src);
    if (!columns) {
      Refuse(
          "Which columns * stands for could not be established, and one of the tables has a hidden field. Name the "
          "columns you want.");
      return std::nullopt;
    }
    for (const auto& [name, hidden] : *columns) out.push_back(SelectField(*src, name, hidden));
  }
  changed_here = true;
  return out;
}

// An allowlist gives IN over the visible tables, and an empty one must match nothing. Otherwise
// the result is NOT IN over the hidden tables, and with none hidden no value is returned, which
// means no condition is needed.
std::optional<pg_query::Node> Analysis::NameFilter(const std::string& qualifier, const std::string& column) const {
  if (guard_.Policy().TableMode == kAllowlist) {
    std::vector<std::string> visible = guard_.VisibleTables();
    if (visible.empty()) return Never();
    return AnyOf(qualifier, column, visible, false);
  }
  std::vector<std::string> hidden = guard_.HiddenTables();
  if (hidden.empty()) return std::nullopt;
  return AnyOf(qualifier, column, hidden, true);
}

void Analysis::NarrowCatalog(Scope& s) {
  for (const FromItem& src : s.order) {
    if (src.catalog.empty()) continue;
    if (s.sel == nullptr) {
      return Refuse(
          "You are not permitted to read information_schema inside a statement that changes rows. Ask what the "
          "database holds with a SELECT of its own.");
    }
    // The alias has to be used where there is one, since PostgreSQL then no longer accepts the
    // original name: t.table_name for "tables t", but tables.table_name without an alias.
    std::optional<pg_query::Node> cond = NameFilter(src.name.empty() ? src.catalog : src.name, "table_name");
    if (!cond) continue;
    if (!s.sel->has_where_clause()) {
      *s.sel->mutable_where_clause() = std::move(*cond);
    } else if (s.sel->where_clause().has_bool_expr() &&
               s.sel->where_clause().bool_expr().boolop() == pg_query::AND_EXPR) {
      // One more term of the AND: nested in another AND, it would be written
      // flat and read back as another tree. (The terms stay where they are.)
      *s.sel->mutable_where_clause()->mutable_bool_expr()->add_args() = std::move(*cond);
    } else {
      // The old condition becomes a single term, so the filter applies to all of it: a OR b turns
      // into (a OR b) AND the filter. With a second catalog source in the same FROM, the first
      // filter is what gets wrapped, and a third would join that AND.
      pg_query::Node both;
      pg_query::BoolExpr* b = both.mutable_bool_expr();
      b->set_boolop(pg_query::AND_EXPR);
      b->set_location(-1);
      // The old condition is moved: the records of the descent point into it.
      b->add_args()->Swap(s.sel->mutable_where_clause());
      *b->add_args() = std::move(*cond);
      *s.sel->mutable_where_clause() = std::move(both);
    }
    changed = true;
  }
}

}  // namespace kuv::sqlguard::postgres
