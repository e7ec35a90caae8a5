/*
 * Runs SQL on MySQL and MariaDB servers through the C client library and turns the answers into
 * the shared Result and Schema types. Connect resolves the TLS settings to a name and hands a pool
 * the means to dial; each operation then leases a session, starts a Rows on it and reads that to
 * its end. A session whose state is in doubt is marked with Break before its lease ends.
 * Cancelling a context shuts the socket under a waiting call, and a read cut off that way is
 * killed from a second session, which also fetches its plan. The TLS registrations are shared by
 * the whole process behind a mutex.
 */
#include "datasource/mysql/mysql.h"

#include <mysql.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>

#include <date/date.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/sha.h>

#include "base/text.h"
#include "datasource/pool.h"
#include "datasource/tls.h"

namespace kuv::datasource::mysql {

namespace {

// 64 MiB, or 67,108,864 bytes: the largest packet the client library is told to accept.
constexpr unsigned long kMaxPacket = 64UL * 1024 * 1024;
// Dial does not look at the caller's context, so this limit is what bounds a connect from within.
constexpr unsigned kConnectTimeoutSeconds = 10;

// ---- TLS registrations ------------------------------------------------------------

struct Registrations {
  // Guards by_name, which RegisterTLS writes while Dial may be reading it for another connection.
  std::mutex mu;
  // The key is derived from the settings themselves, so registering the same settings again
  // replaces an entry instead of adding one.
  std::map<std::string, TLSSettings> by_name;
};

// The static is built on first use, which C++ makes safe between threads and independent of
// start-up order.
Registrations& TheRegistrations() {
  static Registrations r;
  return r;
}

// Returns a copy made under the lock, so the caller can read it after the lock is gone and another
// thread replaces the entry.
std::optional<TLSSettings> Registered(const std::string& name) {
  auto& r = TheRegistrations();
  std::lock_guard lock(r.mu);
  auto it = r.by_name.find(name);
  if (it == r.by_name.end()) return std::nullopt;
  return it->second;
}

// ---- Connections ---------------------------------------------------------------------

struct Settings {
  std::string host, user, password, database;
  unsigned port = 3306;
  std::string tls;  // a registration name, "skip-verify", "true" or empty
};

// Owns one client handle and closes it when destroyed. Keep it behind a unique_ptr as Dial does: a
// copied Session would close the same handle twice.
struct Session {
  MYSQL* m = nullptr;
  ~Session() {
    if (m != nullptr) mysql_close(m);
  }
  // Needs a connected handle. The descriptor still belongs to the library, so callers may shut it
  // down but must not close it.
  int Fd() const { return static_cast<int>(mysql_get_socket(m)); }
};

// Gives texts such as "Error 1064 (42000): ..." with the server's message at the end. Call it
// before anything else uses the handle, since a later call replaces the stored error.
base::Error ClientError(MYSQL* m) {
  return base::Error(fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
}

// A statement's failure with its cause. A fetch of streamed rows that loses
// its connection (or is killed) leaves the error on the connection and none
// on the statement, so the connection is asked then.
base::Error StmtError(MYSQL_STMT* s) {
  if (mysql_stmt_errno(s) == 0 && s->mysql != nullptr && mysql_errno(s->mysql) != 0) return ClientError(s->mysql);
  return base::Error(
      fmt::format("Error {} ({}): {}", mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)));
}

// Refuses every file a server asks for, whatever the server claims.
int RefuseInit(void**, const char*, void*) { return 1; }
// A negative count tells the library that reading failed, so no file content is sent even if a
// read is attempted.
int RefuseRead(void*, char*, unsigned int) { return -1; }
void RefuseEnd(void*) {}
// The library calls this for the reason after a refusal. The text is cut to fit len, and the
// returned number becomes the error code.
int RefuseError(void*, char* msg, unsigned int len) {
  std::snprintf(msg, len, "this client does not send local files");
  return 2068;
}

}  // namespace

// Removes the modes that change how quotes and backslashes are read, and keeps the rest. The added
// outer commas let a name match whole at either end of the list: "ANSI_QUOTES,STRICT_TRANS_TABLES"
// becomes ",ANSI_QUOTES,STRICT_TRANS_TABLES,", then ",STRICT_TRANS_TABLES,", and TRIM leaves
// "STRICT_TRANS_TABLES". Each match is replaced by a comma, not by nothing, so its neighbours stay
// separated.
const char* const kSessionModeStatement =
    "SET SESSION sql_mode = TRIM(BOTH ',' FROM "
    "REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
    "',ANSI_QUOTES,', ','), ',NO_BACKSLASH_ESCAPES,', ','), ',ANSI,', ','), ',ORACLE,', ','), "
    "',MSSQL,', ','), ',DB2,', ','), ',POSTGRESQL,', ','), ',MAXDB,', ','))";

namespace {

// Makes one connected session. The options must be set between mysql_init and mysql_real_connect
// to have effect. On an early return the unique_ptr closes the handle.
base::Result<std::unique_ptr<Session>> Dial(const Settings& s) {
  auto session = std::make_unique<Session>();
  session->m = mysql_init(nullptr);
  if (session->m == nullptr) return base::Fail("the MySQL client could not be made");
  MYSQL* m = session->m;
  unsigned int off = 0;
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  unsigned long packet = kMaxPacket;
  unsigned int timeout = kConnectTimeoutSeconds;
  // Local file loading is switched off here and refused again by the handler set below, so neither
  // one stands alone.
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &off);
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The library sends this as part of connecting, so the session has its SQL mode before the first
  // statement of a caller.
  mysql_optionsv(m, MYSQL_INIT_COMMAND, kSessionModeStatement);
  mysql_set_local_infile_handler(m, RefuseInit, RefuseRead, RefuseEnd, RefuseError, nullptr);
  if (!s.tls.empty()) {
    my_bool yes = 1;
    // Without this a server that offers no TLS could be talked to in plain text.
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
    my_bool verify = 0;
    // Three cases: "true" checks the server's certificate with no CA of our own, "skip-verify"
    // encrypts without checking, and any other name must be in the registrations.
    if (s.tls == "true") {
      verify = 1;
    } else if (s.tls != "skip-verify") {
      auto reg = Registered(s.tls);
      if (!reg) return base::Fail(base::Errorf("the TLS settings {} are not registered", base::Quote(s.tls)));
      verify = reg->Verify ? 1 : 0;
      if (reg->CA) mysql_optionsv(m, MYSQL_OPT_SSL_CA, reg->CA->Path().c_str());
      // The key is read without a test of its own: MakeTLS refuses a certificate that lacks its
      // key.
      if (reg->ClientCert) {
        mysql_optionsv(m, MYSQL_OPT_SSL_CERT, reg->ClientCert->Path().c_str());
        mysql_optionsv(m, MYSQL_OPT_SSL_KEY, reg->ClientKey->Path().c_str());
      }
    }
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  // The final 0 asks for no client flags, among them the one that lets a single text carry several
  // statements.
  if (mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(), s.port, nullptr,
                         0) == nullptr) {
    // The error is copied out of the handle before the session is destroyed and closes it.
    return base::Fail(ClientError(m));
  }
  return session;
}

class MySQLPool : public Pool {
 public:
  // Gives the session pool its two callbacks: one dials from a private copy of the settings, the
  // other tells by a ping whether a session still works.
  explicit MySQLPool(Settings s)
      : sessions_([s](const base::Context&) { return Dial(s); },
                  [](Session& sess) { return mysql_ping(sess.m) == 0; }) {}

