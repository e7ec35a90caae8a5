/*
 * Runs SQL over the MySQL client library for three front ends: the database handle, a connection
 * held by its caller, and an open transaction. Parameterised statements pass through a
 * cancellation guard, are prepared or found in the connection's cache, bound, executed and read
 * fully into memory, so the connection can go back to the pool before the caller looks at a row.
 * Plain text takes a shorter path without preparing, which also carries the transaction commands.
 * Failures remember whether they arose before execution, and that decides their wording. Conflicts
 * between transactions are retried around a whole unit of work, not inside one.
 */
#include "store/sqldb/sqldb.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "base/text.h"
#include "store/sqldb/pool.h"

namespace kuv::store::sqldb {

using base::Context;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

// Returned by RowResult::Get when the query itself succeeded but gave nothing, so a caller can
// tell absence from failure.
const Error ErrNoRows = Error::Sentinel("sql: no rows in result set");
const Error ErrClosed = Error::Sentinel("sql: database is closed");

namespace {

// Process-wide count, raised just before a statement is sent, so failed executions and retries
// count too. A whole text batch counts as one. Relaxed order is enough because no other data is
// published through it.
std::atomic<uint64_t> statements_sent{0};

// Depth-first search: the error's own payload is tested first, then its causes. A payload that
// fails the predicate does not end the search, so a match may lie below another MySQLError.
bool ChainHas(const Error& err, const std::function<bool(const MySQLError&)>& pred) {
  if (const auto* p = std::any_cast<MySQLError>(&err.Payload()); p != nullptr && pred(*p)) return true;
  for (const Error& c : err.Causes()) {
    if (ChainHas(c, pred)) return true;
  }
  return false;
}

}  // namespace

std::optional<MySQLError> ServerError(const Error& err) { return base::As<MySQLError>(err); }

uint64_t StatementsSent() { return statements_sent.load(std::memory_order_relaxed); }

bool HasErrorNumber(const Error& err, unsigned number) {
  return ChainHas(err, [number](const MySQLError& e) { return e.number == number; });
}

// Decides what TxRunner::Retry runs again. The whole chain is searched, so a conflict still counts
// after a layer such as the commit step has wrapped it as a cause.
bool TransientConflict(const Error& err) {
  return ChainHas(err, [](const MySQLError& e) { return e.number == 1213 || e.number == 1020; });
}

// Appends placeholder groups to the text: Rows(2, 3) adds "(?,?,?),(?,?,?)". The caller then
// passes rows times cols arguments, row by row; RunOn rejects another count. With zero or negative
// sizes the statement comes back unchanged, so an empty batch must be handled before the call.
Statement Statement::Rows(int64_t rows, int64_t cols) const {
  if (rows <= 0 || cols <= 0) return *this;
  std::string group = "(";
  for (int64_t c = 0; c < cols; ++c) group += c == 0 ? "?" : ",?";
  group += ")";
  std::string out(text_);
  out.reserve(out.size() + static_cast<size_t>(rows) * (group.size() + 1));
  for (int64_t r = 0; r < rows; ++r) {
    if (r > 0) out += ',';
    out += group;
  }
  return Statement(std::move(out));
}

// Cuts a range out of a row, for instance one table's columns of a join. The range is clamped, not
// rejected: with 5 cells, Part(3, 9) gives the last 2 and Part(7, 1) gives none.
Row Row::Part(size_t from, size_t count) const {
  from = std::min(from, cells_.size());
  // Clamped after from, so the subtraction cannot wrap and from + count below cannot overflow.
  count = std::min(count, cells_.size() - from);
  const auto first = static_cast<std::ptrdiff_t>(from), last = static_cast<std::ptrdiff_t>(from + count);
  auto names = std::make_shared<std::vector<std::string>>();
  // If the name list does not cover the range, the part gets no names at all rather than shifted
  // ones; ColumnError then reports an empty name.
  if (columns_ && columns_->size() >= from + count) names->assign(columns_->begin() + first, columns_->begin() + last);
  return Row(std::move(names), std::vector<Value>(cells_.begin() + first, cells_.begin() + last));
}

Error Row::CountError(size_t n) const {
  return Errorf("sql: expected {} destination arguments in Scan, not {}", cells_.size(), n);
}

Error Row::IndexError(size_t i) const {
  return Errorf("sql: column index {} out of range ({} columns)", i, cells_.size());
}

Error Row::ColumnError(size_t i, const Error& cause) const {
  std::string name = columns_ && i < columns_->size() ? (*columns_)[i] : std::string();
  return Errorf("sql: Scan error on column index {}, name {}: {}", i, base::Quote(name), cause);
}

// The query's own error comes before the empty check. Rows after the first are ignored without an
// error.
Result<Row> RowResult::Get() const {
  if (!rows_) return Fail(rows_.error());
  if (rows_->Empty()) return Fail(ErrNoRows);
  return (*rows_)[0];
}

// ---------------------------------------------------------------------------
// Running statements on one connection

namespace {

// RunOn fills one half: rows when the statement has result columns, exec otherwise. The other half
// keeps its defaults.
struct Outcome {
  Rows rows;
  ExecResult exec;
};

// A failure, and whether it came from preparing the statement.
struct RunError {
  Error err;
  // Also set when the context had already ended or no connection could be had, so those failures
  // get the same "sqldb: prepare:" prefix from Finish.
  bool at_prepare;
};
using RunResult = std::expected<Outcome, RunError>;

std::unexpected<RunError> Failed(Error e, bool at_prepare = false) {
  return std::unexpected<RunError>(RunError{std::move(e), at_prepare});
}

// Returns a statement handle that stays in the connection's cache under its exact text. Callers
// must not close it, and must leave no unread result on it, since the next run of the same text
// gets the same handle.
Result<MYSQL_STMT*> Prepare(detail::Connection& c, std::string_view text) {
  if (MYSQL_STMT* s = c.stmts.Find(text)) return s;
  MYSQL_STMT* s = mysql_stmt_init(c.mysql);
  if (s == nullptr) return Fail(detail::ConnError(c.mysql));
  if (mysql_stmt_prepare(s, text.data(), text.size()) != 0) {
    // The message lives in the statement handle, so it has to be copied out before the handle is
    // closed.
    Error err = detail::StmtError(s);
    mysql_stmt_close(s);
    return Fail(err);
  }
  // Makes mysql_stmt_store_result work out each column's longest value, which ReadRows uses to
  // size its buffers. Without it max_length would stay 0 and longer cells would each need a second
  // fetch.
  my_bool update_max_length = 1;
  mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
  c.stmts.Add(text, s);
  return s;
}

// Splits a time into calendar fields at millisecond precision. Rounding goes down, not toward
// zero, so times before 1970 keep a non-negative time of day: one millisecond before the epoch
// becomes 1969-12-31 23:59:59.999.
MYSQL_TIME ToMysqlTime(base::Time t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(ms);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(ms - days);
  MYSQL_TIME mt;
  std::memset(&mt, 0, sizeof mt);
  mt.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  mt.month = static_cast<unsigned>(ymd.month());
  mt.day = static_cast<unsigned>(ymd.day());
  mt.hour = static_cast<unsigned>(hms.hours().count());
  mt.minute = static_cast<unsigned>(hms.minutes().count());
  mt.second = static_cast<unsigned>(hms.seconds().count());
  // The library counts this field in microseconds, so 999 ms is stored as 999000.
  mt.second_part = static_cast<unsigned long>(hms.subseconds().count()) * 1000;
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

base::Time FromMysqlTime(const MYSQL_TIME& mt) {
  // MySQL's zero date is no calendar day, so it maps to the default Time. Callers cannot tell it
  // from a stored value equal to that default.
  if (mt.year == 0 && mt.month == 0 && mt.day == 0) return base::Time{};
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(mt.year)), std::chrono::month(mt.month),
                                  std::chrono::day(mt.day)};
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(mt.hour) + std::chrono::minutes(mt.minute) +
           std::chrono::seconds(mt.second) + std::chrono::microseconds(mt.second_part);
  return std::chrono::time_point_cast<base::Time::duration>(t);
}

// Parameter buffers that must outlive the execution.
struct ParamBinds {
  // Holds raw pointers into the vectors below and into the caller's arguments. None of them may be
  // resized or destroyed between BindParams and the end of mysql_stmt_execute.
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
  std::vector<signed char> tinies;
  std::vector<unsigned long> lengths;
};

// Fills one slot per argument in all four vectors. They are sized up front because the loop takes
// addresses of their elements, and later growth would leave the binds dangling.
void BindParams(std::span<const Value> args, ParamBinds& p) {
  size_t n = args.size();
  p.binds.assign(n, MYSQL_BIND{});
  p.times.assign(n, MYSQL_TIME{});
  p.tinies.assign(n, 0);
  p.lengths.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = p.binds[i];
    const auto& v = args[i].Get();
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* x = std::get_if<int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      // The bind structure wants a non-const pointer, but the library only reads parameter
      // buffers, so the caller's value is used in place without a copy.
      b.buffer = const_cast<int64_t*>(x);
    } else if (auto* u = std::get_if<uint64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(u);
      b.is_unsigned = 1;
    } else if (auto* d = std::get_if<double>(&v)) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = const_cast<double*>(d);
    } else if (auto* flag = std::get_if<bool>(&v)) {
      // The library reads a TINY parameter as one signed byte, so the bool is copied into storage
      // of that type.
      p.tinies[i] = *flag ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_TINY;
      b.buffer = &p.tinies[i];
    } else if (auto* s = std::get_if<std::string>(&v)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());
      // The length is passed explicitly, so text containing zero bytes is sent whole.
      p.lengths[i] = s->size();
      b.buffer_length = s->size();
      b.length = &p.lengths[i];
    } else if (auto* bytes = std::get_if<Bytes>(&v)) {
      // Sent as a blob, so the server takes the bytes as binary and does no character set
      // conversion on them.
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = const_cast<char*>(bytes->data.data());
      p.lengths[i] = bytes->data.size();
      b.buffer_length = bytes->data.size();
      b.length = &p.lengths[i];
    } else if (auto* t = std::get_if<base::Time>(&v)) {
      p.times[i] = ToMysqlTime(*t);
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &p.times[i];
    }
  }
}

