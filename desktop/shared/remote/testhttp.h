// A loopback HTTP server for the forwarding's tests: it keeps each request
// it gets and answers with what the test scripted, piece by piece.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kuv::desktop::remote::testing {

struct Seen {
  std::string method, target, authorization, content_type, body;
};

struct Scripted {
  // The status line and headers, without the blank line that ends them.
  std::string head = "HTTP/1.1 200 OK";
  // Written one after the other, a moment apart.
  std::vector<std::string> pieces;
};

class HttpPeer {
 public:
  explicit HttpPeer(std::function<Scripted(const Seen&)> answer)
      : answer_(std::move(answer)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpPeer() {
    done_ = true;
    boost::system::error_code ec;
    // A connection of its own wakes the accept.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  std::string Address() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    namespace http = boost::beast::http;
    while (!done_) {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || done_) return;
      connections_.emplace_back([this, s = std::move(s)]() mutable { Answer(s); });
    }
  }

  // Each connection on a thread of its own, so a long answer holds up no
  // other.
  void Answer(boost::asio::ip::tcp::socket& s) {
    namespace http = boost::beast::http;
    {
      boost::system::error_code ec;
      boost::beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      http::read(s, buffer, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      Seen seen{std::string(req.method_string()), std::string(req.target()),
                std::string(req[http::field::authorization]), std::string(req[http::field::content_type]), req.body()};
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
      }
      auto reply = answer_(seen);
      boost::asio::write(s, boost::asio::buffer(reply.head + "\r\nConnection: close\r\n\r\n"), ec);
      for (const auto& p : reply.pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        boost::asio::write(s, boost::asio::buffer(p), ec);
        if (ec) return;
      }
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  std::function<Scripted(const Seen&)> answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A body in chunked transfer coding, one chunk per piece.
inline Scripted Chunked(std::string head, const std::vector<std::string>& pieces) {
  Scripted s{std::move(head) + "\r\nTransfer-Encoding: chunked", {}};
  for (const auto& p : pieces) s.pieces.push_back(fmt::format("{:x}\r\n{}\r\n", p.size(), p));
  s.pieces.emplace_back("0\r\n\r\n");
  return s;
}

inline Scripted Whole(std::string head, std::string body) {
  return Scripted{fmt::format("{}\r\nContent-Length: {}", head, body.size()), {std::move(body)}};
}

}  // namespace kuv::desktop::remote::testing
