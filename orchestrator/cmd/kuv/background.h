// A supervisor run as a task of its own for children that must outlive
// the graceful stop (the local database, the local inference node): its
// context does not inherit the root context's cancellation, so the
// children stop only when told to, in the order the entry point chooses.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "supervise/supervisor.h"

namespace kuv::cmd::kuv {

class BackgroundSupervisor {
 public:
  // Starts `sup.Run` at once.
  BackgroundSupervisor(const base::Context& root, std::unique_ptr<supervise::Supervisor> sup);
  BackgroundSupervisor(const BackgroundSupervisor&) = delete;
  BackgroundSupervisor& operator=(const BackgroundSupervisor&) = delete;
  // A caller that wants the supervisor's result calls Stop itself.
  ~BackgroundSupervisor() { Halt(); }

  // The supervisor's result once it has given up by itself; nothing while
  // it still runs.
  std::optional<base::Result<>> Ended() const;

  // Cancels the supervisor's context, waits for it to stop its children and
  // returns its result. Later calls return the same result.
  base::Result<> Stop();
  // Stop, for a caller to whom the supervisor's end is no news: its
  // failures were logged as they happened.
  void Halt();

 private:
  std::unique_ptr<supervise::Supervisor> sup_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::optional<base::Result<>> result_;
  std::mutex stop_mu_;
  base::Task task_;
};

}  // namespace kuv::cmd::kuv
