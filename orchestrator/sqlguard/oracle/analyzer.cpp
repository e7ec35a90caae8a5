/*
 * Turns a statement's text into a refusal, the text as it was sent, or a rewritten text.
 * ReadStatement parses it and insists on one unit; Check then puts a Shared over the guard and the
 * parsed tree, and an Analysis over that, which leaves its refusal in `reason` and its token edits
 * in the Shared. The tree has to outlive both, since units, scopes and edits all refer to it. An
 * edited text is parsed again before it is handed out. Register must run before a guard can find
 * this analyzer by its key.
 */
#include "sqlguard/oracle/analyzer.h"

#include <mutex>

#include "base/text.h"
#include "sqlguard/oracle/analysis.h"

namespace kuv::sqlguard::oracle {
namespace {

class OracleAnalyzer final : public Analyzer {
 public:
  Permission BodyKeepsPolicy(const Guard& guard, std::string_view body) const override {
    return BodyKeepsPolicyOf(guard, body);
  }

  base::Result<Verdict> Check(const Guard& guard, std::string_view statement) const override {
    ReadResult read = ReadStatement(statement);
    // A refused read leaves `unit` null, so this return has to stand before anything dereferences
    // it.
    if (!read.refusal.empty()) return Verdict{.Refusal = std::move(read.refusal)};
    Shared sh(guard, *read.tree);
    sh.owner = OwnerOf(guard.Catalog());
    Analysis a(sh);
    std::optional<Made> made = RoutineBeingMade(*read.tree, *read.unit);
    if (made) {
      a.CreateRoutine(*made);
    } else {
      a.Run(*read.unit);
    }
    if (!a.reason.empty()) return Verdict{.Refusal = std::move(a.reason)};
    // For a CREATE statement the flag stays false even when reading the body met an unknown table.
    Decision d{.SawUnknownTable = !made && a.saw_unknown, .TouchesHidden = sh.touches_hidden};
    if (!sh.changed) {
      d.SQL = std::string(statement);
      return Verdict{.Decision = std::move(d)};
    }
    std::string text = sh.edits.Print(*read.tree);
    // A failure here is an error and not a refusal: the sender's statement was readable, so the
    // edits broke it, and the broken text is never returned.
    if (!ReadStatement(text).refusal.empty()) {
      return base::Fail(base::Error("the rewritten statement could not be read back"));
    }
    d.SQL = std::move(text);
    d.Rewritten = true;
    return Verdict{.Decision = std::move(d)};
  }

  // Null means the text is unreadable or holds a SQL*Plus command; zero is a real answer, given
  // for an empty text.
  std::optional<size_t> CountStatements(std::string_view text) const override {
    Tree tree{std::string(text)};
    if (!Parse(tree)) return std::nullopt;
    bool sqlplus = false;
    size_t n = Units(tree, sqlplus).size();
    if (sqlplus) return std::nullopt;
    return n;
  }

  std::optional<Definition> ReadDefinition(std::string_view body) const override { return ReadDefinitionText(body); }

