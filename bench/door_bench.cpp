// The app door's way to an app's server, beside its floor measured in the
// same run. The app is a real published app of the apps runtime: this
// program itself, copied in as the app's build and started by the published
// runner in its cage, where it answers every path on the port it is given.
//   - GET /api/health sent straight to the app, over one keep-alive
//     connection;
//   - EnterApp alone: the pass of a real door address read and checked
//     against the app, its keys and its person in the store (MariaDB, on the
//     server KUV_TEST_MYSQL_DSN names);
//   - the same GET through the door: the API's whole route tree on our HTTP
//     server, the door's address checked, the person's identity signed, the
//     request passed on to the running app;
//   - the floor: the same GET through a bare proxy (Beast alone, one
//     thread, the door's address taken off the target, a kept connection to
//     the app, the answer read whole and written back);
//   - and, for where the time goes, a GET answered by our HTTP server
//     itself with the same bytes (the edge's own cost), the GET through the
//     proxy alone, without the pass check, and the identity's signature.
// The ratios are the door's median over the bare proxy's, and over the sum
// of the direct one and EnterApp's. Then the memory a development page of 1 GiB takes as it
// passes through the proxy that puts the app's name tag in: the bench's
// resident memory before and at its highest while the page goes by (the
// app writes it from one 1 MiB buffer, the browser drops what it reads).
//
//   cmake --preset release && cmake --build --preset release --target door_bench
//   KUV_TEST_MYSQL_DSN=... taskset -c 13 ./build/release/bench/door_bench
#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <tuple>

#include "api/apps/apps.h"
#include "api/apps/proxy.h"
#include "api/conventions.h"
#include "api/server.h"
#include "app/appdoor.h"
#include "app/apps.h"
#include "apprunner/runner.h"
#include "benchkit.h"
#include "dbserver/dbserver.h"
#include "store/content.h"
#include "workshop/cage.h"
#include "workshop/cagestart.h"
#include "workshop/identity.h"
#include "workshop/recipe.h"

namespace kuv::bench {
namespace {

constexpr int kRuns = 2000;
constexpr std::string_view kHealth = "{\"status\":\"ok\"}\n";
constexpr std::uint64_t kLongPage = 1ULL << 30;

// The bench's resident memory, in KiB.
std::int64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return 0;
}

// The app's answer to GET /page: a page of kLongPage bytes, its length
// told, written from one buffer over and over.
asio::awaitable<bool> WriteLongPage(tcp::socket& socket) {
  static const std::string chunk = [] {
    std::string c(1 << 20, 'x');
    const std::string_view head = "<html><head></head><body>";
    c.replace(0, head.size(), head);
    return c;
  }();
  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", kLongPage);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  for (std::uint64_t sent = 0; !ec && sent < kLongPage; sent += chunk.size()) {
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  }
  co_return false;
}

// Reads the whole answer to GET `target` on a connection of its own,
// keeping none of it; the number of bytes read.
std::uint64_t ReadAndDrop(int port, const std::string& target) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(req));
  std::array<char, 64 * 1024> buf{};
  std::uint64_t total = 0;
  boost::system::error_code ec;
  while (!ec) total += socket.read_some(asio::buffer(buf), ec);
  return total;
}

// An app of the bench's person with its keys in the store, given to that
// person, and a door address of it.
struct DoorAddress {
  std::string handle, pass;
};
DoorAddress OpenedApp(API& api, const model::Workspace& ws, const model::User& person) {
  app::AppsRuntime& apps = *api.App().Apps;
  model::Artifact r;
  r.WorkspaceID = ws.ID;
  r.UserID = person.ID;
  r.Handle = r.Name = "bench";
  r.Database = "sqlite";
  const workshop::Keys keys = Must(workshop::NewKeys(), "make an app's keys");
  const std::string sealed =
      Must(apps.SealSecrets({Must(dbserver::NewPassword(), "make a password"), keys.Identity, keys.Pass}),
           "seal an app's secrets");
  r.SecretsEnc = model::Bytes(sealed.begin(), sealed.end());
  const auto ctx = base::Context::Background();
  Must(api.App().Store.Artifacts().Create(ctx, r), "store an app");
  Must(api.App().Store.Artifacts().SetGrants(ctx, r.ID, {.UserIDs = {person.ID}}), "give the app to its person");
  const std::string address = Must(apps.Door().OpenPublished(r, person.ID), "open the app");
  const size_t at = address.find('~') + 1;
  return {r.Handle, address.substr(at, address.size() - at - 1)};
}

