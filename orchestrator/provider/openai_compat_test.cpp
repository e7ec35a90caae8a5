// The chat-completions client against the vendor fixture.
#include "provider/openai_compat.h"

#include <gtest/gtest.h>

#include "base/text.h"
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

// Each test gets a fresh fixture, so the request list starts empty and the indexes used below
// count only that test's own requests, in the order they were sent.
class ChatTest : public ::testing::Test {
 protected:
  // An empty `base` means the fixture's address with "/v1" on the end. The Azure test passes a
  // bare address instead, because that dialect puts its own path after it. `key` must name an
  // existing dialect row, since the lookup is dereferenced unchecked.
  std::shared_ptr<OpenAICompatible> Client(std::string_view key = "openai-compatible", std::string base = "") {
    auto c = NewOpenAICompatible("sk-test", base.empty() ? server_.BaseURL() + "/v1" : base, nullptr, *DialectFor(key));
    EXPECT_TRUE(c);
    return *c;
  }
  // Requests of every client in a test share one list, so adding a call in the middle of a test
  // shifts the indexes after it. at() throws for a request that was never sent.
  Json Body(size_t i) { return Json::parse(server_.Requests().at(i).Body); }

  vendorfixture::Server server_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ChatTest, StreamsTextThroughKeepAlivesAndCrlf) {
  auto d = Drain(std::move(*Client()->Stream(ctx_, Ask("gpt-text", "hi"))));
  ASSERT_FALSE(d.err) << d.err->Message();
  EXPECT_EQ(d.text, "Hello, w\u00f6rld \u2014 fine \u2713");
  // The figures are input, output, cached input and cache-write tokens. The 32 cached tokens are
  // part of the 40 and not added to them.
  EXPECT_EQ(d.usage, (Usage{40, 9, 32, 0}));
  EXPECT_EQ(d.kinds.back(), kDone);
  auto req = server_.Requests().at(0);
  EXPECT_EQ(req.Target, "/v1/chat/completions");
  EXPECT_EQ(req.HeaderValue("authorization"), "Bearer sk-test");
  EXPECT_EQ(req.HeaderValue("user-agent"), "KUV-http-client");
  for (const auto& [name, value] : req.Header) {
    EXPECT_FALSE(base::EqualFoldAscii(name, "expect")) << "an empty Expect is refused by some servers with 417";
  }
  // ChatRequestBody leaves the stream keys out, so this checks that the streaming call adds them.
  // Without include_usage the vendor sends no usage in a stream, and the figures above would be
  // missing.
  EXPECT_EQ(Body(0)["stream"], true);
  EXPECT_EQ(Body(0)["stream_options"], (Json{{"include_usage", true}}));
}

TEST_F(ChatTest, ToolCallsSplitAcrossChunksInIndexOrder) {
  GenerateRequest req = Ask("gpt-tool", "weather and file");
  req.Tools = {testkit::WeatherTool()};
  auto d = Drain(std::move(*Client()->Stream(ctx_, req)));
  ASSERT_FALSE(d.err) << d.err->Message();
  EXPECT_EQ(d.text, "Let me look.");
  EXPECT_EQ(d.reasoning, "Thinking...");
  ASSERT_EQ(d.calls.size(), 2u);
  EXPECT_EQ(d.calls[0].ID, "call_a");
  EXPECT_EQ(d.calls[0].Name, "get_weather");
  // The arguments come in pieces spread over chunks. Comparing the joined string shows that no
  // piece was lost or added to the other call.
  EXPECT_EQ(d.calls[0].Args, R"({"city":"Paris"})");
  EXPECT_EQ(d.calls[1].ID, "call_b");
  EXPECT_EQ(d.calls[1].Args, R"({"path":"/tmp/x"})");
  EXPECT_EQ(d.usage, (Usage{100, 20, 64, 0}));

  // The dialect "mistral" does not read reasoning from the stream.
  EXPECT_EQ(Drain(std::move(*Client("mistral")->Stream(ctx_, req))).reasoning, "");

  // The loop goes on: results right after the calls, in the vendor's eyes.
  Message asked = Say(kRoleAssistant, d.text);
  asked.ToolCalls = d.calls;
  Message r1 = Say(kRoleTool, "sunny");
  r1.ToolCallID = "call_a";
  // The second result is empty on purpose. It must still be sent, because the vendor expects an
  // answer for each call id of the assistant message before it.
  Message r2 = Say(kRoleTool, "");
  r2.ToolCallID = "call_b";
  req.Model = "gpt-text";
  // The order matters: the assistant message with both calls first, then one result per call, each
  // tied to its call by id.
  req.Messages.insert(req.Messages.end(), {asked, r1, r2});
  auto next = Drain(std::move(*Client()->Stream(ctx_, req)));
  EXPECT_FALSE(next.err) << next.err->Message();
}

