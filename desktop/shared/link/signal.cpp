#include "shared/link/signal.h"

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kuv::desktop {

namespace asio = boost::asio;

WakeAll::Id WakeAll::Add(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  Id id = next_++;
  waiters_.emplace(id, std::move(wake));
  return id;
}

void WakeAll::Remove(Id id) {
  std::lock_guard lock(mu_);
  waiters_.erase(id);
}

void WakeAll::Fire() {
  std::map<Id, std::function<void()>> woken;
  {
    std::lock_guard lock(mu_);
    woken.swap(waiters_);
  }
  for (auto& [id, wake] : woken) wake();
}

WakeAll::Id CancelOnFire(WakeAll& signal, const std::shared_ptr<asio::steady_timer>& timer,
                         std::shared_ptr<bool> fired) {
  std::weak_ptr<asio::steady_timer> weak = timer;
  return signal.Add([ex = timer->get_executor(), weak, fired = std::move(fired)] {
    if (weak.expired()) return;
    asio::post(ex, [weak, fired] {
      auto held = weak.lock();
      if (!held) return;
      if (fired) *fired = true;
      held->cancel();
    });
  });
}

asio::awaitable<bool> WaitSignalOr(WakeAll& signal, std::chrono::steady_clock::duration delay) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, delay);
  auto fired = std::make_shared<bool>(false);
  auto id = CancelOnFire(signal, timer, fired);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  signal.Remove(id);
  co_return *fired;
}

AsyncMutex::AsyncMutex(asio::any_io_executor ex) : slot_(ex, 1) {}

asio::awaitable<void> AsyncMutex::Lock() {
  co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
}

void AsyncMutex::Unlock() {
  slot_.try_receive([](boost::system::error_code) {});
}

asio::awaitable<AsyncMutex::Held> AsyncMutex::Hold() {
  co_await Lock();
  co_return Held(this);
}

}  // namespace kuv::desktop
