// Server-sent events as the vendors stream them: a line reader over a
// response body, the filter that strips keep-alive comments before decoding,
// and the decoder of "event:"/"data:" records.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "provider/outbound/client.h"

namespace kuv::provider::sse {

// The longest line accepted; a longer one fails the body.
inline constexpr size_t kMaxLine = 8 << 20;

// The largest buffer a reader that ends keeps for the next one on its
// thread (one line buffer and one event buffer a thread, freed with the
// thread).
inline constexpr size_t kKeptBuffer = 4 << 20;

extern const base::Error ErrLineTooLong;  // "sse: line too long"

// Splits a body into lines at a carriage return, a line feed, or the pair
// of them (a pair split between two reads counts once), as event streams
// allow all three. A byte order mark at the start of the body is dropped.
// The last line needs no line end.
//
// Its buffer is the one the last reader on this thread let go of, when
// that one was not too large: a stream's long lines (a vendor's closing
// events that repeat the whole answer) then do not fault the same pages
// in again for every stream.
class LineReader {
 public:
  explicit LineReader(provider::outbound::Reader& body);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // The next line, valid until the next call; nothing at the clean end of
  // the body.
  base::Result<std::optional<std::string_view>> Next(const base::Context& ctx);
  // The next line when it is already buffered whole; never reads the body,
  // so nothing also when the rest has not arrived yet.
  base::Result<std::optional<std::string_view>> NextBuffered();
  // As Next, with the line put in `line`: false at the clean end of the
  // body and on a failure, which Failure() then gives.
  bool Take(const base::Context& ctx, std::string_view& line);
  const std::optional<base::Error>& Failure() const { return failed_; }

 private:
  enum class Scanned : unsigned char { kLine, kNone, kTooLong };
  // The next line when it is buffered whole.
  Scanned Scan(std::string_view& line);
  // Reads more of the body behind what is buffered.
  base::Result<> Fill(const base::Context& ctx);

  provider::outbound::Reader& body_;
  std::string buf_;     // buffered bytes are buf_[off_, end_)
  size_t off_ = 0;      // start of the next line
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes after off_ known to hold no line feed
  static constexpr size_t kNoCr = static_cast<size_t>(-1);
  // Where the first carriage return at or after off_ is, or kNoCr when
  // there is none in buf_[off_, cr_scanned_).
  size_t cr_ = kNoCr;
  size_t cr_scanned_ = 0;
  bool skip_lf_ = false;  // the last line ended with a carriage return
  bool started_ = false;  // the byte order mark was looked for
  bool eof_ = false;
  std::optional<base::Error> failed_;  // what ended the last Take
};

// True when the response's Content-Type begins with "text/event-stream"
// (exact case; parameters may follow).
bool IsEventStream(const provider::outbound::Response& resp);

// A body that drops comment lines (":" first) and every empty line that
// follows another empty line or begins the body, so that no event without
// data reaches a decoder. Lines come out ended by a single line feed; a
// failure of the underlying body (a line over kMaxLine included) is passed
// to the reader.
std::unique_ptr<provider::outbound::Reader> WithoutEmptyEvents(std::unique_ptr<provider::outbound::Reader> body);

// Room an event's data has behind it in its buffer, for parsers that read
// ahead of the end (as SIMD JSON parsers do) and may then read it in place.
inline constexpr size_t kDataRoom = 64;

struct Event {
  std::string Type;  // the "event:" field; empty when none was given
  std::string Data;  // the "data:" lines joined by line feeds; kDataRoom behind
};

// Decodes events in the way browsers do: a blank line ends an event, fields
// other than "event" and "data" and comment lines are ignored, and an event
// without a data line is not dispatched (its type is forgotten).
// Like the line reader, it keeps its event's buffer for the next decoder on
// its thread.
class Decoder {
 public:
  explicit Decoder(provider::outbound::Reader& body);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // The next event, valid until the next call; nothing at the end of the
  // body. An event cut off by the end of the body is not delivered.
  base::Result<const Event*> Next(const base::Context& ctx);

 private:
  LineReader lines_;
  Event ev_;
};

}  // namespace kuv::provider::sse