enum class CellKind { kInt, kUint, kDouble, kTime, kText, kBytes };

// Landing area for one result column, overwritten by each fetch; ReadRows copies a cell out before
// fetching the next row. The library keeps the addresses of these members while fetching.
struct ResultColumn {
  CellKind kind;
  // Receives both signed and unsigned integers; kind tells how the bits are to be read.
  int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> buf;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

CellKind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return (f.flags & UNSIGNED_FLAG) ? CellKind::kUint : CellKind::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return CellKind::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_NEWDATE: return CellKind::kTime;
    // DECIMAL and TIME also report the binary character set, yet arrive as readable text, hence
    // the exceptions below. Keeping DECIMAL as text also preserves its exact digits, which a
    // double could not.
    default:
      // Character data in the binary character set (63) is bytes: BLOB,
      // VARBINARY, BIT.
      return f.charsetnr == 63 && f.type != MYSQL_TYPE_NEWDECIMAL && f.type != MYSQL_TYPE_DECIMAL &&
                     f.type != MYSQL_TYPE_TIME
                 ? CellKind::kBytes
                 : CellKind::kText;
  }
}

// Copies a whole result set into memory. The caller frees the statement's result whether this
// succeeds or fails.
Result<Rows> ReadRows(MYSQL_STMT* s) {
  // Must come before the buffers are set up: buffering the result on the client is what makes
  // max_length and the row count known.
  if (mysql_stmt_store_result(s) != 0) return Fail(detail::StmtError(s));
  unsigned n = mysql_stmt_field_count(s);
  // Owned by the statement, so there is no metadata set to free on the many ways out of this
  // function.
  MYSQL_FIELD* fields = s->fields;
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<ResultColumn> cols(n);
  std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
  for (unsigned i = 0; i < n; ++i) {
    names->emplace_back(fields[i].name, fields[i].name_length);
    ResultColumn& c = cols[i];
    MYSQL_BIND& b = binds[i];
    c.kind = KindOf(fields[i]);
    b.is_null = &c.is_null;
    b.error = &c.error;
    b.length = &c.length;
    switch (c.kind) {
      case CellKind::kInt:
      case CellKind::kUint:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = c.kind == CellKind::kUint;
        break;
      case CellKind::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
        break;
      case CellKind::kTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.t;
        break;
      case CellKind::kText:
      case CellKind::kBytes:
        // Sized for the longest value in this result, with a floor: a max_length of 5 gives 17
        // bytes, 100 gives 101. The floor keeps the buffer usable for empty or all-NULL columns.
        c.buf.resize(std::max<unsigned long>(fields[i].max_length, 16) + 1);
        b.buffer_type = c.kind == CellKind::kBytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = c.buf.data();
        b.buffer_length = c.buf.size();
        break;
    }
  }
  if (n > 0 && mysql_stmt_bind_result(s, binds.data()) != 0) return Fail(detail::StmtError(s));

  std::vector<Row> rows;
  rows.reserve(mysql_stmt_num_rows(s));
  // One name list is shared by the result and its rows, so a row kept on its own keeps its names
  // alive.
  std::shared_ptr<const std::vector<std::string>> shared_names = names;
  for (;;) {
    int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) break;
    // 1 is the library's failure code. MYSQL_DATA_TRUNCATED is let through on purpose, since long
    // cells are completed one by one below.
    if (rc == 1) return Fail(detail::StmtError(s));
    std::vector<Value> cells(n);
    for (unsigned i = 0; i < n; ++i) {
      ResultColumn& c = cols[i];
      // The library does not write the buffer for NULL, so it may still hold an earlier row's
      // value. The cell keeps its default Value instead.
      if (c.is_null) continue;
      switch (c.kind) {
        case CellKind::kInt: cells[i] = Value(Value::Variant(c.i)); break;
        // The cast restores unsigned values above the signed range: bits stored as -1 come back as
        // 18446744073709551615.
        case CellKind::kUint: cells[i] = Value(Value::Variant(static_cast<uint64_t>(c.i))); break;
        case CellKind::kDouble: cells[i] = Value(Value::Variant(c.d)); break;
        case CellKind::kTime: cells[i] = Value(Value::Variant(FromMysqlTime(c.t))); break;
        case CellKind::kText:
        case CellKind::kBytes: {
          std::string data;
          // length is the full size of the value even when the fetch cut it short. A 40-byte cell
          // in a 17-byte buffer is read again from offset 0 into a string of 40 bytes.
          if (c.length > c.buf.size()) {
            // Longer than the buffer sized from max_length: fetch it whole.
            data.resize(c.length);
            MYSQL_BIND one{};
            unsigned long len = 0;
            one.buffer_type = binds[i].buffer_type;
            one.buffer = data.data();
            one.buffer_length = data.size();
            one.length = &len;
            if (mysql_stmt_fetch_column(s, &one, i, 0) != 0) return Fail(detail::StmtError(s));
          } else {
            data.assign(c.buf.data(), c.length);
          }
          cells[i] = c.kind == CellKind::kBytes ? Value(Value::Variant(Bytes{std::move(data)}))
                                                : Value(Value::Variant(std::move(data)));
          break;
        }
      }
    }
    rows.emplace_back(shared_names, std::move(cells));
  }
  return Rows(shared_names, std::move(rows));
}

