// The request bodies the three wire clients build, without a network.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "provider/anthropic.h"
#include "provider/dialect.h"
#include "provider/openai_compat.h"
#include "provider/openai_responses.h"
#include "provider/testkit_test.h"

namespace kuv::provider {
namespace {

using base::Json;
using testkit::Ask;
using testkit::Say;

// The id must equal the ID of a call in an earlier CallingAssistant message, as that pairing is
// what the wire bodies carry. Empty or blank content is allowed, and several tests depend on how
// each client sends it.
Message ToolResult(std::string id, std::string content) {
  Message m = Say(kRoleTool, std::move(content));
  m.ToolCallID = std::move(id);
  return m;
}

// Text may be empty, which makes a turn that only calls tools. The fields for reasoning and its
// origin stay unset, so a test that needs them sets them on the returned message.
Message CallingAssistant(std::string text, std::vector<ToolCall> calls) {
  Message m = Say(kRoleAssistant, std::move(text));
  m.ToolCalls = std::move(calls);
  return m;
}

TEST(Dialects, Table) {
  // Anthropic has no entry in the dialect table under either spelling, yet the settings lookup
  // below does know it. The two lookups are therefore not interchangeable as a check for a known
  // vendor.
  EXPECT_FALSE(DialectFor("anthropic"));
  EXPECT_FALSE(DialectFor("Anthropic"));
  ASSERT_EQ(SettingsForVendor("anthropic").size(), 1u);
  EXPECT_EQ(SettingsForVendor("anthropic")[0].Key, "reasoning_effort");
  // An empty list has two meanings: mistral has a dialect but no settings, while nobody is not a
  // known vendor at all.
  EXPECT_TRUE(SettingsForVendor("mistral").empty());
  EXPECT_TRUE(SettingsForVendor("nobody").empty());
  EXPECT_EQ(SettingsForVendor("openai").size(), 1u);
  EXPECT_EQ(SettingsForVendor("deepseek").size(), 1u);

  auto openai = DialectFor("openai");
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->Wire, WireFormat::kResponses);
  EXPECT_EQ(openai->DefaultBaseURL, "");
  auto deepseek = DialectFor("deepseek");
  ASSERT_TRUE(deepseek);
  // The table rewrites effort levels for the wire. This entry is why a deepseek request that names
  // no effort sends "high": the default is medium, and medium maps to high.
  EXPECT_EQ(deepseek->ReasoningEffort.at("medium"), "high");
  EXPECT_TRUE(deepseek->MarkupToolCalls && deepseek->ReturnReasoning);
  EXPECT_TRUE(deepseek->DefaultBaseURL.ends_with("/v1"));
  auto zai = DialectFor("zai");
  ASSERT_TRUE(zai && zai->ThinkingToggle);
  // With a thinking toggle but no effort table, zai can only switch thinking on or off. A chosen
  // effort never reaches its request body.
  EXPECT_TRUE(zai->ReasoningEffort.empty());
  EXPECT_TRUE(zai->DefaultBaseURL.ends_with("/api/paas/v4"));
  auto azure = DialectFor("azure-openai");
  ASSERT_TRUE(azure);
  EXPECT_TRUE(azure->IsAzure && azure->MaxCompletionTokens);
  EXPECT_EQ(azure->AzureAPIVersion, "2024-10-21");
  EXPECT_EQ(DialectFor("openai-compatible")->Reasoning, ReasoningMode::kContent);
  EXPECT_EQ(DialectFor("mistral")->Reasoning, ReasoningMode::kNone);

