// The responses client against the vendor fixture.
#include "provider/openai_responses.h"

#include <gtest/gtest.h>

#include "provider/explain.h"
#include "provider/testkit_test.h"
#include "provider/transport.h"
#include "vendor_fixture.h"

namespace kuv::provider {
namespace {

using base::Json;
using testkit::Ask;
using testkit::Drain;
using testkit::Say;

// GoogleTest builds a new fixture for every test, so the server's request list starts empty and
// index 0 is the test's own first request. The model name in a request picks what the server
// answers.
class ResponsesTest : public ::testing::Test {
 protected:
  // Each call builds a new client against the same server, so whatever one call remembers for the
  // next must live outside the client object.
  std::shared_ptr<Provider> Client() {
    auto c = NewOpenAIResponses("sk-test", server_.BaseURL() + "/v1", nullptr, *DialectFor("openai"));
    EXPECT_TRUE(c);
    return *c;
  }
  Json Body(size_t i) { return Json::parse(server_.Requests().at(i).Body); }

  vendorfixture::Server server_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ResponsesTest, StreamsText) {
  auto d = Drain(std::move(*Client()->Stream(ctx_, Ask("resp-text", "hi"))));
  ASSERT_FALSE(d.err) << d.err->Message();
  EXPECT_EQ(d.text, "Hello, w\u00f6rld \u2014 fine \u2713");
  // In order: input, output, cache read, cache write. 32 of the 40 input tokens came from the
  // cache; the stream expects 0 cache writes where Generate expects 4 for the same model name.
  EXPECT_EQ(d.usage, (Usage{40, 9, 32, 0}));
  EXPECT_EQ(d.kinds.back(), kDone);
  EXPECT_EQ(server_.Requests().at(0).Target, "/v1/responses");
  EXPECT_EQ(Body(0)["stream"], true);
  EXPECT_EQ(Body(0)["store"], false);
}

TEST_F(ResponsesTest, ToolCallAndTheLoop) {
  GenerateRequest req = Ask("resp-tool", "weather?");
  req.Tools = {testkit::WeatherTool()};
  req.Reasoning = true;
  auto d = Drain(std::move(*Client()->Stream(ctx_, req)));
  ASSERT_FALSE(d.err) << d.err->Message();
  EXPECT_EQ(d.reasoning, "Thinking...");
  EXPECT_EQ(d.text, "Let me look.");
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].ID, "call_a");
  EXPECT_EQ(d.calls[0].Args, R"({"city":"Paris"})");
  EXPECT_EQ(d.usage, (Usage{100, 20, 64, 0}));

  // The second turn of the tool loop. The result must name the call it answers, so "call_a" stands
  // in both messages, and the assistant's message goes before the result.
  Message asked = Say(kRoleAssistant, d.text);
  asked.ToolCalls = d.calls;
  Message result = Say(kRoleTool, "sunny");
  result.ToolCallID = "call_a";
  req.Model = "resp-text";
  req.Messages.insert(req.Messages.end(), {asked, result});
  auto next = Drain(std::move(*Client()->Stream(ctx_, req)));
  EXPECT_FALSE(next.err) << next.err->Message();

  auto none = Drain(std::move(*Client()->Stream(ctx_, Ask("resp-tool-noargs", "list"))));
  ASSERT_EQ(none.calls.size(), 1u);
  // A call without arguments still arrives as an object, because Args has to hold one complete
  // JSON value and an empty string is none.
  EXPECT_EQ(none.calls[0].Args, "{}");
}

TEST_F(ResponsesTest, StreamFailures) {
  const testkit::StreamFailure cases[] = {
      {"resp-error-event", "rate", "Par", 1}, {"resp-overloaded", "busy", "", 3},          {"resp-rate", "rate", "", 3},
      {"resp-cut", "unknown", "Partial", 1},  {"resp-truncated", "unknown", "Partial", 1},
  };
  testkit::ExpectStreamFailures(
      server_, [this] { return Client(); }, "openai", cases);
  // The table sorts "resp-cut" and "resp-truncated" alike as "unknown", so the sentinel in the
  // error's chain is checked separately.
  auto truncated = Drain(std::move(*Client()->Stream(ctx_, Ask("resp-truncated", "hi"))));
  EXPECT_TRUE(base::Is(*truncated.err, ErrStreamCut)) << "an answer cut short is not a short answer";
}

