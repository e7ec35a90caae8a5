/*
 * Events enter a batch through AddDelta or Add, cross the queue by a swap of whole batches or by
 * MoveFront, and leave in order through Take. Two cursors, first_ and first_other_, advance
 * together over the slots and the non-delta events, and Clear resets both once a batch runs empty.
 * Sender and reader share items_ and closed_ under mu_, with one condition variable for each
 * direction of waiting.
 */
#include "provider/eventqueue.h"

#include <algorithm>
#include <utility>

#include "base/channel.h"
#include "provider/provider.h"

namespace kuv::provider {

namespace {

// A batch's text buffer past this size is let go when the batch is
// emptied, so that one burst of long deltas does not keep its memory for
// the rest of the stream.
constexpr size_t kKeptText = 1 << 20;

}  // namespace

EventBatch::EventBatch() = default;
EventBatch::~EventBatch() = default;
EventBatch::EventBatch(EventBatch&&) noexcept = default;
EventBatch& EventBatch::operator=(EventBatch&&) noexcept = default;

void EventBatch::AddDelta(StreamEventKind kind, std::string_view text) {
  // The slot is pushed before the text is appended, so text_.size() is still the start of this
  // text: "ab" then "cde" gives slots {0, 2} and {2, 3}.
  slots_.push_back(
      Slot{text_.size(), text.size(), kind == kReasoningDelta ? SlotKind::kReasoning : SlotKind::kContent});
  text_.append(text);
}

void EventBatch::Add(StreamEvent&& ev) {
  slots_.push_back(Slot{0, 0, SlotKind::kOther});
  others_.push_back(std::move(ev));
}

StreamEvent EventBatch::Take() {
  const Slot& s = slots_[first_++];
  StreamEvent ev;
  if (s.Kind == SlotKind::kOther) {
    ev = std::move(others_[first_other_++]);
  } else if (s.Kind == SlotKind::kContent) {
    ev.Kind = kContentDelta;
    ev.ContentDelta.assign(text_, s.At, s.Size);
  } else {
    ev.Kind = kReasoningDelta;
    ev.ReasoningDelta.assign(text_, s.At, s.Size);
  }
  if (Empty()) Clear();
  return ev;
}

// `n` must not exceed Size(), as the loop does not check it. Offsets are worked out anew against
// the text of `to`; the bytes left behind stay until this batch is empty, because later slots
// still count from the start of text_.
void EventBatch::MoveFront(size_t n, EventBatch& to) {
  for (size_t end = first_ + n; first_ < end; ++first_) {
    const Slot& s = slots_[first_];
    if (s.Kind == SlotKind::kOther) {
      to.Add(std::move(others_[first_other_++]));
    } else {
      to.slots_.push_back(Slot{to.text_.size(), s.Size, s.Kind});
      to.text_.append(text_, s.At, s.Size);
    }
  }
  if (Empty()) Clear();
}

void EventBatch::Clear() {
  slots_.clear();
  first_ = 0;
  if (text_.capacity() > kKeptText) {
    std::string().swap(text_);
  } else {
    text_.clear();
  }
  others_.clear();
  first_other_ = 0;
}

void EventBatch::Swap(EventBatch& other) noexcept {
  slots_.swap(other.slots_);
  std::swap(first_, other.first_);
  text_.swap(other.text_);
  others_.swap(other.others_);
  std::swap(first_other_, other.first_other_);
}

EventQueue::EventQueue(size_t room) : room_(room == 0 ? 1 : room) {}

EventQueue::~EventQueue() = default;

base::Result<> EventQueue::SendAll(const base::Context& ctx, EventBatch& events) {
  // Registered before mu_ is taken, since Notify locks mu_ itself; on return the lock is released
  // before `wake` is destroyed.
  auto wake = ctx.OnCancel([this] { Notify(); });
  std::unique_lock lock(mu_);
  while (!events.Empty()) {
    if (closed_ || ctx.Err()) {
      if (closed_) return base::Fail(base::ErrChannelClosed);
      return base::Fail(*ctx.Err());
    }
    if (items_.Size() >= room_) {
      not_full_.wait(lock);
      continue;
    }
    if (items_.Empty() && events.Size() <= room_) {
      // The usual case: the reader has taken everything, so the events
      // change buffers rather than places.
      items_.Swap(events);
    } else {
      events.MoveFront(std::min(events.Size(), room_ - items_.Size()), items_);
    }
    not_empty_.notify_one();
  }
  return {};
}

bool EventQueue::TrySend(EventBatch& events) {
  std::lock_guard lock(mu_);
  if (closed_) return events.Empty();
  // The inner min keeps the unsigned subtraction from wrapping. With room 3, an empty queue and 5
  // events, n is 3 and 2 stay with the caller.
  const size_t n = std::min(events.Size(), room_ - std::min(room_, items_.Size()));
  if (n > 0) {
    events.MoveFront(n, items_);
    not_empty_.notify_one();
  }
  return events.Empty();
}

void EventQueue::RecvAll(const base::Context& ctx, EventBatch& out) {
  out.Clear();
  auto wake = ctx.OnCancel([this] { Notify(); });
  std::unique_lock lock(mu_);
  for (;;) {
    // Looked at before closed_, so events queued before Close are still delivered.
    if (!items_.Empty()) {
      items_.Swap(out);
      not_full_.notify_all();
      return;
    }
    if (closed_ || ctx.Done()) return;
    not_empty_.wait(lock);
  }
}

void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  not_empty_.notify_all();
  not_full_.notify_all();
}

// Taking mu_ means a cancel cannot slip between a waiter's check of the context and its wait,
// where the wake would be lost.
void EventQueue::Notify() {
  std::lock_guard lock(mu_);
  not_empty_.notify_all();
  not_full_.notify_all();
}

}  // namespace kuv::provider