  const auto& spec = ReasoningEffortSetting();
  EXPECT_EQ(spec.Default, "medium");
  EXPECT_EQ(spec.Choices.size(), 4u);
  // A value outside the choices falls back to the default instead of failing or moving to the
  // nearest level, so "extreme" gives medium while "max" is kept.
  EXPECT_EQ(ReasoningEffortOf({{"reasoning_effort", "extreme"}}), "medium");
  EXPECT_EQ(ReasoningEffortOf({{"reasoning_effort", "max"}}), "max");
}

TEST(ChatBody, DialectDifferences) {
  struct Case {
    const char* key;
    bool reasoning;
    // An empty string means the request carries no effort setting at all, which tests the default
    // rather than an empty value.
    const char* effort;
    Json thinking;            // null: no key
    const char* sent_effort;  // "": no key
    const char* limit_key;
  } cases[] = {
      {"deepseek", false, "", Json{{"type", "disabled"}}, "", "max_tokens"},
      {"deepseek", true, "", Json{{"type", "enabled"}}, "high", "max_tokens"},
      {"deepseek", true, "low", Json{{"type", "enabled"}}, "low", "max_tokens"},
      {"deepseek", true, "extreme", Json{{"type", "enabled"}}, "high", "max_tokens"},
      {"zai", true, "high", Json{{"type", "enabled"}}, "", "max_tokens"},
      {"zai", false, "", Json{{"type", "disabled"}}, "", "max_tokens"},
      {"mistral", true, "high", nullptr, "", "max_tokens"},
      {"openai-compatible", true, "high", nullptr, "", "max_tokens"},
      {"azure-openai", false, "", nullptr, "", "max_completion_tokens"},
  };
  // Each row passes through two steps, choosing the effort and then mapping it for the dialect.
  // For deepseek with "extreme", the unknown value becomes medium and the table turns that into
  // "high", while "low" comes out unchanged. With reasoning off, no effort is sent and thinking is
  // explicitly disabled where the dialect has the toggle.
  for (const auto& c : cases) {
    GenerateRequest req = Ask("m", "hi");
    req.MaxTokens = 100;
    req.Reasoning = c.reasoning;
    if (*c.effort) req.Settings["reasoning_effort"] = c.effort;
    auto body = ChatRequestBody(*DialectFor(c.key), req);
    ASSERT_TRUE(body) << c.key;
    // The trace dumps the body, so it has to come after the assertion that there is one.
    SCOPED_TRACE(std::string(c.key) + " " + body->dump());
    if (c.thinking.is_null()) {
      EXPECT_FALSE(body->contains("thinking"));
    } else {
      EXPECT_EQ((*body)["thinking"], c.thinking);
    }
    if (*c.sent_effort) {
      EXPECT_EQ((*body)["reasoning_effort"], c.sent_effort);
    } else {
      EXPECT_FALSE(body->contains("reasoning_effort"));
    }
    EXPECT_EQ((*body)[c.limit_key], 100);
  }
  // An unset limit and temperature leave their keys out instead of sending zeros. The Anthropic
  // body differs here, as it fills in a limit when none is given.
  GenerateRequest no_limit = Ask("m", "hi");
  auto body = ChatRequestBody(*DialectFor("mistral"), no_limit);
  EXPECT_FALSE(body->contains("max_tokens"));
  EXPECT_FALSE(body->contains("temperature"));
}

TEST(ChatBody, MessagesFilesAndTools) {
  GenerateRequest req;
  req.Model = "m";
  Message user = Say(kRoleUser, "compare");
  user.Files = {{"p.png", "image/png", "PNG"}, {"t.csv", "text/csv", "a,b\n1,2"}};
  Message reasoned = CallingAssistant("", {{"c1", "get_weather", R"({"city":"Paris"})"}});
  reasoned.Reasoning = "thought";
  reasoned.ReasoningBy = "deepseek";
  // Five messages go in and four come out. The empty system text and the empty tool result must
  // survive, the latter because it answers call c1; only the last message has neither text nor
  // calls.
  req.Messages = {Say(kRoleSystem, ""), user, reasoned, ToolResult("c1", ""), Say(kRoleAssistant, "")};
  // The schema "[1]" parses as JSON but is an array, so this covers the check on the kind of value
  // and not just on syntax.
  req.Tools = {testkit::WeatherTool(), ToolDef{"broken", "", "[1]"}};
  auto body = ChatRequestBody(*DialectFor("deepseek"), req);
  ASSERT_TRUE(body);
  const Json& msgs = (*body)["messages"];
  ASSERT_EQ(msgs.size(), 4u) << "an assistant message with nothing in it is left out";
  EXPECT_EQ(msgs[0], (Json{{"role", "system"}, {"content", ""}}));
  const Json& parts = msgs[1]["content"];
  // The parts are the two files in their given order, then the typed text last. The three bytes
  // "PNG" encode to exactly four base64 characters, UE5H, without padding.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["image_url"]["url"], "data:image/png;base64,UE5H");
  // A text file is inlined as its name, a colon, a blank line and its contents, so the model can
  // tell the file from what the user typed.
  EXPECT_EQ(parts[1]["text"], "t.csv:\n\na,b\n1,2");
  EXPECT_EQ(parts[2], (Json{{"type", "text"}, {"text", "compare"}}));
  EXPECT_EQ(msgs[2]["reasoning_content"], "thought");
  // An assistant turn with calls but no text omits the content key, unlike the system and tool
  // messages, which keep an empty string.
  EXPECT_FALSE(msgs[2].contains("content"));
  // Arguments travel as the original string, not as a parsed object. The Anthropic body does parse
  // them, which is why bad arguments can make that one fail.
  EXPECT_EQ(msgs[2]["tool_calls"][0]["function"]["arguments"], R"({"city":"Paris"})");
  EXPECT_EQ(msgs[3], (Json{{"role", "tool"}, {"content", ""}, {"tool_call_id", "c1"}}));
  ASSERT_EQ((*body)["tools"].size(), 1u) << "a tool whose schema is not an object is left out";
  EXPECT_FALSE((*body)["tools"][0]["function"].contains("strict"));

  // Reasoning goes back only to the dialect that made it.
  for (const char* key : {"zai", "openai-compatible", "mistral"}) {
    auto other = ChatRequestBody(*DialectFor(key), req);
    EXPECT_FALSE((*other)["messages"][2].contains("reasoning_content")) << key;
  }
  // The opposite mismatch: the target dialect does accept reasoning, but another one produced it.
  // The request holds a copy of the message, so the changed one has to be stored back before
  // building again.
  reasoned.ReasoningBy = "zai";
  req.Messages[2] = reasoned;
  EXPECT_FALSE((*ChatRequestBody(*DialectFor("deepseek"), req))["messages"][2].contains("reasoning_content"));

  GenerateRequest zip = Ask("m", "open this");
  zip.Messages[0].Files = {{"a.zip", "application/zip", "PK"}};
  // A file that is neither text nor a readable picture fails the whole request. Dropping it
  // quietly would let the model answer without the file the user asked about.
  auto refused = ChatRequestBody(*DialectFor("mistral"), zip);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrCannotRead));
  EXPECT_EQ(
      refused.error().Message(),
      "provider: this model cannot read that kind of file: this model was given a.zip (application/zip), which it "
      "cannot read; point that file type at a model that can");
}

