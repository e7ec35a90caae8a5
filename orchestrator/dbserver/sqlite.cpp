/*
 * Keeps each app database as a single SQLite file and provisions, copies, dumps, restores,
 * renames, counts and trials it. The name-taking operations check the name first, then turn it
 * into a path through Folder and File. SQL goes through a short-lived SQLiteHandle: Run executes
 * one statement, Rows collects a result, and ShapeOn and CountOn build on Rows. Operations that
 * create a database folder and fail later remove it again, so a half-made database does not block
 * the next attempt. Try joins these pieces on one connection: it opens a transaction and a
 * savepoint, guards the handle while the caller's statements run, then compares the shapes and
 * counts before everything is rolled back.
 */
#include "dbserver/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/syserror.h"
#include "dbserver/trial.h"

namespace kuv::dbserver {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;
namespace fs = std::filesystem;

namespace {

const char* const kAttaches = "a migration that is tried may not attach or detach database files";

// The path inside a "file:" URI: the characters SQLite reads as the URI's
// own are escaped.
std::string UriPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%')
      out += "%25";
    else if (c == '?')
      out += "%3F";
    else if (c == '#')
      out += "%23";
    else
      out += c;
  }
  return out;
}

// A URL path with everything but unreserved characters and the sub-delims
// a path may carry percent-encoded.
std::string PathEscape(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would be undefined for isalnum and would index
  // before the start of the hex table.
  for (unsigned char c : path) {
    bool plain =
        std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // The high four bits pick the first digit and the low four the second: a space, 0x20,
      // becomes "%20", and the byte 0xC3 becomes "%C3".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Reads the latest error kept on the connection, so call it before another SQLite call on the same
// handle replaces that error.
base::Error SqliteError(sqlite3* db) { return base::Error(sqlite3_errmsg(db)); }

// One open database file, closed with the handle. Every handle refuses
// writes to the schema's own records and trusts no function or virtual
// table that the schema names.
class SQLiteHandle final : public Handle {
 public:
  static Result<std::unique_ptr<SQLiteHandle>> OpenFile(const std::string& file) {
    sqlite3* db = nullptr;
    // With mode=rw a missing file is an error. SQLite does not create one, so a mistyped or
    // dropped database cannot come back as an empty file.
    std::string uri = "file:" + UriPath(file) + "?mode=rw";
    int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
    // The handle takes the connection before the result is checked, because SQLite usually hands
    // one back even when the open fails, and it must still be closed. When there is none, db is
    // null, the message comes from the result code instead, and closing null does nothing.
    std::unique_ptr<SQLiteHandle> h(new SQLiteHandle(db));
    if (rc != SQLITE_OK) return Fail(Errorf("open {}: {}", file, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    return h;
  }
  ~SQLiteHandle() override { sqlite3_close_v2(db_); }

  sqlite3* Raw() const { return db_; }

  // Refuses, until Unguard, every statement that controls the transaction
  // or attaches a database file.
  void Guard() {
    // This limit covers attaching only and Unguard does not raise it again, so a handle that was
    // once guarded stays unable to attach files. VACUUM INTO, as used by Copy and Dump, needs a
    // handle that was never guarded.
    sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_set_authorizer(db_, &SQLiteHandle::Authorize, this);
  }
  void Unguard() { sqlite3_set_authorizer(db_, nullptr, nullptr); }

  Result<std::optional<int64_t>> Exec(const Context& ctx, const std::string& statement) override {
    return Run(ctx, statement, {});
  }

  // Prepares, binds and steps exactly one statement, discarding its rows. The result is an empty
  // optional when the text holds no statement, otherwise SQLite's change count. Arguments are
  // bound as text in order.
  Result<std::optional<int64_t>> Run(const Context& ctx, const std::string& statement,
                                     const std::vector<std::string>& args) {
    if (ctx.Done()) return Fail(*ctx.Err());
    // Cancelling interrupts the connection, which makes a running sqlite3_step return early with
    // an error.
    auto stop = ctx.OnCancel([db = db_] { sqlite3_interrupt(db); });
    // Cleared for each run, so that a refusal from an earlier statement is not reported as the
    // reason for this one's failure.
    refused_ = nullptr;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, statement.c_str(), static_cast<int>(statement.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return Fail(Refusal());
    if (stmt == nullptr) return std::optional<int64_t>();  // nothing but comments
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
    // SQLite compiles only the first statement and points tail at what follows. Compiling the tail
    // as well tells a second statement from trailing blanks or comments: "SELECT 1; -- done" gives
    // no second statement and passes, while "SELECT 1; SELECT 2" is refused before either has run.
    if (tail != nullptr && *tail != '\0') {
      sqlite3_stmt* next = nullptr;
      rc = sqlite3_prepare_v2(db_, tail, -1, &next, nullptr);
      if (next != nullptr) {
        sqlite3_finalize(next);
        return Fail("it holds more than one statement");
      }
      // The tail did not compile, either through a syntax error or because the authorizer denied
      // it, as with a trailing COMMIT under Guard.
      if (rc != SQLITE_OK) return Fail(Refusal());
    }
    // SQLite numbers parameters from 1, hence i + 1. SQLITE_TRANSIENT makes it take its own copy
    // of each text.
    for (size_t i = 0; i < args.size(); ++i)
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                        SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      // An interrupted step fails with SQLite's own error, so the context is asked first and the
      // caller sees the cancellation as the cause.
      if (ctx.Done()) return Fail(*ctx.Err());
      return Fail(Refusal());
    }
    return std::optional<int64_t>(sqlite3_changes64(db_));
  }

  // Every row of a query, each column as text (NULL as empty text).
  Result<std::vector<std::vector<std::string>>> Rows(const Context& ctx, const std::string& query) {
    if (ctx.Done()) return Fail(*ctx.Err());
    auto stop = ctx.OnCancel([db = db_] { sqlite3_interrupt(db); });
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, query.c_str(), -1, &stmt, nullptr) != SQLITE_OK || stmt == nullptr)
      return Fail(SqliteError(db_));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
    std::vector<std::vector<std::string>> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        // The byte count is read after sqlite3_column_text, since that call may convert the value
        // and so change its length. Passing the length keeps zero bytes inside a value; for NULL
        // it is 0.
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return Fail(SqliteError(db_));
    return rows;
  }

  // Returns the first column of the first row. The query still runs to its end, and no rows at all
  // is an error, not an empty text.
  Result<std::string> QueryText(const Context& ctx, const std::string& query) override {
    auto rows = Rows(ctx, query);
    if (!rows) return Fail(rows.error());
    if (rows->empty() || rows->front().empty()) return Fail("sql: no rows in result set");
    return rows->front().front();
  }

 private:
  explicit SQLiteHandle(sqlite3* db) : db_(db) {}

  // SQLite calls this while it compiles a statement, so a denied one never starts. BEGIN, COMMIT
  // and ROLLBACK arrive as SQLITE_TRANSACTION; SAVEPOINT, RELEASE and ROLLBACK TO arrive as
  // SQLITE_SAVEPOINT. The reason is left in refused_ because SQLite's own error would not give it.
  static int Authorize(void* self, int action, const char*, const char*, const char*, const char*) {
    auto* h = static_cast<SQLiteHandle*>(self);
    switch (action) {
      case SQLITE_TRANSACTION:
      case SQLITE_SAVEPOINT: h->refused_ = kOwnTransaction; return SQLITE_DENY;
      case SQLITE_ATTACH:
      case SQLITE_DETACH: h->refused_ = kAttaches; return SQLITE_DENY;
      default: return SQLITE_OK;
    }
  }

  base::Error Refusal() const { return refused_ ? base::Error(refused_) : SqliteError(db_); }

  sqlite3* db_;
  // Why the authorizer denied the current statement, or null if it did not. It points to constant
  // text and is not owned.
  const char* refused_ = nullptr;
};

// Yields one row per table column: table, column, declared type. The underscore is escaped because
// LIKE would otherwise match any character there. Hidden value 1 marks a virtual table's hidden
// columns, which are left out, while generated columns carry other values and stay in.
const char* kShapeQuery =
    "SELECT m.name, p.name, p.type FROM sqlite_schema AS m JOIN pragma_table_xinfo(m.name) AS p "
    "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND m.name <> 'app_db_version' "
    "AND p.hidden <> 1";

Result<dbserver::Shape> ShapeOn(const Context& ctx, SQLiteHandle& h) {
  auto rows = h.Rows(ctx, kShapeQuery);
  if (!rows) return Fail(rows.error());
  dbserver::Shape shape;
  for (const auto& r : *rows) shape[r[0]][r[1]] = r[2];
  return shape;
}

// COUNT(*) counts rows, while COUNT of a field skips NULLs: with 5 rows of which 2 hold NULL in
// the field, an empty field gives 5 and the named field gives 3.
Result<int64_t> CountOn(const Context& ctx, SQLiteHandle& h, const std::string& table, const std::string& field) {
  std::string what = field.empty() ? "*" : DoubleQuoted(field);
  auto text = h.QueryText(ctx, "SELECT COUNT(" + what + ") FROM " + DoubleQuoted(table));
  if (!text) return Fail(text.error());
  return std::strtoll(text->c_str(), nullptr, 10);
}

// A folder that already exists is accepted. The chmod after mkdir sets the exact mode, both for
// such a folder and where the umask narrowed the new one.
Result<> MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(Errorf("make {}: {}", path, base::ErrnoText(errno)));
  ::chmod(path.c_str(), 0700);
  return {};
}

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("read {}: {}", path, base::ErrnoText(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return data;
}

}  // namespace

// A refused name gives an empty path and no error, so operations that touch the disk call
// CheckName themselves first to report the reason.
std::string SQLiteServer::Folder(const std::string& name) const {
  if (!CheckName(name)) return {};
  return state_ + "/" + name;
}

std::string SQLiteServer::File(const std::string& name) const {
  if (!CheckName(name)) return {};
  return Folder(name) + "/" + name + ".db";
}

std::string SQLiteServer::DatabaseURL(const std::string&, const std::string& database, const std::string&) const {
  std::string path = File(database);
  if (!path.starts_with("/")) path = "/" + path;
  return "sqlite://" + PathEscape(path);
}

std::string SQLiteServer::URL(const std::string& name, const std::string& password) const {
  return DatabaseURL(name, name, password);
}

Result<> SQLiteServer::Ensure(const Context&) {
  std::error_code ec;
  fs::create_directories(state_, ec);
  if (ec) return Fail(Errorf("make {}: {}", state_, ec.message()));
  ::chmod(state_.c_str(), 0700);
  return {};
}

Result<std::unique_ptr<Handle>> SQLiteServer::Open(const std::string&, const std::string& database,
                                                   const std::string&) {
  if (auto c = CheckName(database); !c) return Fail(c.error());
  auto h = SQLiteHandle::OpenFile(File(database));
  if (!h) return Fail(h.error());
  return std::unique_ptr<Handle>(std::move(*h));
}

Result<> SQLiteServer::Provision(const Context&, const std::string& name, const std::string&) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  if (auto m = MakeFolder(Folder(name)); !m) return m;
  // O_EXCL makes creation and the existence test one step, so a repeated call finds EEXIST, leaves
  // the present database untouched and succeeds. SQLite accepts the new zero-length file as an
  // empty database.
  int fd = ::open(File(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return Fail(Errorf("make {}: {}", File(name), base::ErrnoText(errno)));
  }
  ::close(fd);
  return {};
}

Result<> SQLiteServer::Drop(const Context&, const std::string& name) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  std::error_code ec;
  // A folder that is not there counts as removed, so dropping a database twice succeeds.
  fs::remove_all(Folder(name), ec);
  if (ec) return Fail(Errorf("remove {}: {}", Folder(name), ec.message()));
  return {};
}

