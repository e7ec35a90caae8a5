/*
 * Holds what the database drivers share: the JSON forms of settings, form fields and results, the
 * table catalogue, the rendering of cells, the registry of drivers and the open connection. Open
 * finds the driver by key, sets up a tunnel or other route when the settings ask for one, rewrites
 * host and port to that route and lets the driver connect. The Conn it returns passes statements
 * to the driver together with its pool, and closes the pool before the route. The registry is
 * shared by the whole process under a reader-writer lock, and a driver has to be registered before
 * Open can find it.
 */
#include "datasource/datasource.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <date/date.h>
#include <fmt/format.h>

#include "base/text.h"
#include "datasource/tunnel.h"

namespace kuv::datasource {

// ---- JSON ---------------------------------------------------------------------

namespace {

// A key left out here reads back as empty text through TextAt, so nothing is lost by omitting it.
void PutIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Missing and null both read as empty. A value that is not text is given as its JSON, so the
// number 123 becomes "123".
std::string TextAt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// A port is an integer, though forms send it as text.
base::Result<int> PortAt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<int>();
  if (it->is_string()) {
    std::string s(base::TrimSpace(it->get<std::string>()));
    // Blank text counts as no port, like a missing or null one, and gives 0.
    if (s.empty()) return 0;
    try {
      size_t used = 0;
      int v = std::stoi(s, &used);
      // stoi stops at the first character it cannot use: for "5432x" it returns 5432 with used at
      // 4 of 5, and the comparison rejects it.
      if (used == s.size()) return v;
    } catch (const std::exception&) {
    }
  }
  // Reached by text that is not wholly a number, by numbers too large for stoi, which throws, and
  // by JSON of another type, such as 5432.5 or true.
  return base::Fail(fmt::format("the {} must be a whole number", key));
}

}  // namespace

Json ToJson(const TLS& t) {
  Json j = Json::object();
  j["mode"] = t.Mode;
  PutIf(j, "server_name", t.ServerName);
  PutIf(j, "ca_cert", t.CACert);
  PutIf(j, "client_cert", t.ClientCert);
  PutIf(j, "client_key", t.ClientKey);
  return j;
}

Json ToJson(const SSHConfig& s) {
  Json j = Json::object();
  j["host"] = s.Host;
  j["port"] = s.Port;
  j["user"] = s.User;
  PutIf(j, "password", s.Password);
  PutIf(j, "private_key", s.PrivateKey);
  PutIf(j, "passphrase", s.Passphrase);
  PutIf(j, "host_key", s.HostKey);
  return j;
}

// Passwords and keys are written as they are held. Reach is not written, so it does not survive a
// round trip through ConfigFromJson.
Json ToJson(const Config& c) {
  Json j = Json::object();
  j["driver"] = c.Driver;
  j["host"] = c.Host;
  j["port"] = c.Port;
  j["database"] = c.Database;
  j["username"] = c.Username;
  j["password"] = c.Password;
  j["tls"] = ToJson(c.TLS);
  if (c.SSH) j["ssh"] = ToJson(*c.SSH);
  return j;
}

// Checks the outer shape and the ports and nothing else: a missing host or driver becomes empty
// text, and an unknown driver is refused later, by Open.
base::Result<Config> ConfigFromJson(const Json& j) {
  if (!j.is_object()) return base::Fail("the connection settings are not an object");
  Config c;
  c.Driver = TextAt(j, "driver");
  c.Host = TextAt(j, "host");
  auto port = PortAt(j, "port");
  if (!port) return base::Fail(port.error());
  c.Port = *port;
  c.Database = TextAt(j, "database");
  c.Username = TextAt(j, "username");
  c.Password = TextAt(j, "password");
  // Without a "tls" object the struct's defaults stay. An object that lacks "mode" sets Mode to
  // empty text instead.
  if (auto t = j.find("tls"); t != j.end() && t->is_object()) {
    c.TLS.Mode = TextAt(*t, "mode");
    c.TLS.ServerName = TextAt(*t, "server_name");
    c.TLS.CACert = TextAt(*t, "ca_cert");
    c.TLS.ClientCert = TextAt(*t, "client_cert");
    c.TLS.ClientKey = TextAt(*t, "client_key");
  }
  // Any "ssh" object sets c.SSH, even one with a blank host; Open treats a blank host as no
  // tunnel.
  if (auto s = j.find("ssh"); s != j.end() && s->is_object()) {
    SSHConfig ssh;
    ssh.Host = TextAt(*s, "host");
    auto sp = PortAt(*s, "port");
    if (!sp) return base::Fail(sp.error());
    ssh.Port = *sp;
    ssh.User = TextAt(*s, "user");
    ssh.Password = TextAt(*s, "password");
    ssh.PrivateKey = TextAt(*s, "private_key");
    ssh.Passphrase = TextAt(*s, "passphrase");
    ssh.HostKey = TextAt(*s, "host_key");
    c.SSH = std::move(ssh);
  }
  return c;
}