TEST(ChatBody, TextMediaTypes) {
  // Parameters after the semicolon do not matter, and the +json and +xml suffixes count as text.
  // That makes an SVG picture text here, although the Anthropic body refuses one.
  for (const char* t : {"text/plain", "text/plain; charset=utf-8", "application/json", "application/x-yaml",
                        "application/ld+json", "image/svg+xml", "application/csv"}) {
    EXPECT_TRUE(IsTextMedia(t)) << t;
  }
  // The match is case-sensitive, so the upper-case spelling of a type accepted above is not text.
  for (const char* t : {"APPLICATION/JSON", "application/zip", "application/pdf", "image/png"}) {
    EXPECT_FALSE(IsTextMedia(t)) << t;
  }
}

TEST(AnthropicBody, LimitsThinkingAndTemperature) {
  struct Case {
    int64_t max_tokens;
    const char* effort;
    bool reasoning;
    int64_t want_max;
    int64_t want_budget;  // 0: no thinking
  } cases[] = {
      {0, "high", true, 12288, 8192},     {20000, "low", true, 20000, 1024}, {0, "extreme", true, 4096, 2048},
      {2048, "medium", true, 6144, 2048}, {0, "max", true, 20480, 16384},    {0, "high", false, 4096, 0},
  };
  // The limit starts at 4096 when none is given. If it does not exceed the thinking budget, it
  // becomes the budget plus 4096, so room for the answer remains. High without a limit gives 8192
  // + 4096 = 12288, and medium with 2048 gives 2048 + 2048 + 2048 = 6144, because an equal limit
  // is not enough. A limit of 20000 with low stays as it is, as does the default 4096 over a
  // budget of 2048.
  for (const auto& c : cases) {
    GenerateRequest req = Ask("claude", "hi");
    req.MaxTokens = c.max_tokens;
    req.Reasoning = c.reasoning;
    // Set in every row to show that it is dropped when thinking is on, since the API does not
    // accept a changed temperature together with thinking.
    req.Temperature = 0.3;
    req.Settings["reasoning_effort"] = c.effort;
    auto body = AnthropicRequestBody(req, false);
    ASSERT_TRUE(body);
    SCOPED_TRACE(body->dump());
    EXPECT_EQ((*body)["max_tokens"], c.want_max);
    if (c.want_budget) {
      EXPECT_EQ((*body)["thinking"], (Json{{"type", "enabled"}, {"budget_tokens", c.want_budget}}));
      EXPECT_FALSE(body->contains("temperature"));
    } else {
      EXPECT_FALSE(body->contains("thinking"));
      EXPECT_EQ((*body)["temperature"], 0.3);
    }
    EXPECT_FALSE(body->contains("cache_control"));
    EXPECT_FALSE(body->contains("stream"));
  }
  // The second argument selects streaming, and the cache marker comes with it; the unstreamed
  // bodies above carry neither key.
  auto streamed = AnthropicRequestBody(Ask("claude", "hi"), true);
  EXPECT_EQ((*streamed)["cache_control"], (Json{{"type", "ephemeral"}}));
  EXPECT_EQ((*streamed)["stream"], true);
}

