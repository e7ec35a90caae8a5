// Waiting on two channels and one more wait at the same time, keeping
// everything that came.
//
// Racing coroutines with `||` drops the results of the ones that lose: a
// value a losing receive had already taken from its channel is gone, and a
// session that waits for it waits for ever. Here the receives themselves
// are waited on together, and each side says what it gave.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kuv::desktop::remote {

// The value type of a channel of `void(error_code, T)`.
template <typename Channel>
struct ChannelValue;
template <template <typename, typename, typename...> class Channel, typename Executor, typename Traits, typename T>
struct ChannelValue<Channel<Executor, Traits, void(boost::system::error_code, T)>> {
  using type = std::decay_t<T>;  // NOLINT(readability-identifier-naming): a trait's usual name
};

// What one receive gave: nothing when it was let go because another wait
// came first; otherwise a value, or the channel's end (`ended`).
template <typename T>
struct Received {
  std::optional<T> value;
  bool ended = false;
  bool Came() const { return value.has_value() || ended; }
};

template <typename A, typename B, typename U>
struct RaceOutcome {
  Received<A> first;
  Received<B> second;
  // The third wait's result, when it finished (also when it finished after
  // another came first: what it saw is still true).
  std::optional<U> until;
};

template <typename T>
Received<T> ReceivedFrom(const boost::system::error_code& ec, T value) {
  Received<T> r;
  if (!ec) {
    r.value = std::move(value);
  } else if (ec != boost::asio::experimental::error::channel_cancelled) {
    r.ended = true;
  }
  return r;
}

// Waits until `a`, `b` or `until` comes, then gathers what every one of
// them gave by the time the others were let go.
template <typename ChannelA, typename ChannelB, typename U>
boost::asio::awaitable<RaceOutcome<typename ChannelValue<ChannelA>::type, typename ChannelValue<ChannelB>::type, U>>
ReceiveRace(ChannelA& a, ChannelB& b, boost::asio::awaitable<U> until) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  [[maybe_unused]] auto [order, ea, va, eb, vb, eu, vu] =
      co_await asio::experimental::make_parallel_group(a.async_receive(asio::deferred), b.async_receive(asio::deferred),
                                                       asio::co_spawn(ex, std::move(until), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  RaceOutcome<typename ChannelValue<ChannelA>::type, typename ChannelValue<ChannelB>::type, U> out;
  out.first = ReceivedFrom(ea, std::move(va));
  out.second = ReceivedFrom(eb, std::move(vb));
  if (!eu) out.until = std::move(vu);
  co_return out;
}

}  // namespace kuv::desktop::remote
