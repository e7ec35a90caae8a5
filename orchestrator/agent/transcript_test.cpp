/*
 * Exercises the step-to-message conversion, the filter for the main conversation, dispatcher
 * rewriting, the streaming buffer, the checkpoint timer and the date lines. Steps are built by
 * hand with User, Assistant and Done, and Conversation replays them through AppendStep, so no
 * store or model takes part. Expected messages are picked by position, so adding a step or a call
 * to a case shifts the indexes after it.
 */
#include "agent/transcript.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "agent/setaside.h"

namespace kuv::agent {
namespace {

using namespace std::chrono_literals;

// The messages of a conversation's steps, after the system prompt, as the
// turn builds them step by step.
std::vector<provider::Message> Conversation(std::string_view system_prompt, const std::vector<model::AgentStep>& steps,
                                            std::string_view skip_call, int64_t boundary, const Dates* dates,
                                            bool preview) {
  std::vector<provider::Message> out;
  // An empty prompt adds no message, which puts the first step's message at index 0.
  if (!system_prompt.empty())
    out.push_back({.Role = std::string(provider::kRoleSystem), .Content = std::string(system_prompt)});
  const StepShaping shaping{.SkipCall = skip_call, .Boundary = boundary, .Dated = dates, .Preview = preview};
  for (const auto& step : steps) AppendStep(out, step, "", shaping);
  return out;
}

// The calendar fields are read as UTC, so expectations in another zone must allow for its offset.
base::Time At(int y, unsigned m, unsigned d, int hour, int minute = 0) {
  return date::sys_days(date::year(y) / date::month(m) / date::day(d)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute);
}

model::AgentStep User(int64_t seq, std::string text) {
  model::AgentStep s;
  s.Seq = seq;
  s.Kind = "user";
  s.Text = std::move(text);
  // A fixed time; the conversation cases pass no dates, so it never shows in their messages.
  s.CreatedAt = At(2026, 3, 3, 9, 30);
  return s;
}

model::AgentStep Assistant(int64_t seq, std::string text, std::vector<model::ToolCall> calls = {}) {
  model::AgentStep s;
  s.Seq = seq;
  s.Kind = "assistant";
  s.Vendor = "anthropic";
  s.Text = std::move(text);
  s.ToolCalls = std::move(calls);
  return s;
}

model::ToolCall Done(std::string id, std::string name, std::string result, std::string status = "completed") {
  model::ToolCall c;
  c.ToolCallID = std::move(id);
  c.ToolName = std::move(name);
  // A valid empty object, which ModelArgs hands through unchanged; cases about arguments overwrite
  // it.
  c.Args = "{}";
  c.Result = std::move(result);
  c.Status = std::move(status);
  return c;
}

TEST(ConversationTest, ToolAnswersFollowTheirCallsAndLaterWordsAreMarked) {
  std::vector<model::AgentStep> steps = {
      User(0, "What time is it?"),
      Assistant(1, "\n\n",
                {Done("c1", "current_time", R"({"now":"noon"})"), Done("c2", "search", "", "running"),
                 Done("c3", "send", "", "approval_required")}),
      User(2, "Also, hurry."),
      User(3, "Please."),
      Assistant(4, "It is noon."),
      User(5, "Thanks."),
  };
  // A step with reasoning but no text or calls must add no message.
  model::AgentStep thinking = Assistant(6, "");
  thinking.Reasoning = "only thoughts";
  steps.push_back(thinking);

  auto m = Conversation("You help.", steps, "", 0, nullptr, true);
  // The prompt, the first question, the assistant message, its three answers, two user messages,
  // the reply and the thanks make 10; the reasoning-only step adds nothing.
  ASSERT_EQ(m.size(), 10u);
  EXPECT_EQ(m[0].Role, "system");
  EXPECT_EQ(m[1].Content, "What time is it?");
  EXPECT_EQ(m[2].Role, "assistant");
  EXPECT_EQ(m[2].ReasoningBy, "anthropic");
  ASSERT_EQ(m[2].ToolCalls.size(), 3u);
  EXPECT_EQ(m[3].Content, R"({"now":"noon"})");
  EXPECT_EQ(m[4].Content, kNotCarriedOut);  // died while running
  EXPECT_EQ(m[5].Content, kNotCarriedOut);  // still waiting for approval
  EXPECT_EQ(m[6].Content, std::string(kAfterToolResults) + "Also, hurry.");
  // Marked as well, because looking back passes over "Also, hurry." and lands on the answer to c3.
  EXPECT_EQ(m[7].Content, std::string(kAfterToolResults) + "Please.");
  EXPECT_EQ(m[8].Content, "It is noon.");
  EXPECT_EQ(m[9].Content, "Thanks.");  // after the model's words: not marked

  // Skipping c2 removes its answer message only, so the check is on ToolCallID and not on the
  // assistant message's list of calls.
  auto skipped = Conversation("", steps, "c2", 0, nullptr, true);
  for (const auto& msg : skipped) EXPECT_NE(msg.ToolCallID, "c2");
  EXPECT_EQ(skipped[0].Role, "user");
}

TEST(ConversationTest, OlderLargeOutputIsSetAsideBelowTheBoundary) {
  // The two lengths straddle the limit for old answers: 301 characters are set aside, while the
  // 300 of the next call are kept whole.
  model::ToolCall big = Done("c1", "query", std::string(301, 'r'));
  big.Args = R"({"sql":")" + std::string(1000, 'q') + R"("})";
  model::ToolCall edge = Done("c2", "query", std::string(300, 'r'));
  // Far over the limit, yet kept, since calls of this tool are exempt from being set aside.
  model::ToolCall delegated = Done("c3", "delegate", std::string(5000, 'r'));
  std::vector<model::AgentStep> steps = {Assistant(9, "", {big, edge, delegated}),
                                         Assistant(10, "", {Done("c4", "query", std::string(5000, 'r'))})};

  // With boundary 10 only step 9 is old. It gives messages 0 to 3, the assistant's and three
  // answers; step 10 gives 4 and 5, and its 5000 characters stay.
  auto m = Conversation("", steps, "", 10, nullptr, true);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].ToolCalls[0].Args, SetAsideArguments(big, "9.1"));
  EXPECT_EQ(m[1].Content, "[set aside: what query answered, 301 characters. look_back with ref \"9.1\" reads it]");
  EXPECT_EQ(m[2].Content, std::string(300, 'r'));
  EXPECT_EQ(m[3].Content, std::string(5000, 'r'));
  EXPECT_EQ(m[5].Content, std::string(5000, 'r'));
}

