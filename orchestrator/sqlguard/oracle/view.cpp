// The outline of a view's query, which the core traces to base columns so
// that a view column over a hidden field is hidden too. Anything whose
// output columns cannot be told makes the whole view unreadable, and the
// core then treats it as opaque.
#include "base/text.h"
#include "sqlguard/lineage.h"
#include "sqlguard/oracle/analysis.h"
#include "sqlguard/oracle/definition.h"

namespace kuv::sqlguard::oracle {
namespace {

// Words that belong to a join. TableRefAux refuses an unquoted alias equal to one of them, since
// the word may be part of a join that was read as an alias.
constexpr std::string_view kViewJoinWords[] = {"NATURAL", "CROSS", "INNER", "LEFT",  "RIGHT",
                                               "FULL",    "OUTER", "JOIN",  "APPLY", "LATERAL"};

// Scans the node's tokens up to, not including, the first token of stop, or the whole node when
// stop is null. Only unquoted words count, in any letter case, so a string 'minus' does not match.
bool ViewHasWordBefore(const Tree& tree, const Node* n, const Node* stop, std::string_view word) {
  for (size_t i = n->first; i <= n->last && (stop == nullptr || i < stop->first); ++i) {
    if (tree.Tokens()[i].Kind == TokenKind::kWord && base::EqualFoldAscii(tree.TokenText(i), word)) return true;
  }
  return false;
}

// Turns a parsed select_statement into the Query that Trace takes, by descending the tree:
// statement, subquery, branch, block, then the sources of FROM and the items of the selected list.
// A computed item collects the columns, calls and nested queries its value depends on. One failed
// flag serves the whole descent, so a refusal at any depth spoils the complete result.
class Outline {
 public:
  explicit Outline(const Tree& tree) : tree_(tree) {}

  // Set once and never cleared. Some methods return nothing or a partly filled value on failure,
  // so a caller has to test this flag before it uses a result.
  bool failed = false;

  std::shared_ptr<Query> SelectStatement(const Node* n) {
    if (n == nullptr || n->Kid(Rule::kForUpdateClause) != nullptr) failed = true;
    if (failed) return nullptr;
    std::vector<Named> with;
    if (const Node* w = n->Kid(Rule::kSubqueryFactoringClause)) with = With(w);
    std::shared_ptr<Query> q = Subquery(n->Kid(Rule::kSubquery));
    if (failed || q == nullptr) return nullptr;
    q->With = std::move(with);
    return q;
  }

 private:
  // The first operand and each set operation become one branch apiece, in text order: a UNION b
  // MINUS c gives three, and only the last has Removes set.
  std::shared_ptr<Query> Subquery(const Node* n) {
    if (n == nullptr) failed = true;
    if (failed) return nullptr;
    auto q = std::make_shared<Query>();
    std::optional<Select> first = Branch(n->Kid(Rule::kSubqueryBasicElements));
    if (!first) failed = true;
    if (failed) return nullptr;
    q->Branches.push_back(std::move(*first));
    for (const Node* op : n->Kids(Rule::kSubqueryOperationPart)) {
      std::optional<Select> b = Branch(op->Kid(Rule::kSubqueryBasicElements));
      if (!b) failed = true;
      if (failed) return nullptr;
      b->Removes = ViewHasWordBefore(tree_, op, nullptr, "minus") || ViewHasWordBefore(tree_, op, nullptr, "except");
      if (const Node* be = op->Kid(Rule::kSubqueryBasicElements)) {
        // The search ends where the operand starts, so only the operator itself counts. In UNION
        // (SELECT ... MINUS SELECT ...) the inner MINUS belongs to the operand and Removes stays
        // false.
        b->Removes = ViewHasWordBefore(tree_, op, be, "minus") || ViewHasWordBefore(tree_, op, be, "except");
      }
      q->Branches.push_back(std::move(*b));
    }
    return q;
  }

