// The T-SQL reader: tokens, what it reads and refuses, where statements
// start, their count and kind, and unquoting.
#include <gtest/gtest.h>

#include "sqlguard/sqlserver/reader.h"
#include "sqlguard/sqlserver/tree.h"

namespace kuv::sqlguard::sqlserver {
namespace {

// Each call builds its own tree and lets it go at the end, so only the verdict of Parse comes
// back. The tests that use it check whether a text is accepted, not the shape of its tree.
bool Reads(const std::string& text) {
  Tree t(text);
  return Parse(t);
}

// Each significant token as kind:text.
std::vector<std::string> Tokens(const std::string& text) {
  Tree t(text);
  // A failed Lex throws away whatever was read before the failure and gives one marker. Real
  // entries always hold a colon after the kind, so the marker can't be mistaken for a token.
  if (!Lex(t)) return {"unreadable"};
  std::vector<std::string> out;
  for (size_t i = 0; i < t.Tokens().size(); ++i) {
    TokenKind k = t.Tokens()[i].Kind;
    // Spaces are dropped here, but comments and GO separators stay in the list, so the cases must
    // spell them out.
    if (k == TokenKind::kSpace) continue;
    // The array is indexed by the number behind TokenKind, so its order must follow the enum. A
    // kind added in the middle would shift the names after it, and one added at the end without a
    // name here would read past the array. The entry for space is skipped by the check above, but
    // it keeps the others in place.
    const char* names[] = {"space",  "comment", "go",       "word",   "quoted", "string",
                           "binary", "number",  "variable", "global", "punct"};
    // The text is copied into a new string, so the list stays valid after the local tree is gone.
    // It is the raw spelling, with quotes, prefixes and trailing blanks kept.
    out.push_back(std::string(names[static_cast<int>(k)]) + ":" + std::string(t.TokenText(i)));
  }
  return out;
}

TEST(Lexer, KeepsEveryTokenOfTheDialect) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // A doubled closing quote stays inside its token, and comments nest, so the unclosed case fails
  // because its one closing mark ends only the inner comment. GO is a separator only on a line of
  // its own: there it takes in trailing blanks, a repeat count and a comment, as in "GO 3 --
  // again", while the go in "select go" is a plain word. A dollar sign starts a number before
  // digits and a word before letters, and is refused alone. The expected "punct:::" is the label
  // "punct:" followed by the token "::".
  const Case cases[] = {
      {"[a]]b] \"x\"\"y\" [dbo].[t]", {"quoted:[a]]b]", "quoted:\"x\"\"y\"", "quoted:[dbo]", "punct:.", "quoted:[t]"}},
      {"N'it''s' n'x' 'plain' 0x00fF", {"string:N'it''s'", "string:n'x'", "string:'plain'", "binary:0x00fF"}},
      {"@v @@ROWCOUNT #t ##g $IDENTITY $rowguid $12.5",
       {"variable:@v", "global:@@ROWCOUNT", "word:#t", "word:##g", "word:$IDENTITY", "word:$rowguid", "number:$12.5"}},
      {"/* a /* nested */ still */ SELECT -- tail",
       {"comment:/* a /* nested */ still */", "word:SELECT", "comment:-- tail"}},
      {"SELECT 1\n  go  \nSELECT 2\nGO 3 -- again\nselect go",
       {"word:SELECT", "number:1", "go:go  ", "word:SELECT", "number:2", "go:GO 3 -- again", "word:select", "word:go"}},
      {"a<>b!=c!<d+=1 x::y",
       {"word:a", "punct:<>", "word:b", "punct:!=", "word:c", "punct:!<", "word:d", "punct:+=", "number:1", "word:x",
        "punct:::", "word:y"}},
      {"/* not closed /* */", {"unreadable"}},
      {"[not closed", {"unreadable"}},
      {"N'not closed", {"unreadable"}},
      {"SELECT 1a", {"unreadable"}},
      {"SELECT $", {"unreadable"}},
      {"SELECT ?", {"unreadable"}},
  };
  // The text is streamed into the message because the loop shares one check, and without it a
  // failure would not show its input. EXPECT lets the remaining cases run.
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
}

TEST(Reader, ReadsWhatTheStatementsUse) {
  // Neighbouring literals with no comma between them join into one statement, so a comma lost
  // between two entries would quietly merge them into one text. The last entries hold no statement
  // at all: empty text, comments with semicolons, and bare GO lines must still be accepted.
  const char* readable[] = {
      "SELECT 1",
      "select a, b AS c, d e, 'x' AS [y], f = g + 1, 'lit' = 2, t.*, dbo.t.*, * FROM dbo.t",
      "SELECT DISTINCT TOP (10) PERCENT WITH TIES a FROM t ORDER BY a",
      "SELECT TOP 50 a FROM t AS x WITH (NOLOCK, INDEX(ix)) WHERE a = N'v' AND NOT b > 0 OR c IS NOT NULL",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): a statement too long for one line, not two
      "SELECT a FROM t1 INNER JOIN t2 ON t1.k = t2.k LEFT OUTER JOIN t3 ON 1 = 1 CROSS JOIN t4 "
      "FULL JOIN t5 ON t5.x = t4.x RIGHT HASH JOIN t6 ON t6.y = t5.y, t7",
      "SELECT * FROM t CROSS APPLY dbo.f(t.a) AS g OUTER APPLY (SELECT TOP 1 b FROM u WHERE u.k = t.k) AS h",
      "SELECT * FROM (SELECT 1 AS x) AS s JOIN (t1 JOIN t2 ON t1.a = t2.a) ON s.x = t1.a",
      "SELECT * FROM (VALUES (1, 'a'), (2, 'b')) AS v (n, s)",
      "SELECT p.* FROM s PIVOT (SUM(amount) FOR month IN ([1], [2], [3])) AS p",
      "SELECT u.* FROM s UNPIVOT (amount FOR month IN (m1, m2)) AS u",
      "WITH c (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5), d AS (SELECT 2 AS m) SELECT n FROM c, d",
      "SELECT a FROM t UNION SELECT b FROM u EXCEPT SELECT c FROM v INTERSECT (SELECT d FROM w) ORDER BY 1",
      "SELECT a FROM t ORDER BY a DESC OFFSET 10 ROWS FETCH NEXT 5 ROWS ONLY",
      "SELECT COUNT(*), COUNT(DISTINCT a), STRING_AGG(a, ',') WITHIN GROUP (ORDER BY a) FROM t GROUP BY b "
      "HAVING COUNT(*) > 1",
      "SELECT ROW_NUMBER() OVER (PARTITION BY a ORDER BY b ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM t",
      "SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END, CASE a WHEN 1 THEN 2 END, CAST(a AS nvarchar(max)), "
      "CONVERT(varchar(10), d, 120), TRY_CAST(a AS int), IIF(a > 1, 1, 0), COALESCE(a, b), NULLIF(a, 0), "
      "LEFT(s, 2), RIGHT(s, 3), CHECKSUM(a), s COLLATE Latin1_General_CI_AS FROM t",
      "SELECT a FROM t WHERE a IN (1, 2) AND b NOT IN (SELECT c FROM u) AND c LIKE 'x%' ESCAPE '!' "
      "AND d BETWEEN 1 AND 2 AND EXISTS (SELECT 1) AND e = ANY (SELECT f FROM g) AND h !< 3",
      "SELECT @@ROWCOUNT, @v, $IDENTITY, -a, ~b, 0x0F, 1.5e3, $3.50, NULL, CURRENT_TIMESTAMP, SYSTEM_USER",
      "SELECT a FROM #temp JOIN ##global ON 1 = 1",
      "SELECT a FROM t FOR XML PATH('row'), ROOT('rows'), ELEMENTS XSINIL",
      "SELECT a FROM t FOR JSON AUTO, INCLUDE_NULL_VALUES OPTION (MAXDOP 1)",
      "SELECT * FROM OPENJSON(@j) WITH (id int '$.id', name nvarchar(50)) AS j",
      "SELECT d AT TIME ZONE 'UTC', geography::Point(1, 2, 4326) FROM t",
      "SELECT a INTO t2 FROM t",
      "SELECT @x = a, @y += 1 FROM t",
      ";WITH c AS (SELECT 1 AS a) SELECT a FROM c",
      "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = SCHEMA_NAME()",
      "SELECT name FROM sys.objects WHERE type = 'U' AND object_id = OBJECT_ID(N'dbo.t')",
      "SELECT DATEADD(MONTH, DATEDIFF(MONTH, 0, GETDATE()), 0), ISNULL(a, 0), NEWID(), @@VERSION, USER FROM t",
      "SELECT CAST(a AS DECIMAL(18, 2)), CONVERT(VARCHAR, d, 23), JSON_VALUE(j, '$.a'), x.value('(/a)[1]', 'int')",
      "SELECT LAG(a, 1, 0) OVER (PARTITION BY b ORDER BY c), PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY a) "
      "OVER (PARTITION BY b), FIRST_VALUE(a) OVER (ORDER BY b ROWS UNBOUNDED PRECEDING) FROM t",
      "SELECT ROW_NUMBER() OVER (ORDER BY (SELECT NULL)) AS n FROM [dbo].[Order Details] AS od WITH (NOLOCK)",
      "SELECT value FROM STRING_SPLIT(@s, ',') ORDER BY value OFFSET 0 ROWS",
      "SELECT a FROM t GROUP BY a WITH ROLLUP",
      "SELECT a FROM t GROUP BY GROUPING SETS ((a), ())",
      "SELECT a FROM t WHERE a = 1 OPTION (RECOMPILE);",
      "(SELECT 1) UNION (SELECT 2)",
      "INSERT INTO dbo.t (a, b) VALUES (1, 2), (3, DEFAULT)",
      "INSERT t DEFAULT VALUES",
      "INSERT INTO t WITH (TABLOCK) (a) OUTPUT inserted.* INTO @log SELECT a FROM u",
      "INSERT INTO t EXEC dbo.p 1",
      "INSERT TOP (5) INTO t SELECT * FROM u",
      "UPDATE t SET a = 1, b += 2, @v = c = 3 OUTPUT deleted.a, inserted.a FROM t JOIN u ON u.k = t.k WHERE t.k = 1",
      "UPDATE TOP (1) t SET d.WRITE(N'x', 0, 1) WHERE CURRENT OF c",
      "DELETE FROM t WHERE a = 1",
      "DELETE TOP (10) t OUTPUT deleted.* FROM t JOIN u ON u.k = t.k",
      "WITH c AS (SELECT 1 AS a) DELETE FROM t WHERE a IN (SELECT a FROM c)",
      "MERGE INTO t AS x USING (SELECT 1 AS k) AS s ON x.k = s.k WHEN MATCHED AND x.a > 0 THEN UPDATE SET a = 1 "
      "WHEN NOT MATCHED BY TARGET THEN INSERT (k) VALUES (s.k) WHEN NOT MATCHED BY SOURCE THEN DELETE "
      "OUTPUT $action, inserted.k;",
      "EXEC dbo.p",
      "EXECUTE p 1, N'x', @a = 2, @b = @c OUTPUT, DEFAULT, -5, bare_word WITH RECOMPILE",
      "EXEC @rc = [dbo].[p]",
      "EXEC ('SELECT 1')",
      "EXEC (@sql) AT remote_server",
      "EXEC @proc_name",
      "DECLARE @a int = 1, @b AS nvarchar(20), @t TABLE (x int PRIMARY KEY)",
      "DECLARE c CURSOR LOCAL FAST_FORWARD FOR SELECT a FROM t",
      "SET NOCOUNT ON",
      "SET @a = (SELECT MAX(a) FROM t)",
      "SET TRANSACTION ISOLATION LEVEL READ COMMITTED",
      "SET IDENTITY_INSERT dbo.t ON",
      "SET ROWCOUNT 10",
      "BEGIN TRANSACTION; COMMIT; BEGIN TRAN t1 ROLLBACK TRAN t1 SAVE TRANSACTION s",
      "BEGIN SELECT 1 SELECT 2 END",
      "IF EXISTS (SELECT 1 FROM t) SELECT 1 ELSE BEGIN PRINT 'no' END",
      "WHILE @i < 10 BEGIN SET @i += 1 IF @i = 5 BREAK CONTINUE END",
      "BEGIN TRY SELECT 1 END TRY BEGIN CATCH THROW; END CATCH",
      "THROW 50000, N'bad', 1",
      "RAISERROR ('x', 16, 1) WITH NOWAIT",
      "RETURN",
      "WAITFOR DELAY '00:00:01'",
      "USE sales",
      "OPEN c FETCH NEXT FROM c INTO @a, @b CLOSE c DEALLOCATE c",
      "TRUNCATE TABLE t",
      "DROP TABLE IF EXISTS t, u",
      "CREATE TABLE t (a int NOT NULL PRIMARY KEY, b nvarchar(10) DEFAULT (N'x'))",
      "GRANT SELECT ON t TO someone",
      "UPDATE STATISTICS t",
      "CREATE PROCEDURE dbo.p @a int = 1, @b AS nvarchar(10) OUTPUT WITH EXECUTE AS OWNER AS SELECT @a SELECT @b",
      "CREATE OR ALTER PROC p AS BEGIN SET NOCOUNT ON; SELECT 1 END",
      "CREATE FUNCTION dbo.f (@a int) RETURNS int AS BEGIN RETURN @a + 1 END",
      "CREATE FUNCTION dbo.g () RETURNS TABLE AS RETURN (SELECT a FROM t)",
      "CREATE FUNCTION dbo.h () RETURNS @r TABLE (a int) AS BEGIN INSERT INTO @r SELECT a FROM t RETURN END",
      "CREATE TRIGGER tr ON t AFTER INSERT, UPDATE AS INSERT INTO log SELECT a FROM inserted",
      "CREATE VIEW v (a) WITH SCHEMABINDING AS SELECT a FROM dbo.t",
      "sp_who",
      "dbo.p 1, 2\nSELECT 1",
      "label: GOTO label",
      "",
      "  -- nothing\n/* at all */ ;;",
      "GO\nGO",
  };
  for (const char* text : readable) EXPECT_TRUE(Reads(text)) << text;

