/*
 * Supplies one shared wall clock, built on first use; C++ makes that initialisation thread-safe.
 */
#include "base/clock.h"

namespace kuv::base {
namespace {
class RealClock : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace kuv::base
