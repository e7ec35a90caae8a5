/*
 * Turns the text of a PostgreSQL statement into a verdict: refused, permitted as sent, or
 * permitted in a rewritten form. ReadStatement yields a tree with exactly one statement,
 * Analysis::Run judges and edits that tree in place, and Check then hands back the original text
 * or rebuilds it from the edited tree. Rebuilt text is parsed and analysed again before it is
 * accepted. Routine bodies pass through the same reading and analysis, either on their own or
 * inside CREATE FUNCTION. Register must run before a guard looks up this dialect.
 */
#include "sqlguard/postgres/analyzer.h"

#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/names.h"
#include "sqlguard/postgres/analysis.h"
#include "sqlguard/postgres/definition.h"
#include "sqlguard/sentences.h"

namespace kuv::sqlguard::postgres {
namespace {

constexpr std::string_view kUnfaithful =
    "That statement could not be rebuilt with its hidden fields replaced and still mean what it says. Write it a "
    "plainer way.";

// The function's name for the sentences: its last part.
std::string RoutineLabel(const pg_query::CreateFunctionStmt& c) {
  if (c.funcname().empty() || !c.funcname().rbegin()->has_string()) return "the routine";
  return c.funcname().rbegin()->string().sval();
}

// `name` must be given in lower case, since only the option's side is folded. The first match is
// returned as a pointer into the tree, so an edit through it changes the statement.
pg_query::DefElem* Option(pg_query::CreateFunctionStmt& c, std::string_view name) {
  for (pg_query::Node& n : *c.mutable_options()) {
    if (n.has_def_elem() && Lower(n.def_elem().defname()) == name) return n.mutable_def_elem();
  }
  return nullptr;
}

// The AS string of a routine: the first string of its list argument.
pg_query::String* BodyString(pg_query::CreateFunctionStmt& c) {
  pg_query::DefElem* as = Option(c, "as");
  if (as == nullptr || !as->has_arg() || !as->arg().has_list()) return nullptr;
  for (pg_query::Node& n : *as->mutable_arg()->mutable_list()->mutable_items()) {
    if (n.has_string()) return n.mutable_string();
  }
  return nullptr;
}

// Holds no fields, so the one instance made by Register can serve many guards.
class PostgresAnalyzer final : public Analyzer {
 public:
  // An existing routine runs as it is stored, so there is no text to replace. A change that Check
  // would accept as a rewrite is therefore a refusal here.
  Permission BodyKeepsPolicy(const Guard& guard, std::string_view body) const override {
    ReadResult read = ReadStatement(body);
    if (!read.refusal.empty()) {
      return {false, "has a body that could not be read, and only routines with a readable SQL body are permitted"};
    }
    Analysis a(guard);
    // Index 0 is valid because a result without a refusal holds exactly one non-empty statement.
    a.Run(*read.tree.mutable_stmts(0)->mutable_stmt(), read.tree);
    if (!a.reason.empty()) return {false, BodyNotPermitted(a.reason)};
    if (a.changed) return {false, BodyReturnsHidden(a.hidden_fields)};
    return {};
  }