// Prepares (or finds) the statement on `c`, runs it with `args`, and reads
// its rows or its write result.
RunResult RunOn(detail::Connection& c, std::string_view text, std::span<const Value> args) {
  auto s = Prepare(c, text);
  if (!s) return Failed(s.error(), true);
  MYSQL_STMT* stmt = *s;
  unsigned long want = mysql_stmt_param_count(stmt);
  // Checked before binding because the library reads as many binds as the statement has
  // placeholders, and would run past a shorter array.
  if (want != args.size()) return Failed(Errorf("sql: expected {} arguments, got {}", want, args.size()));
  ParamBinds params;
  if (want > 0) {
    BindParams(args, params);
    if (mysql_stmt_bind_param(stmt, params.binds.data()) != 0) return Failed(detail::StmtError(stmt));
  }
  statements_sent.fetch_add(1, std::memory_order_relaxed);
  if (mysql_stmt_execute(stmt) != 0) return Failed(detail::StmtError(stmt));
  Outcome out;
  // A statement with result columns has rows to read, even if there are none; one without has only
  // counts.
  if (mysql_stmt_field_count(stmt) > 0) {
    auto rows = ReadRows(stmt);
    // Freed before the error check, so a failed read does not leave a pending result on the cached
    // statement.
    mysql_stmt_free_result(stmt);
    if (!rows) return Failed(rows.error());
    out.rows = std::move(*rows);
  } else {
    out.exec.rows_affected = mysql_stmt_affected_rows(stmt);
    out.exec.last_insert_id = mysql_stmt_insert_id(stmt);
  }
  // Further results (a procedure's status) are read and dropped.
  while (mysql_stmt_more_results(stmt)) {
    // Above 0 is a failure, 0 is another result and -1 is the end. Stopping early would leave the
    // connection out of sync for the next statement.
    if (mysql_stmt_next_result(stmt) > 0) return Failed(detail::StmtError(stmt));
    mysql_stmt_free_result(stmt);
  }
  return out;
}

