#include "provider/anthropic.h"
#include "base/base64.h"

#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "provider/apierror.h"
#include "provider/dialect.h"
#include "provider/eventjson.h"
#include "provider/explain.h"
#include "provider/sse/sse.h"
#include "provider/streaming.h"
#include "provider/transport.h"
#include "provider/wirejson.h"

namespace kuv::provider {

using base::Fail;

namespace {

// Anthropic refuses text blocks that are empty or only white space; a user
// turn that would have none says so in words instead.
constexpr std::string_view kEmptyUserText = "(empty message)";

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Events up to this size are first tried as a plain text delta; a longer
// text is read as quickly by the full parser.
constexpr size_t kPlainDeltaMax = 1024;

// The text of a text delta written exactly as the vendor writes one,
//   {"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"..."}}
// with a text of valid UTF-8 and short escapes only, into `text`. Nothing
// for any other event or any other way of writing one (members in another
// order or added, spaces, \u escapes), which the full parser then reads:
// an event this reads is one it reads the same. The answer's text is nearly
// all such events, and the full parser's set-up costs more than one of
// them.
std::optional<std::string_view> AnthropicPlainTextDelta(std::string_view data, std::string& text) {
  constexpr std::string_view kHead = R"({"type":"content_block_delta","index":)";
  constexpr std::string_view kDelta = R"(,"delta":{"type":"text_delta","text":")";
  constexpr std::string_view kTail = R"(}})";
  if (data.size() > kPlainDeltaMax || !data.starts_with(kHead)) return std::nullopt;
  data.remove_prefix(kHead.size());
  // An index as JSON writes a small whole number.
  size_t digits = 0;
  while (digits < data.size() && data[digits] >= '0' && data[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9 || (digits > 1 && data[0] == '0')) return std::nullopt;
  data.remove_prefix(digits);
  if (!data.starts_with(kDelta)) return std::nullopt;
  data.remove_prefix(kDelta.size());
  text.clear();
  if (!ReadPlainJsonString(data, text) || data != kTail) return std::nullopt;
  return text;
}

base::Json TextBlock(std::string_view text) { return base::Json{{"type", "text"}, {"text", text}}; }

// The picture formats the messages API takes; any other image (SVG, TIFF,
// HEIC, ...) it refuses, so such a file is refused here before sending.
bool IsAnthropicImage(std::string_view type) {
  return type == "image/jpeg" || type == "image/png" || type == "image/gif" || type == "image/webp";
}

bool IsDocumentText(std::string_view type) {
  return type.starts_with("text/") || type == "application/json" || type == "application/xml";
}

base::Result<base::Json> UserBlocks(const Message& m) {
  base::Json blocks = base::Json::array();
  for (const auto& f : m.Files) {
    const std::string& t = f.MediaType;
    if (IsAnthropicImage(t)) {
      blocks.push_back({{"type", "image"},
                        {"source", {{"type", "base64"}, {"media_type", t}, {"data", base::Base64Encode(f.Data)}}}});
    } else if (t == "application/pdf") {
      blocks.push_back({{"type", "document"},
                        {"source", {{"type", "base64"}, {"media_type", t}, {"data", base::Base64Encode(f.Data)}}}});
    } else if (IsDocumentText(t)) {
      blocks.push_back(
          {{"type", "document"}, {"source", {{"type", "text"}, {"media_type", "text/plain"}, {"data", f.Data}}}});
    } else {
      return Fail(CannotRead(f));
    }
  }
  if (!Blank(m.Content)) blocks.push_back(TextBlock(m.Content));
  if (blocks.empty()) blocks.push_back(TextBlock(kEmptyUserText));
  return blocks;
}

bool HasSignedThinking(const Message& m) {
  if (m.ReasoningBy != "anthropic") return false;
  for (const auto& b : m.Thinking) {
    if (!b.Signature.empty() || !b.RedactedData.empty()) return true;
  }
  return false;
}

// Index of the first message of the tool loop in progress: everything after
// the person's last message.
size_t LoopStart(const std::vector<Message>& msgs) {
  for (size_t i = msgs.size(); i > 0; --i) {
    if (msgs[i - 1].Role == kRoleUser) return i;
  }
  return 0;
}

// With thinking on, the assistant message that trailing tool results answer
// must begin with its signed thinking; when that was not kept, the request
// goes without thinking rather than being refused.
bool ThinkingPossible(const std::vector<Message>& msgs) {
  const Message* last = nullptr;
  for (const auto& m : msgs) {
    if (m.Role != kRoleSystem) last = &m;
  }
  if (last == nullptr || last->Role != kRoleTool) return true;
  for (size_t i = msgs.size(); i > 0; --i) {
    const Message& m = msgs[i - 1];
    if (m.Role == kRoleAssistant) return m.ToolCalls.empty() || HasSignedThinking(m);
    if (m.Role == kRoleUser) break;
  }
  return true;
}

base::Result<base::Json> AssistantBlocks(const Message& m, bool with_thinking) {
  base::Json blocks = base::Json::array();
  if (with_thinking && m.ReasoningBy == "anthropic") {
    for (const auto& b : m.Thinking) {
      if (!b.RedactedData.empty()) {
        blocks.push_back({{"type", "redacted_thinking"}, {"data", b.RedactedData}});
      } else if (!b.Signature.empty()) {
        blocks.push_back({{"type", "thinking"}, {"thinking", b.Thinking}, {"signature", b.Signature}});
      }
    }
  }
  if (!Blank(m.Content)) blocks.push_back(TextBlock(m.Content));
  for (const auto& c : m.ToolCalls) {
    auto input = c.Args.empty() ? std::optional<base::Json>(base::Json::object()) : base::ParseJson(c.Args);
    if (!input) return Fail(base::Errorf("anthropic tool call {}: {}", c.Name, base::Error("not a JSON value")));
    blocks.push_back({{"type", "tool_use"}, {"id", c.ID}, {"name", c.Name}, {"input", std::move(*input)}});
  }
  return blocks;
}

Usage UsageOf(const base::Json& u) {
  int64_t cr = IntAt(u, "cache_read_input_tokens");
  int64_t cw = IntAt(u, "cache_creation_input_tokens");
  return Usage{IntAt(u, "input_tokens") + cr + cw, IntAt(u, "output_tokens"), cr, cw};
}

// A complete tool call from its streamed or returned arguments: "{}" when
// there were none, or when they do not form one JSON value, so that the
// transcript stays sendable.
ToolCall FinishCall(ToolCall c) {
  c.Args = ValidArgs(std::move(c.Args));
  return c;
}

class AnthropicClient final : public Provider, public std::enable_shared_from_this<AnthropicClient> {
 public:
  AnthropicClient(std::string key, std::string base, std::shared_ptr<provider::outbound::Client> http)
      : key_(std::move(key)),
        base_(base.empty() ? std::string(kAnthropicBaseURL) : std::move(base)),
        http_(http ? std::move(http) : provider::outbound::DefaultClient()) {}

