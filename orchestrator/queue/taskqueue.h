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
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "queue/task.h"

namespace kuv::queue {

class TaskQueue {
 public:
  // capacity 0: hand-over only. `on_take`, when given, runs once for every
  // task a reader takes, on the reader's thread after the task left the
  // queue, before Recv or TryRecv returns it.
  explicit TaskQueue(size_t capacity, std::function<void()> on_take = {})
      : capacity_(capacity), on_take_(std::move(on_take)) {}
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

  // Puts every task in at once, with one wake for the readers, without
  // waiting. False, sending none, when closed or when they do not all fit.
  bool TrySendAll(std::vector<Task>& tasks);

  // Waits until Send would not wait: room (buffered) or a reader waiting
  // for the next task (hand-over). How many tasks fit now; 0 when the queue
  // closed or the context ended first.
  size_t WaitRoom(const base::Context& ctx);

  // Ends the queue: readers drain what is left and then see the end.
  void Close();
  // Ends the queue and takes back what no reader took: readers see the end
  // at once. The number of tasks taken back, which were the last ones sent.
  size_t Withdraw();
  bool Closed() const;

  size_t Size() const;
  // Readers blocked in Recv right now.
  size_t WaitingReaders() const;

 private:
  size_t RoomLocked() const;
  void Notify();
  std::optional<Task> Taken(std::optional<Task> task);

  const size_t capacity_;
  const std::function<void()> on_take_;
  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<Task> items_;
  size_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace kuv::queue