  base::Result<void> Ping(const base::Context& ctx) override {
    auto lease = sessions_.Acquire(ctx);
    if (!lease) return base::Fail(lease.error());
    if (mysql_ping((*lease)->m) != 0) {
      // A session that fails its ping is marked so that it is not lent again.
      lease->Break();
      return base::Fail(ClientError((*lease)->m));
    }
    return {};
  }

  base::Result<void> Close() override {
    sessions_.Close();
    return {};
  }

  SessionPool<Session>& Sessions() { return sessions_; }

 private:
  SessionPool<Session> sessions_;
};

// Runs a statement of our own over the text protocol, discarding any rows.
base::Result<void> Run(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return base::Fail(ClientError(m));
  // Null here means the statement had no result set. Any rows must be taken off the connection
  // before it accepts another command.
  if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
  return {};
}

// Asks the server for its own number of this connection, which KILL QUERY needs later. It must run
// while the connection is idle, so before the caller's statement starts.
base::Result<int64_t> SessionID(MYSQL* m) {
  // 22 is the length of the text in bytes, without its terminator.
  if (mysql_real_query(m, "SELECT CONNECTION_ID()", 22) != 0) return base::Fail(ClientError(m));
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr) return base::Fail(ClientError(m));
  MYSQL_ROW row = mysql_fetch_row(res);
  int64_t id = row != nullptr && row[0] != nullptr ? std::stoll(row[0]) : 0;
  mysql_free_result(res);
  return id;
}

// ---- Values -----------------------------------------------------------------------------

constexpr unsigned kBinaryCharset = 63;

