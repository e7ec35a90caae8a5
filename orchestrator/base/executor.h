// Where the process's work runs. See README.md beside this file for the
// model: I/O threads for timers, name lookups and signals; one bounded pool
// of blocking threads for library calls that block and for the long tasks
// (turns, jobs) that make them; every task tracked by its owner.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace boost::asio {
class io_context;
}

namespace kuv::base {

struct ExecutorOptions {
  // Threads running the I/O context.
  size_t IOThreads = 1;
  // The most blocking threads at once; 0 derives it from the machine.
  size_t MaxThreads = 0;
  // A blocking thread with nothing to do for this long ends.
  Duration Linger = std::chrono::seconds(30);
};

// When to hand free memory back to the system after a crowd has gone: the
// buffers and stacks of many connections or threads that ended are free but
// stay in the allocator's arenas, and the process would keep its peak size.
// Once the live count has fallen to half a peak worth the trouble, the owner
// hands the memory back a moment later, so that those leaving together are
// let go in one pass. Not locked: its owner calls it under the lock
// that guards the count.
class ShrinkWatch {
 public:
  // A peak below `least_peak` is not worth handing memory back for.
  explicit constexpr ShrinkWatch(size_t least_peak) : least_peak_(least_peak) {}

  void Grew(size_t live) { peak_ = std::max(peak_, live); }
  // Whether the owner is to hand memory back shortly; true once until Due.
  bool Shrank(size_t live) {
    if (pending_ || peak_ < least_peak_ || live * 2 > peak_) return false;
    pending_ = true;
    return true;
  }
  // The moment came: what is alive now is the peak from here on.
  void Due(size_t live) {
    pending_ = false;
    peak_ = live;
  }

 private:
  const size_t least_peak_;
  size_t peak_ = 0;       // the most alive at once since memory was last handed back
  bool pending_ = false;  // memory is to be handed back shortly
};

class Executor {
 public:
  explicit Executor(ExecutorOptions options = {});
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Stop.
  ~Executor();

  // The process's executor, made on first use and never destroyed: contexts
  // and their deadlines may be used until the process ends.
  static Executor& Process();

  boost::asio::io_context& IO();

  // Whom a long task works for: a workspace and a person within it.
  struct Share {
    int64_t Group = 0;
    int64_t Member = 0;
  };

  // A blocking call. It may wait for outside things (a server, a child
  // process, a task that is already running) but never for a task still
  // queued on this pool. A call posted from a long task, or from a call
  // posted for one, works for that long task: such calls and the long tasks
  // together never hold the last quarter of the threads, which stays for
  // the other calls (the requests of the HTTP server, the timers' work).
  void Post(std::function<void()> task);
  // A long task (a turn, a job) that may wait for tasks given to Post. At
  // most half the threads run long tasks; the ones beyond wait in line
  // without holding a thread, so posted calls always find threads. A freed
  // place goes to the share with the fewest long tasks running: first the
  // group, then the member within it; of equals, the one whose last start
  // lies furthest back; then in order of arrival.
  void Spawn(std::function<void()> task, Share share);
  void Spawn(std::function<void()> task) { Spawn(std::move(task), Share{}); }

  size_t MaxThreads() const { return max_threads_; }
  size_t LongLimit() const { return long_limit_; }
  // Threads that long tasks and the calls posted for them may hold at once.
  size_t TiedLimit() const { return tied_limit_; }
  // Blocking threads alive now.
  size_t Threads() const;

  // Runs what is queued, waits for every task, then ends the threads. Tasks
  // given after Stop run on the caller's thread.
  void Stop();

 private:
  // A thread with nothing to do, waiting to be handed work or to end.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };
  // A task given to a thread. Tied: a long task, or a call posted for one;
  // call: the latter.
  struct Queued {
    std::function<void()> fn;
    bool tied = false;
    bool call = false;
  };
  // The long tasks of one member or group, running and waiting for a place.
  struct MemberLine {
    size_t running = 0;
    uint64_t last_start = 0;
    std::deque<std::function<void()>> waiting;
  };
  struct GroupLine {
    size_t running = 0;
    uint64_t last_start = 0;
    size_t waiting = 0;
    std::map<int64_t, MemberLine> members;
  };

