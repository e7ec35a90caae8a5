/*
 * Runs tasks under one cancellable context: a failing task records its error and cancels the rest,
 * and clearing the task list joins them.
 */
#include "base/taskgroup.h"

namespace kuv::base {

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  // Cancels before joining, or the join would wait on loops that nobody told to stop.
  cancel_();
  tasks_.clear();
}

void TaskGroup::Go(std::function<Result<>(const Context&)> task) {
  tasks_.emplace_back(
      [this, task = std::move(task)] {
        Result<> r = task(ctx_);
        if (!r) {
          {
            std::lock_guard lock(mu_);
            // Later errors are dropped, as they may only be the result of the cancellation that
            // the first one caused.
            if (!first_) first_ = r.error();
          }
          cancel_();
        }
      },
      Task::Kind::kLong);
}

Result<> TaskGroup::Wait() {
  // Joins first, without cancelling, so the tasks run to their own end; `first_` is read only
  // after that.
  tasks_.clear();
  cancel_();
  std::lock_guard lock(mu_);
  if (first_) return Fail(*first_);
  return {};
}

}  // namespace kuv::base