TEST(AnthropicBody, Transcript) {
  GenerateRequest req;
  req.Model = "claude";
  Message user = Say(kRoleUser, "what is this");
  user.Files = {{"p.png", "image/png", "PNG"}, {"n.txt", "text/plain", "notes"}};
  req.Messages = {Say(kRoleSystem, "first"),
                  user,
                  CallingAssistant("", {{"a", "t", "{}"}, {"b", "t", R"({"x":1})"}, {"c", "t", ""}}),
                  Say(kRoleSystem, "second"),
                  ToolResult("a", "one"),
                  ToolResult("b", ""),
                  ToolResult("c", " \n"),
                  Say(kRoleAssistant, ""),
                  Say(kRoleUser, ""),
                  Say(kRoleSystem, "  ")};
  auto body = AnthropicRequestBody(req, false);
  ASSERT_TRUE(body);
  SCOPED_TRACE(body->dump());
  // System messages are gathered from anywhere in the transcript into the separate system field,
  // and blank ones vanish. "second" stands between the calls and their results, where leaving it
  // would part a tool call from its answer.
  EXPECT_EQ((*body)["system"], Json::parse(R"([{"type":"text","text":"first"},{"type":"text","text":"second"}])"));
  const Json& msgs = (*body)["messages"];
  // Of ten messages, three system ones move out and the empty assistant one is dropped, which
  // leaves six.
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[0]["content"][0]["type"], "image");
  EXPECT_EQ(msgs[0]["content"][0]["source"], (Json{{"type", "base64"}, {"media_type", "image/png"}, {"data", "UE5H"}}));
  // A text file becomes a block with a source of its own here, not text inlined under its name as
  // in the chat body.
  EXPECT_EQ(msgs[0]["content"][1]["source"]["type"], "text");
  EXPECT_EQ(msgs[0]["content"][2], (Json{{"type", "text"}, {"text", "what is this"}}));
  EXPECT_EQ(msgs[1]["content"].size(), 3u) << "an empty assistant text sends no text block";
  // Call c has an empty argument string, which is sent as an empty object because the input must
  // be one.
  EXPECT_EQ(msgs[1]["content"][2]["input"], Json::object());
  // Each tool result is a user message of its own; an empty one has no
  // content rather than an empty text block.
  EXPECT_EQ(
      msgs[2]["content"][0],
      Json::parse(
          R"({"type":"tool_result","tool_use_id":"a","is_error":false,"content":[{"type":"text","text":"one"}]})"));
  EXPECT_EQ(msgs[3]["content"][0], Json::parse(R"({"type":"tool_result","tool_use_id":"b","is_error":false})"));
  // Whitespace alone counts as empty, so " \n" gives the same block as the empty result before it.
  EXPECT_EQ(msgs[4]["content"][0], Json::parse(R"({"type":"tool_result","tool_use_id":"c","is_error":false})"));
  // The empty assistant message is left out; the empty user message says so.
  EXPECT_EQ(msgs[5], Json::parse(R"j({"role":"user","content":[{"type":"text","text":"(empty message)"}]})j"));

  // Of pictures, only the four formats the API reads go as image blocks.
  for (const char* type : {"image/jpeg", "image/png", "image/gif", "image/webp"}) {
    GenerateRequest picture = Ask("claude", "look");
    picture.Messages[0].Files = {{"p", type, "x"}};
    auto sent = AnthropicRequestBody(picture, false);
    ASSERT_TRUE(sent) << type;
    EXPECT_EQ((*sent)["messages"][0]["content"][0]["source"]["media_type"], type);
  }
  // The SVG is refused even though IsTextMedia accepts its type, and image/PNG is refused because
  // picture types are also matched by exact case.
  for (const FilePart& f : std::vector<FilePart>{
           {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "PK"},
           {"d.svg", "image/svg+xml", "<svg/>"},
           {"s.tiff", "image/tiff", "II*"},
           {"h.heic", "image/heic", "ftyp"},
           {"p.PNG", "image/PNG", "PNG"}}) {
    GenerateRequest refused = Ask("claude", "read");
    refused.Messages[0].Files = {f};
    auto sent = AnthropicRequestBody(refused, false);
    ASSERT_FALSE(sent) << f.MediaType;
    EXPECT_TRUE(base::Is(sent.error(), ErrCannotRead)) << f.MediaType;
    EXPECT_EQ(sent.error().Message(),
              fmt::format("provider: this model cannot read that kind of file: this model was given {} "
                          "({}), which it cannot read; point that file type at a model that can",
                          f.FileName, f.MediaType));
  }

  // Arguments that do not parse fail the request, and the error names the tool. Only the prefix is
  // compared because the parser's own wording follows it.
  GenerateRequest bad_args = Ask("claude", "x");
  bad_args.Messages.push_back(CallingAssistant("", {{"a", "lookup", "{nope"}}));
  EXPECT_TRUE(AnthropicRequestBody(bad_args, false).error().Message().starts_with("anthropic tool call lookup: "));
  GenerateRequest bad_schema = Ask("claude", "x");
  // An array as schema is an error here, while the chat and Responses bodies leave such a tool out
  // and carry on.
  bad_schema.Tools = {ToolDef{"broken", "", "[]"}};
  EXPECT_TRUE(AnthropicRequestBody(bad_schema, false).error().Message().starts_with("anthropic tool schema broken: "));
}

