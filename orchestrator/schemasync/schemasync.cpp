/*
 * Plans and runs the statements that bring a live database to the tables declared in a folder of
 * .sql files. Compute has the server build the folder into a scratch database, reads both
 * databases back through SHOW CREATE TABLE and hands the parsed tables to Diff, which needs no
 * connection. Since one server prints both sides, comparing definition lines as text is enough to
 * see what changed. Apply runs the plan in order, and Dump goes the other way, writing the folder
 * from the live tables. Each of the three opens its own Session.
 */
#include "schemasync/schemasync.h"

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "base/text.h"
#include "privatefile/privatefile.h"
#include "sqlguard/mysql/restore.h"
#include "store/sqldb/sqldb.h"

namespace kuv::schemasync {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using sqlguard::mysql::QuoteName;

// Inspect and Dump skip this name, so a live database that has the table gets no DROP TABLE for it
// and a dumped folder does not declare it.
constexpr std::string_view kVersionTable = "kuv_db_version";
// Starts with a space because it is appended straight after a quoted name. A declared file that
// names no character set takes the scratch database's default, so this value ends up in its
// printed options.
constexpr std::string_view kCharset = " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci";

// One server connection for a whole run, so that USE and the relaxed
// foreign-key checks hold for every statement of it.
struct Session {
  std::unique_ptr<store::sqldb::DB> db;
  std::optional<store::sqldb::Conn> conn;
  std::string database;  // the one the connection text names
  ~Session() {
    // The connection comes out of the pool in `db`, so it is given back before the pool goes.
    conn.reset();
    // Letting the pool go cannot fail; what the session did is reported
    // already.
    db.reset();
  }
};

// Runs before anything connects, because the name is later quoted into CREATE DATABASE and the
// scratch name is derived from it.
Result<store::sqldb::Dsn> NamedDatabase(std::string_view dsn) {
  auto parsed = store::sqldb::ParseDsn(dsn);
  if (!parsed) return Fail(Errorf("connect: {}", parsed.error()));
  if (parsed->database.empty()) return Fail(Error("the connection names no database"));
  return parsed;
}

// Connects to `dsn` as written, or to its server with no database selected.
Result<std::unique_ptr<Session>> Connect(const base::Context& ctx, const store::sqldb::Dsn& dsn, bool select) {
  auto s = std::make_unique<Session>();
  s->database = dsn.database;
  store::sqldb::Dsn target = dsn;
  // Compute connects this way because the database may not exist yet, and selecting it would fail.
  // Apply does select it, since the planned statements name their tables without a database.
  if (!select) target.database.clear();
  auto db = store::sqldb::DB::Open(target, store::sqldb::Options{.max_open = 1, .max_idle = 1});
  if (!db) return Fail(Errorf("connect: {}", db.error()));
  s->db = std::move(*db);
  if (auto r = s->db->Ping(ctx); !r) return Fail(Errorf("connect: {}", r.error()));
  auto conn = s->db->Raw(ctx);
  if (!conn) return Fail(Errorf("connect: {}", conn.error()));
  s->conn.emplace(std::move(*conn));
  return s;
}

// The BASE TABLE filter leaves views out, which the server prints in a form ParseTable refuses. A
// database that does not exist gives an empty list, not an error.
Result<std::vector<std::string>> ListTables(const base::Context& ctx, store::sqldb::Conn& conn, const std::string& db) {
  auto rows = conn.Query(ctx,
                         "SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND "
                         "table_type = 'BASE TABLE' ORDER BY table_name",
                         db);
  if (!rows) return Fail(Errorf("list tables: {}", rows.error()));
  std::vector<std::string> names;
  for (const store::sqldb::Row& row : *rows) {
    std::string name;
    if (auto r = row.Scan(name); !r) return Fail(Errorf("scan table name: {}", r.error()));
    names.push_back(std::move(name));
  }
  return names;
}

Result<std::string> ShowCreate(const base::Context& ctx, store::sqldb::Conn& conn, const std::string& db,
                               const std::string& table) {
  // Identifiers cannot be bound as parameters, so both names are quoted into the text. With the
  // database named, one connection can read live and scratch tables whichever of them is selected.
  auto rows = conn.Query(ctx, store::sqldb::Statement("SHOW CREATE TABLE " + QuoteName(db) + "." + QuoteName(table)));
  if (!rows) return Fail(Errorf("read the definition of {}: {}", table, rows.error()));
  std::string name, definition;
  if (rows->Size() != 1) return Fail(Errorf("read the definition of {}: no definition", table));
  if (auto r = (*rows)[0].Scan(name, definition); !r)
    return Fail(Errorf("read the definition of {}: {}", table, r.error()));
  return definition;
}

// Every table of `db` but the version table.
Result<std::map<std::string, Table>> Inspect(const base::Context& ctx, store::sqldb::Conn& conn,
                                             const std::string& db) {
  auto names = ListTables(ctx, conn, db);
  if (!names) return Fail(names.error());
  std::map<std::string, Table> tables;
  for (const std::string& name : *names) {
    if (name == kVersionTable) continue;
    auto definition = ShowCreate(ctx, conn, db, name);
    // One unreadable table fails the whole read: were it left out of the map, Diff would take it
    // for a table to drop or to create.
    if (!definition) return Fail(definition.error());
    auto table = ParseTable(name, *definition);
    if (!table) return Fail(table.error());
    tables.emplace(name, std::move(*table));
  }
  return tables;
}

// Advice by the server's error number, added below the server's own message. A number not listed
// gets no advice.
constexpr std::pair<unsigned, std::string_view> kHints[] = {
    {1005,
     "A foreign key does not line up with what it points at.\n  The two columns must have the same type, the same "
     "signedness and the same collation,\n  and the column it references must be indexed."},
    {1215,
     "A foreign key does not line up with what it points at.\n  The two columns must have the same type, the same "
     "signedness and the same collation,\n  and the column it references must be indexed."},
    {1054, "Something in the table names a column that does not exist in it."},
    {1061, "Two keys in this table have the same name."},
    {1064, "The statement does not parse. A missing comma or a stray one is the usual reason."},
    {1072,
     "An index, a unique key or a primary key still names a column that is not in the table.\n  Renaming a column "
     "means renaming it everywhere it is mentioned, not only where it is defined."},
};

// Words a refused file for the person who wrote it. An error with no server part is passed on in
// one short form; otherwise the server's message and the matching hint are set out, and `err` is
// kept as the cause.
Error InvalidDeclaration(const std::string& file, const Error& err) {
  auto server = store::sqldb::ServerError(err);
  if (!server) return Errorf("schema/{} is not valid SQL, and the database refused it:\n  {}", file, err);
  std::string text = "schema/" + file + " is not valid, and the database refused it:\n\n  " + server->message + "\n";
  for (const auto& [number, hint] : kHints) {
    if (number == server->number) text += "\n  " + std::string(hint) + "\n";
  }
  text +=
      "\nThis file IS the schema, so nothing can be compared against it until it is a table\nthe database would "
      "accept. Fix the file, not the database.";
  return Error::Wrapping(std::move(text), {err});
}

Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error(std::string(std::strerror(errno))));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Leaves the scratch database selected and filled with the declared tables. The folder is listed
// before the server is touched, so a folder without declarations fails with no database dropped or
// created.
Result<> BuildDeclared(const base::Context& ctx, store::sqldb::Conn& conn, const fs::path& folder,
                       const std::string& scratch) {
  std::vector<std::string> files;
  std::error_code ec;
  // With an error code passed in, a missing folder yields no entries instead of throwing, and so
  // ends in the same message as one without .sql files.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".sql")) files.push_back(std::move(name));
  }
  if (files.empty()) return Fail(Errorf("no schema is declared in {}", folder.string()));
  // Directory order is unspecified. Sorted, the files run in the same order each time, and of
  // several bad ones the first by name is reported.
  std::sort(files.begin(), files.end());

  // A run that was cut short can leave its scratch database behind, and the tables in it would
  // collide with those created now.
  if (auto r = conn.ExecText(ctx, "DROP DATABASE IF EXISTS " + QuoteName(scratch)); !r) {
    return Fail(Errorf("drop {}: {}", scratch, r.error()));
  }
  if (auto r = conn.ExecText(ctx, "CREATE DATABASE " + QuoteName(scratch) + std::string(kCharset)); !r) {
    return Fail(Errorf("create {}: {}", scratch, r.error()));
  }
  // Declared files name their tables without a database, and Compute connects with none selected,
  // so without this their CREATE TABLE would have nowhere to go.
  if (auto r = conn.ExecText(ctx, "USE " + QuoteName(scratch)); !r)
    return Fail(Errorf("use {}: {}", scratch, r.error()));
  // Files run in name order, so child.sql comes before the parent.sql its foreign key points at.
  // With the checks on, the server would refuse child.
  if (auto r = conn.ExecText(ctx, "SET FOREIGN_KEY_CHECKS = 0"); !r) {
    return Fail(Errorf("lift foreign key checks: {}", r.error()));
  }
  for (const std::string& file : files) {
    auto text = ReadFile(folder / file);
    if (!text) return Fail(Errorf("read {}: {}", file, text.error()));
    if (auto r = conn.ExecText(ctx, *text); !r) return Fail(InvalidDeclaration(file, r.error()));
  }
  // The setting belongs to the connection. An error return above leaves it off, and Compute then
  // does nothing more on this connection than drop the scratch database.
  if (auto r = conn.ExecText(ctx, "SET FOREIGN_KEY_CHECKS = 1"); !r) {
    return Fail(Errorf("restore foreign key checks: {}", r.error()));
  }
  return {};
}

