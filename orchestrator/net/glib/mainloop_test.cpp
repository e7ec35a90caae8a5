// The bridge against a real GLib main loop running on a thread of its own.
#include "net/glib/mainloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/executor.h"
#include "testing/result.h"

namespace kuv::net::glib {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A main loop on its own thread, as a GTK program runs its own.
class LoopThread {
 public:
  // Returns only after the new thread has signalled started_. The thread writes id_ before that
  // signal, so Id() can be read from the test's thread without a lock.
  LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      id_ = std::this_thread::get_id();
      started_.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    started_.get_future().wait();
  }
  // The thread uses both the loop and the context until it ends, so it is joined before either
  // reference is released.
  ~LoopThread() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GMainContext* Context() const { return context_; }
  std::thread::id Id() const { return id_; }

 private:
  // loop_ is created from context_ in the initializer list, so context_ has to stay declared
  // before it.
  GMainContext* context_;
  GMainLoop* loop_;
  std::promise<void> started_;
  std::thread::id id_;
  std::thread thread_;
};

TEST(MainLoopBridge, WorkRunsOnTheLoopAndItsValueComesBackToTheExecutor) {
  LoopThread loop;
  MainLoopBridge bridge(loop.Context());
  auto& io = base::Executor::Process().IO();
  const base::Context ctx = base::Context::Background();

  struct Seen {
    bool on_loop = false, owner = false, back_on_io = false;
    std::string value;
  };
  // The coroutine reads its captures through the lambda object, a temporary that lives until this
  // full expression ends. Await blocks until the coroutine is done, so the captures stay valid
  // throughout.
  auto seen = Await([&]() -> asio::awaitable<Seen> {
    Seen s;
    // Writing to s from the loop's thread is sound because the coroutine is suspended here until
    // the bridge hands the value back.
    auto r = co_await bridge.Run(ctx, [&] {
      s.on_loop = std::this_thread::get_id() == loop.Id();
      s.owner = g_main_context_is_owner(loop.Context());
      return std::string("from the loop");
    });
    s.back_on_io = io.get_executor().running_in_this_thread();
    if (r) s.value = *r;
    co_return s;
  }());
  EXPECT_TRUE(seen.on_loop);
  EXPECT_TRUE(seen.owner);
  EXPECT_TRUE(seen.back_on_io);
  EXPECT_EQ(seen.value, "from the loop");

  // From blocking threads at once, and with nothing to answer.
  std::atomic<int> ran = 0;
  std::vector<std::thread> callers;
  // Each of the eight threads makes two calls, one with a value and one without, hence 16 runs.
  // The fallback of -1 tells a failure apart from the real answer 0 of the first thread.
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      auto r = bridge.RunAndWait(ctx, [&, i] {
        ran++;
        return i * i;
      });
      EXPECT_EQ(r.value_or(-1), i * i);
      EXPECT_OK(bridge.RunAndWait(ctx, [&] { ran++; }));
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ran, 16);
}

TEST(MainLoopBridge, WorkTheLoopHasNotReachedIsDroppedWhenTheContextEnds) {
  LoopThread loop;
  MainLoopBridge bridge(loop.Context());
  const base::Context bg = base::Context::Background();
  // The loop is busy with a long callback of its own.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This job holds the loop's thread until release is set, so work queued behind it cannot start.
  // The future is shared because std::function needs a callable that can be copied, and a null
  // dropped function is accepted.
  bridge.Invoke([released] { released.wait(); }, nullptr);

  std::atomic<bool> late_ran = false;
  // The first round ends the context by its deadline, the second by a cancel from another thread,
  // and each must answer its own error.
  for (bool by_deadline : {true, false}) {
    auto [ctx, cancel] = by_deadline ? base::WithTimeout(bg, 100ms) : base::WithCancel(bg);
    std::thread canceller;
    if (!by_deadline) canceller = std::thread([c = cancel] { std::this_thread::sleep_for(100ms), c(); });
    const auto started = std::chrono::steady_clock::now();
    auto r = bridge.RunAndWait(ctx, [&] { late_ran = true; });
    if (canceller.joinable()) canceller.join();
    // The loop is still blocked at this point, so an answer within the bound must have come from
    // the context and not from the loop.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FAILS_WITH(r, by_deadline ? base::ErrDeadlineExceeded : base::ErrCanceled);
    cancel();
  }
  release.set_value();
  // Work queued after the dropped work runs, so the loop has passed it.
  EXPECT_OK(bridge.RunAndWait(bg, [] {}));
  // The dropped jobs stay queued and do reach the loop after the release, but they find deliver
  // already used and return before calling the function.
  EXPECT_FALSE(late_ran);
}

TEST(MainLoopBridge, StartedWorkIsWaitedForWhateverTheContext) {
  LoopThread loop;
  MainLoopBridge bridge(loop.Context());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<void> running;
  // Cancelling waits until the function is running. By then the hop is marked as started, so the
  // cancel callback returns without delivering an error and the value 7 is what arrives.
  std::thread canceller([&, c = cancel] {
    running.get_future().wait();
    c();
  });
  auto r = bridge.RunAndWait(ctx, [&] {
    running.set_value();
    // The pause gives the cancel time to arrive while the function is still at work.
    std::this_thread::sleep_for(100ms);
    return 7;
  });
  canceller.join();
  ASSERT_OK(r);
  EXPECT_EQ(*r, 7);
}

TEST(MainLoopBridge, WorkLeftWhenTheLoopsContextGoesAnswersErrLoopGone) {
  GMainContext* context = g_main_context_new();  // no loop ever runs it
  std::future<base::Result<int>> answer;
  {
    // The bridge holds its own reference to the context and gives it up at the end of this scope.
    // The unref after it then drops the last one, which destroys the queued source and so calls
    // the dropped function.
    MainLoopBridge bridge(context);
    // RunAndWait blocks until there is an answer, so it needs a thread of its own while this one
    // takes the context away.
    answer = std::async(std::launch::async,
                        [&bridge] { return bridge.RunAndWait(base::Context::Background(), [] { return 1; }); });
    // Until the source is attached, the context must stay.
    while (g_main_context_pending(context) == FALSE) std::this_thread::sleep_for(1ms);
  }
  g_main_context_unref(context);
  // A bounded wait makes a lost answer fail here, where get() alone would hang.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto r = answer.get();
  EXPECT_FAILS_WITH(r, ErrLoopGone);
}

}  // namespace
}  // namespace kuv::net::glib
