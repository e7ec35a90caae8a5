// The synchronous face of the coroutines of this package: a blocking
// thread starts one on the I/O context and waits for its value.
#pragma once

#include <cassert>
#include <exception>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace kuv::net
