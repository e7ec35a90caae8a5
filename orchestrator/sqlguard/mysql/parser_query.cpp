// Query expressions: WITH, SELECT blocks, set operations, FROM clauses.
#include <array>

#include "sqlguard/mysql/parser_impl.h"

namespace kuv::sqlguard::mysql {
namespace {

// The words that may start a join after a table.
constexpr auto kJoinWords = [] {
  // The table is indexed by keyword id and filled at compile time, so the test in JoinedTable is a
  // single array read. An id beyond 255 would fail the build rather than write out of range.
  std::array<bool, 256> out{};
  for (Kw w : {Kw("NATURAL"), Kw("LEFT"), Kw("RIGHT"), Kw("INNER"), Kw("CROSS"), Kw("JOIN"), Kw("STRAIGHT_JOIN")}) {
    out[w.id] = true;
  }
  return out;
}();
// JoinedTable indexes the table with whatever keyword id the next token has, so the id shared by
// tokens that are no keyword must read false.
static_assert(!kJoinWords[kNotKeyword]);

// True for a Select that carries its own ORDER BY, LIMIT, INTO or lock. A SetOp gives false,
// because As finds no Select in it. The const_cast only serves As; nothing is written through it.
bool HasTail(const Node* n) {
  const Select* s = As<Select>(const_cast<Node*>(n));
  return s != nullptr && (!s->order_by.empty() || s->limit.Present() || s->into || !s->lock.empty());
}

// Returns the slot itself, so the caller can both test and fill it. The cast is unchecked: n must
// be a Select or a SetOp, the two kinds that QueryTerm yields.
NodePtr& WithOf(Node& n) {
  if (Select* s = As<Select>(&n)) return s->with;
  return static_cast<SetOp&>(n).with;
}

}  // namespace

// Skips the targets of an INTO clause; the statement is refused anyway.
void Parser::SkipInto() {
  // The stop words are those that may follow INTO in its various places: FROM after an early INTO,
  // a lock clause or a set word after a late one, ")" at the end of a subquery. In "SELECT a INTO
  // @x FROM t" the skip ends before FROM, which SelectCore then reads as usual.
  while (!AtEnd() && !IsWord("FROM") && !IsWord("FOR") && !IsWord("LOCK") && !IsWord("UNION") && !IsWord("EXCEPT") &&
         !IsWord("INTERSECT") && !IsOp(")")) {
    Next();
  }
}

bool Parser::IsSetWord() const { return IsWord("UNION") || IsWord("EXCEPT") || IsWord("INTERSECT"); }

bool Parser::StartsQuery() const {
  // Looks through any number of opening parentheses without consuming them: "((SELECT" is a query,
  // "(a, b)" is not. Callers use this to tell a subquery from a column list or a parenthesized
  // join.
  size_t i = 0;
  while (IsOp("(", i)) ++i;
  return IsWord("SELECT", i) || IsWord("WITH", i) || IsWord("TABLE", i) || IsWord("VALUES", i);
}

Node* Parser::QueryExpr() {
  Nest nest(*this);
  Node* with = nullptr;
  if (IsWord("WITH")) with = WithClause();
  return QueryExprAfterWith(with);
}

// Split from QueryExpr because Statement has to read a WITH clause before it can see whether
// UPDATE, DELETE or a query follows, and then enters here. A null argument means there was no
// WITH.
Node* Parser::QueryExprAfterWith(Node* with) {
  // Noted before QueryTerm consumes the parenthesis, since the node it returns does not record
  // that there was one.
  bool parenthesized = IsOp("(");
  Node* first = QueryTerm();
  Node* result = nullptr;
  // A lone term is returned as it is. A parenthesized one followed by ORDER or LIMIT becomes a
  // SetOp with a single branch, which keeps the two tails apart: "(SELECT a FROM t LIMIT 5) LIMIT
  // 2" has 5 on the branch and 2 on the SetOp.
  if (!IsSetWord() && !(parenthesized && (IsWord("ORDER") || IsWord("LIMIT")))) {
    result = first;
  } else {
    auto set = New<SetOp>();
    // SelectCore reads any tail it meets, so a tail on a bare branch before a set word has to be
    // refused here: "SELECT 1 LIMIT 1 UNION SELECT 2" fails, while the same branch in parentheses
    // passes.
    if (!parenthesized && HasTail(first)) Fail();
    Add(set->branches, SetBranch{.query = first});
    bool last_parenthesized = parenthesized;
    while (IsSetWord()) {
      // Whether a branch is the last is known only once the next set word shows up, so each branch
      // is checked when its successor begins.
      if (!last_parenthesized && HasTail(set->branches.back().query.get())) Fail();
      SetBranch b;
      // Branches are kept flat in reading order, each with the operator before it. No precedence
      // is applied: "a UNION b INTERSECT c" gives three branches of one node, and only parentheses
      // make a nested one.
      b.op = IsWord("UNION") ? "UNION" : IsWord("EXCEPT") ? "EXCEPT" : "INTERSECT";
      Next();
      if (IsWord("ALL") || IsWord("DISTINCT")) {
        b.quantifier = IsWord("ALL") ? "ALL" : "DISTINCT";
        Next();
      }
      last_parenthesized = IsOp("(");
      b.query = QueryTerm();
      Add(set->branches, std::move(b));
    }
    Select* last = As<Select>(set->branches.back().query);
    if (!last_parenthesized && last != nullptr && (last->into || !last->lock.empty())) Fail();
    // A tail after the last bare branch belongs to the whole set, but SelectCore has already
    // stored it on that branch, so it is moved up. In "SELECT a FROM t UNION SELECT b FROM u LIMIT
    // 3" the 3 ends on the SetOp and the last Select keeps no limit. An INTO or a lock there has
    // been refused just before.
    if (!last_parenthesized && last != nullptr && (!last->order_by.empty() || last->limit.Present())) {
      set->order_by = std::move(last->order_by);
      last->order_by.clear();
      set->limit.count = std::move(last->limit.count);
      set->limit.offset = std::move(last->limit.offset);
    } else {
      // Matters after a parenthesized last branch, whose own tail stays inside. After a bare
      // branch without a tail there is nothing left to read, as SelectCore would have taken it.
      if (AcceptWord("ORDER")) {
        ExpectWord("BY");
        OrderBy(set->order_by);
      }
      LimitClause(set->limit);
    }
    result = set;
  }
  if (with) {
    NodePtr& slot = WithOf(*result);
    // A parenthesized query may bring its own WITH, as in "WITH a AS (...) (WITH b AS (...) SELECT
    // ...)". Filling its slot would lose the inner clause, so the query is wrapped in a one-branch
    // SetOp that carries the outer one.
    if (slot) {
      auto wrap = New<SetOp>();
      Add(wrap->branches, SetBranch{.query = result});
      result = wrap;
    }
    // The slot is looked up again because result may now be the wrapper; the earlier reference
    // still points into the inner node.
    WithOf(*result) = with;
  }
  return result;
}

Node* Parser::QueryTerm() {
  Nest nest(*this);
  if (AcceptOp("(")) {
    Node* q = QueryExpr();
    ExpectOp(")");
    return q;
  }
  return SelectCore();
}

Node* Parser::WithClause() {
  ExpectWord("WITH");
  auto w = New<With>();
  w->recursive = AcceptWord("RECURSIVE");
  do {
    Cte c;
    c.name = Name();
    if (AcceptOp("(")) {
      c.columns = NameList();
      ExpectOp(")");
    }
    ExpectWord("AS");
    ExpectOp("(");
    c.query = QueryExpr();
    ExpectOp(")");
    Add(w->ctes, std::move(c));
  } while (AcceptOp(","));
  return w;
}

// The return type is qualified because inside Parser the plain name means this method.
mysql::NameList Parser::NameList() {
  mysql::NameList out;
  do {
    Add(out, Name());
  } while (AcceptOp(","));
  return out;
}

// Without AS, a token is taken only if it is a string or a name; otherwise nothing is consumed and
// the result is empty. The flag separates a missing alias from one whose text is empty.
std::string_view Parser::Alias(bool& has) {
  has = false;
  if (AcceptWord("AS")) {
    has = true;
    if (Peek().type == Tok::kString) return TextOf(Advance());
    return Name();
  }
  if (Peek().type == Tok::kString || IsName()) {
    has = true;
    return TextOf(Advance());
  }
  return "";
}

Node* Parser::SelectCore() {
  auto s = New<Select>();
  // "TABLE t" is stored as a Select with only a source and no fields, so the ORDER BY, LIMIT and
  // lock code below serves all three forms.
  if (AcceptWord("TABLE")) {
    s->form = SelectForm::kTable;
    auto src = New<TableSource>();
    src->source = TableNameRef();
    s->from = src;
  } else if (AcceptWord("VALUES")) {
    s->form = SelectForm::kValues;
    do {
      // ROW and its parenthesis are only looked at, so that Primary can read "ROW(...)" whole as
      // one expression.
      if (!IsWord("ROW") || !IsOp("(", 1)) Fail();
      Add(s->values, Primary());
    } while (AcceptOp(","));
  } else {
    ExpectWord("SELECT");
    static constexpr Kw kOptions[] = {"ALL",           "DISTINCT",         "DISTINCTROW",        "HIGH_PRIORITY",
                                      "STRAIGHT_JOIN", "SQL_SMALL_RESULT", "SQL_BIG_RESULT",     "SQL_BUFFER_RESULT",
                                      "SQL_NO_CACHE",  "SQL_CACHE",        "SQL_CALC_FOUND_ROWS"};
    // The options are keywords: a field that starts with any other word,
    // or no word, is tried against none of them.
    for (bool more = Peek().keyword != kNotKeyword; more;) {
      // Passes over the list repeat until one takes nothing, so order does not matter. For
      // "SQL_NO_CACHE DISTINCT" the first pass takes SQL_NO_CACHE, the second DISTINCT, and the
      // third ends the loop.
      more = false;
      for (Kw o : kOptions) {
        if (AcceptWord(o)) {
          Add(s->options, o.Text());
          more = true;
        }
      }
    }
    s->fields.reserve(arena(), 8);  // most select lists fit
    do {
      Add(s->fields, FieldItem());
    } while (AcceptOp(","));
    // INTO is accepted in three places: here, after LIMIT and after the lock clause. All set the
    // same flag and drop the targets.
    if (AcceptWord("INTO")) {
      s->into = true;
      SkipInto();
    }
    if (AcceptWord("FROM")) {
      // FROM DUAL leaves the source null, just as a SELECT with no FROM does.
      if (!AcceptWord("DUAL")) s->from = TableRefs();
    }
    if (AcceptWord("WHERE")) s->where = Expr();
    if (AcceptWord("GROUP")) {
      ExpectWord("BY");
      do {
        Node* e = Expr();
        if (IsWord("ASC") || IsWord("DESC")) Fail();
        Add(s->group_by, e);
      } while (AcceptOp(","));
      if (IsWord("WITH") && IsWord("ROLLUP", 1)) {
        Next();
        Next();
        s->rollup = true;
      }
    }
    if (AcceptWord("HAVING")) s->having = Expr();
    if (AcceptWord("WINDOW")) {
      do {
        NamedWindow w;
        w.name = Name();
        ExpectWord("AS");
        ExpectOp("(");
        w.spec = Window();
        ExpectOp(")");
        Add(s->windows, std::move(w));
      } while (AcceptOp(","));
    }
  }
  if (AcceptWord("ORDER")) {
    ExpectWord("BY");
    OrderBy(s->order_by);
  }
  LimitClause(s->limit);
  if (AcceptWord("INTO")) {
    s->into = true;
    SkipInto();
  }
  size_t lock_from = Pos();
  if (IsWord("FOR") && (IsWord("UPDATE", 1) || IsWord("SHARE", 1))) {
    Next();
    Next();
    if (AcceptWord("NOWAIT")) {
    } else if (AcceptWord("SKIP")) {
      ExpectWord("LOCKED");
    }
  } else if (IsWord("LOCK") && IsWord("IN", 1)) {
    Next();
    Next();
    ExpectWord("SHARE");
    ExpectWord("MODE");
  }
  // A moved position is the sign that a lock clause was read. It is kept as one piece of text,
  // which HasTail and the set operation checks only test for being empty.
  if (Pos() != lock_from) s->lock = TextFrom(lock_from);
  if (AcceptWord("INTO")) {
    s->into = true;
    SkipInto();
  }
  return s;
}

Node* Parser::FieldItem() {
  auto f = New<Field>();
  const Token& t = Peek();
  if (t.op == '*') {
    Advance();
    f->star = true;
    return f;
  }
  // Past a token that is not kEnd the next one is there to be looked at.
  if (IsNamePart(t) && cur_[1].op == '.') {
    // The star forms are recognized by looking ahead with nothing consumed, so "a.b" or "a.b.c"
    // still reaches Expr from its first token.
    if (cur_[2].op == '*') {
      f->star = true;
      f->star_table = TextOf(t);
      cur_ += 3;
      return f;
    }
    // The order of these tests matters: a token is looked at only after the one before it has
    // proved to be a name or a dot, and so not the end of the buffer.
    if (IsNamePart(cur_[2]) && cur_[3].op == '.' && cur_[4].op == '*') {
      f->star = true;
      f->star_schema = TextOf(t);
      f->star_table = TextOf(cur_[2]);
      cur_ += 5;
      return f;
    }
  }
  f->expr = Expr();
  if (MayAlias()) f->alias = Alias(f->has_alias);
  return f;
}

// The comma binds looser than JOIN and groups to the left: "a, b JOIN c" becomes a "," node with a
// on the left and the join of b and c on the right.
Node* Parser::TableRefs() {
  Node* left = JoinedTable();
  while (AcceptOp(",")) {
    auto j = New<Join>();
    j->type = ",";
    j->left = left;
    j->right = JoinedTable();
    left = j;
  }
  return left;
}

// Builds a left-deep tree: "a JOIN b JOIN c" is the join of (a JOIN b) with c. The right side is a
// TableFactor, so a join there needs its own parentheses.
Node* Parser::JoinedTable() {
  Nest nest(*this);
  Node* left = TableFactor();
  for (;;) {
    // What follows a table is most often no join: the node is made once one is.
    if (!kJoinWords[Peek().keyword]) return left;
    // After NATURAL only JOIN, LEFT or RIGHT is accepted; INNER, CROSS, STRAIGHT_JOIN or anything
    // else fails the parse.
    bool natural = AcceptWord("NATURAL");
    std::string_view type;
    if (IsWord("LEFT") || IsWord("RIGHT")) {
      type = IsWord("LEFT") ? "LEFT JOIN" : "RIGHT JOIN";
      Next();
      AcceptWord("OUTER");
      ExpectWord("JOIN");
    } else if (IsWord("INNER") || IsWord("CROSS")) {
      if (natural) Fail();
      type = IsWord("INNER") ? "INNER JOIN" : "CROSS JOIN";
      Next();
      ExpectWord("JOIN");
    } else if (AcceptWord("JOIN")) {
      type = "JOIN";
    } else if (AcceptWord("STRAIGHT_JOIN")) {
      if (natural) Fail();
      type = "STRAIGHT_JOIN";
    } else {
      if (natural) Fail();
      return left;
    }
    auto j = New<Join>();
    j->natural = natural;
    j->type = type;
    j->left = left;
    j->right = TableFactor();
    // ON and USING are not read for a NATURAL join. For the others the condition is optional, so
    // code walking the tree must allow for a join with neither.
    if (!j->natural) {
      if (AcceptWord("ON")) {
        j->on = Expr();
      } else if (AcceptWord("USING")) {
        ExpectOp("(");
        j->usings = NameList();
        ExpectOp(")");
      }
    }
    left = j;
  }
}

Node* Parser::TableFactor() {
  Nest nest(*this);
  auto src = New<TableSource>();
  bool lateral = IsWord("LATERAL") && IsOp("(", 1);
  if (lateral) Next();
  if (IsOp("(")) {
    // An opening parenthesis starts either a derived table, "(SELECT ...) x", or a parenthesized
    // list of tables, "(a JOIN b)". LATERAL is valid only with the first.
    if (StartsQuery()) {
      ExpectOp("(");
      src->source = QueryExpr();
      ExpectOp(")");
      src->lateral = lateral;
      bool has = false;
      src->alias = Alias(has);
      if (AcceptOp("(")) {
        src->columns = NameList();
        ExpectOp(")");
      }
      return src;
    }
    if (lateral) Fail();
    Next();
    src->source = TableRefs();
    ExpectOp(")");
    return src;
  }
  src->source = TableNameRef();
  size_t hints_from = Pos();
  if (AcceptWord("PARTITION")) {
    ExpectOp("(");
    // The names are read only to check the form; the clause is kept as text, taken from the saved
    // position.
    NameList();
    ExpectOp(")");
    src->partition = TextFrom(hints_from);
  }
  bool has = false;
  if (MayAlias()) src->alias = Alias(has);
  size_t index_from = Pos();
  while (IsWord("USE") || IsWord("FORCE") || IsWord("IGNORE")) {
    Next();
    if (!AcceptWord("INDEX")) ExpectWord("KEY");
    if (AcceptWord("FOR")) {
      if (AcceptWord("JOIN")) {
      } else if (AcceptWord("ORDER") || AcceptWord("GROUP")) {
        ExpectWord("BY");
      } else {
        Fail();
      }
    }
    ExpectOp("(");
    // An empty list is allowed, as in "USE INDEX ()", while NameList needs at least one name.
    if (!IsOp(")")) NameList();
    ExpectOp(")");
    AcceptOp(",");
  }
  if (Pos() != index_from) src->hints = TextFrom(index_from);
  return src;
}

// The first name goes into name and moves to schema once a dot follows: "s.t" ends as schema s,
// name t. With allow_star, which DeleteStmt passes for its targets, "t.*" and "s.t.*" are accepted
// as well.
Node* Parser::TableNameRef(bool allow_star) {
  auto t = New<TableName>();
  t->name = Name();
  if (AcceptOp(".")) {
    if (allow_star && AcceptOp("*")) {
      t->star = true;
      return t;
    }
    t->schema = t->name;
    t->name = AnyName();
  }
  if (allow_star && IsOp(".") && IsOp("*", 1)) {
    Next();
    Next();
    t->star = true;
  }
  return t;
}

// The caller has already consumed ORDER BY. A written ASC gets a flag of its own, so it can be
// told from no direction at all.
void Parser::OrderBy(NodeList& out) {
  do {
    auto o = New<OrderItem>();
    o->expr = Expr();
    if (AcceptWord("DESC")) {
      o->desc = true;
    } else if (AcceptWord("ASC")) {
      o->asc = true;
    }
    Add(out, o);
  } while (AcceptOp(","));
}

// Both spellings end in the same fields although their order is reversed: "LIMIT 5, 10" and "LIMIT
// 10 OFFSET 5" both give offset 5 and count 10. With no LIMIT nothing is touched, so callers need
// not test first.
void Parser::LimitClause(Limit& out) {
  if (!AcceptWord("LIMIT")) return;
  Node* first = Primary();
  if (AcceptOp(",")) {
    out.offset = first;
    out.count = Primary();
  } else {
    out.count = first;
    if (AcceptWord("OFFSET")) out.offset = Primary();
  }
}

}  // namespace kuv::sqlguard::mysql
