// A listener's frame queue: bounded, filled by the run without ever waiting,
// drained by the listener. Closing it lets the listener take what is still
// queued and then see the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "chat/frame.h"

namespace kuv::run {

class FrameQueue {
 public:
  explicit FrameQueue(size_t capacity) : capacity_(capacity) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Never waits: false when the queue is full or closed.
  bool TryPut(chat::SharedFrame frame);
  void Close();

  // The next frame; nothing once the queue is closed and drained, or when
  // the context ends first.
  std::optional<chat::SharedFrame> Pop(const base::Context& ctx);
  // The next frame if one is queued.
  std::optional<chat::SharedFrame> TryPop();
  // Closed and drained: no frame will come any more.
  bool Ended() const;

  // Calls `ready` once, when a frame or the end is there to take (at once
  // when it already is). One waiter at a time: a new call replaces a
  // waiting one. It runs on the writer's thread while the run is
  // locked, so it must only hand the news on (post a wake-up), never call
  // back into the run or the queue.
  void OnReady(std::move_only_function<void()> ready);

  size_t Capacity() const { return capacity_; }
  size_t Size() const;

 private:
  // Takes the waiting callback when there is news for it.
  std::move_only_function<void()> TakeWakeLocked();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<chat::SharedFrame> frames_;
  bool closed_ = false;
  std::move_only_function<void()> ready_;
};

}  // namespace kuv::run
