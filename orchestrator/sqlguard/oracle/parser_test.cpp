// The reader: how a script splits into statements and SQL*Plus commands,
// which kind each statement is, and what it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "sqlguard/oracle/tree.h"

namespace kuv::sqlguard::oracle {
namespace {

// The script's parts by rule, the one statement inside a
// data_manipulation_language_statements named for it; nullopt when the text
// does not read.
std::optional<std::string> Parts(const std::string& text) {
  // Parse fills the tree it is given and reports whether the text could be read. An unreadable
  // script gives nullopt, while a readable one without parts, such as " ;; ", gives an empty
  // string. The tests depend on telling the two apart.
  Tree t(text);
  if (!Parse(t)) return std::nullopt;
  std::string out;
  for (const Node* n : t.Root()->kids) {
    const Node* shown = n;
    // A unit_statement is only a wrapper, so its own name would say nothing about the kind of
    // statement; the name to compare is one level down. A part with any other rule is shown under
    // that rule directly.
    if (n->rule == Rule::kUnitStatement) {
      // Each wrapper must hold exactly one statement, and this is checked for every script that
      // goes through Parts, whatever the calling test is about. It is EXPECT and not ASSERT
      // because gtest's ASSERT macros return without a value and do not compile in a function that
      // returns one.
      EXPECT_EQ(n->kids.size(), 1u) << text;
      shown = n->kids.front();
      // Queries and writes are wrapped a second time. "SELECT 1 FROM dual" goes from
      // unit_statement through data_manipulation_language_statements to select_statement, which is
      // what the tables expect; "BEGIN NULL; END;" already stops at anonymous_block after the
      // first step.
      if (shown->rule == Rule::kDataManipulationLanguageStatements) shown = shown->kids.front();
    }
    // The blank goes before each name but the first, so the result has no blank at either end and
    // can be compared exactly. Two queries give "select_statement select_statement".
    if (!out.empty()) out += " ";
    out += RuleName(shown->rule);
  }
  return out;
}

// The text of each part of the script, without blanks and comments.
std::string Texts(const std::string& text) {
  Tree t(text);
  // Failure comes back as a marker string and not as nullopt, so a comparison with the expected
  // text fails and prints the marker as the actual value.
  if (!Parse(t)) return "(unreadable)";
  std::string out;
  for (const Node* n : t.Root()->kids) {
    // NodeText drops the blanks between tokens, so the blanks around this bar can only come from
    // here and the borders between parts stay easy to see, as in "SELECT1FROMdual |
    // SELECT2FROMdual".
    if (!out.empty()) out += " | ";
    out += t.NodeText(*n);
  }
  return out;
}

// The rows come in near pairs that pin down where a statement ends. A slash alone on its line,
// blanks aside, is a command, but "SELECT 8\n  / 2 FROM dual" goes on as a division. A semicolon
// inside a literal, a quoted name or a comment splits nothing. The END of a CASE expression closes
// no block. The apostrophe in "REM it's a note" opens no string, and "prompt" at the start of a
// line ends the query before it even without a semicolon.
TEST(OracleReaderTest, SplitsScriptsIntoStatements) {
  struct Case {
    std::string text;
    // Rule names in script order with one blank between them, as Parts builds them. Their number
    // is the number of parts, so a wrongly split or joined script shows up even when the kinds are
    // right. An empty string stands for a script that reads but has no parts.
    std::string parts;
  } cases[] = {
      // Empty texts.
      {"", ""},
      {";", ""},
      {" ;; ", ""},
      {"-- only a comment", ""},
      {"/* a */ ; -- b\n", ""},
      // Joined statements, and marks that only look like an end.
      {"SELECT 1 FROM dual", "select_statement"},
      {"SELECT 1 FROM dual;", "select_statement"},
      {"SELECT 1 FROM dual; SELECT 2 FROM dual", "select_statement select_statement"},
      {"SELECT ';' FROM dual", "select_statement"},
      {"SELECT q'[;]', N'x;' FROM dual -- ;\n/* ; */", "select_statement"},
      {"SELECT \";\" FROM dual", "select_statement"},
      {"SELECT 8 / 2 FROM dual", "select_statement"},
      {"SELECT 8\n  / 2 FROM dual", "select_statement"},
      {"(SELECT 1 FROM dual)", "select_statement"},
      {"WITH c AS (SELECT 1 x FROM dual) SELECT x FROM c", "select_statement"},
      {"SELECT CASE WHEN a > 0 THEN 1 END FROM t", "select_statement"},
      {"UPDATE t\nSET a = 1", "update_statement"},
      // The kinds, named by the grammar's rules.
      {"INSERT INTO t VALUES (1); DELETE FROM t", "insert_statement delete_statement"},
      {"MERGE INTO t USING s ON (t.a = s.a) WHEN MATCHED THEN UPDATE SET t.b = s.b", "merge_statement"},
      {"LOCK TABLE t IN EXCLUSIVE MODE", "lock_table_statement"},
      {"EXPLAIN PLAN FOR SELECT 1 FROM dual", "explain_statement"},
      {"CALL p(1)", "sql_call_statement"},
      {"COMMIT; CREATE TABLE t (a NUMBER); SET TRANSACTION READ ONLY; GRANT SELECT ON t TO u",
       "other_statement other_statement other_statement other_statement"},
      {"CREATE OR REPLACE VIEW v AS SELECT CASE WHEN a = 1 THEN 2 END x FROM t", "other_statement"},
      // PL/SQL blocks hold semicolons of their own.
      {"BEGIN NULL; END;", "anonymous_block"},
      {"BEGIN NULL; END; SELECT 1 FROM dual", "anonymous_block select_statement"},
      {"DECLARE v NUMBER; BEGIN IF v > 0 THEN v := 1; ELSIF v < 0 THEN NULL; ELSE v := 2; END IF;"
       " FOR i IN 1..10 LOOP NULL; END LOOP; WHILE v < 3 LOOP v := v + 1; END LOOP;"
       " CASE v WHEN 1 THEN NULL; ELSE NULL; END CASE; v := CASE WHEN v > 1 THEN 2 END;"
       " EXCEPTION WHEN OTHERS THEN NULL; END;",
       "anonymous_block"},
      {"<<outer>> BEGIN <<inner>> BEGIN NULL; END inner; END outer;", "anonymous_block"},
      {"DECLARE FUNCTION g RETURN NUMBER IS BEGIN RETURN 1; END; PROCEDURE h; CURSOR c IS SELECT 1 FROM dual;"
       " BEGIN NULL; END;",
       "anonymous_block"},
      {"CREATE OR REPLACE PROCEDURE p IS v NUMBER; BEGIN SELECT sal INTO v FROM emp; END p;", "create_procedure_body"},
      {"CREATE EDITIONABLE FUNCTION hr.f(a NUMBER DEFAULT 1) RETURN NUMBER DETERMINISTIC AS BEGIN RETURN a; END;",
       "create_function_body"},
      {"CREATE OR REPLACE FUNCTION f RETURN NUMBER AS LANGUAGE C NAME 'f' LIBRARY l; SELECT 1 FROM dual",
       "create_function_body select_statement"},
      {"CREATE PROCEDURE p AS EXTERNAL NAME 'p' LIBRARY l", "create_procedure_body"},
      {"CREATE PACKAGE pkg AUTHID DEFINER AS PROCEDURE p; FUNCTION f RETURN NUMBER; END pkg; COMMIT",
       "create_package other_statement"},
      {"CREATE OR REPLACE PACKAGE BODY pkg AS g NUMBER; PROCEDURE p IS BEGIN NULL; END;"
       " FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END f; BEGIN g := 0; END pkg;",
       "create_package_body"},
      {"CREATE PACKAGE BODY pkg IS PROCEDURE p IS BEGIN NULL; END; END; BEGIN NULL; END;",
       "create_package_body anonymous_block"},
      {"CREATE TYPE t AS OBJECT (a NUMBER, MEMBER FUNCTION f RETURN NUMBER); SELECT 1 FROM dual",
       "create_type select_statement"},
      {"CREATE OR REPLACE TYPE BODY t AS MEMBER FUNCTION f RETURN NUMBER IS BEGIN RETURN a; END; END;", "create_type"},
      {"CREATE OR REPLACE TRIGGER tr BEFORE INSERT ON emp REFERENCING NEW AS n FOR EACH ROW"
       " WHEN (n.sal > 0) BEGIN :n.sal := 1; END;",
       "create_trigger"},
      {"CREATE TRIGGER tr FOR INSERT ON emp COMPOUND TRIGGER n NUMBER;"
       " BEFORE STATEMENT IS BEGIN n := 0; END BEFORE STATEMENT;"
       " AFTER EACH ROW IS BEGIN n := n + 1; END AFTER EACH ROW; END tr;",
       "create_trigger"},
      {"CREATE TRIGGER tr BEFORE INSERT ON emp FOR EACH ROW CALL p(1)", "create_trigger"},
      {"CREATE TRIGGER tr AFTER DELETE ON emp DECLARE n NUMBER; BEGIN n := 1; END; SELECT 1 FROM dual",
       "create_trigger select_statement"},
      {"CREATE JAVA SOURCE NAMED h AS 'class H {}'", "create_java"},
      // SQL*Plus commands, wherever a statement could start, and the lines
      // SQL*Plus reads itself.
      {"SELECT 1 FROM dual;\n/", "select_statement sql_plus_command"},
      {"BEGIN NULL; END;\n/\n", "anonymous_block sql_plus_command"},
      {"SELECT 4 FROM dual\n  /  \nSELECT 5 FROM dual", "select_statement sql_plus_command select_statement"},
      {"SET SERVEROUTPUT ON\nSELECT 1 FROM dual", "sql_plus_command select_statement"},
      {"SHOW ERRORS", "sql_plus_command"},
      {"PROMPT hello", "sql_plus_command"},
      {"EXIT", "sql_plus_command"},
      {"WHENEVER SQLERROR EXIT FAILURE", "sql_plus_command"},
      {"START script.sql", "sql_plus_command"},
      {"TIMING START t", "sql_plus_command"},
      {"@script", "sql_plus_command"},
      {"REM it's a note\nSELECT 1 FROM dual", "sql_plus_command select_statement"},
      {"SELECT a\nprompt FROM t", "select_statement sql_plus_command"},
  };
  // This compares an optional with a plain string. A nullopt equals no string, not even an empty
  // one, so the rows that expect "" also prove that comments and lone semicolons are readable.
  for (const Case& c : cases) EXPECT_EQ(Parts(c.text), c.parts) << c.text;
}

// Checks the extent of each part, which the rule names cannot show. The semicolon after a plain
// SQL statement separates parts and is left out of the node, but the one after a PL/SQL block's
// END belongs to the block. A function defined by a call specification keeps its semicolon too, as
// "NAME'f';" shows. The comment after SET ECHO ON is not part of the command's text.
TEST(OracleReaderTest, EndsEachStatementWhereItEnds) {
  struct Case {
    std::string text;
    std::string parts;
  } cases[] = {
      {"SELECT 1 FROM dual; SELECT 2 FROM dual;", "SELECT1FROMdual | SELECT2FROMdual"},
      {"BEGIN x := 1; END; CALL p()", "BEGINx:=1;END; | CALLp()"},
      {"CREATE FUNCTION f RETURN NUMBER AS LANGUAGE C NAME 'f'; COMMIT",
       "CREATEFUNCTIONfRETURNNUMBERASLANGUAGECNAME'f'; | COMMIT"},
      {"SET ECHO ON -- note\nSELECT 1 FROM dual", "SETECHOON | SELECT1FROMdual"},
      {"BEGIN NULL; END;\n/\nSHOW ERRORS", "BEGINNULL;END; | / | SHOWERRORS"},
  };
  for (const Case& c : cases) EXPECT_EQ(Texts(c.text), c.parts) << c.text;
}

// The tree under the script, as nested rule names with the text of each
// leaf-most node.
std::string Shape(const Tree& t, const Node* n) {
  // The function calls itself for each child, so the brackets nest exactly as the nodes do. With
  // two levels the result looks like "(expression (constant 1))".
  std::string out = "(" + std::string(RuleName(n->rule));
  // Only a node without children prints its text; a node with children shows just those, and
  // tokens of its own that have no child node vanish. For f(a => 1) the general_element_part
  // prints its function_argument, and neither f nor a appears in the string. A shape therefore
  // proves the nesting, not every token.
  if (n->kids.empty()) out += " " + t.NodeText(*n);
  for (const Node* k : n->kids) out += " " + Shape(t, k);
  return out + ")";
}

// Takes a script and renders its first statement only, handing the tree to the overload above.
// Later statements are ignored, so a row that needs them has to use Parts or Texts.
std::string Shape(const std::string& text) {
  Tree t(text);
  if (!Parse(t)) return "(unreadable)";
  // Goes from the root to the first part and on to the statement inside it. The text must
  // therefore start with a statement: an empty script reads successfully but has no first child to
  // take.
  const Node* stmt = t.Root()->kids.front()->kids.front();
  // Skips the same second wrapper as Parts does, so the expected shapes begin at select_statement
  // or insert_statement and need not repeat the wrapper in every row.
  if (stmt->rule == Rule::kDataManipulationLanguageStatements) stmt = stmt->kids.front();
  return Shape(t, stmt);
}

// Works in two stages: a few queries are compared node by node, then a long list is only required
// to read. The shapes fix choices that other code walking the tree can meet: hr.emp is one
// tableview_name, while e.ename is split into two general_element_part nodes; a link stays in the
// name, as in t@l; a WITH clause is a sibling of the main subquery; and the second branch of a
// UNION ALL sits in a subquery_operation_part beside the first.
TEST(OracleReaderTest, ReadsQueriesIntoTheirRules) {
  struct Case {
    std::string text;
    // Compared character by character. The adjacent literals in a row join into one string, so
    // where a piece breaks between two nodes the blank has to be kept at its end; losing it makes
    // the row fail although the tree is right.
    std::string shape;
  } cases[] = {
      {"SELECT e.ename x, d.* FROM hr.emp e",
       "(select_statement (subquery (subquery_basic_elements (query_block (selected_list (select_list_elements "
       "(expression (general_element (general_element_part e) (general_element_part ename))) (column_alias x)) "
       "(select_list_elements (table_wild (tableview_name d)))) (from_clause (table_ref_list (table_ref "
       "(table_ref_aux (table_ref_aux_internal (dml_table_expression_clause (tableview_name hr.emp))) "
       "(table_alias e)))))))))"},
      {"SELECT f(a => 1) FROM t@l",
       "(select_statement (subquery (subquery_basic_elements (query_block (selected_list (select_list_elements "
       "(expression (general_element (general_element_part (function_argument (argument (expression (constant "
       "1))))))))) (from_clause (table_ref_list (table_ref (table_ref_aux (table_ref_aux_internal "
       "(dml_table_expression_clause (tableview_name t@l)))))))))))"},
      {"WITH w AS (SELECT 1 x FROM dual) SELECT x FROM w UNION ALL SELECT :b FROM dual",
       "(select_statement (subquery_factoring_clause (factoring_element (query_name w) (subquery "
       "(subquery_basic_elements (query_block (selected_list (select_list_elements (expression (constant 1)) "
       "(column_alias x))) (from_clause (table_ref_list (table_ref (table_ref_aux (table_ref_aux_internal "
       "(dml_table_expression_clause (tableview_name dual)))))))))))) (subquery (subquery_basic_elements "
       "(query_block (selected_list (select_list_elements (expression (general_element (general_element_part "
       "x))))) (from_clause (table_ref_list (table_ref (table_ref_aux (table_ref_aux_internal "
       "(dml_table_expression_clause (tableview_name w))))))))) (subquery_operation_part "
       "(subquery_basic_elements (query_block (selected_list (select_list_elements (expression (bind_variable "
       ":b)))) (from_clause (table_ref_list (table_ref (table_ref_aux (table_ref_aux_internal "
       "(dml_table_expression_clause (tableview_name dual))))))))))))"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shape(c.text), c.shape) << c.text;

  // Each construct, read through to its end.
  const std::string readable[] = {
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "SELECT DISTINCT a, b AS \"B c\", c 'lit', COUNT(*), COUNT(DISTINCT d) FROM t WHERE a = 1 AND NOT b > 2 OR c "
      "IS NOT NULL",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "SELECT a FROM t WHERE a IN (1, 2) AND b NOT IN (SELECT c FROM u) AND c BETWEEN 1 AND 2 AND d LIKE 'x%' "
      "ESCAPE '\\'",
      "SELECT a FROM t WHERE a = ANY (SELECT b FROM u) AND EXISTS (SELECT 1 FROM v WHERE v.a = t.a(+))",
      "SELECT CASE WHEN a > 0 THEN 'p' WHEN a < 0 THEN 'n' ELSE 'z' END, CASE a WHEN 1 THEN 2 END FROM t",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "SELECT CAST(a AS VARCHAR2(10)), CAST(b AS TIMESTAMP WITH LOCAL TIME ZONE), EXTRACT(YEAR FROM d), "
      "TRIM(LEADING ' ' FROM e), TRIM(f) FROM t",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "SELECT DATE '2024-01-01', TIMESTAMP '2024-01-01 00:00:00', INTERVAL '1' DAY, INTERVAL '1-2' YEAR TO MONTH, "
      "q'[x]', N'y', 1.5e3, -a, +b, a || b, a ** 2 FROM dual",
      "SELECT ROWNUM, SYSDATE, USER, LEVEL, ROWID FROM t CONNECT BY PRIOR id = parent START WITH parent IS NULL",
      "SELECT a FROM t START WITH a = 1 CONNECT BY NOCYCLE PRIOR a = b ORDER SIBLINGS BY a",
      "SELECT a, SUM(b) FROM t GROUP BY a HAVING SUM(b) > 1 ORDER BY 2 DESC NULLS LAST",
      "SELECT a FROM t GROUP BY ROLLUP(a, b), CUBE(c), GROUPING SETS ((a), (b, c), ())",
      "SELECT ename FROM emp ORDER BY sal FETCH FIRST 50 ROWS ONLY",
      "SELECT ename FROM emp OFFSET 10 ROWS FETCH NEXT 10 PERCENT ROWS WITH TIES",
      "SELECT ename FROM emp FOR UPDATE OF sal SKIP LOCKED",
      "SELECT ename FROM emp FOR UPDATE WAIT 5",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "SELECT RANK() OVER (PARTITION BY d ORDER BY s DESC), SUM(s) OVER (ORDER BY s ROWS BETWEEN UNBOUNDED PRECEDING "
      "AND CURRENT ROW), LISTAGG(n, ',') WITHIN GROUP (ORDER BY n), MAX(s) KEEP (DENSE_RANK FIRST ORDER BY d) FROM t",
      "SELECT * FROM a JOIN b ON a.x = b.x LEFT OUTER JOIN c USING (y) CROSS JOIN d FULL JOIN e ON 1 = 1, f",
      "SELECT * FROM a NATURAL JOIN b",
      "SELECT * FROM a INNER JOIN b ON a.x = b.x RIGHT JOIN c PARTITION BY (c.k) ON c.x = a.x",
      "SELECT * FROM a CROSS APPLY (SELECT * FROM b WHERE b.x = a.x) OUTER APPLY (SELECT 1 FROM dual)",
      "SELECT * FROM (a JOIN b ON a.x = b.x)",
      "SELECT v.ename FROM (SELECT ename FROM emp WITH READ ONLY) v",
      "SELECT * FROM emp AS OF TIMESTAMP SYSDATE - 1 e",
      "SELECT * FROM emp VERSIONS BETWEEN SCN 1 AND 2",
      "SELECT * FROM emp PARTITION (p1) SAMPLE BLOCK (10) SEED (1)",
      "SELECT * FROM emp natural",
      "SELECT * FROM emp 'e'",
      "SELECT * FROM TABLE(f(1)), THE (SELECT x FROM y), JSON_TABLE(doc, '$' COLUMNS (a PATH '$.a'))",
      "SELECT * FROM XMLTABLE('/a' PASSING x COLUMNS b VARCHAR2(5) PATH 'b')",
      "SELECT XMLQUERY('/a' PASSING x RETURNING CONTENT) FROM t WHERE XMLEXISTS('/a' PASSING x)",
      "SELECT * FROM t PIVOT (SUM(a) FOR b IN (1 AS one, 2 AS two))",
      "SELECT * FROM t UNPIVOT INCLUDE NULLS (v FOR k IN (a, b))",
      "SELECT k, s FROM t MODEL DIMENSION BY (k) MEASURES (s) RULES UPSERT (s[1] = 0, s[2] = s[1] + 1) ORDER BY k",
      "SELECT a FROM t MODEL DIMENSION BY (k) MEASURES (a) RULES ITERATE (3) UNTIL (a[1] > 1) (a[1] = a[1] + 1)",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "WITH r (n) AS (SELECT 1 FROM dual UNION ALL SELECT n + 1 FROM r WHERE n < 5) SEARCH DEPTH FIRST BY n SET o "
      "CYCLE n SET c TO 'Y' DEFAULT 'N' SELECT n FROM r",
      "(SELECT 1 FROM dual) UNION (SELECT 2 FROM dual) MINUS SELECT 3 FROM dual INTERSECT SELECT 4 FROM dual",
      "SELECT ((1)) FROM dual WHERE (a, b) IN ((1, 2))",
      "SELECT hr.pkg.f(1).attr, seq.NEXTVAL, :x INDICATOR :y, CURSOR(SELECT 1 FROM dual) FROM dual",
      "SELECT a FROM emp@remote.example.com WHERE b = f@remote(1)",
      "SELECT 1 FROM dual",
      "SELECT 1",
  };
  for (const std::string& text : readable) EXPECT_NE(Parts(text), std::nullopt) << text;
  // Nesting well under the cap reads.
  EXPECT_NE(Parts("SELECT " + std::string(60, '(') + "1" + std::string(60, ')') + " FROM dual"), std::nullopt);
}

// Covers INSERT, UPDATE, DELETE, MERGE and CALL in three stages: exact shapes, texts that must
// read, and texts that must not. The last two lists work against each other: "CALL hr.pkg.p(1)
// INTO :x" reads but "CALL p(1) INTO x" does not, because the target has to be a bind variable,
// and the condition after ON in a MERGE must stand in parentheses.
TEST(OracleReaderTest, ReadsWritesAndCalls) {
  struct Case {
    std::string text;
    // As in the query test, a parent's own tokens are not shown. For "CALL a.b(1).c(2)" the shape
    // holds the routine_name a.b and both argument lists in order, but the name c appears in no
    // leaf.
    std::string shape;
  } cases[] = {
      {"CALL hr.pkg.p(1) INTO :x",
       "(sql_call_statement (routine_name hr.pkg.p) (function_argument (argument (expression (constant 1)))) "
       "(bind_variable :x))"},
      {"CALL a.b(1).c(2)",
       "(sql_call_statement (routine_name a.b) (function_argument (argument (expression (constant 1)))) "
       "(function_argument (argument (expression (constant 2)))))"},
      {"INSERT ALL INTO a (x) VALUES (1) INTO b VALUES (y) SELECT y FROM c",
       "(insert_statement (multi_table_insert (multi_table_element (insert_into_clause (general_table_ref "
       "(dml_table_expression_clause (tableview_name a))) (paren_column_list (column_name x))) (values_clause "
       "(expression (constant 1)))) (multi_table_element (insert_into_clause (general_table_ref "
       "(dml_table_expression_clause (tableview_name b)))) (values_clause (expression (general_element "
       "(general_element_part y))))) (select_statement (subquery (subquery_basic_elements (query_block "
       "(selected_list (select_list_elements (expression (general_element (general_element_part y))))) "
       "(from_clause (table_ref_list (table_ref (table_ref_aux (table_ref_aux_internal "
       "(dml_table_expression_clause (tableview_name c)))))))))))))"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shape(c.text), c.shape) << c.text;

  // Several entries differ only in what a parenthesis opens. In "INSERT INTO emp (id) (SELECT id
  // FROM x)" the first holds columns and the second a query, and in "UPDATE (SELECT sal FROM emp)
  // SET sal = 0" it holds the target itself.
  const std::string readable[] = {
      "INSERT INTO hr.emp (id, name) VALUES (1, 'a')",
      "INSERT INTO emp e VALUES (1, 2), (3, 4)",
      "INSERT INTO emp SELECT * FROM old_emp WHERE id > 1",
      "INSERT INTO emp (id) (SELECT id FROM x)",
      "INSERT INTO emp VALUES (seq.NEXTVAL) RETURNING id INTO :id LOG ERRORS INTO err ('t') REJECT LIMIT UNLIMITED",
      "INSERT FIRST WHEN a > 1 THEN INTO b VALUES (a) INTO c VALUES (a) ELSE INTO d VALUES (a) SELECT a FROM e",
      "INSERT ALL WHEN a > 1 THEN INTO b VALUES (a) SELECT a FROM e",
      "UPDATE emp e SET sal = sal * 1.1, (a, b) = (SELECT 1, 2 FROM dual) WHERE e.id = 1 RETURNING sal INTO :s",
      "UPDATE (SELECT sal FROM emp) SET sal = 0",
      "DELETE FROM emp WHERE secret = 'x'",
      "DELETE emp e WHERE e.id IN (SELECT id FROM gone)",
      "MERGE INTO t USING s ON (t.a = s.a) WHEN MATCHED THEN UPDATE SET t.b = s.b",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "MERGE INTO t x USING (SELECT a, b FROM s) y ON (x.a = y.a) WHEN MATCHED THEN UPDATE SET x.b = y.b WHERE "
      "y.b > 0 DELETE WHERE x.b = 0 WHEN NOT MATCHED THEN INSERT (a, b) VALUES (y.a, y.b) WHERE y.a > 0",
      "MERGE INTO t USING s ON (1 = 1) WHEN NOT MATCHED THEN INSERT VALUES (s.a)",
      "CALL p()",
      "CALL p",
      "CALL p@remote(1)",
      "CALL p(f(secret), b => 2)",
  };
  for (const std::string& text : readable) EXPECT_NE(Parts(text), std::nullopt) << text;

  // Most entries stop short or lack one required piece. Others have every piece but break a rule
  // of order or number: INSERT FIRST needs a WHEN before its first INTO, a MERGE takes a single
  // WHEN MATCHED branch, and that branch must start with UPDATE before it may delete.
  const std::string unreadable[] = {
      "INSERT emp VALUES (1)",
      "INSERT INTO emp",
      "INSERT INTO emp VALUES",
      "INSERT INTO emp VALUES (1) RETURNING id",
      "INSERT ALL SELECT 1 FROM dual",
      "INSERT FIRST INTO b VALUES (1) SELECT 1 FROM dual",
      "UPDATE emp",
      "UPDATE emp SET",
      "UPDATE emp SET a = ",
      "DELETE FROM",
      "DELETE FROM emp WHERE",
      "MERGE INTO t USING s",
      "MERGE INTO t USING s ON t.a = s.a",
      "MERGE INTO t USING s ON (1 = 1) WHEN MATCHED THEN DELETE",
      "MERGE INTO t USING s ON (1 = 1) WHEN MATCHED THEN UPDATE SET a = 1 WHEN MATCHED THEN UPDATE SET a = 2",
      "CALL",
      "CALL p(",
      "CALL p(1) INTO x",
      "CALL p(1) q",
  };
  // The expected value is nullopt and not an empty string, since an empty string would mean that
  // the script was read and found to hold nothing.
  for (const std::string& text : unreadable) EXPECT_EQ(Parts(text), std::nullopt) << text;
}

// Every rule the text's tree holds, in document order, once each.
std::string RulesIn(const std::string& text) {
  Tree t(text);
  if (!Parse(t)) return "(unreadable)";
  std::vector<std::string_view> seen;
  Walk(t.Root(), [&](const Node* n) {
    // The linear search keeps the names in the order they are first met. A rule that occurs many
    // times, such as expression, is listed once, so the result tells whether a rule is present but
    // not how often.
    if (std::ranges::find(seen, RuleName(n->rule)) == seen.end()) seen.push_back(RuleName(n->rule));
  });
  std::string out;
  // Every name gets a blank after it, the last one included, because the caller searches for a
  // name together with that blank. Trimming the end would make the last rule impossible to find.
  for (std::string_view r : seen) out += std::string(r) + " ";
  return out;
}

// Bodies are checked by the rules found somewhere in the tree and not by full shapes, which would
// be very long for PL/SQL. Three separate checks follow: the token range of an assignment, the
// mark on an external routine, and the bodies that must be refused.
TEST(OracleReaderTest, ReadsPlSqlBodies) {
  // Each text, and rules its tree must hold: the constructs that decide
  // whether a body can be read at all.
  struct Case {
    std::string text;
    // A subset of the rules in the tree. Their order here does not matter, and rules that the tree
    // holds beyond these cause no failure.
    std::vector<std::string> rules;
  } cases[] = {
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN EXECUTE IMMEDIATE 'DROP TABLE t'; END;",
       {"create_procedure_body", "procedure_name", "body", "execute_immediate"}},
      {"BEGIN EXECUTE IMMEDIATE 'SELECT a FROM t WHERE b = :1' INTO v USING IN x; END;", {"execute_immediate"}},
      {"DECLARE c SYS_REFCURSOR; BEGIN OPEN c FOR 'SELECT 1 FROM dual'; END;",
       {"variable_declaration", "open_for_statement"}},
      {"DECLARE c SYS_REFCURSOR; BEGIN OPEN c FOR SELECT ename FROM emp; CLOSE c; END;",
       {"open_for_statement", "select_statement", "close_statement"}},
      {"CREATE FUNCTION f RETURN NUMBER IS PRAGMA AUTONOMOUS_TRANSACTION; BEGIN RETURN 1; END;",
       {"create_function_body", "function_name", "type_spec", "pragma_declaration", "return_statement"}},
      {"CREATE OR REPLACE FUNCTION f RETURN NUMBER AS LANGUAGE C NAME 'f' LIBRARY l;", {"call_spec"}},
      {"CREATE FUNCTION f RETURN VARCHAR2 SQL_MACRO IS BEGIN RETURN 'SELECT 1 FROM dual'; END;", {"sql_macro_body"}},
      {"BEGIN dbms_output.put_line(x); p; hr.pkg.q(1, b => 2); END;", {"procedure_call", "routine_name"}},
      {"BEGIN :new.sal := f(1) + seq.NEXTVAL; r.a(2).b := 3; END;", {"assignment_statement", "general_element"}},
      {"BEGIN FOR r IN (SELECT a FROM t) LOOP NULL; END LOOP; FOR i IN REVERSE 1..n LOOP x := i; END LOOP;"
       " FOR c IN cur(1) LOOP EXIT WHEN c.a > 1; END LOOP; END;",
       {"loop_statement", "cursor_loop_param", "record_name", "index_name", "exit_statement"}},
      {"DECLARE v NUMBER := 1; e EXCEPTION; CURSOR c (p NUMBER) IS SELECT a FROM t WHERE b = p;"
       " TYPE tt IS TABLE OF t%ROWTYPE INDEX BY PLS_INTEGER; TYPE rr IS RECORD (a NUMBER := 0, b t.c%TYPE);"
       " SUBTYPE s IS NUMBER NOT NULL; PROCEDURE q (a IN OUT NOCOPY NUMBER) IS BEGIN a := 1; END;"
       " FUNCTION g RETURN NUMBER; BEGIN RAISE e; EXCEPTION WHEN e OR no_data_found THEN NULL;"
       " WHEN OTHERS THEN RAISE; END;",
       {"variable_declaration", "exception_declaration", "cursor_declaration", "parameter", "parameter_name",
        "type_declaration", "subtype_declaration", "procedure_body", "function_spec", "raise_statement",
        "exception_handler"}},
      {"BEGIN SELECT a BULK COLLECT INTO v FROM t; FORALL i IN 1..v.COUNT SAVE EXCEPTIONS DELETE FROM t WHERE a ="
       " v(i); FETCH c BULK COLLECT INTO w LIMIT 10; INSERT INTO t VALUES (1) RETURNING a INTO x;"
       " UPDATE t SET a = 1; MERGE INTO t USING s ON (1 = 1) WHEN MATCHED THEN UPDATE SET a = 2;"
       " LOCK TABLE t IN SHARE MODE; COMMIT; ROLLBACK TO SAVEPOINT s1; SAVEPOINT s2; END;",
       {"into_clause", "forall_statement", "fetch_statement", "insert_statement", "update_statement", "merge_statement",
        "lock_table_statement", "transaction_control_statements"}},
      {"BEGIN IF a THEN NULL; ELSIF b THEN GOTO l; ELSE <<l>> NULL; END IF; CASE WHEN a THEN NULL; END CASE;"
       " WHILE a LOOP CONTINUE; END LOOP; DECLARE x NUMBER; BEGIN PIPE ROW (x); END; END;",
       {"if_statement", "goto_statement", "label_declaration", "case_statement", "continue_statement", "block",
        "pipe_row_statement"}},
      {"CREATE PACKAGE BODY hr.pkg AS g NUMBER; PROCEDURE p IS BEGIN NULL; END p; PROCEDURE x AS EXTERNAL NAME 'x';"
       " BEGIN g := 0; END pkg;",
       {"create_package_body", "package_name", "procedure_body"}},
      {"CREATE OR REPLACE TRIGGER hr.tr BEFORE INSERT OR UPDATE OF sal ON emp FOR EACH ROW WHEN (new.sal > 0)"
       " CALL p(:new.sal)",
       {"create_trigger", "trigger_name", "trigger_body", "routine_name"}},
      {"CREATE TRIGGER tr FOR INSERT ON emp COMPOUND TRIGGER n NUMBER; BEFORE STATEMENT IS BEGIN n := 0; END BEFORE"
       " STATEMENT; INSTEAD OF EACH ROW IS BEGIN n := n + 1; END INSTEAD OF EACH ROW; END tr;",
       {"trigger_body", "timing_point_section", "variable_declaration"}},
      {"CREATE TYPE BODY t AS CONSTRUCTOR FUNCTION t (a NUMBER) RETURN SELF AS RESULT IS BEGIN RETURN; END;"
       " MAP MEMBER FUNCTION m RETURN NUMBER IS BEGIN RETURN 1; END; END;",
       {"create_type", "type_name", "function_body"}},
  };
  for (const Case& c : cases) {
    // For an unreadable text this is "(unreadable)", which contains no blank, so every lookup in
    // the row fails and each missing rule is reported with its text.
    std::string rules = RulesIn(c.text);
    // The blank closes the match on the right: "parameter " is not found in "parameter_name ", so
    // the two have to be listed, and are checked, separately.
    for (const std::string& r : c.rules) EXPECT_NE(rules.find(r + " "), std::string::npos) << r << " in " << c.text;
  }

  // An assignment covers its target: a rewrite edits token ranges.
  {
    Tree a("BEGIN :n.sal := 1; r.x := 2; END;");
    // ASSERT stops the test here if the text does not read, since the walk below is meaningful
    // only on a tree that was filled.
    ASSERT_TRUE(Parse(a));
    std::vector<std::string> texts;
    Walk(a.Root(), [&](const Node* n) {
      if (n->rule == Rule::kAssignmentStatement) texts.push_back(a.NodeText(*n));
    });
    // The range starts at the first token of the target, the colon of :n.sal included, and ends
    // before the semicolon. Replacing the tokens of such a node swaps target and value together
    // and leaves the statement's end in place.
    EXPECT_EQ(texts, (std::vector<std::string>{":n.sal:=1", "r.x:=2"}));
  }

  // An EXTERNAL routine is marked as one.
  Tree t("CREATE PROCEDURE p AS EXTERNAL NAME 'p' LIBRARY l;");
  ASSERT_TRUE(Parse(t));
  // The node reached here is the create_procedure_body itself. A procedure written in PL/SQL gets
  // the same rule, so the rule name alone does not tell the two apart and the flag has to.
  EXPECT_TRUE(t.Root()->kids.front()->kids.front()->external);

  // Most entries are a valid body with one piece taken out or misplaced. Some mark limits that are
  // easy to loosen by accident: a package specification may declare a procedure but not contain
  // its body, a trigger's WHEN condition needs parentheses, a call statement takes one argument
  // list in a row, and a stored procedure without the semicolon after its last END is incomplete,
  // although a plain SQL statement may omit its own.
  const std::string unreadable[] = {
      "BEGIN END;",
      "BEGIN x; y END;",
      "BEGIN x := ; END;",
      "BEGIN IF a THEN NULL; END; END;",
      "BEGIN LOOP NULL; END; END;",
      "BEGIN FOR i IN 1..2 NULL; END LOOP; END;",
      "BEGIN OPEN c FOR; END;",
      "BEGIN EXECUTE IMMEDIATE; END;",
      "BEGIN EXECUTE IMMEDIATE 'x' INTO; END;",
      "DECLARE v; BEGIN NULL; END;",
      "DECLARE TYPE t IS STRANGE; BEGIN NULL; END;",
      "BEGIN NULL; EXCEPTION END;",
      "BEGIN NULL; EXCEPTION WHEN THEN NULL; END;",
      "CREATE PROCEDURE p IS BEGIN NULL; END",
      "CREATE PROCEDURE p; ",
      "CREATE FUNCTION f IS BEGIN RETURN 1; END;",
      "CREATE PACKAGE pkg AS PROCEDURE p IS BEGIN NULL; END; END;",
      "CREATE TYPE BODY t AS x NUMBER; END;",
      "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW WHEN a > 0 BEGIN NULL; END;",
      "BEGIN p(1)(2); END;",
      "BEGIN SELECT a INTO FROM t; END;",
  };
  for (const std::string& text : unreadable) EXPECT_EQ(Parts(text), std::nullopt) << text;
}

// Keywords are told in any mix of case, and only ASCII letters fold: a
// word whose bytes differ from a keyword's in their high bit (a byte of a
// multi-byte letter) is a name, never the keyword.
TEST(OracleReaderTest, KnowsKeywordsInAnyCaseAndOnlyThem) {
  struct Case {
    std::string text;
    // Whether the text reads is enough to tell a keyword from a name here. In "SELECT a selects
    // FROM t" the word is a name and serves as alias; in "SELECT a maxextents FROM t" it is
    // reserved and the query fails. For the high-bit rows, clearing the top bit of E6 F2 EF ED
    // gives 66 72 6F 6D, the letters of "from", so a comparison that masked that bit would wrongly
    // accept them.
    bool reads;
  } cases[] = {
      {"select a fRoM t wHeRe b = 1", true},
      {"SeLeCt DiStInCt a FROM t ORDER BY a DeSc", true},
      {"SELECT a FROM t WHERE b BETWEEN 1 AND 2", true},
      // from and where spelt with the high bit of every byte set: names, so
      // the query has no FROM and two names in a row, or a name after its
      // table's alias.
      {"SELECT a \xE6\xF2\xEF\xED t", false},
      {"SELECT a \xC6ROM t", false},
      {"SELECT a FROM t x \xF7\xE8\xE5\xF2\xE5 b = 1", false},
      // Reserved words of more than eight letters in any case.
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u) InTeRsEcT SELECT b FROM v", true},
      {"SELECT a maxextents FROM t", false},
      {"SELECT a MaxExtents FROM t", false},
      // The same letters in other words stay names.
      {"SELECT fromage FROM t", true},
      {"SELECT a selects FROM t", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Parts(c.text).has_value(), c.reads) << c.text;
}

// Refusal is all or nothing: one unreadable statement makes the whole script nullopt, and no
// partial list of parts comes back. Several entries sit next to a readable text from the tests
// above. Two queries need a semicolon between them, a bare star must be the whole select list
// although d.* may stand beside other columns, and a slash line does not make up for a block's
// missing END.
TEST(OracleReaderTest, RefusesWhatItCannotRead) {
  // The parentheses balance and the same form with 60 levels reads, so depth is the only reason
  // for refusing this text. The two tests place the cap somewhere between 60 and 10000 levels
  // without fixing its value.
  std::string deep_parens = "SELECT " + std::string(10000, '(') + "1" + std::string(10000, ')') + " FROM dual";
  std::string deep_blocks;
  // Builds blocks nested inside one another, not in a row. The innermost holds NULL, and each "
  // END;" added below closes one level, so that a closed block is the single statement of the one
  // around it. Blocks and parentheses are both tried because each must be stopped by the cap.
  for (int i = 0; i < 10000; ++i) deep_blocks += "BEGIN ";
  deep_blocks += "NULL;";
  for (int i = 0; i < 10000; ++i) deep_blocks += " END;";
  const std::string texts[] = {
      "SELEC 1",
      "SELECT 'open",
      "SELECT",
      "SELECT FROM t",
      "SELECT a b c FROM t",
      "SELECT a FROM",
      "SELECT a FROM t WHERE",
      "SELECT a FROM t t2 t3",
      "SELECT a FROM t JOIN u",
      "SELECT a FROM t GROUP a",
      "SELECT a FROM t ORDER BY",
      "SELECT a FROM t FETCH FIRST 5 ROWS",
      "SELECT CASE END FROM t",
      "SELECT CAST(a) FROM t",
      "SELECT a FROM t WHERE a IN",
      "SELECT 1 FROM dual SELECT 2 FROM dual",
      "SELECT a FROM t MODEL DIMENSION BY (k)",
      "SELECT * FROM t PIVOT",
      "SELECT a FROM t WHERE b = 1 $",
      "SELECT a, FROM t",
      "SELECT * , a FROM t",
      "SELECT (1 FROM dual",
      "SELECT 1) FROM dual",
      "BEGIN NULL;",
      "BEGIN NULL; END",
      "BEGIN NULL; END; END;",
      "END;",
      "BEGIN NULL\n/\n",
      "CREATE PROCEDURE p",
      "CREATE PACKAGE BODY pkg AS PROCEDURE q IS BEGIN NULL; END;",
      // A function or procedure written into a query is not read.
      "WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END; SELECT f FROM dual",
      "WITH PROCEDURE p IS BEGIN NULL; END; SELECT 1 FROM dual",
      // SQL*Plus substitution and conditional compilation change the text
      // before it runs.
      "SELECT &x FROM dual",
      "BEGIN $IF DBMS_DB_VERSION.VER_LE_10 $THEN NULL; $ELSE NULL; $END END;",
      // Nesting is capped, not followed down the stack.
      deep_parens,
      deep_blocks,
  };
  // The failure message is cut to 80 characters because the nested texts are huge: deep_parens has
  // 20018 characters and deep_blocks 110005. Shorter texts are printed whole, as substr stops at
  // the end of the string.
  for (const std::string& text : texts) EXPECT_EQ(Parts(text), std::nullopt) << text.substr(0, 80);
}

}  // namespace
}  // namespace kuv::sqlguard::oracle