TEST(AnthropicBody, SignedThinkingGoesBackInTheToolLoop) {
  // Signed by the same provider, this thinking still is not sent: a later user message has closed
  // its turn. Only the turn whose tool results are being returned needs its thinking back.
  Message earlier = Say(kRoleAssistant, "old answer");
  earlier.ReasoningBy = "anthropic";
  earlier.Thinking = {{"old thought", "sig-old", ""}};
  Message asked = CallingAssistant("checking", {{"toolu_1", "get_weather", R"({"city":"Paris"})"}});
  asked.ReasoningBy = "anthropic";
  // The second entry has neither text nor signature, only redacted data, and must go back as a
  // block of its own type.
  asked.Thinking = {{"thought", "sig-1", ""}, {"", "", "redacted-bytes"}};
  GenerateRequest req;
  req.Model = "claude";
  req.Reasoning = true;
  req.Messages = {Say(kRoleUser, "before"), earlier, Say(kRoleUser, "weather?"), asked, ToolResult("toolu_1", "sunny")};
  auto body = AnthropicRequestBody(req, false);
  ASSERT_TRUE(body);
  const Json& msgs = (*body)["messages"];
  EXPECT_EQ(msgs[1]["content"].size(), 1u) << "thinking of an earlier turn stays home";
  const Json& loop = msgs[3]["content"];
  // The four blocks are the two thinking ones in their original order, the text "checking" and the
  // tool call. Thinking has to come first, ahead of the text and the call.
  ASSERT_EQ(loop.size(), 4u);
  EXPECT_EQ(loop[0], (Json{{"type", "thinking"}, {"thinking", "thought"}, {"signature", "sig-1"}}));
  EXPECT_EQ(loop[1], (Json{{"type", "redacted_thinking"}, {"data", "redacted-bytes"}}));
  EXPECT_EQ(loop[3]["type"], "tool_use");
  EXPECT_TRUE(body->contains("thinking"));

  // Without its signed thinking the loop cannot go on with thinking: the
  // request goes without it instead of being refused.
  asked.Thinking.clear();
  req.Messages[3] = asked;
  auto without = AnthropicRequestBody(req, false);
  EXPECT_FALSE(without->contains("thinking"));
  // A signature from another provider counts as no signed thinking at all, so the result is the
  // same as with the list cleared. The request still asks for reasoning in both cases.
  asked.Thinking = {{"thought", "sig-1", ""}};
  asked.ReasoningBy = "deepseek";
  req.Messages[3] = asked;
  EXPECT_FALSE(AnthropicRequestBody(req, false)->contains("thinking"));
}

