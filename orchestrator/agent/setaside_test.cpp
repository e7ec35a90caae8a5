/*
 * Checks the call references, the cutting of large answers, the wording of the notes and the
 * choice of the boundary, mostly at the exact limits. Small helpers build calls and steps in
 * memory, so no store or provider is involved. Expected texts are spelled out in full, so a change
 * of wording in the notes has to be made here too.
 */
#include "agent/setaside.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kuv::agent {
namespace {

// Args stays empty, so only the result adds to the size of a call.
model::ToolCall Call(std::string name, std::string result = "", std::string status = "completed") {
  model::ToolCall c;
  c.ToolName = std::move(name);
  c.Result = std::move(result);
  c.Status = std::move(status);
  return c;
}

TEST(CallRefTest, ReadsBackWhatItWrites) {
  EXPECT_EQ(CallRef(7, 2), "7.2");
  struct Case {
    std::string text;
    std::optional<std::pair<int64_t, int64_t>> want;
  };
  // The refused texts break one rule each: position below 1, negative step, no dot, a step that is
  // no number, text after the position, and an empty step.
  for (const Case& c : std::vector<Case>{{"7.2", std::make_pair(7, 2)},
                                         {"  12.3 ", std::make_pair(12, 3)},
                                         {"0.1", std::make_pair(0, 1)},
                                         {"+4.1", std::make_pair(4, 1)},
                                         {"7.0", std::nullopt},
                                         {"-1.2", std::nullopt},
                                         {"72", std::nullopt},
                                         {"a.2", std::nullopt},
                                         {"7.2.1", std::nullopt},
                                         {".2", std::nullopt}}) {
    EXPECT_EQ(ParseCallRef(c.text), c.want) << c.text;
  }
}

TEST(AnswerAsSentTest, CutsOnlyVeryLargeAnswersAtALineBreak) {
  const model::ToolCall call = Call("search");
  // Exactly at the limit, which still counts as whole; the next case is one character over it.
  const std::string whole(12000, 'x');
  EXPECT_EQ(AnswerAsSent(call, "3.1", whole), whole);

  std::string plain(12001, 'x');
  std::string sent = AnswerAsSent(call, "3.1", plain);
  EXPECT_EQ(sent.substr(0, 8000), plain.substr(0, 8000));
  EXPECT_EQ(sent.substr(8000),
            "\n\n[showing the first 8000 of 12001 characters search answered. look_back with ref "
            "\"3.1\" and from 8000 reads the rest]");

  std::string lines(13000, 'x');
  // Both breaks lie in the window from 6400 to 7999. The later one wins and is kept, so 7001
  // characters are shown.
  lines[6500] = '\n';
  lines[7000] = '\n';
  lines[8000] = '\n';  // past the window: not a place to cut
  sent = AnswerAsSent(call, "3.1", lines);
  EXPECT_EQ(sent.substr(0, 7001), lines.substr(0, 7001));
  EXPECT_TRUE(sent.substr(7001).starts_with("\n\n[showing the first 7001 of 13000 characters"))
      << sent.substr(7001, 60);

  // Characters, not bytes: 12001 two-byte characters are cut after 8000 of them.
  std::string wide;
  // That makes 24002 bytes. A cut at byte 8000 would keep only 4000 characters.
  for (int i = 0; i < 12001; ++i) wide += "é";
  sent = AnswerAsSent(call, "3.1", wide);
  EXPECT_EQ(base::RuneCount(sent.substr(0, sent.find("\n\n["))), 8000u);
  EXPECT_NE(sent.find("of 12001 characters"), std::string::npos);

  // The same text was cut for search above, so only the tool name makes the difference.
  for (const char* whole_tool : {"delegate", "delegate_fleet", "look_back"}) {
    EXPECT_EQ(AnswerAsSent(Call(whole_tool), "3.1", plain), plain) << whole_tool;
  }
}

TEST(SetAsideNotesTest, NameTheReferenceAndTheSize) {
  model::ToolCall failed = Call("query", std::string(400, 'r'), "failed");
  EXPECT_EQ(SetAsideAnswer(failed, "9.2"),
            "[set aside: what query answered, which failed, 400 characters. look_back with ref \"9.2\" reads it]");
  // Five bytes but two characters, so a note that counted bytes would fail here.
  model::ToolCall done = Call("query", "ü€");
  EXPECT_EQ(SetAsideAnswer(done, "9.1"),
            "[set aside: what query answered, 2 characters. look_back with ref \"9.1\" reads it]");
  done.Args = std::string(1500, 'a');
  EXPECT_EQ(
      SetAsideArguments(done, "9.1"),
      R"({"set_aside":"arguments of 1500 characters. look_back with ref \"9.1\" and part \"arguments\" reads them"})");
}

// A step's size is calls times chars, and the default of 10 keeps it small where only the number
// of calls should matter.
model::AgentStep StepWithCalls(int64_t seq, int calls, size_t chars = 10) {
  model::AgentStep s;
  s.Seq = seq;
  s.Kind = "assistant";
  for (int i = 0; i < calls; ++i) s.ToolCalls.push_back(Call("t", std::string(chars, 'x')));
  return s;
}

TEST(SetAsideBoundaryTest, KeepsTheNewestCallsWhole) {
  // Has no calls, so the walk passes over it and it never sets the boundary.
  model::AgentStep user;
  user.Seq = 0;
  user.Kind = "user";
  // One step of 30 calls: it is the newest, so it stays whole.
  EXPECT_EQ(SetAsideBoundary({user, StepWithCalls(1, 30)}, nullptr), 0);
  // 7 older calls on top of 4 newer ones pass 10: the older step and all before it go.
  EXPECT_EQ(SetAsideBoundary({user, StepWithCalls(1, 2), StepWithCalls(2, 7), StepWithCalls(3, 4)}, nullptr), 3);
  // 6 and 4 make exactly 10, which is still allowed.
  EXPECT_EQ(SetAsideBoundary({user, StepWithCalls(1, 6), StepWithCalls(2, 4)}, nullptr), 0);

  // With a known context, a quarter of it decides too.
  model::AIModel small;
  small.ContextWindow = 10000;  // (10000 - 8000) * 2 * 0.95 = 3800 characters
  // Two calls are far below the limit of 10, so size alone decides: 1000 of 3800 characters is
  // about 26 percent, over the 25 allowed. Step 1 is set aside and the boundary is 2.
  EXPECT_EQ(SetAsideBoundary({StepWithCalls(1, 1, 500), StepWithCalls(2, 1, 500)}, &small), 2);
  // 200 of 3800 characters is about 5 percent, so nothing is set aside.
  EXPECT_EQ(SetAsideBoundary({StepWithCalls(1, 1, 100), StepWithCalls(2, 1, 100)}, &small), 0);
}

}  // namespace
}  // namespace kuv::agent
