/*
 * Speaks to a MariaDB server through the C client library, turning its handles and return codes
 * into owned objects and Results. Connect hands out a MyConn that owns the connection. From there
 * a statement goes one of two ways: Exec and QueryText send plain text, while ExecArgs, Query and
 * Prepared::Run go through Prepare and RunStmt, which binds the arguments. Failures carry the
 * server's number as a MyError payload, which HasMyError looks for. Results are read to their end
 * before a method returns, so the connection is free for the next statement.
 */
#include "dbserver/myconn.h"

#include <mysql.h>

#include <cstring>
#include <limits>

namespace kuv::dbserver {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// Number 1062 with state "23000" and message "Duplicate entry" gives the text "Error 1062 (23000):
// Duplicate entry", and the payload keeps 1062 so that callers can test it without parsing that
// text.
base::Error Made(unsigned number, const char* state, const char* message) {
  return base::Error::WithPayload(fmt::format("Error {} ({}): {}", number, state, message), MyError{number});
}
base::Error ConnError(MYSQL* m) { return Made(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
// A statement handle keeps its own error, apart from the connection's, so failures of mysql_stmt_*
// calls are read here and not through ConnError.
base::Error StmtError(MYSQL_STMT* s) { return Made(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)); }

// Arguments bound to a statement; the binds point into it.
struct Bound {
  // The three vectors get their full size in the constructor and must not grow afterwards: the
  // binds hold the addresses of elements in the other two.
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;

  // Nothing is copied from the arguments: the buffers point straight at the values inside `args`,
  // so `args` must stay alive and unchanged until the statement has been executed. The const_casts
  // are there because MYSQL_BIND serves input and output alike with a plain void pointer; for
  // arguments the library reads from it.
  explicit Bound(const std::vector<MyParam>& args) : binds(args.size()), lengths(args.size()), nulls(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const MyParam& a = args[i];
      if (std::holds_alternative<std::monostate>(a)) {
        b.buffer_type = MYSQL_TYPE_NULL;
        nulls[i] = 1;
        b.is_null = &nulls[i];
      } else if (auto* si = std::get_if<int64_t>(&a)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(si);
      } else if (auto* ui = std::get_if<uint64_t>(&a)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<uint64_t*>(ui);
        // Without this flag the same 64 bits would be taken as signed, and 18446744073709551615
        // would arrive as -1.
        b.is_unsigned = 1;
      } else if (auto* d = std::get_if<double>(&a)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(d);
      } else {
        const std::string& s = std::get<std::string>(a);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        // The length is given apart from the data, so a string may hold zero bytes and still
        // arrive whole.
        lengths[i] = s.size();
        b.buffer_length = s.size();
        b.length = &lengths[i];
      }
    }
  }
};

// Binds and executes an already prepared statement. The result set, if there is one, is left on
// the handle for Query to collect, and Query ignores the returned number.
Result<uint64_t> RunStmt(MYSQL_STMT* s, const std::vector<MyParam>& args) {
  // mysql_stmt_bind_param takes an array without its size and reads as many binds as the statement
  // has placeholders, so a shorter list would be read past its end.
  if (mysql_stmt_param_count(s) != args.size())
    return Fail(Errorf("the statement takes {} arguments, not {}", mysql_stmt_param_count(s), args.size()));
  // Has to live until mysql_stmt_execute returns, since that call is what reads the bound buffers.
  Bound bound(args);
  if (!args.empty() && mysql_stmt_bind_param(s, bound.binds.data())) return Fail(StmtError(s));
  if (mysql_stmt_execute(s) != 0) return Fail(StmtError(s));
  return static_cast<uint64_t>(mysql_stmt_affected_rows(s));
}

// "hh:mm:ss" or a date and time, with `decimals` digits of fraction.
std::string TimeText(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
  std::string out;
  if (type == MYSQL_TYPE_TIME) {
    // A TIME can be longer than a day, and its days are folded into the hours: 1 day and 2 hours
    // come out as 26, as in "26:00:00".
    unsigned hours = t.hour + t.day * 24;
    out = fmt::format("{}{:02}:{:02}:{:02}", t.neg ? "-" : "", hours, t.minute, t.second);
  } else if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) {
    // Returns at once, so a date does not get a fraction whatever `decimals` says.
    return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
  } else {
    out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
  }
  // The microseconds are padded to six digits and then cut, not rounded: 120000 with 3 decimals
  // gives ".120", and 1500 gives ".001". A count of 0 or above 6 adds no fraction.
  if (decimals > 0 && decimals <= 6) {
    std::string frac = fmt::format("{:06}", t.second_part);
    out += "." + frac.substr(0, decimals);
  }
  return out;
}

}  // namespace

