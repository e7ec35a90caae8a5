/*
 * Checks the shared trial steps without a database: the text helpers on fixed strings,
 * RunStatements on a scripted Execer, and Diff with the count steps on hand-written shapes. The
 * fake counter computes its numbers from the names it is asked for, so a count placed on the wrong
 * effect shows up.
 */
#include "dbserver/trial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kuv::dbserver {
namespace {

TEST(TrialSteps, DataVerbAfterComments) {
  // The unclosed comment hides its DELETE, and the WITH query gives no verb although it deletes,
  // because only the first word after the comments is looked at.
  struct Case {
    std::string statement, verb;
  } cases[] = {
      {"insert into t values (1)", "INSERT"},
      {"  -- first a note\n  UPDATE t SET a = 1", "UPDATE"},
      {"/* one */ /* two */\nDELETE FROM t", "DELETE"},
      {"-- a\n/* b */ -- c\nreplace(t) values (1)", "REPLACE"},
      {"INSERT(a) VALUES (1)", "INSERT"},
      {"-- only a comment", ""},
      {"/* never closed DELETE FROM t", ""},
      {"CREATE TABLE t (a INT)", ""},
      {"ALTER TABLE t ADD b INT", ""},
      {"WITH x AS (SELECT 1) DELETE FROM t", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DataVerb(c.statement), c.verb) << c.statement;
}

TEST(TrialSteps, BriefJoinsWordsAndCutsAt160Bytes) {
  EXPECT_EQ(Brief("  CREATE\tTABLE\n\n t (a  INT) "), "CREATE TABLE t (a INT)");
  std::string exact(160, 'x');
  EXPECT_EQ(Brief(exact), exact);
  // This is 225 bytes with single blanks only, so the cut is all that changes it: 157 bytes and
  // three dots make 160.
  std::string longer = "INSERT INTO t VALUES ('" + std::string(200, 'y') + "')";
  std::string b = Brief(longer);
  EXPECT_EQ(b.size(), 160u);
  EXPECT_EQ(b, longer.substr(0, 157) + "...");
}

// Runs statements from a script of outcomes.
struct Scripted : Execer {
  // Keeps each statement received, which lets a test see that nothing ran after a failure.
  std::vector<std::string> ran;
  base::Result<std::optional<int64_t>> Exec(const base::Context&, const std::string& s) override {
    ran.push_back(s);
    if (s.starts_with("BAD")) return base::Fail("Error 1064: syntax");
    // No count at all, which differs from a count of 0: the run has nothing to add for it.
    if (s.starts_with("CREATE")) return std::optional<int64_t>();
    if (s.find("three") != std::string::npos) return std::optional<int64_t>(3);
    return std::optional<int64_t>(1);
  }
};

TEST(TrialSteps, RunSumsByVerbAndStopsAtTheFirstFailure) {
  Scripted on;
  auto out = RunStatements(base::Context::Background(), on,
                           {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1),(2),(3) -- three", "DELETE FROM t"});
  EXPECT_EQ(out.Failed, "");
  EXPECT_EQ(out.Counts, (VerbCounts{{"INSERT", 3}, {"DELETE", 1}}));
  auto effects = RecordsChanged(out.Counts);
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(effects[0], (Effect{.Kind = kChangesRecords, .Count = 3, .Verb = "INSERT"}));
  EXPECT_EQ(effects[1], (Effect{.Kind = kChangesRecords, .Count = 1, .Verb = "DELETE"}));

  Scripted again;
  out =
      RunStatements(base::Context::Background(), again, {"INSERT INTO t VALUES (1)", "BAD  statement\nhere", "DELETE"});
  EXPECT_EQ(out.Failed, "BAD statement here: Error 1064: syntax");
  // The third statement was not sent, because the run ends at the failing one.
  EXPECT_EQ(again.ran.size(), 2u);
}

TEST(TrialSteps, DiffListsChangesInKindTableFieldOrder) {
  // a_old sorts before b_orders by name yet is expected last, because the kind is compared before
  // the table.
  Shape before{{"b_orders", {{"id", "int"}, {"amount", "decimal(10,2)"}, {"note", "text"}}},
               {"a_old", {{"id", "int"}}},
               {"same", {{"id", "int"}}}};
  Shape after{{"b_orders", {{"id", "int"}, {"amount", "decimal(5,1)"}, {"due", "date"}}},
              {"a_new", {{"id", "int"}}},
              {"same", {{"id", "int"}}}};
  auto effects = Diff(before, after);
  std::vector<Effect> want{
      {.Kind = kAddsTable, .Table = "a_new"},
      {.Kind = kAddsField, .Table = "b_orders", .Field = "due", .To = "date"},
      {.Kind = kChangesField, .Table = "b_orders", .Field = "amount", .From = "decimal(10,2)", .To = "decimal(5,1)"},
      {.Kind = kRemovesField, .Table = "b_orders", .Field = "note", .From = "text"},
      {.Kind = kRemovesTable, .Table = "a_old"},
  };
  EXPECT_EQ(effects, want);

  int calls = 0;
  CountFunc count = [&](const std::string& table, const std::string& field) -> base::Result<int64_t> {
    ++calls;
    // All records count as 10; a field counts as the lengths of both names, so b_orders and due
    // give 8 + 3 = 11.
    return field.empty() ? 10 : static_cast<int64_t>(table.size() + field.size());
  };
  ASSERT_TRUE(CountAfter(effects, count));
  EXPECT_EQ(effects[1].Count, 11);
  EXPECT_EQ(effects[1].Total, 10);
  EXPECT_EQ(effects[2].Count, 0);  // not counted after
  ASSERT_TRUE(CountBefore(effects, count));
  // amount gives 8 + 6 = 14 and note 8 + 4 = 12; the removed table takes the count of all its
  // records and leaves Total at 0.
  EXPECT_EQ(effects[2].Count, 14);
  EXPECT_EQ(effects[2].Total, 10);
  EXPECT_EQ(effects[3].Count, 12);
  EXPECT_EQ(effects[4].Count, 10);
  EXPECT_EQ(effects[4].Total, 0);
  EXPECT_EQ(effects[0].Count, 0);

  CountFunc failing = [](const std::string&, const std::string&) -> base::Result<int64_t> {
    return base::Fail("gone");
  };
  // The counter's own error comes back with its message unchanged.
  EXPECT_EQ(CountBefore(effects, failing).error().Message(), "gone");
}

}  // namespace
}  // namespace kuv::dbserver
