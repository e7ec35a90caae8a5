#include "store/sqldb/pool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/text.h"
#include "base/timefmt.h"

namespace kuv::store::sqldb::detail {
namespace {

using base::Errorf;
using base::Fail;
using base::Result;

constexpr unsigned kKillConnectTimeoutS = 5;

Result<bool> ReadBool(std::string_view key, std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return Fail(Errorf("invalid DSN: {}: invalid bool value: {}", key, v));
}

// A Go duration in whole seconds, rounded up; 0 means none.
Result<std::optional<unsigned>> ReadSeconds(std::string_view key, std::string_view v) {
  auto d = base::ParseDuration(v);
  if (!d) return Fail(Errorf("invalid DSN: {}: {}", key, d.error()));
  if (d->count() <= 0) return std::optional<unsigned>();
  auto s = std::chrono::ceil<std::chrono::seconds>(*d).count();
  return std::optional<unsigned>(static_cast<unsigned>(std::min<int64_t>(s, 365 * 24 * 3600)));
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

base::Error MakeError(unsigned number, const char* sqlstate, const char* message) {
  std::string state = sqlstate != nullptr ? sqlstate : "";
  std::string msg = message != nullptr ? message : "";
  std::string text =
      state.empty() ? fmt::format("Error {}: {}", number, msg) : fmt::format("Error {} ({}): {}", number, state, msg);
  return base::Error::WithPayload(std::move(text), MySQLError{number, std::move(state), std::move(msg)});
}

bool ConnectionAlive(int fd) {
  char b;
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;  // the server closed it
  if (n > 0) return false;   // unread data on an idle connection: out of step
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

Result<ConnectConfig> ConfigFromDsn(const Dsn& dsn) {
  ConnectConfig c;
  c.user = dsn.user;
  c.password = dsn.password;
  c.database = dsn.database;
  c.unix_socket = dsn.net == "unix";
  c.host = dsn.host;
  c.port = dsn.port;
  c.socket = dsn.socket;
  for (const auto& [key, value] : dsn.params) {
    if (key == "charset") {
      // The Go driver's list of fallbacks; the client library takes the
      // first one at the handshake.
      c.charsets = base::Split(value, ",");
    } else if (key == "collation") {
      if (!IsIdentifier(value)) return Fail(Errorf("invalid DSN: collation {}", base::Quote(value)));
      c.collation = value;
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      // None (0) keeps the default: no wait is ever without an end.
      auto s = ReadSeconds(key, value);
      if (!s) return Fail(s.error());
      if (*s)
        (key == "timeout" ? c.connect_timeout_s : key == "readTimeout" ? c.read_timeout_s : c.write_timeout_s) = **s;
    } else if (key == "maxAllowedPacket") {
      unsigned long n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return Fail(Errorf("invalid DSN: maxAllowedPacket {} is not a number", base::Quote(value)));
      }
      if (n > 0) c.max_allowed_packet = n;
    } else if (key == "clientFoundRows" || key == "multiStatements") {
      auto b = ReadBool(key, value);
      if (!b) return Fail(b.error());
      (key == "clientFoundRows" ? c.client_found_rows : c.multi_statements) = *b;
    } else if (key == "tls") {
      if (value == "true")
        c.tls = ConnectConfig::Tls::kVerify;
      else if (value == "skip-verify")
        c.tls = ConnectConfig::Tls::kSkipVerify;
      else if (value == "preferred")
        c.tls = ConnectConfig::Tls::kPreferred;
      else if (value == "false")
        c.tls = ConnectConfig::Tls::kOff;
      else
        return Fail(Errorf("invalid DSN: tls: unknown configuration {}", base::Quote(value)));
    } else if (key == "parseTime" || key == "interpolateParams" || key == "columnsWithAlias" ||
               key == "checkConnLiveness" || key == "allowNativePasswords" || key == "allowCleartextPasswords" ||
               key == "allowOldPasswords" || key == "allowAllFiles" || key == "rejectReadOnly" ||
               key == "allowFallbackToPlaintext") {
      // Driver switches of the Go driver with no bearing here: date-times
      // are always read as times, arguments always travel as prepared
      // parameters, and the client library picks its own authentication.
      auto b = ReadBool(key, value);
      if (!b) return Fail(b.error());
    } else if (key == "loc" || key == "serverPubKey" || key == "connectionAttributes") {
      // Times are UTC whatever the address says; the others concern the
      // Go driver only.
    } else if (key == "time_zone") {
      // Every session runs in UTC; see OpenClient.
    } else {
      if (!IsIdentifier(key)) return Fail(Errorf("invalid DSN: parameter {} is no variable name", base::Quote(key)));
      c.session_vars.emplace_back(key, value);
    }
  }
  return c;
}

base::Error ConnError(MYSQL* m) { return MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
base::Error StmtError(MYSQL_STMT* s) {
  return MakeError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

bool BreaksConnection(const base::Error& err) {
  auto e = ServerError(err);
  if (!e) return false;
  return (e->number >= 2000 && e->number < 3000) || e->number == 1927 /* connection killed */ ||
         e->number == 1053 /* server shutdown */;
}

namespace {

// The breaker armed on this thread, or -1.
thread_local int armed_breaker = -1;

// Every wait of the client library on a socket: for the socket, or for the
// armed breaker, or until the library's timeout (-1: none). 1 when the
// socket is ready, 0 when the time ran out or the breaker fired.
int WaitForSocket(my_socket socket, my_bool is_read, int timeout_ms) {
  pollfd fds[2] = {{socket, static_cast<short>(is_read ? POLLIN : POLLOUT), 0}, {armed_breaker, POLLIN, 0}};
  const nfds_t n = armed_breaker >= 0 ? 2 : 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = timeout_ms;
    if (timeout_ms > 0) {
      left = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    }
    int r = ::poll(fds, n, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (n == 2 && fds[1].revents != 0) {
      errno = ECANCELED;
      return 0;
    }
    return 1;
  }
}

}  // namespace

WaitBreaker::WaitBreaker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
WaitBreaker::~WaitBreaker() {
  if (fd_ >= 0) ::close(fd_);
}

void WaitBreaker::Fire() {
  fired_.store(true);
  uint64_t one = 1;
  // A counter that cannot take more is already signalled; only a signal
  // arriving mid-write is worth another try.
  if (fd_ < 0) return;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

WaitBreaker::Arm::Arm(WaitBreaker& b) : previous_(armed_breaker) { armed_breaker = b.fd_; }
WaitBreaker::Arm::~Arm() { armed_breaker = previous_; }

Result<MYSQL*> OpenClient(const ConnectConfig& cfg, unsigned timeout_s, WaitBreaker& breaker) {
  static std::once_flag init;
  std::call_once(init, [] { mysql_library_init(0, nullptr, nullptr); });
  if (breaker.Fired()) return Fail("sqldb: connect: abandoned");
  WaitBreaker::Arm armed(breaker);

  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Fail("sqldb: out of memory");
  unsigned protocol = cfg.unix_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MARIADB_OPT_IO_WAIT, &WaitForSocket);
  unsigned connect_s = std::max(timeout_s, 1u), read_s = cfg.read_timeout_s, write_s = cfg.write_timeout_s;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read_s);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write_s);
  unsigned no_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_infile);
  if (!cfg.charsets.empty() && !cfg.charsets.front().empty()) {
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, cfg.charsets.front().c_str());
  }
  if (cfg.max_allowed_packet) {
    unsigned long n = *cfg.max_allowed_packet;
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &n);
  }
  if (cfg.tls == ConnectConfig::Tls::kVerify || cfg.tls == ConnectConfig::Tls::kSkipVerify) {
    my_bool enforce = 1;
    my_bool verify = cfg.tls == ConnectConfig::Tls::kVerify ? 1 : 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  unsigned long flags = 0;
  if (cfg.client_found_rows) flags |= CLIENT_FOUND_ROWS;
  if (cfg.multi_statements) flags |= CLIENT_MULTI_STATEMENTS;

  const char* host = cfg.unix_socket ? "localhost" : cfg.host.c_str();
  const char* db = cfg.database.empty() ? nullptr : cfg.database.c_str();
  const char* sock = cfg.unix_socket ? cfg.socket.c_str() : nullptr;
  if (mysql_real_connect(m, host, cfg.user.c_str(), cfg.password.c_str(), db, cfg.port, sock, flags) == nullptr) {
    base::Error err = ConnError(m);
    mysql_close(m);
    if (breaker.Fired()) return Fail("sqldb: connect: abandoned");
    return Fail(err);
  }

  std::vector<std::string> setup;
  if (!cfg.collation.empty()) {
    setup.push_back(fmt::format("SET NAMES {} COLLATE {}", mysql_character_set_name(m), cfg.collation));
  }
  // Session variables as the address wrote them (the value is SQL, as in
  // the Go driver), then the time zone every date-time is written in.
  std::string set = "SET ";
  for (const auto& [k, v] : cfg.session_vars) set += fmt::format("{}={}, ", k, v);
  set += "time_zone='+00:00'";
  setup.push_back(std::move(set));
  for (const std::string& sql : setup) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
      base::Error err = ConnError(m);
      mysql_close(m);
      if (breaker.Fired()) return Fail("sqldb: connect: abandoned");
      return Fail(Errorf("sqldb: set up session: {}", err));
    }
  }
  return m;
}

