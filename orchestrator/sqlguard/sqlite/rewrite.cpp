/*
 * Rewrites an analysed statement so that hidden columns come back as a placeholder and catalog
 * reads list only permitted tables. It works from the column, star and table references already
 * gathered in the Analysis, and records text edits in edits_ instead of altering the tree. Single
 * columns are masked first, then stars are spelled out, then catalog reads are narrowed. Where a
 * safe replacement cannot be worked out, the statement is refused with a reason.
 */
#include "sqlguard/names.h"
#include "sqlguard/sentences.h"
#include "sqlguard/sqlite/analysis.h"

namespace kuv::sqlguard::sqlite {
namespace {

// Doubling the quote mark inside keeps a name from ending its own literal early: O'Neil becomes
// 'O''Neil'.
std::string Doubled(std::string_view s, char q) {
  std::string out(1, q);
  for (char c : s) {
    out += c;
    if (c == q) out += q;
  }
  out += q;
  return out;
}

// Keep these two apart: single quotes make a string value, double quotes name a table or column.
std::string Literal(std::string_view s) { return Doubled(s, '\''); }
std::string Quoted(std::string_view s) { return Doubled(s, '"'); }

std::string Literals(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += Literal(n);
  }
  return out;
}

}  // namespace

// The edits in this file all pass through here, so changed cannot be forgotten.
void Analysis::Replace(size_t start, size_t stop, std::string text) {
  edits_.Replace(start, stop, std::move(text));
  changed = true;
}

void Analysis::Rewrite() {
  for (const ColumnRef& c : columns_) Mask(c);
  for (const StarRef& s : stars_) {
    ExpandStar(s);
    // Mask never refuses, so this is the only check needed; NarrowCatalog runs last.
    if (!reason.empty()) return;
  }
  NarrowCatalog();
}

// The whole result item is replaced, not just the column within it, so an expression over a hidden
// column is masked too. An item with two hidden columns is edited once, which masked_ ensures.
void Analysis::Mask(const ColumnRef& c) {
  if (!c.hidden || c.item == nullptr || masked_.contains(c.item)) return;
  masked_.insert(c.item);
  touches_hidden = true;
  std::string text = Literal(kPlaceholder);
  // Keeps the result column's name, which the bare literal would lose.
  if (c.item->named) text += " AS " + Quoted(c.item->alias.empty() ? c.column : c.item->alias);
  Replace(c.item->node->first, c.item->node->last, std::move(text));
}

void Analysis::ExpandStar(const StarRef& star) {
  std::vector<const Source*> sources;
  if (!star.qualifier.empty()) {
    const Source* src = SourceNamed(star.scope, star.qualifier);
    if (src == nullptr) {
      return Refuse("What " + star.qualifier + ".* stands for could not be established. Name the columns you want.");
    }
    sources.push_back(src);
  } else {
    for (const Source& src : star.scope->order) sources.push_back(&src);
    // RETURNING * covers only the table being modified, taken here as the first source, even when
    // UPDATE has a FROM.
    if (star.returning && sources.size() > 1) sources.resize(1);
  }
  bool hides = false;
  for (const Source* src : sources) {
    const std::vector<std::string>* columns = src->table.empty() ? nullptr : catalog().Columns(src->table);
    hides = hides || (columns != nullptr && guard_.MasksAnyColumn(src->table, *columns));
  }
  if (!hides) return;
  // The placeholder would otherwise be stored as if it were data.
  if (star.feeding) {
    return Refuse(
        "This statement writes rows read with *, and one of those columns is hidden. Name the columns you mean to "
        "write, leaving the hidden one out.");
  }
  if (star.qualifier.empty() && star.scope->merged) {
    return Refuse(
        "Which columns * stands for here could not be established, and one of the tables has a hidden field. Name "
        "the columns you want.");
  }
  std::vector<std::string> items;
  for (const Source* src : sources) {
    const std::vector<std::string>* columns = src->table.empty() ? nullptr : catalog().Columns(src->table);
    // Reached only when some source hides a column. The star is replaced whole, so one source with
    // unknown columns, such as a subquery, blocks the expansion.
    if (columns == nullptr) {
      return Refuse(
          "Which columns * stands for could not be established, and one of the tables has a hidden field. Name the "
          "columns you want.");
    }
    for (const std::string& col : *columns) {
      // The placeholder takes the hidden column's place and name, so column count and order stay
      // as they were.
      if (guard_.MasksColumn(src->table, col)) {
        items.push_back(Literal(kPlaceholder) + " AS " + Quoted(col));
      } else if (star.returning) {
        items.push_back(Quoted(col));
      } else {
        items.push_back(Quoted(src->alias) + "." + Quoted(col) + " AS " + Quoted(col));
      }
    }
  }
  if (items.empty()) {
    return Refuse("Which columns * stands for here could not be established. Name the columns you want.");
  }
  std::string text;
  for (const std::string& i : items) text += (text.empty() ? "" : ", ") + i;
  touches_hidden = true;
  Replace(star.start, star.stop, std::move(text));
}

// Each catalog read becomes a subquery filtered on tbl_name, with the sql column blanked because
// it holds the CREATE text.
void Analysis::NarrowCatalog() {
  std::vector<const TableRef*> reads;
  for (const TableRef& t : tables_) {
    if (IsCatalogTable(Lower(Name(t.node)))) reads.push_back(&t);
  }
  if (reads.empty()) return;
  std::vector<std::string> hidden = guard_.HiddenTables();
  if (hidden.empty()) return;
  std::vector<std::string> visible = guard_.VisibleTables();
  std::string condition;
  // Uses the shorter list: 2 visible against 10 hidden gives IN with 2 names. With nothing
  // visible, "0" matches no row.
  if (visible.size() < hidden.size()) {
    condition = visible.empty() ? "0" : "tbl_name IN (" + Literals(visible) + ")";
  } else {
    condition = "tbl_name NOT IN (" + Literals(hidden) + ")";
  }
  for (const TableRef* t : reads) {
    if (t->from == nullptr || t->from->flag) {
      return Refuse("That read of the catalog could not be narrowed to what you may see.");
    }
    std::string name = Name(t->node);
    std::string text = "(SELECT type, name, tbl_name, rootpage, " + Literal(kPlaceholder) + " AS sql FROM " +
                       Quoted(name) + " WHERE " + condition + ")";
    // Without an alias of its own, the subquery takes the table's name so that qualified columns
    // still resolve.
    if (t->from->Kid(Rule::kTableAlias) == nullptr) text += " AS " + Quoted(name);
    const Node* schema = t->from->Kid(Rule::kSchemaName);
    // Starting at the schema removes the prefix too; otherwise "main." would be left before the
    // parenthesis.
    Replace(schema != nullptr ? schema->first : t->node->first, t->node->last, std::move(text));
  }
}

}  // namespace kuv::sqlguard::sqlite