  // A refusal is a successful result with its Refusal set; an error is returned only when a
  // changed tree cannot be turned into text or that text cannot be parsed.
  base::Result<Verdict> Check(const Guard& guard, std::string_view statement) const override {
    ReadResult read = ReadStatement(statement);
    if (!read.refusal.empty()) return Verdict{.Refusal = std::move(read.refusal)};
    Analysis a(guard);
    a.Run(*read.tree.mutable_stmts(0)->mutable_stmt(), read.tree);
    if (!a.reason.empty()) return Verdict{.Refusal = std::move(a.reason)};
    Decision d{.SawUnknownTable = a.saw_unknown, .TouchesHidden = a.touches_hidden};
    // An unchanged statement skips the deparser, so its spacing and comments survive.
    if (!a.changed) {
      d.SQL = std::string(statement);
      return Verdict{.Decision = std::move(d)};
    }
    base::Result<std::string> text = Deparse(read.tree);
    if (!text) return base::Fail(base::Wrap("rebuild statement", text.error()));
    base::Result<pg_query::ParseResult> again = Parse(*text);
    if (!again) return base::Fail(base::Wrap("rebuilt statement is not readable", again.error()));
    // The deparser may group operators or render constructs its own way: the
    // text that runs must be the tree that was decided, and must pass again.
    if (Shape(*again) != Shape(read.tree)) return Verdict{.Refusal = std::string(kUnfaithful)};
    // Only a refusal counts from this second run. Edits it makes land in `again`, which is
    // dropped, while the SQL handed back is `text`.
    Analysis second(guard);
    second.Run(*again->mutable_stmts(0)->mutable_stmt(), *again);
    if (!second.reason.empty()) return Verdict{.Refusal = std::string(kUnfaithful)};
    d.SQL = std::move(*text);
    d.Rewritten = true;
    return Verdict{.Decision = std::move(d)};
  }

  // Text that cannot be parsed gives no count, which differs from 0 for empty text. A semicolon
  // inside a quoted body is part of a string and adds nothing.
  std::optional<size_t> CountStatements(std::string_view text) const override {
    base::Result<pg_query::ParseResult> tree = Parse(text);
    if (!tree) return std::nullopt;
    return static_cast<size_t>(tree->stmts_size());
  }

  std::optional<Definition> ReadDefinition(std::string_view body) const override { return ReadBody(body); }