  std::optional<Select> Branch(const Node* n) {
    if (n == nullptr) failed = true;
    if (failed) return std::nullopt;
    if (const Node* q = n->Kid(Rule::kQueryBlock)) return Block(q);
    const Node* inner = n->Kid(Rule::kSelectStatement);
    if (inner == nullptr || inner->Kid(Rule::kSubqueryFactoringClause) != nullptr) {
      failed = true;
      return std::nullopt;
    }
    Select s;
    // An operand that is a whole select statement is modeled as SELECT * FROM (operand): one
    // unnamed source and one star item, so its columns pass through unchanged.
    s.From.push_back(From{.Query = SelectStatement(inner)});
    s.Items.push_back(Item{.Star = true});
    if (failed) return std::nullopt;
    return s;
  }

  std::vector<Named> With(const Node* n) {
    std::vector<Named> out;
    for (const Node* f : n->Kids(Rule::kFactoringElement)) {
      const Node* q = f->Kid(Rule::kQueryName);
      // SEARCH and CYCLE add columns of their own to the element's output, which are in neither
      // its column list nor its subquery.
      if (q == nullptr || f->Kid(Rule::kSearchClause) != nullptr || f->Kid(Rule::kCycleClause) != nullptr) {
        failed = true;
        return {};
      }
      // Oracle has no RECURSIVE keyword, so an element may refer to itself without saying so, and
      // each one is marked as possibly recursive.
      Named named{.Name = NameOf(tree_, q), .Recursive = true};
      if (const Node* cols = f->Kid(Rule::kParenColumnList)) {
        for (const Node* c : cols->Kids(Rule::kColumnName)) {
          oracle::Element el = ColumnNameOf(tree_, *c);
          // A column whose name cannot be read still takes a slot, as an empty string, which keeps
          // the later names at their positions.
          named.Columns.push_back(el.parts.empty() ? "" : el.parts.back());
        }
      }
      named.Query = Subquery(f->Kid(Rule::kSubquery));
      if (failed) return {};
      out.push_back(std::move(named));
    }
    return out;
  }

  std::optional<Select> Block(const Node* n) {
    Select s;
    if (const Node* f = n->Kid(Rule::kFromClause)) FromClause(f, s);
    if (n->Kid(Rule::kIntoClause) != nullptr || n->Kid(Rule::kModelClause) != nullptr) failed = true;
    const Node* list = n->Kid(Rule::kSelectedList);
    if (list == nullptr) failed = true;
    if (failed) return std::nullopt;
    if (list->kids.empty() && tree_.TokenText(list->first) == "*") s.Items.push_back(Item{.Star = true});
    for (const Node* el : list->Kids(Rule::kSelectListElements)) {
      if (const Node* w = el->Kid(Rule::kTableWild)) {
        s.Items.push_back(Item{.Star = true, .Qualifier = WildParts(w)});
        continue;
      }
      Item item{.Name = ItemName(el)};
      Expression(el->Kid(Rule::kExpression), item);
      s.Items.push_back(std::move(item));
    }
    if (failed) return std::nullopt;
    return s;
  }

  void FromClause(const Node* n, Select& s) {
    const Node* list = n->Kid(Rule::kTableRefList);
    if (list == nullptr) {
      failed = true;
      return;
    }
    for (const Node* r : list->Kids(Rule::kTableRef)) {
      if (r->Kid(Rule::kPivotClause) != nullptr || r->Kid(Rule::kUnpivotClause) != nullptr) failed = true;
      if (failed) return;
      TableRefAux(r->Kid(Rule::kTableRefAux), s, false);
      for (const Node* j : r->Kids(Rule::kJoinClause)) {
        const Node* aux = j->Kid(Rule::kTableRefAux);
        // NATURAL merges whatever columns the two sides have in common, and the text does not say
        // which they are. Only words before the joined table are searched, so a NATURAL inside a
        // derived table is not taken for this join's.
        if (ViewHasWordBefore(tree_, j, aux, "natural") || j->Kid(Rule::kQueryPartitionClause) != nullptr) {
          failed = true;
        }
        if (failed) return;
        // With USING, the joined source is marked Merged and the one on its left is not: in a JOIN
        // b USING (id) that is b.
        TableRefAux(aux, s, j->Kid(Rule::kJoinUsingPart) != nullptr);
      }
    }
  }

