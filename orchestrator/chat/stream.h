// The per-turn frame writer. Every part of the runtime writes a turn's frames
// through its Stream, which drops what the person must not see (anything
// after the final frame, blank text before an answer starts, withheld
// reasoning, the inputs and outputs of withheld tools) and hands the rest,
// one at a time and in order, to its Sink.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "chat/frame.h"

namespace kuv::chat {

// What the person watching may see. A turn without one shows both.
struct Show {
  bool Reasoning = true;
  bool Tools = true;
};

// Where a stream's frames go: the turn's durable run, an event-stream
// response, or a sink of background work.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<void> Write(const Frame& frame) = 0;
};

// A sink that learns the step number the conversation's next stored step
// will take.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Recorded(int64_t before) = 0;
};

class Stream {
 public:
  Stream(std::shared_ptr<Sink> sink, Show show, const base::Clock& clock = base::SystemClock());
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Applies the dropping rules and hands the frame to the sink; reports only
  // the sink's error. Every call is a sign of life, dropped frames included.
  base::Result<void> Write(const Frame& frame);

  base::Result<void> Delta(std::string_view text);
  base::Result<void> ReasoningDelta(std::string_view text);
  base::Result<void> Heartbeat();
  // A final "result" frame with the answer.
  base::Result<void> Result(std::string_view text);
  // A final "error" frame with a sentence for the person.
  base::Result<void> Error(std::string_view text);
  // A final "error" frame that also says what kind of failure it was.
  base::Result<void> Failed(std::string_view text, std::string_view problem, std::string_view title);

  // Passes the step number on when the sink is a Recorder.
  void Recorded(int64_t before);

  // The time since the last Write.
  base::Duration QuietFor() const;

  // True once the final frame was a "result": the turn answered, so it did
  // not end waiting on an approval card.
  bool Answered() const;

 private:
  // True when a whitespace-only piece of text is to be dropped.
  bool LeadingBlank(const Frame& frame);

  mutable std::mutex mu_;
  std::shared_ptr<Sink> sink_;
  const base::Clock& clock_;
  bool closed_ = false;
  bool answered_ = false;
  Show show_;
  bool wrote_ = false;  // a non-blank text piece has passed since the last boundary
  base::Time last_sign_;
};

}  // namespace kuv::chat
