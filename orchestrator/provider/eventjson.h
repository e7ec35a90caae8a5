// Reading the vendors' stream events fast: each event's JSON is parsed in
// place with simdjson (the event-stream decoder leaves the room behind the
// data that it reads ahead into), and read through the same forgiving
// accessors as wirejson.h: a member that is missing or of another type
// reads as null, "" or 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/error.h"

namespace kuv::provider {

// A value inside a parsed event, or its absence; valid until the parser
// that made it parses the next event.
class EventValue {
 public:
  EventValue() = default;
  explicit EventValue(simdjson::simdjson_result<simdjson::dom::element> v) : v_(v) {}
  // NOLINTNEXTLINE(performance-move-const-arg): the result takes an element by rvalue only
  explicit EventValue(simdjson::dom::element v) : v_(std::move(v)) {}

  EventValue operator[](std::string_view key) const { return EventValue(v_[key]); }
  // The array's first element.
  EventValue Front() const { return EventValue(v_.at(0)); }
  // Calls `f` with each element of an array (nothing for anything else).
  template <typename F>
  void Each(F f) const {
    simdjson::dom::array a;
    if (v_.get_array().get(a) != simdjson::SUCCESS) return;
    for (simdjson::dom::element e : a) f(EventValue(e));
  }

  bool IsNull() const { return v_.error() != simdjson::SUCCESS || v_.is_null(); }
  bool IsNumber() const { return v_.error() == simdjson::SUCCESS && v_.value_unsafe().is_number(); }
  std::string String() const { return std::string(View()); }
  // The string in place, valid as the value is; "" for anything else.
  std::string_view View() const {
    std::string_view s;
    return v_.get_string().get(s) == simdjson::SUCCESS ? s : std::string_view();
  }
  int64_t Int() const;

 private:
  simdjson::simdjson_result<simdjson::dom::element> v_{simdjson::NO_SUCH_FIELD};
};

inline EventValue At(const EventValue& j, std::string_view key) { return j[key]; }
inline std::string StrAt(const EventValue& j, std::string_view key) { return j[key].String(); }
inline std::string_view ViewAt(const EventValue& j, std::string_view key) { return j[key].View(); }
inline int64_t IntAt(const EventValue& j, std::string_view key) { return j[key].Int(); }
inline bool HasNumber(const EventValue& j, std::string_view key) { return j[key].IsNumber(); }

// Reads the JSON string that `in` begins with (just past its opening quote)
// when it holds nothing but valid UTF-8 and the short escapes (\" \\ \/ \b
// \f \n \r \t): its text is appended to `out` and `in` is left past the
// closing quote. False for anything else (a \u escape, a control character,
// invalid UTF-8, no closing quote), which is left to the full parser (`out`
// may then hold part of the text); a string it reads is one the full parser
// reads the same.
bool ReadPlainJsonString(std::string_view& in, std::string& out);

// The parser of one stream's events; it keeps its buffers between events,
// and when it ends they go to the next parser made on its thread unless
// they were sized for an event over sse::kKeptBuffer. A stream whose
// closing events repeat the whole answer then finds the room for them
// already there, rather than having the system map and fault it in anew.
class EventParser {
 public:
  EventParser();
  ~EventParser();
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  // The event's JSON object, valid until the next call.
  base::Result<EventValue> Object(const std::string& text);

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
};

}  // namespace kuv::provider
