#include "shared/link/socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

namespace kuv::desktop {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kSocketUse = asio::use_awaitable;
// How long the closing frame may take to leave; the peer's answer to it is
// not what the link waits for.
constexpr auto kCloseWithin = std::chrono::seconds(2);

struct Target {
  bool Secure = false;
  std::string Host;
  std::string Port;
  std::string HostHeader;
  std::string Path;
};

base::Result<Target> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Fail(base::Errorf("{} is not a WebSocket address", url));
  Target t;
  if (parsed->scheme() == "wss") {
    t.Secure = true;
  } else if (parsed->scheme() != "ws") {
    return base::Fail(base::Errorf("{} is not a WebSocket address", url));
  }
  t.Host = parsed->host_address();
  if (t.Host.empty()) return base::Fail(base::Errorf("{} names no host", url));
  t.Port = parsed->has_port() ? std::string(parsed->port()) : (t.Secure ? "443" : "80");
  t.HostHeader = parsed->has_port() ? t.Host + ":" + t.Port : t.Host;
  t.Path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.Path += "?" + std::string(parsed->encoded_query());
  return t;
}

// The system's trusted authorities, loaded once.
base::Result<ssl::context*> ClientTLS() {
  static ssl::context* settings = [] {
    auto* tls = new ssl::context(ssl::context::tls_client);
    beast::error_code ec;
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    tls->set_default_verify_paths(ec);
    if (ec) {
      delete tls;
      return static_cast<ssl::context*>(nullptr);
    }
    return tls;
  }();
  if (settings == nullptr) return base::Fail(base::Errorf("the trusted authorities could not be loaded"));
  return settings;
}

}  // namespace

struct LinkSocket::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<beast::error_code> Open(const Target& t) = 0;
  virtual asio::awaitable<beast::error_code> Write(std::string_view data, bool binary) = 0;
  virtual asio::awaitable<beast::error_code> ReadOne(beast::flat_buffer& into, bool& text) = 0;
  virtual asio::awaitable<beast::error_code> Close() = 0;
  virtual beast::tcp_stream& Lowest() = 0;
};

namespace {

template <typename Next>
struct ImplOver final : LinkSocket::Impl {
  template <typename... Args>
  explicit ImplOver(Args&&... args) : ws(std::forward<Args>(args)...) {}

