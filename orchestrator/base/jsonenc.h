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
// The value ParseJson gives, or a discarded value (`is_discarded()`) when it
// gives nothing: the form of code written against a parse that never throws.
Json ParseJsonValue(std::string_view text);
// The same with the members of objects in name order.
nlohmann::json ParseSortedJsonValue(std::string_view text);
// The value of a text ParseJson takes; otherwise what is wrong with the
// text in the JSON reader's words ("parse error at line 1, column 3: ..."),
// or ErrJsonTooDeep.
Result<Json> ReadJson(std::string_view text);
extern const Error ErrJsonTooDeep;

namespace detail {

// Passes every event on to `Inner` and stops the parse as soon as a value
// would open one level too many; the parser itself keeps no stack of its own.
template <typename J, typename Inner>
class DepthLimited {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit DepthLimited(Inner& inner) : inner_(inner) {}

  // The names nlohmann's SAX parser calls.
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
  bool string(string_t& v) { return inner_.string(v); }
  bool binary(binary_t& v) { return inner_.binary(v); }
  bool key(string_t& v) { return inner_.key(v); }
  bool start_object(std::size_t n) { return Open() && inner_.start_object(n); }
  bool end_object() { return Close() && inner_.end_object(); }
  bool start_array(std::size_t n) { return Open() && inner_.start_array(n); }
  bool end_array() { return Close() && inner_.end_array(); }
  template <typename Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
    return inner_.parse_error(at, token, ex);
  }
  // NOLINTEND(readability-identifier-naming)

 private:
  bool Open() { return ++depth_ <= kMaxJsonDepth; }
  bool Close() {
    --depth_;
    return true;
  }
  Inner& inner_;
  size_t depth_ = 0;
};

}  // namespace detail

// Feeds the events of one whole JSON text to a SAX handler of nlohmann's
// form (`null`, `start_object`, ..., `parse_error`), stopping at the first
// value nested deeper than kMaxJsonDepth; true when the handler took every
// event of a well-formed text.
template <typename Handler>
bool ParseJsonEvents(std::string_view text, Handler& handler) {
  detail::DepthLimited<Json, Handler> sax(handler);
  try {
    return Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    return false;
  }
}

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
