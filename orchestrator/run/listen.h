// Waiting for a listener's next frame on an Asio coroutine, so an HTTP
// response can follow a run without holding a thread.
#pragma once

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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "run/run.h"

namespace kuv::run {

namespace detail {

// The wake-ups of one execution context's listeners, handed over in
// batches: a frame that wakes ten thousand listeners posts a few drains
// rather than ten thousand handlers, and the drains spread over the
// context's threads.
class Wakes final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit Wakes(boost::asio::execution_context& context) : service(context) {}

  // Queues the wake-up; the first one queued posts a drain on `executor`.
  void Add(const boost::asio::any_io_executor& executor, std::move_only_function<void()> wake) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(wake));
    if (draining_) return;
    draining_ = true;
    boost::asio::post(executor, [this, executor] { Drain(executor); });
  }

 private:
  static constexpr size_t kChunk = 64;

  void Drain(const boost::asio::any_io_executor& executor) {
    std::vector<std::move_only_function<void()>> chunk;
    {
      std::lock_guard lock(mu_);
      const size_t n = std::min(kChunk, queued_.size());
      for (size_t i = 0; i < n; ++i) {
        chunk.push_back(std::move(queued_.front()));
        queued_.pop_front();
      }
      // The rest goes to another thread of the context while this one wakes its chunk.
      if (queued_.empty()) {
        draining_ = false;
      } else {
        boost::asio::post(executor, [this, executor] { Drain(executor); });
      }
    }
    for (auto& wake : chunk) wake();
  }

  void shutdown() override {
    std::deque<std::move_only_function<void()>> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(queued_);
  }

  std::mutex mu_;
  std::deque<std::move_only_function<void()>> queued_;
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
      sub.OnReady([&wakes, executor, work = net::make_work_guard(executor), handler = std::move(handler)]() mutable {
        wakes.Add(executor, [work = std::move(work), handler = std::move(handler)]() mutable {
          net::dispatch(work.get_executor(), std::move(handler));
        });
      });
    };
    co_await net::async_initiate<decltype(net::use_awaitable), void()>(wait, net::use_awaitable);
  }
}

}  // namespace kuv::run
