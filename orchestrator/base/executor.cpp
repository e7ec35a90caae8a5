#include "base/executor.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kuv::base {
namespace {

namespace asio = boost::asio;

size_t DerivedMaxThreads() {
  // Blocking threads mostly wait on a server or a vendor: many per core.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(64, 16 * cores);
}

// A task that throws has nobody to tell: say so rather than end the process.
void RunTask(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    fmt::print(stderr, "kuv: a task ended with an exception: {}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "kuv: a task ended with an exception\n");
  }
}

constexpr const char* kTrackerKey = "kuv.base.tracker";

// The executor whose long task (or call posted for one) this thread runs.
thread_local const Executor* tied_to = nullptr;

}  // namespace

void NameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

struct Executor::IOWork {
  explicit IOWork(asio::io_context& io) : guard(asio::make_work_guard(io)) {}
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

Executor::Executor(ExecutorOptions options)
    : max_threads_(std::max<size_t>(2, options.MaxThreads == 0 ? DerivedMaxThreads() : options.MaxThreads)),
      long_limit_(max_threads_ / 2),
      tied_limit_(max_threads_ - max_threads_ / 4),
      linger_(options.Linger),
      io_(std::make_unique<asio::io_context>()),
      io_work_(std::make_unique<IOWork>(*io_)) {
  for (size_t i = 0; i < std::max<size_t>(1, options.IOThreads); ++i) {
    io_threads_.emplace_back([io = io_.get()] {
      NameThisThread("kuv-io");
      io->run();
    });
  }
}

Executor::~Executor() { Stop(); }

Executor& Executor::Process() {
  // Never destroyed: its threads end with the process, the one place where
  // threads are left running at exit.
  static Executor* process = new Executor();
  return *process;
}

asio::io_context& Executor::IO() { return *io_; }

void Executor::Post(std::function<void()> task) {
  std::vector<std::thread> retired;
  std::shared_ptr<Idle> wake;
  {
    std::lock_guard lock(mu_);
    ReapLocked(retired);
    if (!stopping_) {
      if (tied_to == this) {
        tied_calls_.push_back(std::move(task));
        if (CallRoomLocked()) wake = WakeLocked();
      } else {
        queue_.push_back({std::move(task), false});
        wake = WakeLocked();
      }
      task = nullptr;
    }
  }
  if (wake) wake->cv.notify_one();
  for (auto& t : retired) t.join();
  if (task) RunTask(task);
}

void Executor::Spawn(std::function<void()> task, Share share) {
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  std::function<void()> counted = [this, shared, share] {
    RunTask(*shared);
    LongEnded(share);
  };
  std::vector<std::thread> retired;
  bool queued = false;
  std::shared_ptr<Idle> wake;
  {
    std::lock_guard lock(mu_);
    ReapLocked(retired);
    if (!stopping_) {
      queued = true;
      if (long_admitted_ < long_limit_) {
        ++long_admitted_;
        AdmitLocked(share, std::move(counted));
        wake = WakeLocked();
      } else {
        GroupLine& group = long_lines_[share.Group];
        group.members[share.Member].waiting.push_back(std::move(counted));
        ++group.waiting;
        ++long_waiting_;
      }
    }
  }
  if (wake) wake->cv.notify_one();
  for (auto& t : retired) t.join();
  if (!queued) RunTask(*shared);
}

// Counts the long task as running for its share and queues it for a thread.
void Executor::AdmitLocked(Share share, std::function<void()> task) {
  GroupLine& group = long_lines_[share.Group];
  MemberLine& member = group.members[share.Member];
  ++group.running;
  ++member.running;
  group.last_start = member.last_start = ++long_starts_;
  queue_.push_back({std::move(task), true});
}

void Executor::LongEnded(Share share) {
  std::shared_ptr<Idle> wake;
  {
    std::lock_guard lock(mu_);
    auto group = long_lines_.find(share.Group);
    auto member = group->second.members.find(share.Member);
    --group->second.running;
    if (--member->second.running == 0 && member->second.waiting.empty()) group->second.members.erase(member);
    if (group->second.members.empty()) long_lines_.erase(group);
    if (long_waiting_ == 0) {
      --long_admitted_;
      quiet_.notify_all();
      return;
    }
    // The place goes on to the next share in line.
    auto fewest = [](const auto& a, const auto& b) {
      return a.running != b.running ? a.running < b.running : a.last_start < b.last_start;
    };
    auto next_group = long_lines_.end();
    for (auto it = long_lines_.begin(); it != long_lines_.end(); ++it) {
      if (it->second.waiting > 0 && (next_group == long_lines_.end() || fewest(it->second, next_group->second))) {
        next_group = it;
      }
    }
    auto& members = next_group->second.members;
    auto next_member = members.end();
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (!it->second.waiting.empty() && (next_member == members.end() || fewest(it->second, next_member->second))) {
        next_member = it;
      }
    }
    std::function<void()> task = std::move(next_member->second.waiting.front());
    next_member->second.waiting.pop_front();
    --next_group->second.waiting;
    --long_waiting_;
    AdmitLocked({next_group->first, next_member->first}, std::move(task));
    wake = WakeLocked();
  }
  if (wake) wake->cv.notify_one();
}

