// Our own reader of SQLite statements: a lexer that keeps every token of the
// text (white space and comments too, so that a rewrite can replace token
// ranges and leave everything else exactly as written) and a recursive
// descent parser that builds a tree of the constructs the analyzer decides.
// The reader accepts only what it fully understands: any other text is a
// syntax error, never passed through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sqlguard/token_tree.h"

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

using Token = BasicToken<TokenKind>;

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

struct Node : TreeNode<Rule, Node> {
  // kResultColumn: a star; kJoinOperator: NATURAL; kJoinConstraint: USING;
  // kTableOrSubquery / kQualifiedTableName: INDEXED BY or NOT INDEXED;
  // kSelectCore: a VALUES list; kIn: a table or table function follows IN;
  // kLiteral: a string literal.
  bool flag = false;
  // kSelectCore: the compound operator written before it was EXCEPT.
  bool except = false;
  // kSqlStmt: EXPLAIN or EXPLAIN QUERY PLAN in front.
  bool explain = false;
};

// A parsed text: its tokens and the tree over them.
class Tree : public TokenTree<Token, Node> {
 public:
  using TokenTree::TokenTree;

 private:
  friend class Parser;
  friend bool Lex(Tree& tree);
};

// Reads the text: the tree when it reads without a single syntax error.
bool Parse(Tree& tree);

// The sql_stmt nodes in document order.
std::vector<const Node*> Statements(const Tree& tree);

// The name a name node spells, unquoted, case kept.
std::string Ident(std::string_view text);

}  // namespace kuv::sqlguard::sqlite
