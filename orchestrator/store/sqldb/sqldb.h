// The one database handle of the process: a pool of MySQL/MariaDB
// connections with prepared statements cached per connection, typed
// arguments and rows, transactions retried on deadlock, and cancellation
// through base::Context (a cancelled statement is interrupted on the server
// and its connection thrown away).
//
//   auto db = store::sqldb::DB::Open("kuv:qzx@tcp(127.0.0.1:3306)/kuv?parseTime=true");
//   if (!db) return Fail(db.error());
//
//   auto res = (*db)->Exec(ctx, "INSERT INTO roles (workspace_id, name, created_at) VALUES (?, ?, ?)",
//                          ws_id, name, clock.Now());
//   if (!res) return Fail(Errorf("insert role: {}", res.error()));
//   role.id = res->last_insert_id;
//
//   auto rows = (*db)->Query(ctx, "SELECT id, name, note FROM roles WHERE workspace_id = ?", ws_id);
//   if (!rows) return Fail(Errorf("list roles: {}", rows.error()));
//   for (const store::sqldb::Row& row : *rows) {
//     Role r;
//     std::optional<std::string> note;           // NULL -> nullopt
//     if (auto s = row.Scan(r.id, r.name, note); !s) return Fail(Errorf("scan role: {}", s.error()));
//   }
//
//   int64_t n = 0;
//   if (auto s = (*db)->QueryRow(ctx, "SELECT COUNT(*) FROM roles").Scan(n); !s) ...   // ErrNoRows when empty
//
//   auto done = (*db)->Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {   // may run up to four times
//     if (auto r = tx.Exec(ctx, "DELETE FROM role_permissions WHERE role_id = ?", id); !r) return Fail(r.error());
//     store::sqldb::Args args;
//     for (const auto& p : perms) store::sqldb::AppendArgs(args, id, p);
//     store::sqldb::Statement insert("INSERT INTO role_permissions (role_id, permission) VALUES ");
//     auto r = tx.Exec(ctx, insert.Rows(perms.size(), 2), args);
//     return r ? Result<>() : Fail(r.error());
//   });
//
// Arguments: signed and unsigned integers, bool, double, std::string(_view),
// string literals, Bytes (binary), base::Time (DATETIME with milliseconds,
// UTC), Null / std::nullopt, std::optional<T>, and an `Args` list spliced in.
// Helpers that must work both on the pool and inside a transaction take a
// `Querier&`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/sqldb/dsn.h"
#include "store/sqldb/value.h"

namespace kuv::store::sqldb {

// ---------------------------------------------------------------------------
// Errors

// A failure reported by the server or the client library, kept as the
// payload of the error so its number can be tested through any wrapping.
// Text: "Error 1062 (23000): Duplicate entry ...".
struct MySQLError {
  unsigned number = 0;
  std::string sqlstate;
  std::string message;
};

// The first MySQL error in the chain of `err`, if any.
std::optional<MySQLError> ServerError(const base::Error& err);
// True when `err` or any error it wraps is the MySQL error `number`.
bool HasErrorNumber(const base::Error& err, unsigned number);
// A deadlock (1213) or a record changed since it was read (1020) anywhere in
// the chain: the failures a whole transaction is retried for.
bool TransientConflict(const base::Error& err);

// The statements this process has sent to its databases through this layer
// since it started: each execution of a prepared statement and each text
// query, counted when sent whatever its outcome.
uint64_t StatementsSent();

extern const base::Error ErrNoRows;  // "sql: no rows in result set"
extern const base::Error ErrClosed;  // "sql: database is closed"

// ---------------------------------------------------------------------------
// Statements

// An SQL text: what is executed and the key of the statement cache (two
// texts that differ in any character are two statements). A string literal
// is referred to, not copied; any other text is kept by the statement.
class Statement {
 public:
  template <size_t N>
  Statement(const char (&literal)[N]) : text_(literal) {}  // NOLINT: implicit on purpose
  Statement(std::string text)                              // NOLINT
      : owned_(std::make_shared<const std::string>(std::move(text))), text_(*owned_) {}
  Statement(std::string_view text) : Statement(std::string(text)) {}  // NOLINT

  std::string_view Text() const { return text_; }

