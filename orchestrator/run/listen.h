// Waiting for a listener's next frame on an Asio coroutine, so an HTTP
// response can follow a run without holding a thread.
#pragma once

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "run/run.h"

namespace kuv::run {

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
      sub.OnReady([work = net::make_work_guard(executor), handler = std::move(handler)]() mutable {
        net::post(work.get_executor(), std::move(handler));
      });
    };
    co_await net::async_initiate<decltype(net::use_awaitable), void()>(wait, net::use_awaitable);
  }
}

}  // namespace kuv::run
