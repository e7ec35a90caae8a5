// Waiting for a listener's next frame on an Asio coroutine, so an HTTP
// response can follow a run without holding a thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "run/run.h"

namespace kuv::run {

namespace detail {

// The wake-ups of one execution context's listeners, handed over in
// batches: a frame that wakes ten thousand listeners queues them in one go
// and posts a few drains rather than ten thousand handlers, and the drains
// spread over the context's threads. Each wake-up dispatches its listener's
// handler on the listener's own executor.
class Wakes final : public boost::asio::execution_context::service, public Waker {
 public:
  static inline boost::asio::execution_context::id id;

  explicit Wakes(boost::asio::execution_context& context) : service(context) {}

  // The executor the drains are posted on: the first listener's.
  void UseExecutor(const boost::asio::any_io_executor& executor) {
    if (has_executor_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    // Untracked: waiting listeners keep the context running, not the queue.
    if (!executor_) executor_ = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.untracked);
    has_executor_.store(true, std::memory_order_release);
  }

  void Take(std::vector<Wake>& wakes) override {
    std::lock_guard lock(mu_);
    for (auto& wake : wakes) queued_.push_back(std::move(wake));
    if (draining_ || queued_.empty()) return;
    draining_ = true;
    boost::asio::post(executor_, [this] { Drain(); });
  }

 private:
  static constexpr size_t kChunk = 64;

  void Drain() {
    std::vector<Wake> chunk;
    {
      std::lock_guard lock(mu_);
      const size_t n = std::min(kChunk, queued_.size());
      for (size_t i = 0; i < n; ++i) {
        chunk.push_back(std::move(queued_.front()));
        queued_.pop_front();
      }
      // The rest goes to another thread of the context while this one wakes
      // its chunk.
      if (queued_.empty()) {
        draining_ = false;
      } else {
        boost::asio::post(executor_, [this] { Drain(); });
      }
    }
    for (auto& wake : chunk) wake();
  }

  void shutdown() override {
    std::deque<Wake> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(queued_);
  }

  std::atomic<bool> has_executor_{false};
  std::mutex mu_;
  boost::asio::any_io_executor executor_;
  std::deque<Wake> queued_;
  bool draining_ = false;
};

}  // namespace detail

// The next frame, or nothing once no frame will come any more. A listener
// that finds nothing new waits for the log to grow and then takes all that
// is new before it waits again. While it waits it holds a work guard on its
// executor, so the context keeps running until the news arrives; the
// context must therefore outlive the subscription's wait: the run ending or
// the subscription leaving releases it.
inline boost::asio::awaitable<std::optional<Delivered>> AsyncPop(Subscription& sub) {
  namespace net = boost::asio;
  for (;;) {
    if (auto frame = sub.TryPop()) co_return frame;
    if (sub.Ended()) co_return std::nullopt;
    net::any_io_executor executor = co_await net::this_coro::executor;
    auto wait = [&sub, executor](auto handler) {
      auto& wakes = net::use_service<detail::Wakes>(net::query(executor, net::execution::context));
      wakes.UseExecutor(executor);
      sub.OnReady([work = net::make_work_guard(executor),
                   handler = std::move(handler)]() mutable { net::dispatch(work.get_executor(), std::move(handler)); },
                  &wakes);
    };
    co_await net::async_initiate<decltype(net::use_awaitable), void()>(wait, net::use_awaitable);
  }
}

}  // namespace kuv::run
