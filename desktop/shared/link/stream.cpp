#include "shared/link/stream.h"

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>

#include "shared/link/carry.h"
#include "shared/link/wire.h"
#include "shared/tools/mod/runner.h"

namespace kuv::desktop {

namespace asio = boost::asio;

OutQueue::OutQueue(asio::any_io_executor ex) : channel_(ex, size_t{1} << 20U) {}

bool OutQueue::Send(std::string text) { return channel_.try_send(boost::system::error_code{}, std::move(text)); }

void OutQueue::Close() { channel_.close(); }

asio::awaitable<base::Result<LinkSocket>> OpenStreamSocket(const std::string& server, const std::string& credential,
                                                           const std::string& ticket) {
  auto socket = co_await LinkSocket::Open(LinkSocketAddress(server) + "/v1/link/stream?ticket=" + ticket);
  if (!socket) co_return socket;
  auto hello = EncodeLinkRecord({.Type = "authenticate", .Token = credential});
  if (auto sent = co_await socket->SendText(std::move(hello)); !sent) co_return base::Fail(sent.error());
  co_return socket;
}

asio::awaitable<std::string> CollectCallBytes(LinkSocket& socket) {
  std::string buffer;
  for (;;) {
    Incoming in = co_await socket.Read();
    if (in.What == Received::kText) continue;
    if (in.What != Received::kBinary || in.Data.empty()) break;
    if (buffer.size() + in.Data.size() > kMaxCallBytes) break;
    buffer += in.Data;
  }
  co_return buffer;
}

asio::awaitable<void> SendCallAnswer(LinkSocket socket, std::string answer) {
  if (auto sent = co_await socket.SendBinary(std::move(answer)); !sent) {
    LinkLog(fmt::format("a call's answer was not sent: {}", sent.error().Message()));
  }
  if (auto closed = co_await socket.SendClose(); !closed) {
    LinkLog(fmt::format("a call's stream did not close cleanly: {}", closed.error().Message()));
  }
}

void RefuseOpenRequest(OutQueue& queue, const std::string& ticket, const std::string& reason) {
  queue.Send(EncodeLinkRecord({.Type = "refused", .Ticket = ticket, .Reason = reason}));
}

asio::awaitable<void> ServeLinkCall(std::string server, std::string credential, OpenRequest open,
                                    std::shared_ptr<OutQueue> queue) {
  if (open.Kind == "call") {
    co_await DispatchToolCall(std::move(server), std::move(credential), std::move(open));
  } else {
    co_await CarryConnection(std::move(server), std::move(credential), std::move(open), queue);
  }
  queue.reset();
}

}  // namespace kuv::desktop
