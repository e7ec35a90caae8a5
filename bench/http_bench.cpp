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
#include <fmt/format.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/api.h"
#include "crypto/bcrypt.h"
#include "migrations/migrations.h"
#include "store/sqldb/sqldb.h"
#include "store/sqlstore/sqlstore.h"

namespace kuv::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kSpan = std::chrono::seconds(3);
constexpr int kLatencyRuns = 3000;

[[noreturn]] void Die(std::string_view what, std::string_view why) {
  std::cerr << "http_bench: " << what << ": " << why << "\n";
  std::exit(1);
}

template <typename T>
T Must(base::Result<T> r, std::string_view what) {
  if (!r) Die(what, r.error().Message());
  return std::move(*r);
}
void Must(base::Result<> r, std::string_view what) {
  if (!r) Die(what, r.error().Message());
}

// The floor of the HTTP edge: Beast on coroutines over `threads` I/O
// threads, answering every request with the same body.
class BareServer {
 public:
  BareServer(std::string body, int threads)
      : body_(std::move(body)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc_, Accept(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, Session(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> Session(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [read_ec, read] = co_await bhttp::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (read_ec) co_return;
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
      res.set(bhttp::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = body_;
      res.prepare_payload();
      auto [write_ec, written] = co_await bhttp::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      if (write_ec || !res.keep_alive()) co_return;
    }
  }

  std::string body_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// One keep-alive connection of a client.
class Client {
 public:
  Client(int port, std::string token) : socket_(ioc_), token_(std::move(token)) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    socket_.set_option(tcp::no_delay(true));
  }
  // The answer's body; a status other than 200 ends the bench.
  std::string Get(const std::string& target) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    if (!token_.empty()) req.set(bhttp::field::authorization, "Bearer " + token_);
    bhttp::write(socket_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buffer_, res);
    if (res.result() != bhttp::status::ok) Die("GET " + target, fmt::format("{}: {}", res.result_int(), res.body()));
    return std::move(res.body());
  }
  std::string Post(const std::string& target, const std::string& body) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    bhttp::write(socket_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buffer_, res);
    if (res.result() != bhttp::status::ok) Die("POST " + target, fmt::format("{}: {}", res.result_int(), res.body()));
    return std::move(res.body());
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string token_;
};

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

template <typename Op>
double MedianMicros(int runs, Op op) {
  for (int i = 0; i < runs / 10; ++i) op();
  std::vector<double> took;
  took.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    op();
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::nth_element(took.begin(), took.begin() + runs / 2, took.end());
  return took[static_cast<size_t>(runs / 2)];
}

// A bare libmariadb connection: the round-trip floor and the server's
// statement counter.
class Probe {
 public:
  explicit Probe(const sqldb::Dsn& dsn) : m_(mysql_init(nullptr)) {
    if (mysql_real_connect(m_, dsn.host.c_str(), dsn.user.c_str(), dsn.password.c_str(), nullptr, dsn.port, nullptr,
                           0) == nullptr) {
      Die("connect to MariaDB", mysql_error(m_));
    }
  }
  ~Probe() { mysql_close(m_); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  std::string Value(std::string_view query) {
    if (mysql_real_query(m_, query.data(), query.size()) != 0) Die(query, mysql_error(m_));
    MYSQL_RES* res = mysql_store_result(m_);
    MYSQL_ROW row = res != nullptr ? mysql_fetch_row(res) : nullptr;
    if (row == nullptr) Die(query, "no row");
    std::string v = row[mysql_num_fields(res) - 1];
    mysql_free_result(res);
    return v;
  }
  // Statements the server has run so far; this reading is one of them.
  int64_t Questions() { return std::stoll(Value("SHOW GLOBAL STATUS LIKE 'Questions'")); }

 private:
  MYSQL* m_;
};

// The API server in this process, on a migrated database of its own, with
// one person who can sign in.
class API {
 public:
  static constexpr std::string_view kEmail = "bench@example.com", kPassword = "bench-password";

  explicit API(const sqldb::Dsn& server) {
    name_ = fmt::format("kuv_http_bench_{}", getpid());
    admin_ = Must(sqldb::DB::Open(server), "connect to MariaDB");
    Must(
        admin_->Exec(ctx_, fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", name_)),
        "create the bench database");
    sqldb::Dsn dsn = server;
    dsn.database = name_;
    store_ = Must(sqlstore::Open(ctx_, dsn.String()), "open the store");
    std::ostringstream said;
    Must(migrations::Run(ctx_, store_->DB(), "up", said), "migrate");

    model::Workspace ws;
    ws.Slug = ws.Name = "bench";
    ws.Status = "active";
    Must(store_->Workspaces().Create(ctx_, ws, {}), "create a workspace");
    model::User u;
    u.Email = kEmail;
    u.Name = "bench";
    u.Status = "active";
    u.PasswordHash = Must(crypto::HashPassword(kPassword, 4), "hash a password");
    Must(store_->Users().Create(ctx_, u, {}), "create a person");
    Must(store_->Workspaces().SetMembers(ctx_, u.ID, {ws.ID}), "add the person to the workspace");

    dir_ = fmt::format("/tmp/kuv-http-bench-{}", getpid());
    config::Config cfg;
    cfg.UploadDir = dir_ + "/uploads";
    cfg.SessionSecret = std::string(32, 's');
    cfg.EncryptionKeys = "1:" + std::string(64, 'a');
    // Request lines are formatted as a server's are, then dropped.
    app_ =
        Must(app::App::New(cfg, *store_, logging::Logger::ToSink(logging::Level::kInfo, true, [](std::string_view) {})),
             "build the app");
    std::tie(loop_ctx_, stop_loops_) = base::WithCancel(ctx_);
    bus_ = std::thread([this] { app_->Bus->Run(loop_ctx_); });
    router_ = api::newRouter(*app_);
    server_ = std::make_unique<api::HTTPServer>(*router_, app_->Log);
    auto listener = Must(api::ListenTCP("127.0.0.1:0"), "listen");
    port_ = listener.Port();
    serving_ = std::thread([this, l = std::move(listener)]() mutable { (void)server_->Serve(std::move(l)); });
  }
  ~API() {
    (void)server_->Shutdown(std::chrono::seconds(5));
    serving_.join();
    stop_loops_();
    bus_.join();
    server_.reset();
    router_.reset();
    app_.reset();
    (void)store_->Close();
    store_.reset();
    (void)admin_->Exec(ctx_, fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int Port() const { return port_; }
  app::App& App() { return *app_; }

 private:
  base::Context ctx_ = base::Context::Background();
  std::string name_, dir_;
  std::unique_ptr<sqldb::DB> admin_;
  std::unique_ptr<sqlstore::SQLStore> store_;
  std::unique_ptr<app::App> app_;
  base::Context loop_ctx_ = base::Context::Background();
  base::CancelFunc stop_loops_;
  std::thread bus_;
  std::unique_ptr<api::Router> router_;
  std::unique_ptr<api::HTTPServer> server_;
  int port_ = 0;
  std::thread serving_;
};

int Run(const sqldb::Dsn& server) {
  API api(server);
  Probe probe(server);

  // (a) Throughput of /v1/meta beside a bare server answering its bytes.
  const std::string meta = Client(api.Port(), "").Get("/v1/meta");
  BareServer bare(meta, api::ServerOptions{}.IOThreads);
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
  const std::string signed_in =
      Client(api.Port(), "")
          .Post("/v1/auth/login", base::Json{{"email", API::kEmail}, {"password", API::kPassword}}.dump());
  const std::string token = base::Json::parse(signed_in).value("access_token", "");
  if (token.empty()) Die("sign in", signed_in);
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
    Must(store.Users().EffectivePermissions(ctx, claims.WorkspaceID, claims.UserID), "read permissions");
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
