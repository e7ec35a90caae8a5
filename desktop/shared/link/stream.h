// The stream sockets that the server asks for on the control socket: one
// per request, serving one tool call or one carried connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/error.h"
#include "shared/link/socket.h"
#include "shared/link/wire.h"

namespace kuv::desktop {

// The largest call request collected.
inline constexpr size_t kMaxCallBytes = 4'194'304;

// Texts for the control socket, queued by any number of stream tasks and
// written by the session's one writer; closed when the session ends.
class OutQueue {
 public:
  explicit OutQueue(boost::asio::any_io_executor ex);
  // False once the queue is closed: the text is dropped.
  bool Send(std::string text);
  void Close();
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>& Channel() {
    return channel_;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel_;
};

// Opens base + "/v1/link/stream?ticket=" + ticket and sends the stream's
// hello {"type":"authenticate","token":…}.
boost::asio::awaitable<base::Result<LinkSocket>> OpenStreamSocket(const std::string& server,
                                                                  const std::string& credential,
                                                                  const std::string& ticket);

// The binary payloads up to an empty binary message, a close, the end or a
// failure; text messages are skipped; a payload that would pass
// kMaxCallBytes is dropped and ends the collecting.
boost::asio::awaitable<std::string> CollectCallBytes(LinkSocket& socket);

// The answer as one binary message, then a close frame without a status
// code; failures are ignored.
boost::asio::awaitable<void> SendCallAnswer(LinkSocket socket, std::string answer);

// Queues {"type":"refused","ticket":…,"reason":…} for the control socket.
void RefuseOpenRequest(OutQueue& queue, const std::string& ticket, const std::string& reason);

// A stream task: a tool call for the kind "call", a carried connection for
// any other kind.
boost::asio::awaitable<void> ServeLinkCall(std::string server, std::string credential, OpenRequest open,
                                           std::shared_ptr<OutQueue> queue);

}  // namespace kuv::desktop
