// The walk over queries, FROM clauses, expressions and CALL: it makes the
// scopes and their sources and records every table, name, star and rolled
// row, marking each node it accounts for.
#include <algorithm>

#include "base/text.h"
#include "sqlguard/oracle/analysis.h"

namespace kuv::sqlguard::oracle {
namespace {

// Aliases that stand for a join keyword the reader took as an alias.
constexpr std::string_view kJoinWords[] = {"NATURAL", "CROSS", "INNER", "LEFT",  "RIGHT",
                                           "FULL",    "OUTER", "JOIN",  "APPLY", "LATERAL"};

constexpr std::string_view kFromUnknown =
    "One of the things in the FROM clause could not be established. Read from tables and views by name.";
constexpr std::string_view kFromUnread = "One of the things in the FROM clause could not be read.";

// A word of the node's tokens before `stop` (a kid) spells `word`.
bool HasWordBefore(const Tree& tree, const Node* n, const Node* stop, std::string_view word) {
  // The search ends before `stop`, so the same word inside that kid or after it doesn't count.
  // With a null `stop` the whole node is searched.
  for (size_t i = n->first; i <= n->last && (stop == nullptr || i < stop->first); ++i) {
    if (tree.Tokens()[i].Kind == TokenKind::kWord && base::EqualFoldAscii(tree.TokenText(i), word)) return true;
  }
  return false;
}

}  // namespace

// Each scope is allocated on its own, so its address holds while scopes_ grows. Names, stars,
// tables and child scopes all keep such pointers.
Scope* Analysis::NewScope(Scope* parent) {
  scopes_.push_back(std::make_unique<Scope>());
  scopes_.back()->parent = parent;
  return scopes_.back().get();
}

void Analysis::AddSource(Scope* s, Source src) {
  // The map, and tables_ in NamedSource, keep the address of the element inside `order`, so that
  // container must not move its elements as it grows.
  Source& added = s->order.emplace_back(std::move(src));
  // A source without an alias is still in `order`, so a bare * covers it, but it can't be looked
  // up. When two sources share an alias, the map keeps the later one and `order` keeps both.
  if (!added.alias.empty()) s->sources[added.alias] = &added;
}

// Looks from the innermost scope outwards, so an inner alias hides the same alias of an outer
// query. The result is null when no scope has it.
const Source* SourceNamed(const Scope* s, const std::string& alias) {
  for (; s != nullptr; s = s->parent) {
    auto it = s->sources.find(alias);
    if (it != s->sources.end()) return it->second;
  }
  return nullptr;
}

void Analysis::Call(const Node* call) {
  write = true;
  if (call->Kid(Rule::kBindVariable) != nullptr) {
    return Refuse("CALL ... INTO puts the answer in a variable, which this tool does not have.");
  }
  const Node* rn = call->Kid(Rule::kRoutineName);
  std::vector<Node*> args = call->Kids(Rule::kFunctionArgument);
  // The statement must end where its argument list ends, or where the routine name ends when there
  // is no list. Tokens left over mean a part of the CALL that this method did not take in.
  if (args.size() > 1 || (rn != nullptr && call->last != (args.empty() ? rn->last : args.back()->last))) {
    return Refuse("That CALL could not be read. Call one routine by name.");
  }
  if (rn == nullptr) return Refuse("Name the routine to run: which one this is could not be established.");
  See(rn);
  Element el = RoutineNameOf(tree(), *rn);
  if (el.link) return Refuse(std::string(kLink));
  // The arguments get a scope with no sources and no parent, as a CALL has no FROM clause. A
  // subquery in an argument makes its own scope beneath it.
  Scope* root = NewScope(nullptr);
  for (const Node* a : args) Expression(a, root, false, nullptr);
  if (!reason.empty()) return;
  std::vector<std::string> parts = el.parts;
  // With owner HR, HR.PKG.RUN becomes PKG.RUN, while OTHER.PKG.RUN keeps three parts and is
  // refused below. A one-part name is left alone even if it equals the owner, since dropping it
  // would leave nothing.
  if (parts.size() > 1 && parts.front() == sh_.owner) parts.erase(parts.begin());
  std::string name = Dotted(parts);
  if (parts.size() >= 3) {
    return Refuse("You can reach one schema, " + base::Quote(sh_.owner) + ", and " + base::Quote(name) +
                  " is outside it.");
  }
  if (parts.empty()) return Refuse("Name the routine to run: which one this is could not be established.");
  // Decided after the arguments, so that a refusal earned inside one stands.
  called_ = name;
}

// Returns the scope that clauses after the query are read in: that of the first query block, or
// `base` when there is none. Null means that there was no node or that a refusal already stood on
// entry.
Scope* Analysis::SelectStatement(const Node* n, Scope* outer) {
  if (n == nullptr || !reason.empty()) return nullptr;
  if (n->Kid(Rule::kForUpdateClause) != nullptr) {
    Refuse("You are not permitted to lock rows with SELECT ... FOR UPDATE.");
    return nullptr;
  }
  Scope* base = outer;
  if (const Node* w = n->Kid(Rule::kSubqueryFactoringClause)) {
    // The names a WITH clause defines are seen by every branch.
    base = NewScope(outer);
    With(w, base);
  }
  Scope* s = Subquery(n->Kid(Rule::kSubquery), base);
  if (s == nullptr) s = base;
  // These clauses stand after the whole query but may name its tables, so they can be walked only
  // once the first block's sources exist.
  for (Rule r : {Rule::kOrderByClause, Rule::kOffsetClause, Rule::kFetchClause}) {
    for (const Node* k : n->Kids(r)) Expression(k, s, false, nullptr);
  }
  return s;
}

Scope* Analysis::Subquery(const Node* n, Scope* outer) {
  if (n == nullptr || !reason.empty()) return nullptr;
  // The first branch's scope stands for the whole set operation. Every branch hangs from `outer`,
  // not from another branch, so one side of a UNION can't see the tables of the other.
  Scope* first = BasicElements(n->Kid(Rule::kSubqueryBasicElements), outer);
  for (const Node* op : n->Kids(Rule::kSubqueryOperationPart)) {
    BasicElements(op->Kid(Rule::kSubqueryBasicElements), outer);
  }
  return first;
}

Scope* Analysis::BasicElements(const Node* n, Scope* outer) {
  if (n == nullptr || !reason.empty()) return nullptr;
  if (const Node* q = n->Kid(Rule::kQueryBlock)) return QueryBlock(q, outer);
  // A parenthesised branch: its scope is that of its own first block.
  return SelectStatement(n->Kid(Rule::kSelectStatement), outer);
}

Scope* Analysis::QueryBlock(const Node* n, Scope* outer) {
  Scope* s = NewScope(outer);
  // FROM comes before the select list, although it is written after it, so that the sources are in
  // place when names and stars are recorded.
  if (const Node* f = n->Kid(Rule::kFromClause)) From(f, s);
  if (!reason.empty()) return s;
  if (const Node* into = n->Kid(Rule::kIntoClause)) Into(into);
  if (!reason.empty()) return s;
  if (n->Kid(Rule::kModelClause) != nullptr) {
    Refuse(std::string(kModel));
    return s;
  }
  if (const Node* list = n->Kid(Rule::kSelectedList)) {
    // A bare * shows as a list without kids whose first token is the star. Its token is stored so
    // that ExpandStar replaces just that one.
    if (list->kids.empty() && tree().TokenText(list->first) == "*") {
      stars_.push_back(StarRef{.node = list, .tok = list->first, .scope = s, .feeding = feeding_ > 0});
    }
    for (const Node* el : list->Kids(Rule::kSelectListElements)) {
      if (const Node* w = el->Kid(Rule::kTableWild)) {
        TableWild(w, s);
        continue;
      }
      // items_ is a stack of the select items being walked, and AddName copies it into each name.
      // A name in a scalar subquery inside a select item thus carries the outer item as well as
      // its own.
      items_.push_back(el);
      Expression(el->Kid(Rule::kExpression), s, true, el);
      items_.pop_back();
    }
  }
  for (Rule r : {Rule::kWhereClause, Rule::kHierarchicalQueryClause, Rule::kGroupByClause}) {
    for (const Node* k : n->Kids(r)) Expression(k, s, false, nullptr);
  }
  return s;
}

void Analysis::With(const Node* n, Scope* s) {
  for (const Node* f : n->Kids(Rule::kFactoringElement)) {
    if (!reason.empty()) return;
    const Node* q = f->Kid(Rule::kQueryName);
    std::string name = NameOf(tree(), q);
    if (q == nullptr || name.empty()) return Refuse("One of the names in the WITH clause could not be read.");
    See(q);
    // The name is added before its query is walked, so a recursive WITH finds itself instead of a
    // table of that name. A later name isn't known yet: in WITH a AS (SELECT 1 FROM b), b AS
    // (...), the b inside a is taken as a table.
    s->ctes.insert(name);
    if (const Node* cols = f->Kid(Rule::kParenColumnList)) Declared(cols);
    Subquery(f->Kid(Rule::kSubquery), s);
    if (const Node* o = f->Kid(Rule::kOrderByClause)) Expression(o, s, false, nullptr);
    if (f->Kid(Rule::kSearchClause) != nullptr || f->Kid(Rule::kCycleClause) != nullptr) {
      return Refuse("You are not permitted to use SEARCH or CYCLE in a WITH clause.");
    }
  }
}

void Analysis::Into(const Node* n) {
  if (!InRoutine()) return Refuse("SELECT ... INTO belongs inside a stored routine, not in a statement on its own.");
  // The routine's variables that receive the row: not decided.
  Walk(n, [&](const Node* k) {
    if (k->rule == Rule::kGeneralElement || k->rule == Rule::kBindVariable) See(k);
  });
}

// Marks the column names a WITH element declares, which are new names and not reads. They are not
// added to names_, but unmarked they would be refused by the sweep.
void Analysis::Declared(const Node* n) {
  Walk(n, [&](const Node* k) {
    if (k->rule == Rule::kColumnName) See(k);
  });
}

void Analysis::From(const Node* n, Scope* s) {
  const Node* list = n->Kid(Rule::kTableRefList);
  if (list == nullptr) return Refuse("The FROM clause could not be read.");
  for (const Node* r : list->Kids(Rule::kTableRef)) {
    if (!reason.empty()) return;
    TableRefStep(r, s);
  }
}

void Analysis::TableRefStep(const Node* n, Scope* s) {
  if (n->Kid(Rule::kPivotClause) != nullptr || n->Kid(Rule::kUnpivotClause) != nullptr) {
    return Refuse(std::string(kPivot));
  }
  TableRefAux(n->Kid(Rule::kTableRefAux), s);
  for (const Node* j : n->Kids(Rule::kJoinClause)) {
    if (!reason.empty()) return;
    const Node* aux = j->Kid(Rule::kTableRefAux);
    if (HasWordBefore(tree(), j, aux, "natural")) {
      return Refuse("You are not permitted to use NATURAL JOIN. Name the columns to join on.");
    }
    if (j->Kid(Rule::kQueryPartitionClause) != nullptr) {
      return Refuse("You are not permitted to use a partitioned outer join.");
    }
    // The joined table becomes a source before its ON or USING part is walked, since that part
    // names its columns.
    TableRefAux(aux, s);
    for (const Node* k : j->kids) {
      if (k->rule == Rule::kJoinOnPart) {
        Expression(k, s, false, nullptr);
      } else if (k->rule == Rule::kJoinUsingPart) {
        // Set for the whole scope: one USING join stops ExpandStar from writing out any star there
        // that covers a hidden field.
        s->using_join = true;
        for (const Node* c : k->Kids(Rule::kColumnName)) {
          See(c);
          // The column is recorded as a name that is not returned and belongs to no select item,
          // so Mask leaves it in place.
          AddName(c, ColumnNameOf(tree(), *c), s, false, nullptr);
        }
      }
    }
  }
}

// False means the alias was refused and the caller must stop. A missing alias is no error: the
// result is true and `alias` is empty.
bool Analysis::Alias(const Node* owner, std::string& alias, bool from_clause) {
  alias.clear();
  const Node* a = owner->Kid(Rule::kTableAlias);
  if (a == nullptr) return true;
  if (tree().Tokens()[a->first].Kind == TokenKind::kString) {
    Refuse(from_clause ? "An alias in the FROM clause is written as a string, which Oracle does not accept as a name."
                       : "An alias is written as a string, which Oracle does not accept as a name.");
    return false;
  }
  std::string written = tree().NodeText(*a);
  alias = Stored(written);
  // In emp CROSS JOIN dept the reader can take CROSS as the alias of emp, which would hide the
  // kind of join. Only unquoted words are tested, so an alias written "LEFT" in double quotes is
  // accepted.
  if (from_clause && !written.starts_with('"') && std::ranges::find(kJoinWords, alias) != std::end(kJoinWords)) {
    Refuse("You are not permitted to use NATURAL or CROSS JOIN here. Join with ON and name the columns.");
    return false;
  }
  return true;
}

void Analysis::TableRefAux(const Node* n, Scope* s) {
  if (n == nullptr) return Refuse(std::string(kFromUnread));
  std::string alias;
  if (!Alias(n, alias, true)) return;
  for (const Node* fb : n->Kids(Rule::kFlashbackQueryClause)) Expression(fb, s, false, nullptr);
  const Node* in = n->Kid(Rule::kTableRefAuxInternal);
  const Node* dml = in != nullptr ? in->Kid(Rule::kDmlTableExpressionClause) : nullptr;
  if (dml == nullptr) return Refuse(std::string(kFromUnknown));
  if (in->Kid(Rule::kPivotClause) != nullptr || in->Kid(Rule::kUnpivotClause) != nullptr) {
    return Refuse(std::string(kPivot));
  }
  DmlTableExpression(dml, s, alias);
}

void Analysis::DmlTableExpression(const Node* n, Scope* s, const std::string& alias) {
  if (n == nullptr) return Refuse(std::string(kFromUnread));
  if (const Node* tv = n->Kid(Rule::kTableviewName)) {
    if (const Node* sample = n->Kid(Rule::kSampleClause)) Expression(sample, s, false, nullptr);
    return NamedSource(tv, s, alias);
  }
  const Node* sel = n->Kid(Rule::kSelectStatement);
  if (sel == nullptr) return Refuse(std::string(kFromUnknown));
  if (n->Kid(Rule::kSubqueryRestrictionClause) != nullptr) {
    return Refuse("You are not permitted to use WITH READ ONLY or WITH CHECK OPTION on a query in the FROM clause.");
  }
  // The subquery's scope has `s` as parent, so lookups from inside it can reach the tables listed
  // earlier in the same FROM clause.
  SelectStatement(sel, s);
  // The source has an alias but no node and no entry in tables_. It still belongs in `order`,
  // where a star over it must be able to find it.
  AddSource(s, Source{.alias = alias});
}

void Analysis::NamedSource(const Node* tv, Scope* s, const std::string& alias) {
  See(tv);
  TableParts tp = TablePartsOf(tree(), *tv);
  if (tp.xmltable) return Refuse(std::string(kXQuery));
  if (tp.link) return Refuse(std::string(kLink));
  if (const Node* pe = tv->Kid(Rule::kPartitionExtensionClause)) Expression(pe, s, false, nullptr);
  // Only a one-part name can mean a WITH query; a name with a schema goes straight to the tables.
  // The loop climbs through the parents, so a WITH name of an enclosing query is found too.
  if (tp.parts.size() == 1) {
    for (const Scope* c = s; c != nullptr; c = c->parent) {
      if (c->ctes.contains(tp.parts.front())) {
        AddSource(s, Source{.alias = alias.empty() ? tp.parts.front() : alias});
        return;
      }
    }
  }
  // Without an alias the source goes by the last part of its name, so hr.emp is found by its table
  // name alone.
  AddSource(s, Source{.alias = !alias.empty() ? alias : tp.parts.empty() ? "" : tp.parts.back(), .ref = tv});
  tables_.push_back(TableRef{.node = tv, .scope = s, .src = &s->order.back()});
}

void Analysis::TableWild(const Node* n, Scope* s) {
  See(n);
  const Node* tv = n->Kid(Rule::kTableviewName);
  TableParts tp;
  if (tv != nullptr) {
    // The star and the table name inside it are separate nodes and the sweep checks both, so both
    // are marked.
    See(tv);
    tp = TablePartsOf(tree(), *tv);
  }
  if (tv == nullptr || tp.link || tp.xmltable || tp.parts.empty()) {
    return Refuse("What " + Text(n) + " stands for could not be established. Name the columns you want.");
  }
  stars_.push_back(StarRef{.node = n, .qualifier = tp.parts, .scope = s, .feeding = feeding_ > 0});
}

void Analysis::AddName(const Node* n, Element el, Scope* s, bool returned, const Node* item) {
  names_.push_back(
      NameRef{.node = n, .el = std::move(el), .scope = s, .returned = returned, .item = item, .within = items_});
}

// The arguments of a called part. COUNT(*) counts rows; a `*` as the
// argument of any other function rolls whole rows into one value.
void Analysis::Arguments(const Node* part, Scope* s, bool returned, const Node* item) {
  const Node* fa = part->Kid(Rule::kFunctionArgument);
  if (fa == nullptr) return;
  std::vector<Node*> args = fa->Kids(Rule::kArgument);
  if (args.size() == 1 && FirstWord(tree(), part) == "COUNT") {
    const Node* e = args.front()->Kid(Rule::kExpression);
    if (e != nullptr && IsStarExpression(tree(), e)) {
      // Marked as seen but kept out of rolled_, because no column value leaves through a row
      // count. The other kids, such as the part after the star, are still walked.
      See(e);
      for (const Node* k : fa->kids) {
        if (k->rule != Rule::kArgument) Expression(k, s, returned, item);
      }
      return;
    }
  }
  Expression(fa, s, returned, item);
}

// Walks anything that can hold names, handing `returned` and `item` down unchanged, so in
// UPPER(sal) the inner name is also returned under the same item. A subquery drops both, since its
// own blocks set them for their select lists. Once a refusal stands, nothing more is recorded.
void Analysis::Expression(const Node* n, Scope* s, bool returned, const Node* item) {
  if (n == nullptr || !reason.empty()) return;
  switch (n->rule) {
    case Rule::kSubquery: Subquery(n, s); return;
    case Rule::kSelectStatement: SelectStatement(n, s); return;
    case Rule::kGeneralElement:
      See(n);
      AddName(n, GeneralElementOf(tree(), *n), s, returned, item);
      for (const Node* k : n->kids) {
        if (k->rule == Rule::kGeneralElementPart) {
          Arguments(k, s, returned, item);
        } else {
          // These kids hold names of their own, for example the columns of an ORDER BY inside
          // OVER, and they count towards the same select item.
          Expression(k, s, returned, item);  // WITHIN GROUP, KEEP, OVER
        }
      }
      return;
    case Rule::kOtherFunction:
      if (IsXQueryCall(tree(), n)) return Refuse(std::string(kXQuery));
      break;
    case Rule::kBindVariable: See(n); return;
    case Rule::kTableWild:
      See(n);
      if (const Node* tv = n->Kid(Rule::kTableviewName)) See(tv);
      // Here q.* is an argument and not a select item, so it can't be written out as columns. The
      // scope is recorded as one whose whole rows are rolled into a value.
      rolled_.push_back(s);
      return;
    case Rule::kXmltable: return Refuse(std::string(kXQuery));
    case Rule::kModelClause: return Refuse(std::string(kModel));
    case Rule::kPivotClause:
    case Rule::kUnpivotClause: return Refuse(std::string(kPivot));
    case Rule::kExpression:
      if (IsStarExpression(tree(), n)) {
        See(n);
        rolled_.push_back(s);
        return;
      }
      break;
    default: break;
  }
  // A rule without a case of its own still has its kids walked, so names inside it are recorded
  // with the same scope and item.
  for (const Node* k : n->kids) Expression(k, s, returned, item);
}

}  // namespace kuv::sqlguard::oracle
