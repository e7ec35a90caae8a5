// Routine bodies, stored definitions and views: what a CREATE may hold,
// what an existing routine's source tells the routine rules, and what a
// view's query reads and where each of its columns comes from.
#include <gtest/gtest.h>

#include "sqlguard/oracle/fixture_test.h"
#include "sqlguard/sentences.h"

namespace kuv::sqlguard::oracle {
namespace {

// A whole sentence, because BodyOf puts it after another one when a CREATE is refused. The
// stored-body test passes the same text through BodyNotPermitted, which makes a fragment of it.
constexpr const char* kExecuteImmediate =
    "It builds a statement out of a string with EXECUTE IMMEDIATE, and what that runs cannot be read.";
// A fragment with no subject and no full stop: the guard puts it after "it" in its own sentence,
// as the CALL check in the stored-body test shows.
constexpr const char* kUnreadableBody =
    "has a body that could not be read, and only routines with a readable SQL body are permitted";

std::string BodyOf(const char* name, const std::string& sentence) {
  return "The body of \"" + std::string(name) + "\" is not permitted. " + sentence;
}

// Sends whole CREATE statements through the guard. A body is held to the same policy as a
// statement sent directly: a hidden field in a select list is masked and the rest kept, while a
// hidden field in a filter, a denied call or text run as SQL refuses the whole CREATE.
TEST(OracleRoutineTest, CreatesOnlyRoutinesWhoseBodiesKeepThePolicy) {
  auto g = HrGuard({MayCallRoutines()});
  ASSERT_NE(g, nullptr);
  struct Case {
    const char* text;
    std::string refusal;
    const char* rewritten = "";  // empty: as sent
  };
  const Case cases[] = {
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN EXECUTE IMMEDIATE 'DROP TABLE t'; END;", BodyOf("P", kExecuteImmediate)},
      {"CREATE OR REPLACE PROCEDURE p IS PRAGMA AUTONOMOUS_TRANSACTION; BEGIN EXECUTE IMMEDIATE 'x'; END;",
       BodyOf("P", kExecuteImmediate)},
      {"CREATE OR REPLACE PROCEDURE p IS PRAGMA AUTONOMOUS_TRANSACTION; BEGIN NULL; END;",
       BodyOf("P",
              "It runs in a transaction of its own (PRAGMA AUTONOMOUS_TRANSACTION), so it can change the database from "
              "inside a read, which nothing here can hold it to.")},
      {"CREATE OR REPLACE PROCEDURE p IS c SYS_REFCURSOR; BEGIN OPEN c FOR 'SELECT 1 FROM dual'; END;",
       BodyOf("P", "It opens a cursor for a statement built out of a string, and what that runs cannot be read.")},
      {"CREATE OR REPLACE FUNCTION hr.f RETURN NUMBER AS LANGUAGE C NAME 'f' LIBRARY l;",
       BodyOf("HR.F", "It is written in another language, and what it runs cannot be read.")},
      {"CREATE OR REPLACE PROCEDURE p AS EXTERNAL LIBRARY l NAME \"p\";",
       BodyOf("P", "It is an external routine, and what it runs cannot be read.")},
      {"CREATE OR REPLACE FUNCTION f RETURN NUMBER AS EXTERNAL LIBRARY l NAME \"f\";",
       BodyOf("F", "It is an external routine, and what it runs cannot be read.")},
      {"CREATE FUNCTION f RETURN VARCHAR2 SQL_MACRO IS BEGIN RETURN 'SELECT 1 FROM dual'; END;",
       BodyOf("F",
              "It is a SQL macro: it returns a statement as text, which runs as part of the query that calls it and "
              "cannot be read here.")},
      {"CREATE JAVA SOURCE NAMED x AS public class X {}",
       "You are not permitted to create Java source here: what it runs cannot be read."},
      {"CREATE OR REPLACE TYPE BODY t AS MEMBER PROCEDURE m IS BEGIN EXECUTE IMMEDIATE 'x'; END; END;",
       BodyOf("the type", kExecuteImmediate)},
      {"CREATE OR REPLACE TRIGGER tr BEFORE INSERT ON emp FOR EACH ROW BEGIN EXECUTE IMMEDIATE 'x'; END;",
       BodyOf("TR", kExecuteImmediate)},
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN MERGE INTO emp USING dept ON (emp.deptno = dept.deptno) WHEN MATCHED "
       "THEN UPDATE SET note = 'x'; END;",
       BodyOf("P", "You are not permitted to run MERGE.")},
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN DELETE FROM emp WHERE secret = 'x'; END;",
       BodyOf("P", HiddenInFilter("SECRET"))},
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN dbms_output.get_line('x'); END;",
       BodyOf("P", g->CallAllowed("DBMS_OUTPUT.GET_LINE").Reason)},
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN get_secret; END;", BodyOf("P", g->CallAllowed("GET_SECRET").Reason)},
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN other.pkg.proc(1); END;",
       BodyOf("P", "You can reach one schema, \"HR\", and \"OTHER.PKG.PROC\" is outside it.")},
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN q@remote(1); END;",
       BodyOf("P", "You can reach one database, and a name with @ in it is on another one.")},
      // Accepted.
      {"CREATE OR REPLACE PROCEDURE p IS v VARCHAR2(10); BEGIN SELECT secret INTO v FROM emp; END;", "",
       "CREATE OR REPLACE PROCEDURE p IS v VARCHAR2(10); BEGIN SELECT '[hidden]' AS \"SECRET\" INTO v FROM emp; END;"},
      {"CREATE OR REPLACE PROCEDURE p IS CURSOR c IS SELECT ename, secret FROM emp; BEGIN NULL; END;", "",
       "CREATE OR REPLACE PROCEDURE p IS CURSOR c IS SELECT ename, '[hidden]' AS \"SECRET\" FROM emp; BEGIN NULL; "
       "END;"},
      {"CREATE OR REPLACE PROCEDURE p IS c SYS_REFCURSOR; BEGIN OPEN c FOR SELECT ename FROM emp; END;", ""},
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN dbms_output.put_line('x'); sys.dbms_output.put_line('y'); END;", ""},
      {"CREATE OR REPLACE PROCEDURE p IS v NUMBER; BEGIN v := seq.NEXTVAL; END;", ""},
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN FOR r IN (SELECT ename FROM emp) LOOP "
       "dbms_output.put_line(r.ename); END LOOP; END;",
       ""},
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN UPDATE dept SET dname = 'a' RETURNING dname INTO v; END;", ""},
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN get_name; END;", ""},
      {"CREATE OR REPLACE PACKAGE BODY pk IS PROCEDURE a IS BEGIN NULL; END; PROCEDURE b IS BEGIN a; END; END;", ""},
      {"CREATE OR REPLACE TYPE t AS OBJECT (a NUMBER)", ""},
  };
  for (const Case& c : cases) {
    auto v = g->Check(c.text);
    // An ASSERT, since the lines below dereference the result; a failed check ends the whole test
    // here, while the EXPECTs let the other cases run.
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->Refusal, c.refusal) << c.text;
    // A refused statement has no rewritten text to compare.
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(v->Decision.SQL, c.rewritten[0] == '\0' ? c.text : c.rewritten);
    // Rewritten must be set only when the text changed, so an accepted body without hidden fields
    // has to come back exactly as sent.
    EXPECT_EQ(v->Decision.Rewritten, c.rewritten[0] != '\0') << c.text;
    // An accepted body may name only tables the catalog knows; this catches a name inside PL/SQL,
    // such as a cursor's or a loop's, being taken for a table.
    EXPECT_FALSE(v->Decision.SawUnknownTable) << c.text;
  }
}

