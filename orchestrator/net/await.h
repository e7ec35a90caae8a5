// The synchronous face of the coroutines of this package: a blocking
// thread starts one on the I/O context and waits for its value; and the
// other way, a coroutine that hands a blocking call to the pool.
#pragma once

#include <cassert>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/executor.h"

namespace kuv::net {

// Runs `op` on the executor's I/O context and waits for its value on the
// calling thread, which must not be one of the context's own threads (it
// would wait for itself). The value type must be default-constructible.
template <typename T>
T Await(boost::asio::awaitable<T> op, base::Executor& executor = base::Executor::Process()) {
  assert(!executor.IO().get_executor().running_in_this_thread());
  std::promise<T> done;
  std::future<T> value = done.get_future();
  boost::asio::co_spawn(executor.IO(), std::move(op), [&done](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  return value.get();
}

// The I/O context an executor of a coroutine runs on (its own, or a
// strand's); the executor's I/O context when it is of neither kind.
inline boost::asio::io_context& IOContextOf(const boost::asio::any_io_executor& ex,
                                            base::Executor& fallback = base::Executor::Process()) {
  namespace asio = boost::asio;
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor().context();
  }
  if (const auto* e = ex.target<asio::io_context::executor_type>()) return e->context();
  return fallback.IO();
}

// Runs `fn` on the blocking pool; the awaiting coroutine resumes on
// `executor` with its value. (Not a coroutine itself: it hands the function
// straight to the pool.)
template <typename T, typename Fn>
boost::asio::awaitable<T> OnPool(boost::asio::any_io_executor executor, Fn fn) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [executor](auto handler, Fn f) {
        auto done = std::make_shared<decltype(handler)>(std::move(handler));
        base::Executor::Process().Post([f = std::move(f), done, work = asio::make_work_guard(executor)]() mutable {
          T value = f();
          asio::dispatch(work.get_executor(),
                         [done, value = std::move(value)]() mutable { std::move (*done)(std::move(value)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace kuv::net
