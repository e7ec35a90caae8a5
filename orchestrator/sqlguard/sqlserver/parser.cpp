/*
 * Reads a T-SQL text into a tree by recursive descent. Parse lexes the text first, then a Parser
 * copies the tokens that matter into a Room kept by the thread and moves a cursor, pos_, over
 * them, opening and closing nodes on the way. Nodes hold token indexes of the whole stream, so
 * skipped white space and comments stay reachable. Methods for batches, statements, queries and
 * expressions call each other downwards and peek with Kw and P before taking a token. The first
 * thing that does not fit calls Fail, which sets failed_ and sends the cursor to the end; Parse
 * then returns false.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/text.h"
#include "sqlguard/sqlserver/tree.h"

namespace kuv::sqlguard::sqlserver {
namespace {

// The server's reserved words: none of them stands for a bare name, so the
// reader never mistakes a clause, or the start of the next statement, for
// an alias.
constexpr std::string_view kReserved[] = {"add",
                                          "all",
                                          "alter",
                                          "and",
                                          "any",
                                          "as",
                                          "asc",
                                          "authorization",
                                          "backup",
                                          "begin",
                                          "between",
                                          "break",
                                          "browse",
                                          "bulk",
                                          "by",
                                          "cascade",
                                          "case",
                                          "check",
                                          "checkpoint",
                                          "close",
                                          "clustered",
                                          "coalesce",
                                          "collate",
                                          "column",
                                          "commit",
                                          "compute",
                                          "constraint",
                                          "contains",
                                          "containstable",
                                          "continue",
                                          "convert",
                                          "create",
                                          "cross",
                                          "current",
                                          "current_date",
                                          "current_time",
                                          "current_timestamp",
                                          "current_user",
                                          "cursor",
                                          "database",
                                          "dbcc",
                                          "deallocate",
                                          "declare",
                                          "default",
                                          "delete",
                                          "deny",
                                          "desc",
                                          "disk",
                                          "distinct",
                                          "distributed",
                                          "double",
                                          "drop",
                                          "dump",
                                          "else",
                                          "end",
                                          "errlvl",
                                          "escape",
                                          "except",
                                          "exec",
                                          "execute",
                                          "exists",
                                          "exit",
                                          "external",
                                          "fetch",
                                          "file",
                                          "fillfactor",
                                          "for",
                                          "foreign",
                                          "freetext",
                                          "freetexttable",
                                          "from",
                                          "full",
                                          "function",
                                          "goto",
                                          "grant",
                                          "group",
                                          "having",
                                          "holdlock",
                                          "identity",
                                          "identity_insert",
                                          "identitycol",
                                          "if",
                                          "in",
                                          "index",
                                          "inner",
                                          "insert",
                                          "intersect",
                                          "into",
                                          "is",
                                          "join",
                                          "key",
                                          "kill",
                                          "left",
                                          "like",
                                          "lineno",
                                          "load",
                                          "merge",
                                          "national",
                                          "nocheck",
                                          "nonclustered",
                                          "not",
                                          "null",
                                          "nullif",
                                          "of",
                                          "off",
                                          "offsets",
                                          "on",
                                          "open",
                                          "opendatasource",
                                          "openquery",
                                          "openrowset",
                                          "openxml",
                                          "option",
                                          "or",
                                          "order",
                                          "outer",
                                          "over",
                                          "percent",
                                          "pivot",
                                          "plan",
                                          "precision",
                                          "primary",
                                          "print",
                                          "proc",
                                          "procedure",
                                          "public",
                                          "raiserror",
                                          "read",
                                          "readtext",
                                          "reconfigure",
                                          "references",
                                          "replication",
                                          "restore",
                                          "restrict",
                                          "return",
                                          "revert",
                                          "revoke",
                                          "right",
                                          "rollback",
                                          "rowcount",
                                          "rowguidcol",
                                          "rule",
                                          "save",
                                          "schema",
                                          "securityaudit",
                                          "select",
                                          "semantickeyphrasetable",
                                          "semanticsimilaritydetailstable",
                                          "semanticsimilaritytable",
                                          "session_user",
                                          "set",
                                          "setuser",
                                          "shutdown",
                                          "some",
                                          "statistics",
                                          "system_user",
                                          "table",
                                          "tablesample",
                                          "textsize",
                                          "then",
                                          "to",
                                          "top",
                                          "tran",
                                          "transaction",
                                          "trigger",
                                          "truncate",
                                          "try_convert",
                                          "tsequal",
                                          "union",
                                          "unique",
                                          "unpivot",
                                          "update",
                                          "updatetext",
                                          "use",
                                          "user",
                                          "values",
                                          "varying",
                                          "view",
                                          "waitfor",
                                          "when",
                                          "where",
                                          "while",
                                          "with",
                                          "within",
                                          "writetext"};

// The server's own functions, read as such when called by a bare name: an
// aggregate, ranking or analytic function, or a built-in scalar or row-set
// function, never a routine of the database.
constexpr std::string_view kBuiltins[] = {"abs",
                                          "approx_count_distinct",
                                          "ascii",
                                          "avg",
                                          "binary_checksum",
                                          "ceiling",
                                          "char",
                                          "charindex",
                                          "checksum",
                                          "checksum_agg",
                                          "choose",
                                          "compress",
                                          "concat",
                                          "concat_ws",
                                          "count",
                                          "count_big",
                                          "cume_dist",
                                          "datalength",
                                          "dateadd",
                                          "datediff",
                                          "datediff_big",
                                          "datefromparts",
                                          "datename",
                                          "datepart",
                                          "day",
                                          "db_id",
                                          "db_name",
                                          "decompress",
                                          "dense_rank",
                                          "eomonth",
                                          "error_line",
                                          "error_message",
                                          "error_number",
                                          "error_procedure",
                                          "error_severity",
                                          "error_state",
                                          "first_value",
                                          "floor",
                                          "format",
                                          "generate_series",
                                          "getdate",
                                          "getutcdate",
                                          "grouping",
                                          "grouping_id",
                                          "hashbytes",
                                          "ident_current",
                                          "iif",
                                          "isdate",
                                          "isjson",
                                          "isnull",
                                          "isnumeric",
                                          "json_modify",
                                          "json_query",
                                          "json_value",
                                          "lag",
                                          "last_value",
                                          "lead",
                                          "len",
                                          "lower",
                                          "ltrim",
                                          "max",
                                          "min",
                                          "month",
                                          "nchar",
                                          "newid",
                                          "newsequentialid",
                                          "ntile",
                                          "object_id",
                                          "object_name",
                                          "openjson",
                                          "patindex",
                                          "percent_rank",
                                          "percentile_cont",
                                          "percentile_disc",
                                          "power",
                                          "quotename",
                                          "rank",
                                          "replace",
                                          "replicate",
                                          "reverse",
                                          "round",
                                          "row_number",
                                          "rowcount_big",
                                          "rtrim",
                                          "schema_id",
                                          "schema_name",
                                          "scope_identity",
                                          "sign",
                                          "space",
                                          "sqrt",
                                          "stdev",
                                          "stdevp",
                                          "str",
                                          "string_agg",
                                          "string_escape",
                                          "string_split",
                                          "stuff",
                                          "substring",
                                          "sum",
                                          "suser_sname",
                                          "sysdatetime",
                                          "sysdatetimeoffset",
                                          "sysutcdatetime",
                                          "trim",
                                          "unicode",
                                          "upper",
                                          "user_name",
                                          "var",
                                          "varp",
                                          "year"};

// The first eight bytes of a word, packed into one number: a keyword is
// then mostly told apart from a token by one comparison.
uint64_t Head(std::string_view word) {
  // A shorter word leaves the remaining bytes zero, so "in" and "int" differ in the third byte.
  // The number depends on the machine's byte order, which does not matter as long as both sides of
  // a comparison are packed this way.
  uint64_t v = 0;
  std::memcpy(&v, word.data(), std::min<size_t>(word.size(), 8));
  return v;
}

// A fixed set of lower-case words, asked about a word already lower-cased.
class WordSet {
 public:
  template <size_t N>
  explicit WordSet(const std::string_view (&words)[N]) {
    // At most half the slots are filled, so a probe meets an empty slot sooner or later and the
    // loops here and in Contains end. A longer word list needs a larger kSlots.
    static_assert(N * 2 <= kSlots);
    for (std::string_view w : words) {
      // A taken slot sends the word on to the next one, wrapping from 511 to 0. The words are kept
      // as views, so the list given must outlive the set, as the constant lists above do.
      size_t i = Slot(Head(w), w.size());
      while (!slots_[i].word.empty()) i = (i + 1) % kSlots;
      slots_[i] = {Head(w), w};
    }
  }
  bool Contains(uint64_t head, std::string_view lower) const {
    // Probes from the word's own slot with the same step as the constructor; an empty slot proves
    // the word was not put in. `head` must be Head(lower), or the search starts at the wrong
    // place.
    for (size_t i = Slot(head, lower.size()); !slots_[i].word.empty(); i = (i + 1) % kSlots) {
      const Entry& e = slots_[i];
      // Up to eight letters, equal heads and equal sizes already mean equal words. Beyond that the
      // tail is compared too: of the 17 letters of current_timestamp the head covers "current_"
      // and memcmp the other nine.
      if (e.head == head && e.word.size() == lower.size() &&
          (lower.size() <= 8 || std::memcmp(e.word.data() + 8, lower.data() + 8, lower.size() - 8) == 0))
        return true;
    }
    return false;
  }

 private:
  static constexpr size_t kSlots = 512;
  struct Entry {
    uint64_t head = 0;
    std::string_view word;
  };
  static size_t Slot(uint64_t head, size_t size) {
    // The shift by 55 keeps the top 9 bits of the 64-bit product, a number from 0 to 511, which
    // fits kSlots exactly. If kSlots grows, the shift must let more bits through, or no word would
    // start its probe in the new slots.
    return static_cast<size_t>(((head ^ size) * 0x9E3779B97F4A7C15ULL) >> 55) % kSlots;
  }
  std::array<Entry, kSlots> slots_{};
};

const WordSet& Builtins() {
  // Built on the first call and only read afterwards. C++ makes threads that arrive during the
  // building wait until the set is complete.
  static const WordSet set(kBuiltins);
  return set;
}
const WordSet& ReservedWords() {
  static const WordSet set(kReserved);
  return set;
}

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 200;

// The tokens the reader sees: all but white space and comments.
struct Sig {
  // A view into the tree's text, so that text must stay in place while the reader runs.
  std::string_view text;
  std::string_view lower;  // a word lower-cased
  uint64_t head = 0;       // Head() of a word lower-cased or of a punctuation mark
  size_t index = 0;        // in the whole stream
  TokenKind kind = TokenKind::kSpace;
  // Set for words only. A quoted [select] is therefore not reserved and can stand as a name.
  bool reserved = false;
};

// The reader's own room, kept by the thread from one reading to the next
// (a reading never starts another): the tokens it sees and their words
// lower-cased.
struct Room {
  // Room for more tokens or letters than this is given back after the
  // reading.
  static constexpr size_t kKept = 4096;
  std::vector<Sig> sig;
  std::string lowered;
};

}  // namespace

std::string_view RuleName(Rule r) {
  // Indexed by the enum's value, so the order here must be the order of Rule. The assert below
  // catches a missing or extra name but not two that are swapped.
  static constexpr std::array kNames = {
      "tsql_file",
      "batch",
      "sql_clauses",
      "dml_clause",
      "select_statement_standalone",
      "select_statement",
      "query_expression",
      "query_specification",
      "select_list_elem",
      "asterisk",
      "into_clause",
      "with_expression",
      "common_table_expression",
      "table_sources",
      "table_source_item",
      "join_part",
      "apply_",
      "pivot",
      "table_hint",
      "derived_table",
      "full_table_name",
      "full_column_name",
      "scalar_function_name",
      "func_proc_name_server_database_schema",
      "function_call",
      "expression",
      "subquery",
      "search_condition",
      "group_by_item",
      "order_by_clause",
      "top_clause",
      "for_clause",
      "option_clause",
      "insert_statement",
      "update_statement",
      "delete_statement",
      "merge_statement",
      "output_clause",
      "update_elem",
      "table_value_constructor",
      "execute_statement",
      "execute_body",
      "execute_var_string",
      "execute_body_batch",
      "another_statement",
      "cfl_statement",
      "ddl_clause",
      "batch_level_statement",
      "id_",
  };
  static_assert(kNames.size() == static_cast<size_t>(Rule::kName) + 1);
  return kNames[static_cast<size_t>(r)];
}

class Parser {
 public:
  Parser(Tree& t, Room& room) : t_(t), sig_(room.sig), lowered_(room.lowered) {
    sig_.clear();
    // Every word lower-cased once: the reader asks each token about many
    // keywords.
    lowered_.resize(t.text_.size());
    // The buffer gets the size of the whole text before any view of it is taken. The words
    // together cannot be longer than the text, so it does not grow in the loop; if it did, the
    // `lower` views already handed out would point at freed memory.
    size_t at = 0;
    sig_.reserve(t.tokens_.size());
    for (size_t i = 0; i < t.tokens_.size(); ++i) {
      TokenKind k = t.tokens_[i].Kind;
      // Dropped tokens leave a gap in the numbering: `index` keeps the place in the whole stream,
      // and that is what nodes record.
      if (k == TokenKind::kSpace || k == TokenKind::kComment) continue;
      Sig s{.text = t.TokenText(i), .index = i, .kind = k};
      if (k == TokenKind::kWord) {
        for (size_t j = 0; j < s.text.size(); ++j) {
          char c = s.text[j];
          lowered_[at + j] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        s.lower = std::string_view(lowered_).substr(at, s.text.size());
        at += s.text.size();
        s.head = Head(s.lower);
        // Looked up once per word here, since IsName asks for it at many places in the grammar.
        s.reserved = ReservedWords().Contains(s.head, s.lower);
      } else if (k == TokenKind::kPunct) {
        s.head = Head(s.text);
      }
      sig_.push_back(s);
    }
  }

  bool Run() {
    Node* root = t_.Make(Rule::kTsqlFile, 0);
    // The root covers the whole stream, white space and comments at both ends included, so its
    // range is set by hand. Close would end it at the last token the reader saw.
    root->last = t_.tokens_.empty() ? 0 : t_.tokens_.size() - 1;
    t_.root_ = root;
    while (!failed_ && !AtEnd()) {
      // A GO line parts two batches and leaves no node, so several in a row, or one at the head of
      // the text, make no empty batch.
      if (Kind() == TokenKind::kGo) {
        ++pos_;
        continue;
      }
      root->kids.push_back(Batch());
    }
    return !failed_;
  }

 private:
  // ---- Tokens ----

  bool AtEnd(size_t ahead = 0) const { return pos_ + ahead >= sig_.size(); }
  // The end of the batch: the end of the text or a GO line.
  bool AtBatchEnd(size_t ahead = 0) const { return AtEnd(ahead) || Kind(ahead) == TokenKind::kGo; }
  // At the end this gives the last token's index, so a node opened there still points into the
  // stream; with no tokens to read it gives 0.
  size_t Tok() const { return AtEnd() ? (sig_.empty() ? 0 : sig_.back().index) : sig_[pos_].index; }
  // Past the end the kind is kSpace, which the constructor keeps out of sig_, so a test for a real
  // kind cannot match there.
  TokenKind Kind(size_t ahead = 0) const { return AtEnd(ahead) ? TokenKind::kSpace : sig_[pos_ + ahead].kind; }
  std::string_view Text(size_t ahead = 0) const { return AtEnd(ahead) ? "" : sig_[pos_ + ahead].text; }
  // Whether the token `ahead` is of kind `k` and reads `lit` (lower-cased
  // for a word). The literal's length is known where it is written, so the
  // comparison folds into a few instructions.
  template <size_t N>
  [[gnu::always_inline]] bool Is(TokenKind k, const char (&lit)[N], size_t ahead) const {
    // N counts the literal's closing zero as well, hence the one taken off.
    constexpr size_t kLen = N - 1;
    if (AtEnd(ahead)) return false;
    const Sig& s = sig_[pos_ + ahead];
    if (s.kind != k || s.text.size() != kLen) return false;
    uint64_t head = 0;
    // Packs the literal the way Head packs a token, with zeros after a short one, so that one
    // comparison of numbers settles words of up to eight letters.
    std::memcpy(&head, lit, kLen < 8 ? kLen : 8);
    if (s.head != head) return false;
    // `lower` is filled for words alone, so marks must not get this far; P asserts that its
    // literal has at most eight characters.
    if constexpr (kLen > 8) return std::memcmp(s.lower.data() + 8, lit + 8, kLen - 8) == 0;
    return true;
  }
  // `kw` is written in lower case. Keywords are ASCII: no name with other
  // letters can spell one.
  template <size_t N>
  [[gnu::always_inline]] bool Kw(const char (&kw)[N], size_t ahead = 0) const {
    return Is(TokenKind::kWord, kw, ahead);
  }
  template <size_t N>
  [[gnu::always_inline]] bool P(const char (&p)[N], size_t ahead = 0) const {
    static_assert(N - 1 <= 8);
    return Is(TokenKind::kPunct, p, ahead);
  }
  template <size_t N>
  bool AcceptKw(const char (&kw)[N]) {
    // Without a match the cursor stays where it is, so a chain of these calls tries one
    // alternative after another. Where two words are possible the grammar writes `if
    // (!AcceptKw(a)) ExpectKw(b)`, which fails only when neither fits.
    if (!Kw(kw)) return false;
    ++pos_;
    return true;
  }
  template <size_t N>
  bool AcceptP(const char (&p)[N]) {
    if (!P(p)) return false;
    ++pos_;
    return true;
  }
  template <size_t N>
  void ExpectKw(const char (&kw)[N]) {
    if (!AcceptKw(kw)) Fail();
  }
  // A keyword known only as the reader runs.
  void ExpectKw(std::string_view kw) {
    if (AtEnd() || sig_[pos_].kind != TokenKind::kWord || sig_[pos_].lower != kw) {
      Fail();
      return;
    }
    ++pos_;
  }
  template <size_t N>
  void ExpectP(const char (&p)[N]) {
    if (!AcceptP(p)) Fail();
  }
  // With the cursor at the end, Kw, P and IsName answer false to whatever is asked, so callers
  // unwind along their usual paths without a check after each step. Some of them put a saved
  // cursor back afterwards; failed_ stays set all the same, which is why loops test it too.
  void Fail() {
    failed_ = true;
    pos_ = sig_.size();
  }
  // A name: a quoted name, or a word that is not reserved.
  bool IsName(size_t ahead = 0) const {
    if (AtEnd(ahead)) return false;
    const Sig& s = sig_[pos_ + ahead];
    return s.kind == TokenKind::kQuoted || (s.kind == TokenKind::kWord && !s.reserved);
  }

  // Counts one level of nesting for as long as it lives.
  struct Deeper {
    // One pair of parentheses costs three levels, as Expression, Not and Unary each hold a guard.
    // A plain SELECT of a number uses three levels before its first expression, so with 64 pairs
    // around the number the depth reaches 3 + 65 * 3 = 198 and the text is read; with 65 pairs it
    // passes 200 and is refused.
    explicit Deeper(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxDepth) p_.Fail();
    }
    // Runs also when the limit was passed, so the count stays in step with the guards alive.
    ~Deeper() { --p_.depth_; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;
    Parser& p_;
  };

  // ---- Nodes ----

  Node* Open(Rule r) { return t_.Make(r, Tok()); }
  Node* Close(Node* n) {
    // The node ends at the last token taken. The upper bound is needed because code that advances
    // right after Fail leaves the cursor beyond the end of sig_.
    if (pos_ > 0 && pos_ <= sig_.size()) n->last = sig_[pos_ - 1].index;
    // A node that took no token would end before it starts; it is stretched to its first token, so
    // ranges are never backwards.
    if (n->last < n->first) n->last = n->first;
    return n;
  }
  Node* Leaf(Rule r) {
    // Takes one token without looking at it, so the caller must have checked its kind.
    Node* n = Open(r);
    ++pos_;
    return Close(n);
  }
  Node* Name(Rule r = Rule::kName) {
    if (!IsName()) {
      Fail();
      // A failed reading still returns a node, here and in the methods below, so callers can push
      // the result without a test for null.
      return Open(r);
    }
    return Leaf(r);
  }
  Node* Wrap(Rule r, Node* first) {
    // Puts a node around one that was read before its holder was known, such as a WITH or the left
    // side of a join, and starts where that one starts. The end is not set here: the caller has to
    // Close the node or set `last` itself, as Join does.
    Node* n = t_.Make(r, first->first);
    n->kids.push_back(first);
    return n;
  }

  // A dotted name of up to four parts, parts skipped between two dots
  // (db..t) included; false when none is there.
  bool DottedName() {
    if (!IsName()) return false;
    ++pos_;
    // `parts` counts empty places too. In srv...t the first dot is taken, the two further dots
    // raise `parts` from 1 to 3, and t is the fourth. A fifth part is not taken: its dot stays at
    // the cursor for the caller to refuse.
    for (int parts = 1; P(".") && parts < 4; ++parts) {
      ++pos_;
      while (P(".") && parts < 3) {
        ++pos_;
        ++parts;
      }
      if (!IsName()) {
        Fail();
        return false;
      }
      ++pos_;
    }
    return true;
  }
  Node* FullName(Rule r) {
    // One node without kids covers the whole name, dots included; the parts have to be read from
    // the tokens in its range.
    Node* n = Open(r);
    if (!DottedName()) Fail();
    return Close(n);
  }

  // Skips a run of tokens with balanced parentheses up to the closing one,
  // the "(" already taken.
  void Balanced() {
    // Starts at 1 for the parenthesis the caller took: over the rest of (a (b) c) the depth goes
    // 1, 2, 1, 0. What lies between gets no nodes of its own. A GO line or the end of the text
    // before the closing mark fails.
    int depth = 1;
    while (!AtBatchEnd()) {
      if (P("(")) ++depth;
      if (P(")") && --depth == 0) {
        ++pos_;
        return;
      }
      ++pos_;
    }
    Fail();
  }

  // ---- Batches ----

  Node* Batch() {
    Node* b = Open(Rule::kBatch);
    // The definition of a routine or view must fill its batch alone, so this is asked once, at the
    // batch's head.
    if (MakesRoutine()) {
      b->kids.push_back(BatchLevel());
    } else {
      // T-SQL lets a procedure be called without EXEC only as the first statement of a batch, so a
      // bare name is tried here and nowhere later. A name before ":" is a label and goes to
      // SqlClauses. THROW is not a reserved word and would pass for a procedure's name without its
      // own test.
      if (IsName() && !StartsStatementWord() && !P(":", 1)) b->kids.push_back(ExecuteBodyBatch());
      while (!failed_ && !AtBatchEnd()) {
        // Semicolons between statements are dropped. SqlClauses either takes a token or fails, so
        // the loop comes to an end.
        if (AcceptP(";")) continue;
        b->kids.push_back(SqlClauses());
      }
    }
    return Close(b);
  }

  // Non-reserved words that start a statement.
  bool StartsStatementWord() const { return Kw("throw"); }

  bool MakesRoutine() const {
    size_t at = 0;
    if (Kw("create")) {
      at = 1;
      // `at` is the place of the word that tells the kind of object: 1 in CREATE VIEW, 3 in CREATE
      // OR ALTER VIEW. CREATE TABLE matches none of the kinds below and is left to Ddl.
      if (Kw("or", 1) && Kw("alter", 2)) at = 3;
    } else if (Kw("alter")) {
      at = 1;
    } else {
      return false;
    }
    return Kw("proc", at) || Kw("procedure", at) || Kw("function", at) || Kw("trigger", at) || Kw("view", at);
  }

  // A procedure named without EXEC at the head of a batch.
  Node* ExecuteBodyBatch() {
    Node* n = Open(Rule::kExecuteBodyBatch);
    // The name gets the same kind of node as after EXEC, so a call is found in the same way
    // whether or not EXEC is written.
    n->kids.push_back(FullName(Rule::kFuncProcNameServerDatabaseSchema));
    ExecArguments();
    return Close(n);
  }

  Node* BatchLevel() {
    Node* n = Open(Rule::kBatchLevelStatement);
    bool view = false, function = false;
    // CREATE [OR ALTER] or ALTER, the kind of object, and its name.
    size_t at = Kw("create") && Kw("or", 1) ? 3 : 1;
    if (!Kw("view", at) && !Kw("trigger", at)) {
      view = false;
      function = Kw("function", at);
      // Steps over everything up to the kind of object: in CREATE OR ALTER FUNCTION dbo.f `at` is
      // 3, four tokens are passed, and the cursor stands on dbo.
      pos_ += at + 1;
      n->kids.push_back(FullName(Rule::kFuncProcNameServerDatabaseSchema));
    }
    // The header, up to the AS before the body: parameters, options, and a
    // trigger's table and events.
    while (!AtBatchEnd()) {
      if (Kw("view")) view = true;
      if (Kw("function")) function = true;
      if (P("(")) {
        // A list in parentheses is passed as a whole, so an AS between a parameter and its type in
        // there cannot end the header.
        ++pos_;
        Balanced();
        continue;
      }
      // EXECUTE AS in the options, and @p AS type among the parameters.
      if ((Kw("execute") || Kw("exec")) && Kw("as", 1)) {
        pos_ += 2;
        continue;
      }
      // In CREATE PROC p @x AS int AS SELECT 1 the first AS follows a variable and belongs to the
      // parameter; the second one ends the header.
      if (Kw("as") && pos_ > 0 && sig_[pos_ - 1].kind == TokenKind::kVariable) {
        ++pos_;
        continue;
      }
      // A function may leave out the AS before its BEGIN, so BEGIN ends the header as well and is
      // left for the body.
      if (function && Kw("begin")) break;
      if (Kw("as")) break;
      ++pos_;
    }
    // A header that runs to the end of the batch without reaching a body is refused.
    if (Kw("as")) {
      ++pos_;
    } else if (!(function && Kw("begin"))) {
      Fail();
      return Close(n);
    }
    // The body of a view is one query. WITH CHECK OPTION and a semicolon may follow, and then the
    // batch must be over.
    if (view) {
      Node* with = Kw("with") ? With() : nullptr;
      n->kids.push_back(SelectStatement(with, Rule::kSelectStatementStandalone));
      if (Kw("with") && Kw("check", 1) && Kw("option", 2)) pos_ += 3;
      AcceptP(";");
      if (!AtBatchEnd()) Fail();
      return Close(n);
    }
    if (function) {
      if (AcceptKw("return")) {
        // An inline table-valued function: one query and nothing else.
        n->kids.push_back(P("(") ? Subquery() : SelectStatement());
        AcceptP(";");
        if (!AtBatchEnd()) Fail();
        return Close(n);
      }
      // The function's own BEGIN and END are taken here, so its statements hang directly from this
      // node and not from a cfl_statement.
      if (AcceptKw("begin")) {
        while (!failed_ && !Kw("end")) {
          if (AtBatchEnd()) {
            Fail();
            break;
          }
          if (AcceptP(";")) continue;
          n->kids.push_back(SqlClauses());
        }
        ExpectKw("end");
      }
    }
    // A routine's body runs to the end of the batch, not to the END of its first block: whatever
    // follows that block still belongs to the routine.
    while (!failed_ && !AtBatchEnd()) {
      if (AcceptP(";")) continue;
      n->kids.push_back(SqlClauses());
    }
    return Close(n);
  }

  // ---- Statements ----

  Node* SqlClauses() {
    // Statements nest through blocks, IF and WHILE, so they count towards the depth limit like
    // expressions do.
    Deeper d(*this);
    Node* s = Open(Rule::kSqlClauses);
    if (failed_) return s;
    // The order of these tests matters. UPDATE STATISTICS is kept out here and picked up by the
    // "update" in the last list. BEGIN opens a block unless TRAN, TRANSACTION or DISTRIBUTED
    // follows, so a BEGIN that gets as far as the third list starts a transaction.
    if (Kw("with") || Kw("select") || Kw("insert") || Kw("delete") || Kw("merge") ||
        (Kw("update") && !Kw("statistics", 1)) || (P("(") && StartsQueryInParens())) {
      s->kids.push_back(Dml());
    } else if (Kw("begin") && !(Kw("tran", 1) || Kw("transaction", 1) || Kw("distributed", 1))) {
      s->kids.push_back(Cfl());
    } else if (Kw("if") || Kw("while") || Kw("break") || Kw("continue") || Kw("goto") || Kw("return") || Kw("throw") ||
               Kw("print") || Kw("raiserror") || Kw("waitfor") || (IsName() && P(":", 1))) {
      s->kids.push_back(Cfl());
    } else if (Kw("exec") || Kw("execute") || Kw("declare") || Kw("set") || Kw("begin") || Kw("commit") ||
               Kw("rollback") || Kw("save") || Kw("use") || Kw("open") || Kw("close") || Kw("deallocate") ||
               Kw("fetch")) {
      s->kids.push_back(Another());
    } else if (Kw("create") || Kw("alter") || Kw("drop") || Kw("truncate") || Kw("grant") || Kw("revoke") ||
               Kw("deny") || Kw("dbcc") || Kw("backup") || Kw("restore") || Kw("kill") || Kw("checkpoint") ||
               Kw("reconfigure") || Kw("shutdown") || Kw("bulk") || Kw("update")) {
      s->kids.push_back(Ddl());
    } else {
      // Reached, for example, by a procedure named without EXEC after the first statement of a
      // batch.
      Fail();
    }
    return Close(s);
  }

  // Whether the "(" at the cursor opens a query: ( SELECT, ( ( SELECT...
  bool StartsQueryInParens() const {
    // Looks ahead and leaves the cursor alone. ((SELECT 1)) has SELECT after two parentheses and
    // gives true, ((1 + 2)) gives false and is read as a value.
    size_t i = 0;
    while (P("(", i)) ++i;
    return Kw("select", i);
  }

  Node* Dml() {
    Node* d = Open(Rule::kDmlClause);
    // WITH comes before the word that tells the kind of statement, so it is read first and handed
    // on. The statement then wraps itself around it, and its range starts at WITH.
    Node* with = Kw("with") ? With() : nullptr;
    Node* stmt = nullptr;
    if (Kw("select") || P("(")) {
      stmt = SelectStatement(with, Rule::kSelectStatementStandalone);
    } else if (Kw("insert")) {
      stmt = Insert(with);
    } else if (Kw("update")) {
      stmt = Update(with);
    } else if (Kw("delete")) {
      stmt = Delete(with);
    } else if (Kw("merge")) {
      stmt = Merge(with);
    } else {
      Fail();
      return Close(d);
    }
    d->kids.push_back(stmt);
    return Close(d);
  }

  Node* With() {
    Node* w = Open(Rule::kWithExpression);
    ExpectKw("with");
    do {
      Node* c = Open(Rule::kCommonTableExpression);
      // The first kid is the name, the listed columns follow if there are any, and the subquery
      // comes last.
      c->kids.push_back(Name());
      if (AcceptP("(")) {
        do c->kids.push_back(Name());
        while (AcceptP(","));
        ExpectP(")");
      }
      ExpectKw("as");
      c->kids.push_back(Subquery());
      w->kids.push_back(Close(c));
    } while (!failed_ && AcceptP(","));
    return Close(w);
  }

  // ---- Queries ----

  // A whole SELECT: its query, ORDER BY, FOR and OPTION. The first query
  // specification may hold an INTO.
  Node* SelectStatement(Node* with = nullptr, Rule r = Rule::kSelectStatement) {
    Deeper d(*this);
    // The WITH, when there is one, becomes the first kid, before the query it serves.
    Node* s = with != nullptr ? Wrap(r, with) : Open(r);
    if (failed_) return s;
    // An INTO can be read only under the standalone rule. Subqueries, table expressions, cursors
    // and the source of an INSERT come in with the default rule, and an INTO in them is refused.
    Node* q = QueryExpression(r == Rule::kSelectStatementStandalone);
    s->kids.push_back(q);
    // Marks a SELECT that creates a table. The INTO sits inside the first query specification,
    // perhaps below a UNION or parentheses, hence the walk.
    Walk(q, [&](const Node* n) {
      if (n->rule == Rule::kIntoClause) s->flag = true;
    });
    if (Kw("order")) s->kids.push_back(OrderBy(true));
    // FOR is taken only before XML, JSON or BROWSE. After a cursor's query comes FOR READ ONLY or
    // FOR UPDATE, which must stay at the cursor for Declare.
    if (Kw("for") && (Kw("xml", 1) || Kw("json", 1) || Kw("browse", 1))) s->kids.push_back(For());
    if (Kw("option") && P("(", 1)) s->kids.push_back(Option());
    return Close(s);
  }

  Node* QueryExpression(bool first) {
    Deeper d(*this);
    Node* q = Open(Rule::kQueryExpression);
    if (failed_) return q;
    // Terms hang side by side from this node in the order written. Only the first can hold an
    // INTO, so the later ones are read with false.
    q->kids.push_back(QueryTerm(first));
    while (!failed_ && (Kw("union") || Kw("except") || Kw("intersect"))) {
      bool except = Kw("except");
      if (AcceptKw("union")) {
        AcceptKw("all");
      } else {
        // EXCEPT and INTERSECT have no ALL form: an ALL after them meets the SELECT expected by
        // the next term and fails.
        ++pos_;
      }
      Node* term = QueryTerm(false);
      // Marks the right side of an EXCEPT, whose rows are taken away from the result, not added to
      // it. In a UNION b EXCEPT c the flag is on c alone.
      term->flag = except;
      q->kids.push_back(term);
    }
    return Close(q);
  }

  Node* QueryTerm(bool first) {
    if (AcceptP("(")) {
      // The parentheses add no node: the inner query_expression stands as the term itself. `first`
      // is passed on, so an INTO in a parenthesised first query is still accepted.
      Node* inner = QueryExpression(first);
      if (Kw("order")) inner->kids.push_back(OrderBy(true));
      ExpectP(")");
      return inner;
    }
    return QuerySpecification(first);
  }

  Node* QuerySpecification(bool first) {
    Node* q = Open(Rule::kQuerySpecification);
    ExpectKw("select");
    if (!AcceptKw("all")) AcceptKw("distinct");
    if (Kw("top")) q->kids.push_back(Top());
    do q->kids.push_back(SelectListElem(false));
    while (!failed_ && AcceptP(","));
    if (Kw("into")) {
      if (!first) Fail();
      Node* into = Open(Rule::kIntoClause);
      ++pos_;
      into->kids.push_back(FullName(Rule::kFullTableName));
      q->kids.push_back(Close(into));
    }
    // Clauses are tried in the one order T-SQL allows. A clause out of place is not taken, stays
    // at the cursor and makes the caller fail.
    if (AcceptKw("from")) q->kids.push_back(TableSources());
    if (AcceptKw("where")) q->kids.push_back(Condition());
    if (Kw("group") && Kw("by", 1)) {
      pos_ += 2;
      AcceptKw("all");
      do {
        Node* g = Open(Rule::kGroupByItem);
        // A plain list gives one group_by_item per expression; ROLLUP, CUBE and GROUPING SETS put
        // their whole list into a single item.
        bool grouped = AcceptKw("rollup") || AcceptKw("cube");
        if (!grouped && Kw("grouping") && Kw("sets", 1)) {
          pos_ += 2;
          grouped = true;
        }
        if (grouped) {
          ExpectP("(");
          // Empty parentheses stand for the grand total, as in GROUPING SETS ((a), ()), and are
          // allowed in this list alone.
          g->kids.push_back(ExpressionList(true));
          ExpectP(")");
        } else {
          g->kids.push_back(Expression());
        }
        q->kids.push_back(Close(g));
      } while (!failed_ && AcceptP(","));
      // The older spelling, GROUP BY a WITH ROLLUP; it leaves no node.
      if (Kw("with") && (Kw("rollup", 1) || Kw("cube", 1))) pos_ += 2;
    }
    if (AcceptKw("having")) q->kids.push_back(Condition());
    return Close(q);
  }

  Node* Top() {
    Node* t = Open(Rule::kTopClause);
    ExpectKw("top");
    if (P("(")) {
      t->kids.push_back(Expression());
    } else if (Kind() == TokenKind::kNumber || Kind() == TokenKind::kVariable) {
      ++pos_;
    } else {
      Fail();
    }
    AcceptKw("percent");
    if (Kw("with") && Kw("ties", 1)) pos_ += 2;
    return Close(t);
  }

  // One item of a select list or an OUTPUT list.
  Node* SelectListElem(bool output) {
    Node* e = Open(Rule::kSelectListElem);
    // Looked for before Expression, which knows * only as an operator between two operands.
    if (P("*")) {
      e->kids.push_back(Leaf(Rule::kAsterisk));
      return Close(e);
    }
    // t.* and dbo.t.*: a dotted name that ends in a star.
    {
      // Steps over pairs of name and dot. In dbo.t.* two pairs make i = 4, the star is there, and
      // i + 1 = 5 tokens are taken. In a.b * 2 only a and its dot are passed, token 2 is b and not
      // a star, and the item goes on as an expression.
      size_t i = 0;
      while (IsName(i) && P(".", i + 1)) i += 2;
      if (i > 0 && P("*", i)) {
        Node* a = Open(Rule::kAsterisk);
        pos_ += i + 1;
        e->kids.push_back(Close(a));
        return Close(e);
      }
    }
    // SELECT @v = x assigns instead of returning a column, and the flag says so. The variable and
    // the operator are passed over without a node, so the expression is the only kid.
    if (!output && Kind() == TokenKind::kVariable && IsAssignment(1)) {
      e->flag = true;
      pos_ += 2;
      e->kids.push_back(Expression());
      return Close(e);
    }
    // alias = expression
    if (!output && (IsName() || Kind() == TokenKind::kString) && P("=", 1)) {
      // T-SQL takes id = 2 in a select list as the column 2 under the alias id, so this must come
      // before Expression, which would read a comparison. The alias is the first kid here, while
      // Alias adds it as the last one.
      e->kids.push_back(Leaf(Rule::kName));
      ++pos_;
      e->kids.push_back(Expression());
      return Close(e);
    }
    e->kids.push_back(Expression());
    Alias(e, true);
    return Close(e);
  }

  bool IsAssignment(size_t ahead) const {
    return P("=", ahead) || P("+=", ahead) || P("-=", ahead) || P("*=", ahead) || P("/=", ahead) || P("%=", ahead) ||
           P("&=", ahead) || P("|=", ahead) || P("^=", ahead);
  }

  // Words that are not reserved but open the clause after a bare alias.
  bool OpensClause() const { return Kw("using") || Kw("output") || Kw("offset") || Kw("apply"); }

  // [AS] alias; a string alias only where a select item allows one.
  void Alias(Node* n, bool string_alias) {
    // After AS a name such as output is taken as the alias. Without AS it could open the next
    // clause: in MERGE orders USING ... the word USING is not reserved and would become the alias
    // of orders but for OpensClause.
    if (AcceptKw("as")) {
      if (IsName() || (string_alias && Kind() == TokenKind::kString)) {
        n->kids.push_back(Leaf(Rule::kName));
      } else {
        Fail();
      }
      return;
    }
    if ((IsName() && !OpensClause()) || (string_alias && Kind() == TokenKind::kString))
      n->kids.push_back(Leaf(Rule::kName));
  }

  Node* TableSources() {
    Node* s = Open(Rule::kTableSources);
    do s->kids.push_back(TableSourceItemJoined());
    while (!failed_ && AcceptP(","));
    return Close(s);
  }

  // A table source with the joins, APPLY, PIVOT and UNPIVOT that follow it.
  Node* TableSourceItemJoined() {
    Deeper d(*this);
    // Whatever follows wraps the item read so far: a JOIN b ON x JOIN c ON y ends as a node for
    // the second join that holds the node for the first.
    Node* item = TableSourceItem();
    while (!failed_) {
      // The words before JOIN are taken one by one. If JOIN does not come after them, the cursor
      // returns here and they are left to the caller.
      size_t save = pos_;
      // Asked before the join words, since CROSS also opens CROSS JOIN. The right side of APPLY is
      // a single source, so joins written after it apply to the whole item so far, and it has no
      // ON.
      if (Kw("cross") && Kw("apply", 1)) {
        Node* a = Open(Rule::kApply);
        pos_ += 2;
        a->kids.push_back(TableSourceItem());
        item = Join(item, Close(a));
        continue;
      }
      if (Kw("outer") && Kw("apply", 1)) {
        Node* a = Open(Rule::kApply);
        pos_ += 2;
        a->kids.push_back(TableSourceItem());
        item = Join(item, Close(a));
        continue;
      }
      if (Kw("pivot") || Kw("unpivot")) {
        Node* p = Open(Rule::kPivot);
        bool unpivot = Kw("unpivot");
        ++pos_;
        ExpectP("(");
        // PIVOT begins with an aggregate call such as SUM(amount), UNPIVOT with the name of the
        // new value column. From FOR on the two are read alike, and the names in the IN list
        // become column names in both.
        if (unpivot) {
          p->kids.push_back(Name());
        } else {
          p->kids.push_back(Expression());  // the aggregate call
        }
        ExpectKw("for");
        p->kids.push_back(FullName(Rule::kFullColumnName));
        ExpectKw("in");
        ExpectP("(");
        do p->kids.push_back(FullName(Rule::kFullColumnName));
        while (!failed_ && AcceptP(","));
        ExpectP(")");
        ExpectP(")");
        Alias(p, false);
        item = Join(item, Close(p));
        continue;
      }
      Node* j = Open(Rule::kJoinPart);
      bool cross = false;
      if (AcceptKw("cross")) {
        cross = true;
      } else if (AcceptKw("inner")) {
      } else if (Kw("left") || Kw("right") || Kw("full")) {
        ++pos_;
        AcceptKw("outer");
      }
      if (!cross && (Kw("loop") || Kw("hash") || Kw("merge") || Kw("remote")) && Kw("join", 1)) ++pos_;
      if (!AcceptKw("join")) {
        pos_ = save;
        break;
      }
      // The right side reads its own joins before the ON is asked for. That covers a JOIN b JOIN c
      // ON x ON y, where x closes the inner join of b and c and y the outer one.
      j->kids.push_back(TableSourceItemJoined());
      // CROSS JOIN is the one form without a condition; for the others a missing ON fails.
      if (!cross) {
        ExpectKw("on");
        j->kids.push_back(Condition());
      }
      item = Join(item, Close(j));
    }
    return item;
  }

  Node* Join(Node* left, Node* part) {
    Node* n = Wrap(Rule::kTableSourceItem, left);
    n->kids.push_back(part);
    // Set by hand, because this node is finished without Close and Wrap leaves the end open.
    n->last = part->last;
    return n;
  }

  Node* TableSourceItem() {
    Deeper d(*this);
    Node* item = Open(Rule::kTableSourceItem);
    if (failed_) return item;
    // Three things can open with a parenthesis: a query, a VALUES list, or a group of joined
    // sources. The first two become a derived_table, whose alias may be followed by column names;
    // the group takes no alias.
    if (P("(")) {
      if (StartsQueryInParens()) {
        Node* dt = Open(Rule::kDerivedTable);
        dt->kids.push_back(Subquery());
        item->kids.push_back(Close(dt));
        Alias(item, false);
        ColumnAliases(item);
      } else if (Kw("values", 1)) {
        Node* dt = Open(Rule::kDerivedTable);
        // Values starts at its keyword, so the pair of parentheses around the whole list is taken
        // here.
        ++pos_;
        dt->kids.push_back(Values());
        ExpectP(")");
        item->kids.push_back(Close(dt));
        Alias(item, false);
        ColumnAliases(item);
      } else {
        ++pos_;
        item->kids.push_back(TableSources());
        ExpectP(")");
      }
      return Close(item);
    }
    if (Kind() == TokenKind::kVariable) {
      // A table variable becomes a plain name node, which keeps it apart from the full_table_name
      // of a table.
      item->kids.push_back(Leaf(Rule::kName));
      Alias(item, false);
      return Close(item);
    }
    // OPENROWSET, OPENQUERY, OPENDATASOURCE, OPENXML and CONTAINSTABLE are reserved words, so a
    // source that starts with one of them ends here and the text is refused.
    if (!IsName()) {
      Fail();
      return Close(item);
    }
    // The name is first read just to see what follows it. FunctionCall and FullName read it again
    // to make their nodes, so the cursor goes back before either.
    size_t save = pos_;
    DottedName();
    if (P("(")) {
      // A table-valued function, OPENJSON included.
      pos_ = save;
      bool openjson = Kw("openjson") && P("(", 1);
      item->kids.push_back(FunctionCall());
      // WITH after OPENJSON describes the columns of its result and is no table hint; it is passed
      // over without a node.
      if (openjson && Kw("with") && P("(", 1)) {
        pos_ += 2;
        Balanced();
      }
      Alias(item, false);
      ColumnAliases(item);
      return Close(item);
    }
    pos_ = save;
    item->kids.push_back(FullName(Rule::kFullTableName));
    Alias(item, false);
    if (Kw("with") && P("(", 1)) {
      // The node covers WITH up to the closing parenthesis. The hints inside are not told apart
      // here.
      Node* h = Open(Rule::kTableHint);
      pos_ += 2;
      Balanced();
      item->kids.push_back(Close(h));
    }
    return Close(item);
  }

  void ColumnAliases(Node* item) {
    // The list is optional. In AS t (a, b) the names a and b are added behind the alias as further
    // name nodes.
    if (!AcceptP("(")) return;
    do item->kids.push_back(Name());
    while (!failed_ && AcceptP(","));
    ExpectP(")");
  }

  Node* Values() {
    Node* v = Open(Rule::kTableValueConstructor);
    ExpectKw("values");
    do {
      // Each row becomes one expression node that holds its values: VALUES (1, 2), (3, 4) gives
      // two kids with two kids each. The lengths of the rows are not compared.
      ExpectP("(");
      v->kids.push_back(ExpressionList(false));
      ExpectP(")");
    } while (!failed_ && AcceptP(","));
    return Close(v);
  }

  Node* Subquery() {
    Node* s = Open(Rule::kSubquery);
    // The node's range includes its own parentheses. A second pair, as in ((SELECT 1)), is taken
    // by QueryTerm.
    ExpectP("(");
    s->kids.push_back(SelectStatement());
    ExpectP(")");
    return Close(s);
  }

  Node* OrderBy(bool offset) {
    Node* o = Open(Rule::kOrderByClause);
    ExpectKw("order");
    ExpectKw("by");
    do {
      o->kids.push_back(Expression());
      // The direction is passed over and leaves no mark on the tree.
      if (!AcceptKw("asc")) AcceptKw("desc");
    } while (!failed_ && AcceptP(","));
    // OFFSET and FETCH belong to the ORDER BY of a query; the ones inside OVER and WITHIN GROUP
    // pass false and leave such words to be refused. FETCH is accepted only behind an OFFSET.
    if (offset && AcceptKw("offset")) {
      o->kids.push_back(Expression());
      if (!AcceptKw("rows")) ExpectKw("row");
      if (AcceptKw("fetch")) {
        if (!AcceptKw("next")) ExpectKw("first");
        o->kids.push_back(Expression());
        if (!AcceptKw("rows")) ExpectKw("row");
        ExpectKw("only");
      }
    }
    return Close(o);
  }

  Node* For() {
    Node* f = Open(Rule::kForClause);
    ExpectKw("for");
    if (AcceptKw("browse")) return Close(f);
    bool xml = AcceptKw("xml");
    if (!xml) ExpectKw("json");
    // RAW('row'), AUTO, EXPLICIT, PATH('x'), then options.
    do {
      // The mode and its options are read by the same loop, so PATH('x'), ROOT('r') takes two
      // turns. Whether a word suits XML or JSON is not checked.
      if (Kind() != TokenKind::kWord || sig_[pos_].reserved) {
        Fail();
        break;
      }
      bool elements = Kw("elements");
      ++pos_;
      if (AcceptP("(")) {
        if (Kind() == TokenKind::kString) ++pos_;
        ExpectP(")");
      }
      // ELEMENTS alone may have a second word without a comma, XSINIL or ABSENT.
      if (elements && !AcceptKw("xsinil")) AcceptKw("absent");
    } while (!failed_ && AcceptP(","));
    return Close(f);
  }

  Node* Option() {
    Node* o = Open(Rule::kOptionClause);
    ExpectKw("option");
    ExpectP("(");
    Balanced();
    return Close(o);
  }

  // ---- Writes ----

  Node* Target() {
    // A table variable, as in INSERT INTO @t, is told by its name node; any other target must be a
    // table's name.
    if (Kind() == TokenKind::kVariable) return Leaf(Rule::kName);
    return FullName(Rule::kFullTableName);
  }

  void Hints(Node* n) {
    if (Kw("with") && P("(", 1)) {
      Node* h = Open(Rule::kTableHint);
      pos_ += 2;
      Balanced();
      n->kids.push_back(Close(h));
    }
  }

  void TopOf(Node* n) {
    if (Kw("top")) {
      Node* t = Open(Rule::kTopClause);
      ++pos_;
      // A write takes TOP only with parentheses, unlike a SELECT, where a bare number will do.
      if (!P("(")) Fail();
      t->kids.push_back(Expression());
      AcceptKw("percent");
      n->kids.push_back(Close(t));
    }
  }

  void Output(Node* n) {
    // A loop, because T-SQL allows an OUTPUT ... INTO followed by a second OUTPUT that returns
    // rows to the client.
    while (!failed_ && Kw("output")) {
      Node* o = Open(Rule::kOutputClause);
      ++pos_;
      // `true` switches off the forms @v = x and alias = x, which belong to a SELECT.
      do o->kids.push_back(SelectListElem(true));
      while (!failed_ && AcceptP(","));
      if (AcceptKw("into")) {
        o->kids.push_back(Target());
        // A parenthesis before SELECT is not a column list: in INSERT INTO t OUTPUT inserted.id
        // INTO @log (SELECT 1) it opens the source of the INSERT and stays for Insert.
        if (P("(") && !Kw("select", 1)) {
          ++pos_;
          do o->kids.push_back(Name());
          while (!failed_ && AcceptP(","));
          ExpectP(")");
        }
      }
      n->kids.push_back(Close(o));
    }
  }

  Node* Insert(Node* with) {
    Node* s = with != nullptr ? Wrap(Rule::kInsertStatement, with) : Open(Rule::kInsertStatement);
    ExpectKw("insert");
    TopOf(s);
    AcceptKw("into");
    s->kids.push_back(Target());
    Hints(s);
    // Here too the word after the parenthesis decides: INSERT INTO t (SELECT 1) has no column
    // list, and its query is read at the end of this method.
    if (P("(") && !Kw("select", 1)) {
      ++pos_;
      do s->kids.push_back(FullName(Rule::kFullColumnName));
      while (!failed_ && AcceptP(","));
      ExpectP(")");
    }
    Output(s);
    if (Kw("values")) {
      s->kids.push_back(Values());
    } else if (Kw("default") && Kw("values", 1)) {
      // DEFAULT VALUES leaves no node, so such an INSERT has neither rows nor a query among its
      // kids.
      pos_ += 2;
    } else if (Kw("exec") || Kw("execute")) {
      // INSERT ... EXEC holds the same execute_statement node as an EXEC of its own, so the call
      // can be decided in the same way.
      s->kids.push_back(Execute());
    } else {
      s->kids.push_back(SelectStatement());
    }
    return Close(s);
  }

  void SetList(Node* n) {
    ExpectKw("set");
    do {
      Node* u = Open(Rule::kUpdateElem);
      if (Kind() == TokenKind::kVariable) {
        // The variable is the first kid; a column, if one is assigned along with it, comes second,
        // and the expression last.
        u->kids.push_back(Leaf(Rule::kName));
        if (!IsAssignment(0)) Fail();
        ++pos_;
        // @v = column = expression
        size_t save = pos_;
        // Reads ahead to tell two forms apart. In @v = id = id + 1 an = follows the name, so id is
        // a column being written. In @v = id + 1 it does not, the cursor goes back, and id is read
        // as part of the expression.
        if (DottedName() && P("=")) {
          pos_ = save;
          u->kids.push_back(FullName(Rule::kFullColumnName));
          ++pos_;
        } else {
          pos_ = save;
        }
      } else {
        // For doc.WRITE(N'x', 0, 1) this name covers doc.WRITE, the method included; the flag set
        // below tells that the last part is not a column.
        u->kids.push_back(FullName(Rule::kFullColumnName));
        if (P("(")) {
          // column.WRITE(...) and other methods of the column's type.
          u->flag = true;
          ++pos_;
          u->kids.push_back(ExpressionList(false));
          ExpectP(")");
          n->kids.push_back(Close(u));
          // In a do-while `continue` goes to the condition, so the comma before the next element
          // is still taken.
          continue;
        }
        if (!IsAssignment(0)) Fail();
        ++pos_;
      }
      u->kids.push_back(Expression());
      n->kids.push_back(Close(u));
    } while (!failed_ && AcceptP(","));
  }

  Node* Update(Node* with) {
    Node* s = with != nullptr ? Wrap(Rule::kUpdateStatement, with) : Open(Rule::kUpdateStatement);
    ExpectKw("update");
    TopOf(s);
    // The target may be an alias that the FROM below defines, as in UPDATE o SET id = 2 FROM
    // orders AS o. It is read as a table's name either way, and what it stands for is not settled
    // here.
    s->kids.push_back(Target());
    Hints(s);
    SetList(s);
    Output(s);
    if (AcceptKw("from")) s->kids.push_back(TableSources());
    WhereOfWrite(s);
    if (Kw("option") && P("(", 1)) s->kids.push_back(Option());
    return Close(s);
  }

  void WhereOfWrite(Node* s) {
    if (!AcceptKw("where")) return;
    // WHERE CURRENT OF names a cursor. It becomes a name node and not a search_condition.
    if (Kw("current") && Kw("of", 1)) {
      pos_ += 2;
      AcceptKw("global");
      s->kids.push_back(Name());
      return;
    }
    s->kids.push_back(Condition());
  }

  Node* Delete(Node* with) {
    Node* s = with != nullptr ? Wrap(Rule::kDeleteStatement, with) : Open(Rule::kDeleteStatement);
    ExpectKw("delete");
    TopOf(s);
    // This FROM merely introduces the target and may be left out. The one after OUTPUT lists
    // sources, so DELETE FROM o FROM orders AS o uses both.
    AcceptKw("from");
    s->kids.push_back(Target());
    Hints(s);
    Output(s);
    if (AcceptKw("from")) s->kids.push_back(TableSources());
    WhereOfWrite(s);
    if (Kw("option") && P("(", 1)) s->kids.push_back(Option());
    return Close(s);
  }

  Node* Merge(Node* with) {
    Node* s = with != nullptr ? Wrap(Rule::kMergeStatement, with) : Open(Rule::kMergeStatement);
    ExpectKw("merge");
    TopOf(s);
    AcceptKw("into");
    s->kids.push_back(Target());
    Hints(s);
    // The alias has to be read before USING, which is not a reserved word; OpensClause keeps it
    // from being taken for the alias.
    Alias(s, false);
    ExpectKw("using");
    s->kids.push_back(TableSourceItem());
    ExpectKw("on");
    s->kids.push_back(Condition());
    bool any = false;
    // The conditions, columns, rows and update elements of the WHEN branches are added to the
    // statement itself, in the order written, with no node for a branch.
    while (!failed_ && AcceptKw("when")) {
      any = true;
      // INSERT goes with NOT MATCHED, with or without BY TARGET. MATCHED and NOT MATCHED BY SOURCE
      // have a target row to work on, so they take UPDATE or DELETE.
      bool insert = false;
      if (AcceptKw("not")) {
        ExpectKw("matched");
        if (AcceptKw("by")) {
          if (AcceptKw("source")) {
          } else {
            ExpectKw("target");
            insert = true;
          }
        } else {
          insert = true;
        }
      } else {
        ExpectKw("matched");
      }
      if (AcceptKw("and")) s->kids.push_back(Condition());
      ExpectKw("then");
      if (insert) {
        ExpectKw("insert");
        if (AcceptP("(")) {
          do s->kids.push_back(FullName(Rule::kFullColumnName));
          while (!failed_ && AcceptP(","));
          ExpectP(")");
        }
        if (Kw("default") && Kw("values", 1)) {
          pos_ += 2;
        } else {
          s->kids.push_back(Values());
        }
      } else if (AcceptKw("delete")) {
      } else {
        ExpectKw("update");
        SetList(s);
      }
    }
    // A MERGE without a single WHEN does nothing and is refused.
    if (!any) Fail();
    Output(s);
    if (Kw("option") && P("(", 1)) s->kids.push_back(Option());
    return Close(s);
  }

  // ---- EXEC ----

  Node* Execute() {
    Node* e = Open(Rule::kExecuteStatement);
    ++pos_;  // EXEC or EXECUTE
    Node* body = Open(Rule::kExecuteBody);
    // A parenthesis after EXEC means SQL built from strings. The node made here keeps that apart
    // from a procedure's name.
    if (P("(")) {
      Node* v = Open(Rule::kExecuteVarString);
      ++pos_;
      do v->kids.push_back(Expression());
      while (!failed_ && AcceptP(","));
      ExpectP(")");
      body->kids.push_back(Close(v));
      // AS USER = 'name' is four tokens, counted with the string, and is taken only when the four
      // are there.
      if (Kw("as") && (Kw("user", 1) || Kw("login", 1)) && P("=", 2) && Kind(3) == TokenKind::kString) pos_ += 4;
      if (AcceptKw("at")) {
        // AT names a linked server on which the string is to run; the flag records it.
        e->flag = true;
        body->kids.push_back(Name());
      }
    } else {
      if (Kind() == TokenKind::kVariable && P("=", 1)) pos_ += 2;  // @status = procedure
      // With the status variable gone, a variable here holds the name of the procedure: EXEC @name
      // and EXEC @status = @name get execute_var_string like a built string, while EXEC @status =
      // dbo.p gets a routine name.
      if (Kind() == TokenKind::kVariable) {
        body->kids.push_back(Leaf(Rule::kExecuteVarString));
      } else {
        body->kids.push_back(FullName(Rule::kFuncProcNameServerDatabaseSchema));
      }
      ExecArguments();
    }
    e->kids.push_back(Close(body));
    return Close(e);
  }

  // The arguments of a procedure call: constants, variables, bare words,
  // DEFAULT, each maybe named and maybe OUTPUT; then WITH RECOMPILE or
  // RESULT SETS.
  void ExecArguments() {
    // Arguments are optional, so the next token must tell whether one is there. A reserved word
    // other than NULL and DEFAULT starts something new, and THROW, which is not reserved, is named
    // for the same reason.
    auto argument_starts = [&] {
      return Kind() == TokenKind::kVariable || Kind() == TokenKind::kString || Kind() == TokenKind::kNumber ||
             Kind() == TokenKind::kBinary || Kw("null") || Kw("default") || P("-") || P("+") ||
             (IsName() && !Kw("throw"));
    };
    if (argument_starts()) {
      do {
        // @p = 1 names the parameter and is passed over up to its value; a variable without = is
        // itself the value.
        if (Kind() == TokenKind::kVariable && P("=", 1)) pos_ += 2;
        if (AcceptP("-") || AcceptP("+")) {
          // A sign stands only before a number: an argument is a constant, a variable or a word,
          // not an expression.
          if (Kind() != TokenKind::kNumber) Fail();
          ++pos_;
        } else if (Kind() == TokenKind::kVariable || Kind() == TokenKind::kString || Kind() == TokenKind::kNumber ||
                   Kind() == TokenKind::kBinary || Kw("null") || Kw("default") || IsName()) {
          ++pos_;
        } else {
          Fail();
        }
        if (!AcceptKw("output")) AcceptKw("out");
      } while (!failed_ && AcceptP(","));
    }
    if (Kw("with") && (Kw("recompile", 1) || Kw("result", 1))) {
      pos_ += 2;
      // After RESULT comes SETS with UNDEFINED, NONE or a list in parentheses. After RECOMPILE
      // nothing more is taken.
      if (AcceptKw("sets")) {
        if (!AcceptKw("undefined") && !AcceptKw("none")) {
          ExpectP("(");
          Balanced();
        }
      }
    }
  }

  // ---- Other statements ----

  Node* Another() {
    Node* a = Open(Rule::kAnotherStatement);
    if (Kw("exec") || Kw("execute")) {
      a->kids.push_back(Execute());
    } else if (AcceptKw("declare")) {
      Declare(a);
    } else if (AcceptKw("set")) {
      Set(a);
    } else if (AcceptKw("begin")) {
      // SqlClauses sends BEGIN here only when a transaction follows, so a block does not get this
      // far.
      if (AcceptKw("distributed")) {
        if (!AcceptKw("tran")) ExpectKw("transaction");
      } else if (!AcceptKw("tran")) {
        ExpectKw("transaction");
      }
      if (IsName() || Kind() == TokenKind::kVariable) ++pos_;
      if (Kw("with") && Kw("mark", 1)) {
        pos_ += 2;
        if (Kind() == TokenKind::kString) ++pos_;
      }
    } else if (AcceptKw("commit") || AcceptKw("rollback")) {
      // A name is looked for only after TRAN or TRANSACTION. After a bare COMMIT or ROLLBACK just
      // WORK is taken, so a label on the next line is not mistaken for a transaction's name.
      if (AcceptKw("tran") || AcceptKw("transaction")) {
        if (IsName() || Kind() == TokenKind::kVariable) ++pos_;
      } else {
        AcceptKw("work");
      }
    } else if (AcceptKw("save")) {
      if (!AcceptKw("tran")) ExpectKw("transaction");
      if (IsName() || Kind() == TokenKind::kVariable) {
        ++pos_;
      } else {
        Fail();
      }
    } else if (AcceptKw("use")) {
      // The database becomes a name node, the only trace of what USE switches to.
      a->kids.push_back(Name());
    } else if (AcceptKw("open") || AcceptKw("close") || AcceptKw("deallocate")) {
      AcceptKw("global");
      if (Kind() == TokenKind::kVariable) {
        ++pos_;
      } else {
        a->kids.push_back(Name());
      }
    } else if (AcceptKw("fetch")) {
      // The direction is optional. ABSOLUTE and RELATIVE carry a count, which is kept as an
      // expression; the others are passed over.
      if (AcceptKw("next") || AcceptKw("prior") || AcceptKw("first") || AcceptKw("last")) {
      } else if (AcceptKw("absolute") || AcceptKw("relative")) {
        a->kids.push_back(Expression());
      }
      AcceptKw("from");
      AcceptKw("global");
      if (Kind() == TokenKind::kVariable) {
        ++pos_;
      } else {
        a->kids.push_back(Name());
      }
      if (AcceptKw("into")) {
        do {
          // Targets of FETCH must be variables. They are checked here and leave no nodes.
          if (Kind() != TokenKind::kVariable) Fail();
          ++pos_;
        } while (!failed_ && AcceptP(","));
      }
    } else {
      Fail();
    }
    return Close(a);
  }

  void DataType(Node* n) {
    // One name node covers the type with its length, as in decimal(10, 2) or varchar(max), and
    // dbo.code for a type of the database.
    Node* t = Open(Rule::kName);
    if (!DottedName()) Fail();
    if (AcceptP("(")) {
      if (!AcceptKw("max")) {
        do {
          if (Kind() != TokenKind::kNumber) Fail();
          ++pos_;
        } while (!failed_ && AcceptP(","));
      }
      ExpectP(")");
    }
    n->kids.push_back(Close(t));
  }

  void Declare(Node* a) {
    // A cursor has a name without @, so the word after it decides. INSENSITIVE and SCROLL are
    // asked for as well because the ISO form puts them before CURSOR.
    if (IsName() && (Kw("cursor", 1) || Kw("insensitive", 1) || Kw("scroll", 1))) {
      a->kids.push_back(Name());
      // Cursor options, with CURSOR among them, are passed over unchecked up to the FOR that opens
      // the query.
      while (!failed_ && !Kw("for") && !AtBatchEnd()) {
        if (Kind() != TokenKind::kWord) Fail();
        ++pos_;
      }
      ExpectKw("for");
      a->kids.push_back(SelectStatement());
      // A second FOR says whether rows can be updated through the cursor. SelectStatement has left
      // it alone, since neither READ nor UPDATE is a form it takes.
      if (AcceptKw("for")) {
        if (AcceptKw("read")) {
          ExpectKw("only");
        } else {
          ExpectKw("update");
          if (AcceptKw("of")) {
            do a->kids.push_back(Name());
            while (!failed_ && AcceptP(","));
          }
        }
      }
      return;
    }
    do {
      if (Kind() != TokenKind::kVariable) {
        Fail();
        return;
      }
      a->kids.push_back(Leaf(Rule::kName));
      AcceptKw("as");
      if (AcceptKw("table")) {
        // The columns of a table variable are passed over without nodes; its name is what stays in
        // the tree.
        ExpectP("(");
        Balanced();
      } else if (AcceptKw("cursor")) {
      } else {
        // For a typed variable the name, the type and an optional value follow one another among
        // the kids, so DECLARE @a int = 1, @b int gives name, type, value, name, type.
        DataType(a);
        if (AcceptP("=")) a->kids.push_back(Expression());
      }
    } while (!failed_ && AcceptP(","));
  }

  void Set(Node* a) {
    if (Kind() == TokenKind::kVariable) {
      ++pos_;
      // The cursor stands on the = here, so CURSOR is one token ahead. Options are passed over up
      // to FOR, and the query after it is read like any other.
      if (Kw("cursor", 1) && P("=")) {
        ++pos_;
        ++pos_;
        while (!failed_ && !Kw("for") && !AtBatchEnd()) ++pos_;
        ExpectKw("for");
        a->kids.push_back(SelectStatement());
        return;
      }
      if (!IsAssignment(0)) {
        Fail();
        return;
      }
      ++pos_;
      a->kids.push_back(Expression());
      return;
    }
    if (AcceptKw("transaction")) {
      ExpectKw("isolation");
      ExpectKw("level");
      if (AcceptKw("read")) {
        if (!AcceptKw("committed")) ExpectKw("uncommitted");
      } else if (AcceptKw("repeatable")) {
        ExpectKw("read");
      } else if (!AcceptKw("snapshot")) {
        ExpectKw("serializable");
      }
      return;
    }
    // Kept apart from the other options because a table's name stands between the option and ON or
    // OFF, and that name is wanted as a node.
    if (AcceptKw("identity_insert")) {
      a->kids.push_back(FullName(Rule::kFullTableName));
      if (!AcceptKw("on")) ExpectKw("off");
      return;
    }
    // SET NOCOUNT ON, SET ANSI_NULLS, QUOTED_IDENTIFIER OFF, SET ROWCOUNT 10,
    // SET LANGUAGE us_english, SET DATEFORMAT dmy...
    if (Kind() != TokenKind::kWord) {
      Fail();
      return;
    }
    // In SET STATISTICS IO, TIME ON this passes STATISTICS, and the loop then takes IO and TIME.
    if (Kw("statistics")) ++pos_;
    do {
      // Asks for a word and not for a name, since options such as ROWCOUNT are reserved. The
      // option is not checked against a list and leaves no node.
      if (Kind() != TokenKind::kWord) Fail();
      ++pos_;
    } while (!failed_ && AcceptP(","));
    if (AcceptKw("on") || AcceptKw("off")) return;
    if (Kind() == TokenKind::kNumber || Kind() == TokenKind::kVariable || Kind() == TokenKind::kString || IsName()) {
      ++pos_;
      return;
    }
    Fail();
  }

  Node* Cfl() {
    Node* c = Open(Rule::kCflStatement);
    if (AcceptKw("begin")) {
      // TRY and CATCH must come as a pair. The statements of both are added to this one node in
      // the order written, with no mark where CATCH begins.
      if (AcceptKw("try")) {
        Block(c, "try");
        ExpectKw("begin");
        ExpectKw("catch");
        Block(c, "catch");
      } else {
        Block(c, {});
      }
    } else if (AcceptKw("if")) {
      c->kids.push_back(Condition());
      c->kids.push_back(Inner());
      // In IF @a = 1 SELECT 1; ELSE SELECT 2 a semicolon stands before ELSE, so it is taken before
      // ELSE is looked for. If no ELSE follows nothing is lost, as semicolons between statements
      // are dropped anyway.
      while (AcceptP(";")) {
      }
      if (AcceptKw("else")) c->kids.push_back(Inner());
    } else if (AcceptKw("while")) {
      c->kids.push_back(Condition());
      c->kids.push_back(Inner());
    } else if (AcceptKw("break") || AcceptKw("continue")) {
    } else if (AcceptKw("goto")) {
      c->kids.push_back(Name());
    } else if (AcceptKw("return")) {
      // RETURN may stand alone, so the next token decides whether a value belongs to it. THROW is
      // treated the same way.
      if (StartsExpression()) c->kids.push_back(Expression());
    } else if (AcceptKw("throw")) {
      if (StartsExpression()) {
        c->kids.push_back(ExpressionList(false));
      }
    } else if (AcceptKw("print")) {
      c->kids.push_back(Expression());
    } else if (AcceptKw("raiserror")) {
      ExpectP("(");
      c->kids.push_back(ExpressionList(false));
      ExpectP(")");
      if (AcceptKw("with")) {
        do {
          // Options such as NOWAIT are accepted as words without a check.
          if (Kind() != TokenKind::kWord) Fail();
          ++pos_;
        } while (!failed_ && AcceptP(","));
      }
    } else if (AcceptKw("waitfor")) {
      if (!AcceptKw("delay")) ExpectKw("time");
      c->kids.push_back(Expression());
    } else if (IsName() && P(":", 1)) {
      pos_ += 2;  // a label
    } else {
      Fail();
    }
    return Close(c);
  }

  // The statement of an IF or a WHILE.
  Node* Inner() {
    while (AcceptP(";")) {
    }
    // A missing statement fails, yet an empty node is returned so that Cfl can push it like any
    // other.
    if (AtBatchEnd()) {
      Fail();
      return Open(Rule::kSqlClauses);
    }
    return SqlClauses();
  }

  // Statements up to END (END TRY, END CATCH), BEGIN already taken.
  void Block(Node* c, std::string_view closing) {
    // Inner blocks take their own END within SqlClauses, and so does a CASE within its expression.
    // The first END seen by this loop therefore closes this block.
    while (!failed_ && !Kw("end")) {
      if (AtBatchEnd()) {
        Fail();
        return;
      }
      if (AcceptP(";")) continue;
      c->kids.push_back(SqlClauses());
    }
    ExpectKw("end");
    // An empty `closing` stands for a plain block, which ends with END alone.
    if (!closing.empty()) ExpectKw(closing);
  }

  bool StartsExpression() const {
    if (AtBatchEnd()) return false;
    switch (Kind()) {
      case TokenKind::kNumber:
      case TokenKind::kString:
      case TokenKind::kBinary:
      case TokenKind::kVariable:
      case TokenKind::kGlobal:
      case TokenKind::kQuoted: return true;
      case TokenKind::kPunct: return P("(") || P("-") || P("+") || P("~");
      case TokenKind::kWord:
        // A reserved word counts only if it is one of those listed, which open a value; SELECT
        // after RETURN, for instance, starts the next statement. LEFT and RIGHT open a value only
        // as functions, with a parenthesis after them.
        return !sig_[pos_].reserved || Kw("null") || Kw("case") || Kw("coalesce") || Kw("nullif") || Kw("convert") ||
               Kw("try_convert") || ((Kw("left") || Kw("right")) && P("(", 1));
      default: return false;
    }
  }

  // A statement of a kind read only to be counted: CREATE TABLE, GRANT,
  // DROP... It runs to the next ";" or the end of the batch.
  Node* Ddl() {
    Node* d = Open(Rule::kDdlClause);
    // TRUNCATE TABLE, and DROP for the kinds of object below, keep the names they act on as table
    // name nodes and end right after them.
    if (Kw("truncate") && Kw("table", 1)) {
      pos_ += 2;
      d->kids.push_back(FullName(Rule::kFullTableName));
      return Close(d);
    }
    if (Kw("drop") && (Kw("table", 1) || Kw("view", 1) || Kw("procedure", 1) || Kw("proc", 1) || Kw("function", 1) ||
                       Kw("trigger", 1) || Kw("sequence", 1) || Kw("synonym", 1))) {
      pos_ += 2;
      if (Kw("if") && Kw("exists", 1)) pos_ += 2;
      do d->kids.push_back(FullName(Rule::kFullTableName));
      while (!failed_ && AcceptP(","));
      return Close(d);
    }
    while (!AtBatchEnd() && !P(";")) {
      // Parentheses are passed in pairs. A closing one without its opening, checked below, is
      // refused.
      if (AcceptP("(")) {
        Balanced();
        continue;
      }
      if (P(")")) {
        Fail();
        break;
      }
      ++pos_;
    }
    return Close(d);
  }

  // ---- Expressions ----

  Node* Condition() {
    Node* c = Open(Rule::kSearchCondition);
    // Conditions and values go through the same grammar; this node only marks that a condition
    // stands here.
    c->kids.push_back(Expression());
    return Close(c);
  }

  Node* ExpressionList(bool allow_empty_parens) {
    Node* list = Open(Rule::kExpression);
    do {
      // Lets GROUPING SETS have an empty set. `continue` in a do-while goes to the condition, so
      // the comma after () is taken as usual.
      if (allow_empty_parens && P("(") && P(")", 1)) {
        pos_ += 2;
        continue;
      }
      list->kids.push_back(Expression());
    } while (!failed_ && AcceptP(","));
    return Close(list);
  }

  Node* Expression() {
    Deeper d(*this);
    Node* e = Open(Rule::kExpression);
    if (failed_) return e;
    // One node gathers the operands of the whole expression, side by side. Operators get no nodes
    // and are found in the tokens; deeper nodes come from parentheses, calls, names and
    // subqueries.
    Or(e);
    return Close(e);
  }

  void Or(Node* e) {
    // Each method reads the next tighter level first: OR, AND, NOT, comparisons, sums, products,
    // signs. As they all push into the same `e`, the levels decide what is accepted and do not
    // shape the tree.
    And(e);
    while (!failed_ && AcceptKw("or")) And(e);
  }
  void And(Node* e) {
    Not(e);
    while (!failed_ && AcceptKw("and")) Not(e);
  }
  void Not(Node* e) {
    // A row of NOTs recurses, so it needs its own count to keep NOT NOT NOT ... within the depth
    // limit.
    Deeper d(*this);
    if (AcceptKw("not")) {
      Not(e);
      return;
    }
    Predicate(e);
  }

  void Predicate(Node* e) {
    if (AcceptKw("exists")) {
      e->kids.push_back(Subquery());
      return;
    }
    Additive(e);
    while (!failed_) {
      if (P("=") || P("<>") || P("!=") || P("<") || P(">") || P("<=") || P(">=") || P("!<") || P("!>")) {
        ++pos_;
        // In id = ANY (SELECT ...) the word is passed over and the subquery stands as the right
        // side.
        if ((Kw("any") || Kw("some") || Kw("all")) && P("(", 1)) {
          ++pos_;
          e->kids.push_back(Subquery());
        } else {
          Additive(e);
        }
        continue;
      }
      // This NOT belongs to the operator after it, as in a NOT IN (1, 2), and is taken only when
      // BETWEEN, IN or LIKE follows. A NOT before a whole predicate has already been taken by Not.
      bool negated = Kw("not") && (Kw("between", 1) || Kw("in", 1) || Kw("like", 1));
      if (negated) ++pos_;
      if (AcceptKw("between")) {
        // The AND of BETWEEN 1 AND 5 must be taken here. Additive stops before it, and left alone
        // it would reach And as the start of another condition.
        Additive(e);
        ExpectKw("and");
        Additive(e);
        continue;
      }
      if (AcceptKw("in")) {
        // IN takes a query or a list of values. The list becomes one expression node with a kid
        // per value.
        if (StartsQueryInParens()) {
          e->kids.push_back(Subquery());
        } else {
          ExpectP("(");
          e->kids.push_back(ExpressionList(false));
          ExpectP(")");
        }
        continue;
      }
      if (AcceptKw("like")) {
        Additive(e);
        if (AcceptKw("escape")) Additive(e);
        continue;
      }
      if (negated) Fail();
      if (AcceptKw("is")) {
        // IS is read only as IS NULL and IS NOT NULL; other words after it fail.
        AcceptKw("not");
        ExpectKw("null");
        continue;
      }
      break;
    }
  }

  void Additive(Node* e) {
    Multiplicative(e);
    // T-SQL gives the bit operators &, | and ^ the same rank as + and -, so they share this loop.
    while (!failed_ && (P("+") || P("-") || P("&") || P("|") || P("^"))) {
      ++pos_;
      Multiplicative(e);
    }
  }

  void Multiplicative(Node* e) {
    Unary(e);
    while (!failed_ && (P("*") || P("/") || P("%"))) {
      ++pos_;
      Unary(e);
    }
  }

  void Unary(Node* e) {
    Deeper d(*this);
    if (failed_) return;
    if (P("-") || P("+") || P("~")) {
      ++pos_;
      // Signs may be repeated, as in - - 1. Each one recurses under its own depth guard.
      Unary(e);
      return;
    }
    Primary(e);
    while (!failed_) {
      // Both suffixes bind to the operand just read and may be chained: d AT TIME ZONE 'UTC'
      // COLLATE x takes two turns. AT is not a reserved word, so the three words are asked for
      // together.
      if (AcceptKw("collate")) {
        e->kids.push_back(Name());
      } else if (Kw("at") && Kw("time", 1) && Kw("zone", 2)) {
        pos_ += 3;
        Primary(e);
      } else {
        break;
      }
    }
  }

  void Primary(Node* e) {
    // Constants, variables and the @@ functions are taken without a node and show up only as
    // tokens in the range of `e`.
    switch (Kind()) {
      case TokenKind::kNumber:
      case TokenKind::kString:
      case TokenKind::kBinary:
      case TokenKind::kVariable:
      case TokenKind::kGlobal: ++pos_; return;
      default: break;
    }
    if (P("(")) {
      // A query in parentheses becomes a subquery node; anything else becomes a nested expression,
      // which may also be a condition.
      if (StartsQueryInParens()) {
        e->kids.push_back(Subquery());
        return;
      }
      ++pos_;
      e->kids.push_back(Expression());
      ExpectP(")");
      return;
    }
    // DEFAULT stands for a value in VALUES rows.
    if (AcceptKw("null") || AcceptKw("default") || AcceptKw("current_timestamp") || AcceptKw("current_user") ||
        AcceptKw("session_user") || AcceptKw("system_user") || (Kw("user") && !P("(", 1) && AcceptKw("user"))) {
      return;
    }
    if (Kw("case")) {
      Case(e);
      return;
    }
    if ((Kw("cast") || Kw("try_cast")) && P("(", 1)) {
      // CAST has its own reading because of the AS and the type. Its node holds the value and the
      // type but no scalar_function_name, so it is not looked at as a call of a routine.
      Node* f = Open(Rule::kFunctionCall);
      pos_ += 2;
      f->kids.push_back(Expression());
      ExpectKw("as");
      DataType(f);
      ExpectP(")");
      e->kids.push_back(Close(f));
      return;
    }
    if ((Kw("convert") || Kw("try_convert")) && P("(", 1)) {
      Node* f = Open(Rule::kFunctionCall);
      pos_ += 2;
      // Here the type comes first and the value second, the other way round than in CAST; a style
      // number may follow as one more expression in the list.
      DataType(f);
      ExpectP(",");
      f->kids.push_back(ExpressionList(false));
      ExpectP(")");
      e->kids.push_back(Close(f));
      return;
    }
    if ((Kw("coalesce") || Kw("nullif") || Kw("left") || Kw("right")) && P("(", 1)) {
      // These four are reserved words, so IsName would refuse them below. The name node is a leaf
      // without a routine name in it, the same shape FunctionCall gives to a built-in.
      Node* f = Open(Rule::kFunctionCall);
      f->kids.push_back(Leaf(Rule::kScalarFunctionName));
      ++pos_;
      f->kids.push_back(ExpressionList(false));
      ExpectP(")");
      e->kids.push_back(Close(f));
      return;
    }
    // Reserved words with no reading of their own end here, CONTAINS and FREETEXT among them, and
    // the text is refused.
    if (!IsName()) {
      Fail();
      return;
    }
    // Reads the name ahead to see what comes after it: "(" makes it a call, "::" a type, and
    // anything else a column. A method on a column, as in x.value('a', 'int'), has the form of a
    // dotted call and is read as one.
    size_t save = pos_;
    DottedName();
    if (P("(")) {
      pos_ = save;
      e->kids.push_back(FunctionCall());
      return;
    }
    if (P("::")) {
      // type::method(...): a static method of a CLR type.
      ++pos_;
      // Only the method and its arguments enter the tree; the type before the :: gets no node.
      e->kids.push_back(FunctionCall());
      return;
    }
    pos_ = save;
    e->kids.push_back(FullName(Rule::kFullColumnName));
  }

  void Case(Node* e) {
    ExpectKw("case");
    // An expression before the first WHEN is the value that the simple form compares with; the
    // searched form has none.
    if (!Kw("when")) e->kids.push_back(Expression());
    bool any = false;
    while (!failed_ && AcceptKw("when")) {
      any = true;
      e->kids.push_back(Expression());
      ExpectKw("then");
      e->kids.push_back(Expression());
    }
    // CASE needs at least one WHEN.
    if (!any) Fail();
    if (AcceptKw("else")) e->kids.push_back(Expression());
    ExpectKw("end");
  }

  // name(arguments) [WITHIN GROUP (ORDER BY ...)] [OVER (...)].
  Node* FunctionCall() {
    Node* f = Open(Rule::kFunctionCall);
    Node* name = Open(Rule::kScalarFunctionName);
    // The server's own functions carry no routine name; any other name may
    // be a routine's.
    if (Kind() == TokenKind::kWord && Builtins().Contains(sig_[pos_].head, sig_[pos_].lower) && P("(", 1)) {
      // A built-in is a bare word with "(" right after it, and its name node stays without kids.
      // [count](id) is quoted and dbo.count(id) has two parts, so both get a routine name that can
      // be decided.
      ++pos_;
    } else {
      name->kids.push_back(FullName(Rule::kFuncProcNameServerDatabaseSchema));
    }
    f->kids.push_back(Close(name));
    ExpectP("(");
    // Covers COUNT(*); the branch after it covers calls without arguments, such as GETDATE().
    if (AcceptP("*")) {
      ExpectP(")");
    } else if (AcceptP(")")) {
    } else {
      if (!AcceptKw("distinct")) AcceptKw("all");
      // Arguments are read as plain expressions, so the date part in DATEADD(day, 1, d) becomes a
      // full_column_name node just like d.
      f->kids.push_back(ExpressionList(false));
      ExpectP(")");
    }
    if (Kw("within") && Kw("group", 1)) {
      pos_ += 2;
      ExpectP("(");
      // `false` keeps OFFSET out: this ORDER BY sorts the values given to the aggregate.
      f->kids.push_back(OrderBy(false));
      ExpectP(")");
    }
    if (AcceptKw("over")) {
      ExpectP("(");
      // PARTITION BY, ORDER BY and the frame are each optional, but only in this order; what is
      // left over fails at the closing parenthesis.
      if (Kw("partition") && Kw("by", 1)) {
        pos_ += 2;
        f->kids.push_back(ExpressionList(false));
      }
      if (Kw("order")) f->kids.push_back(OrderBy(false));
      if (AcceptKw("rows") || AcceptKw("range")) {
        // Reads one edge of the window frame. With BETWEEN it runs twice, around the AND; without
        // it a single edge is given, as in ROWS UNBOUNDED PRECEDING.
        auto bound = [&] {
          if (AcceptKw("unbounded")) {
            if (!AcceptKw("preceding")) ExpectKw("following");
          } else if (AcceptKw("current")) {
            ExpectKw("row");
          } else {
            if (Kind() != TokenKind::kNumber) Fail();
            ++pos_;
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
      }
      ExpectP(")");
    }
    return Close(f);
  }

  // Nodes come from its Make and are not deleted here.
  Tree& t_;
  std::vector<Sig>& sig_;
  std::string& lowered_;
  // Counts in sig_, not in the tree's tokens; sig_[pos_].index leads from one to the other.
  size_t pos_ = 0;
  // The number of Deeper guards alive.
  int depth_ = 0;
  // Once set it stays set for this Parser, even when a saved cursor is put back.
  bool failed_ = false;
};

bool Parse(Tree& tree) {
  // A text that cannot be cut into tokens is not read any further, and no root is set for it here.
  if (!Lex(tree)) return false;
  // Parser clears the room and fills it anew, so nothing carries over from an earlier text but the
  // memory. Nodes are given token indexes and no views into the room, so the tree does not depend
  // on it afterwards.
  thread_local Room room;
  bool read = Parser(tree, room).Run();
  // One very long text would otherwise hold its memory for as long as the thread lives. Either
  // buffer being over the limit gives back both.
  if (room.sig.capacity() > Room::kKept || room.lowered.capacity() > Room::kKept) room = Room{};
  return read;
}

}  // namespace kuv::sqlguard::sqlserver