  // Most entries stop short of a part the grammar needs, or carry on after a statement that has to
  // end. Others are refused for what they hold: OPENQUERY and OPENROWSET as sources, NEXT VALUE
  // FOR, and INTO inside a derived table or a later branch of a UNION, although INTO in a plain
  // outer SELECT is accepted above. The elements are std::string rather than char pointers because
  // the long ones are built at run time.
  const std::string unreadable[] = {
      "SELECT",
      "SELECT a FROM",
      "SELECT a FROM t WHERE",
      "SELECT (1",
      "SELECT 1)",
      "SELECT a b c FROM t",
      "SELECT * FROM OPENQUERY(srv, 'DELETE FROM t')",
      "SELECT * FROM OPENROWSET('SQLNCLI', 'x', 'SELECT 1')",
      "SELECT a FROM (SELECT b INTO t2 FROM u) AS x",
      "SELECT a FROM t UNION SELECT b INTO t2 FROM u",
      "SELECT NEXT VALUE FOR seq",
      "MERGE t USING u ON 1 = 1",
      "EXEC",
      "IF 1 = 1",
      "BEGIN SELECT 1",
      "BEGIN TRY SELECT 1 END TRY",
      "CREATE VIEW v AS SELECT 1 SELECT 2",
      "CREATE PROCEDURE p SELECT 1",
      "SELECT 1 +",
      "DELETE",
      "UPDATE t SET",
      "SELECT 1\nGO\nSELECT",
      "SELECT 1 FROBNICATE t",
      std::string(5000, '(') + "1" + std::string(5000, ')'),
      "SELECT " + std::string(5000, '-') + "1",
      std::string(3000, ' ') +
          [] {
            // The lambda is called on the spot, which lets a loop build one element inside the
            // initializer.
            std::string s;
            // Each IF takes the next IF as its body, so the loop nests 3000 statements in one
            // another instead of listing them side by side.
            for (int i = 0; i < 3000; ++i) s += "IF 1 = 1 ";
            // The closing SELECT gives the innermost IF a body. Without it the text would be
            // refused at any depth, just like the lone "IF 1 = 1" above, and the case would say
            // nothing about nesting.
            return s + "SELECT 1";
          }(),
  };
  // Only the first 80 characters are printed, since some entries run to thousands. Starting substr
  // at 0 is valid for shorter strings too, which come back whole.
  for (const std::string& text : unreadable) EXPECT_FALSE(Reads(text)) << text.substr(0, 80);
}

