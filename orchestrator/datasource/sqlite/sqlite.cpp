/*
 * Runs queries, statements and schema listings on SQLite files through pooled connections. Connect
 * only checks the path and builds a pool; the file is opened when a session is first leased, by
 * Dial, which sets the connection's limits before it reads anything from the file. Query, Exec and
 * Schema each lease a session, tie an interrupt to the context, then prepare and step one
 * statement. Query also puts its session into a read-only state that has to be undone before the
 * session serves again, and a session that cannot be restored is broken. A read stopped by its
 * context fails with the statement's query plan, fetched on a second lease.
 */
#include "datasource/sqlite/sqlite.h"

#include <sqlite3.h>

#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "datasource/pool.h"

namespace kuv::datasource::sqlite {

namespace {

// One minute: how long a statement may wait on another connection's lock before it fails as busy.
constexpr int kBusyTimeoutMs = 60'000;

// Owns one connection. sqlite3_close_v2 accepts a connection that still has unfinalized statements
// and puts off the release until the last of them is gone.
struct Session {
  sqlite3* db = nullptr;
  ~Session() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

// Finalizes a statement on every way out of its scope. The code sqlite3_finalize returns is
// dropped, as it only repeats the failure of the last step.
struct StmtFree {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;

// sqlite3_errmsg describes the latest call on the connection, so this has to be read before
// anything else runs there.
base::Error DBError(sqlite3* db) { return base::Error(sqlite3_errmsg(db)); }

// sqlite3_exec runs the statements in the text one by one and stops at the first failure, so after
// an error the earlier ones have already taken effect. Callers that pass two statements break the
// session for that reason.
base::Result<void> Run(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return base::Fail(DBError(db));
  return {};
}

// Proves the file is a database: a text file fails here, so such a
// connection is never handed out.
base::Result<void> ProveDatabase(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  // Opening a file does not read it, so a missing header goes unnoticed until a query needs the
  // schema. This query is the first to need it.
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &raw, nullptr) != SQLITE_OK) {
    return base::Fail(DBError(db));
  }
  Stmt s(raw);
  int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return base::Fail(DBError(db));
  return {};
}

base::Result<std::unique_ptr<Session>> Dial(const std::string& uri) {
  auto s = std::make_unique<Session>();
  // SQLITE_OPEN_URI is needed for the "file:" form that FileName builds. Without
  // SQLITE_OPEN_CREATE a missing file is an error instead of a new database.
  int rc =
      sqlite3_open_v2(uri.c_str(), &s->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open normally still yields a handle, which holds the message and is closed by
    // Session. The handle is null only when SQLite could not allocate it, and then just the code
    // is left to explain.
    if (s->db == nullptr) return base::Fail(base::Error(sqlite3_errstr(rc)));
    return base::Fail(DBError(s->db));
  }
  sqlite3_busy_timeout(s->db, kBusyTimeoutMs);
  // The file comes from outside: its views and triggers may call only
  // functions SQLite marks harmless, and nothing in it can make SQLite
  // corrupt the file on purpose.
  if (sqlite3_db_config(s->db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK) return base::Fail(DBError(s->db));
  // This is a setting of the connection, not of the file, so each dial has to make it again, and
  // before ProveDatabase touches the file's schema.
  if (auto t = Run(s->db, "PRAGMA trusted_schema = OFF"); !t) return base::Fail(t.error());
  if (auto p = ProveDatabase(s->db); !p) return base::Fail(p.error());
  return s;
}

// Building the pool opens nothing: the function given to sessions_ keeps its own copy of the URI
// and dials when a session is needed. A missing file or one that is no database therefore shows at
// the first lease, not in Connect.
class SQLitePool : public Pool {
 public:
  explicit SQLitePool(std::string uri) : sessions_([uri](const base::Context&) { return Dial(uri); }) {}

  // Runs no query of its own, since a newly dialled session has already read the file's schema;
  // getting the lease is the check.
  base::Result<void> Ping(const base::Context& ctx) override {
    auto lease = sessions_.Acquire(ctx);
    if (!lease) return base::Fail(lease.error());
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

// sqlite3_interrupt may be called from another thread and makes the running step fail. Callers
// declare the registration after the lease, so it is destroyed first; one that outlived the lease
// could interrupt the next user's statement or reach a closed connection.
base::CancelRegistration InterruptOnDone(const base::Context& ctx, sqlite3* db) {
  return ctx.OnCancel([db] { sqlite3_interrupt(db); });
}

// One statement with its arguments bound; text after it is refused.
base::Result<Stmt> Prepare(sqlite3* db, const std::string& sql, const Args& args) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) {
    return base::Fail(DBError(db));
  }
  Stmt s(raw);
  // What follows the statement may be just a comment, so it is compiled to find out. "SELECT 1; --
  // done" compiles to no second statement and passes, while "SELECT 1; SELECT 2" yields one and is
  // refused. Finalizing a null statement does nothing.
  if (tail != nullptr && !base::TrimSpace(tail).empty()) {
    sqlite3_stmt* next = nullptr;
    sqlite3_prepare_v2(db, tail, -1, &next, nullptr);
    bool more = next != nullptr;
    sqlite3_finalize(next);
    if (more) return base::Fail("only one statement can be run at a time");
  }
  // Empty or comment-only text compiles without error to a null statement. It is returned as a
  // success, so callers must test for null before they step it.
  if (s == nullptr) return s;
  // SQLite reads a placeholder that was never bound as NULL, so a missing value would change the
  // answer silently. The count is the highest placeholder number: a lone ?3 counts as 3.
  if (sqlite3_bind_parameter_count(s.get()) != static_cast<int>(args.size())) {
    return base::Fail(base::Errorf("the statement has {} placeholders but {} values were given",
                                   sqlite3_bind_parameter_count(s.get()), args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const Json& a = args[i];
    // Placeholders are numbered from 1, arguments from 0.
    int at = static_cast<int>(i) + 1;
    int rc;
    if (a.is_null()) {
      rc = sqlite3_bind_null(s.get(), at);
    } else if (a.is_boolean()) {
      rc = sqlite3_bind_int64(s.get(), at, a.get<bool>() ? 1 : 0);
    } else if (a.is_number_integer()) {
      rc = sqlite3_bind_int64(s.get(), at, a.get<int64_t>());
    } else if (a.is_number_float()) {
      rc = sqlite3_bind_double(s.get(), at, a.get<double>());
    } else {
      // Arrays and objects are bound as their JSON text, so [1,2] arrives as the five characters
      // "[1,2]". SQLITE_TRANSIENT makes SQLite copy the text, which is needed because it goes out
      // of scope before the statement is stepped.
      std::string text = a.is_string() ? a.get<std::string>() : a.dump();
      rc = sqlite3_bind_text(s.get(), at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return base::Fail(DBError(db));
  }
  return s;
}

// Returns text in every case: a failure is described in place of the plan, so the timeout error
// that carries it can still be built. It needs a lease of its own, as the read that ran out of
// time still holds its session.
std::string Explain(const base::Context& ctx, SQLitePool& pool, const std::string& statement, const Args& args) {
  auto unreadable = [](const base::Error& e) { return "(the query plan could not be read: " + e.Message() + ")"; };
  auto lease = pool.Sessions().Acquire(ctx);
  if (!lease) return unreadable(lease.error());
  sqlite3* db = (*lease)->db;
  auto guard = InterruptOnDone(ctx, db);
  // The prefix leaves the placeholders as they were, so the same arguments pass Prepare's count.
  auto s = Prepare(db, "EXPLAIN QUERY PLAN " + statement, args);
  if (!s) return unreadable(s.error());
  if (*s == nullptr) return "";
  std::string plan;
  std::map<int64_t, int> depth;
  bool first = true;
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    int64_t id = sqlite3_column_int64(s->get(), 0);
    int64_t parent = sqlite3_column_int64(s->get(), 1);
    const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(s->get(), 3));
    // Each row gives its id in column 0, its parent's in column 1 and its text in column 3. A
    // parent not seen before, such as the root's 0, counts as depth 0. Row (3, parent 0) gets
    // depth 1 and no indent; row (7, parent 3) gets depth 2 and two spaces.
    int d = (depth.contains(parent) ? depth[parent] : 0) + 1;
    depth[id] = d;
    if (!first) plan += "\n";
    first = false;
    plan += std::string(static_cast<size_t>(2 * (d - 1)), ' ') + (detail ? detail : "");
  }
  // The steps read before a failure are kept, with a note, rather than thrown away.
  if (rc != SQLITE_DONE) plan += "\n(the plan may be incomplete: " + DBError(db).Message() + ")";
  return plan;
}

// The caller's context has already ended and would stop the plan at once, so this one starts from
// Background with a time limit of its own.
base::Error Cancelled(SQLitePool& pool, const std::string& statement, const Args& args) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPlanTimeout);
  std::string plan = Explain(ctx, pool, statement, args);
  cancel();
  return TimedOut(std::move(plan));
}

// The type is asked of each value, since one SQLite column can hold several. `binary` is set for a
// blob and otherwise left alone, so the caller has to start it at false.
Json CellOf(sqlite3_stmt* s, int i, const std::string& type, bool& binary) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return Cell(static_cast<int64_t>(sqlite3_column_int64(s, i)), type);
    case SQLITE_FLOAT: return Cell(sqlite3_column_double(s, i), type);
    case SQLITE_BLOB: {
      binary = true;
      const char* p = static_cast<const char*>(sqlite3_column_blob(s, i));
      // Passes "BLOB" in place of the declared type, so bytes kept in a TEXT column are still
      // treated as bytes. SQLite returns a null pointer for a blob of length zero, which becomes
      // an empty string here.
      return Cell(Bytes{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)))}, "BLOB");
    }
    default: {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      // The length comes from SQLite and not from a terminator, so text with a zero byte inside is
      // kept whole. It is asked for after sqlite3_column_text, which may convert the value and so
      // change its size.
      return Cell(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i))), type);
    }
  }
}

