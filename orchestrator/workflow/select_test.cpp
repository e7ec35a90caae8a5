/*
 * Checks which workflow Select picks for a subject out of a list of candidates and their
 * assignment rules. Rule and Candidate build the input and Chosen reduces the answer to an id. The
 * table fixes the order of decisions: within one type a single met rule is enough, but each type
 * present has to be met. After that the highest priority wins, then the larger number of types,
 * then the lowest workflow id. The last test looks at the returned candidate itself.
 */
#include "workflow/select.h"

#include <gtest/gtest.h>

namespace kuv::workflow {
namespace {

// The value is text even where it holds an id, so a row can also carry one that is not a number,
// such as "7x".
model::WorkflowAssignment Rule(std::string type, std::string value, int64_t priority = 0) {
  return {0, 0, std::move(type), std::move(value), priority};
}

// The version id is ten times the workflow id: candidate 2 carries version 20.
model::WorkflowCandidate Candidate(int64_t id, std::vector<model::WorkflowAssignment> rules) {
  return {id, id * 10, "{}", std::move(rules)};
}

// The chosen workflow id, or 0 when none matches.
int64_t Chosen(const std::vector<model::WorkflowCandidate>& candidates, const Subject& who) {
  // No row uses 0 as a workflow id, so 0 can stand for no match.
  auto c = Select(candidates, who);
  return c ? c->WorkflowID : 0;
}

TEST(Select, MatchRules) {
  // Role 4 is listed twice, so the role row also covers a subject with duplicate ids.
  const Subject member{.UserID = 3, .GroupIDs = {7, 9}, .RoleIDs = {4, 4}, .Channel = "chat"};
  struct Case {
    std::string name;
    std::vector<model::WorkflowCandidate> candidates;
    Subject who;
    // For example, in "priority beats specificity" candidate 1 meets three types with a best
    // priority of 2, while candidate 2 meets one type with 3, so 2 is wanted.
    int64_t want;
  } cases[] = {
      {"no candidates", {}, member, 0},
      {"a candidate without rules", {Candidate(1, {})}, member, 0},
      {"user", {Candidate(1, {Rule("user", "3")})}, member, 1},
      {"another user", {Candidate(1, {Rule("user", "4")})}, member, 0},
      {"group", {Candidate(1, {Rule("group", "9")})}, member, 1},
      {"role", {Candidate(1, {Rule("role", "4")})}, member, 1},
      {"value not a number", {Candidate(1, {Rule("group", "7x")})}, member, 0},
      {"value zero", {Candidate(1, {Rule("user", "0")})}, Subject{.UserID = 0}, 0},
      {"channel case counts", {Candidate(1, {Rule("channel", "Chat")})}, member, 0},
      {"channel", {Candidate(1, {Rule("channel", "chat")})}, member, 1},
      {"unknown type", {Candidate(1, {Rule("team", "7")})}, member, 0},
      {"group and channel both met", {Candidate(1, {Rule("group", "7"), Rule("channel", "chat")})}, member, 1},
      {"group met on another channel",
       {Candidate(1, {Rule("group", "7"), Rule("channel", "chat")})},
       Subject{.UserID = 3, .GroupIDs = {7}, .Channel = "api"},
       0},
      {"rules of one type are alternatives", {Candidate(1, {Rule("group", "1"), Rule("group", "9")})}, member, 1},
      {"priority beats specificity",
       {Candidate(1, {Rule("group", "7", 2), Rule("channel", "chat"), Rule("user", "3")}),
        Candidate(2, {Rule("group", "9", 3)})},
       member,
       2},
      {"equal priority: more kinds of rule",
       {Candidate(1, {Rule("group", "7", 2)}), Candidate(2, {Rule("group", "7", 2), Rule("channel", "chat")})},
       member,
       2},
      {"all equal: lowest workflow id",
       {Candidate(5, {Rule("group", "7", 1)}), Candidate(2, {Rule("group", "9", 1)})},
       member,
       2},
      {"negative priorities score 0 and tie with 0",
       {Candidate(4, {Rule("group", "7", -5), Rule("group", "9", -1)}), Candidate(6, {Rule("user", "3", 0)})},
       member,
       4},
  };
  // EXPECT lets the remaining rows run after a failure, and the name tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(Chosen(c.candidates, c.who), c.want) << c.name;
}

TEST(Select, HighestMatchingRuleOfATypeGivesThePriority) {
  const auto two_groups = Candidate(1, {Rule("group", "7", 1), Rule("group", "9", 5)});
  const auto rival = Candidate(2, {Rule("group", "7", 3)});
  // In both groups the first scores 5 and beats the rival's 3; in group 7
  // alone it scores 1 and loses.
  EXPECT_EQ(Chosen({two_groups, rival}, Subject{.UserID = 1, .GroupIDs = {7, 9}}), 1);
  EXPECT_EQ(Chosen({two_groups, rival}, Subject{.UserID = 1, .GroupIDs = {7}}), 2);
}

TEST(Select, AnswersTheWholeCandidate) {
  auto chosen = Select({model::WorkflowCandidate{8, 81, R"({"kind":"profile"})", {Rule("channel", "chat")}}},
                       Subject{.Channel = "chat"});
  // ASSERT ends the test here when nothing matched, because the next lines dereference the result.
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->VersionID, 81);
  EXPECT_EQ(chosen->Definition, R"({"kind":"profile"})");
}

}  // namespace
}  // namespace kuv::workflow