RunResult GuardedRun(detail::Pool& pool, detail::Connection& c, const Context& ctx, std::string_view text,
                     std::span<const Value> args) {
  // Checked here as well as in Guarded, so that a context already over is reported as a failure
  // before execution.
  if (auto e = ctx.Err()) return Failed(*e, true);
  // Guarded passes on only an Error, and may swap it for the context's, so this flag travels
  // outside it.
  bool at_prepare = false;
  auto r = pool.Guarded(c, ctx, [&]() -> Result<Outcome> {
    auto run = RunOn(c, text, args);
    if (!run) {
      at_prepare = run.error().at_prepare;
      return Fail(run.error().err);
    }
    return std::move(*run);
  });
  if (!r) return Failed(r.error(), at_prepare);
  return std::move(*r);
}

// Sends text as it stands and reads all its results, dropping any rows. The counts returned are
// those of the last statement without a result set. If a later statement in a batch fails, its
// error is returned although earlier ones have already run.
Result<ExecResult> RunText(detail::Connection& c, std::string_view sql) {
  MYSQL* m = c.mysql;
  statements_sent.fetch_add(1, std::memory_order_relaxed);
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return Fail(detail::ConnError(m));
  ExecResult out;
  for (;;) {
    MYSQL_RES* res = mysql_store_result(m);
    if (res != nullptr) {
      mysql_free_result(res);
    } else if (mysql_field_count(m) != 0) {
      // No result although columns were announced: reading the rows failed, as opposed to a
      // statement that has none.
      return Fail(detail::ConnError(m));
    } else {
      out.rows_affected = mysql_affected_rows(m);
      out.last_insert_id = mysql_insert_id(m);
    }
    int more = mysql_next_result(m);
    if (more > 0) return Fail(detail::ConnError(m));
    if (more < 0) break;
  }
  return out;
}

