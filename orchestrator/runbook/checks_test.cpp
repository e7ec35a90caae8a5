/*
 * Pins down the exact sentences and verdicts that judging, describing and asking produce, so a
 * change of wording fails here as well as a change of logic. Judge wraps JudgeCheck with a fixed
 * tool and label, and One narrows it further to a single condition on a single successful answer,
 * which the table of conditions runs through. The tests of ReadAnswer cover the line between JSON
 * and plain text that those conditions rest on. Calls are built by hand, so no tool is run.
 */
#include "runbook/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/jsonenc.h"

#include "runbook/answer.h"

namespace kuv::runbook {
namespace {

using ::testing::ElementsAre;

// After the first field come the failed flag, the error and the answer, so a successful call
// carries no error and a failed one no answer.
model::StepCall Ok(std::string answer) { return {"search", false, "", std::move(answer)}; }
model::StepCall Failed(std::string error) { return {"search", true, std::move(error), ""}; }

// The tool and the label differ in their first letter, so an expected "Search" shows that the
// label is what gets printed.
model::CheckOutcome Judge(const std::vector<model::CheckCondition>& conds, const std::vector<model::StepCall>& calls,
                          std::string kind = "tool_succeeded", const FormValues& form = {}) {
  return JudgeCheck(kind, "search", {}, conds, form, calls, "Search");
}

TEST(JudgeCheckTest, NoCalls) {
  auto out = Judge({}, {});
  EXPECT_FALSE(out.Passed);
  EXPECT_EQ(out.Check, "Search succeeded");
  EXPECT_EQ(out.Why, "Search has not been used in this step.");
  // An ASSERT, because indexing Lines below would read past the end if there were no line.
  ASSERT_EQ(out.Lines.size(), 1u);
  EXPECT_EQ(out.Lines[0].Rule, "Search succeeded");
  EXPECT_FALSE(out.Lines[0].Passed);
  EXPECT_EQ(out.Lines[0].Why, "it has not been used in this step");

  auto gw = Judge({}, {}, "gateway_runs");
  EXPECT_EQ(gw.Check, "Search, run by the gateway, succeeded");
  EXPECT_EQ(gw.Why, "The gateway could not run Search.");
  EXPECT_EQ(gw.Lines[0].Rule, "The gateway ran Search, and it succeeded");
  EXPECT_EQ(gw.Lines[0].Why, "the gateway could not run it");
}

TEST(JudgeCheckTest, CallOrder) {
  std::vector<model::CheckCondition> conds = {{"total", "at_least", "3"}};
  // failed, succeeded but unmet, failed: the unmet call speaks.
  auto out = Judge(conds, {Failed("boom"), Ok(R"({"total":2})"), Failed("again")});
  EXPECT_FALSE(out.Passed);
  // Neither error appears, not even that of the last call: an answer that came back outranks a
  // failure on either side of it.
  EXPECT_EQ(out.Why, "Search succeeded, but total is 2, it must be at least 3.");
  ASSERT_EQ(out.Lines.size(), 2u);
  // This line speaks only of the tool, which did succeed, so it passes although the check as a
  // whole does not.
  EXPECT_TRUE(out.Lines[0].Passed);
  EXPECT_EQ(out.Lines[1].Rule, "total is at least 3");
  EXPECT_FALSE(out.Lines[1].Passed);
  EXPECT_EQ(out.Lines[1].Why, "total is 2, it must be at least 3");

  // failed, then met: passes.
  auto pass = Judge(conds, {Failed("boom"), Ok(R"({"total":5})")});
  EXPECT_TRUE(pass.Passed);
  // The earlier "boom" leaves no trace once a later call meets the condition.
  EXPECT_EQ(pass.Why, "");
  ASSERT_EQ(pass.Lines.size(), 2u);
  EXPECT_EQ(pass.Lines[1].Found, "5");

  auto gw = Judge(conds, {Ok(R"({"total":1})")}, "gateway_runs");
  EXPECT_EQ(gw.Why, "Search, run by the gateway, succeeded, but total is 1, it must be at least 3.");
}

TEST(JudgeCheckTest, FailureReasons) {
  struct Case {
    std::string error, reason;
  };
  // At 250 characters it is over the 200 shown, so the reason is 200 letters and an ellipsis.
  std::string long_error(250, 'e');
  for (const auto& c : std::vector<Case>{
           {"Not found.", "Not found"},
           {"Not found..", "Not found."},
           {"  ", "it gave no reason"},
           {long_error, std::string(200, 'e') + "\xE2\x80\xA6"},
       }) {
    auto out = Judge({}, {Failed(c.error)});
    EXPECT_FALSE(out.Passed);
    // The sentence adds its own full stop, so "Not found." ends with one and "Not found.." ends
    // with two.
    EXPECT_EQ(out.Why, "Search did not succeed: " + c.reason + ".");
    ASSERT_EQ(out.Lines.size(), 1u);
    EXPECT_FALSE(out.Lines[0].Passed);
    EXPECT_EQ(out.Lines[0].Why, "it did not succeed: " + c.reason);
  }
}

// One condition held against one answer: (held, found or why).
struct Verdict {
  bool passed;
  std::string detail;
};
Verdict One(std::string answer, model::CheckCondition c, const FormValues& form = {}) {
  auto out = Judge({c}, {Ok(std::move(answer))}, "tool_succeeded", form);
  const auto& line = out.Lines.at(1);
  return {line.Passed, line.Passed ? line.Found : line.Why};
}

TEST(JudgeCheckTest, Conditions) {
  struct Case {
    std::string answer;
    model::CheckCondition cond;
    bool passed;
    std::string detail;
  };
  // With "needle" after it the answer has 106 characters and the match begins beyond the 80 shown,
  // so a search of the cut text would miss it.
  std::string hundred(100, 'x');
  // In the second row `rows` is a text: Lookup parses it on reaching "0" and goes on to 12. The "
  // 5 " row equals 5 as a number but is shown with its blanks. The object row matches because
  // TextOf puts "a" before "b", as the expected text does.
  const std::vector<Case> cases = {
      // Following fields.
      {R"({"rows":[{"total":12}]})", {"rows.0.total", "equals", "12"}, true, "12"},
      {R"({"rows":"[{\"total\":12}]"})", {"rows.0.total", "equals", "12"}, true, "12"},
      {"plain words", {"rows.0.total", "equals", "12"}, false, "rows.0.total is not in its answer"},
      {"plain words", {"", "equals", "plain words"}, true, "plain words"},
      {R"({"rows":[1]})", {"rows.5", "present", ""}, false, "rows.5 is not in its answer"},
      {R"({"rows":[1]})", {"rows.x", "present", ""}, false, "rows.x is not in its answer"},
      // at_least / at_most.
      {"[1,2]", {"", "at_least", "3"}, false, "the answer is 2, it must be at least 3"},
      {"[1,2,3]", {"", "at_least", "3"}, true, "3 items"},
      {R"("4")", {"", "at_least", "3"}, true, "4"},
      {"4", {"", "at_most", "3"}, false, "the answer is 4, it must be at most 3"},
      {R"("four")", {"", "at_least", "3"}, false, "the answer is \"four\", which is not a number"},
      {"2.5", {"", "at_least", "{min}"}, false, "the answer is 2.5, it must be at least 3"},
      {"2", {"", "at_least", "{nokey}"}, false, "the answer is compared to \"{nokey}\", which is not a number"},
      // equals / not_equals.
      {"5", {"", "equals", "5"}, true, "5"},
      {"5.0", {"", "equals", "5"}, true, "5.0"},
      {R"(" 5 ")", {"", "equals", "5"}, true, " 5 "},
      {"true", {"", "equals", "true"}, true, "true"},
      {R"({"b":1,"a":[true,null]})", {"", "equals", R"({"a":[true,null],"b":1})"}, true, R"({"a":[true,null],"b":1})"},
      {R"("open")", {"", "equals", "closed"}, false, "the answer is \"open\", not \"closed\""},
      {R"("open")", {"", "not_equals", "open"}, false, "the answer is \"open\", which it must not be"},
      {R"("open")", {"", "not_equals", "{state}"}, true, "open"},
      // present.
      {"null", {"", "present", ""}, false, "the answer is empty"},
      {R"("")", {"", "present", ""}, false, "the answer is empty"},
      {R"("   ")", {"", "present", ""}, false, "the answer is empty"},
      {"[]", {"", "present", ""}, false, "the answer is empty"},
      {"{}", {"", "present", ""}, false, "the answer is empty"},
      {"0", {"", "present", ""}, true, "0"},
      {"false", {"", "present", ""}, true, "false"},
      // contains sees the whole text, the line shows 80 characters.
      {hundred + "needle", {"", "contains", "needle"}, true, std::string(80, 'x') + "\xE2\x80\xA6"},
      {"hay", {"", "contains", "needle"}, false, "the answer does not contain \"needle\""},
      // An unknown comparison fails with a sentence.
      {"1", {"", "between", "1"}, false, "the answer is checked in a way the gateway does not know"},
  };
  // "{min}" becomes 3, so 2.5 falls short, and "{state}" becomes closed, so "open" differs from
  // it. "{nokey}" has no entry here and stays as written, which is why that row complains of
  // something that is not a number.
  FormValues form = {{"min", "3"}, {"state", "closed"}};
  for (const auto& c : cases) {
    Verdict v = One(c.answer, c.cond, form);
    // The loop carries on after a mismatch, so the answer and condition are printed to tell which
    // row failed.
    EXPECT_EQ(v.passed, c.passed) << c.answer << " " << c.cond.Is << " " << c.cond.Value;
    EXPECT_EQ(v.detail, c.detail) << c.answer << " " << c.cond.Is << " " << c.cond.Value;
  }
}

TEST(JudgeCheckTest, JSONFollowedByMoreIsText) {
  // The first {} alone would be an object; the second value after it makes the parse fail, and the
  // whole is kept as text.
  AnswerValue v = ReadAnswer("{} {}");
  EXPECT_EQ(v.kind, AnswerValue::Kind::kText);
  // The blanks between items go but the digits stay. Had the numbers been stored as doubles, the
  // final zero of 1.50 would be lost.
  EXPECT_EQ(TextOf(ReadAnswer("[1.50, 1e3, -0.0]")), "[1.50,1e3,-0.0]");
}

// An answer nested deeper than any JSON the server reads is its text: read
// as a value it would be walked recursively past the thread's stack.
TEST(JudgeCheckTest, JSONNestedTooDeepIsText) {
  // nested(2) is "[[]]": the depth is the number of lists open at once.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself and one level more fix the edge exactly.
  EXPECT_EQ(ReadAnswer(nested(base::kMaxJsonDepth)).kind, AnswerValue::Kind::kList);
  EXPECT_EQ(ReadAnswer(nested(base::kMaxJsonDepth + 1)).kind, AnswerValue::Kind::kText);
  EXPECT_EQ(ReadAnswer(nested(70000)).kind, AnswerValue::Kind::kText);
}

TEST(DescribeCheckTest, Phrases) {
  // Takes in the six known comparisons and an unknown one, which is worded with its raw name. The
  // blanks around {min} show that the value is trimmed before it is filled.
  std::vector<model::CheckCondition> conds = {
      {"total", "at_least", " {min} "}, {"", "equals", "ok"},  {"state", "not_equals", "x"},
      {"body", "contains", "hi"},       {"id", "present", ""}, {"n", "at_most", "9"},
      {"w", "resembles", "y"},
  };
  EXPECT_EQ(DescribeCheck("gateway_runs", "lookup", {}, conds, {{"min", "3"}}, "Lookup"),
            "Lookup, run by the gateway, succeeded, with total at least 3 and the answer equal to \"ok\" and state "
            "not equal to \"x\" and body containing \"hi\" and id present and n at most 9 and w resembles \"y\"");
  // The same comparison as a judged line reads as a full sentence, with a capital and "is".
  auto out = Judge({{"", "equals", "ok"}}, {Ok(R"("ok")")});
  EXPECT_EQ(out.Lines[1].Rule, "The answer is equal to \"ok\"");
}

TEST(CheckAskTest, Questions) {
  struct Case {
    std::string question;
    std::vector<std::string> options;
    std::string problem;
  };
  // One character over the limit of 80, just as the question of 301 is one over 300.
  std::string long_option(81, 'o');
  const std::vector<Case> cases = {
      {"  Ship it? ", {" Yes ", "No"}, ""},
      {"  ", {"Yes", "No"}, "Say in `question` what the person is to decide, in one short sentence."},
      {std::string(301, 'q'), {"Yes", "No"}, "`question` is longer than 300 characters: ask one short question."},
      {"Ship?", {"Yes", " "}, "An answer in `options` is empty."},
      {"Ship?",
       {"Yes", long_option},
       "\"" + long_option + "\" is longer than 80 characters: an answer is a few words."},
      {"Ship?", {"Yes", "yes"}, "\"yes\" is offered twice."},
      {"Ship?", {"Yes"}, "Offer between 2 and 5 answers in `options`; there are 1."},
      {"Ship?", {"a", "b", "c", "d", "e", "f"}, "Offer between 2 and 5 answers in `options`; there are 6."},
  };
  for (const auto& c : cases) {
    auto got = CheckAsk(c.question, c.options);
    EXPECT_EQ(got.Problem, c.problem) << c.question;
  }
  // The table compares only Problem, so the trimmed question and options of an accepted ask are
  // checked here.
  auto ok = CheckAsk("  Ship it? ", {" Yes ", "No"});
  EXPECT_EQ(ok.Question, "Ship it?");
  EXPECT_THAT(ok.Options, ElementsAre("Yes", "No"));
  // Case is folded beyond ASCII.
  EXPECT_EQ(CheckAsk("Q?", {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"}).Problem,
            "\"\xC3\xA9T\xC3\x89\" is offered twice.");
}

TEST(CheckAnswerTest, Lengths) {
  // 1000 is the last accepted length and 1001 the first refused.
  EXPECT_EQ(CheckAnswer(std::string(1000, 'a')).Problem, "");
  EXPECT_EQ(CheckAnswer(std::string(1001, 'a')).Problem, "An answer is at most 1000 characters.");
  EXPECT_EQ(CheckAnswer(" \n").Problem, "Choose an answer or write one.");
  EXPECT_EQ(CheckAnswer("  yes ").Answer, "yes");
}

}  // namespace
}  // namespace kuv::runbook
