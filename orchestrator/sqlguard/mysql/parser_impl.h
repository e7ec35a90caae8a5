// The parser's own state, shared by its files (expressions, queries,
// statements, routine bodies).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "sqlguard/mysql/ast.h"
#include "sqlguard/mysql/lexer.h"

namespace kuv::sqlguard::mysql {

struct ParseError {};

// Whether a token is the word `word`, in any case.
inline bool IsKw(const Token& t, Kw word) { return t.keyword == word.id; }

// A word or backquoted name: what may follow a dot in a qualified name.
inline bool IsNamePart(const Token& t) { return t.type == Tok::kWord || t.type == Tok::kQuoted; }

// A keyword as written, in upper case.
inline std::string Upper(const Token& t) { return base::AsciiUpper(t.text); }

class Parser {
 public:
  // The tokens, and the values they view into, must outlive the parser;
  // the nodes, and every name and value they hold, go into `arena`, which
  // holds `text` too.
  Parser(std::string_view text, const Tokens& tokens, Arena& arena)
      : text_(text), toks_(tokens.list.data()), last_(toks_ + tokens.list.size() - 1), cur_(toks_), arena_(arena) {}

  // The whole text: its statements, in order.
  NodeList Script();

  static constexpr int kMaxDepth = 200;
  int depth_ = 0;
  // Off, every operand is read down through the levels of operators, so
  // that the shortcut can be checked against the general reading.
  bool operand_shortcut_ = true;

 private:
  friend struct Nest;

  template <typename T>
  T* New() {
    return arena_.New<T>();
  }
  template <typename T, typename V>
  void Add(List<T>& list, V&& v) {
    list.push_back(arena_, T(std::forward<V>(v)));
  }
  // NOLINTNEXTLINE(readability-identifier-naming): named after what it reads: its type takes the PascalCase name
  Arena& arena() { return arena_; }
  // A token's text where the tree may keep it: the text read, or a copy of
  // a value the lexer decoded elsewhere.
  std::string_view Keep(std::string_view v) const {
    if (v.data() >= text_.data() && v.data() + v.size() <= text_.data() + text_.size()) return v;
    return arena_.Copy(v);
  }
  // Only strings and backquoted names may have been decoded elsewhere.
  std::string_view TextOf(const Token& t) const {
    return t.type == Tok::kString || t.type == Tok::kQuoted ? Keep(t.text) : t.text;
  }

  // statements (parser_stmt.cpp)
  Node* Statement();
  Node* InsertStmt(bool replace);
  Node* UpdateStmt(Node* with);
  Node* DeleteStmt(Node* with);
  Node* CallStmt();
  Node* ShowStmt();
  Node* ExplainStmt();
  Node* CreateStmt();
  Node* DropStmt();
  Node* OtherStmt();
  Node* AssignmentItem();
  Node* TableNameRef(bool allow_star = false);

  // routine bodies (parser_routine.cpp)
  Node* RoutineStatement();
  NodeList RoutineStatements(std::initializer_list<std::string_view> stop);
  std::string_view TypeText(std::initializer_list<std::string_view> stop);

  // queries (parser_query.cpp)
  bool StartsQuery() const;
  Node* QueryExpr();
  Node* QueryExprAfterWith(Node* with);
  Node* QueryTerm();
  Node* SelectCore();
  Node* WithClause();
  Node* FieldItem();
  Node* TableRefs();
  Node* JoinedTable();
  Node* TableFactor();
  void OrderBy(NodeList& out);
  void LimitClause(Limit& out);
  mysql::NameList NameList();
  std::string_view Alias(bool& has);
  // Whether the current token may start an alias: when not, Alias reads
  // nothing and finds none.
  bool MayAlias() const {
    Tok t = Peek().type;
    return t == Tok::kWord || t == Tok::kQuoted || t == Tok::kString;
  }

  // expressions (parser_expr.cpp)
  Node* Expr();
  // A number, or a column's name (a, t.a, s.t.a), that the next token does
  // not carry on is read at once, as the levels of operators would leave
  // it, rather than down through each of them. OperandLength tells the
  // tokens of such an operand at the current token, before what comes after
  // it is looked at: 1 for a number, 1, 3 or 5 for a name; 0 for any other
  // token.
  size_t OperandLength() const;
  // Reads the operand of that length, as Primary or NameOrCall would at
  // `depth`.
  Node* ReadOperand(size_t length, int depth);
  // The logical operators from `level` (1: OR, 2: XOR, 3: AND) up, and
  // the levels below them; `first`, when given, is the operand the
  // predicate they start with starts with, already read.
  Node* Logical(int level, Node* first);
  Node* Not();
  Node* Predicate(Node* first = nullptr);
  // A comparison of `left` with what follows the operator.
  Node* Comparison(Node* left);
  Node* BitOr();
  // BitOr, read inline where it is most often called.
  Node* BitOrHere();
  Node* BinaryFrom(int level);
  Node* UnaryExpr();
  Node* Primary();
  // Past an opening parenthesis, whether what starts like a query is an
  // expression whose first operand is a parenthesized query, as in
  // ((SELECT a FROM t) + 1): a parenthesis opens it, and what follows its
  // group could not go on a query.
  bool ExpressionOfQuery() const;
  // The number of tokens ahead just past the parenthesized group that opens
  // `ahead` tokens ahead (at the last token when it is not closed).
  size_t AfterGroup(size_t ahead) const;
  // The number literal of a number token.
  Node* Number(const Token& t);
  Node* Identifier();
  // A column's name, or a call of a function by its name: the current token
  // is a name that means nothing else here.
  Node* NameOrCall();
  Node* FuncCall(std::string_view schema, std::string_view name);
  Node* WindowOver();
  Node* Window();
  Node* Subquery();
  void ExprList(NodeList& out);
  // One string, or the value of strings written one after another.
  std::string_view Strings();