  // This text followed by `rows` groups of `cols` placeholders,
  // "(?,?),(?,?)"; unchanged when either count is 0 or less.
  Statement Rows(int64_t rows, int64_t cols) const;

 private:
  std::shared_ptr<const std::string> owned_;
  std::string_view text_;
};

// ---------------------------------------------------------------------------
// Results

struct ExecResult {
  // Rows changed: an UPDATE that writes the values already stored counts 0.
  uint64_t rows_affected = 0;
  uint64_t last_insert_id = 0;
};

class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}

  size_t Size() const { return cells_.size(); }
  bool IsNull(size_t i) const { return i < cells_.size() && cells_[i].IsNull(); }
  const Value& Cell(size_t i) const { return cells_.at(i); }
  const std::vector<std::string>& Columns() const { return *columns_; }
  // The `count` columns from `from` on, as a row of their own: one record's
  // share of a joined row.
  Row Part(size_t from, size_t count) const;

  // Column `i` converted to T (see Assign in value.h).
  template <typename T>
  base::Result<T> Get(size_t i) const {
    T out{};
    if (auto r = ScanOne(i, out); !r) return base::Fail(r.error());
    return out;
  }

  // Reads the columns in order into `dest`; their number must match.
  // Errors: "sql: Scan error on column index 1, name "note": converting
  // NULL to string is unsupported".
  template <typename... T>
  base::Result<> Scan(T&... dest) const {
    if (sizeof...(T) != cells_.size()) return base::Fail(CountError(sizeof...(T)));
    size_t i = 0;
    base::Result<> r;
    ((r ? (r = ScanOne(i++, dest), 0) : 0), ...);
    return r;
  }

 private:
  template <typename T>
  base::Result<> ScanOne(size_t i, T& out) const {
    if (i >= cells_.size()) return base::Fail(IndexError(i));
    auto r = Assign(cells_[i], out);
    if (!r) return base::Fail(ColumnError(i, r.error()));
    return {};
  }
  base::Error CountError(size_t n) const;
  base::Error IndexError(size_t i) const;
  base::Error ColumnError(size_t i, const base::Error& cause) const;

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> cells_;
};

// Every row of a result, read in full before the call returns, so the
// connection is free again and the rows can be walked at leisure.
class Rows {
 public:
  Rows() : columns_(std::make_shared<const std::vector<std::string>>()) {}
  Rows(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& Columns() const { return *columns_; }
  size_t Size() const { return rows_.size(); }
  bool Empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_[i]; }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Row> rows_;
};

// The outcome of a one-row query: its failure, or its first row, shows
// when it is read.
class RowResult {
 public:
  explicit RowResult(base::Result<Rows> rows) : rows_(std::move(rows)) {}

  // The first row; ErrNoRows when there is none, or the query's error.
  base::Result<Row> Get() const;

  template <typename... T>
  base::Result<> Scan(T&... dest) const {
    auto row = Get();
    if (!row) return base::Fail(row.error());
    return row->Scan(dest...);
  }

 private:
  base::Result<Rows> rows_;
};

// ---------------------------------------------------------------------------
// Querier: what both the pool and a transaction (and a held connection) do.

class Querier {
 public:
  virtual ~Querier() = default;

  virtual base::Result<Rows> QueryArgs(const base::Context& ctx, const Statement& sql, std::span<const Value> args) = 0;
  virtual RowResult QueryRowArgs(const base::Context& ctx, const Statement& sql, std::span<const Value> args) = 0;
  virtual base::Result<ExecResult> ExecArgs(const base::Context& ctx, const Statement& sql,
                                            std::span<const Value> args) = 0;

  template <typename... A>
  base::Result<Rows> Query(const base::Context& ctx, const Statement& sql, const A&... args) {
    Args list = MakeArgs(args...);
    return QueryArgs(ctx, sql, list);
  }
  template <typename... A>
  RowResult QueryRow(const base::Context& ctx, const Statement& sql, const A&... args) {
    Args list = MakeArgs(args...);
    return QueryRowArgs(ctx, sql, list);
  }
  template <typename... A>
  base::Result<ExecResult> Exec(const base::Context& ctx, const Statement& sql, const A&... args) {
    Args list = MakeArgs(args...);
    return ExecArgs(ctx, sql, list);
  }
};

namespace detail {
class Pool;
struct Connection;
}  // namespace detail

