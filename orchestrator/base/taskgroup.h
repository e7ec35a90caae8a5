// A group of long tasks of the process's executor sharing one context: the
// first task to fail cancels the others, and Wait returns that first error.
// Its tasks are the few loops that serve for as long as the process runs.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"

namespace kuv::base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // The group's context: cancelled by the first failure or by Cancel.
  const Context& Ctx() const { return ctx_; }

  void Go(std::function<Result<>(const Context&)> task);
  void Cancel() { cancel_(); }

  // Joins every task; the first error, if any.
  Result<> Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::optional<Error> first_;
  std::vector<Task> tasks_;
};

}  // namespace kuv::base
