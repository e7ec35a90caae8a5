// Two small waiting tools of the link's coroutines: a wake-all signal that
// wakes only those waiting at the moment it fires, and a lock that a
// coroutine waits for without holding a thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace kuv::desktop {

class WakeAll {
 public:
  using Id = uint64_t;
  // `wake` runs at most once, on the thread that fires, unless removed
  // first.
  Id Add(std::function<void()> wake);
  void Remove(Id id);
  // Wakes every waiter added and not removed; remembers nothing.
  void Fire();

 private:
  std::mutex mu_;
  Id next_ = 1;
  std::map<Id, std::function<void()>> waiters_;
};

// Adds to `signal` a waiter that cancels `timer` on the timer's own
// executor, setting `fired` first when given. The signal keeps only a weak
// pointer to the timer: a waiter whose coroutine is dropped with its
// runtime (never removing itself) leaves nothing of that runtime behind,
// and a later Fire posts nothing to it.
WakeAll::Id CancelOnFire(WakeAll& signal, const std::shared_ptr<boost::asio::steady_timer>& timer,
                         std::shared_ptr<bool> fired = nullptr);

// Waits for `signal` or for `delay` to pass, whichever comes first: true
// when the signal came.
boost::asio::awaitable<bool> WaitSignalOr(WakeAll& signal, std::chrono::steady_clock::duration delay);

class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex);
  boost::asio::awaitable<void> Lock();
  void Unlock();

  // Unlocks when it goes, also when the coroutine holding it is dropped.
  class Held {
   public:
    explicit Held(AsyncMutex* m) : m_(m) {}
    Held(Held&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() { Release(); }
    void Release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->Unlock();
    }

   private:
    AsyncMutex* m_;
  };
  boost::asio::awaitable<Held> Hold();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace kuv::desktop
