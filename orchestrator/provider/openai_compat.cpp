/*
 * Speaks the OpenAI chat protocol, with its embedding, transcription and model-list routes, to
 * vendors whose differences are held in a Dialect. Generate and Stream build the same body with
 * ChatRequestBody and send it through PostJson. Generate then reads one JSON answer, while Stream
 * lets a ChatPump turn the event stream into sink events. RouteURL and RequestHeaders keep Azure's
 * own paths and key header away from the other methods. A request that cannot be built fails at
 * once; what goes wrong later in a stream is reported through the sink.
 */
#include "provider/openai_compat.h"
#include "base/base64.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "provider/apierror.h"
#include "provider/eventjson.h"
#include "provider/markup.h"
#include "provider/sse/sse.h"
#include "provider/streaming.h"
#include "provider/transport.h"
#include "provider/wirejson.h"

namespace kuv::provider {

using base::Fail;

namespace {

// From a whole answer (base::Json) or a stream's chunk (EventValue).
template <typename J>
Usage OpenaiCompatUsageOf(const J& u) {
  const auto& details = At(u, "prompt_tokens_details");
  return Usage{IntAt(u, "prompt_tokens"), IntAt(u, "completion_tokens"), IntAt(details, "cached_tokens"),
               IntAt(details, "cache_write_tokens")};
}

// Works byte by byte and keeps only letters, digits and four marks, so a slash in a model name
// cannot split the path: "my model/1" becomes "my%20model%2F1". The unsigned type matters, because
// std::isalnum is undefined for negative values.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Result<base::Json> UserMessage(const Message& m) {
  // Without files the content is a plain string; the list of parts is used only when there is
  // something to attach.
  if (m.Files.empty()) return base::Json{{"role", "user"}, {"content", m.Content}};
  base::Json parts = base::Json::array();
  for (const auto& f : m.Files) {
    // Text first: an SVG is an image type the vendors do not take as a
    // picture, but its markup reads well as text.
    if (IsTextMedia(f.MediaType)) {
      parts.push_back({{"type", "text"}, {"text", TextFilePart(f.FileName, f.Data)}});
    } else if (f.MediaType.starts_with("image/")) {
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", DataURL(f)}}}});
    } else if (f.MediaType == "application/pdf") {
      parts.push_back({{"type", "file"}, {"file", {{"file_data", DataURL(f)}, {"filename", f.FileName}}}});
    } else {
      // One file that cannot be sent fails the whole request, so the model never answers as if it
      // had seen it.
      return Fail(CannotRead(f));
    }
  }
  // The text follows the files, and an empty text adds no part.
  if (!m.Content.empty()) parts.push_back({{"type", "text"}, {"text", m.Content}});
  return base::Json{{"role", "user"}, {"content", std::move(parts)}};
}

// Nothing when the message carries nothing to send: the protocol refuses
// an assistant message with neither content nor tool calls.
std::optional<base::Json> AssistantMessage(const Dialect& d, const Message& m) {
  base::Json j{{"role", "assistant"}};
  if (!m.Content.empty()) j["content"] = m.Content;
  if (!m.ToolCalls.empty()) {
    base::Json calls = base::Json::array();
    for (const auto& c : m.ToolCalls) {
      calls.push_back({{"type", "function"}, {"id", c.ID}, {"function", {{"name", c.Name}, {"arguments", c.Args}}}});
    }
    j["tool_calls"] = std::move(calls);
  }
  // Reasoning goes back only to the vendor that produced it. After a conversation moves to another
  // vendor, the earlier reasoning is left out.
  if (d.ReturnReasoning && !m.Reasoning.empty() && m.ReasoningBy == d.Key) j["reasoning_content"] = m.Reasoning;
  if (j.size() == 1) return std::nullopt;
  return j;
}

// The state of one streamed chat completion.
class ChatPump {
 public:
  // Dialect and sink are kept by reference and must outlive the pump. The scanner exists only for
  // dialects whose models write calls as markup; without it text passes straight through.
  ChatPump(const Dialect& d, StreamSink& sink) : d_(d), sink_(sink) {
    if (d.MarkupToolCalls) scanner_.emplace();
  }

