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
#include <deque>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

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

struct Token {
  TokenKind Kind;
  size_t Begin = 0;
  size_t End = 0;
};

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

struct Node {
  Rule rule;
  size_t id = 0;     // the node's place in its tree, counting from 0
  size_t first = 0;  // index of the first token in the whole stream
  size_t last = 0;   // index of the last token (inclusive)
  std::pmr::vector<Node*> kids;
  // kExecuteStatement: AT names a linked server; kSelectStatementStandalone:
  // an INTO writes the rows to a new table; a query term (kQuerySpecification
  // or a parenthesised kQueryExpression): EXCEPT stands before it;
  // kSelectListElem: it assigns a variable; kUpdateElem: a method of the
  // column's type is called, nothing assigned.
  bool flag = false;

  Node* Kid(Rule r) const;
  std::vector<Node*> Kids(Rule r) const;
};

// A read text: its tokens and the tree over them. Nodes live as long as the
// tree.
class Tree {
 public:
  explicit Tree(std::string text) : text_(std::move(text)) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::string& Text() const { return text_; }
  const std::pmr::vector<Token>& Tokens() const { return tokens_; }
  std::string_view TokenText(size_t i) const {
    const Token& t = tokens_[i];
    return std::string_view(text_).substr(t.Begin, t.End - t.Begin);
  }
  // The node's tokens joined without the white space and comments between.
  std::string NodeText(const Node& n) const;
  Node* Root() const { return root_; }
  size_t NodeCount() const { return nodes_.size(); }

 private:
  friend class Parser;
  friend bool Lex(Tree& tree);

  Node* Make(Rule r, size_t first);

  // A block of memory taken from the thread's spare blocks and given back
  // when the tree goes: a block that large costs more to allocate anew than
  // reading a short statement does.
  class SpareBlock {
   public:
    static constexpr size_t kSize = 16384;
    SpareBlock();
    ~SpareBlock();
    SpareBlock(const SpareBlock&) = delete;
    SpareBlock& operator=(const SpareBlock&) = delete;
    std::byte* Data() const { return bytes_; }

   private:
    std::byte* bytes_;
  };

  std::string text_;
  SpareBlock block_;
  // The tokens, the nodes and their lists of kids start in the block and
  // are released together with the tree.
  std::pmr::monotonic_buffer_resource arena_{block_.Data(), SpareBlock::kSize};
  std::pmr::vector<Token> tokens_{&arena_};
  std::pmr::deque<Node> nodes_{&arena_};
  Node* root_ = nullptr;
};

// Lexes the text; false when a quote or comment is not closed or a
// character belongs to no token.
bool Lex(Tree& tree);
// Reads the text: true when it reads without a single syntax error.
bool Parse(Tree& tree);

// Visits the node, then each kid in order, parents before children.
template <typename F>
void Walk(const Node* n, F&& visit) {
  if (n == nullptr) return;
  visit(n);
  for (const Node* k : n->kids) Walk(k, visit);
}

// One name part unquoted: [a]]b] is a]b, "a""b" is a"b; case kept.
std::string Ident(std::string_view text);

}  // namespace kuv::sqlguard::sqlserver