MYSQL_STMT* StmtCache::Find(std::string_view text) {
  auto it = index_.find(text);
  if (it == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->stmt;
}

void StmtCache::Add(std::string_view text, MYSQL_STMT* stmt) {
  entries_.push_front(Entry{std::string(text), stmt});
  index_.emplace(entries_.front().text, entries_.begin());
  counter_->fetch_add(1);
  while (entries_.size() > capacity_) {
    Entry& last = entries_.back();
    index_.erase(last.text);
    mysql_stmt_close(last.stmt);
    entries_.pop_back();
    counter_->fetch_sub(1);
  }
}

void StmtCache::Clear() {
  for (Entry& e : entries_) mysql_stmt_close(e.stmt);
  counter_->fetch_sub(entries_.size());
  entries_.clear();
  index_.clear();
}

Connection::~Connection() {
  // Closing the client first detaches its statements, which are then freed
  // without a word to the server: the session ends with them anyway.
  mysql_close(mysql);
  stmts.Clear();
}

void Killer::Enqueue(unsigned long thread_id) {
  std::lock_guard lock(mu_);
  if (stop_) return;
  // A drain is running exactly while the queue holds sessions: it removes
  // each once done and ends when none is left.
  const bool idle = queue_.empty();
  queue_.push_back(thread_id);
  if (idle) drain_ = base::Task([this] { Loop(); });
}

void Killer::Stop() {
  base::Task drain;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    drain = std::move(drain_);
  }
  stopping_.Fire();
  drain.Wait();
}

