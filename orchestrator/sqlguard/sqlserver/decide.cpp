/*
 * Judges the names a walked statement uses against the guard and the catalog, and leaves the
 * outcome in the Analysis: a refusal reason, the unknown-table flag, and a mark on returned
 * columns that must be masked. One Decider makes four passes: tables, columns, UPDATE assignments,
 * then FOR XML and FOR JSON. The passes split names with Parts and look columns up through the
 * scopes, so the walk must have filled these first. A reason left by one step stops the steps
 * after it, so the order of the passes settles which refusal the caller sees.
 */
#include "sqlguard/sqlserver/decide.h"

#include <fmt/format.h>

#include <set>

#include "base/text.h"
#include "sqlguard/catalog.h"
#include "sqlguard/sentences.h"
#include "sqlguard/sqlserver/definition.h"

namespace kuv::sqlguard::sqlserver {
namespace {

std::string DecideLower(std::string_view s) { return base::AsciiLower(s); }

// These are the names T-SQL gives to the new and old rows of a change; they stand for rows of a
// real table and have no catalog entry of their own.
bool DecideIsRowsOfTrigger(std::string_view word) {
  return base::EqualFoldAscii(word, "inserted") || base::EqualFoldAscii(word, "deleted");
}

class Decider {
 public:
  Decider(Analysis& a, const Guard& guard) : a_(a), guard_(guard), catalog_(guard.Catalog()) {}

  // Tables go first, so a statement that both reads another database and filters on a hidden
  // column is refused for the database.
  void Run() {
    for (const TableRef& t : a_.tables) {
      if (!a_.reason.empty()) return;
      Table(*t.node);
    }
    // The columns an UPDATE sets and reads are judged with its assignments.
    std::set<const Node*> assigned;
    for (const AssignRef& u : a_.assigns) {
      sqlserver::Walk(u.node, [&](const Node* n) {
        if (n->rule == Rule::kFullColumnName) assigned.insert(n);
      });
    }
    for (ColumnRef& c : a_.columns) {
      if (!a_.reason.empty()) return;
      // Both tests are needed. A column inside an assignment but recorded under another scope,
      // such as one of a subquery, is still judged here by the tables of its own scope.
      if (assigned.contains(c.node) && IsAssignScope(c.scope)) continue;
      Column(c);
    }
    for (const AssignRef& u : a_.assigns) {
      if (!a_.reason.empty()) return;
      Assignment(*u.node, u.scope);
    }
    if (a_.reason.empty()) Rolled();
  }

 private:
  // NOLINTNEXTLINE(readability-identifier-naming): named after what it reads: its type takes the PascalCase name
  const Tree& tree() const { return a_.Parsed(); }

  // Scopes are compared by address, so the scope objects must stay where they are while the
  // Analysis is judged.
  bool IsAssignScope(const Scope* scope) const {
    for (const AssignRef& u : a_.assigns) {
      if (u.scope == scope) return true;
    }
    return false;
  }

  // Reads the name from its right end: table, schema, database, server. What lies outside the one
  // database is refused before the catalog or the policy is asked about the last part.
  void Table(const Node& node) {
    std::vector<std::string> parts = Parts(tree(), node);
    std::string name = parts.empty() ? "" : parts.back();
    if (name.empty()) return a_.Refuse("A table name in this statement could not be read.");
    if (parts.size() > 4) {
      return a_.Refuse(fmt::format("The name {} could not be read.", base::Quote(tree().NodeText(node))));
    }
    if (parts.size() == 4) return a_.Refuse("You can reach one database on one server, and this name is on another.");
    // The database is compared without regard to case, so SALES..t passes when the catalog is for
    // Sales.
    if (parts.size() == 3 && !base::EqualFoldAscii(parts[0], catalog_.Database())) {
      return a_.Refuse(
          fmt::format("You can reach one database, {}, and nothing outside it.", base::Quote(catalog_.Database())));
    }
    if (parts.size() >= 2 && base::EqualFoldAscii(parts[parts.size() - 2], "information_schema")) {
      // A read of the catalog views is narrowed by the rewrite.
      if (a_.write)
        a_.Refuse("You are not permitted to read the database's catalog inside a statement that changes rows.");
      return;
    }
    if (IsSys(parts)) return a_.Refuse("You are not permitted to read the database's own system catalog.");
    // An unknown table is flagged and not refused at this point; the guard's own answer on the
    // next line can still refuse it.
    if (catalog_.Lookup(name) == nullptr) a_.saw_unknown = true;
    if (Permission p = guard_.Reaches(name); !p.Allowed) a_.Refuse(p.Reason);
  }

