// Waiting in tests for what another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "base/context.h"
#include "base/executor.h"

namespace kuv::testing {

// True as soon as `cond` holds; false when it still does not after `limit`.
// The condition is asked once more at the limit, so a slow machine that
// made it true during the last pause is not reported as a failure. The
// pauses between looks are timers of the process's executor, like every
// other wait of the server.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    auto paused = std::make_shared<std::promise<void>>();
    auto resumed = paused->get_future();
    base::After(base::Context::Background(), std::chrono::milliseconds(5), [paused] { paused->set_value(); });
    resumed.wait();
  }
  return cond();
}

}  // namespace kuv::testing