// The bench as the app's server, started by the runner in the app's cage:
// it answers on APP_ADDR until it is stopped.
int ServeApp(std::string_view addr) {
  const auto port = static_cast<unsigned short>(std::stoi(std::string(addr.substr(addr.rfind(':') + 1))));
  LoopbackServer app(
      [](tcp::socket& socket, const bhttp::request<bhttp::string_body>& req) -> asio::awaitable<bool> {
        if (req.target() == "/page") co_return co_await WriteLongPage(socket);
        bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
        res.set(bhttp::field::content_type, "application/json");
        res.keep_alive(req.keep_alive());
        res.body() = std::string(kHealth);
        res.prepare_payload();
        auto [ec, n] = co_await bhttp::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
        co_return !ec && res.keep_alive();
      },
      1, port);
  for (;;) ::pause();
}

// A loopback port free at the moment.
int FreeLoopbackPort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Publishes the app as a build of this very program and starts it with the
// published runner, as the runtime starts a published app; its port.
int StartPublished(app::AppsRuntime& apps, const model::Artifact& app, const workshop::Recipe& server) {
  namespace fs = std::filesystem;
  const std::string root = apps.Root() + "/" + app.Handle;
  const std::string from = root + "/.kuv/published";
  fs::create_directories(from + "/server/bin");
  fs::copy_file("/proc/self/exe", from + "/server/bin/server", fs::copy_options::overwrite_existing);
  apprunner::Launch launch;
  launch.App = app.ID;
  launch.Target = {.Root = root, .Server = &server, .Database = app.Database};
  launch.From = from;
  launch.Port = FreeLoopbackPort();
  auto up = apps.Published().Up(base::Context::Background(), launch);
  if (up.Err) Die("start the published app", up.Err->Message() + "\n" + apprunner::Logs(root, 20));
  return up.State.Port;
}

