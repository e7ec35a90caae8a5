// Stored forms of names and the parts of dotted names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlguard/oracle/names.h"
#include "sqlguard/oracle/tree.h"

namespace kuv::sqlguard::oracle {
namespace {

// The lone double quote is the row to watch: Stored strips quotes only from a text of two bytes or
// more, so the single byte goes through Upper and comes back unchanged.
TEST(OracleNamesTest, StoresNamesAsTheDatabaseDoes) {
  struct Case {
    std::string written;
    std::string stored;
  } cases[] = {
      {"hr", "HR"},
      {"Hr", "HR"},
      {"  emp\t", "EMP"},
      {"\"Hr\"", "Hr"},
      {"\"a b\"", "a b"},
      {"\"\"", ""},
      {"\"", "\""},
      {"caf\xC3\xA9", "CAF\xC3\x89"},  // café: É
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},  // straße: full upper-casing lengthens it
      {"\"stra\xC3\x9F"
       "e\"",
       "stra\xC3\x9F"
       "e"},  // quoted: kept
      {"a\xFF"
       "b",
       "A\xFF"
       "B"},  // a byte that is no UTF-8 stays
      {"emp_1$#", "EMP_1$#"},
  };
  for (const Case& c : cases) EXPECT_EQ(Stored(c.written), c.stored) << c.written;
}

// The first node of the rule in the text's tree.
const Node* First(const Tree& t, Rule r) {
  const Node* found = nullptr;
  // The callback cannot stop the walk, so it tests `found` before the rule: the match met first
  // stays, and later ones do not replace it. A null result means that the tree holds no node of
  // the rule.
  Walk(t.Root(), [&](const Node* n) {
    if (found == nullptr && n->rule == r) found = n;
  });
  return found;
}

// `call` is an index into `parts`: in pkg.f(1) the called part is F at 1, in f(1).attr it is F at
// 0.
TEST(OracleNamesTest, SplitsDottedNames) {
  struct Case {
    std::string text;
    Rule rule;
    std::vector<std::string> parts;
    int call;
    bool link;
  } cases[] = {
      {"SELECT emp.sal FROM dual", Rule::kGeneralElement, {"EMP", "SAL"}, -1, false},
      {"SELECT pkg.f(1) FROM dual", Rule::kGeneralElement, {"PKG", "F"}, 1, false},
      {"SELECT f(1).attr FROM dual", Rule::kGeneralElement, {"F", "ATTR"}, 0, false},
      {"SELECT \"Pkg\".g@far(2) FROM dual", Rule::kGeneralElement, {"Pkg", "G"}, 1, true},
      {"SELECT a FROM hr.\"Emp\"", Rule::kTableviewName, {"HR", "Emp"}, -1, false},
      {"SELECT a FROM emp@remote.example.com", Rule::kTableviewName, {"EMP"}, -1, true},
      {"SELECT a FROM emp PARTITION (p1)", Rule::kTableviewName, {"EMP"}, -1, false},
      {"SELECT a FROM t JOIN u USING (hr.id)", Rule::kColumnName, {"HR", "ID"}, -1, false},
      {"CALL hr.pkg.proc(1)", Rule::kRoutineName, {"HR", "PKG", "PROC"}, -1, false},
      {"CALL p@remote()", Rule::kRoutineName, {"P"}, -1, true},
  };
  for (const Case& c : cases) {
    Tree t(c.text);
    ASSERT_TRUE(Parse(t)) << c.text;
    const Node* n = First(t, c.rule);
    ASSERT_NE(n, nullptr) << c.text;
    Element el;
    if (c.rule == Rule::kGeneralElement) el = GeneralElementOf(t, *n);
    if (c.rule == Rule::kColumnName) el = ColumnNameOf(t, *n);
    if (c.rule == Rule::kRoutineName) el = RoutineNameOf(t, *n);
    // TablePartsOf answers with a type of its own, so its parts and link are copied into an
    // Element and the checks below serve all four rules.
    if (c.rule == Rule::kTableviewName) {
      TableParts tp = TablePartsOf(t, *n);
      el = Element{.parts = tp.parts, .call = -1, .link = tp.link};
      EXPECT_FALSE(tp.xmltable) << c.text;
    }
    EXPECT_EQ(el.parts, c.parts) << c.text;
    EXPECT_EQ(el.call, c.call) << c.text;
    EXPECT_EQ(el.link, c.link) << c.text;
  }

  // XMLTABLE stands where a table name would. TablePartsOf returns before it splits any name, so
  // the parts must be empty rather than hold the word XMLTABLE.
  Tree x("SELECT * FROM XMLTABLE('/a' PASSING d COLUMNS b PATH 'b')");
  ASSERT_TRUE(Parse(x));
  TableParts tp = TablePartsOf(x, *First(x, Rule::kTableviewName));
  EXPECT_TRUE(tp.xmltable);
  EXPECT_TRUE(tp.parts.empty());
}

}  // namespace
}  // namespace kuv::sqlguard::oracle
