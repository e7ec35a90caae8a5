#include "shared/link/socket.h"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/context.h"
#include "base/executor.h"
#include "net/await.h"
#include "net/websocket.h"

namespace kuv::desktop {

namespace asio = boost::asio;

namespace {

// How long the closing frame may take to leave; the peer's answer to it is
// not what the link waits for.
constexpr auto kCloseWithin = std::chrono::seconds(2);
// Larger than any call the link collects, so the collector, not the
// socket, decides where a request is cut.
constexpr size_t kLinkMessageLimit = 64U << 20U;

}  // namespace

struct LinkSocket::Impl {
  net::WebSocket ws;
};

LinkSocket::~LinkSocket() { Cut(); }

asio::awaitable<base::Result<LinkSocket>> LinkSocket::Open(std::string url) {
  // On the caller's strand: its reads and writes need no hop.
  auto ex = co_await asio::this_coro::executor;
  net::WebSocketOptions options{.MessageLimit = kLinkMessageLimit, .CloseWithin = kCloseWithin};
  auto ws = co_await net::WebSocket::Dial(base::Context::Background(), url, std::move(options), ex);
  if (!ws) co_return base::Fail(base::Errorf("{}: {}", url, ws.error().Message()));
  LinkSocket s;
  s.impl_ = std::make_shared<Impl>(Impl{std::move(*ws)});
  co_return s;
}

asio::awaitable<base::Result<>> LinkSocket::Send(std::string data, bool binary) {
  if (!impl_) co_return base::Fail(base::Errorf("the socket is closed"));
  auto keep = impl_;
  net::Message m{binary ? net::MessageKind::kBinary : net::MessageKind::kText, std::move(data)};
  auto sent = co_await keep->ws.Write(base::Context::Background(), std::move(m));
  if (!sent) co_return base::Fail(base::Errorf("send: {}", sent.error().Message()));
  co_return base::Result<>{};
}

asio::awaitable<base::Result<>> LinkSocket::SendText(std::string text) { return Send(std::move(text), false); }

asio::awaitable<base::Result<>> LinkSocket::SendBinary(std::string bytes) { return Send(std::move(bytes), true); }

asio::awaitable<Incoming> LinkSocket::Read() {
  if (!impl_) co_return Incoming{};
  auto keep = impl_;
  auto got = co_await keep->ws.Read(base::Context::Background());
  if (!got) {
    if (keep->ws.PeerClose()) co_return Incoming{.What = Received::kClose};
    if (base::Is(got.error(), net::ErrEnded)) co_return Incoming{.What = Received::kEnded};
    co_return Incoming{};
  }
  co_return Incoming{.What = got->Kind == net::MessageKind::kText ? Received::kText : Received::kBinary,
                     .Data = std::move(got->Data)};
}

asio::awaitable<base::Result<>> LinkSocket::SendClose() {
  if (!impl_) co_return base::Fail(base::Errorf("the socket is closed"));
  auto keep = impl_;
  // A close frame without a status code.
  net::CloseStatus none{.Code = 0, .Reason = {}};
  auto closed = co_await keep->ws.Close(base::Context::Background(), std::move(none));
  if (!closed) co_return base::Fail(base::Errorf("close: {}", closed.error().Message()));
  co_return base::Result<>{};
}

void LinkSocket::Cut() {
  if (impl_) impl_->ws.Cut();
}

}  // namespace kuv::desktop