// Names the column type for Cell and IsBinaryColumn. The server uses the same type code for binary
// and text columns and tells them apart by character set: a BLOB code with set 63 is "BLOB", with
// any other set "TEXT". An unknown code gives an empty name, which does not count as binary.
std::string TypeName(const MYSQL_FIELD& f) {
  bool binary = f.charsetnr == kBinaryCharset;
  switch (f.type) {
    case MYSQL_TYPE_TINY: return "TINYINT";
    case MYSQL_TYPE_SHORT: return "SMALLINT";
    case MYSQL_TYPE_LONG: return "INT";
    case MYSQL_TYPE_INT24: return "MEDIUMINT";
    case MYSQL_TYPE_LONGLONG: return "BIGINT";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING: return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    default: return "";
  }
}

// "2024-01-02 03:04:05.25" or "2024-01-02" as a UTC date-time.
std::optional<DateTime> ParseDateTime(const std::string& text) {
  std::istringstream in(text);
  // The microsecond precision is what lets %S read a fraction: "05.25" becomes 5 s and 250,000 µs.
  date::sys_time<std::chrono::microseconds> at;
  // "2024-01-02" is 10 characters long, so anything longer has to carry a time of day.
  if (text.size() <= 10) {
    date::sys_days day;
    in >> date::parse("%Y-%m-%d", day);
    if (in.fail()) return std::nullopt;
    return DateTime{day};
  }
  in >> date::parse("%Y-%m-%d %H:%M:%S", at);
  // A value that is no real date, such as "0000-00-00 00:00:00", fails here, and ToValue then
  // keeps its text.
  if (in.fail()) return std::nullopt;
  return DateTime{at};
}

// One cell as the text protocol or a string binding gives it.
Value ToValue(const MYSQL_FIELD& f, const std::optional<std::string>& cell) {
  if (!cell) return std::monostate{};
  const std::string& s = *cell;
  // The number conversions throw on text they cannot read or that is out of range. The cell is
  // then passed on as text, so one odd value does not fail the read.
  try {
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        // An unsigned BIGINT reaches 18446744073709551615, which does not fit int64_t, so these
        // columns keep a type of their own.
        if (f.flags & UNSIGNED_FLAG) return static_cast<uint64_t>(std::stoull(s));
        return static_cast<int64_t>(std::stoll(s));
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE: return std::stod(s);
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        if (auto t = ParseDateTime(s)) return *t;
        return s;
      case MYSQL_TYPE_BIT:
      case MYSQL_TYPE_GEOMETRY: return Bytes{s};
      default: break;
    }
  } catch (const std::exception&) {
    return s;
  }
  // Character set 63 is also reported for JSON, decimal and time columns, whose content is
  // readable text. Without these exceptions they would be rendered as a byte count.
  if (f.charsetnr == kBinaryCharset && f.type != MYSQL_TYPE_JSON && f.type != MYSQL_TYPE_NEWDECIMAL &&
      f.type != MYSQL_TYPE_DECIMAL && f.type != MYSQL_TYPE_TIME) {
    return Bytes{s};
  }
  return s;
}

// Strings are returned without the quotes that dump would put around them, and null becomes the
// word NULL.
std::string PlainText(const Json& cell) {
  if (cell.is_null()) return "NULL";
  if (cell.is_string()) return cell.get<std::string>();
  return cell.dump();
}

// ---- Reading a result -----------------------------------------------------------------

// The rows of one statement: over the text protocol (no arguments) or as a
// prepared statement (arguments sent beside the text, never written into
// it).
class Rows {
 public:
  // The destructor frees raw handles, so a copy would free them a second time.
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  // Freeing a streamed result reads whatever rows are left, which can take long on a big answer.
  // Rows must be destroyed while its session is still open, so callers declare it after the lease.
  ~Rows() {
    if (res_ != nullptr && stmt_ == nullptr) mysql_free_result(res_);
    if (stmt_ != nullptr) {
      if (res_ != nullptr) mysql_free_result(res_);
      mysql_stmt_close(stmt_);
    }
  }

  // Runs the statement; the rows are read one at a time afterwards.
  static base::Result<std::unique_ptr<Rows>> Start(MYSQL* m, const std::string& sql, const Args& args) {
    // The constructor is private, so make_unique cannot reach it. From here on an early return
    // lets the destructor release whatever was already made.
    std::unique_ptr<Rows> r(new Rows(m));
    if (args.empty()) {
      if (mysql_real_query(m, sql.data(), sql.size()) != 0) return base::Fail(ClientError(m));
      // The rows stay on the connection and are fetched singly, so memory does not grow with the
      // answer. Until they are read to the end the connection takes no other command.
      r->res_ = mysql_use_result(m);
      // A null result with no columns is normal for statements such as INSERT; with columns it is
      // a failure.
      if (r->res_ == nullptr && mysql_field_count(m) != 0) return base::Fail(ClientError(m));
      return r;
    }
    r->stmt_ = mysql_stmt_init(m);
    if (r->stmt_ == nullptr) return base::Fail(ClientError(m));
    if (mysql_stmt_prepare(r->stmt_, sql.data(), sql.size()) != 0) return base::Fail(StmtError(r->stmt_));
    if (auto b = r->BindArgs(args); !b) return base::Fail(b.error());
    if (mysql_stmt_execute(r->stmt_) != 0) return base::Fail(StmtError(r->stmt_));
    // Null for a statement without a result set. Count is then 0 and Next ends at once.
    r->res_ = mysql_stmt_result_metadata(r->stmt_);
    if (r->res_ != nullptr) r->BindResults();
    return r;
  }

