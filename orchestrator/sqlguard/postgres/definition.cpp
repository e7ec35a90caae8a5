/*
 * Turns the SQL text of a stored routine or view into a Definition. Both entry points parse the
 * text, collect the tables with Reads and the called routines with CalledRoutines; a view's query
 * is also reduced by Outline to the simpler sqlguard::Query form, which Trace follows back to the
 * source of each output column. Outline keeps a single failure flag: once it is set, the partial
 * outline is worthless and the whole view is given up. The result is either a full Definition or
 * nullopt.
 */
#include "sqlguard/postgres/definition.h"

#include <memory>
#include <set>

#include "sqlguard/lineage.h"
#include "sqlguard/names.h"
#include "sqlguard/postgres/analysis.h"

namespace kuv::sqlguard::postgres {
namespace {

namespace pb = google::protobuf;

// The tables a SELECT reads, each once, leaving out the CTEs of its own
// outermost WITH.
class Reads {
 public:
  // visible is passed by value, so the names a nested WITH adds do not leak back to the caller.
  // For WITH a AS (SELECT * FROM t) SELECT * FROM a, the result is t alone.
  void Query(const pg_query::SelectStmt& sel, std::set<std::string> visible) {
    if (sel.has_with_clause()) {
      // Collects the names before looking into the bodies, so a body that mentions itself or a
      // later CTE does not report that name as a table.
      for (const pg_query::Node& n : sel.with_clause().ctes()) {
        if (n.has_common_table_expr()) visible.insert(Lower(n.common_table_expr().ctename()));
      }
      for (const pg_query::Node& n : sel.with_clause().ctes()) {
        if (n.has_common_table_expr() && n.common_table_expr().ctequery().has_select_stmt()) {
          Query(n.common_table_expr().ctequery().select_stmt(), visible);
        }
      }
    }
    // This walk enters the CTE bodies a second time, and seen_ keeps their tables from being
    // listed twice.
    Walk(sel, [&](const pb::Message& m) {
      const auto* rel = AsMessage<pg_query::RangeVar>(m);
      if (rel == nullptr) return;
      if (rel->schemaname().empty() && visible.contains(Lower(rel->relname()))) return;
      // The key ignores case, while the entry keeps the spelling first met. An unqualified users
      // gives the key .users, so it and public.users are two separate reads.
      std::string key = Lower(rel->schemaname()) + "." + Lower(rel->relname());
      if (!seen_.insert(key).second) return;
      reads.push_back({rel->schemaname(), rel->relname()});
    });
  }

  std::vector<Reference> reads;

 private:
  std::set<std::string> seen_;
};

// Takes in calls at whatever depth Walk reaches, subqueries included. A routine called twice is
// listed twice.
std::vector<std::string> CalledRoutines(const pg_query::ParseResult& tree) {
  std::vector<std::string> out;
  Walk(tree, [&](const pb::Message& m) {
    if (const auto* call = AsMessage<pg_query::FuncCall>(m)) {
      if (std::optional<std::string> name = RoutineName(*call)) out.push_back(std::move(*name));
    }
  });
  return out;
}

std::vector<std::string> Names(const pb::RepeatedPtrField<pg_query::Node>& list) { return Strings(list); }

// A view's query as the outline the lineage tracer follows; `unreadable` at
// the first construct the outline cannot express.
class Outline {
 public:
  // Builds one branch per SELECT, per VALUES row or per side of a set operation. Parts that fail
  // only set the flag, so the result has to be judged by unreadable as well as by the pointer.
  std::shared_ptr<sqlguard::Query> Query(const pg_query::SelectStmt& sel) {
    auto q = std::make_shared<sqlguard::Query>();
    if (unreadable || sel.has_into_clause()) return Fail();
    if (sel.has_with_clause()) With(sel.with_clause(), *q);
    switch (sel.op()) {
      case pg_query::SETOP_NONE:
      // The protobuf zero value, which is what an unset field reads as, so it is handled as a
      // plain SELECT.
      case pg_query::SET_OPERATION_UNDEFINED:
        if (!sel.values_lists().empty()) {
          for (const pg_query::Node& row : sel.values_lists()) {
            Select s;
            for (const pg_query::Node& v : row.list().items()) {
              Item item;
              Expr(v, item);
              s.Items.push_back(std::move(item));
            }
            q->Branches.push_back(std::move(s));
          }
        } else {
          q->Branches.push_back(SelectOf(sel));
        }
        break;
      case pg_query::SETOP_UNION:
      case pg_query::SETOP_INTERSECT:
      case pg_query::SETOP_EXCEPT: {
        // A set operation node has no select list of its own; its columns come from the two sides,
        // which may be set operations themselves.
        auto left = Query(sel.larg());
        auto right = Query(sel.rarg());
        if (unreadable) return nullptr;
        q->Branches.push_back(Bracketed(left, false));
        q->Branches.push_back(Bracketed(right, sel.op() == pg_query::SETOP_EXCEPT));
        break;
      }
      default: return Fail();
    }
    if (unreadable) return nullptr;
    return q;
  }