  static bool IsSys(const std::vector<std::string>& parts) {
    // With a schema given, the schema alone decides: dbo.sysobjects is an ordinary name. A bare
    // name may be an old system view, or a quoted [sys.objects], which is one part with a dot
    // inside.
    if (parts.size() >= 2) return base::EqualFoldAscii(parts[parts.size() - 2], "sys");
    if (parts.size() != 1) return false;
    std::string n = DecideLower(parts[0]);
    return n.starts_with("sys.") || n == "sysobjects" || n == "syscolumns" || n == "sysindexes" || n == "sysusers" ||
           n == "sysfiles";
  }

  // The column named, unquoted; empty for $IDENTITY and $ROWGUID.
  std::string ColumnOf(const std::vector<std::string>& parts) const {
    if (parts.empty()) return "";
    const std::string& last = parts.back();
    if (base::EqualFoldAscii(last, "$identity") || base::EqualFoldAscii(last, "$rowguid")) return "";
    return last;
  }

  // Written with the INSERTED or DELETED keyword before the column.
  bool Pseudo(const Node& node) const {
    // Counts the words of the name and notes where the keyword stands; it must be next to last.
    // For inserted.a there are two words and the keyword is the first, so it matches. For
    // t.inserted the keyword is the second, so it is a plain column name.
    size_t words = 0;
    size_t keyword = 0;
    for (size_t i = node.first; i <= node.last; ++i) {
      TokenKind k = tree().Tokens()[i].Kind;
      if (k == TokenKind::kWord || k == TokenKind::kQuoted) {
        ++words;
        if (k == TokenKind::kWord && DecideIsRowsOfTrigger(tree().TokenText(i))) keyword = words;
      }
    }
    return words >= 2 && keyword == words - 1;
  }

  // The catalog tables a column reference may read.
  std::vector<std::string> Resolve(const Scope* scope, const std::string& qualifier, const std::string& name) const {
    if (!qualifier.empty()) {
      std::string q = DecideLower(qualifier);
      // The search goes from the innermost scope outwards, so an inner alias shadows an outer one
      // of the same name.
      for (const Scope* s = scope; s != nullptr; s = s->parent) {
        auto it = s->sources.find(q);
        if (it == s->sources.end()) continue;
        // The alias is known but has no catalog table behind it, such as a derived table. The
        // empty result tells Column that the origin is not established.
        if (it->second.table.empty()) return {};
        return {it->second.table};
      }
      // A quoted [inserted] is not caught by Pseudo and arrives here; without an alias of that
      // name it may stand for any table in scope.
      if (DecideIsRowsOfTrigger(qualifier)) return TablesInScope(scope);
      return {qualifier};
    }
    // An unqualified name belongs to the nearest scope with a catalog table that has such a
    // column. All matches in that scope are returned, since the name may be ambiguous. For h over
    // u alone, whose columns are k and m, nothing matches and the result is empty.
    for (const Scope* s = scope; s != nullptr; s = s->parent) {
      std::vector<std::string> found;
      for (const Source& src : s->order) {
        if (!src.table.empty() && catalog_.Columns(src.table) != nullptr && catalog_.HasColumn(src.table, name)) {
          found.push_back(src.table);
        }
      }
      if (!found.empty()) return found;
    }
    return {};
  }

  static std::vector<std::string> TablesInScope(const Scope* scope) {
    std::vector<std::string> out;
    for (const Scope* s = scope; s != nullptr; s = s->parent) {
      for (const Source& src : s->order) {
        if (!src.table.empty()) out.push_back(src.table);
      }
    }
    return out;
  }

