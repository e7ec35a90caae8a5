// Expressions, by MySQL's operator precedence from OR down to primaries.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "sqlguard/mysql/parser_impl.h"

namespace kuv::sqlguard::mysql {
namespace {

constexpr std::string_view kAggregates[] = {"AVG",          "BIT_AND",       "BIT_OR",         "BIT_XOR",     "COUNT",
                                            "GROUP_CONCAT", "JSON_ARRAYAGG", "JSON_OBJECTAGG", "MAX",         "MIN",
                                            "STD",          "STDDEV",        "STDDEV_POP",     "STDDEV_SAMP", "SUM",
                                            "VAR_POP",      "VAR_SAMP",      "VARIANCE"};

constexpr std::string_view kWindows[] = {"CUME_DIST", "DENSE_RANK", "FIRST_VALUE",  "LAG",  "LAST_VALUE", "LEAD",
                                         "NTH_VALUE", "NTILE",      "PERCENT_RANK", "RANK", "ROW_NUMBER"};

// Reserved words that are also the names of built-in functions.
constexpr std::string_view kReservedFunctions[] = {
    "CHAR",     "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "IF",     "INSERT",
    "INTERVAL", "LEFT",         "LOCALTIME",    "LOCALTIMESTAMP",    "MOD",          "REPEAT", "REPLACE",
    "RIGHT",    "UTC_DATE",     "UTC_TIME",     "UTC_TIMESTAMP",     "VALUES"};

constexpr std::string_view kNoParens[] = {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
                                          "CURRENT_USER", "LOCALTIME",    "LOCALTIMESTAMP",
                                          "UTC_DATE",     "UTC_TIME",     "UTC_TIMESTAMP"};

constexpr std::string_view kUnits[] = {"MICROSECOND",
                                       "SECOND",
                                       "MINUTE",
                                       "HOUR",
                                       "DAY",
                                       "WEEK",
                                       "MONTH",
                                       "QUARTER",
                                       "YEAR",
                                       "SECOND_MICROSECOND",
                                       "MINUTE_MICROSECOND",
                                       "MINUTE_SECOND",
                                       "HOUR_MICROSECOND",
                                       "HOUR_SECOND",
                                       "HOUR_MINUTE",
                                       "DAY_MICROSECOND",
                                       "DAY_SECOND",
                                       "DAY_MINUTE",
                                       "DAY_HOUR",
                                       "YEAR_MONTH",
                                       "SQL_TSI_DAY",
                                       "SQL_TSI_MONTH",
                                       "SQL_TSI_YEAR"};

// Words that are not reserved but that Identifier reads as more than a
// name: introducers, temporal literals and ROW(...).
bool IsNameLikeKeyword(std::string_view w) {
  return w[0] == '_' || IsKeyword(w, "N") || IsKeyword(w, "DATE") || IsKeyword(w, "TIME") ||
         IsKeyword(w, "TIMESTAMP") || IsKeyword(w, "ROW");
}

// =, <=>, >=, >, <=, <, <> or != (an operator the lexer read).
bool IsComparison(std::string_view op) {
  switch (op[0]) {
    case '=': return op.size() == 1;
    case '<': return op != "<<";
    case '>': return op != ">>";
    case '!': return op == "!=";
    default: return false;
  }
}

template <size_t N>
bool OneOf(const std::string_view (&list)[N], std::string_view w) {
  return std::find(std::begin(list), std::end(list), w) != std::end(list);
}

// OneOf for a word as written, in any case.
template <size_t N>
bool OneOfKeywords(const std::string_view (&list)[N], std::string_view word) {
  return std::any_of(std::begin(list), std::end(list), [word](std::string_view k) { return IsKeyword(word, k); });
}

}  // namespace

bool IsAggregateName(std::string_view upper) { return OneOf(kAggregates, upper); }
bool IsWindowName(std::string_view upper) { return OneOf(kWindows, upper); }

bool Parser::IsName(size_t ahead) const {
  const Token& t = Peek(ahead);
  return t.type == Tok::kQuoted || (t.type == Tok::kWord && !t.reserved);
}

std::string Parser::Name() {
  if (!IsName()) Fail();
  return std::string(Next().text);
}

std::string Parser::AnyName() {
  const Token& t = Peek();
  if (t.type != Tok::kQuoted && t.type != Tok::kWord) Fail();
  return std::string(Next().text);
}

std::string Parser::TextFrom(size_t from) const {
  size_t start = toks_[from].pos;
  size_t end = Peek().pos;
  while (end > start && static_cast<unsigned char>(text_[end - 1]) <= ' ') --end;
  return std::string(text_.substr(start, end - start));
}

NodePtr Parser::Expr() {
  Nest nest(*this);
  if ((Peek().type == Tok::kVariable || Peek().type == Tok::kSystemVariable) && IsOp(":=", 1)) {
    auto b = std::make_unique<Binary>();
    b->left = Primary();
    b->op = Next().text;
    b->right = Expr();
    return b;
  }
  NodePtr left = Xor();
  while (IsWord("OR") || IsOp("||")) {
    auto b = std::make_unique<Binary>();
    b->op = Peek().type == Tok::kWord ? "OR" : "||";
    Next();
    b->left = std::move(left);
    b->right = Xor();
    left = std::move(b);
  }
  return left;
}

NodePtr Parser::Xor() {
  NodePtr left = And();
  while (AcceptWord("XOR")) {
    auto b = std::make_unique<Binary>();
    b->op = "XOR";
    b->left = std::move(left);
    b->right = And();
    left = std::move(b);
  }
  return left;
}

NodePtr Parser::And() {
  NodePtr left = Not();
  while (IsWord("AND") || IsOp("&&")) {
    Next();
    auto b = std::make_unique<Binary>();
    b->op = "AND";
    b->left = std::move(left);
    b->right = Not();
    left = std::move(b);
  }
  return left;
}

NodePtr Parser::Not() {
  if (IsWord("NOT")) {
    Next();
    Nest nest(*this);
    auto u = std::make_unique<Unary>();
    u->op = "NOT";
    u->operand = Not();
    return u;
  }
  return Predicate();
}

NodePtr Parser::Predicate() {
  NodePtr left = BitOr();
  for (;;) {
    if (AcceptWord("IS")) {
      auto is = std::make_unique<Is>();
      is->negated = AcceptWord("NOT");
      const Token& t = Next();
      if (t.type != Tok::kWord || (!IsKeyword(t.text, "NULL") && !IsKeyword(t.text, "TRUE") &&
                                   !IsKeyword(t.text, "FALSE") && !IsKeyword(t.text, "UNKNOWN")))
        Fail();
      is->what = Upper(t);
      is->operand = std::move(left);
      left = std::move(is);
      continue;
    }
    bool negated = false;
    if (IsWord("NOT") &&
        (IsWord("BETWEEN", 1) || IsWord("IN", 1) || IsWord("LIKE", 1) || IsWord("REGEXP", 1) || IsWord("RLIKE", 1))) {
      Next();
      negated = true;
    }
    if (AcceptWord("BETWEEN")) {
      auto b = std::make_unique<Between>();
      b->negated = negated;
      b->operand = std::move(left);
      b->low = BitOr();
      ExpectWord("AND");
      b->high = Predicate();
      left = std::move(b);
      continue;
    }
    if (AcceptWord("IN")) {
      auto in = std::make_unique<mysql::In>();
      in->negated = negated;
      in->operand = std::move(left);
      ExpectOp("(");
      if (StartsQuery()) {
        in->query = QueryExpr();
      } else {
        ExprList(in->list);
      }
      ExpectOp(")");
      left = std::move(in);
      continue;
    }
    if (AcceptWord("LIKE")) {
      auto l = std::make_unique<Like>();
      l->negated = negated;
      l->operand = std::move(left);
      l->pattern = BitOr();
      if (AcceptWord("ESCAPE")) l->escape = Primary();
      left = std::move(l);
      continue;
    }
    if (IsWord("REGEXP") || IsWord("RLIKE")) {
      auto b = std::make_unique<Binary>();
      b->op = std::string(negated ? "NOT " : "") + Upper(Next());
      b->left = std::move(left);
      b->right = BitOr();
      left = std::move(b);
      continue;
    }
    if (negated) Fail();
    if (IsWord("SOUNDS") && IsWord("LIKE", 1)) {
      Next();
      Next();
      auto b = std::make_unique<Binary>();
      b->op = "SOUNDS LIKE";
      b->left = std::move(left);
      b->right = BitOr();
      left = std::move(b);
      continue;
    }
    const Token& t = Peek();
    if (t.type == Tok::kOp && IsComparison(t.text)) {
      auto b = std::make_unique<Binary>();
      b->op = Next().text;
      b->left = std::move(left);
      if ((IsWord("ANY") || IsWord("SOME") || IsWord("ALL")) && IsOp("(", 1)) {
        auto q = std::make_unique<Quantified>();
        q->quantifier = Upper(Next());
        ExpectOp("(");
        q->query = QueryExpr();
        ExpectOp(")");
        b->right = std::move(q);
      } else {
        b->right = BitOr();
      }
      left = std::move(b);
      continue;
    }
    return left;
  }
}

namespace {

// The level of a binary operator above the comparisons, 0 for any other
// token: | binds loosest, then &, shifts, + and -, * / % DIV MOD, and ^
// tightest.
int BinaryLevel(const Token& t) {
  if (t.type == Tok::kWord) return IsKeyword(t.text, "DIV") || IsKeyword(t.text, "MOD") ? 5 : 0;
  if (t.type != Tok::kOp) return 0;
  std::string_view op = t.text;
  if (op.size() == 2) return op == "<<" || op == ">>" ? 3 : 0;
  if (op.size() != 1) return 0;
  switch (op[0]) {
    case '|': return 1;
    case '&': return 2;
    case '+':
    case '-': return 4;
    case '*':
    case '/':
    case '%': return 5;
    case '^': return 6;
    default: return 0;
  }
}

}  // namespace

NodePtr Parser::BitOr() { return BinaryFrom(1); }

// Every operator of this level or a tighter one, left-associative.
NodePtr Parser::BinaryFrom(int level) {
  NodePtr left = UnaryExpr();
  for (;;) {
    const Token& t = Peek();
    int found = BinaryLevel(t);
    if (found == 0 || found < level) return left;
    auto b = std::make_unique<Binary>();
    b->op = t.type == Tok::kWord ? Upper(t) : std::string(t.text);
    Next();
    b->left = std::move(left);
    b->right = BinaryFrom(found + 1);
    left = std::move(b);
  }
}

NodePtr Parser::UnaryExpr() {
  Nest nest(*this);
  const Token& t = Peek();
  if (t.type == Tok::kOp && (t.text == "-" || t.text == "+" || t.text == "~" || t.text == "!")) {
    auto u = std::make_unique<Unary>();
    u->op = Next().text;
    u->operand = UnaryExpr();
    return u;
  }
  if (IsWord("BINARY") && !IsOp("(", 1)) {
    Next();
    auto u = std::make_unique<Unary>();
    u->op = "BINARY";
    u->operand = UnaryExpr();
    return u;
  }
  NodePtr e = Primary();
  for (;;) {
    if (AcceptWord("COLLATE")) {
      auto c = std::make_unique<Collate>();
      c->operand = std::move(e);
      const Token& n = Next();
      if (n.type != Tok::kWord && n.type != Tok::kQuoted && n.type != Tok::kString) Fail();
      c->collation = n.text;
      e = std::move(c);
      continue;
    }
    if (IsOp("->") || IsOp("->>")) {
      auto b = std::make_unique<Binary>();
      b->op = Next().text;
      b->left = std::move(e);
      if (Peek().type != Tok::kString) Fail();
      b->right = Primary();
      e = std::move(b);
      continue;
    }
    return e;
  }
}

void Parser::ExprList(NodeList& out) {
  do {
    out.push_back(Expr());
  } while (AcceptOp(","));
}

NodePtr Parser::Subquery() {
  ExpectOp("(");
  NodePtr q = QueryExpr();
  ExpectOp(")");
  return q;
}

NodePtr Parser::Primary() {
  Nest nest(*this);
  const Token& t = Peek();
  switch (t.type) {
    case Tok::kString: {
      auto l = std::make_unique<Literal>();
      while (Peek().type == Tok::kString) l->text += Next().text;
      return l;
    }
    case Tok::kNumber: {
      auto l = std::make_unique<Literal>();
      l->text = Next().text;
      bool fractional = l->text.find('.') != std::string::npos;
      bool exponent = l->text.find_first_of("eE") != std::string::npos;
      l->lit = exponent ? Lit::kFloat : fractional ? Lit::kDecimal : Lit::kInteger;
      return l;
    }
    case Tok::kHex:
    case Tok::kBit: {
      auto l = std::make_unique<Literal>();
      l->lit = t.type == Tok::kHex ? Lit::kHex : Lit::kBit;
      l->text = Next().text;
      return l;
    }
    case Tok::kNullEscape: {
      Next();
      auto l = std::make_unique<Literal>();
      l->lit = Lit::kNull;
      return l;
    }
    case Tok::kVariable:
    case Tok::kSystemVariable: {
      auto v = std::make_unique<Variable>();
      v->system = t.type == Tok::kSystemVariable;
      v->name = Next().text;
      return v;
    }
    case Tok::kOp:
      if (t.text == "(") {
        Next();
        if (StartsQuery()) {
          auto s = std::make_unique<mysql::Subquery>();
          s->query = QueryExpr();
          ExpectOp(")");
          return s;
        }
        NodePtr first = Expr();
        if (AcceptOp(")")) return first;
        auto row = std::make_unique<Row>();
        row->items.push_back(std::move(first));
        while (AcceptOp(",")) row->items.push_back(Expr());
        ExpectOp(")");
        return row;
      }
      Fail();
    case Tok::kWord:
    case Tok::kQuoted: return Identifier();
    default: Fail();
  }
}

NodePtr Parser::Identifier() {
  const Token& t = Peek();
  std::string_view w = t.text;
  // Every word with a meaning of its own below is reserved or name-like:
  // most words are plain names and skip the tests at once.
  const bool reserved = t.type == Tok::kWord && t.reserved;
  if (reserved || (t.type == Tok::kWord && IsNameLikeKeyword(w))) {
    bool is_null = IsKeyword(w, "NULL");
    if (is_null || IsKeyword(w, "TRUE") || IsKeyword(w, "FALSE")) {
      auto l = std::make_unique<Literal>();
      l->lit = is_null ? Lit::kNull : IsKeyword(w, "TRUE") ? Lit::kTrue : Lit::kFalse;
      Next();
      return l;
    }
    // _charset'string', N'string', DATE 'string' and the like.
    if (Peek(1).type == Tok::kString && !Peek(1).spaced && JoinedIntroducer(w)) {
      auto l = std::make_unique<Literal>();
      l->introducer = Next().text;
      while (Peek().type == Tok::kString) l->text += Next().text;
      return l;
    }
    if ((IsKeyword(w, "DATE") || IsKeyword(w, "TIME") || IsKeyword(w, "TIMESTAMP")) && Peek(1).type == Tok::kString) {
      auto l = std::make_unique<Literal>();
      l->introducer = Upper(Next());
      l->text = Next().text;
      return l;
    }
    if (IsKeyword(w, "EXISTS")) {
      Next();
      auto e = std::make_unique<Exists>();
      e->query = Subquery();
      return e;
    }
    if (IsKeyword(w, "CASE")) {
      Next();
      auto c = std::make_unique<CaseExpr>();
      if (!IsWord("WHEN")) c->operand = Expr();
      while (AcceptWord("WHEN")) {
        c->whens.push_back(Expr());
        ExpectWord("THEN");
        c->whens.push_back(Expr());
      }
      if (c->whens.empty()) Fail();
      if (AcceptWord("ELSE")) c->otherwise = Expr();
      ExpectWord("END");
      return c;
    }
    if (IsKeyword(w, "INTERVAL") && !IsOp("(", 1)) {
      Next();
      auto i = std::make_unique<Interval>();
      i->value = Expr();
      const Token& u = Next();
      i->unit = Upper(u);
      if (u.type != Tok::kWord || !OneOf(kUnits, i->unit)) Fail();
      return i;
    }
    if (IsKeyword(w, "DEFAULT")) {
      Next();
      auto d = std::make_unique<DefaultExpr>();
      if (AcceptOp("(")) {
        d->column = Identifier();
        if (!As<ColumnRef>(d->column)) Fail();
        ExpectOp(")");
      }
      return d;
    }
    if (IsKeyword(w, "ROW") && IsOp("(", 1)) {
      Next();
      Next();
      auto r = std::make_unique<Row>();
      r->keyword = true;
      ExprList(r->items);
      ExpectOp(")");
      return r;
    }
    if (OneOfKeywords(kNoParens, w) && !IsOp("(", 1)) {
      auto f = std::make_unique<Func>();
      f->name = Next().text;
      f->form = FuncForm::kNoParens;
      return f;
    }
    if (reserved && !(OneOfKeywords(kReservedFunctions, w) && IsOp("(", 1))) Fail();
  }
  std::string first(Next().text);
  if (IsOp("(") && (t.type == Tok::kWord || !Peek().spaced)) {
    NodePtr call = FuncCall("", first);
    if (auto* f = As<Func>(call)) f->quoted = t.type == Tok::kQuoted;
    return call;
  }
  if (!AcceptOp(".")) {
    auto c = std::make_unique<ColumnRef>();
    c->name = std::move(first);
    return c;
  }
  std::string second = AnyName();
  if (IsOp("(") && !Peek().spaced) return FuncCall(first, second);
  auto c = std::make_unique<ColumnRef>();
  if (AcceptOp(".")) {
    c->schema = std::move(first);
    c->table = std::move(second);
    c->name = AnyName();
  } else {
    c->table = std::move(first);
    c->name = std::move(second);
  }
  return c;
}

namespace {

std::string Unit(Parser& p) {
  const Token& u = p.Next();
  std::string unit = Upper(u);
  if (u.type != Tok::kWord || !OneOf(kUnits, unit)) Parser::Fail();
  return unit;
}

}  // namespace

NodePtr Parser::FuncCall(std::string schema, std::string name) {
  ExpectOp("(");
  std::string upper = base::AsciiUpper(name);
  if (schema.empty() && IsAggregateName(upper)) {
    auto a = std::make_unique<Aggregate>();
    a->name = std::move(name);
    if (AcceptWord("DISTINCT")) {
      a->distinct = true;
    } else {
      AcceptWord("ALL");
    }
    if (upper == "COUNT" && AcceptOp("*")) {
      a->star = true;
    } else {
      ExprList(a->args);
    }
    if (upper == "GROUP_CONCAT") {
      if (AcceptWord("ORDER")) {
        ExpectWord("BY");
        OrderBy(a->order);
      }
      if (AcceptWord("SEPARATOR")) {
        if (Peek().type != Tok::kString) Fail();
        a->separator = Primary();
      }
    }
    ExpectOp(")");
    if (IsWord("OVER")) a->over = WindowOver();
    return a;
  }
  if (schema.empty() && IsWindowName(upper)) {
    auto w = std::make_unique<WindowFunc>();
    w->name = std::move(name);
    if (!IsOp(")")) ExprList(w->args);
    ExpectOp(")");
    if (!IsWord("OVER")) Fail();
    w->over = WindowOver();
    return w;
  }
  auto f = std::make_unique<Func>();
  f->schema = std::move(schema);
  f->name = std::move(name);
  if (f->schema.empty()) {
    if (upper == "CAST" || upper == "CONVERT") {
      f->args.push_back(Expr());
      if (upper == "CAST") {
        ExpectWord("AS");
        f->form = FuncForm::kCast;
        f->extra = TypeText({")"});
      } else if (AcceptWord("USING")) {
        f->form = FuncForm::kConvertUsing;
        f->extra = AnyName();
      } else {
        ExpectOp(",");
        f->form = FuncForm::kConvertType;
        f->extra = TypeText({")"});
      }
      ExpectOp(")");
      return f;
    }
    if (upper == "CHAR") {
      ExprList(f->args);
      if (AcceptWord("USING")) {
        f->form = FuncForm::kCharUsing;
        f->extra = AnyName();
      }
      ExpectOp(")");
      return f;
    }
    if (upper == "EXTRACT") {
      f->form = FuncForm::kExtract;
      f->extra = Unit(*this);
      ExpectWord("FROM");
      f->args.push_back(Expr());
      ExpectOp(")");
      return f;
    }
    if (upper == "POSITION") {
      f->form = FuncForm::kPosition;
      f->args.push_back(BitOr());
      ExpectWord("IN");
      f->args.push_back(Expr());
      ExpectOp(")");
      return f;
    }
    if (upper == "TRIM") {
      if (IsWord("BOTH") || IsWord("LEADING") || IsWord("TRAILING")) {
        f->form = FuncForm::kTrim;
        f->extra = Upper(Next());
        if (!AcceptWord("FROM")) {
          f->args.push_back(Expr());
          ExpectWord("FROM");
        }
        f->args.push_back(Expr());
      } else {
        f->args.push_back(Expr());
        if (AcceptWord("FROM")) {
          f->form = FuncForm::kTrim;
          f->args.push_back(Expr());
        }
      }
      ExpectOp(")");
      return f;
    }
    if (upper == "SUBSTRING" || upper == "SUBSTR" || upper == "MID") {
      f->args.push_back(Expr());
      if (AcceptWord("FROM")) {
        f->form = FuncForm::kSubstringFrom;
        f->args.push_back(Expr());
        if (AcceptWord("FOR")) f->args.push_back(Expr());
      } else {
        while (AcceptOp(",")) f->args.push_back(Expr());
      }
      ExpectOp(")");
      return f;
    }
    if (upper == "TIMESTAMPADD" || upper == "TIMESTAMPDIFF") {
      auto unit = std::make_unique<Keyword>();
      unit->text = Unit(*this);
      f->args.push_back(std::move(unit));
      while (AcceptOp(",")) f->args.push_back(Expr());
      ExpectOp(")");
      return f;
    }
  }
  if (!IsOp(")")) ExprList(f->args);
  ExpectOp(")");
  return f;
}

NodePtr Parser::WindowOver() {
  ExpectWord("OVER");
  if (IsName()) {
    auto w = std::make_unique<WindowSpec>();
    w->name = Name();
    return w;
  }
  ExpectOp("(");
  NodePtr w = Window();
  ExpectOp(")");
  return w;
}

namespace {

void FrameBound(Parser& p, std::string& kind, NodePtr& value) {
  if (p.AcceptWord("UNBOUNDED")) {
    if (p.AcceptWord("PRECEDING")) {
      kind = "UNBOUNDED PRECEDING";
    } else {
      p.ExpectWord("FOLLOWING");
      kind = "UNBOUNDED FOLLOWING";
    }
    return;
  }
  if (p.AcceptWord("CURRENT")) {
    p.ExpectWord("ROW");
    kind = "CURRENT ROW";
    return;
  }
  value = p.BitOr();
  if (p.AcceptWord("PRECEDING")) {
    kind = "PRECEDING";
  } else {
    p.ExpectWord("FOLLOWING");
    kind = "FOLLOWING";
  }
}

}  // namespace

// The inside of a window's parentheses.
NodePtr Parser::Window() {
  auto w = std::make_unique<WindowSpec>();
  if (IsName() && !IsWord("ORDER") && !IsWord("PARTITION")) w->name = Name();
  if (AcceptWord("PARTITION")) {
    ExpectWord("BY");
    ExprList(w->partition);
  }
  if (AcceptWord("ORDER")) {
    ExpectWord("BY");
    OrderBy(w->order);
  }
  if (IsWord("ROWS") || IsWord("RANGE")) {
    w->units = Upper(Next());
    if (AcceptWord("BETWEEN")) {
      w->between = true;
      FrameBound(*this, w->start_kind, w->start);
      ExpectWord("AND");
      FrameBound(*this, w->end_kind, w->end);
    } else {
      FrameBound(*this, w->start_kind, w->start);
    }
  }
  return w;
}

}  // namespace kuv::sqlguard::mysql
