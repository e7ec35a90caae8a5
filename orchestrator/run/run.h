// A durable run: the in-memory half of one turn. It is the sink of the
// turn's stream; it numbers every frame, keeps all of them, lets the
// current listeners follow and replays the log to a listener that arrives
// late or comes back. The turn never waits for its listeners: one that
// falls its whole room behind is cut off and may subscribe again from the
// last frame it has.
//
// A kept frame is its JSON text and nothing else, encoded once and shared
// by every listener and replay. Listeners do not hold queues of their own:
// each follows the log by its position, reading it without the run's lock,
// and waits on the log's length; a frame written wakes, outside the run's
// lock, only the listeners that were waiting, and a woken listener takes
// everything new before it waits again.
//
// Frames themselves are never stored: the transcript steps are the durable
// record, and Recorded/Resume say where the stored steps and the log meet.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "chat/frame.h"
#include "chat/stream.h"

namespace kuv::model {
struct Run;
}  // namespace kuv::model

namespace kuv::run {

// The free places every listener has beyond its replay.
inline constexpr size_t kListenerRoom = 512;

// Where the stored transcript and the log meet: the steps below Before,
// then the frames after Index, are all the conversation has shown.
struct ResumePoint {
  int64_t Before = 0;
  int64_t Index = -1;
  bool operator==(const ResumePoint&) const = default;
};

// A frame as a listener receives it. Its bytes live as long as the
// subscription that gave it.
struct Delivered {
  int64_t Index = 0;
  chat::EncodedFrame Frame;
  bool Final = false;  // the frame that ended the run
};

class Run;

// A wake-up of a waiting listener.
using Wake = std::move_only_function<void()>;

// Takes wake-ups in bulk and runs them elsewhere, later: an executor's
// listeners woken by one frame are handed over in one call. Called outside
// the run's lock.
class Waker {
 public:
  virtual ~Waker() = default;
  // Takes what it keeps out of `wakes`.
  virtual void Take(std::vector<Wake>& wakes) = 0;
};

// A kept frame: a view of its bytes in the run's blocks.
struct KeptFrame {
  const char* Data = nullptr;
  uint32_t Size = 0;
  bool Failed = false;  // the bytes are why it could not be encoded
};

// A listener's place in a run's log and its way out. The run keeps room for
// the replay and kListenerRoom frames more; a listener that has that many
// frames untaken when it looks and finds the log longer still is cut off:
// it takes what it was owed and then sees the end. Leaving is idempotent
// and happens at the latest when the subscription is destroyed. One
// listener uses a subscription at a time.
class Subscription {
 public:
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Unsubscribe(); }

  // The next frame if one is there to take; never waits.
  std::optional<Delivered> TryPop();
  // The next frame; nothing once no frame will come any more, or when the
  // context ends first.
  std::optional<Delivered> Pop(const base::Context& ctx);
  // No frame will come any more: the run ended, the listener left or was
  // cut off, and everything it was owed has been taken.
  bool Ended() const;
  // Calls `ready` once, when a frame or the end is there to take (at once
  // when it already is), through `waker` when one is given. One waiter at a
  // time: a new call replaces a waiting one. It is called on the writer's
  // thread but outside the run's lock; it must only hand the news on (post
  // a wake-up), never call back into the run.
  void OnReady(Wake ready, Waker* waker = nullptr);

  size_t Capacity() const { return capacity_; }
  // Stops the live frames; the frames written before stay to be taken.
  void Unsubscribe();

 private:
  friend class Run;
  // A fixed part of the log; parts are chained and never move.
  struct Segment {
    static constexpr int64_t kSize = 256;
    int64_t Base = 0;  // the index of its first frame
    std::array<KeptFrame, kSize> Frames;
    Segment* Next = nullptr;  // written before the frames it leads to are published
  };
  Subscription(std::shared_ptr<Run> run, const Segment* segment, int64_t id, int64_t from, size_t capacity)
      : run_(std::move(run)), segment_(segment), id_(id), next_(from), capacity_(capacity) {}
  // Where the listener stops, given the log's length: where it left or was
  // cut off, or nowhere.
  int64_t StopAt(int64_t length) const;

  static constexpr int64_t kOpen = std::numeric_limits<int64_t>::max();

  std::shared_ptr<Run> run_;
  const Segment* segment_ = nullptr;  // the part of the log that holds next_ (or an earlier one)
  int64_t id_ = -1;
  int64_t next_ = 0;  // the index of the next frame handed out
  size_t capacity_ = 0;
  int64_t stop_ = kOpen;  // nothing at or after this index: it left or was cut off
  bool left_ = false;
  uint64_t waiting_ = 0;  // the run's wake count + 1 when a waiter was registered
};

// Hears what a run keeps, in order, under the run's lock: a peer showing
// the run on other processes. It must neither wait nor call the run.
class Copier {
 public:
  virtual ~Copier() = default;
  virtual void Kept(const Run& run, int64_t index, std::string_view bytes, bool failed, bool final) = 0;
  virtual void Recorded(const Run& run, ResumePoint at) = 0;
  virtual void Ended(const Run& run) = 0;
};

