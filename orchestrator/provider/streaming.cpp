#include "provider/streaming.h"

#include <exception>

#include "base/executor.h"

namespace kuv::provider {

using base::Fail;

bool StreamSink::Send(StreamEvent ev) {
  if (gone_) return false;
  if (auto err = ctx_.Err(); err && IsCancellation(*err)) return false;
  held_.push_back(std::move(ev));
  if (holding_ == 0 || held_.size() >= ch_->Capacity()) return Flush();
  return true;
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
    for (StreamEvent& ev : held_) all = ch_->TrySend(std::move(ev)) && all;
    held_.clear();
    return all;
  }
  if (auto sent = ch_->SendAll(ctx_, held_); !sent) {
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
  StreamEvent ev{.Kind = kContentDelta};
  ev.ContentDelta = std::move(text);
  return Send(std::move(ev));
}

bool StreamSink::Reasoning(std::string text) {
  StreamEvent ev{.Kind = kReasoningDelta};
  ev.ReasoningDelta = std::move(text);
  return Send(std::move(ev));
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
  auto ch = std::make_shared<base::Channel<StreamEvent>>(kStreamRoom);
  // A blocking call of the pool (the vendor's response is read with
  // libcurl), counted by the tracker of the caller's context.
  base::Go(ctx, [ctx, ch, body = std::move(body)] {
    StreamSink sink(ctx, ch);
    try {
      body(sink);
    } catch (const std::exception& e) {
      sink.Fail(base::Error(std::string("provider: stream failed: ") + e.what()));
    }
    sink.Flush();
    ch->Close();
  });
  return EventStream(ch, ctx);
}

}  // namespace kuv::provider
