#include "provider/streaming.h"

#include <exception>

#include "base/executor.h"

namespace kuv::provider {

using base::Fail;

bool StreamSink::Send(StreamEvent ev) {
  if (auto err = ctx_.Err()) {
    if (IsCancellation(*err)) return false;
    return ch_->TrySend(std::move(ev));
  }
  return ch_->Send(ctx_, std::move(ev)).has_value();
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
}

void StreamSink::Fail(const base::Error& err) {
  if (IsCancellation(err)) return;
  StreamEvent ev{.Kind = kError};
  ev.Err = err;
  Send(std::move(ev));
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
    ch->Close();
  });
  return EventStream(ch, ctx);
}

}  // namespace kuv::provider
