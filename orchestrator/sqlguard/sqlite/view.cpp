/*
 * Turns the text of a SQLite view into the tables it reads and the origin of each output column.
 * ReadViewText parses the text, insists on a single CREATE VIEW, and then looks at its query
 * twice: ReadsOf lists the tables, and Outline rebuilds the query in the neutral form that Trace
 * resolves against the given tables. Uncertainty at any stage spreads outwards, so one construct
 * that cannot be described discards the whole answer and a partial lineage is not handed back.
 */
#include "sqlguard/sqlite/view.h"

#include <set>

#include "sqlguard/lineage.h"
#include "sqlguard/names.h"
#include "sqlguard/sqlite/analysis.h"

namespace kuv::sqlguard::sqlite {
namespace {

// No schema counts as main. A written one is unquoted and compared without regard to case, so
// "MAIN".t passes while temp.t does not.
bool MainOrNone(const Tree& tree, const Node* schema) {
  return schema == nullptr || EqualFold(Ident(tree.NodeText(*schema)), "main");
}

// Describes a view's query as the outline that Trace follows; anything it
// cannot describe exactly makes the whole outline unreadable.
class Outline {
 public:
  explicit Outline(const Tree& tree) : tree_(tree) {}

  // Set once and not cleared again, so an Outline serves a single view. The recursive methods test
  // it to stop early, and the caller must test it before using the result.
  bool unreadable = false;

  // Builds one Query from the WITH entries and the SELECT cores, calling itself for nested
  // queries. It returns null exactly when unreadable is set, which is why callers deeper in the
  // recursion may drop a null result without reporting it again.
  std::shared_ptr<sqlguard::Query> SelectStmt(const Node* n) {
    if (n == nullptr) unreadable = true;
    if (unreadable) return nullptr;
    auto q = std::make_shared<sqlguard::Query>();
    if (const Node* with = n->Kid(Rule::kWithClause)) {
      for (const Node* cte : with->Kids(Rule::kCte)) {
        const Node* name = cte->Kid(Rule::kCteTableName);
        const Node* table = name != nullptr ? name->Kid(Rule::kTableName) : nullptr;
        if (table == nullptr) {
          unreadable = true;
          return nullptr;
        }
        // Marked recursive whatever the WITH clause says, since SQLite lets a common table
        // expression refer to itself even without the RECURSIVE keyword.
        Named named{.Name = Name(table), .Recursive = true, .Query = SelectStmt(cte->Kid(Rule::kSelectStmt))};
        for (const Node* c : name->Kids(Rule::kColumnName)) named.Columns.push_back(Name(c));
        if (unreadable) return nullptr;
        q->With.push_back(std::move(named));
      }
    }
    for (const Node* core : n->Kids(Rule::kSelectCore)) {
      std::vector<Select> selects = Core(core);
      if (unreadable) return nullptr;
      for (Select& s : selects) {
        // The operator belongs to the core that follows it: in SELECT a FROM t EXCEPT SELECT b
        // FROM u, only the second branch gets Removes.
        s.Removes = core->except;
        q->Branches.push_back(std::move(s));
      }
    }
    if (q->Branches.empty()) unreadable = true;
    return unreadable ? nullptr : q;
  }

 private:
  std::string Name(const Node* n) const { return Ident(tree_.NodeText(*n)); }

  // Gives one Select for an ordinary core, but one for each row of a VALUES list: VALUES (1, 2),
  // (3, 4) becomes two Selects of two items, as if the rows were joined by a compound operator.
  std::vector<Select> Core(const Node* n) {
    std::vector<Select> out;
    if (n->flag) {
      for (const Node* row : n->Kids(Rule::kValueRow)) {
        Select s;
        for (const Node* e : row->kids) {
          sqlguard::Item item;
          Expression(e, item);
          s.Items.push_back(std::move(item));
        }
        out.push_back(std::move(s));
      }
      return out;
    }
    Select s;
    // Only the FROM items and the result columns are outlined. Conditions supply no column values,
    // and the tables inside them are still found by ReadsOf, which walks the whole subtree.
    if (const Node* j = n->Kid(Rule::kJoinClause)) Join(j, s);
    for (const Node* r : n->Kids(Rule::kResultColumn)) {
      sqlguard::Item item;
      if (r->flag) {
        item.Star = true;
        if (const Node* t = r->Kid(Rule::kTableName)) item.Qualifier.push_back(Name(t));
      } else if (!r->kids.empty()) {
        item.Name = ItemName(r);
        Expression(r->kids.front(), item);
      } else {
        unreadable = true;
      }
      s.Items.push_back(std::move(item));
    }
    out.push_back(std::move(s));
    return out;
  }

  std::string ItemName(const Node* r) const {
    if (const Node* a = r->Kid(Rule::kColumnAlias)) return Name(a);
    const Node* e = r->kids.front();
    std::string column, qualifier;
    // A plain column lends its own name to the output. For anything else, such as a + b without an
    // alias, the name stays empty.
    if (ColumnOf(tree_, e, column, qualifier)) return column;
    return "";
  }