  std::optional<Definition> ReadView(std::string_view definition, const Tables& tables) const override {
    return ReadViewText(definition, tables);
  }
};

}  // namespace

// Looks at the root's direct children only, so statements nested in a PL/SQL block are not
// counted. The pointers are good only as long as the tree.
std::vector<const Node*> Units(const Tree& tree, bool& sqlplus) {
  std::vector<const Node*> out;
  sqlplus = false;
  if (tree.Root() == nullptr) return out;
  for (const Node* k : tree.Root()->kids) {
    if (k->rule == Rule::kUnitStatement) out.push_back(k);
    if (k->rule == Rule::kSqlPlusCommand) sqlplus = true;
  }
  return out;
}

ReadResult ReadStatement(std::string_view text) {
  // The tree sits on the heap so that `unit`, which points into it, stays valid when the result is
  // moved.
  ReadResult out{.tree = std::make_unique<Tree>(std::string(text))};
  if (!Parse(*out.tree)) {
    out.refusal = "That could not be read as a statement. Check the SQL and write it again.";
    return out;
  }
  bool sqlplus = false;
  std::vector<const Node*> units = Units(*out.tree, sqlplus);
  // Asked before the count, so that a lone PROMPT is called a SQL*Plus command and not an empty
  // statement.
  if (sqlplus) {
    out.refusal = "That is a SQL*Plus command, not SQL. Send the SQL statement on its own.";
  } else if (units.empty()) {
    out.refusal = "the statement was empty";
  } else if (units.size() > 1) {
    out.refusal = "Send one statement per call. Statements joined together are not permitted.";
  } else {
    out.unit = units.front();
  }
  return out;
}

const Node* StatementOf(const Node& unit) {
  if (unit.kids.empty()) return &unit;
  const Node* k = unit.kids.front();
  if (k->rule == Rule::kDataManipulationLanguageStatements && !k->kids.empty()) return k->kids.front();
  return k;
}

std::string OwnerOf(const Catalog& catalog) { return Stored(catalog.FirstNamespace()); }

// `last` is inclusive. Spaces and comments are skipped; a first token that is not a word gives an
// empty string.
std::string FirstWord(const Tree& tree, const Node* n) {
  if (n == nullptr) return "";
  for (size_t i = n->first; i <= n->last && i < tree.Tokens().size(); ++i) {
    TokenKind k = tree.Tokens()[i].Kind;
    if (k == TokenKind::kSpace || k == TokenKind::kComment) continue;
    return k == TokenKind::kWord ? base::AsciiUpper(tree.TokenText(i)) : "";
  }
  return "";
}

bool IsXQueryCall(const Tree& tree, const Node* f) {
  std::string w = FirstWord(tree, f);
  return w == "XMLQUERY" || w == "XMLEXISTS";
}

// The star is only a token, so its expression has no child nodes; anything beside it but spaces
// and comments disqualifies it.
bool IsStarExpression(const Tree& tree, const Node* n) {
  if (n->rule != Rule::kExpression || !n->kids.empty()) return false;
  size_t stars = 0;
  for (size_t i = n->first; i <= n->last && i < tree.Tokens().size(); ++i) {
    TokenKind k = tree.Tokens()[i].Kind;
    if (k == TokenKind::kSpace || k == TokenKind::kComment) continue;
    if (k != TokenKind::kPunct || tree.TokenText(i) != "*") return false;
    ++stars;
  }
  return stars == 1;
}

void Analysis::Run(const Node& unit) {
  const Node* k = StatementOf(unit);
  switch (k->rule) {
    case Rule::kSqlCallStatement:
      root_ = k;
      Call(k);
      if (reason.empty()) Sweep(*k);
      if (reason.empty()) Decide();
      return;
    case Rule::kSelectStatement:
    case Rule::kInsertStatement:
    case Rule::kUpdateStatement:
    case Rule::kDeleteStatement:
    case Rule::kMergeStatement:
    case Rule::kLockTableStatement:
    // Goes on although RunStatement refuses MERGE, LOCK TABLE and EXPLAIN: MERGE gets its own
    // sentence there, the other two the general one.
    case Rule::kExplainStatement: return RunStatement(*k);
    default: return Refuse(std::string(kNotPermitted));
  }
}

void Analysis::RunStatement(const Node& stmt) {
  root_ = &stmt;
  switch (stmt.rule) {
    case Rule::kSelectStatement: SelectStatement(&stmt, nullptr); break;
    case Rule::kInsertStatement:
      write = true;
      Insert(&stmt);
      break;
    case Rule::kUpdateStatement:
      write = true;
      Update(&stmt);
      break;
    case Rule::kDeleteStatement:
      write = true;
      Delete(&stmt);
      break;
    case Rule::kMergeStatement: return Refuse(std::string(kMerge));
    default: return Refuse(std::string(kNotPermitted));
  }
  if (reason.empty()) Sweep(stmt);
  if (reason.empty()) Decide();
  // Last, because the edits depend on what the decisions marked as hidden.
  if (reason.empty()) Rewrite();
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { sqlguard::Register(std::string(kOracle), std::make_shared<OracleAnalyzer>()); });
}

}  // namespace kuv::sqlguard::oracle
