#include "shared/remote/socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

namespace kuv::desktop::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kSocketUse = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool secure = false;
  std::string host, port, host_header, path;
};

std::expected<Target, std::string> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss")) {
    return std::unexpected(fmt::format("{:?} is not a WebSocket address", url));
  }
  Target t;
  t.secure = parsed->scheme() == "wss";
  t.host = parsed->host_address();
  if (t.host.empty()) return std::unexpected(fmt::format("{:?} names no host", url));
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.secure ? "443" : "80");
  t.host_header = parsed->has_port() ? fmt::format("{}:{}", t.host, t.port) : t.host;
  t.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

ssl::context* ClientTls() {
  static ssl::context* tls = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    beast::error_code ec;
    c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
    c->set_default_verify_paths(ec);
    return c;
  }();
  return tls;
}

std::string CloseDescription(const websocket::close_reason& r) {
  if (r.code == websocket::close_code::none) return "None";
  return fmt::format("code {}, reason {:?}", static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size()));
}

}  // namespace

struct RemoteSocket::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<beast::error_code> Open(const Target& t) = 0;
  virtual asio::awaitable<beast::error_code> Write(std::string_view data, bool binary) = 0;
  virtual asio::awaitable<beast::error_code> ReadOne(beast::flat_buffer& into, bool& text) = 0;
  virtual asio::awaitable<beast::error_code> Ping() = 0;
  virtual asio::awaitable<void> Close() = 0;
  virtual websocket::close_reason Reason() const = 0;
  virtual beast::tcp_stream& Lowest() = 0;

  SocketLimits limits;
  Clock::time_point heard = Clock::now();
  bool cut = false;
};

namespace {

template <typename Next>
struct ImplOver final : RemoteSocket::Impl {
  template <typename... Args>
  explicit ImplOver(Args&&... args) : ws(std::forward<Args>(args)...) {}

  asio::awaitable<beast::error_code> Open(const Target& t) override {
    Lowest().expires_after(limits.connect);
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, found] = co_await resolver.async_resolve(t.host, t.port, kSocketUse);
    if (rec) co_return rec;
    auto [cec, ep] = co_await Lowest().async_connect(found, kSocketUse);
    if (cec) co_return cec;
    beast::error_code ec;
    Lowest().socket().set_option(tcp::no_delay(true), ec);
    if constexpr (std::is_same_v<Next, beast::ssl_stream<beast::tcp_stream>>) {
      auto& secure = ws.next_layer();
      if (!SSL_set_tlsext_host_name(secure.native_handle(), t.host.c_str())) {
        co_return beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
      secure.set_verify_mode(ssl::verify_peer);
      secure.set_verify_callback(ssl::host_name_verification(t.host));
      auto [tec] = co_await secure.async_handshake(ssl::stream_base::client, kSocketUse);
      if (tec) co_return tec;
    }
    ws.read_message_max(limits.largest_message);
    auto [wec] = co_await ws.async_handshake(t.host_header, t.path, kSocketUse);
    Lowest().expires_never();
    ws.control_callback([this](websocket::frame_type, beast::string_view) { heard = Clock::now(); });
    co_return wec;
  }

  asio::awaitable<beast::error_code> Write(std::string_view data, bool binary) override {
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data.data(), data.size()), kSocketUse);
    co_return ec;
  }

  asio::awaitable<beast::error_code> ReadOne(beast::flat_buffer& into, bool& text) override {
    auto [ec, n] = co_await ws.async_read(into, kSocketUse);
    heard = Clock::now();
    text = ws.got_text();
    co_return ec;
  }

  asio::awaitable<beast::error_code> Ping() override {
    auto [ec] = co_await ws.async_ping({}, kSocketUse);
    co_return ec;
  }

  asio::awaitable<void> Close() override { co_await ws.async_close(websocket::close_code::none, kSocketUse); }

  websocket::close_reason Reason() const override { return ws.reason(); }
  beast::tcp_stream& Lowest() override { return beast::get_lowest_layer(ws); }

  websocket::stream<Next> ws;
};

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
    if (Clock::now() - impl->heard >= impl->limits.silence) {
      beast::error_code ec;
      impl->cut = true;
      impl->Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
      impl->Lowest().socket().close(ec);
      co_return;
    }
    co_await impl->Ping();
  }
}

}  // namespace

RemoteSocket::~RemoteSocket() { Cut(); }

asio::awaitable<std::expected<RemoteSocket, std::string>> RemoteSocket::Open(std::string url, SocketLimits limits) {
  auto target = ParseTarget(url);
  if (!target) co_return std::unexpected(target.error());
  auto ex = co_await asio::this_coro::executor;
  RemoteSocket s;
  if (target->secure) {
    s.impl_ = std::make_shared<ImplOver<beast::ssl_stream<beast::tcp_stream>>>(ex, *ClientTls());
  } else {
    s.impl_ = std::make_shared<ImplOver<beast::tcp_stream>>(ex);
  }
  s.impl_->limits = limits;
  auto ec = co_await s.impl_->Open(*target);
  if (ec) co_return std::unexpected(fmt::format("{}: {}", url, ec.message()));
  s.impl_->heard = Clock::now();
  asio::co_spawn(ex, KeepAlive(s.impl_), asio::detached);
  co_return s;
}

asio::awaitable<std::expected<void, std::string>> RemoteSocket::Send(std::string data, bool binary) {
  if (!impl_ || impl_->cut) co_return std::unexpected(std::string("the connection is closed"));
  auto keep = impl_;
  auto ec = co_await keep->Write(data, binary);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<SocketMessage> RemoteSocket::Read() {
  using Kind = SocketMessage::Kind;
  if (!impl_ || impl_->cut) co_return SocketMessage{Kind::kFailed, "the connection is closed"};
  auto keep = impl_;
  beast::flat_buffer buffer;
  bool text = false;
  auto ec = co_await keep->ReadOne(buffer, text);
  if (ec == websocket::error::closed) co_return SocketMessage{Kind::kClose, CloseDescription(keep->Reason())};
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) co_return SocketMessage{Kind::kEnded, {}};
  if (ec && keep->cut) co_return SocketMessage{Kind::kFailed, "the other side fell silent"};
  if (ec) co_return SocketMessage{Kind::kFailed, ec.message()};
  co_return SocketMessage{text ? Kind::kText : Kind::kBinary, beast::buffers_to_string(buffer.data())};
}

asio::awaitable<void> RemoteSocket::Close() {
  if (!impl_ || impl_->cut) co_return;
  auto keep = impl_;
  // The close frame is sent at once; the phone's answer is waited for a
  // little, never for ever.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
  co_await (keep->Close() || timer.async_wait(asio::use_awaitable));
}

void RemoteSocket::Cut() {
  if (!impl_) return;
  impl_->cut = true;
  beast::error_code ec;
  impl_->Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->Lowest().socket().close(ec);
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
