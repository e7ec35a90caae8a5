/*
 * Passes frames from a writer to a listener that blocks in Pop, polls with TryPop or leaves a
 * callback. The frames, the end flag and the callback share one mutex. News moves the callback out
 * under that mutex, and it runs after the release.
 */
#include "run/queue.h"

namespace kuv::run {

std::move_only_function<void()> FrameQueue::TakeWakeLocked() {
  if (!ready_ || (frames_.empty() && !closed_)) return nullptr;
  // The exchange empties ready_, so one registration is told at most once.
  return std::exchange(ready_, nullptr);
}

bool FrameQueue::TryPut(chat::SharedFrame frame) {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || frames_.size() >= capacity_) return false;
    frames_.push_back(std::move(frame));
    wake = TakeWakeLocked();
  }
  cv_.notify_one();
  if (wake) wake();
  return true;
}

void FrameQueue::Close() {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    wake = TakeWakeLocked();
  }
  cv_.notify_all();
  if (wake) wake();
}

std::optional<chat::SharedFrame> FrameQueue::Pop(const base::Context& ctx) {
  auto wake = ctx.OnCancel([this] {
    // Without the lock, a cancel could land between Pop's ctx.Done() check and its wait, and the
    // notification would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    // Looked at before the end and the cancellation, so a closed queue still drains.
    if (!frames_.empty()) {
      chat::SharedFrame f = std::move(frames_.front());
      frames_.pop_front();
      return f;
    }
    if (closed_ || ctx.Done()) return std::nullopt;
    cv_.wait(lock);
  }
}

std::optional<chat::SharedFrame> FrameQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (frames_.empty()) return std::nullopt;
  chat::SharedFrame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

bool FrameQueue::Ended() const {
  std::lock_guard lock(mu_);
  return closed_ && frames_.empty();
}

void FrameQueue::OnReady(std::move_only_function<void()> ready) {
  {
    std::lock_guard lock(mu_);
    ready_ = std::move(ready);
    ready = TakeWakeLocked();
  }
  if (ready) ready();
}

size_t FrameQueue::Size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

}  // namespace kuv::run