Result<> SQLiteServer::DropDatabase(const Context& ctx, const std::string& name) { return Drop(ctx, name); }

Result<> SQLiteServer::Rename(const Context&, const std::string& from, const std::string& to) {
  if (auto c = CheckName(from); !c) return Fail(c.error());
  if (auto c = CheckName(to); !c) return Fail(c.error());
  std::error_code ec;
  if (!fs::is_regular_file(File(from), ec)) return Fail(Errorf("rename the database: there is no database {}", from));
  if (fs::exists(Folder(to), ec)) return Fail(Errorf("rename the database: {} already exists", to));
  // The folder first, then the file and its journals inside it, each named
  // after the database.
  fs::rename(Folder(from), Folder(to), ec);
  if (ec) return Fail(Errorf("rename the database: {}", ec.message()));
  // The folder has already moved, so the old file name is looked up under the new folder: renaming
  // a to b leaves b/a.db to become b/b.db.
  const std::string old_file = Folder(to) + "/" + from + ".db";
  // SQLite finds a journal by adding the suffix to the database's file name. A journal left under
  // the old name would not be found, and changes held only there would be lost.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string at = old_file + suffix;
    if (!fs::exists(at, ec)) continue;
    fs::rename(at, File(to) + suffix, ec);
    if (ec) {
      // The reason is saved first because the renames that undo the move reuse ec. Suffixes that
      // were not moved simply fail to move back, which is ignored, and the folder goes back last,
      // since the file paths lie inside it.
      const std::string why = ec.message();
      for (const char* back : {"", "-journal", "-wal", "-shm"}) fs::rename(File(to) + back, old_file + back, ec);
      fs::rename(Folder(to), Folder(from), ec);
      return Fail(Errorf("rename the database: {}", why));
    }
  }
  return {};
}

