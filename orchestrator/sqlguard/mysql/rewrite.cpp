// The last step of the analysis: stars over tables with hidden fields become
// the list of their columns, the hidden ones reading '[hidden]'; reads of
// the information_schema tables are narrowed to this database and to the
// tables the policy lets the agent see.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/mysql/analysis.h"
#include "sqlguard/mysql/restore.h"
#include "sqlguard/names.h"

namespace kuv::sqlguard::mysql {
NodePtr Analysis::StringLiteral(std::string_view value) const {
  auto* l = arena_.New<Literal>();
  l->text = value;
  return l;
}

NodePtr Analysis::ColumnExpr(std::string_view qualifier, std::string_view column) const {
  auto* c = arena_.New<ColumnRef>();
  c->table = qualifier;
  c->name = column;
  return c;
}

NodePtr Analysis::Compare(std::string_view op, NodePtr left, NodePtr right) const {
  auto* b = arena_.New<Binary>();
  b->op = op;
  b->left = std::move(left);
  b->right = std::move(right);
  return b;
}

NodePtr Analysis::InList(std::string_view qualifier, std::string_view column, const std::vector<std::string>& names,
                         bool negated) const {
  auto* in = arena_.New<In>();
  in->operand = ColumnExpr(qualifier, column);
  in->negated = negated;
  for (const std::string& n : names) in->list.push_back(arena_, StringLiteral(arena_.Copy(n)));
  return in;
}

NodePtr Analysis::Never() const {
  auto* zero = arena_.New<Literal>();
  zero->lit = Lit::kInteger;
  zero->text = "0";
  auto* one = arena_.New<Literal>();
  one->lit = Lit::kInteger;
  one->text = "1";
  return Compare("=", zero, one);
}

void Analysis::Rewrite() {
  if (saw_star_) {
    for (size_t i = scopes_.size(); i-- > 0 && reason.empty();) ExpandStars(*scopes_[i]);
    if (!reason.empty()) return;
  }
  if (reads_catalog_) {
    for (Scope* s : scopes_) NarrowCatalog(*s);
  }
}

void Analysis::ExpandStars(Scope& s) {
  if (s.sel == nullptr || s.sel->form != SelectForm::kNormal) return;
  NodeList& fields = s.sel->fields;
  auto is_star = [](const NodePtr& f) {
    auto* field = As<Field>(f);
    return field != nullptr && field->star;
  };
  if (std::none_of(fields.begin(), fields.end(), is_star)) return;
  std::vector<std::optional<NodeList>> replacements(fields.size());
  bool expanded = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!is_star(fields[i])) continue;
    replacements[i] = ExpandStar(s, static_cast<Field&>(*fields[i]));
    if (!reason.empty()) return;
    expanded = expanded || replacements[i].has_value();
  }
  if (!expanded) return;
  NodeList out;
  for (size_t i = 0; i < fields.size(); ++i) {
    // A star replaced stays in the arena, where the records above may
    // point into it.
    if (!replacements[i]) {
      out.push_back(arena_, std::move(fields[i]));
      continue;
    }
    for (NodePtr& n : *replacements[i]) out.push_back(arena_, std::move(n));
  }
  fields = std::move(out);
  changed = true;
  touches_hidden = true;
}

std::optional<NodeList> Analysis::ExpandStar(Scope& s, Field& star) {
  if (!star.star_schema.empty() && !EqualFold(star.star_schema, catalog().Database())) {
    Refuse(OneDatabase());
    return std::nullopt;
  }
  std::vector<const FromItem*> sources;
  if (!star.star_table.empty()) {
    const FromItem* found = s.Source(star.star_table);
    if (found == nullptr) {
      Refuse(fmt::format("What {}.* stands for could not be established. Name the columns you want.", star.star_table));
      return std::nullopt;
    }
    sources.push_back(found);
  } else {
    for (const FromItem& src : s.order) sources.push_back(&src);
  }
  bool any_hidden = false;
  for (const FromItem* src : sources) {
    if (src->table.empty()) continue;
    if (guard().MasksAnyCatalogColumn(src->table)) any_hidden = true;
  }
  if (!any_hidden) return std::nullopt;
  if (write) {
    Refuse(
        "This statement writes rows read with *, and one of those columns is hidden. Name the columns you mean to "
        "write, leaving the hidden one out.");
    return std::nullopt;
  }
  NodeList out;
  for (const FromItem* src : sources) {
    std::optional<std::vector<std::string>> names = ColumnsOf(*src);
    if (!names) {
      Refuse(
          "Which columns * stands for could not be established, and one of the tables has a hidden field. Name the "
          "columns you want.");
      return std::nullopt;
    }
    for (const std::string& n : *names) out.push_back(arena_, SelectField(*src, arena_.Copy(n)));
  }
  return out;
}

