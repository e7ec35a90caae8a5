// Calls of a tool on the person's computer and connections carried through
// its chat application, each over one stream socket.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cassert>
#include <cstring>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/jsonenc.h"
#include "link/state.h"

namespace kuv::link {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Runs `op` on `io` and waits for its value; the caller is a blocking
// thread, never one of io's own.
template <typename T>
T Block(asio::any_io_executor on, [[maybe_unused]] asio::io_context& io, asio::awaitable<T> op) {
  // Blocking one of io's own threads could stop the very coroutine waited for. The check is gone
  // in builds with NDEBUG.
  assert(!io.get_executor().running_in_this_thread());
  std::promise<T> done;
  std::future<T> value = done.get_future();
  // The handler refers to the promise on this stack frame, which outlives it because `get` returns
  // only once a value or an exception is set.
  asio::co_spawn(on, std::move(op), [&done](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  return value.get();
}

// One attempt's exchange on its stream: whether the request got through
// whole, and the answer's bytes.
struct Exchanged {
  bool Delivered = false;
  base::Result<std::string> Answer;
};

// Sends the request, ends the writing side, then gathers pieces until the computer ends its own.
// It touches the stream's unguarded state, so it must run on the stream's executor, where
// `CallOnce` spawns it.
asio::awaitable<Exchanged> Exchange(std::shared_ptr<Carried> s, std::string request, size_t limit) {
  Exchanged out;
  if (auto failed = co_await s->Write(request)) {
    out.Answer = base::Fail(base::Errorf("{}: {}", ErrNotConnected, *failed));
    co_return out;
  }
  if (auto failed = co_await s->CloseWrite()) {
    out.Answer = base::Fail(base::Errorf("the call could not be sent: {}", *failed));
    co_return out;
  }
  // Set only after the end marker went out too; `CallCo` turns it into "resume" on the next
  // attempt.
  out.Delivered = true;
  std::string got;
  for (;;) {
    Piece p = co_await s->Read();
    if (p.Failure) {
      out.Answer = base::Fail(base::Errorf("{}: {}", ErrLinkEnded, *p.Failure));
      co_return out;
    }
    if (p.End) break;
    got += p.Data;
    // Checked after each piece is added, so an answer of exactly the limit passes: with a limit of
    // 10, pieces of 6 and 4 are accepted and one more byte fails.
    if (got.size() > limit) {
      out.Answer = base::Fail("the chat application answered with more than can be read");
      co_return out;
    }
  }
  // A stream closed from this side reads as a plain end, not as a failure. With no bytes received
  // it counts as an ended link, which `CallCo` answers by asking again.
  if (got.empty()) {
    out.Answer = base::Fail(ErrLinkEnded);
  } else {
    out.Answer = std::move(got);
  }
  co_return out;
}

// Content is kept as JSON text, so a string answer keeps its quotes and [1, 2] becomes "[1,2]". An
// "ok" that is missing or not a boolean leaves the default in place, while a "kind" or "message"
// that is present but not text, null included, fails the whole answer.
base::Result<tools::machine::CallResult> ReadAnswer(std::string_view bytes) {
  auto j = base::ParseJson(bytes);
  if (!j || !j->is_object()) {
    return base::Fail(
        base::Errorf("the chat application's answer could not be read: {}", j ? "not an object" : "not JSON"));
  }
  tools::machine::CallResult r;
  if (auto v = j->find("ok"); v != j->end() && v->is_boolean()) r.OK = v->get<bool>();
  if (auto v = j->find("content"); v != j->end() && !v->is_null()) r.Content = v->dump();
  for (auto [key, into] : {std::pair{"kind", &r.Kind}, {"message", &r.Message}}) {
    auto v = j->find(key);
    if (v == j->end()) continue;
    if (!v->is_string())
      return base::Fail(base::Errorf("the chat application's answer could not be read: {} is not text", key));
    *into = v->get<std::string>();
  }
  return r;
}

// Sleeps on `io` until `d` passes or the context ends; false when it ended.
asio::awaitable<bool> Pause(asio::any_io_executor on, const base::Context& ctx, std::chrono::milliseconds d) {
  // Shared, because the posted cancel may run after this coroutine has ended. The cancel is posted
  // since a context may end on another thread, and a timer must not be touched from two threads at
  // once.
  auto t = std::make_shared<asio::steady_timer>(on, d);
  base::CancelRegistration on_cancel = ctx.OnCancel([t] { asio::post(t->get_executor(), [t] { t->cancel(); }); });
  error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The context decides, not the timer's error code, so a context that ended just as the time ran
  // out still gives false.
  co_return !ctx.Done();
}

struct Attempt {
  bool Delivered = false;
  base::Result<tools::machine::CallResult> Outcome;
};

// One attempt: a fresh stream, one exchange on it, and the stream closed again. Delivered is
// reported even when the outcome is an error, because the computer may then have the request
// already.
asio::awaitable<Attempt> CallOnce(std::shared_ptr<Registry::State> st, const base::Context& ctx, Key who,
                                  std::string request, size_t limit, std::string reason) {
  Attempt out;
  const std::function<std::string(const std::string&)> build = [&reason](const std::string& ticket) {
    return OpenRequest("open", ticket, "call", "", 0, reason);
  };
  auto opened = co_await st->Open(ctx, who, build);
  if (!opened) {
    out.Outcome = base::Fail(opened.error());
    co_return out;
  }
  std::shared_ptr<Carried> s = *opened;
  // The watch: the stream closed when its link goes away or the caller
  // gives up, so the read below ends.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Shared with the watch, which outlives this frame for a moment; both use the timer on the
  // strand `st->on`.
  auto every = std::make_shared<asio::steady_timer>(st->on);
  asio::co_spawn(
      st->on,
      [st, who, s, done, every]() -> asio::awaitable<void> {
        for (;;) {
          every->expires_after(st->timing.WatchEvery);
          error_code ec;
          co_await every->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (*done) co_return;
          if (!st->Online(who)) {
            s->Close();
            co_return;
          }
        }
      },
      asio::detached);
  // `Close` only spawns work on the stream's executor, so it may be called from whichever thread
  // ends the context.
  base::CancelRegistration on_cancel = ctx.OnCancel([s] { s->Close(); });
  asio::awaitable<Exchanged> exchange = Exchange(s, std::move(request), limit);
  Exchanged ex = co_await asio::co_spawn(s->ex, std::move(exchange), asio::use_awaitable);
  on_cancel.Release();
  *done = true;
  // Wakes the watch at once; otherwise it would hold the stream and the state for up to another
  // WatchEvery. The flag is set first, so the woken watch sees it and returns.
  asio::post(every->get_executor(), [every] { every->cancel(); });
  s->Close();
  out.Delivered = ex.Delivered;
  if (!ex.Answer) {
    // An ended link is passed on even when the context is done. `CallCo` then either opens again,
    // where `Open` returns the context's error at once, or finds the context done after
    // `ComesBack`.
    if (ctx.Done() && !base::Is(ex.Answer.error(), ErrLinkEnded)) {
      out.Outcome = base::Fail(*ctx.Err());
    } else {
      out.Outcome = base::Fail(ex.Answer.error());
    }
    co_return out;
  }
  out.Outcome = ReadAnswer(*ex.Answer);
  co_return out;
}

// Whether the device links again within the wait, looked for every
// OnlineEvery.
asio::awaitable<bool> ComesBack(std::shared_ptr<Registry::State> st, const base::Context& ctx, Key who) {
  const auto until = std::chrono::steady_clock::now() + st->timing.ComeBack;
  while (std::chrono::steady_clock::now() < until) {
    if (!co_await Pause(st->on, ctx, st->timing.OnlineEvery)) co_return false;
    if (st->Online(who)) co_return true;
  }
  co_return false;
}

// Repeats `CallOnce` while the failure is one that a returning device can mend, and gives up on
// the others. An answer whose OK is false is still an answer and is returned, not retried.
asio::awaitable<base::Result<tools::machine::CallResult>> CallCo(std::shared_ptr<Registry::State> st,
                                                                 const base::Context& ctx, Key who, std::string tool,
                                                                 size_t limit, std::string args, std::string reason) {
  // Made once for all attempts, so a resumed request names the same call. The ticket is another
  // value, made by `Open` for each stream.
  auto id = NewTicket();
  if (!id) co_return base::Fail(base::Errorf("the call could not be identified: {}", id.error()));
  const auto start = std::chrono::steady_clock::now();
  auto took = [start] { return std::chrono::steady_clock::now() - start; };
  // Tells a device that left during the call from one that was not there to begin with. For the
  // latter, ErrNotConnected is returned at once instead of after the ComeBack wait.
  const bool linked_at_start = st->Online(who);
  // Once true it stays true: a later attempt that fails before delivery does not undo an earlier
  // request that got through.
  bool resume = false;
  auto parsed_args = base::ParseJson(args.empty() ? std::string_view("null") : std::string_view(args));
  for (int attempt = 1;; ++attempt) {
    base::Json request = base::Json::object();
    request["tool"] = tool;
    request["args"] = parsed_args ? *parsed_args : base::Json(nullptr);
    request["call"] = *id;
    if (resume) request["resume"] = true;
    // Checked before the first `CallOnce`, so bad arguments open no stream. Empty arguments were
    // read as null above and pass.
    if (!parsed_args) co_return base::Fail("the call could not be written: the arguments are not JSON");
    std::string encoded = request.dump();
    Attempt a = co_await CallOnce(st, ctx, who, std::move(encoded), limit, reason);
    if (a.Delivered) resume = true;
    if (a.Outcome) {
      st->log.Debug()
          .Str("tool", tool)
          .Str("device_id", who.device)
          .Int("attempt", attempt)
          .Dur("took", took())
          .Bool("ok", a.Outcome->OK)
          .Msg("a call to a computer finished");
      co_return a.Outcome;
    }
    const base::Error& err = a.Outcome.error();
    if (base::Is(err, ErrNoAnswer) && attempt == 1 && st->Online(who)) {
      st->log.Info()
          .Str("tool", tool)
          .Str("device_id", who.device)
          .Int("attempt", attempt)
          .Msg("a computer did not dial back in time; asking again");
      continue;
    }
    const bool went_away = base::Is(err, ErrNoAnswer) || base::Is(err, ErrNotConnected);
    // An ended link proves that a stream was open, so it needs no look at linked_at_start; the
    // other two failures do.
    if (base::Is(err, ErrLinkEnded) || (went_away && linked_at_start)) {
      if (st->Online(who)) {
        st->log.Info()
            .Str("tool", tool)
            .Str("device_id", who.device)
            .Int("attempt", attempt)
            .Msg("the computer is back; asking it again");
        continue;
      }
      st->log.Info()
          .Str("tool", tool)
          .Str("device_id", who.device)
          .Int("attempt", attempt)
          .Dur("took", took())
          .Msg("the computer carrying a call went away; waiting for it");
      if (co_await ComesBack(st, ctx, who)) continue;
      if (ctx.Done()) co_return base::Fail(*ctx.Err());
      st->log.Info()
          .Str("tool", tool)
          .Str("device_id", who.device)
          .Dur("took", took())
          .Msg("the computer did not come back; the call is given up");
      co_return base::Fail(ErrNotConnected);
    }
    st->log.Info()
        .Err(err)
        .Str("tool", tool)
        .Str("device_id", who.device)
        .Int("attempt", attempt)
        .Dur("took", took())
        .Msg("a call to a computer failed");
    co_return base::Fail(err);
  }
}

// On the stream's loop: the two pumps between the stream and its end of
// the socket pair. The stream closes once both directions have ended.
asio::awaitable<void> Pump(std::shared_ptr<Carried> s, int fd, logging::Logger log) {
  auto local = std::make_shared<asio::local::stream_protocol::socket>(s->ex, asio::local::stream_protocol(), fd);
  // `CloseNow` runs this on the stream's loop. Closing the socket ends a read that the first pump
  // has pending, which could otherwise wait on a quiet local end for good.
  s->on_shut.push_back([local] {
    error_code ec;
    local->close(ec);
  });
  // A plain int is enough, as both pumps run on the stream's executor.
  auto left = std::make_shared<int>(2);
  auto finish = [s, local, left]() -> asio::awaitable<void> {
    if (--*left > 0) co_return;
    co_await s->CloseNow();
    error_code ec;
    local->close(ec);
  };
  // From the local end to the computer. The end of local data closes only this direction, so the
  // computer can still send its remaining answer.
  asio::co_spawn(
      s->ex,
      [s, local, finish, log]() -> asio::awaitable<void> {
        std::array<char, 65536> buf{};
        for (;;) {
          error_code ec;
          size_t n = co_await local->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            // The stream broke: the other direction's read ends with it.
            if (auto failed = co_await s->CloseWrite()) {
              log.Debug().Str("error", *failed).Msg("the end of a carried connection could not reach the computer");
            }
            break;
          }
          // A returned value is the failure text, so it ends the pump. A successful read has at
          // least one byte, which matters because an empty message marks the end of the data.
          if (co_await s->Write(std::string_view(buf.data(), n))) break;
        }
        co_await finish();
      },
      asio::detached);
  asio::co_spawn(
      s->ex,
      [s, local, finish]() -> asio::awaitable<void> {
        for (;;) {
          Piece p = co_await s->Read();
          error_code ec;
          if (p.End || p.Failure) {
            // Only the sending side is shut, so the local program reads the end of data yet may
            // still write. The socket may already have been closed through on_shut.
            if (local->is_open()) local->shutdown(asio::socket_base::shutdown_send, ec);
            break;
          }
          co_await asio::async_write(*local, asio::buffer(p.Data), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        co_await finish();
      },
      asio::detached);
  co_return;
}

// The context governs only the opening of the stream; once the descriptor is returned, ending the
// context no longer closes the connection.
asio::awaitable<base::Result<int>> DialCo(std::shared_ptr<Registry::State> st, const base::Context& ctx, Key who,
                                          std::string host, int port, std::string reason) {
  const std::function<std::string(const std::string&)> build = [&](const std::string& ticket) {
    return OpenRequest("open", ticket, "tcp", host, port, reason);
  };
  auto opened = co_await st->Open(ctx, who, build);
  if (!opened) co_return base::Fail(opened.error());
  std::shared_ptr<Carried> s = *opened;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    // Saved first, since `Close` may change errno before the message is built.
    const int err = errno;
    s->Close();
    co_return base::Fail(base::Errorf("a socket pair for the connection: {}", std::strerror(err)));
  }
  // `Pump` returns as soon as both directions are spawned, so this waits for the set-up and not
  // for the connection's end. From here fds[1] belongs to the pump's socket.
  asio::awaitable<void> pump = Pump(s, fds[1], st->log);
  co_await asio::co_spawn(s->ex, std::move(pump), asio::use_awaitable);
  // The caller owns this end and has to close it.
  co_return fds[0];
}

}  // namespace

// The coroutine holds ctx by reference, which stays valid because `Block` does not return before
// `CallCo` has ended.
base::Result<tools::machine::CallResult> Registry::Call(const base::Context& ctx, int64_t user_id,
                                                        std::string_view device_id, std::string_view tool_name,
                                                        size_t max_answer, std::string_view args,
                                                        std::string_view shown) {
  return Block(state_->on, *state_->waits,
               CallCo(state_, ctx, Key{user_id, std::string(device_id)}, std::string(tool_name), max_answer,
                      std::string(args), std::string(shown)));
}

// Blocks only until the connection is open; the pumps then go on by themselves, holding the stream
// through their own shared pointers.
base::Result<int> Registry::Dial(const base::Context& ctx, int64_t user_id, const std::string& device_id,
                                 const std::string& host, int port, const std::string& reason) {
  return Block(state_->on, *state_->waits, DialCo(state_, ctx, Key{user_id, device_id}, host, port, reason));
}

}  // namespace kuv::link