// A transaction: exists only while the function given to DB::Tx or
// Conn::Tx runs; its statements run on the transaction's connection.
class Tx final : public Querier {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  base::Result<Rows> QueryArgs(const base::Context& ctx, const Statement& sql, std::span<const Value> args) override;
  RowResult QueryRowArgs(const base::Context& ctx, const Statement& sql, std::span<const Value> args) override;
  base::Result<ExecResult> ExecArgs(const base::Context& ctx, const Statement& sql,
                                    std::span<const Value> args) override;

  // Runs a text unprepared (the text protocol, no arguments): for DDL.
  base::Result<ExecResult> ExecText(const base::Context& ctx, std::string_view sql);

 private:
  friend struct TxRunner;
  Tx(detail::Pool& pool, detail::Connection& conn) : pool_(pool), conn_(conn) {}
  detail::Pool& pool_;
  detail::Connection& conn_;
};

// The body of a transaction. It may run up to four times (deadlock retry):
// whatever it does besides the database must bear being done again, and
// what it hands back should describe only the attempt that committed.
using TxFunc = std::function<base::Result<>(Tx&)>;

// One connection held apart from the pool, for work that needs the same
// session throughout (locks taken with GET_LOCK, session variables). Goes
// back to the pool when destroyed, or is thrown away if it broke.
class Conn final : public Querier {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  base::Result<Rows> QueryArgs(const base::Context& ctx, const Statement& sql, std::span<const Value> args) override;
  RowResult QueryRowArgs(const base::Context& ctx, const Statement& sql, std::span<const Value> args) override;
  base::Result<ExecResult> ExecArgs(const base::Context& ctx, const Statement& sql,
                                    std::span<const Value> args) override;
  base::Result<ExecResult> ExecText(const base::Context& ctx, std::string_view sql);

  // A transaction on this connection, retried like DB::Tx.
  base::Result<> Tx(const base::Context& ctx, const TxFunc& body);

  void Release();

 private:
  friend class DB;
  Conn(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> conn);
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::Connection> conn_;
};

struct Options {
  int max_open = 32;
  int max_idle = 32;
  // A connection is retired this long after it was opened.
  std::chrono::nanoseconds max_lifetime = std::chrono::minutes(5);
  // Prepared statements kept per connection, least recently used dropped
  // first, so that a pool never nears the server's max_prepared_stmt_count.
  size_t statements_per_connection = 256;
};

struct PoolStats {
  int open = 0;
  int idle = 0;
  int in_use = 0;
  size_t prepared_statements = 0;  // over all connections
};

class DB final : public Querier {
 public:
  // Connects lazily: a bad address fails here, an unreachable server at the
  // first use (see Ping).
  static base::Result<std::unique_ptr<DB>> Open(const Dsn& dsn, Options options = {});
  static base::Result<std::unique_ptr<DB>> Open(std::string_view dsn, Options options = {});

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB() override;

  base::Result<> Ping(const base::Context& ctx);

  // Closes the idle connections and the prepared statements; connections
  // in use close when they come back. Every later operation fails with
  // ErrClosed.
  base::Result<> Close();

  // A connection of the pool held for the caller alone.
  base::Result<Conn> Raw(const base::Context& ctx);

  base::Result<Rows> QueryArgs(const base::Context& ctx, const Statement& sql, std::span<const Value> args) override;
  // A statement the server cannot prepare shows its error unwrapped when
  // the row is read.
  RowResult QueryRowArgs(const base::Context& ctx, const Statement& sql, std::span<const Value> args) override;
  // A statement that loses a deadlock is run again, as a transaction is.
  base::Result<ExecResult> ExecArgs(const base::Context& ctx, const Statement& sql,
                                    std::span<const Value> args) override;

  // Runs `body` in a transaction (server's default isolation). A body that
  // fails rolls back and its error comes back unchanged; a deadlock (1213)
  // or changed record (1020) anywhere in the attempt, begin and commit
  // included, runs it again after 5, 10 and 20 ms: at most four runs. A
  // context that ends during a wait returns the last conflict at once.
  // Errors of its own: "sqldb: begin transaction: %w", "sqldb: commit: %w".
  base::Result<> Tx(const base::Context& ctx, const TxFunc& body);

  PoolStats Stats() const;

 private:
  explicit DB(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace kuv::store::sqldb