void Killer::Loop() {
  for (;;) {
    unsigned long id;
    {
      std::lock_guard lock(mu_);
      id = queue_.front();
    }
    // Best effort: when this fails the server still ends the statement
    // once it notices the closed socket.
    if (auto m = OpenClient(cfg_, std::min(kKillConnectTimeoutS, cfg_.connect_timeout_s), stopping_)) {
      WaitBreaker::Arm armed(stopping_);
      std::string sql = fmt::format("KILL CONNECTION {}", id);
      mysql_real_query(*m, sql.data(), sql.size());
      mysql_close(*m);
    }
    std::lock_guard lock(mu_);
    queue_.pop_front();
    if (queue_.empty()) return;
  }
}

Pool::Pool(ConnectConfig cfg, Options options) : cfg_(std::move(cfg)), options_(options), killer_(cfg_) {
  if (options_.max_open < 1) options_.max_open = 1;
  if (options_.max_idle < 0) options_.max_idle = 0;
  if (options_.statements_per_connection < 1) options_.statements_per_connection = 1;
}

Pool::~Pool() {
  Close();
  killer_.Stop();
}

bool Pool::Expired(const Connection& c) const {
  return options_.max_lifetime.count() > 0 && std::chrono::steady_clock::now() - c.created >= options_.max_lifetime;
}