  bool unreadable = false;

 private:
  std::shared_ptr<sqlguard::Query> Fail() {
    unreadable = true;
    return nullptr;
  }

  // Wraps a side as SELECT * FROM (side), which keeps nesting intact: (A EXCEPT B) UNION C becomes
  // two branches, and the removal of B stays inside the first.
  static Select Bracketed(std::shared_ptr<sqlguard::Query> q, bool removes) {
    // Marks the right side of EXCEPT, whose rows are taken away from the result instead of being
    // added to it.
    Select s{.Removes = removes};
    s.From.push_back({.Query = std::move(q)});
    s.Items.push_back({.Star = true});
    return s;
  }

  void With(const pg_query::WithClause& with, sqlguard::Query& q) {
    for (const pg_query::Node& n : with.ctes()) {
      // A CTE that is an INSERT, UPDATE or DELETE has no SELECT to outline, so the view is given
      // up.
      if (!n.has_common_table_expr() || !n.common_table_expr().ctequery().has_select_stmt()) {
        Fail();
        return;
      }
      const pg_query::CommonTableExpr& cte = n.common_table_expr();
      q.With.push_back({.Name = cte.ctename(),
                        .Columns = Names(cte.aliascolnames()),
                        .Recursive = with.recursive(),
                        .Query = Query(cte.ctequery().select_stmt())});
    }
  }

  // Takes just FROM and the select list. WHERE, GROUP BY and ORDER BY pick or arrange rows but
  // supply no output value; the tables they read are still found by Reads.
  Select SelectOf(const pg_query::SelectStmt& sel) {
    Select s;
    for (const pg_query::Node& f : sel.from_clause()) FromItem(f, s, false);
    for (const pg_query::Node& n : sel.target_list()) {
      if (!n.has_res_target() || !n.res_target().has_val()) {
        Fail();
        return s;
      }
      const pg_query::ResTarget& t = n.res_target();
      if (t.val().has_column_ref() && ColumnParts(t.val().column_ref()).star) {
        Item item{.Star = true};
        // Keeps the full path in order: public.users.* gives public and users, and a bare * gives
        // an empty qualifier.
        for (const pg_query::Node& f : t.val().column_ref().fields()) {
          if (f.has_string()) item.Qualifier.push_back(f.string().sval());
        }
        s.Items.push_back(std::move(item));
        continue;
      }
      Item item{.Name = t.name()};
      // A bare column names its own output, so u.email is shown as email. Other items without AS,
      // such as a sum, stay nameless.
      if (item.Name.empty() && t.val().has_column_ref()) item.Name = ColumnParts(t.val().column_ref()).column;
      Expr(t.val(), item);
      s.Items.push_back(std::move(item));
    }
    return s;
  }

  // Flattens a join tree into one list, left to right. Sources outside the three handled forms,
  // such as table functions, make the view unreadable, as does a join with an alias of its own,
  // which would regroup the columns beneath it.
  void FromItem(const pg_query::Node& n, Select& s, bool merged) {
    if (n.has_range_var()) {
      const pg_query::RangeVar& rel = n.range_var();
      sqlguard::From f{.Name = AliasOf(rel), .Schema = rel.schemaname(), .Table = rel.relname(), .Merged = merged};
      if (rel.has_alias()) f.Columns = Names(rel.alias().colnames());
      s.From.push_back(std::move(f));
    } else if (n.has_range_subselect() && n.range_subselect().subquery().has_select_stmt()) {
      const pg_query::RangeSubselect& sub = n.range_subselect();
      sqlguard::From f{.Name = sub.alias().aliasname(),
                       .Query = Query(sub.subquery().select_stmt()),
                       .Lateral = sub.lateral(),
                       .Columns = Names(sub.alias().colnames()),
                       .Merged = merged};
      s.From.push_back(std::move(f));
    } else if (n.has_join_expr() && !n.join_expr().has_alias() && !n.join_expr().has_join_using_alias()) {
      const pg_query::JoinExpr& j = n.join_expr();
      FromItem(j.larg(), s, merged);
      // USING and NATURAL show a shared column once, so what stands on the right is marked. The
      // mark is handed down: in a JOIN (b JOIN c ON ...) USING (id), both b and c get it and a
      // does not.
      FromItem(j.rarg(), s, merged || j.is_natural() || !j.using_clause().empty());
    } else {
      Fail();
    }
  }

