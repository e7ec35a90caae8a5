// The cost of the HTTP edge, each figure beside a floor measured in the same
// run:
//   - GET /v1/meta over keep-alive connections, 1 and 64 clients, against
//     the real API server and against a bare Beast server on as many I/O
//     threads answering the same bytes; the ratio of their throughputs.
//   - the median latency of an authenticated GET /v1/auth/me against the
//     floor of its own database round trips: the statements one request
//     makes (the server's Questions counter) times the median of a bare
//     SELECT 1 through libmariadb; beside them the same statements run
//     through the store on the calling thread, which sets the edge's own
//     cost apart from the statements'.
// The API server runs in this process on a database of the bench's own
// (made on the server KUV_TEST_MYSQL_DSN names, migrated up, dropped at the
// end). The counter is the whole server's: run the bench on a MariaDB that
// nothing else uses, such as the one scripts/services starts. The clients
// run in this process too and share the machine with both servers.
//
//   cmake --preset release && cmake --build --preset release --target http_bench
//   KUV_TEST_MYSQL_DSN=... ./build/release/bench/http_bench
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "benchkit.h"

namespace kuv::bench {
namespace {

constexpr auto kSpan = std::chrono::seconds(3);
constexpr int kLatencyRuns = 3000;

// The floor of the HTTP edge: Beast on coroutines answering every request
// with the same body.
LoopbackServer::Answer Same(std::string body) {
  return [body = std::move(body)](tcp::socket& socket,
                                  const bhttp::request<bhttp::string_body>& req) -> asio::awaitable<bool> {
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = body;
    res.prepare_payload();
    auto [write_ec, written] = co_await bhttp::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    co_return !write_ec && res.keep_alive();
  };
}

// Requests per second of `clients` connections, each asking for `target`
// one request after another for `span`.
double Throughput(int port, const std::string& target, int clients, Clock::duration span) {
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < clients; ++i) conns.push_back(std::make_unique<Client>(port, ""));
  std::atomic<int64_t> done{0};
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  const auto end = start + span;
  std::vector<std::thread> threads;
  for (auto& c : conns) {
    threads.emplace_back([&, c = c.get()] {
      std::this_thread::sleep_until(start);
      int64_t n = 0;
      while (Clock::now() < end) {
        c->Get(target);
        ++n;
      }
      done += n;
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(done.load()) / std::chrono::duration<double>(span).count();
}

int Run(const sqldb::Dsn& server) {
  API api(server);
  Probe probe(server);

  // (a) Throughput of /v1/meta beside a bare server answering its bytes.
  const std::string meta = Client(api.Port(), "").Get("/v1/meta");
  LoopbackServer bare(Same(meta), api::ServerOptions{}.IOThreads);
  fmt::print("GET /v1/meta, {} byte body, {} s per figure\n", meta.size(), kSpan.count());
  for (int clients : {1, 64}) {
    // A short round of each first, so connections and caches are warm.
    (void)Throughput(api.Port(), "/v1/meta", clients, std::chrono::milliseconds(300));
    (void)Throughput(bare.Port(), "/", clients, std::chrono::milliseconds(300));
    const double served = Throughput(api.Port(), "/v1/meta", clients, kSpan);
    const double floor = Throughput(bare.Port(), "/", clients, kSpan);
    fmt::print("  {:>2} clients: api {:>9.0f} req/s, bare Beast {:>9.0f} req/s, ratio {:.2f} (target >= 0.50)\n",
               clients, served, floor, served / floor);
  }

  // (b) /v1/auth/me beside its own database round trips.
  const std::string token = api.SignIn();
  Client me(api.Port(), token);
  for (int i = 0; i < 100; ++i) (void)me.Get("/v1/auth/me");
  constexpr int kCounted = 200;
  const int64_t before = probe.Questions();
  for (int i = 0; i < kCounted; ++i) (void)me.Get("/v1/auth/me");
  const int64_t after = probe.Questions();
  const double statements = static_cast<double>(after - before - 1) / kCounted;

  const double me_us = MedianMicros(kLatencyRuns, [&] { (void)me.Get("/v1/auth/me"); });
  const double select_us = MedianMicros(kLatencyRuns, [&] { (void)probe.Value("SELECT 1"); });
  const double floor_us = statements * select_us;
  // The same statements through the store from this thread: what the
  // request costs beyond them is the HTTP edge's own.
  const auth::Claims claims = Must(api.App().Tokens.ParseAccessToken(token), "read the token");
  const double store_us = MedianMicros(kLatencyRuns, [&] {
    const base::Context ctx = base::Context::Background();
    auto& store = api.App().Store;
    Must(store.Sessions().ValidateAccess(ctx, claims.SessionID, claims.UserID, claims.WorkspaceID), "check");
    Must(store.Users().GetByID(ctx, claims.UserID), "read the person");
    Must(store.Workspaces().ListForUser(ctx, claims.UserID), "read workspaces");
  });
  fmt::print("GET /v1/auth/me, median of {} on one connection\n", kLatencyRuns);
  fmt::print("  {:.2f} statements per request, SELECT 1 {:.1f} us: floor {:.1f} us\n", statements, select_us, floor_us);
  fmt::print("  its statements through the store from one thread: {:.1f} us\n", store_us);
  fmt::print("  median {:.1f} us, ratio {:.2f} (target <= 2.00)\n", me_us, me_us / floor_us);
  return 0;
}

}  // namespace
}  // namespace kuv::bench

int main() {
  const char* dsn = std::getenv("KUV_TEST_MYSQL_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::cerr << "http_bench: set KUV_TEST_MYSQL_DSN to a MariaDB server (scripts/services starts one)\n";
    return 2;
  }
  auto server = kuv::sqldb::ParseDsn(dsn);
  if (!server) kuv::bench::Die("read KUV_TEST_MYSQL_DSN", server.error().Message());
  return kuv::bench::Run(*server);
}