// The name in backquotes at the start of `s`, unescaped, and where it ends.
std::optional<std::pair<std::string, size_t>> LeadingName(std::string_view s) {
  if (s.empty() || s[0] != '`') return std::nullopt;
  std::string name;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] != '`') {
      name += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '`') {
      // A doubled backquote stands for one inside the name: `odd``name` gives odd`name and the end
      // 11, just past the closing backquote.
      name += '`';
      ++i;
    } else {
      return std::pair{name, i + 1};
    }
  }
  return std::nullopt;
}

// The separator goes in only once the result holds text, so empty parts at the front leave none
// behind: "" and "a" give "a".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

// All clauses for a table share one statement, so a key that is dropped and added again under its
// name changes in one step.
std::string Alter(const std::string& table, const std::vector<std::string>& clauses) {
  return "ALTER TABLE " + QuoteName(table) + " " + Join(clauses, ", ") + ";";
}

// What changes in the columns, keys, checks and options of one table; the
// foreign keys are planned apart so that they can go last.
std::vector<std::string> TableClauses(const Table& live, const Table& declared, bool& drops_column) {
  std::vector<std::string> clauses;
  // A check or key whose line differs at all is dropped here and added back further down. The
  // drops stand first so that the name is free again.
  for (const auto& [name, line] : live.Checks) {
    auto d = declared.Checks.find(name);
    if (d == declared.Checks.end() || d->second != line) clauses.push_back("DROP CONSTRAINT " + QuoteName(name));
  }
  for (const auto& [name, line] : live.Keys) {
    auto d = declared.Keys.find(name);
    if (d == declared.Keys.end() || d->second != line) {
      // The primary key is dropped without a name; PRIMARY is just the entry ParseTable files it
      // under.
      clauses.push_back(name == "PRIMARY" ? "DROP PRIMARY KEY" : "DROP KEY " + QuoteName(name));
    }
  }
  std::map<std::string, std::string> live_columns(live.Columns.begin(), live.Columns.end());
  std::set<std::string> declared_names;
  for (const auto& [name, def] : declared.Columns) declared_names.insert(name);
  for (const auto& [name, def] : live.Columns) {
    if (!declared_names.contains(name)) {
      clauses.push_back("DROP COLUMN " + QuoteName(name));
      // This marks the table's whole ALTER as destructive, whatever its other clauses do.
      drops_column = true;
    }
  }
  // The columns both have, in either order: from the first place they part,
  // every one is put where it belongs.
  std::vector<std::string> live_order, declared_order;
  for (const auto& [name, def] : live.Columns) {
    if (declared_names.contains(name)) live_order.push_back(name);
  }
  for (const auto& [name, def] : declared.Columns) {
    if (live_columns.contains(name)) declared_order.push_back(name);
  }
  // Both lists hold the same names, so the bound on one covers the other. With live id, parent_id,
  // name, note and declared note, id, name, parent_id they part at 0 and all four are moved. With
  // a column merely added in the middle they agree to the end and none is.
  size_t same = 0;
  while (same < live_order.size() && live_order[same] == declared_order[same]) ++same;
  std::set<std::string> moved(declared_order.begin() + static_cast<std::ptrdiff_t>(same), declared_order.end());
  std::string previous;
  for (const auto& [name, def] : declared.Columns) {
    // The clauses take effect from left to right in declared order, so the column that AFTER names
    // has been put in place by then.
    std::string place = previous.empty() ? " FIRST" : " AFTER " + QuoteName(previous);
    auto l = live_columns.find(name);
    if (l == live_columns.end()) {
      // `def` begins with the quoted column name, as both ADD COLUMN and MODIFY COLUMN need it.
      clauses.push_back(fmt::format("ADD COLUMN {}{}", def, place));
    } else if (l->second != def || moved.contains(name)) {
      clauses.push_back(fmt::format("MODIFY COLUMN {}{}", def, place));
    }
    previous = name;
  }
  // The stored line is already what ADD takes, for example UNIQUE KEY `u` (`name`).
  for (const auto& [name, line] : declared.Keys) {
    auto l = live.Keys.find(name);
    if (l == live.Keys.end() || l->second != line) clauses.push_back("ADD " + line);
  }
  for (const auto& [name, line] : declared.Checks) {
    auto l = live.Checks.find(name);
    if (l == live.Checks.end() || l->second != line) clauses.push_back("ADD " + line);
  }
  if (live.Options != declared.Options) clauses.push_back(declared.Options);
  return clauses;
}

