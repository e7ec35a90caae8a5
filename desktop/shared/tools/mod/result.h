// What a tool answers, how a call arrives, and the answer's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kuv::desktop {

struct ToolResult {
  bool Ok = false;
  std::optional<nlohmann::json> Content;
  std::string Kind;     // empty when Ok
  std::string Message;  // words for the model, possibly empty

  static ToolResult Success(nlohmann::json content) { return {.Ok = true, .Content = std::move(content)}; }
  static ToolResult Failed(std::string message) { return {.Kind = "failed", .Message = std::move(message)}; }
  static ToolResult Denied(std::string message) { return {.Kind = "denied", .Message = std::move(message)}; }
  static ToolResult BadArguments(std::string message) {
    return {.Kind = "bad_arguments", .Message = std::move(message)};
  }
};

// {"ok":…,"content":…,"kind":…,"message":…}, compact, the content's object
// keys in ascending byte order; content, kind and message only when there.
std::string EncodeCallResponse(const ToolResult& result);

// The bytes an answer keeps in memory once stored.
size_t ResultBytes(const ToolResult& result);

struct Request {
  std::string Tool;
  nlohmann::json Args;  // null when absent
  std::string Call;
  bool Resume = false;
};

// The text must be one JSON object with a string "tool"; "args" any value,
// "call" a string, "resume" a boolean; none of the four twice. The error
// describes the fault in the JSON reader's words.
base::Result<Request> DecodeRequest(std::string_view text);

// Output going back to the model: the text whole when it has at most 98,304
// bytes, else "[the first {} characters are not shown]", a line feed and its
// last 98,304 bytes from the next character boundary; {} counts the bytes
// left out, `cut_before` of them dropped before `text` began.
std::string ClipToTail(std::string_view text, uint64_t cut_before = 0);

// "the arguments could not be read: {}"
ToolResult UnreadableArguments(std::string_view fault);

}  // namespace kuv::desktop
