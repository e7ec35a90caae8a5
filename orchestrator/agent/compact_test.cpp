// The pure pieces of compaction, titles and memory distilling: sizes,
// rendering, parts, cleaning and the distilling queue.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "agent/compact.h"
#include "agent/memory.h"
#include "agent/runner.h"
#include "provider/budget.h"
#include "testing/eventually.h"
#include "testing/loglines.h"

namespace kuv::agent {
namespace {

using kuv::testing::Eventually;

model::AgentStep CompactStep(int64_t seq, std::string kind, std::string text) {
  model::AgentStep s;
  s.Seq = seq;
  s.Kind = std::move(kind);
  s.Text = std::move(text);
  return s;
}

model::ToolCall CompactCall(std::string tool, std::string args, std::string result, std::string status = "completed") {
  model::ToolCall c;
  c.ToolName = std::move(tool);
  c.Args = std::move(args);
  c.Result = std::move(result);
  c.Status = std::move(status);
  return c;
}

TEST(Compaction, EscapedLengthCountsTheTextAsAJSONStringWithHTMLSafeEscapes) {
  struct Case {
    std::string text;
    int64_t want;
    bool html;  // escaped for HTML, which the request's own measure does not do
  };
  const Case cases[] = {
      {"", 0, false},
      {"abc", 3, false},
      {"a\"b\\c", 7, false},
      {"\n\t\r\b\f", 10, false},
      {std::string("\x01", 1), 6, false},
      {"\xc3\xb6\xe2\x80\x94\xf0\x9f\x98\x80", 9, false},  // 2 + 3 + 4 bytes
      {"<&>", 18, true},
      {"\u2028\u2029", 12, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapedLen(c.text), c.want) << c.text;
    if (c.html) continue;
    // The same size as the request measures it, less the message around it.
    std::vector<provider::Message> with{{.Role = "user", .Content = "x" + c.text}};
    std::vector<provider::Message> without{{.Role = "user", .Content = "x"}};
    EXPECT_EQ(provider::RequestChars(with, {}) - provider::RequestChars(without, {}), c.want) << c.text;
  }
}

TEST(Compaction, StepsRenderWhatWasSaidAndEveryCallsOutcome) {
  model::AgentStep person = CompactStep(3, "user", "  Book the room  ");
  model::AgentStep blank = CompactStep(4, "assistant", " \n ");
  model::AgentStep acted = CompactStep(5, "assistant", "On it.");
  model::ToolCall declined = CompactCall("send_note", "{}", R"({"ok":true})", "rejected");
  declined.FriendlyName = "Send a note";
  acted.ToolCalls = {declined, CompactCall("book", R"({"room":1})", "", "running"),
                     CompactCall("book", R"({"room":2})", R"({"booked":true})")};
  auto texts = StepTexts({person, blank, acted}, 0);
  ASSERT_EQ(texts.size(), 2u);  // the blank step says nothing
  EXPECT_EQ(texts[0], "[step 3] Person: Book the room\n\n");
  EXPECT_EQ(texts[1],
            "[step 5] Assistant: On it.\n\n"
            "[step 5] Assistant used Send a note (ref 5.1) with {}\nThe person declined it.\n\n"
            "[step 5] Assistant used book (ref 5.2) with {\"room\":1}\nIt did not run.\n\n"
            "[step 5] Assistant used book (ref 5.3) with {\"room\":2}\nIt answered: {\"booked\":true}\n\n");
}

TEST(Compaction, OldLargeToolOutputIsRenderedSetAsideExceptForDelegations) {
  const std::string big_args = R"({"q":")" + std::string(5000, 'a') + R"("})";
  const std::string args_1000 = R"({"q":")" + std::string(1000 - 8, 'a') + R"("})";
  const std::string answer_300(300, 'b');
  const std::string answer_301(301, 'b');
  model::AgentStep old = CompactStep(2, "assistant", "");
  old.ToolCalls = {CompactCall("delegate_fleet", big_args, "done"), CompactCall("search", big_args, "done"),
                   CompactCall("search", args_1000, answer_300), CompactCall("search", "{}", answer_301)};
  auto below = StepTexts({old}, 3);
  ASSERT_EQ(below.size(), 1u);
  const std::string& text = below[0];
  EXPECT_NE(text.find("(ref 2.1) with " + big_args), std::string::npos);  // fleets stay whole
  EXPECT_EQ(text.find("(ref 2.2) with " + big_args), std::string::npos);  // others are set aside
  EXPECT_NE(text.find("(ref 2.2) with {\"set_aside\""), std::string::npos);
  EXPECT_NE(text.find("(ref 2.3) with " + args_1000 + "\nIt answered: " + answer_300 + "\n"), std::string::npos);
  EXPECT_EQ(text.find(answer_301), std::string::npos);
  // At or after the boundary everything is whole.
  EXPECT_NE(StepTexts({old}, 2)[0].find(answer_301), std::string::npos);
}

TEST(Compaction, PartsTakeWholeTextsAndCarryALongOneOver) {
  const std::string first(30000, 'a'), second(15000, 'b');
  auto part = NextPart("", {first, second}, 0, kLargestPart);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->Text, first);
  ASSERT_EQ(part->Rest.size(), 1u);
  auto next = NextPart("S1", part->Rest, 0, kLargestPart);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Text, "Summary of the conversation before this part:\nS1\n\nThe conversation since:\n\n" + second);
  EXPECT_TRUE(next->Rest.empty());

