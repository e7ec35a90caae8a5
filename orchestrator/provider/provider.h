// The vendor-neutral way the server talks to language models.
//
// Callers build a transcript of `Message`s, wrap it in a `GenerateRequest`
// and hand it to a `Provider`: `Generate` for one complete answer, `Stream`
// for the answer as it is produced. Every vendor client (Anthropic messages,
// OpenAI chat completions and its dialects, OpenAI responses) implements the
// same interface and keeps the same rules, so nothing outside this package
// knows which vendor answers. Clients are made by the `Gateway` (gateway.h).
//
// Reading a stream (the turn runner's loop):
//
//   auto events = provider->Stream(ctx, req);      // error: request not built
//   if (!events) ...;
//   while (auto ev = events->Recv(ctx)) {
//     if (ev->Kind == kContentDelta)  ... ev->ContentDelta
//     if (ev->Kind == kReasoningDelta) ... ev->ReasoningDelta, and when
//                                       ev->Thinking is set, keep the block
//                                       on the assistant message
//     if (ev->Kind == kToolCall)      ... *ev->ToolCall (complete)
//     if (ev->Kind == kUsage)         ... *ev->Usage (the call's totals)
//     if (ev->Kind == kDone)          ... finished
//     if (ev->Kind == kError)         ... *ev->Err; nothing follows
//   }
//
// A good stream ends with one "usage" and one "done"; a failed one with one
// "error"; a stream whose context was cancelled just ends. A stream that
// ends any other way is a fault of the client. A reader that stops early
// must cancel the context it passed, or the sending task waits for room.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "model/settings.h"
#include "provider/eventqueue.h"

namespace kuv::provider {

// Who speaks in a transcript: "system", "user", "assistant" or "tool".
using Role = std::string;
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

// A file given to the model with a user message. Its bytes are never written
// as JSON, so measured sizes count a file by its name and type only.
struct FilePart {
  std::string FileName;   // "file_name"
  std::string MediaType;  // "media_type", e.g. "image/png", "application/pdf"
  std::string Data;       // the content
};

// A tool call the model asked for.
struct ToolCall {
  std::string ID;    // "id": the vendor's id of the call
  std::string Name;  // "name": the tool
  std::string Args;  // "args": one complete JSON value, an object for every call a client emits
};

// One signed block of the model's extended thinking, as the vendor gave it.
// Anthropic requires the blocks of the assistant message that a tool result
// answers to come back unchanged in the next request of the tool loop; the
// Anthropic client sends them when the message's `ReasoningBy` is
// "anthropic". A redacted block carries only `RedactedData`.
struct ThinkingBlock {
  std::string Thinking;
  std::string Signature;
  std::string RedactedData;
};

// One turn of a transcript.
struct Message {
  provider::Role Role;                        // "role"
  std::string Content;                        // "content", omitted when empty; a tool's result for "tool"
  std::vector<provider::ToolCall> ToolCalls;  // "tool_calls", omitted when empty; "assistant" only
  std::string ToolCallID;                     // "tool_call_id", omitted when empty; "tool" only
  std::string Reasoning;                      // "reasoning", omitted when empty; "assistant" only
  // Never written. The vendor key of the vendor whose model produced
  // `Reasoning`; reasoning goes back only to a client of the same `Name`.
  std::string ReasoningBy;
  std::vector<FilePart> Files;  // "files", omitted when empty; "user" only
  // Never written. The vendor's signed thinking blocks behind `Reasoning`,
  // in order (see ThinkingBlock).
  std::vector<ThinkingBlock> Thinking;
};

// A tool offered to the model.
struct ToolDef {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string InputSchema;  // "input_schema": raw JSON text of a JSON Schema object
};

// One model call. `Model` is the vendor's own model name (set by Prepare).
struct GenerateRequest {
  std::string Model;
  std::vector<Message> Messages;  // oldest first
  std::vector<ToolDef> Tools;
  int64_t MaxTokens = 0;  // below 1: the client's default
  std::optional<double> Temperature;
  bool Reasoning = false;
  model::Settings Settings;  // e.g. "reasoning_effort"
  // Never sent. Set by Resolved::Prepare: the bytes of the messages kept and
  // of the tools, as the model's budget measures them.
  int64_t Chars = 0;
};

// Token counts of one call. InputTokens counts every input token, cached
// ones included; the cache counts say how many of them were read from or
// written to the vendor's prompt cache.
struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  bool operator==(const Usage&) const = default;
};

struct GenerateResponse {
  provider::Message Message;  // role "assistant"
  provider::Usage Usage;
};

using StreamEventKind = std::string_view;
inline constexpr StreamEventKind kContentDelta = "content_delta";
inline constexpr StreamEventKind kReasoningDelta = "reasoning_delta";
inline constexpr StreamEventKind kToolCall = "tool_call";
inline constexpr StreamEventKind kUsage = "usage";
inline constexpr StreamEventKind kDone = "done";
inline constexpr StreamEventKind kError = "error";

// One event of a stream; only the field of its kind is set. A
// "reasoning_delta" that closes a signed thinking block carries the whole
// block in `Thinking` (its text was already delivered in deltas, so
// `ReasoningDelta` is then empty).
struct StreamEvent {
  StreamEventKind Kind;
  std::string ContentDelta;
  std::string ReasoningDelta;
  std::optional<provider::ToolCall> ToolCall;
  std::optional<provider::Usage> Usage;
  std::optional<base::Error> Err;
  std::optional<ThinkingBlock> Thinking;
};

