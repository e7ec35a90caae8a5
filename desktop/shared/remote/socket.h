// A WebSocket client of the remote-access service (to the relay, for a
// phone, to the server's live channel): TLS checked against the system's
// authorities and the host name, a limit on connecting, pings while it is
// quiet and an end to a connection that stays silent.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

namespace kuv::desktop::remote {

struct SocketLimits {
  // Connecting, TLS and the WebSocket handshake together.
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // Silence after which the connection is taken as broken; a ping goes
  // out after a third of it.
  std::chrono::milliseconds silence{std::chrono::seconds(90)};
  size_t largest_message = 1U << 20U;
};

struct SocketMessage {
  enum class Kind { kText, kBinary, kClose, kEnded, kFailed };
  Kind kind = Kind::kFailed;
  // The message; the close frame's description; the failure's words.
  std::string data;
};

class RemoteSocket {
 public:
  RemoteSocket() = default;
  RemoteSocket(RemoteSocket&&) noexcept = default;
  RemoteSocket& operator=(RemoteSocket&&) noexcept = default;
  ~RemoteSocket();

  // ws:// or wss:// addresses; the failure's words otherwise.
  static boost::asio::awaitable<std::expected<RemoteSocket, std::string>> Open(std::string url, SocketLimits limits);

  boost::asio::awaitable<std::expected<void, std::string>> Send(std::string data, bool binary);
  // The next message; pings are answered while it waits.
  boost::asio::awaitable<SocketMessage> Read();
  // A close frame without a status; its outcome is not looked at.
  boost::asio::awaitable<void> Close();
  // Ends the connection at once.
  void Cut();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What the other side sends, read by one task of its own so that waiting
// on something else never cuts a read short.
using SocketInbox = boost::asio::experimental::channel<void(boost::system::error_code, SocketMessage)>;

// A task of its own reading into an inbox of `room` messages until the
// connection ends (its last message is the end's). Letting the reader go
// lets its task go and cuts the connection.
class SocketReader {
 public:
  SocketReader(const boost::asio::any_io_executor& ex, std::shared_ptr<RemoteSocket> socket, size_t room);
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;
  ~SocketReader();
  SocketInbox& Inbox() { return *inbox_; }

 private:
  std::shared_ptr<RemoteSocket> socket_;
  std::shared_ptr<SocketInbox> inbox_;
};

}  // namespace kuv::desktop::remote
