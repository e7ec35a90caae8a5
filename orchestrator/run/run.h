// A durable run: the in-memory half of one turn. It is the sink of the
// turn's stream; it numbers every frame, keeps all of them, fans each one
// out to the current listeners and replays the log to a listener that
// arrives late or comes back. The turn never waits for its listeners: one
// that falls a whole queue behind is cut off and may subscribe again from
// the last frame it has.
//
// Frames themselves are never stored: the transcript steps are the durable
// record, and Recorded/Resume say where the stored steps and the log meet.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "chat/frame.h"
#include "chat/stream.h"
#include "run/queue.h"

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

class Run;

// A listener's queue and its way out. Leaving is idempotent and happens at
// the latest when the subscription is destroyed.
class Subscription {
 public:
  Subscription(std::shared_ptr<FrameQueue> queue, std::weak_ptr<Run> run, int64_t id)
      : queue_(std::move(queue)), run_(std::move(run)), id_(id) {}
  Subscription(Subscription&& other) noexcept
      : queue_(std::move(other.queue_)), run_(std::move(other.run_)), id_(std::exchange(other.id_, -1)) {}
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Unsubscribe(); }

  FrameQueue& Queue() const { return *queue_; }
  // Stops the live frames and closes the queue; nothing when the run already
  // let the listener go.
  void Unsubscribe();

 private:
  std::shared_ptr<FrameQueue> queue_;
  std::weak_ptr<Run> run_;
  int64_t id_ = -1;  // -1: not registered
};

class Run final : public chat::Sink, public chat::Recorder, public std::enable_shared_from_this<Run> {
 public:
  // `cancel` cancels the run's context: the turn stops at its next check.
  static std::shared_ptr<Run> New(std::string uid, int64_t session_id, int64_t user_id, int64_t workspace_id,
                                  base::CancelFunc cancel);

  // The stored run row's id; 0 until the row exists.
  int64_t ID() const { return id_.load(); }
  void SetID(int64_t id) { id_.store(id); }
  const std::string& UID() const { return uid_; }
  int64_t SessionID() const { return session_id_; }
  int64_t UserID() const { return user_id_; }
  int64_t WorkspaceID() const { return workspace_id_; }

  // Numbers the frame (whatever index it carries), keeps it and hands it to
  // every listener without waiting. The first final frame ends the run;
  // later frames are dropped. Never fails.
  base::Result<void> Write(const chat::Frame& frame) override;

  // Replays the log after index `after` (-1: from the start) and, while the
  // run lives, follows it. A done run gives a closed queue with the replay.
  Subscription Subscribe(int64_t after);

  // Marks the step number the next stored step will take, at the current
  // length of the log.
  void Recorded(int64_t before) override;
  ResumePoint Resume() const;

  // The latest frame below `limit` that passes `test` (which runs under the
  // run's lock and must not call the run).
  std::optional<chat::Frame> FrameBefore(int64_t limit, const std::function<bool(const chat::Frame&)>& test) const;

  void Cancel() const;
  bool Done() const;
  // Ends the run without a final frame (it was settled or never started):
  // listeners see the end of their queues, later frames are dropped.
  void End();
  std::vector<chat::Frame> Frames() const;

 private:
  friend class Subscription;
  Run(std::string uid, int64_t session_id, int64_t user_id, int64_t workspace_id, base::CancelFunc cancel);
  void Unsubscribe(int64_t id);
  void EndLocked();

  std::atomic<int64_t> id_{0};
  const std::string uid_;
  const int64_t session_id_;
  const int64_t user_id_;
  const int64_t workspace_id_;

  mutable std::mutex mu_;
  std::vector<chat::SharedFrame> log_;
  ResumePoint recorded_{0, -1};
  std::map<int64_t, std::shared_ptr<FrameQueue>> subs_;
  int64_t next_id_ = 0;
  bool done_ = false;
  const base::CancelFunc cancel_;
};

}  // namespace kuv::run
