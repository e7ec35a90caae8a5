/*
 * Reads a T-SQL text for its statement counts and the kind of its first statement. Read parses the
 * text, walks the batches under the root, and hands the first statement found to Classify, which
 * goes down the grammar nodes for the kind and the verb. CountStatements builds on Read and so
 * needs a text that parses; StartsWithExec looks at tokens alone and can answer for a text that
 * lexes but has a syntax error.
 */
#include "sqlguard/sqlserver/reader.h"

#include "base/text.h"
#include "sqlguard/sqlserver/tree.h"

namespace kuv::sqlguard::sqlserver {
namespace {

// The upper-cased text of the node's first token.
std::string FirstWord(const Tree& tree, const Node& n) {
  return base::AsciiUpper(std::string(tree.TokenText(n.first)));
}

void Classify(const Tree& tree, const Node& stmt, Reading& out) {
  out.Kind = Kind::kOther;
  // The first word stands as the verb unless a data statement below replaces it: EXECUTE p keeps
  // EXECUTE, while WITH x AS (...) DELETE would otherwise report WITH.
  out.Verb = FirstWord(tree, stmt);
  if (stmt.rule == Rule::kExecuteBodyBatch) {
    out.Kind = Kind::kCall;
    return;
  }
  if (stmt.rule != Rule::kSqlClauses || stmt.kids.empty()) return;
  const Node& kid = *stmt.kids.front();
  if (kid.rule == Rule::kAnotherStatement && kid.Kid(Rule::kExecuteStatement) != nullptr) {
    out.Kind = Kind::kCall;
    return;
  }
  if (kid.rule != Rule::kDmlClause || kid.kids.empty()) return;
  const Node& dml = *kid.kids.front();
  switch (dml.rule) {
    case Rule::kSelectStatementStandalone:
      out.Kind = dml.flag ? Kind::kWrite : Kind::kRead;
      out.Verb = dml.flag ? "SELECT INTO" : "SELECT";
      return;
    case Rule::kInsertStatement: out.Verb = "INSERT"; break;
    case Rule::kUpdateStatement: out.Verb = "UPDATE"; break;
    case Rule::kDeleteStatement: out.Verb = "DELETE"; break;
    case Rule::kMergeStatement: out.Verb = "MERGE"; break;
    default: return;
  }
  out.Kind = Kind::kWrite;
}

}  // namespace

Reading Read(std::string_view text) {
  Reading out;
  Tree tree{std::string(text)};
  // After a syntax error the counts stay 0 and Kind stays kOther, which looks like an empty text,
  // so callers must check Readable first.
  if (!Parse(tree)) return out;
  out.Readable = true;
  const Node* first = nullptr;
  for (const Node* batch : tree.Root()->kids) {
    for (const Node* stmt : batch->kids) {
      if (stmt->rule == Rule::kExecuteBodyBatch) {
        ++out.NamedCalls;
      } else {
        ++out.Statements;
      }
      if (first == nullptr) first = stmt;
    }
  }
  if (first != nullptr) Classify(tree, *first, out);
  return out;
}

std::optional<size_t> CountStatements(std::string_view text) {
  Reading r = Read(text);
  // None and zero differ: a text holding just a procedure name reads well and gives 0, because it
  // counts under NamedCalls.
  if (!r.Readable) return std::nullopt;
  return r.Statements;
}

bool StartsWithExec(std::string_view text) {
  Tree tree{std::string(text)};
  if (!Lex(tree)) return false;
  for (size_t i = 0; i < tree.Tokens().size(); ++i) {
    TokenKind k = tree.Tokens()[i].Kind;
    if (k == TokenKind::kSpace || k == TokenKind::kComment) continue;
    std::string_view w = tree.TokenText(i);
    return k == TokenKind::kWord && (base::EqualFoldAscii(w, "exec") || base::EqualFoldAscii(w, "execute"));
  }
  return false;
}

}  // namespace kuv::sqlguard::sqlserver