  base::Result<provider::Capabilities> Capabilities(const base::Context&, std::string_view) override {
    return provider::Capabilities{true, true, true, 0};
  }

  base::Result<std::vector<std::vector<float>>> Embed(const base::Context&, std::string_view,
                                                      const std::vector<std::string>&) override {
    return Fail(ErrUnsupported);
  }

  base::Result<std::string> Transcribe(const base::Context&, std::string_view, std::string_view,
                                       std::string_view) override {
    return Fail(ErrNoTranscription);
  }

  provider::Media Media() const override { return provider::Media{true, false}; }
  std::string Name() const override { return "anthropic"; }

  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx) override {
    std::vector<ModelInfo> out;
    std::string after;
    for (;;) {
      std::string url = JoinURL(base_, "v1/models?limit=1000");
      if (!after.empty()) url += "&after_id=" + after;
      provider::outbound::Request r{"GET", url, RequestHeaders(), ""};
      auto resp = Send(ctx, *http_, r, AnthropicErrorFrom);
      if (!resp) return Fail(base::Wrap("anthropic list models", resp.error()));
      auto page = ReadJson(ctx, *resp);
      if (!page) return Fail(base::Wrap("anthropic list models", page.error()));
      const base::Json& data = At(*page, "data");
      if (!data.is_array() || data.empty()) return out;
      for (const auto& m : data) out.push_back(ModelInfo{StrAt(m, "id"), StrAt(m, "display_name")});
      after = StrAt(*page, "last_id");
      if (At(*page, "has_more") != true || after.empty()) return out;
    }
  }