Result<ExecResult> GuardedText(detail::Pool& pool, detail::Connection& c, const Context& ctx, std::string_view sql) {
  return pool.Guarded(c, ctx, [&] { return RunText(c, sql); });
}

Error PrepareError(const Error& e) { return Errorf("sqldb: prepare: {}", e); }

// Query and Exec share everything but what they hand back.
template <typename Get>
auto Finish(RunResult r, Get get) -> Result<decltype(get(std::declval<Outcome&>()))> {
  if (!r) {
    if (r.error().at_prepare) return Fail(PrepareError(r.error().err));
    return Fail(r.error().err);
  }
  return get(*r);
}

Result<Rows> FinishQuery(RunResult r) {
  return Finish(std::move(r), [](Outcome& o) { return std::move(o.rows); });
}
Result<ExecResult> FinishExec(RunResult r) {
  return Finish(std::move(r), [](Outcome& o) { return o.exec; });
}
// One-row queries report a statement the server would not prepare as the
// server's own error, when the row is read.
RowResult FinishQueryRow(RunResult r) {
  if (!r) return RowResult(Fail(r.error().err));
  return RowResult(std::move(r->rows));
}

}  // namespace

// ---------------------------------------------------------------------------
// Transactions

struct TxRunner {
  // One attempt on `c`: begin, body, commit or roll back.
  static Result<> Once(detail::Pool& pool, detail::Connection& c, const Context& ctx, const TxFunc& body) {
    // If this fails there is no transaction to undo, so no rollback is sent.
    if (auto r = GuardedText(pool, c, ctx, "START TRANSACTION"); !r) {
      return Fail(Errorf("sqldb: begin transaction: {}", r.error()));
    }
    // Borrows the pool and connection by reference; the body must not keep it beyond its own call.
    Tx tx(pool, c);
    Result<> r = body(tx);
    if (!r) {
      Rollback(pool, c);
      // Returned unwrapped, so Retry sees the conflict, provided the body passes on the error it
      // got from its statement.
      return r;
    }
    // The body can succeed although the context has ended. GuardedText would then refuse the
    // COMMIT and the connection would be written off; rolling back first lets it be reused.
    if (auto e = ctx.Err()) {
      Rollback(pool, c);
      return Fail(Errorf("sqldb: commit: {}", *e));
    }
    if (auto done = GuardedText(pool, c, ctx, "COMMIT"); !done) {
      c.broken = true;  // the transaction's fate is unknown; nobody reuses it
      return Fail(Errorf("sqldb: commit: {}", done.error()));
    }
    return {};
  }