  // Gathers what one output value is made from: columns, calls and subqueries. The callback's
  // return value says whether to go deeper into the node.
  void Expr(const pg_query::Node& node, Item& item) {
    WalkInto(node, [&](const pb::Message& m) {
      if (unreadable) return false;
      if (const auto* sel = AsMessage<pg_query::SelectStmt>(m)) {
        if (auto q = Query(*sel)) item.Queries.push_back(std::move(q));
        // Stops here, because the subquery has its own outline; going on would credit its columns
        // directly to this item.
        return false;
      }
      if (const auto* ref = AsMessage<pg_query::ColumnRef>(m)) {
        std::vector<std::string> parts = Strings(ref->fields());
        bool star = ColumnParts(*ref).star;
        if (parts.empty() && !star) {
          Fail();
        } else if (star) {
          item.Refs.push_back({.Qualifier = parts, .Column = "*"});
        } else {
          // Splits off the last part: public.users.email has the qualifier public, users and the
          // column email. The empty case was ruled out above, which parts.end() - 1 depends on.
          item.Refs.push_back({.Qualifier = {parts.begin(), parts.end() - 1}, .Column = parts.back()});
        }
        return false;
      }
      if (const auto* call = AsMessage<pg_query::FuncCall>(m)) {
        if (std::optional<std::string> name = RoutineName(*call)) {
          // Such a call reads what its string argument names, which an outline of columns cannot
          // show.
          if (IsTextQuery(name->substr(name->rfind('.') + 1))) {
            Fail();
            return false;
          }
          item.Calls.push_back(*name);
        }
      }
      // Goes on into the arguments, so upper(email) yields both the call and the column.
      return true;
    });
  }
};

}  // namespace

// A body qualifies if it is a SELECT or a CALL. A CALL leaves Reads empty, and the procedure it
// runs appears in Calls because it is a function call node in the tree. Other statements give
// nullopt.
std::optional<Definition> ReadBody(std::string_view body) {
  ReadResult read = ReadStatement(body);
  if (!read.refusal.empty()) return std::nullopt;
  // The refusal has to be checked first, since only an accepted text is taken to have a statement
  // at index 0.
  const pg_query::Node& stmt = read.tree.stmts(0).stmt();
  Definition def;
  if (stmt.has_select_stmt()) {
    Reads r;
    r.Query(stmt.select_stmt(), {});
    def.Reads = std::move(r.reads);
  } else if (!stmt.has_call_stmt() || !stmt.call_stmt().has_funccall()) {
    return std::nullopt;
  }
  def.Calls = CalledRoutines(read.tree);
  return def;
}

// Requires a SELECT that can be both outlined and traced; if either step fails, the reads and
// calls already collected are dropped too.
std::optional<Definition> ReadViewDefinition(std::string_view definition, const Tables& tables) {
  ReadResult read = ReadStatement(definition);
  if (!read.refusal.empty() || !read.tree.stmts(0).stmt().has_select_stmt()) return std::nullopt;
  const pg_query::SelectStmt& sel = read.tree.stmts(0).stmt().select_stmt();
  Reads r;
  r.Query(sel, {});
  Outline outline;
  std::shared_ptr<sqlguard::Query> q = outline.Query(sel);
  if (outline.unreadable || q == nullptr) return std::nullopt;
  std::optional<std::vector<std::vector<Source>>> columns = Trace(*q, tables);
  if (!columns) return std::nullopt;
  return Definition{.Reads = std::move(r.reads), .Columns = std::move(*columns), .Calls = CalledRoutines(read.tree)};
}

}  // namespace kuv::sqlguard::postgres