TEST_F(ChatTest, ToolCallWithoutArguments) {
  auto d = Drain(std::move(*Client()->Stream(ctx_, Ask("gpt-tool-noargs", "list"))));
  ASSERT_EQ(d.calls.size(), 1u);
  // A call that came with no arguments is handed on as an empty object, so whoever runs the tool
  // can parse Args in every case.
  EXPECT_EQ(d.calls[0].Args, "{}");
}

TEST_F(ChatTest, StreamFailures) {
  // The third column is the text that arrived before the failure, which stays with the reader:
  // "Par" and "Partial" are kept, while the rows that fail before any text expect "".
  const testkit::StreamFailure cases[] = {
      {"gpt-error-event", "rate", "Par", 1}, {"gpt-overloaded", "busy", "", 3},          {"gpt-rate", "rate", "", 3},
      {"gpt-cut", "unknown", "Partial", 1},  {"gpt-truncated", "unknown", "Partial", 1},
  };
  testkit::ExpectStreamFailures(
      server_, [this] { return Client(); }, "openai-compatible", cases);
  auto truncated = Drain(std::move(*Client()->Stream(ctx_, Ask("gpt-truncated", "hi"))));
  // The word "unknown" in the table does not tell one failure from another, so the kind of error
  // is checked here as well.
  EXPECT_TRUE(base::Is(*truncated.err, ErrStreamCut));
}

TEST_F(ChatTest, HowTheAnswerEnds) {
  // "error": null is no error.
  auto clean = Drain(std::move(*Client()->Stream(ctx_, Ask("gpt-error-null", "hi"))));
  ASSERT_FALSE(clean.err) << clean.err->Message();
  EXPECT_EQ(clean.text, "Hello, w\u00f6rld \u2014 fine \u2713");
  EXPECT_EQ(clean.usage, (Usage{40, 9, 32, 0}));
  EXPECT_TRUE(clean.done);

  // A refusal is the answer the person reads.
  auto refusal = Drain(std::move(*Client()->Stream(ctx_, Ask("gpt-refusal", "hi"))));
  ASSERT_FALSE(refusal.err) << refusal.err->Message();
  EXPECT_EQ(refusal.text, "I can't help with that.");
  // The refusal counts as a finished answer, with its text in the ordinary content and no error
  // beside it.
  EXPECT_TRUE(refusal.done);

  // Stopped by the content filter: a failure the vendor's rules caused.
  auto filtered = Drain(std::move(*Client()->Stream(ctx_, Ask("gpt-content-filter", "hi"))));
  EXPECT_EQ(filtered.text, "Here is how");
  ASSERT_TRUE(filtered.err);
  EXPECT_EQ(filtered.err->Message(), "openai-compatible stream: content_filter");
  EXPECT_EQ(Explain(*filtered.err), "content");
  // A failed stream ends with its error: neither usage nor the done event comes with it, though
  // the text delivered earlier stays.
  EXPECT_FALSE(filtered.usage);
  EXPECT_FALSE(filtered.done);

  testkit::ExpectCutOffByTokenLimit(*Client(), "gpt-length", "openai-compatible", "Let me look.");
}

TEST_F(ChatTest, CancellationEndsTheStreamQuietly) {
  // A vendor that goes quiet, and one whose whole answer has arrived.
  for (const char* model : {"gpt-slow", "gpt-long"}) {
    // One delta arrives, then the context is cancelled, and nothing may follow: no error, no done
    // event and, for the answer that has fully arrived, no further deltas either.
    EXPECT_EQ(testkit::KindsUntilCancelled(*Client(), model), std::vector<std::string>{"content_delta"}) << model;
  }
}