class Driver final : public datasource::Driver {
 public:
  std::vector<Capability> Capabilities() const override { return {}; }
  int DefaultPort() const override { return 0; }
  datasource::Dialect Dialect() const override {
    return {.Name = "SQLite",
            .SQLNote =
                "Write SQLite SQL: double-quote identifiers that need quoting, put values in ? placeholders, "
                "and introspect with sqlite_schema and pragma_table_info(), not SHOW TABLES or "
                "information_schema.",
            .Introspection =
                "List tables with `SELECT name, type FROM sqlite_schema WHERE type IN ('table', 'view') "
                "AND name NOT LIKE 'sqlite_%'`. See a table's columns with `SELECT name, type FROM "
                "pragma_table_info('orders')`, the table named as a quoted string. SQLite keeps a type "
                "with each value rather than with each column, so a column's declared type is what it "
                "was meant to hold, not a promise."};
  }
  std::vector<Field> Fields() const override {
    return {
        {.Key = "database",
         .Label = "Database",
         .Type = "database_file",
         .Required = true,
         .Help = "Upload a SQLite database, or start a new, empty one. It is kept here, with the tool.",
         .Span = 3},
        {.Key = "database_name", .Label = "", .Type = "hidden"},
        {.Key = "database_added", .Label = "", .Type = "hidden"},
    };
  }
  std::string Key() const override { return "sqlite"; }
  std::string Label() const override { return "SQLite"; }

