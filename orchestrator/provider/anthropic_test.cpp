// The Anthropic client against the vendor fixture.
#include "provider/anthropic.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "provider/explain.h"
#include "provider/testkit_test.h"
#include "vendor_fixture.h"

namespace kuv::provider {
namespace {

using base::Json;
using testkit::Ask;
using testkit::Drain;
using testkit::Say;

// Drives the client over HTTP against a fixture server and checks both ends: what a drained stream
// or a Generate call gives back, and which request bodies the server recorded. The model name in a
// request picks the scripted answer, so a test chooses its scenario through the name it passes to
// Ask. Requests are numbered from 0 in the order they were sent, retries and Generate calls
// included, so an extra call early in a test shifts the indexes used after it. Clients are made
// afresh and share nothing but the server and the process's memory of models that refuse
// reasoning.
class AnthropicTest : public ::testing::Test {
 protected:
  std::shared_ptr<Provider> Client() { return NewAnthropic("sk-test", server_.BaseURL()); }
  Json Body(size_t i) { return Json::parse(server_.Requests().at(i).Body); }

  // GoogleTest builds a new fixture object for each test, so the recorded requests start empty and
  // Body(0) is the test's own first request.
  vendorfixture::Server server_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AnthropicTest, StreamsTextWithUsage) {
  // The temporary client is released at the end of this statement, before the draining; the
  // function Stream hands to StartStream holds its own shared pointer to it.
  auto events = Client()->Stream(ctx_, Ask("claude-text", "hi"));
  ASSERT_TRUE(events);
  auto d = Drain(std::move(*events));
  ASSERT_FALSE(d.err) << d.err->Message();
  EXPECT_EQ(d.text, "Hello, w\u00f6rld \u2014 fine \u2713");
  // Input counts the cached tokens too; message_delta's output count is the
  // total so far, not an increment.
  EXPECT_EQ(d.usage, (Usage{1521, 17, 1200, 300}));
  // Guards the size() - 2 below, which would wrap around on a shorter list. Usage has to come just
  // before done, at the very end.
  ASSERT_GE(d.kinds.size(), 2u);
  EXPECT_EQ(d.kinds[d.kinds.size() - 2], kUsage);
  EXPECT_EQ(d.kinds.back(), kDone);

  auto req = server_.Requests().at(0);
  EXPECT_EQ(req.HeaderValue("x-api-key"), "sk-test");
  EXPECT_EQ(req.HeaderValue("anthropic-version"), "2023-06-01");
  // RequestHeaders sets no user-agent, so this one comes from the default HTTP client used when
  // NewAnthropic gets none.
  EXPECT_EQ(req.HeaderValue("user-agent"), "KUV-http-client");
  EXPECT_EQ(Body(0)["stream"], true);
}

TEST_F(AnthropicTest, ToolLoopWithSignedThinking) {
  GenerateRequest req = Ask("claude-tool", "weather in Paris?");
  req.Reasoning = true;
  req.Tools = {testkit::WeatherTool()};
  auto d = Drain(std::move(*Client()->Stream(ctx_, req)));
  ASSERT_FALSE(d.err) << d.err->Message();
  EXPECT_EQ(d.reasoning, "Let me check the weather.");
  EXPECT_EQ(d.text, "Checking.");
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].ID, "toolu_01");
  EXPECT_EQ(d.calls[0].Name, "get_weather");
  // Args is joined from input_json_delta pieces, so it is compared as parsed JSON and its spacing
  // does not matter.
  EXPECT_EQ(Json::parse(d.calls[0].Args), (Json{{"city", "Paris"}, {"unit", "c"}}));
  ASSERT_EQ(d.thinking.size(), 1u);
  EXPECT_EQ(d.thinking[0].Thinking, "Let me check the weather.");
  // The signature has to come through unchanged, since the next request sends it back with the
  // thinking it signs.
  EXPECT_EQ(d.thinking[0].Signature, vendorfixture::SignThinking("Let me check the weather."));
  EXPECT_EQ(d.usage, (Usage{50, 40, 0, 0}));
  EXPECT_EQ(Body(0)["thinking"]["type"], "enabled");

