// Server-sent events as the vendors stream them: a line reader over a
// response body, the filter that strips keep-alive comments before decoding,
// and the decoder of "event:"/"data:" records.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "provider/outbound/client.h"

namespace kuv::sse {

// The longest line accepted; a longer one fails the body.
inline constexpr size_t kMaxLine = 8 << 20;

extern const base::Error ErrLineTooLong;  // "sse: line too long"

// Splits a body into lines at line feeds, dropping one carriage return
// before the feed. The last line needs no feed.
class LineReader {
 public:
  explicit LineReader(outbound::Reader& body) : body_(body) {}
  // The next line; nothing at the clean end of the body.
  base::Result<std::optional<std::string>> Next(const base::Context& ctx);

 private:
  outbound::Reader& body_;
  std::string buf_;
  size_t off_ = 0;
  bool eof_ = false;
};

// True when the response's Content-Type begins with "text/event-stream"
// (exact case; parameters may follow).
bool IsEventStream(const outbound::Response& resp);

// A body that drops comment lines (":" first) and every empty line that
// follows another empty line or begins the body, so that no event without
// data reaches a decoder. Lines come out ended by a single line feed; a
// failure of the underlying body (a line over kMaxLine included) is passed
// to the reader.
std::unique_ptr<outbound::Reader> WithoutEmptyEvents(std::unique_ptr<outbound::Reader> body);

struct Event {
  std::string Type;  // the "event:" field; empty when none was given
  std::string Data;  // the "data:" lines joined by line feeds
};

// Decodes events in the way browsers do: a blank line ends an event, fields
// other than "event" and "data" and comment lines are ignored, and an event
// that carries neither type nor data is not dispatched.
class Decoder {
 public:
  explicit Decoder(outbound::Reader& body) : lines_(body) {}
  // The next event; nothing at the end of the body. An event cut off by the
  // end of the body is not delivered.
  base::Result<std::optional<Event>> Next(const base::Context& ctx);

 private:
  LineReader lines_;
};

}  // namespace kuv::sse
