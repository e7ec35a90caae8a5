// Waiting in tests for what another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kuv::testing {

// True as soon as `cond` holds; false when it still does not after `limit`.
// The condition is asked once more at the limit, so a slow machine that
// made it true during the last sleep is not reported as a failure.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace kuv::testing