  unsigned Count() const { return res_ == nullptr ? 0 : mysql_num_fields(res_); }
  // Valid for i below Count and while res_ is held. More frees the text protocol's result, so copy
  // names and types before calling it.
  const MYSQL_FIELD& Field(unsigned i) const { return mysql_fetch_fields(res_)[i]; }

  // False at the end; the error of the row stream in `err`.
  bool Next(std::vector<std::optional<std::string>>& row, std::optional<base::Error>& err) {
    // Cells start out as NULL, so the loops below write just those that have a value.
    row.assign(Count(), std::nullopt);
    if (res_ == nullptr) return false;
    if (stmt_ == nullptr) {
      MYSQL_ROW r = mysql_fetch_row(res_);
      if (r == nullptr) {
        // The library returns null both at the end and on failure, and the error number tells
        // which it was.
        if (mysql_errno(m_) != 0) err = ClientError(m_);
        return false;
      }
      // The lengths belong to the row just fetched. They are needed because a value may hold zero
      // bytes, where a C string would end early.
      unsigned long* lengths = mysql_fetch_lengths(res_);
      for (unsigned i = 0; i < Count(); ++i) {
        if (r[i] != nullptr) row[i] = std::string(r[i], lengths[i]);
      }
      return true;
    }
    // Besides success, the end and failure (1), this can report truncated data. That is expected
    // here, since the bound buffers have no room, so it falls through to the loop.
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) {
      err = StmtError(stmt_);
      return false;
    }
    for (unsigned i = 0; i < Count(); ++i) {
      if (nulls_[i]) continue;
      // A cell of 4 bytes is resized to 4 and then filled by a second fetch. An empty value stops
      // after the resize and stays an empty string, distinct from NULL.
      std::string& cell = row[i].emplace();
      cell.resize(lengths_[i]);
      if (lengths_[i] == 0) continue;
      MYSQL_BIND b{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = cell.data();
      b.buffer_length = lengths_[i];
      if (mysql_stmt_fetch_column(stmt_, &b, i, 0) != 0) {
        err = StmtError(stmt_);
        return false;
      }
    }
    return true;
  }

  // Whether a further result set with columns follows; the failure of a
  // later statement (a routine's, say) is the error.
  base::Result<bool> More() {
    // Call this after Next has returned false. A positive code is a failure. Results without
    // columns, such as the closing status of a CALL, are passed over.
    if (stmt_ != nullptr) {
      while (mysql_stmt_more_results(stmt_)) {
        if (mysql_stmt_next_result(stmt_) > 0) return base::Fail(StmtError(stmt_));
        if (mysql_stmt_field_count(stmt_) > 0) return true;
      }
      return false;
    }
    // The library refuses to move on while the current result is held. Afterwards Count is 0.
    if (res_ != nullptr) {
      mysql_free_result(res_);
      res_ = nullptr;
    }
    while (mysql_more_results(m_)) {
      if (mysql_next_result(m_) > 0) return base::Fail(ClientError(m_));
      // The later result is read in full and dropped: callers learn that it exists, not what it
      // holds. A null result is an error when columns were announced.
      MYSQL_RES* next = mysql_store_result(m_);
      bool columns = mysql_field_count(m_) > 0;
      if (next != nullptr) {
        mysql_free_result(next);
      } else if (columns) {
        return base::Fail(ClientError(m_));
      }
      if (columns) return true;
    }
    return false;
  }

  // For a statement that returned rows the library gives the largest uint64_t, its form of -1,
  // which Exec checks for.
  uint64_t Affected() const { return stmt_ != nullptr ? mysql_stmt_affected_rows(stmt_) : mysql_affected_rows(m_); }
  uint64_t InsertID() const { return stmt_ != nullptr ? mysql_stmt_insert_id(stmt_) : mysql_insert_id(m_); }

 private:
  explicit Rows(MYSQL* m) : m_(m) {}