// Called with mu_ held after a task was queued: claims the thread that went
// idle last, which the caller then notifies once it has let go of mu_ (a
// thread woken while mu_ is still held would only wake to wait for it), or
// starts one. At the limit the task waits for a thread to come free.
std::shared_ptr<Executor::Idle> Executor::WakeLocked() {
  if (!idle_.empty()) {
    std::shared_ptr<Idle> idle = std::move(idle_.back());
    idle_.pop_back();
    idle->woken = true;
    return idle;
  }
  const size_t alive = threads_.size() - retired_.size();
  if (alive >= max_threads_) return nullptr;
  shrink_.Grew(alive + 1);
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { Worker(self); });
  return nullptr;
}

// With mu_ held: whether a call posted for a long task may take a thread.
// Every long task given a place counts, running or still queued: counting
// only those already on a thread let calls fill the room that long tasks
// about to start then took too, and the threads kept for other calls with it.
bool Executor::CallRoomLocked() const { return long_admitted_ + tied_calls_busy_ < tied_limit_; }

// With mu_ held: the next task this thread may run. Calls posted for long
// tasks wait while the long tasks and their calls hold their limit.
bool Executor::TakeLocked(Queued& out) {
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }
  if (!tied_calls_.empty() && CallRoomLocked()) {
    out = {std::move(tied_calls_.front()), true, true};
    tied_calls_.pop_front();
    return true;
  }
  return false;
}

void Executor::Worker(std::list<std::thread>::iterator self) {
  NameThisThread("kuv-pool");
  auto idle = std::make_shared<Idle>();
  std::unique_lock lock(mu_);
  for (;;) {
    if (Queued task; TakeLocked(task)) {
      ++busy_;
      if (task.call) ++tied_calls_busy_;
      lock.unlock();
      tied_to = task.tied ? this : nullptr;
      RunTask(task.fn);
      tied_to = nullptr;
      task.fn = nullptr;
      lock.lock();
      --busy_;
      if (task.call) --tied_calls_busy_;
      quiet_.notify_all();
      continue;
    }
    if (stopping_) return;
    idle->woken = false;
    idle_.push_back(idle);
    idle->cv.wait_for(lock, linger_, [&] { return idle->woken || stopping_; });
    if (idle->woken || stopping_) continue;
    idle_.erase(std::find(idle_.begin(), idle_.end(), idle));
    // Work that no thread was woken for (a call of a long task that waited
    // for its limit) is taken rather than left behind.
    if (!queue_.empty() || (!tied_calls_.empty() && CallRoomLocked())) continue;
    retired_.push_back(self);
    // Joined at once rather than by the next task given: the stack of a
    // thread that has ended stays mapped until then.
    asio::post(*io_, [this] { ReapRetired(); });
    return;
  }
}

void Executor::ReapRetired() {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mu_);
    ReapLocked(retired);
    if (shrink_.Shrank(threads_.size())) TrimSoon();
  }
  // Each has let go of the lock and is ending: the join is short.
  for (auto& t : retired) t.join();
}

// With mu_ held. A thread that ends frees what it held, its allocator's
// caches among it, but the free memory stays in the arenas. Once the pool
// has shrunk to half its peak, and a moment later so that the threads
// ending together are let go in one pass, it is handed back.
void Executor::TrimSoon() {
  auto timer = std::make_shared<asio::steady_timer>(*io_, std::chrono::seconds(1));
  timer->async_wait([this, timer](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      shrink_.Due(threads_.size() - retired_.size());
      if (stopping_) return;
    }
    Post([] { ::malloc_trim(0); });
  });
}