// Judges the source of a routine that already exists, through BodyKeepsPolicy. The answer is a
// reason the routine rules can place in their own sentence, so the expected texts are fragments
// rather than the full refusals that a CREATE gets.
TEST(OracleRoutineTest, TellsTheRoutineRulesWhetherAStoredBodyKeepsThePolicy) {
  auto g = HrGuard({MayCallRoutines()});
  ASSERT_NE(g, nullptr);
  struct Case {
    const char* body;
    bool allowed;
    std::string fragment;
  };
  // SECRET is expected twice for the body that selects both secret and upper(secret): one entry
  // for each output column, with no merging. Two CREATE statements in one text are unreadable even
  // though each would read alone. The last case calls dbms_output.get_line, which refuses a CREATE
  // in the test above but is allowed here, because calls are left to the rules that follow them.
  const Case cases[] = {
      {kGetSecret, false, BodyReturnsHidden({"SECRET"})},
      {"CREATE OR REPLACE PROCEDURE p IS a VARCHAR2(9); b VARCHAR2(9); BEGIN SELECT secret, upper(secret) INTO a, b "
       "FROM emp; END;",
       false, BodyReturnsHidden({"SECRET", "SECRET"})},
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN EXECUTE IMMEDIATE 'x'; END;", false,
       BodyNotPermitted(kExecuteImmediate)},
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN MERGE INTO emp USING dept ON (emp.deptno = dept.deptno) WHEN MATCHED "
       "THEN UPDATE SET note = 'x'; END;",
       false, "has a body that is not permitted: you are not permitted to run MERGE"},
      {"PROCEDURE p IS BEGIN", false, kUnreadableBody},
      {"CREATE PROCEDURE a IS BEGIN NULL; END; CREATE PROCEDURE b IS BEGIN NULL; END;", false, kUnreadableBody},
      {kGetName, true, ""},
      // The routine rules follow the calls of a routine that exists.
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN q(1); dbms_output.get_line('x'); END;", true, ""},
  };
  // The analyzer is taken from the guard, and the guard is passed back to it as the policy to
  // judge the body by.
  const Analyzer& a = g->Dialect();
  for (const Case& c : cases) {
    Permission p = a.BodyKeepsPolicy(*g, c.body);
    EXPECT_EQ(p.Allowed, c.allowed) << c.body;
    // An allowed body must also carry an empty reason.
    EXPECT_EQ(p.Reason, c.fragment) << c.body;
  }
  // Through the guard, a CALL of the stored procedure gets the fragment.
  auto v = g->Check("CALL get_secret()");
  ASSERT_TRUE(v.has_value());
  // get_secret is known to the catalog by its stored source, which selects emp.secret. The call is
  // refused for what that source returns, though the CALL itself names no table or field.
  EXPECT_EQ(v->Refusal, "You cannot run \"GET_SECRET\": it " + BodyReturnsHidden({"SECRET"}) + ".");
}

