// Judging what the descent placed. A hidden field in a select-list or
// RETURNING item reads as the placeholder; anywhere else it would let a
// statement rebuild its value from comparisons, so it is refused, and so is
// anything that hands back a whole row with a hidden field in it. The sweep
// first refuses every table or column reference the descent did not place.
#include <array>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/names.h"
#include "sqlguard/postgres/analysis.h"
#include "sqlguard/sentences.h"

namespace kuv::sqlguard::postgres {
namespace {

namespace pb = google::protobuf;

// Entries must stay lower case, since DecideTable lowercases the relation name before comparing it
// with them.
constexpr std::array<std::string_view, 4> kCatalogRelations = {"tables", "columns", "table_constraints",
                                                               "key_column_usage"};

// Built-ins that read or list the server's files, reach other servers or
// load code: refused under any policy, whatever the guard allows.
constexpr std::array<std::string_view, 17> kServerReach = {
    "pg_read_file",  "pg_read_binary_file", "pg_ls_dir",      "pg_stat_file",
    "pg_ls_logdir",  "pg_ls_waldir",        "pg_ls_tmpdir",   "pg_ls_archive_statusdir",
    "pg_file_write", "pg_file_rename",      "pg_file_unlink", "pg_file_sync",
    "pg_logdir_ls",  "lo_import",           "lo_export",      "pg_import_system_collations",
    "pg_reload_conf"};

// Expects a lowercased name with its schema stripped. The dblink test is by prefix, so
// dblink_connect and dblink_exec are caught along with dblink itself, while the listed names have
// to match exactly.
bool ReachesServer(std::string_view bare) {
  if (bare.starts_with("dblink")) return true;
  for (std::string_view n : kServerReach) {
    if (n == bare) return true;
  }
  return false;
}

// Picks the heading for a select-list item that has no AS, so the result keeps a recognisable
// column name once its value is swapped for the placeholder. A call gives the last part of its
// name, so pg_catalog.lower(email) becomes lower; casts and COLLATE are looked through, so
// email::text becomes email. With nullopt, Hide falls back to the hidden column's own name.
std::optional<std::string> DecideNameOf(const pg_query::Node& n) {
  switch (n.node_case()) {
    case pg_query::Node::kFuncCall: {
      std::vector<std::string> parts = Strings(n.func_call().funcname());
      if (parts.empty()) return std::nullopt;
      return parts.back();
    }
    case pg_query::Node::kCoalesceExpr: return "coalesce";
    case pg_query::Node::kCaseExpr: return "case";
    case pg_query::Node::kColumnRef: {
      Parts p = ColumnParts(n.column_ref());
      if (p.star || p.column.empty()) return std::nullopt;
      return p.column;
    }
    case pg_query::Node::kTypeCast: return DecideNameOf(n.type_cast().arg());
    case pg_query::Node::kCollateClause: return DecideNameOf(n.collate_clause().arg());
    default: return std::nullopt;
  }
}

// True when the item as a whole is * or t.*. A null target, which marks a use outside select-list
// items, gives false.
bool IsStarItem(const pg_query::ResTarget* t) {
  return t != nullptr && t->val().has_column_ref() && ColumnParts(t->val().column_ref()).star;
}

}  // namespace

// References are matched by address, so the tree passed in must be the very one the descent
// recorded, not a copy. Routine calls are judged here rather than in the descent, and this has to
// come before Decide: Hide takes item values off the tree, and a call inside one would then no
// longer be met.
void Analysis::Sweep(const pg_query::ParseResult& tree) {
  std::set<const pb::Message*> seen;
  for (const TableRef& t : tables_) seen.insert(t.rel);
  for (const ColumnUse& c : columns_) seen.insert(c.ref);
  Walk(tree, [&](const pb::Message& m) {
    // The callback has no way to stop the walk, so after a refusal it ignores the remaining nodes
    // and the first reason stands.
    if (!reason.empty()) return;
    if (const auto* rel = AsMessage<pg_query::RangeVar>(m)) {
      if (!seen.contains(rel)) {
        Refuse(fmt::format("Where {} sits in that statement could not be established. Write the query a plainer way.",
                           base::Quote(rel->relname())));
      }
    } else if (const auto* col = AsMessage<pg_query::ColumnRef>(m)) {
      if (!seen.contains(col)) {
        Refuse("Where a column sits in that statement could not be established. Write the query a plainer way.");
      }
    } else if (const auto* call = AsMessage<pg_query::FuncCall>(m)) {
      RoutineCall(*call);
    }
  });
}

// The two built-in refusals come before the guard is asked, so a policy that allows lo_import or
// query_to_xml does not let the call through. A name the guard does not count as a routine passes.
void Analysis::RoutineCall(const pg_query::FuncCall& call) {
  std::optional<std::string> name = RoutineName(call);
  if (!name) return;
  // Without a dot, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name: lower
  // stays lower, and pg_catalog.lo_import becomes lo_import.
  std::string bare = name->substr(name->rfind('.') + 1);
  if (ReachesServer(bare)) {
    return Refuse(ReachesOutside(bare));
  }
  if (IsTextQuery(bare)) {
    return Refuse(fmt::format(
        "You are not permitted to run {}, which is handed what to read as text rather than as part of the statement.",
        bare));
  }
  if (!guard_.IsRoutine(*name)) return;
  if (Permission p = guard_.CallAllowed(*name); !p.Allowed) Refuse(p.Reason);
}

// Stops at the first refusal. Columns go before assignments on purpose: DecideColumn passes over
// hidden uses marked as written and leaves them to DecideAssignment. Hide may already have changed
// items by the time something later is refused, so the tree is meant for use only if reason is
// still empty at the end.
void Analysis::Decide() {
  for (const TableRef& t : tables_) {
    if (!reason.empty()) return;
    DecideTable(t);
  }
  for (const ColumnUse& c : columns_) {
    if (!reason.empty()) return;
    DecideColumn(c);
  }
  for (const InsertRef& i : inserts_) {
    if (!reason.empty()) return;
    DecideInsert(i);
  }
  for (const AssignRef& a : assigns_) {
    if (!reason.empty()) return;
    DecideAssignment(a);
  }
}

// Goes from the most qualified name to the least: database, then schema, then CTE, then the
// connection's own tables. A reference that gets through may still set saw_unknown or
// touches_hidden.
void Analysis::DecideTable(const TableRef& ref) {
  const pg_query::RangeVar& rel = *ref.rel;
  std::string schema = Lower(rel.schemaname());
  // A three-part name is refused even when its first part is the connected database.
  if (!rel.catalogname().empty()) {
    return Refuse(
        fmt::format("You can reach one database, {}, and nothing outside it.", base::Quote(catalog().Database())));
  }
  if (schema == "information_schema") {
    std::string name = Lower(rel.relname());
    for (std::string_view allowed : kCatalogRelations) {
      if (name == allowed) return;
    }
    return Refuse(
        "You can read only the parts of information_schema that describe tables and columns: tables, columns, "
        "table_constraints, key_column_usage.");
  }
  if (schema.starts_with("pg_")) {
    return Refuse(
        "You are not permitted to read the server's own catalog schemas. information_schema describes the same "
        "tables and columns.");
  }
  if (!schema.empty() && !catalog().Knows(rel.schemaname())) {
    return Refuse(fmt::format("You can reach the schemas this connection resolves names in, and {} is not one of them.",
                              base::Quote(rel.schemaname())));
  }
  // Such a reference reads the CTE's result, and the tables in the CTE's body have their own
  // entries in tables_. KnowsCte is false for a qualified name, so public.t is still judged as a
  // table when a CTE called t exists.
  if (KnowsCte(ref.scope, rel)) return;
  // PostgreSQL searches pg_catalog without being told to, so a bare pg_class would reach the
  // server's catalog. The prefix is tested only when the lookup fails, which leaves a known table
  // whose name starts with pg_ usable.
  if (catalog().Lookup(rel.relname()) == nullptr) {
    if (Lower(rel.relname()).starts_with("pg_")) {
      return Refuse(
          "You are not permitted to read the server's own catalog. information_schema describes the same tables and "
          "columns.");
    }
    saw_unknown = true;
  }
  if (Permission p = guard_.Reaches(rel.relname()); !p.Allowed) return Refuse(p.Reason);
  // When the table's columns are not known, one field entry in the policy is enough to count the
  // statement as touching something hidden.
  if (const std::vector<std::string>* columns = catalog().Columns(rel.relname())) {
    if (guard_.MasksAnyColumn(rel.relname(), *columns)) touches_hidden = true;
  } else if (!guard_.Policy().FieldEntries().empty()) {
    touches_hidden = true;
  }
}

// Finds which real table columns a name may stand for. kFound comes with the origins, kOpaque
// means the value comes from a derived or information_schema source, and kUnplaced means no source
// fits. The qualifier must already be lower case, as it is looked up directly in sources.
std::pair<Origins, Resolved> Analysis::ResolveIn(const Scope* scope, const std::string& qualifier,
                                                 const std::string& column) const {
  if (!qualifier.empty()) {
    for (const Scope* s = scope; s != nullptr; s = s->parent) {
      auto it = s->sources.find(qualifier);
      if (it == s->sources.end()) continue;
      const FromItem& src = s->order[it->second];
      if (src.derived || !src.catalog.empty()) return {{}, Resolved::kOpaque};
      // The innermost source with that name settles it, even if the catalog does not list the
      // column there; the name as written then goes on to the guard. For users AS u(a, b) over the
      // columns id and email, u.b resolves to users.email.
      return {{{src.table, ColumnOf(src, column).value_or(column)}}, Resolved::kFound};
    }
    return {{}, Resolved::kUnplaced};
  }
  bool opaque = false;
  for (const Scope* s = scope; s != nullptr; s = s->parent) {
    Origins found;
    for (const FromItem& src : s->order) {
      if (src.derived || !src.catalog.empty()) {
        // The columns of such a source are not listed here, so it might supply the name. The flag
        // outlives this level, but a real match at this level or further out still wins over it.
        opaque = true;
      } else if (std::optional<std::string> c = ColumnOf(src, column)) {
        found.emplace_back(src.table, *c);
      }
    }
    // The nearest level with a match hides the outer ones, as in SQL. One level can give several
    // origins, for instance when two joined tables both have a column called email.
    if (!found.empty()) return {std::move(found), Resolved::kFound};
  }
  return {{}, opaque ? Resolved::kOpaque : Resolved::kUnplaced};
}

// Returns {hidden, agreed}. If only one of two joined tables hides email, the origins disagree and
// the result is {false, false}, so callers must test agreed before relying on hidden. No origins
// gives the same pair.
std::pair<bool, bool> Analysis::Verdict(const Origins& origins) const {
  if (origins.empty()) return {false, false};
  bool hidden = guard_.MasksColumn(origins[0].first, origins[0].second);
  for (size_t i = 1; i < origins.size(); ++i) {
    if (guard_.MasksColumn(origins[i].first, origins[i].second) != hidden) return {false, false};
  }
  return {hidden, true};
}

// Covers names such as total in SELECT sum(x) AS total ... ORDER BY total, which fit no source
// column. Scopes without a SELECT, such as those of UPDATE or of a CTE frame, are stepped over.
bool Analysis::IsOutputName(const Scope* scope, const std::string& name) const {
  for (const Scope* s = scope; s != nullptr; s = s->parent) {
    if (s->sel == nullptr) continue;
    for (const pg_query::Node& n : s->sel->target_list()) {
      if (n.has_res_target() && EqualFold(n.res_target().name(), name)) return true;
    }
  }
  return false;
}

// Lets a use pass, replaces its item or refuses the statement. Whatever is not plainly visible
// counts as hidden, including a name whose origins disagree.
void Analysis::DecideColumn(const ColumnUse& use) {
  if (use.star) return DecideNestedStar(use);
  if (use.column.empty()) return;
  if (use.whole) return DecideRow(use);
  auto [origins, status] = ResolveIn(use.scope, use.qualifier, use.column);
  // The references inside a derived source have entries of their own in columns_ and are judged
  // there.
  if (status == Resolved::kOpaque) return;
  if (status == Resolved::kUnplaced && !guard_.CouldHide(use.column)) return;
  auto [hidden, agreed] = Verdict(origins);
  if (status == Resolved::kFound && agreed && !hidden) return;
  // The whole item gives way, not just the column within it: lower(email) || 'x' turns into the
  // placeholder alone.
  if (use.target != nullptr) return Hide(*use.target, use.column);
  // Outside a select-list item the value is never shown, but comparisons
  // against it would tell it character by character.
  if (use.written) return;
  if (status == Resolved::kUnplaced) {
    if (use.qualifier.empty() && IsOutputName(use.scope, use.column)) return;
    return Refuse(MaybeHiddenInFilter(use.column));
  }
  Refuse(HiddenInFilter(use.column));
}

// Returns {hidden, settled}. A bare * covers the sources of its own level, while a qualified one
// may name a source further out. Sources without a table are skipped, and a table whose columns
// are not known leaves the answer unsettled unless a hidden column turned up before it.
std::pair<bool, bool> Analysis::StarCovers(const Scope* s, const std::string& qualifier) const {
  std::vector<const FromItem*> meant;
  if (!qualifier.empty()) {
    const FromItem* src = SourceNamed(s, qualifier);
    if (src == nullptr) return {false, false};
    meant.push_back(src);
  } else {
    for (const FromItem& src : s->order) meant.push_back(&src);
  }
  for (const FromItem* src : meant) {
    if (src->table.empty()) continue;
    auto shown = ShownColumns(*src);
    if (!shown) return {false, false};
    for (const auto& [name, hidden] : *shown) {
      if (hidden) return {true, true};
    }
  }
  return {false, true};
}

void Analysis::DecideNestedStar(const ColumnUse& use) {
  // An item that is nothing but a star is let through here; what follows is for a star inside a
  // larger expression. count(*) does not get this far, because the parser marks it with a flag and
  // not with a column reference.
  if (IsStarItem(use.target) && &use.target->val().column_ref() == use.ref) return;
  auto [hidden, settled] = StarCovers(use.scope, use.qualifier);
  if (!settled) return Refuse("What * stands for here could not be established. Name the columns you want.");
  if (hidden) {
    Refuse(
        "A * inside an expression hands back every column at once, and one of them is hidden, leaving nowhere to put "
        "the placeholder. Name the columns you want.");
  }
}

bool Analysis::RowHidden(const Scope* s, const std::string& name) const {
  const FromItem* src = SourceNamed(s, name);
  if (src == nullptr || src->table.empty()) return false;
  auto shown = ShownColumns(*src);
  if (!shown) return false;
  for (const auto& [column, hidden] : *shown) {
    if (hidden) return true;
  }
  return false;
}

void Analysis::DecideRow(const ColumnUse& use) {
  // Anywhere in the statement, a whole row carries its hidden fields with
  // no output name to replace: in a function, in FROM, in a comparison.
  if (!RowHidden(use.scope, use.column)) return;
  // Cannot be null, since RowHidden has just found the same source by the same lookup.
  const FromItem* src = SourceNamed(use.scope, use.column);
  Refuse(fmt::format(
      "{} here means the whole row of {}, which hands back every column at once including a hidden one. Name the "
      "columns you want.",
      base::Quote(use.column), base::Quote(src->table)));
}

// The yes-or-no counterpart of DecideColumn, used for values being assigned. Origins that disagree
// count as hidden. A star gives false because the column pass, which runs earlier, has already put
// it through DecideNestedStar.
bool Analysis::HiddenUse(const ColumnUse& use) const {
  if (use.star || use.column.empty()) return false;
  if (use.whole) return RowHidden(use.scope, use.column);
  auto [origins, status] = ResolveIn(use.scope, use.qualifier, use.column);
  if (status == Resolved::kOpaque) return false;
  if (status == Resolved::kUnplaced) return guard_.CouldHide(use.column);
  auto [hidden, agreed] = Verdict(origins);
  return hidden || !agreed;
}

// Takes the bare names on the left of SET or in an INSERT column list, which are not column
// references and so have no ColumnUse. The lookup covers the whole level: in UPDATE orders SET
// note = 1 FROM users, if both tables have note and only users hides it, the origins disagree and
// the name counts as hidden.
bool Analysis::HiddenName(const std::string& name, const Scope* s) const {
  if (name.empty()) return false;
  auto [origins, status] = ResolveIn(s, "", name);
  if (status == Resolved::kOpaque) return false;
  if (status == Resolved::kUnplaced) return guard_.CouldHide(name);
  auto [hidden, agreed] = Verdict(origins);
  return hidden || !agreed;
}

// Looks up the uses the descent recorded, by address, instead of resolving names again, so each is
// judged with its own scope. Returns an empty string when nothing hidden is found.
std::string Analysis::FirstHiddenIn(const pb::Message& expr) const {
  std::string found;
  Walk(expr, [&](const pb::Message& m) {
    const auto* ref = AsMessage<pg_query::ColumnRef>(m);
    if (!found.empty() || ref == nullptr) return;
    auto it = by_column_.find(ref);
    if (it != by_column_.end() && HiddenUse(columns_[it->second])) found = columns_[it->second].column;
  });
  return found;
}

// Guards both directions: writing into a hidden column, and copying a hidden value into a column
// that can be read back later.
void Analysis::DecideAssignment(const AssignRef& a) {
  if (HiddenName(a.target->name(), a.scope)) return Refuse(WriteHidden(a.target->name()));
  if (!a.target->has_val()) return;
  if (std::string hidden = FirstHiddenIn(a.target->val()); !hidden.empty()) Refuse(CopyHidden(hidden));
}

void Analysis::DecideInsert(const InsertRef& ins) {
  for (const pg_query::Node& c : ins.stmt->cols()) {
    if (c.has_res_target() && HiddenName(c.res_target().name(), ins.scope)) {
      return Refuse(WriteHidden(c.res_target().name()));
    }
  }
  // Without a column list, values go in by position and can reach each column of the table, so one
  // hidden column is enough to refuse. The scope's order holds just the table being inserted into,
  // because Insert adds no other source to it.
  if (!ins.stmt->cols().empty()) return;
  for (const FromItem& src : ins.scope->order) {
    if (src.table.empty()) continue;
    auto shown = ShownColumns(src);
    if (!shown) continue;
    for (const auto& [column, hidden] : *shown) {
      if (hidden) return Refuse(InsertAllColumns(column, src.table));
    }
  }
}

// May run twice on one item, as for first_name || last_name with both hidden. The second run finds
// the name set, swaps one placeholder for another and still adds its column to hidden_fields.
void Analysis::Hide(pg_query::ResTarget& target, const std::string& column) {
  // Has to happen before the value is released, as the name is worked out from it. An explicit AS
  // name is kept.
  if (target.name().empty()) target.set_name(target.has_val() ? DecideNameOf(target.val()).value_or(column) : column);
  // Kept rather than freed, because columns_ and by_column_ still hold addresses of references
  // inside the old value.
  replaced_.emplace_back(target.release_val());
  *target.mutable_val() = StringConst(kPlaceholder);
  changed = true;
  touches_hidden = true;
  hidden_fields.push_back(column);
}

}  // namespace kuv::sqlguard::postgres
