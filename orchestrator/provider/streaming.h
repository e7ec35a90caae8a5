// The sending side of a provider stream: one task of the blocking pool per
// stream feeds its queue of 64 events and closes it when it ends,
// whatever the outcome.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "provider/outbound/client.h"
#include "provider/provider.h"

namespace kuv::provider {

inline constexpr size_t kStreamRoom = 64;

// True for the caller's cancellation anywhere in the chain (not a deadline).
bool IsCancellation(const base::Error& err);

class StreamSink {
 public:
  StreamSink(base::Context ctx, std::shared_ptr<EventQueue> queue) : ctx_(std::move(ctx)), queue_(std::move(queue)) {}

  const base::Context& Ctx() const { return ctx_; }

  // Sends the event at once, or, while a FlushingBody reads the vendor's
  // answer, holds it for the next Flush (sending the held ones at once when
  // they fill the queue's room); false when the caller has cancelled, or
  // the reader is gone.
  bool Send(StreamEvent ev);
  // Sends the held events: waits for room in the queue or the end of the
  // context; false when the context ended first and events were dropped.
  // After the caller's cancellation nothing is delivered; past a deadline an
  // event that finds room still is (so the deadline's error reaches the
  // reader). The stream's task flushes before every wait for the vendor
  // (FlushingBody) and at its end, so events that arrived together reach
  // the reader together, and none waits on the network.
  bool Flush();

  bool Content(std::string_view text);
  bool Reasoning(std::string_view text);
  bool Thinking(ThinkingBlock block);
  bool Call(ToolCall call);
  // One "usage" event, then "done".
  void Finish(const Usage& usage);
  // One "error" event, unless the error is the caller's cancellation, which
  // ends the stream without a word.
  void Fail(const base::Error& err);

 private:
  // False when the reader is gone or the caller has cancelled: nothing
  // more is to be held.
  bool Open() const;
  // Sends what is held unless a FlushingBody is reading and there is room.
  bool Held();

  base::Context ctx_;
  std::shared_ptr<EventQueue> queue_;
  friend class FlushingBody;
  EventBatch held_;
  int holding_ = 0;    // FlushingBody readers alive: events wait for their reads
  bool gone_ = false;  // a flush found the reader gone or the caller cancelled
};

// A vendor's answer body that flushes the sink before each read of it.
class FlushingBody final : public provider::outbound::Reader {
 public:
  FlushingBody(StreamSink& sink, provider::outbound::Reader& body) : sink_(sink), body_(body) { ++sink_.holding_; }
  ~FlushingBody() override {
    sink_.Flush();
    --sink_.holding_;
  }
  FlushingBody(const FlushingBody&) = delete;
  FlushingBody& operator=(const FlushingBody&) = delete;
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override;

 private:
  StreamSink& sink_;
  provider::outbound::Reader& body_;
};

// Starts the task that runs `body` and closes the stream after it.
EventStream StartStream(const base::Context& ctx, std::function<void(StreamSink&)> body);

}  // namespace kuv::provider
