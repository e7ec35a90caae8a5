// Data sources: the databases that query tools read and write. Each engine
// is a Driver found by key in one registry; Open makes a Conn for one use
// (one tool call, one connection test), reaching the server directly,
// through an SSH bastion or through a carried route, and Close ends it with
// everything it opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kuv::datasource {

using base::Json;

// ---- Connection settings ----------------------------------------------------

struct TLS {
  std::string Mode;  // "disable" (or empty), "require", "verify"
  std::string ServerName;
  std::string CACert;      // PEM
  std::string ClientCert;  // PEM
  std::string ClientKey;   // PEM, stored sealed
};

struct SSHConfig {
  std::string Host;  // a tunnel is used only when this is not blank
  int Port = 0;      // 0 means 22
  std::string User;
  std::string Password;
  std::string PrivateKey;
  std::string Passphrase;
  std::string HostKey;  // one authorized-keys line
};

// A connected byte stream, as a socket descriptor owned by whoever receives it.
using Dialed = base::Result<int>;

// A way to the database host other than dialling it directly.
struct Reach {
  std::function<Dialed(const base::Context&, const std::string& host, int port)> Dial;
  std::string Describe;  // names the carrier in messages
  std::string Via;       // identifies the carrier's route (cache keys)
};

struct Config {
  std::string Driver;
  std::string Host;
  int Port = 0;
  std::string Database;
  std::string Username;
  std::string Password;
  datasource::TLS TLS;
  std::optional<SSHConfig> SSH;
  std::optional<datasource::Reach> Reach;  // set per call, never stored
};

Json ToJson(const TLS& t);
Json ToJson(const SSHConfig& s);
Json ToJson(const Config& c);
// Reads the stored keys; a missing key keeps its zero value.
base::Result<Config> ConfigFromJson(const Json& j);

// ---- What a driver tells its callers ----------------------------------------

// "text", "number", "password", "select", "textarea", "database_file", "hidden".
using FieldType = std::string;

struct Option {
  std::string Value;
  std::string Label;
};

struct Field {
  std::string Key;
  std::string Label;
  FieldType Type;
  bool Required = false;
  bool Secret = false;
  std::vector<Option> Options;
  std::string Default;
  std::string Help;
  int Span = 0;
  bool Endpoint = false;  // says where the server is; never written
};

Json ToJson(const Field& f);

struct Capability {
  std::string Key;  // "call_routines", "create_routines", "create_triggers"
  std::string Label;
  std::string Help;
  std::vector<std::string> Verbs;    // leading words the tick permits
  std::vector<std::string> Objects;  // object kinds CREATE/ALTER/DROP may name only when ticked
  std::string Warn;
};

struct Dialect {
  std::string Name;
  std::string SQLNote;
  std::string Introspection;
};

// The five fields of every network driver's form, with `default_port` as
// the port's default.
std::vector<Field> NetworkFields(int default_port);
// The three capabilities of the MySQL and PostgreSQL drivers.
std::vector<Capability> RoutineCapabilities();

// ---- Answers ------------------------------------------------------------------

struct Result {
  std::vector<std::string> Columns;
  std::vector<std::vector<Json>> Rows;
  int64_t RowCount = 0;
  bool Truncated = false;
  std::optional<int64_t> Affected;
  std::optional<int64_t> InsertID;
  bool MoreResults = false;
  std::vector<std::string> BinaryColumns;
  std::string Note;
};

Json ToJson(const Result& r);

struct TableSchema {
  std::string Name;
  std::string Namespace;
  bool View = false;
  std::vector<std::string> Columns;
  std::string Definition;
};

struct Routine {
  std::string Name;
  std::string Namespace;
  std::string Body;
  bool OnlyQualified = false;
};

struct Schema {
  std::string Database;
  std::vector<TableSchema> Tables;
  std::vector<Routine> Routines;
};

// Collects catalogue rows into tables keyed by lower-cased name, the way
// every driver reads its catalogue.
class SchemaBuilder {
 public:
  explicit SchemaBuilder(std::string database) { schema_.Database = std::move(database); }
  // The first row of a name adds the table; every row adds its column.
  void AddColumn(const std::string& table, const std::string& ns, bool view, const std::string& column);
  // Marks a known table as a view with its definition; unknown names are skipped.
  void SetView(const std::string& table, const std::string& definition);
  void AddRoutine(Routine r) { schema_.Routines.push_back(std::move(r)); }
  Schema Take() { return std::move(schema_); }

 private:
  TableSchema* Find(const std::string& table);
  Schema schema_;
};

// The plan of a read that outlived its time limit; its message is "the
// query timed out and was cancelled".
struct QueryTimeout {
  std::string Plan;
};
base::Error TimedOut(std::string plan);
std::optional<QueryTimeout> AsQueryTimeout(const base::Error& err);

// ---- Values and their rendering ----------------------------------------------

struct Bytes {
  std::string Data;
};