  // Points the bind structures at values held in member vectors, so they live until the statement
  // is executed. The count is checked first because the library reads as many binds as the
  // statement has placeholders.
  base::Result<void> BindArgs(const Args& args) {
    if (mysql_stmt_param_count(stmt_) != args.size()) {
      return base::Fail(base::Errorf("the statement has {} placeholders but {} values were given",
                                     mysql_stmt_param_count(stmt_), args.size()));
    }
    // The vectors get their full size before any address is taken, since growing them later would
    // move the values the binds point at.
    params_.assign(args.size(), MYSQL_BIND{});
    texts_.resize(args.size());
    ints_.resize(args.size());
    doubles_.resize(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const Json& a = args[i];
      MYSQL_BIND& b = params_[i];
      if (a.is_null()) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (a.is_boolean() || a.is_number_integer()) {
        // Booleans are sent as 1 or 0. A large unsigned value keeps its bits in the signed slot,
        // and is_unsigned below makes the server read it correctly: 18446744073709551615 is stored
        // as -1.
        ints_[i] = a.is_boolean() ? (a.get<bool>() ? 1 : 0) : a.get<int64_t>();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
        b.is_unsigned = a.is_number_unsigned() ? 1 : 0;
      } else if (a.is_number_float()) {
        doubles_[i] = a.get<double>();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles_[i];
      } else {
        // Arrays and objects are sent as their JSON text, so [1,2] arrives as the string "[1,2]".
        texts_[i] = a.is_string() ? a.get<std::string>() : a.dump();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts_[i].data();
        b.buffer_length = texts_[i].size();
      }
    }
    if (mysql_stmt_bind_param(stmt_, params_.data()) != 0) return base::Fail(StmtError(stmt_));
    return {};
  }

  // Each column is fetched as text of its own length (mysql_stmt_fetch_column).
  void BindResults() {
    unsigned n = Count();
    results_.assign(n, MYSQL_BIND{});
    lengths_.assign(n, 0);
    nulls_.assign(n, 0);
    for (unsigned i = 0; i < n; ++i) {
      // With no buffer bound, a fetch fills in the length and the null flag, which Next uses to
      // size the cell. The binds point into lengths_ and nulls_, so those must not be resized
      // afterwards.
      results_[i].buffer_type = MYSQL_TYPE_STRING;
      results_[i].length = &lengths_[i];
      results_[i].is_null = &nulls_[i];
    }
    mysql_stmt_bind_result(stmt_, results_.data());
  }

  // Borrowed from the session, which must outlive this object.
  MYSQL* m_;
  // Null means the text protocol is in use; the methods above choose their path by it.
  MYSQL_STMT* stmt_ = nullptr;
  // The rows themselves under the text protocol, but just the column descriptions for a prepared
  // statement.
  MYSQL_RES* res_ = nullptr;
  std::vector<MYSQL_BIND> params_, results_;
  std::vector<std::string> texts_;
  std::vector<int64_t> ints_;
  std::vector<double> doubles_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
};

// Shuts the connection's socket when the context ends, which breaks off a
// statement the client is waiting on.
base::CancelRegistration BreakOnCancel(const base::Context& ctx, Session& s) {
  // The callback keeps the descriptor's number, not the session. Shutting down instead of closing
  // leaves the library as owner, so the number cannot be reused by another socket while the
  // session is open.
  int fd = s.Fd();
  return ctx.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
}

// Returns the plan as text, a line of column names and then one line per row, cells joined by " |
// ". It has no error result: a failure is written into the text, since the caller is already
// reporting a timeout.
std::string Explain(const base::Context& ctx, MySQLPool& pool, const std::string& statement, const Args& args) {
  auto unreadable = [](const base::Error& e) { return "(the query plan could not be read: " + e.Message() + ")"; };
  auto lease = pool.Sessions().Acquire(ctx);
  if (!lease) return unreadable(lease.error());
  auto guard = BreakOnCancel(ctx, **lease);
  // The statement keeps its placeholders under EXPLAIN, so the same arguments are bound again.
  auto rows = Rows::Start((*lease)->m, "EXPLAIN " + statement, args);
  if (!rows) {
    lease->Break();
    return unreadable(rows.error());
  }
  std::vector<std::string> names;
  for (unsigned i = 0; i < (*rows)->Count(); ++i) names.emplace_back((*rows)->Field(i).name);
  std::string plan = fmt::format("{}", fmt::join(names, " | "));
  std::vector<std::optional<std::string>> row;
  std::optional<base::Error> err;
  while ((*rows)->Next(row, err)) {
    std::vector<std::string> cells;
    for (unsigned i = 0; i < row.size(); ++i) {
      const MYSQL_FIELD& f = (*rows)->Field(i);
      cells.push_back(PlainText(Cell(ToValue(f, row[i]), TypeName(f))));
    }
    plan += "\n" + fmt::format("{}", fmt::join(cells, " | "));
  }
  // The rows read before the failure are kept, with a note that more may follow.
  if (err) {
    plan += "\n(the plan may be incomplete: " + err->Message() + ")";
    lease->Break();
  }
  return plan;
}