  // tokens
  const Token& Peek(size_t ahead = 0) const {
    if (ahead == 0) return *cur_;
    return ahead < static_cast<size_t>(last_ - cur_) ? cur_[ahead] : *last_;
  }
  const Token& Next() {
    const Token& t = Peek();
    if (cur_ != last_) ++cur_;
    return t;
  }
  // Next, where the current token is known to be no kEnd, so not the last.
  const Token& Advance() { return *cur_++; }
  // Keywords are told by the number the lexer gave each word.
  bool IsWord(Kw word, size_t ahead = 0) const { return Peek(ahead).keyword == word.id; }
  // A word given as text, when a list of words is tried in turn.
  bool IsWordText(std::string_view upper, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.type == Tok::kWord && IsKeyword(t.text, upper);
  }
  bool IsOp(std::string_view op, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    if (op.size() == 1) return t.op == op[0];
    return t.type == Tok::kOp && t.text == op;
  }
  bool AcceptWord(Kw word) {
    if (!IsWord(word)) return false;
    Advance();
    return true;
  }
  bool AcceptWordText(std::string_view upper) {
    if (!IsWordText(upper)) return false;
    Next();
    return true;
  }
  bool AcceptOp(std::string_view op) {
    if (!IsOp(op)) return false;
    Advance();
    return true;
  }
  void ExpectWord(Kw word) {
    if (!AcceptWord(word)) Fail();
  }
  void ExpectOp(std::string_view op) {
    if (!AcceptOp(op)) Fail();
  }
  [[noreturn]] static void Fail() { throw ParseError{}; }
  bool AtEnd() const { return Peek().type == Tok::kEnd || IsOp(";"); }
  // A name: a backquoted name, or a word that is not reserved.
  bool IsName(size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.type == Tok::kQuoted || (t.type == Tok::kWord && !t.reserved);
  }
  std::string_view Name() {
    if (!IsName()) Fail();
    return TextOf(Advance());
  }
  // Any word or backquoted name (after a dot every keyword is a name).
  std::string_view AnyName() {
    const Token& t = Peek();
    if (t.type != Tok::kQuoted && t.type != Tok::kWord) Fail();
    return TextOf(Advance());
  }
  // The text of the tokens from `from` to the current one, as written.
  std::string_view TextFrom(size_t from_token) const;
  size_t Pos() const { return static_cast<size_t>(cur_ - toks_); }
  void Rewind(size_t pos) { cur_ = toks_ + pos; }

  // How deep the reading may nest, so that a hostile text cannot exhaust
  // the stack.
  // A unit of time, as its word in kUnits.
  std::string_view Unit();
  void FrameBound(std::string_view& kind, NodePtr& value);
  bool IsSetWord() const;
  // Skips the targets of an INTO clause; the statement is refused anyway.
  void SkipInto();
  bool StopsAt(std::initializer_list<std::string_view> stop) const;
  void EndLabel(std::string_view label);
  Node* Declare();
  // The text of a statement made of a verb and plain tokens up to ";".
  std::string_view RawUpToEnd();
  void SkipToEnd();
  void StatementOptions(mysql::NameList& out, std::initializer_list<std::string_view> words);
  // The assigned values of SET var = value, ... (nothing for the other forms).
  void SetValues(NodeList& out);

  std::string_view text_;
  // The tokens from the first to the last, the one kEnd; the current one.
  const Token* toks_;
  const Token* last_;
  const Token* cur_;
  Arena& arena_;
};

bool IsAggregateName(std::string_view upper);
bool IsWindowName(std::string_view upper);

// Bounds nesting so that a hostile text cannot exhaust the stack.
struct Nest {
  explicit Nest(Parser& p) : p_(p) {
    if (++p_.depth_ > Parser::kMaxDepth) Parser::Fail();
  }
  ~Nest() { --p_.depth_; }
  Parser& p_;
};

}  // namespace kuv::sqlguard::mysql