Result<> SQLiteServer::Copy(const Context& ctx, const std::string& from, const std::string& into, const std::string&,
                            const std::string&) {
  if (auto c = CheckName(from); !c) return Fail(c.error());
  if (auto c = CheckName(into); !c) return Fail(c.error());
  std::error_code ec;
  // Must come before undo can run, since undo deletes the whole target folder.
  if (fs::exists(Folder(into), ec)) return Fail(Errorf("dbserver: {} already exists", into));
  if (auto m = MakeFolder(Folder(into)); !m) return m;
  auto undo = [&] { fs::remove_all(Folder(into), ec); };
  auto h = SQLiteHandle::OpenFile(File(from));
  if (!h) {
    undo();
    return Fail(h.error());
  }
  // VACUUM INTO writes a consistent, compacted snapshot that includes content still in the
  // write-ahead log, which a plain copy of the file could miss.
  if (auto r = (*h)->Run(ctx, "VACUUM INTO ?", {File(into)}); !r) {
    undo();
    return Fail(Errorf("copy {}: {}", from, r.error()));
  }
  ::chmod(File(into).c_str(), 0600);
  return {};
}

Result<std::string> SQLiteServer::Dump(const Context& ctx, const std::string& name) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  std::string tmpl = state_ + "/dump-XXXXXX";
  // mkdtemp replaces the X characters in tmpl itself, so work, built afterwards, holds the real
  // folder name. The handle is declared after work and is therefore closed before the folder is
  // removed.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Errorf("make a work folder: {}", base::ErrnoText(errno)));
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } work{tmpl};
  auto h = SQLiteHandle::OpenFile(File(name));
  if (!h) return Fail(h.error());
  std::string records = work.path + "/records.db";
  if (auto r = (*h)->Run(ctx, "VACUUM INTO ?", {records}); !r) return Fail(Errorf("read {}: {}", name, r.error()));
  return ReadAll(records);
}