  // Reads the event stream to its end and sends the events.
  std::optional<base::Error> Run(provider::outbound::Reader& body) {
    const base::Context& ctx = sink_.Ctx();
    FlushingBody flushing(sink_, body);
    sse::Decoder events(flushing);
    EventParser parser;
    bool finished = false;
    for (;;) {
      auto ev = events.Next(ctx);
      if (!ev) return ev.error();
      if (!*ev) {
        // Without "[DONE]" the answer counts only when a choice finished.
        if (!finished) return ErrStreamCut;
        break;
      }
      const std::string& data = (*ev)->Data;
      // This marker ends the answer normally, whether or not a finish reason was seen.
      if (data.starts_with("[DONE]")) break;
      auto parsed = parser.Object(data);
      if (!parsed) return parsed.error();
      const EventValue& chunk = *parsed;
      // The HTTP status was accepted before the stream began, so a later failure can only arrive
      // as a chunk.
      if (!At(chunk, "error").IsNull()) return OpenAIStreamErrorFrom(data);
      EventValue usage = At(chunk, "usage");
      // Usage is replaced, not added up, so the last chunk with a positive total counts. It is
      // read before the choices because the chunk that carries it usually has an empty choices
      // list and is skipped just below.
      if (IntAt(usage, "total_tokens") > 0) usage_ = OpenaiCompatUsageOf(usage);
      EventValue choice = At(chunk, "choices").Front();
      if (choice.IsNull()) continue;
      EventValue delta = At(choice, "delta");
      if (std::string_view text = ViewAt(delta, "content"); !text.empty()) Text(text);
      // A refusal is the model's answer all the same: the person reads it.
      if (std::string refusal = StrAt(delta, "refusal"); !refusal.empty()) sink_.Content(std::move(refusal));
      if (d_.Reasoning == ReasoningMode::kContent) {
        if (std::string r = StrAt(delta, "reasoning_content"); !r.empty()) sink_.Reasoning(std::move(r));
      }
      // A call arrives in pieces that share an index. The id and name are set when present, and
      // the arguments are appended: pieces {"a" and then :1} under index 0 give {"a":1}. Several
      // calls can be interleaved this way.
      At(delta, "tool_calls").Each([&](const EventValue& tc) {
        ToolCall& entry = calls_[IntAt(tc, "index")];
        if (auto id = StrAt(tc, "id"); !id.empty()) entry.ID = id;
        EventValue fn = At(tc, "function");
        if (auto name = StrAt(fn, "name"); !name.empty()) entry.Name = name;
        entry.Args += StrAt(fn, "arguments");
      });
      if (std::string finish = StrAt(choice, "finish_reason"); !finish.empty()) {
        // An answer stopped by the token limit or the content filter is not
        // finished; a tool call cut off with it is never run.
        if (finish == "length") return TokenLimit(finish);
        if (finish == "content_filter") return OpenAIStreamStop("", finish, finish);
        // Reading goes on after the finish reason, since the usage may come in a later chunk.
        finished = true;
        // Flushing empties the map, so the flush after the loop sends only calls that arrived
        // since.
        FlushCalls();
      }
    }
    // Calls still open when the vendor ended its stream are the model's
    // requests all the same.
    FlushCalls();
    // An unfinished markup block or a held-back "<" is shown as plain text, so no part of the
    // answer is lost.
    if (scanner_) {
      if (std::string rest = scanner_->Remainder(); !rest.empty()) sink_.Content(std::move(rest));
    }
    // Finish comes last and only on this path. Each error returns earlier, and the caller then
    // reports it with Fail instead.
    sink_.Finish(usage_);
    return std::nullopt;
  }

 private:
  void Text(std::string_view text) {
    if (!scanner_) {
      sink_.Content(text);
      return;
    }
    auto out = scanner_->Push(text);
    // The text of a chunk goes out before its calls, even text that stood after the block: "a", a
    // block and "b" in one chunk give "ab" and then the call.
    if (!out.Text.empty()) sink_.Content(std::move(out.Text));
    for (auto& c : out.Calls) sink_.Call(std::move(c));
  }

  // The arguments are checked only here, because the pieces need not be valid JSON until they are
  // joined. The map's order sends the calls by ascending index.
  void FlushCalls() {
    for (auto& [index, c] : calls_) {
      c.Args = ValidArgs(std::move(c.Args));
      sink_.Call(std::move(c));
    }
    calls_.clear();
  }

  const Dialect& d_;
  StreamSink& sink_;
  std::optional<MarkupScanner> scanner_;
  std::map<int64_t, ToolCall> calls_;  // ascending index
  Usage usage_;
};

}  // namespace

