// A WebSocket (ws:// and wss://) for the long-lived connections the server
// opens to other programs, and the server's side of those it accepts. Its
// I/O runs on an I/O context as coroutines; callers on a blocking thread
// use BlockingWebSocket, which waits for the same operations.
//
// Every operation takes a context. When the context ends while the
// operation waits on the network, the connection is cut (a half-read or
// half-written frame leaves nothing to resume) and the operation answers
// the context's error; later operations answer ErrClosed. A write to a peer
// that stopped reading waits for room as long as its context lets it, so a
// stalled peer holds no more than the socket's buffers.
//
// One read at a time; writes (messages, pings, the close) may come from
// any number of coroutines at once and go out one after another, in the
// order they were asked. A read loop is one coroutine calling Read until
// it fails, while others write (and close: the read then ends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "net/await.h"

namespace kuv::net {

enum class MessageKind { kText, kBinary };

struct Message {
  MessageKind Kind = MessageKind::kText;
  std::string Data;
};

// A close frame's code and reason (at most 123 bytes of UTF-8). Code 0
// is a close frame with no status at all (and so no reason).
struct CloseStatus {
  uint16_t Code = 1000;
  std::string Reason;
};

// The connection is closed: by the peer (the error carries its CloseStatus,
// found with base::As), by Close, or cut.
extern const base::Error& ErrClosed;
// The peer ended the connection without a close frame (it comes with
// ErrClosed), as opposed to the connection breaking.
extern const base::Error& ErrEnded;
// A message beyond MessageLimit arrived; the connection was closed with 1009.
extern const base::Error& ErrMessageTooBig;
// Nothing came from the peer within IdleTimeout, not even a pong.
extern const base::Error& ErrPeerSilent;
// No message came within a read's patience; the connection is still open.
extern const base::Error& ErrNoMessageYet;

struct WebSocketOptions {
  // The largest message read; a larger one fails the connection. 0: none.
  size_t MessageLimit = 1 << 20;
  // When set, a ping goes out after half of it passes with nothing heard,
  // and the connection ends (ErrPeerSilent) when the whole of it passes.
  // It counts only while a read waits.
  std::optional<base::Duration> IdleTimeout;
  // How long the closing handshake may take before the connection is cut.
  base::Duration CloseWithin = std::chrono::seconds(5);
  // Extra headers of the opening handshake (Origin, Authorization,
  // Sec-WebSocket-Protocol ...); a client's only.
  std::vector<std::pair<std::string, std::string>> Headers;
  // For wss://: a PEM file of the authorities trusted in place of the
  // system's. The peer's certificate must name the host dialled either way.
  std::string CAFile;
};

class WebSocket {
 public:
  // An empty handle: every operation answers ErrClosed.
  WebSocket() = default;
  WebSocket(WebSocket&&) noexcept = default;
  WebSocket& operator=(WebSocket&& other) noexcept;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  // Cuts the connection if it is still open.
  ~WebSocket();

  // Resolves, connects, for wss:// shakes hands over TLS, then upgrades.
  // `url` is ws://host[:port][/path][?query] or wss://...
  static boost::asio::awaitable<base::Result<WebSocket>> Dial(base::Context ctx, std::string url,
                                                              WebSocketOptions options = {},
                                                              base::Executor& executor = base::Executor::Process());
  // The same with the connection's I/O on `ex`'s I/O context: on `ex`
  // itself when it is a strand, so that its coroutines reach the connection
  // without a hop, or else on a strand of its own.
  static boost::asio::awaitable<base::Result<WebSocket>> Dial(base::Context ctx, std::string url,
                                                              WebSocketOptions options,
                                                              boost::asio::any_io_executor ex);

  // The server's side of a connection whose upgrade request was read from
  // `stream` (an HTTP server's, which keeps it): the stream must outlive
  // the connection's operations, and Leave must be called on the stream's
  // thread once none is under way and before the stream goes. The stream's
  // I/O context must be run by one thread.
  static boost::asio::awaitable<base::Result<WebSocket>> Accept(
      base::Context ctx, boost::beast::tcp_stream& stream,
      boost::beast::http::request<boost::beast::http::string_body> upgrade, WebSocketOptions options = {});

  // The next message. Pings are answered while it waits.
  boost::asio::awaitable<base::Result<Message>> Read(base::Context ctx);
  // The same, but when no message has come within `patience` it answers
  // ErrNoMessageYet and leaves the connection as it is (so that a close
  // frame can still go out): the read goes on underneath, and the next Read
  // takes what it brings. Until then it is under way: Close returns once it
  // has ended. The context ending still cuts the connection.
  boost::asio::awaitable<base::Result<Message>> Read(base::Context ctx, base::Duration patience);
  // Name the message before awaiting its write: g++ 12 destroys a braced
  // temporary argument of an awaited call twice.
  boost::asio::awaitable<base::Result<>> Write(base::Context ctx, Message message);
  boost::asio::awaitable<base::Result<>> Ping(base::Context ctx, std::string payload = {});
  // Waits for a pong that came after `since` (a LastPong value read before
  // the ping went out), so it wakes the moment one comes. Pongs are heard
  // only while a read waits. The context ending fails the wait alone; the
  // connection ending fails it with ErrClosed.
  boost::asio::awaitable<base::Result<>> PongAfter(base::Context ctx, base::SteadyTime since);
  // Sends the close frame and waits (within the context and CloseWithin)
  // for the peer's; a read under way ends with ErrClosed, and Close returns
  // once it has.
  boost::asio::awaitable<base::Result<>> Close(base::Context ctx, CloseStatus status = {});

  // Ends the connection at once, from any thread (on the connection's
  // strand, before it returns).
  void Cut();
  // The peer's close frame, once one has arrived.
  std::optional<CloseStatus> PeerClose() const;
  // When the last frame of any kind (a message, a ping, a pong, the close)
  // came from the peer, or the opening handshake ended. Frames are heard
  // only while a read waits.
  base::SteadyTime LastHeard() const;
  // When the last pong came, or the opening handshake ended.
  base::SteadyTime LastPong() const;
  // For an accepted connection: nothing touches the stream from here on
  // (Cut does nothing), wherever the handles still are.
  void Leave();
  // The strand the connection's I/O runs on: coroutines there reach it
  // without a hop. Empty for an empty handle.
  boost::asio::any_io_executor Executor() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The same connection for code on a blocking thread: each call waits while
// the operation runs on the I/O context.
class BlockingWebSocket {
 public:
  BlockingWebSocket() = default;
  explicit BlockingWebSocket(WebSocket ws) : ws_(std::move(ws)) {}

  static base::Result<BlockingWebSocket> Dial(const base::Context& ctx, std::string url, WebSocketOptions options = {});

  base::Result<Message> Read(const base::Context& ctx);
  base::Result<> Write(const base::Context& ctx, Message message);
  base::Result<> Ping(const base::Context& ctx, std::string payload = {});
  base::Result<> Close(const base::Context& ctx, CloseStatus status = {});
  void Cut() { ws_.Cut(); }
  std::optional<CloseStatus> PeerClose() const { return ws_.PeerClose(); }

  // The coroutine face of the same connection.
  WebSocket& Async() { return ws_; }

 private:
  WebSocket ws_;
};

}  // namespace kuv::net