TEST(Reader, KnowsWhereEveryStatementStartsAndWhatItDoes) {
  struct Case {
    std::string text;
    // Counts outermost statements only. A BEGIN block, or an IF with its ELSE, is one whatever it
    // contains, and a procedure body runs on to the end of its batch, so "AS SELECT 1 SELECT 2"
    // adds nothing.
    size_t statements;
    // Calls written without EXEC are counted here and not among the statements: "dbo.p 1" followed
    // by a SELECT on the next line gives one of each.
    size_t named_calls;
    // Describes the first statement or call in the text, so "SELECT 1 DELETE FROM t" is still a
    // read.
    Kind kind;
    // The expected verb is in upper case however the text spells it. After a WITH list it is the
    // verb of the statement that follows, SELECT with an INTO target becomes "SELECT INTO", and a
    // bare call gives the first part of its name, so dbo.p yields DBO.
    std::string verb;
  };
  // Many rows have no semicolon, so the reader must find the boundary from the words. In "FROM t x
  // DELETE FROM t" the x is an alias and DELETE opens the second statement; in "FROM t WITH c AS"
  // the WITH opens a new statement rather than table hints. Extra semicolons add nothing to the
  // count. An unknown word such as FROBNICATE is read as a call when it comes first, but is
  // refused after "SELECT 1" in the test above.
  const Case cases[] = {
      {"SELECT a FROM t", 1, 0, Kind::kRead, "SELECT"},
      {"SELECT a FROM t;", 1, 0, Kind::kRead, "SELECT"},
      {"SELECT a FROM t;;", 1, 0, Kind::kRead, "SELECT"},
      {"SELECT 1 DELETE FROM t", 2, 0, Kind::kRead, "SELECT"},
      {"SELECT a FROM t x DELETE FROM t", 2, 0, Kind::kRead, "SELECT"},
      {"SELECT 1; SELECT 2", 2, 0, Kind::kRead, "SELECT"},
      {"SELECT 1 SELECT 2", 2, 0, Kind::kRead, "SELECT"},
      {"SELECT 1\nGO\nSELECT 2", 2, 0, Kind::kRead, "SELECT"},
      {"SELECT a FROM t WITH c AS (SELECT 1) SELECT 1", 2, 0, Kind::kRead, "SELECT"},
      {"FROBNICATE t", 0, 1, Kind::kCall, "FROBNICATE"},
      {"SELECT a FROM t ORDER BY a UPDATE t SET a = 1", 2, 0, Kind::kRead, "SELECT"},
      {"SELECT CASE WHEN 1 = 1 THEN 1 END DROP TABLE t", 2, 0, Kind::kRead, "SELECT"},
      {"WITH c AS (SELECT 1 AS a) SELECT a FROM c", 1, 0, Kind::kRead, "SELECT"},
      {"(SELECT 1) UNION (SELECT 2)", 1, 0, Kind::kRead, "SELECT"},
      {"WITH c AS (SELECT 1 AS a) DELETE FROM t", 1, 0, Kind::kWrite, "DELETE"},
      {"WITH c AS (SELECT 1 AS a) INSERT INTO t SELECT a FROM c", 1, 0, Kind::kWrite, "INSERT"},
      {"WITH c AS (SELECT 1 AS a) UPDATE t SET a = 1", 1, 0, Kind::kWrite, "UPDATE"},
      {"WITH c AS (SELECT 1 AS k) MERGE t USING c ON t.k = c.k WHEN MATCHED THEN DELETE;", 1, 0, Kind::kWrite, "MERGE"},
      {"SELECT a INTO t2 FROM t", 1, 0, Kind::kWrite, "SELECT INTO"},
      {"INSERT INTO t VALUES (1) SELECT 1", 2, 0, Kind::kWrite, "INSERT"},
      {"INSERT INTO t SELECT 1", 1, 0, Kind::kWrite, "INSERT"},
      {"EXEC dbo.p 1 SELECT 1", 2, 0, Kind::kCall, "EXEC"},
      {"EXECUTE p", 1, 0, Kind::kCall, "EXECUTE"},
      {"sp_who", 0, 1, Kind::kCall, "SP_WHO"},
      {"dbo.p 1\nSELECT 1", 1, 1, Kind::kCall, "DBO"},
      {"BEGIN SELECT 1 DELETE FROM t END", 1, 0, Kind::kOther, "BEGIN"},
      {"IF 1 = 1 SELECT 1 ELSE DELETE FROM t", 1, 0, Kind::kOther, "IF"},
      {"DECLARE @a int SELECT @a", 2, 0, Kind::kOther, "DECLARE"},
      {"CREATE PROCEDURE p AS SELECT 1 SELECT 2", 1, 0, Kind::kOther, "CREATE"},
      {"CREATE PROCEDURE p AS SELECT 1\nGO\nSELECT 2", 2, 0, Kind::kOther, "CREATE"},
      {"CREATE VIEW v AS SELECT 1", 1, 0, Kind::kOther, "CREATE"},
      {"CREATE TABLE t (a int); DROP TABLE t", 2, 0, Kind::kOther, "CREATE"},
      {"TRUNCATE TABLE t DELETE FROM u", 2, 0, Kind::kOther, "TRUNCATE"},
      {"", 0, 0, Kind::kOther, ""},
      {"-- only a comment\nGO\n;", 0, 0, Kind::kOther, ""},
  };
  for (const Case& c : cases) {
    Reading r = Read(c.text);
    // ASSERT leaves the whole test at the first unreadable text, so the checks below compare only
    // results of a successful read.
    ASSERT_TRUE(r.Readable) << c.text;
    EXPECT_EQ(r.Statements, c.statements) << c.text;
    EXPECT_EQ(r.NamedCalls, c.named_calls) << c.text;
    // With nothing to describe, kind and verb are not compared. The values given for them in the
    // two empty rows are there only to fill the struct.
    if (c.statements + c.named_calls == 0) continue;
    EXPECT_EQ(r.Kind, c.kind) << c.text;
    EXPECT_EQ(r.Verb, c.verb) << c.text;
  }
  EXPECT_EQ(CountStatements("SELECT 1\nGO\nSELECT 2"), 2u);
  EXPECT_EQ(CountStatements("CREATE PROCEDURE p AS SELECT 1 SELECT 2"), 1u);
  // Unreadable text gives no number at all, which keeps it apart from text that reads but holds
  // nothing to count, as in the next check, where the answer is 0.
  EXPECT_EQ(CountStatements("SELECT FROM"), std::nullopt);
  EXPECT_EQ(CountStatements("/* */ GO"), 0u);
}

