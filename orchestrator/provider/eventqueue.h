// The hand-over between a stream's task and its reader: a bounded queue of
// events kept in two batches that trade places, so that a steady stream
// allocates nothing to pass its events on.
//
// Nearly every event of an answer is a short text delta, so a batch keeps
// the texts of its deltas back to back in one buffer and makes each
// delta's event only when the reader takes it. What crosses between the two
// threads is then the text's bytes and a small record per event, not an
// event with a string of its own that one thread allocates and the other
// frees (which moved the allocator's bookkeeping and the events' cache
// lines from core to core for every delta).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kuv::provider {

struct StreamEvent;
using StreamEventKind = std::string_view;

// Events in order. Made, ended and used where StreamEvent is complete
// (eventqueue.cpp).
class EventBatch {
 public:
  EventBatch();
  ~EventBatch();
  EventBatch(EventBatch&&) noexcept;
  EventBatch& operator=(EventBatch&&) noexcept;
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;

  size_t Size() const { return slots_.size() - first_; }
  bool Empty() const { return Size() == 0; }

  // A text delta: kContentDelta or kReasoningDelta, with nothing else set.
  void AddDelta(StreamEventKind kind, std::string_view text);
  // Any event.
  void Add(StreamEvent&& ev);
  // The first event, taken out.
  StreamEvent Take();
  // Moves the first `n` events to the end of `to`.
  void MoveFront(size_t n, EventBatch& to);
  void Clear();
  void Swap(EventBatch& other) noexcept;

 private:
  enum class SlotKind : unsigned char { kContent, kReasoning, kOther };
  struct Slot {
    size_t At;    // kContent, kReasoning: where the text begins in text_
    size_t Size;  // and its length
    SlotKind Kind;
  };

  std::vector<Slot> slots_;  // slots_[first_, end) are the events
  size_t first_ = 0;
  std::string text_;                 // the deltas' texts
  std::vector<StreamEvent> others_;  // the kOther events, in order, from others_[first_other_]
  size_t first_other_ = 0;
};

class EventQueue {
 public:
  // `room` events may wait for the reader; 0 is treated as 1.
  explicit EventQueue(size_t room);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Sends every event in order, waiting for room; one wake of the reader
  // per run of events that fit. Fails with base::ErrChannelClosed or the
  // context's error; the events not sent then stay in `events`, from the
  // first.
  base::Result<> SendAll(const base::Context& ctx, EventBatch& events);
  // Never waits: sends the events that find room, from the first, and
  // leaves the others in `events`; false when not all were sent (the
  // queue was full or closed).
  bool TrySend(EventBatch& events);
  // Every event waiting, put in `out` (emptied first; its buffers go back
  // to the sender). Waits for the first one; `out` stays empty once the
  // queue is closed and drained, or when the context ends first.
  void RecvAll(const base::Context& ctx, EventBatch& out);
  void Close();
  size_t Room() const { return room_; }

 private:
  void Notify();

  const size_t room_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  EventBatch items_;
  bool closed_ = false;
};

}  // namespace kuv::provider
