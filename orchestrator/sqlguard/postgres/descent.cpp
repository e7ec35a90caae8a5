// The descent: one walk over the statement that opens a scope per query
// level, registers every FROM item and places every table and column
// reference with the select-list or RETURNING item it sits in. What it does
// not place, the sweep refuses.
#include <array>

#include "sqlguard/names.h"
#include "sqlguard/postgres/analysis.h"

namespace kuv::sqlguard::postgres {
namespace {

// Functions that take a query, or the name of a table, schema or cursor, as a string, so what they
// read does not show up as references in the tree.
constexpr std::array<std::string_view, 14> kTextQueries = {
    "query_to_xml",    "query_to_xmlschema",    "query_to_xml_and_xmlschema",
    "table_to_xml",    "table_to_xmlschema",    "table_to_xml_and_xmlschema",
    "schema_to_xml",   "schema_to_xmlschema",   "schema_to_xml_and_xmlschema",
    "database_to_xml", "database_to_xmlschema", "database_to_xml_and_xmlschema",
    "cursor_to_xml",   "cursor_to_xmlschema"};

std::vector<std::string> ColumnNames(const pg_query::Alias& alias) {
  std::vector<std::string> out;
  for (const pg_query::Node& n : alias.colnames()) {
    if (n.has_string()) out.push_back(n.string().sval());
  }
  return out;
}

}  // namespace

// An exact match, so the caller must pass the name lowercased and without its schema.
bool IsTextQuery(std::string_view bare_name) {
  for (std::string_view q : kTextQueries) {
    if (q == bare_name) return true;
  }
  return false;
}

// Joins the name parts in lower case: PG_Catalog.Lower becomes pg_catalog.lower. Calls the grammar
// builds for special syntax, such as EXTRACT(... FROM ...), have no name the user wrote as a call
// and give nullopt.
std::optional<std::string> RoutineName(const pg_query::FuncCall& call) {
  if (call.funcformat() == pg_query::COERCE_SQL_SYNTAX) return std::nullopt;
  std::string name;
  for (const std::string& part : Strings(call.funcname())) {
    if (part.empty()) continue;
    if (!name.empty()) name += ".";
    name += Lower(part);
  }
  if (name.empty()) return std::nullopt;
  return name;
}

// Keeps the last two parts and drops a schema in front: public.users.email gives users and email.
// The qualifier is lowercased to match the keys in Scope::sources, while the column keeps its
// spelling because it can end up in messages and output names.
Parts ColumnParts(const pg_query::ColumnRef& ref) {
  std::vector<std::string> strings;
  bool star = false;
  for (const pg_query::Node& f : ref.fields()) {
    if (f.has_a_star()) {
      star = true;
    } else if (f.has_string()) {
      strings.push_back(f.string().sval());
    }
  }
  // For a star, the last string is the qualifier: u.* gives u, and a bare * leaves it empty.
  if (star) return {.qualifier = strings.empty() ? "" : Lower(strings.back()), .star = true};
  if (strings.empty()) return {};
  if (strings.size() == 1) return {.column = strings[0]};
  return {.qualifier = Lower(strings[strings.size() - 2]), .column = strings.back()};
}

namespace {

std::string NameOf(const pg_query::RangeVar& rel) {
  if (rel.has_alias() && !rel.alias().aliasname().empty()) return rel.alias().aliasname();
  return rel.relname();
}

}  // namespace

// An alias replaces the table's name, as in SQL: after FROM users AS u the key is u, and
// users.email no longer finds this source.
std::string AliasOf(const pg_query::RangeVar& rel) { return Lower(NameOf(rel)); }

// Scopes live behind unique_ptr, so their addresses hold while scopes_ grows; recorded uses,
// tables and assignments keep raw pointers to them until Decide has run.
Scope* Analysis::NewScope(Scope* parent) {
  scopes_.push_back(std::make_unique<Scope>());
  Scope* s = scopes_.back().get();
  s->parent = parent;
  s->feeds = feeding_ > 0;
  return s;
}

// Statement kinds outside these four are not entered, which leaves their references unplaced for
// the sweep to refuse.
void Analysis::StatementIn(pg_query::Node* n, Scope* parent) {
  if (n == nullptr) return;
  switch (n->node_case()) {
    case pg_query::Node::kSelectStmt: return Query(n->mutable_select_stmt(), parent);
    case pg_query::Node::kInsertStmt: return Insert(*n->mutable_insert_stmt(), parent);
    case pg_query::Node::kUpdateStmt: return Update(*n->mutable_update_stmt(), parent);
    case pg_query::Node::kDeleteStmt: return Delete(*n->mutable_delete_stmt(), parent);
    default: return;
  }
}

// The order matters. WITH comes first so that FROM can tell a CTE from a table, and FROM comes
// before the expressions because Column asks NamesRow about the sources known at that moment.
void Analysis::Query(pg_query::SelectStmt* sel, Scope* parent) {
  if (sel == nullptr || !reason.empty()) return;
  Scope* s = NewScope(parent);
  s->sel = sel;
  if (sel->has_with_clause()) WithClause(sel->mutable_with_clause(), *s);
  for (pg_query::Node& item : *sel->mutable_from_clause()) From(item, *s);
  Targets(*sel->mutable_target_list(), *s);
  // A null target marks a place with no output item to replace, so a hidden column here leads
  // DecideColumn to refuse rather than put in the placeholder.
  Expression(sel->has_where_clause() ? sel->mutable_where_clause() : nullptr, *s, nullptr);
  Expression(sel->has_having_clause() ? sel->mutable_having_clause() : nullptr, *s, nullptr);
  Expressions(*sel->mutable_group_clause(), *s, nullptr);
  Expressions(*sel->mutable_sort_clause(), *s, nullptr);
  Expressions(*sel->mutable_window_clause(), *s, nullptr);
  Expressions(*sel->mutable_distinct_clause(), *s, nullptr);
  Expression(sel->has_limit_count() ? sel->mutable_limit_count() : nullptr, *s, nullptr);
  Expression(sel->has_limit_offset() ? sel->mutable_limit_offset() : nullptr, *s, nullptr);
  Expressions(*sel->mutable_values_lists(), *s, nullptr);
  if (sel->op() != pg_query::SETOP_NONE && sel->op() != pg_query::SET_OPERATION_UNDEFINED) {
    Query(sel->has_larg() ? sel->mutable_larg() : nullptr, parent);
    Query(sel->has_rarg() ? sel->mutable_rarg() : nullptr, parent);
  }
}

// Passes the item down as target, so a reference buried deep in its expression still leads back to
// the item Hide would replace.
void Analysis::Targets(Nodes& list, Scope& s) {
  for (pg_query::Node& item : list) {
    if (!item.has_res_target()) continue;
    pg_query::ResTarget* t = item.mutable_res_target();
    Expression(t->has_val() ? t->mutable_val() : nullptr, s, t);
  }
}

// The target table is added before the rest, so the conflict clause and RETURNING can resolve its
// columns.
void Analysis::Insert(pg_query::InsertStmt& stmt, Scope* parent) {
  if (!reason.empty()) return;
  Scope* s = NewScope(parent);
  s->returns = stmt.mutable_returning_list();
  if (stmt.has_with_clause()) WithClause(stmt.mutable_with_clause(), *s);
  if (stmt.has_relation()) {
    Relation(stmt.relation(), *s);
    tables_.push_back({&stmt.relation(), s});
  }
  inserts_.push_back({&stmt, s});
  // A counter rather than a flag, so an INSERT nested in the source of another does not clear the
  // mark when it ends. Scopes opened in between have feeds set.
  ++feeding_;
  StatementIn(stmt.has_select_stmt() ? stmt.mutable_select_stmt() : nullptr, s);
  --feeding_;
  if (stmt.has_on_conflict_clause()) {
    pg_query::OnConflictClause* oc = stmt.mutable_on_conflict_clause();
    if (oc->has_infer()) {
      for (pg_query::Node& e : *oc->mutable_infer()->mutable_index_elems()) {
        // A plain column in ON CONFLICT (email) is stored as a name, not as a reference, so there
        // is nothing to place; expression indexes do hold references.
        if (e.has_index_elem() && e.index_elem().has_expr()) {
          Expression(e.mutable_index_elem()->mutable_expr(), *s, nullptr);
        }
      }
      Expression(oc->infer().has_where_clause() ? oc->mutable_infer()->mutable_where_clause() : nullptr, *s, nullptr);
    }
    for (pg_query::Node& item : *oc->mutable_target_list()) {
      if (!item.has_res_target()) continue;
      pg_query::ResTarget* t = item.mutable_res_target();
      assigns_.push_back({t, s});
      // excluded is not registered as a source, so excluded.email is kUnplaced. Being written, it
      // passes DecideColumn, and FirstHiddenIn then judges it through CouldHide by its name alone.
      Expression(t->has_val() ? t->mutable_val() : nullptr, *s, nullptr, true);
    }
    Expression(oc->has_where_clause() ? oc->mutable_where_clause() : nullptr, *s, nullptr);
  }
  Targets(*stmt.mutable_returning_list(), *s);
}

// Both the target table and the FROM items are in place before SET is walked, since an assigned
// value may use either.
void Analysis::Update(pg_query::UpdateStmt& stmt, Scope* parent) {
  if (!reason.empty()) return;
  Scope* s = NewScope(parent);
  s->returns = stmt.mutable_returning_list();
  if (stmt.has_with_clause()) WithClause(stmt.mutable_with_clause(), *s);
  if (stmt.has_relation()) {
    Relation(stmt.relation(), *s);
    tables_.push_back({&stmt.relation(), s});
  }
  for (pg_query::Node& item : *stmt.mutable_from_clause()) From(item, *s);
  for (pg_query::Node& item : *stmt.mutable_target_list()) {
    if (!item.has_res_target()) continue;
    pg_query::ResTarget* t = item.mutable_res_target();
    assigns_.push_back({t, s});
    // written makes DecideColumn pass over hidden columns here, and the matching entry in assigns_
    // has DecideAssignment judge them.
    Expression(t->has_val() ? t->mutable_val() : nullptr, *s, nullptr, true);
  }
  Expression(stmt.has_where_clause() ? stmt.mutable_where_clause() : nullptr, *s, nullptr);
  Targets(*stmt.mutable_returning_list(), *s);
}

// Has no assignments to record: hidden columns in USING or WHERE lead to a refusal, and those in
// RETURNING to the placeholder.
void Analysis::Delete(pg_query::DeleteStmt& stmt, Scope* parent) {
  if (!reason.empty()) return;
  Scope* s = NewScope(parent);
  s->returns = stmt.mutable_returning_list();
  if (stmt.has_with_clause()) WithClause(stmt.mutable_with_clause(), *s);
  if (stmt.has_relation()) {
    Relation(stmt.relation(), *s);
    tables_.push_back({&stmt.relation(), s});
  }
  for (pg_query::Node& item : *stmt.mutable_using_clause()) From(item, *s);
  Expression(stmt.has_where_clause() ? stmt.mutable_where_clause() : nullptr, *s, nullptr);
  Targets(*stmt.mutable_returning_list(), *s);
}

// Handles the CTEs in order, so each body sees the ones before it. In WITH users AS (SELECT * FROM
// users), the inner users is still the real table, because the name is added after the body is
// done; RECURSIVE adds it to the frame beforehand.
void Analysis::WithClause(pg_query::WithClause* with, Scope& s) {
  for (pg_query::Node& n : *with->mutable_ctes()) {
    if (!n.has_common_table_expr()) continue;
    pg_query::CommonTableExpr* cte = n.mutable_common_table_expr();
    std::string name = Lower(cte->ctename());
    // The body does not see the FROM items of the statement owning the WITH.
    frames_.push_back(std::make_unique<Scope>());
    Scope* frame = frames_.back().get();
    frame->parent = s.parent;
    frame->feeds = feeding_ > 0;
    // Copied because the frame's parent skips s, so the earlier CTEs could not be found by
    // climbing.
    frame->ctes = s.ctes;
    if (with->recursive()) frame->ctes.insert(name);
    StatementIn(cte->has_ctequery() ? cte->mutable_ctequery() : nullptr, frame);
    s.ctes.insert(name);
  }
}

// sources maps a name to a position in order. If two items share a name the first keeps it, and an
// item without a name is reachable just through order.
void Analysis::Add(Scope& s, FromItem src) {
  if (!src.alias.empty() && !s.sources.contains(src.alias)) s.sources[src.alias] = s.order.size();
  s.order.push_back(std::move(src));
}

// Sorts a named relation into one of three kinds: information_schema sets catalog, a CTE sets
// derived, and the rest set table. The CTE test precedes the catalog lookup because a CTE hides a
// real table of the same name.
void Analysis::Relation(const pg_query::RangeVar& rel, Scope& s) {
  FromItem src{.alias = AliasOf(rel), .name = NameOf(rel)};
  if (rel.has_alias()) src.renames = ColumnNames(rel.alias());
  if (EqualFold(rel.schemaname(), "information_schema")) {
    src.catalog = Lower(rel.relname());
  } else if (KnowsCte(&s, rel)) {
    src.derived = true;
  } else if (const Table* t = catalog().Lookup(rel.relname())) {
    // Uses the catalog's own spelling, so later lookups and messages agree however the query wrote
    // the name.
    src.table = t->Name;
  } else {
    // A table the catalog does not know keeps its written name; DecideTable then deals with it
    // through its own lookup.
    src.table = rel.relname();
  }
  Add(s, std::move(src));
}

void Analysis::From(pg_query::Node& item, Scope& s) {
  if (!reason.empty()) return;
  switch (item.node_case()) {
    case pg_query::Node::kRangeVar:
      Relation(item.range_var(), s);
      tables_.push_back({&item.range_var(), &s});
      return;
    case pg_query::Node::kRangeSubselect: {
      pg_query::RangeSubselect* sub = item.mutable_range_subselect();
      FromItem src{.derived = true};
      if (sub->has_alias()) {
        src.name = sub->alias().aliasname();
        src.alias = Lower(src.name);
      }
      // Keeps a pointer into the parsed tree, so the tree must outlive the scope.
      if (sub->subquery().has_select_stmt()) src.query = &sub->subquery().select_stmt();
      Add(s, std::move(src));
      StatementIn(sub->has_subquery() ? sub->mutable_subquery() : nullptr, &s);
      return;
    }
    case pg_query::Node::kRangeFunction: {
      pg_query::RangeFunction* fn = item.mutable_range_function();
      FromItem src{.derived = true};
      if (fn->has_alias()) {
        src.name = fn->alias().aliasname();
        src.alias = Lower(src.name);
      }
      Add(s, std::move(src));
      // Arguments of a function in FROM have no output item, so a hidden column among them cannot
      // be replaced and is refused.
      Expressions(*fn->mutable_functions(), s, nullptr);
      return;
    }
    case pg_query::Node::kJoinExpr: {
      pg_query::JoinExpr* j = item.mutable_join_expr();
      if (j->has_larg()) From(*j->mutable_larg(), s);
      if (j->has_rarg()) From(*j->mutable_rarg(), s);
      // Walked after both sides are registered, because ON may name columns of either.
      Expression(j->has_quals() ? j->mutable_quals() : nullptr, s, nullptr);
      return;
    }
    default:
      // Reached by forms such as TABLESAMPLE or XMLTABLE. Skipping them would leave the scope
      // short of a source and let names resolve wrongly.
      return Refuse("Which tables that statement reads could not be established. Write the query a plainer way.");
  }
}

// Climbs outwards, so a subquery can use a CTE of the statement around it. A schema-qualified name
// cannot mean a CTE.
bool Analysis::KnowsCte(const Scope* s, const pg_query::RangeVar& rel) const {
  if (!rel.schemaname().empty()) return false;
  std::string name = Lower(rel.relname());
  for (; s != nullptr; s = s->parent) {
    if (s->ctes.contains(name)) return true;
  }
  return false;
}

// Translates the name a query sees into the table's real column name. For users AS u(a) over id
// and email, a gives id, email gives email, and id gives nullopt because the rename took its
// place.
std::optional<std::string> Analysis::ColumnOf(const FromItem& src, std::string_view name) const {
  if (src.renames.empty()) {
    if (!catalog().HasColumn(src.table, name)) return std::nullopt;
    return std::string(name);
  }
  const std::vector<std::string>* columns = catalog().Columns(src.table);
  if (columns == nullptr) return std::nullopt;
  for (size_t i = 0; i < columns->size(); ++i) {
    const std::string& shown = i < src.renames.size() ? src.renames[i] : (*columns)[i];
    if (EqualFold(shown, name)) return (*columns)[i];
  }
  return std::nullopt;
}

// Pairs the name each column is shown under with whether the real column behind it is masked, so a
// rename does not lift the mask. nullopt means the catalog lists no columns for the table, which
// callers must keep apart from having none hidden.
std::optional<std::vector<std::pair<std::string, bool>>> Analysis::ShownColumns(const FromItem& src) const {
  const std::vector<std::string>* columns = catalog().Columns(src.table);
  if (columns == nullptr) return std::nullopt;
  std::vector<std::pair<std::string, bool>> out;
  for (size_t i = 0; i < columns->size(); ++i) {
    out.emplace_back(i < src.renames.size() ? src.renames[i] : (*columns)[i],
                     guard_.MasksColumn(src.table, (*columns)[i]));
  }
  return out;
}

// A bare name means a column before it means a row, so columns are checked at each level first. In
// SELECT u FROM users u the name is a row, unless one of the tables in reach has a column called
// u.
bool Analysis::NamesRow(const Scope* s, const std::string& name) const {
  for (const Scope* l = s; l != nullptr; l = l->parent) {
    for (const FromItem& src : l->order) {
      if (!src.table.empty() && ColumnOf(src, name)) return false;
    }
  }
  std::string lowered = Lower(name);
  for (const Scope* l = s; l != nullptr; l = l->parent) {
    if (l->sources.contains(lowered)) return true;
  }
  return false;
}

// Finds the nearest source with that name, ignoring case; null if there is none.
const FromItem* Analysis::SourceNamed(const Scope* s, const std::string& name) const {
  std::string lowered = Lower(name);
  for (; s != nullptr; s = s->parent) {
    if (auto it = s->sources.find(lowered); it != s->sources.end()) return &s->order[it->second];
  }
  return nullptr;
}

// The index is taken before the push, so it is the position the new entry will have.
void Analysis::Record(ColumnUse use) {
  by_column_[use.ref] = columns_.size();
  columns_.push_back(std::move(use));
}

// Keeps the reference with its scope but does not judge it. A name counts as a whole row only if
// it is unqualified, since u.email picks one field.
void Analysis::Column(const pg_query::ColumnRef& ref, Scope& s, pg_query::ResTarget* target, bool written) {
  Parts p = ColumnParts(ref);
  bool whole = !p.star && p.qualifier.empty() && !p.column.empty() && NamesRow(&s, p.column);
  Record({.ref = &ref,
          .scope = &s,
          .target = target,
          .qualifier = p.qualifier,
          .column = p.column,
          .star = p.star,
          .whole = whole,
          .written = written});
}

// Reads (u).email and (u.*).email as u.email. Taken apart as usual, they would be recorded as a
// whole row or a star and be refused over a hidden field the query does not use. Returns false for
// other shapes, such as (u.address).city, where the caller walks the parts and records u.address.
bool Analysis::CompositeField(pg_query::A_Indirection& ind, Scope& s, pg_query::ResTarget* target, bool written) {
  if (!ind.arg().has_column_ref() || ind.indirection_size() != 1 || !ind.indirection(0).has_string() ||
      ind.indirection(0).string().sval().empty()) {
    return false;
  }
  const pg_query::ColumnRef& ref = ind.arg().column_ref();
  const std::string& field = ind.indirection(0).string().sval();
  Parts p = ColumnParts(ref);
  if (p.star && !p.qualifier.empty()) {
    Record({.ref = &ref, .scope = &s, .target = target, .qualifier = p.qualifier, .column = field, .written = written});
    return true;
  }
  if (!p.star && p.qualifier.empty() && !p.column.empty() && NamesRow(&s, p.column)) {
    Record({.ref = &ref,
            .scope = &s,
            .target = target,
            .qualifier = Lower(p.column),
            .column = field,
            .written = written});
    return true;
  }
  return false;
}

void Analysis::Expressions(Nodes& list, Scope& s, pg_query::ResTarget* target, bool written) {
  for (pg_query::Node& n : list) Expression(&n, s, target, written);
}

// Carries target and written down unchanged to each reference below. A node kind without a case is
// not walked, so columns inside it are refused by the sweep; supporting a new kind means adding a
// case that visits each child that can hold a reference.
void Analysis::Expression(pg_query::Node* n, Scope& s, pg_query::ResTarget* target, bool written) {
  if (n == nullptr || !reason.empty()) return;
  // Both helpers end up back in Expression, which ignores null, so optional children can be passed
  // without a test of their own.
  auto one = [&](pg_query::Node* child) { Expression(child, s, target, written); };
  auto many = [&](Nodes& list) { Expressions(list, s, target, written); };
  switch (n->node_case()) {
    case pg_query::Node::kColumnRef: return Column(n->column_ref(), s, target, written);
    case pg_query::Node::kSubLink: {
      pg_query::SubLink* l = n->mutable_sub_link();
      one(l->has_testexpr() ? l->mutable_testexpr() : nullptr);
      // Neither target nor written goes in: the subquery has its own select list, and a hidden
      // column there belongs to the inner item, not to the outer one.
      return StatementIn(l->has_subselect() ? l->mutable_subselect() : nullptr, &s);
    }
    case pg_query::Node::kAIndirection: {
      pg_query::A_Indirection* ind = n->mutable_a_indirection();
      // Must be tried before the argument is walked, or the row would be recorded as a use as
      // well.
      if (CompositeField(*ind, s, target, written)) return;
      one(ind->has_arg() ? ind->mutable_arg() : nullptr);
      return many(*ind->mutable_indirection());
    }
    case pg_query::Node::kFuncCall: {
      pg_query::FuncCall* f = n->mutable_func_call();
      many(*f->mutable_args());
      one(f->has_agg_filter() ? f->mutable_agg_filter() : nullptr);
      if (f->has_over()) {
        many(*f->mutable_over()->mutable_partition_clause());
        many(*f->mutable_over()->mutable_order_clause());
      }
      // Holds the ORDER BY inside an aggregate and the one in WITHIN GROUP alike.
      return many(*f->mutable_agg_order());
    }
    case pg_query::Node::kAExpr: {
      pg_query::A_Expr* e = n->mutable_a_expr();
      // A prefix operator, as in -x, has no left side.
      one(e->has_lexpr() ? e->mutable_lexpr() : nullptr);
      return one(e->has_rexpr() ? e->mutable_rexpr() : nullptr);
    }
    case pg_query::Node::kBoolExpr: return many(*n->mutable_bool_expr()->mutable_args());
    case pg_query::Node::kTypeCast:
      return one(n->type_cast().has_arg() ? n->mutable_type_cast()->mutable_arg() : nullptr);
    case pg_query::Node::kCollateClause:
      return one(n->collate_clause().has_arg() ? n->mutable_collate_clause()->mutable_arg() : nullptr);
    case pg_query::Node::kNullTest:
      return one(n->null_test().has_arg() ? n->mutable_null_test()->mutable_arg() : nullptr);
    case pg_query::Node::kBooleanTest:
      return one(n->boolean_test().has_arg() ? n->mutable_boolean_test()->mutable_arg() : nullptr);
    case pg_query::Node::kNamedArgExpr:
      return one(n->named_arg_expr().has_arg() ? n->mutable_named_arg_expr()->mutable_arg() : nullptr);
    case pg_query::Node::kCaseExpr: {
      pg_query::CaseExpr* c = n->mutable_case_expr();
      one(c->has_arg() ? c->mutable_arg() : nullptr);
      one(c->has_defresult() ? c->mutable_defresult() : nullptr);
      // These are the WHEN branches, each arriving as a CaseWhen node. A hidden column in a
      // condition replaces the item just as one in a result does, because the branch taken would
      // give it away.
      return many(*c->mutable_args());
    }
    case pg_query::Node::kCaseWhen: {
      pg_query::CaseWhen* w = n->mutable_case_when();
      one(w->has_expr() ? w->mutable_expr() : nullptr);
      return one(w->has_result() ? w->mutable_result() : nullptr);
    }
    case pg_query::Node::kCoalesceExpr: return many(*n->mutable_coalesce_expr()->mutable_args());
    case pg_query::Node::kMinMaxExpr: return many(*n->mutable_min_max_expr()->mutable_args());
    case pg_query::Node::kGroupingFunc: return many(*n->mutable_grouping_func()->mutable_args());
    case pg_query::Node::kRowExpr: return many(*n->mutable_row_expr()->mutable_args());
    case pg_query::Node::kAArrayExpr: return many(*n->mutable_a_array_expr()->mutable_elements());
    // Covers the right side of IN (...) and the rows of VALUES, which both arrive as lists.
    case pg_query::Node::kList: return many(*n->mutable_list()->mutable_items());
    case pg_query::Node::kGroupingSet: return many(*n->mutable_grouping_set()->mutable_content());
    case pg_query::Node::kSortBy: return one(n->sort_by().has_node() ? n->mutable_sort_by()->mutable_node() : nullptr);
    case pg_query::Node::kWindowDef:
      many(*n->mutable_window_def()->mutable_partition_clause());
      return many(*n->mutable_window_def()->mutable_order_clause());
    // Subscripts are expressions too: tags[u.position] places a column inside the brackets.
    case pg_query::Node::kAIndices: {
      pg_query::A_Indices* i = n->mutable_a_indices();
      one(i->has_lidx() ? i->mutable_lidx() : nullptr);
      return one(i->has_uidx() ? i->mutable_uidx() : nullptr);
    }
    case pg_query::Node::kXmlExpr:
      many(*n->mutable_xml_expr()->mutable_named_args());
      return many(*n->mutable_xml_expr()->mutable_args());
    case pg_query::Node::kResTarget:
      // A named argument of an XML function.
      return one(n->res_target().has_val() ? n->mutable_res_target()->mutable_val() : nullptr);
    default: return;
  }
}

}  // namespace kuv::sqlguard::postgres
