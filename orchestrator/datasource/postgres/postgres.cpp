/*
 * Runs statements on a PostgreSQL server through libpq and turns its text results into JSON cells.
 * Connect settles the connection and TLS settings once and hands them to a PGPool, which dials
 * sessions as they are needed. Query and Call share Fetch, which notes the backend's process id,
 * opens a read-only transaction for Query alone and lets Read stream the rows; Exec and Schema
 * lease a session themselves. When a context ends, the server is asked to stop the statement, and
 * Read then reports the timeout together with a query plan.
 */
#include "datasource/postgres/postgres.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>

#include <sstream>

#include <date/date.h>
#include <fmt/format.h>

#include "base/text.h"
#include "datasource/pool.h"
#include "datasource/tls.h"

namespace kuv::datasource::postgres {

namespace {

constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// ---- Connections ---------------------------------------------------------------------

struct Session {
  // Owned by the session. A connection that failed to open is still a PGconn and has to be
  // finished too, so the destructor tests only for null.
  PGconn* conn = nullptr;
  ~Session() {
    if (conn != nullptr) PQfinish(conn);
  }
};

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGResult = std::unique_ptr<PGresult, ResultFree>;

// Copies the text at once, because libpq owns the message buffer and later calls on the connection
// change it. Trailing newlines and spaces are cut so that the message can sit inside a longer one.
base::Error ConnError(PGconn* c) {
  std::string text = PQerrorMessage(c);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return base::Error(text);
}

// The server's error of a result: "ERROR: message (SQLSTATE 42P01)".
base::Error ResultError(PGconn* c, const PGresult* r) {
  // libpq gives a null result when it could not send the command or had no memory for an answer,
  // and then only the connection holds the reason.
  if (r == nullptr) return ConnError(c);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  // Without a primary message field the whole text of the result is used, and if that is empty
  // too, the text of the connection.
  if (message == nullptr) {
    std::string text = PQresultErrorMessage(r);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return base::Error(text.empty() ? ConnError(c).Message() : text);
  }
  return base::Error(fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", message, state ? state : ""));
}

// Two parallel lists: values[i] belongs to keys[i], so every addition has to push to both.
struct Params {
  std::vector<std::string> keys, values;
};

// Opens one session and blocks until it is up or has failed. The pointer arrays borrow the strings
// of p, which outlives the call.
base::Result<std::unique_ptr<Session>> Dial(const Params& p) {
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < p.keys.size(); ++i) {
    keys.push_back(p.keys[i].c_str());
    values.push_back(p.values[i].c_str());
  }
  // libpq takes no count and reads keys until it meets a null one.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  auto s = std::make_unique<Session>();
  // The final 0 turns off dbname expansion, so a database called "host=x" is taken as a plain name
  // and not as further settings.
  s->conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (s->conn == nullptr) return base::Fail("the PostgreSQL client could not be made");
  // On this path s is destroyed after the error text has been copied, which also frees the failed
  // connection.
  if (PQstatus(s->conn) != CONNECTION_OK) return base::Fail(ConnError(s->conn));
  return s;
}

class PGPool : public Pool {
 public:
  // The factory keeps its own copy of the settings, since it dials long after Connect has
  // returned. It does not look at the context, so connect_timeout is what bounds a dial. The check
  // reads libpq's local status without a round trip, which matters because the pool runs it while
  // holding its lock.
  explicit PGPool(Params p)
      : sessions_([p](const base::Context&) { return Dial(p); },
                  [](Session& s) { return PQstatus(s.conn) == CONNECTION_OK; }) {}

  base::Result<void> Ping(const base::Context& ctx) override {
    auto lease = sessions_.Acquire(ctx);
    if (!lease) return base::Fail(lease.error());
    // An empty query makes a full round trip without running anything, and PGRES_EMPTY_QUERY is
    // its one good answer.
    PGResult r(PQexec((*lease)->conn, ""));
    if (PQresultStatus(r.get()) != PGRES_EMPTY_QUERY) {
      // Break only sets a mark. The session stays open until the lease is released, so its error
      // can still be read on the next line.
      lease->Break();
      return base::Fail(ResultError((*lease)->conn, r.get()));
    }
    return {};
  }

  base::Result<void> Close() override {
    // This closes the idle sessions only; one that is out on lease is closed when it comes back.
    sessions_.Close();
    return {};
  }