// Endpoint is not written out; within this code it serves HasEndpoint.
Json ToJson(const Field& f) {
  Json j = Json::object();
  j["key"] = f.Key;
  j["label"] = f.Label;
  j["type"] = f.Type;
  j["required"] = f.Required;
  if (f.Secret) j["secret"] = true;
  if (!f.Options.empty()) {
    Json opts = Json::array();
    for (const auto& o : f.Options) opts.push_back(Json{{"value", o.Value}, {"label", o.Label}});
    j["options"] = std::move(opts);
  }
  PutIf(j, "default", f.Default);
  PutIf(j, "help", f.Help);
  if (f.Span != 0) j["span"] = f.Span;
  return j;
}

Json ToJson(const Result& r) {
  Json j = Json::object();
  if (!r.Columns.empty()) j["columns"] = r.Columns;
  if (!r.Rows.empty()) {
    Json rows = Json::array();
    for (const auto& row : r.Rows) rows.push_back(Json(row));
    j["rows"] = std::move(rows);
  }
  // Written even when it is 0, whereas empty columns and rows are left out.
  j["row_count"] = r.RowCount;
  if (r.Truncated) j["truncated"] = true;
  // Tests whether a count is present, not its size, so a statement that changed 0 rows still
  // reports it.
  if (r.Affected) j["rows_affected"] = *r.Affected;
  if (r.InsertID) j["insert_id"] = *r.InsertID;
  if (r.MoreResults) j["more_results"] = true;
  if (!r.BinaryColumns.empty()) j["binary_columns"] = r.BinaryColumns;
  PutIf(j, "note", r.Note);
  return j;
}

// ---- Forms ---------------------------------------------------------------------

std::vector<Field> NetworkFields(int default_port) {
  std::vector<Field> f(5);
  f[0] = {.Key = "host",
          .Label = "Host",
          .Type = "text",
          .Required = true,
          .Help = "Hostname or IP of the database server.",
          .Span = 4,
          .Endpoint = true};
  // Not marked as required, since the form offers the driver's default port.
  f[1] = {.Key = "port",
          .Label = "Port",
          .Type = "number",
          .Default = std::to_string(default_port),
          .Span = 2,
          .Endpoint = true};
  f[2] = {.Key = "database", .Label = "Database", .Type = "text", .Required = true, .Span = 3};
  f[3] = {.Key = "username", .Label = "Username", .Type = "text", .Required = true, .Span = 3};
  // The Secret mark is what SecretFieldKeys looks for. The password is not required, so an account
  // without one can be entered.
  f[4] = {.Key = "password", .Label = "Password", .Type = "password", .Secret = true, .Span = 3};
  return f;
}

// Describes the choices for a form and does no checking itself. Calling is expressed by a verb,
// creating by the kinds of object.
std::vector<Capability> RoutineCapabilities() {
  return {
      {.Key = "call_routines",
       .Label = "Call stored procedures and functions",
       .Help = "The tool may run a stored procedure or function. Its body is read first and held to the rules "
               "above: one that reads a table you keep back, or returns a hidden field, is refused.",
       .Verbs = {"CALL"}},
      {.Key = "create_routines",
       .Label = "Create procedures and functions",
       .Help = "The tool may create, change and remove stored procedures and functions. The body is checked "
               "against the rules above before it is created.",
       .Objects = {"PROCEDURE", "FUNCTION"}},
      {.Key = "create_triggers",
       .Label = "Create triggers",
       .Objects = {"TRIGGER"},
       .Warn = "A trigger runs on somebody else's write, where these rules cannot see it. Tick this only where "
               "the tool is trusted with the whole database."},
  };
}

