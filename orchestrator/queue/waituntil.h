// Test helper: polls a condition that another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kuv::queue {

// True as soon as `cond` holds; false when it still does not after `limit`.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kuv::queue
