// A stored step as a person sees it: what the person's permissions show of
// reasoning and tool calls, the files of the step, the question an agent
// asked, and which calls can be opened.
#include <gtest/gtest.h>

#include "app/app_test_util.h"
#include "app/timeline.h"

namespace kuv::app {
namespace {

using testutil::AppTest;

// The fixture holds one workspace with one member, who has no permissions until a test calls
// Grant. When SetUpEnded() is true after the base set-up, the App, `ws` and `person` are not made,
// so both tests of this fixture ask it again before they touch them.
class TimelineTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (SetUpEnded()) return;
    // A fatal assertion inside Build returns from Build alone; the wrapper stops SetUp as well,
    // before the workspace is made.
    ASSERT_NO_FATAL_FAILURE(Build());
    ws = MakeWorkspace("alpha");
    person = MakeUser("pat@example.com", "pw", {ws.ID});
  }

  void Grant(std::vector<std::string> permissions) { AppTest::Grant(ws.ID, person.ID, std::move(permissions)); }

  // Stores the row of a file and returns its public id, which is what a step's Attachments refer
  // to. The type is stored exactly as given, capitals included. EXPECT is used because ASSERT
  // cannot stand in a function that returns a value.
  std::string Upload(const std::string& name, const std::string& type) {
    model::Attachment at;
    at.WorkspaceID = ws.ID;
    at.UserID = person.ID;
    // Fills the name up to 22 characters, so "a" becomes "at_a" and 21 x's, 25 characters in all.
    // Without the min, a longer name would make the unsigned subtraction wrap round to a huge
    // count.
    at.PublicID = "at_" + name + std::string(22 - std::min<size_t>(22, name.size()), 'x');
    at.FileName = name;
    at.FileType = type;
    at.SizeBytes = 10;
    EXPECT_TRUE(st->Attachments().Create(ctx, at).has_value());
    return at.PublicID;
  }

  // The row id and the model's call id differ on purpose: Call(5, ...) has ID 5 and ToolCallID
  // "call_5", so a test can tell which of the two came out.
  static model::ToolCall Call(int64_t id, std::string name, std::string status = "completed", std::string args = "{}") {
    model::ToolCall c;
    c.ID = id;
    c.ToolCallID = "call_" + std::to_string(id);
    c.ToolName = std::move(name);
    c.Status = std::move(status);
    c.Args = std::move(args);
    return c;
  }

  static model::AgentStep Assistant(std::string text, std::vector<model::ToolCall> calls = {}) {
    model::AgentStep s;
    s.ID = 11;
    s.Kind = "assistant";
    s.Text = std::move(text);
    s.ToolCalls = std::move(calls);
    return s;
  }

  model::Workspace ws;
  model::User person;
};

