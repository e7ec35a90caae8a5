// The HTTP/1.1 server under the API: Beast on Asio coroutines over a few
// I/O threads of its own, each running an event loop of its own for the
// connections handed to it (no strands, no two threads waking for one
// loop), with every handler run as a blocking call of the process's
// executor (an inline route's on the I/O thread). It bounds what a client
// can hold: the headers of a request must arrive
// within 10 s, a keep-alive connection idle between requests is closed
// after IdleTimeout, and a body may not exceed its route's limit nor take
// longer than BodyTimeout. Within that a body must keep coming: it has
// BodyGrace after its headers, and one second more for each BodyMinRate
// bytes that arrived, so a client trickling it is cut off as one
// trickling headers is. Connections handed over to a stream or a
// WebSocket are not bound by these.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/router.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "logging/logging.h"

namespace kuv::api {

// A listening socket, closed with the object unless handed to a server.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  int Fd() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  // The port it listens on.
  int Port() const;
  // Starts listening on the address it was bound to.
  base::Result<> Start();

 private:
  int fd_ = -1;
};

// Listens on "host:port" (an empty host: every address); EADDRINUSE comes
// back as ErrAddressInUse.
extern const base::Error ErrAddressInUse;
base::Result<Listener> ListenTCP(std::string_view addr);
// Only binds: the address is this process's, but connections to it are
// refused until Start. A start can thus take its address first and say at
// once when another program has it, without taking connections it cannot
// answer yet.
base::Result<Listener> BindTCP(std::string_view addr);

struct ServerOptions {
  std::chrono::nanoseconds HeaderTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(120);
  std::chrono::nanoseconds BodyTimeout = std::chrono::seconds(120);
  std::chrono::nanoseconds BodyGrace = std::chrono::seconds(10);
  size_t BodyMinRate = 500;  // bytes a second
  size_t HeaderLimit = 64 * 1024;
  int IOThreads = 2;
};

class HTTPServer {
 public:
  HTTPServer(const Router& router, logging::Logger log, ServerOptions opts = {});
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  ~HTTPServer();

  // Serves on the listener until Shutdown; returns nothing once closed, or
  // the error that ended accepting.
  base::Result<> Serve(Listener listener);
  // Stops accepting, closes idle connections and waits up to `wait` for
  // requests under way; then closes every connection but the open streams,
  // which follow work that has a stop of its own (a turn under way) and
  // keep being served. ErrDeadlineExceeded when requests were still open.
  base::Result<> Quiesce(std::chrono::nanoseconds wait);
  // Quiesces, waits up to `wait` for requests and streams under way
  // (WebSockets not), then closes every connection and stops serving.
  // ErrDeadlineExceeded when some were still open.
  base::Result<> Shutdown(std::chrono::nanoseconds wait);

 private:
  // Quiesce's work: whether the requests under way ended within the wait.
  bool Quiesced(std::chrono::nanoseconds wait);
  struct Conn;
  boost::asio::awaitable<void> Accept();
  // On the loop the socket belongs to: counts the connection and serves it.
  void Admit(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> Session(std::shared_ptr<Conn> conn);
  enum class Closing { kIdle, kAllButStreams, kAll };
  void CloseConnections(Closing which);
  void Stop();
  // Called with mu_ held.
  void TrimSoon();
  static constexpr std::chrono::seconds kTrimDelay{1};

  const Router& router_;
  logging::Logger log_;
  ServerOptions opts_;
  // One loop per I/O thread.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  size_t next_loop_ = 0;  // the loop of the next connection, used by Accept only
  // Accepting has a loop and thread of its own. Asio keeps the state of
  // every socket it has registered for reuse, allocated where the socket
  // was accepted; accepted beside the connections' buffers, those small
  // blocks stay scattered among the freed buffers once the connections end,
  // and the allocator can hand back none of the pages they sit on.
  std::unique_ptr<boost::asio::io_context> accept_loop_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  base::Context base_;
  base::CancelFunc cancel_base_;

  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::set<std::shared_ptr<Conn>> conns_;
  // Handing memory back pays once this many connections were open at once.
  base::ShrinkWatch shrink_{1024};
  int busy_ = 0;     // requests being answered, streams included
  int streams_ = 0;  // of them, the open streams
  bool stopping_ = false;
  bool closed_ = false;
  std::optional<base::Error> accept_error_;
  std::condition_variable done_cv_;
  bool serving_ = false;
  // Handlers under way on the blocking pool.
  base::Tracker handlers_;
};

}  // namespace kuv::api