Result<std::unique_ptr<Connection>> Pool::Connect(const base::Context& ctx) {
  unsigned timeout = cfg_.connect_timeout_s;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - std::chrono::steady_clock::now()).count();
    timeout = std::min(timeout, static_cast<unsigned>(std::max<int64_t>(left, 1)));
  }
  // The connect is broken off when the context ends or the pool closes.
  WaitBreaker breaker;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosed);
    connecting_.push_back(&breaker);
  }
  Result<MYSQL*> m = [&] {
    auto stop = ctx.OnCancel([&breaker] { breaker.Fire(); });
    return OpenClient(cfg_, timeout, breaker);
  }();
  {
    std::lock_guard lock(mu_);
    std::erase(connecting_, &breaker);
  }
  if (!m) {
    if (auto e = ctx.Err()) return Fail(*e);
    if (breaker.Fired()) return Fail(ErrClosed);
    return Fail(m.error());
  }
  auto c = std::make_unique<Connection>(*m, options_.statements_per_connection, &prepared_);
  c->thread_id = mysql_thread_id(*m);
  c->fd = static_cast<int>(mysql_get_socket(*m));
  if (auto e = ctx.Err()) return Fail(*e);
  return c;
}

Result<std::unique_ptr<Connection>> Pool::Acquire(const base::Context& ctx, bool* reused) {
  if (auto e = ctx.Err()) return Fail(*e);
  // Declared first so they go last: stale connections close outside the
  // lock, and the wake-up is undone only after the lock is released.
  std::vector<std::unique_ptr<Connection>> retire;
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(ErrClosed);
    if (auto e = ctx.Err()) return Fail(*e);
    while (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*c) || !ConnectionAlive(c->fd)) {
        --open_;
        retire.push_back(std::move(c));
        continue;
      }
      if (reused != nullptr) *reused = true;
      return c;
    }
    if (open_ < options_.max_open) {
      ++open_;
      lock.unlock();
      auto c = Connect(ctx);
      lock.lock();
      if (!c) {
        --open_;
        cv_.notify_one();
        return Fail(c.error());
      }
      if (reused != nullptr) *reused = false;
      return c;
    }
    cv_.wait(lock);
  }
}

namespace {
// A transaction left open (a held connection given back mid-way) must not
// reach the next user.
bool InTransaction(Connection& c) {
  unsigned status = 0;
  if (mariadb_get_infov(c.mysql, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return true;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}
}  // namespace

void Pool::Release(std::unique_ptr<Connection> c) {
  if (!c) return;
  if (!c->broken && InTransaction(*c)) c->broken = true;
  std::unique_ptr<Connection> retire;
  std::lock_guard lock(mu_);
  if (closed_ || c->broken || c->interrupted.load() || Expired(*c) ||
      idle_.size() >= static_cast<size_t>(options_.max_idle)) {
    --open_;
    retire = std::move(c);
  } else {
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> retire;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (WaitBreaker* b : connecting_) b->Fire();
    retire.swap(idle_);
    open_ -= static_cast<int>(retire.size());
    cv_.notify_all();
  }
}

bool Pool::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

PoolStats Pool::Stats() {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = open_ - s.idle;
  s.prepared_statements = prepared_.load();
  return s;
}

void Pool::Interrupt(Connection& c) {
  c.interrupted.store(true);
  ::shutdown(c.fd, SHUT_RDWR);
  killer_.Enqueue(c.thread_id);
}

}  // namespace kuv::store::sqldb::detail
