// Inside the database handle: client connections, their statement caches,
// the pool that lends them out, and the side channel that stops a
// statement on the server when its context is cancelled.
#pragma once

#include <mysql.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "store/sqldb/dsn.h"
#include "store/sqldb/sqldb.h"

namespace kuv::store::sqldb::detail {

// What a connection is opened with, read once from the DSN.
struct ConnectConfig {
  std::string user, password, database;
  bool unix_socket = false;
  std::string host;  // tcp
  unsigned port = 3306;
  std::string socket;                            // unix
  std::vector<std::string> charsets{"utf8mb4"};  // the first is used
  std::string collation;
  // Always set: a server that stops answering (frozen, a black-holed
  // address) fails a wait after these instead of holding a thread forever.
  // The DSN's timeout, readTimeout and writeTimeout replace them.
  unsigned connect_timeout_s = 10, read_timeout_s = 300, write_timeout_s = 300;
  std::optional<unsigned long> max_allowed_packet;
  bool client_found_rows = false;
  bool multi_statements = false;
  enum class Tls { kOff, kPreferred, kVerify, kSkipVerify } tls = Tls::kOff;
  // Session variables set on every new connection, as written in the DSN.
  std::vector<std::pair<std::string, std::string>> session_vars;
};

base::Result<ConnectConfig> ConfigFromDsn(const Dsn& dsn);

// The MySQL error of a handle or a statement, as an Error with payload.
base::Error ConnError(MYSQL* m);
base::Error StmtError(MYSQL_STMT* s);
// Errors that leave the connection unusable (the client library's own
// numbers: lost connection, server gone, out of sync...).
bool BreaksConnection(const base::Error& err);

// Ends the client library's waits (connecting, the handshake, a read or a
// write) on a thread that marked itself with Arm: once Fire is called, the
// wait fails at once. The library offers no way to abandon a connect in
// progress, so its waits go through a poll that also watches this.
class WaitBreaker {
 public:
  WaitBreaker();
  ~WaitBreaker();
  WaitBreaker(const WaitBreaker&) = delete;
  WaitBreaker& operator=(const WaitBreaker&) = delete;

  void Fire();
  bool Fired() const { return fired_.load(); }

  // While alive, waits of the library on this thread end when `b` fires.
  class Arm {
   public:
    explicit Arm(WaitBreaker& b);
    ~Arm();
    Arm(const Arm&) = delete;
    Arm& operator=(const Arm&) = delete;

   private:
    int previous_;
  };

 private:
  int fd_;
  std::atomic<bool> fired_{false};
};

// Prepared statements of one connection, most recently used first.
class StmtCache {
 public:
  StmtCache(size_t capacity, std::atomic<size_t>* counter) : capacity_(capacity), counter_(counter) {}
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache() { Clear(); }

  MYSQL_STMT* Find(std::string_view text);
  void Add(std::string_view text, MYSQL_STMT* stmt);
  void Clear();
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string text;
    MYSQL_STMT* stmt;
  };
  size_t capacity_;
  std::atomic<size_t>* counter_;
  std::list<Entry> entries_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

struct Connection {
  Connection(MYSQL* m, size_t stmt_capacity, std::atomic<size_t>* counter) : mysql(m), stmts(stmt_capacity, counter) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  MYSQL* mysql;
  base::SteadyTime created = std::chrono::steady_clock::now();
  unsigned long thread_id = 0;
  int fd = -1;
  StmtCache stmts;
  // Set by a cancellation while a statement ran: the socket was shut and
  // the server told to kill the session, so the connection is done for.
  std::atomic<bool> interrupted{false};
  bool broken = false;
};

// Kills server sessions from a connection of its own, off the thread that
// cancelled, so a cancelled statement stops on the server too and releases
// its locks.
class Killer {
 public:
  explicit Killer(const ConnectConfig& cfg) : cfg_(cfg) {}
  ~Killer() { Stop(); }
  void Enqueue(unsigned long thread_id);
  void Stop();

 private:
  void Loop();
  const ConnectConfig& cfg_;
  WaitBreaker stopping_;
  std::mutex mu_;
  std::deque<unsigned long> queue_;
  bool stop_ = false;
  // Drains the queue while it has sessions to kill; none while it is empty.
  base::Task drain_;
};

class Pool {
 public:
  Pool(ConnectConfig cfg, Options options);
  ~Pool();

  // A connection: an idle one still alive, or a new one while fewer than
  // max_open exist, or the next one returned. `reused` tells which.
  base::Result<std::unique_ptr<Connection>> Acquire(const base::Context& ctx, bool* reused = nullptr);
  // Back to the idle list, or closed when broken, retired or surplus.
  void Release(std::unique_ptr<Connection> conn);
  void Close();
  bool Closed();
  PoolStats Stats();

  // Runs `op` with cancellation wired to the connection: when `ctx` ends
  // meanwhile the connection is interrupted, marked broken, and a failure
  // of `op` becomes the context's error.
  template <typename F>
  auto Guarded(Connection& c, const base::Context& ctx, F&& op) -> decltype(op()) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    decltype(op()) r = [&] {
      auto reg = ctx.OnCancel([this, &c] { Interrupt(c); });
      return op();
    }();
    if (c.interrupted.load()) {
      c.broken = true;
      if (!r) {
        if (auto e = ctx.Err()) return base::Fail(*e);
      }
    }
    if (!r && BreaksConnection(r.error())) c.broken = true;
    return r;
  }

  const ConnectConfig& Config() const { return cfg_; }

 private:
  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx);
  void Interrupt(Connection& c);
  bool Expired(const Connection& c) const;

  ConnectConfig cfg_;
  Options options_;
  Killer killer_;
  std::atomic<size_t> prepared_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  // Connects under way, broken off when the pool closes.
  std::vector<WaitBreaker*> connecting_;
  int open_ = 0;
  bool closed_ = false;
};

// Opens one client connection and sets up its session (character set,
// the DSN's session variables, time zone UTC), giving up after `timeout_s`
// or when `breaker` fires.
base::Result<MYSQL*> OpenClient(const ConnectConfig& cfg, unsigned timeout_s, WaitBreaker& breaker);

}  // namespace kuv::store::sqldb::detail
