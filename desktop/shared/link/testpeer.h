// A WebSocket server on loopback for the link's tests: each connection's
// upgrade request is accepted and handed, with its target, to the test's
// handler, which plays the server's side.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kuv::desktop::testing {

using PeerSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using PeerHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<PeerSocket>, std::string target)>;

class Peer {
 public:
  explicit Peer(PeerHandler handler) : handler_(std::move(handler)), acceptor_(io_) {
    using boost::asio::ip::tcp;
    tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    boost::asio::co_spawn(io_, Accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Peer() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Server() const { return "http://127.0.0.1:" + std::to_string(Port()); }

 private:
  boost::asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(io_, Serve(std::move(socket)), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket socket) {
    namespace beast = boost::beast;
    boost::system::error_code nodelay;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), nodelay);
    auto ws = std::make_shared<PeerSocket>(std::move(socket));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    boost::system::error_code ec;
    co_await beast::http::async_read(ws->next_layer(), buffer, req,
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    ws->read_message_max(64U << 20U);
    co_await ws->async_accept(req, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    co_await handler_(ws, std::string(req.target()));
  }

  PeerHandler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace kuv::desktop::testing

namespace kuv::desktop::testing {

// Runs a coroutine on the process's I/O threads and waits for its value.
template <typename T>
T RunSync(boost::asio::awaitable<T> op, boost::asio::io_context& io) {
  std::promise<T> done;
  auto value = done.get_future();
  boost::asio::co_spawn(boost::asio::make_strand(io), std::move(op), [&done](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  return value.get();
}

// What the peer's side reads next, as text ("text:…", "binary:…",
// "close:<code>", "end").
inline boost::asio::awaitable<std::string> PeerRead(PeerSocket& ws) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  co_await ws.async_read(buffer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == boost::beast::websocket::error::closed) co_return "close:" + std::to_string(ws.reason().code);
  if (ec) co_return "end";
  co_return (ws.got_text() ? "text:" : "binary:") + boost::beast::buffers_to_string(buffer.data());
}

inline boost::asio::awaitable<void> PeerSend(PeerSocket& ws, std::string data, bool binary) {
  boost::system::error_code ec;
  ws.binary(binary);
  co_await ws.async_write(boost::asio::buffer(data), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace kuv::desktop::testing
