#include "provider/budget.h"

#include <gtest/gtest.h>

#include "provider/testkit_test.h"

namespace kuv::provider {
namespace {

using testkit::Say;

model::AIModel ModelWith(int64_t window, double chars = 0, double tokens = 0) {
  model::AIModel m;
  m.ContextWindow = window;
  m.MeasuredChars = chars;
  m.MeasuredTokens = tokens;
  return m;
}

Message Assistant(std::vector<std::string> call_ids) {
  Message m = Say(kRoleAssistant, "calling");
  for (auto& id : call_ids) m.ToolCalls.push_back(ToolCall{id, "t", "{}"});
  return m;
}

Message Result(std::string id, std::string content) {
  Message m = Say(kRoleTool, std::move(content));
  m.ToolCallID = std::move(id);
  return m;
}

std::vector<std::string> Roles(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Role + ":" + m.Content.substr(0, 12));
  return out;
}

TEST(Budget, CharactersFromWindowAndMeasurement) {
  struct Case {
    model::AIModel m;
    int64_t budget;
  } cases[] = {
      {ModelWith(0), 0},
      {ModelWith(-5), 0},
      {ModelWith(8000), 0},
      {ModelWith(200000), 364800},
      {ModelWith(200000, 3000, 1000), 547200},  // measured 3 characters per token
      {ModelWith(200000, 3000, 0), 364800},     // half a measurement counts as none
      {ModelWith(8001, 1, 1), 0},               // trunc(0.95)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BudgetFor(c.m), c.budget) << c.m.ContextWindow << " " << c.m.MeasuredChars;
  }
}

TEST(Budget, MessageBudgetTakesTheToolsOff) {
  ToolDef tool{"t", "", R"({"type":"object"})"};
  int64_t bare = ToolsSize(std::vector<ToolDef>{tool});
  tool.Description = std::string(static_cast<size_t>(1000 - bare), 'd');
  std::vector<ToolDef> tools{tool};
  ASSERT_EQ(ToolsSize(tools), 1000);
  EXPECT_EQ(MessageBudget(ModelWith(200000), tools), 363800);
  EXPECT_EQ(MessageBudget(ModelWith(0), tools), 0);
  EXPECT_EQ(MessageBudget(ModelWith(8100), tools), 1);  // tools over the whole budget leave 1
  EXPECT_EQ(ToolsSize({}), 0);
  EXPECT_EQ(ToolsSize(std::vector<ToolDef>{{"bad", "", "{not json"}}), 0);
}

TEST(Budget, FullnessAndMeasurable) {
  auto m = ModelWith(200000);
  EXPECT_EQ(Fullness(nullptr, 100), std::nullopt);
  auto none = ModelWith(0);
  EXPECT_EQ(Fullness(&none, 100), std::nullopt);
  EXPECT_EQ(Fullness(&m, 1), 1);
  EXPECT_EQ(Fullness(&m, 364800), 100);
  EXPECT_EQ(Fullness(&m, 364801), 101);
  EXPECT_EQ(Fullness(&m, 729600), 200);

  EXPECT_FALSE(Measurable(900, 1000));
  EXPECT_TRUE(Measurable(1000, 1000));
  EXPECT_TRUE(Measurable(6000, 1000));
  EXPECT_FALSE(Measurable(6001, 1000));
  EXPECT_FALSE(Measurable(0, 1000));
  EXPECT_FALSE(Measurable(1000, 0));
}

TEST(Budget, SizesAreTheJsonOfTheMessage) {
  Message tool = Result("c1", "");
  EXPECT_EQ(MessageSize(tool), static_cast<int64_t>(std::string(R"({"role":"tool","tool_call_id":"c1"})").size()));
  auto j = ToJson(tool);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"role":"tool","tool_call_id":"c1"})");

  Message user = Say(kRoleUser, "look");
  user.Files.push_back(FilePart{"a.png", "image/png", std::string(1 << 20, 'x')});
  EXPECT_EQ(ToJson(user)->dump(),
            R"({"role":"user","content":"look","files":[{"file_name":"a.png","media_type":"image/png"}]})");

  Message call = Assistant({"c1"});
  call.ToolCalls[0].Args = R"({ "a" : 1 })";
  EXPECT_EQ(ToJson(call)->dump(),
            R"({"role":"assistant","content":"calling","tool_calls":[{"id":"c1","name":"t","args":{"a":1}}]})");
  call.ToolCalls[0].Args = "{broken";
  EXPECT_EQ(MessageSize(call), 0);
}