// The rule of each node, pre-order, one line per node, indented by depth.
std::string Outline(const std::string& text) {
  Tree t(text);
  if (!Parse(t)) return "unreadable";
  std::string out;
  // A lambda can't refer to itself by name, so it receives itself as an argument and passes it on.
  // The return type has to be written out because the body calls itself before a type could be
  // deduced.
  auto visit = [&](auto&& self, const Node* n, int depth) -> void {
    // A node is added before its children, which gives the pre-order. The expected outlines show
    // node text as tokens joined without spaces, so "SELECT dbo.f" appears as "SELECTdbo.f".
    out += std::string(depth * 2, ' ') + std::string(RuleName(n->rule)) + " " + t.NodeText(*n) + "\n";
    for (const Node* k : n->kids) self(self, k, depth + 1);
  };
  // The walk starts at the children of the root, so the root gets no line and each batch stands at
  // depth 0 without indent.
  for (const Node* k : t.Root()->kids) visit(visit, k, 0);
  return out;
}

TEST(Reader, NamesNodesByRule) {
  // Arguments sit under one wrapping expression with a child for each: "b,1" holds b and 1, and
  // even the single argument a appears twice, once as the list and once as the item. LEFT, also a
  // join word, becomes a function call here, and its name node has no child, unlike the dotted
  // dbo.f. Brackets stay in the text of [s].t.
  EXPECT_EQ(Outline("SELECT dbo.f(a), LEFT(b, 1) FROM [s].t"),
            "batch SELECTdbo.f(a),LEFT(b,1)FROM[s].t\n"
            "  sql_clauses SELECTdbo.f(a),LEFT(b,1)FROM[s].t\n"
            "    dml_clause SELECTdbo.f(a),LEFT(b,1)FROM[s].t\n"
            "      select_statement_standalone SELECTdbo.f(a),LEFT(b,1)FROM[s].t\n"
            "        query_expression SELECTdbo.f(a),LEFT(b,1)FROM[s].t\n"
            "          query_specification SELECTdbo.f(a),LEFT(b,1)FROM[s].t\n"
            "            select_list_elem dbo.f(a)\n"
            "              expression dbo.f(a)\n"
            "                function_call dbo.f(a)\n"
            "                  scalar_function_name dbo.f\n"
            "                    func_proc_name_server_database_schema dbo.f\n"
            "                  expression a\n"
            "                    expression a\n"
            "                      full_column_name a\n"
            "            select_list_elem LEFT(b,1)\n"
            "              expression LEFT(b,1)\n"
            "                function_call LEFT(b,1)\n"
            "                  scalar_function_name LEFT\n"
            "                  expression b,1\n"
            "                    expression b\n"
            "                      full_column_name b\n"
            "                    expression 1\n"
            "            table_sources [s].t\n"
            "              table_source_item [s].t\n"
            "                full_table_name [s].t\n");
  // A parenthesised string is kept apart from a procedure name by its own rule,
  // execute_var_string, with the string as an expression below it.
  EXPECT_EQ(Outline("EXEC ('x')"),
            "batch EXEC('x')\n"
            "  sql_clauses EXEC('x')\n"
            "    another_statement EXEC('x')\n"
            "      execute_statement EXEC('x')\n"
            "        execute_body ('x')\n"
            "          execute_var_string ('x')\n"
            "            expression 'x'\n");
}

