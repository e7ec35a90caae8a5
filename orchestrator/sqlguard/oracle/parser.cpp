/*
 * Reads the tokens of a SQL and PL/SQL text into a tree of Rule nodes by recursive descent. Parse
 * lexes the text; Reader then lists the tokens that are neither blanks nor comments and walks them
 * with one cursor, `pos_`. A reading method opens a node at the cursor, consumes what belongs to
 * it, hangs the nodes of its sub-readings below and closes it at the last token consumed. Run
 * splits the script into SQL*Plus commands and statements, and Unit picks the reader for a
 * statement. The first refusal sets `failed_` and moves the cursor to the end, so the pending
 * methods unwind without reading more.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "sqlguard/oracle/tree.h"

namespace kuv::sqlguard::oracle {
namespace {

// Deeper nesting than this, of parentheses or of blocks, is refused rather
// than followed.
constexpr int kMaxDepth = 200;

// The first words of the statements that are read only to be counted.
constexpr std::string_view kOtherStatements[] = {
    "administer", "alter", "analyze", "associate", "audit",  "comment", "commit",   "create",    "disassociate", "drop",
    "flashback",  "grant", "noaudit", "purge",     "rename", "revoke",  "rollback", "savepoint", "truncate"};

// What SET starts when it is SQL rather than SQL*Plus.
constexpr std::string_view kSqlSet[] = {"transaction", "role", "constraint", "constraints"};

// Words that open a SQL*Plus command when a statement would start; the
// command runs to the end of its line.
constexpr std::string_view kSqlPlusWords[] = {
    "accept",   "break",      "btitle",  "clear",  "column",  "compute",  "conn", "connect",  "define",  "desc",
    "describe", "disconnect", "edit",    "exec",   "execute", "exit",     "get",  "help",     "host",    "list",
    "password", "pause",      "print",   "quit",   "run",     "save",     "set",  "sho",      "show",    "shutdown",
    "spool",    "start",      "startup", "timing", "ttitle",  "undefine", "var",  "variable", "whenever"};

// A linear scan that ignores ASCII case. An empty word, which is what Text gives past the end,
// matches nothing, because no list holds an empty word.
bool OneOf(std::string_view word, std::span<const std::string_view> words) {
  for (std::string_view w : words) {
    if (base::EqualFoldAscii(word, w)) return true;
  }
  return false;
}

// Oracle's reserved words: never a name unless quoted.
constexpr std::string_view kReserved[] = {
    "access",   "add",        "all",     "alter",     "and",        "any",       "as",       "asc",        "audit",
    "begin",    "between",    "by",      "case",      "char",       "check",     "cluster",  "column",     "comment",
    "compress", "connect",    "create",  "current",   "date",       "decimal",   "default",  "delete",     "desc",
    "distinct", "drop",       "else",    "end",       "exclusive",  "exists",    "file",     "float",      "for",
    "from",     "grant",      "group",   "having",    "identified", "immediate", "in",       "increment",  "index",
    "initial",  "insert",     "integer", "intersect", "into",       "is",        "level",    "like",       "lock",
    "long",     "maxextents", "minus",   "mlslabel",  "mode",       "modify",    "noaudit",  "nocompress", "not",
    "nowait",   "null",       "number",  "of",        "offline",    "on",        "online",   "option",     "or",
    "order",    "pctfree",    "prior",   "public",    "raw",        "rename",    "resource", "revoke",     "row",
    "rowid",    "rownum",     "rows",    "select",    "session",    "set",       "share",    "size",       "smallint",
    "start",    "successful", "synonym", "sysdate",   "table",      "then",      "to",       "trigger",    "uid",
    "union",    "unique",     "update",  "user",      "validate",   "values",    "varchar",  "varchar2",   "view",
    "when",     "whenever",   "where",   "with"};

// Up to the first eight bytes of a word or mark, lower-cased, in one number:
// the reader asks of nearly every token whether it is this or that keyword,
// and comparing numbers is far cheaper than comparing text.
[[gnu::always_inline]] constexpr inline uint64_t Pack(std::string_view s) {
  // Byte i lands in bits 8*i to 8*i+7, so the first letter is the lowest byte: `by` packs to
  // 0x7962. Words that share their first eight bytes share a packed form, as CONSTRAINT and
  // CONSTRAINTS do, so a caller must also compare the length and, past eight bytes, the text.
  uint64_t v = 0;
  for (size_t i = 0; i < s.size() && i < 8; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    v |= uint64_t{c} << (8 * i);
  }
  return v;
}

// Pack of a token's text as the reader works it out for every token: the
// eight bytes loaded at once and their ASCII capitals lowered together (a
// byte of 0x80 or more is no capital and stays as it is). Bytes are packed
// in the same order as Pack on any machine: first byte lowest.
inline uint64_t PackRead(std::string_view s) {
  unsigned char b[8] = {};
  // Copies eight bytes at most and leaves the rest zero, so a short token at the end of the text
  // is not read past its end and packs to the same number as in Pack.
  std::memcpy(b, s.data(), s.size() < 8 ? s.size() : 8);
  uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | b[i];
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // With the high bits cleared, the additions below cannot carry from one byte into the next: the
  // largest sum is 0x7F + 0x3F = 0xBE.
  uint64_t low7 = x & ~kHigh;
  // The high bit of each byte: at least 'A', respectively above 'Z'.
  uint64_t from_a = low7 + (0x80 - 'A') * kOnes;
  uint64_t past_z = low7 + (0x80 - 'Z' - 1) * kOnes;
  // `S` is 0x53: adding 0x3F gives 0x92, high bit set, and adding 0x25 gives 0x78, high bit clear,
  // so it counts as a capital, and 0x80 >> 2 supplies the 0x20 that makes it `s`. `_` is 0x5F and
  // sets the bit in both sums, so it stays. A byte such as 0xC1 looks like `A` once its high bit
  // is gone; `~x` keeps it out.
  uint64_t capital = from_a & ~past_z & ~x & kHigh;
  return x | (capital >> 2);
}

// The reserved words of eight bytes or fewer by their packed form, in a
// table that is searched from the slot the packed form hashes to: every
// word of a text is looked up. For such a word the packed form is the whole
// word.
constexpr size_t kReservedSlots = 512;
constexpr size_t ReservedSlot(uint64_t packed) {
  // The multiplication mixes all bytes into the top bits, and the shift by 55 keeps nine of those,
  // 0 to 511, which fits the 512 slots. A larger table would need a smaller shift to make use of
  // its added slots.
  return static_cast<size_t>((packed * 0x9E3779B97F4A7C15ULL) >> 55) % kReservedSlots;
}
constexpr auto kReservedPacked = [] {
  std::array<uint64_t, kReservedSlots> out{};
  for (std::string_view w : kReserved) {
    // The packed form of a longer word is only its beginning, so such words stay out of the table
    // and Reserved compares their text instead.
    if (w.size() > 8) continue;
    // Linear probing: a taken slot sends the word on to the next one, wrapping at the end. Zero
    // marks a free slot, and no word packs to zero. The list has fewer words than the table has
    // slots, so there is always a free slot to end the search, both here and in Reserved.
    size_t i = ReservedSlot(Pack(w));
    while (out[i] != 0) i = (i + 1) % kReservedSlots;
    out[i] = Pack(w);
  }
  return out;
}();

// `packed` is Pack(word), worked out once by the caller.
bool Reserved(std::string_view word, uint64_t packed) {
  if (word.size() <= 8) {
    // The probe must follow the same path as the filling of the table. Reaching a zero slot proves
    // that the word is absent, since filling would have used that slot.
    for (size_t i = ReservedSlot(packed); kReservedPacked[i] != 0; i = (i + 1) % kReservedSlots) {
      if (kReservedPacked[i] == packed) return true;
    }
    return false;
  }
  // Only words of nine bytes or more get here, IDENTIFIED or INTERSECT among the listed ones. The
  // length is compared first to spare the comparison of text.
  for (std::string_view w : kReserved) {
    if (w.size() == word.size() && base::EqualFoldAscii(word, w)) return true;
  }
  return false;
}

// Words that go on with the statement after a select item.
constexpr std::string_view kNotColumnAliases[] = {"bulk", "fetch", "offset", "except", "multiset"};

// Words that go on with the statement after a FROM item.
constexpr std::string_view kNotTableAliases[] = {
    "pivot",  "unpivot", "model",  "partition", "subpartition", "sample",          "versions", "fetch",   "offset",
    "except", "log",     "return", "returning", "window",       "match_recognize", "apply",    "lateral", "using"};

// A line feed is not a blank here, so LoneSlash stays on one line when it skips blanks. A carriage
// return is one, so a `/` in front of CRLF still stands alone.
bool ParserIsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The switch has no default label, so a compiler that checks switches over enums can point out a
// rule added without a name. The empty string at the end answers a value that no case names.
std::string_view RuleName(Rule r) {
  switch (r) {
    case Rule::kSqlScript: return "sql_script";
    case Rule::kUnitStatement: return "unit_statement";
    case Rule::kSqlPlusCommand: return "sql_plus_command";
    case Rule::kDataManipulationLanguageStatements: return "data_manipulation_language_statements";
    case Rule::kSelectStatement: return "select_statement";
    case Rule::kInsertStatement: return "insert_statement";
    case Rule::kUpdateStatement: return "update_statement";
    case Rule::kDeleteStatement: return "delete_statement";
    case Rule::kMergeStatement: return "merge_statement";
    case Rule::kLockTableStatement: return "lock_table_statement";
    case Rule::kExplainStatement: return "explain_statement";
    case Rule::kSqlCallStatement: return "sql_call_statement";
    case Rule::kAnonymousBlock: return "anonymous_block";
    case Rule::kCreateFunctionBody: return "create_function_body";
    case Rule::kCreateProcedureBody: return "create_procedure_body";
    case Rule::kCreatePackage: return "create_package";
    case Rule::kCreatePackageBody: return "create_package_body";
    case Rule::kCreateTrigger: return "create_trigger";
    case Rule::kCreateType: return "create_type";
    case Rule::kCreateJava: return "create_java";
    case Rule::kOtherStatement: return "other_statement";
    case Rule::kSubqueryFactoringClause: return "subquery_factoring_clause";
    case Rule::kFactoringElement: return "factoring_element";
    case Rule::kQueryName: return "query_name";
    case Rule::kParenColumnList: return "paren_column_list";
    case Rule::kSearchClause: return "search_clause";
    case Rule::kCycleClause: return "cycle_clause";
    case Rule::kSubquery: return "subquery";
    case Rule::kSubqueryBasicElements: return "subquery_basic_elements";
    case Rule::kSubqueryOperationPart: return "subquery_operation_part";
    case Rule::kQueryBlock: return "query_block";
    case Rule::kSelectedList: return "selected_list";
    case Rule::kSelectListElements: return "select_list_elements";
    case Rule::kTableWild: return "table_wild";
    case Rule::kColumnAlias: return "column_alias";
    case Rule::kIntoClause: return "into_clause";
    case Rule::kFromClause: return "from_clause";
    case Rule::kTableRefList: return "table_ref_list";
    case Rule::kTableRef: return "table_ref";
    case Rule::kTableRefAux: return "table_ref_aux";
    case Rule::kTableRefAuxInternal: return "table_ref_aux_internal";
    case Rule::kDmlTableExpressionClause: return "dml_table_expression_clause";
    case Rule::kTableCollectionExpression: return "table_collection_expression";
    case Rule::kJsonTableClause: return "json_table_clause";
    case Rule::kXmltable: return "xmltable";
    case Rule::kTableviewName: return "tableview_name";
    case Rule::kPartitionExtensionClause: return "partition_extension_clause";
    case Rule::kSampleClause: return "sample_clause";
    case Rule::kTableAlias: return "table_alias";
    case Rule::kFlashbackQueryClause: return "flashback_query_clause";
    case Rule::kJoinClause: return "join_clause";
    case Rule::kJoinOnPart: return "join_on_part";
    case Rule::kJoinUsingPart: return "join_using_part";
    case Rule::kQueryPartitionClause: return "query_partition_clause";
    case Rule::kPivotClause: return "pivot_clause";
    case Rule::kUnpivotClause: return "unpivot_clause";
    case Rule::kWhereClause: return "where_clause";
    case Rule::kHierarchicalQueryClause: return "hierarchical_query_clause";
    case Rule::kStartPart: return "start_part";
    case Rule::kGroupByClause: return "group_by_clause";
    case Rule::kGroupByElements: return "group_by_elements";
    case Rule::kHavingClause: return "having_clause";
    case Rule::kModelClause: return "model_clause";
    case Rule::kOrderByClause: return "order_by_clause";
    case Rule::kOrderByElements: return "order_by_elements";
    case Rule::kOffsetClause: return "offset_clause";
    case Rule::kFetchClause: return "fetch_clause";
    case Rule::kForUpdateClause: return "for_update_clause";
    case Rule::kSubqueryRestrictionClause: return "subquery_restriction_clause";
    case Rule::kExpression: return "expression";
    case Rule::kGeneralElement: return "general_element";
    case Rule::kGeneralElementPart: return "general_element_part";
    case Rule::kFunctionArgument: return "function_argument";
    case Rule::kArgument: return "argument";
    case Rule::kBindVariable: return "bind_variable";
    case Rule::kConstant: return "constant";
    case Rule::kCaseStatement: return "case_statement";
    case Rule::kOtherFunction: return "other_function";
    case Rule::kOverClause: return "over_clause";
    case Rule::kWithinOrOverPart: return "within_or_over_part";
    case Rule::kTypeSpec: return "type_spec";
    case Rule::kColumnName: return "column_name";
    case Rule::kSingleTableInsert: return "single_table_insert";
    case Rule::kMultiTableInsert: return "multi_table_insert";
    case Rule::kMultiTableElement: return "multi_table_element";
    case Rule::kConditionalInsertClause: return "conditional_insert_clause";
    case Rule::kConditionalInsertWhenPart: return "conditional_insert_when_part";
    case Rule::kConditionalInsertElsePart: return "conditional_insert_else_part";
    case Rule::kInsertIntoClause: return "insert_into_clause";
    case Rule::kGeneralTableRef: return "general_table_ref";
    case Rule::kValuesClause: return "values_clause";
    case Rule::kUpdateSetClause: return "update_set_clause";
    case Rule::kColumnBasedUpdateSetClause: return "column_based_update_set_clause";
    case Rule::kStaticReturningClause: return "static_returning_clause";
    case Rule::kErrorLoggingClause: return "error_logging_clause";
    case Rule::kSelectedTableview: return "selected_tableview";
    case Rule::kMergeUpdateClause: return "merge_update_clause";
    case Rule::kMergeElement: return "merge_element";
    case Rule::kMergeUpdateDeletePart: return "merge_update_delete_part";
    case Rule::kMergeInsertClause: return "merge_insert_clause";
    case Rule::kRoutineName: return "routine_name";
    case Rule::kSeqOfDeclareSpecs: return "seq_of_declare_specs";
    case Rule::kBody: return "body";
    case Rule::kBlock: return "block";
    case Rule::kSeqOfStatements: return "seq_of_statements";
    case Rule::kStatement: return "statement";
    case Rule::kLabelDeclaration: return "label_declaration";
    case Rule::kAssignmentStatement: return "assignment_statement";
    case Rule::kIfStatement: return "if_statement";
    case Rule::kLoopStatement: return "loop_statement";
    case Rule::kCursorLoopParam: return "cursor_loop_param";
    case Rule::kIndexName: return "index_name";
    case Rule::kRecordName: return "record_name";
    case Rule::kForallStatement: return "forall_statement";
    case Rule::kExitStatement: return "exit_statement";
    case Rule::kContinueStatement: return "continue_statement";
    case Rule::kGotoStatement: return "goto_statement";
    case Rule::kNullStatement: return "null_statement";
    case Rule::kRaiseStatement: return "raise_statement";
    case Rule::kReturnStatement: return "return_statement";
    case Rule::kPipeRowStatement: return "pipe_row_statement";
    case Rule::kProcedureCall: return "procedure_call";
    case Rule::kExecuteImmediate: return "execute_immediate";
    case Rule::kOpenStatement: return "open_statement";
    case Rule::kOpenForStatement: return "open_for_statement";
    case Rule::kFetchStatement: return "fetch_statement";
    case Rule::kCloseStatement: return "close_statement";
    case Rule::kTransactionControlStatements: return "transaction_control_statements";
    case Rule::kExceptionHandler: return "exception_handler";
    case Rule::kExceptionName: return "exception_name";
    case Rule::kPragmaDeclaration: return "pragma_declaration";
    case Rule::kVariableDeclaration: return "variable_declaration";
    case Rule::kSubtypeDeclaration: return "subtype_declaration";
    case Rule::kCursorDeclaration: return "cursor_declaration";
    case Rule::kExceptionDeclaration: return "exception_declaration";
    case Rule::kTypeDeclaration: return "type_declaration";
    case Rule::kProcedureSpec: return "procedure_spec";
    case Rule::kFunctionSpec: return "function_spec";
    case Rule::kProcedureBody: return "procedure_body";
    case Rule::kFunctionBody: return "function_body";
    case Rule::kParameter: return "parameter";
    case Rule::kParameterName: return "parameter_name";
    case Rule::kCallSpec: return "call_spec";
    case Rule::kSqlMacroBody: return "sql_macro_body";
    case Rule::kFunctionName: return "function_name";
    case Rule::kProcedureName: return "procedure_name";
    case Rule::kPackageName: return "package_name";
    case Rule::kTriggerName: return "trigger_name";
    case Rule::kTypeName: return "type_name";
    case Rule::kTriggerBody: return "trigger_body";
    case Rule::kTimingPointSection: return "timing_point_section";
  }
  return "";
}

// The tokens that are not white space or comments, and what the reader
// asks of each.
struct ReaderSig {
  TokenKind kind;
  // True only for an unquoted word: a quoted name is a name whatever it spells.
  bool reserved;
  // Length of the whole token in bytes. It is compared along with `packed`, which covers no more
  // than eight bytes.
  size_t len;
  // PackRead of the text for words and marks; 0 for the other kinds, which are told apart by
  // `kind` alone.
  uint64_t packed;
};

// The reader's own lists, kept by the thread from one reading to the next
// (a reading never starts another), so that a short statement costs them
// no allocation.
struct ReaderRoom {
  // Lists with room for more tokens than this are given back after the
  // reading.
  static constexpr size_t kKept = 4096;
  // Indexes into the tree's full token list, in text order. `info[i]` describes the token at
  // `sig[i]`, so the two lists must grow and shrink together.
  std::vector<size_t> sig;
  std::vector<ReaderSig> info;
};

// One reading of one tree. `pos_` counts significant tokens, while `first` and `last` of a node
// count all tokens, so positions are translated through `sig_` whenever a node is opened or
// closed. A reading method expects the cursor on its first token and leaves it just past its last.
// After a failure, nodes built so far stay in the tree, and only the result of Run tells whether
// the tree may be used.
class Reader {
 public:
  Reader(Tree& t, ReaderRoom& room) : t_(t), sig_(room.sig), info_(room.info) {
    sig_.clear();
    info_.clear();
    // Clearing kept the capacity of the thread's earlier reading. The count of all tokens, blanks
    // included, is an upper bound for both lists, so the loop below does not reallocate.
    sig_.reserve(t.tokens_.size());
    info_.reserve(t.tokens_.size());
    for (size_t i = 0; i < t.tokens_.size(); ++i) {
      TokenKind k = t.tokens_[i].Kind;
      if (k == TokenKind::kSpace || k == TokenKind::kComment) continue;
      sig_.push_back(i);
      std::string_view text = t.TokenText(i);
      // Quoted names, strings, numbers and binds get 0 because Kw and P test the kind first. This
      // is also why a quoted "select" is a name and never the keyword.
      uint64_t packed = k == TokenKind::kWord || k == TokenKind::kPunct ? PackRead(text) : 0;
      info_.push_back(Sig{.kind = k,
                          .reserved = k == TokenKind::kWord && Reserved(text, packed),
                          .len = text.size(),
                          .packed = packed});
    }
  }

  // The root spans all tokens, blanks and comments included, and is stored before the reading
  // starts, so a refused text leaves a partial tree behind. A text that is empty or holds only
  // blanks and comments succeeds with a root that has no children. Each pass of the loop consumes
  // a token or fails, which is what makes it end.
  bool Run() {
    Node* root = t_.Make(Rule::kSqlScript, 0);
    root->last = t_.tokens_.empty() ? 0 : t_.tokens_.size() - 1;
    t_.root_ = root;
    while (!failed_ && !AtEnd()) {
      // The `;` after a SQL statement is not part of its node: Unit stops in front of it and it is
      // dropped here. The one that ends a PL/SQL unit has already been consumed by PlSql.
      if (P(";")) {
        ++pos_;
      } else if (SqlPlusHere()) {
        root->kids.push_back(SqlPlus());
      } else {
        root->kids.push_back(Unit());
      }
    }
    return !failed_;
  }

 private:
  // ---- Tokens ----

  bool AtEnd(size_t ahead = 0) const { return pos_ + ahead >= sig_.size(); }
  // The full-list index at which a node opened now would start. Past the end it repeats the last
  // significant token, so that a node opened there still points at a real token; it is 0 when
  // there is none.
  size_t Tok() const { return AtEnd() ? (sig_.empty() ? 0 : sig_.back()) : sig_[pos_]; }
  // kSpace stands for "past the end". The constructor filters blanks out, so no significant token
  // has that kind and the two cannot be confused.
  TokenKind Kind(size_t ahead = 0) const { return AtEnd(ahead) ? TokenKind::kSpace : info_[pos_ + ahead].kind; }
  std::string_view Text(size_t ahead = 0) const { return AtEnd(ahead) ? "" : t_.TokenText(sig_[pos_ + ahead]); }
  // Inlined so that the keyword's packed form is worked out when compiling.
  [[gnu::always_inline]] bool Kw(std::string_view kw, size_t ahead = 0) const {
    if (AtEnd(ahead)) return false;
    const Sig& s = info_[pos_ + ahead];
    // These tests use stored numbers, so a mismatch costs no look at the text. Up to eight
    // letters, equal numbers prove the word; a longer keyword such as MATERIALIZED still needs its
    // tail compared on the next line.
    if (s.kind != TokenKind::kWord || s.len != kw.size() || s.packed != Pack(kw)) return false;
    return kw.size() <= 8 || base::EqualFoldAscii(Text(ahead), kw);
  }
  [[gnu::always_inline]] bool P(std::string_view p, size_t ahead = 0) const {
    if (AtEnd(ahead)) return false;
    const Sig& s = info_[pos_ + ahead];
    // The lexer's marks have two characters at most, so length and packed form decide without a
    // look at the text.
    return s.kind == TokenKind::kPunct && s.len == p.size() && s.packed == Pack(p);
  }
  // Refuses the whole text. With the cursor past the last token, AtEnd is true and Kw, P and
  // IsName answer false, so loops stop and callers can carry on without testing `failed_` after
  // each step. Nothing resets the flag: there is no recovery within a reading.
  void Fail() {
    failed_ = true;
    pos_ = sig_.size();
  }

  // A `/` alone on its line: SQL*Plus runs the buffer.
  bool LoneSlash(size_t ahead = 0) const {
    if (!P("/", ahead)) return false;
    const Token& tok = t_.tokens_[sig_[pos_ + ahead]];
    std::string_view s = t_.text_;
    // Works on the raw text because blanks are no longer among the significant tokens. It looks
    // back to a line break or the start of the text, then forward to a line break or the end. A
    // comment counts as text, so a slash followed by `-- run` on its line is not alone.
    size_t b = tok.Begin;
    while (b > 0 && ParserIsBlank(s[b - 1])) --b;
    if (b > 0 && s[b - 1] != '\n') return false;
    size_t e = tok.End;
    while (e < s.size() && ParserIsBlank(s[e])) ++e;
    return e == s.size() || s[e] == '\n';
  }

  // A SQL*Plus line token, a lone `/`, or a SQL*Plus command word where a
  // statement would start.
  bool SqlPlusHere() const {
    if (Kind() == TokenKind::kSqlPlus || LoneSlash()) return true;
    // Run is the only caller, and it asks where a statement would start. A column called `list` or
    // `print` inside a query is therefore not affected by the list of command words.
    if (Kind() != TokenKind::kWord || !OneOf(Text(), kSqlPlusWords)) return false;
    // SET ROLE and SET TRANSACTION are SQL and go on to Unit; SET with any other word behind it,
    // as in SET ECHO ON, is a command.
    return !(Kw("set") && Kind(1) == TokenKind::kWord && OneOf(Text(1), kSqlSet));
  }

  // Ends a statement wherever it is met: the rest is SQL*Plus.
  bool SqlPlusBreak() const { return Kind() == TokenKind::kSqlPlus || LoneSlash(); }

  // A line token from the lexer or a lone slash is a whole command in one token. For a command
  // word, the tokens that begin before the end of its line belong to it, so a string opened on
  // that line and closed on a later one is taken whole.
  Node* SqlPlus() {
    Node* n = t_.Make(Rule::kSqlPlusCommand, Tok());
    if (Kind() == TokenKind::kSqlPlus || LoneSlash()) {
      ++pos_;
    } else {
      // The command runs to the end of the line its word is on.
      std::string_view s = t_.text_;
      size_t line_end = s.find('\n', t_.tokens_[Tok()].Begin);
      if (line_end == std::string_view::npos) line_end = s.size();
      ++pos_;
      while (!AtEnd() && t_.tokens_[sig_[pos_]].Begin < line_end) ++pos_;
    }
    n->last = sig_[pos_ - 1];
    return n;
  }

  // ---- Statements ----

  Node* Unit() {
    // Picks the rule by looking ahead only: the cursor stays on the first word, and the reader
    // chosen below consumes the opening words itself. Queries, writes, LOCK TABLE and EXPLAIN PLAN
    // get a data_manipulation_language_statements node between unit and statement; CALL, PL/SQL
    // and the rest hang directly below the unit.
    Node* unit = t_.Make(Rule::kUnitStatement, Tok());
    Node* kind = nullptr;
    bool plsql = false;
    auto make = [&](Rule r) { kind = t_.Make(r, Tok()); };
    auto dml = [&](Rule r) {
      Node* wrap = t_.Make(Rule::kDataManipulationLanguageStatements, Tok());
      unit->kids.push_back(wrap);
      Node* stmt = t_.Make(r, Tok());
      wrap->kids.push_back(stmt);
      kind = stmt;
    };
    // CREATE [OR REPLACE] [EDITIONABLE | NONEDITIONABLE | EDITIONING] kind.
    size_t k = 0;
    if (Kw("create")) {
      // `k` is the distance to the word that says what is created: 1 in CREATE PROCEDURE, 3 in
      // CREATE OR REPLACE PROCEDURE, 4 with EDITIONABLE added. It stays 0 without CREATE, and the
      // branches below test k > 0 so that a text starting with the bare word FUNCTION is not taken
      // for a CREATE.
      k = 1;
      if (Kw("or", k) && Kw("replace", k + 1)) k += 2;
      if (Kw("editionable", k) || Kw("noneditionable", k) || Kw("editioning", k)) ++k;
    }
    if (Kw("with")) {
      // A function or procedure written into a query runs its PL/SQL inside
      // what reads as a query; it is not read.
      if (Kw("function", 1) || Kw("procedure", 1)) {
        Fail();
        return unit;
      }
      dml(Rule::kSelectStatement);
    } else if (Kw("select") || P("(")) {
      dml(Rule::kSelectStatement);
    } else if (Kw("insert")) {
      dml(Rule::kInsertStatement);
    } else if (Kw("update")) {
      dml(Rule::kUpdateStatement);
    } else if (Kw("delete")) {
      dml(Rule::kDeleteStatement);
    } else if (Kw("merge")) {
      dml(Rule::kMergeStatement);
    } else if (Kw("lock") && Kw("table", 1)) {
      dml(Rule::kLockTableStatement);
    } else if (Kw("explain") && Kw("plan", 1)) {
      dml(Rule::kExplainStatement);
    } else if (Kw("call")) {
      make(Rule::kSqlCallStatement);
    } else if (Kw("declare") || Kw("begin") || P("<<")) {
      make(Rule::kAnonymousBlock);
      plsql = true;
    } else if (k > 0 && Kw("function", k)) {
      make(Rule::kCreateFunctionBody);
      plsql = true;
    } else if (k > 0 && Kw("procedure", k)) {
      make(Rule::kCreateProcedureBody);
      plsql = true;
    } else if (k > 0 && Kw("package", k)) {
      make(Kw("body", k + 1) ? Rule::kCreatePackageBody : Rule::kCreatePackage);
      plsql = true;
    } else if (k > 0 && Kw("trigger", k)) {
      make(Rule::kCreateTrigger);
      plsql = true;
    } else if (k > 0 && Kw("type", k)) {
      make(Rule::kCreateType);
      plsql = true;
    } else if (k > 0 && (Kw("java", k) || Kw("and", k) || Kw("noforce", k))) {
      // AND (COMPILE or RESOLVE) and NOFORCE may stand before the word JAVA, so they choose this
      // rule as well. `plsql` stays false: the statement is scanned by Plain.
      make(Rule::kCreateJava);
    } else if (Kind() == TokenKind::kWord && (OneOf(Text(), kOtherStatements) || Kw("set"))) {
      // CREATE TABLE, CREATE VIEW and the like arrive here through the word CREATE, because none
      // of the branches above claimed their kind. SET arrives only in its SQL form, as Run has
      // already sent the other one to SqlPlus.
      make(Rule::kOtherStatement);
    } else {
      Fail();
      return unit;
    }
    if (kind->rule != Rule::kSelectStatement && kind->rule != Rule::kInsertStatement &&
        kind->rule != Rule::kUpdateStatement && kind->rule != Rule::kDeleteStatement &&
        kind->rule != Rule::kMergeStatement && kind->rule != Rule::kLockTableStatement &&
        kind->rule != Rule::kExplainStatement) {
      // The `dml` helper has attached its statement below the wrapper already; only the other
      // kinds are still without a parent.
      unit->kids.push_back(kind);
    }
    size_t start = pos_;
    Rule r = kind->rule;
    if (r == Rule::kSelectStatement || r == Rule::kInsertStatement || r == Rule::kUpdateStatement ||
        r == Rule::kDeleteStatement || r == Rule::kMergeStatement || r == Rule::kSqlCallStatement) {
      if (r == Rule::kSelectStatement) SelectStatement(kind);
      if (r == Rule::kInsertStatement) Insert(kind);
      if (r == Rule::kUpdateStatement) Update(kind);
      if (r == Rule::kDeleteStatement) Delete(kind);
      if (r == Rule::kMergeStatement) Merge(kind);
      if (r == Rule::kSqlCallStatement) Call(kind);
      // A reader stops at the first token that it cannot place. If that is not the end, a `;` or a
      // SQL*Plus line, something is left over, and the text is refused instead of being half
      // understood.
      if (!AtEnd() && !P(";") && !SqlPlusBreak()) Fail();
    } else if (plsql) {
      PlSql(kind);
    } else {
      Plain();
    }
    if (failed_) return unit;
    // Without this test an unconsumed statement would keep Run looping, and `sig_[pos_ - 1]` below
    // would name a token in front of the statement.
    if (pos_ == start) {
      Fail();
      return unit;
    }
    kind->last = sig_[pos_ - 1];
    // Copies the end to the nodes above the statement, going down by first child: unit, wrapper,
    // statement for a query; unit, statement for a CALL.
    for (Node* n = unit; n != kind; n = n->kids.front()) n->last = kind->last;
    return unit;
  }

  // A statement without PL/SQL: it runs to a `;` outside parentheses.
  void Plain() {
    // Parentheses are counted so that a `;` inside them does not end the statement. The end of the
    // text or a SQL*Plus line does end it, and if a parenthesis is still open then, the text is
    // refused. Nothing read here gets a node of its own.
    int depth = 0;
    while (!AtEnd() && !SqlPlusBreak()) {
      if (depth == 0 && P(";")) break;
      if (!Mark(depth)) return;
      ++pos_;
    }
    if (depth != 0) Fail();
  }

  // Counts a parenthesis; false (and the read failed) for a mark no
  // statement may hold: SQL*Plus substitution (&), conditional compilation
  // ($IF), too deep a nesting, or a closing parenthesis with none open.
  bool Mark(int& depth) {
    // `depth` belongs to the caller and changes only on parentheses. On true the cursor has not
    // moved, so the caller steps over the token itself; on false the reading is over and the
    // caller must stop.
    if (Kind() != TokenKind::kPunct) return true;
    if (P("(") && ++depth > kMaxDepth) {
      Fail();
      return false;
    }
    if (P(")") && --depth < 0) {
      Fail();
      return false;
    }
    if (P("&") || P("$")) {
      Fail();
      return false;
    }
    return true;
  }

  // ---- Reading helpers ----

  bool AcceptKw(std::string_view kw) {
    if (!Kw(kw)) return false;
    ++pos_;
    return true;
  }
  bool AcceptP(std::string_view p) {
    if (!P(p)) return false;
    ++pos_;
    return true;
  }
  void ExpectKw(std::string_view kw) {
    if (!AcceptKw(kw)) Fail();
  }
  void ExpectP(std::string_view p) {
    if (!AcceptP(p)) Fail();
  }
  Node* Open(Rule r) { return t_.Make(r, Tok()); }
  Node* Close(Node* n) {
    // The test on `pos_` matters after a failure, when the cursor may lie beyond the list. A node
    // that consumed nothing would end before it starts, so its end is raised to its start: the
    // empty declarations in PROCEDURE p IS BEGIN get both `first` and `last` at BEGIN, a token
    // that is not theirs.
    if (pos_ > 0 && pos_ <= sig_.size()) n->last = sig_[pos_ - 1];
    if (n->last < n->first) n->last = n->first;
    return n;
  }
  // Returns the child rather than the parent, so that a node can be opened and attached in one
  // expression and filled afterwards.
  Node* Add(Node* parent, Node* kid) {
    parent->kids.push_back(kid);
    return kid;
  }
  // Nesting is counted on the way down and refused past the cap.
  bool Enter() {
    // Counts readers in progress, not parentheses. A parenthesised expression costs two levels,
    // one in Operand and one in Expression: in SELECT ((1)) FROM dual the innermost operand is at
    // level 8, and 98 such pairs just fit under the cap. A caller that gets false returns without
    // calling Leave, which has no effect since the reading is over.
    if (++depth_ > kMaxDepth) Fail();
    return !failed_;
  }
  void Leave() { --depth_; }

  // A name: a quoted name, or a word that is not reserved.
  bool IsName(size_t ahead = 0) const {
    if (Kind(ahead) == TokenKind::kQuoted) return true;
    // Kind answers for positions past the end, so `info_` is indexed only after it has said that
    // there is a word.
    return Kind(ahead) == TokenKind::kWord && !info_[pos_ + ahead].reserved;
  }
  void Name() {
    if (!IsName()) Fail();
    // After a Fail this leaves the cursor one beyond the end of the list; AtEnd and Close both
    // allow for that.
    ++pos_;
  }

  // ---- Queries ----

  // select_statement: [WITH ...] subquery, then ORDER BY, OFFSET, FETCH
  // and FOR UPDATE in any order.
  Node* SelectStatement(Node* s) {
    // The caller opens `s` and this method closes it, so one reader serves whole statements,
    // subqueries, cursor queries and the sources of inserts. Clauses that follow the query become
    // children of `s`, not of the subquery before them.
    if (!Enter()) return s;
    if (Kw("with")) {
      // Unit has made this test for a statement of its own; here it covers the WITH of a nested
      // query.
      if (Kw("function", 1) || Kw("procedure", 1)) {
        Fail();
        return s;
      }
      Add(s, With());
    }
    Add(s, Subquery());
    while (!failed_) {
      if (Kw("order")) {
        Add(s, OrderBy());
      } else if (Kw("offset")) {
        Add(s, Offset());
      } else if (Kw("fetch")) {
        Add(s, Fetch());
      } else if (Kw("for") && Kw("update", 1)) {
        Add(s, ForUpdate());
      } else {
        break;
      }
    }
    Leave();
    return Close(s);
  }

  Node* With() {
    Node* w = Open(Rule::kSubqueryFactoringClause);
    ExpectKw("with");
    do {
      Node* f = Add(w, Open(Rule::kFactoringElement));
      Node* q = Add(f, Open(Rule::kQueryName));
      Name();
      Close(q);
      if (P("(")) Add(f, ColumnList(Rule::kParenColumnList));
      ExpectKw("as");
      // Steps over NOT only when MATERIALIZED follows, and the next line takes the word itself, so
      // both forms leave the cursor on the parenthesis.
      if (Kw("not") && Kw("materialized", 1)) ++pos_;
      AcceptKw("materialized");
      ExpectP("(");
      // The named query is read by Subquery and not by SelectStatement, so an ORDER BY inside its
      // parentheses becomes a child of the factoring element.
      Add(f, Subquery());
      if (Kw("order")) Add(f, OrderBy());
      ExpectP(")");
      if (Kw("search")) {
        // In SEARCH DEPTH FIRST BY a, b SET c the columns a, b and c all become column_name
        // children; the one after SET is the last of them.
        Node* sc = Add(f, Open(Rule::kSearchClause));
        ++pos_;
        if (!AcceptKw("depth")) ExpectKw("breadth");
        ExpectKw("first");
        ExpectKw("by");
        do {
          Add(sc, ColumnName());
          if (!AcceptKw("asc")) AcceptKw("desc");
          if (AcceptKw("nulls") && !AcceptKw("first")) ExpectKw("last");
        } while (!failed_ && AcceptP(","));
        ExpectKw("set");
        Add(sc, ColumnName());
        Close(sc);
      }
      if (Kw("cycle")) {
        // CYCLE a SET c TO 'Y' DEFAULT 'N' gives the column names a and c followed by two
        // expressions, in the order of the text.
        Node* cc = Add(f, Open(Rule::kCycleClause));
        ++pos_;
        do Add(cc, ColumnName());
        while (!failed_ && AcceptP(","));
        ExpectKw("set");
        Add(cc, ColumnName());
        ExpectKw("to");
        Add(cc, Expression());
        ExpectKw("default");
        Add(cc, Expression());
        Close(cc);
      }
      Close(f);
    } while (!failed_ && AcceptP(","));
    return Close(w);
  }

  Node* ColumnList(Rule r) {
    Node* n = Open(r);
    ExpectP("(");
    do Add(n, ColumnName());
    while (!failed_ && AcceptP(","));
    ExpectP(")");
    return Close(n);
  }

  // column_name: a name, dotted.
  Node* ColumnName() {
    Node* n = Open(Rule::kColumnName);
    // The loop after the first name takes a period and a name together. A period with something
    // else behind it stays unread, so the caller meets it and refuses the text. The other readers
    // of dotted names work the same way.
    Name();
    while (!failed_ && P(".") && IsName(1)) pos_ += 2;
    return Close(n);
  }

  Node* Subquery() {
    Node* s = Open(Rule::kSubquery);
    if (!Enter()) return s;
    // A chain of set operators stays flat: a query with UNION and then MINUS gives one
    // subquery_basic_elements and two subquery_operation_part children in text order. Grouping
    // comes only from parentheses, which BasicElements reads as a nested select_statement.
    Add(s, BasicElements());
    while (!failed_ && (Kw("union") || Kw("intersect") || Kw("minus") || Kw("except"))) {
      Node* op = Add(s, Open(Rule::kSubqueryOperationPart));
      ++pos_;
      if (!AcceptKw("all")) AcceptKw("distinct");
      Add(op, BasicElements());
      Close(op);
    }
    Leave();
    return Close(s);
  }

  Node* BasicElements() {
    Node* b = Open(Rule::kSubqueryBasicElements);
    if (AcceptP("(")) {
      if (!Enter()) return b;
      // The query in parentheses is a full select_statement, so it can carry its own WITH, ORDER
      // BY or FETCH, separate from those of the query around it.
      Node* inner = Add(b, Open(Rule::kSelectStatement));
      SelectStatement(inner);
      ExpectP(")");
      Leave();
    } else {
      Add(b, QueryBlock());
    }
    return Close(b);
  }

  Node* QueryBlock() {
    Node* q = Open(Rule::kQueryBlock);
    ExpectKw("select");
    if (!AcceptKw("distinct") && !AcceptKw("unique")) AcceptKw("all");
    Node* list = Add(q, Open(Rule::kSelectedList));
    // A bare `*` is consumed without a child, so in a text that was read through, a selected_list
    // with no children means all columns. A star behind a table name is a different case and
    // becomes a table_wild in SelectElement.
    if (!AcceptP("*")) {
      do Add(list, SelectElement());
      while (!failed_ && AcceptP(","));
    }
    Close(list);
    // BULK is not reserved, so COLLECT has to follow before it counts as a keyword.
    // kNotColumnAliases does the other half of the work: it keeps BULK from being taken as the
    // alias of the last select item.
    if (Kw("into") || (Kw("bulk") && Kw("collect", 1))) {
      Node* into = Add(q, Open(Rule::kIntoClause));
      if (AcceptKw("bulk")) ExpectKw("collect");
      ExpectKw("into");
      do Add(into, Expression());
      while (!failed_ && AcceptP(","));
      Close(into);
    }
    if (Kw("from")) Add(q, From());
    // The clauses are tried once each, in this order. One that comes out of order stays unread,
    // and the text then fails where the caller expects something else.
    if (Kw("where")) Add(q, Clause(Rule::kWhereClause, 1));
    if (Kw("connect") || (Kw("start") && Kw("with", 1))) Add(q, Hierarchy());
    if (Kw("group") || Kw("having")) Add(q, GroupBy());
    if (Kw("model")) Add(q, Model());
    return Close(q);
  }

  Node* SelectElement() {
    Node* e = Open(Rule::kSelectListElements);
    // q.* and s.q.*
    size_t k = 0;
    while (IsName(k) && P(".", k + 1)) k += 2;
    // For `s.q.*` the scan gives k = 4, two pairs of name and period. The cursor moves 3 so that
    // the tableview_name closes on `q`, then 2 more over the last period and the star. For `a.b` k
    // ends at 2 with no star there; nothing has been consumed, and the item is read as an
    // expression.
    if (k > 0 && P("*", k)) {
      Node* w = Add(e, Open(Rule::kTableWild));
      Node* tv = Add(w, Open(Rule::kTableviewName));
      pos_ += k - 1;
      Close(tv);
      pos_ += 2;
      Close(w);
      return Close(e);
    }
    Add(e, Expression());
    if (Kw("as")) {
      Node* a = Add(e, Open(Rule::kColumnAlias));
      ++pos_;
      if (Kind() == TokenKind::kString) {
        ++pos_;
      } else {
        Name();
      }
      Close(a);
    } else if ((IsName() && !OneOf(Text(), kNotColumnAliases)) || Kind() == TokenKind::kString) {
      // Without AS, a name behind the item is its alias unless it is one of the words that go on
      // with the query. FROM, INTO and WHERE need no entry in that list, since IsName already
      // turns reserved words away.
      Node* a = Add(e, Open(Rule::kColumnAlias));
      ++pos_;
      Close(a);
    }
    return Close(e);
  }

  // A clause of one keyword (or two) and one condition.
  Node* Clause(Rule r, size_t words) {
    Node* n = Open(r);
    // The caller has checked the keywords; `words` says how many tokens they take.
    pos_ += words;
    Add(n, Expression());
    return Close(n);
  }

  Node* Hierarchy() {
    Node* h = Open(Rule::kHierarchicalQueryClause);
    // START WITH may stand before or after CONNECT BY and gives a start_part in both places. The
    // CONNECT BY condition is the expression that hangs directly below the clause.
    auto start = [&] {
      Node* s = Add(h, Open(Rule::kStartPart));
      pos_ += 2;
      Add(s, Expression());
      Close(s);
    };
    if (Kw("start")) start();
    ExpectKw("connect");
    ExpectKw("by");
    AcceptKw("nocycle");
    Add(h, Expression());
    if (Kw("start") && Kw("with", 1)) start();
    return Close(h);
  }

  Node* GroupBy() {
    Node* g = Open(Rule::kGroupByClause);
    // Steps over GROUP BY without a test, so the cursor must be on GROUP. ROLLUP and CUBE need no
    // case of their own: they look like function calls and come out as general elements.
    auto group = [&] {
      pos_ += 2;
      do {
        Node* el = Add(g, Open(Rule::kGroupByElements));
        // GROUPING SETS ((a, b), a, ()) becomes one group_by_elements node with two expressions:
        // Operand reads (a, b) as a parenthesised list, and the empty pair leaves no child.
        if (Kw("grouping") && Kw("sets", 1)) {
          pos_ += 2;
          ExpectP("(");
          do {
            // () is the grand total.
            if (P("(") && P(")", 1)) {
              pos_ += 2;
            } else {
              Add(el, Expression());
            }
          } while (!failed_ && AcceptP(","));
          ExpectP(")");
        } else {
          Add(el, Expression());
        }
        Close(el);
      } while (!failed_ && AcceptP(","));
    };
    auto having = [&] { Add(g, Clause(Rule::kHavingClause, 1)); };
    if (Kw("group")) {
      if (!Kw("by", 1)) Fail();
      group();
      if (Kw("having")) having();
    } else {
      // HAVING may be written before GROUP BY; its node then comes before the grouping elements
      // among the children.
      having();
      if (Kw("group") && Kw("by", 1)) group();
    }
    return Close(g);
  }

  // MODEL is read only as far as where it ends: its cells are refused
  // whatever they hold. Its clauses run to RULES and the parenthesised
  // rules after it.
  Node* Model() {
    Node* m = Open(Rule::kModelClause);
    ++pos_;
    int depth = 0;
    // Looks for RULES outside parentheses. At depth 0 a closing parenthesis belongs to an
    // enclosing query and a `;` to the statement, so both end the search, and the missing RULES is
    // then refused.
    while (!AtEnd() && !failed_ && !(depth == 0 && Kw("rules"))) {
      if (depth == 0 && (P(")") || P(";"))) break;
      if (!Mark(depth)) return m;
      ++pos_;
    }
    if (!AcceptKw("rules")) {
      Fail();
      return m;
    }
    // The option words are taken in any order and number; the loop body is empty because AcceptKw
    // does the consuming.
    while (!failed_ && (AcceptKw("update") || AcceptKw("upsert") || AcceptKw("all") || AcceptKw("automatic") ||
                        AcceptKw("sequential") || AcceptKw("order"))) {
    }
    if (AcceptKw("iterate")) {
      Balanced();
      if (AcceptKw("until")) Balanced();
    }
    Balanced();
    return Close(m);
  }

  Node* OrderBy() {
    Node* o = Open(Rule::kOrderByClause);
    ExpectKw("order");
    AcceptKw("siblings");
    ExpectKw("by");
    do {
      Node* el = Add(o, Open(Rule::kOrderByElements));
      Add(el, Expression());
      if (!AcceptKw("asc")) AcceptKw("desc");
      if (AcceptKw("nulls") && !AcceptKw("first")) ExpectKw("last");
      Close(el);
    } while (!failed_ && AcceptP(","));
    return Close(o);
  }

  Node* Offset() {
    Node* o = Open(Rule::kOffsetClause);
    ++pos_;
    // ROW and ROWS are reserved and are no operators, so the count ends in front of them.
    Add(o, Expression());
    if (!AcceptKw("rows")) ExpectKw("row");
    return Close(o);
  }

  Node* Fetch() {
    Node* f = Open(Rule::kFetchClause);
    ++pos_;
    if (!AcceptKw("first")) ExpectKw("next");
    // FETCH FIRST ROW ONLY states no count, and the clause then has no child.
    if (!Kw("row") && !Kw("rows")) {
      Add(f, Expression());
      AcceptKw("percent");
    }
    if (!AcceptKw("rows")) ExpectKw("row");
    if (AcceptKw("with")) {
      ExpectKw("ties");
    } else {
      ExpectKw("only");
    }
    return Close(f);
  }

  Node* ForUpdate() {
    Node* f = Open(Rule::kForUpdateClause);
    pos_ += 2;
    if (AcceptKw("of")) {
      do Add(f, ColumnName());
      while (!failed_ && AcceptP(","));
    }
    if (AcceptKw("wait")) {
      Add(f, Expression());
    } else if (!AcceptKw("nowait") && AcceptKw("skip")) {
      ExpectKw("locked");
    }
    return Close(f);
  }

  // ---- FROM ----

  Node* From() {
    Node* f = Open(Rule::kFromClause);
    ExpectKw("from");
    Node* list = Add(f, Open(Rule::kTableRefList));
    do Add(list, TableRef());
    while (!failed_ && AcceptP(","));
    Close(list);
    return Close(f);
  }

  bool PivotHere() const { return Kw("pivot") || Kw("unpivot"); }

  Node* Pivot() {
    // The parenthesised body is skipped, not read: columns and functions named inside a PIVOT or
    // UNPIVOT give no nodes, and a user of the tree sees only the clause and its span.
    Node* p = Open(Kw("pivot") ? Rule::kPivotClause : Rule::kUnpivotClause);
    ++pos_;
    if (!AcceptKw("xml") && (AcceptKw("include") || AcceptKw("exclude"))) ExpectKw("nulls");
    Balanced();
    return Close(p);
  }

  // A parenthesised stretch read only to find its end.
  void Balanced() {
    // The cursor must be on `(` and ends just past its partner: `(a (b))` takes the depth through
    // 1, 2, 1 and 0. The stretch leaves no nodes, but Mark still refuses the marks that no
    // statement may hold, and a text that ends before the partner is refused too.
    int depth = 0;
    if (!P("(")) {
      Fail();
      return;
    }
    do {
      if (!Mark(depth)) return;
      ++pos_;
    } while (!AtEnd() && depth > 0);
    if (depth != 0) Fail();
  }

  bool JoinHere() const {
    // The join words are not reserved, so a word counts only together with what follows it. In
    // FROM t left JOIN u the word LEFT starts a join; in FROM t left WHERE it is the alias of t.
    // TableRefAux asks this before it takes an alias. PARTITION BY is the start of a partitioned
    // outer join.
    if (Kw("join")) return true;
    if (Kw("natural") || Kw("cross"))
      return Kw("join", 1) || Kw("inner", 1) || Kw("left", 1) || Kw("right", 1) || Kw("full", 1) || Kw("apply", 1);
    if (Kw("inner")) return Kw("join", 1);
    if (Kw("left") || Kw("right") || Kw("full")) return Kw("join", 1) || (Kw("outer", 1) && Kw("join", 2));
    if (Kw("outer")) return Kw("apply", 1);
    return Kw("partition") && Kw("by", 1);
  }

  Node* TableRef() {
    Node* r = Open(Rule::kTableRef);
    if (!Enter()) return r;
    Add(r, TableRefAux());
    // Joins become siblings in text order: a JOIN b ON x JOIN c ON y gives one table_ref_aux and
    // two join_clause children below a single table_ref.
    while (!failed_ && JoinHere()) {
      Node* j = Add(r, Open(Rule::kJoinClause));
      if (Kw("partition")) Add(j, PartitionBy());
      bool apply = false;
      bool natural = AcceptKw("natural");
      // CROSS may lead to JOIN or APPLY. OUTER in first place can only be OUTER APPLY, as an outer
      // join starts with LEFT, RIGHT or FULL and has its OUTER taken further down.
      bool cross = !natural && AcceptKw("cross");
      if (cross) {
        apply = AcceptKw("apply");
      } else if (AcceptKw("outer")) {
        ExpectKw("apply");
        apply = true;
      }
      if (!apply) {
        if (!AcceptKw("inner") && (AcceptKw("left") || AcceptKw("right") || AcceptKw("full"))) AcceptKw("outer");
        ExpectKw("join");
      }
      // A plain, inner or outer join must give ON or USING directly after its table. NATURAL,
      // CROSS and APPLY may go without, so a JOIN b followed by a comma is refused while a CROSS
      // JOIN b is not.
      bool needs_condition = !apply && !natural && !cross;
      Add(j, TableRefAux());
      if (Kw("partition") && Kw("by", 1)) Add(j, PartitionBy());
      if (needs_condition && !Kw("on") && !Kw("using")) Fail();
      while (!failed_ && (Kw("on") || Kw("using"))) {
        if (AcceptKw("on")) {
          Node* on = Add(j, Open(Rule::kJoinOnPart));
          Add(on, Expression());
          Close(on);
        } else {
          Node* u = Add(j, Open(Rule::kJoinUsingPart));
          ++pos_;
          ExpectP("(");
          do Add(u, ColumnName());
          while (!failed_ && AcceptP(","));
          ExpectP(")");
          Close(u);
        }
      }
      Close(j);
    }
    if (PivotHere()) Add(r, Pivot());
    Leave();
    return Close(r);
  }

  Node* PartitionBy() {
    Node* p = Open(Rule::kQueryPartitionClause);
    pos_ += 2;
    // Serves partitioned joins and analytic windows alike. A parenthesis directly behind BY is
    // taken to enclose the whole list.
    if (AcceptP("(")) {
      do Add(p, Expression());
      while (!failed_ && AcceptP(","));
      ExpectP(")");
    } else {
      do Add(p, Expression());
      while (!failed_ && AcceptP(","));
    }
    return Close(p);
  }

  Node* TableRefAux() {
    Node* a = Open(Rule::kTableRefAux);
    Node* in = Add(a, Open(Rule::kTableRefAuxInternal));
    // ONLY is not reserved; the parenthesis behind it tells the keyword from a table of that name.
    if (Kw("only") && P("(", 1)) {
      pos_ += 2;
      Add(in, DmlTableExpression());
      ExpectP(")");
    } else if (P("(") && !(Kw("select", 1) || Kw("with", 1) || P("(", 1))) {
      // A parenthesised table reference, joins inside.
      ++pos_;
      Add(in, TableRef());
      ExpectP(")");
    } else {
      Add(in, DmlTableExpression());
    }
    if (PivotHere()) Add(in, Pivot());
    Close(in);
    // AS counts only with OF behind it, and VERSIONS only with BETWEEN. A table may carry both
    // clauses, hence the loop.
    while (!failed_ && ((Kw("as") && Kw("of", 1)) || (Kw("versions") && Kw("between", 1)))) {
      Node* fb = Add(a, Open(Rule::kFlashbackQueryClause));
      if (AcceptKw("as")) {
        ++pos_;
        if (!AcceptKw("scn") && !AcceptKw("timestamp")) ExpectKw("snapshot");
        Add(fb, Expression());
      } else {
        pos_ += 2;
        if (!AcceptKw("scn")) ExpectKw("timestamp");
        // The lower end has to stop at AND. Otherwise the AND between the two ends would be read
        // as the logical operator and the upper end would be swallowed with it.
        Add(fb, Expression(/*stop_at_and=*/true));
        ExpectKw("and");
        Add(fb, Expression());
      }
      Close(fb);
    }
    // Without these tests the first word of what follows would become the alias, as FETCH would in
    // FROM t FETCH FIRST ROW ONLY, or CROSS in FROM t CROSS JOIN u.
    if ((IsName() && !OneOf(Text(), kNotTableAliases) && !JoinHere()) || Kind() == TokenKind::kString) {
      Node* al = Add(a, Open(Rule::kTableAlias));
      ++pos_;
      Close(al);
    }
    return Close(a);
  }

  Node* DmlTableExpression() {
    Node* d = Open(Rule::kDmlTableExpressionClause);
    if (P("(")) {
      ++pos_;
      Node* s = Add(d, Open(Rule::kSelectStatement));
      SelectStatement(s);
      if (Kw("with") && (Kw("read", 1) || Kw("check", 1))) {
        Node* r = Add(d, Open(Rule::kSubqueryRestrictionClause));
        pos_ += 2;
        if (!AcceptKw("only")) ExpectKw("option");
        if (AcceptKw("constraint")) Name();
        Close(r);
      }
      ExpectP(")");
    } else if ((Kw("table") || Kw("the")) && P("(", 1)) {
      Node* c = Add(d, Open(Rule::kTableCollectionExpression));
      ++pos_;
      // The argument is skipped, so a function called inside TABLE(...) leaves no general_element.
      // A `(+)` behind it still belongs to this node.
      Balanced();
      if (P("(") && P("+", 1) && P(")", 2)) pos_ += 3;
      Close(c);
    } else if (Kw("json_table") && P("(", 1)) {
      Node* c = Add(d, Open(Rule::kJsonTableClause));
      ++pos_;
      Balanced();
      Close(c);
    } else if (Kw("xmltable") && P("(", 1)) {
      Node* tv = Add(d, Open(Rule::kTableviewName));
      // XMLTABLE is wrapped in a tableview_name so that it sits where a table name would.
      // TablePartsOf recognises it by the xmltable child and then reports no name parts.
      Node* x = Add(tv, Open(Rule::kXmltable));
      ++pos_;
      Balanced();
      Close(x);
      Close(tv);
    } else {
      Add(d, TableviewName());
      if (Kw("sample")) {
        Node* s = Add(d, Open(Rule::kSampleClause));
        ++pos_;
        AcceptKw("block");
        ExpectP("(");
        do Add(s, Expression());
        while (!failed_ && AcceptP(","));
        ExpectP(")");
        if (AcceptKw("seed")) {
          ExpectP("(");
          Add(s, Expression());
          ExpectP(")");
        }
        Close(s);
      }
    }
    return Close(d);
  }

  // tableview_name: name [. name] [@ link | PARTITION (...)].
  Node* TableviewName() {
    Node* tv = Open(Rule::kTableviewName);
    Name();
    // One further name at most: schema and table. The dotted name of a link is consumed into the
    // same node, with `link` set on it, so whoever splits the node's text has to stop at the @, as
    // DottedParts does.
    if (P(".") && IsName(1)) pos_ += 2;
    if (AcceptP("@")) {
      tv->link = true;
      Name();
      while (!failed_ && P(".") && IsName(1)) pos_ += 2;
    } else if ((Kw("partition") || Kw("subpartition")) && (P("(", 1) || Kw("for", 1))) {
      Node* pe = Add(tv, Open(Rule::kPartitionExtensionClause));
      ++pos_;
      // FOR is followed by key values, which are expressions and become children. Without FOR
      // there is a single partition name, which is consumed without a node.
      if (AcceptKw("for")) {
        ExpectP("(");
        do Add(pe, Expression());
        while (!failed_ && AcceptP(","));
        ExpectP(")");
      } else {
        ExpectP("(");
        Name();
        ExpectP(")");
      }
      Close(pe);
    }
    return Close(tv);
  }

  // ---- Expressions ----

  // One expression with its operators. BETWEEN's AND belongs to it; a
  // flashback range stops at the AND between its ends.
  Node* Expression(bool stop_at_and = false) {
    // Operands are kept flat: `a + b * c` gives three operand children, and neither the operators
    // nor their precedence appear in the tree. Each turn of the outer loop takes prefix words and
    // signs, one operand and what may trail it; an operator then decides whether there is another
    // turn.
    Node* e = Open(Rule::kExpression);
    if (!Enter()) return e;
    for (;;) {
      while (!failed_ && (Kw("not") || Kw("prior") || Kw("connect_by_root") || P("+") || P("-"))) ++pos_;
      Operand(e);
      if (failed_) break;
      // What may follow an operand.
      for (;;) {
        // The outer join mark `(+)`. GeneralElement leaves it unread instead of taking it for an
        // argument list, so that it can be consumed here.
        if (P("(") && P("+", 1) && P(")", 2)) {
          pos_ += 3;
        } else if (Kw("is")) {
          ++pos_;
          AcceptKw("not");
          if (AcceptKw("of")) {
            AcceptKw("type");
            Balanced();
          } else if (AcceptKw("a")) {
            ExpectKw("set");
          } else if (!AcceptKw("null") && !AcceptKw("nan") && !AcceptKw("infinite") && !AcceptKw("empty") &&
                     !AcceptKw("present") && !AcceptKw("json")) {
            Fail();
          }
        } else if (Kw("collate")) {
          ++pos_;
          Name();
        } else if (Kw("at") && (Kw("time", 1) || Kw("local", 1))) {
          ++pos_;
          if (AcceptKw("time")) {
            ExpectKw("zone");
            // The zone is an operand in its own right: AT TIME ZONE 'UTC' adds the string as one
            // more constant below this expression.
            Operand(e);
          } else {
            ++pos_;
          }
        } else {
          break;
        }
        if (failed_) break;
      }
      if (failed_) break;
      // NOT at this place belongs to NOT IN, NOT BETWEEN, NOT LIKE and their kin. If none of those
      // words follows, the cursor goes back and NOT is left unread.
      size_t at = pos_;
      AcceptKw("not");
      if (Kw("in")) {
        ++pos_;
        InList(e);
        if (Binary(stop_at_and)) continue;
        break;
      }
      if (Kw("between")) {
        ++pos_;
        // In `a BETWEEN 1 AND 5 AND b = 2` the lower end is read as a nested expression that stops
        // at the first AND, which is consumed here. The next turn reads 5 as an operand of this
        // expression, and the second AND then joins b = 2 as usual.
        Add(e, Expression(/*stop_at_and=*/true));
        ExpectKw("and");
        continue;
      }
      if (Kw("like") || Kw("likec") || Kw("like2") || Kw("like4")) {
        ++pos_;
        // The pattern is read as one operand so that ESCAPE can be looked for directly behind it.
        // In LIKE 'a' || '%' the string 'a' is taken here, and Binary picks up the `||` and sends
        // the loop on to the rest.
        Operand(e);
        if (AcceptKw("escape")) Operand(e);
        if (Binary(stop_at_and)) continue;
        break;
      }
      if (Kw("member") || Kw("submultiset")) {
        ++pos_;
        // MEMBER OF and SUBMULTISET OF work like binary operators: the collection behind them is
        // the operand of the next turn.
        AcceptKw("of");
        continue;
      }
      pos_ = at;
      if (!Binary(stop_at_and)) break;
    }
    Leave();
    return Close(e);
  }

  // An operator between two operands; false at the end of the expression.
  bool Binary(bool stop_at_and) {
    static constexpr std::string_view kMarks[] = {
        "=", "<>", "!=", "^=", "~=", "<", ">", "<=", ">=", "+", "-", "*", "/", "||", "**"};
    // Whole tokens are compared, so `<` does not match the start of `<=` and the order of the list
    // does not matter. The marks `:=`, `=>` and `..` are not in it, which is what ends an
    // expression in front of them, as in the range 1..10.
    for (std::string_view m : kMarks) {
      if (P(m)) {
        ++pos_;
        bool compare = m != "+" && m != "-" && m != "*" && m != "/" && m != "||" && m != "**";
        // In = ANY (...) or > ALL (...) the word is dropped and the parenthesis becomes the next
        // operand. ANY and ALL are reserved and would be refused as an operand, while SOME would
        // be taken for a function name.
        if (compare && (Kw("any") || Kw("some") || Kw("all")) && P("(", 1)) ++pos_;
        return true;
      }
    }
    // With `stop_at_and` the AND is left for the caller, who uses it to separate two ends of a
    // range.
    if (Kw("or") || (Kw("and") && !stop_at_and) || Kw("multiset")) {
      if (AcceptKw("multiset")) {
        if (!AcceptKw("union") && !AcceptKw("intersect")) ExpectKw("except");
        if (!AcceptKw("all")) AcceptKw("distinct");
        return !failed_;
      }
      ++pos_;
      return true;
    }
    return false;
  }

  void InList(Node* e) {
    ExpectP("(");
    // A query with further parentheses around it goes through the other branch, where Operand
    // finds it.
    if (Kw("select") || Kw("with")) {
      Node* s = Add(e, Open(Rule::kSelectStatement));
      SelectStatement(s);
    } else {
      do Add(e, Expression());
      while (!failed_ && AcceptP(","));
    }
    ExpectP(")");
  }

  void Operand(Node* e) {
    if (failed_) return;
    if (!Enter()) return;
    // The branches go from the special forms to the general one, and that order matters: TRUE,
    // CAST, EXTRACT and TRIM are not reserved, so the IsName test near the end would take them for
    // plain names or calls.
    TokenKind k = Kind();
    if (k == TokenKind::kNumber || k == TokenKind::kString) {
      Node* c = Add(e, Open(Rule::kConstant));
      ++pos_;
      Close(c);
    } else if (k == TokenKind::kBind) {
      Node* b = Add(e, Open(Rule::kBindVariable));
      ++pos_;
      // An indicator bind and the field in `:new.sal` both end up inside the one bind_variable
      // node.
      if (AcceptKw("indicator")) {
        if (Kind() != TokenKind::kBind) Fail();
        ++pos_;
      }
      while (!failed_ && P(".") && IsName(1)) pos_ += 2;
      Close(b);
    } else if (P("(")) {
      ++pos_;
      if (Kw("select") || Kw("with") || (P("(") && SubqueryAhead())) {
        Node* s = Add(e, Open(Rule::kSelectStatement));
        SelectStatement(s);
      } else {
        // More than one expression makes a row, as in (a, b) IN (...). The expressions become
        // direct children of `e`, so the parentheses themselves leave no node.
        do Add(e, Expression());
        while (!failed_ && AcceptP(","));
      }
      ExpectP(")");
    } else if (Kw("case")) {
      Add(e, Case());
    } else if (Kw("exists") && P("(", 1)) {
      ++pos_;
      ++pos_;
      Node* s = Add(e, Open(Rule::kSelectStatement));
      SelectStatement(s);
      ExpectP(")");
    } else if (Kw("cursor") && P("(", 1)) {
      pos_ += 2;
      Node* s = Add(e, Open(Rule::kSelectStatement));
      SelectStatement(s);
      ExpectP(")");
    } else if ((Kw("date") || Kw("timestamp")) && Kind(1) == TokenKind::kString) {
      // Keyword and string form one constant. Without a string behind it TIMESTAMP is read as a
      // name further down, whereas DATE, being reserved, is refused.
      Node* c = Add(e, Open(Rule::kConstant));
      pos_ += 2;
      Close(c);
    } else if (Kw("interval") && Kind(1) == TokenKind::kString) {
      Node* c = Add(e, Open(Rule::kConstant));
      pos_ += 2;
      // Reads DAY TO SECOND(3) and its like: a unit with an optional precision, and a second unit
      // only behind TO.
      IntervalUnit();
      if (AcceptKw("to")) IntervalUnit();
      Close(c);
    } else if (Kw("null") || Kw("true") || Kw("false") || Kw("dbtimezone") || Kw("sessiontimezone")) {
      Node* c = Add(e, Open(Rule::kConstant));
      ++pos_;
      Close(c);
    } else if ((Kw("cast") || Kw("treat")) && P("(", 1)) {
      Node* f = Add(e, Open(Rule::kOtherFunction));
      pos_ += 2;
      // In CAST(MULTISET(SELECT ...) AS t) the query becomes a select_statement child, where other
      // casts have an expression.
      if (Kw("multiset") && P("(", 1)) {
        pos_ += 2;
        Node* s = Add(f, Open(Rule::kSelectStatement));
        SelectStatement(s);
        ExpectP(")");
      } else {
        Add(f, Expression());
      }
      ExpectKw("as");
      AcceptKw("ref");
      Add(f, TypeSpec());
      ExpectP(")");
      Close(f);
    } else if (Kw("extract") && P("(", 1)) {
      Node* f = Add(e, Open(Rule::kOtherFunction));
      pos_ += 2;
      ++pos_;  // the field: YEAR, MONTH, TIMEZONE_HOUR, ...
      ExpectKw("from");
      Add(f, Expression());
      ExpectP(")");
      Close(f);
    } else if (Kw("trim") && P("(", 1)) {
      Node* f = Add(e, Open(Rule::kOtherFunction));
      pos_ += 2;
      bool side = AcceptKw("leading") || AcceptKw("trailing") || AcceptKw("both");
      // A side with FROM directly behind it names no character to strip. TRIM(BOTH FROM x) and
      // TRIM(x) therefore give one expression child, and TRIM('0' FROM x) gives two.
      if (!(side && Kw("from"))) Add(f, Expression());
      if (AcceptKw("from")) Add(f, Expression());
      ExpectP(")");
      Close(f);
    } else if ((Kw("xmlquery") || Kw("xmlexists")) && P("(", 1)) {
      // Refused whatever they hold: read only to find their end.
      Node* f = Add(e, Open(Rule::kOtherFunction));
      ++pos_;
      Balanced();
      Close(f);
    } else if (IsName() || Kw("rownum") || Kw("sysdate") || Kw("user") || Kw("uid") || Kw("level") || Kw("rowid")) {
      // The words spelled out here are reserved but stand in expressions as pseudocolumns or
      // functions, so IsName alone would turn them away.
      Add(e, GeneralElement());
    } else if (P("*") && P(")", 1)) {
      ++pos_;  // COUNT(*) and the like: a star as the whole argument.
    } else {
      Fail();
    }
    Leave();
  }

  // ( ( SELECT ... after an opening parenthesis: a query in parentheses.
  bool SubqueryAhead() const {
    size_t k = 0;
    while (P("(", k)) ++k;
    return Kw("select", k) || Kw("with", k);
  }

  void IntervalUnit() {
    if (!(AcceptKw("year") || AcceptKw("month") || AcceptKw("day") || AcceptKw("hour") || AcceptKw("minute") ||
          AcceptKw("second"))) {
      Fail();
      return;
    }
    if (P("(")) Balanced();
  }

  Node* TypeSpec() {
    Node* t = Open(Rule::kTypeSpec);
    // The words listed are types that are also reserved and so fail IsName. Types such as BLOB,
    // TIMESTAMP or INTERVAL pass as ordinary names.
    if (!IsName() && !Kw("date") && !Kw("number") && !Kw("char") && !Kw("varchar2") && !Kw("varchar") && !Kw("long") &&
        !Kw("raw") && !Kw("integer") && !Kw("decimal") && !Kw("float") && !Kw("smallint") && !Kw("rowid")) {
      Fail();
      return t;
    }
    ++pos_;
    while (!failed_ && P(".") && IsName(1)) pos_ += 2;
    if (P("%") && (Kw("type", 1) || Kw("rowtype", 1))) pos_ += 2;
    // Takes what may trail a type name: VARCHAR2(30 CHAR), TIMESTAMP(6) WITH LOCAL TIME ZONE,
    // INTERVAL DAY(2) TO SECOND(3), LONG RAW. The words may come in any order, as the loop only
    // looks for where the type ends.
    for (;;) {
      if (P("(")) {
        Balanced();
      } else if (Kw("with") || Kw("local") || Kw("time") || Kw("zone") || Kw("to") || Kw("month") || Kw("second") ||
                 Kw("year") || Kw("day") || Kw("precision") || Kw("raw") || Kw("varying") || Kw("char") || Kw("byte")) {
        ++pos_;
      } else {
        break;
      }
      if (failed_) break;
    }
    return Close(t);
  }

  Node* Case() {
    Node* c = Open(Rule::kCaseStatement);
    ExpectKw("case");
    // CASE x WHEN 1 THEN a ELSE b END gives the expressions x, 1, a and b in a row with nothing to
    // mark their roles; without x the children start with the first condition. At least one WHEN
    // is required.
    if (!Kw("when")) Add(c, Expression());
    if (!Kw("when")) Fail();
    while (!failed_ && AcceptKw("when")) {
      Add(c, Expression());
      ExpectKw("then");
      Add(c, Expression());
    }
    if (AcceptKw("else")) Add(c, Expression());
    ExpectKw("end");
    return Close(c);
  }

  // general_element: parts joined by periods, each possibly called, an @
  // link possibly after one; then the analytic and aggregate parts.
  Node* GeneralElement() {
    Node* g = Open(Rule::kGeneralElement);
    for (;;) {
      // `pkg.f(1).attr` gives three parts, the second with a function_argument child, which is
      // where GeneralElementOf gets its call index of 1.
      Node* part = Add(g, Open(Rule::kGeneralElementPart));
      ++pos_;  // the name; the caller has checked it
      if (AcceptP("@")) {
        g->link = true;
        Name();
        while (!failed_ && P(".") && IsName(1)) pos_ += 2;
      }
      if (P("(") && !(P("+", 1) && P(")", 2))) Add(part, FunctionArgument());
      Close(part);
      if (failed_ || !(P(".") && IsName(1))) break;
      ++pos_;
    }
    // WITHIN and KEEP are not reserved, so the token behind them decides: in SELECT f(x) keep FROM
    // t the word is left for SelectElement to take as an alias.
    if (Kw("within") && Kw("group", 1)) {
      Node* w = Add(g, Open(Rule::kWithinOrOverPart));
      pos_ += 2;
      ExpectP("(");
      Add(w, OrderBy());
      ExpectP(")");
      Close(w);
    }
    if (Kw("keep") && P("(", 1)) {
      Node* w = Add(g, Open(Rule::kWithinOrOverPart));
      pos_ += 2;
      ExpectKw("dense_rank");
      if (!AcceptKw("first")) ExpectKw("last");
      Add(w, OrderBy());
      ExpectP(")");
      Close(w);
    }
    if (AcceptKw("respect") || AcceptKw("ignore")) ExpectKw("nulls");
    if (Kw("over")) Add(g, Over());
    return Close(g);
  }

  Node* FunctionArgument() {
    Node* f = Open(Rule::kFunctionArgument);
    if (!Enter()) return f;
    ExpectP("(");
    if (!AcceptKw("distinct") && !AcceptKw("unique")) AcceptKw("all");
    // Empty parentheses give a function_argument without children, so a call without arguments
    // still differs from a plain name.
    if (!P(")")) {
      do {
        Node* a = Add(f, Open(Rule::kArgument));
        // In a named argument `p => x` the name lies within the span of the argument node but has
        // no node of its own; the expression starts at x.
        if (IsName() && P("=>", 1)) pos_ += 2;
        Add(a, Expression());
        Close(a);
      } while (!failed_ && AcceptP(","));
    }
    // Aggregates may sort inside their parentheses, as in XMLAGG(x ORDER BY y).
    if (Kw("order")) Add(f, OrderBy());
    ExpectP(")");
    Leave();
    return Close(f);
  }

  Node* Over() {
    Node* o = Open(Rule::kOverClause);
    ++pos_;
    ExpectP("(");
    if (Kw("partition") && Kw("by", 1)) Add(o, PartitionBy());
    if (Kw("order")) Add(o, OrderBy());
    if (AcceptKw("rows") || AcceptKw("range") || AcceptKw("groups")) {
      // Reads one end of the window frame. The offset has to stop at AND, which separates the two
      // ends in BETWEEN 1 PRECEDING AND CURRENT ROW.
      auto bound = [&] {
        if (AcceptKw("unbounded")) {
          if (!AcceptKw("preceding")) ExpectKw("following");
        } else if (AcceptKw("current")) {
          ExpectKw("row");
        } else {
          Add(o, Expression(/*stop_at_and=*/true));
          if (!AcceptKw("preceding")) ExpectKw("following");
        }
      };
      if (AcceptKw("between")) {
        bound();
        ExpectKw("and");
        bound();
      } else {
        bound();
      }
      if (AcceptKw("exclude")) {
        if (AcceptKw("current")) {
          ExpectKw("row");
        } else if (!AcceptKw("ties")) {
          if (!AcceptKw("group")) {
            ExpectKw("no");
            ExpectKw("others");
          }
        }
      }
    }
    ExpectP(")");
    return Close(o);
  }

  // ---- Writes and calls ----

  Node* Insert(Node* s) {
    ExpectKw("insert");
    // INTO directly behind INSERT is the single-table form. ALL, FIRST or WHEN starts the
    // multi-table form, which closes with one query that feeds all its targets.
    if (Kw("into")) {
      Node* single = Add(s, Open(Rule::kSingleTableInsert));
      Add(single, InsertInto());
      if (Kw("values")) {
        Add(single, Values());
        if (Kw("returning") || Kw("return")) Add(single, Returning());
      } else {
        Add(single, SelectStatement(Open(Rule::kSelectStatement)));
      }
      if (Kw("log")) Add(single, ErrorLogging());
      Close(single);
    } else {
      Node* multi = Add(s, Open(Rule::kMultiTableInsert));
      // ALL INTO is unconditional and ALL WHEN is conditional, so ALL is consumed only after the
      // next word has told which of the two it is.
      if (Kw("all") && Kw("into", 1)) {
        ++pos_;
        while (!failed_ && Kw("into")) Add(multi, MultiTableElement());
      } else {
        Node* c = Add(multi, Open(Rule::kConditionalInsertClause));
        if (!AcceptKw("all")) AcceptKw("first");
        if (!Kw("when")) Fail();
        while (!failed_ && Kw("when")) {
          Node* w = Add(c, Open(Rule::kConditionalInsertWhenPart));
          ++pos_;
          Add(w, Expression());
          ExpectKw("then");
          if (!Kw("into")) Fail();
          while (!failed_ && Kw("into")) Add(w, MultiTableElement());
          Close(w);
        }
        if (Kw("else")) {
          Node* e = Add(c, Open(Rule::kConditionalInsertElsePart));
          ++pos_;
          if (!Kw("into")) Fail();
          while (!failed_ && Kw("into")) Add(e, MultiTableElement());
          Close(e);
        }
        Close(c);
      }
      Add(multi, SelectStatement(Open(Rule::kSelectStatement)));
      Close(multi);
    }
    return Close(s);
  }

  Node* MultiTableElement() {
    Node* m = Open(Rule::kMultiTableElement);
    Add(m, InsertInto());
    if (Kw("values")) Add(m, Values());
    if (Kw("log")) Add(m, ErrorLogging());
    return Close(m);
  }

  Node* InsertInto() {
    Node* i = Open(Rule::kInsertIntoClause);
    ExpectKw("into");
    Add(i, GeneralTableRef());
    // A parenthesis here is a column list unless it opens the source query: INSERT INTO t (a)
    // SELECT ... against INSERT INTO t (SELECT ...).
    if (P("(") && !Kw("select", 1) && !Kw("with", 1)) Add(i, ColumnList(Rule::kParenColumnList));
    return Close(i);
  }

  // The table a write names: a table, a query in parentheses, ONLY (...).
  Node* GeneralTableRef() {
    Node* g = Open(Rule::kGeneralTableRef);
    if (Kw("only") && P("(", 1)) {
      pos_ += 2;
      Add(g, DmlTableExpression());
      ExpectP(")");
    } else {
      Add(g, DmlTableExpression());
    }
    // kNotTableAliases holds LOG, RETURN and RETURNING, which may follow the table directly;
    // without it DELETE FROM t RETURNING ... would name the table RETURNING.
    if ((IsName() && !OneOf(Text(), kNotTableAliases) && !Kw("set")) || Kind() == TokenKind::kString) {
      Node* al = Add(g, Open(Rule::kTableAlias));
      ++pos_;
      Close(al);
    }
    return Close(g);
  }

  Node* Values() {
    Node* v = Open(Rule::kValuesClause);
    ExpectKw("values");
    if (P("(")) {
      // Rows are flattened: VALUES (1, 2), (3, 4) gives four expressions below one values_clause,
      // with nothing to mark where a row ends.
      do {
        ExpectP("(");
        do Add(v, Expression());
        while (!failed_ && AcceptP(","));
        ExpectP(")");
      } while (!failed_ && AcceptP(","));
    } else {
      // A record of PL/SQL.
      Add(v, Expression());
    }
    return Close(v);
  }

  Node* Returning() {
    Node* r = Open(Rule::kStaticReturningClause);
    ++pos_;
    do Add(r, Expression());
    while (!failed_ && AcceptP(","));
    // The returned values hang directly below the clause and the targets below an into_clause, so
    // the two can be told apart.
    Node* into = Add(r, Open(Rule::kIntoClause));
    if (AcceptKw("bulk")) ExpectKw("collect");
    ExpectKw("into");
    do Add(into, Expression());
    while (!failed_ && AcceptP(","));
    Close(into);
    return Close(r);
  }

  Node* ErrorLogging() {
    Node* l = Open(Rule::kErrorLoggingClause);
    ExpectKw("log");
    ExpectKw("errors");
    if (AcceptKw("into")) Add(l, TableviewName());
    // The tag is handed to Expression with its parentheses still unread; Operand consumes them.
    if (P("(")) Add(l, Expression());
    if (AcceptKw("reject")) {
      ExpectKw("limit");
      if (!AcceptKw("unlimited")) Add(l, Expression());
    }
    return Close(l);
  }

  Node* Update(Node* s) {
    ExpectKw("update");
    Add(s, GeneralTableRef());
    Node* set = Add(s, Open(Rule::kUpdateSetClause));
    ExpectKw("set");
    // SET VALUE(t) = ... assigns a whole object row. The parenthesis tells it from a column that
    // is called VALUE.
    if (Kw("value") && P("(", 1)) {
      pos_ += 2;
      Name();
      ExpectP(")");
      ExpectP("=");
      Add(set, Expression());
    } else {
      do {
        Node* c = Add(set, Open(Rule::kColumnBasedUpdateSetClause));
        if (P("(")) {
          // Several columns are set from one query. The parentheses around that query are consumed
          // here, and the select_statement follows the column list as the second child.
          Add(c, ColumnList(Rule::kParenColumnList));
          ExpectP("=");
          ExpectP("(");
          Add(c, SelectStatement(Open(Rule::kSelectStatement)));
          ExpectP(")");
        } else {
          Add(c, ColumnName());
          // The `=` has to be consumed before Expression starts, and ColumnName rather than
          // Expression reads the left side, which would otherwise take the `=` for a comparison.
          ExpectP("=");
          Add(c, Expression());
        }
        Close(c);
      } while (!failed_ && AcceptP(","));
    }
    Close(set);
    WriteTail(s);
    return Close(s);
  }

  Node* Delete(Node* s) {
    ExpectKw("delete");
    AcceptKw("from");
    Add(s, GeneralTableRef());
    WriteTail(s);
    return Close(s);
  }

  void WriteTail(Node* s) {
    // The tail that UPDATE and DELETE share. The order is fixed, so a WHERE behind RETURNING stays
    // unread and the statement is refused as having something left over.
    if (Kw("where")) Add(s, Clause(Rule::kWhereClause, 1));
    if (Kw("returning") || Kw("return")) Add(s, Returning());
    if (Kw("log")) Add(s, ErrorLogging());
  }

  Node* Merge(Node* s) {
    ExpectKw("merge");
    ExpectKw("into");
    Add(s, TableviewName());
    // USING is not reserved, so without the exclusion it would be taken for the alias of the
    // target table.
    if (IsName() && !Kw("using")) {
      Node* al = Add(s, Open(Rule::kTableAlias));
      ++pos_;
      Close(al);
    }
    ExpectKw("using");
    Node* src = Add(s, Open(Rule::kSelectedTableview));
    if (AcceptP("(")) {
      Add(src, SelectStatement(Open(Rule::kSelectStatement)));
      ExpectP(")");
    } else {
      Add(src, TableviewName());
    }
    if (IsName() && !Kw("on")) {
      Node* al = Add(src, Open(Rule::kTableAlias));
      ++pos_;
      Close(al);
    }
    Close(src);
    ExpectKw("on");
    ExpectP("(");
    Add(s, Expression());
    ExpectP(")");
    // Each of the two branches may appear once, in either order. A second one of the same kind
    // matches neither test below and is refused.
    bool update = false;
    bool insert = false;
    while (!failed_ && Kw("when")) {
      if (Kw("matched", 1) && !update) {
        update = true;
        Node* u = Add(s, Open(Rule::kMergeUpdateClause));
        pos_ += 2;
        ExpectKw("then");
        ExpectKw("update");
        ExpectKw("set");
        do {
          Node* el = Add(u, Open(Rule::kMergeElement));
          Add(el, ColumnName());
          ExpectP("=");
          Add(el, Expression());
          Close(el);
        } while (!failed_ && AcceptP(","));
        if (Kw("where")) Add(u, Clause(Rule::kWhereClause, 1));
        if (Kw("delete")) {
          Node* d = Add(u, Open(Rule::kMergeUpdateDeletePart));
          ++pos_;
          // DELETE inside the update branch has to bring a WHERE of its own; it is kept apart from
          // the branch's WHERE by the merge_update_delete_part node.
          if (!Kw("where")) Fail();
          Add(d, Clause(Rule::kWhereClause, 1));
          Close(d);
        }
        Close(u);
      } else if (Kw("not", 1) && Kw("matched", 2) && !insert) {
        insert = true;
        Node* i = Add(s, Open(Rule::kMergeInsertClause));
        pos_ += 3;
        ExpectKw("then");
        ExpectKw("insert");
        if (P("(")) Add(i, ColumnList(Rule::kParenColumnList));
        Add(i, Values());
        if (Kw("where")) Add(i, Clause(Rule::kWhereClause, 1));
        Close(i);
      } else {
        Fail();
      }
    }
    if (Kw("log")) Add(s, ErrorLogging());
    return Close(s);
  }

  // CALL name [(args)] [. name [(args)]]... [INTO :bind]
  Node* Call(Node* s) {
    ExpectKw("call");
    Node* r = Add(s, Open(Rule::kRoutineName));
    Name();
    while (!failed_ && P(".") && IsName(1)) pos_ += 2;
    if (AcceptP("@")) {
      r->link = true;
      Name();
      while (!failed_ && P(".") && IsName(1)) pos_ += 2;
    }
    // Closing here keeps the arguments out of the node, so that RoutineNameOf finds only the names
    // and the link in it.
    Close(r);
    if (P("(")) Add(s, FunctionArgument());
    // In CALL a.f(1).g(2) the names behind the first argument list are consumed without a node,
    // while their argument lists hang below the statement.
    while (!failed_ && P(".") && IsName(1)) {
      pos_ += 2;
      if (P("(")) Add(s, FunctionArgument());
    }
    if (AcceptKw("into")) {
      Node* b = Add(s, Open(Rule::kBindVariable));
      if (Kind() != TokenKind::kBind) Fail();
      ++pos_;
      Close(b);
    }
    return Close(s);
  }

  // ---- PL/SQL ----

  // The statement's own part after the CREATE words (or the whole block).
  void PlSql(Node* kind) {
    // The cursor is still on the first word of the statement, because Unit only looked ahead. The
    // readers of CREATE statements therefore go through CreateWords first.
    switch (kind->rule) {
      case Rule::kAnonymousBlock:
        while (!failed_ && P("<<")) Label(kind);
        if (AcceptKw("declare")) Add(kind, DeclareSpecs(false));
        Add(kind, Body());
        break;
      case Rule::kCreateFunctionBody:
      case Rule::kCreateProcedureBody:
        CreateWords();
        Subprogram(kind, kind->rule == Rule::kCreateFunctionBody, true);
        break;
      case Rule::kCreatePackage:
      case Rule::kCreatePackageBody: Package(kind); break;
      case Rule::kCreateTrigger: Trigger(kind); break;
      case Rule::kCreateType: Type(kind); break;
      default: Fail(); break;
    }
    // A type specification and a trigger that calls a routine end without
    // a block: the text may end there.
    if (!(AtEnd() && semicolon_optional_)) ExpectP(";");
  }

  // CREATE [OR REPLACE] [EDITIONABLE | NONEDITIONABLE].
  void CreateWords() {
    ExpectKw("create");
    if (AcceptKw("or")) ExpectKw("replace");
    if (!AcceptKw("editionable")) AcceptKw("noneditionable");
  }

  // A dotted name as one node of the given rule.
  Node* DottedName(Rule r) {
    Node* n = Open(r);
    Name();
    while (!failed_ && P(".") && IsName(1)) pos_ += 2;
    return Close(n);
  }

  void Label(Node* parent) {
    Node* l = Add(parent, Open(Rule::kLabelDeclaration));
    ExpectP("<<");
    Name();
    ExpectP(">>");
    Close(l);
  }

  // FUNCTION or PROCEDURE: the heading, then a spec (;), a body, or a
  // call specification. `create` is the statement's own routine.
  void Subprogram(Node* n, bool function, bool create) {
    // Children follow the text: name, parameters, return type, then either declarations and body
    // or a call_spec. DeclareSpecs looks at the last child to see whether a routine was defined or
    // only announced, so nothing may be added behind the body.
    ExpectKw(function ? "function" : "procedure");
    Add(n, DottedName(function ? Rule::kFunctionName : Rule::kProcedureName));
    if (P("(")) {
      ++pos_;
      do Add(n, Parameter());
      while (!failed_ && AcceptP(","));
      ExpectP(")");
    }
    if (function) {
      ExpectKw("return");
      // A constructor returns SELF AS RESULT.
      if (Kw("self") && Kw("as", 1) && Kw("result", 2)) {
        pos_ += 3;
      } else {
        Add(n, TypeSpec());
      }
    }
    // Options between the heading and IS, in any order. The steps of 2 and 3 skip an option
    // together with its value, as in AUTHID CURRENT_USER or SHARING = METADATA.
    for (;;) {
      if (AcceptKw("deterministic") || AcceptKw("pipelined")) continue;
      if (Kw("authid")) {
        pos_ += 2;
        continue;
      }
      if (Kw("accessible") && Kw("by", 1)) {
        pos_ += 2;
        Balanced();
        continue;
      }
      if (AcceptKw("parallel_enable")) {
        if (P("(")) Balanced();
        continue;
      }
      if (AcceptKw("result_cache")) {
        if (AcceptKw("relies_on")) Balanced();
        continue;
      }
      if (Kw("sql_macro")) {
        // This option is the one that leaves a node, which lets a user of the tree find functions
        // whose result is SQL text.
        Node* m = Add(n, Open(Rule::kSqlMacroBody));
        ++pos_;
        if (P("(")) Balanced();
        Close(m);
        continue;
      }
      if (Kw("sharing") && P("=", 1)) {
        pos_ += 3;
        continue;
      }
      if (Kw("default") && Kw("collation", 1)) {
        pos_ += 3;
        continue;
      }
      break;
    }
    if (failed_) return;
    if ((Kw("aggregate") || Kw("pipelined")) && Kw("using", 1)) {
      pos_ += 2;
      Add(n, DottedName(Rule::kTypeSpec));
      return;
    }
    // `create` is true for a created routine and for the members of a type body. Those must go on
    // with IS or AS, so a `;` here falls through to the refusal below.
    if (P(";") && !create) return;  // a spec
    if (!AcceptKw("is") && !AcceptKw("as")) {
      Fail();
      return;
    }
    semicolon_optional_ = create && (Kw("language") || Kw("external"));
    if (Kw("language")) {
      Node* c = Add(n, Open(Rule::kCallSpec));
      Words();
      Close(c);
      return;
    }
    if (Kw("external")) {
      // EXTERNAL adds no child, so this flag is what tells DeclareSpecs that the routine is more
      // than a heading.
      n->external = true;
      Words();
      return;
    }
    AcceptKw("declare");
    Add(n, DeclareSpecs(false));
    Add(n, Body());
  }

  // Words, names, literals and parenthesised lists up to the `;`: the
  // text of a call specification, which names code outside.
  void Words() {
    // Stops in front of the `;` without consuming it. Apart from parentheses, which Balanced
    // skips, only periods and commas pass as marks, so an operator or an assignment ends in a
    // refusal.
    while (!failed_ && !AtEnd() && !P(";")) {
      if (P("(")) {
        Balanced();
      } else if (Kind() == TokenKind::kPunct && !P(".") && !P(",")) {
        Fail();
      } else {
        ++pos_;
      }
    }
  }

  Node* Parameter() {
    Node* p = Open(Rule::kParameter);
    Node* name = Add(p, Open(Rule::kParameterName));
    Name();
    Close(name);
    // The mode words are taken in any order and leave no node.
    while (AcceptKw("in") || AcceptKw("out") || AcceptKw("nocopy")) {
    }
    // The type may be missing, as in a parameter written SELF IN OUT. The next token then ends the
    // parameter or starts its default.
    if (!P(",") && !P(")") && !Kw("default") && !P(":=")) Add(p, TypeSpec());
    if (AcceptKw("default") || AcceptP(":=")) Add(p, Expression());
    return Close(p);
  }

  // Declarations up to BEGIN or END; in a compound trigger also up to
  // its first timing point.
  Node* DeclareSpecs(bool compound) {
    Node* d = Open(Rule::kSeqOfDeclareSpecs);
    while (!failed_ && !AtEnd() && !Kw("begin") && !Kw("end") && !(compound && TimingPointHere())) {
      // A local routine brings a DeclareSpecs of its own, so the count is raised around each
      // declaration: routines nested in routines then run into the cap rather than recurse without
      // limit.
      if (!Enter()) break;
      if (Kw("pragma")) {
        Node* p = Add(d, Open(Rule::kPragmaDeclaration));
        ++pos_;
        Name();
        if (P("(")) Add(p, FunctionArgument());
        Close(p);
      } else if (Kw("cursor")) {
        Node* c = Add(d, Open(Rule::kCursorDeclaration));
        ++pos_;
        Name();
        if (P("(")) {
          ++pos_;
          do Add(c, Parameter());
          while (!failed_ && AcceptP(","));
          ExpectP(")");
        }
        if (AcceptKw("return")) Add(c, TypeSpec());
        // A cursor with a RETURN type and no IS is only declared; its node then has no
        // select_statement.
        if (AcceptKw("is")) Add(c, SelectStatement(Open(Rule::kSelectStatement)));
        Close(c);
      } else if (Kw("type")) {
        Add(d, TypeDeclaration());
      } else if (Kw("subtype")) {
        Node* s = Add(d, Open(Rule::kSubtypeDeclaration));
        ++pos_;
        Name();
        ExpectKw("is");
        Add(s, TypeSpec());
        if (AcceptKw("range")) {
          Add(s, Expression());
          ExpectP("..");
          Add(s, Expression());
        }
        if (Kw("not") && Kw("null", 1)) pos_ += 2;
        Close(s);
      } else if (Kw("function") || Kw("procedure")) {
        bool function = Kw("function");
        Node* n = Add(d, Open(function ? Rule::kFunctionBody : Rule::kProcedureBody));
        Subprogram(n, function, false);
        // A heading alone declares what a body elsewhere defines.
        if (n->kids.empty() ||
            (n->kids.back()->rule != Rule::kBody && n->kids.back()->rule != Rule::kCallSpec && !n->external)) {
          // A heading and a full routine start alike, so the node is opened as a body and renamed
          // once its end is known. Package relies on this when it refuses routine bodies in a
          // package specification.
          n->rule = function ? Rule::kFunctionSpec : Rule::kProcedureSpec;
        }
        Close(n);
      } else if (IsName() && Kw("exception", 1)) {
        // This branch has to precede the one for variables: EXCEPTION is not reserved, so `e
        // EXCEPTION` would otherwise be a variable of a type with that name.
        Node* e = Add(d, Open(Rule::kExceptionDeclaration));
        pos_ += 2;
        Close(e);
      } else if (IsName()) {
        Node* v = Add(d, Open(Rule::kVariableDeclaration));
        ++pos_;
        AcceptKw("constant");
        Add(v, TypeSpec());
        if (Kw("not") && Kw("null", 1)) pos_ += 2;
        if (AcceptKw("default") || AcceptP(":=")) Add(v, Expression());
        Close(v);
      } else {
        Fail();
      }
      Leave();
      ExpectP(";");
    }
    return Close(d);
  }

  Node* TypeDeclaration() {
    Node* t = Open(Rule::kTypeDeclaration);
    ExpectKw("type");
    Name();
    ExpectKw("is");
    auto element = [&] {
      Add(t, TypeSpec());
      if (Kw("not") && Kw("null", 1)) pos_ += 2;
    };
    if (AcceptKw("record")) {
      ExpectP("(");
      // Field names are consumed without nodes; only the types and defaults of the fields become
      // children of the declaration.
      do {
        Name();
        element();
        if (AcceptKw("default") || AcceptP(":=")) Add(t, Expression());
      } while (!failed_ && AcceptP(","));
      ExpectP(")");
    } else if (AcceptKw("table")) {
      ExpectKw("of");
      element();
      if (AcceptKw("index")) {
        ExpectKw("by");
        Add(t, TypeSpec());
      }
    } else if (AcceptKw("varray") || (AcceptKw("varying") && (ExpectKw("array"), true))) {
      // VARYING must be followed by ARRAY. The comma expression in the condition checks that and
      // still yields true, so this branch is entered either way and a missing ARRAY has already
      // failed.
      ExpectP("(");
      Add(t, Expression());
      ExpectP(")");
      ExpectKw("of");
      element();
    } else if (AcceptKw("ref")) {
      ExpectKw("cursor");
      if (AcceptKw("return")) Add(t, TypeSpec());
    } else {
      Fail();
    }
    return Close(t);
  }

  // body: BEGIN statements [EXCEPTION handlers] END [label]
  Node* Body() {
    Node* b = Open(Rule::kBody);
    if (!Enter()) return b;
    ExpectKw("begin");
    Add(b, Statements());
    if (AcceptKw("exception")) {
      if (!Kw("when")) Fail();
      while (!failed_ && Kw("when")) {
        Node* h = Add(b, Open(Rule::kExceptionHandler));
        ++pos_;
        // WHEN a OR b THEN gives one exception_name for each name. OTHERS is not reserved and
        // comes out as an exception_name like the rest.
        do Add(h, DottedName(Rule::kExceptionName));
        while (!failed_ && AcceptKw("or"));
        ExpectKw("then");
        Add(h, Statements());
        Close(h);
      }
    }
    ExpectKw("end");
    // The label, or the name of what the body belongs to; the words of a
    // timing point are read by its section.
    if (IsName() && !Kw("if") && !Kw("loop") && !Kw("case") && !TimingPointHere() && !Kw("before") && !Kw("after") &&
        !Kw("instead")) {
      ++pos_;
    }
    Leave();
    return Close(b);
  }

  bool StatementsEnd() const {
    // These words close a list of statements in one of its homes: a body, a handler, a loop, or a
    // branch of IF or CASE. EXCEPTION and ELSIF are not reserved, so without this test Statement
    // would try to read them as procedure calls.
    return AtEnd() || Kw("end") || Kw("exception") || Kw("else") || Kw("elsif") || Kw("when");
  }

  Node* Statements() {
    Node* s = Open(Rule::kSeqOfStatements);
    bool any = false;
    while (!failed_ && !StatementsEnd()) {
      if (P("<<")) {
        Label(s);
        continue;
      }
      Add(s, Statement());
      ExpectP(";");
      any = true;
    }
    // A label does not count as a statement, so both BEGIN END and BEGIN <<a>> END are refused.
    if (!any) Fail();
    return Close(s);
  }

  Node* Statement() {
    // The keywords are tried before plain names because LOOP, EXIT, OPEN and others are not
    // reserved and would pass IsName. The `;` is not consumed here: Statements expects it after
    // the node is closed.
    Node* st = Open(Rule::kStatement);
    if (!Enter()) return st;
    auto stmt = [&](Rule r) { return Add(st, Open(r)); };
    if (Kw("begin")) {
      // A bare BEGIN hangs its body directly below the statement; only DECLARE adds a block node
      // in between.
      Add(st, Body());
    } else if (Kw("declare")) {
      Node* b = stmt(Rule::kBlock);
      ++pos_;
      Add(b, DeclareSpecs(false));
      Add(b, Body());
      Close(b);
    } else if (Kw("if")) {
      Node* n = stmt(Rule::kIfStatement);
      do {
        // Steps over IF in the first round and ELSIF in later ones. The children alternate between
        // condition and statements, and an ELSE adds one last list of statements without a
        // condition.
        ++pos_;
        Add(n, Expression());
        ExpectKw("then");
        Add(n, Statements());
      } while (!failed_ && Kw("elsif"));
      if (AcceptKw("else")) Add(n, Statements());
      ExpectKw("end");
      ExpectKw("if");
      Close(n);
    } else if (Kw("loop") || Kw("while") || Kw("for")) {
      Node* n = stmt(Rule::kLoopStatement);
      if (AcceptKw("while")) {
        Add(n, Expression());
      } else if (AcceptKw("for")) {
        Node* param = Add(n, Open(Rule::kCursorLoopParam));
        // Opened as a counter and renamed to record_name once the loop turns out to run over a
        // query or a cursor. FOR i IN 1..10 keeps index_name, because `..` follows the first
        // expression.
        Node* index = Add(param, Open(Rule::kIndexName));
        Name();
        Close(index);
        ExpectKw("in");
        if (P("(") && (Kw("select", 1) || Kw("with", 1))) {
          index->rule = Rule::kRecordName;
          ++pos_;
          Add(param, SelectStatement(Open(Rule::kSelectStatement)));
          ExpectP(")");
        } else {
          AcceptKw("reverse");
          Add(param, Expression());
          if (AcceptP("..")) {
            Add(param, Expression());
          } else {
            // FOR r IN cursor [(arguments)]: a record over a cursor.
            index->rule = Rule::kRecordName;
          }
        }
        Close(param);
      }
      ExpectKw("loop");
      Add(n, Statements());
      ExpectKw("end");
      ExpectKw("loop");
      if (IsName()) ++pos_;
      Close(n);
    } else if (Kw("case")) {
      Node* n = stmt(Rule::kCaseStatement);
      ++pos_;
      // The rule is the same as for a CASE expression. Here the branches hold seq_of_statements
      // nodes and the text closes with END CASE.
      if (!Kw("when")) Add(n, Expression());
      if (!Kw("when")) Fail();
      while (!failed_ && AcceptKw("when")) {
        Add(n, Expression());
        ExpectKw("then");
        Add(n, Statements());
      }
      if (AcceptKw("else")) Add(n, Statements());
      ExpectKw("end");
      ExpectKw("case");
      if (IsName()) ++pos_;
      Close(n);
    } else if (Kw("exit") || Kw("continue")) {
      Node* n = stmt(Kw("exit") ? Rule::kExitStatement : Rule::kContinueStatement);
      ++pos_;
      if (IsName() && !Kw("when")) ++pos_;
      if (AcceptKw("when")) Add(n, Expression());
      Close(n);
    } else if (Kw("goto")) {
      Node* n = stmt(Rule::kGotoStatement);
      ++pos_;
      Name();
      Close(n);
    } else if (Kw("null")) {
      Node* n = stmt(Rule::kNullStatement);
      ++pos_;
      Close(n);
    } else if (Kw("raise")) {
      Node* n = stmt(Rule::kRaiseStatement);
      ++pos_;
      if (IsName()) Add(n, DottedName(Rule::kExceptionName));
      Close(n);
    } else if (Kw("return")) {
      Node* n = stmt(Rule::kReturnStatement);
      ++pos_;
      if (!P(";")) Add(n, Expression());
      Close(n);
    } else if (Kw("pipe") && Kw("row", 1)) {
      Node* n = stmt(Rule::kPipeRowStatement);
      pos_ += 2;
      ExpectP("(");
      Add(n, Expression());
      ExpectP(")");
      Close(n);
    } else if (Kw("forall")) {
      Node* n = stmt(Rule::kForallStatement);
      ++pos_;
      Node* index = Add(n, Open(Rule::kIndexName));
      Name();
      Close(index);
      ExpectKw("in");
      if (AcceptKw("indices") || AcceptKw("values")) {
        ExpectKw("of");
        Add(n, Expression());
        if (AcceptKw("between")) {
          Add(n, Expression(/*stop_at_and=*/true));
          ExpectKw("and");
          Add(n, Expression());
        }
      } else {
        Add(n, Expression());
        ExpectP("..");
        Add(n, Expression());
      }
      if (Kw("save") && Kw("exceptions", 1)) pos_ += 2;
      Add(n, SqlInBody());
      Close(n);
    } else if (Kw("execute") && Kw("immediate", 1)) {
      Node* n = stmt(Rule::kExecuteImmediate);
      pos_ += 2;
      // The first child is the expression that yields the statement text. What INTO, USING and
      // RETURNING INTO name follows as further expressions, with no node to tell from which clause
      // they came.
      Add(n, Expression());
      while (!failed_ && !P(";")) {
        if (Kw("into") || (Kw("bulk") && Kw("collect", 1))) {
          if (AcceptKw("bulk")) ExpectKw("collect");
          ExpectKw("into");
        } else if (AcceptKw("using")) {
          AcceptKw("in");
          AcceptKw("out");
        } else if (AcceptKw("returning") || AcceptKw("return")) {
          ExpectKw("into");
        } else {
          Fail();
          break;
        }
        do {
          // IN is reserved and would be refused as an operand, so the mode words have to be taken
          // off each argument before Expression sees it.
          if (Kw("in") || Kw("out")) {
            AcceptKw("in");
            AcceptKw("out");
          }
          Add(n, Expression());
        } while (!failed_ && AcceptP(","));
      }
      Close(n);
    } else if (Kw("open")) {
      Node* n = stmt(Rule::kOpenStatement);
      ++pos_;
      Add(n, Expression());
      if (AcceptKw("for")) {
        // OPEN c and OPEN c FOR ... start alike, so the rule is corrected once FOR has been seen.
        n->rule = Rule::kOpenForStatement;
        if (Kw("select") || Kw("with") || (P("(") && SubqueryAhead())) {
          Add(n, SelectStatement(Open(Rule::kSelectStatement)));
        } else {
          Add(n, Expression());
        }
        if (AcceptKw("using")) {
          do {
            AcceptKw("in");
            AcceptKw("out");
            Add(n, Expression());
          } while (!failed_ && AcceptP(","));
        }
      }
      Close(n);
    } else if (Kw("fetch")) {
      Node* n = stmt(Rule::kFetchStatement);
      ++pos_;
      // The cursor is the first child, the targets follow, and the count of a LIMIT comes last.
      Add(n, Expression());
      if (AcceptKw("bulk")) ExpectKw("collect");
      ExpectKw("into");
      do Add(n, Expression());
      while (!failed_ && AcceptP(","));
      if (AcceptKw("limit")) Add(n, Expression());
      Close(n);
    } else if (Kw("close")) {
      Node* n = stmt(Rule::kCloseStatement);
      ++pos_;
      Add(n, Expression());
      Close(n);
    } else if (Kw("commit") || Kw("rollback") || Kw("savepoint") || (Kw("set") && Kw("transaction", 1))) {
      Node* n = stmt(Rule::kTransactionControlStatements);
      // Scanned without nodes up to the `;`. Words, strings and quoted names pass; a number or a
      // mark is refused.
      while (!failed_ && !AtEnd() && !P(";")) {
        if (Kind() == TokenKind::kWord || Kind() == TokenKind::kString || Kind() == TokenKind::kQuoted) {
          ++pos_;
        } else {
          Fail();
        }
      }
      Close(n);
    } else if (Kw("select") || Kw("with") || Kw("insert") || Kw("update") || Kw("delete") || Kw("merge") ||
               (Kw("lock") && Kw("table", 1)) || (P("(") && SubqueryAhead())) {
      Add(st, SqlInBody());
    } else if (Kind() == TokenKind::kBind || IsName()) {
      // An assignment, or a call of a procedure.
      size_t at = pos_;
      // Only a `:=` shows that this is an assignment, and it may come after a target of any
      // length, such as `a(i).b`. The target is therefore read first as an element of an
      // expression.
      Node* target = Kind() == TokenKind::kBind ? Open(Rule::kBindVariable) : nullptr;
      if (target != nullptr) {
        ++pos_;
        while (!failed_ && P(".") && IsName(1)) pos_ += 2;
        Close(target);
      } else {
        target = GeneralElement();
      }
      if (AcceptP(":=")) {
        // Made at the target's first token, as the cursor is already past the `:=` and Open would
        // start the node too late.
        Node* n = Add(st, t_.Make(Rule::kAssignmentStatement, target->first));
        Add(n, target);
        Add(n, Expression());
        Close(n);
      } else if (!failed_) {
        // No assignment, so the same tokens are read again as a routine name with arguments, and
        // the target's nodes stay without a parent. Arguments hold expressions and never
        // statements, so this second reading does not multiply with nesting. A bind that stands
        // alone is refused here, since DottedName wants a name.
        pos_ = at;
        Node* n = stmt(Rule::kProcedureCall);
        Node* r = Add(n, DottedName(Rule::kRoutineName));
        if (AcceptP("@")) {
          r->link = true;
          Name();
          while (!failed_ && P(".") && IsName(1)) pos_ += 2;
          Close(r);
        }
        if (P("(")) Add(n, FunctionArgument());
        Close(n);
      }
    } else {
      Fail();
    }
    Leave();
    return Close(st);
  }

  // A SQL statement inside PL/SQL, wrapped as the grammar wraps it.
  Node* SqlInBody() {
    Node* wrap = Open(Rule::kDataManipulationLanguageStatements);
    // A text that starts with none of these words is tried as a query, where QueryBlock insists on
    // SELECT.
    Rule r = Kw("insert")   ? Rule::kInsertStatement
             : Kw("update") ? Rule::kUpdateStatement
             : Kw("delete") ? Rule::kDeleteStatement
             : Kw("merge")  ? Rule::kMergeStatement
             : Kw("lock")   ? Rule::kLockTableStatement
                            : Rule::kSelectStatement;
    Node* s = Add(wrap, Open(r));
    switch (r) {
      case Rule::kInsertStatement: Insert(s); break;
      case Rule::kUpdateStatement: Update(s); break;
      case Rule::kDeleteStatement: Delete(s); break;
      case Rule::kMergeStatement: Merge(s); break;
      case Rule::kLockTableStatement:
        // LOCK TABLE is scanned rather than split up: the tables it names get no nodes, and commas
        // and periods are the only marks accepted.
        while (!failed_ && !AtEnd() && !P(";")) {
          if (Kind() == TokenKind::kPunct && !P(",") && !P(".")) Fail();
          ++pos_;
        }
        Close(s);
        break;
      default: SelectStatement(s); break;
    }
    return Close(wrap);
  }

  void Package(Node* kind) {
    bool body = kind->rule == Rule::kCreatePackageBody;
    CreateWords();
    ExpectKw("package");
    if (body) ExpectKw("body");
    Add(kind, DottedName(Rule::kPackageName));
    for (;;) {
      if (Kw("authid")) {
        pos_ += 2;
      } else if (Kw("accessible") && Kw("by", 1)) {
        pos_ += 2;
        Balanced();
      } else if (Kw("sharing") && P("=", 1)) {
        pos_ += 3;
      } else if (Kw("default") && Kw("collation", 1)) {
        pos_ += 3;
      } else {
        break;
      }
    }
    if (!AcceptKw("is")) ExpectKw("as");
    Node* specs = Add(kind, DeclareSpecs(false));
    // A package specification declares its routines; their bodies are the
    // package body's.
    if (!body && (specs->Kid(Rule::kFunctionBody) != nullptr || specs->Kid(Rule::kProcedureBody) != nullptr)) {
      Fail();
    }
    // The initialisation section is read by Body, which also consumes END and the package name
    // behind it, hence the early return.
    if (body && Kw("begin")) {
      Add(kind, Body());
      return;
    }
    ExpectKw("end");
    if (IsName()) ++pos_;
  }

  void Trigger(Node* kind) {
    CreateWords();
    ExpectKw("trigger");
    Add(kind, DottedName(Rule::kTriggerName));
    // The heading: timing, events, the table or view, REFERENCING, FOR
    // EACH ROW, FOLLOWS and PRECEDES; names and words only.
    while (!failed_ && !AtEnd() && !Kw("when") && !Kw("begin") && !Kw("declare") && !Kw("call") &&
           !(Kw("compound") && Kw("trigger", 1)) && !P("<<")) {
      // The heading is scanned without nodes, so the table and the events appear only as tokens
      // within the span of create_trigger. Marks other than commas and periods are refused.
      if (Kind() == TokenKind::kPunct && !P(",") && !P(".")) Fail();
      ++pos_;
    }
    if (AcceptKw("when")) {
      ExpectP("(");
      Add(kind, Expression());
      ExpectP(")");
    }
    Node* tb = Add(kind, Open(Rule::kTriggerBody));
    if (Kw("compound")) {
      pos_ += 2;
      // Passing true makes the declarations stop at the first timing point. BEFORE and AFTER are
      // not reserved, so BEFORE STATEMENT would otherwise be read as a variable with a type.
      Add(tb, DeclareSpecs(true));
      while (!failed_ && TimingPointHere()) {
        Node* tp = Add(tb, Open(Rule::kTimingPointSection));
        TimingPoint();
        ExpectKw("is");
        Add(tp, Body());
        // The timing point is repeated behind END. Body takes no label when it sees such words, so
        // they are still unread here.
        TimingPoint();
        ExpectP(";");
        Close(tp);
      }
      ExpectKw("end");
      if (IsName()) ++pos_;
    } else if (AcceptKw("call")) {
      semicolon_optional_ = true;
      Add(tb, DottedName(Rule::kRoutineName));
      if (P("(")) Add(tb, FunctionArgument());
    } else {
      while (!failed_ && P("<<")) Label(tb);
      if (AcceptKw("declare")) Add(tb, DeclareSpecs(false));
      Add(tb, Body());
    }
    Close(tb);
  }

  bool TimingPointHere() const {
    // The words are not reserved, so the ones behind them decide: BEFORE STATEMENT and AFTER EACH
    // ROW match, while `before NUMBER` still declares a variable.
    return ((Kw("before") || Kw("after")) && (Kw("statement", 1) || (Kw("each", 1) && Kw("row", 2)))) ||
           (Kw("instead") && Kw("of", 1));
  }

  void TimingPoint() {
    if (AcceptKw("instead")) {
      ExpectKw("of");
      ExpectKw("each");
      ExpectKw("row");
      return;
    }
    if (!AcceptKw("before")) ExpectKw("after");
    if (AcceptKw("each")) {
      ExpectKw("row");
    } else {
      ExpectKw("statement");
    }
  }

  void Type(Node* kind) {
    CreateWords();
    ExpectKw("type");
    if (AcceptKw("body")) {
      Add(kind, DottedName(Rule::kTypeName));
      if (!AcceptKw("is")) ExpectKw("as");
      while (!failed_ && !Kw("end")) {
        // The words in front of FUNCTION or PROCEDURE leave no node, so a MAP, STATIC or
        // constructor member comes out as an ordinary function_body or procedure_body.
        while (AcceptKw("member") || AcceptKw("static") || AcceptKw("map") || AcceptKw("order") ||
               AcceptKw("constructor") || AcceptKw("final") || AcceptKw("overriding")) {
        }
        if (!Kw("function") && !Kw("procedure")) {
          Fail();
          break;
        }
        bool function = Kw("function");
        Node* n = Add(kind, Open(function ? Rule::kFunctionBody : Rule::kProcedureBody));
        Subprogram(n, function, true);
        Close(n);
        ExpectP(";");
      }
      ExpectKw("end");
      return;
    }
    semicolon_optional_ = true;
    Add(kind, DottedName(Rule::kTypeName));
    // An object, collection or subtype specification: names, words,
    // literals and parenthesised lists; methods are declared, not defined.
    while (!failed_ && !AtEnd() && !P(";")) {
      // Attributes and method headings are skipped and leave no nodes. The percent sign of %TYPE
      // is accepted here in addition to the marks that Words lets pass.
      if (P("(")) {
        Balanced();
      } else if (Kind() == TokenKind::kPunct && !P(".") && !P(",") && !P("%")) {
        Fail();
      } else {
        ++pos_;
      }
    }
  }

  Tree& t_;
  using Sig = ReaderSig;
  // Both lists are borrowed from the thread's ReaderRoom, filled by the constructor and left
  // unchanged while reading.
  std::vector<size_t>& sig_;
  std::vector<Sig>& info_;
  // Index into `sig_` of the next unread token; after a failure it may lie beyond the end.
  size_t pos_ = 0;
  // Calls of Enter without their Leave so far. A method leaves it as it found it unless the
  // reading has failed.
  int depth_ = 0;
  bool failed_ = false;
  bool semicolon_optional_ = false;
};

bool Parse(Tree& tree) {
  // False means that the text is refused, whether by the lexer or by the reader. The tree may then
  // already hold tokens and some of the nodes.
  if (!Lex(tree)) return false;
  thread_local ReaderRoom room;
  bool read = Reader(tree, room).Run();
  // `sig` speaks for both lists, as they are reserved for the same number of tokens. Assigning a
  // fresh room frees their storage, so that one very long text does not hold on to memory for the
  // life of the thread.
  if (room.sig.capacity() > ReaderRoom::kKept) room = ReaderRoom{};
  return read;
}

}  // namespace kuv::sqlguard::oracle