  bool HiddenAnywhere(const Scope* scope, const std::string& name) const {
    if (!guard_.CouldHide(name)) return false;
    // One masking table in any enclosing scope is enough, because the caller does not know which
    // table the name belongs to.
    for (const std::string& table : TablesInScope(scope)) {
      if (guard_.MasksColumn(table, name)) return true;
    }
    return false;
  }

  void Column(ColumnRef& c) {
    std::vector<std::string> parts = Parts(tree(), *c.node);
    std::string name = ColumnOf(parts);
    if (Pseudo(*c.node)) {
      if (name.empty() || !HiddenAnywhere(c.scope, name)) return;
      if (c.returned) {
        c.hidden = true;
        c.name = name;
        return;
      }
      return a_.Refuse(HiddenInFilter(name));
    }
    if (name.empty()) {
      if (c.returned) {
        a_.Refuse(
            "You are not permitted to return $IDENTITY or $ROWGUID: which column they stand for cannot be "
            "established.");
      }
      return;
    }
    // This asks by name alone, before any lookup. Without it, each returned column of an unknown
    // table would be masked, as its table list is empty.
    if (!guard_.CouldHide(name)) return;
    std::string qualifier = parts.size() >= 2 ? parts[parts.size() - 2] : "";
    std::vector<std::string> tables = Resolve(c.scope, qualifier, name);
    bool masked = false;
    for (const std::string& t : tables) masked = masked || guard_.MasksColumn(t, name);
    if (c.returned) {
      // A returned column of unknown origin is masked too, so the statement still runs and the
      // value is not shown.
      if (tables.empty() || masked) {
        c.hidden = true;
        c.name = name;
      }
      return;
    }
    // Outside a value handed back the field is never shown, but a condition,
    // join, grouping or ordering on it would tell its value bit by bit.
    if (masked) return a_.Refuse(HiddenInFilter(name));
    if (tables.empty()) a_.Refuse(MaybeHiddenInFilter(name));
  }

  // The target is judged before the values. A hidden target may not be written, and a hidden value
  // may not be read into another column, from where a later SELECT could return it.
  void Assignment(const Node& elem, const Scope* scope) {
    if (elem.flag) return;
    const Node* column = elem.Kid(Rule::kFullColumnName);
    if (column == nullptr) return;
    std::string name = ColumnOf(Parts(tree(), *column));
    if (name.empty()) return;
    if (HiddenAnywhere(scope, name)) return a_.Refuse(WriteHidden(name));
    for (const Node* value : elem.Kids(Rule::kExpression)) {
      sqlserver::Walk(value, [&](const Node* n) {
        // Walk carries on after a refusal, so this test keeps the first reason in place.
        if (!a_.reason.empty() || n->rule != Rule::kFullColumnName) return;
        std::string read = ColumnOf(Parts(tree(), *n));
        if (!read.empty() && HiddenAnywhere(scope, read)) a_.Refuse(CopyHidden(read));
      });
    }
  }

  // Looks at the sources of all scopes, not just the one with the FOR clause. Which columns are
  // selected plays no part: SELECT a FROM t FOR JSON PATH is refused because t has a hidden h.
  void Rolled() {
    if (a_.for_clauses.empty()) return;
    for (const Scope& s : a_.scopes) {
      for (const Source& src : s.order) {
        if (src.table.empty()) continue;
        const std::vector<std::string>* columns = catalog_.Columns(src.table);
        if (columns == nullptr)
          return a_.Refuse("What FOR XML or FOR JSON would return here could not be established.");
        if (guard_.MasksAnyColumn(src.table, *columns)) {
          return a_.Refuse(
              "You are not permitted to use FOR XML or FOR JSON over a table with a hidden field: the whole row is "
              "rolled into one value, leaving nowhere to put the placeholder.");
        }
      }
    }
  }

  Analysis& a_;
  const Guard& guard_;
  const Catalog& catalog_;
};

}  // namespace

void Decide(Analysis& a, const Guard& guard) { Decider(a, guard).Run(); }

}  // namespace kuv::sqlguard::sqlserver