  base::Result<std::unique_ptr<datasource::Pool>> Connect(const Config& c) const override {
    std::string path(base::TrimSpace(c.Database));
    // Only the form of the path is checked: "", "   " and "relative.db" are refused, while an
    // absolute path to a missing file passes and fails at the first lease.
    if (path.empty() || path[0] != '/') return base::Fail("the database's file could not be found");
    return std::unique_ptr<datasource::Pool>(std::make_unique<SQLitePool>(FileName(path)));
  }

  base::Result<Result> Query(const base::Context& ctx, datasource::Pool& p, const std::string& statement,
                             const Args& args, int max_rows) const override {
    // The cast is unchecked, so the pool has to be one that this driver's Connect made.
    auto& pool = static_cast<SQLitePool&>(p);
    auto lease = pool.Sessions().Acquire(ctx);
    if (!lease) return base::Fail(base::Errorf("begin read: {}", lease.error()));
    sqlite3* db = (*lease)->db;
    // A read-only transaction: the connection refuses every write until it ends.
    if (auto b = Run(db, "PRAGMA query_only = ON; BEGIN"); !b) {
      lease->Break();
      return base::Fail(base::Errorf("begin read: {}", b.error()));
    }
    auto out = Read(ctx, pool, db, statement, args, max_rows);
    // Read has returned, so its statement is finalized and its interrupt registration gone before
    // the rollback runs. If either half fails, the session might still be in a transaction or
    // refuse writes, so it is not reused.
    if (!Run(db, "ROLLBACK; PRAGMA query_only = OFF")) lease->Break();
    return out;
  }

