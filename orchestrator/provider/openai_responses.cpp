/*
 * Speaks the OpenAI responses wire on top of a chat-completions client, which does the addressing
 * and sending and answers the calls that need nothing special here. Messages become a flat list of
 * input items in the request body. A whole answer is read item by item into one response, while a
 * streamed one is pumped event by event into a sink. The pump returns its failure together with
 * whether text or calls were already delivered, and from that the stream decides if it may try
 * once more without reasoning.
 */
#include "provider/openai_responses.h"

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "provider/apierror.h"
#include "provider/eventjson.h"
#include "provider/explain.h"
#include "provider/sse/sse.h"
#include "provider/streaming.h"
#include "provider/transport.h"
#include "provider/wirejson.h"

namespace kuv::provider {

using base::Fail;

namespace {

// From a whole answer (base::Json) or a stream's event (EventValue).
template <typename J>
Usage OpenaiResponsesUsageOf(const J& u) {
  // The cached tokens are a share of input_tokens: 40 input tokens with 32 cached stay 40 and 32
  // here and are not summed.
  const auto& details = At(u, "input_tokens_details");
  return Usage{IntAt(u, "input_tokens"), IntAt(u, "output_tokens"), IntAt(details, "cached_tokens"),
               IntAt(details, "cache_write_tokens")};
}

// Parts keep the order of the files, with the message text last: a PNG and "hi" give an image part
// and then a text part.
base::Result<base::Json> ResponseContent(const Message& m) {
  base::Json parts = base::Json::array();
  for (const auto& f : m.Files) {
    // Text first, so that an SVG goes as its markup (see UserMessage).
    if (IsTextMedia(f.MediaType)) {
      parts.push_back({{"type", "input_text"}, {"text", TextFilePart(f.FileName, f.Data)}});
    } else if (f.MediaType.starts_with("image/")) {
      parts.push_back({{"type", "input_image"}, {"detail", "auto"}, {"image_url", DataURL(f)}});
    } else if (f.MediaType == "application/pdf") {
      parts.push_back({{"type", "input_file"}, {"file_data", DataURL(f)}, {"filename", f.FileName}});
    } else {
      // One file of another type fails the whole message, so the model is never asked about a file
      // it was not given.
      return Fail(CannotRead(f));
    }
  }
  if (!m.Content.empty()) parts.push_back({{"type", "input_text"}, {"text", m.Content}});
  return parts;
}

// Appends to `items` because one message can become several items or none. An assistant turn with
// text and two calls gives three; one with neither gives nothing. A role not listed here adds
// nothing and is no error.
base::Result<> ResponseItems(const Message& m, base::Json& items) {
  if (m.Role == kRoleSystem) {
    items.push_back({{"role", "system"}, {"content", m.Content}});
  } else if (m.Role == kRoleUser) {
    if (m.Files.empty()) {
      items.push_back({{"role", "user"}, {"content", m.Content}});
    } else {
      auto parts = ResponseContent(m);
      if (!parts) return Fail(parts.error());
      items.push_back({{"role", "user"}, {"content", std::move(*parts)}});
    }
  } else if (m.Role == kRoleAssistant) {
    if (!m.Content.empty()) items.push_back({{"role", "assistant"}, {"content", m.Content}});
    for (const auto& c : m.ToolCalls) {
      // The arguments stay a JSON string, as the wire wants them, and are not nested as an object.
      // The call_id is what the later function_call_output refers to.
      items.push_back({{"type", "function_call"}, {"call_id", c.ID}, {"name", c.Name}, {"arguments", c.Args}});
    }
  } else if (m.Role == kRoleTool) {
    items.push_back({{"type", "function_call_output"}, {"call_id", m.ToolCallID}, {"output", m.Content}});
  }
  return {};
}

// Must be owned by a shared_ptr, since Stream calls shared_from_this; NewOpenAIResponses creates
// it that way.
class ResponsesClient final : public Provider, public std::enable_shared_from_this<ResponsesClient> {
 public:
  explicit ResponsesClient(std::shared_ptr<OpenAICompatible> chat) : chat_(std::move(chat)) {}