  // Appends one source to s: a base table, DUAL, or a derived table outlined by recursion. If the
  // nested statement fails, a source with a null Query is still appended, so s is usable only
  // while failed is false.
  void TableRefAux(const Node* n, Select& s, bool merged) {
    if (n == nullptr) failed = true;
    if (failed) return;
    std::string alias;
    if (const Node* a = n->Kid(Rule::kTableAlias)) {
      if (tree_.Tokens()[a->last].Kind == TokenKind::kString) {
        failed = true;
        return;
      }
      std::string written = tree_.NodeText(*a);
      alias = Stored(written);
      // Quoting decides: an alias written "LEFT" is a real name and passes, while a bare left is
      // refused.
      if (!written.starts_with('"') && std::ranges::find(kViewJoinWords, alias) != std::end(kViewJoinWords)) {
        failed = true;
        return;
      }
    }
    const Node* in = n->Kid(Rule::kTableRefAuxInternal);
    const Node* dml = in != nullptr ? in->Kid(Rule::kDmlTableExpressionClause) : nullptr;
    if (dml == nullptr || in->Kid(Rule::kPivotClause) != nullptr || in->Kid(Rule::kUnpivotClause) != nullptr) {
      failed = true;
      return;
    }
    if (const Node* tv = dml->Kid(Rule::kTableviewName)) {
      TableParts tp = TablePartsOf(tree_, *tv);
      if (tp.link || tp.xmltable || tp.parts.empty() || tp.parts.size() > 2) {
        failed = true;
        return;
      }
      const std::string& table = tp.parts.back();
      // DUAL, bare or as SYS.DUAL, becomes a small query of one column DUMMY with no source, so
      // nothing is traced to a base table. HR.DUAL falls through and is treated as an ordinary
      // table.
      if (table == "DUAL" && (tp.parts.size() == 1 || tp.parts[0] == "SYS")) {
        auto dual = std::make_shared<Query>();
        Select one;
        one.Items.push_back(Item{.Name = "DUMMY"});
        dual->Branches.push_back(std::move(one));
        s.From.push_back(From{.Name = alias.empty() ? "DUAL" : alias, .Query = dual, .Merged = merged});
        return;
      }
      s.From.push_back(From{.Name = alias.empty() ? table : alias,
                            .Schema = tp.parts.size() == 2 ? tp.parts[0] : "",
                            .Table = table,
                            .Merged = merged});
      return;
    }
    const Node* sel = dml->Kid(Rule::kSelectStatement);
    if (sel == nullptr || dml->Kid(Rule::kSubqueryRestrictionClause) != nullptr) {
      failed = true;
      return;
    }
    s.From.push_back(From{.Name = alias, .Query = SelectStatement(sel), .Merged = merged});
  }

  std::vector<std::string> WildParts(const Node* w) {
    const Node* tv = w->Kid(Rule::kTableviewName);
    TableParts tp;
    if (tv != nullptr) tp = TablePartsOf(tree_, *tv);
    if (tv == nullptr || tp.link || tp.xmltable || tp.parts.empty()) failed = true;
    return tp.parts;
  }

