// Our own reader of T-SQL: a lexer that keeps every token of the text
// (white space and comments too, so that a rewrite can replace token ranges
// and leave everything else exactly as written) and a recursive descent
// reader that builds a tree whose nodes carry the rule names of the T-SQL
// grammar. T-SQL needs no ";" between statements, so the reader follows each
// statement to its last token and knows where the next one starts. It
// accepts only what it fully understands: any other text is a syntax error,
// never passed through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sqlguard/token_tree.h"

namespace kuv::sqlguard::sqlserver {

enum class TokenKind {
  kSpace,
  kComment,
  kGo,      // a GO line: the end of a batch
  kWord,    // an identifier or keyword, unquoted; #temp and $IDENTITY too
  kQuoted,  // [name] or "name"
  kString,  // 'text' or N'text'
  kBinary,  // 0x00ff
  kNumber,
  kVariable,  // @name
  kGlobal,    // @@name
  kPunct,
};

using Token = BasicToken<TokenKind>;

// Node kinds, named after the grammar's rules.
enum class Rule {
  kTsqlFile,
  kBatch,
  kSqlClauses,
  kDmlClause,
  kSelectStatementStandalone,
  kSelectStatement,
  kQueryExpression,
  kQuerySpecification,
  kSelectListElem,
  kAsterisk,
  kIntoClause,
  kWithExpression,
  kCommonTableExpression,
  kTableSources,
  kTableSourceItem,
  kJoinPart,
  kApply,
  kPivot,
  kTableHint,
  kDerivedTable,
  kFullTableName,
  kFullColumnName,
  kScalarFunctionName,
  kFuncProcNameServerDatabaseSchema,
  kFunctionCall,
  kExpression,
  kSubquery,
  kSearchCondition,
  kGroupByItem,
  kOrderByClause,
  kTopClause,
  kForClause,
  kOptionClause,
  kInsertStatement,
  kUpdateStatement,
  kDeleteStatement,
  kMergeStatement,
  kOutputClause,
  kUpdateElem,
  kTableValueConstructor,
  kExecuteStatement,
  kExecuteBody,
  kExecuteVarString,
  kExecuteBodyBatch,
  kAnotherStatement,     // DECLARE, SET, transactions, USE, PRINT...
  kCflStatement,         // BEGIN...END, IF, WHILE, TRY/CATCH, RETURN...
  kDdlClause,            // a statement of a kind read only to be counted
  kBatchLevelStatement,  // CREATE or ALTER of a procedure, function, trigger or view
  kName,                 // one name of any other kind (a type, an alias, a label)
};

std::string_view RuleName(Rule r);

struct Node : TreeNode<Rule, Node> {
  size_t id = 0;  // the node's place in its tree, counting from 0
  // kExecuteStatement: AT names a linked server; kSelectStatementStandalone:
  // an INTO writes the rows to a new table; a query term (kQuerySpecification
  // or a parenthesised kQueryExpression): EXCEPT stands before it;
  // kSelectListElem: it assigns a variable; kUpdateElem: a method of the
  // column's type is called, nothing assigned.
  bool flag = false;
};

// A read text: its tokens and the tree over them. Nodes live as long as the
// tree.
class Tree : public TokenTree<Token, Node> {
 public:
  explicit Tree(std::string text) : TokenTree(std::move(text)) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  size_t NodeCount() const { return nodes_.Size(); }

 private:
  friend class Parser;
  friend bool Lex(Tree& tree);

  Node* Make(Rule r, size_t first) {
    Node* n = TokenTree::Make(r, first);
    n->id = nodes_.Size() - 1;
    return n;
  }
};

using sqlguard::Walk;

// Lexes the text; false when a quote or comment is not closed or a
// character belongs to no token.
bool Lex(Tree& tree);
// Reads the text: true when it reads without a single syntax error.
bool Parse(Tree& tree);

// One name part unquoted: [a]]b] is a]b, "a""b" is a"b; case kept.
std::string Ident(std::string_view text);

}  // namespace kuv::sqlguard::sqlserver
