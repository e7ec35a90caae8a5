/*
 * Tests that messages brought up to date equal messages built from nothing, and that KeptMessages
 * gives each conversation its own back within a size bound. History holds a conversation and turns
 * it into MessageSources, and Talk makes the one the tests start from. The update test alters that
 * History between two Updates of one object, then compares the outcome with a new object given the
 * same History.
 */
#include "agent/kept.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/testkit.h"
#include "agent/transcript.h"

namespace kuv::agent {
namespace {

using Steps = std::vector<std::shared_ptr<const model::AgentStep>>;
using testkit::Described;

std::shared_ptr<const model::AgentStep> Step(int64_t seq, std::string kind, std::string text,
                                             std::vector<model::ToolCall> calls = {}) {
  model::AgentStep s;
  s.Seq = seq;
  s.Kind = std::move(kind);
  s.Text = std::move(text);
  s.Vendor = "anthropic";
  s.CreatedAt = base::Time(std::chrono::hours(24 * 20000 + seq));
  s.ToolCalls = std::move(calls);
  return std::make_shared<const model::AgentStep>(std::move(s));
}

model::ToolCall Answered(std::string id, std::string result, std::string status = "completed") {
  model::ToolCall c;
  c.ToolCallID = std::move(id);
  c.ToolName = "read_page";
  c.Args = R"({"page":1})";
  c.Result = std::move(result);
  c.Status = std::move(status);
  return c;
}

// A conversation as one read finds it, with what its messages are shaped
// with; `from` is the first step sent (a summary stands for those before).
struct History {
  Steps steps;
  std::vector<std::string> added;
  std::vector<provider::Message> head;
  Dates dated = PersonDates("Europe/Berlin");
  int64_t boundary = 0;
  size_t from = 0;

