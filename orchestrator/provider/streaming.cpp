#include "provider/streaming.h"

#include <exception>

#include "base/channel.h"
#include "base/executor.h"

namespace kuv::provider {

using base::Fail;

StreamEvent* StreamSink::Hold(StreamEventKind kind) {
  if (gone_) return nullptr;
  if (auto err = ctx_.Err(); err && IsCancellation(*err)) return nullptr;
  StreamEvent& ev = held_.emplace_back();
  ev.Kind = kind;
  return &ev;
}

bool StreamSink::Held() {
  if (holding_ == 0 || held_.size() >= queue_->Room()) return Flush();
  return true;
}

bool StreamSink::Send(StreamEvent ev) {
  StreamEvent* slot = Hold(ev.Kind);
  if (slot == nullptr) return false;
  *slot = std::move(ev);
  return Held();
}

bool StreamSink::Flush() {
  if (held_.empty()) return !gone_;
  if (auto err = ctx_.Err()) {
    if (IsCancellation(*err)) {
      held_.clear();
      gone_ = true;
      return false;
    }
    bool all = true;
    for (StreamEvent& ev : held_) all = queue_->TrySend(std::move(ev)) && all;
    held_.clear();
    return all;
  }
  if (auto sent = queue_->SendAll(ctx_, held_); !sent) {
    held_.clear();
    gone_ = true;
    return false;
  }
  return true;
}

base::Result<size_t> FlushingBody::Read(const base::Context& ctx, char* buf, size_t n) {
  if (!sink_.Flush()) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(base::ErrChannelClosed);
  }
  return body_.Read(ctx, buf, n);
}

bool StreamSink::Content(std::string text) {
  StreamEvent* ev = Hold(kContentDelta);
  if (ev == nullptr) return false;
  ev->ContentDelta = std::move(text);
  return Held();
}

bool StreamSink::Reasoning(std::string text) {
  StreamEvent* ev = Hold(kReasoningDelta);
  if (ev == nullptr) return false;
  ev->ReasoningDelta = std::move(text);
  return Held();
}

bool StreamSink::Thinking(ThinkingBlock block) {
  StreamEvent* ev = Hold(kReasoningDelta);
  if (ev == nullptr) return false;
  ev->Thinking = std::move(block);
  return Held();
}

bool StreamSink::Call(ToolCall call) {
  StreamEvent* ev = Hold(kToolCall);
  if (ev == nullptr) return false;
  ev->ToolCall = std::move(call);
  return Held();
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