Result<> SQLiteServer::Restore(const Context& ctx, const std::string& name, const std::string&, const std::string&,
                               const std::string& dump) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  std::error_code ec;
  if (fs::exists(Folder(name), ec)) return Fail(Errorf("dbserver: {} already exists", name));
  if (auto m = MakeFolder(Folder(name)); !m) return m;
  auto undo = [&] { fs::remove_all(Folder(name), ec); };
  {
    int fd = ::open(File(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // errno is saved before the clean-up, whose own system calls may overwrite it; the failures
      // below do the same.
      int err = errno;
      undo();
      return Fail(Errorf("write {}: {}", File(name), base::ErrnoText(err)));
    }
    size_t done = 0;
    // write may take only part of the data, so the loop goes on from the bytes already done and
    // retries when a signal interrupts it. An empty dump skips the loop and leaves an empty file.
    while (done < dump.size()) {
      ssize_t n = ::write(fd, dump.data() + done, dump.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        undo();
        return Fail(Errorf("write {}: {}", File(name), base::ErrnoText(err)));
      }
      done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides too.
    if (::close(fd) != 0) {
      int err = errno;
      undo();
      return Fail(Errorf("write {}: {}", File(name), base::ErrnoText(err)));
    }
  }
  // The check runs in a lambda so that its handle is closed before undo deletes the folder. A
  // sound database answers with the single row "ok"; otherwise the first row describes a problem
  // and ends up in the error.
  auto whole = [&]() -> Result<> {
    auto h = SQLiteHandle::OpenFile(File(name));
    if (!h) return Fail(h.error());
    auto answer = (*h)->QueryText(ctx, "PRAGMA integrity_check");
    if (!answer) return Fail(answer.error());
    if (*answer != "ok") return Fail(Errorf("the records are damaged: {}", *answer));
    return {};
  }();
  if (!whole) {
    undo();
    return Fail(Errorf("put the records back: {}", whole.error()));
  }
  return {};
}

// Inside the class this method hides the type of the same name, which is why the type is written
// dbserver::Shape.
Result<dbserver::Shape> SQLiteServer::Shape(const Context& ctx, const std::string& name) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  auto h = SQLiteHandle::OpenFile(File(name));
  if (!h) return Fail(h.error());
  return ShapeOn(ctx, **h);
}

