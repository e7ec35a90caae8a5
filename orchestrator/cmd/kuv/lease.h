// This process's lease in the store: begun at start, renewed every beat,
// ended on a clean stop (handed back when the stop left nothing running).
// A process that recovers (the server modes) also takes over, at start
// unless every other lease was handed back, and at every beat, the leases
// of processes that lapsed, and recovers what they left: their runs, tool
// calls and background agents, never a live process's.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "logging/logging.h"
#include "store/store.h"

namespace kuv::app {
class BackgroundAgents;
}  // namespace kuv::app

namespace kuv::cmd::kuv {

class ProcessLease {
 public:
  // Writes the lease; with `recovers`, recovers once at once unless the
  // processes before all handed their leases back (what a process left
  // before leases existed is recovered too) and then at every beat that
  // finds a lapsed lease; the background agents recover what their
  // processes left.
  static base::Result<std::unique_ptr<ProcessLease>> Begin(const base::Context& ctx, app::BackgroundAgents& background,
                                                           store::Store& st, const std::string& kind, bool recovers,
                                                           const logging::Logger& log);
  ProcessLease(const ProcessLease&) = delete;
  ProcessLease& operator=(const ProcessLease&) = delete;
  // Stops beating and hands the lease back, or lets it lapse at once where
  // work is left for the next process.
  ~ProcessLease();

 private:
  ProcessLease(app::BackgroundAgents& background, store::Store& st, std::string kind, bool recovers,
               const logging::Logger& log)
      : background_(background), st_(st), kind_(std::move(kind)), recovers_(recovers), log_(log) {}
  base::Result<> Recover(const base::Context& ctx, bool at_start);
  void LapseTheDeadHere(const base::Context& ctx);
  void Beat();

  app::BackgroundAgents& background_;
  store::Store& st_;
  const std::string kind_;
  const bool recovers_;
  logging::Logger log_;
  // Cancelled when the lease ends: a beat waiting on a database that does
  // not answer gives up then instead of holding the stop for its whole
  // deadline.
  const std::pair<base::Context, base::CancelFunc> ending_ = base::WithCancel(base::Context::Background());
  std::unique_ptr<base::Ticker> beat_;
};

}  // namespace kuv::cmd::kuv