// The read outlived the caller's context: kill it on the server and read
// its plan, both under a fresh limit of their own.
base::Error Cancelled(MySQLPool& pool, int64_t session_id, const std::string& statement, const Args& args) {
  // The caller's context has already ended, so its use here would stop the kill and the plan
  // before they began.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPlanTimeout);
  // The stuck session cannot take a command, so the kill goes through another one. The lease ends
  // with this block, before Explain asks for its own.
  if (auto lease = pool.Sessions().Acquire(ctx)) {
    auto guard = BreakOnCancel(ctx, **lease);
    // KILL QUERY stops the statement but leaves the connection. If it fails the plan is still
    // read.
    if (!Run((*lease)->m, fmt::format("KILL QUERY {}", session_id))) lease->Break();
  }
  std::string plan = Explain(ctx, pool, statement, args);
  cancel();
  return TimedOut(std::move(plan));
}

// Holds no state of its own. The methods that take a pool cast it to MySQLPool without a check, so
// it must be one that Connect made.
class Driver final : public datasource::Driver {
 public:
  std::vector<Capability> Capabilities() const override { return RoutineCapabilities(); }
  int DefaultPort() const override { return 3306; }
  datasource::Dialect Dialect() const override {
    return {.Name = "MySQL / MariaDB",
            .SQLNote =
                "Write MySQL/MariaDB SQL: backtick-quote identifiers, and introspect with SHOW or "
                "information_schema, not sqlite_schema or PRAGMA.",
            .Introspection =
                "List tables with `SHOW TABLES`. See a table's columns with `DESCRIBE <table>` or "
                "`SHOW CREATE TABLE <table>`. Read schema metadata from `information_schema.tables` "
                "and `information_schema.columns`."};
  }
  std::vector<Field> Fields() const override { return NetworkFields(3306); }
  std::string Key() const override { return "mysql"; }
  std::string Label() const override { return "MySQL / MariaDB"; }

  base::Result<std::unique_ptr<datasource::Pool>> Connect(const Config& c) const override {
    // Done before the pool exists, so a bad TLS setting is reported here and Dial later finds the
    // name registered.
    auto tls = RegisterTLS(c.TLS);
    if (!tls) return base::Fail(tls.error());
    // Port 0 means the default, 3306.
    Settings s{.host = c.Host,
               .user = c.Username,
               .password = c.Password,
               .database = c.Database,
               .port = static_cast<unsigned>(c.Port == 0 ? 3306 : c.Port),
               .tls = *tls};
    return std::unique_ptr<datasource::Pool>(std::make_unique<MySQLPool>(std::move(s)));
  }

  base::Result<Result> Query(const base::Context& ctx, datasource::Pool& p, const std::string& statement,
                             const Args& args, int max_rows) const override {
    return Fetch(ctx, static_cast<MySQLPool&>(p), statement, args, max_rows, true);
  }

  base::Result<Result> Call(const base::Context& ctx, datasource::Pool& p, const std::string& statement,
                            const Args& args, int max_rows) const override {
    return Fetch(ctx, static_cast<MySQLPool&>(p), statement, args, max_rows, false);
  }

  base::Result<Result> Exec(const base::Context& ctx, datasource::Pool& p, const std::string& statement,
                            const Args& args) const override {
    auto& pool = static_cast<MySQLPool&>(p);
    auto lease = pool.Sessions().Acquire(ctx);
    if (!lease) return base::Fail(base::Errorf("run statement: {}", lease.error()));
    auto guard = BreakOnCancel(ctx, **lease);
    // No transaction is opened, so with the session's autocommit the change is kept as soon as it
    // succeeds.
    auto rows = Rows::Start((*lease)->m, statement, args);
    if (!rows) {
      lease->Break();
      return base::Fail(base::Errorf("run statement: {}", rows.error()));
    }
    Result r;
    // A statement that returned rows reports no count.
    if (uint64_t n = (*rows)->Affected(); n != static_cast<uint64_t>(-1)) r.Affected = static_cast<int64_t>(n);
    // 0 means that the statement generated no id, so the field stays unset.
    if (uint64_t id = (*rows)->InsertID(); id > 0) r.InsertID = static_cast<int64_t>(id);
    std::vector<std::optional<std::string>> row;
    std::optional<base::Error> err;
    // Reads and drops the rows, both to bring out an error that comes late and to free the
    // connection for the next user.
    while ((*rows)->Next(row, err)) {
    }
    if (err) {
      lease->Break();
      return base::Fail(base::Errorf("run statement: {}", *err));
    }
    // A routine can fail in a later statement after its first result was fine, and that failure
    // shows up here.
    if (auto more = (*rows)->More(); !more) {
      lease->Break();
      return base::Fail(base::Errorf("run statement: {}", more.error()));
    }
    return r;
  }

