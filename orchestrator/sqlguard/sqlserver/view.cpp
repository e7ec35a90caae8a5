/*
 * Works out which table columns and routines feed each output column of a view. ReadDefinition
 * supplies what the view reads and calls; the text is then parsed into a tree, its one standalone
 * select is rewritten as nested Query, Select and Item values, and Trace resolves those against
 * the known tables. Outline does the rewriting by recursion and shares one failure flag among its
 * methods, so a construct it cannot express deep inside a subquery still makes the whole view
 * unreadable. The tree has to outlive the Outline, which only refers to it.
 */
#include "sqlguard/sqlserver/view.h"

#include <memory>

#include "base/text.h"
#include "sqlguard/lineage.h"
#include "sqlguard/sqlserver/definition.h"
#include "sqlguard/sqlserver/tree.h"

namespace kuv::sqlguard::sqlserver {
namespace {

// These are the row sets that triggers and OUTPUT see. No FROM item of a view stands behind them,
// so a star or column qualified by either name makes the outline fail.
bool IsRowsOfTrigger(std::string_view qualifier) {
  return base::EqualFoldAscii(qualifier, "inserted") || base::EqualFoldAscii(qualifier, "deleted");
}

// The view's query as the dialect-free outline the tracer follows.
class Outline {
 public:
  explicit Outline(const Tree& tree) : tree_(tree) {}

  bool Failed() const { return unreadable_; }

  // Null once any part has failed, so the tracer is not handed an outline with a gap in it.
  std::shared_ptr<Query> Standalone(const Node& n) {
    std::shared_ptr<Query> q = SelectStatement(&n);
    if (!q || unreadable_) return nullptr;
    return q;
  }

 private:
  // Nothing resets the flag: one failure decides for the whole view, and methods may go on or stop
  // early after it without changing the result.
  void Fail() { unreadable_ = true; }

  // The first name of a common table expression is its own and the rest are its column list: "c
  // (x, y)" gives Name c and Columns x, y. All are marked recursive because T-SQL has no RECURSIVE
  // keyword to tell which ones name themselves.
  std::vector<Named> With(const Node& w) {
    std::vector<Named> out;
    for (const Node* cte : w.Kids(Rule::kCommonTableExpression)) {
      std::vector<Node*> names = cte->Kids(Rule::kName);
      const Node* body = cte->Kid(Rule::kSubquery);
      if (names.empty() || body == nullptr) {
        Fail();
        return {};
      }
      Named named{.Name = Ident(tree_.NodeText(*names.front())), .Recursive = true};
      for (size_t i = 1; i < names.size(); ++i) named.Columns.push_back(Ident(tree_.NodeText(*names[i])));
      // This may leave a null query in the list, but SelectStatement has then set the failure
      // flag, so the list is not used.
      named.Query = SelectStatement(body->Kid(Rule::kSelectStatement));
      out.push_back(std::move(named));
    }
    return out;
  }

  // A select statement, with its own WITH when it heads one.
  std::shared_ptr<Query> SelectStatement(const Node* n) {
    // A missing node is taken here as a failure, so callers can pass the result of Kid() without
    // testing it.
    const Node* qe = n == nullptr ? nullptr : n->Kid(Rule::kQueryExpression);
    if (qe == nullptr) {
      Fail();
      return nullptr;
    }
    std::vector<Named> with;
    // Read ahead of the query body: QueryExpression tests the failure flag before it returns, so a
    // WITH that could not be read gives null there too.
    if (const Node* w = n->Kid(Rule::kWithExpression)) with = With(*w);
    std::shared_ptr<Query> q = QueryExpression(*qe);
    if (!q) return nullptr;
    if (n->Kid(Rule::kForClause) != nullptr) {
      // FOR XML and FOR JSON make one column out of every column.
      Select s;
      s.From.push_back(From{.Query = q});
      // A reference to "*" and not a star item: the one output column draws on all inner columns.
      // Over t (a, b, e) this gives a single column with three origins, where a star item would
      // give three columns.
      s.Items.push_back(Item{.Refs = {Ref{.Column = "*"}}});
      q = std::make_shared<Query>(Query{.Branches = {std::move(s)}});
    }
    // Attached after any FOR wrapping, so the names go on the outermost query, in the order they
    // were written.
    q->With.insert(q->With.begin(), with.begin(), with.end());
    return q;
  }

