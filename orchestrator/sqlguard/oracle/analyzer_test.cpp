// The Oracle analyzer through a guard on the HR schema: what it reads and
// counts, what it refuses and with which sentence, the exact texts it
// rewrites to, and that what it leaves alone comes back byte for byte.
#include "sqlguard/oracle/analyzer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sqlguard/oracle/fixture_test.h"
#include "sqlguard/sentences.h"

namespace kuv::sqlguard::oracle {
namespace {

// These sentences are written out here instead of being shared with the analyzer, so that a change
// of wording there fails a test.
constexpr const char* kUnreadable = "That could not be read as a statement. Check the SQL and write it again.";
constexpr const char* kNotPermitted = "You are not permitted to run that kind of statement.";
constexpr const char* kXQuerySentence =
    "You are not permitted to use XMLQUERY, XMLTABLE or XMLEXISTS: XQuery can read a table it names in a string, "
    "which nothing here can see.";
// Expected for a table function, JSON_TABLE and a join in parentheses: none of them is a table,
// view or query the walk can follow.
constexpr const char* kFromUnknown =
    "One of the things in the FROM clause could not be established. Read from tables and views by name.";
// One sentence for four ways in: a DBA_ view, a V$ view, the old TAB view and a table named with
// SYS.
constexpr const char* kSystemCatalog = "You are not permitted to read the database's own system catalog.";
constexpr const char* kLinkSentence = "You can reach one database, and a name with @ in it is on another one.";

// Keeps the two kinds of failure apart. A refusal is an ordinary value for the caller to compare,
// while an error from Check fails the test at once. The empty Verdict returned after an error lets
// the remaining rows run; its empty refusal may match a row that expects none, but the test has
// already failed by then.
Verdict MustCheck(const Guard& g, std::string_view sql) {
  auto v = g.Check(sql);
  EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().Message());
  return v ? *v : Verdict{};
}

TEST(OracleAnalyzerTest, ReadsOneStatementAndCountsJoinedOnes) {
  auto g = HrGuard();
  ASSERT_NE(g, nullptr);
  struct Case {
    const char* text;
    const char* refusal;  // empty: allowed as sent
  };
  // A closing semicolon belongs to the statement, but a semicolon or a comment alone is no
  // statement at all. A slash on its own line is a SQL*Plus command even after a complete
  // statement. The SET row also holds two statements, which fixes the order of the checks: the
  // SQL*Plus sentence wins over the one about joined statements.
  const Case cases[] = {
      {"SELECT 1 FROM dual; SELECT 2 FROM dual",
       "Send one statement per call. Statements joined together are not permitted."},
      {"SELECT 1 FROM dual;", ""},
      {";", "the statement was empty"},
      {"-- nothing but a note", "the statement was empty"},
      {"", "the statement was empty"},
      {"SELECT 1 FROM dual;\n/", "That is a SQL*Plus command, not SQL. Send the SQL statement on its own."},
      {"PROMPT hello\nSELECT 1 FROM dual", "That is a SQL*Plus command, not SQL. Send the SQL statement on its own."},
      {"SET SERVEROUTPUT ON\nSELECT 1 FROM dual; SELECT 2 FROM dual",
       "That is a SQL*Plus command, not SQL. Send the SQL statement on its own."},
      {"SELEC 1 FROM dual", kUnreadable},
      {"SELECT 'open FROM dual", kUnreadable},
  };
  for (const Case& c : cases) {
    Verdict v = MustCheck(*g, c.text);
    EXPECT_EQ(v.Refusal, c.refusal) << c.text;
    // A refused verdict carries no text, so only the allowed row compares it, and that row must
    // keep its semicolon.
    if (c.refusal[0] == '\0') {
      EXPECT_EQ(v.Decision.SQL, c.text);
    }
  }
  // Check refuses joined statements, while the count reports how many there are.
  EXPECT_EQ(sqlguard::CountStatements(kOracle, "SELECT 1 FROM dual; SELECT 2 FROM dual"), 2u);
  // The two NULL statements lie inside one block, and only units at the top of the tree count.
  EXPECT_EQ(sqlguard::CountStatements(kOracle, "BEGIN NULL; NULL; END;"), 1u);
  // An empty text parses and holds nothing, so it counts zero; the two lines below expect null,
  // for a text that cannot be counted.
  EXPECT_EQ(sqlguard::CountStatements(kOracle, ""), 0u);
  EXPECT_EQ(sqlguard::CountStatements(kOracle, "SELEC 1"), std::nullopt);
  EXPECT_EQ(sqlguard::CountStatements(kOracle, "PROMPT hello"), std::nullopt);
}

// One row per refusal sentence of the statements, the walk, the sweep and
// the decisions; each statement would be allowed but for the one thing.
TEST(OracleAnalyzerTest, RefusesWithTheSentenceOfWhatItCannotHold) {
  auto g = HrGuard();
  ASSERT_NE(g, nullptr);
  struct Case {
    const char* text;
    // A string and not a pointer, because some rows build the sentence on the spot or take it from
    // the guard's answer, and the row has to own it.
    std::string refusal;
  };
  // Where the guard words the reason, the row asks it for the sentence, so the test fixes which
  // question is put to the guard and not its wording. CALL hr.pkg.proc(1) expects the answer for
  // PKG.PROC, which shows that the connection's own schema is dropped first, while OTHER.PKG.PROC
  // keeps its prefix and is refused for it. A three-part name in FROM fails earlier, in the
  // parser. SELECT e FROM emp e is refused because `e` is no column but the alias, and so stands
  // for the whole row.
  const Case cases[] = {
      // Statement kinds.
      {"MERGE INTO emp USING dept ON (emp.deptno = dept.deptno) WHEN MATCHED THEN UPDATE SET note = 'x'",
       "You are not permitted to run MERGE."},
      {"LOCK TABLE emp IN EXCLUSIVE MODE", kNotPermitted},
      {"EXPLAIN PLAN FOR SELECT 1 FROM dual", kNotPermitted},
      {"BEGIN NULL; END;", kNotPermitted},
      {"CREATE TABLE t (a NUMBER)", kNotPermitted},
      {"COMMIT", kNotPermitted},
      // CALL.
      {"CALL p(1) INTO :x", "CALL ... INTO puts the answer in a variable, which this tool does not have."},
      {"CALL a.b(1).c(2)", "That CALL could not be read. Call one routine by name."},
      {"CALL other.pkg.proc(1)", "You can reach one schema, \"HR\", and \"OTHER.PKG.PROC\" is outside it."},
      {"CALL p@remote()", kLinkSentence},
      {"CALL hr.pkg.proc(1)", g->CallAllowed("PKG.PROC").Reason},
      {"CALL p(xmlqueryval(1))", kXQuerySentence},
      // Queries.
      {"SELECT * FROM emp FOR UPDATE", "You are not permitted to lock rows with SELECT ... FOR UPDATE."},
      {"SELECT ename FROM emp MODEL DIMENSION BY (empno) MEASURES (sal) RULES (sal[1] = 1)",
       "You are not permitted to run MODEL: what the cells it makes would hold cannot be established."},
      {"WITH r (n) AS (SELECT 1 FROM dual UNION ALL SELECT n + 1 FROM r WHERE n < 5) SEARCH DEPTH FIRST BY n SET o "
       "SELECT n FROM r",
       "You are not permitted to use SEARCH or CYCLE in a WITH clause."},
      {"SELECT ename INTO v FROM emp",
       "SELECT ... INTO belongs inside a stored routine, not in a statement on its own."},
      // FROM.
      {"SELECT * FROM emp PIVOT (max(sal) FOR deptno IN (1, 2))",
       "You are not permitted to run PIVOT or UNPIVOT: what the columns they make would hold cannot be established."},
      {"SELECT * FROM emp NATURAL JOIN dept",
       "You are not permitted to use NATURAL JOIN. Name the columns to join on."},
      {"SELECT e.ename FROM emp e LEFT JOIN dept d PARTITION BY (d.dname) ON e.deptno = d.deptno",
       "You are not permitted to use a partitioned outer join."},
      {"SELECT ename FROM emp Natural",
       "You are not permitted to use NATURAL or CROSS JOIN here. Join with ON and name the columns."},
      {"SELECT ename FROM emp 'e'",
       "An alias in the FROM clause is written as a string, which Oracle does not accept as a name."},
      {"SELECT * FROM TABLE(f(1))", kFromUnknown},
      {"SELECT * FROM JSON_TABLE('[1]', '$[*]' COLUMNS (a NUMBER PATH '$'))", kFromUnknown},
      {"SELECT * FROM (emp e JOIN dept d ON e.deptno = d.deptno)", kFromUnknown},
      {"SELECT a FROM (SELECT 1 a FROM dual WITH READ ONLY)",
       "You are not permitted to use WITH READ ONLY or WITH CHECK OPTION on a query in the FROM clause."},
      {"SELECT ename FROM emp@remote", kLinkSentence},
      {"SELECT * FROM XMLTABLE('/a' PASSING x)", kXQuerySentence},
      {"SELECT XMLQUERY('/a' RETURNING CONTENT) FROM dual", kXQuerySentence},
      {"SELECT ename FROM emp WHERE XMLEXISTS('/a')", kXQuerySentence},
      // Decisions.
      {"SELECT * FROM dba_users", kSystemCatalog},
      {"SELECT * FROM v$session", kSystemCatalog},
      {"SELECT * FROM tab", kSystemCatalog},
      {"SELECT * FROM sys.obj$", kSystemCatalog},
      {"SELECT * FROM other.emp", "You can reach one schema, \"HR\", and nothing outside it."},
      {"SELECT * FROM a.b.c", kUnreadable},
      {"SELECT * FROM vault", g->Reaches("VAULT").Reason},
      {"INSERT INTO dept SELECT table_name, 'x' FROM user_tables",
       "You are not permitted to read the database's catalog inside a statement that changes rows."},
      {"SELECT e FROM emp e",
       "You are not permitted to return a whole row of \"E\", which has a hidden field: the row is one value, leaving "
       "nowhere to put the placeholder."},
      {"SELECT n FROM nocols n", "What \"N\" stands for here could not be established."},
      {"SELECT max(*) FROM emp",
       "You are not permitted to roll whole rows into one value over a table with a hidden field: there is nowhere "
       "to put the placeholder."},
      {"SELECT max(*) FROM nocols", "What * stands for here could not be established. Name the columns you want."},
      {"SELECT emp.a.b.c FROM emp", "You can reach one schema, \"HR\", and \"EMP.A.B.C\" is outside it."},
      {"UPDATE emp SET secret = 'x'", WriteHidden("SECRET")},
      {"UPDATE emp SET note = secret", CopyHidden("SECRET")},
      {"UPDATE emp SET note = 'x' || upper(secret)", CopyHidden("SECRET")},
      // Writes.
      {"INSERT ALL INTO dept VALUES (1, 'a') INTO dept VALUES (2, 'b') SELECT * FROM dual",
       "You are not permitted to run INSERT ALL or INSERT FIRST, which write to several tables at once."},
      {"INSERT INTO (SELECT * FROM dept) VALUES (1, 'a')",
       "What this statement writes to could not be established. Write to tables by name."},
      {"UPDATE dept SET VALUE (d) = 1", "You are not permitted to set a whole row with SET VALUE(...)."},
      {"DELETE FROM dept LOG ERRORS INTO err$_dept",
       "You are not permitted to use LOG ERRORS, which copies the rows it could not write into another table."},
      {"UPDATE dept SET dname = 'a' RETURNING dname INTO :v",
       "You are not permitted to use RETURNING here: what it returns goes into variables, which this tool does not "
       "have."},
      {"UPDATE dept 'x' SET dname = 'a'", "An alias is written as a string, which Oracle does not accept as a name."},
      // Rewrite.
      {"SELECT * FROM emp JOIN dept USING (deptno)",
       "Which columns * stands for over a join with USING cannot be written out, and one of the tables has a hidden "
       "field. Name the columns you want."},
      {"SELECT * FROM (SELECT ename FROM emp) v, emp e",
       "Which columns * stands for could not be established, and one of the tables has a hidden field. Name the "
       "columns you want."},
      {"INSERT INTO dept SELECT * FROM emp",
       "This statement writes rows read with *, and one of those columns is hidden. Name the columns you mean to "
       "write, leaving the hidden one out."},
      {"SELECT x.* FROM emp e", "What x.* stands for could not be established. Name the columns you want."},
      {"SELECT table_name FROM user_tables UNION SELECT 'x' FROM dual",
       "You can read the catalog one query at a time."},
  };
  // The statement is printed with a failure, since the loop runs on and many rows share a
  // sentence.
  for (const Case& c : cases) EXPECT_EQ(MustCheck(*g, c.text).Refusal, c.refusal) << c.text;
}

// Hidden fields may be read only where they turn into the placeholder: a
// filter, join, grouping or ordering on one would tell its value bit by bit,
// and a few built-in functions reach outside the database.
TEST(OracleAnalyzerTest, RefusesHiddenFieldsOutsideTheValuesItReturns) {
  auto g = HrGuard();
  ASSERT_NE(g, nullptr);
  // The same sentence is expected wherever the hidden column decides which rows come back or in
  // what order, whether in WHERE, USING, ON, HAVING, CONNECT BY or FETCH FIRST.
  const std::string hidden = HiddenInFilter("SECRET");
  struct Case {
    const char* text;
    std::string refusal;
  };
  // A hidden name is harmless only if the select item around it is replaced. ORDER BY secret
  // stands outside the items, so it is refused even when secret is also selected and masked. In
  // the subquery over e2 only the inner item would be replaced, which leaves its WHERE in the
  // text. The query over DUAL inside the filter on emp has no secret of its own, so the name
  // resolves outward to emp. Over the inline view that makes only `a`, the name resolves to
  // nothing, and the answer is the sentence for a column that may be hidden.
  const Case cases[] = {
      {"SELECT ename FROM emp WHERE secret LIKE 'a%'", hidden},
      {"SELECT ename FROM emp JOIN dept USING (secret)", hidden},
      {"SELECT ename FROM emp ORDER BY secret", hidden},
      {"SELECT secret FROM emp ORDER BY secret", hidden},
      {"DELETE FROM emp WHERE secret = 'x'", hidden},
      {"UPDATE emp SET note = 'x' WHERE upper(secret) = 'A'", hidden},
      {"SELECT e.ename FROM emp e JOIN dept d ON e.secret = d.dname", hidden},
      {"SELECT ename FROM emp GROUP BY ename HAVING max(secret) > 'a'", hidden},
      {"SELECT ename FROM emp CONNECT BY PRIOR empno = secret START WITH empno = 1", hidden},
      {"SELECT ename FROM emp START WITH secret = 'a' CONNECT BY PRIOR empno = sal", hidden},
      {"SELECT ename FROM emp FETCH FIRST length(max(secret)) ROWS ONLY", hidden},
      {"SELECT dname FROM dept WHERE deptno IN (SELECT deptno FROM emp WHERE secret = 'x')", hidden},
      {"SELECT (SELECT secret FROM emp e2 WHERE e2.secret = 'x') AS q FROM dual", hidden},
      {"SELECT ename FROM emp WHERE sal IN (SELECT 1 FROM dual WHERE secret = 'x')", hidden},
      {"SELECT a FROM (SELECT 1 AS a FROM dual) WHERE secret = 'x'", MaybeHiddenInFilter("SECRET")},
      {"WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END; SELECT f FROM dual", kUnreadable},
      {"SELECT DBURITYPE('/HR/EMP/ROW/SECRET').getclob() FROM dual", ReachesOutside("DBURITYPE")},
      {"SELECT HTTPURITYPE('http://x').getclob() FROM dual", ReachesOutside("HTTPURITYPE")},
      {"SELECT xdburitype('/public/x').getclob() FROM dual", ReachesOutside("XDBURITYPE")},
      {"SELECT bfilename('D', 'f') FROM dual", ReachesOutside("BFILENAME")},
      {"SELECT utl_http.request('http://x') FROM dual", g->CallAllowed("UTL_HTTP.REQUEST").Reason},
      // Still returned, as the placeholder.
      {"SELECT secret FROM emp", ""},
      {"SELECT (SELECT e2.secret FROM emp e2 WHERE e2.empno = 1) AS q FROM dual", ""},
      // A filter inside an item that is replaced as a whole never runs.
      {"SELECT secret || (SELECT max(dname) FROM dept WHERE dname = secret) FROM emp", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MustCheck(*g, c.text).Refusal, c.refusal) << c.text;
}

// The exact output text is compared, so spacing, quoting and the order of columns are all part of
// what is fixed here.
TEST(OracleAnalyzerTest, RewritesHiddenValuesToThePlaceholder) {
  auto g = HrGuard();
  ASSERT_NE(g, nullptr);
  struct Case {
    const char* text;
    const char* want;
  };
  // A replaced item keeps the column name the client expects. An unquoted alias is upper-cased, so
  // `s` becomes "S", while "Sec" and 'My Code' stay as written. Without an alias the name is the
  // expression's text, upper-cased and without spaces: nvl(secret, 'x') gives NVL(SECRET,'X'). A
  // star over a table with a hidden column is written out column by column, with the placeholder
  // in the hidden one's place. In v_emp the hidden column is CODE. A name that resolves to nothing
  // but matches a hidden column is replaced as well.
  const Case cases[] = {
      {"SELECT ename, secret FROM emp", "SELECT ename, '[hidden]' AS \"SECRET\" FROM emp"},
      {"SELECT e.secret AS s FROM emp e", "SELECT '[hidden]' AS \"S\" FROM emp e"},
      {"SELECT secret 'My Code' FROM emp", "SELECT '[hidden]' AS \"My Code\" FROM emp"},
      {"SELECT secret \"Sec\" FROM emp", "SELECT '[hidden]' AS \"Sec\" FROM emp"},
      // An output name that would end the quoted name early is not used.
      {"SELECT secret 'x\", secret FROM emp --' FROM emp", "SELECT '[hidden]' AS \"SECRET\" FROM emp"},
      {"SELECT nvl(secret, 'x') FROM emp", "SELECT '[hidden]' AS \"NVL(SECRET,'X')\" FROM emp"},
      {"SELECT secret, upper(secret) FROM emp",
       "SELECT '[hidden]' AS \"SECRET\", '[hidden]' AS \"UPPER(SECRET)\" FROM emp"},
      {"SELECT secret || secret FROM emp", "SELECT '[hidden]' AS \"SECRET||SECRET\" FROM emp"},
      {"SELECT secret FROM (SELECT 1 AS a FROM dual)",
       "SELECT '[hidden]' AS \"SECRET\" FROM (SELECT 1 AS a FROM dual)"},
      {"SELECT hr.e.secret FROM emp e", "SELECT '[hidden]' AS \"SECRET\" FROM emp e"},
      // The outer replacement drops the one inside it.
      {"SELECT (SELECT max(secret) FROM emp) || secret AS both FROM emp", "SELECT '[hidden]' AS \"BOTH\" FROM emp"},
      {"SELECT * FROM emp",
       "SELECT \"EMP\".\"EMPNO\" AS \"EMPNO\", \"EMP\".\"ENAME\" AS \"ENAME\", \"EMP\".\"SAL\" AS \"SAL\", "
       "'[hidden]' AS \"SECRET\", \"EMP\".\"DEPTNO\" AS \"DEPTNO\", \"EMP\".\"NOTE\" AS \"NOTE\" FROM emp"},
      {"SELECT e.*, d.dname FROM dept d JOIN emp e ON e.deptno = d.deptno",
       "SELECT \"E\".\"EMPNO\" AS \"EMPNO\", \"E\".\"ENAME\" AS \"ENAME\", \"E\".\"SAL\" AS \"SAL\", '[hidden]' AS "
       "\"SECRET\", \"E\".\"DEPTNO\" AS \"DEPTNO\", \"E\".\"NOTE\" AS \"NOTE\", d.dname FROM dept d JOIN emp e ON "
       "e.deptno = d.deptno"},
      {"SELECT hr.e.* FROM emp e",
       "SELECT \"E\".\"EMPNO\" AS \"EMPNO\", \"E\".\"ENAME\" AS \"ENAME\", \"E\".\"SAL\" AS \"SAL\", '[hidden]' AS "
       "\"SECRET\", \"E\".\"DEPTNO\" AS \"DEPTNO\", \"E\".\"NOTE\" AS \"NOTE\" FROM emp e"},
      {"SELECT * FROM v_emp", "SELECT \"V_EMP\".\"ENAME\" AS \"ENAME\", '[hidden]' AS \"CODE\" FROM v_emp"},
      {"INSERT INTO dept (dname) SELECT secret FROM emp",
       "INSERT INTO dept (dname) SELECT '[hidden]' AS \"SECRET\" FROM emp"},
      {"SELECT table_name FROM user_tables",
       "SELECT table_name FROM user_tables WHERE (\"USER_TABLES\".TABLE_NAME NOT IN ('VAULT', 'V_BAD'))"},
      {"SELECT table_name FROM all_tables t WHERE t.table_name LIKE 'E%'",
       "SELECT table_name FROM all_tables t WHERE (t.table_name LIKE 'E%') AND (\"T\".OWNER = "
       "SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') AND (\"T\".TABLE_NAME NOT IN ('VAULT', 'V_BAD')))"},
  };
  for (const Case& c : cases) {
    Verdict v = MustCheck(*g, c.text);
    EXPECT_EQ(v.Refusal, "") << c.text;
    // Asked apart from the text, because a caller may rely on the flag to learn that the statement
    // it runs is not the one it was sent.
    EXPECT_TRUE(v.Decision.Rewritten) << c.text;
    EXPECT_EQ(v.Decision.SQL, c.want) << c.text;
    // An edit must not break the statement or split it in two, for instance through a quote in an
    // output name.
    EXPECT_EQ(sqlguard::CountStatements(kOracle, v.Decision.SQL), 1u) << v.Decision.SQL;
  }
}

// The condition added to a catalog read lists table names, so its form depends on how many are
// visible. This covers both ends: more names than one list holds, and none.
TEST(OracleAnalyzerTest, NarrowsCatalogReadsToTheVisibleTables) {
  std::vector<Table> tables;
  std::vector<std::string> names;
  // 2500 is chosen to give two full lists of 1000 and a last one of 500, since Oracle has long
  // limited an IN list of literals to 1000 entries.
  for (int i = 1; i <= 2500; ++i) {
    names.push_back("T" + std::to_string(i));
    tables.push_back({.Name = names.back(), .Namespace = "HR", .Columns = {"A"}});
  }
  auto many = Guard::New(std::string(kOracle), HrCatalog(tables), Policy{});
  ASSERT_TRUE(many.has_value());
  Verdict v = MustCheck(**many, "SELECT table_name FROM user_tables");
  // Takes a half-open range of indexes into `names`: in_list(0, 1000) spells 'T1' to 'T1000', and
  // in_list(2000, 2500) starts at 'T2001'. The comma goes before every entry but the first.
  auto in_list = [&](size_t from, size_t to) {
    std::string out = "\"USER_TABLES\".TABLE_NAME IN (";
    for (size_t i = from; i < to; ++i) out += (i == from ? "'" : ", '") + names[i] + "'";
    return out + ")";
  };
  // The lists are joined with OR, since a table is visible if it stands in any one of them. The
  // names follow the catalog's order and not the alphabet, so T2 comes before T10.
  EXPECT_EQ(v.Decision.SQL, "SELECT table_name FROM user_tables WHERE (" + in_list(0, 1000) + " OR " +
                                in_list(1000, 2000) + " OR " + in_list(2000, 2500) + ")");

  // The allowlist holds a single name that matches nothing in the catalog, so no table is visible.
  auto none =
      Guard::New(std::string(kOracle), HrCatalog(), Policy{.TableMode = std::string(kAllowlist), .Tables = "nosuch"});
  ASSERT_TRUE(none.has_value());
  // With nothing to list, the condition is 1 = 0, because IN () is not valid SQL; the query still
  // runs and returns no rows. ALL_TABLES spans schemas and so also gets the test on OWNER, which
  // the USER_ view below does without. That second query has a WHERE of its own, and both halves
  // are put in parentheses: without them an OR in the original condition would let rows past the
  // added one.
  EXPECT_EQ(MustCheck(**none, "SELECT table_name, owner FROM all_tables").Decision.SQL,
            "SELECT table_name, owner FROM all_tables WHERE \"ALL_TABLES\".OWNER = SYS_CONTEXT('USERENV', "
            "'CURRENT_SCHEMA') AND 1 = 0");
  // A catalog view named with SYS, whose own condition is kept.
  EXPECT_EQ(MustCheck(**none, "SELECT column_name FROM sys.user_tab_columns c WHERE c.table_name = 'T1'").Decision.SQL,
            "SELECT column_name FROM sys.user_tab_columns c WHERE (c.table_name = 'T1') AND (1 = 0)");
}

TEST(OracleAnalyzerTest, LeavesWhatNeedsNoChangeByteForByte) {
  // The table holds a CALL that has to be allowed, so this guard is given leave to call routines.
  auto g = HrGuard({MayCallRoutines()});
  ASSERT_NE(g, nullptr);
  struct Case {
    const char* text;
    // Expected to be true as soon as the statement uses a table with a hidden field, even if it
    // never names that field: SELECT ename FROM emp counts.
    bool touches_hidden;
  };
  // Each row comes close to something that is refused or rewritten elsewhere. The quoted alias
  // "NATURAL" is fine where the bare word is refused. SELECT e FROM dept e returns a whole row,
  // but of a table with nothing hidden. The star of d.* may stay in a join with emp because it
  // covers only dept, and those in count(*) and sal * 2 name no columns. USER_DATA merely looks
  // like a catalog view. Inserting a new value into secret is allowed, while setting it with
  // UPDATE is not.
  const Case cases[] = {
      {"SELECT ename /* who */ FROM  emp  -- all of them\n;", true},
      {"select d.* from dept d where d.deptno = :d", false},
      {"SELECT d.*, e.ename FROM dept d JOIN emp e ON e.deptno = d.deptno", true},
      {"SELECT * FROM dept CROSS JOIN dual", false},
      {"SELECT ename FROM emp \"NATURAL\"", true},
      {"SELECT count(*), sal * 2 FROM emp GROUP BY sal", true},
      {"SELECT * FROM dual", false},
      {"SELECT 1 FROM sys.dual", false},
      {"SELECT rownum, sysdate, user, :x FROM dual", false},
      {"SELECT seq.NEXTVAL FROM dual", false},
      {"SELECT dbms_random.value FROM dual", false},
      {"SELECT * FROM user_data", false},
      {"WITH r (n) AS (SELECT 1 FROM dual UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT n FROM r", false},
      {"WITH w AS (SELECT 1 x FROM dual) SELECT x FROM w", false},
      {"SELECT ename FROM emp SAMPLE (10) AS OF TIMESTAMP sysdate - 1 ORDER BY 1 OFFSET 5 ROWS", true},
      {"SELECT ename FROM emp e WHERE EXISTS (SELECT 1 FROM dept d WHERE d.deptno = e.deptno)", true},
      {"SELECT e FROM dept e", false},
      {"INSERT INTO emp (secret) VALUES ('x')", true},
      {"UPDATE dept SET (deptno, dname) = (SELECT 1, 'a' FROM dual)", false},
      {"UPDATE dept \"d\" SET \"d\".dname = 'a'", false},
      {"CALL get_name()", false},
      {"CREATE TYPE t AS OBJECT (a NUMBER)", false},
  };
  for (const Case& c : cases) {
    Verdict v = MustCheck(*g, c.text);
    EXPECT_EQ(v.Refusal, "") << c.text;
    // Comments, doubled spaces and the closing semicolon have to survive, which holds because an
    // unedited statement is returned from the text received and not printed from its tokens.
    EXPECT_EQ(v.Decision.SQL, c.text);
    EXPECT_FALSE(v.Decision.Rewritten) << c.text;
    EXPECT_EQ(v.Decision.TouchesHidden, c.touches_hidden) << c.text;
    // Also fixes that DUAL, catalog names, WITH queries and aliases are not mistaken for tables
    // the catalog lacks.
    EXPECT_FALSE(v.Decision.SawUnknownTable) << c.text;
  }
  // A table missing from the catalog is not refused here: the statement gets a decision, with this
  // flag set for the caller.
  EXPECT_TRUE(MustCheck(*g, "SELECT a FROM nosuch").Decision.SawUnknownTable);
}

TEST(OracleAnalyzerTest, RefusesNestingPastTheCap) {
  auto g = HrGuard();
  ASSERT_NE(g, nullptr);
  // Nests 10000 parentheses in one expression. The expected sentence is the one for a failed
  // parse, so the cap has to stop the text in the parser, before anything walks the tree.
  std::string deep = "SELECT " + std::string(10000, '(') + "1" + std::string(10000, ')') + " FROM dual";
  EXPECT_EQ(MustCheck(*g, deep).Refusal, kUnreadable);
  std::string nested = "SELECT 1 FROM dual";
  // The same cap reached by another path: every round wraps the text so far in one more inline
  // view, which nests queries instead of expressions.
  for (int i = 0; i < 2000; ++i) nested = fmt::format("SELECT * FROM ({})", nested);
  EXPECT_EQ(MustCheck(*g, nested).Refusal, kUnreadable);
}

}  // namespace
}  // namespace kuv::sqlguard::oracle