// The size is counted without building the JSON; it must stay the size of
// the JSON ToJson builds, whatever the text holds.
TEST(Budget, CountedSizeIsTheDumpSize) {
  auto with = [](auto change) {
    Message m = Say(kRoleAssistant, "");
    change(m);
    return m;
  };
  const std::string controls = std::string("a\x01\x1f\x7f b") + '\0' + "c";
  std::vector<Message> cases = {
      Say("", ""),
      Say(kRoleUser, "plain words"),
      Say(kRoleUser, "quotes \" and \\ back\bslash\f\n\r\t done"),
      Say(kRoleUser, controls),
      Say(kRoleUser, "Grüße, 日本語, emoji 🙂, U+2028 \u2028"),
      Say(kRoleUser, "cut \xC3"),                // a sequence cut short
      Say(kRoleUser, "overlong \xC0\xAF"),       // not the shortest form
      Say(kRoleUser, "surrogate \xED\xA0\x80"),  // a surrogate half
      Say(kRoleUser, "stray \x80\xBF tail \xFF"),
      Result("call_\"1\"", "{\"ok\":true}"),
      with([](Message& m) { m.Reasoning = "thinking\nabout it \xE2\x82"; }),
      with([](Message& m) {
        m.ToolCalls = {ToolCall{"c1", "t", R"({ "a" : [1, 2.50, "x\u00e9"], "b": {"c": null} })"},
                       ToolCall{"c2", "n\tame", ""}, ToolCall{"c3", "t", "\"text\""}};
      }),
      with([](Message& m) {
        m.Role = kRoleUser;
        m.Content = "files";
        m.Files = {FilePart{"a \"b\".png", "image/png", "data"}, FilePart{"", "", ""}};
      }),
  };
  // Arguments are sized as they are parsed: every kind of value, numbers
  // printed as the dump prints them, escapes, nesting, a repeated key.
  for (const char* args :
       {R"({})", R"([])", R"( { "a" : [ ] , "b" : { } } )",
        R"({"n":[0,-0,7,-42,18446744073709551615,-9223372036854775808]})",
        R"({"big":123456789012345678901234567890,"f":[2.50,0.1,1E2,-1.5e-7,1e300,3.0]})",
        R"({"t":true,"f":false,"z":null,"s":"a\"b\\c\/d\u00e9\ud83d\ude00\u0001\n"})",
        R"([[[{"deep":[1,[2,[3]]]}]],"x",{"y":{"z":[{}]}}])", R"({"a":1,"a":22,"b":[{"c":1,"c":2}]})",
        R"({"outer":{"a":1},"inner":{"a":2}})", R"("just text")", R"(42)"}) {
    cases.push_back(with([&](Message& m) { m.ToolCalls = {ToolCall{"c1", "t", args}}; }));
  }
  // Plain text is skipped eight bytes at a time: what needs escaping or
  // checking counts the same at every offset from a word's start.
  for (const std::string special :
       {"\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xf0\x9f\x99\x82", "\xff", "\xe2\x82"}) {
    for (size_t before = 0; before < 18; ++before) {
      cases.push_back(Say(kRoleUser, std::string(before, 'a') + special + std::string(9, 'b')));
    }
  }
  for (const Message& m : cases) {
    auto j = ToJson(m);
    ASSERT_TRUE(j);
    EXPECT_EQ(MessageSize(m),
              static_cast<int64_t>(j->dump(-1, ' ', false, base::Json::error_handler_t::replace).size()))
        << j->dump(-1, ' ', true, base::Json::error_handler_t::replace);
  }
}