  // The loop goes on: the vendor wants the signed thinking back first.
  Message asked = Say(kRoleAssistant, d.text);
  asked.Reasoning = d.reasoning;
  // Without this mark AssistantBlocks would leave the thinking out, and ThinkingPossible, seeing a
  // tool result that answers a call without signed thinking, would turn thinking off for the whole
  // request.
  asked.ReasoningBy = "anthropic";
  asked.Thinking = d.thinking;
  asked.ToolCalls = d.calls;
  Message result = Say(kRoleTool, "sunny, 21 C");
  result.ToolCallID = "toolu_01";
  // Only the scripted answer changes; Reasoning and Tools stay as they were, so the second request
  // still asks for thinking.
  req.Model = "claude-text";
  req.Messages.push_back(asked);
  req.Messages.push_back(result);
  auto next = Drain(std::move(*Client()->Stream(ctx_, req)));
  ASSERT_FALSE(next.err) << next.err->Message();
  EXPECT_TRUE(next.done);
  Json sent = Body(1);
  // Index 0 is the question and 1 the assistant's turn. That turn comes after the last user
  // message, so it counts as part of the running tool loop and its blocks go out as thinking, then
  // text, then tool_use.
  EXPECT_EQ(sent["messages"][1]["content"][0]["type"], "thinking");
  EXPECT_EQ(sent["thinking"]["type"], "enabled");
}

TEST_F(AnthropicTest, ToolCallWithoutArguments) {
  auto d = Drain(std::move(*Client()->Stream(ctx_, Ask("claude-tool-noargs", "list"))));
  ASSERT_FALSE(d.err);
  ASSERT_EQ(d.calls.size(), 1u);
  // Empty arguments at content_block_stop count as a finished call, not one cut off, and
  // FinishCall turns them into an empty object.
  EXPECT_EQ(d.calls[0].Args, "{}");
}

// The call script calls whatever tool the person's words name as JSON, with
// their arguments, then says the tool's result.
TEST_F(AnthropicTest, CallScriptCallsTheToolThePersonNamesAndSaysItsResult) {
  GenerateRequest req = Ask("claude-call", R"({"name":"app_logs","arguments":{"lines":5}})");
  req.Tools = {testkit::WeatherTool()};
  auto d = Drain(std::move(*Client()->Stream(ctx_, req)));
  ASSERT_FALSE(d.err) << d.err->Message();
  ASSERT_EQ(d.calls.size(), 1u);
  // This is not the tool the request offered: the client passes on the name the model gives
  // without checking it against req.Tools.
  EXPECT_EQ(d.calls[0].Name, "app_logs");
  EXPECT_EQ(Json::parse(d.calls[0].Args), (Json{{"lines", 5}}));

  // Blank text adds no text block, so this turn is sent as its tool_use block alone.
  Message asked = Say(kRoleAssistant, "");
  asked.ToolCalls = d.calls;
  Message result = Say(kRoleTool, R"({"server":"up"})");
  result.ToolCallID = d.calls[0].ID;
  req.Messages.push_back(asked);
  req.Messages.push_back(result);
  auto next = Drain(std::move(*Client()->Stream(ctx_, req)));
  ASSERT_FALSE(next.err) << next.err->Message();
  EXPECT_TRUE(next.calls.empty());
  EXPECT_EQ(next.text, R"({"server":"up"})");

  auto plain = Drain(std::move(*Client()->Stream(ctx_, Ask("claude-call", "hello"))));
  EXPECT_EQ(plain.text, "No call.");
}

TEST_F(AnthropicTest, StreamFailures) {
  const testkit::StreamFailure cases[] = {
      {"claude-error-event", "busy", "Par", 1},
      {"claude-overloaded", "busy", "", 3},
      {"claude-rate", "rate", "", 3},
      {"claude-cut", "unknown", "Partial", 1},
      {"claude-truncated", "unknown", "Partial", 1},
  };
  testkit::ExpectStreamFailures(
      server_, [this] { return Client(); }, "anthropic", cases);
  auto truncated = Drain(std::move(*Client()->Stream(ctx_, Ask("claude-truncated", "hi"))));
  // Pump reports ErrStreamCut when the events run out before message_stop; base::Is finds it
  // beneath the "anthropic stream" wrapping.
  EXPECT_TRUE(base::Is(*truncated.err, ErrStreamCut));
}