TEST_F(ChatTest, DeepSeekMarkupCallsAndReasoningRoundTrip) {
  auto client = Client("deepseek");
  GenerateRequest req = Ask("deepseek-markup", "weather?");
  req.Reasoning = true;
  auto d = Drain(std::move(*client->Stream(ctx_, req)));
  ASSERT_FALSE(d.err) << d.err->Message();
  // The call is lifted out of the text, so none of its markup shows here. Further down, days must
  // come out as the number 3 and not as the string "3".
  EXPECT_EQ(d.text, "I will look it up. Done.");
  EXPECT_EQ(d.reasoning, "The person wants weather.");
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].ID, "markup_1");
  EXPECT_EQ(d.calls[0].Args, R"({"city":"Paris","days":3})");
  // Setting Reasoning on the request becomes two keys in this dialect, the thinking object and the
  // effort.
  EXPECT_EQ(Body(0)["thinking"], (Json{{"type", "enabled"}}));
  EXPECT_EQ(Body(0)["reasoning_effort"], "high");

  // In thinking mode the vendor wants the reasoning of the calls back.
  Message asked = Say(kRoleAssistant, d.text);
  asked.Reasoning = d.reasoning;
  // The reasoning is labelled with the name of the client that produced it, here the same one that
  // is about to get it back.
  asked.ReasoningBy = client->Name();
  asked.ToolCalls = d.calls;
  Message result = Say(kRoleTool, "sunny");
  result.ToolCallID = "markup_1";
  req.Messages.insert(req.Messages.end(), {asked, result});
  auto next = Drain(std::move(*client->Stream(ctx_, req)));
  EXPECT_FALSE(next.err) << next.err->Message();
  // Body(1) is the second request. Its messages are the question at 0, the assistant's turn with
  // the call at 1 and the tool result at 2.
  EXPECT_EQ(Body(1)["messages"][1]["reasoning_content"], "The person wants weather.");
}

TEST_F(ChatTest, AzureAddressing) {
  EXPECT_EQ(NewOpenAICompatible("k", "", nullptr, *DialectFor("azure-openai")).error().Message(),
            "provider: azure requires an endpoint");
  // The address goes in without "/v1", as the client itself appends "/openai/deployments/", the
  // model name and the route.
  auto azure = Client("azure-openai", server_.BaseURL());
  GenerateRequest req = Ask("gpt-text", "hi");
  req.MaxTokens = 64;
  auto out = azure->Generate(ctx_, req);
  ASSERT_TRUE(out) << out.error().Message();
  auto sent = server_.Requests().at(0);
  EXPECT_EQ(sent.Target, "/openai/deployments/gpt-text/chat/completions?api-version=2024-10-21");
  EXPECT_EQ(sent.HeaderValue("api-key"), "sk-test");
  // The key travels in the api-key header alone, so the usual bearer header has to be missing.
  EXPECT_EQ(sent.HeaderValue("authorization"), "");
  // The request's MaxTokens of 64 goes out under this name in the Azure dialect.
  EXPECT_EQ(Body(0)["max_completion_tokens"], 64);

  auto embedded = azure->Embed(ctx_, "emb", {"a"});
  ASSERT_TRUE(embedded) << embedded.error().Message();
  EXPECT_EQ(server_.Requests().at(1).Target, "/openai/deployments/emb/embeddings?api-version=2024-10-21");

  size_t before = server_.Requests().size();
  EXPECT_TRUE(base::Is(azure->ListModels(ctx_).error(), ErrNoModelList));
  // The unchanged count proves that the refusal is decided locally, without asking the vendor.
  EXPECT_EQ(server_.Requests().size(), before);
}