TEST(ConversationTest, BrokenArgumentsAreShownAsAnEmptyObject) {
  model::ToolCall broken = Done("c1", "query", R"({"error":"bad","success":false})", "failed");
  // This is valid JSON, but it is a string and not an object, so the leading quote is enough to
  // have it shown as {}.
  broken.Args = R"("{\"sql\": ")";  // how the store keeps a text that was not JSON
  auto m = Conversation("", {Assistant(1, "", {broken})}, "", 0, nullptr, true);
  EXPECT_EQ(m[0].ToolCalls[0].Args, "{}");
  EXPECT_EQ(ModelArgs(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(ModelArgs(" \n{\"a\": [1, 2]}\t"), " \n{\"a\": [1, 2]}\t") << "kept as the model wrote them";
  // Only a whole JSON object passes.
  for (const char* not_object : {"{oops", "", "  ", "[1]", "\"text\"", "42", "null", R"({"a":1} {"b":2})", "{} x"}) {
    // Blank text and values such as [1] or 42 fail on their first character. "{oops", the two
    // objects in a row and "{} x" start with a brace and are refused only by the full JSON check.
    EXPECT_EQ(ModelArgs(not_object), "{}") << not_object;
  }
}

TEST(GatewayStepsTest, KeepsOnlyTheMainConversation) {
  model::AgentStep sub = Assistant(1, "inner");
  sub.AgentKey = "researcher";
  model::AgentStep runbook_work = Assistant(2, "work");
  runbook_work.RunbookRunID = 5;
  runbook_work.RunbookStep = 2;
  // RunbookStep stays 0 here, which is what separates a run's own words from the work of its step
  // 2 above.
  model::AgentStep runbook_words = Assistant(3, "words");
  runbook_words.RunbookRunID = 5;
  auto kept = GatewaySteps({User(0, "hi"), sub, runbook_work, runbook_words});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Seq, 0);
  EXPECT_EQ(kept[1].Seq, 3);
}

TEST(DiscoveredTest, ADispatchersCallBecomesTheCallItNames) {
  SchemaIndex index;
  // The only entry that dispatches; the same arguments sent to "plain" below must be left alone.
  index["integrations"] = tool::Schema{.Name = "integrations", .Dispatches = true};
  index["crm_find"] = tool::Schema{.Name = "crm_find"};
  index["plain"] = tool::Schema{.Name = "plain"};

  // Spaces and capitals around the operation are tolerated, and absent arguments become {}.
  auto d = Discovered("integrations", R"({"operation":" Call ","tool":"crm_find"})", index);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first, "crm_find");
  EXPECT_EQ(d->second, "{}");
  d = Discovered("integrations", R"({"operation":"call","tool":"crm_find","arguments":{"q":"acme"}})", index);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->second, R"({"q":"acme"})");
  // Each of these four fails for one reason: another operation, a target not in the index, a
  // caller that does not dispatch, and text that is not JSON.
  EXPECT_FALSE(Discovered("integrations", R"({"operation":"describe","tool":"crm_find"})", index));
  EXPECT_FALSE(Discovered("integrations", R"({"operation":"call","tool":"missing"})", index));
  EXPECT_FALSE(Discovered("plain", R"({"operation":"call","tool":"crm_find"})", index));
  EXPECT_FALSE(Discovered("integrations", "not json", index));
}