  base::Result<GenerateResponse> Generate(const base::Context& ctx, const GenerateRequest& req) override {
    auto body = AnthropicRequestBody(req, false);
    if (!body) return Fail(body.error());
    provider::outbound::Request r{"POST", JoinURL(base_, "v1/messages"), RequestHeaders(), JsonBody(*body)};
    auto resp = Send(ctx, *http_, r, AnthropicErrorFrom);
    if (!resp) return Fail(base::Wrap("anthropic generate", resp.error()));
    auto j = ReadJson(ctx, *resp);
    if (!j) return Fail(base::Wrap("anthropic generate", j.error()));
    GenerateResponse out;
    out.Message.Role = std::string(kRoleAssistant);
    const base::Json& content = At(*j, "content");
    for (const auto& block : content.is_array() ? content : base::Json::array()) {
      std::string type = StrAt(block, "type");
      if (type == "text") {
        out.Message.Content += StrAt(block, "text");
      } else if (type == "thinking") {
        out.Message.Reasoning += StrAt(block, "thinking");
        out.Message.Thinking.push_back(ThinkingBlock{StrAt(block, "thinking"), StrAt(block, "signature"), ""});
      } else if (type == "redacted_thinking") {
        out.Message.Thinking.push_back(ThinkingBlock{"", "", StrAt(block, "data")});
      } else if (type == "tool_use") {
        base::Json input = At(block, "input").is_object() ? At(block, "input") : base::Json::object();
        out.Message.ToolCalls.push_back(
            FinishCall(ToolCall{StrAt(block, "id"), StrAt(block, "name"), JsonBody(input)}));
      }
    }
    out.Usage = UsageOf(At(*j, "usage"));
    return out;
  }

  base::Result<EventStream> Stream(const base::Context& ctx, const GenerateRequest& in) override {
    GenerateRequest req = in;
    if (req.Reasoning && RefusesReasoning(req.Model)) req.Reasoning = false;
    auto body = AnthropicRequestBody(req, true);
    if (!body) return Fail(body.error());
    auto self = shared_from_this();
    return StartStream(ctx, [self, req, body = std::move(*body)](StreamSink& sink) mutable {
      auto [visible, err] = self->Pump(sink, body);
      if (err && !visible && req.Reasoning && IsReasoningRefusal(*err)) {
        RememberReasoningRefusal(req.Model);
        req.Reasoning = false;
        auto again = AnthropicRequestBody(req, true);
        if (!again) return sink.Fail(again.error());
        err = self->Pump(sink, *again).second;
      }
      if (err) sink.Fail(*err);
    });
  }

 private:
  provider::outbound::Headers RequestHeaders(std::string_view accept = "application/json") const {
    return {{"x-api-key", key_},
            {"anthropic-version", std::string(kAnthropicVersion)},
            {"content-type", "application/json"},
            {"accept", std::string(accept)}};
  }