// ---- Catalogue -------------------------------------------------------------------

TableSchema* SchemaBuilder::Find(const std::string& table) {
  // Tables are matched by name without regard to case, and the namespace takes no part. The
  // pointer returned goes stale once another table is added, because the vector may move.
  std::string key = base::AsciiLower(table);
  for (auto& t : schema_.Tables) {
    if (base::AsciiLower(t.Name) == key) return &t;
  }
  return nullptr;
}

// Namespace and view count only on the call that first names a table; later calls just append the
// column. Columns keep the order in which they are added.
void SchemaBuilder::AddColumn(const std::string& table, const std::string& ns, bool view, const std::string& column) {
  TableSchema* t = Find(table);
  if (t == nullptr) {
    schema_.Tables.push_back(TableSchema{.Name = table, .Namespace = ns, .View = view});
    // Taken after the push, which may have moved the earlier tables.
    t = &schema_.Tables.back();
  }
  t->Columns.push_back(column);
}

void SchemaBuilder::SetView(const std::string& table, const std::string& definition) {
  // A definition for a table that has no columns yet is dropped, so columns have to be added
  // first.
  if (TableSchema* t = Find(table)) {
    t->View = true;
    t->Definition = definition;
  }
}

// ---- Time-outs ---------------------------------------------------------------------

base::Error TimedOut(std::string plan) {
  // The plan travels as a payload beside the fixed message, and AsQueryTimeout gets it back from
  // the error.
  return base::Error::WithPayload("the query timed out and was cancelled", QueryTimeout{std::move(plan)});
}

std::optional<QueryTimeout> AsQueryTimeout(const base::Error& err) { return base::As<QueryTimeout>(err); }

// Zero and negative limits both mean the default, so a caller cannot switch the cap off.
int RowCap(int max_rows) { return max_rows > 0 ? max_rows : kDefaultRowCap; }

// ---- Cells ---------------------------------------------------------------------------

bool IsTimeType(std::string_view type_name) {
  std::string u = base::AsciiUpper(type_name);
  // The open bracket admits forms with a precision, such as TIME(6), and keeps TIMESTAMP out.
  return u == "TIME" || u == "TIMETZ" || u.starts_with("TIME(");
}

bool IsBinaryType(std::string_view type_name) {
  std::string u = base::AsciiUpper(type_name);
  for (std::string_view word : {"BINARY", "BLOB", "BYTEA", "IMAGE", "GEOMETRY", "UNIQUEIDENTIFIER", "RAW", "BIT"}) {
    // Matches anywhere in the name, so VARBINARY, MEDIUMBLOB and BIT VARYING count as binary too.
    if (u.find(word) != std::string::npos) return true;
  }
  return false;
}

bool IsBinaryColumn(std::string_view type_name) {
  // A UNIQUEIDENTIFIER is binary on the wire, but BinaryText turns it into readable text, so its
  // column is not reported as binary.
  return IsBinaryType(type_name) && !base::EqualFoldAscii(type_name, "UNIQUEIDENTIFIER");
}