// Checks the lists of reads and calls on their own, with no catalog and no policy. That is why a
// column can show up as a call: in the WITH case the bare name a may be a routine called without
// parentheses, so A is listed.
TEST(OracleDefinitionTest, ReadsWhatAStoredSourceReadsAndCalls) {
  // The other tests register the dialect through HrCatalog; this one builds no catalog, so it must
  // register before it asks for the analyzer.
  Register();
  std::shared_ptr<const Analyzer> a = AnalyzerFor(kOracle);
  ASSERT_NE(a, nullptr);
  struct Case {
    const char* source;
    bool ok;
    std::vector<std::string> reads;  // schema.name
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"CREATE PROCEDURE p IS v NUMBER; BEGIN SELECT e.sal INTO v FROM hr.emp e JOIN dept d ON e.deptno = d.deptno; "
       "END;",
       true,
       {"HR.EMP", ".DEPT"},
       {}},
      {"CREATE PROCEDURE p IS v NUMBER; BEGIN SELECT seq.NEXTVAL INTO v FROM dual; END;", true, {}, {}},
      {"CREATE PROCEDURE p IS BEGIN SYS.DBMS_OUTPUT.PUT_LINE('x'); DBMS_OUTPUT.PUT_LINE('x'); SYS.OTHER_PKG.P(1); "
       "END;",
       true,
       {},
       {"SYS.OTHER_PKG.P"}},
      {"CREATE PROCEDURE p IS v NUMBER; BEGIN WITH w AS (SELECT a FROM t) SELECT a INTO v FROM w; END;",
       true,
       {".T"},
       {"A"}},
      {"CREATE PROCEDURE p IS x NUMBER; BEGIN x := compute_total; END;", true, {}, {"COMPUTE_TOTAL"}},
      {"CREATE PROCEDURE p IS compute_total NUMBER; BEGIN compute_total := 1; END;", true, {}, {}},
      {"CREATE PROCEDURE p IS BEGIN UPDATE emp SET sal = 1; q(2); q(3); END;", true, {".EMP"}, {"Q"}},
      {"CREATE PROCEDURE p IS PRAGMA AUTONOMOUS_TRANSACTION; BEGIN NULL; END;", true, {}, {}},
      {"CREATE PROCEDURE p IS v NUMBER; BEGIN SELECT 1 INTO v FROM emp@remote; END;", false, {}, {}},
      {"CREATE PROCEDURE p IS v NUMBER; BEGIN SELECT 1 INTO v FROM TABLE(f()); END;", false, {}, {}},
      {"CREATE PROCEDURE p IS v NUMBER; BEGIN SELECT 1 INTO v FROM JSON_TABLE('[1]', '$' COLUMNS (a NUMBER PATH "
       "'$')); END;",
       false,
       {},
       {}},
      {"CREATE PROCEDURE p IS v NUMBER; BEGIN SELECT 1 INTO v FROM XMLTABLE('/a'); END;", false, {}, {}},
      {"CREATE PROCEDURE p IS BEGIN EXECUTE IMMEDIATE 'x'; END;", false, {}, {}},
      {"CREATE PROCEDURE p IS v NUMBER; BEGIN v := xmlqueryval(1); END;", false, {}, {}},
      {"", false, {}, {}},
      {"  \n ", false, {}, {}},
  };
  for (const Case& c : cases) {
    std::optional<Definition> d = a->ReadDefinition(c.source);
    EXPECT_EQ(d.has_value(), c.ok) << c.source;
    // A source that must not read is done once has_value has been compared; there are no lists to
    // look at.
    if (!d) continue;
    std::vector<std::string> reads;
    for (const Reference& r : d->Reads) reads.push_back(r.Schema + "." + r.Name);
    EXPECT_EQ(reads, c.reads) << c.source;
    EXPECT_EQ(d->Calls, c.calls) << c.source;
    // Only the reading of a view fills the columns; a routine's source leaves them empty.
    EXPECT_TRUE(d->Columns.empty()) << c.source;
  }
}

