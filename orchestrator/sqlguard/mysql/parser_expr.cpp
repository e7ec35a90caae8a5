// Expressions, by MySQL's operator precedence from OR down to primaries.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "sqlguard/mysql/lexer_read.h"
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
inline bool IsNameLikeKeyword(const Token& t) {
  if (t.keyword != kNotKeyword) {
    return IsKw(t, "ROW") || IsKw(t, "DATE") || IsKw(t, "TIME") || IsKw(t, "TIMESTAMP");
  }
  // Tested by its first letter first: most names start with neither.
  char c = t.text[0];
  return c == '_' || ((c == 'N' || c == 'n') && t.text.size() == 1);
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

// The operator words that carry an operand on, as Carries below tells.
constexpr auto kCarryingWords = [] {
  std::array<unsigned char, 256> out{};
  for (Kw w : {Kw("DIV"), Kw("MOD"), Kw("COLLATE")}) out[w.id] = 3;
  for (Kw w : {Kw("OR"), Kw("IS"), Kw("IN"), Kw("XOR"), Kw("AND"), Kw("NOT"), Kw("LIKE"), Kw("RLIKE"), Kw("REGEXP"),
               Kw("SOUNDS"), Kw("BETWEEN")}) {
    out[w.id] = 2;
  }
  return out;
}();
static_assert(kCarryingWords[kNotKeyword] == 0);

// The words that may carry an operand on into a predicate (NOT before
// one of them).
constexpr auto kPredicateWords = [] {
  std::array<bool, 256> out{};
  for (Kw w : {Kw("IS"), Kw("NOT"), Kw("BETWEEN"), Kw("IN"), Kw("LIKE"), Kw("REGEXP"), Kw("RLIKE"), Kw("SOUNDS")}) {
    out[w.id] = true;
  }
  return out;
}();

// Whether an operator token is a comparison (see IsComparison).
bool IsComparisonOp(const Token& t) {
  if (t.op != 0) return t.op == '=' || t.op == '<' || t.op == '>';
  return IsComparison(t.text);
}

// How the token after an operand carries it on into a larger expression:
// kCarriesTight at the level of | or tighter (operators from | down,
// COLLATE, JSON paths, a call's parenthesis, a qualified name's dot),
// kCarriesAny into any expression; 0 when it does not. Tokens it is unsure
// of carry on.
constexpr unsigned kCarriesTight = 1;
constexpr unsigned kCarriesAny = 2;
[[gnu::always_inline]] inline unsigned Carries(const Token& t) {
  switch (t.type) {
    case Tok::kEnd:
    case Tok::kQuoted: return 0;
    case Tok::kWord: return kCarryingWords[t.keyword];
    case Tok::kOp: {
      if (t.op == ',' || t.op == ')' || t.op == ';') return 0;
      if (t.op != 0) return t.op == '=' || t.op == '<' || t.op == '>' ? kCarriesAny : kCarriesAny | kCarriesTight;
      std::string_view op = t.text;
      return IsComparison(op) || op == "||" || op == "&&" ? kCarriesAny : kCarriesAny | kCarriesTight;
    }
    default: return kCarriesAny | kCarriesTight;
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

bool IsUnit(const Token& t) { return t.type == Tok::kWord && OneOfKeywords(kUnits, t.text); }

}  // namespace

// A unit of time, as its word in kUnits.
std::string_view Parser::Unit() {
  const Token& u = Next();
  if (u.type == Tok::kWord) {
    for (std::string_view unit : kUnits) {
      if (IsKeyword(u.text, unit)) return unit;
    }
  }
  Parser::Fail();
}

bool IsAggregateName(std::string_view upper) { return OneOf(kAggregates, upper); }
bool IsWindowName(std::string_view upper) { return OneOf(kWindows, upper); }

namespace {

// Reads a text's tokens without keeping them: where the first one ends, and
// how many there are.
struct Count {
  size_t first_end = 0;
  size_t tokens = 0;
  bool Take(const Token& t, size_t end) {
    if (t.type == Tok::kEnd) return true;
    if (tokens++ == 0) first_end = end;
    return true;
  }
  std::string_view Keep(std::string value) {
    kept = std::move(value);
    return kept;
  }
  std::string kept;
};

}  // namespace

std::string_view Parser::TextFrom(size_t from) const {
  if (toks_ + from >= cur_) return {};
  const size_t start = toks_[from].pos;
  const auto tokens = static_cast<size_t>(cur_ - toks_) - from;
  // The text ends with its last token: what lies after it (blanks, a
  // comment, where an executable comment opens or closes) is no part of
  // the statement, and written out before a semicolon could hide what
  // follows.
  const size_t last = cur_[-1].pos;
  Count last_token;
  // A stretch inside an executable comment may not close it: the reading
  // says false then, having taken every token.
  reading::Read<false>(text_.substr(last, Peek().pos - last), last_token);
  std::string_view out = text_.substr(start, last + last_token.first_end - start);
  // Whether a text reads as the tokens, no executable comment left open.
  auto same = [tokens](std::string_view text) {
    Count all;
    return reading::Read<false>(text, all) && all.tokens == tokens;
  };
  if (same(out)) return out;
  // Cut there, dashes at the end open a comment: they are written apart.
  size_t dashes = out.size();
  while (dashes > 0 && out[dashes - 1] == '-') --dashes;
  std::string apart(out.substr(0, dashes));
  for (size_t i = dashes; i < out.size(); ++i) apart += i == dashes ? "-" : " -";
  if (same(apart)) return arena_.Copy(apart);
  // An executable comment the last token is in is closed after it.
  apart += " */";
  if (same(apart)) return arena_.Copy(apart);
  // Anything else as written up to the next token, blanks aside.
  size_t end = Peek().pos;
  while (end > start && static_cast<unsigned char>(text_[end - 1]) <= ' ') --end;
  return text_.substr(start, end - start);
}

[[gnu::always_inline]] inline size_t Parser::OperandLength() const {
  const Token& t = *cur_;
  if (!operand_shortcut_) return 0;
  if (t.type == Tok::kNumber) return 1;
  if (t.type == Tok::kQuoted || (t.type == Tok::kWord && !t.reserved && !IsNameLikeKeyword(t))) {
    // Only the last token is kEnd, and no token before one that is not
    // kEnd is looked at.
    if (cur_[1].op != '.' || !IsNamePart(cur_[2])) return 1;
    if (cur_[3].op != '.' || !IsNamePart(cur_[4])) return 3;
    return 5;
  }
  return 0;
}

[[gnu::always_inline]] inline Node* Parser::ReadOperand(size_t length, int depth) {
  const Token* t = cur_;
  cur_ += length;
  if (t->type == Tok::kNumber) {
    // As deep as Primary would read it.
    if (depth >= kMaxDepth) Fail();
    return Number(*t);
  }
  // What NameOrCall reads of a name that no parenthesis follows.
  auto c = New<ColumnRef>();
  switch (length) {
    case 1: c->name = TextOf(t[0]); break;
    case 3:
      c->table = TextOf(t[0]);
      c->name = TextOf(t[2]);
      break;
    default:
      c->schema = TextOf(t[0]);
      c->table = TextOf(t[2]);
      c->name = TextOf(t[4]);
  }
  return c;
}

Node* Parser::Expr() {
  Nest nest(*this);
  // An operand that only a predicate or a logical operator carries on is
  // what the levels down to | would read: read once, it starts the levels
  // above them.
  Node* first = nullptr;
  if (size_t length = OperandLength()) {
    // The operand's tokens end before the last one.
    unsigned carries = Carries(cur_[length]);
    if (!(carries & kCarriesTight)) {
      first = ReadOperand(length, depth_);
      if (carries == 0) return first;
    }
  }
  if (!first && (Peek().type == Tok::kVariable || Peek().type == Tok::kSystemVariable) && IsOp(":=", 1)) {
    auto b = New<Binary>();
    b->left = Primary();
    b->op = TextOf(Next());
    b->right = Expr();
    return b;
  }
  return Logical(1, first);
}

namespace {

// The level of a logical operator: OR and || bind loosest, then XOR, then
// AND and &&; 0 for any other token.
constexpr int kAndLevel = 3;
constexpr auto kLogicalWords = [] {
  std::array<unsigned char, 256> out{};
  out[Kw("OR").id] = 1;
  out[Kw("XOR").id] = 2;
  out[Kw("AND").id] = kAndLevel;
  return out;
}();
static_assert(kLogicalWords[kNotKeyword] == 0);

int LogicalLevel(const Token& t) {
  if (t.type == Tok::kWord) return kLogicalWords[t.keyword];
  if (t.type != Tok::kOp || t.op != 0) return 0;
  return t.text == "||" ? 1 : t.text == "&&" ? kAndLevel : 0;
}

}  // namespace

// Every logical operator of this level or a tighter one, left-associative,
// each between the NOT levels they join.
Node* Parser::Logical(int level, Node* first) {
  Node* left = first ? Predicate(first) : Not();
  for (;;) {
    const Token& t = Peek();
    int found = LogicalLevel(t);
    if (found < level || found == 0) return left;
    auto b = New<Binary>();
    b->op = found == kAndLevel ? "AND" : found == 2 ? "XOR" : t.type == Tok::kWord ? "OR" : "||";
    Next();
    b->left = left;
    b->right = found == kAndLevel ? Not() : Logical(found + 1, nullptr);
    left = b;
  }
}

Node* Parser::Not() {
  if (IsWord("NOT")) {
    Next();
    Nest nest(*this);
    auto u = New<Unary>();
    u->op = "NOT";
    u->operand = Not();
    return u;
  }
  return Predicate();
}

[[gnu::always_inline]] inline Node* Parser::BitOrHere() {
  // A number or a name that nothing from | down carries on is read at once.
  size_t length = OperandLength();
  if (length != 0 && !(Carries(cur_[length]) & kCarriesTight)) return ReadOperand(length, depth_);
  return BinaryFrom(1);
}

Node* Parser::BitOr() { return BitOrHere(); }

[[gnu::always_inline]] inline Node* Parser::Comparison(Node* left) {
  auto b = New<Binary>();
  b->op = Advance().text;
  b->left = left;
  if ((IsWord("ANY") || IsWord("SOME") || IsWord("ALL")) && IsOp("(", 1)) {
    auto q = New<Quantified>();
    q->quantifier = IsWord("ANY") ? "ANY" : IsWord("SOME") ? "SOME" : "ALL";
    Next();
    ExpectOp("(");
    q->query = QueryExpr();
    ExpectOp(")");
    b->right = q;
  } else {
    b->right = BitOrHere();
  }
  return b;
}

Node* Parser::Predicate(Node* first) {
  Node* left = first ? first : BitOr();
  for (;;) {
    // Past an operand most tokens are no keyword: only a comparison may
    // carry it on then.
    if (Peek().keyword == kNotKeyword) {
      if (Peek().type == Tok::kOp && IsComparisonOp(Peek())) {
        left = Comparison(left);
        continue;
      }
      return left;
    }
    // Nor does any keyword but these.
    if (!kPredicateWords[Peek().keyword]) return left;
    if (AcceptWord("IS")) {
      auto is = New<Is>();
      is->negated = AcceptWord("NOT");
      const Token& t = Next();
      if (t.type != Tok::kWord || (!IsKw(t, "NULL") && !IsKw(t, "TRUE") && !IsKw(t, "FALSE") && !IsKw(t, "UNKNOWN")))
        Fail();
      is->what = IsKw(t, "NULL") ? "NULL" : IsKw(t, "TRUE") ? "TRUE" : IsKw(t, "FALSE") ? "FALSE" : "UNKNOWN";
      is->operand = left;
      left = is;
      continue;
    }
    bool negated = false;
    if (IsWord("NOT") &&
        (IsWord("BETWEEN", 1) || IsWord("IN", 1) || IsWord("LIKE", 1) || IsWord("REGEXP", 1) || IsWord("RLIKE", 1))) {
      Next();
      negated = true;
    }
    if (AcceptWord("BETWEEN")) {
      auto b = New<Between>();
      b->negated = negated;
      b->operand = left;
      b->low = BitOr();
      ExpectWord("AND");
      b->high = Predicate();
      left = b;
      continue;
    }
    if (AcceptWord("IN")) {
      auto in = New<mysql::In>();
      in->negated = negated;
      in->operand = left;
      ExpectOp("(");
      if (StartsQuery() && !ExpressionOfQuery()) {
        in->query = QueryExpr();
      } else {
        ExprList(in->list);
      }
      ExpectOp(")");
      left = in;
      continue;
    }
    if (AcceptWord("LIKE")) {
      auto l = New<Like>();
      l->negated = negated;
      l->operand = left;
      l->pattern = BitOrHere();
      if (AcceptWord("ESCAPE")) l->escape = Primary();
      left = l;
      continue;
    }
    if (IsWord("REGEXP") || IsWord("RLIKE")) {
      auto b = New<Binary>();
      bool regexp = IsWord("REGEXP");
      Next();
      b->op = negated ? (regexp ? "NOT REGEXP" : "NOT RLIKE") : (regexp ? "REGEXP" : "RLIKE");
      b->left = left;
      b->right = BitOr();
      left = b;
      continue;
    }
    if (negated) Fail();
    if (IsWord("SOUNDS") && IsWord("LIKE", 1)) {
      Next();
      Next();
      auto b = New<Binary>();
      b->op = "SOUNDS LIKE";
      b->left = left;
      b->right = BitOr();
      left = b;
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
  if (t.type == Tok::kWord) return IsKw(t, "DIV") || IsKw(t, "MOD") ? 5 : 0;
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

// Every operator of this level or a tighter one, left-associative.
Node* Parser::BinaryFrom(int level) {
  Node* left = UnaryExpr();
  for (;;) {
    const Token& t = Peek();
    int found = BinaryLevel(t);
    if (found == 0 || found < level) return left;
    auto b = New<Binary>();
    b->op = t.type == Tok::kWord ? (IsKw(t, "DIV") ? "DIV" : "MOD") : TextOf(t);
    Next();
    b->left = left;
    b->right = BinaryFrom(found + 1);
    left = b;
  }
}

Node* Parser::UnaryExpr() {
  Nest nest(*this);
  const Token& t = Peek();
  if (t.type == Tok::kOp && (t.text == "-" || t.text == "+" || t.text == "~" || t.text == "!")) {
    auto u = New<Unary>();
    u->op = TextOf(Next());
    u->operand = UnaryExpr();
    return u;
  }
  if (IsWord("BINARY") && !IsOp("(", 1)) {
    Next();
    auto u = New<Unary>();
    u->op = "BINARY";
    u->operand = UnaryExpr();
    return u;
  }
  Node* e = Primary();
  for (;;) {
    if (AcceptWord("COLLATE")) {
      auto c = New<Collate>();
      c->operand = e;
      const Token& n = Next();
      if (n.type != Tok::kWord && n.type != Tok::kQuoted && n.type != Tok::kString) Fail();
      c->collation = TextOf(n);
      e = c;
      continue;
    }
    if (IsOp("->") || IsOp("->>")) {
      auto b = New<Binary>();
      b->op = TextOf(Next());
      b->left = e;
      if (Peek().type != Tok::kString) Fail();
      b->right = Primary();
      e = b;
      continue;
    }
    return e;
  }
}

void Parser::ExprList(NodeList& out) {
  do {
    Add(out, Expr());
  } while (AcceptOp(","));
}

std::string_view Parser::Strings() {
  std::string_view out = TextOf(Next());
  while (Peek().type == Tok::kString) out = arena_.Join(out, Next().text);
  return out;
}

Node* Parser::Subquery() {
  ExpectOp("(");
  Node* q = QueryExpr();
  ExpectOp(")");
  return q;
}

Node* Parser::Number(const Token& t) {
  auto l = New<Literal>();
  l->text = t.text;
  bool fractional = false;
  bool exponent = false;
  for (char c : l->text) {
    // Most numbers are digits alone.
    if (static_cast<unsigned char>(c - '0') <= 9) continue;
    fractional |= c == '.';
    exponent |= c == 'e' || c == 'E';
  }
  l->lit = exponent ? Lit::kFloat : fractional ? Lit::kDecimal : Lit::kInteger;
  return l;
}

Node* Parser::Primary() {
  Nest nest(*this);
  const Token& t = Peek();
  switch (t.type) {
    case Tok::kString: {
      auto l = New<Literal>();
      l->text = Strings();
      return l;
    }
    case Tok::kNumber: return Number(Next());
    case Tok::kHex:
    case Tok::kBit: {
      auto l = New<Literal>();
      l->lit = t.type == Tok::kHex ? Lit::kHex : Lit::kBit;
      l->text = TextOf(Next());
      return l;
    }
    case Tok::kNullEscape: {
      Next();
      auto l = New<Literal>();
      l->lit = Lit::kNull;
      return l;
    }
    case Tok::kParam: {
      auto l = New<Literal>();
      l->lit = Lit::kParam;
      l->text = Next().text;
      return l;
    }
    case Tok::kVariable:
    case Tok::kSystemVariable: {
      auto v = New<Variable>();
      v->system = t.type == Tok::kSystemVariable;
      v->name = TextOf(Next());
      return v;
    }
    case Tok::kOp:
      if (t.text == "(") {
        Next();
        if (StartsQuery() && !ExpressionOfQuery()) {
          auto s = New<mysql::Subquery>();
          s->query = QueryExpr();
          ExpectOp(")");
          return s;
        }
        Node* first = Expr();
        if (AcceptOp(")")) return first;
        auto row = New<Row>();
        Add(row->items, first);
        while (AcceptOp(",")) Add(row->items, Expr());
        ExpectOp(")");
        return row;
      }
      Fail();
    case Tok::kWord:
    case Tok::kQuoted: return Identifier();
    default: Fail();
  }
}

size_t Parser::AfterGroup(size_t ahead) const {
  for (int open = 0;; ++ahead) {
    const Token& t = Peek(ahead);
    if (t.type == Tok::kEnd) return ahead;
    if (t.op == '(') ++open;
    if (t.op == ')' && --open == 0) return ahead + 1;
  }
}

bool Parser::ExpressionOfQuery() const {
  if (!IsOp("(")) return false;
  size_t after = AfterGroup(0);
  // What may follow a parenthesized query inside a query.
  return !(IsOp(")", after) || IsWord("UNION", after) || IsWord("EXCEPT", after) || IsWord("INTERSECT", after) ||
           IsWord("ORDER", after) || IsWord("LIMIT", after));
}

Node* Parser::Identifier() {
  const Token& t = Peek();
  std::string_view w = t.text;
  // Every word with a meaning of its own below is reserved or name-like:
  // most words are plain names and skip the tests at once.
  const bool reserved = t.type == Tok::kWord && t.reserved;
  if (reserved || (t.type == Tok::kWord && IsNameLikeKeyword(t))) {
    bool is_null = IsKw(t, "NULL");
    if (is_null || IsKw(t, "TRUE") || IsKw(t, "FALSE")) {
      auto l = New<Literal>();
      l->lit = is_null ? Lit::kNull : IsKw(t, "TRUE") ? Lit::kTrue : Lit::kFalse;
      Next();
      return l;
    }
    // _charset'string', N'string', DATE 'string' and the like.
    if (Peek(1).type == Tok::kString && !Peek(1).spaced && JoinedIntroducer(w)) {
      auto l = New<Literal>();
      l->introducer = TextOf(Next());
      l->text = Strings();
      return l;
    }
    if ((IsKw(t, "DATE") || IsKw(t, "TIME") || IsKw(t, "TIMESTAMP")) && Peek(1).type == Tok::kString) {
      auto l = New<Literal>();
      l->introducer = IsKw(t, "DATE") ? "DATE" : IsKw(t, "TIME") ? "TIME" : "TIMESTAMP";
      Next();
      l->text = TextOf(Next());
      return l;
    }
    if (IsKw(t, "EXISTS")) {
      Next();
      auto e = New<Exists>();
      e->query = Subquery();
      return e;
    }
    if (IsKw(t, "CASE")) {
      Next();
      auto c = New<CaseExpr>();
      if (!IsWord("WHEN")) c->operand = Expr();
      while (AcceptWord("WHEN")) {
        Add(c->whens, Expr());
        ExpectWord("THEN");
        Add(c->whens, Expr());
      }
      if (c->whens.empty()) Fail();
      if (AcceptWord("ELSE")) c->otherwise = Expr();
      ExpectWord("END");
      return c;
    }
    // INTERVAL(n, ...) is a function; INTERVAL (n) DAY an interval.
    if (IsKw(t, "INTERVAL") && (!IsOp("(", 1) || IsUnit(Peek(AfterGroup(1))))) {
      Next();
      auto i = New<Interval>();
      i->value = Expr();
      i->unit = Unit();
      return i;
    }
    if (IsKw(t, "DEFAULT")) {
      Next();
      auto d = New<DefaultExpr>();
      if (AcceptOp("(")) {
        d->column = Identifier();
        if (!As<ColumnRef>(d->column)) Fail();
        ExpectOp(")");
      }
      return d;
    }
    if (IsKw(t, "ROW") && IsOp("(", 1)) {
      Next();
      Next();
      auto r = New<Row>();
      r->keyword = true;
      ExprList(r->items);
      ExpectOp(")");
      return r;
    }
    if (OneOfKeywords(kNoParens, w) && !IsOp("(", 1)) {
      auto f = New<Func>();
      f->name = TextOf(Next());
      f->form = FuncForm::kNoParens;
      return f;
    }
    if (reserved && !(OneOfKeywords(kReservedFunctions, w) && IsOp("(", 1))) Fail();
  }
  return NameOrCall();
}

Node* Parser::NameOrCall() {
  const Token& t = Peek();
  std::string_view first = TextOf(Next());
  if (IsOp("(") && (t.type == Tok::kWord || !Peek().spaced)) {
    Node* call = FuncCall("", first);
    if (auto* f = As<Func>(call)) f->quoted = t.type == Tok::kQuoted;
    return call;
  }
  if (!AcceptOp(".")) {
    auto c = New<ColumnRef>();
    c->name = first;
    return c;
  }
  std::string_view second = AnyName();
  if (IsOp("(") && !Peek().spaced) return FuncCall(first, second);
  auto c = New<ColumnRef>();
  if (AcceptOp(".")) {
    c->schema = first;
    c->table = second;
    c->name = AnyName();
  } else {
    c->table = first;
    c->name = second;
  }
  return c;
}

Node* Parser::FuncCall(std::string_view schema, std::string_view name) {
  ExpectOp("(");
  std::string upper = base::AsciiUpper(name);
  if (schema.empty() && IsAggregateName(upper)) {
    auto a = New<Aggregate>();
    a->name = name;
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
    auto w = New<WindowFunc>();
    w->name = name;
    if (!IsOp(")")) ExprList(w->args);
    ExpectOp(")");
    if (!IsWord("OVER")) Fail();
    w->over = WindowOver();
    return w;
  }
  auto f = New<Func>();
  f->schema = schema;
  f->name = name;
  if (f->schema.empty()) {
    if (upper == "CAST" || upper == "CONVERT") {
      Add(f->args, Expr());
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
      f->extra = Unit();
      ExpectWord("FROM");
      Add(f->args, Expr());
      ExpectOp(")");
      return f;
    }
    if (upper == "POSITION") {
      f->form = FuncForm::kPosition;
      Add(f->args, BitOr());
      ExpectWord("IN");
      Add(f->args, Expr());
      ExpectOp(")");
      return f;
    }
    if (upper == "TRIM") {
      if (IsWord("BOTH") || IsWord("LEADING") || IsWord("TRAILING")) {
        f->form = FuncForm::kTrim;
        f->extra = IsWord("BOTH") ? "BOTH" : IsWord("LEADING") ? "LEADING" : "TRAILING";
        Next();
        if (!AcceptWord("FROM")) {
          Add(f->args, Expr());
          ExpectWord("FROM");
        }
        Add(f->args, Expr());
      } else {
        Add(f->args, Expr());
        if (AcceptWord("FROM")) {
          f->form = FuncForm::kTrim;
          Add(f->args, Expr());
        }
      }
      ExpectOp(")");
      return f;
    }
    if (upper == "SUBSTRING" || upper == "SUBSTR" || upper == "MID") {
      Add(f->args, Expr());
      if (AcceptWord("FROM")) {
        f->form = FuncForm::kSubstringFrom;
        Add(f->args, Expr());
        if (AcceptWord("FOR")) Add(f->args, Expr());
      } else {
        while (AcceptOp(",")) Add(f->args, Expr());
      }
      ExpectOp(")");
      return f;
    }
    if (upper == "TIMESTAMPADD" || upper == "TIMESTAMPDIFF") {
      auto unit = New<Keyword>();
      unit->text = Unit();
      Add(f->args, unit);
      while (AcceptOp(",")) Add(f->args, Expr());
      ExpectOp(")");
      return f;
    }
  }
  if (!IsOp(")")) ExprList(f->args);
  ExpectOp(")");
  return f;
}

Node* Parser::WindowOver() {
  ExpectWord("OVER");
  if (IsName()) {
    auto w = New<WindowSpec>();
    w->name = Name();
    return w;
  }
  ExpectOp("(");
  Node* w = Window();
  ExpectOp(")");
  return w;
}

void Parser::FrameBound(std::string_view& kind, NodePtr& value) {
  if (AcceptWord("UNBOUNDED")) {
    if (AcceptWord("PRECEDING")) {
      kind = "UNBOUNDED PRECEDING";
    } else {
      ExpectWord("FOLLOWING");
      kind = "UNBOUNDED FOLLOWING";
    }
    return;
  }
  if (AcceptWord("CURRENT")) {
    ExpectWord("ROW");
    kind = "CURRENT ROW";
    return;
  }
  value = BitOr();
  if (AcceptWord("PRECEDING")) {
    kind = "PRECEDING";
  } else {
    ExpectWord("FOLLOWING");
    kind = "FOLLOWING";
  }
}

// The inside of a window's parentheses.
Node* Parser::Window() {
  auto w = New<WindowSpec>();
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
    w->units = IsWord("ROWS") ? "ROWS" : "RANGE";
    Next();
    if (AcceptWord("BETWEEN")) {
      w->between = true;
      FrameBound(w->start_kind, w->start);
      ExpectWord("AND");
      FrameBound(w->end_kind, w->end);
    } else {
      FrameBound(w->start_kind, w->start);
    }
  }
  return w;
}

}  // namespace kuv::sqlguard::mysql