  // Runs on the background context, because the caller's may be the very reason for rolling back
  // and would stop the command from being sent. If it fails, the connection is marked broken so
  // that an open transaction is not lent to the next user.
  static void Rollback(detail::Pool& pool, detail::Connection& c) {
    if (c.broken || c.interrupted.load()) return;
    if (!GuardedText(pool, c, Context::Background(), "ROLLBACK")) c.broken = true;
  }

  // Runs attempts until one is not a transient conflict or four have run.
  // The last attempt's result, whatever it carries.
  template <typename Attempt>
  static auto Retry(const Context& ctx, Attempt attempt) -> decltype(attempt()) {
    // Waits 5, 10 and 20 ms between the four attempts. The attempt must be repeatable: anything a
    // transaction body does outside the database happens again on each run.
    for (int n = 0;; ++n) {
      auto r = attempt();
      if (r || !TransientConflict(r.error()) || n == 3) return r;
      // When the wait is cut short, the caller gets the conflict in hand, not the context's error.
      if (ctx.WaitFor(std::chrono::milliseconds(5) * (1 << n))) return r;
    }
  }
};

// Statements in a transaction are not retried alone, since the server may have undone the earlier
// ones with it; TxRunner repeats the whole body instead.
Result<Rows> Tx::QueryArgs(const Context& ctx, const Statement& sql, std::span<const Value> args) {
  return FinishQuery(GuardedRun(pool_, conn_, ctx, sql.Text(), args));
}
RowResult Tx::QueryRowArgs(const Context& ctx, const Statement& sql, std::span<const Value> args) {
  return FinishQueryRow(GuardedRun(pool_, conn_, ctx, sql.Text(), args));
}
Result<ExecResult> Tx::ExecArgs(const Context& ctx, const Statement& sql, std::span<const Value> args) {
  return FinishExec(GuardedRun(pool_, conn_, ctx, sql.Text(), args));
}
Result<ExecResult> Tx::ExecText(const Context& ctx, std::string_view sql) {
  return GuardedText(pool_, conn_, ctx, sql);
}

// ---------------------------------------------------------------------------
// Conn

Conn::Conn(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}
// The source is left with null pointers, so its destructor returns nothing and the connection goes
// back once.
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // The connection held so far must go back to its own pool before pool_ is overwritten. Without
    // the self check, a self-move would give the connection away.
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}
Conn::~Conn() { Release(); }

// May be called repeatedly: the move leaves conn_ null. pool_ is kept, but later calls on this
// object fail with ReleasedError.
void Conn::Release() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
  conn_.reset();
}

namespace {
Error ReleasedError() { return Error("sqldb: connection already released"); }
}  // namespace

// Runs once, with no retry on a conflict, unlike the same call on DB.
Result<Rows> Conn::QueryArgs(const Context& ctx, const Statement& sql, std::span<const Value> args) {
  if (!conn_) return Fail(ReleasedError());
  return FinishQuery(GuardedRun(*pool_, *conn_, ctx, sql.Text(), args));
}
RowResult Conn::QueryRowArgs(const Context& ctx, const Statement& sql, std::span<const Value> args) {
  if (!conn_) return RowResult(Fail(ReleasedError()));
  return FinishQueryRow(GuardedRun(*pool_, *conn_, ctx, sql.Text(), args));
}
Result<ExecResult> Conn::ExecArgs(const Context& ctx, const Statement& sql, std::span<const Value> args) {
  if (!conn_) return Fail(ReleasedError());
  return FinishExec(GuardedRun(*pool_, *conn_, ctx, sql.Text(), args));
}
Result<ExecResult> Conn::ExecText(const Context& ctx, std::string_view sql) {
  if (!conn_) return Fail(ReleasedError());
  return GuardedText(*pool_, *conn_, ctx, sql);
}
// All attempts use this one connection, so session state such as temporary tables and user
// variables is there for each of them.
Result<> Conn::Tx(const Context& ctx, const TxFunc& body) {
  if (!conn_) return Fail(ReleasedError());
  return TxRunner::Retry(ctx, [&] { return TxRunner::Once(*pool_, *conn_, ctx, body); });
}