  // One step of 100000 characters goes over three parts or more.
  std::vector<std::string> texts{std::string(100000, 'x') + "\xc3\xb6"};
  std::vector<std::string> parts;
  while (!texts.empty()) {
    auto p = NextPart(parts.empty() ? "" : "S", std::move(texts), 0, kLargestPart);
    ASSERT_TRUE(p.has_value());
    EXPECT_LE(
        EscapedLen(p->Text),
        kLargestPart + EscapedLen("Summary of the conversation before this part:\nS\n\nThe conversation since:\n\n"));
    parts.push_back(p->Text);
    texts = std::move(p->Rest);
  }
  ASSERT_GE(parts.size(), 3u);
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].ends_with("\n[this continues in the next part]\n\n"), i + 1 < parts.size()) << i;
    EXPECT_EQ(parts[i].find("[continued from the previous part]\n") != std::string::npos, i > 0) << i;
  }
  EXPECT_TRUE(parts.back().ends_with("x\xc3\xb6"));  // cut at character boundaries only

  // A window that leaves too little room.
  auto tight = NextPart("", {"a"}, 1999, kLargestPart);
  ASSERT_FALSE(tight.has_value());
  EXPECT_TRUE(base::Is(tight.error(), ErrNoRoomToSummarize));
  auto header_too_big = NextPart(std::string(3000, 's'), {"a"}, 4000, kLargestPart);
  ASSERT_FALSE(header_too_big.has_value());
  // A budget leaves the room under the cap.
  auto budgeted = NextPart("", {std::string(2500, 'a'), "b"}, 2500, kLargestPart);
  ASSERT_TRUE(budgeted.has_value());
  EXPECT_EQ(budgeted->Rest, (std::vector<std::string>{"b"}));
}

TEST(Compaction, SummaryCharsCountTheSummaryAsItIsShown) {
  EXPECT_EQ(SummaryChars(""), 0);
  std::vector<provider::Message> shown{{.Role = "system", .Content = std::string(kSummaryLead) + "Short."}};
  EXPECT_EQ(SummaryChars("Short."), provider::RequestChars(shown, {}));
}

