/*
 * Runs queries, statements and schema listings on SQL Server over ODBC with the FreeTDS driver.
 * ConnectionText builds the connection string without the password, and Dial adds that when a
 * session is first needed and settles how quotes are read. Arguments pass through two layers that
 * have to agree: Batch wraps the statement in sp_executesql so that @p1 has a meaning, and
 * Statement::Run binds the values to the ? markers of that call. Query runs the steps ReadSteps
 * gives, normally a transaction that is always rolled back, and a session whose state is in doubt
 * is broken instead of reused. A query that outlives its context fails with its plan, read on a
 * second session.
 */
#include "datasource/sqlserver/sqlserver.h"

#include <sql.h>
#include <sqlext.h>

#include <mutex>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>

#include "base/text.h"
#include "datasource/pool.h"
#include "datasource/tls.h"
#include "sqlguard/sqlserver/reader.h"

namespace kuv::datasource::sqlserver {

namespace {

constexpr const char* kApplicationName = "Varnel KUV";

// `s` with every `q` doubled, the escape of quoted texts in T-SQL and in
// connection strings.
std::string Doubled(const std::string& s, char q) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == q) out += c;
  }
  return out;
}

// ---- ODBC handles -------------------------------------------------------------------

base::Error Diagnostics(SQLSMALLINT type, SQLHANDLE h) {
  std::string text;
  SQLCHAR state[6], msg[1024];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  // Records are numbered from 1 and joined into one text, so two of them read "mssql: a; mssql:
  // b". The next call on the same handle replaces them, so the error must be taken first.
  for (SQLSMALLINT i = 1; SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len) == SQL_SUCCESS; ++i) {
    if (!text.empty()) text += "; ";
    text += fmt::format("mssql: {}", reinterpret_cast<char*>(msg));
  }
  return base::Error(text.empty() ? "mssql: the driver gave no reason" : text);
}

// SQL_SUCCESS_WITH_INFO is a success that carries a warning, or data that was cut to the buffer.
// SQL_NO_DATA does not count as good, so callers for whom it is no failure test for it themselves.
bool Good(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// One environment serves the whole process. It is made on first use, which C++ guards against two
// threads at once, and is never freed. The ODBC version has to be set before a connection can be
// allocated from it.
SQLHENV Environment() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e);
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// Owns one connection. ODBC refuses to free a handle that is still connected, so the disconnect
// comes first. Statements are declared after the lease they run on, so they are freed before the
// connection can go.
struct Session {
  SQLHDBC dbc = SQL_NULL_HDBC;
  ~Session() {
    if (dbc != SQL_NULL_HDBC) {
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
  }
};

// Owns one statement handle together with the values bound to it. Copying is barred, as two owners
// would free the handle twice.
class Statement {
 public:
  explicit Statement(SQLHDBC dbc) { SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, h_); }
  SQLHSTMT Get() const { return h_; }
  base::Error Error() const { return Diagnostics(SQL_HANDLE_STMT, h_); }

