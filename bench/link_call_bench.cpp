// One current_time call through the desktop link (the server's "open" on
// the control socket, the stream socket the link opens and introduces, the
// request, the dispatch, the answer) beside its floor measured in the same
// run against the same peer: open a WebSocket, send one binary message,
// read one back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/beast/websocket.hpp>

#include "shared/link/link.h"
#include "shared/link/testpeer.h"
#include "shared/link/wire.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using kuv::desktop::testing::Peer;
using kuv::desktop::testing::PeerRead;
using kuv::desktop::testing::PeerSend;
using kuv::desktop::testing::PeerSocket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 400;

// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty; for
// 400 samples it returns index 200, the upper of the two middle ones.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  kuv::desktop::SetLinkLogSink([](std::string_view) {});
  // Guards control and answered, which the peer's handlers and the main thread both use.
  std::mutex mu;
  std::shared_ptr<PeerSocket> control;
  std::promise<void> linked;
  std::shared_ptr<std::promise<std::string>> answered;
  Peer peer([&](std::shared_ptr<PeerSocket> ws, std::string target) -> asio::awaitable<void> {
    if (target == "/v1/link") {
      (void)co_await PeerRead(*ws);
      {
        std::lock_guard lock(mu);
        control = ws;
      }
      co_await PeerSend(*ws, R"({"type":"linked"})", false);
      // Set only after control is stored, so the main thread finds the socket once its wait
      // returns. A promise takes one value, so this branch can complete only once per run.
      linked.set_value();
      while ((co_await PeerRead(*ws)).starts_with("text")) {
      }
    } else if (target == "/echo") {
      auto got = co_await PeerRead(*ws);
      // PeerRead puts the kind before the data; dropping the 7 characters of "binary:" leaves the
      // payload to echo.
      co_await PeerSend(*ws, got.substr(7), true);
      (void)co_await PeerRead(*ws);
    } else {
      (void)co_await PeerRead(*ws);  // the stream's hello
      co_await PeerSend(*ws, R"({"tool":"current_time"})", true);
      // The empty binary message ends the request.
      co_await PeerSend(*ws, "", true);
      auto answer = co_await PeerRead(*ws);
      std::shared_ptr<std::promise<std::string>> done;
      {
        std::lock_guard lock(mu);
        // Copies the pointer under the lock, then fulfils the promise outside it, so the woken
        // main thread does not have to wait for the mutex.
        done = answered;
      }
      done->set_value(answer);
      (void)co_await PeerRead(*ws);
    }
  });
  auto state = std::make_shared<kuv::desktop::LinkState>(kuv::desktop::LinkOptions{});
  kuv::desktop::GiveLinkCredential(state, peer.Server(), "bench");
  linked.get_future().wait();

  std::vector<double> calls;
  std::vector<double> floors;
  // Never run: the floor's client uses only blocking calls, which need no running loop.
  asio::io_context client_io;
  for (int i = 0; i < kRounds; ++i) {
    // The floor: a WebSocket opened, one binary message each way.
    auto start = Clock::now();
    {
      asio::ip::tcp::socket socket(client_io);
      socket.connect({asio::ip::make_address("127.0.0.1"), peer.Port()});
      socket.set_option(asio::ip::tcp::no_delay(true));
      websocket::stream<boost::beast::tcp_stream> ws(std::move(socket));
      ws.handshake("127.0.0.1", "/echo");
      ws.binary(true);
      std::string payload = R"({"tool":"current_time"})";
      ws.write(asio::buffer(payload));
      boost::beast::flat_buffer buffer;
      ws.read(buffer);
      // Timed before the close, so the closing handshake is not part of the floor.
      floors.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      boost::system::error_code ec;
      ws.close(websocket::close_code::normal, ec);
    }
    // The call.
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    std::shared_ptr<PeerSocket> ws;
    {
      std::lock_guard lock(mu);
      // Published before the "open" is sent; otherwise the handler could pick up the previous
      // round's promise, which already holds a value.
      answered = done;
      ws = control;
    }
    start = Clock::now();
    // Sent on the socket's own executor, since the peer's handler is reading the same socket
    // there. Round 3 sends the ticket "b3".
    asio::co_spawn(ws->get_executor(),
                   PeerSend(*ws, fmt::format(R"({{"type":"open","ticket":"b{}","kind":"call"}})", i), false),
                   asio::detached);
    // Blocks until the stream's handler has the answer; the check of its text comes after the
    // clock is read.
    auto text = answer.get();
    calls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!text.starts_with(R"(binary:{"ok":true,"content":{"local":)")) {
      std::fprintf(stderr, "bench: unexpected answer %s\n", text.c_str());
      return 1;
    }
  }
  kuv::desktop::StopLink(*state);
  {
    std::lock_guard lock(mu);
    control.reset();  // the peer's sockets go before the peer
  }
  double call = Median(calls);
  double floor = Median(floors);
  std::printf("current_time through the link: median %.1f us\n", call);
  std::printf("floor (open a WebSocket, one binary message each way): median %.1f us\n", floor);
  // A call of 300 us over a floor of 200 us prints 1.50.
  std::printf("ratio: %.2f\n", call / floor);
  return 0;
}