TEST(Trim, DropsWholeOldStepsAndKeepsSystem) {
  Message sys = Say(kRoleSystem, "instructions");
  Message u1 = Say(kRoleUser, std::string(300, 'a'));
  Message a1 = Assistant({"c1", "c2"});
  Message r1 = Result("c1", "one");
  Message r2 = Result("c2", "two");
  Message u2 = Say(kRoleUser, "latest");
  std::vector<Message> all{sys, u1, a1, r1, r2, u2};
  int64_t fits = MessageSize(sys) + MessageSize(a1) + MessageSize(r1) + MessageSize(r2) + MessageSize(u2);

  EXPECT_EQ(Roles(TrimToBudget(all, 0)), Roles(all));
  EXPECT_EQ(Roles(TrimToBudget(all, TranscriptSize(all))), Roles(all));
  // The old person's message goes; the assistant keeps both of its results.
  EXPECT_EQ(Roles(TrimToBudget(all, fits)), Roles({sys, a1, r1, r2, u2}));
  // One byte less and the tool step no longer fits: only the newest step.
  EXPECT_EQ(Roles(TrimToBudget(all, fits - 1)), Roles({sys, u2}));
}

TEST(Trim, WalkStopsAtTheFirstStepThatDoesNotFit) {
  Message small = Say(kRoleUser, "s");
  Message big = Say(kRoleUser, std::string(500, 'b'));
  Message last = Say(kRoleUser, "newest");
  std::vector<Message> all{small, big, last};
  EXPECT_EQ(Roles(TrimToBudget(all, MessageSize(last) + MessageSize(small))), Roles({last}));
}

TEST(Trim, NeverStartsWithOrphanedToolResults) {
  // Tool results right after a person's message form a step of their own;
  // once that person's message is dropped they go too.
  Message u1 = Say(kRoleUser, std::string(400, 'a'));
  Message r1 = Result("x", "orphan");
  Message u2 = Say(kRoleUser, "newest");
  std::vector<Message> all{u1, r1, u2};
  EXPECT_EQ(Roles(TrimToBudget(all, MessageSize(r1) + MessageSize(u2))), Roles({u2}));
}

TEST(Trim, NewestStepIsSentWholeOrWithItsResultsCut) {
  Message sys = Say(kRoleSystem, std::string(1000, 's'));
  Message huge = Say(kRoleUser, std::string(5000, 'u'));
  // Nothing fits: the newest step (a person's message) is sent whole.
  EXPECT_EQ(Roles(TrimToBudget(std::vector<Message>{sys, Say(kRoleUser, "old"), huge}, 10)), Roles({sys, huge}));

  // Tools took the whole budget (message budget 1): the newest exchange
  // goes with every long result cut to 200 bytes and the marker.
  Message a = Assistant({"c1", "c2", "c3"});
  std::vector<Message> loop{Say(kRoleUser, "q"), a, Result("c1", std::string(5000, '1')), Result("c2", "short"),
                            Result("c3", std::string(216, '3'))};
  auto out = TrimToBudget(loop, 1);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Role, kRoleAssistant);
  EXPECT_EQ(out[1].Content, std::string(200, '1') + std::string(kTruncatedMarker));
  EXPECT_EQ(out[2].Content, "short");
  EXPECT_EQ(out[3].Content, std::string(200, '3') + std::string(kTruncatedMarker));
  EXPECT_EQ(loop[2].Content.size(), 5000u) << "the caller's messages are untouched";
}

// Trimming with the sizes known keeps what trimming by measuring keeps,
// and says how large that is.
TEST(Trim, WithKnownSizesKeepsTheSameMessagesAndCountsThem) {
  Message sys = Say(kRoleSystem, "instructions");
  std::vector<Message> all{sys,
                           Say(kRoleUser, std::string(300, 'a')),
                           Assistant({"c1", "c2"}),
                           Result("c1", std::string(3000, '1')),
                           Result("c2", "two"),
                           Say(kRoleUser, "latest"),
                           Assistant({"c3"}),
                           Result("c3", std::string(600, '3'))};
  const int64_t whole = TranscriptSize(all);
  for (int64_t budget : {int64_t{0}, whole, whole - 1, int64_t{800}, int64_t{400}, int64_t{1}}) {
    SCOPED_TRACE(budget);
    std::vector<Message> measured = TrimToBudget(all, budget);
    Trimmed known = TrimToBudget(all, MessageSizes(all), budget);
    ASSERT_EQ(known.Messages.size(), measured.size());
    for (size_t i = 0; i < measured.size(); ++i) {
      EXPECT_EQ(known.Messages[i].Role, measured[i].Role);
      EXPECT_EQ(known.Messages[i].Content, measured[i].Content);
      EXPECT_EQ(known.Messages[i].ToolCallID, measured[i].ToolCallID);
    }
    EXPECT_EQ(known.Size, TranscriptSize(measured));
  }
}

