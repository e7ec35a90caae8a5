/*
 * Turns the findings of a finished analysis into token edits on one statement. The hidden column
 * references come first, then the stars, then reads of INFORMATION_SCHEMA, and a refusal in the
 * analysis stops whatever is left. Nothing is printed here: edits gather in the caller's
 * TokenEdits, and the names of masked columns in Rewritten. The catalog supplies the columns a
 * star stands for, and the guard says which columns and tables are hidden.
 */
#include "sqlguard/sqlserver/rewrite.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/catalog.h"
#include "sqlguard/sentences.h"
#include "sqlguard/sqlserver/definition.h"

namespace kuv::sqlguard::sqlserver {
namespace {

// A text as a T-SQL string literal.
std::string Literal(std::string_view s) {
  // Quotes are doubled so that the text cannot end the literal early: o'k becomes 'o''k'.
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// A name in brackets.
std::string Bracketed(std::string_view s) {
  // Just the closing bracket needs doubling: a]b becomes [a]]b].
  std::string out = "[";
  for (char c : s) {
    out += c;
    if (c == ']') out += ']';
  }
  return out + "]";
}

// A comma-separated list of literals. No names give an empty text, and IN () is not valid T-SQL,
// so callers check for an empty list first.
std::string Literals(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + Literal(n);
  return out;
}

bool RewriteIsRowsOfTrigger(std::string_view word) {
  return base::EqualFoldAscii(word, "inserted") || base::EqualFoldAscii(word, "deleted");
}

// Lives for one Run and holds references, so what it is given must outlast it. A non-empty
// a_.reason is the stop signal shared by the steps.
class Rewriter {
 public:
  Rewriter(Analysis& a, const Guard& guard, const Node& statement, TokenEdits& editor, Rewritten& out)
      : a_(a), guard_(guard), statement_(statement), editor_(editor), out_(out) {}

  void Run() {
    for (const ColumnRef& c : a_.columns) {
      if (!a_.reason.empty()) return;
      Mask(c);
    }
    for (const StarRef& s : a_.stars) {
      if (!a_.reason.empty()) return;
      ExpandStar(s);
    }
    if (a_.reason.empty()) NarrowCatalog();
  }

 private:
  // NOLINTNEXTLINE(readability-identifier-naming): named after what it reads: its type takes the PascalCase name
  const Tree& tree() const { return a_.Parsed(); }

  // Replaces the whole item that holds a hidden column, not just the column, since an expression
  // such as UPPER(h) would still give the value away.
  void Mask(const ColumnRef& c) {
    // The insert into masked_items comes last so that just hidden references with an item are
    // recorded, and it admits an item once. For w.h2 + t.h AS s the reference to h2 makes the edit
    // and the one to h stops here, leaving hidden_fields as {"h2"}.
    if (!c.hidden || c.item == nullptr || !out_.masked_items.insert(c.item).second) return;
    std::string name = OutputName(*c.item);
    // An item without an alias takes the name of the hidden column, so the constant does not come
    // back as an unnamed column.
    if (name.empty()) name = c.name;
    editor_.Replace(c.item->first, c.item->last, Literal(kPlaceholder) + " AS " + Bracketed(name));
    out_.hidden_fields.push_back(c.name);
  }

  // The alias of a select or OUTPUT item, written after the expression or
  // before an equals sign; a string alias keeps its quotes.
  std::string OutputName(const Node& item) const {
    if (item.flag) return "";  // a variable assigned
    const Node* alias = item.Kid(Rule::kName);
    return alias == nullptr ? "" : Ident(tree().NodeText(*alias));
  }

  // Looks a name up without regard to ASCII case, from the star's own scope outwards, so an inner
  // source shadows an outer one of the same name. Null when no scope has it.
  static const Source* SourceNamed(const Scope* scope, const std::string& name) {
    if (name.empty()) return nullptr;
    std::string lower = base::AsciiLower(name);
    for (; scope != nullptr; scope = scope->parent) {
      auto it = scope->sources.find(lower);
      if (it != scope->sources.end()) return &it->second;
    }
    return nullptr;
  }

  void ExpandStar(const StarRef& star) {
    std::vector<std::string> parts = Parts(tree(), *star.node);
    // For x.* the parts are x and the star, which leaves x as the qualifier; a bare * leaves none.
    if (!parts.empty()) parts.pop_back();  // the star itself
    std::string qualifier = parts.empty() ? "" : parts.back();
    std::vector<const Source*> sources;
    if (!qualifier.empty() && !RewriteIsRowsOfTrigger(qualifier)) {
      const Source* src = SourceNamed(star.scope, qualifier);
      if (src == nullptr) {
        return a_.Refuse(fmt::format("What {} stands for could not be established. Name the columns you want.",
                                     tree().NodeText(*star.node)));
      }
      sources.push_back(src);
    } else {
      // The order of the sources fixes the order of the columns in the list, so it has to match
      // the order in which * returns them.
      for (const Source& src : star.scope->order) sources.push_back(&src);
    }
    const Catalog& catalog = guard_.Catalog();
    bool hides = false;
    for (const Source* src : sources) {
      // A derived table has no table name and hides nothing by itself in this pass. A star over d
      // and such a source therefore stays as written.
      const std::vector<std::string>* columns = src->table.empty() ? nullptr : catalog.Columns(src->table);
      hides = hides || (columns != nullptr && guard_.MasksAnyColumn(src->table, *columns));
    }
    if (!hides) return;
    // A hidden column named in the SELECT of an INSERT is masked by Mask, but a star there is
    // refused once it is known to cover one.
    if (star.feeding) {
      return a_.Refuse(
          "This statement writes rows read with *, and one of those columns is hidden. Name the columns you mean to "
          "write, leaving the hidden one out.");
    }
    std::string list;
    for (const Source* src : sources) {
      const std::vector<std::string>* columns = src->table.empty() ? nullptr : catalog.Columns(src->table);
      // From here on the star must be written out in full, so one source with unknown columns is
      // enough to refuse: leaving it out would silently drop columns from the answer.
      if (columns == nullptr) {
        return a_.Refuse(
            "Which columns * stands for could not be established, and one of the tables has a hidden field. Name the "
            "columns you want.");
      }
      for (const std::string& c : *columns) {
        // Visible columns are qualified by the source's alias, since two sources may share a
        // column name. With h hidden, t(a, h, k) read as x gives [x].[a] AS [a], '[hidden]' AS
        // [h], [x].[k] AS [k].
        std::string entry = guard_.MasksColumn(src->table, c)
                                ? Literal(kPlaceholder) + " AS " + Bracketed(c)
                                : Bracketed(src->alias) + "." + Bracketed(c) + " AS " + Bracketed(c);
        list += (list.empty() ? "" : ", ") + entry;
      }
    }
    // The hidden names of an expanded star are not added to hidden_fields; the edit is the one
    // trace it leaves.
    editor_.Replace(star.node->first, star.node->last, std::move(list));
  }

  void NarrowCatalog() {
    bool any = false;
    for (const TableRef& t : a_.tables) {
      std::vector<std::string> parts = Parts(tree(), *t.node);
      // The schema is the part before the last, so a database name in front makes no difference.
      // The size check keeps a one-part name from indexing before the start.
      if (parts.size() < 2 || !base::EqualFoldAscii(parts[parts.size() - 2], "information_schema")) continue;
      any = true;
      std::string view = base::AsciiLower(parts.back());
      if (view != "tables" && view != "columns" && view != "key_column_usage" && view != "table_constraints" &&
          view != "constraint_column_usage") {
        return a_.Refuse("You can read only the parts of the catalog that describe tables and columns.");
      }
    }
    if (!any) return;
    const Node* spec = nullptr;
    size_t specs = 0;
    // Subqueries and the sides of a UNION count as query specifications of their own. The
    // condition is added to a single one, so with two of them the other would stay unfiltered.
    sqlserver::Walk(&statement_, [&](const Node* n) {
      if (n->rule != Rule::kQuerySpecification) return;
      ++specs;
      spec = n;
    });
    // Zero is refused here as well, which guarantees that spec is not null below.
    if (specs != 1) return a_.Refuse("You can read the catalog one query at a time.");
    std::vector<std::string> visible = guard_.VisibleTables();
    std::vector<std::string> hidden = guard_.HiddenTables();
    // The fallback matches no row. It stays when no table is visible, which also keeps an empty IN
    // list from being written.
    std::string condition = "1 = 0";
    if (!hidden.empty() && visible.size() >= hidden.size()) {
      condition = "TABLE_NAME NOT IN (" + Literals(hidden) + ")";
    } else if (!visible.empty()) {
      condition = "TABLE_NAME IN (" + Literals(visible) + ")";
    }
    // Both sides need their brackets because AND binds tighter than OR: in a = 1 OR 1 = 1 AND
    // (...), the left side would escape the narrowing.
    if (const Node* where = Where(*spec)) {
      // No edit lies inside a catalog query's condition: it holds no
      // select item and no subquery.
      editor_.Replace(where->first, where->last, "(" + Span(*where) + ") AND (" + condition + ")");
    } else if (const Node* from = spec->Kid(Rule::kTableSources)) {
      // The last token of the FROM clause is replaced by itself plus the condition, which puts
      // WHERE ahead of any GROUP BY or ORDER BY.
      editor_.Replace(from->last, from->last, std::string(tree().TokenText(from->last)) + " WHERE " + condition);
    } else {
      a_.Refuse("That catalog query could not be narrowed to what you may see.");
    }
  }

  // The text the node covers as written, spacing and comments included.
  std::string Span(const Node& n) const {
    const auto& tokens = tree().Tokens();
    // End lies one past the token's last character, so the difference is the length.
    return tree().Text().substr(tokens[n.first].Begin, tokens[n.last].End - tokens[n.first].Begin);
  }

  // The WHERE condition of a query specification: the search condition
  // written after the word WHERE.
  const Node* Where(const Node& spec) const {
    for (const Node* k : spec.kids) {
      if (k->rule != Rule::kSearchCondition) continue;
      // Steps back from the condition to the nearest token that is neither space nor comment. A
      // condition behind another word, such as HAVING, is passed over. The test runs before the
      // decrement, so with spec.first at 0 the last index visited is 0 and none wraps around.
      for (size_t i = k->first; i-- > spec.first;) {
        TokenKind kind = tree().Tokens()[i].Kind;
        if (kind == TokenKind::kSpace || kind == TokenKind::kComment) continue;
        if (base::EqualFoldAscii(tree().TokenText(i), "where")) return k;
        break;
      }
    }
    return nullptr;
  }

  Analysis& a_;
  const Guard& guard_;
  const Node& statement_;
  TokenEdits& editor_;
  Rewritten& out_;
};

}  // namespace

// A refusal can come after earlier edits were made, so the caller must look at a.reason before it
// prints the editor.
void Rewrite(Analysis& a, const Guard& guard, const Node& statement, TokenEdits& editor, Rewritten& out) {
  Rewriter(a, guard, statement, editor, out).Run();
}

}  // namespace kuv::sqlguard::sqlserver