  void Join(const Node* n, Select& s) {
    std::vector<Node*> items = n->Kids(Rule::kTableOrSubquery);
    std::set<const Node*> merged;
    size_t k = 0;
    for (const Node* kid : n->kids) {
      if (kid->rule == Rule::kJoinOperator) {
        // k counts the operators already passed, so operator k stands between items k and k + 1.
        // In a NATURAL JOIN b, k is 0 and items[1], the right-hand b, is the one marked.
        if (kid->flag && k + 1 < items.size()) merged.insert(items[k + 1]);
        ++k;
      } else if (kid->rule == Rule::kJoinConstraint && kid->flag) {
        // USING follows the right-hand item of its join, so the last item that starts before the
        // constraint is the one to mark. In a JOIN b USING (id) JOIN c, that is b.
        const Node* before = nullptr;
        for (const Node* item : items) {
          if (item->first < kid->first) before = item;
        }
        if (before != nullptr) merged.insert(before);
      }
    }
    for (const Node* item : items) {
      // One item can add several sources when it is a parenthesised join, so everything appended
      // from this position on is marked, not just the last entry.
      size_t at = s.From.size();
      AddSource(item, s);
      if (merged.contains(item)) {
        for (size_t i = at; i < s.From.size(); ++i) s.From[i].Merged = true;
      }
    }
  }

  void AddSource(const Node* n, Select& s) {
    if (unreadable) return;
    const Node* a = n->Kid(Rule::kTableAlias);
    std::string alias = a != nullptr ? Name(a) : "";
    if (n->Kid(Rule::kTableFunctionName) != nullptr) {
      unreadable = true;
    } else if (const Node* t = n->Kid(Rule::kTableName)) {
      if (!MainOrNone(tree_, n->Kid(Rule::kSchemaName))) {
        unreadable = true;
        return;
      }
      std::string table = Name(t);
      s.From.push_back(From{.Name = alias.empty() ? table : alias, .Table = table});
    } else if (const Node* q = n->Kid(Rule::kSelectStmt)) {
      std::shared_ptr<sqlguard::Query> query = SelectStmt(q);
      if (query != nullptr) s.From.push_back(From{.Name = alias, .Query = std::move(query)});
    } else if (const Node* j = n->Kid(Rule::kJoinClause)) {
      Join(j, s);
    } else {
      unreadable = true;
    }
  }

  // Collects into item every column and subquery the expression draws on, at any depth: a + abs(b)
  // leaves two Refs in the same item.
  void Expression(const Node* n, sqlguard::Item& item) {
    if (n == nullptr || unreadable) return;
    switch (n->rule) {
      case Rule::kSelectStmt:
        if (auto q = SelectStmt(n)) item.Queries.push_back(std::move(q));
        return;
      case Rule::kColumnRef: {
        std::string column, qualifier;
        ColumnOf(tree_, n, column, qualifier);
        // A rowid alias can stand for a column that goes by another name, namely an INTEGER
        // PRIMARY KEY, so the spelling alone does not tell which column is read.
        if (!MainOrNone(tree_, n->Kid(Rule::kSchemaName)) || IsRowidAlias(Lower(column))) {
          unreadable = true;
          return;
        }
        Ref ref{.Column = column};
        if (!qualifier.empty()) ref.Qualifier.push_back(qualifier);
        item.Refs.push_back(std::move(ref));
        return;
      }
      case Rule::kIn:
        // With a table or table function after IN there is no query node to outline.
        if (n->flag) {
          unreadable = true;
          return;
        }
        break;
      default: break;
    }
    for (const Node* k : n->kids) Expression(k, item);
  }

  const Tree& tree_;
};

}  // namespace

std::optional<std::vector<Reference>> ReadsOf(const Tree& tree, const Node* n) {
  std::set<std::string> ctes;
  Walk(n, [&](const Node* k) {
    if (k->rule != Rule::kCteTableName) return;
    if (const Node* t = k->Kid(Rule::kTableName)) ctes.insert(Lower(Ident(tree.NodeText(*t))));
  });
  std::vector<Reference> reads;
  std::set<std::string> added;
  bool complete = true;
  auto add = [&](const Node* schema, const Node* table) {
    if (!MainOrNone(tree, schema)) {
      complete = false;
      return;
    }
    std::string name = Ident(tree.NodeText(*table));
    std::string lower = Lower(name);
    // Keyed by the lower-cased name, so Orders and orders are listed once, in the spelling met
    // first.
    if (ctes.contains(lower) || !added.insert(lower).second) return;
    reads.push_back(Reference{.Name = name});
  };
  Walk(n, [&](const Node* k) {
    if (k->rule != Rule::kTableOrSubquery && !(k->rule == Rule::kIn && k->flag)) return;
    if (k->Kid(Rule::kTableFunctionName) != nullptr) {
      complete = false;
    } else if (const Node* t = k->Kid(Rule::kTableName)) {
      add(k->Kid(Rule::kSchemaName), t);
    }
  });
  // A single foreign schema or table function voids the list, because a caller could not tell a
  // short list from a full one.
  if (!complete) return std::nullopt;
  return reads;
}

std::optional<Definition> ReadViewText(std::string_view definition, const Tables& tables) {
  Tree tree{std::string(definition)};
  if (!Parse(tree)) return std::nullopt;
  std::vector<const Node*> stmts = Statements(tree);
  // Text with a second statement behind the view, or with a different kind of statement, is turned
  // away before any lineage is worked out.
  if (stmts.size() != 1 || stmts[0]->kids.empty() || stmts[0]->kids[0]->rule != Rule::kCreateViewStmt) {
    return std::nullopt;
  }
  const Node* select = stmts[0]->kids[0]->Kid(Rule::kSelectStmt);
  if (select == nullptr) return std::nullopt;
  std::optional<std::vector<Reference>> reads = ReadsOf(tree, select);
  if (!reads) return std::nullopt;
  Outline outline(tree);
  std::shared_ptr<sqlguard::Query> query = outline.SelectStmt(select);
  if (query == nullptr || outline.unreadable) return std::nullopt;
  std::optional<std::vector<std::vector<sqlguard::Source>>> columns = Trace(*query, tables);
  if (!columns) return std::nullopt;
  return Definition{.Reads = std::move(*reads), .Columns = std::move(*columns)};
}

}  // namespace kuv::sqlguard::sqlite
