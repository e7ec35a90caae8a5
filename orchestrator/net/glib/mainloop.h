// Work for a GLib main loop (a GTK program's) handed over from the
// executor, with its value handed back: a coroutine awaits Run and resumes
// on its own executor once the loop has run the function; a blocking
// thread calls RunAndWait. The function runs on the loop's thread, in an
// idle source of default priority, so it must be as short as any other
// callback of that loop.
//
// A context that ends before the loop gets to the function drops it (it
// never runs) and answers the context's error. Once the function has
// started it is waited for: its value comes back, whatever the context.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "net/await.h"

namespace kuv::net::glib {

// The loop's context went away with the function still waiting.
extern const base::Error ErrLoopGone;

class MainLoopBridge {
 public:
  // For the loop that runs `context` (g_main_context_default() for GTK's);
  // holds a reference to it.
  explicit MainLoopBridge(GMainContext* context);
  ~MainLoopBridge();
  MainLoopBridge(const MainLoopBridge&) = delete;
  MainLoopBridge& operator=(const MainLoopBridge&) = delete;

  template <typename Fn, typename T = std::invoke_result_t<Fn>>
  boost::asio::awaitable<base::Result<T>> Run(base::Context ctx, Fn fn);

  // From a blocking thread, never the loop's own (it would wait for itself)
  // nor an I/O thread.
  template <typename Fn, typename T = std::invoke_result_t<Fn>>
  base::Result<T> RunAndWait(const base::Context& ctx, Fn fn) {
    return Await(Run(ctx, std::move(fn)));
  }

  // Runs `work` on the loop's thread; `dropped` instead (on whichever
  // thread lets the loop's context go) when the context goes first.
  void Invoke(std::function<void()> work, std::function<void()> dropped);

 private:
  GMainContext* context_;
};

namespace detail {

// One function on its way to the loop and its value on the way back.
template <typename T>
struct LoopHop {
  std::mutex mu;
  bool started = false;
  std::function<void(base::Result<T>)> deliver;  // empty once used
  base::CancelRegistration cancel;

  // The first value delivered wins.
  void Finish(base::Result<T> r) {
    std::function<void(base::Result<T>)> d;
    {
      std::lock_guard lock(mu);
      d = std::exchange(deliver, nullptr);
    }
    if (d) d(std::move(r));
  }
};

}  // namespace detail

template <typename Fn, typename T>
boost::asio::awaitable<base::Result<T>> MainLoopBridge::Run(base::Context ctx, Fn fn) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(base::Result<T>)>(
      [this](auto handler, base::Context c, Fn f) {
        using Handler = decltype(handler);
        auto hop = std::make_shared<detail::LoopHop<T>>();
        auto h = std::make_shared<Handler>(std::move(handler));
        hop->deliver = [h](base::Result<T> r) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
        };
        if (auto e = c.Err()) return hop->Finish(base::Fail(base::Wrap("main loop", *e)));
        hop->cancel = c.OnCancel([weak = std::weak_ptr(hop), c] {
          auto self = weak.lock();
          if (!self) return;
          {
            std::lock_guard lock(self->mu);
            if (self->started) return;
          }
          self->Finish(base::Fail(base::Wrap("main loop", *c.Err())));
        });
        Invoke(
            [hop, f = std::move(f)]() mutable {
              {
                std::lock_guard lock(hop->mu);
                if (!hop->deliver) return;
                hop->started = true;
              }
              if constexpr (std::is_void_v<T>) {
                f();
                hop->Finish(base::Result<>{});
              } else {
                hop->Finish(base::Result<T>(f()));
              }
              hop->cancel.Release();
            },
            [hop] { hop->Finish(base::Fail(ErrLoopGone)); });
      },
      asio::use_awaitable, std::move(ctx), std::move(fn));
}

}  // namespace kuv::net::glib
