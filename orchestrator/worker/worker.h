// The worker process: one pool per configured capability, all sharing the
// store, the queue and the job handlers, beside the fleet cancellation
// listener. `kuv worker` and the worker half of the personal edition run
// it on the root context:
//
//   worker::Services svc{.config = &cfg, .store = &st, .queue = q.get(), .log = log,
//                        .handlers = {{worker::kAgentRun, RunFleetMemberJob},
//                                     {worker::kAgentResume, RunFleetResumeJob},
//                                     {worker::kModelPull, RunModelPullJob}},
//                        .fleet_ops = RunFleetOps};
//   return worker::Run(root, svc);
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "logging/logging.h"
#include "queue/queue.h"
#include "store/store.h"
#include "worker/pool.h"

namespace kuv::worker {

// The kinds of job that workers run.
inline constexpr std::string_view kAgentRun = "agent.run";        // a fleet member's turn
inline constexpr std::string_view kAgentResume = "agent.resume";  // a parked fleet member resumed
inline constexpr std::string_view kModelPull = "model.pull";      // a model download followed

// What the worker process takes from the application core.
struct Services {
  // Required: WorkerCapabilities and WorkerConcurrency are read.
  const config::Config* config = nullptr;
  // Required once the checks pass: the pools use its Jobs.
  store::Store* store = nullptr;
  // Null when no queue is connected.
  queue::Queue* queue = nullptr;
  logging::Logger log;
  // The job handlers by kind, registered in every pool. A kind missing here
  // is one this process cannot do: such jobs fail their attempts.
  std::map<std::string, Handler, std::less<>> handlers;
  // The fleet cancellation listener: runs until its context ends. Optional.
  std::function<void(const base::Context&)> fleet_ops;
  Timing timing;
};

// The capabilities of a comma-separated list: split at every ",", trimmed,
// empty entries dropped.
std::vector<std::string> Capabilities(std::string_view list);

// Serves until the context ends ("worker stopping", success) or a pool
// fails (its error, e.g. "subscribe worker 0: ..."). Either way the pools
// and the listener are stopped and waited for before it returns, so jobs
// running at that moment have their outcome recorded first.
// Errors before starting: "worker: no capabilities configured",
// "worker: no queue connected".
base::Result<> Run(const base::Context& ctx, const Services& svc);

}  // namespace kuv::worker