  std::optional<Definition> ReadView(std::string_view definition, const Tables& tables) const override {
    return ReadViewDefinition(definition, tables);
  }
};

}  // namespace

ReadResult ReadStatement(std::string_view text) {
  base::Result<pg_query::ParseResult> tree = Parse(text);
  if (!tree) return {.refusal = "That could not be read as a statement. Check the SQL and write it again."};
  // An empty `refusal` promises callers one statement with a node in it. A lone ";" parses to no
  // statements and ends at the check for emptiness.
  if (tree->stmts_size() > 1) {
    return {.refusal = "Send one statement per call. Statements joined together are not permitted."};
  }
  if (tree->stmts_size() == 0 || !tree->stmts(0).has_stmt()) return {.refusal = "the statement was empty"};
  return {.tree = std::move(*tree)};
}

// The sweep gets the whole tree, not just `stmt`, to catch what the descent left unplaced. Callers
// must test `reason` before using the tree, since a refusal can stop the run partway.
void Analysis::Run(pg_query::Node& stmt, const pg_query::ParseResult& tree) {
  Statement(stmt);
  if (reason.empty()) Sweep(tree);
  if (reason.empty()) Decide();
  if (reason.empty()) Rewrite();
}

// A list of permitted kinds: a node not named here falls through to the refusal at the end.
// Top-level queries and writes start with no parent scope.
void Analysis::Statement(pg_query::Node& stmt) {
  switch (stmt.node_case()) {
    case pg_query::Node::kSelectStmt: return Query(stmt.mutable_select_stmt(), nullptr);
    case pg_query::Node::kInsertStmt: return Insert(*stmt.mutable_insert_stmt(), nullptr);
    case pg_query::Node::kUpdateStmt: return Update(*stmt.mutable_update_stmt(), nullptr);
    case pg_query::Node::kDeleteStmt: return Delete(*stmt.mutable_delete_stmt(), nullptr);
    case pg_query::Node::kCallStmt: return Call(stmt.call_stmt());
    case pg_query::Node::kCreateFunctionStmt: return CreateFunction(*stmt.mutable_create_function_stmt());
    case pg_query::Node::kExplainStmt: {
      // The option's presence is enough and its value is not read, so EXPLAIN (ANALYZE false) is
      // refused too.
      for (const pg_query::Node& o : stmt.explain_stmt().options()) {
        if (o.has_def_elem() && Lower(o.def_elem().defname()) == "analyze") {
          return Refuse(
              "You are not permitted to run EXPLAIN ANALYZE, which runs the statement as well as explaining it. Use "
              "EXPLAIN for the plan.");
        }
      }
      if (!stmt.explain_stmt().has_query()) break;
      // The explained statement faces the same rules as if it were sent alone, and its edits land
      // inside the EXPLAIN tree.
      return Statement(*stmt.mutable_explain_stmt()->mutable_query());
    }
    default: break;
  }
  Refuse("You are not permitted to run that kind of statement.");
}

void Analysis::CreateFunction(pg_query::CreateFunctionStmt& c) {
  std::string name = RoutineLabel(c);
  std::string language;
  if (pg_query::DefElem* lang = Option(c, "language"); lang != nullptr && lang->arg().has_string()) {
    language = Lower(lang->arg().string().sval());
  }
  // `language` stays empty when the option is absent or its argument is not a string, which gets a
  // sentence of its own.
  if (language != "sql") {
    if (language.empty()) {
      return Refuse(fmt::format(
          "{} does not say what language it is written in. Only routines written in plain SQL (LANGUAGE sql) are "
          "permitted.",
          base::Quote(name)));
    }
    return Refuse(fmt::format("{} is written in {}. Only routines written in plain SQL are permitted.",
                              base::Quote(name), language));
  }
  pg_query::String* body = BodyString(c);
  std::optional<Definition> def = body != nullptr ? ReadBody(body->sval()) : std::nullopt;
  if (!def) {
    return Refuse(
        fmt::format("The body of {} could not be read. Write it out of plain SQL statements.", base::Quote(name)));
  }
  // Only the calls go to BodyAllowed. The tables and columns are judged by the inner run below.
  Definition calls{.Calls = def->Calls};
  if (Permission p = guard_.BodyAllowed(name, "create", calls); !p.Allowed) return Refuse(p.Reason);
  ReadResult read = ReadStatement(body->sval());
  // The body is a separate tree with its own scopes and records, so it gets its own Analysis and
  // shares only the guard.
  Analysis inner(guard_);
  inner.Run(*read.tree.mutable_stmts(0)->mutable_stmt(), read.tree);
  if (!inner.reason.empty()) {
    return Refuse(fmt::format("The body of {} is not permitted. {}", base::Quote(name), inner.reason));
  }
  touches_hidden = touches_hidden || inner.touches_hidden;
  // Leaves the body's text as it was written when nothing in it had to be replaced.
  if (!inner.changed) return;
  base::Result<std::string> text = Deparse(read.tree);
  if (!text) {
    return Refuse(
        fmt::format("The body of {} could not be rewritten with its hidden fields replaced.", base::Quote(name)));
  }
  // `body` points into the outer tree, so this edits the CREATE FUNCTION itself, and `changed`
  // makes Check rebuild the whole statement.
  body->set_sval(std::move(*text));
  changed = true;
}

// Judges the routine by name and does not descend into the arguments. A column reference among
// them stays unplaced, and the sweep refuses it.
void Analysis::Call(const pg_query::CallStmt& c) {
  std::vector<std::string> parts = c.has_funccall() ? Strings(c.funccall().funcname()) : std::vector<std::string>{};
  if (parts.empty()) return Refuse("Name the routine to run: which one this is could not be established.");
  // Three or more parts include a database name, which is refused without comparing it with the
  // connected one.
  if (parts.size() >= 3) {
    return Refuse(
        fmt::format("You can reach one database, {}, and nothing outside it.", base::Quote(catalog().Database())));
  }
  // A schema-qualified call is decided as the routine of that schema: the
  // bare name may be another schema's routine.
  std::string name = parts.size() == 2 ? parts[0] + "." + parts[1] : parts[0];
  if (Permission p = guard_.CallAllowed(name); !p.Allowed) return Refuse(p.Reason);
}

void Register() {
  // Later calls find the flag set and do nothing, so the registered analyzer is not replaced.
  static std::once_flag once;
  std::call_once(once, [] { sqlguard::Register(std::string(kPostgres), std::make_shared<PostgresAnalyzer>()); });
}

}  // namespace kuv::sqlguard::postgres