  base::Result<datasource::Schema> Schema(const base::Context& parent, datasource::Pool& p,
                                          const std::string& database) const override {
    auto& pool = static_cast<MySQLPool&>(p);
    // One limit of 15 seconds covers the four catalogue reads together, and the parent's
    // cancellation still applies.
    auto [ctx, cancel] = base::WithTimeout(parent, kSchemaTimeout);
    SchemaBuilder b(database);
    // Tables and columns are read apart: joined, the server reads the
    // columns of every database it holds, whatever the filter says.
    std::map<std::string, bool> views_by_table;
    auto tables = Each(ctx, pool, "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?",
                       Args{database}, [&](const std::vector<std::string>& r) {
                         // Anything that is not a base table counts as a view, so "VIEW" and
                         // "SYSTEM VIEW" both give true.
                         views_by_table[r[0]] = !base::EqualFoldAscii(r[1], "BASE TABLE");
                       });
    if (tables) {
      // Skipped when the first read failed. Reusing the variable lets one check below report
      // either failure.
      tables = Each(ctx, pool,
                    "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? ORDER BY "
                    "TABLE_NAME, ORDINAL_POSITION",
                    Args{database}, [&](const std::vector<std::string>& r) {
                      // A table made between the two reads is left for the next.
                      if (auto it = views_by_table.find(r[0]); it != views_by_table.end()) {
                        // Rows arrive in ordinal order, so appending them keeps the columns in the
                        // table's own order.
                        b.AddColumn(r[0], "", it->second, r[1]);
                      }
                    });
    }
    if (!tables) return base::Fail(base::Errorf("read the database's tables: {}", tables.error()));
    // Must follow the column read, because SetView skips names that have not been added yet.
    auto views =
        Each(ctx, pool, "SELECT TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ?",
             Args{database}, [&](const std::vector<std::string>& r) { b.SetView(r[0], r[1]); });
    if (!views) return base::Fail(base::Errorf("read the database's views: {}", views.error()));
    auto routines = Each(ctx, pool,
                         "SELECT ROUTINE_NAME, ROUTINE_SCHEMA, IFNULL(ROUTINE_DEFINITION, '') FROM "
                         "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ?",
                         Args{database}, [&](const std::vector<std::string>& r) {
                           b.AddRoutine(Routine{.Name = r[0], .Namespace = r[1], .Body = r[2]});
                         });
    if (!routines) return base::Fail(base::Errorf("read the database's routines: {}", routines.error()));
    cancel();
    return b.Take();
  }

 private:
  // Runs the statement on a session the caller has leased. Apart from the truncated case it leaves
  // retiring the session to Fetch.
  static base::Result<Result> Read(const base::Context& ctx, MySQLPool& pool, SessionPool<Session>::Lease& lease,
                                   int64_t session_id, const std::string& statement, const Args& args, int max_rows) {
    // Called on a cancelled context alone, since it goes back to the server for the plan and may
    // take some seconds.
    auto timed_out = [&]() { return Cancelled(pool, session_id, statement, args); };
    auto guard = BreakOnCancel(ctx, *lease);
    auto rows = Rows::Start(lease->m, statement, args);
    if (!rows) {
      // Once the context has ended, the broken connection is the work of our own shutdown, so the
      // timeout is reported instead of a lost connection.
      if (ctx.Done()) return base::Fail(timed_out());
      return base::Fail(base::Errorf("run query: {}", rows.error()));
    }
    Rows& rs = **rows;
    Result r;
    std::vector<std::string> types;
    // Names and types are copied now, because More frees the text protocol's column data.
    for (unsigned i = 0; i < rs.Count(); ++i) {
      r.Columns.emplace_back(rs.Field(i).name);
      types.push_back(TypeName(rs.Field(i)));
      if (IsBinaryColumn(types.back())) r.BinaryColumns.push_back(r.Columns.back());
    }
    int cap = RowCap(max_rows);
    std::vector<std::optional<std::string>> row;
    std::optional<base::Error> err;
    while (rs.Next(row, err)) {
      // Tested when a further row has arrived: with a cap of 500, exactly 500 rows are not
      // truncated, and a 501st sets the flag without being kept. RowCount is thus the number of
      // rows returned.
      if (r.RowCount == cap) {
        r.Truncated = true;
        // The rest is not read: the connection is cut and retired, since
        // freeing an unfinished result would read every remaining row.
        ::shutdown(lease->Fd(), SHUT_RDWR);
        lease.Break();
        return r;
      }
      std::vector<Json> cells;
      for (unsigned i = 0; i < row.size(); ++i) cells.push_back(Cell(ToValue(rs.Field(i), row[i]), types[i]));
      r.Rows.push_back(std::move(cells));
      ++r.RowCount;
    }
    if (err) {
      if (ctx.Done()) return base::Fail(timed_out());
      return base::Fail(base::Errorf("read rows: {}", *err));
    }
    // Reached after the last row, as the next result can be asked for just then.
    auto more = rs.More();
    if (!more) return base::Fail(base::Errorf("read results: {}", more.error()));
    r.MoreResults = *more;
    return r;
  }