// Foreign keys wait for the last pass of Diff: tables are created in name order, and child would
// otherwise point at a parent that is not there yet.
std::string CreateWithoutForeignKeys(const Table& t) {
  std::vector<std::string> lines;
  for (const auto& [name, def] : t.Columns) lines.push_back("  " + def);
  for (const auto& [name, line] : t.Keys) lines.push_back("  " + line);
  for (const auto& [name, line] : t.Checks) lines.push_back("  " + line);
  return "CREATE TABLE " + QuoteName(t.Name) + " (\n" + Join(lines, ",\n") + "\n) " + t.Options + ";";
}

// Tables to drop, those that point at another of them first.
std::vector<std::string> DropOrder(const std::map<std::string, Table>& live, const std::set<std::string>& gone) {
  std::vector<std::string> order;
  std::set<std::string> left = gone;
  // Each round takes the first table by name that no other remaining table points at, since the
  // server refuses to drop a referenced one. If b points at a, the first round takes b and the
  // second a.
  while (!left.empty()) {
    std::string next;
    for (const std::string& name : left) {
      bool referenced = false;
      for (const std::string& other : left) {
        // A table's foreign key to itself does not stand in the way of dropping it.
        if (other == name) continue;
        for (const auto& [fk, line] : live.at(other).ForeignKeys) {
          // The backquotes keep a table t from matching a reference to t2.
          if (line.find("REFERENCES " + QuoteName(name) + " ") != std::string::npos) referenced = true;
        }
      }
      if (!referenced) {
        next = name;
        break;
      }
    }
    if (next.empty()) next = *left.begin();  // a cycle: name order
    order.push_back(next);
    left.erase(next);
  }
  return order;
}

}  // namespace

