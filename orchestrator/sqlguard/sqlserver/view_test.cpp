// Where the columns of T-SQL views come from.
#include "sqlguard/sqlserver/view.h"

#include <gtest/gtest.h>

#include <map>

namespace kuv::sqlguard::sqlserver {
namespace {

// Three fixed tables, looked up by exact lower-case name, with null for any other. The pointer
// returned leads into the map, so it is good only as long as the Schema object; the temporaries
// below live until the call they are passed to has ended.
class Schema : public Tables {
 public:
  const std::vector<std::string>* Columns(std::string_view table) const override {
    auto it = tables_.find(std::string(table));
    return it == tables_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, std::vector<std::string>> tables_{
      {"t", {"a", "b", "e"}}, {"u", {"k", "m"}}, {"orders", {"id", "total"}}};
};

// Each column's origins as "table.column" or "routine()".
std::vector<std::vector<std::string>> Lineage(const Definition& d) {
  // One inner list per output column, empty when the column has no origin. A source with a routine
  // set is printed as a call and its table and column are ignored.
  std::vector<std::vector<std::string>> out;
  for (const auto& column : d.Columns) {
    std::vector<std::string> sources;
    for (const Source& s : column) sources.push_back(s.Routine.empty() ? s.Table + "." + s.Column : s.Routine + "()");
    out.push_back(std::move(sources));
  }
  return out;
}

// Origins are compared in order as well as by content: "dbo.f(a)" must give t.a before dbo.f(). An
// expected {{}} means one column that comes from nowhere, as for COUNT(*), and not a view without
// columns.
TEST(View, ColumnsComeFromWhatTheyRead) {
  struct Case {
    std::string text;
    std::vector<std::vector<std::string>> lineage;
  };
  const Case cases[] = {
      {"CREATE VIEW v AS SELECT a, b AS c, d = e + 1, 'x' FROM t", {{"t.a"}, {"t.b"}, {"t.e"}, {}}},
      {"CREATE VIEW v AS SELECT a FROM t FOR JSON PATH", {{"t.a"}}},
      {"CREATE VIEW v AS SELECT * FROM t FOR XML PATH('r')", {{"t.a", "t.b", "t.e"}}},
      {"CREATE VIEW v AS SELECT a FROM t UNION SELECT k FROM u", {{"t.a", "u.k"}}},
      {"CREATE VIEW v AS SELECT a FROM t EXCEPT SELECT k FROM u", {{"t.a"}}},
      {"CREATE VIEW v AS WITH c (x, y) AS (SELECT a, b FROM t) SELECT y, x FROM c", {{"t.b"}, {"t.a"}}},
      {"CREATE VIEW v AS SELECT d.q FROM (SELECT m FROM u) AS d (q)", {{"u.m"}}},
      {"CREATE VIEW v AS SELECT w.n FROM (VALUES (1), (2)) AS w (n)", {{}}},
      {"CREATE VIEW v AS SELECT COUNT(*) AS n FROM t", {{}}},
      {"CREATE VIEW v AS SELECT dbo.f(a) AS x FROM t", {{"t.a", "dbo.f()"}}},
      {"CREATE VIEW v AS SELECT t.a, u.* FROM t JOIN u ON u.k = t.b", {{"t.a"}, {"u.k"}, {"u.m"}}},
      {"CREATE VIEW v AS SELECT o.total, s.m FROM orders o CROSS APPLY (SELECT m FROM u WHERE u.k = o.id) AS s",
       {{"orders.total"}, {"u.m"}}},
      {"CREATE VIEW v AS SELECT (SELECT MAX(total) FROM orders) AS top_total", {{"orders.total"}}},
      {"CREATE VIEW v WITH SCHEMABINDING AS SELECT [a] FROM [dbo].[t] WITH CHECK OPTION", {{"t.a"}}},
  };
  for (const Case& c : cases) {
    auto d = ReadViewText(c.text, Schema{});
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(Lineage(*d), c.lineage) << c.text;
  }
  // Calls and Reads come from ReadDefinition, not from the tracer. The call keeps its schema in
  // the name, while the table read as dbo.t has just t in Name.
  auto d = ReadViewText("CREATE VIEW v AS SELECT dbo.f(a) AS x FROM dbo.t", Schema{});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Calls, std::vector<std::string>{"dbo.f"});
  ASSERT_EQ(d->Reads.size(), 1u);
  EXPECT_EQ(d->Reads[0].Name, "t");
}

// The cases fail at different stages. A variable assignment, a table-valued function or a
// three-part name stops the outline; the two views parted by GO break the rule of one standalone
// select; "nosuch" can be outlined, but t has only a, b and e, so it fails when traced.
TEST(View, WhatTheOutlineCannotExpressMakesTheViewOpaque) {
  const char* cases[] = {
      "CREATE VIEW v AS SELECT inserted.* FROM t",
      "CREATE VIEW v AS SELECT @x = a FROM t",
      "CREATE VIEW v AS SELECT a FROM dbo.tvf(1)",
      "CREATE VIEW v AS SELECT j.a FROM OPENJSON(N'[]') WITH (a int) AS j",
      "CREATE VIEW v AS SELECT p.* FROM t PIVOT (SUM(a) FOR b IN ([1])) AS p",
      "CREATE VIEW v AS SELECT a FROM other.dbo.t",
      "CREATE VIEW v AS SELECT $IDENTITY FROM t",
      "CREATE PROCEDURE p AS UPDATE t SET a = 1",
      "CREATE VIEW v AS SELECT a FROM t\nGO\nCREATE VIEW w AS SELECT b FROM t",
      "CREATE VIEW v AS SELECT nosuch FROM t",
  };
  for (const char* text : cases) EXPECT_FALSE(ReadViewText(text, Schema{})) << text;
}

}  // namespace
}  // namespace kuv::sqlguard::sqlserver
