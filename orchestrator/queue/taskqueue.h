// The queue of delivered tasks that a subscription's reader receives from.
//
// With room for N tasks it is an ordinary bounded channel. With room for none
// it is a hand-over point: a task passes only to a reader that is waiting in
// Recv at that moment, so a sender can tell "somebody took it" from "nobody
// was there" without the task lingering in between.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "queue/task.h"

namespace kuv::queue {

class TaskQueue {
 public:
  // capacity 0: hand-over only.
  explicit TaskQueue(size_t capacity) : capacity_(capacity) {}
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // The next task; nothing once the queue is closed and empty, or when the
  // context ends first. A reader woken by its context still takes a task
  // that was already handed to it.
  std::optional<Task> Recv(const base::Context& ctx);

  std::optional<Task> TryRecv();

  // Never waits. Buffered: false when full or closed. Hand-over: true only
  // when a reader is waiting that no other task is already on its way to.
  bool TrySend(Task task);

  // Waits for room (buffered) or for a waiting reader (hand-over). Fails
  // with base::ErrChannelClosed or the context's error.
  base::Result<> Send(const base::Context& ctx, Task task);

  // Ends the queue: readers drain what is left and then see the end.
  void Close();
  bool Closed() const;

  size_t Size() const;
  // Readers blocked in Recv right now.
  size_t WaitingReaders() const;

 private:
  bool RoomLocked() const;
  void Notify();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<Task> items_;
  size_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace kuv::queue