  // Leases point back at this pool, so each has to be released before the PGPool is destroyed.
  SessionPool<Session>& Sessions() { return sessions_; }

 private:
  SessionPool<Session> sessions_;
};

// Asks the server to stop the connection's statement when the context ends.
base::CancelRegistration CancelOnDone(const base::Context& ctx, PGconn* c) {
  // The PGcancel is separate from the connection, so the callback may use it from another thread
  // while this one waits in libpq. Shared ownership keeps it alive for as long as a copy of the
  // callback exists. Callers hold the registration in a local declared after the lease, so it is
  // destroyed before the session goes back to the pool.
  std::shared_ptr<PGcancel> cancel(PQgetCancel(c), PQfreeCancel);
  return ctx.OnCancel([cancel] {
    char err[256];
    if (cancel) PQcancel(cancel.get(), err, sizeof err);
  });
}

// ---- Arguments and values --------------------------------------------------------------

struct TextArgs {
  // Owns the characters that ptrs points into, so a TextArgs has to live until libpq has been
  // given the parameters.
  std::vector<std::string> texts;
  std::vector<const char*> ptrs;
};

// Strings go as they are and other values as their JSON text, so 5 becomes "5" and true becomes
// "true". Null has no text form and is sent as a null pointer, which libpq reads as SQL NULL,
// unlike an empty string.
TextArgs ToText(const Args& args) {
  TextArgs t;
  t.texts.reserve(args.size());
  for (const auto& a : args) {
    if (a.is_null()) {
      // An empty placeholder keeps texts and args at the same index for the second loop.
      t.texts.emplace_back();
    } else if (a.is_string()) {
      t.texts.push_back(a.get<std::string>());
    } else {
      t.texts.push_back(a.dump());
    }
  }
  // The pointers are taken only after the last text is in place, because a vector that grows may
  // move its strings and leave earlier pointers dangling.
  for (size_t i = 0; i < args.size(); ++i) t.ptrs.push_back(args[i].is_null() ? nullptr : t.texts[i].c_str());
  return t;
}

// These are the fixed OIDs of built-in types. Anything else shows as its number, so an enum with
// OID 16400 becomes "16400". The names are also what Cell and IsBinaryColumn are given, so their
// spelling matters beyond display.
std::string TypeName(Oid oid) {
  switch (oid) {
    case 16: return "BOOL";
    case 17: return "BYTEA";
    case 18: return "CHAR";
    case 19: return "NAME";
    case 20: return "INT8";
    case 21: return "INT2";
    case 23: return "INT4";
    case 25: return "TEXT";
    case 26: return "OID";
    case 114: return "JSON";
    case 142: return "XML";
    case 700: return "FLOAT4";
    case 701: return "FLOAT8";
    case 790: return "MONEY";
    case 1042: return "BPCHAR";
    case 1043: return "VARCHAR";
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "TIMESTAMP";
    case 1184: return "TIMESTAMPTZ";
    case 1186: return "INTERVAL";
    case 1266: return "TIMETZ";
    case 1560: return "BIT";
    case 1562: return "VARBIT";
    case 1700: return "NUMERIC";
    case 2950: return "UUID";
    case 3802: return "JSONB";
    default: return std::to_string(oid);
  }
}

// "+05:45", "-03", "+00" into seconds east of UTC.
int OffsetSeconds(std::string_view z) {
  // Needs at least the sign character. Parts that are absent stay 0: "+05:45" gives 5 * 3600 + 45
  // * 60 = 20700, and "-03" gives -10800.
  int sign = z[0] == '-' ? -1 : 1;
  z.remove_prefix(1);
  int h = 0, m = 0, s = 0;
  std::sscanf(std::string(z).c_str(), "%d:%d:%d", &h, &m, &s);
  return sign * (h * 3600 + m * 60 + s);
}

// Reads local time and takes the offset away to get UTC: "2024-01-02 03:04:05+05:45" splits at
// index 19, has offset 20700 and becomes 2024-01-01 21:19:05 UTC. The offset is kept beside the
// instant. Text that does not parse, such as "infinity", gives nullopt.
std::optional<DateTime> ParseTimestamp(const std::string& text, bool zoned) {
  std::string body = text;
  int offset = 0;
  if (zoned) {
    size_t at = body.find_last_of("+-");
    // The date takes up the first 10 characters and has hyphens of its own, at 4 and 7. A sign
    // found before index 10 is therefore not the start of an offset.
    if (at == std::string::npos || at < 10) return std::nullopt;
    offset = OffsetSeconds(std::string_view(body).substr(at));
    body.resize(at);
  }
  std::istringstream in(body);
  date::sys_time<std::chrono::microseconds> local;
  in >> date::parse("%Y-%m-%d %H:%M:%S", local);
  if (in.fail()) return std::nullopt;
  return DateTime{local - std::chrono::seconds(offset), offset};
}

std::optional<DateTime> ParseTimeOfDay(std::string text) {
  // A time without a zone contains neither sign, so the first one found starts the offset, which
  // is dropped and not applied.
  if (size_t at = text.find_first_of("+-"); at != std::string::npos) text.resize(at);
  std::istringstream in(text);
  std::chrono::microseconds tod;
  in >> date::parse("%H:%M:%S", tod);
  if (in.fail()) return std::nullopt;
  // A DateTime needs a day, so the time is placed on 1970-01-01.
  return DateTime{date::sys_days{} + tod};
}

// Expects the server's text format, which every query here asks for with a result format of 0.
// Types without a case, NUMERIC among them, stay text and so keep all their digits. A value that
// its parser refuses is returned as the text received.
Value ToValue(Oid oid, const char* data, int len) {
  std::string s(data, static_cast<size_t>(len));
  try {
    switch (oid) {
      case 16: return s == "t";
      case 20:
      case 21:
      case 23:
      case 26: return static_cast<int64_t>(std::stoll(s));
      case 700:
      case 701:
        // JSON has no number for NaN or the infinities, so these stay strings.
        if (s == "NaN" || s.find("Infinity") != std::string::npos) return s;
        return std::stod(s);
      case 17: {
        size_t n = 0;
        // The text form of bytea is escaped and has to be decoded first. The decoded buffer
        // belongs to libpq, so it is copied by length, as it may hold zero bytes, and then
        // released with PQfreemem.
        unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(data), &n);
        Bytes b{std::string(reinterpret_cast<char*>(raw), n)};
        PQfreemem(raw);
        return b;
      }
      case 1082: {
        std::istringstream in(s);
        date::sys_days day;
        in >> date::parse("%Y-%m-%d", day);
        if (in.fail()) return s;
        return DateTime{day};
      }
      case 1114:
      case 1184:
        if (auto t = ParseTimestamp(s, oid == 1184)) return *t;
        return s;
      case 1083:
      case 1266:
        if (auto t = ParseTimeOfDay(s)) return *t;
        return s;
      case 1560:
      case 1562: return Bytes{s};
      default: return s;
    }
  } catch (const std::exception&) {
    // stoll and stod throw on text they cannot read or a number out of range; one odd cell then
    // costs its type and not the whole row.
    return s;
  }
}

// The types list has to cover every column of the result, as Read's first pass ensures. NULL is
// tested separately because PQgetvalue returns an empty string for it.
std::vector<Json> RowOf(const PGresult* r, int row, const std::vector<std::string>& types) {
  std::vector<Json> cells;
  for (int i = 0; i < PQnfields(r); ++i) {
    if (PQgetisnull(r, row, i)) {
      cells.push_back(nullptr);
      continue;
    }
    cells.push_back(Cell(ToValue(PQftype(r, i), PQgetvalue(r, row, i), PQgetlength(r, row, i)), types[i]));
  }
  return cells;
}

// A null result counts as failed, since PQresultStatus reports a fatal error for it.
bool Ok(const PGresult* r) {
  auto st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_SINGLE_TUPLE;
}

base::Result<void> Run(PGconn* c, const char* sql) {
  PGResult r(PQexec(c, sql));
  if (!Ok(r.get())) return base::Fail(ResultError(c, r.get()));
  return {};
}

// Reads every result of the statement sent, so the connection is free again.
void Drain(PGconn* c) {
  while (PGresult* r = PQgetResult(c)) PQclear(r);
}

// Never fails: a problem becomes a sentence in place of the plan, so the timeout error that
// carries it is still delivered. Plain EXPLAIN plans the statement without running it, and the
// same arguments are bound so that its placeholders resolve.
std::string Explain(const base::Context& ctx, PGPool& pool, const std::string& statement, const Args& args) {
  auto unreadable = [](const base::Error& e) { return "(the query plan could not be read: " + e.Message() + ")"; };
  auto lease = pool.Sessions().Acquire(ctx);
  if (!lease) return unreadable(lease.error());
  PGconn* c = (*lease)->conn;
  auto guard = CancelOnDone(ctx, c);
  TextArgs t = ToText(args);
  std::string sql = "EXPLAIN " + statement;
  PGResult r(PQexecParams(c, sql.c_str(), static_cast<int>(args.size()), nullptr, t.ptrs.data(), nullptr, nullptr, 0));
  if (!Ok(r.get())) return unreadable(ResultError(c, r.get()));
  std::string plan;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    if (i > 0) plan += "\n";
    plan += PQgetvalue(r.get(), i, 0);
  }
  return plan;
}

