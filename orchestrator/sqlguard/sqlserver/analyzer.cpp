/*
 * Checks one T-SQL statement against the policy and gives back a refusal, the statement as
 * written, or a rewritten one. Check reads the text, walks it into an Analysis, sweeps for names
 * the walk did not reach, decides, and then rewrites; each stage runs only while reason is empty.
 * A statement that creates a routine takes a path of its own. The remaining methods forward to the
 * readers of this dialect, and Register makes the analyzer available under its engine name.
 */
#include "sqlguard/sqlserver/analyzer.h"

#include <mutex>

#include "sqlguard/catalog.h"
#include "sqlguard/guard.h"
#include "sqlguard/sqlserver/decide.h"
#include "sqlguard/sqlserver/definition.h"
#include "sqlguard/sqlserver/front.h"
#include "sqlguard/sqlserver/reader.h"
#include "sqlguard/sqlserver/rewrite.h"
#include "sqlguard/sqlserver/routine.h"
#include "sqlguard/sqlserver/statement.h"
#include "sqlguard/sqlserver/view.h"

namespace kuv::sqlguard::sqlserver {
namespace {

// Whether any table the statement names may carry a hidden field: an
// engine's error about it could then quote a hidden value.
bool TouchesHidden(const Analysis& a, const Guard& guard) {
  for (const TableRef& t : a.tables) {
    std::vector<std::string> parts = Parts(a.Parsed(), *t.node);
    // Only the last part of the name is looked up, so dbo.orders is judged as orders.
    if (parts.empty()) continue;
    if (const std::vector<std::string>* columns = guard.Catalog().Columns(parts.back())) {
      if (guard.MasksAnyColumn(parts.back(), *columns)) return true;
    } else if (!guard.Policy().FieldEntries().empty()) {
      // The columns of a table outside the catalog are unknown, so any field entry in the policy
      // might apply to it.
      return true;
    }
  }
  return false;
}

class SQLServerAnalyzer final : public Analyzer {
 public:
  Permission BodyKeepsPolicy(const Guard& guard, std::string_view body) const override {
    return sqlserver::BodyKeepsPolicy(guard, body);
  }

  base::Result<Verdict> Check(const Guard& guard, std::string_view statement) const override {
    OneStatement one = ReadStatement(statement);
    if (!one.refusal.empty()) return Verdict{.Refusal = std::move(one.refusal)};
    Analysis a(*one.tree);
    TokenEdits editor;
    Decision d;
    std::optional<std::string> routine = RoutineBeingMade(*one.tree);
    if (routine) {
      CreateRoutine(a, guard, *routine, *one.node, editor);
    } else {
      Statement(a, guard, *one.node);
      // The sweep must follow the walk, whose marks it compares against. It also hands over the
      // scalar function names, and since RoutineCall can refuse one of them, reason is tested
      // again before deciding.
      if (a.reason.empty()) a.Sweep(*one.node, [&](const Node& n) { RoutineCall(a, guard, a.Parsed(), n); });
      if (a.reason.empty()) Decide(a, guard);
      Rewritten rewritten;
      if (a.reason.empty()) Rewrite(a, guard, *one.node, editor, rewritten);
      d.SawUnknownTable = a.saw_unknown;
    }
    if (!a.reason.empty()) return Verdict{.Refusal = std::move(a.reason)};
    // An edit already shows that something hidden was involved, so the tables are looked up only
    // when there is none.
    d.TouchesHidden = !editor.Empty() || TouchesHidden(a, guard);
    // Without edits the caller gets its own text back, byte for byte, not a reprint of the tree.
    if (!!editor.Empty()) {
      d.SQL = std::string(statement);
      return Verdict{.Decision = std::move(d)};
    }
    std::string text = editor.Print(*one.tree);
    // The edited text must again read as one acceptable statement. If not, the result is an error
    // and not a refusal, since the fault lies with the rewrite and not with what the user wrote.
    if (!ReadStatement(text).refusal.empty()) {
      return base::Fail(base::Error(routine ? "the rewritten routine could not be read back"
                                            : "the rewritten statement could not be read back"));
    }
    d.SQL = std::move(text);
    d.Rewritten = true;
    return Verdict{.Decision = std::move(d)};
  }

  std::optional<size_t> CountStatements(std::string_view text) const override {
    return sqlserver::CountStatements(text);
  }

  std::optional<Definition> ReadDefinition(std::string_view body) const override {
    return sqlserver::ReadDefinition(body);
  }

  std::optional<Definition> ReadView(std::string_view definition, const Tables& tables) const override {
    return ReadViewText(definition, tables);
  }
};

}  // namespace

void Register() {
  // Repeated or concurrent calls register the analyzer a single time.
  static std::once_flag once;
  std::call_once(once, [] { sqlguard::Register(std::string(kSQLServer), std::make_shared<SQLServerAnalyzer>()); });
}

}  // namespace kuv::sqlguard::sqlserver
