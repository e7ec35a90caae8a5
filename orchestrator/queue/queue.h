// The job queue: short messages (tasks) between the processes of one
// deployment. Tasks on "jobs." subjects only wake workers (the job itself is
// a row of the job store, written first); report and operation subjects
// carry their whole content in the task.
//
// Two implementations: InProcess (inprocess.h) for the personal edition, a
// single process, and NATS (natsqueue.h) on a NATS JetStream server for
// every other mode.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "queue/task.h"
#include "queue/taskqueue.h"

namespace kuv::queue {

// "queue: closed": the in-process queue after Close.
extern const base::Error ErrClosed;

// What a subscriber holds. It belongs to the task that subscribed, which
// closes it (destroying it closes it too); it also ends with the context it
// was made with, and in process when the queue closes. Only the queue side
// closes Tasks, so a reader sees the end of its subscription as a closed
// task queue.
class Subscription {
 public:
  virtual ~Subscription() = default;

  // Ends the subscription. Always succeeds; safe from any thread, any number
  // of times.
  virtual base::Result<> Close() = 0;

  // The receiving end of the subscription's tasks.
  virtual TaskQueue& Tasks() = 0;

  // The reader is ready for one more task. Never blocks. Only a NATS
  // subscription made by Subscribe waits for it; elsewhere it does nothing.
  virtual void Want() = 0;
};

// Shared by all tasks of a process; made once at start and closed once at
// shut-down by its owner.
class Queue {
 public:
  virtual ~Queue() = default;

  // A subscription of its own that receives every task published on a
  // matching subject after it was made; every process that calls it receives
  // every such task.
  virtual base::Result<std::unique_ptr<Subscription>> Broadcast(const base::Context& ctx, std::string_view pattern) = 0;

  virtual base::Result<> Close() = 0;

  // Publishes one task on a subject. It does not tell how many subscribers
  // received it.
  virtual base::Result<> Enqueue(const base::Context& ctx, std::string_view subject, const Task& task) = 0;

  // A demand-driven group subscription for workers: the subscriptions of one
  // group share one stream of tasks, each task going to one of them, and on
  // the NATS server a task is fetched only after Want.
  virtual base::Result<std::unique_ptr<Subscription>> Subscribe(const base::Context& ctx, std::string_view pattern,
                                                                std::string_view group) = 0;

  // Like Subscribe, for readers of reports: delivers without waiting for Want.
  virtual base::Result<std::unique_ptr<Subscription>> SubscribeAll(const base::Context& ctx, std::string_view pattern,
                                                                   std::string_view group) = 0;
};

}  // namespace kuv::queue