// False for an error that carries no MyError, such as the ones made here from plain text.
bool HasMyError(const base::Error& err, unsigned number) {
  auto e = base::As<MyError>(err);
  return e && e->number == number;
}

std::string CellText(const MyCell& c) {
  if (auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  if (auto* d = std::get_if<double>(&c)) return fmt::format("{}", *d);
  // Formatted as a float and not widened first: 0.1f gives "0.1", while the same value as a double
  // would give 0.10000000149011612.
  if (auto* f = std::get_if<float>(&c)) return fmt::format("{}", *f);
  return {};
}

// The handle belongs to this function until the MyConn is made, so a failure after mysql_init has
// to close it here.
Result<std::unique_ptr<MyConn>> MyConn::Connect(const MyOptions& o) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Fail("mysql: out of memory");
  unsigned timeout = 30;
  // The options act on the connection still to be made, so they have to be set before
  // mysql_real_connect. The timeout is in seconds.
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Sent by the library as soon as the connection stands, so no statement of the caller runs in
  // another time zone.
  if (o.utc) mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  const char* db = o.database.empty() ? nullptr : o.database.c_str();
  // The numeric address makes the library use TCP and the given port; the name "localhost" would
  // make it take the Unix socket instead.
  if (mysql_real_connect(m, "127.0.0.1", o.user.c_str(), o.password.c_str(), db, static_cast<unsigned>(o.port), nullptr,
                         0) == nullptr) {
    // The message lives inside the handle, so it is copied into the error before mysql_close frees
    // it.
    base::Error err = ConnError(m);
    mysql_close(m);
    return Fail(err);
  }
  return std::unique_ptr<MyConn>(new MyConn(m));
}

MyConn::~MyConn() { mysql_close(m_); }

Result<uint64_t> MyConn::Exec(const std::string& sql) {
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return Fail(ConnError(m_));
  // Even an unwanted result has to be fetched and freed, or the next command on this connection
  // would fail as out of sync. A null result is normal for a statement that returns no columns;
  // with a field count above 0 it means that the rows could not be read.
  MYSQL_RES* res = mysql_store_result(m_);
  if (res != nullptr)
    mysql_free_result(res);
  else if (mysql_field_count(m_) != 0)
    return Fail(ConnError(m_));
  uint64_t n = mysql_affected_rows(m_);
  // The library's "no count" is -1 cast to unsigned, which would otherwise look like
  // 18446744073709551615 changed rows.
  return n == static_cast<uint64_t>(-1) ? 0 : n;
}

Result<uint64_t> MyConn::ExecArgs(const std::string& sql, const std::vector<MyParam>& args) {
  auto p = Prepare(sql);
  if (!p) return Fail(p.error());
  // The Prepared is a local, so the statement is closed on the server as soon as this one run is
  // over.
  return (*p)->Run(args);
}

MyConn::Prepared::~Prepared() {
  if (stmt_) mysql_stmt_close(static_cast<MYSQL_STMT*>(stmt_));
}

// May be called again and again: each run binds its own arguments afresh, and nothing of the
// earlier ones is kept.
Result<uint64_t> MyConn::Prepared::Run(const std::vector<MyParam>& args) {
  return RunStmt(static_cast<MYSQL_STMT*>(stmt_), args);
}

Result<std::unique_ptr<MyConn::Prepared>> MyConn::Prepare(const std::string& sql) {
  MYSQL_STMT* s = mysql_stmt_init(m_);
  if (s == nullptr) return Fail(ConnError(m_));
  // Takes over the statement before it is prepared, so a refused text still closes it. The error
  // below is built first, while the handle is still open. The result does not keep the MyConn
  // alive, so it is to be used while that lives.
  auto p = std::unique_ptr<Prepared>(new Prepared());
  p->stmt_ = s;
  if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) return Fail(StmtError(s));
  return p;
}