// The other processes of a deployment: they show this process's runs to
// their clients, and this one theirs. As a copier it hears every run of
// this process.
class Peers : public Copier {
 public:
  // A copy of another process's run that follows it from its first frame
  // to its end; null when it cannot be followed.
  virtual std::shared_ptr<Run> Follow(const model::Run& row) = 0;
};

class Run final : public chat::Sink, public chat::Recorder, public std::enable_shared_from_this<Run> {
 public:
  // `cancel` cancels the run's context: the turn stops at its next check.
  static std::shared_ptr<Run> New(std::string uid, int64_t session_id, int64_t user_id, int64_t workspace_id,
                                  base::CancelFunc cancel);

  // A copy of another process's run, filled by Put; it cannot be
  // cancelled from here.
  static std::shared_ptr<Run> Copy(std::string uid, int64_t session_id, int64_t user_id, int64_t workspace_id);

  // The stored run row's id; 0 until the row exists.
  int64_t ID() const { return id_.load(); }
  void SetID(int64_t id) { id_.store(id); }
  const std::string& UID() const { return uid_; }
  int64_t SessionID() const { return session_id_; }
  int64_t UserID() const { return user_id_; }
  int64_t WorkspaceID() const { return workspace_id_; }

  // Numbers the frame (whatever index it carries), keeps its encoding and
  // wakes the listeners that wait, without waiting for any. The first final
  // frame ends the run; later frames are dropped. Never fails: a frame that
  // cannot be encoded is kept as the reason, which its listeners report.
  base::Result<void> Write(const chat::Frame& frame) override;

  // From now on the copier hears every frame kept, every mark of the
  // stored steps and the end.
  void CopyTo(std::shared_ptr<Copier> copier);
  // The copy of another process's run keeps the frame as it was encoded
  // there; only the frame at the log's length is taken, so a frame heard
  // twice is kept once.
  void Put(int64_t index, std::string_view bytes, bool failed, bool final);
  // The copy's mark of where the stored steps and its log meet.
  void SetResume(ResumePoint at);

  // Replays the log after index `after` (-1: from the start) and, while the
  // run lives, follows it. A done run gives the replay and then the end.
  Subscription Subscribe(int64_t after);

  // Marks the step number the next stored step will take, at the current
  // length of the log.
  void Recorded(int64_t before) override;
  ResumePoint Resume() const;

  // The latest frame below `limit` that passes `test` (which runs under the
  // run's lock and must not call the run).
  std::optional<chat::Frame> FrameBefore(int64_t limit, const std::function<bool(const chat::Frame&)>& test) const;

  void Cancel() const;
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Ends the run without a final frame (it was settled or never started):
  // listeners see the end after what was written, later frames are dropped.
  void End();
  // The log decoded; a frame that could not be encoded has only its index.
  std::vector<chat::Frame> Frames() const;

 private:
  friend class Subscription;
  struct Waiter {
    int64_t ID = 0;  // the subscription's
    Waker* Through = nullptr;
    run::Wake Ready;
  };
  using Waiters = std::vector<Waiter>;
  using Segment = Subscription::Segment;

  Run(std::string uid, int64_t session_id, int64_t user_id, int64_t workspace_id, base::CancelFunc cancel);
  // Copies the bytes into the run's blocks, which never move.
  KeptFrame Keep(std::string_view bytes, bool failed);
  const KeptFrame& KeptLocked(int64_t index) const;
  chat::Frame Decoded(int64_t index) const;
  // Keeps the frame at `index`, the log's length, and hands back the
  // waiters to wake once the lock is gone.
  Waiters AppendLocked(int64_t index, std::string_view bytes, bool failed, bool final);
  // Ends the run and hands back the waiters to wake once the lock is gone.
  Waiters EndLocked();
  static void WakeAll(Waiters& waiters);

  // For Subscription.
  bool NewsLocked(const Subscription& sub) const;
  void Wait(Subscription& sub, run::Wake ready, Waker* waker);
  void Block(const Subscription& sub, const base::Context& ctx);
  void Leave(Subscription& sub);
  void DropWaiterLocked(const Subscription& sub);

  std::atomic<int64_t> id_{0};
  const std::string uid_;
  const int64_t session_id_;
  const int64_t user_id_;
  const int64_t workspace_id_;

  // Frames below `length_` are written and never change: listeners read
  // them without the lock. Everything else is guarded by the lock.
  std::atomic<int64_t> length_{0};
  std::atomic<int64_t> final_{-1};  // the index of the frame that ended the run
  std::atomic<bool> done_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;  // listeners blocked in Pop
  std::vector<std::unique_ptr<Segment>> segments_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_at_ = nullptr;
  size_t block_free_ = 0;
  size_t next_block_ = 0;
  ResumePoint recorded_{0, -1};
  Waiters waiters_;
  uint64_t wakes_ = 0;  // how many times the waiters were handed out
  std::shared_ptr<Copier> copier_;
  bool copy_ = false;  // set once, before the copy is shared
  int64_t next_id_ = 0;
  const base::CancelFunc cancel_;
};

}  // namespace kuv::run
