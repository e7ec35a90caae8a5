// One call to a linked computer against its floor, measured in the same run:
// a call opens a fresh stream socket (connect, upgrade, the request one way,
// the answer the other), so its floor is a fresh loopback WebSocket that
// does just that against a bare Beast echo on the same kind of loop.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/jsonenc.h"
#include "link/link.h"
#include "net/websocket.h"

namespace kuv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// The floor and the call are each timed this many times; of 300 sorted samples the median taken is
// the one at index 150.
constexpr int kRuns = 300;

[[noreturn]] void Die(std::string_view what, std::string_view why) {
  std::cerr << "link_bench: " << what << ": " << why << "\n";
  std::exit(1);
}

// A loop of its own with an acceptor whose connections `serve` answers.
class Listener {
 public:
  using Serve = std::function<asio::awaitable<void>(http::request<http::string_body>, beast::tcp_stream&)>;
  // Port 0 lets the kernel choose a free port, which URL later reads back from the acceptor. The
  // accept coroutine is spawned before the thread starts, so run() finds work and does not return
  // at once.
  explicit Listener(Serve serve) : serve_(std::move(serve)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listener() {
    // Accept loops without end, so the loop has to be stopped before the join can finish, and the
    // thread has to be joined before io_ is destroyed.
    io_.stop();
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return fmt::format("ws://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
      // A coroutine per connection keeps accepting while earlier ones are still served. The
      // control socket needs this, since it stays open while calls open their stream sockets.
      asio::co_spawn(io_, One(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> One(asio::ip::tcp::socket sock) {
    // The stream lives in this coroutine's frame and serve_ gets only a reference, so awaiting
    // serve_ to its end keeps the socket alive. A request that cannot be read ends the connection
    // unanswered.
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await serve_(std::move(req), stream);
  }
  // The order matters: acceptor_ is built on io_, and members are destroyed in reverse, so serve_
  // outlives the coroutines still suspended on io_.
  Serve serve_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The floor's server: upgrade, one message in, one out, the close.
asio::awaitable<void> Echo(http::request<http::string_body> req, beast::tcp_stream& stream) {
  beast::websocket::stream<beast::tcp_stream&> ws(stream);
  beast::error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  ws.binary(true);
  co_await ws.async_write(buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
  // Waits for the client's close; an error is the expected end here, so ec is not looked at again.
  co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
}

double MedianMicros(const std::function<void()>& op) {
  std::vector<double> took;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    op();
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

base::Context Within() {
  // Made once, on the first call, so the waits share one deadline ten minutes from then instead of
  // getting ten minutes each.
  static auto made = base::WithTimeout(base::Context::Background(), std::chrono::minutes(10));
  return made.first;
}

int Main() {
  link::Registry registry(
      [](std::string_view token) {
        return token == "tok" ? link::Access{1, 1, "mac", {}, true} : link::Access{};
      },
      {}, logging::Logger());
  // Declared after the registry its handler refers to, so it is destroyed first, with its thread
  // joined before the registry goes.
  Listener server([&](http::request<http::string_body> req, beast::tcp_stream& stream) -> asio::awaitable<void> {
    // Copied, because the target is a view into the request, which is moved away below.
    std::string target(req.target());
    if (target == "/v1/link") return registry.ServeControl(std::move(req), stream);
    // For "/v1/link/stream?ticket=abc" this passes on "abc", the text after the first '='.
    return registry.ServeStream(target.substr(target.find('=') + 1), std::move(req), stream);
  });
  Listener echo(Echo);
  const std::string hello = R"({"type":"authenticate","token":"tok"})";

  auto control = net::BlockingWebSocket::Dial(Within(), server.URL("/v1/link"));
  if (!control) Die("link", control.error().Message());
  if (!control->Write(Within(), {net::MessageKind::kText, hello})) Die("link", "hello");
  // The reply to the hello is taken here, before the app thread starts reading the same socket and
  // before the first call.
  if (!control->Read(Within())) Die("link", "linked");
  // The chat application: every open request answered on a fresh stream.
  std::thread app([&] {
    for (;;) {
      auto m = control->Read(Within());
      if (!m) return;
      auto open = base::ParseJson(m->Data);
      if (!open || (*open)["type"] != "open") continue;
      auto s = net::BlockingWebSocket::Dial(
          Within(), server.URL("/v1/link/stream?ticket=" + (*open)["ticket"].get<std::string>()));
      if (!s || !s->Write(Within(), {net::MessageKind::kText, hello})) Die("stream", "hello");
      for (;;) {
        auto r = s->Read(Within());
        // An empty binary message marks the end of the request; the answer below ends the same
        // way.
        if (!r || (r->Kind == net::MessageKind::kBinary && r->Data.empty())) break;
      }
      if (!s->Write(Within(), {net::MessageKind::kBinary, R"({"ok":true,"content":{"os":"macOS"}})"}) ||
          !s->Write(Within(), {net::MessageKind::kBinary, ""})) {
        Die("stream", "answer");
      }
      // Reads until the stream ends, so the socket is not dropped while the other side may still
      // be reading the answer.
      while (s->Read(Within())) {
      }
    }
  });

  const double floor = MedianMicros([&] {
    auto ws = net::BlockingWebSocket::Dial(Within(), echo.URL("/"));
    if (!ws) Die("floor", ws.error().Message());
    if (!ws->Write(Within(), {net::MessageKind::kBinary, R"({"tool":"machine_info","args":{}})"})) Die("floor", "w");
    if (!ws->Read(Within())) Die("floor", "read");
    (void)ws->Close(Within());
  });
  const double call = MedianMicros([&] {
    auto r = registry.Call(Within(), 1, "mac", "machine_info", 4 << 20, "{}", "About this computer");
    if (!r || !r->OK) Die("call", r ? r->Message : r.error().Message());
  });
  fmt::print(
      "link_bench: one call {:.0f} us; floor (fresh loopback WebSocket, one message each way) {:.0f} us; "
      "{:.2f} x the floor (target at most 1.5)\n",
      call, floor, call / floor);
  // Ends the control Read the app thread is blocked in, so its loop returns and the join can
  // finish.
  control->Cut();
  app.join();
  return 0;
}

}  // namespace
}  // namespace kuv

int main() { return kuv::Main(); }