  // One streamed request: whether something visible was sent, and the
  // error that ended it. A good end sends "usage" and "done".
  std::pair<bool, std::optional<base::Error>> Pump(StreamSink& sink, const base::Json& body) {
    const base::Context& ctx = sink.Ctx();
    bool visible = false;
    auto fail = [&](const base::Error& e) {
      return std::pair<bool, std::optional<base::Error>>(visible, base::Wrap("anthropic stream", e));
    };
    provider::outbound::Request r{"POST", JoinURL(base_, "v1/messages"), RequestHeaders("text/event-stream"),
                                  JsonBody(body)};
    auto resp = Send(ctx, *http_, r, AnthropicErrorFrom);
    if (!resp) return fail(resp.error());

    Usage usage;
    int64_t uncached_input = 0;  // input tokens other than the cache's
    std::string stop_reason;
    std::map<int64_t, ToolCall> calls;
    std::map<int64_t, ToolCall> unfinished;  // closed with arguments that are not whole JSON
    std::map<int64_t, ThinkingBlock> thinking;
    FlushingBody flushing(sink, *resp->Body);
    sse::Decoder events(flushing);
    EventParser parser;
    std::string plain;  // the text of the last plain text delta
    for (;;) {
      auto ev = events.Next(ctx);
      if (!ev) return fail(ev.error());
      if (!*ev) return fail(ErrStreamCut);
      if ((*ev)->Type != "error") {
        if (auto text = AnthropicPlainTextDelta((*ev)->Data, plain)) {
          visible = true;
          sink.Content(*text);
          continue;
        }
      }
      auto parsed = parser.Object((*ev)->Data);
      if (!parsed) {
        if ((*ev)->Type == "error") return fail(AnthropicStreamError((*ev)->Data));
        return fail(parsed.error());
      }
      const EventValue& data = *parsed;
      std::string_view type = ViewAt(data, "type");
      if (type.empty()) type = (*ev)->Type;
      if (type == "error" || (*ev)->Type == "error") return fail(AnthropicStreamError((*ev)->Data));
      // Nearly every event is a piece of the answer's text: it is sent on
      // before anything else is looked at.
      if (type == "content_block_delta") {
        EventValue delta = At(data, "delta");
        if (ViewAt(delta, "type") == "text_delta") {
          visible = true;
          sink.Content(ViewAt(delta, "text"));
          continue;
        }
      }
      int64_t index = IntAt(data, "index");
      if (type == "message_start") {
        EventValue u = At(At(data, "message"), "usage");
        uncached_input += IntAt(u, "input_tokens");
        usage.CacheReadTokens += IntAt(u, "cache_read_input_tokens");
        usage.CacheWriteTokens += IntAt(u, "cache_creation_input_tokens");
        usage.OutputTokens += IntAt(u, "output_tokens");
        usage.InputTokens = uncached_input + usage.CacheReadTokens + usage.CacheWriteTokens;
      } else if (type == "message_delta") {
        if (std::string reason = StrAt(At(data, "delta"), "stop_reason"); !reason.empty()) stop_reason = reason;
        // The counts of message_delta are the totals so far, not increments,
        // and a count it leaves out (or sends as null) keeps its value.
        EventValue u = At(data, "usage");
        if (HasNumber(u, "output_tokens")) usage.OutputTokens = IntAt(u, "output_tokens");
        if (HasNumber(u, "input_tokens")) uncached_input = IntAt(u, "input_tokens");
        if (HasNumber(u, "cache_read_input_tokens")) usage.CacheReadTokens = IntAt(u, "cache_read_input_tokens");
        if (HasNumber(u, "cache_creation_input_tokens")) {
          usage.CacheWriteTokens = IntAt(u, "cache_creation_input_tokens");
        }
        usage.InputTokens = uncached_input + usage.CacheReadTokens + usage.CacheWriteTokens;
      } else if (type == "content_block_start") {
        EventValue block = At(data, "content_block");
        std::string_view kind = ViewAt(block, "type");
        if (kind == "tool_use") {
          calls[index] = ToolCall{StrAt(block, "id"), StrAt(block, "name"), ""};
        } else if (kind == "thinking") {
          thinking[index] = ThinkingBlock{"", StrAt(block, "signature"), ""};
        } else if (kind == "redacted_thinking") {
          thinking[index] = ThinkingBlock{"", "", StrAt(block, "data")};
        }
      } else if (type == "content_block_delta") {
        EventValue delta = At(data, "delta");
        std::string_view kind = ViewAt(delta, "type");
        if (kind == "thinking_delta") {
          std::string text = StrAt(delta, "thinking");
          if (auto it = thinking.find(index); it != thinking.end()) it->second.Thinking += text;
          sink.Reasoning(std::move(text));
        } else if (kind == "signature_delta") {
          if (auto it = thinking.find(index); it != thinking.end()) it->second.Signature += StrAt(delta, "signature");
        } else if (kind == "input_json_delta") {
          if (auto it = calls.find(index); it != calls.end()) it->second.Args += StrAt(delta, "partial_json");
        }
      } else if (type == "content_block_stop") {
        if (auto it = calls.find(index); it != calls.end()) {
          // Arguments that are not whole JSON mean the token limit cut the
          // call off; whether it did is known only at the message's end.
          if (it->second.Args.empty() || WholeJson(it->second.Args)) {
            visible = true;
            sink.Call(FinishCall(std::move(it->second)));
          } else {
            unfinished[index] = std::move(it->second);
          }
          calls.erase(it);
        } else if (auto th = thinking.find(index); th != thinking.end()) {
          sink.Thinking(std::move(th->second));
          thinking.erase(th);
        }
      } else if (type == "message_stop") {
        // An answer stopped by its token limit is cut off, and so is any
        // call it was writing.
        if (stop_reason == "max_tokens") return fail(TokenLimit(stop_reason));
        // A call the vendor never closed is still the model's request.
        calls.merge(unfinished);
        for (auto& [i, c] : calls) {
          visible = true;
          sink.Call(FinishCall(std::move(c)));
        }
        sink.Finish(usage);
        return {visible, std::nullopt};
      }
    }
  }

