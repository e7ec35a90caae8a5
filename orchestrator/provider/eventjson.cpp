#include "provider/eventjson.h"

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

base::Result<EventValue> EventParser::Object(const std::string& text) {
  // The text is read in place when it has the room behind it, else copied.
  auto doc = parser_->parse(text);
  if (doc.error() != simdjson::SUCCESS || !doc.value_unsafe().is_object()) {
    return base::Fail(fmt::format("cannot decode event {}", base::Quote(text)));
  }
  return EventValue(doc);
}

}  // namespace kuv::provider