// The memo measures each message once, and starts again when the
// transcript it is given is shorter than the one it measured.
TEST(Trim, SizeMemoFollowsAGrowingTranscript) {
  std::vector<Message> grows{Say(kRoleSystem, "s"), Say(kRoleUser, "q")};
  SizeMemo memo;
  EXPECT_EQ(memo.Of(grows).size(), 2u);
  EXPECT_EQ(memo.Total(), TranscriptSize(grows));
  grows.push_back(Assistant({"c1"}));
  grows.push_back(Result("c1", "an answer"));
  auto sizes = memo.Of(grows);
  EXPECT_EQ(std::vector<int64_t>(sizes.begin(), sizes.end()), MessageSizes(grows));
  EXPECT_EQ(memo.Total(), TranscriptSize(grows));
  std::vector<Message> rebuilt{Say(kRoleSystem, "a summary")};
  memo.Of(rebuilt);
  EXPECT_EQ(memo.Total(), TranscriptSize(rebuilt));
  memo.Clear();
  EXPECT_EQ(memo.Total(), 0);
}

// Messages dropped from the end and a message replaced leave the memo as
// measuring afresh would.
TEST(Trim, SizeMemoFollowsMessagesDroppedAndReplaced) {
  std::vector<Message> messages{Say(kRoleSystem, "s"), Say(kRoleUser, "q"), Assistant({"c1"}),
                                Result("c1", "an answer")};
  SizeMemo memo;
  memo.Of(messages);
  messages.resize(2);
  memo.Drop(2);
  EXPECT_EQ(memo.Total(), TranscriptSize(messages));
  messages[0] = Say(kRoleSystem, "a longer system prompt");
  memo.Remeasure(0, messages[0]);
  messages.push_back(Say(kRoleUser, "and then"));
  auto sizes = memo.Of(messages);
  EXPECT_EQ(std::vector<int64_t>(sizes.begin(), sizes.end()), MessageSizes(messages));
  EXPECT_EQ(memo.Total(), TranscriptSize(messages));
}

TEST(Trim, ToolResultsCutLargestFirstAndOnlyAsFarAsNeeded) {
  Message a = Assistant({"c1", "c2"});
  std::vector<Message> step{a, Result("c1", std::string(1000, 'x')), Result("c2", std::string(1000, 'y'))};
  int64_t size = TranscriptSize(step);
  // 100 bytes over: the earlier of two equal results loses 100 + marker.
  auto out = TruncateToolResults(step, size - 100);
  EXPECT_EQ(out[1].Content.size(), 900u);
  EXPECT_TRUE(out[1].Content.ends_with(kTruncatedMarker));
  // The marker's line feed is two bytes of JSON, so the other result loses
  // the last few bytes it takes to fit.
  EXPECT_GT(out[2].Content.size(), 990u);
  EXPECT_LE(TranscriptSize(out), size - 100);

  // A cut never splits a character.
  std::vector<Message> utf{a, Result("c1", std::string(300, 'a') + "\xc3\xa9" + std::string(300, 'b'))};
  // 286 over: the cut would fall after the first byte of the two-byte letter.
  auto cut = TruncateToolResults(utf, TranscriptSize(utf) - 286);
  EXPECT_TRUE(cut[1].Content.ends_with(kTruncatedMarker));
  std::string kept = cut[1].Content.substr(0, cut[1].Content.size() - kTruncatedMarker.size());
  EXPECT_EQ(kept, std::string(300, 'a'));
}

}  // namespace
}  // namespace kuv::provider