  // The output name: the alias if there is one, else the last part of the column name when the
  // expression is nothing but that column, else an empty string. So e.sal gives SAL, while e.sal +
  // 1 gives no name.
  std::string ItemName(const Node* el) const {
    if (const Node* a = el->Kid(Rule::kColumnAlias)) {
      std::string_view last = tree_.TokenText(a->last);
      if (tree_.Tokens()[a->last].Kind == TokenKind::kString) {
        while (!last.empty() && last.front() == '\'') last.remove_prefix(1);
        while (!last.empty() && last.back() == '\'') last.remove_suffix(1);
        return std::string(last);
      }
      return Stored(last);
    }
    const Node* e = el->Kid(Rule::kExpression);
    if (e == nullptr) return "";
    const Node* only = nullptr;
    size_t count = 0;
    Walk(e, [&](const Node* k) {
      if (k->rule != Rule::kGeneralElement) return;
      ++count;
      only = k;
    });
    // One general_element is not enough, as e.sal + 1 has one too; its text must also equal the
    // whole expression. The count is tested first because only is null when nothing was found.
    if (count != 1 || tree_.NodeText(*only) != tree_.NodeText(*e)) return "";
    oracle::Element g = GeneralElementOf(tree_, *only);
    if (g.call >= 0 || g.parts.empty()) return "";
    return g.parts.back();
  }

  void Arguments(const Node* part, Item& item) {
    const Node* fa = part->Kid(Rule::kFunctionArgument);
    if (fa == nullptr) return;
    std::vector<Node*> args = fa->Kids(Rule::kArgument);
    // The star of COUNT(*) names no column, so it is skipped. Left to Expression, it would be
    // recorded as a reference to column *.
    if (args.size() == 1 && FirstWord(tree_, part) == "COUNT") {
      const Node* e = args.front()->Kid(Rule::kExpression);
      if (e != nullptr && IsStarExpression(tree_, e)) return;
    }
    Expression(fa, item);
  }

  void Expression(const Node* n, Item& item) {
    if (n == nullptr || failed) return;
    switch (n->rule) {
      case Rule::kSubquery:
        if (std::shared_ptr<Query> q = Subquery(n)) item.Queries.push_back(std::move(q));
        return;
      case Rule::kSelectStatement:
        if (std::shared_ptr<Query> q = SelectStatement(n)) item.Queries.push_back(std::move(q));
        return;
      case Rule::kGeneralElement: {
        oracle::Element el = GeneralElementOf(tree_, *n);
        if (el.link || el.parts.empty()) {
          failed = true;
          return;
        }
        // call is the index of the part that is called, negative when there is none. A plain
        // hr.emp.sal gives the qualifier HR, EMP and the column SAL. For pkg.f(x).y, where call is
        // 1, the parts up to and including that one are recorded: PKG.F.
        if (el.call < 0) {
          item.Refs.push_back(Ref{.Qualifier = {el.parts.begin(), el.parts.end() - 1},
                                  .Column = el.parts.back(),
                                  .Loose = true,
                                  .Pseudo = el.parts.size() == 1 && IsPseudoColumn(el.parts[0])});
        } else {
          item.Calls.push_back(Dotted({el.parts.begin(), el.parts.begin() + el.call + 1}));
        }
        // Arguments count as inputs of the same item, so f(e.sal) still depends on SAL. The return
        // after this keeps the element's kids from being walked a second time by the loop below.
        for (const Node* part : n->Kids(Rule::kGeneralElementPart)) Arguments(part, item);
        return;
      }
      case Rule::kOtherFunction:
        if (IsXQueryCall(tree_, n)) {
          failed = true;
          return;
        }
        break;
      case Rule::kBindVariable: failed = true; return;
      case Rule::kTableWild: item.Refs.push_back(Ref{.Qualifier = WildParts(n), .Column = "*"}); return;
      case Rule::kXmltable:
      case Rule::kModelClause:
      case Rule::kPivotClause:
      case Rule::kUnpivotClause: failed = true; return;
      case Rule::kExpression:
        if (IsStarExpression(tree_, n)) {
          item.Refs.push_back(Ref{.Column = "*"});
          return;
        }
        break;
      default: break;
    }
    for (const Node* k : n->kids) Expression(k, item);
  }