  // Makes a query usable as one branch of another: a single unnamed source whose columns all pass
  // through.
  static Select StarOver(std::shared_ptr<Query> q) {
    Select s;
    s.From.push_back(From{.Query = std::move(q)});
    s.Items.push_back(Item{.Star = true});
    return s;
  }

  // Turns the terms of a set operation into branches. With UNION, "a FROM t" and "k FROM u" both
  // feed the column; with EXCEPT the second term carries the flag and becomes a branch that
  // removes rows, leaving t.a as the only origin. A parenthesised term is wrapped whole, so that
  // the flag covers everything inside it.
  std::shared_ptr<Query> QueryExpression(const Node& n) {
    auto q = std::make_shared<Query>();
    for (const Node* term : n.kids) {
      if (term->rule == Rule::kQuerySpecification) {
        std::optional<Select> s = Specification(*term);
        if (!s) {
          Fail();
          return nullptr;
        }
        s->Removes = term->flag;
        q->Branches.push_back(std::move(*s));
      } else if (term->rule == Rule::kQueryExpression) {
        std::shared_ptr<Query> inner = QueryExpression(*term);
        if (!inner) {
          Fail();
          return nullptr;
        }
        Select s = StarOver(std::move(inner));
        s.Removes = term->flag;
        q->Branches.push_back(std::move(s));
      }
      // ORDER BY of a parenthesised query adds no values.
    }
    if (unreadable_ || q->Branches.empty()) {
      Fail();
      return nullptr;
    }
    return q;
  }

  // Reads only the FROM part and the select list: WHERE, GROUP BY and HAVING choose or group rows
  // and supply no value of their own. INTO fails, and so does a select list without items.
  std::optional<Select> Specification(const Node& n) {
    if (n.Kid(Rule::kIntoClause) != nullptr) {
      Fail();
      return std::nullopt;
    }
    Select s;
    if (const Node* from = n.Kid(Rule::kTableSources)) {
      for (const Node* item : from->kids) SourceItem(*item, s, false);
    }
    std::vector<Node*> elems = n.Kids(Rule::kSelectListElem);
    if (elems.empty()) Fail();
    for (const Node* e : elems) {
      // The flag marks an item such as "@x = a", which fills a variable and returns no column.
      if (e->flag || e->kids.empty()) {
        Fail();
        break;
      }
      if (e->kids.front()->rule == Rule::kAsterisk) {
        std::optional<std::vector<std::string>> q = StarQualifier(*e->kids.front());
        // StarQualifier has already recorded the failure, so leaving the loop is enough.
        if (!q) break;
        s.Items.push_back(Item{.Star = true, .Qualifier = std::move(*q)});
        continue;
      }
      Item item{.Name = ItemName(*e)};
      // A literal such as 'x' adds nothing to the item, which still takes its place in the list as
      // a column without origins.
      if (const Node* x = e->Kid(Rule::kExpression)) Expression(*x, item);
      s.Items.push_back(std::move(item));
    }
    if (unreadable_) return std::nullopt;
    return s;
  }

  // An alias may be written as a string: 'total' gives total. Other spellings go through Ident,
  // which turns [a]]b] into a]b.
  static std::string AliasName(std::string_view text) {
    if (!text.empty() && (text.front() == '\'' || text.back() == '\'')) {
      while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
      while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
      return std::string(text);
    }
    return Ident(text);
  }