  // Makes a new read each time but shares the step objects, so a step that was not replaced keeps
  // its address, which is what Reusable compares. added must be empty or as long as steps, because
  // both are read at the same index.
  MessageSources Sources() const {
    auto read = std::make_shared<store::TranscriptRead>();
    read->Steps = steps;
    MessageSources s{.Read = read, .Added = {}, .Dated = dated, .Boundary = boundary};
    for (size_t i = from; i < steps.size(); ++i) {
      s.Steps.push_back(steps[i].get());
      if (!added.empty()) s.Added.push_back(added[i]);
    }
    return s;
  }
};

provider::Message Plain(std::string_view role, std::string text) {
  return {.Role = std::string(role), .Content = std::move(text)};
}

// Ends with a call waiting for the person's approval.
History Talk() {
  History c;
  c.steps = {Step(0, "user", "Read me the first page."),
             Step(1, "assistant", "Reading.", {Answered("call_1", std::string(400, 'p'))}), Step(2, "user", "And now?"),
             Step(3, "assistant", "", {Answered("call_2", "", "approval_required")})};
  c.added = {"", "", "", ""};
  c.head = {Plain(provider::kRoleSystem, "You help.")};
  return c;
}

// Whatever happened to the conversation since its messages were kept, they
// are brought up to what building them afresh gives, sizes included.
TEST(BuiltMessagesTest, KeptMessagesFollowEveryChangeAsBuildingAfreshWould) {
  struct Case {
    std::string name;
    std::function<void(History&)> change;
  };
  // The changes reach the separate ways an update can go: a replaced step ends the reusable run,
  // another zone leaves nothing to reuse, and a changed head is swapped at the same or another
  // length. The step read anew is equal in content but a new object, so it is built again and must
  // come out the same.
  const std::vector<Case> cases = {
      {"nothing changed", [](History&) {}},
      {"steps added",
       [](History& c) {
         c.steps.push_back(Step(4, "user", "Page two?"));
         c.steps.push_back(Step(5, "assistant", "", {Answered("call_2", "two")}));
         c.steps.push_back(Step(6, "user", "Thanks."));
         // Sources reads added at each step's index, so it has to grow along with steps.
         c.added.resize(c.steps.size());
       }},
      {"a call's step written again without its call, the person's next words lose their lead",
       [](History& c) { c.steps[1] = Step(1, "assistant", "I cannot read it."); }},
      {"the waiting call answered",
       [](History& c) { c.steps[3] = Step(3, "assistant", "", {Answered("call_2", "two")}); }},
      {"the newest step written again", [](History& c) { c.steps[3] = Step(3, "assistant", "Page one, whole."); }},
      {"the same step read anew", [](History& c) { c.steps[2] = std::make_shared<model::AgentStep>(*c.steps[2]); }},
      {"a summary stands for the first steps",
       [](History& c) {
         // Step 2 now stands first, where step 0 was, so no step is reused, while the head grows
         // from one message to two.
         c.from = 2;
         c.head.push_back(Plain(provider::kRoleSystem, "Summary: page one was read."));
       }},
      {"older output set aside", [](History& c) { c.boundary = 3; }},
      {"the person's zone changed", [](History& c) { c.dated = PersonDates("Asia/Tokyo"); }},
      {"the system prompt changed", [](History& c) { c.head[0].Content = "You help, briefly."; }},
      {"no system prompt", [](History& c) { c.head.clear(); }},
      {"one more message before the steps",
       [](History& c) { c.head.push_back(Plain(provider::kRoleSystem, "You also plan.")); }},
      {"an upload read", [](History& c) { c.added[2] = "\n[file notes.pdf]"; }},
      {"the conversation is gone",
       [](History& c) {
         c.steps.clear();
         c.added.clear();
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    History c = Talk();
    BuiltMessages kept;
    kept.Update(c.Sources(), c.head);
    // A turn appends its own messages, and gives them back for keeping.
    kept.Messages.push_back(Plain(provider::kRoleAssistant, "said in the turn"));
    // Measured with the extra message in place, so that Rewind has a size to drop as well as a
    // message.
    kept.Sizes.Of(kept.Messages);
    ASSERT_TRUE(kept.Rewind());

    // A step that changed is read as a new object; one that did not is
    // the same object in the next read.
    tc.change(c);
    kept.Update(c.Sources(), c.head);
    BuiltMessages afresh;
    afresh.Update(c.Sources(), c.head);
    EXPECT_EQ(Described(kept.Messages), Described(afresh.Messages));
    const std::span<const int64_t> sizes = kept.Sizes.Of(kept.Messages);
    // Sizes carried through the update are held against sizes measured from scratch: one left at a
    // wrong position shows here even when the messages match.
    EXPECT_EQ(std::vector<int64_t>(sizes.begin(), sizes.end()), provider::MessageSizes(afresh.Messages));
    EXPECT_EQ(kept.Sizes.Total(), provider::TranscriptSize(afresh.Messages));
  }
}

TEST(KeptMessagesTest, EachConversationGetsBackOnlyWhatItKept) {
  KeptMessages kept(1 << 20);
  History first = Talk();
  History second = Talk();
  // With the same first step both conversations would build the same messages, and a mix-up
  // between them would go unseen.
  second.steps[0] = Step(0, "user", "Another conversation.");
  BuiltMessages a, b;
  a.Update(first.Sources(), first.head);
  b.Update(second.Sources(), second.head);
  const auto a_built = Described(a.Messages), b_built = Described(b.Messages);
  a.Messages.push_back(Plain(provider::kRoleUser, "said in the turn"));
  kept.Keep(1, std::move(a));
  kept.Keep(2, std::move(b));
  // Messages not built from steps are not kept.
  kept.Keep(3, BuiltMessages({Plain(provider::kRoleUser, "made elsewhere")}));

  EXPECT_EQ(Described(kept.Take(2).Messages), b_built);
  // a_built was taken before the extra message was appended, so this also shows that Keep removed
  // it.
  EXPECT_EQ(Described(kept.Take(1).Messages), a_built);
  EXPECT_TRUE(kept.Take(1).Messages.empty()) << "taken out until kept again";
  EXPECT_TRUE(kept.Take(3).Messages.empty());
}

TEST(KeptMessagesTest, TheLeastRecentlyKeptGoFirstWhenFull) {
  History c = Talk();
  auto built = [&] {
    BuiltMessages b;
    b.Update(c.Sources(), c.head);
    return b;
  };
  BuiltMessages one = built();
  // The same sum that Keep works out, so the two have to change together. A bound of 2 * each then
  // has room for exactly two of these conversations.
  const size_t each = 2 * static_cast<size_t>(one.Sizes.Total()) + one.Messages.size() * sizeof(provider::Message);
  KeptMessages kept(2 * each);
  kept.Keep(1, std::move(one));
  kept.Keep(2, built());
  // Leaves 2 as the least recently kept. Keeping 3 next would need three times each, over the
  // bound, so 2 is dropped and 1 stays.
  kept.Keep(1, kept.Take(1));  // kept again: now the most recent
  kept.Keep(3, built());
  EXPECT_FALSE(kept.Take(1).Messages.empty());
  EXPECT_TRUE(kept.Take(2).Messages.empty());
  EXPECT_FALSE(kept.Take(3).Messages.empty());

  // One byte too small for a single conversation, which is then not kept even when it is alone.
  KeptMessages small(each - 1);
  small.Keep(1, built());
  EXPECT_TRUE(small.Take(1).Messages.empty()) << "larger than the bound";
}

}  // namespace
}  // namespace kuv::agent
