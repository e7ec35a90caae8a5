// Our own reader of Oracle SQL and PL/SQL texts: a lexer that keeps every
// token of the text (white space and comments too, so that a rewrite can
// replace token ranges and leave everything else exactly as written) and a
// reader that builds a tree over them whose nodes are named by the rules of
// the PL/SQL grammar. The reader accepts only what it understands: any other
// text is a syntax error, never passed through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sqlguard/token_tree.h"

namespace kuv::sqlguard::oracle {

enum class TokenKind {
  kSpace,
  kComment,  // -- to the end of the line, or /* ... */ (hints included)
  kWord,     // an identifier or keyword, unquoted
  kQuoted,   // "name"
  kString,   // 'text', N'text', q'[text]', NQ'[text]'
  kNumber,   // 12, 1.5, .5, 1e-3, 2.5f, 3d
  kBind,     // :name, :1, :"name"
  kPunct,    // one operator or mark, := and => and .. and << >> included
  kSqlPlus,  // a line that SQL*Plus reads itself: PROMPT, REM, @file
};

using Token = BasicToken<TokenKind>;

enum class Rule {
  kSqlScript,
  kUnitStatement,
  kSqlPlusCommand,
  kDataManipulationLanguageStatements,
  kSelectStatement,
  kInsertStatement,
  kUpdateStatement,
  kDeleteStatement,
  kMergeStatement,
  kLockTableStatement,
  kExplainStatement,
  kSqlCallStatement,
  kAnonymousBlock,
  kCreateFunctionBody,
  kCreateProcedureBody,
  kCreatePackage,
  kCreatePackageBody,
  kCreateTrigger,
  kCreateType,
  kCreateJava,
  kOtherStatement,  // a statement of a kind that never runs, read only to be counted
  kSubqueryFactoringClause,
  kFactoringElement,
  kQueryName,
  kParenColumnList,
  kSearchClause,
  kCycleClause,
  kSubquery,
  kSubqueryBasicElements,
  kSubqueryOperationPart,
  kQueryBlock,
  kSelectedList,
  kSelectListElements,
  kTableWild,
  kColumnAlias,
  kIntoClause,
  kFromClause,
  kTableRefList,
  kTableRef,
  kTableRefAux,
  kTableRefAuxInternal,
  kDmlTableExpressionClause,
  kTableCollectionExpression,
  kJsonTableClause,
  kXmltable,
  kTableviewName,
  kPartitionExtensionClause,
  kSampleClause,
  kTableAlias,
  kFlashbackQueryClause,
  kJoinClause,
  kJoinOnPart,
  kJoinUsingPart,
  kQueryPartitionClause,
  kPivotClause,
  kUnpivotClause,
  kWhereClause,
  kHierarchicalQueryClause,
  kStartPart,
  kGroupByClause,
  kGroupByElements,
  kHavingClause,
  kModelClause,
  kOrderByClause,
  kOrderByElements,
  kOffsetClause,
  kFetchClause,
  kForUpdateClause,
  kSubqueryRestrictionClause,
  kExpression,
  kGeneralElement,
  kGeneralElementPart,
  kFunctionArgument,
  kArgument,
  kBindVariable,
  kConstant,
  kCaseStatement,
  kOtherFunction,
  kOverClause,
  kWithinOrOverPart,
  kTypeSpec,
  kColumnName,
  kSingleTableInsert,
  kMultiTableInsert,
  kMultiTableElement,
  kConditionalInsertClause,
  kConditionalInsertWhenPart,
  kConditionalInsertElsePart,
  kInsertIntoClause,
  kGeneralTableRef,
  kValuesClause,
  kUpdateSetClause,
  kColumnBasedUpdateSetClause,
  kStaticReturningClause,
  kErrorLoggingClause,
  kSelectedTableview,
  kMergeUpdateClause,
  kMergeElement,
  kMergeUpdateDeletePart,
  kMergeInsertClause,
  kRoutineName,
  kSeqOfDeclareSpecs,
  kBody,
  kBlock,
  kSeqOfStatements,
  kStatement,
  kLabelDeclaration,
  kAssignmentStatement,
  kIfStatement,
  kLoopStatement,
  kCursorLoopParam,
  kIndexName,
  kRecordName,
  kForallStatement,
  kExitStatement,
  kContinueStatement,
  kGotoStatement,
  kNullStatement,
  kRaiseStatement,
  kReturnStatement,
  kPipeRowStatement,
  kProcedureCall,
  kExecuteImmediate,
  kOpenStatement,
  kOpenForStatement,
  kFetchStatement,
  kCloseStatement,
  kTransactionControlStatements,
  kExceptionHandler,
  kExceptionName,
  kPragmaDeclaration,
  kVariableDeclaration,
  kSubtypeDeclaration,
  kCursorDeclaration,
  kExceptionDeclaration,
  kTypeDeclaration,
  kProcedureSpec,
  kFunctionSpec,
  kProcedureBody,
  kFunctionBody,
  kParameter,
  kParameterName,
  kCallSpec,
  kSqlMacroBody,
  kFunctionName,
  kProcedureName,
  kPackageName,
  kTriggerName,
  kTypeName,
  kTriggerBody,
  kTimingPointSection,
};

// The grammar's name of a rule, as in "unit_statement".
std::string_view RuleName(Rule r);

struct Node : TreeNode<Rule, Node> {
  // tableview_name, general_element: a database link is written (@).
  bool link = false;
  // A routine (function_body, procedure_body, create_*_body) that is
  // EXTERNAL: its code is outside the database.
  bool external = false;
};

// A parsed text: its tokens and the tree over them. A tree holds nothing
// shared with any other.
class Tree : public TokenTree<Token, Node> {
 public:
  explicit Tree(std::string text) : TokenTree(std::move(text)) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

 private:
  friend class Reader;
  friend bool Lex(Tree& tree);
};

// Splits the text into tokens; false when a piece of it is no token of the
// dialect (an open quote or comment, a character no statement uses).
bool Lex(Tree& tree);

// Reads the text as a sql_script: true when it reads without a single
// syntax error. The script's kids are unit_statement and sql_plus_command
// nodes in document order.
bool Parse(Tree& tree);

}  // namespace kuv::sqlguard::oracle
