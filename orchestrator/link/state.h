// The registry's inside, shared by the sockets and by the calls.
#pragma once

#include <atomic>
#include <compare>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "link/link.h"
#include "net/websocket.h"

namespace kuv::link {

using RunsMap = std::map<std::string, int, std::less<>>;

struct Key {
  int64_t user = 0;
  std::string device;
  auto operator<=>(const Key&) const = default;
};

// One piece read from a stream: bytes, or the end of the peer's direction,
// or a failure of the socket (its text).
struct Piece {
  std::string Data;
  bool End = false;
  std::optional<std::string> Failure;
};

// One stream socket, used as a connection. Its operations run on the
// connection's strand (`ex`), one read and one write at a time; Close may
// be called from anywhere.
struct Carried : std::enable_shared_from_this<Carried> {
  explicit Carried(net::WebSocket socket);

  // Let go when the socket's coroutine leaves, on its loop: a connection
  // kept past its loop's end would reach into the freed loop when it goes.
  std::optional<net::WebSocket> ws;
  boost::asio::any_io_executor ex;

  // On ex.
  boost::asio::awaitable<Piece> Read();
  // One binary message; an empty one ends this side's direction. The
  // failure's text, or nothing.
  boost::asio::awaitable<std::optional<std::string>> Write(std::string_view bytes);
  boost::asio::awaitable<std::optional<std::string>> CloseWrite();
  // The close frame (1000), once; the operations under way end.
  boost::asio::awaitable<void> CloseNow();
  // Until the stream is closed and nothing runs on it any more.
  boost::asio::awaitable<void> Ended();

  void Close();
  // The socket's coroutine is ending: nothing may reach the socket now.
  void Leave();

  // On ex.
  bool read_eof = false;
  bool write_end = false;
  bool writing = false;
  bool closing = false;
  bool shut = false;
  int ops = 0;
  std::optional<boost::asio::steady_timer> idle;
  // Run on ex when the stream closes (a pumped socket pair's end).
  std::vector<std::function<void()>> on_shut;

  std::mutex mu;
  // Releases the stream from the link that carries it.
  std::function<void()> on_close;

 private:
  void Begin();
  void Finish();
};

// Serialises the writers of one control socket (on its loop).
struct WriteLock {
  explicit WriteLock(boost::asio::any_io_executor e) : ex(std::move(e)) {}
  // Once closed, Lock returns at once: the writes it guards must then fail
  // without touching the socket.
  boost::asio::awaitable<void> Lock();
  void Unlock();
  void Close();

  boost::asio::any_io_executor ex;
  bool held = false;
  bool closed = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters;
};

// One linked chat application. The control socket belongs to the socket's
// coroutine; the machine reaches it only until Leave.
struct Machine : std::enable_shared_from_this<Machine> {
  // `e`: the socket's strand.
  Machine(net::WebSocket& socket, boost::asio::any_io_executor e);

  int64_t workspace = 0;
  int64_t user = 0;
  std::string device;
  RunsMap runs;

  net::WebSocket& ws;
  boost::asio::any_io_executor ex;

  // On ex, with the write lock held: one control message; false when it
  // could not be written.
  boost::asio::awaitable<bool> Write(std::string_view text, std::chrono::milliseconds within);
  // On ex: the same, taking the write lock.
  boost::asio::awaitable<bool> Send(std::string text, std::chrono::milliseconds within);
  // The same from any loop.
  boost::asio::awaitable<bool> Ask(std::string text, std::chrono::milliseconds within);
  // On ex: the socket has ended; the watches stop.
  void End();

  base::Result<> Take(const std::shared_ptr<Carried>& s);
  void Release(const std::shared_ptr<Carried>& s);
  size_t Count();
  void Abandon();

  // On ex. The timers go with the socket's coroutine (Leave), since the
  // machine may be held after its loop is gone.
  WriteLock lock;
  std::optional<boost::asio::steady_timer> ping_every;
  std::optional<boost::asio::steady_timer> watch_every;
  std::atomic<bool> ended = false;

  // Ends the machine's ties to its loop.
  void Leave();

  std::mutex mu;
  std::set<std::shared_ptr<Carried>> carrying;
  bool abandoned = false;
};

// One open request waiting for its stream. Guarded by the registry's mutex.
struct Pending {
  std::shared_ptr<Machine> machine;
  Key who;
  std::shared_ptr<boost::asio::steady_timer> timer;  // the waiter's; cancelled to wake it
  std::shared_ptr<Carried> conn;
  std::optional<base::Error> fail;
  bool settled = false;  // the waiter has taken its outcome or given up

  void Wake();
};

struct Registry::State {
  logging::Logger log;
  Timing timing;
  boost::asio::io_context* waits = nullptr;
  // A strand of `waits`: the waiters and whatever wakes them.
  boost::asio::any_io_executor on;

  std::mutex mu;
  std::map<Key, std::shared_ptr<Machine>> machines;
  std::map<std::string, std::shared_ptr<Pending>> waiting;
  std::map<Key, RunsMap> known;

  void Add(const std::shared_ptr<Machine>& m);
  void Remove(const std::shared_ptr<Machine>& m);
  bool Deliver(const std::string& ticket, const std::shared_ptr<Carried>& s, int64_t user, const std::string& device);
  void Refuse(const std::string& ticket, const std::string& reason);
  bool Online(const Key& who);
  // A stream for the request that `build` writes with the fresh ticket.
  boost::asio::awaitable<base::Result<std::shared_ptr<Carried>>> Open(
      const base::Context& ctx, Key who, const std::function<std::string(const std::string&)>& build);
};

std::string OpenRequest(std::string_view type, std::string_view ticket, std::string_view kind, std::string_view host,
                        int port, std::string_view reason);
base::Result<std::string> NewTicket();

}  // namespace kuv::link