int Run(const store::sqldb::Dsn& database) {
  model::Workspace ws;
  model::User person;
  API api(
      database,
      [&](store::sqlstore::SQLStore&, const model::Workspace& w, const model::User& u) { ws = w, person = u; },
      [](config::Config& cfg, const std::string& dir) {
        cfg.AppsDir = dir + "/apps";
        cfg.AppTemplatesDir = KUV_APP_TEMPLATES;
      });
  if (!api.App().Apps) Die("build the apps runtime", "no apps folder");
  if (const std::string why = workshop::CageUnavailable(); !why.empty()) Die("run an app", why);
  const DoorAddress opened = OpenedApp(api, ws, person);
  app::AppsRuntime& apps = *api.App().Apps;
  const auto ctx = base::Context::Background();
  workshop::Recipe server;
  server.Key = "bench";
  server.Name = "Bench";
  server.Start = {"bin/server"};
  const int app_port =
      StartPublished(apps, Must(api.App().Store.Artifacts().ByHandle(ctx, opened.handle), "read the app"), server);

  // The bare proxy: one session at a time, so one kept connection to the
  // app serves them all.
  std::optional<tcp::socket> upstream;
  beast::flat_buffer upstream_buffer;
  LoopbackServer bare(
      [&](tcp::socket& socket, const bhttp::request<bhttp::string_body>& req) -> asio::awaitable<bool> {
        if (!upstream) {
          upstream.emplace(socket.get_executor());
          auto [ec] = co_await upstream->async_connect(
              {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(app_port)},
              asio::as_tuple(asio::use_awaitable));
          if (ec) Die("connect the bare proxy", ec.message());
        }
        bhttp::request<bhttp::string_body> out = req;
        const std::string_view target = req.target();
        out.target(target.substr(target.find("/api/")));
        auto [wec, wn] = co_await bhttp::async_write(*upstream, out, asio::as_tuple(asio::use_awaitable));
        if (wec) Die("the bare proxy's request", wec.message());
        bhttp::response<bhttp::string_body> res;
        auto [rec, rn] =
            co_await bhttp::async_read(*upstream, upstream_buffer, res, asio::as_tuple(asio::use_awaitable));
        if (rec) Die("the bare proxy's answer", rec.message());
        auto [ec, n] = co_await bhttp::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
        co_return !ec && req.keep_alive();
      },
      1);

  api::apps::AppProxy proxy;
  api::Router router;
  router.StreamAny(
      "/proxy/*",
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
  // A development page, the app's name tag put in.
  router.StreamAny(
      "/page",
      [&](api::Request& req, api::Response& res) {
        proxy.Serve(req, res,
                    {.To = {.Port = app_port},
                     .Target = "/page",
                     .Identity = "token",
                     .Name = "Bench",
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

  Client direct(app_port, ""), through(api.Port(), ""), hop(door_port, ""), edge(door_port, ""),
      barely(bare.Port(), "");
  const std::string at = fmt::format("/apps/{}/~{}/api/health", opened.handle, opened.pass);
  const double straight = MedianMicros(kRuns, [&] { direct.Get("/api/health"); });
  const double enter =
      MedianMicros(kRuns, [&] { Must(apps.Door().Enter(ctx, opened.handle, opened.pass), "enter the app"); });
  const int64_t person_id = person.ID;
  const double entry_read = MedianMicros(kRuns, [&] {
    Must(api.App().Store.Artifacts().EntryRead(ctx, opened.handle, person_id, "apps:build"), "read the entry");
  });
  const double granted =
      MedianMicros(kRuns, [&] { Must(api.App().Store.Artifacts().Granted(ctx, 1, person_id), "read a grant"); });
  const app::AppEntry entry = Must(apps.Door().Enter(ctx, opened.handle, opened.pass), "enter the app");
  const double sign = MedianMicros(kRuns, [&] { Must(entry.Identity(false), "sign the person's identity"); });
  // The door and its floor taken in turns, so both see the same load.
  double door_us = 0, bare_us = 0;
  {
    std::vector<double> doors, bares;
    for (int round = 0; round < 5; ++round) {
      doors.push_back(MedianMicros(kRuns / 5, [&] { through.Get(at); }));
      bares.push_back(MedianMicros(kRuns / 5, [&] { barely.Get(at); }));
    }
    std::ranges::sort(doors);
    std::ranges::sort(bares);
    door_us = doors[2];
    bare_us = bares[2];
  }
  const double proxied = MedianMicros(kRuns, [&] { hop.Get("/proxy/api/health"); });
  const double own = MedianMicros(kRuns, [&] { edge.Get("/plain"); });
  fmt::print(
      "door_bench: GET /api/health median {:.1f} us direct, {:.1f} us through the door; EnterApp alone {:.1f} us\n",
      straight, door_us, enter);
  fmt::print(
      "door_bench: where the time goes: the server's own answer {:.1f} us, the proxy without the pass {:.1f} us, "
      "the identity signed {:.1f} us, the store's one read of the entry {:.1f} us (a one-line grant check "
      "{:.1f} us)\n",
      own, proxied, sign, entry_read, granted);
  fmt::print(
      "door_bench: the same GET through a bare proxy {:.1f} us; through the door / bare proxy = {:.2f} "
      "(target <= 1.50)\n",
      bare_us, door_us / bare_us);
  fmt::print("door_bench: through the door / (direct + EnterApp) = {:.2f}\n", door_us / (straight + enter));

  const std::int64_t before = ResidentKiB();
  std::atomic<std::int64_t> highest = before;
  std::atomic<bool> reading = true;
  std::thread watch([&] {
    while (reading) {
      std::int64_t now = ResidentKiB();
      if (now > highest) highest = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto t0 = Clock::now();
  const std::uint64_t read = ReadAndDrop(door_port, "/page");
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  reading = false;
  watch.join();
  if (read < kLongPage) Die("read the long page", fmt::format("{} bytes of {}", read, kLongPage));
  fmt::print(
      "door_bench: a {} MiB page through the door in {:.1f} s: resident {} MiB before, {} MiB at most while it "
      "passed\n",
      kLongPage >> 20, seconds, before / 1024, highest.load() / 1024);
  static_cast<void>(door.Shutdown(std::chrono::seconds(1)));
  serving.join();
  apps.Published().StopAll();
  // The bare proxy's connection goes on its own loop, before the loop does.
  std::promise<void> closed;
  asio::post(upstream->get_executor(), [&] {
    upstream.reset();
    closed.set_value();
  });
  closed.get_future().wait();
  return 0;
}

}  // namespace
}  // namespace kuv::bench

int main() {
  if (const char* addr = std::getenv("APP_ADDR"); addr != nullptr) return kuv::bench::ServeApp(addr);
  const char* dsn = std::getenv("KUV_TEST_MYSQL_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::cerr << "door_bench: set KUV_TEST_MYSQL_DSN to a MariaDB server (scripts/services starts one)\n";
    return 2;
  }
  return kuv::bench::Run(kuv::bench::Must(kuv::store::sqldb::ParseDsn(dsn), "read KUV_TEST_MYSQL_DSN"));
}