// Called by Read once its context has ended, while it still holds the session, so the pid cannot
// belong to another borrower. It repeats the cancellation from a second session and then asks for
// the plan.
base::Error Cancelled(PGPool& pool, int64_t pid, const std::string& statement, const Args& args) {
  // The caller's context is already over and would make Acquire fail at once, so this work gets a
  // fresh one with its own limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPlanTimeout);
  // The lease ends with this block, before Explain takes one, so the cleanup never holds two
  // sessions at a time.
  if (auto lease = pool.Sessions().Acquire(ctx)) {
    auto guard = CancelOnDone(ctx, (*lease)->conn);
    std::string id = std::to_string(pid);
    const char* values[] = {id.c_str()};
    PGResult r(PQexecParams((*lease)->conn, "SELECT pg_cancel_backend($1)", 1, nullptr, values, nullptr, nullptr, 0));
  }
  std::string plan = Explain(ctx, pool, statement, args);
  cancel();
  return TimedOut(std::move(plan));
}

// Quotes for a libpq connection string, not for SQL: a quote or backslash gets a backslash before
// it, so o'b becomes 'o\'b'. An empty value still gives a pair of quotes and does not swallow the
// setting after it.
std::string Quoted(const std::string& v) {
  std::string out = "'";
  for (char ch : v) {
    if (ch == '\\' || ch == '\'') out += '\\';
    out += ch;
  }
  return out + "'";
}

