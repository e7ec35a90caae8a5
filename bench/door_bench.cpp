// The app door's proxy hop, beside its floors measured in the same run:
//   - GET /api/health sent straight to a bare Beast server on loopback
//     (the app), over one keep-alive connection;
//   - the same GET through the door's proxy (our HTTP server, then a kept
//     connection to the app);
//   - a GET answered by our HTTP server itself with the same bytes, which
//     is the edge's own cost.
// The ratio is the proxied median over the sum of the direct one and the
// edge's. The pass check of a real door address is not part of it: it needs
// an app with its keys in the store.
//
//   cmake --preset release && cmake --build --preset release --target door_bench
//   taskset -c 13 ./build/release/bench/door_bench
#include "api/apps/apps.h"
#include "api/apps/proxy.h"
#include "api/server.h"
#include "benchkit.h"

namespace kuv::bench {
namespace {

constexpr int kRuns = 5000;
constexpr std::string_view kHealth = "{\"status\":\"ok\"}\n";

int Run() {
  LoopbackServer app(
      [](tcp::socket& socket, const bhttp::request<bhttp::string_body>& req) -> asio::awaitable<bool> {
        bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
        res.set(bhttp::field::content_type, "application/json");
        res.keep_alive(req.keep_alive());
        res.body() = std::string(kHealth);
        res.prepare_payload();
        auto [ec, n] = co_await bhttp::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
        co_return !ec && res.keep_alive();
      },
      1);
  const int app_port = app.Port();

  api::apps::AppProxy proxy;
  api::Router router;
  router.StreamAny(
      "/apps/bench/~pass/*",
      [&](api::Request& req, api::Response& res) {
        proxy.Serve(req, res,
                    {.To = {.Port = app_port},
                     .Target = "/" + req.Param("*"),
                     .Identity = "token",
                     .Unanswered = "the app did not answer",
                     .Seal = [](bhttp::fields& h) {
                       api::apps::SealWith(h, "http://127.0.0.1", "ws://127.0.0.1", "/apps/bench/~pass/", false);
                     }});
      },
      std::numeric_limits<size_t>::max());
  router.Get("/plain", [](api::Request&, api::Response& res) {
    res.Header.set(bhttp::field::content_type, "application/json");
    res.Write(bhttp::status::ok, std::string(kHealth));
  });
  api::HTTPServer door(router, logging::Logger());
  auto listener = api::ListenTCP("127.0.0.1:0");
  if (!listener) Die("listen", listener.error().Message());
  const int door_port = listener->Port();
  std::thread serving([&door, l = std::move(*listener)]() mutable { static_cast<void>(door.Serve(std::move(l))); });

  Client direct(app_port, ""), through(door_port, ""), edge(door_port, "");
  const double straight = MedianMicros(kRuns, [&] { direct.Get("/api/health"); });
  const double proxied = MedianMicros(kRuns, [&] { through.Get("/apps/bench/~pass/api/health"); });
  const double own = MedianMicros(kRuns, [&] { edge.Get("/plain"); });
  fmt::print(
      "door_bench: GET /api/health median {:.1f} us direct, {:.1f} us through the door; "
      "the server's own answer {:.1f} us\n",
      straight, proxied, own);
  fmt::print("door_bench: through the door / (direct + own answer) = {:.2f}\n", proxied / (straight + own));
  static_cast<void>(door.Shutdown(std::chrono::seconds(1)));
  serving.join();
  return 0;
}

}  // namespace
}  // namespace kuv::bench

int main() { return kuv::bench::Run(); }
