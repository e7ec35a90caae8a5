/*
 * Runs a supervisor on a long-lived task and keeps its result under a mutex, so that callers can
 * poll for an early end or cancel and wait.
 */
#include "cmd/kuv/background.h"

namespace kuv::cmd::kuv {

BackgroundSupervisor::BackgroundSupervisor(const base::Context& root, std::unique_ptr<supervise::Supervisor> sup)
    : sup_(std::move(sup)) {
  auto [ctx, cancel] = base::WithCancel(base::WithoutCancel(root));
  cancel_ = std::move(cancel);
  task_ = base::Task(
      [this, ctx = std::move(ctx)] {
        auto result = sup_->Run(ctx);
        std::lock_guard lock(mu_);
        result_ = std::move(result);
      },
      base::Task::Kind::kLong);
}

std::optional<base::Result<>> BackgroundSupervisor::Ended() const {
  std::lock_guard lock(mu_);
  return result_;
}

base::Result<> BackgroundSupervisor::Stop() {
  Halt();
  std::lock_guard lock(mu_);
  // Halt has waited for the task, whose last step stores the result, so the optional holds a value
  // here.
  return *result_;
}

void BackgroundSupervisor::Halt() {
  std::lock_guard stopping(stop_mu_);
  cancel_();
  task_.Wait();
}

}  // namespace kuv::cmd::kuv
