/*
 * Moves tasks from senders to readers through one deque guarded by one mutex. Readers sleep on
 * readable_ and senders on writable_. A reader arriving in Recv wakes senders too, because with
 * capacity 0 a waiting reader is the only room there is. Closing or a cancelled context wakes both
 * sides, and the sleepers then check their conditions again.
 */
#include "queue/taskqueue.h"

#include "base/channel.h"

namespace kuv::queue {

std::optional<Task> TaskQueue::Recv(const base::Context& ctx) {
  // Made before the lock is taken and destroyed after it is released, because Notify locks mu_
  // itself.
  auto wake = ctx.OnCancel([this] { Notify(); });
  std::optional<Task> t;
  {
    std::unique_lock lock(mu_);
    ++waiting_;
    writable_.notify_all();
    for (;;) {
      // Checked before closed_ and the context, as a sender may already have counted this reader
      // and been told its task was accepted.
      if (!items_.empty()) {
        --waiting_;
        t = std::move(items_.front());
        items_.pop_front();
        writable_.notify_all();
        break;
      }
      if (closed_ || ctx.Done()) {
        --waiting_;
        return std::nullopt;
      }
      readable_.wait(lock);
    }
  }
  return Taken(std::move(t));
}

std::optional<Task> TaskQueue::TryRecv() {
  std::optional<Task> t;
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    t = std::move(items_.front());
    items_.pop_front();
    writable_.notify_all();
  }
  return Taken(std::move(t));
}

// Outside the lock: the hook may do I/O, and a reader's take never waits
// for another reader's hook.
std::optional<Task> TaskQueue::Taken(std::optional<Task> task) {
  if (on_take_) on_take_();
  return task;
}

// In hand-over mode every queued task belongs to one waiting reader, so
// there is room exactly while waiting readers outnumber queued tasks. A
// waiting reader leaves only with a task when one is queued, which keeps
// that count honest.
size_t TaskQueue::RoomLocked() const {
  // In hand-over mode, three waiting readers and one queued task leave room for two more. The
  // comparison keeps the unsigned subtraction from wrapping.
  size_t limit = capacity_ == 0 ? waiting_ : capacity_;
  return limit > items_.size() ? limit - items_.size() : 0;
}

bool TaskQueue::TrySend(Task task) {
  std::lock_guard lock(mu_);
  if (closed_ || RoomLocked() == 0) return false;
  items_.push_back(std::move(task));
  readable_.notify_one();
  return true;
}

base::Result<> TaskQueue::Send(const base::Context& ctx, Task task) {
  auto wake = ctx.OnCancel([this] { Notify(); });
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return base::Fail(base::ErrChannelClosed);
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (RoomLocked() > 0) break;
    writable_.wait(lock);
  }
  items_.push_back(std::move(task));
  readable_.notify_one();
  return {};
}

bool TaskQueue::TrySendAll(std::vector<Task>& tasks) {
  std::lock_guard lock(mu_);
  if (closed_ || RoomLocked() < tasks.size()) return false;
  for (auto& t : tasks) items_.push_back(std::move(t));
  tasks.clear();
  readable_.notify_all();
  return true;
}

size_t TaskQueue::WaitRoom(const base::Context& ctx) {
  auto wake = ctx.OnCancel([this] { Notify(); });
  std::unique_lock lock(mu_);
  writable_.wait(lock, [&] { return closed_ || ctx.Done() || RoomLocked() > 0; });
  // The count is a snapshot: another sender may use the room once the lock is released.
  return closed_ || ctx.Done() ? 0 : RoomLocked();
}

size_t TaskQueue::Withdraw() {
  std::lock_guard lock(mu_);
  // Closing and clearing under one lock leaves no moment for a reader to take a task that is being
  // counted.
  closed_ = true;
  size_t n = items_.size();
  items_.clear();
  readable_.notify_all();
  writable_.notify_all();
  return n;
}

void TaskQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  readable_.notify_all();
  writable_.notify_all();
}

bool TaskQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t TaskQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

size_t TaskQueue::WaitingReaders() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void TaskQueue::Notify() {
  // Taking the lock keeps the wake from falling between a sleeper's check of its context and its
  // wait, where it would be lost.
  std::lock_guard lock(mu_);
  readable_.notify_all();
  writable_.notify_all();
}

}  // namespace kuv::queue