bool IsNumericAddress(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The TLS keys of the connection settings, from the Config's block.
base::Result<void> Transport(const Config& c, Params& p) {
  // Replaces the value of a key already present and adds it otherwise, so "host", which came from
  // the connection text, is not listed twice.
  auto set = [&](std::string k, std::string v) {
    for (size_t i = 0; i < p.keys.size(); ++i) {
      if (p.keys[i] == k) {
        p.values[i] = std::move(v);
        return;
      }
    }
    p.keys.push_back(std::move(k));
    p.values.push_back(std::move(v));
  };
  const std::string& mode = c.TLS.Mode;
  if (mode.empty() || mode == "disable") {
    set("sslmode", "disable");
    return {};
  }
  if (mode != "require" && mode != "verify") return base::Fail(base::Errorf("unknown TLS mode {}", base::Quote(mode)));
  auto tls = MakeTLS(mode, c.TLS.ServerName, c.TLS.CACert, c.TLS.ClientCert, c.TLS.ClientKey);
  if (!tls) return base::Fail(tls.error());
  // The files live as long as the process's registrations of them do.
  static std::mutex mu;
  // The settings made later name these files by path, and the pool opens them again for each
  // session it dials, so a copy is kept after this call returns.
  static std::vector<TLSSettings> kept;
  {
    // The list is shared by all calls to Connect, which may come from several threads.
    std::lock_guard lock(mu);
    kept.push_back(*tls);
  }
  if (tls->Verify) {
    set("sslmode", "verify-full");
    set("sslrootcert", tls->CA ? tls->CA->Path() : kSystemRoots);
  } else {
    set("sslmode", "require");
    // Without a root file libpq does not check the chain in this mode.
    set("sslrootcert", "/dev/null/none");
  }
  if (tls->ClientCert) {
    set("sslcert", tls->ClientCert->Path());
    set("sslkey", tls->ClientKey->Path());
  }
  if (!tls->ServerName.empty() && tls->ServerName != c.Host) {
    // The name checked on the certificate is the host; the address dialled
    // is the Config's host.
    std::string addr = c.Host;
    // hostaddr takes only a numeric address, so a name is looked up here. That happens once per
    // Connect, and every session of the pool then dials the first address found.
    if (!IsNumericAddress(addr)) {
      addrinfo* found = nullptr;
      if (getaddrinfo(c.Host.c_str(), nullptr, nullptr, &found) != 0 || found == nullptr) {
        return base::Fail(base::Errorf("the database host {} could not be found", base::Quote(c.Host)));
      }
      char buf[INET6_ADDRSTRLEN];
      getnameinfo(found->ai_addr, found->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
      freeaddrinfo(found);
      addr = buf;
    }
    set("hostaddr", addr);
    set("host", tls->ServerName);
  }
  return {};
}

class Driver final : public datasource::Driver {
 public:
  std::vector<Capability> Capabilities() const override { return RoutineCapabilities(); }
  int DefaultPort() const override { return 5432; }
  datasource::Dialect Dialect() const override {
    return {.Name = "PostgreSQL",
            .SQLNote =
                "Write PostgreSQL SQL: double-quote identifiers that need quoting, put values in $1, $2 "
                "placeholders rather than ?, and introspect with information_schema or pg_catalog, not SHOW "
                "TABLES.",
            .Introspection =
                "List tables with `SELECT table_name FROM information_schema.tables WHERE table_schema = "
                "current_schema()`. See a table's columns with `SELECT column_name, data_type FROM "
                "information_schema.columns WHERE table_name = $1`. A database holds many schemas; "
                "unqualified names resolve through the search path, and `current_schema()` is the one "
                "they land in."};
  }
  std::vector<Field> Fields() const override { return NetworkFields(5432); }
  std::string Key() const override { return "postgres"; }
  std::string Label() const override { return "PostgreSQL"; }

  base::Result<std::unique_ptr<datasource::Pool>> Connect(const Config& c) const override {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(ConnectionText(c).c_str(), &err);
    // A null list means that the text could not be parsed. The message has its own allocation and
    // is freed after it has been copied.
    if (opts == nullptr) {
      std::string text = err ? err : "out of memory";
      PQfreemem(err);
      return base::Fail(base::Errorf("read the connection settings: {}", base::Error(text)));
    }
    Params p;
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      // The parser lists every option libpq knows and gives a value only to those in the text; the
      // others are left out so that libpq applies its defaults.
      if (o->val != nullptr) {
        p.keys.emplace_back(o->keyword);
        p.values.emplace_back(o->val);
      }
    }
    PQconninfoFree(opts);
    // The password is added as a parameter of its own, which keeps it out of ConnectionText and
    // spares it the quoting.
    p.keys.emplace_back("password");
    p.values.push_back(c.Password);
    // Has to follow the copying above, because it may replace the host taken from the text.
    if (auto t = Transport(c, p); !t) return base::Fail(t.error());
    // One attempt per connection: no GSS encryption to fall back from.
    for (auto [k, v] : {std::pair{"gssencmode", "disable"}, std::pair{"connect_timeout", "10"},
                        std::pair{"options", "-c standard_conforming_strings=on"}}) {
      p.keys.emplace_back(k);
      p.values.emplace_back(v);
    }
    // Nothing has been dialled yet. A wrong host or password first shows when a session is
    // acquired, for instance by Ping.
    return std::unique_ptr<datasource::Pool>(std::make_unique<PGPool>(std::move(p)));
  }

  base::Result<Result> Query(const base::Context& ctx, datasource::Pool& p, const std::string& statement,
                             const Args& args, int max_rows) const override {
    // The cast is unchecked: the pool has to be one that this driver's Connect made. The same
    // holds for Call, Exec and Schema.
    return Fetch(ctx, static_cast<PGPool&>(p), statement, args, max_rows, true);
  }

  base::Result<Result> Call(const base::Context& ctx, datasource::Pool& p, const std::string& statement,
                            const Args& args, int max_rows) const override {
    return Fetch(ctx, static_cast<PGPool&>(p), statement, args, max_rows, false);
  }

  base::Result<Result> Exec(const base::Context& ctx, datasource::Pool& p, const std::string& statement,
                            const Args& args) const override {
    auto& pool = static_cast<PGPool&>(p);
    auto lease = pool.Sessions().Acquire(ctx);
    if (!lease) return base::Fail(base::Errorf("run statement: {}", lease.error()));
    PGconn* c = (*lease)->conn;
    auto guard = CancelOnDone(ctx, c);
    // Preparing lets the server parse the statement and infer its parameter types before anything
    // runs, and it accepts a single command. The unnamed statement is replaced by the next one, so
    // nothing has to be deallocated. No transaction is opened, so a successful statement commits
    // by itself.
    PGResult prepared(PQprepare(c, "", statement.c_str(), 0, nullptr));
    if (!Ok(prepared.get())) return base::Fail(base::Errorf("run statement: {}", ResultError(c, prepared.get())));
    TextArgs t = ToText(args);
    PGResult r(PQexecPrepared(c, "", static_cast<int>(args.size()), t.ptrs.data(), nullptr, nullptr, 0));
    if (!Ok(r.get())) return base::Fail(base::Errorf("run statement: {}", ResultError(c, r.get())));
    Result out;
    std::string affected = PQcmdTuples(r.get());
    // The count is empty for commands that touch no rows, such as CREATE TABLE, and Affected then
    // keeps its default.
    if (!affected.empty()) out.Affected = std::stoll(affected);
    return out;
  }

  base::Result<datasource::Schema> Schema(const base::Context& parent, datasource::Pool& p,
                                          const std::string& database) const override {
    auto& pool = static_cast<PGPool&>(p);
    // One limit covers the wait for a session and all three catalogue queries together.
    auto [ctx, cancel] = base::WithTimeout(parent, kSchemaTimeout);
    auto lease = pool.Sessions().Acquire(ctx);
    if (!lease) return base::Fail(base::Errorf("read the database's tables: {}", lease.error()));
    PGconn* c = (*lease)->conn;
    auto guard = CancelOnDone(ctx, c);
    SchemaBuilder b(database);
    // Runs one catalogue query and passes each row on as strings in SELECT order, so the indexes
    // in the callbacks must match the column lists. NULL arrives as an empty string, as with a
    // view whose definition this user may not see.
    auto each = [&](const char* sql, const char* what, auto&& row) -> base::Result<void> {
      PGResult r(PQexec(c, sql));
      if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        return base::Fail(base::Errorf("read the database's {}: {}", what, ResultError(c, r.get())));
      }
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        std::vector<std::string> v;
        for (int j = 0; j < PQnfields(r.get()); ++j) v.emplace_back(PQgetvalue(r.get(), i, j));
        row(v);
      }
      return {};
    };
    auto tables = each(
        "SELECT t.table_name, t.table_schema, t.table_type, c.column_name FROM information_schema.tables t JOIN "
        "information_schema.columns c ON c.table_schema = t.table_schema AND c.table_name = t.table_name WHERE "
        "t.table_schema = ANY (current_schemas(false)) ORDER BY t.table_name, c.ordinal_position",
        "tables", [&](const std::vector<std::string>& r) {
          // Rows come in column order within a table, so the builder receives the columns as they
          // were declared. A type other than BASE TABLE, such as VIEW, sets the flag.
          b.AddColumn(r[0], r[1], !base::EqualFoldAscii(r[2], "BASE TABLE"), r[3]);
        });
    if (!tables) return base::Fail(tables.error());
    auto views = each(
        "SELECT table_name, view_definition FROM information_schema.views WHERE table_schema = ANY "
        "(current_schemas(false))",
        "views", [&](const std::vector<std::string>& r) { b.SetView(r[0], r[1]); });
    if (!views) return base::Fail(views.error());
    auto routines = each(
        "SELECT p.proname, n.nspname, COALESCE(p.prosrc, '') FROM pg_proc p JOIN pg_namespace n ON n.oid = "
        "p.pronamespace WHERE n.nspname = ANY (current_schemas(false))",
        "routines", [&](const std::vector<std::string>& r) {
          b.AddRoutine(Routine{.Name = r[0], .Namespace = r[1], .Body = r[2]});
        });
    if (!routines) return base::Fail(routines.error());
    cancel();
    return b.Take();
  }

 private:
  static base::Result<Result> Read(const base::Context& ctx, PGPool& pool, SessionPool<Session>::Lease& lease,
                                   int64_t backend, const std::string& statement, const Args& args, int max_rows) {
    PGconn* c = lease->conn;
    auto timed_out = [&] { return Cancelled(pool, backend, statement, args); };
    auto guard = CancelOnDone(ctx, c);
    TextArgs t = ToText(args);
    // This call only sends the statement; the answers are collected in the loop below. It takes
    // one command, with its parameters kept apart from the SQL.
    if (PQsendQueryParams(c, statement.c_str(), static_cast<int>(args.size()), nullptr, t.ptrs.data(), nullptr, nullptr,
                          0) == 0) {
      return base::Fail(base::Errorf("run query: {}", ConnError(c)));
    }
    // Must come straight after the send and before the first PQgetResult. Without it libpq would
    // hold the whole answer in memory before the row cap could act.
    PQsetSingleRowMode(c);
    Result r;
    std::vector<std::string> types;
    int cap = RowCap(max_rows);
    bool described = false;
    for (;;) {
      PGResult part(PQgetResult(c));
      if (!part) break;
      auto st = PQresultStatus(part.get());
      if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        base::Error cause = ResultError(c, part.get());
        // libpq accepts no new command until the remaining results have been read.
        Drain(c);
        // An error after the context has ended is taken as the effect of the cancellation and is
        // reported as a timeout with the plan.
        if (ctx.Done()) return base::Fail(timed_out());
        if (described) return base::Fail(base::Errorf("read rows: {}", cause));
        return base::Fail(base::Errorf("run query: {}", cause));
      }
      // The first result describes the columns even when there are no rows, because the closing
      // PGRES_TUPLES_OK carries them too.
      if (!described) {
        described = true;
        for (int i = 0; i < PQnfields(part.get()); ++i) {
          r.Columns.emplace_back(PQfname(part.get(), i));
          types.push_back(TypeName(PQftype(part.get(), i)));
          if (IsBinaryColumn(types.back())) r.BinaryColumns.push_back(r.Columns.back());
        }
      }
      if (st != PGRES_SINGLE_TUPLE) continue;
      // Checked before storing, so Truncated means that a further row really came: with a cap of
      // 2, the third row sets it, while exactly two rows leave it false.
      if (r.RowCount == cap) {
        r.Truncated = true;
        return r;
      }
      r.Rows.push_back(RowOf(part.get(), 0, types));
      ++r.RowCount;
    }
    return r;
  }

 private:
  // The statement's answer, capped and timed like every read. `fenced`
  // holds it in a read-only transaction that is rolled back; otherwise it
  // runs outside any transaction block, so what it writes is committed (and
  // a procedure may commit on its own).
  static base::Result<Result> Fetch(const base::Context& ctx, PGPool& pool, const std::string& statement,
                                    const Args& args, int max_rows, bool fenced) {
    auto lease = pool.Sessions().Acquire(ctx);
    if (!lease) return base::Fail(base::Errorf("acquire connection: {}", lease.error()));
    PGconn* c = (*lease)->conn;
    // Asked before the statement starts, because a busy session cannot answer, and Cancelled needs
    // the id to stop it from another one. It also shows up a connection that died while idle.
    PGResult pid(PQexec(c, "SELECT pg_backend_pid()"));
    if (PQresultStatus(pid.get()) != PGRES_TUPLES_OK || PQntuples(pid.get()) != 1) {
      lease->Break();
      return base::Fail(base::Errorf("identify connection: {}", ResultError(c, pid.get())));
    }
    int64_t backend = std::stoll(PQgetvalue(pid.get(), 0, 0));
    if (fenced) {
      if (auto b = Run(c, "BEGIN READ ONLY"); !b) {
        lease->Break();
        return base::Fail(base::Errorf("begin read: {}", b.error()));
      }
    }
    // Read has dropped its cancel registration by the time it returns, so the ROLLBACK below runs
    // without one.
    auto out = Read(ctx, pool, *lease, backend, statement, args, max_rows);
    // After a truncated read the rest of the rows is still on its way: the
    // connection is retired rather than drained.
    if (!out || out->Truncated || (fenced && !Run(c, "ROLLBACK"))) lease->Break();
    return out;
  }
};

}  // namespace

// Leaves out the password and the TLS settings, which Connect adds separately. Port 0 stands for
// the default: host "db" with port 0 begins host='db' port='5432'.
std::string ConnectionText(const Config& c) {
  return fmt::format("host={} port={} dbname={} user={}", Quoted(c.Host),
                     Quoted(std::to_string(c.Port == 0 ? 5432 : c.Port)), Quoted(c.Database), Quoted(c.Username));
}

// One Driver serves all data sources of this kind; it has no fields, and what belongs to a
// connection lives in its PGPool.
void Register() { datasource::Register(std::make_shared<Driver>()); }

}  // namespace kuv::datasource::postgres
