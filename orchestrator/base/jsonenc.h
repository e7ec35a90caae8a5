// Compact JSON text in the form the server's peers already read: no blanks,
// keys in the order the value holds them, numbers in their shortest form
// without an exponent for ordinary magnitudes, and strings safe to embed in
// HTML ("<", ">", "&", U+2028 and U+2029 escaped; invalid UTF-8 written as
// \ufffd).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kuv::base {

// Fails only for a number that JSON cannot hold (NaN or an infinity), with
// "json: unsupported value: NaN" and the like.
Result<std::string> EncodeJson(const Json& value);

// The value a JSON text holds; nothing when it is not one JSON value.
std::optional<Json> ParseJson(std::string_view text);

// Appends the value's JSON text to `out`; fails as EncodeJson does, leaving
// part of the text appended.
Result<void> AppendJson(std::string& out, const Json& value);

// Appends the JSON string form of `s` (quotes included) to `out`.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace kuv::base