TEST_F(ResponsesTest, AnswerCutOffByTheTokenLimit) {
  testkit::ExpectCutOffByTokenLimit(*Client(), "resp-max-tokens", "openai", "");
  auto d = Drain(std::move(*Client()->Stream(ctx_, Ask("resp-max-tokens", "hi"))));
  EXPECT_EQ(d.err->Message(), "openai stream: max_output_tokens");
}

TEST_F(ResponsesTest, CancellationEndsTheStreamQuietly) {
  // A vendor that goes quiet, and one whose whole answer has arrived.
  for (const char* model : {"resp-slow", "resp-long"}) {
    // One delta and then nothing: no usage, done or error may follow a cancel. For events already
    // queued this rests on EventStream::Recv, which checks the starting context before it hands
    // out its batch.
    EXPECT_EQ(testkit::KindsUntilCancelled(*Client(), model), std::vector<std::string>{"content_delta"}) << model;
  }
}

TEST_F(ResponsesTest, ReasoningRefusalIsRetriedAndRemembered) {
  // Refusals are remembered by model name beyond one client, so the test needs a name that has not
  // been refused yet; otherwise the first request would already go out without "reasoning".
  std::string model = testkit::Fresh("resp-no-reasoning");
  GenerateRequest req = Ask(model, "hi");
  req.Reasoning = true;
  auto d = Drain(std::move(*Client()->Stream(ctx_, req)));
  ASSERT_FALSE(d.err) << d.err->Message();
  EXPECT_TRUE(d.done);
  // One call, two requests: the first carries "reasoning" and is refused, the second repeats it
  // without.
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_TRUE(Body(0).contains("reasoning"));
  EXPECT_FALSE(Body(1).contains("reasoning"));
  EXPECT_TRUE(RefusesReasoning(model));
  // A new client, yet only one more request (3 in all): the refusal is known, so "reasoning" is
  // left out from the start.
  Drain(std::move(*Client()->Stream(ctx_, req)));
  EXPECT_EQ(server_.Requests().size(), 3u);
  EXPECT_FALSE(Body(2).contains("reasoning"));
}

// The vendor takes four picture formats; an SVG goes as its markup.
TEST_F(ResponsesTest, PicturesAsImagesAndAnSvgAsItsText) {
  GenerateRequest req = Ask("resp-text", "what do these show?");
  req.Messages[0].Files = {{"logo.svg", "image/svg+xml", "<svg/>"}, {"p.gif", "image/gif", "GIF89a"}};
  auto answer = Client()->Generate(ctx_, req);
  ASSERT_TRUE(answer) << answer.error().Message();
  const Json parts = Body(0)["input"][0]["content"];
  // Two files and the question's text make 3 parts, with the files first.
  ASSERT_EQ(parts.size(), 3u) << parts;
  EXPECT_EQ(parts[0], (Json{{"type", "input_text"}, {"text", TextFilePart("logo.svg", "<svg/>")}}));
  EXPECT_EQ(parts[1]["type"], "input_image");
  // The 6 bytes of "GIF89a" become 8 base64 characters, with no padding.
  EXPECT_EQ(parts[1]["image_url"], "data:image/gif;base64,R0lGODlh");
}

TEST_F(ResponsesTest, Generate) {
  auto text = Client()->Generate(ctx_, Ask("resp-text", "hi"));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->Message.Content, "Hello, w\u00f6rld \u2014 fine \u2713") << "two output messages joined";
  EXPECT_EQ(text->Usage, (Usage{40, 9, 32, 4}));

  auto tool = Client()->Generate(ctx_, Ask("resp-tool", "hi"));
  ASSERT_TRUE(tool) << tool.error().Message();
  EXPECT_EQ(tool->Message.Reasoning, "Raw. Summary.");
  ASSERT_EQ(tool->Message.ToolCalls.size(), 2u);
  EXPECT_EQ(tool->Message.ToolCalls[0].Args, R"({"city":"Paris"})");
  EXPECT_EQ(tool->Message.ToolCalls[1].Args, "{}");

  auto busy = Client()->Generate(ctx_, Ask("resp-overloaded", "hi"));
  ASSERT_FALSE(busy);
  // Explain has to find the vendor's error behind this prefix, so both are checked on the same
  // error.
  EXPECT_TRUE(busy.error().Message().starts_with("openai generate: "));
  EXPECT_EQ(Explain(busy.error()), "busy");

  EXPECT_EQ(Client()->Name(), "openai");
  EXPECT_FALSE(Client()->Capabilities(ctx_, "m")->SupportsReasoning);
  auto models = Client()->ListModels(ctx_);
  ASSERT_TRUE(models);
  EXPECT_EQ(models->size(), 2u);
}

}  // namespace
}  // namespace kuv::provider
