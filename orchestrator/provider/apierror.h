// The vendors' own error answers, kept as payloads in the error chain so
// that Explain can sort them by status, type, code and message.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "provider/outbound/client.h"

namespace kuv::provider {

// An error answer of the OpenAI protocol: {"error": {"message", "type",
// "code", ...}}. `Code` is kept only when the vendor sent it as text.
struct OpenAIAPIError {
  int Status = 0;
  std::string Type;
  std::string Code;
  std::string Message;
};

// An error answer or error event of the Anthropic messages API; `RawBody`
// is {"type": "error", "error": {"type", "message"}}. `Status` is 200 for an
// error event inside a stream that began well.
struct AnthropicAPIError {
  int Status = 0;
  std::string Type;
  std::string RawBody;
};

// An error event inside an OpenAI-protocol stream: the event's data, which
// holds a top-level "error" member.
struct OpenAIStreamError {
  std::string Data;
};

// Reads the error body of a failed answer (at most 1 MiB) and makes the
// protocol's error, its text naming the request, the status and the body.
base::Error OpenAIErrorFrom(const base::Context& ctx, const provider::outbound::Request& req,
                            provider::outbound::Response& resp);
base::Error AnthropicErrorFrom(const base::Context& ctx, const provider::outbound::Request& req,
                               provider::outbound::Response& resp);

// The in-stream forms.
base::Error AnthropicStreamError(std::string_view data);
base::Error OpenAIStreamErrorFrom(std::string_view data);
// A failure an OpenAI-protocol stream reported in its own fields (a finish
// or incomplete reason, a failed response), with `text` as its text and
// kept readable for Explain in the form of an error event.
base::Error OpenAIStreamStop(std::string_view type, std::string_view code, std::string text);

}  // namespace kuv::provider
