/*
 * Judges the bodies of stored routines. Both checks collect the DML statements of a body and take
 * each through Dml, Decide and Rewrite, then look for queries that lie outside all of them.
 * CreateRoutine can still change the text, so it keeps the edits for the caller to print.
 * BodyKeepsPolicy judges a text that will run as stored, so there a needed edit counts as a
 * refusal. RoutineBeingMade supplies the name that refusals carry.
 */
#include "sqlguard/sqlserver/routine.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/catalog.h"
#include "sqlguard/sentences.h"
#include "sqlguard/sqlserver/decide.h"
#include "sqlguard/sqlserver/definition.h"
#include "sqlguard/sqlserver/front.h"

namespace kuv::sqlguard::sqlserver {
namespace {

const char* kUnreadableBody =
    "has a body that could not be read, and only routines with a readable SQL body are permitted";

std::vector<const Node*> DmlNodes(const Node& n) {
  std::vector<const Node*> out;
  Walk(&n, [&](const Node* k) {
    if (k->rule == Rule::kDmlClause) out.push_back(k);
  });
  return out;
}

// Nodes are compared by address, so the set is meaningful just for the tree its DML nodes came
// from.
std::set<const Node*> Covered(const std::vector<const Node*>& dml) {
  std::set<const Node*> out;
  for (const Node* d : dml) Walk(d, [&](const Node* k) { out.insert(k); });
  return out;
}

// Some query under `n` lies outside every DML statement.
bool UncoveredSelects(const Node& n, const std::set<const Node*>& covered) {
  bool found = false;
  Walk(&n, [&](const Node* k) { found = found || (k->rule == Rule::kQuerySpecification && !covered.contains(k)); });
  return found;
}

}  // namespace

std::optional<std::string> RoutineBeingMade(const Tree& tree) {
  for (const Node* batch : tree.Root()->kids) {
    for (const Node* stmt : batch->kids) {
      if (stmt->rule != Rule::kBatchLevelStatement) continue;
      // CREATE [OR ALTER] or ALTER, then the kind of object, then its name.
      std::vector<size_t> words;
      // Four words are enough: the longest form ahead of the kind is CREATE OR ALTER.
      for (size_t i = stmt->first; i <= stmt->last && words.size() < 4; ++i) {
        TokenKind k = tree.Tokens()[i].Kind;
        if (k != TokenKind::kSpace && k != TokenKind::kComment) words.push_back(i);
      }
      // The index of the kind among the words: 3 for CREATE OR ALTER PROC, 1 for CREATE PROCEDURE
      // or ALTER PROCEDURE.
      size_t at = base::EqualFoldAscii(tree.TokenText(words[0]), "create") && words.size() > 2 &&
                          base::EqualFoldAscii(tree.TokenText(words[1]), "or")
                      ? 3
                      : 1;
      if (at >= words.size()) return std::nullopt;
      std::string_view kind = tree.TokenText(words[at]);
      if (base::EqualFoldAscii(kind, "trigger")) return std::string("the trigger");
      // A view is a batch-level statement too, but it is not a routine.
      if (base::EqualFoldAscii(kind, "view")) return std::nullopt;
      const Node* name = stmt->Kid(Rule::kFuncProcNameServerDatabaseSchema);
      std::string joined;
      if (name != nullptr) {
        // Joins the parts without their brackets, so [dbo].[p] is reported as dbo.p.
        for (const std::string& p : Parts(tree, *name)) joined += (joined.empty() ? "" : ".") + p;
      }
      return joined.empty() ? std::string("the routine") : joined;
    }
  }
  return std::nullopt;
}

void CreateRoutine(Analysis& a, const Guard& guard, const std::string& name, const Node& body, TokenEdits& editor) {
  a.write = true;
  std::vector<const Node*> dml = DmlNodes(body);
  std::set<const Node*> covered = Covered(dml);
  // A routine's body runs on other people's statements too (a trigger on
  // every write): every function it calls is decided now, those inside its
  // DML statements included.
  Walk(&body, [&](const Node* n) {
    if (!a.reason.empty()) return;
    // An EXEC inside a DML statement is passed over here, because that statement goes through Dml
    // below.
    if (n->rule == Rule::kExecuteStatement && !covered.contains(n)) Execute(a, guard, *n);
    if (n->rule == Rule::kScalarFunctionName) RoutineCall(a, guard, a.Parsed(), *n);
  });
  auto not_permitted = [&](const std::string& why) {
    return fmt::format("The body of {} is not permitted. {}", base::Quote(name), why);
  };
  if (!a.reason.empty()) {
    // The reason is already set, so it is wrapped in place to tell the user which routine it
    // concerns.
    a.reason = not_permitted(a.reason);
    return;
  }
  // A query outside DML, such as the one in IF EXISTS (SELECT 1 FROM t), would get no analysis
  // from the loop below, so the body is refused.
  if (UncoveredSelects(body, covered))
    return a.Refuse(fmt::format("The body of {} could not be read.", base::Quote(name)));
  for (const Node* d : dml) {
    // A fresh analysis per statement keeps the columns and stars of one out of the next, while the
    // shared editor gathers the edits of the whole body.
    Analysis inner(a.Parsed());
    Dml(inner, guard, *d);
    if (inner.reason.empty()) Decide(inner, guard);
    Rewritten rewritten;
    if (inner.reason.empty()) Rewrite(inner, guard, *d, editor, rewritten);
    if (!inner.reason.empty()) return a.Refuse(not_permitted(inner.reason));
  }
}

Permission BodyKeepsPolicy(const Guard& guard, std::string_view text) {
  Tree tree{std::string(text)};
  if (!Parse(tree)) return {false, kUnreadableBody};
  std::vector<const Node*> dml = DmlNodes(*tree.Root());
  for (const Node* d : dml) {
    Analysis a(tree);
    Dml(a, guard, *d);
    if (a.reason.empty()) Decide(a, guard);
    TokenEdits editor;
    Rewritten rewritten;
    if (a.reason.empty()) Rewrite(a, guard, *d, editor, rewritten);
    if (!a.reason.empty()) return {false, BodyNotPermitted(a.reason)};
    // The stored text cannot be edited before it runs, so a single replacement means that it would
    // return a hidden value.
    if (!editor.Empty()) return {false, BodyReturnsHidden(rewritten.hidden_fields)};
  }
  // With every query covered by the loop above, the body has passed; an empty Permission allows
  // it.
  if (!UncoveredSelects(*tree.Root(), Covered(dml))) return {};
  std::optional<Definition> def = ReadDefinition(text);
  if (!def) return {false, kUnreadableBody};
  // Queries outside DML are judged by the tables the definition reads. One hidden column in such a
  // table refuses the body, even if the query does not name it, and so does a table the catalog
  // does not know.
  for (const Reference& r : def->Reads) {
    const std::vector<std::string>* columns = guard.Catalog().Columns(r.Name);
    if (columns == nullptr) return {false, "reads something that could not be accounted for"};
    if (guard.MasksAnyColumn(r.Name, *columns)) {
      return {false, "reads a hidden field somewhere it cannot be established whether the value comes back"};
    }
  }
  return {};
}

}  // namespace kuv::sqlguard::sqlserver