  base::Result<provider::Capabilities> Capabilities(const base::Context& ctx, std::string_view model) override {
    return chat_->Capabilities(ctx, model);
  }
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx, std::string_view model,
                                                      const std::vector<std::string>& texts) override {
    return chat_->Embed(ctx, model, texts);
  }
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx) override { return chat_->ListModels(ctx); }
  provider::Media Media() const override { return chat_->Media(); }
  std::string Name() const override { return chat_->Name(); }
  base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view model, std::string_view file_name,
                                       std::string_view audio) override {
    return chat_->Transcribe(ctx, model, file_name, audio);
  }

  base::Result<GenerateResponse> Generate(const base::Context& ctx, const GenerateRequest& req) override {
    // The body is built before anything is sent, so an unreadable file fails here without a
    // request.
    auto body = ResponsesRequestBody(req);
    if (!body) return Fail(body.error());
    std::string op = Key() + " generate";
    auto resp = chat_->PostJson(ctx, "responses", req.Model, *body, false);
    if (!resp) return Fail(base::Wrap(op, resp.error()));
    auto j = ReadJson(ctx, *resp);
    if (!j) return Fail(base::Wrap(op, j.error()));
    const base::Json& output = At(*j, "output");
    if (!output.is_array() || output.empty()) return Fail(op + ": the model returned nothing");
    GenerateResponse out;
    out.Message.Role = std::string(kRoleAssistant);
    // The answer may be spread over several items of the same type. Their texts are joined in
    // order with nothing between them, calls are collected in order, and items of other types are
    // skipped.
    for (const auto& item : output) {
      std::string type = StrAt(item, "type");
      if (type == "message") {
        for (const auto& part : At(item, "content")) out.Message.Content += StrAt(part, "text");
      } else if (type == "reasoning") {
        for (const auto& part : At(item, "content")) out.Message.Reasoning += StrAt(part, "text");
        for (const auto& part : At(item, "summary")) out.Message.Reasoning += StrAt(part, "text");
      } else if (type == "function_call") {
        out.Message.ToolCalls.push_back(
            ToolCall{StrAt(item, "call_id"), StrAt(item, "name"), ValidArgs(StrAt(item, "arguments"))});
      }
    }
    out.Usage = OpenaiResponsesUsageOf(At(*j, "usage"));
    return out;
  }

  base::Result<EventStream> Stream(const base::Context& ctx, const GenerateRequest& in) override {
    // A copy, because the reasoning flag may be cleared here and again in the closure, which also
    // needs the request for a second body.
    GenerateRequest req = in;
    // A model that has refused reasoning before is spared the failing first attempt.
    if (req.Reasoning && RefusesReasoning(req.Model)) req.Reasoning = false;
    auto body = ResponsesRequestBody(req);
    if (!body) return Fail(body.error());
    // Captured by the closure so that the client lives as long as the stream, even if the caller
    // lets go of it.
    auto self = shared_from_this();
    return StartStream(ctx, [self, req, body = std::move(*body)](StreamSink& sink) mutable {
      auto [sent, err] = self->Pump(sink, body);
      // A second attempt is allowed only while no text or call has been delivered; otherwise the
      // reader would get the start of the answer twice.
      if (err && !sent && req.Reasoning && IsReasoningRefusal(*err)) {
        RememberReasoningRefusal(req.Model);
        req.Reasoning = false;
        // Built afresh with the flag off, so the body has no reasoning key at all.
        auto again = ResponsesRequestBody(req);
        if (!again) return sink.Fail(again.error());
        // Only the error matters now: there is no third attempt, whatever the second one ran into.
        err = self->Pump(sink, *again).second;
      }
      // Pump returns failures and leaves reporting to this line, so a refusal cured by the second
      // attempt never reaches the reader.
      if (err) sink.Fail(*err);
    });
  }

 private:
  std::string Key() const { return chat_->DialectRow().Key; }

  // Runs one attempt. The flag tells whether text or a call went to the sink; an empty error means
  // the completion event arrived. `body` is taken by value, so the stream key is set on a copy.
  std::pair<bool, std::optional<base::Error>> Pump(StreamSink& sink, base::Json body) {
    const base::Context& ctx = sink.Ctx();
    std::string op = Key() + " stream";
    bool sent = false;
    // Captures `sent` by reference, so each failure carries the flag as it is at that moment and
    // not the false it starts with.
    auto failed = [&](const base::Error& e) { return std::pair<bool, std::optional<base::Error>>(sent, e); };
    body["stream"] = true;
    std::string model = StrAt(body, "model");
    auto resp = chat_->PostJson(ctx, "responses", model, body, true);
    if (!resp) return failed(base::Wrap(op, resp.error()));
    FlushingBody flushing(sink, *resp->Body);
    sse::Decoder events(flushing);
    EventParser parser;
    for (;;) {
      auto ev = events.Next(ctx);
      if (!ev) return failed(base::Wrap(op, ev.error()));
      // A stream without its completion event is an answer cut short.
      if (!*ev || (*ev)->Data.starts_with("[DONE]")) return failed(base::Wrap(op, ErrStreamCut));
      const std::string& data = (*ev)->Data;
      auto parsed = parser.Object(data);
      if (!parsed) return failed(base::Wrap(op, parsed.error()));
      const EventValue& j = *parsed;
      // Looked at before the type, because an error can sit on an event of any type. A null or
      // missing error lets the event through.
      if (!At(j, "error").IsNull()) return failed(base::Wrap(op, OpenAIStreamErrorFrom(data)));
      std::string_view type = ViewAt(j, "type");
      if (type == "response.output_text.delta") {
        sent = true;
        sink.Content(ViewAt(j, "delta"));
      } else if (type == "response.refusal.done") {
        // The refusal is taken whole from its closing event. Its deltas are not read, so the text
        // appears once.
        if (std::string refusal = StrAt(j, "refusal"); !refusal.empty()) {
          sent = true;
          sink.Content(std::move(refusal));
        }
      } else if (type == "response.output_item.done") {
        EventValue item = At(j, "item");
        // A finished item holds the complete call, so no argument pieces need joining. Finished
        // message items are passed over, as their text already came as deltas.
        if (ViewAt(item, "type") == "function_call") {
          sent = true;
          sink.Call(ToolCall{StrAt(item, "call_id"), StrAt(item, "name"), ValidArgs(StrAt(item, "arguments"))});
        }
      } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
        // Reasoning leaves `sent` as it is; the flag counts only text and calls.
        sink.Reasoning(ViewAt(j, "delta"));
      } else if (type == "response.completed") {
        // In a stream the usage sits inside the response object, not at the top as in a whole
        // answer. This is the one way out of the loop without an error.
        sink.Finish(OpenaiResponsesUsageOf(At(At(j, "response"), "usage")));
        return {sent, std::nullopt};
      } else if (type == "response.incomplete") {
        std::string reason = StrAt(At(At(j, "response"), "incomplete_details"), "reason");
        // Without a reason the message falls back to kIncompleteAnswer; "content_filter", say,
        // would be both code and message.
        base::Error stop = OpenAIStreamStop("", reason, reason.empty() ? std::string(kIncompleteAnswer) : reason);
        // Wraps both errors, so the failure can be recognised as a token limit and still carries
        // the vendor's stop.
        if (reason == "max_output_tokens") stop = base::Error::Wrapping(reason, {stop, ErrTokenLimit});
        return failed(base::Wrap(op, stop));
      } else if (type == "response.failed") {
        EventValue e = At(At(j, "response"), "error");
        return failed(base::Wrap(op, OpenAIStreamStop("", StrAt(e, "code"), StrAt(e, "message"))));
      } else if (type == "error") {
        // This event has code and message at its top level, while response.failed keeps them in
        // the error inside its response.
        return failed(base::Wrap(op, OpenAIStreamStop(StrAt(j, "type"), StrAt(j, "code"), StrAt(j, "message"))));
      }
    }
  }

  std::shared_ptr<OpenAICompatible> chat_;
};

}  // namespace

