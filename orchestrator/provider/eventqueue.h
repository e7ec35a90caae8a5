// The hand-over between a stream's task and its reader: a bounded queue of
// events kept in two buffers that trade places, so that a steady stream
// allocates nothing to pass its events on (a deque would allocate a node
// for every event, and the reader's thread would free it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kuv::provider {

struct StreamEvent;

class EventQueue {
 public:
  // `room` events may wait for the reader; 0 is treated as 1. Made and
  // ended where StreamEvent is complete (eventqueue.cpp).
  explicit EventQueue(size_t room);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Sends every event in order, waiting for room; one wake of the reader
  // per run of events that fit. Fails with base::ErrChannelClosed or the
  // context's error; the events not sent then stay in `events`, from the
  // first.
  base::Result<> SendAll(const base::Context& ctx, std::vector<StreamEvent>& events);
  // Never waits: false when the queue is full or closed.
  bool TrySend(StreamEvent&& ev);
  // Every event waiting, put in `out` (emptied first; its buffer goes back
  // to the sender). Waits for the first one; `out` stays empty once the
  // queue is closed and drained, or when the context ends first.
  void RecvAll(const base::Context& ctx, std::vector<StreamEvent>& out);
  void Close();
  size_t Room() const { return room_; }

 private:
  void Notify();

  const size_t room_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<StreamEvent> items_;
  bool closed_ = false;
};

}  // namespace kuv::provider