// The receiving end of a stream. Recv waits for the next event and answers
// nothing once the stream is closed and drained (or when `ctx` ends first).
// Events that arrived while the reader was busy are taken in one wake.
// Dropping the stream closes it, so its sender stops. Once the context the
// stream was started with is cancelled, it answers nothing more, not even
// events it had already taken in.
class EventStream {
 public:
  explicit EventStream(std::shared_ptr<EventQueue> queue, base::Context started_with = base::Context::Background())
      : queue_(std::move(queue)), started_with_(std::move(started_with)) {}
  EventStream(EventStream&&) = default;
  EventStream& operator=(EventStream&&) = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() {
    if (queue_) queue_->Close();
  }

  std::optional<StreamEvent> Recv(const base::Context& ctx) {
    if (batch_.Empty()) queue_->RecvAll(ctx, batch_);
    if (auto err = started_with_.Err(); err && base::Is(*err, base::ErrCanceled)) return std::nullopt;
    if (batch_.Empty()) return std::nullopt;
    return batch_.Take();
  }

 private:
  std::shared_ptr<EventQueue> queue_;
  base::Context started_with_;
  EventBatch batch_;  // taken from the queue, handed out from the first
};

struct Capabilities {
  bool SupportsTools = false;
  bool SupportsStreaming = false;
  bool SupportsReasoning = false;
  int64_t ContextWindow = 0;  // 0: the client does not know; the model record's window counts
};

struct Media {
  bool ReadsFiles = false;   // files may be sent with a user message
  bool Transcribes = false;  // recordings can be turned into text
};

// One entry of a vendor's model list.
struct ModelInfo {
  std::string ID;    // "id"
  std::string Name;  // "name", omitted when empty
  bool operator==(const ModelInfo&) const = default;
};

// Errors of the package, compared by identity.
extern const base::Error ErrUnsupported;         // "provider: unsupported capability"
extern const base::Error ErrNoTranscription;     // "provider: this vendor does not transcribe audio"
extern const base::Error ErrNoModelList;         // "provider: this vendor does not list its models"
extern const base::Error ErrCannotRead;          // "provider: this model cannot read that kind of file"
extern const base::Error ErrModelDisabled;       // "provider: model is disabled"
extern const base::Error ErrVendorDisabled;      // "provider: vendor is disabled"
extern const base::Error ErrUnknownVendor;       // "provider: unknown vendor"
extern const base::Error ErrNoEndpoint;          // "provider: vendor has no endpoint"
extern const base::Error ErrMachineUnreachable;  // "provider: there is no way to reach that machine"
// A stream that the vendor ended before its end marker: the answer is cut
// short, not finished.
extern const base::Error ErrStreamCut;  // "provider: the answer stream ended before it was finished"
// An answer the vendor stopped at its token limit. It is cut off, so it
// fails rather than passing for finished, and a tool call it was still
// writing is never delivered.
extern const base::Error ErrTokenLimit;  // "provider: the answer reached its token limit"

// The failure of an answer stopped at its token limit; its text is the
// vendor's stop reason ("max_tokens", "length", "max_output_tokens").
base::Error TokenLimit(std::string_view reason);

// ErrCannotRead wrapped with the file that could not be sent.
base::Error CannotRead(const FilePart& f);

// A language-model client. Any number of calls may share one client.
class Provider {
 public:
  virtual ~Provider() = default;

  // What the client can do with a model; never contacts the vendor.
  virtual base::Result<provider::Capabilities> Capabilities(const base::Context& ctx, std::string_view model) = 0;
  // One vector per text, in order; ErrUnsupported without embeddings.
  virtual base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx, std::string_view model,
                                                              const std::vector<std::string>& texts) = 0;
  // One request, the whole answer. Errors keep the vendor's error in the
  // chain behind "<vendor> generate: ", for Explain.
  virtual base::Result<GenerateResponse> Generate(const base::Context& ctx, const GenerateRequest& req) = 0;
  // The vendor's models; ErrNoModelList when the vendor has no list.
  virtual base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx) = 0;
  // What the client can be given, asked before sending files or audio.
  virtual provider::Media Media() const = 0;
  // The vendor key the client speaks for ("anthropic" or a dialect key).
  virtual std::string Name() const = 0;
  // Starts one streamed call. Fails only when the request cannot be built;
  // everything after that arrives on the stream (see the top of this file).
  // The stream has room for 64 events; one task sends on it and closes it.
  virtual base::Result<EventStream> Stream(const base::Context& ctx, const GenerateRequest& req) = 0;
  // The recognised words, trimmed; ErrNoTranscription when the client
  // cannot transcribe.
  virtual base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view model,
                                               std::string_view file_name, std::string_view audio) = 0;
};

// JSON of the vocabulary (compact, the keys above). Raw JSON texts (`Args`,
// `InputSchema`) are embedded as values; text that is not JSON fails.
base::Result<base::Json> ToJson(const Message& m);
base::Result<base::Json> ToJson(const ToolDef& t);
base::Json ToJson(const ModelInfo& m);

}  // namespace kuv::provider