  asio::awaitable<beast::error_code> Open(const Target& t) override {
    beast::error_code ec;
    // An address written as numbers needs no lookup (the resolver's
    // asynchronous lookups go through a thread of their own).
    auto numeric = asio::ip::make_address(t.Host, ec);
    if (!ec) {
      unsigned long port = std::strtoul(t.Port.c_str(), nullptr, 10);
      co_await Lowest().async_connect(tcp::endpoint(numeric, static_cast<uint16_t>(port)),
                                      asio::redirect_error(kSocketUse, ec));
    } else {
      tcp::resolver resolver(co_await asio::this_coro::executor);
      auto found = co_await resolver.async_resolve(t.Host, t.Port, asio::redirect_error(kSocketUse, ec));
      if (ec) co_return ec;
      co_await Lowest().async_connect(found, asio::redirect_error(kSocketUse, ec));
    }
    if (ec) co_return ec;
    Lowest().socket().set_option(tcp::no_delay(true), ec);
    ec = {};
    if constexpr (std::is_same_v<Next, beast::ssl_stream<beast::tcp_stream>>) {
      auto& secure = ws.next_layer();
      if (!SSL_set_tlsext_host_name(secure.native_handle(), t.Host.c_str())) {
        co_return beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
      secure.set_verify_mode(ssl::verify_peer);
      secure.set_verify_callback(ssl::host_name_verification(t.Host));
      co_await secure.async_handshake(ssl::stream_base::client, asio::redirect_error(kSocketUse, ec));
      if (ec) co_return ec;
    }
    ws.set_option(websocket::stream_base::timeout{
        .handshake_timeout = websocket::stream_base::none(),
        .idle_timeout = websocket::stream_base::none(),
        .keep_alive_pings = false,
    });
    // Larger than any call the link collects, so the collector, not the
    // socket, decides where a request is cut.
    ws.read_message_max(64U << 20U);
    co_await ws.async_handshake(t.HostHeader, t.Path, asio::redirect_error(kSocketUse, ec));
    co_return ec;
  }

  asio::awaitable<beast::error_code> Write(std::string_view data, bool binary) override {
    beast::error_code ec;
    ws.binary(binary);
    co_await ws.async_write(asio::buffer(data.data(), data.size()), asio::redirect_error(kSocketUse, ec));
    co_return ec;
  }

  asio::awaitable<beast::error_code> ReadOne(beast::flat_buffer& into, bool& text) override {
    beast::error_code ec;
    co_await ws.async_read(into, asio::redirect_error(kSocketUse, ec));
    text = ws.got_text();
    co_return ec;
  }

  asio::awaitable<beast::error_code> Close() override {
    beast::error_code ec;
    ws.set_option(websocket::stream_base::timeout{
        .handshake_timeout = kCloseWithin,
        .idle_timeout = websocket::stream_base::none(),
        .keep_alive_pings = false,
    });
    co_await ws.async_close(websocket::close_reason{}, asio::redirect_error(kSocketUse, ec));
    co_return ec;
  }

  beast::tcp_stream& Lowest() override { return beast::get_lowest_layer(ws); }

  websocket::stream<Next> ws;
};

base::Error SocketError(std::string_view what, const beast::error_code& ec) {
  return base::Errorf("{}: {}", what, ec.message());
}

}  // namespace

LinkSocket::~LinkSocket() { Cut(); }

asio::awaitable<base::Result<LinkSocket>> LinkSocket::Open(std::string url) {
  auto target = ParseTarget(url);
  if (!target) co_return base::Fail(target.error());
  auto ex = co_await asio::this_coro::executor;
  LinkSocket s;
  if (target->Secure) {
    auto tls = ClientTLS();
    if (!tls) co_return base::Fail(tls.error());
    s.impl_ = std::make_shared<ImplOver<beast::ssl_stream<beast::tcp_stream>>>(ex, **tls);
  } else {
    s.impl_ = std::make_shared<ImplOver<beast::tcp_stream>>(ex);
  }
  auto ec = co_await s.impl_->Open(*target);
  if (ec) co_return base::Fail(SocketError(url, ec));
  co_return s;
}

asio::awaitable<base::Result<>> LinkSocket::Send(std::string data, bool binary) {
  if (!impl_) co_return base::Fail(base::Errorf("the socket is closed"));
  auto keep = impl_;
  auto ec = co_await keep->Write(data, binary);
  if (ec) co_return base::Fail(SocketError("send", ec));
  co_return base::Result<>{};
}

asio::awaitable<base::Result<>> LinkSocket::SendText(std::string text) { return Send(std::move(text), false); }

asio::awaitable<base::Result<>> LinkSocket::SendBinary(std::string bytes) { return Send(std::move(bytes), true); }

asio::awaitable<Incoming> LinkSocket::Read() {
  if (!impl_) co_return Incoming{};
  auto keep = impl_;
  beast::flat_buffer buffer;
  bool text = false;
  auto ec = co_await keep->ReadOne(buffer, text);
  if (ec == websocket::error::closed) co_return Incoming{.What = Received::kClose};
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) co_return Incoming{.What = Received::kEnded};
  if (ec) co_return Incoming{};
  co_return Incoming{.What = text ? Received::kText : Received::kBinary,
                     .Data = beast::buffers_to_string(buffer.data())};
}

asio::awaitable<base::Result<>> LinkSocket::SendClose() {
  if (!impl_) co_return base::Fail(base::Errorf("the socket is closed"));
  auto keep = impl_;
  auto ec = co_await keep->Close();
  if (ec) co_return base::Fail(SocketError("close", ec));
  co_return base::Result<>{};
}

void LinkSocket::Cut() {
  if (!impl_) return;
  beast::error_code ec;
  impl_->Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->Lowest().socket().close(ec);
}

}  // namespace kuv::desktop
