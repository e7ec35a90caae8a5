#include "provider/eventqueue.h"

#include "base/channel.h"
#include "provider/provider.h"

namespace kuv::provider {

EventQueue::EventQueue(size_t room) : room_(room == 0 ? 1 : room) {}

EventQueue::~EventQueue() = default;

base::Result<> EventQueue::SendAll(const base::Context& ctx, std::vector<StreamEvent>& events) {
  auto wake = ctx.OnCancel([this] { Notify(); });
  std::unique_lock lock(mu_);
  size_t sent = 0;
  while (sent < events.size()) {
    if (closed_ || ctx.Err()) {
      events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(sent));
      if (closed_) return base::Fail(base::ErrChannelClosed);
      return base::Fail(*ctx.Err());
    }
    if (items_.size() >= room_) {
      not_full_.wait(lock);
      continue;
    }
    if (items_.empty() && sent == 0 && events.size() <= room_) {
      // The usual case: the reader has taken everything, so the events
      // change buffers rather than places.
      items_.swap(events);
      not_empty_.notify_one();
      return {};
    }
    if (items_.capacity() < room_) items_.reserve(room_);
    while (sent < events.size() && items_.size() < room_) items_.push_back(std::move(events[sent++]));
    not_empty_.notify_one();
  }
  events.clear();
  return {};
}

bool EventQueue::TrySend(StreamEvent&& ev) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= room_) return false;
  items_.push_back(std::move(ev));
  not_empty_.notify_one();
  return true;
}

void EventQueue::RecvAll(const base::Context& ctx, std::vector<StreamEvent>& out) {
  out.clear();
  auto wake = ctx.OnCancel([this] { Notify(); });
  std::unique_lock lock(mu_);
  for (;;) {
    if (!items_.empty()) {
      items_.swap(out);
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

void EventQueue::Notify() {
  std::lock_guard lock(mu_);
  not_empty_.notify_all();
  not_full_.notify_all();
}

}  // namespace kuv::provider