  const Tree& tree_;
};

// WITH READ ONLY or WITH CHECK OPTION [CONSTRAINT name] at the end of the
// text: where it starts, or npos.
size_t RestrictionStart(const Tree& tree) {
  std::vector<size_t> sig;
  for (size_t i = 0; i < tree.Tokens().size(); ++i) {
    TokenKind k = tree.Tokens()[i].Kind;
    if (k != TokenKind::kSpace && k != TokenKind::kComment) sig.push_back(i);
  }
  // from_end counts from 1, the last token that is neither space nor comment. The size test comes
  // first, so a text shorter than the phrase gives false instead of an index below zero.
  auto word = [&](size_t from_end, std::string_view w) {
    return sig.size() >= from_end && tree.Tokens()[sig[sig.size() - from_end]].Kind == TokenKind::kWord &&
           base::EqualFoldAscii(tree.TokenText(sig[sig.size() - from_end]), w);
  };
  auto name = [&](size_t from_end) {
    if (sig.size() < from_end) return false;
    TokenKind k = tree.Tokens()[sig[sig.size() - from_end]].Kind;
    return k == TokenKind::kWord || k == TokenKind::kQuoted;
  };
  // The result is the byte offset of WITH, which the caller uses as the new length of the text. A
  // semicolon after the phrase would be the last token and prevents the match.
  if (word(3, "with") && word(2, "read") && word(1, "only")) return tree.Tokens()[sig[sig.size() - 3]].Begin;
  if (word(3, "with") && word(2, "check") && word(1, "option")) return tree.Tokens()[sig[sig.size() - 3]].Begin;
  if (word(5, "with") && word(4, "check") && word(3, "option") && word(2, "constraint") && name(1)) {
    return tree.Tokens()[sig[sig.size() - 5]].Begin;
  }
  return std::string_view::npos;
}

}  // namespace

// Works in two passes: the text is lexed to cut off a closing restriction, then what remains is
// parsed as a script that must hold exactly one SELECT. Two walks over that tree fill the result:
// DefinitionReader supplies the reads and calls, Outline and Trace the source columns. If either
// gives up, there is no definition.
std::optional<Definition> ReadViewText(std::string_view definition, const Tables& tables) {
  if (definition.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
  std::string text(definition);
  {
    Tree whole{text};
    if (!Lex(whole)) return std::nullopt;
    if (size_t cut = RestrictionStart(whole); cut != std::string_view::npos) text.resize(cut);
  }
  Tree tree{std::move(text)};
  if (!Parse(tree)) return std::nullopt;
  bool sqlplus = false;
  std::vector<const Node*> units = Units(tree, sqlplus);
  if (sqlplus || units.size() != 1) return std::nullopt;
  const Node* stmt = StatementOf(*units.front());
  if (stmt->rule != Rule::kSelectStatement) return std::nullopt;
  // Anything after the query, a semicolon included, makes it unreadable.
  for (size_t i = stmt->last + 1; i < tree.Tokens().size(); ++i) {
    TokenKind k = tree.Tokens()[i].Kind;
    if (k != TokenKind::kSpace && k != TokenKind::kComment) return std::nullopt;
  }
  DefinitionReader reader(tree, std::nullopt, BoundNames(tree, stmt));
  reader.Read(stmt);
  if (reader.cannot_read) return std::nullopt;
  Outline outline(tree);
  std::shared_ptr<Query> query = outline.SelectStatement(stmt);
  if (outline.failed || query == nullptr) return std::nullopt;
  std::optional<std::vector<std::vector<sqlguard::Source>>> columns = Trace(*query, tables);
  if (!columns) return std::nullopt;
  return Definition{.Reads = std::move(reader.reads), .Columns = std::move(*columns), .Calls = std::move(reader.calls)};
}

}  // namespace kuv::sqlguard::oracle
