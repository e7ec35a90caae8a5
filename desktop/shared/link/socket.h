// One WebSocket of the link (the control socket or a stream socket): the
// process's WebSocket client with the few things the link needs to tell
// apart, a close frame from the connection simply ending, and a close frame
// without a status code.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace kuv::desktop {

enum class Received {
  kText,
  kBinary,
  kClose,  // the peer's close frame, whatever its code
  kEnded,  // the connection ended without a close frame
  kFailed,
};

struct Incoming {
  Received What = Received::kFailed;
  std::string Data;
};

class LinkSocket {
 public:
  LinkSocket() = default;
  LinkSocket(LinkSocket&&) noexcept = default;
  LinkSocket& operator=(LinkSocket&&) noexcept = default;
  ~LinkSocket();

  // An ordinary client handshake to ws://host:port/path?query or wss://...
  // (TLS with the system's trusted authorities, the host name checked),
  // with TCP no-delay turned on. The socket runs on the caller's executor.
  static boost::asio::awaitable<base::Result<LinkSocket>> Open(std::string url);

  boost::asio::awaitable<base::Result<>> SendText(std::string text);
  boost::asio::awaitable<base::Result<>> SendBinary(std::string bytes);
  // The next text or binary message; pings are answered while it waits.
  boost::asio::awaitable<Incoming> Read();
  // A close frame with no status code and no reason, without waiting for
  // the peer's answer.
  boost::asio::awaitable<base::Result<>> SendClose();
  // Ends the connection at once, from any thread.
  void Cut();

  struct Impl;

 private:
  boost::asio::awaitable<base::Result<>> Send(std::string data, bool binary);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kuv::desktop