namespace {

// The first three groups are stored with their lowest byte first and are turned round here; the
// last two keep their order. Bytes 00 to 0F give 03020100-0504-0706-0809-0A0B0C0D0E0F. The string
// must hold 16 bytes, which BinaryText checks.
std::string GuidText(const std::string& b) {
  auto hex = [&](std::initializer_list<int> idx) {
    std::string out;
    for (int i : idx) out += fmt::format("{:02X}", static_cast<unsigned char>(b[i]));
    return out;
  };
  return hex({3, 2, 1, 0}) + "-" + hex({5, 4}) + "-" + hex({7, 6}) + "-" + hex({8, 9}) + "-" +
         hex({10, 11, 12, 13, 14, 15});
}

std::string BinaryText(const std::string& bytes, std::string_view type_name) {
  if (base::EqualFoldAscii(type_name, "UNIQUEIDENTIFIER") && bytes.size() == 16) return GuidText(bytes);
  return fmt::format("[binary, {} bytes, not returned]", bytes.size());
}

// ".5" for half a second; empty for none.
std::string Fraction(std::chrono::nanoseconds ns) {
  if (ns.count() == 0) return {};
  // Padding to nine digits keeps the leading zeros: 5,000,000 ns is "005000000" and ends as
  // ".005". The input has to be from 0 up to, but not including, one second.
  std::string digits = fmt::format("{:09d}", ns.count());
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

std::string DateTimeText(const DateTime& t) {
  using namespace std::chrono;
  // Shifted by the offset first, so the date and time written are those of the value's own zone.
  auto local = t.At + seconds(t.OffsetSeconds);
  // floor goes to the earlier day even before 1970: one second before the epoch is 23:59:59 on 31
  // December 1969, where plain truncation would give a negative time of day.
  auto day = floor<days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<nanoseconds> tod{local - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  out += Fraction(tod.subseconds());
  if (t.OffsetSeconds == 0) return out + "Z";
  // The sign is written apart from the digits, so half an hour west comes out as -00:30. For 19800
  // seconds, 19800 / 3600 is 5 and 330 % 60 is 30, giving +05:30.
  int off = t.OffsetSeconds < 0 ? -t.OffsetSeconds : t.OffsetSeconds;
  return out + fmt::format("{}{:02d}:{:02d}", t.OffsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

Json Cell(const Value& v, std::string_view type_name) {
  using namespace std::chrono;
  // The kind of value held decides the branch, and the column's type name refines it for times and
  // bytes. A null cell becomes JSON null, and numbers, text and the like pass through unchanged.
  return std::visit(
      [&](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, DateTime>) {
          auto local = x.At + seconds(x.OffsetSeconds);
          auto day = floor<days>(local);
          // A DATE column shows the day alone, without a midnight that the database never stored.
          if (base::AsciiUpper(type_name) == "DATE") {
            date::year_month_day ymd{day};
            return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                               static_cast<unsigned>(ymd.day()));
          }
          // A time of day is written without date or offset, even though the driver delivers it as
          // a full DateTime.
          if (IsTimeType(type_name)) {
            date::hh_mm_ss<nanoseconds> tod{local - day};
            return fmt::format("{:02d}:{:02d}:{:02d}", tod.hours().count(), tod.minutes().count(),
                               tod.seconds().count()) +
                   Fraction(tod.subseconds());
          }
          return DateTimeText(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Binary data is replaced by a note of its size, while bytes from a column of any other
          // type are passed on as text.
          if (IsBinaryType(type_name)) return BinaryText(x.Data, type_name);
          return x.Data;
        } else {
          return x;
        }
      },
      v);
}

// ---- Registry ---------------------------------------------------------------------

namespace {

struct Registry {
  std::shared_mutex mu;
  // The transparent comparison lets Get search with a string_view without building a string.
  std::map<std::string, std::shared_ptr<const Driver>, std::less<>> drivers;
};

Registry& TheRegistry() {
  // Built on first use, so drivers may register during static initialisation in whatever order
  // their files come.
  static Registry r;
  return r;
}

}  // namespace

void Register(std::shared_ptr<const Driver> d) {
  auto& r = TheRegistry();
  std::unique_lock lock(r.mu);
  // std::move is only a cast, so Key is read before the assignment empties d. A driver registered
  // under a key already taken replaces the earlier one.
  r.drivers[d->Key()] = std::move(d);
}

std::shared_ptr<const Driver> Get(std::string_view key) {
  auto& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.drivers.find(key);
  // The caller gets shared ownership, so the driver stays alive after the lock is released even if
  // it is replaced in the registry.
  return it == r.drivers.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Driver>> All() {
  auto& r = TheRegistry();
  std::shared_lock lock(r.mu);
  std::vector<std::shared_ptr<const Driver>> out;
  // The map is sorted, so the drivers come out in the order of their keys.
  for (const auto& [k, d] : r.drivers) out.push_back(d);
  return out;
}

std::vector<std::string> SecretFieldKeys(std::string_view key) {
  std::vector<std::string> out;
  // An unknown key gives an empty list, the same answer as for a driver without secret fields.
  if (auto d = Get(key)) {
    for (const auto& f : d->Fields()) {
      if (f.Secret) out.push_back(f.Key);
    }
  }
  return out;
}

bool HasEndpoint(const Driver& d) {
  for (const auto& f : d.Fields()) {
    if (f.Endpoint) return true;
  }
  return false;
}

// ---- Conn -----------------------------------------------------------------------------

Conn::Conn(std::unique_ptr<datasource::Pool> pool, std::shared_ptr<const datasource::Driver> driver,
           std::string database, std::function<base::Result<void>()> cleanup)
    : pool_(std::move(pool)),
      driver_(std::move(driver)),
      database_(std::move(database)),
      cleanup_(std::move(cleanup)) {}

// A caller that wants to hear of a failed close calls Close itself.
Conn::~Conn() { End(); }

base::Result<Result> Conn::Query(const base::Context& ctx, const std::string& statement, const Args& args,
                                 int max_rows) const {
  return driver_->Query(ctx, *pool_, statement, args, max_rows);
}

base::Result<Result> Conn::Call(const base::Context& ctx, const std::string& statement, const Args& args,
                                int max_rows) const {
  return driver_->Call(ctx, *pool_, statement, args, max_rows);
}

base::Result<Result> Conn::Exec(const base::Context& ctx, const std::string& statement, const Args& args) const {
  return driver_->Exec(ctx, *pool_, statement, args);
}

base::Result<void> Conn::Ping(const base::Context& ctx) const { return pool_->Ping(ctx); }

// Uses the database name kept when the connection was opened.
base::Result<Schema> Conn::Schema(const base::Context& ctx) const { return driver_->Schema(ctx, *pool_, database_); }

std::optional<base::Error> Conn::End() {
  // Lets the destructor run after Close without closing twice. A failure is therefore reported
  // once: a second Close succeeds.
  if (closed_) return std::nullopt;
  closed_ = true;
  // The pool goes first because its connections run through the route that cleanup closes. Cleanup
  // runs even when the pool fails to close, and if both fail the pool's error is the one returned.
  auto pooled = pool_->Close();
  auto cleaned = cleanup_ ? cleanup_() : base::Result<void>();
  if (!pooled) return pooled.error();
  if (!cleaned) return cleaned.error();
  return std::nullopt;
}

base::Result<void> Conn::Close() {
  if (auto failed = End()) return base::Fail(*failed);
  return {};
}

std::string JoinHostPort(std::string_view host, int port) {
  // A colon in the host marks an IPv6 address, which needs brackets to set the port apart: "::1"
  // and 5432 give "[::1]:5432". The host has to come without brackets.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Takes the settings by value because host, port and route are rewritten below.
base::Result<std::unique_ptr<Conn>> Open(Config c) {
  auto driver = Get(c.Driver);
  if (!driver) return base::Fail(base::Errorf("unsupported database driver {}", base::Quote(c.Driver)));
  std::shared_ptr<Forwarder> route;
  // With a tunnel, Reach is handed to OpenTunnel along with the target, so the branch below is not
  // taken as well.
  if (c.SSH && !base::TrimSpace(c.SSH->Host).empty()) {
    auto tunnel = OpenTunnel(c.Host, c.Port, c.Reach, *c.SSH);
    if (!tunnel) return base::Fail(tunnel.error());
    route = std::move(*tunnel);
    // The route now stands for both settings, so they are cleared and the driver sees a plain host
    // and port.
    c.SSH.reset();
    c.Reach.reset();
  } else if (c.Reach) {
    auto carried = OpenReach(*c.Reach, c.Host, c.Port);
    if (!carried) return base::Fail(carried.error());
    route = std::move(*carried);
    c.Reach.reset();
  }
  std::function<base::Result<void>()> cleanup;
  if (route) {
    c.Host = route->Host();
    c.Port = route->Port();
    // The lambda's copy of the pointer keeps the route alive for as long as the Conn holds the
    // cleanup.
    cleanup = [route] { return route->Close(); };
  }
  auto pool = driver->Connect(c);
  if (!pool) {
    // The failed connect is what the caller hears; a tunnel that also fails
    // to close rides along as a second cause.
    if (cleanup) {
      if (auto closed = cleanup(); !closed)
        return base::Fail(base::Error::Wrapping(pool.error().Message(), {pool.error(), closed.error()}));
    }
    return base::Fail(pool.error());
  }
  return std::make_unique<Conn>(std::move(*pool), driver, c.Database, std::move(cleanup));
}

}  // namespace kuv::datasource
