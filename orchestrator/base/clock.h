// An injectable wall clock, so code that reads the time can be tested at
// chosen instants.
#pragma once

#include <atomic>
#include <chrono>

namespace kuv::base {

using Time = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The real clock, shared.
const Clock& SystemClock();

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start.time_since_epoch().count()) {}
  Time Now() const override { return Time(Time::duration(now_.load())); }
  void Set(Time t) { now_.store(t.time_since_epoch().count()); }
  void Advance(std::chrono::nanoseconds d) { now_.fetch_add(std::chrono::duration_cast<Time::duration>(d).count()); }

 private:
  std::atomic<Time::rep> now_;
};

}  // namespace kuv::base