// Runs the query, stores its whole result on the client, binds one buffer per column and then
// copies the buffers into a MyRow after each fetch. The order of calls matters: the longest value
// of a column is known only once the result is stored, and the buffers are sized from it.
Result<std::vector<MyRow>> MyConn::Query(const std::string& sql, const std::vector<MyParam>& args) {
  auto p = Prepare(sql);
  if (!p) return Fail(p.error());
  auto* s = static_cast<MYSQL_STMT*>((*p)->stmt_);
  if (auto r = RunStmt(s, args); !r) return Fail(r.error());
  my_bool update_max = 1;
  // Must be set before mysql_stmt_store_result, which then works out max_length while it stores
  // the rows. Without it max_length stays 0 and the byte buffers below would be one byte long.
  mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (mysql_stmt_store_result(s) != 0) return Fail(StmtError(s));
  MYSQL_RES* meta = mysql_stmt_result_metadata(s);
  std::vector<MyRow> rows;
  // A statement that yields no columns, such as an UPDATE, gives an empty list and not an error.
  if (meta == nullptr) return rows;
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> owned_meta(meta, mysql_free_result);
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);

  enum class Kind { kInt, kUint, kFloat, kDouble, kTime, kBytes };
  // The landing place of one column, overwritten by each fetch. The binds keep addresses of these
  // members, so the vector of Cols is made at full size and not resized.
  struct Col {
    Kind kind;
    int64_t i = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::string buf;
    unsigned long length = 0;
    my_bool null = 0;
    my_bool error = 0;
  };
  std::vector<Col> cols(n);
  std::vector<MYSQL_BIND> binds(n);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    Col& c = cols[i];
    b.is_null = &c.null;
    b.error = &c.error;
    b.length = &c.length;
    switch (fields[i].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_YEAR:
      case MYSQL_TYPE_LONGLONG:
        // Narrower unsigned types fit into int64_t, so they stay kInt; only an unsigned 64-bit
        // column can hold values that do not.
        c.kind =
            (fields[i].type == MYSQL_TYPE_LONGLONG && (fields[i].flags & UNSIGNED_FLAG)) ? Kind::kUint : Kind::kInt;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
        break;
      case MYSQL_TYPE_FLOAT:
        c.kind = Kind::kFloat;
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.f;
        break;
      case MYSQL_TYPE_DOUBLE:
        c.kind = Kind::kDouble;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_TIME:
        c.kind = Kind::kTime;
        b.buffer_type = fields[i].type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : fields[i].type;
        b.buffer = &c.t;
        b.buffer_length = sizeof c.t;
        break;
      default:
        c.kind = Kind::kBytes;
        // At least one byte, so that a column whose values are empty or NULL still has a real
        // buffer.
        c.buf.resize(std::max<unsigned long>(fields[i].max_length, 1));
        // This default takes in strings, blobs and DECIMAL. Asking for BLOB brings the bytes over
        // without a character set conversion, and a DECIMAL as its digits, with no rounding
        // through a double.
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = c.buf.data();
        b.buffer_length = c.buf.size();
        break;
    }
  }
  if (mysql_stmt_bind_result(s, binds.data()) != 0) return Fail(StmtError(s));
  for (;;) {
    int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return Fail(StmtError(s));
    MyRow row(n);
    for (unsigned i = 0; i < n; ++i) {
      Col& c = cols[i];
      // The buffers still hold the value of an earlier row when the column is NULL; the cell
      // simply stays at monostate.
      if (c.null) continue;
      switch (c.kind) {
        case Kind::kInt: row[i] = c.i; break;
        case Kind::kUint: {
          // MyCell has no unsigned kind, so a value above 9223372036854775807 is handed over as
          // decimal text: 18446744073709551615 becomes that string, while 42 stays an integer.
          auto u = static_cast<uint64_t>(c.i);
          if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            row[i] = std::to_string(u);
          else
            row[i] = c.i;
          break;
        }
        case Kind::kFloat: row[i] = c.f; break;
        case Kind::kDouble: row[i] = c.d; break;
        case Kind::kTime: row[i] = TimeText(c.t, fields[i].type, fields[i].decimals); break;
        case Kind::kBytes:
          // Truncation is reported by a fetch code other than 1, so it passes the check above.
          // Here `length` is the value's real size, and copying that many bytes from a smaller
          // buffer would read past its end.
          if (c.length > c.buf.size()) return Fail("mysql: a value outgrew its buffer");
          row[i] = std::string(c.buf.data(), c.length);
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// `names` is filled even when the query has columns but no rows. For a statement without a result
// set it is left as it was.
Result<std::vector<std::vector<std::optional<std::string>>>> MyConn::QueryText(const std::string& sql,
                                                                               std::vector<std::string>* names) {
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return Fail(ConnError(m_));
  MYSQL_RES* res = mysql_store_result(m_);
  std::vector<std::vector<std::optional<std::string>>> rows;
  if (res == nullptr) {
    if (mysql_field_count(m_) != 0) return Fail(ConnError(m_));
    return rows;
  }
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> owned(res, mysql_free_result);
  unsigned n = mysql_num_fields(res);
  if (names) {
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    names->clear();
    for (unsigned i = 0; i < n; ++i) names->emplace_back(fields[i].name, fields[i].name_length);
  }
  while (MYSQL_ROW r = mysql_fetch_row(res)) {
    // The lengths belong to the row just fetched and have to be asked for again after each fetch.
    // They let a value hold zero bytes; a null pointer in the row stands for NULL.
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<std::optional<std::string>> row(n);
    for (unsigned i = 0; i < n; ++i)
      if (r[i]) row[i] = std::string(r[i], lengths[i]);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kuv::dbserver