  // Runs `sql` with `args` bound to its ? markers.
  SQLRETURN Run(const std::string& sql, const Args& args) {
    texts_.clear();
    // ODBC keeps the addresses of the bound values and reads them only when the statement
    // executes. The reserve stops push_back from moving earlier strings, which would leave those
    // addresses dangling; for the same reason both vectors are members and not locals.
    texts_.reserve(args.size());
    lengths_.assign(args.size(), 0);
    for (size_t i = 0; i < args.size(); ++i) {
      const Json& a = args[i];
      texts_.push_back(a.is_null() ? "" : a.is_string() ? a.get<std::string>() : a.dump());
      // A null is marked by its length alone; its text is empty and is not read.
      lengths_[i] = a.is_null() ? SQL_NULL_DATA : static_cast<SQLLEN>(texts_[i].size());
      // Values travel as characters and are converted to the SQL type named here: 42 is sent as
      // "42" with SQL_BIGINT. Strings, nulls, arrays and objects all go as long Unicode text, the
      // last two in their JSON form.
      SQLSMALLINT type = a.is_number_integer() ? SQL_BIGINT
                         : a.is_number_float() ? SQL_DOUBLE
                         : a.is_boolean()      ? SQL_BIT
                                               : SQL_WLONGVARCHAR;
      if (a.is_boolean()) texts_[i] = a.get<bool>() ? "1" : "0";
      // Markers are numbered from 1. The declared size is kept at 1 or more because ODBC may
      // refuse a size of zero, which an empty string or a null would give.
      SQLBindParameter(h_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, type,
                       std::max<SQLULEN>(texts_[i].size(), 1), 0, texts_[i].data(),
                       static_cast<SQLLEN>(texts_[i].size()), &lengths_[i]);
    }
    return SQLExecDirect(h_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
  }

 private:
  SQLHSTMT h_ = SQL_NULL_HSTMT;
  std::vector<std::string> texts_;
  std::vector<SQLLEN> lengths_;
};

// Makes the connection read a double-quoted name as an identifier, whatever
// the server's or the login's default; a connection that cannot is closed.
base::Result<void> Settle(Session& s) {
  // The option belongs to the session, so setting it once per dial covers the statements that
  // follow.
  Statement st(s.dbc);
  if (!Good(st.Run("SET QUOTED_IDENTIFIER ON", {}))) {
    return base::Fail(base::Errorf("settle how the database reads a statement: {}", st.Error()));
  }
  return {};
}

base::Result<std::unique_ptr<Session>> Dial(const std::string& text, const std::string& password) {
  auto s = std::make_unique<Session>();
  if (!Good(SQLAllocHandle(SQL_HANDLE_DBC, Environment(), &s->dbc))) return base::Fail("mssql: no ODBC connection");
  // The braces let the password hold ";" and other marks of the connection string, and only "}"
  // needs doubling: "a}b" becomes PWD={a}}b}.
  std::string full = text + "PWD={" + Doubled(password, '}') + "};";
  SQLSMALLINT out = 0;
  // SQL_DRIVER_NOPROMPT makes missing or wrong details an error, where the driver manager might
  // otherwise ask for them in a dialog.
  SQLRETURN rc = SQLDriverConnect(s->dbc, nullptr, reinterpret_cast<SQLCHAR*>(full.data()), SQL_NTS, nullptr, 0, &out,
                                  SQL_DRIVER_NOPROMPT);
  if (!Good(rc)) return base::Fail(Diagnostics(SQL_HANDLE_DBC, s->dbc));
  if (auto settled = Settle(*s); !settled) return base::Fail(settled.error());
  return s;
}

// Keeps copies of the connection text and password for as long as it lives, since any later lease
// may have to dial again.
class MSSQLPool : public Pool {
 public:
  MSSQLPool(std::string text, std::string password)
      : sessions_([text, password](const base::Context&) { return Dial(text, password); }) {}

