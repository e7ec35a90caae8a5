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

// How deep arrays and objects may nest in a JSON text the server reads.
// No real document comes near it, and every value that can exist stays
// shallow enough for the code that walks values recursively (copying,
// comparing, encoding) to keep within a thread's stack.
inline constexpr size_t kMaxJsonDepth = 512;

// The value a JSON text holds; nothing when it is not one JSON value or
// nests deeper than kMaxJsonDepth. Every JSON text the server reads, from a
// client, a peer or its own database, is read through these.
std::optional<Json> ParseJson(std::string_view text);
// The same with the members of objects in name order.
std::optional<nlohmann::json> ParseSortedJson(std::string_view text);
// The first JSON value of the text; what follows it is not looked at.
std::optional<Json> ParseFirstJson(std::string_view text);
// Whether ParseJson would take the text, without building its value.
bool IsJson(std::string_view text);

// Appends the value's JSON text to `out`; fails as EncodeJson does, leaving
// part of the text appended.
Result<void> AppendJson(std::string& out, const Json& value);

// The same value with the members of every object, at every level, in
// ascending byte order of their names: the form of JSON that is built from
// maps.
Json SortedKeys(const Json& value);

// Appends the JSON string form of `s` (quotes included) to `out`.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace kuv::base
