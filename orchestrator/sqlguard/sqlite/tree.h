// Our own reader of SQLite statements: a lexer that keeps every token of the
// text (white space and comments too, so that a rewrite can replace token
// ranges and leave everything else exactly as written) and a recursive
// descent parser that builds a tree of the constructs the analyzer decides.
// The reader accepts only what it fully understands: any other text is a
// syntax error, never passed through.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::sqlguard::sqlite {

enum class TokenKind {
  kSpace,
  kComment,
  kWord,    // an identifier or keyword, unquoted
  kQuoted,  // "name", `name` or [name]
  kString,  // 'text'
  kBlob,    // x'00ff'
  kNumber,
  kParam,  // ?, ?1, :name, @name, $name
  kPunct,
};

struct Token {
  TokenKind Kind;
  size_t Begin = 0;
  size_t End = 0;
};

enum class Rule {
  kParse,
  kSqlStmt,
  kSelectStmt,
  kSelectCore,
  kValueRow,
  kResultColumn,
  kJoinClause,
  kJoinOperator,
  kJoinConstraint,
  kTableOrSubquery,
  kTableName,
  kSchemaName,
  kTableAlias,
  kColumnAlias,
  kColumnName,
  kTableFunctionName,
  kFunctionCall,
  kFunctionName,
  kExpr,
  kColumnRef,
  kLiteral,
  kIn,
  kWithClause,
  kCte,
  kCteTableName,
  kOrderClause,
  kLimitClause,
  kWindowDefn,
  kInsertStmt,
  kUpsertClause,
  kAssignment,
  kUpdateStmt,
  kDeleteStmt,
  kQualifiedTableName,
  kReturningClause,
  kStar,  // the `*` of RETURNING *
  kCreateViewStmt,
  kOtherStmt,  // a statement of a kind that never runs, read only to be counted
};

struct Node {
  Rule rule;
  size_t first = 0;  // index of the first token in the whole stream
  size_t last = 0;   // index of the last token (inclusive)
  std::vector<Node*> kids;
  // kResultColumn: a star; kJoinOperator: NATURAL; kJoinConstraint: USING;
  // kTableOrSubquery / kQualifiedTableName: INDEXED BY or NOT INDEXED;
  // kSelectCore: a VALUES list; kIn: a table or table function follows IN;
  // kLiteral: a string literal.
  bool flag = false;
  // kSelectCore: the compound operator written before it was EXCEPT.
  bool except = false;
  // kSqlStmt: EXPLAIN or EXPLAIN QUERY PLAN in front.
  bool explain = false;

  Node* Kid(Rule r) const;
  std::vector<Node*> Kids(Rule r) const;
};

// A parsed text: its tokens and the tree over them. Nodes live as long as
// the tree.
class Tree {
 public:
  explicit Tree(std::string text) : text_(std::move(text)) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::string& Text() const { return text_; }
  const std::vector<Token>& Tokens() const { return tokens_; }
  std::string_view TokenText(size_t i) const;
  // The node's tokens joined without the white space and comments between.
  std::string NodeText(const Node& n) const;
  Node* Root() const { return root_; }

 private:
  friend class Parser;
  friend bool Lex(Tree& tree);

  Node* Make(Rule r, size_t first);

  std::string text_;
  std::vector<Token> tokens_;
  std::deque<Node> nodes_;
  Node* root_ = nullptr;
};

// Reads the text: the tree when it reads without a single syntax error.
bool Parse(Tree& tree);

// Visits the node, then each kid in order, parents before children.
template <typename F>
void Walk(const Node* n, F&& visit) {
  if (n == nullptr) return;
  visit(n);
  for (const Node* k : n->kids) Walk(k, visit);
}

// The sql_stmt nodes in document order.
std::vector<const Node*> Statements(const Tree& tree);

// The name a name node spells, unquoted, case kept.
std::string Ident(std::string_view text);

}  // namespace kuv::sqlguard::sqlite
