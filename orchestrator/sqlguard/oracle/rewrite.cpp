// The rewrite: every select item that returns a hidden field becomes the
// placeholder under the item's output name, every * and q.* over a table
// with a hidden field is written out column by column, and every read of a
// catalog view is narrowed to the tables the policy lets through. Only the
// replaced token ranges change; everything else keeps its exact text.
#include "base/text.h"
#include "sqlguard/oracle/analysis.h"
#include "sqlguard/sentences.h"

namespace kuv::sqlguard::oracle {
namespace {

std::string Literal(std::string_view s) { return QuoteDoubled('\'', s); }
// Adds the quotes but doesn't double any inside, so the name passed in must hold no double quote.
// OutputName tests string aliases and expression text for one before returning them.
std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The values in chunks of at most 1000, as the server takes an IN list.
std::string InList(const std::string& column, std::string_view op, std::string_view joiner,
                   const std::vector<std::string>& values) {
  constexpr size_t kChunk = 1000;
  std::string out;
  for (size_t i = 0; i < values.size(); i += kChunk) {
    std::vector<std::string> chunk(values.begin() + static_cast<std::ptrdiff_t>(i),
                                   values.begin() + static_cast<std::ptrdiff_t>(std::min(i + kChunk, values.size())));
    if (i > 0) out += joiner;
    out += column + " " + std::string(op) + " (" + SqlStrings(chunk) + ")";
  }
  // The outer parentheses keep the OR between IN chunks from mixing with the AND that callers put
  // beside the result. With 2,300 values the chunks start at 0, 1000 and 2000 and the last holds
  // 300. An empty list would give an empty pair of parentheses, so callers test for that first.
  return "(" + out + ")";
}

std::string Placeholder() { return Literal(kPlaceholder); }

std::string StripSingleQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return std::string(s);
}

// The name a select item is returned under.
std::string OutputName(const Tree& tree, const Node* item, const Node* name, const std::string& column) {
  // Only a select list element has an output name. For any other item the empty result makes Mask
  // write the placeholder without AS.
  if (item->rule != Rule::kSelectListElements) return "";
  if (const Node* alias = item->Kid(Rule::kColumnAlias)) {
    // AS may stand first; the name is the alias's last token.
    size_t last = alias->last;
    if (tree.Tokens()[last].Kind != TokenKind::kString) return Stored(tree.TokenText(last));
    // A quoted name holds no double quote and no line break: one written
    // into a string must not end the name and carry on the statement.
    std::string written = StripSingleQuotes(tree.TokenText(last));
    // The explicit length 4 keeps the NUL in the set of rejected characters, since a view built
    // from the plain literal would end before it. A rejected alias falls back to the column's
    // name.
    return written.find_first_of(std::string_view("\"\n\r\0", 4)) == std::string::npos ? written : column;
  }
  const Node* e = item->Kid(Rule::kExpression);
  if (e == nullptr) return column;
  std::string text = tree.NodeText(*e);
  if (name != nullptr && text == tree.NodeText(*name)) return column;
  // An item without an alias is named after its own text, which NodeText gives without spaces and
  // comments: sal + 1 is taken as sal+1. Text with a double quote or of more than 128 bytes falls
  // back to the column's name.
  if (text.find('"') == std::string::npos && text.size() <= 128) return Stored(text);
  return column;
}

}  // namespace

// Names are masked before the stars are written out and the catalog is narrowed. A refusal, seen
// as a non-empty reason, ends the work at the next check, so later steps neither replace it nor
// add edits.
void Analysis::Rewrite() {
  for (const NameRef& r : names_) Mask(r);
  DecideFilters();
  for (const StarRef& s : stars_) {
    if (!reason.empty()) return;
    ExpandStar(s);
  }
  if (reason.empty()) NarrowCatalog();
}

void Analysis::Mask(const NameRef& r) {
  // An item is replaced once, however many hidden names it reads. In sal + bonus with both hidden,
  // the first name replaces the item and the second returns here, so only the first is added to
  // hidden_fields.
  if (!r.hidden || r.item == nullptr || sh_.masked.contains(r.item)) return;
  sh_.masked.insert(r.item);
  sh_.touches_hidden = true;
  std::string name = OutputName(tree(), r.item, r.node, r.column);
  std::string text = Placeholder();
  if (!name.empty()) text += " AS " + Quoted(name);
  // The range runs over the whole item, its old alias included, which is why the alias is written
  // again after the placeholder.
  Replace(r.item->first, r.item->last, std::move(text));
  if (!r.column.empty()) sh_.hidden_fields.push_back(r.column);
}