  base::Result<void> Ping(const base::Context& ctx) override {
    auto lease = sessions_.Acquire(ctx);
    if (!lease) return base::Fail(lease.error());
    // A pooled session may have lost its connection while idle, so a round trip to the server is
    // needed and not just a lease. A session that fails it is not used again.
    Statement st((*lease)->dbc);
    if (!Good(st.Run("SELECT 1", {}))) {
      lease->Break();
      return base::Fail(st.Error());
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

// SQLCancel may be called from another thread while the statement runs. The registration has to be
// declared after the Statement, so that it is gone before the handle is freed.
base::CancelRegistration CancelOnDone(const base::Context& ctx, SQLHSTMT h) {
  return ctx.OnCancel([h] { SQLCancel(h); });
}

// ---- Values ----------------------------------------------------------------------------

std::string TypeName(SQLHSTMT h, SQLUSMALLINT col) {
  SQLCHAR name[128];
  SQLSMALLINT len = 0;
  // A type that cannot be read becomes an empty string. That matches nothing in IsBytes or
  // ToValue, so the column is read and returned as plain text.
  if (!Good(SQLColAttribute(h, col, SQL_DESC_TYPE_NAME, name, sizeof name, &len, nullptr))) return {};
  return base::AsciiUpper(reinterpret_cast<char*>(name));
}

// The whole value of a column, as text or bytes.
std::optional<std::string> Data(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT c_type, bool& failed) {
  std::string out;
  char buf[8192];
  for (;;) {
    SQLLEN got = 0;
    // Each call continues where the last one stopped, so a long value comes in pieces. SQL_NO_DATA
    // means the value was already read to its end.
    SQLRETURN rc = SQLGetData(h, col, c_type, buf, sizeof buf, &got);
    if (rc == SQL_NO_DATA) break;
    if (!Good(rc)) {
      failed = true;
      return std::nullopt;
    }
    // A null and a failure both return nothing; only `failed` tells them apart, so callers have to
    // look at it first.
    if (got == SQL_NULL_DATA) return std::nullopt;
    // For text the driver ends each piece with a zero byte, leaving 8191 of the 8192 bytes; binary
    // data uses them all. `got` is what was left before the call, or SQL_NO_TOTAL. A text of 10000
    // bytes gives 10000, so 8191 are taken, then 1809, and the second call returns SQL_SUCCESS and
    // ends the loop.
    size_t room = sizeof buf - (c_type == SQL_C_CHAR ? 1 : 0);
    size_t n = got == SQL_NO_TOTAL || static_cast<size_t>(got) > room ? room : static_cast<size_t>(got);
    out.append(buf, n);
    if (rc == SQL_SUCCESS) break;
  }
  return out;
}

// g++ 12 at -O2 takes the seconds local inside date.h's parser for unset
// when it parses into nanoseconds; it is always set before it is read.
// (clang has no such warning, and refuses to hear of it.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Turns a column's text into a typed value, going by the upper-case name from TypeName. Types not
// listed, such as DECIMAL, stay text, so their digits are not rounded through a double. Text that
// does not parse, or a number out of range, also comes back as it was instead of failing the row.
Value ToValue(const std::string& type, const std::string& s) {
  try {
    if (type == "INT" || type == "BIGINT" || type == "SMALLINT" || type == "TINYINT") {
      return static_cast<int64_t>(std::stoll(s));
    }
    if (type == "FLOAT" || type == "REAL") return std::stod(s);
    if (type == "BIT") return s == "1";
    if (type == "DATE" || type.starts_with("DATETIME") || type == "SMALLDATETIME") {
      std::istringstream in(s);
      date::sys_time<std::chrono::nanoseconds> at;
      in >> date::parse(type == "DATE" ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S", at);
      if (!in.fail()) return DateTime{at};
    }
  } catch (const std::exception&) {
  }
  return s;
}
#pragma GCC diagnostic pop

// TIMESTAMP belongs here because in SQL Server it is another name for ROWVERSION, a binary counter
// and not a time. Names must be in upper case.
bool IsBytes(const std::string& type) {
  return type == "BINARY" || type == "VARBINARY" || type == "IMAGE" || type == "TIMESTAMP" || type == "ROWVERSION" ||
         type == "GEOMETRY" || type == "GEOGRAPHY" || type == "UDT";
}

// The two vectors run in parallel: index i in both is result column i + 1.
struct Columns {
  std::vector<std::string> names, types;
};

// A statement without a result set is no error; it gives empty vectors, which Read takes as
// nothing to fetch.
base::Result<Columns> Describe(SQLHSTMT h) {
  SQLSMALLINT n = 0;
  if (!Good(SQLNumResultCols(h, &n))) return base::Fail(Diagnostics(SQL_HANDLE_STMT, h));
  Columns c;
  for (SQLUSMALLINT i = 1; i <= n; ++i) {
    SQLCHAR name[256];
    SQLSMALLINT len = 0;
    SQLColAttribute(h, i, SQL_DESC_LABEL, name, sizeof name, &len, nullptr);
    c.names.emplace_back(reinterpret_cast<char*>(name));
    c.types.push_back(TypeName(h, i));
  }
  return c;
}

// One row's cells; false with `err` set when reading failed.
bool RowOf(SQLHSTMT h, const Columns& cols, std::vector<Json>& row, std::optional<base::Error>& err) {
  row.clear();
  // Columns are read from left to right because many ODBC drivers allow SQLGetData only in that
  // order, and each value can be fetched just once.
  for (size_t i = 0; i < cols.names.size(); ++i) {
    bool failed = false;
    const std::string& type = cols.types[i];
    bool bytes = IsBytes(type);
    auto data = Data(h, static_cast<SQLUSMALLINT>(i + 1), bytes ? SQL_C_BINARY : SQL_C_CHAR, failed);
    if (failed) {
      err = Diagnostics(SQL_HANDLE_STMT, h);
      return false;
    }
    if (!data) {
      row.push_back(nullptr);
    } else if (bytes) {
      row.push_back(Cell(Bytes{*data}, type));
    } else {
      row.push_back(Cell(ToValue(type, *data), type));
    }
  }
  return true;
}

// Returns text in every case, so the timeout error can be built even when the plan cannot be read.
// The caller's context has ended and its session is still held, so this takes a fresh time limit
// and a second lease.
std::string Plan(MSSQLPool& pool, const std::string& statement, const Args& args) {
  auto unreadable = [](const base::Error& e) { return "(the query plan could not be read: " + e.Message() + ")"; };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPlanTimeout);
  auto lease = pool.Sessions().Acquire(ctx);
  if (!lease) return unreadable(lease.error());
  SQLHDBC dbc = (*lease)->dbc;
  {
    // SQL Server wants SET SHOWPLAN_ALL alone in its batch, hence the separate statements. While
    // it is on, the session describes statements instead of running them, so the slow query is not
    // started again.
    Statement on(dbc);
    if (!Good(on.Run("SET SHOWPLAN_ALL ON", {}))) return unreadable(on.Error());
  }
  std::string plan;
  {
    Statement st(dbc);
    auto guard = CancelOnDone(ctx, st.Get());
    // Goes through the same Batch as the real run, so the plan is for the statement as it was
    // sent.
    if (!Good(st.Run(Batch(statement, args), args))) {
      plan = unreadable(st.Error());
    } else {
      SQLRETURN rc;
      bool first = true;
      while ((rc = SQLFetch(st.Get())) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        bool failed = false;
        auto line = Data(st.Get(), 1, SQL_C_CHAR, failed);
        if (failed) break;
        if (!line || base::TrimSpace(*line).empty()) continue;
        // Leading blanks show how deep a step lies in the plan, so only trailing ones are removed.
        std::string text = *line;
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
        plan += (first ? "" : "\n") + text;
        first = false;
      }
      if (rc != SQL_NO_DATA && !Good(rc)) plan += "\n(the plan may be incomplete: " + st.Error().Message() + ")";
    }
  }
  // The block above has freed its statement by now, along with any unread rows. The option has to
  // go off before the session is shared again, or the next caller would get plans in place of
  // rows; if that fails, the session is broken.
  Statement off(dbc);
  if (!Good(off.Run("SET SHOWPLAN_ALL OFF", {}))) lease->Break();
  cancel();
  return plan;
}

// Runs `batch` (the statement, with `args` bound) on the session and reads
// its first result set.
base::Result<Result> Read(const base::Context& ctx, MSSQLPool& pool, SQLHDBC dbc, const std::string& batch,
                          const std::string& statement, const Args& args, int max_rows) {
  Statement st(dbc);
  // A function and not a value, because fetching the plan takes another session and more time,
  // worth spending only after a timeout.
  auto timed_out = [&] { return TimedOut(Plan(pool, statement, args)); };
  auto guard = CancelOnDone(ctx, st.Get());
  if (!Good(st.Run(batch, args))) {
    if (ctx.Done()) return base::Fail(timed_out());
    return base::Fail(base::Errorf("run query: {}", st.Error()));
  }
  auto cols = Describe(st.Get());
  if (!cols) return base::Fail(base::Errorf("read columns: {}", cols.error()));
  Result r;
  r.Columns = cols->names;
  for (size_t i = 0; i < cols->names.size(); ++i) {
    if (IsBinaryColumn(cols->types[i])) r.BinaryColumns.push_back(cols->names[i]);
  }
  int cap = RowCap(max_rows);
  std::vector<Json> row;
  std::optional<base::Error> err;
  SQLRETURN rc = SQL_NO_DATA;
  // Without columns there is nothing to fetch, and rc keeps SQL_NO_DATA, so the error check below
  // passes.
  while (!cols->names.empty() && Good(rc = SQLFetch(st.Get()))) {
    // Tested after a further row has been fetched: with a cap of 3, the fourth row sets Truncated
    // and is dropped, while a result of exactly 3 rows is complete.
    if (r.RowCount == cap) {
      // The rest of the rows is dropped on the server, not read.
      r.Truncated = true;
      SQLCancel(st.Get());
      return r;
    }
    if (!RowOf(st.Get(), *cols, row, err)) return base::Fail(base::Errorf("read row: {}", *err));
    r.Rows.push_back(row);
    ++r.RowCount;
  }
  if (!r.Truncated && rc != SQL_NO_DATA && !Good(rc)) {
    if (ctx.Done()) return base::Fail(timed_out());
    return base::Fail(base::Errorf("read rows: {}", st.Error()));
  }
  // Later result sets are not read, only noted. Those without columns, such as the row count of an
  // UPDATE, are passed over, so MoreResults means that more rows could have been shown.
  while (Good(SQLMoreResults(st.Get()))) {
    SQLSMALLINT n = 0;
    if (Good(SQLNumResultCols(st.Get(), &n)) && n > 0) {
      r.MoreResults = true;
      break;
    }
  }
  return r;
}

class Driver final : public datasource::Driver {
 public:
  std::vector<Capability> Capabilities() const override {
    // The edits go by position, so RoutineCapabilities has to return at least two entries, the
    // first taking verbs and the second object kinds.
    auto caps = RoutineCapabilities();
    caps[0].Verbs = {"EXEC", "EXECUTE"};
    caps[1].Objects = {"PROCEDURE", "PROC", "FUNCTION"};
    return caps;
  }
  int DefaultPort() const override { return 1433; }
  datasource::Dialect Dialect() const override {
    return {.Name = "Microsoft SQL Server",
            .SQLNote =
                "Write Transact-SQL: bracket-quote identifiers that need quoting ([Order Details]), put values "
                "in @p1, @p2 placeholders rather than ? or $1, limit rows with TOP or OFFSET/FETCH rather than "
                "LIMIT, and introspect with INFORMATION_SCHEMA, not SHOW TABLES.",
            .Introspection =
                "List tables with `SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = "
                "SCHEMA_NAME()`. See a table's columns with `SELECT COLUMN_NAME, DATA_TYPE FROM "
                "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = @p1`. A database holds many schemas; an "
                "unqualified name resolves to your default schema and then to dbo, which is where most "
                "tables live."};
  }
  std::vector<Field> Fields() const override { return NetworkFields(1433); }
  std::string Key() const override { return "sqlserver"; }
  std::string Label() const override { return "Microsoft SQL Server"; }

  base::Result<std::unique_ptr<datasource::Pool>> Connect(const Config& c) const override {
    // The text is built here, so an unknown TLS mode or a bad certificate fails at once. The
    // server itself is not contacted until a session is leased.
    auto text = ConnectionText(c);
    if (!text) return base::Fail(text.error());
    return std::unique_ptr<datasource::Pool>(std::make_unique<MSSQLPool>(*text, c.Password));
  }

  base::Result<Result> Query(const base::Context& ctx, datasource::Pool& p, const std::string& statement,
                             const Args& args, int max_rows) const override {
    // The cast is unchecked; the pool must come from this driver's Connect.
    auto& pool = static_cast<MSSQLPool&>(p);
    auto lease = pool.Sessions().Acquire(ctx);
    if (!lease) return base::Fail(base::Errorf("run query: {}", lease.error()));
    SQLHDBC dbc = (*lease)->dbc;
    std::vector<std::string> steps = ReadSteps(statement, args);
    // A single step means an EXEC call. It runs outside any transaction opened here, so what the
    // routine writes is not rolled back.
    if (steps.size() == 1) return Read(ctx, pool, dbc, steps[0], statement, args, max_rows);
    {
      Statement begin(dbc);
      if (!Good(begin.Run(steps[0], {}))) {
        // The first step sets an option and opens a transaction, and a failure does not tell how
        // far it got, so the session is given up.
        lease->Break();
        return base::Fail(base::Errorf("begin read: {}", begin.Error()));
      }
    }
    auto out = Read(ctx, pool, dbc, steps[1], statement, args, max_rows);
    // A session whose transaction may still be open never serves again.
    Statement end(dbc);
    SQLRETURN rc = end.Run(steps[2], {});
    // Read's statement was freed when it returned, so the connection is clear for the rollback.
    // SQL_NO_DATA is no failure here: the batch ran and had nothing to report.
    if (!Good(rc) && rc != SQL_NO_DATA) lease->Break();
    return out;
  }

  base::Result<Result> Exec(const base::Context& ctx, datasource::Pool& p, const std::string& statement,
                            const Args& args) const override {
    auto& pool = static_cast<MSSQLPool&>(p);
    auto lease = pool.Sessions().Acquire(ctx);
    if (!lease) return base::Fail(base::Errorf("run statement: {}", lease.error()));
    Statement st((*lease)->dbc);
    auto guard = CancelOnDone(ctx, st.Get());
    SQLRETURN rc = st.Run(Batch(statement, args), args);
    // ODBC 3 returns SQL_NO_DATA for an UPDATE or DELETE that matched no rows, which is a success
    // with nothing affected.
    if (!Good(rc) && rc != SQL_NO_DATA) return base::Fail(base::Errorf("run statement: {}", st.Error()));
    Result r;
    SQLLEN count = -1;
    // The driver reports -1 when no count is known, and Affected is then left unset.
    if (Good(SQLRowCount(st.Get(), &count)) && count >= 0) r.Affected = count;
    return r;
  }

  base::Result<datasource::Schema> Schema(const base::Context& parent, datasource::Pool& p,
                                          const std::string& database) const override {
    auto& pool = static_cast<MSSQLPool&>(p);
    // The one time limit covers all three listings together, not each of them.
    auto [ctx, cancel] = base::WithTimeout(parent, kSchemaTimeout);
    auto lease = pool.Sessions().Acquire(ctx);
    if (!lease) return base::Fail(base::Errorf("read the database's tables: {}", lease.error()));
    SchemaBuilder b(database);
    // Runs one listing and passes each row to `take` as texts, with a null turned into an empty
    // string. The listings share a session, so each statement is freed before the next one starts.
    // The `what` text only names the listing in an error.
    auto each = [&](const char* sql, const char* what, auto&& take) -> base::Result<void> {
      Statement st((*lease)->dbc);
      auto guard = CancelOnDone(ctx, st.Get());
      auto fail = [&](const base::Error& e) { return base::Fail(base::Errorf("read the database's {}: {}", what, e)); };
      if (!Good(st.Run(sql, {}))) return fail(st.Error());
      auto cols = Describe(st.Get());
      if (!cols) return fail(cols.error());
      SQLRETURN rc;
      while (Good(rc = SQLFetch(st.Get()))) {
        std::vector<std::string> v;
        for (size_t i = 0; i < cols->names.size(); ++i) {
          bool failed = false;
          auto d = Data(st.Get(), static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, failed);
          if (failed) return fail(st.Error());
          v.push_back(d.value_or(""));
        }
        take(v);
      }
      if (rc != SQL_NO_DATA) return fail(st.Error());
      return {};
    };
    auto tables = each(
        "SELECT t.TABLE_NAME, t.TABLE_SCHEMA, t.TABLE_TYPE, c.COLUMN_NAME FROM INFORMATION_SCHEMA.TABLES t JOIN "
        "INFORMATION_SCHEMA.COLUMNS c ON c.TABLE_SCHEMA = t.TABLE_SCHEMA AND c.TABLE_NAME = t.TABLE_NAME WHERE "
        "t.TABLE_SCHEMA IN (SCHEMA_NAME(), 'dbo') ORDER BY t.TABLE_NAME, c.ORDINAL_POSITION",
        "tables", [&](const std::vector<std::string>& r) {
          // INFORMATION_SCHEMA.TABLES knows the types BASE TABLE and VIEW, so whatever is not the
          // first is taken as a view.
          b.AddColumn(r[0], r[1], !base::EqualFoldAscii(r[2], "BASE TABLE"), r[3]);
        });
    if (!tables) return base::Fail(tables.error());
    // The server gives no definition for an encrypted view or one the login may not inspect. The
    // LEFT JOIN keeps its row, with an empty text.
    auto views = each(
        "SELECT v.TABLE_NAME, m.definition FROM INFORMATION_SCHEMA.VIEWS v LEFT JOIN sys.sql_modules m ON "
        "m.object_id = OBJECT_ID(QUOTENAME(v.TABLE_SCHEMA) + '.' + QUOTENAME(v.TABLE_NAME)) WHERE v.TABLE_SCHEMA IN "
        "(SCHEMA_NAME(), 'dbo')",
        "views", [&](const std::vector<std::string>& r) { b.SetView(r[0], r[1]); });
    if (!views) return base::Fail(views.error());
    // The type codes select procedures and the scalar, inline and multi-statement table functions.
    // As with views, a routine whose body cannot be read is still listed.
    auto routines = each(
        "SELECT s.name, o.name, m.definition FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id LEFT "
        "JOIN sys.sql_modules m ON m.object_id = o.object_id WHERE o.type IN ('P', 'FN', 'IF', 'TF') AND s.name IN "
        "(SCHEMA_NAME(), 'dbo')",
        "routines", [&](const std::vector<std::string>& r) {
          b.AddRoutine(Routine{.Name = r[1], .Namespace = r[0], .Body = r[2]});
        });
    if (!routines) return base::Fail(routines.error());
    cancel();
    return b.Take();
  }
};

// A connection-string value in braces, a closing brace doubled.
std::string Braced(const std::string& v) { return "{" + Doubled(v, '}') + "}"; }

}  // namespace

// Leaves out the password, which Dial appends, so the text returned here has no secret in it. An
// empty TLS mode means the same as "disable", and a mode outside the known ones is an error, not a
// silent fall back to an unencrypted connection.
base::Result<std::string> ConnectionText(const Config& c) {
  const std::string& mode = c.TLS.Mode;
  std::string tls = "Encryption=off;";
  if (!mode.empty() && mode != "disable") {
    if (mode != "require" && mode != "verify")
      return base::Fail(base::Errorf("unknown TLS mode {}", base::Quote(mode)));
    // Called for "require" as well, so faulty certificate settings are reported even when the
    // server's certificate will not be checked.
    auto settings = MakeTLS(mode, c.TLS.ServerName, c.TLS.CACert, c.TLS.ClientCert, c.TLS.ClientKey);
    if (!settings) return base::Fail(settings.error());
    tls = "Encryption=require;";
    if (settings->Verify) {
      // Kept for the life of the process, as the client reads the file at each connection.
      static std::mutex mu;
      static std::vector<std::shared_ptr<MemoryFile>> kept;
      // Connections may be set up from several threads, and `kept` is shared by them all.
      std::lock_guard lock(mu);
      if (settings->CA) kept.push_back(settings->CA);
      // Without a CA of its own the connection checks against the system's store. The certificate
      // must also carry the server's host name.
      tls += "ca file=" + Braced(settings->CA ? settings->CA->Path() : "system") + ";";
      tls += "check certificate hostname=yes;";
    }
  }
  // A port of zero means it was not set.
  int port = c.Port == 0 ? 1433 : c.Port;
  // The braces keep a ";" or "=" inside a value from starting another setting. The client charset
  // makes the driver hand over text as UTF-8, which Data then appends byte by byte.
  return fmt::format(
      "Driver=FreeTDS;Server={};Port={};Database={};UID={};TDS_Version=7.4;ClientCharset=UTF-8;APP={};{}",
      Braced(c.Host), port, Braced(c.Database), Braced(c.Username), Braced(kApplicationName), tls);
}

// ODBC binds only ? markers, while statements here use @p1 and so on. For "SELECT @p1, @p2" with 5
// and "x" this gives EXEC sp_executesql N'SELECT @p1, @p2', N'@p1 bigint, @p2 nvarchar(max)', ?, ?
// and the values are then bound in order. Without arguments the statement is sent unchanged.
std::string Batch(const std::string& statement, const Args& args) {
  // The statement becomes a string literal inside the batch, so its own quotes are doubled: name =
  // 'Bo' turns into N'name = ''Bo'''. The N prefix keeps characters outside the server's code
  // page.
  auto literal = [](const std::string& s) { return "N'" + Doubled(s, '\'') + "'"; };
  if (args.empty()) return statement;
  std::vector<std::string> decls, marks;
  for (size_t i = 0; i < args.size(); ++i) {
    const Json& a = args[i];
    // Follows the same order of tests as Statement::Run, so the declared type fits the bound one;
    // a change in one place needs the same change in the other. A null is declared as
    // nvarchar(max).
    std::string type = a.is_number_integer() ? "bigint"
                       : a.is_number_float() ? "float"
                       : a.is_boolean()      ? "bit"
                                             : "nvarchar(max)";
    decls.push_back(fmt::format("@p{} {}", i + 1, type));
    marks.emplace_back("?");
  }
  std::string joined_decls, joined_marks;
  for (size_t i = 0; i < decls.size(); ++i) {
    joined_decls += (i ? ", " : "") + decls[i];
    joined_marks += (i ? ", " : "") + marks[i];
  }
  return "EXEC sp_executesql " + literal(statement) + ", " + literal(joined_decls) + ", " + joined_marks;
}

// Returns either one step or three, and Query relies on that: the middle one of three is the read
// itself, and the outer two take no arguments.
std::vector<std::string> ReadSteps(const std::string& statement, const Args& args) {
  // A routine may be meant to write: its call runs as sent.
  if (sqlguard::sqlserver::StartsWithExec(statement)) return {Batch(statement, args)};
  // With XACT_ABORT on, a run-time error in the read rolls the transaction back by itself. That is
  // why the last step looks at @@TRANCOUNT first, as a ROLLBACK with no open transaction is an
  // error, and then returns the option to off for the session's next user.
  return {"SET XACT_ABORT ON; BEGIN TRANSACTION", Batch(statement, args),
          "IF @@TRANCOUNT > 0 ROLLBACK; SET XACT_ABORT OFF"};
}

void Register() { datasource::Register(std::make_shared<Driver>()); }

}  // namespace kuv::datasource::sqlserver