// The suffixes matter as much as the prefixes: "image/svg+xml" counts as text through "+xml", so
// callers have to ask this before they test for an image.
bool IsTextMedia(std::string_view t) {
  return t.starts_with("text/") || t == "application/csv" || t == "application/xml" || t == "application/json" ||
         t == "application/toml" || t == "application/yaml" || t == "application/x-yaml" || t.ends_with("+json") ||
         t.ends_with("+xml");
}

std::string DataURL(const FilePart& f) { return "data:" + f.MediaType + ";base64," + base::Base64Encode(f.Data); }

// Shared by Generate and Stream, which adds its own fields afterwards. It fails only when a user
// message holds a file that cannot be sent. A message with a role other than the four below is
// left out.
base::Result<base::Json> ChatRequestBody(const Dialect& d, const GenerateRequest& req) {
  base::Json body{{"model", req.Model}};
  // Zero means no limit was asked for and the field is left out. The temperature is optional
  // instead, so a temperature of 0 is still sent.
  if (req.MaxTokens > 0) body[d.MaxCompletionTokens ? "max_completion_tokens" : "max_tokens"] = req.MaxTokens;
  if (req.Temperature) body["temperature"] = *req.Temperature;
  base::Json messages = base::Json::array();
  for (const auto& m : req.Messages) {
    if (m.Role == kRoleSystem) {
      messages.push_back({{"role", "system"}, {"content", m.Content}});
    } else if (m.Role == kRoleUser) {
      auto u = UserMessage(m);
      if (!u) return Fail(u.error());
      messages.push_back(std::move(*u));
    } else if (m.Role == kRoleAssistant) {
      if (auto a = AssistantMessage(d, m)) messages.push_back(std::move(*a));
    } else if (m.Role == kRoleTool) {
      messages.push_back({{"role", "tool"}, {"content", m.Content}, {"tool_call_id", m.ToolCallID}});
    }
  }
  body["messages"] = std::move(messages);
  if (!req.Tools.empty()) {
    base::Json tools = base::Json::array();
    for (const auto& t : req.Tools) {
      auto parsed = base::ParseJson(t.InputSchema);
      // A tool whose schema is not a JSON object is left out, and the request goes ahead with the
      // others.
      if (!parsed || !parsed->is_object()) continue;
      const base::Json& schema = *parsed;
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.Name}, {"description", t.Description}, {"parameters", schema}}}});
    }
    body["tools"] = std::move(tools);
  }
  // The switch is written in both directions, so a request without reasoning turns thinking off
  // instead of leaving it to the vendor's default.
  if (d.ThinkingToggle) {
    body[d.ThinkingToggle->Field] = req.Reasoning ? d.ThinkingToggle->Enabled : d.ThinkingToggle->Disabled;
  }
  if (req.Reasoning) {
    // The dialect maps the effort setting to the vendor's own word. A setting it does not list
    // sends no effort at all.
    auto it = d.ReasoningEffort.find(ReasoningEffortOf(req.Settings));
    if (it != d.ReasoningEffort.end()) body["reasoning_effort"] = it->second;
  }
  return body;
}

// A null client means the default one.
OpenAICompatible::OpenAICompatible(std::string api_key, std::string base_url,
                                   std::shared_ptr<provider::outbound::Client> http, Dialect dialect)
    : key_(std::move(api_key)),
      base_(std::move(base_url)),
      http_(http ? std::move(http) : provider::outbound::DefaultClient()),
      dialect_(std::move(dialect)) {}

// The address is the given one, else the dialect's, else OpenAI's. Azure has no such last resort,
// so an empty address is an error there.
base::Result<std::shared_ptr<OpenAICompatible>> NewOpenAICompatible(std::string api_key, std::string base_url,
                                                                    std::shared_ptr<provider::outbound::Client> http,
                                                                    const Dialect& dialect) {
  std::string base = base_url.empty() ? dialect.DefaultBaseURL : base_url;
  if (dialect.IsAzure) {
    if (base.empty()) return Fail("provider: azure requires an endpoint");
    if (!base.ends_with("/")) base.push_back('/');
  } else if (base.empty()) {
    base = std::string(kOpenAIBaseURL);
  }
  // The object has to be owned by a shared_ptr, because Stream calls shared_from_this, which
  // throws otherwise.
  return std::make_shared<OpenAICompatible>(std::move(api_key), std::move(base), std::move(http), dialect);
}

