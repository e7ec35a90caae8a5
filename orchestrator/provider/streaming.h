// The sending side of a provider stream: one task of the blocking pool per
// stream feeds its channel of 64 events and closes it when it ends,
// whatever the outcome.
#pragma once

#include <functional>
#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "provider/provider.h"

namespace kuv::provider {

inline constexpr size_t kStreamRoom = 64;

class StreamSink {
 public:
  StreamSink(base::Context ctx, std::shared_ptr<base::Channel<StreamEvent>> ch)
      : ctx_(std::move(ctx)), ch_(std::move(ch)) {}

  const base::Context& Ctx() const { return ctx_; }

  // Waits for room in the channel or the end of the context; false when the
  // context ended first and the event was dropped. After the caller's
  // cancellation nothing is delivered; past a deadline an event that finds
  // room still is (so the deadline's error reaches the reader).
  bool Send(StreamEvent ev);

  bool Content(std::string text);
  bool Reasoning(std::string text);
  bool Thinking(ThinkingBlock block);
  bool Call(ToolCall call);
  // One "usage" event, then "done".
  void Finish(const Usage& usage);
  // One "error" event, unless the error is the caller's cancellation, which
  // ends the stream without a word.
  void Fail(const base::Error& err);

 private:
  base::Context ctx_;
  std::shared_ptr<base::Channel<StreamEvent>> ch_;
};

// Starts the task that runs `body` and closes the stream after it.
EventStream StartStream(const base::Context& ctx, std::function<void(StreamSink&)> body);

// True for the caller's cancellation anywhere in the chain (not a deadline).
bool IsCancellation(const base::Error& err);

}  // namespace kuv::provider