// Text deltas however the vendor spells them, each in a stream of its own:
// the text read, or the failure the stream ends with.
TEST(AnthropicStream, TextDeltasOfEverySpellingReadAlike) {
  auto delta = [](std::string text_member) {
    return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + text_member + "}}";
  };
  struct Case {
    std::string name;
    std::string data;        // the delta event's data line
    std::string text;        // read from it
    std::string fails = "";  // the stream's error begins with this instead
    // The SSE event name. With "error" the stream fails even though the data is a well-formed text
    // delta.
    std::string event = "content_block_delta";
  } cases[] = {
      {"plain", delta(R"("plain words")"), "plain words"},
      {"escapes", delta(R"("a\"b\\c\/d\b\f\n\r\te")"), "a\"b\\c/d\b\f\n\r\te"},
      {"unicode escapes", delta(R"("caf\u00e9 \ud83d\ude00")"), "caf\u00e9 \U0001F600"},
      {"utf-8", delta("\"na\xc3\xafve \xe2\x80\x94 \xe2\x9c\x93\""), "na\xc3\xafve \xe2\x80\x94 \xe2\x9c\x93"},
      {"empty", delta(R"("")"), ""},
      {"long", delta("\"" + std::string(3000, 'x') + "\\n\""), std::string(3000, 'x') + "\n"},
      {"members reordered",
       R"({"index":0,"type":"content_block_delta","delta":{"text":"reordered","type":"text_delta"}})", "reordered"},
      {"spaces", R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "spaced"}})",
       "spaced"},
      {"another index", R"({"type":"content_block_delta","index":12,"delta":{"type":"text_delta","text":"twelve"}})",
       "twelve"},
      {"a member more", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"more","x":1}})",
       "more"},
      {"invalid utf-8", delta("\"bad \xff\""), "", "anthropic stream: cannot decode event"},
      {"cut utf-8", delta("\"bad \xe2\x80\""), "", "anthropic stream: cannot decode event"},
      {"bad escape", delta(R"("bad \x")"), "", "anthropic stream: cannot decode event"},
      {"unclosed", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"open)", "",
       "anthropic stream: cannot decode event"},
      {"bytes after", delta(R"("after")") + "x", "", "anthropic stream: cannot decode event"},
      {"index not JSON", R"({"type":"content_block_delta","index":01,"delta":{"type":"text_delta","text":"x"}})", "",
       "anthropic stream: cannot decode event"},
      {"an error event", delta(R"("not text")"), "", "anthropic stream: received error while streaming", "error"},
  };
  // The blank line ends an event, and data must fit on one line, so line breaks inside a text have
  // to be JSON escapes.
  auto event = [](std::string_view type, std::string_view data) {
    return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
  };
  std::map<std::string, std::string> streams;
  for (const auto& c : cases) {
    // The events around the delta make a complete answer: without message_stop, even a readable
    // delta would end in ErrStreamCut.
    streams["claude-spelling-" + c.name] =
        event("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":1,"output_tokens":1}}})") +
        event("content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
        event(c.event, c.data) + event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
        event("message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})") +
        event("message_stop", R"({"type":"message_stop"})");
  }
  // The route reads streams by reference, so the map is filled before the server starts and
  // declared ahead of it, to be destroyed after it.
  vendorfixture::Server server(
      {.Route = [&](const vendorfixture::Exchange& ex) -> std::optional<vendorfixture::Answer> {
        auto it = streams.find(Json::parse(ex.Body).value("model", ""));
        if (it == streams.end()) return std::nullopt;
        return vendorfixture::Answer{200, it->second};
      }});
  auto client = NewAnthropic("sk-test", server.BaseURL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Drain(std::move(*client->Stream(base::Context::Background(), Ask("claude-spelling-" + c.name, "hi"))));
    if (c.fails.empty()) {
      ASSERT_FALSE(d.err) << d.err->Message();
      EXPECT_EQ(d.text, c.text);
      EXPECT_TRUE(d.done);
    } else {
      ASSERT_TRUE(d.err);
      EXPECT_TRUE(d.err->Message().starts_with(c.fails)) << d.err->Message();
      // Some failing texts begin with readable words; none of them may get out, since text is sent
      // on only once its whole event has been read.
      EXPECT_EQ(d.text, "");
    }
  }
}

TEST_F(AnthropicTest, AnswerCutOffByTheTokenLimit) {
  // Text already streamed stays with the caller, but at message_stop the max_tokens stop reason
  // makes Pump fail before it hands over calls still open or left with incomplete arguments.
  testkit::ExpectCutOffByTokenLimit(*Client(), "claude-max-tokens", "anthropic", "Checking.");
}

TEST_F(AnthropicTest, FinalUsageKeepsTheCacheCountsItLeavesOut) {
  auto d = Drain(std::move(*Client()->Stream(ctx_, Ask("claude-usage-partial", "hi"))));
  ASSERT_FALSE(d.err) << d.err->Message();
  // 21 uncached + 1200 read + 300 written = 1521. Were the omitted cache counts taken as zero, the
  // input would drop to 21.
  EXPECT_EQ(d.usage, (Usage{1521, 17, 1200, 300}));
}