// The counter moves as rows are inserted and would show up as a difference in the options. The
// column attribute AUTO_INCREMENT has no equals sign and stays.
std::string WithoutCounter(std::string_view definition) {
  std::string out(definition);
  constexpr std::string_view kCounter = " AUTO_INCREMENT=";
  auto at = out.find(kCounter);
  if (at == std::string::npos) return out;
  size_t end = at + kCounter.size();
  while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
  return out.erase(at, end - at);
}

// Relies on the server's layout: CREATE TABLE on the first line, one column, key or constraint on
// each line, then a closing parenthesis with the options. An unknown line fails the parse, because
// a skipped one would be a difference Diff cannot see.
Result<Table> ParseTable(std::string_view name, std::string_view definition) {
  Table t;
  t.Name = std::string(name);
  auto bad = [&](std::string_view line) {
    return Fail(Errorf("read the definition of {}: cannot read the line {}", name, base::Quote(line)));
  };
  std::vector<std::string> lines = base::Split(WithoutCounter(definition), "\n");
  size_t close = lines.size();
  // Finds the last line that starts with a closing parenthesis, leaving the first line out. If
  // there is none, `close` stays at lines.size() and the text is refused.
  for (size_t i = lines.size(); i-- > 1;) {
    if (lines[i].starts_with(")")) {
      close = i;
      break;
    }
  }
  if (lines.empty() || !lines[0].starts_with("CREATE TABLE ") || close == lines.size()) return bad(lines.at(0));
  for (size_t i = 1; i < close; ++i) {
    std::string_view line = base::TrimSpace(lines[i]);
    // The last line of the list has no comma. With it cut from the others, a definition compares
    // equal wherever it stands and fits into an ALTER clause.
    if (line.ends_with(',')) line.remove_suffix(1);
    std::string text(line);
    // Columns are tried first, since their lines begin with the backquote. A column comment that
    // contains KEY ` is then not taken for a key.
    if (auto column = LeadingName(line)) {
      t.Columns.emplace_back(column->first, text);
    } else if (line.starts_with("PRIMARY KEY ")) {
      t.Keys.emplace("PRIMARY", text);
    } else if (line.starts_with("CONSTRAINT ")) {
      // 11 is the length of CONSTRAINT with its space, which puts LeadingName on the opening
      // backquote.
      auto constraint = LeadingName(line.substr(11));
      if (!constraint) return bad(line);
      std::string_view rest = base::TrimSpace(line.substr(11 + constraint->second));
      if (rest.starts_with("FOREIGN KEY")) {
        t.ForeignKeys.emplace(constraint->first, text);
      } else if (rest.starts_with("CHECK")) {
        t.Checks.emplace(constraint->first, text);
      } else {
        return bad(line);
      }
    } else if (auto at = line.find("KEY `"); at != std::string_view::npos) {
      // Takes KEY, UNIQUE KEY and FULLTEXT KEY alike. Skipping 4 characters lands on the
      // backquote, and the stored line keeps the kind of key.
      auto key = LeadingName(line.substr(at + 4));
      if (!key) return bad(line);
      t.Keys.emplace(key->first, text);
    } else {
      return bad(line);
    }
  }
  // Options can run over several lines, so everything from the closing parenthesis on is joined
  // and just that character cut off.
  std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(close), lines.end());
  t.Options = std::string(base::TrimSpace(Join(rest, "\n").substr(1)));
  return t;
}

