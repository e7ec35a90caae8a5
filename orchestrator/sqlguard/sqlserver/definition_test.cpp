// What a routine's text reads and calls.
#include "sqlguard/sqlserver/definition.h"

#include <gtest/gtest.h>

namespace kuv::sqlguard::sqlserver {
namespace {

// Reads and calls are compared in order, since ReadDefinition promises one.
TEST(Definition, ReadsAndCalls) {
  struct Case {
    std::string text;
    std::vector<std::string> reads;
    std::vector<std::string> calls;
  };
  // Targets of INSERT, SELECT INTO and MERGE are not reads; t in the UPDATE case is listed because
  // it stands in the FROM clause. Built-in functions such as LEFT and ISNULL are left out, while
  // bare g and f2 count as calls, and so does a table function after CROSS APPLY. In the dbo.p2
  // case the EXEC name comes first although dbo.f stands earlier in the text.
  const Case cases[] = {
      {"CREATE PROCEDURE p AS SELECT a FROM dbo.orders JOIN orders o ON 1 = 1", {"orders", "orders"}, {}},
      {"CREATE PROCEDURE p AS SELECT a FROM orders SELECT b FROM ORDERS", {"orders"}, {}},
      {"CREATE PROCEDURE p AS WITH recent AS (SELECT a FROM t) SELECT a FROM recent\n"
       "SELECT b FROM dbo.recent",
       {"t", "recent"},
       {}},
      {"CREATE PROCEDURE p AS SELECT dbo.f(a) FROM t EXEC dbo.p2", {"t"}, {"dbo.p2", "dbo.f"}},
      {"CREATE PROCEDURE p AS INSERT INTO archive SELECT a FROM [live]", {"live"}, {}},
      {"CREATE PROCEDURE p AS UPDATE t SET a = 1 FROM t JOIN u ON u.k = t.k", {"t", "u"}, {}},
      {"CREATE PROCEDURE p AS SELECT LEFT(a, 1), CHECKSUM(b), g(c) FROM s CROSS APPLY dbo.tvf(s.a) x",
       {"s"},
       {"g", "dbo.tvf"}},
      {"CREATE PROCEDURE p AS INSERT INTO t EXEC [dbo].[q]", {}, {"dbo.q"}},
      {"CREATE PROCEDURE p AS SELECT COUNT(*), ISNULL(a, 0), ROW_NUMBER() OVER (ORDER BY a), f2(a) FROM t",
       {"t"},
       {"f2"}},
      {"CREATE PROCEDURE p AS SELECT value FROM OPENJSON(@j) CROSS APPLY STRING_SPLIT(value, ',')", {}, {}},
      {"CREATE PROCEDURE p AS MERGE t USING src ON t.k = src.k WHEN MATCHED THEN DELETE;", {"src"}, {}},
      {"CREATE PROCEDURE p AS SELECT a INTO t2 FROM (SELECT a FROM inner_t) AS d", {"inner_t"}, {}},
  };
  for (const Case& c : cases) {
    auto d = ReadDefinition(c.text);
    ASSERT_TRUE(d) << c.text;
    std::vector<std::string> reads;
    for (const Reference& r : d->Reads) {
      // The schema is not passed on, even for dbo.orders.
      EXPECT_EQ(r.Schema, "") << c.text;
      reads.push_back(r.Name);
    }
    EXPECT_EQ(reads, c.reads) << c.text;
    EXPECT_EQ(d->Calls, c.calls) << c.text;
    EXPECT_TRUE(d->Columns.empty());
  }
}

// A single such part makes the whole text unreadable, so that no partial list is taken for a full
// one.
TEST(Definition, WhatCannotBeAccountedForIsUnreadable) {
  // Covers blank and broken text, a procedure named without EXEC, SQL or names held in strings and
  // variables, and names of three parts.
  const char* cases[] = {
      "   ",
      "CREATE PROCEDURE p AS SELECT FROM",
      "sp_who",
      "CREATE PROCEDURE p AS EXEC ('SELECT 1')",
      "CREATE PROCEDURE p AS EXEC (@sql)",
      "CREATE PROCEDURE p AS EXEC @name",
      "CREATE PROCEDURE p AS EXEC ('SELECT 1') AT remote",
      "CREATE PROCEDURE p AS EXEC otherdb.dbo.q",
      "CREATE PROCEDURE p AS SELECT a FROM otherdb.dbo.t",
      "CREATE PROCEDURE p AS SELECT a FROM otherdb..t",
      "CREATE PROCEDURE p AS SELECT otherdb.dbo.f(1)",
  };
  for (const char* text : cases) EXPECT_FALSE(ReadDefinition(text)) << text;
}

TEST(Definition, NameParts) {
  // A doubled bracket inside brackets stands for one, a skipped schema stays as an empty part, and
  // spaces around the dot do not count.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"SELECT 1 FROM [a]]b].t", {"a]b", "t"}},
      {"SELECT 1 FROM db..t", {"db", "", "t"}},
      {"SELECT 1 FROM \"s\" . [t x]", {"s", "t x"}},
  };
  for (const auto& [text, want] : cases) {
    Tree tree(text);
    ASSERT_TRUE(Parse(tree)) << text;
    std::vector<std::string> got;
    Walk(tree.Root(), [&](const Node* n) {
      // Each text holds one table name, so overwriting got loses nothing.
      if (n->rule == Rule::kFullTableName) got = Parts(tree, *n);
    });
    EXPECT_EQ(got, want) << text;
  }
}

}  // namespace
}  // namespace kuv::sqlguard::sqlserver