// Spaces and both comment styles before the first word are skipped, and case does not matter. Only
// that first word counts, so an EXEC later in the text is not reported, and [exec] is a quoted
// name rather than the keyword.
TEST(Reader, SpotsALeadingExec) {
  EXPECT_TRUE(StartsWithExec("  /* c */ -- d\n exec dbo.p"));
  EXPECT_TRUE(StartsWithExec("EXECUTE p"));
  EXPECT_FALSE(StartsWithExec("SELECT 1 EXEC p"));
  EXPECT_FALSE(StartsWithExec("[exec] p"));
  EXPECT_FALSE(StartsWithExec(""));
}

TEST(Reader, UnquotesNameParts) {
  // Quotes come off only when the part is closed, and a doubled closing quote becomes a single
  // one, so [a]]b] gives a]b. Blanks around a plain name are trimmed. A lone or unclosed bracket
  // comes back unchanged, while [] gives an empty name.
  const std::pair<std::string, std::string> cases[] = {
      {"[a]]b]", "a]b"}, {"\"x\"\"y\"", "x\"y"}, {" Orders ", "Orders"}, {"[", "["}, {"[dbo", "[dbo"}, {"[]", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Ident(in), want) << in;
}

}  // namespace
}  // namespace kuv::sqlguard::sqlserver