  // An alias wins. Without one, an item has a name only when it is nothing but a column: "t.a"
  // gives a, while "a + 1" holds one column but differs from it in text and so gives an empty
  // name.
  std::string ItemName(const Node& e) {
    if (const Node* alias = e.Kid(Rule::kName)) return AliasName(tree_.NodeText(*alias));
    const Node* x = e.Kid(Rule::kExpression);
    if (x == nullptr) return "";
    const Node* only = nullptr;
    int n = 0;
    Walk(x, [&](const Node* k) {
      if (k->rule == Rule::kFullColumnName) {
        only = k;
        ++n;
      }
    });
    // The count is tested first because `only` is null when the expression holds no column.
    if (n != 1 || !base::EqualFoldAscii(tree_.NodeText(*x), tree_.NodeText(*only))) return "";
    std::vector<std::string> parts = Parts(tree_, *only);
    return parts.empty() ? "" : ColumnOf(parts.back());
  }

  // $IDENTITY and $ROWGUID name no column of their own.
  static std::string ColumnOf(const std::string& part) {
    if (base::EqualFoldAscii(part, "$identity") || base::EqualFoldAscii(part, "$rowguid")) return "";
    return part;
  }

  // "*" gives an empty qualifier, "u.*" gives {u} and "dbo.t.*" gives {dbo, t}; anything longer
  // names another database and fails.
  std::optional<std::vector<std::string>> StarQualifier(const Node& star) {
    std::vector<std::string> parts = Parts(tree_, star);
    if (!parts.empty()) parts.pop_back();  // the star itself
    if (parts.size() > 2 || (!parts.empty() && IsRowsOfTrigger(parts.back()))) {
      Fail();
      return std::nullopt;
    }
    return parts;
  }

  // One FROM item with what is joined to it.
  void SourceItem(const Node& n, Select& s, bool lateral) {
    if (unreadable_) return;
    if (n.rule != Rule::kTableSourceItem || n.kids.empty()) {
      Fail();
      return;
    }
    const Node* last = n.kids.back();
    // A joined item holds the item on its left and then the part joined to it. Going left first
    // lists the sources in written order, which is the order a bare star expands them in. APPLY
    // makes its right side lateral, so a derived table there may use columns of the sources before
    // it.
    if (n.kids.size() == 2 && n.kids.front()->rule == Rule::kTableSourceItem &&
        (last->rule == Rule::kJoinPart || last->rule == Rule::kApply || last->rule == Rule::kPivot)) {
      SourceItem(*n.kids.front(), s, lateral);
      // The columns PIVOT and UNPIVOT make are not those of any source, so the outline has no way
      // to state their origins.
      if (last->rule == Rule::kPivot || last->kids.empty()) {
        Fail();
        return;
      }
      // ON conditions add no values.
      SourceItem(*last->kids.front(), s, last->rule == Rule::kApply);
      return;
    }
    const Node* first = n.kids.front();
    std::vector<Node*> names = n.Kids(Rule::kName);
    std::string alias = names.empty() ? "" : Ident(tree_.NodeText(*names.front()));
    switch (first->rule) {
      case Rule::kFullTableName: {
        std::vector<std::string> parts = Parts(tree_, *first);
        // One part is a table and two are schema and table. Three, as in other.dbo.t, reach into
        // another database and fail.
        if (parts.empty() || parts.size() > 2 || parts.back().empty()) {
          Fail();
          return;
        }
        From f{.Name = alias.empty() ? parts.back() : alias, .Table = parts.back()};
        if (parts.size() == 2) f.Schema = parts[0];
        s.From.push_back(std::move(f));
        return;
      }
      case Rule::kDerivedTable: {
        std::shared_ptr<Query> q = Derived(*first);
        if (!q) {
          Fail();
          return;
        }
        From f{.Name = alias, .Query = std::move(q), .Lateral = lateral};
        // Starts at 1 because the first name is the alias: "AS d (q)" gives Name d and Columns
        // {q}.
        for (size_t i = 1; i < names.size(); ++i) f.Columns.push_back(AliasName(tree_.NodeText(*names[i])));
        s.From.push_back(std::move(f));
        return;
      }
      case Rule::kTableSources:
        for (const Node* item : first->kids) SourceItem(*item, s, lateral);
        return;
      default:
        // Table-valued functions, table variables, OPENJSON: what they read
        // cannot be followed.
        Fail();
    }
  }

