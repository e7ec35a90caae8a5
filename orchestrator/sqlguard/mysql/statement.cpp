// The front of the analysis: reading one statement, sorting it by kind, and
// the SHOW, CALL and CREATE PROCEDURE checks.
#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/mysql/analysis.h"
#include "sqlguard/mysql/definition.h"
#include "sqlguard/mysql/parser.h"
#include "sqlguard/names.h"

namespace kuv::sqlguard::mysql {

// An empty refusal means the tree holds exactly one statement, which ReadViewDefinition relies on
// when it takes tree.front(). `SELECT 1; SELECT 2` reads as two and is refused whole, not cut down
// to the first.
ReadResult ReadStatement(std::string_view text) {
  // Read straight into the result; a refusal carries an empty tree.
  ReadResult r;
  auto refuse = [&r](std::string_view sentence) {
    r.tree = Tree();
    r.refusal = sentence;
  };
  if (!ParseInto(text, r.tree)) {
    refuse("That could not be read as a statement. Check the SQL and write it again.");
  } else if (r.tree.size() > 1) {
    refuse("Send one statement per call. Statements joined together are not permitted.");
  } else if (r.tree.empty()) {
    refuse("the statement was empty");
  }
  return r;
}

std::string Analysis::OneDatabase() const {
  return fmt::format("You can reach one database, {}, and nothing outside it.", base::Quote(catalog().Database()));
}

// An empty reason means not refused so far, and each step runs only while it stays empty. Rewrite
// comes last, so a statement refused by an earlier step is never rewritten.
void Analysis::Run(NodePtr& stmt) {
  if (reason.empty()) Statement(*stmt);
  if (reason.empty() && stmt) Visit(*stmt);
  if (reason.empty()) Decide();
  if (reason.empty()) Rewrite();
}

// Works as a list of what is permitted: a kind without a case of its own falls to the default and
// is refused. EXPLAIN takes its answer from the statement inside it, so EXPLAIN DELETE sets write
// too.
void Analysis::Statement(Node& stmt) {
  switch (stmt.kind) {
    case Kind::kSelect:
    case Kind::kSetOp: return;
    case Kind::kInsert:
    case Kind::kUpdate:
    case Kind::kDelete: write = true; return;
    case Kind::kDropProcedure: {
      write = true;
      auto& d = static_cast<DropProcedure&>(stmt);
      if (!d.schema.empty() && !EqualFold(d.schema, catalog().Database())) Refuse(OneDatabase());
      return;
    }
    case Kind::kCall: write = true; return CallStmt(static_cast<Call&>(stmt));
    case Kind::kCreateProcedure: write = true; return CreateProcedureStmt(static_cast<CreateProcedure&>(stmt));
    case Kind::kShow: return ShowStmt(static_cast<Show&>(stmt));
    case Kind::kExplain: {
      auto& e = static_cast<Explain&>(stmt);
      if (e.analyze) {
        return Refuse(
            "You are not permitted to run EXPLAIN ANALYZE, which runs the statement as well as explaining it. Use "
            "EXPLAIN for the plan.");
      }
      return Statement(*e.stmt);
    }
    case Kind::kPrepare:
    case Kind::kExecute:
    case Kind::kDeallocate:
      return Refuse("You are not permitted to run SQL built from a string. Write the statement out.");
    default: return Refuse("You are not permitted to run that kind of statement.");
  }
}

void Analysis::ShowStmt(Show& s) {
  if (s.has_database && !EqualFold(s.database, catalog().Database())) return Refuse(OneDatabase());
  auto* table = As<TableName>(s.table);
  switch (s.what) {
    case ShowKind::kTables:
    case ShowKind::kTableStatus: lists_tables = true; return;
    case ShowKind::kColumns:
    case ShowKind::kIndex: return ShowsTable(table);
    // This form prints the text behind a view, so a view is refused even where its columns may be
    // shown. A missing or unknown name leaves t null and goes on to ShowsTable, which refuses the
    // first and puts the second to the guard.
    case ShowKind::kCreateTable: {
      const Table* t = table != nullptr ? catalog().Lookup(table->name) : nullptr;
      if (t != nullptr && t->View) {
        return Refuse(fmt::format("You are not permitted to see how {} is defined.", base::Quote(table->name)));
      }
      return ShowsTable(table);
    }
    case ShowKind::kOther:
      return Refuse("You are not permitted to run that SHOW. SHOW TABLES, SHOW COLUMNS and SHOW INDEX are available.");
  }
}

void Analysis::ShowsTable(TableName* t) {
  if (t == nullptr) return Refuse("Name the table to describe.");
  if (Permission p = guard().Reaches(t->name); !p.Allowed) Refuse(p.Reason);
}

void Analysis::CallStmt(Call& c) {
  static constexpr std::string_view kUnnamed = "Name the routine to run: which one this is could not be established.";
  if (!c.schema.empty() && !EqualFold(c.schema, catalog().Database())) return Refuse(OneDatabase());
  if (c.name.empty()) return Refuse(std::string(kUnnamed));
  if (Permission p = guard().CallAllowed(c.name); !p.Allowed) Refuse(p.Reason);
}

// A name with a schema is always put to the guard, whole: `app.f` is asked about as "app.f". A
// bare name may be a built-in function, so it passes unless IsRoutine knows it.
void Analysis::RoutineCall(std::string_view schema, std::string_view name) {
  if (!schema.empty()) {
    std::string qualified = fmt::format("{}.{}", schema, name);
    if (Permission p = guard().CallAllowed(qualified); !p.Allowed) Refuse(p.Reason);
    return;
  }
  if (name.empty() || !guard().IsRoutine(name)) return;
  if (Permission p = guard().CallAllowed(name); !p.Allowed) Refuse(p.Reason);
}

// The body is checked twice: first as a whole for the routines it calls, then statement by
// statement as if each had been sent alone. The first refusal ends it.
void Analysis::CreateProcedureStmt(CreateProcedure& c) {
  std::string name(c.name.empty() ? "the routine" : c.name);
  if (!c.schema.empty() && !EqualFold(c.schema, catalog().Database())) return Refuse(OneDatabase());
  DefinitionReader reader;
  RoutineWalker walker(reader);
  walker.Procedure(c);
  if (walker.unreadable || reader.unreadable) {
    return Refuse(
        fmt::format("The body of {} could not be read. Write it out of plain SQL statements.", base::Quote(name)));
  }
  if (Permission p = guard().BodyAllowed(name, "create", Definition{.Calls = reader.calls}); !p.Allowed) {
    return Refuse(p.Reason);
  }
  for (BodyStatement& stmt : walker.statements) {
    // A fresh Analysis keeps one statement's findings apart from the next's. Run gets the slot
    // itself, so a rewrite lands in the procedure's own tree.
    Analysis inner(guard(), arena_);
    inner.names_hidden = names_hidden;
    inner.variables = std::move(stmt.variables);
    inner.Run(*stmt.slot);
    // Taken after Run, so this is the node the slot holds once any rewrite is done.
    analyzed_.insert(stmt.slot->get());
    if (!inner.reason.empty()) {
      return Refuse(fmt::format("The body of {} is not permitted. {}", base::Quote(name), inner.reason));
    }
    // Carried up even when nothing was rewritten, while hidden_fields follow only a change.
    touches_hidden = touches_hidden || inner.touches_hidden;
    if (inner.changed) {
      changed = true;
      hidden_fields.insert(hidden_fields.end(), inner.hidden_fields.begin(), inner.hidden_fields.end());
    }
  }
}

}  // namespace kuv::sqlguard::mysql
