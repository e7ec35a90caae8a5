/*
 * Checks Trace on hand-built outlines over a small in-memory catalog. Each test builds a query,
 * traces it and compares the origins rendered by Show, order included. Several tests then alter
 * the same outline and trace it again, so their later steps depend on the earlier edits. The
 * failing cases matter as much as the others: an outline that cannot be resolved must give no
 * result at all.
 */
#include "sqlguard/lineage.h"

#include <map>

#include <gtest/gtest.h>

#include "sqlguard/names.h"

namespace kuv::sqlguard {
namespace {

// Keys must be lower-case, because the lookup lowers the requested name. The returned pointer
// leads into the map and stays valid while its entry exists.
struct MapTables : Tables {
  std::map<std::string, std::vector<std::string>> cols;
  const std::vector<std::string>* Columns(std::string_view t) const override {
    auto it = cols.find(Lower(t));
    return it == cols.end() ? nullptr : &it->second;
  }
};

MapTables Shop() {
  MapTables t;
  t.cols = {{"users", {"id", "email", "name"}}, {"staff", {"id", "mail"}}, {"orders", {"id", "user_id", "total"}}};
  return t;
}

// Renders origins as "t.c", "routine()" or "~loose" for compact assertions.
std::vector<std::string> Show(const std::vector<Source>& v) {
  std::vector<std::string> out;
  for (const Source& s : v) {
    if (s.Routine.empty()) {
      out.push_back(s.Table + "." + s.Column);
    } else {
      out.push_back((s.Loose ? "~" : "") + s.Routine + (s.Loose ? "" : "()"));
    }
  }
  return out;
}

using Strings = std::vector<std::string>;

// Takes a copy, so later edits to the caller's query do not reach the shared one.
std::shared_ptr<Query> Q(Query q) { return std::make_shared<Query>(std::move(q)); }

TEST(LineageTest, AliasedColumnAndUnion) {
  MapTables t = Shop();
  Query q{
      .Branches = {
          Select{.From = {From{.Table = "users"}}, .Items = {Item{.Name = "contact", .Refs = {{.Column = "email"}}}}},
          Select{.From = {From{.Table = "staff"}}, .Items = {Item{.Name = "m", .Refs = {{.Column = "mail"}}}}}}};
  auto r = Trace(q, t);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // The branches meet by position, not by name: contact and m both feed column 0, first branch
  // first.
  EXPECT_EQ(Show((*r)[0]), (Strings{"users.email", "staff.mail"}));

  q.Branches[1].Removes = true;
  r = Trace(q, t);
  ASSERT_TRUE(r);
  EXPECT_EQ(Show((*r)[0]), (Strings{"users.email"}));

  // The second branch still removes and now has two items against one, so this shows that the
  // width is checked for EXCEPT as well.
  q.Branches[1].Items.push_back(Item{.Name = "id", .Refs = {{.Column = "id"}}});
  EXPECT_FALSE(Trace(q, t)) << "branches of different widths";
  q.Branches[0].Removes = true;
  // Leaves a single branch, so the width mismatch can no longer be the cause of the failure.
  q.Branches.pop_back();
  EXPECT_FALSE(Trace(q, t)) << "a first branch that only removes";
}

TEST(LineageTest, StarsOverJoins) {
  MapTables t = Shop();
  Select s{.From = {From{.Table = "users"}, From{.Name = "o", .Table = "orders"}}, .Items = {Item{.Star = true}}};
  auto r = Trace(Query{.Branches = {s}}, t);
  ASSERT_TRUE(r);
  // Three columns of users followed by three of orders, in FROM order; index 5 is therefore the
  // last column of orders.
  ASSERT_EQ(r->size(), 6u);
  EXPECT_EQ(Show((*r)[1]), (Strings{"users.email"}));
  EXPECT_EQ(Show((*r)[5]), (Strings{"orders.total"}));

  s.From[1].Merged = true;
  EXPECT_FALSE(Trace(Query{.Branches = {s}}, t)) << "an unqualified star over USING";
  // The join is still marked merged, but a star over one named source is unaffected by that.
  s.Items = {Item{.Star = true, .Qualifier = {"o"}}};
  r = Trace(Query{.Branches = {s}}, t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
}

TEST(LineageTest, SubqueriesRoutinesAndLooseNames) {
  MapTables t = Shop();
  Query sub{.Branches = {Select{.From = {From{.Table = "orders"}},
                                .Items = {Item{.Name = "s", .Refs = {{.Column = "total"}}}}}}};
  // One item per kind of origin: a scalar subquery, a column inside a call, a bare loose name, a
  // qualified loose name and a pseudo-column.
  Select s{.From = {From{.Table = "users"}},
           .Items = {Item{.Name = "spent", .Queries = {Q(sub)}},
                     Item{.Name = "lname", .Refs = {{.Column = "name"}}, .Calls = {"lower"}},
                     Item{.Name = "x", .Refs = {{.Column = "nowhere", .Loose = true}}},
                     Item{.Name = "y", .Refs = {{.Qualifier = {"pkg"}, .Column = "fn", .Loose = true}}},
                     Item{.Name = "z", .Refs = {{.Column = "rownum", .Pseudo = true}}}}};
  auto r = Trace(Query{.Branches = {s}}, t);
  ASSERT_TRUE(r);
  EXPECT_EQ(Show((*r)[0]), (Strings{"orders.total"}));
  // Column references come before calls, whatever their place in the expression.
  EXPECT_EQ(Show((*r)[1]), (Strings{"users.name", "lower()"}));
  EXPECT_EQ(Show((*r)[2]), (Strings{"~nowhere"}));
  // A loose name with an unknown qualifier is reported as a routine, whereas the bare one above
  // keeps its loose mark.
  EXPECT_EQ(Show((*r)[3]), (Strings{"pkg.fn()"}));
  // The trace succeeds and the column is present, only without origins.
  EXPECT_TRUE((*r)[4].empty());

  s.Items = {Item{.Name = "x", .Refs = {{.Column = "nowhere"}}}};
  EXPECT_FALSE(Trace(Query{.Branches = {s}}, t)) << "an unresolved name not marked loose";
}

TEST(LineageTest, CorrelatedSubqueryAndWholeRowName) {
  MapTables t = Shop();
  // SELECT (SELECT u.email FROM orders WHERE ...) FROM users u: the inner
  // reference climbs to the outer source.
  Query sub{.Branches = {Select{.From = {From{.Table = "orders"}},
                                .Items = {Item{.Name = "e", .Refs = {{.Qualifier = {"u"}, .Column = "email"}}}}}}};
  Select s{.From = {From{.Name = "u", .Table = "users"}},
           .Items = {Item{.Name = "e", .Queries = {Q(sub)}}, Item{.Name = "row", .Refs = {{.Column = "u"}}}}};
  auto r = Trace(Query{.Branches = {s}}, t);
  ASSERT_TRUE(r);
  EXPECT_EQ(Show((*r)[0]), (Strings{"users.email"}));
  // No column is called u, so the name falls through to the source and takes in its whole row.
  EXPECT_EQ(Show((*r)[1]), (Strings{"users.id", "users.email", "users.name"}));
}

TEST(LineageTest, RecursiveCteFollowsTheAnchorAndFeedsBack) {
  MapTables t = Shop();
  // WITH RECURSIVE c(n, v) AS (SELECT id, email FROM users UNION ALL SELECT n + 1, name FROM c, users)
  // SELECT v FROM c: the second pass brings users.name into v.
  Query body{
      .Branches = {Select{.From = {From{.Table = "users"}},
                          .Items = {Item{.Name = "id", .Refs = {{.Column = "id"}}},
                                    Item{.Name = "email", .Refs = {{.Column = "email"}}}}},
                   Select{.From = {From{.Table = "c"}, From{.Table = "users"}},
                          .Items = {Item{.Name = "n", .Refs = {{.Column = "n"}}},
                                    Item{.Name = "name", .Refs = {{.Qualifier = {"users"}, .Column = "name"}}}}}}};
  // Declared as C and read as c, which also covers lookup without regard to case. The list renames
  // id and email to n and v before the second branch refers to n.
  Query q{.With = {Named{.Name = "C", .Columns = {"n", "v"}, .Recursive = true, .Query = Q(body)}},
          .Branches = {Select{.From = {From{.Table = "c"}}, .Items = {Item{.Name = "v", .Refs = {{.Column = "v"}}}}}}};
  auto r = Trace(q, t);
  ASSERT_TRUE(r);
  // The anchor gives v users.email, the first pass over the full body adds users.name, and the
  // next adds nothing and ends the loop.
  EXPECT_EQ(Show((*r)[0]), (Strings{"users.email", "users.name"}));

  // Counting upward from a column: the first pass adds nothing.
  body.Branches[1].Items[1] = Item{.Name = "v", .Refs = {{.Column = "v"}}};
  // The CTE holds its own copy of the body, so the edited one has to be put in again.
  q.With[0].Query = Q(body);
  r = Trace(q, t);
  ASSERT_TRUE(r);
  EXPECT_EQ(Show((*r)[0]), (Strings{"users.email"}));
}

TEST(LineageTest, NestingDepthIsBounded) {
  MapTables t = Shop();
  // The depth counts queries, not derived tables: nest(1) is the plain SELECT and each further
  // step wraps it once.
  auto nest = [](int depth) {
    Query q{.Branches = {
                Select{.From = {From{.Table = "users"}}, .Items = {Item{.Name = "id", .Refs = {{.Column = "id"}}}}}}};
    for (int i = 1; i < depth; ++i) {
      q = Query{.Branches = {Select{.From = {From{.Name = "d", .Query = Q(q)}},
                                    .Items = {Item{.Name = "id", .Refs = {{.Column = "id"}}}}}}};
    }
    return q;
  };
  // The two calls sit on either side of kMaxDepth, so changing that limit means changing these
  // numbers.
  EXPECT_TRUE(Trace(nest(64), t));
  EXPECT_FALSE(Trace(nest(65), t));
}

TEST(LineageTest, TwoPartQualifierNeedsTheUnaliasedTable) {
  MapTables t = Shop();
  // The catalog is asked for the table name alone, so the schema matters only for matching the
  // qualifier.
  Select s{.From = {From{.Schema = "shop", .Table = "users"}},
           .Items = {Item{.Name = "e", .Refs = {{.Qualifier = {"shop", "users"}, .Column = "email"}}}}};
  EXPECT_TRUE(Trace(Query{.Branches = {s}}, t));
  // The alias replaces the table name, and shop.users no longer matches the source.
  s.From[0].Name = "x";
  EXPECT_FALSE(Trace(Query{.Branches = {s}}, t));
}

}  // namespace
}  // namespace kuv::sqlguard
