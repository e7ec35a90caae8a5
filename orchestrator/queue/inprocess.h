// The queue inside one process (the personal edition). Nothing is kept: a
// task published while no group member waits in Recv, or while a broadcast
// subscriber's 8 places are full, is gone. Publishing never waits for a
// reader.
#pragma once

#include <memory>
#include <string_view>

#include "queue/queue.h"

namespace kuv::queue {

namespace detail {
struct InProcessCore;
}

class InProcess final : public Queue {
 public:
  InProcess();
  // Closes the queue, ending every subscription.
  ~InProcess() override;
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  base::Result<std::unique_ptr<Subscription>> Broadcast(const base::Context& ctx, std::string_view pattern) override;
  // Ends every subscription; afterwards everything else fails with ErrClosed.
  // Always succeeds.
  base::Result<> Close() override;
  // Offers the task, without waiting, to one waiting member of each group
  // whose pattern matches (round robin within the group) and to every
  // matching broadcast subscriber with room. The context is not consulted:
  // nothing here waits.
  base::Result<> Enqueue(const base::Context& ctx, std::string_view subject, const Task& task) override;
  // Subscribe and SubscribeAll are the same here: members of one group share
  // the same pattern and group name.
  base::Result<std::unique_ptr<Subscription>> Subscribe(const base::Context& ctx, std::string_view pattern,
                                                        std::string_view group) override;
  base::Result<std::unique_ptr<Subscription>> SubscribeAll(const base::Context& ctx, std::string_view pattern,
                                                           std::string_view group) override;

 private:
  // What Close does, for the destructor as well: nothing here can fail.
  void End();

  // Subscriptions reach the core through weak references, so they may
  // outlive the queue object.
  std::shared_ptr<detail::InProcessCore> core_;
};

}  // namespace kuv::queue