// The order of the passes matters: foreign keys dropped, tables dropped, created, altered, and
// foreign keys added once the declared tables and columns exist. Within a pass tables go by name,
// except that drops follow DropOrder. Equal inputs give an empty plan.
Plan Diff(const std::map<std::string, Table>& live, const std::map<std::string, Table>& declared) {
  Plan plan;
  auto add = [&plan](std::string statement, bool destructive) {
    // Copied first, because the next line moves the text away.
    if (destructive) plan.Destructive.push_back(statement);
    plan.Statements.push_back(std::move(statement));
  };
  std::set<std::string> gone;
  for (const auto& [name, table] : live) {
    if (!declared.contains(name)) gone.insert(name);
  }
  // Foreign keys that go or change are dropped before anything they could
  // stand in the way of.
  for (const auto& [name, table] : live) {
    auto d = declared.find(name);
    // A table that is dropped takes its own foreign keys with it.
    if (d == declared.end()) continue;
    std::vector<std::string> clauses;
    for (const auto& [fk, line] : table.ForeignKeys) {
      auto kept = d->second.ForeignKeys.find(fk);
      if (kept == d->second.ForeignKeys.end() || kept->second != line)
        clauses.push_back("DROP FOREIGN KEY " + QuoteName(fk));
    }
    if (!clauses.empty()) add(Alter(name, clauses), false);
  }
  for (const std::string& name : DropOrder(live, gone)) add("DROP TABLE " + QuoteName(name) + ";", true);
  for (const auto& [name, table] : declared) {
    if (!live.contains(name)) add(CreateWithoutForeignKeys(table), false);
  }
  for (const auto& [name, table] : declared) {
    auto l = live.find(name);
    if (l == live.end()) continue;
    bool drops_column = false;
    auto clauses = TableClauses(l->second, table, drops_column);
    if (!clauses.empty()) add(Alter(name, clauses), drops_column);
  }
  for (const auto& [name, table] : declared) {
    auto l = live.find(name);
    std::vector<std::string> clauses;
    for (const auto& [fk, line] : table.ForeignKeys) {
      // A table created by this plan has no live entry and gets all its foreign keys. One that
      // existed gets those that are new or were dropped above because they changed.
      if (l != live.end()) {
        auto had = l->second.ForeignKeys.find(fk);
        if (had != l->second.ForeignKeys.end() && had->second == line) continue;
      }
      clauses.push_back("ADD " + line);
    }
    if (!clauses.empty()) add(Alter(name, clauses), false);
  }
  return plan;
}

