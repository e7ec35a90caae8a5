#include "datasource/query/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "datasource/query/screen.h"
#include "sqlguard/catalog.h"
#include "tool/result.h"

namespace kuv::datasource::query {

namespace {

bool CallsAllowed(const Settings& s) { return s.Allowed.contains("call_routines"); }

// An engine's message about a statement that uses a hidden field can carry
// the hidden value (a failed cast quotes it), so it is never passed on.
const base::Error ErrHiddenFieldFailure(
    "the statement uses a hidden field, so the database's own message is not shown (it could carry the hidden "
    "value)");

// Whether the statement names a field the guard could hide, or had one
// replaced.
bool TouchesHiddenField(const sqlguard::Guard& guard, const sqlguard::Decision& d, std::string_view statement) {
  if (d.Rewritten) return true;
  auto [words, readable] = BareWords(statement);
  if (!readable) return true;
  for (const auto& w : words) {
    if (guard.CouldHide(w)) return true;
  }
  return false;
}

void HideTables(const sqlguard::Guard& guard, Result& r) {
  std::vector<std::vector<Json>> kept;
  for (auto& row : r.Rows) {
    if (row.empty() || !row[0].is_string()) continue;
    if (guard.Shows(row[0].get<std::string>())) kept.push_back(std::move(row));
  }
  r.Rows = std::move(kept);
  r.RowCount = static_cast<int64_t>(r.Rows.size());
}

int RowsWanted(int max_rows) { return max_rows >= 1 && max_rows <= kMostRows ? max_rows : kDefaultRows; }

}  // namespace

// ---- Guard cache ------------------------------------------------------------------------

GuardCache& Guards() {
  static GuardCache cache;
  return cache;
}

std::string CacheKey(const Settings& s) {
  const Config& c = s.Connection;
  std::vector<std::string> parts{
      c.Driver,           c.Host,          std::to_string(c.Port), c.Database,      c.Username,
      s.Policy.TableMode, s.Policy.Tables, s.Policy.FieldMode,     s.Policy.Fields, CallsAllowed(s) ? "true" : "false"};
  if (c.SSH && !base::TrimSpace(c.SSH->Host).empty()) {
    parts.push_back(c.SSH->Host);
    parts.push_back(std::to_string(c.SSH->Port));
    parts.push_back(c.SSH->User);
  }
  if (c.Reach) {
    parts.emplace_back("via");
    parts.push_back(c.Reach->Via);
  }
  return fmt::format("{}", fmt::join(parts, std::string_view("\0", 1)));
}

std::shared_ptr<GuardCache::Entry> GuardCache::EntryFor(const Settings& s) {
  std::string key = CacheKey(s);
  std::lock_guard lock(mu_);
  if (entries_.size() > kSweepAbove) {
    base::Time now = clock_.Now();
    std::erase_if(entries_, [&](const auto& kv) {
      // An entry whose guard is being made is in use, whatever its age.
      std::unique_lock entry_lock(kv.second->mu, std::try_to_lock);
      if (!entry_lock.owns_lock()) return false;
      return !kv.second->guard || now - kv.second->taken > kIdleEntry;
    });
  }
  auto& e = entries_[key];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

void GuardCache::Stale(const Settings& s) {
  std::lock_guard lock(mu_);
  entries_.erase(CacheKey(s));
}

size_t GuardCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::shared_ptr<sqlguard::Catalog> CatalogOf(const std::string& driver, const Schema& schema) {
  std::vector<sqlguard::Table> tables;
  for (const auto& t : schema.Tables) {
    tables.push_back(sqlguard::Table{
        .Name = t.Name, .Namespace = t.Namespace, .View = t.View, .Columns = t.Columns, .Definition = t.Definition});
  }
  std::vector<sqlguard::QualifiedRoutine> routines;
  for (const auto& r : schema.Routines) {
    routines.push_back(sqlguard::QualifiedRoutine{
        .Namespace = r.Namespace, .Name = r.Name, .Body = r.Body, .OnlyQualified = r.OnlyQualified});
  }
  auto catalog = sqlguard::NewCatalog(driver, schema.Database, std::move(tables));
  catalog->WithQualifiedRoutines(routines);
  return catalog;
}

base::Result<std::shared_ptr<const sqlguard::Guard>> GuardCache::Load(const base::Context& ctx, const Conn& conn,
                                                                      bool force, const Settings& s) {
  auto entry = EntryFor(s);
  std::lock_guard lock(entry->mu);
  if (!force && entry->guard && clock_.Now() - entry->taken < kGuardReuse) return entry->guard;
  if (s.Connection.Reach && s.Connection.Reach->Via.empty()) {
    return base::Fail(base::Errorf("the connection is carried through {}, which did not say which one",
                                   s.Connection.Reach->Describe));
  }
  auto schema = conn.Schema(ctx);
  if (!schema) return base::Fail(base::Errorf("read what the database holds: {}", schema.error()));
  std::vector<sqlguard::Option> options;
  if (CallsAllowed(s)) options.push_back(sqlguard::MayCallRoutines());
  auto guard = sqlguard::Guard::New(s.Connection.Driver, CatalogOf(s.Connection.Driver, *schema), s.Policy, options);
  if (!guard) return base::Fail(guard.error());
  entry->guard = *guard;
  entry->taken = clock_.Now();
  return entry->guard;
}

// ---- Answers ----------------------------------------------------------------------------

Result WithNotes(Result r) {
  std::vector<std::string> notes;
  if (r.Truncated) {
    notes.push_back(fmt::format(
        "Only the first {} rows are here and there are more. Narrow the query, or COUNT first, if you need the whole "
        "answer",
        r.RowCount));
  }
  if (!r.BinaryColumns.empty()) {
    notes.push_back(
        fmt::format("Binary data is not returned, so {} came back as a size rather than as bytes. Leave "
                    "those columns out, or convert them in the query if you need something readable",
                    fmt::join(r.BinaryColumns, ", ")));
  }
  if (r.MoreResults) {
    notes.emplace_back(
        "The statement produced more than one result set and only the first is here. One is returned per call, so "
        "ask for them one at a time");
  }
  if (!notes.empty()) r.Note = fmt::format("{}", fmt::join(notes, ". "));
  return r;
}

std::string HeavyQueryMessage(const std::string& plan) {
  return fmt::format(
      "The query did not return within {} seconds and was cancelled on the database, so no rows came back. It looks "
      "heavy: a full table scan, a missing index, or a very large result. Its plan (EXPLAIN) is below; narrow the "
      "query with a WHERE, a smaller LIMIT, or an indexed column, then try again:\n\n{}",
      kReadTimeout.count(), plan);
}

std::string CleanDBError(const base::Error& err) {
  std::string_view text = err.Message();
  for (std::string_view prefix : {"run query: ", "run statement: ", "read row: ", "read rows: ", "read columns: "}) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  return "The database rejected it: " + std::string(text);
}

// ---- One run --------------------------------------------------------------------------------

Outcome Run(const base::Context& ctx, GuardCache& guards, const std::string& statement, const Args& params,
            int max_rows, const Settings& s) {
  if (auto screened = Permitted(statement, s); !screened.Allowed) return Outcome{.Refusal = screened.Refusal};
  auto opened = Open(s.Connection);
  if (!opened) return Outcome{.Err = base::Errorf("open connection: {}", opened.error())};
  std::unique_ptr<Conn> conn = std::move(*opened);
  {
    auto [ping_ctx, cancel] = base::WithTimeout(ctx, kPingTimeout);
    auto pinged = conn->Ping(ping_ctx);
    cancel();
    if (!pinged) return Outcome{.Err = base::Errorf("connect: {}", pinged.error())};
  }
  std::string to_run = statement;
  std::shared_ptr<const sqlguard::Guard> guard;
  sqlguard::Decision decision;
  if (s.Policy.Active()) {
    for (bool force : {false, true}) {
      auto loaded = guards.Load(ctx, *conn, force, s);
      if (!loaded) return Outcome{.Err = loaded.error()};
      guard = *loaded;
      auto verdict = guard->Check(statement);
      if (!verdict) return Outcome{.Err = verdict.error()};
      if (!verdict->Refusal.empty() && (force || !verdict->Decision.SawUnknownTable)) {
        return Outcome{.Refusal = verdict->Refusal};
      }
      decision = verdict->Decision;
      if (!decision.SawUnknownTable || force) break;
    }
    to_run = decision.SQL;
  }
  // An engine's message is passed on only when no hidden field is involved.
  auto failure = [&](const base::Error& e) -> base::Error {
    if (guard && !AsQueryTimeout(e) && TouchesHiddenField(*guard, decision, statement)) return ErrHiddenFieldFailure;
    return e;
  };
  const bool call = CallsRoutine(statement, s);
  if (IsRead(statement, s) || call) {
    auto [read_ctx, cancel] = base::WithTimeout(ctx, kReadTimeout);
    // A routine runs with the tool's access: where the tool may write, so may
    // the routine, and its answer is read like any other.
    auto r = call && s.Access != kRead ? conn->Call(read_ctx, to_run, params, RowsWanted(max_rows))
                                       : conn->Query(read_ctx, to_run, params, RowsWanted(max_rows));
    cancel();
    if (!r) return Outcome{.Err = failure(r.error())};
    if (guard && decision.ListsTables) HideTables(*guard, *r);
    return Outcome{.Answer = WithNotes(std::move(*r))};
  }
  auto r = conn->Exec(ctx, to_run, params);
  if (!r) return Outcome{.Answer = WithNotes(Result{}), .Err = failure(r.error())};
  if (MakesStoredCode(statement, s)) guards.Stale(s);
  return Outcome{.Answer = WithNotes(std::move(*r))};
}

// ---- The handler --------------------------------------------------------------------------------

namespace {

struct Arguments {
  std::string SQL;
  Args Params;
  int MaxRows = 0;
};

// Keys are matched without regard to case, as a record decoder would.
std::optional<Arguments> RunDecode(const std::string& text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& doc = *parsed;
  Arguments a;
  for (const auto& [key, value] : doc.items()) {
    std::string k = base::AsciiLower(key);
    if (k == "sql") {
      if (!value.is_string()) return std::nullopt;
      a.SQL = value.get<std::string>();
    } else if (k == "params") {
      if (value.is_null()) continue;
      if (!value.is_array()) return std::nullopt;
      a.Params.assign(value.begin(), value.end());
    } else if (k == "max_rows") {
      if (value.is_null()) continue;
      if (!value.is_number_integer()) return std::nullopt;
      auto n = value.get<int64_t>();
      a.MaxRows = n < 0 || n > kMostRows ? 0 : static_cast<int>(n);
    }
  }
  return a;
}

Reach ReachFor(tool::Machines* machines, const tool::Call& call) {
  int64_t user = call.UserID;
  std::string device = call.DeviceID;
  return Reach{.Dial = [machines, user, device](
                           const base::Context& ctx, const std::string& host,
                           int port) { return machines->Dial(ctx, user, device, host, port, "a database query"); },
               .Describe = "the chat application",
               .Via = fmt::format("{}/{}/{}", call.WorkspaceID, call.UserID, call.DeviceID)};
}

}  // namespace

tool::Handler MakeHandler(Settings settings, tool::Machines* machines, ConnectionStep step, GuardCache& guards) {
  return [settings = std::move(settings), machines, step = std::move(step), &guards](
             const base::Context& ctx, const tool::Call& call) -> base::Result<tool::Result> {
    auto args = RunDecode(call.Args);
    if (!args || base::TrimSpace(args->SQL).empty()) {
      return tool::BadArguments("provide the SQL statement to run in sql");
    }
    Settings s = settings;
    if (s.ThroughChat && machines != nullptr) s.Connection.Reach = ReachFor(machines, call);
    auto connection = step(call.WorkspaceID, s.Connection);
    if (!connection) return tool::Failed(connection.error().Message());
    s.Connection = std::move(*connection);
    Outcome out = Run(ctx, guards, args->SQL, args->Params, args->MaxRows, s);
    if (!out.Refusal.empty()) return tool::BadArguments(out.Refusal);
    if (out.Err) {
      if (auto t = AsQueryTimeout(*out.Err)) return tool::Failed(HeavyQueryMessage(t->Plan));
      return tool::Failed(CleanDBError(*out.Err));
    }
    return tool::Success(ToJson(*out.Answer));
  };
}

}  // namespace kuv::datasource::query