  std::string key_;
  std::string base_;
  std::shared_ptr<provider::outbound::Client> http_;
};

}  // namespace

int64_t ThinkingBudget(std::string_view effort) {
  if (effort == "low") return 1024;
  if (effort == "medium") return 2048;
  if (effort == "high") return 8192;
  if (effort == "max") return 16384;
  return 2048;
}

base::Result<base::Json> AnthropicRequestBody(const GenerateRequest& req, bool stream) {
  base::Json body = base::Json::object();
  int64_t max_tokens = req.MaxTokens < 1 ? kAnthropicDefaultMaxTokens : req.MaxTokens;
  bool thinking = req.Reasoning && ThinkingPossible(req.Messages);
  body["model"] = req.Model;
  body["max_tokens"] = max_tokens;

  base::Json system = base::Json::array();
  base::Json messages = base::Json::array();
  size_t loop_start = LoopStart(req.Messages);
  for (size_t i = 0; i < req.Messages.size(); ++i) {
    const Message& m = req.Messages[i];
    if (m.Role == kRoleSystem) {
      if (!Blank(m.Content)) system.push_back(TextBlock(m.Content));
    } else if (m.Role == kRoleUser) {
      auto blocks = UserBlocks(m);
      if (!blocks) return Fail(blocks.error());
      messages.push_back({{"role", "user"}, {"content", std::move(*blocks)}});
    } else if (m.Role == kRoleAssistant) {
      auto blocks = AssistantBlocks(m, thinking && i >= loop_start);
      if (!blocks) return Fail(blocks.error());
      if (!blocks->empty()) messages.push_back({{"role", "assistant"}, {"content", std::move(*blocks)}});
    } else if (m.Role == kRoleTool) {
      base::Json result{{"type", "tool_result"}, {"tool_use_id", m.ToolCallID}, {"is_error", false}};
      // An empty result is sent without content, which the API reads as
      // empty; an empty text block would be refused.
      if (!Blank(m.Content)) result["content"] = base::Json::array({TextBlock(m.Content)});
      messages.push_back({{"role", "user"}, {"content", base::Json::array({std::move(result)})}});
    }
  }
  if (!system.empty()) body["system"] = std::move(system);
  body["messages"] = std::move(messages);

  if (!req.Tools.empty()) {
    base::Json tools = base::Json::array();
    for (const auto& t : req.Tools) {
      auto schema = base::ParseJson(t.InputSchema);
      if (!schema || !schema->is_object()) {
        return Fail(base::Errorf("anthropic tool schema {}: {}", t.Name, base::Error("not a JSON object")));
      }
      tools.push_back({{"name", t.Name}, {"description", t.Description}, {"input_schema", std::move(*schema)}});
    }
    body["tools"] = std::move(tools);
  }

  if (thinking) {
    int64_t budget = ThinkingBudget(ReasoningEffortOf(req.Settings));
    if (max_tokens <= budget) body["max_tokens"] = budget + kThinkingHeadroom;
    body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
  } else if (req.Temperature) {
    body["temperature"] = *req.Temperature;
  }
  if (stream) {
    body["cache_control"] = {{"type", "ephemeral"}};
    body["stream"] = true;
  }
  return body;
}

std::shared_ptr<Provider> NewAnthropic(std::string api_key, std::string base_url,
                                       std::shared_ptr<provider::outbound::Client> http) {
  return std::make_shared<AnthropicClient>(std::move(api_key), std::move(base_url), std::move(http));
}

}  // namespace kuv::provider
