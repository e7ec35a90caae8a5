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

bool OneOf(std::string_view word, std::span<const std::string_view> words) {
  for (std::string_view w : words) {
    if (base::EqualFoldAscii(word, w)) return true;
  }
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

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
  }
  return "";
}

class Reader {
 public:
  explicit Reader(Tree& t) : t_(t) {
    for (size_t i = 0; i < t.tokens_.size(); ++i) {
      TokenKind k = t.tokens_[i].Kind;
      if (k != TokenKind::kSpace && k != TokenKind::kComment) sig_.push_back(i);
    }
  }

  bool Run() {
    Node* root = t_.Make(Rule::kSqlScript, 0);
    root->last = t_.tokens_.empty() ? 0 : t_.tokens_.size() - 1;
    t_.root_ = root;
    while (!failed_ && !AtEnd()) {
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
  size_t Tok() const { return AtEnd() ? (sig_.empty() ? 0 : sig_.back()) : sig_[pos_]; }
  TokenKind Kind(size_t ahead = 0) const {
    return AtEnd(ahead) ? TokenKind::kSpace : t_.tokens_[sig_[pos_ + ahead]].Kind;
  }
  std::string_view Text(size_t ahead = 0) const { return AtEnd(ahead) ? "" : t_.TokenText(sig_[pos_ + ahead]); }
  bool Kw(std::string_view kw, size_t ahead = 0) const {
    return Kind(ahead) == TokenKind::kWord && base::EqualFoldAscii(Text(ahead), kw);
  }
  bool P(std::string_view p, size_t ahead = 0) const { return Kind(ahead) == TokenKind::kPunct && Text(ahead) == p; }
  void Fail() {
    failed_ = true;
    pos_ = sig_.size();
  }

  // A `/` alone on its line: SQL*Plus runs the buffer.
  bool LoneSlash(size_t ahead = 0) const {
    if (!P("/", ahead)) return false;
    const Token& tok = t_.tokens_[sig_[pos_ + ahead]];
    std::string_view s = t_.text_;
    size_t b = tok.Begin;
    while (b > 0 && IsBlank(s[b - 1])) --b;
    if (b > 0 && s[b - 1] != '\n') return false;
    size_t e = tok.End;
    while (e < s.size() && IsBlank(s[e])) ++e;
    return e == s.size() || s[e] == '\n';
  }

  // A SQL*Plus line token, a lone `/`, or a SQL*Plus command word where a
  // statement would start.
  bool SqlPlusHere() const {
    if (Kind() == TokenKind::kSqlPlus || LoneSlash()) return true;
    if (Kind() != TokenKind::kWord || !OneOf(Text(), kSqlPlusWords)) return false;
    return !(Kw("set") && Kind(1) == TokenKind::kWord && OneOf(Text(1), kSqlSet));
  }

  // Ends a statement wherever it is met: the rest is SQL*Plus.
  bool SqlPlusBreak() const { return Kind() == TokenKind::kSqlPlus || LoneSlash(); }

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
      make(Rule::kCreateJava);
    } else if (Kind() == TokenKind::kWord && (OneOf(Text(), kOtherStatements) || Kw("set"))) {
      make(Rule::kOtherStatement);
    } else {
      Fail();
      return unit;
    }
    if (kind->rule != Rule::kSelectStatement && kind->rule != Rule::kInsertStatement &&
        kind->rule != Rule::kUpdateStatement && kind->rule != Rule::kDeleteStatement &&
        kind->rule != Rule::kMergeStatement && kind->rule != Rule::kLockTableStatement &&
        kind->rule != Rule::kExplainStatement) {
      unit->kids.push_back(kind);
    }
    size_t start = pos_;
    if (plsql) {
      Block(kind->rule);
    } else {
      Plain();
    }
    if (failed_) return unit;
    if (pos_ == start) {
      Fail();
      return unit;
    }
    kind->last = sig_[pos_ - 1];
    for (Node* n = unit; n != kind; n = n->kids.front()) n->last = kind->last;
    return unit;
  }

