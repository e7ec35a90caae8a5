/*
 * Table-driven tests that pin which statements the screen lets through and the exact sentence it
 * gives for a refusal. The large tables turn each row into a Settings value through With and pass
 * it to Permitted, so statement count, access level and object check are exercised together; the
 * later tests also call helpers such as CallsRoutine, IsRead and BareWords directly. The settings
 * name a driver only by its key, so the tests rely on the registration done once for the suite.
 * Refusals are compared word for word, so rewording a sentence in the screen means rewording it
 * here.
 */
#include "datasource/query/screen.h"

#include <gtest/gtest.h>

#include "datasource/drivers/drivers.h"
#include "datasource/query/hiding_analyzer_test.h"

namespace kuv::datasource::query {
namespace {

class ScreenTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. It has to come first because a test names its
  // driver by key only, and the capabilities behind that key exist once the driver is registered.
  static void SetUpTestSuite() {
    drivers::RegisterAll();
    UseHidingAnalyzer("mysql");
  }

  // Fills in only the driver, the access and the unlocked capability keys, without going through
  // ParseConfig. That lets a case use an access such as "bogus", which ParseConfig would refuse.
  static Settings With(std::string access, std::set<std::string> allowed = {}, std::string driver = "mysql") {
    Settings s;
    s.Connection.Driver = std::move(driver);
    s.Access = std::move(access);
    s.Allowed = std::move(allowed);
    return s;
  }
};

TEST_F(ScreenTest, StatementsOneAtATime) {
  // Expected for each refusal in this table, an unclosed quote or comment included: text that
  // cannot be split with certainty is refused as if it held several statements.
  const std::string one = "Send one statement per call. Statements joined with ';' are not permitted.";
  struct Case {
    const char* sql;
    bool allowed;
    const char* driver = "mysql";
  };
  // Many rows contrast with a neighbour. A semicolon is harmless inside a plain comment but splits
  // inside an executable one, and $$a;b$$ is one literal for postgres but two pieces for mysql. $1
  // and a$b$c open no dollar quote, so the semicolon after them counts. A trailing semicolon
  // followed only by space or comments joins nothing.
  const Case cases[] = {
      {"SELECT 1;", true},
      {"SELECT 1;   \n\t", true},
      {"SELECT 1; -- done", true},
      {"SELECT 1; /* done */", true},
      {"SELECT 1; SELECT 2", false},
      {"SELECT 'a;b', \"c;d\", `e;f`, [g;h] FROM t", true},
      {"SELECT 'it''s; fine'", true},
      {"SELECT 'back\\'slash; fine'", true},
      {"SELECT 'unclosed", false},
      {"SELECT 1 /* unclosed", false},
      {"SELECT 1 /*! ; DROP TABLE t */", false},
      {"SELECT 1 /* ; DROP TABLE t */", true},
      {"SELECT 1 -- ; DROP TABLE t", true},
      {"SELECT 1 # ; DROP TABLE t\n", true},
      // PostgreSQL's dollar quotes, and the dollars that open none.
      {"SELECT $$a;b$$", true, "postgres"},
      {"SELECT $$a;b$$", false},
      {"SELECT $body$it's; fine$body$", true, "postgres"},
      {"SELECT $t$ a $$; $$ b $t$", true, "postgres"},
      {"SELECT $$a$$; SELECT 2", false, "postgres"},
      {"SELECT $$unclosed; x", false, "postgres"},
      {"SELECT $1; DROP TABLE t", false, "postgres"},
      {"SELECT a$b$c; DROP TABLE t", false, "postgres"},
      {"SELECT 'a;b', $$c$$ FROM t;", true, "postgres"},
  };
  for (const auto& c : cases) {
    // Access "both" lets SELECT through the access step, so the statement count alone decides
    // these rows.
    auto got = Permitted(c.sql, With("both", {}, c.driver));
    EXPECT_EQ(got.Allowed, c.allowed) << c.sql << " -> " << got.Refusal;
    if (!c.allowed) {
      EXPECT_EQ(got.Refusal, one) << c.sql;
    }
  }
  // A routine body's own semicolons count as one statement where the dialect can count.
  const char* proc = "CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END";
  EXPECT_TRUE(Permitted(proc, With("both", {"create_routines"})).Allowed);
  // create_routines stays unlocked here, so the refusal can only come from the statement behind
  // END and not from the object check.
  EXPECT_FALSE(Permitted(std::string(proc) + "; DROP TABLE t", With("both", {"create_routines"})).Allowed);
}

TEST_F(ScreenTest, LeadingWordAgainstTheAccessLevel) {
  struct Case {
    const char* access;
    const char* sql;
    std::set<std::string> allowed;
    const char* refusal;  // empty when allowed
  };
  // CALL under "read" is refused even with its capability unlocked, while under "both" the
  // capability decides. "(SELECT 1)" has an empty leading word because "(" ends the word, hence
  // the gap before the full stop. Neither a DEFINER clause nor an executable comment between
  // CREATE and the kind hides the kind.
  const Case cases[] = {
      {"read", "DELETE FROM t", {}, "You are not permitted to run DELETE here: this tool is read-only."},
      {"write", "select * from t", {}, "You are not permitted to run SELECT here: this tool is set to writes only."},
      {"records", "UPDATE t SET a = 1", {}, ""},
      {"records",
       "DROP TABLE t",
       {},
       "You are not permitted to run DROP here: this tool changes records, never how "
       "they are kept."},
      {"both", "CALL p()", {}, "You are not permitted to run CALL."},
      {"read", "CALL p()", {"call_routines"}, "You are not permitted to run CALL here: this tool is read-only."},
      {"both", "CALL p()", {"call_routines"}, ""},
      {"both", "/* why */ -- note\n  SELECT 1", {}, ""},
      {"both", "-- only a comment", {}, "The query was empty."},
      {"both", "   ", {}, "The query was empty."},
      {"both", "(SELECT 1)", {}, "You are not permitted to run ."},
      {"both", "VACUUM", {}, "You are not permitted to run VACUUM."},
      {"write", "CREATE TABLE t (a INT)", {}, ""},
      {"both", "CREATE OR REPLACE PROCEDURE p() SELECT 1", {}, "You are not permitted to create a procedure."},
      {"both", "DROP FUNCTION IF EXISTS f", {}, "You are not permitted to drop a function."},
      {"both",
       "CREATE DEFINER=CURRENT_USER TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 1",
       {"create_triggers"},
       ""},
      {"both",
       "CREATE /*! ALGORITHM=MERGE */ PROCEDURE p() SELECT 1",
       {},
       "You are not permitted to create a "
       "procedure."},
      {"both", "CREATE WIDGET w", {}, "What that statement makes could not be established."},
      {"both", "CREATE UNIQUE INDEX i ON t (a)", {}, ""},
      {"both", "ALTER TABLE t ADD b INT", {}, ""},
      {"bogus", "SELECT 1", {}, "You are not permitted to run SELECT here."},
  };
  for (const auto& c : cases) {
    auto got = Permitted(c.sql, With(c.access, c.allowed));
    EXPECT_EQ(got.Refusal, c.refusal) << c.access << ": " << c.sql;
    // Checked apart from the sentence, so a refusal that came without any text would still fail
    // the row.
    EXPECT_EQ(got.Allowed, std::string(c.refusal).empty()) << c.sql;
  }
}

TEST_F(ScreenTest, SQLServerSpellings) {
  // The short spelling PROC is refused under the full word, so both spellings lead to one kind of
  // object.
  EXPECT_EQ(Permitted("CREATE PROC p AS SELECT 1", With("both", {}, "sqlserver")).Refusal,
            "You are not permitted to create a procedure.");
  EXPECT_TRUE(Permitted("EXEC p", With("both", {"call_routines"}, "sqlserver")).Allowed);
  // EXECUTE counts as a routine call only while call_routines is unlocked; the next line drops the
  // capability and the same text no longer counts.
  EXPECT_TRUE(CallsRoutine("EXECUTE p", With("both", {"call_routines"}, "sqlserver")));
  EXPECT_FALSE(CallsRoutine("EXECUTE p", With("both", {}, "sqlserver")));
}

TEST_F(ScreenTest, TSQLIsReadWithItsOwnReader) {
  // Differs from the ';' sentence because T-SQL joins statements without a separator: SELECT 1
  // DELETE FROM t is already two.
  const std::string joined = "Send one statement per call. Statements joined together are not permitted.";
  struct Case {
    const char* access;
    const char* sql;
    std::string refusal;  // empty when allowed
    // What IsRead answers, which is independent of Permitted: the OPENQUERY row is refused under
    // "read" and still counts as a read, because its leading word decides once the reader gives
    // up.
    bool read;
  };
  // A WITH is judged by the statement it leads into, so the refusal names DELETE or UPDATE. GO
  // separates batches and is no statement itself: between two SELECTs it joins them, and alone it
  // leaves an empty query.
  const Case cases[] = {
      {"read", "SELECT a FROM t", "", true},
      {"read", "WITH c AS (SELECT 1 AS a) SELECT a FROM c", "", true},
      {"read", "SELECT 1 DELETE FROM t", joined, false},
      {"both", "SELECT 1 DELETE FROM t", joined, false},
      {"read", "SELECT a FROM #t; DELETE FROM u", joined, false},
      {"read", "dbo.p 1\nSELECT 1", joined, false},
      {"read", "SELECT 1\nGO\nSELECT 2", joined, false},
      {"read", "WITH c AS (SELECT 1 AS a) DELETE FROM t",
       "You are not permitted to run DELETE here: this tool is read-only.", false},
      {"read", "WITH c AS (SELECT 1 AS a) UPDATE t SET a = 1",
       "You are not permitted to run UPDATE here: this tool is read-only.", false},
      {"read", "SELECT a INTO t2 FROM t", "You are not permitted to run SELECT INTO here: this tool is read-only.",
       false},
      {"read", "BEGIN SELECT 1 END", "You are not permitted to run BEGIN.", false},
      {"read", "SELECT * FROM OPENQUERY(srv, 'DELETE FROM t')",
       "That could not be read as a statement. Check the SQL and write it again.", true},
      {"write", "WITH c AS (SELECT 1 AS a) DELETE FROM t", "", false},
      {"write", "SELECT a INTO t2 FROM t", "", false},
      {"both", "WITH c AS (SELECT 1 AS k) MERGE t USING c ON t.k = c.k WHEN MATCHED THEN DELETE;", "", false},
      // Beyond the reader, a tool that may write falls back to the lexical screen.
      {"both", "SELECT * FROM OPENQUERY(srv, 'SELECT 1')", "", true},
      {"both", "GO", "The query was empty.", false},
  };
  for (const auto& c : cases) {
    Settings s = With(c.access, {}, "sqlserver");
    auto got = Permitted(c.sql, s);
    EXPECT_EQ(got.Refusal, c.refusal) << c.access << ": " << c.sql;
    EXPECT_EQ(got.Allowed, c.refusal.empty()) << c.sql;
    EXPECT_EQ(IsRead(c.sql, s), c.read) << c.sql;
  }
  // The other drivers keep the lexical screen.
  EXPECT_TRUE(Permitted("SELECT 1 DELETE FROM t", With("read")).Allowed);
}

TEST_F(ScreenTest, WordsAndStoredCode) {
  auto [words, readable] = BareWords("select `a b`, x_1 -- c\n /*! FROM t */ /* gone */ 'lit' Ünïcode");
  EXPECT_TRUE(readable);
  // The backquoted name and the string give no word, the executable comment gives FROM and T, and
  // upper-casing reaches past ASCII.
  EXPECT_EQ(words, (std::vector<std::string>{"SELECT", "X_1", "FROM", "T", "ÜNÏCODE"}));
  EXPECT_FALSE(BareWords("select 'open").second);
  // Inside the dollar quote the apostrophe is plain text; read without dollar quotes it opens a
  // string that never closes.
  EXPECT_EQ(BareWords("select $q$it's$q$ x", "postgres"),
            std::make_pair(std::vector<std::string>{"SELECT", "X"}, true));
  EXPECT_FALSE(BareWords("select $q$it's$q$ x").second) << "no dollar quotes outside PostgreSQL";
  // The first closing mark ends only the inner comment, so the text after it is still skipped.
  EXPECT_EQ(StripLeading("/* a /* nested */ still */ -- x\n SELECT"), "SELECT");
  EXPECT_EQ(StripLeading("/* unclosed"), "");
  EXPECT_TRUE(MakesStoredCode("CREATE OR REPLACE PROCEDURE p() SELECT 1", With("both")));
  EXPECT_TRUE(MakesStoredCode("DROP TRIGGER tr", With("both")));
  // procedure_log is a single word, so it is not taken for PROCEDURE.
  EXPECT_FALSE(MakesStoredCode("CREATE TABLE procedure_log (a INT)", With("both")));
  // An unknown driver has no capabilities, so nothing it makes counts as governed.
  EXPECT_FALSE(MakesStoredCode("CREATE PROCEDURE p() SELECT 1", With("both", {}, "nosuch")));
  EXPECT_TRUE(IsReadOnly("  with x as (select 1) select * from x"));
  EXPECT_FALSE(IsReadOnly("INSERT INTO t VALUES (1)"));
}

}  // namespace
}  // namespace kuv::datasource::query
