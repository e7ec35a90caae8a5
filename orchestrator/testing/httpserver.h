// A loopback HTTP server for tests of clients: one request per
// connection, answered in order on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kuv::testing {

using HTTPRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HTTPResponse = boost::beast::http::response<boost::beast::http::string_body>;
using Exchange = std::function<void(const HTTPRequest&, HTTPResponse&)>;

// Uses blocking calls, so an exchange must finish before the next connection is accepted. A
// request that cannot be read is counted but gets no answer.
class LoopbackServer {
 public:
  // Port 0 lets the system pick a free one. The acceptor listens before the thread starts, so
  // clients can connect as soon as the constructor returns.
  explicit LoopbackServer(Exchange exchange) : acceptor_(ioc_, {boost::asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, exchange = std::move(exchange)] {
      for (;;) {
        boost::asio::ip::tcp::socket socket(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        // Looked at after accept, so the destructor's own connection ends the loop and is not
        // counted.
        if (ec || stopping_) return;
        ++connections_;
        boost::beast::flat_buffer buffer;
        HTTPRequest req;
        boost::beast::http::read(socket, buffer, req, ec);
        if (ec) continue;
        HTTPResponse res{boost::beast::http::status::ok, req.version()};
        // Runs on the server's thread: state shared with the test needs its own guard.
        exchange(req, res);
        res.keep_alive(false);
        // Sets Content-Length from the body the exchange left.
        res.prepare_payload();
        boost::beast::http::write(socket, res, ec);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~LoopbackServer() {
    // Set before connecting, so the accept woken by that connection sees it.
    stopping_ = true;
    boost::asio::ip::tcp::socket poke(ioc_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}{}", host, Port(), path);
  }
  int Connections() const { return connections_; }

 private:
  // Declared before acceptor_, which uses it and must be destroyed first.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace kuv::testing
