#include "base/executor.h"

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

}  // namespace

void NameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

struct Executor::IOWork {
  explicit IOWork(asio::io_context& io) : guard(asio::make_work_guard(io)) {}
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

Executor::Executor(ExecutorOptions options)
    : max_threads_(std::max<size_t>(2, options.MaxThreads == 0 ? DerivedMaxThreads() : options.MaxThreads)),
      long_limit_(max_threads_ / 2),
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
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    ReapLocked(retired);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      notify = WakeLocked();
      task = nullptr;
    }
  }
  if (notify) work_.notify_one();
  for (auto& t : retired) t.join();
  if (task) RunTask(task);
}

void Executor::Spawn(std::function<void()> task) {
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  std::function<void()> counted = [this, shared] {
    RunTask(*shared);
    LongEnded();
  };
  std::vector<std::thread> retired;
  bool queued = false, notify = false;
  {
    std::lock_guard lock(mu_);
    ReapLocked(retired);
    if (!stopping_) {
      queued = true;
      if (long_admitted_ < long_limit_) {
        ++long_admitted_;
        queue_.push_back(std::move(counted));
        notify = WakeLocked();
      } else {
        waiting_long_.push_back(std::move(counted));
      }
    }
  }
  if (notify) work_.notify_one();
  for (auto& t : retired) t.join();
  if (!queued) RunTask(*shared);
}

void Executor::LongEnded() {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    if (waiting_long_.empty()) {
      --long_admitted_;
      quiet_.notify_all();
      return;
    }
    queue_.push_back(std::move(waiting_long_.front()));
    waiting_long_.pop_front();
    notify = WakeLocked();
  }
  if (notify) work_.notify_one();
}

// Called with mu_ held after a task was queued: claims an idle thread, which
// the caller then notifies once it has let go of mu_ (a thread woken while
// mu_ is still held would only wake to wait for it), or starts one. At the
// limit the task waits for a thread to come free.
bool Executor::WakeLocked() {
  if (idle_ > wakeups_) {
    ++wakeups_;
    return true;
  }
  if (threads_.size() - retired_.size() >= max_threads_) return false;
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { Worker(self); });
  return false;
}

void Executor::Worker(std::list<std::thread>::iterator self) {
  NameThisThread("kuv-pool");
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      RunTask(task);
      task = nullptr;
      lock.lock();
      --busy_;
      quiet_.notify_all();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    const bool woken = work_.wait_for(lock, linger_, [&] { return wakeups_ > 0 || stopping_; });
    --idle_;
    if (wakeups_ > 0) --wakeups_;
    if (!woken && queue_.empty()) {
      retired_.push_back(self);
      return;
    }
  }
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
    quiet_.wait(lock, [&] { return queue_.empty() && waiting_long_.empty() && busy_ == 0 && long_admitted_ == 0; });
    stopping_ = true;
    work_.notify_all();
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
  Executor::Process().Post([tracker, task = std::move(task)] {
    RunTask(task);
    if (tracker) tracker->Done();
  });
}

struct Task::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

Task::Task(std::function<void()> fn, Kind kind, Executor& executor) : state_(std::make_shared<State>()) {
  auto run = [state = state_, fn = std::move(fn)] {
    RunTask(fn);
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
