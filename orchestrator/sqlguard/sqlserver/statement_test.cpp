// One statement per call, as the analyzer reads it.
#include "sqlguard/sqlserver/statement.h"

#include <gtest/gtest.h>

namespace kuv::sqlguard::sqlserver {
namespace {

// Each text is paired with the refusal it must give, where an empty one means a single statement
// was found. "sp_who" alone keeps no sql_clauses node, and since that is tested before the count
// of named procedures it is refused as empty. With "SELECT 1" after it, one node is kept but one
// procedure is named, so the text counts as joined.
TEST(ReadStatement, OneStatementPerCall) {
  const std::string unreadable = "That could not be read as a statement. Check the SQL and write it again.";
  const std::string empty = "the statement was empty";
  const std::string joined = "Send one statement per call. Statements joined together are not permitted.";
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT a FROM t", ""},
      {"SELECT a FROM t;", ""},
      {"SELECT a FROM t;;", ""},
      {"\nGO\nSELECT a FROM t\nGO\n", ""},
      {"BEGIN SELECT 1 END", ""},
      {"SELECT 1; SELECT 2", joined},
      {"SELECT 1 SELECT 2", joined},
      {"SELECT 1 DELETE FROM t", joined},
      {"SELECT 1\nGO\nSELECT 2", joined},
      {"sp_who\nSELECT 1", joined},
      {"CREATE PROCEDURE p AS SELECT 1 SELECT 2", joined},
      {"CREATE PROCEDURE p AS SELECT 1", ""},
      {"sp_who", empty},
      {"CREATE VIEW v AS SELECT 1", empty},
      {"CREATE FUNCTION f () RETURNS TABLE AS RETURN (SELECT 1 AS a)", empty},
      {"", empty},
      {";", empty},
      {"-- a comment\n/* and another */", empty},
      {"SELECT FROM", unreadable},
      {"SELECT 'open", unreadable},
  };
  for (const auto& [text, refusal] : cases) {
    OneStatement s = ReadStatement(text);
    EXPECT_EQ(s.refusal, refusal) << text;
    // Node and refusal exclude each other: a caller may test either one to learn whether the text
    // was accepted.
    EXPECT_EQ(s.node != nullptr, refusal.empty()) << text;
    if (s.node != nullptr) {
      EXPECT_EQ(s.node->rule, Rule::kSqlClauses) << text;
    }
  }
}

}  // namespace
}  // namespace kuv::sqlguard::sqlserver