void Executor::ReapLocked(std::vector<std::thread>& out) {
  for (auto it : retired_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  retired_.clear();
}

size_t Executor::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - retired_.size();
}

void Executor::Stop() {
  std::vector<std::thread> ending;
  {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    quiet_.wait(lock, [&] {
      return queue_.empty() && tied_calls_.empty() && long_waiting_ == 0 && busy_ == 0 && long_admitted_ == 0;
    });
    stopping_ = true;
    for (auto& idle : idle_) idle->cv.notify_one();
    idle_.clear();
    for (auto& t : threads_) ending.push_back(std::move(t));
    threads_.clear();
    retired_.clear();
  }
  for (auto& t : ending) {
    if (t.joinable()) t.join();
  }
  io_work_.reset();
  io_->stop();
  for (auto& t : io_threads_) t.join();
  io_threads_.clear();
}

void Tracker::Add() {
  std::lock_guard lock(mu_);
  ++running_;
}

void Tracker::Done() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) cv_.notify_all();
}

void Tracker::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

int64_t Tracker::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

Context Track(const Context& ctx, std::shared_ptr<Tracker> tracker) {
  return ctx.WithValue(kTrackerKey, std::move(tracker));
}

void Go(const Context& ctx, std::function<void()> task) {
  auto tracker = ctx.Value<std::shared_ptr<Tracker>>(kTrackerKey).value_or(nullptr);
  if (tracker) tracker->Add();
  Executor::Process().Post([tracker, task = std::move(task)]() mutable {
    RunTask(task);
    // What the task holds goes before its waiter hears it is done: a
    // waiter may free what those captures still point to.
    task = nullptr;
    if (tracker) tracker->Done();
  });
}

struct Task::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

Task::Task(std::function<void()> fn, Kind kind, Executor& executor) : state_(std::make_shared<State>()) {
  auto run = [state = state_, fn = std::move(fn)]() mutable {
    RunTask(fn);
    fn = nullptr;  // as in Go: the captures go before Wait returns
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  };
  if (kind == Kind::kLong) {
    executor.Spawn(std::move(run));
  } else {
    executor.Post(std::move(run));
  }
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Wait();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Task::Wait() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Task::Done() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

struct Ticker::State : std::enable_shared_from_this<State> {
  State(Executor& ex, Duration every, std::function<bool()> fn, Runs runs)
      : executor(ex), timer(ex.IO()), period(every), tick(std::move(fn)), where(runs) {}

  // With mu held: the timer is touched only under it.
  void ArmLocked() {
    timer.expires_after(period);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (self->where == Runs::kOnIO) {
        self->Fire();
      } else {
        self->executor.Post([self] { self->Fire(); });
      }
    });
  }

  void Fire() {
    std::lock_guard lock(mu);
    if (stopped) return;
    if (!tick()) {
      stopped = true;
      tick = nullptr;
      return;
    }
    ArmLocked();
  }

  Executor& executor;
  std::mutex mu;
  asio::steady_timer timer;
  const Duration period;
  std::function<bool()> tick;
  const Runs where;
  bool stopped = false;
};

Ticker::Ticker(Duration period, std::function<bool()> tick, Runs where, Executor& executor)
    : state_(std::make_shared<State>(executor, period, std::move(tick), where)) {
  std::lock_guard lock(state_->mu);
  state_->ArmLocked();
}

void Ticker::Stop() {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  state_->tick = nullptr;
  state_->timer.cancel();
}

void After(const Context& ctx, Duration delay, std::function<void()> fn, Executor& executor) {
  struct Delay {
    explicit Delay(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::atomic<bool> cancelled{false};
    CancelRegistration reg;
  };
  auto d = std::make_shared<Delay>(executor.IO());
  d->timer.expires_after(delay);
  d->timer.async_wait([d, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec && !d->cancelled.load()) fn();
  });
  std::weak_ptr<Delay> weak = d;
  d->reg = ctx.OnCancel([weak, io = &executor.IO()] {
    auto live = weak.lock();
    if (!live) return;
    live->cancelled.store(true);
    asio::post(*io, [live] { live->timer.cancel(); });
  });
}

}  // namespace kuv::base