TEST(ResponsesBody, Shape) {
  GenerateRequest req;
  req.Model = "gpt";
  Message asked = CallingAssistant("", {{"c1", "a", "{}"}, {"c2", "b", R"({"x":1})"}});
  // This reasoning is attributed to openai itself and still does not go back, unlike deepseek's in
  // the chat body. Comparing the whole input array below proves that it is absent.
  asked.Reasoning = "hidden";
  asked.ReasoningBy = "openai";
  req.Messages = {Say(kRoleSystem, "sys"), Say(kRoleUser, "hi"), asked, ToolResult("c1", "r1"), ToolResult("c2", "r2")};
  req.Tools = {testkit::WeatherTool(), ToolDef{"broken", "", "nope"}};
  auto body = ResponsesRequestBody(req);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["store"], false);
  EXPECT_FALSE(body->contains("reasoning"));
  EXPECT_FALSE(body->contains("max_output_tokens"));
  // One assistant message with two calls unfolds into two separate items, and its empty text adds
  // none. Results are tied to calls by call_id, not by position.
  EXPECT_EQ((*body)["input"], Json::parse(R"([
    {"role":"system","content":"sys"},
    {"role":"user","content":"hi"},
    {"type":"function_call","call_id":"c1","name":"a","arguments":"{}"},
    {"type":"function_call","call_id":"c2","name":"b","arguments":"{\"x\":1}"},
    {"type":"function_call_output","call_id":"c1","output":"r1"},
    {"type":"function_call_output","call_id":"c2","output":"r2"}])"));
  ASSERT_EQ((*body)["tools"].size(), 1u);
  // The key is sent with an explicit false, whereas the chat body for deepseek omits it.
  EXPECT_EQ((*body)["tools"][0]["strict"], false);

  req.Reasoning = true;
  req.MaxTokens = 50;
  // With reasoning on and no effort chosen, the default medium is sent as it is, without a rewrite
  // such as deepseek's. The same holds for "max" below.
  EXPECT_EQ((*ResponsesRequestBody(req))["reasoning"], (Json{{"effort", "medium"}, {"summary", "auto"}}));
  EXPECT_EQ((*ResponsesRequestBody(req))["max_output_tokens"], 50);
  req.Settings["reasoning_effort"] = "max";
  EXPECT_EQ((*ResponsesRequestBody(req))["reasoning"]["effort"], "max");

  GenerateRequest files = Ask("gpt", "see");
  // The PDF goes as an encoded file with its name, while the markdown is inlined as in the chat
  // body. The four bytes "%PDF" need two padding signs, giving JVBERg==.
  files.Messages[0].Files = {{"a.pdf", "application/pdf", "%PDF"}, {"n.md", "text/markdown", "# hi"}};
  auto parts = (*ResponsesRequestBody(files))["input"][0]["content"];
  EXPECT_EQ(
      parts[0],
      (Json{{"type", "input_file"}, {"file_data", "data:application/pdf;base64,JVBERg=="}, {"filename", "a.pdf"}}));
  EXPECT_EQ(parts[1], (Json{{"type", "input_text"}, {"text", "n.md:\n\n# hi"}}));
  EXPECT_EQ(parts[2], (Json{{"type", "input_text"}, {"text", "see"}}));
}

}  // namespace
}  // namespace kuv::provider