TEST_F(TimelineTest, PermissionsDecideWhatIsShown) {
  if (SetUpEnded()) return;
  EXPECT_FALSE(a->Timeline->MaySee(ctx, {person.ID, ws.ID, std::nullopt}).Reasoning);
  ASSERT_NO_FATAL_FAILURE(Grant({"chats:see_tools"}));
  Visibility see = a->Timeline->MaySee(ctx, {person.ID, ws.ID, std::nullopt});
  EXPECT_FALSE(see.Reasoning);
  EXPECT_TRUE(see.Tools);

  // Reasoning comes first and Tools second, so `tools` shows calls but no reasoning.
  const Visibility none{false, false}, tools{false, true}, all{true, true};
  // The blanks around the question and around "A" are there to be trimmed; the JSON expected below
  // has none.
  const std::string ask = R"({"question":" Which one? ","options":[" A ","B"]})";
  struct Case {
    const char* name;
    model::AgentStep step;
    Visibility see;
    bool shown;
  };
  model::AgentStep reasoning_only = Assistant("");
  reasoning_only.Reasoning = "thinking";
  // The third case, the question, is used again by index after the loop, so a case put before it
  // would shift that check.
  const Case cases[] = {
      {"tool calls only, tools hidden", Assistant("", {Call(5, "current_time")}), none, false},
      {"tool calls only, tools shown", Assistant("", {Call(5, "current_time")}), tools, true},
      {"a question is shown without the tools", Assistant("", {Call(6, "ask_person", "completed", ask)}), none, true},
      {"reasoning only, hidden", reasoning_only, tools, false},
      {"reasoning only, shown", reasoning_only, all, true},
      {"blank", Assistant(""), all, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shown = a->Timeline->ShownStep(ctx, ws.ID, c.step, c.see);
    ASSERT_EQ(shown.has_value(), c.shown);
    if (!shown) continue;
    EXPECT_EQ(shown->ID, "11");
    // The question case has a call but may not see tools, so its Tools must be empty even though
    // the step itself is shown.
    EXPECT_EQ(shown->Tools.empty(), !c.see.Tools || c.step.ToolCalls.empty());
    EXPECT_EQ(shown->Reasoning.empty(), !c.see.Reasoning || c.step.Reasoning.empty());
  }
  auto asked = a->Timeline->ShownStep(ctx, ws.ID, cases[2].step, none);
  ASSERT_TRUE(asked && asked->Question);
  // Comparing the whole text also proves that no key for tools or reasoning is written when they
  // are hidden.
  EXPECT_EQ(
      ToJson(*asked).dump(),
      R"({"id":"11","role":"assistant","content":"","question":{"call_id":"call_6","question":"Which one?","options":["A","B"]}})");
}

TEST_F(TimelineTest, InternalCallsOpenNothingAndFilesAreCountedOrListed) {
  if (SetUpEnded()) return;
  auto shown =
      a->Timeline->ShownStep(ctx, ws.ID, Assistant("x", {Call(5, "current_time"), Call(6, "delegate")}), {false, true});
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->Tools.size(), 2u);
  EXPECT_EQ(shown->Tools[0].ID, "5");
  // The delegate call stays in the list with its name and status; just its id is blank, while
  // current_time keeps "5".
  EXPECT_EQ(shown->Tools[1].ID, "") << "an internal tool";
  EXPECT_EQ(
      ToJson(shown->Tools[1]).dump(),
      R"({"id":"","name":"delegate","friendly_name":"","call_id":"call_6","status":"completed","duration_ms":0})");

  model::AgentStep read = Assistant("seen");
  // Of these four ids three have a row. The type is compared with case, so "pdf" counts as a PDF
  // while "PDF" falls among the images, and "at_gone" is counted nowhere.
  read.Attachments = {Upload("a", "png"), Upload("b", "pdf"), Upload("c", "PDF"), "at_gone"};
  shown = a->Timeline->ShownStep(ctx, ws.ID, read, {});
  ASSERT_TRUE(shown && shown->Read);
  EXPECT_EQ(shown->Read->Images, 2) << "png and PDF in capitals";
  EXPECT_EQ(shown->Read->PDFs, 1);
  EXPECT_TRUE(shown->Attachments.empty());
  // With no file found at all, Read is absent instead of holding two zeros.
  read.Attachments = {"at_gone"};
  EXPECT_FALSE(a->Timeline->ShownStep(ctx, ws.ID, read, {})->Read.has_value());

  // In a user's step the files are listed one by one instead of counted, and the id without a row
  // is dropped: two ids, one attachment.
  model::AgentStep said;
  said.ID = 12;
  said.Kind = "user";
  said.Text = "look";
  said.Attachments = {Upload("d", "png"), "at_deleted"};
  shown = a->Timeline->ShownStep(ctx, ws.ID, said, {});
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->Attachments.size(), 1u);
  EXPECT_EQ(shown->Attachments[0].FileName, "d");
}

// QuestionOf works on the step alone, so this test needs neither the App nor a database.
TEST(Timeline, OnlyACompletedWellFormedAskIsAQuestion) {
  auto step = [](std::vector<model::ToolCall> calls, int64_t runbook = 0) {
    model::AgentStep s;
    s.Kind = "assistant";
    s.RunbookRunID = runbook;
    s.ToolCalls = std::move(calls);
    return s;
  };
  // `options` is pasted into the arguments as raw JSON, so the caller passes the text of an array.
  auto ask = [](int64_t id, std::string status, std::string options) {
    model::ToolCall c;
    c.ToolCallID = "call_" + std::to_string(id);
    c.ToolName = "ask_person";
    c.Status = std::move(status);
    c.Args = R"({"question":"Pick?","options":)" + options + "}";
    return c;
  };
  const std::string two = R"(["a","b"])";
  // Each step departs in one respect from a valid ask, which is completed, has two different
  // options and belongs to no runbook run. "Yes" and "yes" count as the same answer.
  for (const auto& [name, s] : std::vector<std::pair<std::string, model::AgentStep>>{
           {"running", step({ask(1, "running", two)})},
           {"waiting for approval", step({ask(1, "approval_required", two)})},
           {"one answer", step({ask(1, "completed", R"(["a"])")})},
           {"six answers", step({ask(1, "completed", R"(["a","b","c","d","e","f"])")})},
           {"the same answer twice", step({ask(1, "completed", R"(["Yes","yes"])")})},
           {"a runbook step", step({ask(1, "completed", two)}, 9)},
       }) {
    EXPECT_FALSE(QuestionOf(s).has_value()) << name;
  }
  // The first ask fails for having a single option, and the search goes on to the next call
  // instead of giving up on the step.
  auto later = QuestionOf(step({ask(1, "completed", R"(["x"])"), ask(2, "completed", two)}));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->CallID, "call_2") << "a later valid call of the step";
}

}  // namespace
}  // namespace kuv::app