std::optional<std::vector<std::string>> Analysis::ColumnsOf(const FromItem& src) const {
  if (!src.table.empty()) {
    const std::vector<std::string>* columns = catalog().Columns(src.table);
    if (columns == nullptr) return std::nullopt;
    return *columns;
  }
  if (src.derived_query != nullptr) return ProjectedNames(src.derived_query);
  return std::nullopt;
}

std::optional<std::vector<std::string>> Analysis::ProjectedNames(Node* query) const {
  if (auto* set = As<SetOp>(query)) {
    if (set->branches.empty()) return std::nullopt;
    return ProjectedNames(set->branches.front().query.get());
  }
  auto* sel = As<Select>(query);
  if (sel == nullptr || sel->form != SelectForm::kNormal || sel->fields.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const NodePtr& f : sel->fields) {
    auto* field = As<Field>(f);
    if (field == nullptr) return std::nullopt;
    if (field->star) {
      std::optional<std::vector<std::string>> names = StarNames(sel, *field);
      if (!names) return std::nullopt;
      out.insert(out.end(), names->begin(), names->end());
    } else if (field->has_alias) {
      out.emplace_back(field->alias);
    } else if (auto* c = As<ColumnRef>(field->expr)) {
      out.emplace_back(c->name);
    } else {
      base::Result<std::string> text = field->expr ? Restore(*field->expr) : base::Fail("no expression");
      if (!text) return std::nullopt;
      out.push_back(*text);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> Analysis::StarNames(Select* sel, const Field& star) const {
  const Scope* found_scope = ScopeOf(sel);
  if (found_scope == nullptr) return std::nullopt;
  const Scope& s = *found_scope;
  std::vector<const FromItem*> sources;
  if (!star.star_table.empty()) {
    const FromItem* found = s.Source(star.star_table);
    if (found == nullptr) return std::nullopt;
    sources.push_back(found);
  } else {
    for (const FromItem& src : s.order) sources.push_back(&src);
  }
  std::vector<std::string> out;
  for (const FromItem* src : sources) {
    std::optional<std::vector<std::string>> names = ColumnsOf(*src);
    if (!names) return std::nullopt;
    out.insert(out.end(), names->begin(), names->end());
  }
  return out;
}

NodePtr Analysis::SelectField(const FromItem& src, std::string_view column) const {
  auto* f = arena_.New<Field>();
  if (!src.table.empty() && guard().MasksColumn(src.table, column)) {
    f->expr = StringLiteral(kPlaceholder);
    f->alias = column;
    f->has_alias = true;
    return f;
  }
  f->expr = ColumnExpr(src.alias, column);
  return f;
}

NodePtr Analysis::NameFilter(std::string_view qualifier, std::string_view column) const {
  if (guard().Policy().TableMode == kAllowlist) {
    std::vector<std::string> visible = guard().VisibleTables();
    if (visible.empty()) return Never();
    return InList(qualifier, column, visible, false);
  }
  std::vector<std::string> hidden = guard().HiddenTables();
  if (hidden.empty()) return nullptr;
  return InList(qualifier, column, hidden, true);
}

void Analysis::NarrowCatalog(Scope& s) {
  if (s.sel == nullptr) return;
  auto add = [&](NodePtr condition) {
    if (!condition) return;
    if (s.sel->where) {
      s.sel->where = Compare("AND", std::move(s.sel->where), std::move(condition));
    } else {
      s.sel->where = std::move(condition);
    }
    changed = true;
  };
  for (const FromItem& src : s.order) {
    if (src.catalog.empty()) continue;
    std::string_view q = src.alias;
    add(Compare("=", ColumnExpr(q, "table_schema"), StringLiteral(arena_.Copy(catalog().Database()))));
    add(NameFilter(q, "table_name"));
    if (EqualFold(src.catalog, "key_column_usage")) {
      if (NodePtr filter = NameFilter(q, "referenced_table_name")) {
        auto* is_null = arena_.New<Is>();
        is_null->operand = ColumnExpr(q, "referenced_table_name");
        is_null->what = "NULL";
        add(Compare("OR", is_null, std::move(filter)));
      }
    }
  }
}

}  // namespace kuv::sqlguard::mysql