// A date-time as the engine gives it: an instant and its zone offset.
struct DateTime {
  std::chrono::sys_time<std::chrono::nanoseconds> At;
  int OffsetSeconds = 0;
};

using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, DateTime>;

// One value rendered for the model: dates of DATE columns as their date, of
// time columns as their time of day, binary values as their size only.
Json Cell(const Value& v, std::string_view type_name);
bool IsBinaryColumn(std::string_view type_name);
bool IsBinaryType(std::string_view type_name);
bool IsTimeType(std::string_view type_name);
// RFC 3339 with up to nine fraction digits and the offset ("Z" for UTC).
std::string DateTimeText(const DateTime& t);

// Statement arguments, bound positionally.
using Args = std::vector<Json>;

// ---- Drivers ------------------------------------------------------------------

// An engine's connection pool; each driver knows its own kind.
class Pool {
 public:
  virtual ~Pool() = default;
  // A working connection, made when needed, checked.
  virtual base::Result<void> Ping(const base::Context& ctx) = 0;
  virtual base::Result<void> Close() = 0;
};

// Every pool keeps at most this many server connections, this many idle,
// and retires each this long after it was made.
inline constexpr int kMaxOpen = 4;
inline constexpr int kMaxIdle = 2;
inline constexpr std::chrono::seconds kConnLifetime{120};
inline constexpr int kDefaultRowCap = 500;
// The cancel and the plan of a read that timed out share this limit.
inline constexpr std::chrono::seconds kPlanTimeout{5};
inline constexpr std::chrono::seconds kSchemaTimeout{15};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::vector<Capability> Capabilities() const = 0;
  virtual base::Result<std::unique_ptr<datasource::Pool>> Connect(const Config& c) const = 0;
  virtual int DefaultPort() const = 0;
  virtual datasource::Dialect Dialect() const = 0;
  virtual base::Result<Result> Exec(const base::Context& ctx, datasource::Pool& pool, const std::string& statement,
                                    const Args& args) const = 0;
  virtual std::vector<Field> Fields() const = 0;
  virtual std::string Key() const = 0;
  virtual std::string Label() const = 0;
  virtual base::Result<Result> Query(const base::Context& ctx, datasource::Pool& pool, const std::string& statement,
                                     const Args& args, int max_rows) const = 0;
  // A routine called by a tool that may write: its answer is read as Query
  // reads, but what it writes is kept. An engine whose Query does not hold
  // its reads in a read-only transaction answers with Query.
  virtual base::Result<Result> Call(const base::Context& ctx, datasource::Pool& pool, const std::string& statement,
                                    const Args& args, int max_rows) const {
    return Query(ctx, pool, statement, args, max_rows);
  }
  virtual base::Result<datasource::Schema> Schema(const base::Context& ctx, datasource::Pool& pool,
                                                  const std::string& database) const = 0;
};

// The row cap of a read: max_rows when above 0, else 500.
int RowCap(int max_rows);

// ---- The registry ---------------------------------------------------------------

void Register(std::shared_ptr<const Driver> d);
std::shared_ptr<const Driver> Get(std::string_view key);
std::vector<std::shared_ptr<const Driver>> All();
std::vector<std::string> SecretFieldKeys(std::string_view key);
// A driver with any endpoint field reaches a server; one without keeps its
// database as a file.
bool HasEndpoint(const Driver& d);

// ---- One open data source ---------------------------------------------------------

class Conn {
 public:
  Conn(std::unique_ptr<datasource::Pool> pool, std::shared_ptr<const datasource::Driver> driver, std::string database,
       std::function<base::Result<void>()> cleanup);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes what Close has not.
  ~Conn();

  base::Result<Result> Query(const base::Context& ctx, const std::string& statement, const Args& args,
                             int max_rows) const;
  base::Result<Result> Call(const base::Context& ctx, const std::string& statement, const Args& args,
                            int max_rows) const;
  base::Result<Result> Exec(const base::Context& ctx, const std::string& statement, const Args& args) const;
  base::Result<void> Ping(const base::Context& ctx) const;
  base::Result<datasource::Schema> Schema(const base::Context& ctx) const;
  // The pool first, then the tunnel or carried route.
  base::Result<void> Close();

  const datasource::Driver& Driver() const { return *driver_; }
  datasource::Pool& Pool() const { return *pool_; }
  const std::string& Database() const { return database_; }

 private:
  std::unique_ptr<datasource::Pool> pool_;
  std::shared_ptr<const datasource::Driver> driver_;
  std::string database_;
  // Ends the pool, then the route, once: the first failure, for Close to
  // report, and nothing to the destructor, which has nobody to tell.
  std::optional<base::Error> End();

  std::function<base::Result<void>()> cleanup_;
  bool closed_ = false;
};

base::Result<std::unique_ptr<Conn>> Open(Config c);

// "host:port", the host in square brackets when it holds a ":".
std::string JoinHostPort(std::string_view host, int port);

}  // namespace kuv::datasource
