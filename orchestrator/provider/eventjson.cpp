#include "provider/eventjson.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "provider/sse/sse.h"

namespace kuv::provider {

static_assert(sse::kDataRoom >= simdjson::SIMDJSON_PADDING, "the decoder leaves too little room behind an event");

namespace {

// The parser the last EventParser that ended on this thread let go of.
thread_local std::unique_ptr<simdjson::dom::parser> event_spare_parser;

}  // namespace

EventParser::EventParser() : parser_(std::move(event_spare_parser)) {
  if (!parser_) parser_ = std::make_unique<simdjson::dom::parser>();
}

EventParser::~EventParser() {
  if (parser_->capacity() <= sse::kKeptBuffer &&
      (!event_spare_parser || event_spare_parser->capacity() < parser_->capacity())) {
    event_spare_parser = std::move(parser_);
  }
}

int64_t EventValue::Int() const {
  int64_t i = 0;
  if (v_.get_int64().get(i) == simdjson::SUCCESS) return i;
  double d = 0;
  if (v_.get_double().get(d) == simdjson::SUCCESS && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
  return 0;
}

namespace {

static_assert(std::endian::native == std::endian::little, "the string scan takes a word's first byte as its lowest");

constexpr uint64_t kEventBytes01 = 0x0101010101010101ULL;
constexpr uint64_t kEventBytes80 = 0x8080808080808080ULL;

// The high bit of each byte of `v` below 0x20 or equal to '"' or '\\';
// the lowest one set is exact (bits above it may be set falsely).
uint64_t EventStringStops(uint64_t v) {
  const uint64_t quote = v ^ (kEventBytes01 * '"');
  const uint64_t slash = v ^ (kEventBytes01 * '\\');
  const uint64_t zero_quote = (quote - kEventBytes01) & ~quote;
  const uint64_t zero_slash = (slash - kEventBytes01) & ~slash;
  const uint64_t control = v - kEventBytes01 * 0x20;
  return (zero_quote | zero_slash | control) & ~v & kEventBytes80;
}

}  // namespace

bool ReadPlainJsonString(std::string_view& in, std::string& out) {
  const char* p = in.data();
  const char* const end = p + in.size();
  const char* run = p;  // start of the bytes not yet copied
  uint64_t high = 0;    // the high bits of the bytes looked at: none for ASCII
  for (;;) {
    // Eight bytes at a time up to the next quote, backslash or control
    // character.
    while (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      high |= v;
      if (uint64_t stops = EventStringStops(v); stops != 0) {
        p += std::countr_zero(stops) / 8;
        break;
      }
      p += 8;
    }
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) {
      high |= static_cast<unsigned char>(*p++);
    }
    if (p == end || static_cast<unsigned char>(*p) < 0x20) return false;
    out.append(run, p);
    if (*p == '"') {
      // The escapes are ASCII, so the string's bytes as written are valid
      // UTF-8 exactly when its text is; ASCII alone needs no look.
      if ((high & kEventBytes80) != 0 && !simdjson::validate_utf8(in.data(), static_cast<size_t>(p - in.data()))) {
        return false;
      }
      in.remove_prefix(static_cast<size_t>(p + 1 - in.data()));
      return true;
    }
    if (end - p < 2) return false;
    char c = 0;
    switch (p[1]) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      default: return false;
    }
    out.push_back(c);
    p += 2;
    run = p;
  }
}

base::Result<EventValue> EventParser::Object(const std::string& text) {
  // The text is read in place when it has the room behind it, else copied.
  auto doc = parser_->parse(text);
  if (doc.error() != simdjson::SUCCESS || !doc.value_unsafe().is_object()) {
    return base::Fail(fmt::format("cannot decode event {}", base::Quote(text)));
  }
  return EventValue(doc);
}

}  // namespace kuv::provider