TEST(StepBufferTest, BuildsTheStoredStep) {
  StepBuffer b;
  EXPECT_EQ(b.Spoken(), 0);
  b.AddReasoning("thinking");
  EXPECT_EQ(b.Spoken(), 0);  // reasoning is not an answer
  b.AddContent("Hi");
  b.AddToolCall({"c1", "crm_find", R"({"q":"x"})"});
  // Two bytes of "Hi" plus one call.
  EXPECT_EQ(b.Spoken(), 3);

  SchemaIndex index;
  index["crm_find"] = tool::Schema{.Name = "crm_find", .FriendlyName = "Find in CRM", .Service = "crm"};
  Turn turn;
  turn.SessionID = 4;
  turn.WorkspaceID = 2;
  provider::Resolved model;
  model.Vendor.VendorKey = "anthropic";
  model.Model.ModelKey = "claude";
  // The tool is in the index but does not dispatch, so the call keeps its name and only gains the
  // friendly name and service.
  model::AgentStep s = b.Step(turn, 17, model, &index, false);
  EXPECT_EQ(s.Seq, 17);
  EXPECT_EQ(s.Kind, "assistant");
  EXPECT_EQ(s.Vendor, "anthropic");
  EXPECT_EQ(s.Model, "claude");
  EXPECT_EQ(s.Text, "Hi");
  EXPECT_EQ(s.Reasoning, "thinking");
  ASSERT_EQ(s.ToolCalls.size(), 1u);
  EXPECT_EQ(s.ToolCalls[0].FriendlyName, "Find in CRM");
  EXPECT_EQ(s.ToolCalls[0].Service, "crm");
  EXPECT_EQ(s.ToolCalls[0].Status, "running");
  EXPECT_EQ(s.ToolCalls[0].WorkspaceID, 2);
}

TEST(CheckpointerTest, StopsOnceAndWritesNothingAfter) {
  // Atomic because the saves run on another thread than the checks, and declared before the
  // Checkpointer so that it outlives the callback that refers to it.
  std::atomic<int> saves{0};
  Checkpointer c(base::Context::Background(), 10ms, [&] { ++saves; });
  // Room for several 10ms intervals, though only one save is required, since thread scheduling can
  // delay ticks.
  std::this_thread::sleep_for(60ms);
  c.Stop();
  const int seen = saves;
  EXPECT_GT(seen, 0);
  // A second Stop must do no harm; the destructor stops the timer once more after it.
  c.Stop();
  // Three intervals long, enough for a timer still alive to raise the count.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(saves, seen);
}

TEST(DatesTest, DatesInThePersonsZoneOrInUTC) {
  EXPECT_EQ(PersonDates("").Line(At(2026, 3, 3, 9, 30)), "[Sent on Tuesday, 3 March 2026, in the morning (UTC).]\n\n");
  // An unknown zone falls back to UTC just as an empty one does, and the line says so with
  // "(UTC)".
  EXPECT_EQ(PersonDates("Not/AZone").Line(At(2026, 3, 3, 9, 30)),
            "[Sent on Tuesday, 3 March 2026, in the morning (UTC).]\n\n");
  // 13:00 UTC is 14:00 in Berlin in March.
  EXPECT_EQ(PersonDates(" Europe/Berlin ").Line(At(2026, 3, 3, 13)),
            "[Sent on Tuesday, 3 March 2026, in the afternoon.]\n\n");
  // Here UTC is the person's own zone, so the line carries no "(UTC)" mark.
  EXPECT_EQ(PersonDates("UTC").Line(At(2026, 3, 3, 22)), "[Sent on Tuesday, 3 March 2026, at night.]\n\n");
  // Without a zone set up, or with a default time as on the next line, there is no date line at
  // all.
  EXPECT_EQ(Dates().Line(At(2026, 3, 3, 9)), "");
  EXPECT_EQ(PersonDates("UTC").Line(base::Time{}), "");

  struct Case {
    int hour, minute;
    std::string part;
  };
  // Pins where each part begins: morning at 5:00, afternoon at 12:00, evening at 17:00 and night
  // at 21:00, which runs past midnight to 4:59.
  for (const Case& c : std::vector<Case>{{4, 59, "night"},
                                         {5, 0, "morning"},
                                         {11, 59, "morning"},
                                         {12, 0, "afternoon"},
                                         {17, 0, "evening"},
                                         {21, 0, "night"},
                                         {0, 0, "night"}}) {
    EXPECT_EQ(PartOfDay(At(2026, 3, 3, c.hour, c.minute)), c.part) << c.hour << ":" << c.minute;
  }
}

}  // namespace
}  // namespace kuv::agent
