// What the benchmarks of the HTTP edge share: failing loudly, the median
// of a timed operation, a bare libmariadb connection for the round-trip
// floor and the server's statement counter, a keep-alive HTTP client, and
// the API server in this process on a migrated database of its own.
#pragma once

#include <fmt/format.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/serve/serve.h"
#include "app/seeding.h"
#include "crypto/bcrypt.h"
#include "events/bus.h"
#include "migrations/migrations.h"
#include "store/sqldb/sqldb.h"
#include "store/sqlstore/sqlstore.h"

namespace kuv::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Ends the process at once, from any thread: other threads of the bench may
// still use what the exit handlers would destroy.
// The folders `/tmp/<prefix><pid>` of benches that died or were stopped
// before their end, once their process is gone: each holds a few hundred
// MB, and a machine that runs benches often would fill its /tmp.
inline void RemoveFoldersOfEndedRuns(std::string_view prefix) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string pid = name.substr(prefix.size());
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (std::filesystem::exists("/proc/" + pid, ec)) continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
}

[[noreturn]] inline void Die(std::string_view what, std::string_view why) {
  std::cerr << "bench: " << what << ": " << why << "\n";
  std::fflush(nullptr);
  std::_Exit(1);
}

template <typename T>
T Must(base::Result<T> r, std::string_view what) {
  if (!r) Die(what, r.error().Message());
  return std::move(*r);
}
inline void Must(base::Result<> r, std::string_view what) {
  if (!r) Die(what, r.error().Message());
}

// A Beast server on loopback over `threads` I/O threads, on `port` or one
// free: `answer` writes the answer to each request and says whether the
// connection goes on.
class LoopbackServer {
 public:
  using Answer = std::function<asio::awaitable<bool>(tcp::socket&, const bhttp::request<bhttp::string_body>&)>;