  // A statement without PL/SQL: it runs to a `;` outside parentheses.
  void Plain() {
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

  // What a BEGIN ... END or a declaration section belongs to.
  struct Level {
    enum Kind { kBlock, kRoutine, kContainer, kCase, kIf, kLoop } kind;
    // A BEGIN met directly inside opens this level's own statements rather
    // than a block of its own: a routine's body, a package's initialisation.
    bool absorbs = false;
  };

  // A statement that holds PL/SQL: it runs to the `;` after the END that
  // closes its outermost block, or, when it opens none, to a `;` outside
  // parentheses.
  void Block(Rule rule) {
    int depth = 0;
    std::vector<Level> levels;
    // A FUNCTION or PROCEDURE heading whose IS or AS opens its body.
    bool heading = false;
    // The IS or AS of a package, package body or type body opens a level
    // that its END closes.
    bool container =
        rule == Rule::kCreatePackage || rule == Rule::kCreatePackageBody || (rule == Rule::kCreateType && TypeBody());
    bool opened = false;
    auto push = [&](Level l) {
      if (levels.size() >= static_cast<size_t>(kMaxDepth)) {
        Fail();
        return;
      }
      levels.push_back(l);
      opened = true;
    };
    while (!AtEnd() && !failed_) {
      if (SqlPlusBreak()) break;
      if (depth == 0 && P(";")) {
        heading = false;
        if (levels.empty()) break;
      }
      if (!Mark(depth)) return;
      if (Kind() != TokenKind::kWord) {
        ++pos_;
        continue;
      }
      if (Kw("declare")) {
        // The declarations of a block, closed by the END of its BEGIN.
        push({Level::kRoutine, true});
      } else if (Kw("begin")) {
        if (!levels.empty() && levels.back().absorbs) {
          levels.back().absorbs = false;
        } else {
          push({Level::kBlock});
        }
      } else if (Kw("case")) {
        push({Level::kCase});
      } else if (Kw("if")) {
        push({Level::kIf});
      } else if (Kw("loop")) {
        push({Level::kLoop});
      } else if (Kw("end")) {
        if (levels.empty()) {
          Fail();
          return;
        }
        Level::Kind closed = levels.back().kind;
        levels.pop_back();
        if (Kw("if", 1) || Kw("loop", 1) || Kw("case", 1)) ++pos_;
        if (levels.empty() && closed != Level::kCase) {
          // The outermost END: an optional name, then the `;` that ends
          // the statement.
          ++pos_;
          if (!AtEnd() && (Kind() == TokenKind::kWord || Kind() == TokenKind::kQuoted)) ++pos_;
          if (!P(";")) {
            Fail();
            return;
          }
          ++pos_;
          return;
        }
      } else if (depth == 0 && (Kw("function") || Kw("procedure"))) {
        heading = true;
      } else if (depth == 0 && (Kw("is") || Kw("as")) && (heading || container)) {
        bool absorbs = heading || rule == Rule::kCreatePackageBody;
        Level::Kind kind = heading ? Level::kRoutine : Level::kContainer;
        heading = false;
        container = false;
        push({kind, absorbs});
        // A call specification names code written elsewhere: there is no
        // body to close.
        if (kind == Level::kRoutine && (Kw("language", 1) || Kw("external", 1))) levels.pop_back();
      } else if (depth == 0 && Kw("compound") && Kw("trigger", 1) && rule == Rule::kCreateTrigger) {
        ++pos_;
        push({Level::kContainer});
      }
      ++pos_;
    }
    if (failed_) return;
    bool needs_body = rule == Rule::kCreateFunctionBody || rule == Rule::kCreateProcedureBody ||
                      rule == Rule::kCreatePackage || rule == Rule::kCreatePackageBody || rule == Rule::kAnonymousBlock;
    if (depth != 0 || !levels.empty() || (needs_body && !opened)) Fail();
  }

  // CREATE ... TYPE BODY.
  bool TypeBody() const {
    for (size_t k = 0; k < 6; ++k) {
      if (Kw("type", k)) return Kw("body", k + 1);
    }
    return false;
  }

  Tree& t_;
  std::vector<size_t> sig_;
  size_t pos_ = 0;
  bool failed_ = false;
};

bool Parse(Tree& tree) {
  if (!Lex(tree)) return false;
  return Reader(tree).Run();
}

}  // namespace kuv::sqlguard::oracle