TEST(Titles, AnswersAreCleaned) {
  struct Case {
    std::string answer, want;
  };
  const std::string hundred(100, 'w');
  const Case cases[] = {
      {"Title: Invoice rounding bug.", "Invoice rounding bug"},
      {"Invoice rounding bug\nBecause the user asked", "Invoice rounding bug"},
      {"\u201cQuarterly plan\u201d", "Quarterly plan"},
      {"  \"'Trip to Lisbon'\"  ", "Trip to Lisbon"},
      {"Lisbon trip!?.", "Lisbon trip!?"},
      {hundred, std::string(80, 'w')},
      {std::string(79, 'w') + " tail", std::string(79, 'w')},
      {"\"\"", ""},
      {"title: lower case stays", "title: lower case stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanTitle(c.answer), c.want) << c.answer;
}

TEST(Memory, DistillingIsDueOnTheFirstAndEveryFifthMessageOrWhenFlagged) {
  tool::Loadout tools;
  tool::Schema clock;
  clock.Name = "current_time";
  clock.FriendlyName = "Current time";
  tool::Schema hidden;
  hidden.Name = "look_back";
  hidden.Kind = std::string(tool::kInternal);
  tool::Schema plain;
  plain.Name = "search";
  tools.Schemas = {clock, hidden, plain};
  MemoryFlag none;
  for (int64_t n : {0, 2, 3, 4, 6}) EXPECT_FALSE(MemoryDue(n, none, 1, 2, 3, 4, tools)) << n;
  for (int64_t n : {1, 5, 10}) {
    auto req = MemoryDue(n, none, 1, 2, 3, 4, tools);
    ASSERT_TRUE(req) << n;
    EXPECT_EQ(req->Scopes, (std::vector<std::string>{"user", "workspace"}));
    EXPECT_EQ(req->Tools, "- current_time (Current time)\n- search");
    EXPECT_EQ(req->Hint, "");
  }
  MemoryFlag flag;
  NoteMemoryFlag(flag, R"({"scope":"person","note":" likes tea "})");
  NoteMemoryFlag(flag, R"({"scope":"person","note":"works nights"})");
  EXPECT_FALSE(MemoryDue(3, flag, 1, 2, 3, 0, tools));  // no model
  auto flagged = MemoryDue(3, flag, 1, 2, 3, 4, tools);
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->Scopes, (std::vector<std::string>{"user"}));
  EXPECT_EQ(flagged->Hint, "likes tea\nworks nights");
  auto periodic = MemoryDue(5, flag, 1, 2, 3, 4, tools);
  ASSERT_TRUE(periodic);
  EXPECT_EQ(periodic->Scopes, (std::vector<std::string>{"user", "workspace"}));
  EXPECT_EQ(periodic->Hint, "likes tea\nworks nights");
  MemoryFlag other;
  NoteMemoryFlag(other, R"({"scope":"team","note":""})");
  EXPECT_EQ(MemoryDue(3, other, 1, 2, 3, 4, tools)->Scopes, (std::vector<std::string>{"user", "workspace"}));
}

TEST(Memory, TheTaskCarriesTheNoteToolsHintAndRecentLines) {
  std::vector<model::AgentStep> steps;
  for (int i = 0; i < 14; ++i)
    steps.push_back(CompactStep(i, i % 2 == 0 ? "user" : "assistant", "line " + std::to_string(i)));
  steps.push_back(CompactStep(14, "assistant", "   "));
  model::AgentStep partial = CompactStep(15, "assistant", "half");
  partial.Partial = true;
  steps.push_back(partial);
  steps.push_back(CompactStep(16, "user", std::string(600, 'z')));
  std::string recent = RecentConversation(steps);
  EXPECT_TRUE(recent.starts_with("Assistant: line 3\n\nUser: line 4")) << recent;
  EXPECT_TRUE(recent.ends_with("Assistant: line 13\n\nUser: " + std::string(500, 'z')));
  EXPECT_EQ(RecentConversation({CompactStep(1, "assistant", " ")}), "");

  EXPECT_EQ(
      MemoryTask(" - Prefers tea \n", "", "", "User: hi"),
      "## Existing note\n- Prefers tea\n\n## Tools that exist\n(none)\n\n## Recent conversation\nUser: hi\n\n---\n"
      "Produce the updated note now, or the existing note unchanged if nothing lasting was learned.");
  EXPECT_EQ(MemoryTask("", "- search", "likes tea", "User: hi"),
            "## Tools that exist\n- search\n\n## What the assistant asked to remember\nlikes tea\n\n## Recent "
            "conversation\nUser: hi\n\n---\nProduce the updated note now, or the existing note unchanged if nothing "
            "lasting was learned.");
  EXPECT_TRUE(MemoryInstructions("user").starts_with("You maintain a concise profile of a person"));
  EXPECT_TRUE(MemoryInstructions("workspace").starts_with("You maintain an assistant's own working notes"));
  EXPECT_TRUE(MemoryInstructions("other").starts_with("Output ONLY the updated note"));

  EXPECT_FALSE(NoteToKeep("- a", "  - a \n"));
  EXPECT_FALSE(NoteToKeep("- a", " "));
  EXPECT_EQ(*NoteToKeep("- a", "- b"), "- b");
  EXPECT_EQ(*NoteToKeep("", std::string(1999, 'n') + " " + std::string(500, 'n')), std::string(1999, 'n'));
}

TEST(Memory, AFullQueueDropsTheRequestAndTheDrainTakesThemInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<int64_t> order;
  std::atomic<int> started{0};
  kuv::testing::LogLines lines;
  MemoryQueue queue(
      [&](const DistillRequest& r) {
        ++started;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
        order.push_back(r.SessionID);
      },
      lines.Log(), 3);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_TRUE(queue.Enqueue({.SessionID = 1}));  // waits: nothing drains yet
  queue.Run(ctx);
  ASSERT_TRUE(Eventually([&] { return started == 1; }));
  for (int64_t id : {2, 3, 4}) EXPECT_TRUE(queue.Enqueue({.SessionID = id}));
  EXPECT_FALSE(queue.Enqueue({.SessionID = 5}));  // busy on one, three waiting
  EXPECT_TRUE(lines.Has("memory queue full; dropping a memory update"));
  EXPECT_EQ(queue.Waiting(), 3u);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 4;
  }));
  EXPECT_EQ(order, (std::vector<int64_t>{1, 2, 3, 4}));

  // Once serving ends, requests wait and are not taken.
  cancel();
  queue.Wait();
  EXPECT_TRUE(queue.Enqueue({.SessionID = 6}));
  queue.Wait();
  EXPECT_EQ(queue.Waiting(), 1u);
}

}  // namespace
}  // namespace kuv::agent
