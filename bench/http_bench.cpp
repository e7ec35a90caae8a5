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
// Waking a thread on another idle CPU costs tens of microseconds on some
// machines (virtual ones above all), more than a whole round trip on one
// CPU, and where the scheduler puts the threads then decides the figures.
// Measure with the bench and the database pinned to one and the same core,
// so that every figure and its floor pay for the same switches:
//
//   cmake --preset release && cmake --build --preset release --target http_bench
//   d=$(mktemp -d /tmp/kuv-svc.XXXXXX); ./scripts/services start $d >/dev/null; source $d/env
//   taskset -apc 13 $(pgrep -f "mariadbd.*$d" | head -1)
//   taskset -c 13 ./build/release/bench/http_bench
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

// One statement of a request as the server ran it, values written in, and
// the median of running that text bare on the probe connection.
struct BareStatement {
  std::string text;
  double us = 0;
};

// The statements of one GET /v1/auth/me, timed bare. They are captured from
// a server of their own: statements prepared while the general log is on
// pay for writing their values out on every run, which the measured server
// must not.
std::vector<BareStatement> AuthMeBare(const store::sqldb::Dsn& server, Probe& probe) {
  probe.Log(true);
  API api(server);
  Client me(api.Port(), api.SignIn());
  for (int i = 0; i < 20; ++i) (void)me.Get("/v1/auth/me");
  std::vector<BareStatement> out;
  for (std::string& text : probe.Capture([&] { (void)me.Get("/v1/auth/me"); })) {
    const double us = MedianMicros(kLatencyRuns, [&] { probe.Discard(api.Database(), text); });
    out.push_back({std::move(text), us});
  }
  return out;
}

int Run(const store::sqldb::Dsn& server, bool me_only) {
  Probe probe(server);
  const std::vector<BareStatement> bare_me = AuthMeBare(server, probe);
  API api(server);

  // (a) Throughput of /v1/meta beside a bare server answering its bytes.
  const std::string meta = Client(api.Port(), "").Get("/v1/meta");
  if (!me_only) {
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
  }

  // (b) /v1/auth/me beside its own database round trips.
  const std::string token = api.SignIn();
  Client me(api.Port(), token);
  for (int i = 0; i < 100; ++i) (void)me.Get("/v1/auth/me");
  constexpr int kCounted = 200;
  const int64_t before = probe.Questions();
  const uint64_t sent_before = store::sqldb::StatementsSent();
  for (int i = 0; i < kCounted; ++i) (void)me.Get("/v1/auth/me");
  const uint64_t sent = store::sqldb::StatementsSent() - sent_before;
  const int64_t after = probe.Questions();
  const double statements = static_cast<double>(after - before - 1) / kCounted;

  const double me_us = MedianMicros(kLatencyRuns, [&] { (void)me.Get("/v1/auth/me"); });
  const double select_us = MedianMicros(kLatencyRuns, [&] { (void)probe.Value("SELECT 1"); });
  const double floor_us = statements * select_us;
  // The same statements through the store from this thread, together and
  // one by one: what the request costs beyond them is the HTTP edge's own.
  // SELECT 1 through the database layer sets its own cost apart from the
  // server's work on each statement.
  const auth::Claims claims = Must(api.App().Tokens.ParseAccessToken(token), "read the token");
  const base::Context ctx = base::Context::Background();
  auto& store = api.App().Store;
  const std::function<void()> check = [&] {
    Must(store.Sessions().Admit(ctx, claims.SessionID, claims.UserID, claims.WorkspaceID), "check");
  };
  const std::function<void()> workspaces = [&] {
    Must(store.Workspaces().ListForUser(ctx, claims.UserID), "read workspaces");
  };
  const double store_us = MedianMicros(kLatencyRuns, [&] {
    check();
    workspaces();
  });
  const auto layer = Must(store::sqldb::DB::Open(server), "connect to MariaDB");
  const double layer_select_us = MedianMicros(kLatencyRuns, [&] {
    int64_t one = 0;
    Must(layer->QueryRow(ctx, "SELECT 1").Scan(one), "SELECT 1");
  });
  fmt::print("GET /v1/auth/me, median of {} on one connection\n", kLatencyRuns);
  fmt::print("  {:.2f} statements per request, SELECT 1 {:.1f} us: floor {:.1f} us\n", statements, select_us, floor_us);
  fmt::print("  {:.2f} statements per request sent through the server's database layer\n",
             static_cast<double>(sent) / kCounted);
  fmt::print("  SELECT 1 through the database layer (prepared, pooled): {:.1f} us\n", layer_select_us);
  fmt::print(
      "  its statements through the store from one thread: {:.1f} us, {:.2f} x the floor, the least the request's "
      "ratio can be (session check with the person and the workspace {:.1f}, workspaces {:.1f})\n",
      store_us, store_us / floor_us, MedianMicros(kLatencyRuns, check), MedianMicros(kLatencyRuns, workspaces));
  double bare_us = 0;
  for (const BareStatement& b : bare_me) bare_us += b.us;
  fmt::print(
      "  its statements bare on one connection, values written in (text protocol): {:.1f} us, {:.2f} x the floor\n",
      bare_us, bare_us / floor_us);
  for (const BareStatement& b : bare_me) {
    fmt::print("    {:>6.1f} us  {}\n", b.us, b.text.size() > 110 ? b.text.substr(0, 107) + "..." : b.text);
  }
  fmt::print("  median {:.1f} us, ratio {:.2f} (target <= 2.00), {:.2f} x its statements bare (target <= 1.30)\n",
             me_us, me_us / floor_us, me_us / bare_us);
  return 0;
}

}  // namespace
}  // namespace kuv::bench

// With "me", only the figures of /v1/auth/me (for profiling them alone).
int main(int argc, char** argv) {
  const bool me_only = argc > 1 && std::string_view(argv[1]) == "me";
  const char* dsn = std::getenv("KUV_TEST_MYSQL_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::cerr << "http_bench: set KUV_TEST_MYSQL_DSN to a MariaDB server (scripts/services starts one)\n";
    return 2;
  }
  auto server = kuv::store::sqldb::ParseDsn(dsn);
  if (!server) kuv::bench::Die("read KUV_TEST_MYSQL_DSN", server.error().Message());
  return kuv::bench::Run(*server, me_only);
}
