// The frames of a running turn: everything a person watching the turn sees
// travels as a sequence of typed frames, one of which (the answer or the
// error) ends the stream. A frame is written as one JSON object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kuv::chat {

using base::Json;

using FrameType = std::string;
inline constexpr std::string_view kDelta = "delta";
inline constexpr std::string_view kReasoningDelta = "reasoning_delta";
inline constexpr std::string_view kToolPreparing = "tool_preparing";
inline constexpr std::string_view kTool = "tool";
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kUsage = "usage";
inline constexpr std::string_view kConfirmRequest = "confirm_request";
inline constexpr std::string_view kConfirmResolved = "confirm_resolved";
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kSaid = "said";
inline constexpr std::string_view kReading = "reading";
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kAgentStart = "agent_start";
inline constexpr std::string_view kAgentEnd = "agent_end";
inline constexpr std::string_view kRunbookStart = "runbook_start";
inline constexpr std::string_view kRunbookStep = "runbook_step";
inline constexpr std::string_view kRunbookEnd = "runbook_end";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kChatCreated = "chat_created";

// How a failed model call is presented to the person.
struct Failure {
  std::string Problem;  // the failure class ("busy", "key", ...)
  std::string Title;    // a short heading
};

struct Frame {
  FrameType Type;
  bool Final = false;  // ends the turn's stream
  bool Agent = false;  // reports a delegated agent's work
  // A text, or one of the message records below as its JSON.
  std::optional<Json> Message;
  std::string ChatID;  // only on "chat_created"
  // The position in the run's log; the run sets it, whatever the writer put.
  int64_t Index = 0;
  std::optional<chat::Failure> Failure;  // only on "error" frames
};

// The frame's JSON text: compact, one line, the keys "type", "final",
// "is_agent", "message", "chat_id", "index", "failure" in that order, each
// after "final" left out when false, empty, zero or absent. Fails only for a
// message holding a number JSON cannot write.
base::Result<std::string> EncodeFrame(const Frame& f);
// The same with the index the frame takes in a run's log in place of its own.
base::Result<std::string> EncodeFrame(const Frame& f, int64_t index);

// The frame a frame's JSON text holds: "chat: decode frame: ..." when the
// text is not one.
base::Result<Frame> DecodeFrame(std::string_view text);

// A frame encoded once for every listener: a view of its JSON text, or of
// the reason it could not be encoded. Whoever gave it keeps the bytes.
struct EncodedFrame {
  std::string_view Text;
  std::string_view Problem;  // not empty: the frame could not be encoded
};

// ---- Message records --------------------------------------------------------
// Raw JSON members (Input, Output, Details) are written as the JSON value
// they hold; a text that is not JSON is written as a string rather than
// breaking the frame.

struct ToolMessage {
  std::string Name;                // "tool_name"
  std::string FriendlyName;        // "friendly_name", omitted when empty
  std::string Service;             // "service", omitted when empty
  std::string CallID;              // "call_id", omitted when empty
  std::string Narration;           // "narration", omitted when empty
  bool Done = false;               // "done", always written
  std::string Status;              // "status", omitted when empty
  int64_t DurationMS = 0;          // "duration_ms", omitted when 0
  std::string Input;               // "input", raw JSON, omitted when empty
  std::string Output;              // "output", raw JSON, omitted when empty
  bool RequestedApproval = false;  // "requested_approval", omitted when false
  std::string ID;                  // "id": the stored call's id as decimal text, omitted when empty
};

struct ConfirmRequest {
  std::string Token;
  std::string Title;
  std::string Description;
  std::string Severity;
  std::string Details;          // raw JSON, omitted when empty
  int64_t ExpiresAt = 0;        // Unix seconds
  std::optional<Json> Preview;  // omitted when absent
};

struct ConfirmResolved {
  std::string Token;
  std::string Status;  // "approved" or "rejected"
};

struct AskMessage {
  std::string CallID;
  std::string Question;
  std::vector<std::string> Options;
};

struct AgentMessage {
  std::string Agent;  // the delegated agent's key
  std::string Name;   // omitted when empty
  std::string Mode;   // "continue", "terminal", "background", "fleet"; omitted when empty
};

struct UsageMessage {
  int64_t InputTokens = 0;   // "input"
  int64_t OutputTokens = 0;  // "output"
  double Cost = 0;           // "cost", omitted when 0
};

struct FileCount {
  int64_t Images = 0;
  int64_t PDFs = 0;
};

struct RunbookStepTitle {
  int64_t Position = 0;
  std::string Title;
};

struct RunbookInputValue {
  std::string Label;
  std::string Value;
};

struct RunbookStartMessage {
  std::string Run;  // the runbook run's public id
  std::string Name;
  int64_t From = 0;  // the step position the run starts at
  std::vector<RunbookStepTitle> Steps;
  std::vector<RunbookInputValue> Inputs;  // omitted when empty
};

struct RunbookStepMessage {
  std::string Run;
  int64_t Position = 0;
  std::string Title;
  std::string Status;
  std::string Result;                // omitted when empty
  std::vector<Json> Checks;          // the checks' outcome records, omitted when empty
  std::string Problem;               // omitted when empty
  std::vector<std::string> Options;  // omitted when empty
};

struct RunbookEndMessage {
  std::string Run;
  std::string Status;
  std::string Text;
};

Json ToJson(const ToolMessage& m);
Json ToJson(const ConfirmRequest& m);
Json ToJson(const ConfirmResolved& m);
Json ToJson(const AskMessage& m);
Json ToJson(const AgentMessage& m);
Json ToJson(const UsageMessage& m);
Json ToJson(const FileCount& m);
Json ToJson(const RunbookStepTitle& m);
Json ToJson(const RunbookInputValue& m);
Json ToJson(const RunbookStartMessage& m);
Json ToJson(const RunbookStepMessage& m);
Json ToJson(const RunbookEndMessage& m);

}  // namespace kuv::chat
