/*
 * These tests pin down how a migration text is cut into statements, which files count as pending
 * and in what order, and how a structure change is recovered from an error. The file cases build a
 * small app folder under a temporary folder and change it step by step, so each later check
 * depends on the files left by the earlier ones.
 */
#include "workshop/pending.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "workshop/project.h"
#include "workshop/testapp.h"

namespace kuv::workshop {
namespace {

using testapp::Put;
using ::testing::ElementsAre;

// Each case gives the exact pieces: the ending semicolon and the white space around a statement
// are gone, while a comment before it stays. In the backslash case the quote after the backslash
// closes the text, so the semicolon behind it cuts.
TEST(SplitStatements, CutsOnlyAtSemicolonsOutsideQuotesAndComments) {
  struct Case {
    const char* Name;
    const char* SQL;
    std::vector<std::string> Want;
  } cases[] = {
      {"plain",
       "CREATE TABLE a (x INT);\nCREATE TABLE b (y INT)",
       {"CREATE TABLE a (x INT)", "CREATE TABLE b (y INT)"}},
      {"quotes of three kinds",
       "INSERT INTO a VALUES ('x;y');\nSELECT \"a;b\" FROM `c;d`;",
       {"INSERT INTO a VALUES ('x;y')", "SELECT \"a;b\" FROM `c;d`"}},
      {"doubled quote", "INSERT INTO a VALUES ('it''s; fine');", {"INSERT INTO a VALUES ('it''s; fine')"}},
      {"backslash escapes nothing",
       "INSERT INTO a VALUES ('it\\'; DROP x;",
       {"INSERT INTO a VALUES ('it\\'", "DROP x"}},
      {"comments",
       "-- one; two\nCREATE TABLE a (x INT); /* three; four */ SELECT 1;",
       {"-- one; two\nCREATE TABLE a (x INT)", "/* three; four */ SELECT 1"}},
      {"dollar-quoted body",
       "CREATE FUNCTION f() RETURNS int AS $body$ BEGIN x := 1; y := 2; RETURN 3; END $body$ LANGUAGE plpgsql;\nSELECT "
       "$$a;b$$;",
       {"CREATE FUNCTION f() RETURNS int AS $body$ BEGIN x := 1; y := 2; RETURN 3; END $body$ LANGUAGE plpgsql",
        "SELECT $$a;b$$"}},
      {"positional parameter", "SELECT $1; SELECT $2", {"SELECT $1", "SELECT $2"}},
      {"unclosed dollar quote", "SELECT 1; SELECT $x$ a; b; c", {"SELECT 1", "SELECT $x$ a; b; c"}},
      {"unclosed quote", "SELECT 'a; b", {"SELECT 'a; b"}},
      {"only comments", "-- nothing\n;\n/* here */;;", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitStatements(c.SQL), c.Want) << c.Name;
  // A block comment that never closes runs to the end of the text and still counts as a comment.
  EXPECT_TRUE(OnlyComments(" -- a\n/* b"));
  EXPECT_FALSE(OnlyComments("-- a\nx"));
}

TEST(Pending, FollowsTheNumbersNotTheNames) {
  testing::TempDir dir;
  const std::string root = dir / "app";
  std::filesystem::create_directories(root);
  // The app folder has neither migrations nor a record yet, and that is an empty list, not an
  // error.
  auto none = Pending(root);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Put(root + "/server/migrations/0010_b.sql", "B");
  Put(root + "/server/migrations/0002_a.sql", "A");
  Put(root + "/server/migrations/readme.txt", "not a migration");
  // A folder is left out even when its name fits the pattern of a migration.
  std::filesystem::create_directories(root + "/server/migrations/0003_dir.sql");
  auto both = Pending(root);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].Name, "0002_a.sql");
  EXPECT_EQ((*both)[1].Name, "0010_b.sql");
  EXPECT_EQ((*both)[1].SQL, "B");

  const std::string before = Change(*both);
  EXPECT_EQ(before.size(), 16u);
  EXPECT_EQ(Change({}), "");
  // One added space, with the names and the count unchanged, must be enough to change the
  // fingerprint.
  Put(root + "/server/migrations/0010_b.sql", "B ");
  EXPECT_NE(Change(*Pending(root)), before);

  // The noted value "x" is not the hash of the file's content, yet 0002_a.sql drops out: the name
  // alone decides.
  Put(root + "/.kuv/applied.json", "{\"0002_a.sql\": \"x\"}");
  auto rest = Pending(root);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].Name, "0010_b.sql");
}

TEST(StructureWaiting, IsFoundThroughWraps) {
  StructureChange c;
  c.Change = "abc";
  const base::Error e = base::Wrap("start the app", StructureWaiting(c));
  auto found = AsStructureWaiting(e);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Change, "abc");
  // An error that carries no structure change must give nothing back.
  EXPECT_FALSE(AsStructureWaiting(base::Error("other")));
}

}  // namespace
}  // namespace kuv::workshop