void Analysis::ExpandStar(const StarRef& star) {
  std::vector<const Source*> covered;
  if (!star.qualifier.empty()) {
    const Source* src = nullptr;
    if (star.qualifier.size() == 1) {
      src = SourceNamed(star.scope, star.qualifier[0]);
    } else if (star.qualifier.size() == 2 && star.qualifier[0] == sh_.owner) {
      src = SourceNamed(star.scope, star.qualifier[1]);
    }
    if (src == nullptr) {
      return Refuse("What " + Text(star.node) + " stands for could not be established. Name the columns you want.");
    }
    covered.push_back(src);
  } else {
    // Sources are kept in FROM order, so the columns written out follow the order of the tables,
    // as they do for a bare *.
    for (const Source& src : star.scope->order) covered.push_back(&src);
  }
  bool hides = false;
  for (const Source* src : covered) {
    const std::vector<std::string>* columns = src->table.empty() ? nullptr : catalog().Columns(src->table);
    // A source with unknown columns doesn't count as hiding here. It leads to a refusal below only
    // if another covered source hides a field; otherwise the star stays as written.
    hides = hides || (columns != nullptr && guard().MasksAnyColumn(src->table, *columns));
  }
  if (!hides) return;
  if (star.feeding) {
    return Refuse(std::string(kStarFeedsWrite));
  }
  // USING makes * return each join column once, while the loop below would list it for both
  // tables.
  if (star.scope->using_join) {
    return Refuse(
        "Which columns * stands for over a join with USING cannot be written out, and one of the tables has a hidden "
        "field. Name the columns you want.");
  }
  std::string text;
  for (const Source* src : covered) {
    const std::vector<std::string>* columns = src->table.empty() ? nullptr : catalog().Columns(src->table);
    if (columns == nullptr) {
      return Refuse(std::string(kStarColumnsUnknown));
    }
    for (const std::string& col : *columns) {
      if (!text.empty()) text += ", ";
      if (guard().MasksColumn(src->table, col)) {
        text += Placeholder() + " AS " + Quoted(col);
      } else {
        // For a source with alias E and columns ENAME and SAL, SAL being hidden, the text is
        // "E"."ENAME" AS "ENAME", then the placeholder AS "SAL".
        text += Quoted(src->alias) + "." + Quoted(col) + " AS " + Quoted(col);
      }
    }
  }
  if (text.empty())
    return Refuse("Which columns * stands for here could not be established. Name the columns you want.");
  sh_.touches_hidden = true;
  if (star.tok != SIZE_MAX) {
    Replace(star.tok, star.tok, std::move(text));
  } else {
    Replace(star.node->first, star.node->last, std::move(text));
  }
}

// Counts blocks over the whole tree, so a subquery or a second UNION branch makes the result null,
// as does a statement with no block.
const Node* Analysis::SoleQueryBlock() const {
  const Node* found = nullptr;
  size_t count = 0;
  Walk(root_, [&](const Node* n) {
    if (n->rule != Rule::kQueryBlock) return;
    ++count;
    found = n;
  });
  return count == 1 ? found : nullptr;
}

void Analysis::NarrowCatalog() {
  std::vector<const Source*> reads;
  for (const auto& s : scopes_) {
    for (const Source& src : s->order) {
      if (src.catalog) reads.push_back(&src);
    }
  }
  if (reads.empty()) return;
  const Node* block = SoleQueryBlock();
  if (block == nullptr) return Refuse("You can read the catalog one query at a time.");
  std::vector<std::string> visible = guard().VisibleTables();
  std::vector<std::string> hidden;
  for (const std::string& name : guard().HiddenTables()) {
    const Table* t = catalog().Lookup(name);
    if (t != nullptr && !t->Namespace.empty()) hidden.push_back(name);
  }
  std::string condition;
  for (const Source* src : reads) {
    std::string column = Quoted(src->alias) + ".TABLE_NAME";
    std::string one;
    // The shorter list is used, with a tie going to NOT IN: 3 hidden and 40 visible give NOT IN
    // with 3 names, 40 hidden and 3 visible give IN with 3. With nothing visible, the last branch
    // matches no row.
    if (!hidden.empty() && visible.size() >= hidden.size()) {
      one = InList(column, "NOT IN", " AND ", hidden);
    } else if (!visible.empty()) {
      one = InList(column, "IN", " OR ", visible);
    } else {
      one = "1 = 0";
    }
    std::vector<std::string> parts =
        src->ref != nullptr ? TablePartsOf(tree(), *src->ref).parts : std::vector<std::string>{};
    // ALL_ views also list other schemas, where a table may share a name with a visible one, so
    // the owner is fixed as well.
    if (!parts.empty() && parts.back().starts_with("ALL_")) {
      one = fmt::format("{}.OWNER = SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') AND {}", Quoted(src->alias), one);
    }
    condition += (condition.empty() ? "" : " AND ") + one;
  }
  const std::string& text = tree().Text();
  auto raw = [&](size_t first, size_t last) {
    size_t b = tree().Tokens()[first].Begin;
    return text.substr(b, tree().Tokens()[last].End - b);
  };
  if (const Node* where = block->Kid(Rule::kWhereClause); where != nullptr && where->Kid(Rule::kExpression)) {
    const Node* cond = where->Kid(Rule::kExpression);
    // Without the parentheses around the old condition, a = 1 OR b = 2 would let rows with a = 1
    // past the added condition, because AND binds tighter than OR.
    return Replace(cond->first, cond->last, "(" + raw(cond->first, cond->last) + ") AND (" + condition + ")");
  }
  const Node* from = block->Kid(Rule::kFromClause);
  if (from == nullptr) return Refuse("That catalog query could not be narrowed to what you may see.");
  // Replace works on existing tokens, so the last token of the FROM clause is written back with
  // the new WHERE behind it, ahead of any later clause.
  Replace(from->last, from->last, raw(from->last, from->last) + " WHERE " + condition);
}

}  // namespace kuv::sqlguard::oracle