// Leaves out the stream key, which Pump adds, so Generate can send the same body as it is.
base::Result<base::Json> ResponsesRequestBody(const GenerateRequest& req) {
  // With store off the vendor keeps no conversation to refer back to, so each request carries all
  // its messages.
  base::Json body{{"model", req.Model}, {"store", false}};
  if (req.MaxTokens > 0) body["max_output_tokens"] = req.MaxTokens;
  // Temperature is optional, so a 0 that was set is sent, whereas a MaxTokens of 0 means no limit
  // is sent.
  if (req.Temperature) body["temperature"] = *req.Temperature;
  if (req.Reasoning) body["reasoning"] = {{"effort", ReasoningEffortOf(req.Settings)}, {"summary", "auto"}};
  base::Json input = base::Json::array();
  for (const auto& m : req.Messages) {
    if (auto r = ResponseItems(m, input); !r) return Fail(r.error());
  }
  body["input"] = std::move(input);
  if (!req.Tools.empty()) {
    base::Json tools = base::Json::array();
    for (const auto& t : req.Tools) {
      auto parsed = base::ParseJson(t.InputSchema);
      // A tool whose schema is not a JSON object is left out without an error, and the others
      // still go.
      if (!parsed || !parsed->is_object()) continue;
      base::Json& schema = *parsed;
      tools.push_back({{"type", "function"},
                       {"name", t.Name},
                       {"description", t.Description},
                       {"parameters", std::move(schema)},
                       {"strict", false}});
    }
    body["tools"] = std::move(tools);
  }
  return body;
}

base::Result<std::shared_ptr<Provider>> NewOpenAIResponses(std::string api_key, std::string base_url,
                                                           std::shared_ptr<provider::outbound::Client> http,
                                                           const Dialect& dialect) {
  auto chat = NewOpenAICompatible(std::move(api_key), std::move(base_url), std::move(http), dialect);
  // A failure to build the chat client, such as an Azure row without an address, is passed on
  // unchanged.
  if (!chat) return Fail(chat.error());
  return std::shared_ptr<Provider>(std::make_shared<ResponsesClient>(std::move(*chat)));
}

}  // namespace kuv::provider
