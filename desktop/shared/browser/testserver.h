// A peer on loopback for the tests of clients that read what arrives: it
// takes one connection, reads the request, sends its pieces with a short
// pause between them, then closes or stays silent until it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace kuv::desktop::browser::testing {

class OneAnswerServer {
 public:
  OneAnswerServer(std::vector<std::string> pieces, bool close)
      : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, pieces = std::move(pieces), close] {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      char buf[2048];
      (void)s.read_some(boost::asio::buffer(buf), ec);
      for (const auto& piece : pieces) {
        boost::asio::write(s, boost::asio::buffer(piece), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      while (!close && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
  ~OneAnswerServer() {
    done_ = true;
    boost::asio::ip::tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace kuv::desktop::browser::testing