  // Runs one catalogue query on a lease of its own and passes the rows to the callback as they
  // arrive. NULL becomes an empty string, so the callback cannot tell the two apart. If the read
  // fails midway, the callback has already seen the earlier rows.
  template <typename F>
  static base::Result<void> Each(const base::Context& ctx, MySQLPool& pool, const std::string& sql, const Args& args,
                                 F&& each) {
    auto lease = pool.Sessions().Acquire(ctx);
    if (!lease) return base::Fail(lease.error());
    auto guard = BreakOnCancel(ctx, **lease);
    auto rows = Rows::Start((*lease)->m, sql, args);
    if (!rows) {
      lease->Break();
      return base::Fail(rows.error());
    }
    std::vector<std::optional<std::string>> row;
    std::optional<base::Error> err;
    while ((*rows)->Next(row, err)) {
      std::vector<std::string> texts;
      for (auto& c : row) texts.push_back(c.value_or(""));
      each(texts);
    }
    if (err) {
      lease->Break();
      return base::Fail(*err);
    }
    return {};
  }

  // The statement's answer, capped and timed like every read. `fenced`
  // holds it in a read-only transaction that is rolled back; otherwise the
  // session's autocommit keeps what it writes.
  static base::Result<Result> Fetch(const base::Context& ctx, MySQLPool& pool, const std::string& statement,
                                    const Args& args, int max_rows, bool fenced) {
    // One lease covers the id, the transaction, the statement and the rollback, since they mean
    // something only on the same session.
    auto lease = pool.Sessions().Acquire(ctx);
    if (!lease) return base::Fail(base::Errorf("acquire connection: {}", lease.error()));
    MYSQL* m = (*lease)->m;
    auto id = SessionID(m);
    if (!id) {
      lease->Break();
      return base::Fail(base::Errorf("identify connection: {}", id.error()));
    }
    if (fenced) {
      // Inside this transaction the server refuses writes to ordinary tables.
      if (auto b = Run(m, "START TRANSACTION READ ONLY"); !b) {
        lease->Break();
        return base::Fail(base::Errorf("begin read: {}", b.error()));
      }
    }
    auto out = Read(ctx, pool, *lease, *id, statement, args, max_rows);
    // The order matters: a failed or truncated read retires the session and sends no ROLLBACK, as
    // closing the connection ends the transaction. After a good fenced read the ROLLBACK must
    // succeed, or the next user would inherit an open read-only transaction.
    if (!out || out->Truncated || (fenced && !Run(m, "ROLLBACK"))) lease->Break();
    return out;
  }
};

}  // namespace

// Turns TLS settings into the short name that Settings carries: empty for no TLS, "skip-verify" or
// "true" when the mode stands alone, else the name of an entry stored for Dial.
base::Result<std::string> RegisterTLS(const TLS& t) {
  if (t.Mode.empty() || t.Mode == "disable") return std::string();
  if (t.Mode != "require" && t.Mode != "verify") {
    return base::Fail(base::Errorf("unknown datasource.TLS mode {}", base::Quote(t.Mode)));
  }
  // A server name by itself is enough to need a registration, as the two built-in names have
  // nowhere to carry it.
  bool bare = t.CACert.empty() && t.ClientCert.empty() && t.ClientKey.empty() && t.ServerName.empty();
  if (bare) return std::string(t.Mode == "require" ? "skip-verify" : "true");
  auto settings = MakeTLS(t.Mode, t.ServerName, t.CACert, t.ClientCert, t.ClientKey);
  if (!settings) return base::Fail(settings.error());
  // The zero bytes keep the fields apart: without them "ab" then "c" and "a" then "bc" would join
  // to the same text and share a name.
  std::string joined = t.Mode + '\0' + t.ServerName + '\0' + t.CACert + '\0' + t.ClientCert + '\0' + t.ClientKey;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // The first 8 bytes of the digest give 16 hex digits, so the name is 20 characters long.
  std::string name = "kuv-" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
  auto& r = TheRegistrations();
  std::lock_guard lock(r.mu);
  r.by_name[name] = std::move(*settings);
  return name;
}

void Register() { datasource::Register(std::make_shared<Driver>()); }

}  // namespace kuv::datasource::mysql
