// The queue on a NATS JetStream server, used by every mode but the personal
// edition. Tasks live in the stream KUV_JOBS for an hour; groups read through
// durable pull consumers that outlive the processes, broadcast listeners
// through unnamed consumers the server removes 60 seconds after their
// process stopped reading.
//
// What runs where: each subscription has one pumping thread of its own that
// pulls, decodes and hands tasks to the reader through the subscription's
// task queue (a buffer for report and broadcast readers), or, for a follower
// with a sink, to the sink itself; a task's message is
// acknowledged by the reader's thread as it takes the task, except a
// follower's, whose consumer wants no acknowledgements and is sent none.
// Nothing of ours runs on nats.c's threads except the connection's closed
// callback, which only wakes Close.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "queue/queue.h"

namespace kuv::queue {

// The stream's settings that tests change so that they can run side by side
// on one server; the defaults are the ones every process uses.
struct NatsOptions {
  std::string Stream = "KUV_JOBS";
  // "live." subjects carry what a process shows its clients as it happens
  // (a turn's frames, the hub's pushes) to the other processes.
  std::vector<std::string> Subjects = {"jobs.>", "reports.>", "ops.>", "live.>"};
  // How long a delivered message may stay unacknowledged before the server
  // delivers it again.
  base::Duration AckWait = std::chrono::seconds(30);
};

// The durable consumer of a group: the group name with every ".", "*" and
// ">" replaced by "_".
std::string ConsumerName(std::string_view group);

namespace detail {
struct NatsCore;
struct OutboxCore;
}  // namespace detail

// Tasks published in order without their writer waiting for the server, each
// sent until the stream has taken it. At most kWindow wait for the stream's
// acknowledgement at once; a task the stream turned away, or did not answer
// within a wait (a cluster's stream between two leaders), is sent again
// together with every later one still unacknowledged, in order. A task may
// thus be stored twice and, across a leader change, after a later one:
// readers that care number their tasks.
class Outbox {
 public:
  static constexpr size_t kWindow = 256;
  // Posted and not yet acknowledged, at most; more are refused.
  static constexpr size_t kCapacity = 8192;

  // Told, on the outbox's own thread, of a task given up after many tries.
  using Lost = std::function<void(const std::string& subject, const std::string& why)>;

  explicit Outbox(std::shared_ptr<detail::OutboxCore> core);
  // Closes without waiting.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Hands the task over and returns at once; false when the outbox is full
  // or closed, and then the task is not sent. Tasks go out in the order
  // posted. The stream keeps one message per message id within its
  // duplicate window: the task's ID, or `msg_id` when given.
  bool Post(std::string_view subject, const Task& task);
  bool Post(std::string_view subject, const Task& task, std::string_view msg_id);
  // Refuses new tasks, waits at most `wait` for the stream to take those
  // posted, and stops; nothing is sent afterwards.
  void Close(base::Duration wait);

 private:
  std::shared_ptr<detail::OutboxCore> core_;
};

class NATS final : public Queue {
 public:
  // Use Connect.
  explicit NATS(std::shared_ptr<detail::NatsCore> core);
  // Closes the queue when it was not closed.
  ~NATS() override;
  NATS(const NATS&) = delete;
  NATS& operator=(const NATS&) = delete;

  base::Result<std::unique_ptr<Subscription>> Broadcast(const base::Context& ctx, std::string_view pattern) override;
  // Ends every subscription, drains the connection (pending publications are
  // flushed) and closes it. A connection already closed counts as success.
  base::Result<> Close() override;
  // Returns when the server has stored the task. The task's ID is the
  // message id, so a second task with the same id within the server's
  // duplicate window is dropped. A context without a deadline is checked
  // before publishing; a deadline also limits the wait for the server.
  base::Result<> Enqueue(const base::Context& ctx, std::string_view subject, const Task& task) override;
  base::Result<std::unique_ptr<Subscription>> Subscribe(const base::Context& ctx, std::string_view pattern,
                                                        std::string_view group) override;
  // An outbox on this connection; `lost` may be empty.
  base::Result<std::unique_ptr<Outbox>> OpenOutbox(Outbox::Lost lost);
  // Every task still kept on the subject, oldest first, and then the new
  // ones as they arrive.
  base::Result<std::unique_ptr<Subscription>> Follow(const base::Context& ctx, std::string_view subject);
  // Takes a task, on the subscription's own thread; false ends the
  // subscription.
  using Sink = std::function<bool(Task& task)>;
  // Follow, each task handed to `take` as it arrives, with no buffer and no
  // reader's thread in between; the subscription's Tasks() stay empty and
  // close when it ends.
  base::Result<std::unique_ptr<Subscription>> FollowInto(const base::Context& ctx, std::string_view subject, Sink take);
  base::Result<std::unique_ptr<Subscription>> SubscribeAll(const base::Context& ctx, std::string_view pattern,
                                                           std::string_view group) override;

 private:
  // What Close does: why the drain failed, for Close to report, and nothing
  // to the destructor, which has nobody to tell.
  std::optional<base::Error> End();

  std::shared_ptr<detail::NatsCore> core_;
};

// Connects as "kuv" (reconnecting without limit, one second apart), opens
// JetStream and creates or updates the stream. The address names one server
// or, separated by commas, the servers of a cluster.
base::Result<std::unique_ptr<NATS>> Connect(const base::Context& ctx, std::string_view address,
                                            const NatsOptions& options = {});

}  // namespace kuv::queue