// The model matters only for Azure, where three routes name the deployment in the path:
// "chat/completions" with model "gpt 4" gives "openai/deployments/gpt%204/chat/completions" and
// then the version query. Other Azure routes, such as "models", go without it.
std::string OpenAICompatible::RouteURL(std::string_view route, std::string_view model) const {
  if (!dialect_.IsAzure) return JoinURL(base_, route);
  std::string version =
      dialect_.AzureAPIVersion.empty() ? std::string(kDefaultAzureAPIVersion) : dialect_.AzureAPIVersion;
  std::string path;
  if (route == "chat/completions" || route == "embeddings" || route == "audio/transcriptions") {
    path = fmt::format("openai/deployments/{}/{}", PathEscape(model), route);
  } else {
    path = fmt::format("openai/{}", route);
  }
  return JoinURL(base_, path) + "?api-version=" + PathEscape(version);
}

// Outside Azure an empty key sends no Authorization header, which suits a local server that asks
// for none. An empty content type is left out as well, for requests without a body.
provider::outbound::Headers OpenAICompatible::RequestHeaders(std::string_view content_type,
                                                             std::string_view accept) const {
  provider::outbound::Headers h;
  if (dialect_.IsAzure) {
    h.emplace_back("Api-Key", key_);
  } else if (!key_.empty()) {
    h.emplace_back("Authorization", "Bearer " + key_);
  }
  if (!content_type.empty()) h.emplace_back("Content-Type", std::string(content_type));
  h.emplace_back("Accept", std::string(accept));
  return h;
}

base::Result<provider::outbound::Response> OpenAICompatible::PostJson(const base::Context& ctx, std::string_view route,
                                                                      std::string_view model, const base::Json& body,
                                                                      bool stream) const {
  provider::outbound::Request r{"POST", RouteURL(route, model),
                                RequestHeaders("application/json", stream ? "text/event-stream" : "application/json"),
                                JsonBody(body)};
  auto resp = Send(ctx, *http_, r, OpenAIErrorFrom);
  if (!resp) return resp;
  // Only an answer that declares itself an event stream is wrapped. A plain JSON body stays as it
  // is, for ReadJson.
  if (sse::IsEventStream(*resp)) resp->Body = sse::WithoutEmptyEvents(std::move(resp->Body));
  return resp;
}

// The answer is the same for every model of the dialect; the model name is not looked at.
base::Result<provider::Capabilities> OpenAICompatible::Capabilities(const base::Context&, std::string_view) {
  return provider::Capabilities{true, true, dialect_.Reasoning != ReasoningMode::kNone, 0};
}

provider::Media OpenAICompatible::Media() const { return provider::Media{true, true}; }

std::string OpenAICompatible::Name() const { return dialect_.Key; }

base::Result<GenerateResponse> OpenAICompatible::Generate(const base::Context& ctx, const GenerateRequest& req) {
  auto body = ChatRequestBody(dialect_, req);
  // Failures from here on carry the operation's name; this one happens before anything is sent and
  // is passed on as it is.
  if (!body) return Fail(body.error());
  std::string op = dialect_.Key + " generate";
  auto resp = PostJson(ctx, "chat/completions", req.Model, *body, false);
  if (!resp) return Fail(base::Wrap(op, resp.error()));
  auto j = ReadJson(ctx, *resp);
  if (!j) return Fail(base::Wrap(op, j.error()));
  const base::Json& choices = At(*j, "choices");
  if (!choices.is_array() || choices.empty()) return Fail(op + ": no choices returned");
  const base::Json& msg = At(choices[0], "message");
  GenerateResponse out;
  out.Message.Role = std::string(kRoleAssistant);
  out.Message.Content = StrAt(msg, "content");
  out.Message.Reasoning = StrAt(msg, "reasoning_content");
  const base::Json& calls = At(msg, "tool_calls");
  // A missing or null list is simply no calls.
  if (calls.is_array()) {
    for (const auto& c : calls) {
      const base::Json& fn = At(c, "function");
      out.Message.ToolCalls.push_back(ToolCall{StrAt(c, "id"), StrAt(fn, "name"), ValidArgs(StrAt(fn, "arguments"))});
    }
  }
  out.Usage = OpenaiCompatUsageOf(At(*j, "usage"));
  return out;
}