TEST_F(AnthropicTest, CancellationEndsTheStreamQuietly) {
  // A vendor that goes quiet, and one whose whole answer has arrived.
  for (const char* model : {"claude-slow", "claude-long"}) {
    // The one delta is all that may arrive: no error, usage or done follows a cancellation, even
    // when the rest of the answer is already there.
    EXPECT_EQ(testkit::KindsUntilCancelled(*Client(), model), std::vector<std::string>{"content_delta"}) << model;
  }
}

TEST_F(AnthropicTest, ReasoningRefusalIsRetriedAndRemembered) {
  // Refusals are remembered by model name beyond the life of a client, so this test needs a name
  // that has not been refused before.
  std::string model = testkit::Fresh("claude-no-reasoning");
  GenerateRequest req = Ask(model, "hi");
  req.Reasoning = true;
  // Generate does not retry and does not remember.
  auto gen = Client()->Generate(ctx_, req);
  ASSERT_FALSE(gen);
  EXPECT_EQ(Explain(gen.error()), "refused");
  EXPECT_TRUE(gen.error().Message().starts_with("anthropic generate: "));
  EXPECT_FALSE(RefusesReasoning(model));

  auto d = Drain(std::move(*Client()->Stream(ctx_, req)));
  ASSERT_FALSE(d.err) << d.err->Message();
  EXPECT_EQ(d.text, "Hello, w\u00f6rld \u2014 fine \u2713");
  // Request 0 was Generate's, 1 the stream's try with thinking, and 2 its retry without. The retry
  // is allowed because nothing visible had been sent yet.
  ASSERT_EQ(server_.Requests().size(), 3u);
  EXPECT_TRUE(Body(1).contains("thinking"));
  EXPECT_FALSE(Body(2).contains("thinking"));
  EXPECT_TRUE(RefusesReasoning(model));

  // From now on streams of that model go without reasoning at once.
  Drain(std::move(*Client()->Stream(ctx_, req)));
  // One more request, not two: Stream looks up the remembered refusal before it builds the body,
  // though this is a new client.
  ASSERT_EQ(server_.Requests().size(), 4u);
  EXPECT_FALSE(Body(3).contains("thinking"));
}

TEST_F(AnthropicTest, GenerateAndTheRest) {
  auto text = Client()->Generate(ctx_, Ask("claude-text", "hi"));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->Message.Role, kRoleAssistant);
  EXPECT_EQ(text->Message.Content, "Hello, w\u00f6rld \u2014 fine \u2713");
  EXPECT_EQ(text->Usage, (Usage{1521, 17, 1200, 300}));
  // The cache marker belongs to streamed requests only.
  EXPECT_FALSE(Body(0).contains("cache_control"));

  auto tool = Client()->Generate(ctx_, Ask("claude-tool", "weather"));
  ASSERT_TRUE(tool) << tool.error().Message();
  EXPECT_EQ(tool->Message.Reasoning, "Let me check the weather.");
  ASSERT_EQ(tool->Message.Thinking.size(), 1u);
  ASSERT_EQ(tool->Message.ToolCalls.size(), 1u);
  // Here the input arrives as a whole JSON object, which Generate writes out as text to give Args
  // the same form as in a stream.
  EXPECT_EQ(Json::parse(tool->Message.ToolCalls[0].Args), (Json{{"city", "Paris"}, {"unit", "c"}}));

  auto busy = Client()->Generate(ctx_, Ask("claude-overloaded", "hi"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(Explain(busy.error()), "busy");

  auto models = Client()->ListModels(ctx_);
  ASSERT_TRUE(models) << models.error().Message();
  // The order counts: ListModels appends page after page, following last_id while has_more is
  // true.
  EXPECT_EQ(*models,
            (std::vector<ModelInfo>{{"claude-a", "Claude A"}, {"claude-b", "Claude B"}, {"claude-c", "Claude C"}}));

  auto client = Client();
  // Embed and Transcribe fail without sending a request, so placeholder arguments will do.
  EXPECT_TRUE(base::Is(client->Embed(ctx_, "m", {"x"}).error(), ErrUnsupported));
  EXPECT_TRUE(base::Is(client->Transcribe(ctx_, "m", "a.wav", "RIFF").error(), ErrNoTranscription));
  EXPECT_EQ(client->Capabilities(ctx_, "any")->ContextWindow, 0);
  EXPECT_TRUE(client->Capabilities(ctx_, "any")->SupportsReasoning);
  EXPECT_TRUE(client->Media().ReadsFiles);
  EXPECT_FALSE(client->Media().Transcribes);
  EXPECT_EQ(client->Name(), "anthropic");
}

}  // namespace
}  // namespace kuv::provider