// The vendor takes four picture formats; an SVG goes as its markup.
TEST_F(ChatTest, PicturesAsImagesAndAnSvgAsItsText) {
  GenerateRequest req = Ask("gpt-text", "what do these show?");
  req.Messages[0].Files = {{"logo.svg", "image/svg+xml", "<svg><circle r=\"4\"/></svg>"},
                           {"p.png", "image/png", "PNG"},
                           {"p.webp", "image/webp", "RIFF"}};
  auto answer = Client("openai")->Generate(ctx_, req);
  ASSERT_TRUE(answer) << answer.error().Message();
  const Json parts = Body(0)["messages"][0]["content"];
  // Three files and the question make four parts: the SVG's markup at 0, the pictures at 1 and 2,
  // and the question last.
  ASSERT_EQ(parts.size(), 4u) << parts;
  EXPECT_EQ(parts[0]["type"], "text");
  EXPECT_EQ(parts[0]["text"], TextFilePart("logo.svg", "<svg><circle r=\"4\"/></svg>"));
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64,UE5H");
  // The four bytes of "RIFF" do not fill whole groups of three, hence the "==" padding that "PNG"
  // above does without.
  EXPECT_EQ(parts[2]["image_url"]["url"], "data:image/webp;base64,UklGRg==");
}

TEST_F(ChatTest, GenerateAndTheRest) {
  auto client = Client();
  auto text = client->Generate(ctx_, Ask("gpt-text", "hi"));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->Message.Content, "Hello, w\u00f6rld \u2014 fine \u2713");
  // The whole answer also reports 4 cache-write tokens, where the streamed one in the first test
  // has 0.
  EXPECT_EQ(text->Usage, (Usage{40, 9, 32, 4}));

  auto tool = client->Generate(ctx_, Ask("gpt-tool", "hi"));
  ASSERT_TRUE(tool) << tool.error().Message();
  EXPECT_EQ(tool->Message.Reasoning, "Thinking...");
  ASSERT_EQ(tool->Message.ToolCalls.size(), 2u);
  EXPECT_EQ(tool->Message.ToolCalls[0].Args, R"({"city":"Paris"})");
  EXPECT_EQ(tool->Message.ToolCalls[1].Args, "{}") << "arguments that are not JSON become {}";

  auto rate = client->Generate(ctx_, Ask("gpt-rate", "hi"));
  ASSERT_FALSE(rate);
  EXPECT_TRUE(rate.error().Message().starts_with("openai-compatible generate: ")) << rate.error().Message();
  EXPECT_EQ(Explain(rate.error()), "rate");

  auto models = client->ListModels(ctx_);
  ASSERT_TRUE(models) << models.error().Message();
  EXPECT_EQ(*models, (std::vector<ModelInfo>{{"gpt-a", ""}, {"gpt-b", ""}}));

  auto vectors = client->Embed(ctx_, "emb", {"one", "two"});
  ASSERT_TRUE(vectors) << vectors.error().Message();
  // One vector per text, in the order of the texts. The numbers are exact in binary, so plain
  // equality holds, and -0.0f equals 0.0f, which leaves the sign of that zero untested.
  EXPECT_EQ(*vectors, (std::vector<std::vector<float>>{{0.5f, -0.0f}, {1.5f, -0.25f}}));

  auto words = client->Transcribe(ctx_, "whisper", "a.wav", "RIFF....");
  ASSERT_TRUE(words) << words.error().Message();
  EXPECT_EQ(*words, "hello there");
  // Silence is an error and not an empty string, so a caller cannot take it for a transcript.
  EXPECT_EQ(client->Transcribe(ctx_, "whisper", "a.wav", "SILENCE").error().Message(),
            "the recording produced no words");

  EXPECT_TRUE(client->Capabilities(ctx_, "m")->SupportsReasoning);
  // Whether reasoning is supported follows the dialect row, in line with the stream test where
  // "mistral" yields none.
  EXPECT_FALSE(Client("mistral")->Capabilities(ctx_, "m")->SupportsReasoning);
  EXPECT_EQ(client->Capabilities(ctx_, "m")->ContextWindow, 0);
  EXPECT_TRUE(client->Media().Transcribes);
  // The name comes from the dialect too, so one class answers under many names.
  EXPECT_EQ(Client("zai")->Name(), "zai");
}

}  // namespace
}  // namespace kuv::provider