  std::shared_ptr<Idle> WakeLocked();
  bool TakeLocked(Queued& out);
  bool CallRoomLocked() const;
  void Worker(std::list<std::thread>::iterator self);
  void AdmitLocked(Share share, std::function<void()> task);
  void LongEnded(Share share);
  void ReapLocked(std::vector<std::thread>& out);
  void ReapRetired();
  void TrimSoon();
  // Trimming pays once this many threads have been alive at once.

  const size_t max_threads_;
  const size_t long_limit_;
  const size_t tied_limit_;
  const Duration linger_;

  std::unique_ptr<boost::asio::io_context> io_;
  struct IOWork;
  std::unique_ptr<IOWork> io_work_;
  std::vector<std::thread> io_threads_;

  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable quiet_;
  std::deque<Queued> queue_;                      // calls, and long tasks given a place
  std::deque<std::function<void()>> tied_calls_;  // calls posted for long tasks
  std::map<int64_t, GroupLine> long_lines_;
  size_t long_waiting_ = 0;
  uint64_t long_starts_ = 0;
  size_t long_admitted_ = 0;
  size_t busy_ = 0;
  size_t tied_calls_busy_ = 0;
  // Most recently idle last: work goes to the thread that idled last, so
  // the threads that a quieter load leaves without work reach their linger.
  std::vector<std::shared_ptr<Idle>> idle_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> retired_;
  // Handing memory back pays once this many threads were alive at once.
  ShrinkWatch shrink_{16};
  bool stopping_ = false;
};

// A count of running tasks that use an owner's state: the owner waits for
// them before it lets that state go.
class Tracker {
 public:
  Tracker() = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  ~Tracker() { Wait(); }

  void Add();
  void Done();
  // Until every added task is done.
  void Wait();
  int64_t Running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t running_ = 0;
};

// A context whose tasks started with Go are counted by `tracker`.
Context Track(const Context& ctx, std::shared_ptr<Tracker> tracker);

// Starts `task` as a blocking call of the process's executor, counted by the
// tracker the context carries (see Track), if any.
void Go(const Context& ctx, std::function<void()> task);

// A task on the process's blocking pool that its owner waits for: what a
// thread member joined in a destructor used to be. As a posted call it may
// wait only on outside things (a socket, a server, a child process, a reader
// already running); as a long task (kLong) it may also wait for posted calls.
class Task {
 public:
  enum class Kind { kCall, kLong };
  Task() = default;
  explicit Task(std::function<void()> fn, Kind kind = Kind::kCall, Executor& executor = Executor::Process());
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Wait(); }

  // Until the task has run; at once for a task never started.
  void Wait();
  bool Done() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A timer on the I/O threads: `tick` runs every period (the first time one
// period after the start) until it returns false or Stop is called. Stop and
// the destructor wait for a tick that is running, so no tick runs after
// they return; a tick must not call Stop of its own ticker.
class Ticker {
 public:
  enum class Runs {
    kOnIO,      // short ticks that never block: they run on the I/O thread
    kBlocking,  // ticks that call a blocking library: posted to the pool
  };
  Ticker(Duration period, std::function<bool()> tick, Runs where = Runs::kOnIO,
         Executor& executor = Executor::Process());
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { Stop(); }
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs `fn` on an I/O thread once `delay` has passed, unless the context
// ends first. `fn` must not block and must own what it uses.
void After(const Context& ctx, Duration delay, std::function<void()> fn, Executor& executor = Executor::Process());

// Names the calling thread (at most 15 characters) for `top -H` and
// debuggers.
void NameThisThread(const char* name);

}  // namespace kuv::base