// Traces each output column of a view back to the base columns it is computed from, which is what
// lets a hidden field stay hidden under another name. The first part compares the traces, the
// second lists queries that must give none, and the third checks the effect through the guard.
TEST(OracleViewTest, OutlinesViewsAndTracesTheirColumns) {
  // HrCatalog also registers the dialect, so it has to run before AnalyzerFor on the next line.
  std::shared_ptr<Catalog> catalog = HrCatalog();
  const Analyzer& a = *AnalyzerFor(kOracle);
  // Each column's origins as TABLE.COLUMN (or the routine or loose name).
  auto columns = [&](const char* view) -> std::optional<std::vector<std::string>> {
    std::optional<Definition> d = a.ReadView(view, *catalog);
    // Kept apart from a column without origins: an unreadable view gives no list at all, while a
    // constant column gives one empty string.
    if (!d) return std::nullopt;
    std::vector<std::string> out;
    for (const std::vector<Source>& col : d->Columns) {
      std::string s;
      for (const Source& src : col) {
        // Several origins are joined with a plus sign in the order found, so a UNION of ename and
        // dname reads EMP.ENAME+DEPT.DNAME. A routine is written by its name alone.
        s += (s.empty() ? "" : "+") + (src.Routine.empty() ? src.Table + "." + src.Column : src.Routine);
      }
      out.push_back(s);
    }
    return out;
  };
  using Cols = std::vector<std::string>;
  EXPECT_EQ(columns("SELECT e.ename, d.dname FROM emp e JOIN dept d USING (deptno)"),
            (Cols{"EMP.ENAME", "DEPT.DNAME"}));
  // The alias "Name" and the factor 12 leave no mark on the trace: only base columns count.
  EXPECT_EQ(columns("SELECT ename AS \"Name\", sal * 12 FROM emp"), (Cols{"EMP.ENAME", "EMP.SAL"}));
  // COUNT(*) counts rows: no whole-row reference, only the call.
  EXPECT_EQ(columns("SELECT COUNT(*) FROM emp"), (Cols{"COUNT"}));
  EXPECT_EQ(columns("SELECT SYSDATE d FROM dual"), (Cols{""}));
  EXPECT_EQ(columns("SELECT ename FROM emp WITH READ ONLY"), (Cols{"EMP.ENAME"}));
  EXPECT_EQ(columns("SELECT ename FROM emp WITH CHECK OPTION CONSTRAINT c"), (Cols{"EMP.ENAME"}));
  // MINUS returns rows of its left side only, so DEPT.DEPTNO is not an origin, unlike the right
  // side of the UNION below.
  EXPECT_EQ(columns("SELECT deptno FROM emp MINUS SELECT deptno FROM dept"), (Cols{"EMP.DEPTNO"}));
  EXPECT_EQ(columns("(SELECT ename FROM emp) UNION (SELECT dname FROM dept)"), (Cols{"EMP.ENAME+DEPT.DNAME"}));
  // The column n starts from the constant 1 and then feeds on itself, so it has no base column,
  // and the tracing must end in spite of the loop.
  EXPECT_EQ(columns("WITH r (n) AS (SELECT 1 FROM dual UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT n FROM r"),
            (Cols{""}));
  // The trace goes through the inline view x to the table beneath it.
  EXPECT_EQ(columns("SELECT x.secret FROM (SELECT secret FROM emp) x"), (Cols{"EMP.SECRET"}));
  // Each of these must give no outline rather than a partial one: a column with a missing origin
  // would look free of hidden fields. Some reshape their columns (PIVOT, MODEL), some read from
  // something other than a local table, and some are no plain view query, such as the one with a
  // closing semicolon or the DELETE.
  const char* unreadable[] = {
      "SELECT ename FROM emp;",
      "",
      "SELECT * FROM emp PIVOT (max(sal) FOR deptno IN (1, 2))",
      "SELECT ename FROM emp MODEL DIMENSION BY (empno) MEASURES (sal) RULES (sal[1] = 1)",
      "SELECT ename FROM emp NATURAL JOIN dept",
      "SELECT ename FROM emp 'e'",
      "SELECT ename FROM emp cross",
      "SELECT a FROM TABLE(f())",
      "SELECT a FROM JSON_TABLE('[1]', '$' COLUMNS (a NUMBER PATH '$'))",
      "SELECT a FROM XMLTABLE('/a')",
      "SELECT :x FROM dual",
      "SELECT ename FROM emp@remote",
      "WITH r (n) AS (SELECT 1 FROM dual) SEARCH DEPTH FIRST BY n SET o SELECT n FROM r",
      "SELECT ename FROM emp FOR UPDATE",
      "DELETE FROM emp",
  };
  for (const char* v : unreadable) EXPECT_EQ(a.ReadView(v, *catalog), std::nullopt) << v;

  // Through the catalog: a view column over a hidden base column is hidden,
  // and a view that cannot be read is opaque and refused.
  auto g = HrGuard();
  ASSERT_NE(g, nullptr);
  // The policy names only emp.secret. V_EMP.CODE is hidden because the view's definition selects
  // e.secret AS code, while ENAME in the same view stays readable.
  EXPECT_TRUE(g->MasksColumn("V_EMP", "CODE"));
  EXPECT_FALSE(g->MasksColumn("V_EMP", "ENAME"));
  auto code = g->Check("SELECT code FROM v_emp");
  ASSERT_TRUE(code.has_value());
  // The mask keeps the view's own column name, CODE, so the result has the column the caller asked
  // for.
  EXPECT_EQ(code->Decision.SQL, "SELECT '[hidden]' AS \"CODE\" FROM v_emp");
  auto bad = g->Check("SELECT a FROM v_bad");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->Refusal, g->Reaches("V_BAD").Reason);
  // The comparison above would also hold if both reasons were empty, so this makes sure there was
  // a refusal.
  EXPECT_FALSE(bad->Refusal.empty());
}

}  // namespace
}  // namespace kuv::sqlguard::oracle