  // Opens no transaction, so a statement commits by itself, and those that SQLite refuses inside a
  // transaction, such as VACUUM, can run.
  base::Result<Result> Exec(const base::Context& ctx, datasource::Pool& p, const std::string& statement,
                            const Args& args) const override {
    auto& pool = static_cast<SQLitePool&>(p);
    auto lease = pool.Sessions().Acquire(ctx);
    if (!lease) return base::Fail(base::Errorf("run statement: {}", lease.error()));
    sqlite3* db = (*lease)->db;
    auto guard = InterruptOnDone(ctx, db);
    auto s = Prepare(db, statement, args);
    if (!s) return base::Fail(base::Errorf("run statement: {}", s.error()));
    Result r;
    if (*s == nullptr) return r;
    int rc;
    // Rows, as from a RETURNING clause, are stepped over and dropped; the statement has to reach
    // SQLITE_DONE to count as finished.
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return base::Fail(base::Errorf("run statement: {}", DBError(db)));
    r.Affected = sqlite3_changes64(db);
    if (int64_t id = sqlite3_last_insert_rowid(db); id > 0) r.InsertID = id;
    return r;
  }

  base::Result<datasource::Schema> Schema(const base::Context& parent, datasource::Pool& p,
                                          const std::string& database) const override {
    auto& pool = static_cast<SQLitePool&>(p);
    auto [ctx, cancel] = base::WithTimeout(parent, kSchemaTimeout);
    auto fail = [](const base::Error& e) { return base::Fail(base::Errorf("read the database's tables: {}", e)); };
    auto lease = pool.Sessions().Acquire(ctx);
    if (!lease) return fail(lease.error());
    sqlite3* db = (*lease)->db;
    auto guard = InterruptOnDone(ctx, db);
    auto s = Prepare(db,
                     "SELECT s.name, s.type, COALESCE(s.sql, ''), c.name FROM sqlite_schema AS s JOIN "
                     "pragma_table_xinfo(s.name) AS c WHERE s.type IN ('table', 'view') AND s.name NOT LIKE "
                     "'sqlite\\_%' ESCAPE '\\' AND c.hidden <> 1 ORDER BY s.name, c.cid",
                     {});
    if (!s) return fail(s.error());
    SchemaBuilder b(database);
    std::map<std::string, bool> seen;
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
      auto text = [&](int i) {
        const char* v = reinterpret_cast<const char*>(sqlite3_column_text(s->get(), i));
        return std::string(v ? v : "");
      };
      std::string name = text(0);
      bool view = text(1) == "view";
      b.AddColumn(name, "", view, text(3));
      // The join gives one row per column, so a view with three columns comes by three times and
      // its definition is set on the first. The key is lower-cased because SQLite compares table
      // names without regard to ASCII case.
      if (view && !seen[base::AsciiLower(name)]) b.SetView(name, text(2));
      seen[base::AsciiLower(name)] = true;
    }
    if (rc != SQLITE_DONE) return fail(DBError(db));
    cancel();
    return b.Take();
  }

 private:
  // Expects the session to be read-only already and leaves ending the transaction to Query.
  static base::Result<Result> Read(const base::Context& ctx, SQLitePool& pool, sqlite3* db,
                                   const std::string& statement, const Args& args, int max_rows) {
    auto guard = InterruptOnDone(ctx, db);
    auto s = Prepare(db, statement, args);
    if (!s) {
      // An interrupt can land while the statement is still being compiled, so a context that has
      // ended is reported as a timeout here too.
      if (ctx.Done()) return base::Fail(Cancelled(pool, statement, args));
      return base::Fail(base::Errorf("run query: {}", s.error()));
    }
    Result r;
    if (*s == nullptr) return r;
    sqlite3_stmt* st = s->get();
    int n = sqlite3_column_count(st);
    std::vector<std::string> types;
    std::vector<bool> binary(static_cast<size_t>(n), false);
    for (int i = 0; i < n; ++i) {
      r.Columns.emplace_back(sqlite3_column_name(st, i));
      // An expression such as COUNT(*) has no declared type and SQLite returns null for it; the
      // empty string keeps `types` in step with the columns.
      const char* decl = sqlite3_column_decltype(st, i);
      types.emplace_back(decl ? decl : "");
    }
    int cap = RowCap(max_rows);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      // Checked only once another row has arrived, so Truncated means that more rows exist. With a
      // cap of 500, a result of exactly 500 rows is complete, and the 501st row sets the flag and
      // is dropped.
      if (r.RowCount == cap) {
        r.Truncated = true;
        break;
      }
      std::vector<Json> row;
      for (int i = 0; i < n; ++i) {
        bool bin = false;
        row.push_back(CellOf(st, i, types[static_cast<size_t>(i)], bin));
        // One blob in any row marks the whole column. Only the returned rows count, not the one
        // that hit the cap.
        if (bin) binary[static_cast<size_t>(i)] = true;
      }
      r.Rows.push_back(std::move(row));
      ++r.RowCount;
    }
    // Stopping at the cap leaves rc at SQLITE_ROW, which is no failure, so a truncated result
    // skips this check.
    if (!r.Truncated && rc != SQLITE_DONE) {
      base::Error cause = DBError(db);
      if (ctx.Done()) return base::Fail(Cancelled(pool, statement, args));
      // A failure before the first row is put down to the query, a later one to reading. Writes
      // refused by the read-only state fail at this point or in Prepare, and both say "run query".
      if (r.RowCount == 0 && r.Rows.empty()) return base::Fail(base::Errorf("run query: {}", cause));
      return base::Fail(base::Errorf("read rows: {}", cause));
    }
    for (int i = 0; i < n; ++i) {
      if (binary[static_cast<size_t>(i)]) r.BinaryColumns.push_back(r.Columns[static_cast<size_t>(i)]);
    }
    return r;
  }
};

}  // namespace

// SQLite decodes %XX in a URI and ends the path at "?" or "#", so these three characters must be
// escaped to reach the file that was named. Without this "/x%41.db" would open "/xA.db". The path
// is expected to be absolute, which Connect checks.
std::string FileName(const std::string& path) {
  std::string out = "file:";
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out + "?mode=rw";
}

void Register() { datasource::Register(std::make_shared<Driver>()); }

}  // namespace kuv::datasource::sqlite