  LoopbackServer(Answer answer, int threads, unsigned short port = 0)
      : answer_(std::move(answer)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), port}) {
    asio::co_spawn(ioc_, Accept(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~LoopbackServer() {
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
      if (read_ec || !co_await answer_(socket, req)) co_return;
    }
  }

  Answer answer_;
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
    auto res = Send(target, body);
    if (res.result() != bhttp::status::ok) Die("POST " + target, fmt::format("{}: {}", res.result_int(), res.body()));
    return std::move(res.body());
  }
  // The whole answer, whatever its status.
  bhttp::response<bhttp::string_body> Send(const std::string& target, const std::string& body) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    if (!token_.empty()) req.set(bhttp::field::authorization, "Bearer " + token_);
    req.set(bhttp::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    bhttp::write(socket_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buffer_, res);
    return res;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string token_;
};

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

// A bare libmariadb connection: the round-trip floor, the server's
// statement counter, and the statements an operation makes, captured from
// the server's general log.
class Probe {
 public:
  explicit Probe(const store::sqldb::Dsn& dsn) : m_(mysql_init(nullptr)) {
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

  // Switches the server's general log on or off, writing to a file of
  // this bench (so the bench must run on the database's machine, as a user
  // that may set it). A prepared statement is logged with its values only
  // when it was prepared while the log was on: switch it on before the
  // server under test prepares its statements (which then pay for writing
  // their values out on every run, a cost the figures keep).
  void Log(bool on) {
    if (on && saved_output_.empty()) {
      saved_output_ = Value("SELECT @@GLOBAL.log_output");
      saved_file_ = Value("SELECT @@GLOBAL.general_log_file");
      Run("SET GLOBAL general_log = 0");
      Run("SET GLOBAL log_output = 'FILE'");
      Run(fmt::format("SET GLOBAL general_log_file = '{}'", LogPath()));
    }
    Run(on ? "SET GLOBAL general_log = 1" : "SET GLOBAL general_log = 0");
  }

  // The statements other connections run during `op`, in the order the
  // server took them, with their values written in (see Log); the log is
  // off afterwards and its settings as they were before Log.
  std::vector<std::string> Capture(const std::function<void()>& op) {
    const std::string own = Value("SELECT CONNECTION_ID()");
    Log(true);
    Run("FLUSH GENERAL LOGS");
    std::error_code ec;
    const auto from = std::filesystem::file_size(LogPath(), ec);
    op();
    Log(false);
    Run(fmt::format("SET GLOBAL general_log_file = '{}'", saved_file_));
    Run(fmt::format("SET GLOBAL log_output = '{}'", saved_output_));
    saved_output_.clear();
    // "[time] <thread> <command>\t<argument>", an argument that spans lines
    // going on in the lines that follow.
    static const std::regex kEntry(R"(^(?:\d{6}\s+\d+:\d+:\d+)?\s+(\d+) (\w[\w ]*?)\t(.*)$)");
    std::vector<std::string> out;
    bool taking = false;
    std::ifstream log(LogPath());
    log.seekg(ec ? 0 : static_cast<std::streamoff>(from));
    for (std::string line; std::getline(log, line);) {
      std::smatch m;
      if (std::regex_match(line, m, kEntry)) {
        taking = m[1] != own && (m[2] == "Query" || m[2] == "Execute");
        if (taking) out.push_back(m[3]);
      } else if (taking) {
        out.back() += "\n" + line;
      }
    }
    std::filesystem::remove(LogPath());
    return out;
  }

  // Runs `query` in database `db` and drops what it answers.
  void Discard(const std::string& db, std::string_view query) {
    if (db != database_) {
      Run("USE `" + db + "`");
      database_ = db;
    }
    Run(query);
  }

 private:
  static std::string LogPath() { return fmt::format("/tmp/kuv-bench-general-{}.log", getpid()); }
  void Run(std::string_view query) {
    if (mysql_real_query(m_, query.data(), query.size()) != 0) Die(query, mysql_error(m_));
    if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
  }

  MYSQL* m_;
  std::string saved_output_, saved_file_;  // the log's settings while Log has it
  std::string database_;                   // the one USE chose last
};

// The API server in this process, on a migrated database of its own, with
// one person who can sign in; `seed` adds what a bench needs before the
// server starts, `configure` changes the server's configuration first.
class API {
 public:
  static constexpr std::string_view kEmail = "bench@example.com", kPassword = "bench-password";
  using Seed = std::function<void(store::sqlstore::SQLStore&, const model::Workspace&, const model::User&)>;

  explicit API(const store::sqldb::Dsn& server, const Seed& seed = nullptr,
               const std::function<void(config::Config&, const std::string& dir)>& configure = nullptr) {
    name_ = fmt::format("kuv_http_bench_{}", getpid());
    admin_ = Must(store::sqldb::DB::Open(server), "connect to MariaDB");
    Must(
        admin_->Exec(ctx_, fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", name_)),
        "create the bench database");
    store::sqldb::Dsn dsn = server;
    dsn.database = name_;
    store_ = Must(store::sqlstore::Open(ctx_, dsn.String()), "open the store");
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

    RemoveFoldersOfEndedRuns("kuv-http-bench-");
    dir_ = fmt::format("/tmp/kuv-http-bench-{}", getpid());
    config::Config cfg;
    cfg.UploadDir = dir_ + "/uploads";
    cfg.SessionSecret = std::string(32, 's');
    cfg.EncryptionKeys = "1:" + std::string(64, 'a');
    if (configure) configure(cfg, dir_);
    // Request lines are formatted as a server's are, then dropped.
    app_ =
        Must(app::App::New(cfg, *store_, logging::Logger::ToSink(logging::Level::kInfo, true, [](std::string_view) {})),
             "build the app");
    // As a server does when it starts, so the seed's agents can be given
    // built-in tools.
    Must(app_->Seeds->SyncAllTools(ctx_), "register the built-in tools");
    if (seed) seed(*store_, ws, u);
    std::tie(loop_ctx_, stop_loops_) = base::WithCancel(ctx_);
    bus_ = std::thread([this] { app_->Bus->Run(loop_ctx_); });
    router_ = api::serve::NewRouter(*app_);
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
  // The name of the bench's database.
  const std::string& Database() const { return name_; }
  // A fresh access token of the person.
  std::string SignIn() const {
    const std::string signed_in =
        Client(port_, "").Post("/v1/auth/login", base::Json{{"email", kEmail}, {"password", kPassword}}.dump());
    const std::string token = base::Json::parse(signed_in).value("access_token", "");
    if (token.empty()) Die("sign in", signed_in);
    return token;
  }

 private:
  base::Context ctx_ = base::Context::Background();
  std::string name_, dir_;
  std::unique_ptr<store::sqldb::DB> admin_;
  std::unique_ptr<store::sqlstore::SQLStore> store_;
  std::unique_ptr<app::App> app_;
  base::Context loop_ctx_ = base::Context::Background();
  base::CancelFunc stop_loops_;
  std::thread bus_;
  std::unique_ptr<api::Router> router_;
  std::unique_ptr<api::HTTPServer> server_;
  int port_ = 0;
  std::thread serving_;
};

}  // namespace kuv::bench