base::Result<EventStream> OpenAICompatible::Stream(const base::Context& ctx, const GenerateRequest& req) {
  // Built before the stream starts, so a file that cannot be sent is returned to the caller
  // directly and not as an event.
  auto body = ChatRequestBody(dialect_, req);
  if (!body) return Fail(body.error());
  (*body)["stream"] = true;
  (*body)["stream_options"] = {{"include_usage", true}};
  // The callback holds a share in the provider, so the dialect and HTTP client it uses live until
  // the stream ends, even if the caller drops the provider. Model and body are its own copies for
  // the same reason.
  auto self = shared_from_this();
  return StartStream(ctx, [self, model = req.Model, body = std::move(*body)](StreamSink& sink) {
    std::string op = self->dialect_.Key + " stream";
    auto resp = self->PostJson(sink.Ctx(), "chat/completions", model, body, true);
    if (!resp) return sink.Fail(base::Wrap(op, resp.error()));
    ChatPump pump(self->dialect_, sink);
    // Nothing is left to do on success, as the pump has already sent Finish.
    if (auto err = pump.Run(*resp->Body)) sink.Fail(base::Wrap(op, *err));
  });
}

base::Result<std::vector<ModelInfo>> OpenAICompatible::ListModels(const base::Context& ctx) {
  // Refused before any request is made, with a sentinel that callers can recognise.
  if (dialect_.IsAzure) return Fail(ErrNoModelList);
  std::string op = dialect_.Key + " list models";
  provider::outbound::Request r{"GET", RouteURL("models", ""), RequestHeaders("", "application/json"), ""};
  auto resp = Send(ctx, *http_, r, OpenAIErrorFrom);
  if (!resp) return Fail(base::Wrap(op, resp.error()));
  auto j = ReadJson(ctx, *resp);
  if (!j) return Fail(base::Wrap(op, j.error()));
  std::vector<ModelInfo> out;
  const base::Json& data = At(*j, "data");
  if (data.is_array()) {
    for (const auto& m : data) out.push_back(ModelInfo{StrAt(m, "id"), ""});
  }
  return out;
}

base::Result<std::vector<std::vector<float>>> OpenAICompatible::Embed(const base::Context& ctx, std::string_view model,
                                                                      const std::vector<std::string>& texts) {
  std::string op = dialect_.Key + " embed";
  base::Json body{{"input", texts}, {"model", model}};
  auto resp = PostJson(ctx, "embeddings", model, body, false);
  if (!resp) return Fail(base::Wrap(op, resp.error()));
  auto j = ReadJson(ctx, *resp);
  if (!j) return Fail(base::Wrap(op, j.error()));
  std::vector<std::vector<float>> out;
  const base::Json& data = At(*j, "data");
  if (data.is_array()) {
    for (const auto& e : data) {
      std::vector<float> v;
      const base::Json& nums = At(e, "embedding");
      if (nums.is_array()) {
        // A value that is not a number becomes 0, so the vector keeps its length. An entry without
        // a vector likewise still adds an empty one, which keeps the count.
        for (const auto& x : nums) v.push_back(x.is_number() ? x.get<float>() : 0.0f);
      }
      out.push_back(std::move(v));
    }
  }
  return out;
}

base::Result<std::string> OpenAICompatible::Transcribe(const base::Context& ctx, std::string_view model,
                                                       std::string_view file_name, std::string_view audio) {
  // The content type comes from the form, since a multipart body can be read only with the
  // boundary named there.
  auto form = FormData({{"model", std::string(model)}}, "file", file_name, audio);
  if (!form) return Fail(base::Wrap("transcribe", form.error()));
  provider::outbound::Request r{"POST", RouteURL("audio/transcriptions", model),
                                RequestHeaders(form->ContentType, "application/json"), std::move(form->Body)};
  auto resp = Send(ctx, *http_, r, OpenAIErrorFrom);
  if (!resp) return Fail(base::Wrap("transcribe", resp.error()));
  auto j = ReadJson(ctx, *resp);
  if (!j) return Fail(base::Wrap("transcribe", j.error()));
  // The text is trimmed first, so an answer of nothing but blanks is an error too, and a
  // successful result is never empty.
  std::string text(base::TrimSpace(StrAt(*j, "text")));
  if (text.empty()) return Fail("the recording produced no words");
  return text;
}

}  // namespace kuv::provider
