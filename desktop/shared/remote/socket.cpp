#include "shared/remote/socket.h"

#include <atomic>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"
#include "base/executor.h"
#include "net/await.h"
#include "net/websocket.h"

namespace kuv::desktop::remote {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kSocketUse = asio::as_tuple(asio::use_awaitable);
// The close frame is sent at once; the phone's answer is waited for a
// little, never for ever.
constexpr auto kRemoteCloseWithin = std::chrono::seconds(5);

std::string CloseDescription(const net::CloseStatus& s) {
  if (s.Code == 0) return "None";
  return fmt::format("code {}, reason {:?}", s.Code, s.Reason);
}

}  // namespace

struct RemoteSocket::Impl {
  net::WebSocket ws;
  SocketLimits limits;
  std::atomic<bool> cut = false;

  void CutNow() {
    cut = true;
    ws.Cut();
  }
};

namespace {

// Pings after a third of the silence limit and cuts the connection once
// nothing at all has come for the whole of it.
asio::awaitable<void> KeepAlive(std::weak_ptr<RemoteSocket::Impl> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::chrono::milliseconds step{};
    {
      auto impl = weak.lock();
      if (!impl || impl->cut) co_return;
      step = impl->limits.silence / 3;
    }
    timer.expires_after(step);
    co_await timer.async_wait(kSocketUse);
    auto impl = weak.lock();
    if (!impl || impl->cut) co_return;
    if (Clock::now() - impl->ws.LastHeard() >= impl->limits.silence) {
      impl->CutNow();
      co_return;
    }
    // A failed ping cuts the connection, which the read then reports.
    if (auto pinged = co_await impl->ws.Ping(base::Context::Background()); !pinged) co_return;
  }
}

}  // namespace

RemoteSocket::~RemoteSocket() { Cut(); }

asio::awaitable<std::expected<RemoteSocket, std::string>> RemoteSocket::Open(std::string url, SocketLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  net::WebSocketOptions options{.MessageLimit = limits.largest_message, .CloseWithin = kRemoteCloseWithin};
  // Connecting, TLS and the handshake within the one limit.
  auto [within, cancel] = base::WithTimeout(base::Context::Background(), limits.connect);
  auto ws = co_await net::WebSocket::Dial(within, url, std::move(options), ex);
  cancel();
  if (!ws) co_return std::unexpected(fmt::format("{}: {}", url, ws.error().Message()));
  RemoteSocket s;
  s.impl_ = std::make_shared<Impl>();
  s.impl_->ws = std::move(*ws);
  s.impl_->limits = limits;
  asio::co_spawn(ex, KeepAlive(s.impl_), asio::detached);
  co_return s;
}

asio::awaitable<std::expected<void, std::string>> RemoteSocket::Send(std::string data, bool binary) {
  if (!impl_ || impl_->cut) co_return std::unexpected(std::string("the connection is closed"));
  auto keep = impl_;
  net::Message m{binary ? net::MessageKind::kBinary : net::MessageKind::kText, std::move(data)};
  auto sent = co_await keep->ws.Write(base::Context::Background(), std::move(m));
  if (!sent) co_return std::unexpected(sent.error().Message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<SocketMessage> RemoteSocket::Read() {
  using Kind = SocketMessage::Kind;
  if (!impl_ || impl_->cut) co_return SocketMessage{Kind::kFailed, "the connection is closed"};
  auto keep = impl_;
  auto got = co_await keep->ws.Read(base::Context::Background());
  if (!got) {
    if (auto peer = keep->ws.PeerClose()) co_return SocketMessage{Kind::kClose, CloseDescription(*peer)};
    if (base::Is(got.error(), net::ErrEnded)) co_return SocketMessage{Kind::kEnded, {}};
    if (keep->cut) co_return SocketMessage{Kind::kFailed, "the other side fell silent"};
    co_return SocketMessage{Kind::kFailed, got.error().Message()};
  }
  co_return SocketMessage{got->Kind == net::MessageKind::kText ? Kind::kText : Kind::kBinary, std::move(got->Data)};
}

asio::awaitable<void> RemoteSocket::Close() {
  if (!impl_ || impl_->cut) co_return;
  auto keep = impl_;
  // Its outcome is not looked at: the connection is cut either way.
  net::CloseStatus none{.Code = 0, .Reason = {}};
  auto closed = co_await keep->ws.Close(base::Context::Background(), std::move(none));
  if (!closed) co_return;
}

void RemoteSocket::Cut() {
  if (impl_) impl_->CutNow();
}

namespace {

asio::awaitable<void> ReadInto(std::shared_ptr<RemoteSocket> socket, std::shared_ptr<SocketInbox> inbox) {
  using Kind = SocketMessage::Kind;
  for (;;) {
    auto m = co_await socket->Read();
    const bool last = m.kind == Kind::kClose || m.kind == Kind::kEnded || m.kind == Kind::kFailed;
    auto [ec] = co_await inbox->async_send(boost::system::error_code{}, std::move(m), kSocketUse);
    if (ec || last) co_return;
  }
}

}  // namespace

SocketReader::SocketReader(const asio::any_io_executor& ex, std::shared_ptr<RemoteSocket> socket, size_t room)
    : socket_(std::move(socket)), inbox_(std::make_shared<SocketInbox>(ex, room)) {
  asio::co_spawn(ex, ReadInto(socket_, inbox_), asio::detached);
}

SocketReader::~SocketReader() {
  inbox_->close();
  socket_->Cut();
}

}  // namespace kuv::desktop::remote