  // In a VALUES list each row becomes a branch, so a column draws on the expressions at its
  // position in all rows: (VALUES (1), (2)) makes two branches of one item. Null tells SourceItem
  // to fail.
  std::shared_ptr<Query> Derived(const Node& d) {
    if (const Node* sub = d.Kid(Rule::kSubquery)) {
      std::shared_ptr<Query> inner = SelectStatement(sub->Kid(Rule::kSelectStatement));
      if (!inner) return nullptr;
      return std::make_shared<Query>(Query{.Branches = {StarOver(std::move(inner))}});
    }
    const Node* values = d.Kid(Rule::kTableValueConstructor);
    if (values == nullptr) return nullptr;
    auto q = std::make_shared<Query>();
    for (const Node* row : values->kids) {
      Select s;
      for (const Node* x : row->kids) {
        Item item;
        Expression(*x, item);
        s.Items.push_back(std::move(item));
      }
      q->Branches.push_back(std::move(s));
    }
    return q;
  }

  // Gathers into the item whatever its value may depend on: columns, routines called and
  // subqueries. Other nodes are only passed through, so in "dbo.f(a)" both the call and its
  // argument are recorded.
  void Expression(const Node& n, Item& item) {
    if (unreadable_) return;
    switch (n.rule) {
      case Rule::kSubquery:
        if (auto q = SelectStatement(n.Kid(Rule::kSelectStatement))) item.Queries.push_back(std::move(q));
        return;
      case Rule::kFullColumnName: {
        std::vector<std::string> parts = Parts(tree_, n);
        std::string column = parts.empty() ? "" : ColumnOf(parts.back());
        // At most schema, table and column are accepted. An empty list of parts also gives an
        // empty column and fails here, which is what allows the pop_back below.
        if (column.empty() || parts.size() > 3 || (parts.size() > 1 && IsRowsOfTrigger(parts[parts.size() - 2]))) {
          Fail();
          return;
        }
        parts.pop_back();
        item.Refs.push_back(Ref{.Qualifier = std::move(parts), .Column = std::move(column)});
        return;
      }
      case Rule::kScalarFunctionName: {
        const Node* name = n.Kid(Rule::kFuncProcNameServerDatabaseSchema);
        if (name == nullptr) return;
        std::vector<std::string> parts = Parts(tree_, *name);
        if (parts.size() == 1) {
          item.Calls.push_back(parts[0]);
        } else if (parts.size() == 2) {
          item.Calls.push_back(parts[0] + "." + parts[1]);
        } else {
          Fail();
        }
        return;
      }
      default:
        for (const Node* k : n.kids) Expression(*k, item);
    }
  }

  const Tree& tree_;
  bool unreadable_ = false;
};

}  // namespace

// The steps run from text to origins and any failure gives none. Exactly one standalone select is
// required: two views parted by GO hold two, and a procedure that only updates holds none. Selects
// inside subqueries are nodes of another rule and do not count.
std::optional<Definition> ReadViewText(std::string_view definition, const Tables& tables) {
  std::optional<Definition> read = ReadDefinition(definition);
  if (!read) return std::nullopt;
  Tree tree{std::string(definition)};
  if (!Parse(tree)) return std::nullopt;
  std::vector<const Node*> selects;
  Walk(tree.Root(), [&](const Node* n) {
    if (n->rule == Rule::kSelectStatementStandalone) selects.push_back(n);
  });
  if (selects.size() != 1) return std::nullopt;
  Outline outline(tree);
  std::shared_ptr<Query> q = outline.Standalone(*selects.front());
  if (!q || outline.Failed()) return std::nullopt;
  // Trace can still fail on a query that was outlined in full, for instance when a column is in
  // none of the known tables.
  auto columns = Trace(*q, tables);
  if (!columns) return std::nullopt;
  read->Columns = std::move(*columns);
  return read;
}

}  // namespace kuv::sqlguard::sqlserver
