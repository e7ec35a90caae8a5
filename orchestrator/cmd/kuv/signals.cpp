#include "cmd/kuv/signals.h"

#include <signal.h>

#include <atomic>
#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/executor.h"

namespace kuv::cmd::kuv {

struct SignalScope::State {
  State(boost::asio::io_context& context, base::CancelFunc c) : io(context), set(context), cancel(std::move(c)) {}
  boost::asio::io_context& io;
  boost::asio::signal_set set;
  base::CancelFunc cancel;
  std::atomic<bool> restored{false};
};

// Every signal until Restore cancels the root context (only the first has
// an effect); the set is touched on the I/O thread only.
void SignalScope::Listen(const std::shared_ptr<State>& s) {
  s->set.async_wait([s](const boost::system::error_code& ec, int) {
    if (ec || s->restored.load()) return;
    s->cancel();
    Listen(s);
  });
}

SignalScope::SignalScope(base::CancelFunc cancel)
    : state_(std::make_shared<State>(base::Executor::Process().IO(), std::move(cancel))) {
  // The state lives as long as a wait for a signal is queued on the I/O
  // thread.
  std::promise<void> listening;
  boost::asio::post(state_->io, [s = state_, &listening] {
    s->set.add(SIGINT);
    s->set.add(SIGTERM);
    Listen(s);
    listening.set_value();
  });
  listening.get_future().wait();
}

void SignalScope::Restore() {
  if (state_->restored.exchange(true)) return;
  // Removing the signals from the set gives them their default effect back;
  // done before returning, so the very next signal ends the process.
  auto clear = [s = state_] {
    boost::system::error_code ignored;
    s->set.clear(ignored);
    s->set.cancel(ignored);
  };
  if (state_->io.get_executor().running_in_this_thread()) {
    clear();
    return;
  }
  std::promise<void> cleared;
  boost::asio::post(state_->io, [&] {
    clear();
    cleared.set_value();
  });
  cleared.get_future().wait();
}

}  // namespace kuv::cmd::kuv