// Planning touches the server too: the live database is created if it is missing, and the scratch
// database comes and goes.
Result<Plan> Compute(const base::Context& ctx, std::string_view dsn, const fs::path& folder) {
  auto named = NamedDatabase(dsn);
  if (!named) return Fail(named.error());
  auto s = Connect(ctx, *named, false);
  if (!s) return Fail(s.error());
  store::sqldb::Conn& conn = *(*s)->conn;
  const std::string& live_name = named->database;
  if (auto r = conn.ExecText(ctx, "CREATE DATABASE IF NOT EXISTS " + QuoteName(live_name) + std::string(kCharset));
      !r) {
    return Fail(Errorf("create {}: {}", live_name, r.error()));
  }
  const std::string scratch = live_name + "_declared";
  // A function called at once, so that each early return in it still reaches the drop below.
  auto plan = [&]() -> Result<Plan> {
    if (auto r = BuildDeclared(ctx, conn, folder, scratch); !r) return Fail(r.error());
    auto live = Inspect(ctx, conn, live_name);
    if (!live) return Fail(Errorf("read the database: {}", live.error()));
    auto declared = Inspect(ctx, conn, scratch);
    if (!declared) return Fail(Errorf("read the declared schema: {}", declared.error()));
    return Diff(*live, *declared);
  }();
  auto dropped = conn.ExecText(ctx, "DROP DATABASE IF EXISTS " + QuoteName(scratch));
  // A scratch database left behind is dropped before the next build of it,
  // so a plan stands without the drop, and a failed one carries a failed
  // drop as a second cause.
  if (!plan && !dropped) return Fail(base::Error::Wrapping(plan.error().Message(), {plan.error(), dropped.error()}));
  return plan;
}

// Permission is checked before connecting, so a refused plan has changed nothing. Statements stop
// at the first failure; the server commits each schema change by itself, so earlier ones stay and
// a new Compute plans what is left.
Result<> Apply(const base::Context& ctx, std::string_view dsn, bool allow_destructive, const Plan& plan) {
  if (!plan.Destructive.empty() && !allow_destructive) {
    return Fail(Error("this would destroy data, and nothing here does that unless told to:\n  " +
                      Join(plan.Destructive, "\n  ") + "\n\nAdd --allow-destructive if that is what you mean"));
  }
  auto named = NamedDatabase(dsn);
  if (!named) return Fail(named.error());
  auto s = Connect(ctx, *named, true);
  if (!s) return Fail(s.error());
  for (const std::string& statement : plan.Statements) {
    if (auto r = (*s)->conn->ExecText(ctx, statement); !r) return Fail(Errorf("{}\n  {}", statement, r.error()));
  }
  return {};
}

Result<> Dump(const base::Context& ctx, std::string_view dsn, const fs::path& folder) {
  auto named = NamedDatabase(dsn);
  if (!named) return Fail(named.error());
  auto s = Connect(ctx, *named, false);
  if (!s) return Fail(s.error());
  store::sqldb::Conn& conn = *(*s)->conn;
  auto tables = ListTables(ctx, conn, named->database);
  if (!tables) return Fail(tables.error());
  // Tested before any file is removed, so a database without tables leaves the folder as it was.
  if (tables->empty()) return Fail(Errorf("{} has no tables to write down", named->database));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".sql")) continue;
    // fs::remove also returns false for a file that is already gone; a failure is told by the
    // error code.
    if (std::error_code removed; !fs::remove(entry.path(), removed) && removed) {
      return Fail(Errorf("remove stale {}: {}", name, removed.message()));
    }
  }
  for (const std::string& table : *tables) {
    if (table == kVersionTable) continue;
    auto definition = ShowCreate(ctx, conn, named->database, table);
    if (!definition) return Fail(definition.error());
    std::string path = (folder / (table + ".sql")).string();
    // With the counter left out, inserting rows does not change a table's file.
    if (auto r = privatefile::WriteInPlace(path, WithoutCounter(*definition) + ";\n"); !r) {
      return Fail(Errorf("write {}: {}", table, r.error()));
    }
  }
  return {};
}

}  // namespace kuv::schemasync
