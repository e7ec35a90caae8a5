// What a serving process shows as it happens, shared with the other
// serving processes of a deployment through the NATS JetStream server: a
// turn's frames go to a subject of the run's own ("live.run.<uid>"), so a
// process that did not run the turn follows a copy of it from its first
// frame; the hub's pushes go to "live.hub", which every process reads for
// its own sockets; and what a person says to a turn another process runs,
// or their stopping it, goes to that process's "live.turns.<lease>".
//
// A run's frames go out through an outbox, each sent until the stream took
// it, without the turn waiting: a frame published while a cluster's stream
// is between leaders is sent again. What a run publishes is numbered, so
// that a copy keeps each piece once and in order though the stream may hold
// one twice or after a later one.
//
// A copy is filled by its subscription's own thread as each piece arrives,
// without a thread of ours between the stream and the copy's listeners; a
// task of its own looks at the run's row when nothing has come for a while,
// so a copy of a run whose process died without its end ends once the row
// no longer says it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/executor.h"
#include "logging/logging.h"
#include "queue/task.h"
#include "run/run.h"

namespace kuv::model {
struct Run;
}  // namespace kuv::model

namespace kuv::run {
class Manager;
}  // namespace kuv::run

namespace kuv::queue {
class NATS;
class Outbox;
class Subscription;
}  // namespace kuv::queue

namespace kuv::app {

class LiveHub;
class Said;

// The subject of one run's frames.
std::string RunSubject(std::string_view run_uid);

// Whether the run's row still says it runs; a copy asks when its run has
// been quiet.
using StillRunning = std::function<bool(const base::Context& ctx, const model::Run& row)>;

class LivePeers final : public run::Peers {
  // What may wait to be sent while the stream does not take pushes; more
  // are dropped with a warning.
  static constexpr size_t kPushesWaiting = 1024;
  // A copy that holds this many pieces of its run beyond one that never
  // came ends: the run's log has a hole it cannot fill.
  static constexpr size_t kPiecesAhead = 4096;

 public:
  // `mine` is this process's lease, which names it to the others.
  LivePeers(queue::NATS& nats, StillRunning running, std::string mine, logging::Logger log);
  ~LivePeers() override;
  LivePeers(const LivePeers&) = delete;
  LivePeers& operator=(const LivePeers&) = delete;

  // Shares the hub's pushes both ways and takes the words said to this
  // process's turns and their stopping.
  base::Result<> Start(const base::Context& ctx, LiveHub& hub, Said& said, run::Manager& runs);
  // Stops sharing, ends every copy and waits for the tasks; nothing is
  // published afterwards.
  void Stop();

  // Hands what the person said to the process `owner` whose turn answers
  // the conversation; returns once the stream kept it, tried again while
  // the stream has no leader (for about half a minute), and taken once
  // however often it was sent.
  base::Result<> SayTo(const base::Context& ctx, const std::string& owner, int64_t conversation_id,
                       std::string_view text, const std::vector<std::string>& attachments);

  // Stops the conversation's turn on the process `owner`, tried as SayTo.
  base::Result<> CancelAt(const base::Context& ctx, const std::string& owner, int64_t conversation_id);

  void Kept(const run::Run& run, int64_t index, std::string_view bytes, bool failed, bool final) override;
  void Recorded(const run::Run& run, run::ResumePoint at) override;
  void Ended(const run::Run& run) override;
  std::shared_ptr<run::Run> Follow(const model::Run& row) override;

 private:
  // Where a copy stands in its run's numbered pieces.
  struct Order {
    int64_t next = 0;    // the number of the piece to keep next
    int64_t frames = 0;  // the frames kept
    std::map<int64_t, queue::Task> ahead;
  };
  // A copy being filled: its order, kept by the subscription's thread alone,
  // and how many pieces have come, which the watching task reads.
  struct Filling {
    Order order;
    std::atomic<int64_t> heard{0};
    std::mutex mu;
    std::condition_variable first;  // the first piece was kept
  };

  // Publishes the run's next piece unless stopped.
  void Publish(const run::Run& run, queue::Task task, bool last);
  // Sends the hub's pushes in order, each once the stream has taken it: a
  // push published while the stream is between leaders would otherwise be
  // lost without a word, and a push is said once.
  void SendPushes();
  // Publishes the task, tried every couple of seconds until the stream
  // takes it, for about half a minute or until `ctx` or this ends; the task
  // carries an id, so that the stream keeps a task sent twice once.
  base::Result<> SendUntilTaken(const base::Context& ctx, const std::string& subject, const queue::Task& task);
  // A message id of this process no other message has.
  std::string NextID(std::string_view kind);
  // Keeps the pieces of a run's subject in the copy in their order, each
  // once; false at the run's end.
  bool Take(run::Run& copy, Order& order, queue::Task task);
  // Keeps what one piece says in the copy; false at the run's end.
  static bool Apply(run::Run& copy, Order& order, const queue::Task& task);
  // Ends the copy once the subscription ended or its run settled where the
  // end did not reach the stream.
  void Watch(const std::shared_ptr<run::Run>& copy, const Filling& fill,
             const std::unique_ptr<queue::Subscription>& sub, const model::Run& row);
  // Reads one subscription until it ends, handing each task to `take`.
  void Read(queue::Subscription& sub, const std::function<void(queue::Task&)>& take);

  queue::NATS& nats_;
  const StillRunning running_;
  const std::string mine_;
  // The kind of this process's hub pushes, which names it, and the start of
  // the ids of what it says to other processes' turns.
  const std::string push_kind_;
  const std::string say_kind_;
  logging::Logger log_;
  std::unique_ptr<queue::Outbox> outbox_;

  // The number of each live run's next piece.
  std::mutex pieces_mu_;
  std::unordered_map<std::string, int64_t> pieces_;
  // Names each hub push and each word to another process's turn, so that
  // the stream keeps one sent twice once.
  std::atomic<int64_t> sent_{0};

  // Shared by every publication, taken alone by Stop.
  std::shared_mutex open_mu_;
  bool stopped_ = false;

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  LiveHub* hub_ = nullptr;
  // The hub's pushes on their way to the stream, as their JSON texts.
  base::Channel<std::string> pushes_{kPushesWaiting};
  std::mutex tasks_mu_;
  std::vector<base::Task> tasks_;
};

}  // namespace kuv::app
