// Runtime.evaluate of "1" on a page of the real headless Chromium through
// the DevTools connection (CdpCallTimed), beside its floor measured in the
// same run against the same browser and page: the same command written on a
// bare Beast WebSocket and its answer read back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "measure.h"
#include "shared/browser/binary.h"
#include "shared/browser/cdp.h"
#include "shared/browser/supervise.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using kuv::desktop::browser::Json;
using Clock = std::chrono::steady_clock;

namespace {

using kuv::bench::Die;
using kuv::bench::Median;

constexpr int kRounds = 2000;

}  // namespace

int main() {
  using namespace kuv::desktop::browser;
  fs::path profile = fs::temp_directory_path() / fmt::format("kuv-cdp-bench-{}", ::getpid());
  BrowserSupervisor::Options options;
  options.Log = [](const std::string&) {};
  BrowserSupervisor supervisor(options);
  auto endpoint = supervisor.Supervise(kSystemBrowserProgram, profile);
  if (!endpoint) Die(endpoint.error().Message());
  auto connection = OpenCdp(endpoint->WsUrl);
  if (!connection) Die(connection.error().Message());
  auto target = CdpCallTimed(*connection, "Target.createTarget", Json{{"url", "about:blank"}});
  if (!target) Die(target.error().Message());
  const std::string target_id = (*target)["targetId"];
  auto attached = CdpCallTimed(*connection, "Target.attachToTarget", Json{{"flatten", true}, {"targetId", target_id}});
  if (!attached) Die(attached.error().Message());
  const std::string session = (*attached)["sessionId"];

  // The bare socket, attached to the same page on its own session.
  asio::io_context io;
  auto url = boost::urls::parse_uri(endpoint->WsUrl);
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), endpoint->Port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  ws.read_message_max(0);
  ws.handshake(fmt::format("127.0.0.1:{}", endpoint->Port), std::string(url->encoded_path()));
  ws.text(true);
  uint64_t id = 0;
  beast::flat_buffer buffer;
  auto bare_call = [&](const std::string& method, const Json& params, const std::string& on) {
    ++id;
    std::string text = fmt::format(R"({{"id":{},"method":"{}","params":{}{}}})", id, method, params.dump(),
                                   on.empty() ? "" : fmt::format(R"(,"sessionId":"{}")", on));
    ws.write(asio::buffer(text));
    for (;;) {
      buffer.clear();
      ws.read(buffer);
      Json m = Json::parse(beast::buffers_to_string(buffer.data()));
      if (m.contains("id") && m["id"] == id) return m;
    }
  };
  Json bare_attached = bare_call("Target.attachToTarget", Json{{"flatten", true}, {"targetId", target_id}}, "");
  const std::string bare_session = bare_attached["result"]["sessionId"];
  const Json evaluate{{"expression", "1"}};

  std::vector<double> calls;
  std::vector<double> floors;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    Json answer = bare_call("Runtime.evaluate", evaluate, bare_session);
    floors.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (answer["result"]["result"]["value"] != 1) Die("the bare socket's answer is not 1");
    start = Clock::now();
    auto got = CdpCallTimed(*connection, "Runtime.evaluate", evaluate, session);
    calls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!got || (*got)["result"]["value"] != 1) Die("the connection's answer is not 1");
  }
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  supervisor.StopAtExit();
  fs::remove_all(profile, ec);
  double call = Median(calls);
  double floor = Median(floors);
  std::printf("Runtime.evaluate through the DevTools connection: median %.1f us\n", call);
  std::printf("floor (the same command on a bare Beast socket to the same page): median %.1f us\n", floor);
  std::printf("ratio: %.2f\n", call / floor);
  return 0;
}