Result<int64_t> SQLiteServer::Count(const Context& ctx, const std::string& database, const std::string& table,
                                    const std::string& field) {
  if (auto c = CheckName(database); !c) return Fail(c.error());
  auto h = SQLiteHandle::OpenFile(File(database));
  if (!h) return Fail(h.error());
  return CountOn(ctx, **h, table, field);
}

Result<dbserver::Trial> SQLiteServer::Try(const Context& ctx, const TrialSpec& spec) {
  // Read through a separate handle, closed again before the trial's transaction begins.
  auto before = Shape(ctx, spec.Database);
  if (!before) return Fail(before.error());
  auto opened = SQLiteHandle::OpenFile(File(spec.Database));
  if (!opened) return Fail(opened.error());
  SQLiteHandle& h = **opened;
  if (auto r = h.Exec(ctx, "BEGIN"); !r) return Fail(r.error());
  // Declared after the handle, so it is destroyed first and can still use the connection on every
  // return below. It lifts the guard because the authorizer would deny ROLLBACK, and autocommit
  // being off means a transaction is still open.
  struct Rollback {
    SQLiteHandle& h;
    ~Rollback() {
      h.Unguard();
      // A rollback that fails leaves the transaction to the handle's close,
      // which drops it all the same.
      if (!sqlite3_get_autocommit(h.Raw())) sqlite3_exec(h.Raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } rollback{h};
  // Has to precede Guard, which would refuse the savepoint.
  if (auto r = h.Exec(ctx, "SAVEPOINT kuv_trial"); !r) return Fail(r.error());

  h.Guard();
  RunOutcome run = RunStatements(ctx, h, spec.Statements);
  // Lifted before undo is needed, as ROLLBACK TO SAVEPOINT is among the refused statements.
  h.Unguard();
  // A statement that fails is a finding of the trial and is returned as a result; Fail is kept for
  // a trial that could not be carried out.
  if (!run.Failed.empty()) return Trial{run.Failed, {}};
  // Autocommit is on only when no transaction is open. The savepoint would then be gone, and undo
  // would have nothing to return to.
  if (sqlite3_get_autocommit(h.Raw())) return Fail("the trial's transaction ended before its statements did");

  // Read on the trial's own connection, because other connections do not see its uncommitted
  // changes.
  auto after = ShapeOn(ctx, h);
  if (!after) return Fail(after.error());
  // Counts what the connection sees at the moment of the call: the migrated data before undo runs,
  // the original data after it.
  CountFunc count = [&](const std::string& table, const std::string& field) { return CountOn(ctx, h, table, field); };
  // ROLLBACK TO reverts the changes but keeps the savepoint and the transaction open, so counting
  // can go on until Rollback ends both.
  auto undo = [&]() -> Result<> {
    if (auto r = h.Exec(ctx, "ROLLBACK TO SAVEPOINT kuv_trial"); !r) return Fail(r.error());
    return {};
  };
  return TrialOf(*before, *after, count, undo, count, run.Counts);
}

}  // namespace kuv::dbserver