// ---------------------------------------------------------------------------
// DB

Result<std::unique_ptr<DB>> DB::Open(const Dsn& dsn, Options options) {
  auto cfg = detail::ConfigFromDsn(dsn);
  if (!cfg) return Fail(cfg.error());
  // Shared ownership, because a Conn from Raw holds the pool too and may outlive the DB.
  return std::unique_ptr<DB>(new DB(std::make_shared<detail::Pool>(std::move(*cfg), options)));
}

Result<std::unique_ptr<DB>> DB::Open(std::string_view dsn, Options options) {
  auto parsed = ParseDsn(dsn);
  if (!parsed) return Fail(parsed.error());
  return Open(*parsed, options);
}

// Closes the pool explicitly, since dropping this reference alone would not destroy it while a
// Conn still holds one.
DB::~DB() { pool_->Close(); }

Result<> DB::Close() {
  pool_->Close();
  return {};
}

PoolStats DB::Stats() const { return pool_->Stats(); }

Result<> DB::Ping(const Context& ctx) {
  auto c = pool_->Acquire(ctx);
  if (!c) return Fail(c.error());
  detail::Connection& conn = **c;
  auto r = pool_->Guarded(conn, ctx, [&]() -> Result<> {
    if (mysql_ping(conn.mysql) != 0) return Fail(detail::ConnError(conn.mysql));
    return {};
  });
  // Released on failure too; Guarded has already marked a lost connection broken, and Release
  // closes it. conn must not be used after this.
  pool_->Release(std::move(*c));
  return r;
}

// The connection counts against max_open until the Conn releases it, so a caller holding one and
// then using the DB may have to wait for another.
Result<Conn> DB::Raw(const Context& ctx) {
  auto c = pool_->Acquire(ctx);
  if (!c) return Fail(c.error());
  return Conn(pool_, std::move(*c));
}

namespace {

// A statement on a connection lent by the pool for the one call.
RunResult PooledRun(detail::Pool& pool, const Context& ctx, const Statement& sql, std::span<const Value> args) {
  auto c = pool.Acquire(ctx);
  if (!c) return Failed(c.error(), true);
  RunResult r = GuardedRun(pool, **c, ctx, sql.Text(), args);
  // The result owns its data by now, so nothing in it refers to the connection being handed back.
  pool.Release(std::move(*c));
  return r;
}

}  // namespace

Result<Rows> DB::QueryArgs(const Context& ctx, const Statement& sql, std::span<const Value> args) {
  // As in ExecArgs: a statement that writes and reports what it wrote (a
  // block ending in a SELECT) is rolled back whole when it loses a deadlock.
  return TxRunner::Retry(ctx, [&] { return FinishQuery(PooledRun(*pool_, ctx, sql, args)); });
}
// Not retried: a conflict reaches the caller as the server's error when the row is read.
RowResult DB::QueryRowArgs(const Context& ctx, const Statement& sql, std::span<const Value> args) {
  return FinishQueryRow(PooledRun(*pool_, ctx, sql, args));
}
Result<ExecResult> DB::ExecArgs(const Context& ctx, const Statement& sql, std::span<const Value> args) {
  // A statement outside a transaction that loses a deadlock was rolled back
  // whole by the server, so it is run again like a transaction body: a
  // conditional update that merely collided with another must not fail.
  return TxRunner::Retry(ctx, [&] { return FinishExec(PooledRun(*pool_, ctx, sql, args)); });
}

Result<> DB::Tx(const Context& ctx, const TxFunc& body) {
  return TxRunner::Retry(ctx, [&]() -> Result<> {
    auto c = pool_->Acquire(ctx);
    if (!c) return Fail(Errorf("sqldb: begin transaction: {}", c.error()));
    Result<> r = TxRunner::Once(*pool_, **c, ctx, body);
    // Returned before Retry waits, so no connection is held during the pause and the next attempt
    // may get a different one.
    pool_->Release(std::move(*c));
    return r;
  });
}

}  // namespace kuv::store::sqldb
