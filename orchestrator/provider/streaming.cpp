/*
 * Carries events from a vendor's task to the stream's reader through a bounded queue. The sending
 * methods gather events in one batch, which goes out at once or, while a FlushingBody lives,
 * before its next read or when it fills the queue's room. Once a flush finds the reader gone or
 * the caller cancelled, the sink refuses whatever follows.
 */
#include "provider/streaming.h"

#include <exception>

#include "base/channel.h"
#include "base/executor.h"

namespace kuv::provider {

using base::Fail;

bool StreamSink::Open() const {
  if (gone_) return false;
  auto err = ctx_.Err();
  // A passed deadline leaves the sink open, so that the error event it leads to can still be sent.
  return !err || !IsCancellation(*err);
}

bool StreamSink::Held() {
  if (holding_ == 0 || held_.Size() >= queue_->Room()) return Flush();
  return true;
}

bool StreamSink::Send(StreamEvent ev) {
  if (!Open()) return false;
  held_.Add(std::move(ev));
  return Held();
}

bool StreamSink::Flush() {
  if (held_.Empty()) return !gone_;
  if (auto err = ctx_.Err()) {
    if (IsCancellation(*err)) {
      held_.Clear();
      gone_ = true;
      return false;
    }
    // Past a deadline nothing waits: events that find no room are dropped, but gone_ stays false
    // so that a later error event is still tried.
    const bool all = queue_->TrySend(held_);
    held_.Clear();
    return all;
  }
  if (auto sent = queue_->SendAll(ctx_, held_); !sent) {
    held_.Clear();
    gone_ = true;
    return false;
  }
  return true;
}

base::Result<size_t> FlushingBody::Read(const base::Context& ctx, char* buf, size_t n) {
  if (!sink_.Flush()) {
    // The context's own error is preferred, so a deadline is not reported as a closed channel.
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(base::ErrChannelClosed);
  }
  return body_.Read(ctx, buf, n);
}

bool StreamSink::Content(std::string_view text) {
  if (!Open()) return false;
  held_.AddDelta(kContentDelta, text);
  return Held();
}

bool StreamSink::Reasoning(std::string_view text) {
  if (!Open()) return false;
  held_.AddDelta(kReasoningDelta, text);
  return Held();
}

bool StreamSink::Thinking(ThinkingBlock block) {
  StreamEvent ev{.Kind = kReasoningDelta};
  ev.Thinking = std::move(block);
  return Send(std::move(ev));
}

bool StreamSink::Call(ToolCall call) {
  StreamEvent ev{.Kind = kToolCall};
  ev.ToolCall = std::move(call);
  return Send(std::move(ev));
}

void StreamSink::Finish(const Usage& usage) {
  StreamEvent u{.Kind = kUsage};
  u.Usage = usage;
  Send(std::move(u));
  Send(StreamEvent{.Kind = kDone});
  Flush();
}

void StreamSink::Fail(const base::Error& err) {
  if (IsCancellation(err)) return;
  StreamEvent ev{.Kind = kError};
  ev.Err = err;
  Send(std::move(ev));
  Flush();
}

bool IsCancellation(const base::Error& err) { return base::Is(err, base::ErrCanceled); }

EventStream StartStream(const base::Context& ctx, std::function<void(StreamSink&)> body) {
  // The task and the returned stream share the queue, so it lives until both have let go of it.
  auto queue = std::make_shared<EventQueue>(kStreamRoom);
  // A blocking call of the pool (the vendor's response is read with
  // libcurl), counted by the tracker of the caller's context.
  base::Go(ctx, [ctx, queue, body = std::move(body)] {
    StreamSink sink(ctx, queue);
    try {
      body(sink);
    } catch (const std::exception& e) {
      sink.Fail(base::Error(std::string("provider: stream failed: ") + e.what()));
    }
    sink.Flush();
    queue->Close();
  });
  return EventStream(queue, ctx);
}

}  // namespace kuv::provider
