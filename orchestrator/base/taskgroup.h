// A group of tasks on their own threads sharing one context: the first task
// to fail cancels the others, and Wait returns that first error.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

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
  std::vector<std::thread> threads_;
};

}  // namespace kuv::base
