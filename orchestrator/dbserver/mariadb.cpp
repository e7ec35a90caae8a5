/*
 * Keeps the databases of apps on a supervised MariaDB server and makes, renames, dumps, restores,
 * measures and removes them over client connections. A dump reads one database inside a single
 * snapshot into a Document, which Encode writes as JSON; Restore decodes that text and replays it
 * into a new database on a connection of the app's account, and Copy is the two in a row. Try
 * makes such a copy under a throwaway password, runs the pending statements there and compares the
 * shapes before and after. Management work goes through an admin connection opened for the call.
 * Ensure has to succeed first, since the other calls connect to the server it starts.
 */
#include "dbserver/mariadb.h"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>

#include "base/base64.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "dbserver/myconn.h"
#include "dbserver/trial.h"

namespace kuv::dbserver {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// `name` between backticks, inner backticks doubled.
std::string Tick(const std::string& name) {
  // Table and column names come from the app's database and do not pass CheckName, so a backtick
  // inside one is possible: a`b becomes `a``b`.
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

std::string Quoted(const std::string& database, const std::string& name) { return Tick(database) + "." + Tick(name); }

// Gives an empty text for no columns, which would be broken SQL in a SELECT or INSERT; ReadTable
// and RestoreInto both deal with that case before they call this.
std::string ColumnList(const std::vector<std::string>& columns) {
  std::string out;
  for (const std::string& c : columns) {
    if (!out.empty()) out += ", ";
    out += Tick(c);
  }
  return out;
}

// Neither part is escaped, so the name must have passed CheckName and the host must be one of the
// two fixed loopback names.
std::string Account(const std::string& name, const std::string& host) { return "'" + name + "'@'" + host + "'"; }

// The database part of a grant. MariaDB reads `_` and `%` there as
// wildcards, so the right of app_n_tes would reach app_notes unless they
// are escaped.
std::string GrantName(const std::string& name) {
  // app_n_tes becomes app\_n\_tes. The backslash is escaped too, as it is the escape character of
  // the pattern.
  std::string out;
  for (char c : name) {
    if (c == '_' || c == '%' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string GrantAll(const std::string& name, const std::string& account, const std::string& host) {
  return "GRANT ALL PRIVILEGES ON " + Tick(GrantName(name)) + ".* TO " + Account(account, host);
}

// A text as an SQL string literal.
std::string Literal(std::string_view text) {
  // it's becomes 'it''s'. A doubled backslash reads back as one just in a session without
  // NO_BACKSLASH_ESCAPES, the mode Try sets on its own handle, so this does not fit statements for
  // that handle.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

// Takes back every right granted on the database's name. Rights here name
// a database rather than belong to it, so without this they outlive it and
// would reach a database made under that name later.
Result<> ForgetRights(MyConn& admin, const std::string& name) {
  // Rights granted before names were escaped name the database as a pattern.
  auto holders = admin.Query("SELECT User, Host, Db FROM mysql.db WHERE Db = ? OR Db = ?", {name, GrantName(name)});
  if (!holders) return Fail(holders.error());
  for (const auto& row : *holders) {
    // REVOKE has to name the database the way the row stores it, so the Db column goes back as it
    // was read. Passing it through GrantName would escape an escaped name twice and match no
    // right.
    if (auto r = admin.Exec(fmt::format("REVOKE ALL PRIVILEGES ON {}.* FROM {}@{}", Tick(CellText(row[2])),
                                        Literal(CellText(row[0])), Literal(CellText(row[1]))));
        !r) {
      return Fail(r.error());
    }
  }
  return {};
}

// An object that runs with the rights of a definer. `sql_mode` and `time_zone` are the session
// settings it was made under; both stay empty for views, and `time_zone` is filled when the server
// reports one for the kind of object.
struct MariadbMade {
  std::string name, definer, create, sql_mode, time_zone;
};
struct Seq {
  std::string name, create;
  // The number the restored sequence hands out first.
  int64_t next = 0;
};
// Each row has one entry for each name in `columns`, in the same order. A missing entry is SQL
// NULL; the others carry the lettered text DumpValue writes and RestoredValue reads.
struct Table {
  std::string name, create;
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;  // encoded values
};
// `from` is the source database and, on restoring, also the name of the account that must have
// made its functions, views and other such objects.
struct Document {
  int64_t format = 0;
  std::string from;
  std::vector<Seq> sequences;
  std::vector<Table> tables;
  std::vector<MariadbMade> functions, procedures, views, triggers, events;
};

// The names found before any content is read. The pairs hold an object's name and its definer.
struct Held {
  std::vector<std::string> tables, sequences;
  std::vector<std::pair<std::string, std::string>> functions, procedures, views, triggers, events;
};

// `sql` has to take the database name as its one parameter and select two columns.
Result<std::vector<std::pair<std::string, std::string>>> Pairs(MyConn& c, const std::string& sql,
                                                               const std::string& name) {
  auto rows = c.Query(sql, {name});
  if (!rows) return Fail(Errorf("read the app's database: {}", rows.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : *rows) out.emplace_back(CellText(r[0]), CellText(r[1]));
  return out;
}

// What a copy of `name` holds, read inside one consistent snapshot whose
// transaction stays open.
Result<Held> SnapshotOf(MyConn& c, const std::string& name) {
  // Asked before USE, so that a missing database gets a message of its own.
  auto there = c.Query("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {name});
  if (!there) return Fail(Errorf("read the app's database: {}", there.error()));
  if (there->empty() || CellText((*there)[0][0]) == "0") return Fail(Errorf("there is no database {} to copy", name));
  // The order matters: an isolation level set for the session applies to transactions begun after
  // it, and WITH CONSISTENT SNAPSHOT needs REPEATABLE READ to take effect. Rows of transactional
  // tables are then read as of one moment, however long the dump takes. The transaction stays open
  // for ReadDump on the same connection, and Dump ends it.
  for (const std::string& sql :
       {"USE " + Tick(name), std::string("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ"),
        std::string("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY")})
    if (auto r = c.Exec(sql); !r) return Fail(Errorf("read the app's database: {}", r.error()));
  Held held;
  auto tables =
      c.Query("SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME",
              {name});
  if (!tables) return Fail(Errorf("read the app's tables: {}", tables.error()));
  for (const auto& r : *tables) {
    std::string table = CellText(r[0]), type = CellText(r[1]);
    // Views are passed over here, since the query further down collects them together with their
    // definers. Any type not known here ends the dump, so a copy does not silently lack something.
    if (type == "BASE TABLE" || type == "SYSTEM VERSIONED") {
      held.tables.push_back(table);
    } else if (type == "SEQUENCE") {
      held.sequences.push_back(table);
    } else if (type != "VIEW") {
      std::transform(type.begin(), type.end(), type.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      return Fail(Errorf("the app's database holds {}, a {}, which is not copied", table, type));
    }
  }
  // The server orders names by a collation, std::sort by bytes, so the order in the dump does not
  // depend on the collation.
  std::sort(held.tables.begin(), held.tables.end());
  std::sort(held.sequences.begin(), held.sequences.end());
  // Each query gives name and definer for one database, as Pairs expects. Triggers are ordered by
  // ACTION_ORDER within a table, timing and event: the server runs such triggers in the order they
  // were made, so replaying them in this order keeps it.
  struct Q {
    std::vector<std::pair<std::string, std::string>>* into;
    const char* sql;
  } queries[] = {
      {&held.functions,
       "SELECT ROUTINE_NAME, DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ? AND ROUTINE_TYPE = "
       "'FUNCTION' ORDER BY ROUTINE_NAME"},
      {&held.procedures,
       "SELECT ROUTINE_NAME, DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ? AND ROUTINE_TYPE = "
       "'PROCEDURE' ORDER BY ROUTINE_NAME"},
      {&held.views,
       "SELECT TABLE_NAME, DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME"},
      {&held.triggers,
       "SELECT TRIGGER_NAME, DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ? ORDER BY "
       "EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER"},
      {&held.events,
       "SELECT EVENT_NAME, DEFINER FROM information_schema.EVENTS WHERE EVENT_SCHEMA = ? ORDER BY EVENT_NAME"},
  };
  for (const Q& q : queries) {
    auto p = Pairs(c, q.sql, name);
    if (!p) return Fail(p.error());
    *q.into = std::move(*p);
  }
  // The two routine queries above ask for functions and procedures by type and would leave out a
  // package without a word. Counting the other types turns that into a refusal.
  auto packages = c.Query(
      "SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ? AND ROUTINE_TYPE NOT IN ('FUNCTION', "
      "'PROCEDURE')",
      {name});
  if (!packages) return Fail(Errorf("read the app's database: {}", packages.error()));
  if (!packages->empty() && CellText((*packages)[0][0]) != "0")
    return Fail("the app's database holds stored packages, which are not copied");
  return held;
}

// One value of a row in the dump's lettered form.
std::optional<std::string> DumpValue(const MyCell& c) {
  // The first letter tells the type: the number -7 becomes "i-7", 1.5 becomes "f1.5" and the text
  // hi becomes "baGk=". Texts and binary values go through Base64, because a JSON string cannot
  // carry arbitrary bytes. NULL has no letter and becomes a JSON null.
  if (std::holds_alternative<std::monostate>(c)) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&c)) return "i" + std::to_string(*i);
  if (auto* d = std::get_if<double>(&c)) return "f" + ShortestFloat(*d);
  // A double holds every float exactly, so widening loses nothing: the float nearest 0.1 is
  // written as 0.10000000149011612 and narrows back to the same float.
  if (auto* f = std::get_if<float>(&c)) return "f" + ShortestFloat(static_cast<double>(*f));
  return "b" + base::Base64Encode(std::get<std::string>(c));
}

// `column` counts from 0. For a table, column 0 is the name and column 1 the statement. A row too
// short to have the column is reported like a missing row, and NULL comes back as empty text.
Result<std::string> ShowCreate(MyConn& c, const std::string& sql, size_t column) {
  auto rows = c.QueryText(sql);
  if (!rows) return Fail(rows.error());
  if (rows->empty() || rows->front().size() <= column) return Fail("sql: no rows in result set");
  return rows->front()[column].value_or("");
}

Result<Table> ReadTable(MyConn& c, const std::string& db, const std::string& name) {
  Table t{.name = name};
  auto create = ShowCreate(c, "SHOW CREATE TABLE " + Quoted(db, name), 1);
  if (!create) return Fail(Errorf("read the table {}: {}", name, create.error()));
  t.create = *create;
  // Generated columns are left out: the server computes them from the others and refuses values
  // inserted into them. Their definitions still travel in `create`.
  auto cols = c.Query(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND IS_GENERATED = "
      "'NEVER' ORDER BY ORDINAL_POSITION",
      {db, name});
  if (!cols) return Fail(Errorf("read the table {}: {}", name, cols.error()));
  for (const auto& r : *cols) t.columns.push_back(CellText(r[0]));
  // Without a column that can be stored there is nothing to select, and an empty column list would
  // be a syntax error. The table is then dumped with its statement alone.
  if (t.columns.empty()) return t;
  // Columns are named one by one so that each value lines up with `columns`. The whole result is
  // held in memory.
  auto rows = c.Query("SELECT " + ColumnList(t.columns) + " FROM " + Quoted(db, name));
  if (!rows) return Fail(Errorf("read the rows of {}: {}", name, rows.error()));
  for (const auto& r : *rows) {
    std::vector<std::optional<std::string>> row;
    for (const MyCell& v : r) row.push_back(DumpValue(v));
    t.rows.push_back(std::move(row));
  }
  return t;
}

Result<MariadbMade> ReadMade(MyConn& c, const std::string& db, const std::string& kind,
                             const std::pair<std::string, std::string>& object) {
  std::vector<std::string> names;
  auto rows = c.QueryText("SHOW CREATE " + kind + " " + Quoted(db, object.first), &names);
  std::string lower = kind;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (!rows) return Fail(Errorf("read the {} {}: {}", lower, object.first, rows.error()));
  // SHOW CREATE puts its values into different places for different kinds, so they are looked up
  // by column name. With one row expected, a later row would overwrite an earlier one.
  std::map<std::string, std::string> cols;
  for (const auto& r : *rows)
    for (size_t i = 0; i < names.size() && i < r.size(); ++i) cols[names[i]] = r[i].value_or("");
  MariadbMade m{.name = object.first, .definer = object.second};
  // "EVENT" becomes "Event", which leads to the column "Create Event". A trigger's statement
  // stands under "SQL Original Statement" instead.
  std::string word = kind.substr(0, 1) + lower.substr(1);
  m.create = kind == "TRIGGER" ? cols["SQL Original Statement"] : cols["Create " + word];
  m.sql_mode = cols["sql_mode"];
  // An event's times are read in the zone it was made under. Restoring one without knowing that
  // zone could shift its schedule, so an empty zone ends the dump.
  if (auto tz = cols.find("time_zone"); tz != cols.end()) {
    if (tz->second.empty())
      return Fail(
          Errorf("read the {} {}: it was made under a time zone the server does not name", lower, object.first));
    m.time_zone = tz->second;
  }
  return m;
}

// Has to run on the connection SnapshotOf used, while its transaction is open, or the rows would
// not belong to one moment. The format number written here is the one Restore accepts.
Result<Document> ReadDump(MyConn& c, const std::string& name, const Held& held) {
  Document d{.format = 1, .from = name};
  for (const std::string& s : held.sequences) {
    auto create = ShowCreate(c, "SHOW CREATE SEQUENCE " + Quoted(name, s), 1);
    if (!create) return Fail(Errorf("read the sequence {}: {}", s, create.error()));
    // This is the first value the sequence has not yet set aside in its cache. With a cache of
    // 1000 and one value drawn from 1 on, it is 1001: the copy may skip numbers but does not hand
    // out one already used.
    auto next = c.Query("SELECT next_not_cached_value FROM " + Quoted(name, s));
    if (!next) return Fail(Errorf("read the sequence {}: {}", s, next.error()));
    Seq seq{.name = s, .create = *create};
    if (!next->empty()) seq.next = std::strtoll(CellText((*next)[0][0]).c_str(), nullptr, 10);
    d.sequences.push_back(std::move(seq));
  }
  for (const std::string& t : held.tables) {
    auto table = ReadTable(c, name, t);
    if (!table) return Fail(table.error());
    d.tables.push_back(std::move(*table));
  }
  struct K {
    const char* kind;
    const std::vector<std::pair<std::string, std::string>>* from;
    std::vector<MariadbMade>* into;
  } kinds[] = {{"FUNCTION", &held.functions, &d.functions},
               {"PROCEDURE", &held.procedures, &d.procedures},
               {"TRIGGER", &held.triggers, &d.triggers},
               {"EVENT", &held.events, &d.events}};
  for (const K& k : kinds)
    for (const auto& object : *k.from) {
      auto m = ReadMade(c, name, k.kind, object);
      if (!m) return Fail(m.error());
      k.into->push_back(std::move(*m));
    }
  // Views go through ShowCreate rather than ReadMade, so their sql_mode stays empty.
  for (const auto& [view, definer] : held.views) {
    auto create = ShowCreate(c, "SHOW CREATE VIEW " + Quoted(name, view), 1);
    if (!create) return Fail(Errorf("read the view {}: {}", view, create.error()));
    d.views.push_back({.name = view, .definer = definer, .create = *create});
  }
  return d;
}

// ---------------------------------------------------------------------------
// The document's text

void Str(std::string& out, const std::string& s) { base::AppendJsonString(out, s); }

// Starts with a comma, so another member has to be written before it; Encode puts "format" and
// "from" first. An empty list becomes null, which the reader's List takes as empty.
template <typename T, typename F>
void List(std::string& out, const char* key, const std::vector<T>& items, F each) {
  out += ",\"";
  out += key;
  out += "\":";
  if (items.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    each(items[i]);
  }
  out += ']';
}

// A database app_a that holds nothing gives
// {"format":1,"from":"app_a","sequences":null,"tables":null and null for the other five lists. A
// key added here must also be added to DocReader, which refuses keys it does not know.
std::string Encode(const Document& d) {
  std::string out = "{\"format\":" + std::to_string(d.format) + ",\"from\":";
  Str(out, d.from);
  List(out, "sequences", d.sequences, [&](const Seq& s) {
    out += "{\"name\":";
    Str(out, s.name);
    out += ",\"create\":";
    Str(out, s.create);
    out += ",\"next\":" + std::to_string(s.next) + "}";
  });
  List(out, "tables", d.tables, [&](const Table& t) {
    out += "{\"name\":";
    Str(out, t.name);
    out += ",\"create\":";
    Str(out, t.create);
    out += ",\"columns\":";
    if (t.columns.empty()) {
      out += "null";
    } else {
      out += '[';
      for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i) out += ',';
        Str(out, t.columns[i]);
      }
      out += ']';
    }
    out += ",\"rows\":";
    if (t.rows.empty()) {
      out += "null";
    } else {
      out += '[';
      for (size_t r = 0; r < t.rows.size(); ++r) {
        if (r) out += ',';
        out += '[';
        for (size_t i = 0; i < t.rows[r].size(); ++i) {
          if (i) out += ',';
          // SQL NULL is written as a bare null and not as a text, so the reader can tell it from
          // any stored value.
          if (t.rows[r][i])
            Str(out, *t.rows[r][i]);
          else
            out += "null";
        }
        out += ']';
      }
      out += ']';
    }
    out += '}';
  });
  auto made = [&](const MariadbMade& m) {
    out += "{\"name\":";
    Str(out, m.name);
    out += ",\"definer\":";
    Str(out, m.definer);
    out += ",\"create\":";
    Str(out, m.create);
    // An empty setting is left out. The reader then leaves the field empty, so the result is the
    // same.
    if (!m.sql_mode.empty()) {
      out += ",\"sql_mode\":";
      Str(out, m.sql_mode);
    }
    if (!m.time_zone.empty()) {
      out += ",\"time_zone\":";
      Str(out, m.time_zone);
    }
    out += '}';
  };
  List(out, "functions", d.functions, made);
  List(out, "procedures", d.procedures, made);
  List(out, "views", d.views, made);
  List(out, "triggers", d.triggers, made);
  List(out, "events", d.events, made);
  out += '}';
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// A reader of the document's JSON text that builds the document directly,
// refusing every key the document does not name (in any letter case) and
// reading only the first value of the text.
class DocReader {
 public:
  // Keeps pointers into `text` without copying it, so the text has to outlive the reader. start_
  // stays where it is to give the offsets in error messages.
  explicit DocReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()), start_(text.data()) {}

  Result<Document> Read() {
    Document d;
    auto r = Object({"format", "from", "sequences", "tables", "functions", "procedures", "views", "triggers", "events"},
                    [&](const std::string& k) -> Result<> {
                      if (k == "format") return Integer(d.format);
                      if (k == "from") return String(d.from);
                      // An element is appended first and then filled in place. If filling fails,
                      // the whole document is given up, so the half-filled element reaches nobody.
                      if (k == "sequences")
                        return List([&] { return ReadSeq(d.sequences.emplace_back()); }, d.sequences);
                      if (k == "tables") return List([&] { return ReadTable(d.tables.emplace_back()); }, d.tables);
                      // The last branch needs no test of its own: Object hands over just the
                      // listed keys, and after the others "events" is the one left.
                      std::vector<MariadbMade>& list = k == "functions"    ? d.functions
                                                       : k == "procedures" ? d.procedures
                                                       : k == "views"      ? d.views
                                                       : k == "triggers"   ? d.triggers
                                                                           : d.events;
                      return List([&] { return ReadMade(list.emplace_back()); }, list);
                    });
    if (!r) return Fail(r.error());
    return d;
  }

 private:
  base::Error Bad(std::string_view what) const {
    return Errorf("json: {} at offset {}", what, static_cast<size_t>(p_ - start_));
  }
  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Take(char c) {
    Space();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // When there is no null, nothing but white space has been passed, so the caller can go on to try
  // another form of value.
  bool Null() {
    Space();
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
      p_ += 4;
      return true;
    }
    return false;
  }

  // Reads an object and calls `each` with every key in its listed spelling, so "Rows" arrives as
  // "rows". `each` must consume the value, or the test for a comma or brace after it fails. After
  // a comma another key is required, which refuses {"next":1,}.
  template <typename F>
  Result<> Object(std::initializer_list<const char*> keys, F each) {
    if (!Take('{')) return Fail(Bad("an object was expected"));
    if (Take('}')) return {};
    for (;;) {
      std::string key;
      if (auto r = String(key, false); !r) return r;
      if (!Take(':')) return Fail(Bad("':' was expected"));
      std::string lower = Lower(key);
      auto known = std::find_if(keys.begin(), keys.end(), [&](const char* k) { return lower == k; });
      if (known == keys.end()) return Fail(Errorf("json: unknown field {}", base::Quote(key)));
      if (auto r = each(std::string(*known)); !r) return r;
      if (Take(',')) continue;
      if (Take('}')) return {};
      return Fail(Bad("',' or '}' was expected"));
    }
  }

  // `each` has to append one element and read its value. Clearing comes first, so null gives an
  // empty list, and when a key stands twice its last list is the one kept.
  template <typename F, typename V>
  Result<> List(F each, V& into) {
    into.clear();
    if (Null()) return {};
    if (!Take('[')) return Fail(Bad("a list was expected"));
    if (Take(']')) return {};
    for (;;) {
      if (auto r = each(); !r) return r;
      if (Take(',')) continue;
      if (Take(']')) return {};
      return Fail(Bad("',' or ']' was expected"));
    }
  }

  // A null leaves `out` as it was. A fraction or an exponent is refused before the conversion;
  // from_chars then refuses a lone minus sign and numbers that do not fit 64 bits.
  Result<> Integer(int64_t& out) {
    if (Null()) return {};
    Space();
    const char* from = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return Fail(Bad("a whole number was expected"));
    auto [q, ec] = std::from_chars(from, p_, out);
    if (ec != std::errc() || q != p_ || from == p_) return Fail(Bad("a whole number was expected"));
    return {};
  }

  // Writes a code point as one to four bytes, the leading byte telling how many. U+20AC takes
  // three: 0x20AC >> 12 is 2 and gives E2, the next six bits give 82 and the last six AC.
  static void Utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // The first digit is the most significant: 20ac gives 0x20AC. After a failure p_ may stand
  // inside the digits, so a caller that goes on reading has to set it back.
  bool Hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      char c = *p_;
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // With `nullable` a null is accepted and leaves `out` untouched. Keys, column names and row
  // values pass false, so a null there does not turn into an empty text.
  Result<> String(std::string& out, bool nullable = true) {
    if (nullable && Null()) return {};
    if (!Take('"')) return Fail(Bad("a string was expected"));
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      // Characters that need no decoding are appended as one run. Bytes from 0x80 up are among
      // them and are taken over as they are.
      out.append(run, p_);
      if (p_ >= end_) return Fail(Bad("the string does not end"));
      char c = *p_++;
      if (c == '"') return {};
      if (c != '\\') return Fail(Bad("a control character in a string"));
      if (p_ >= end_) return Fail(Bad("the string does not end"));
      char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return Fail(Bad("a bad \\u escape"));
          if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* back = p_;
            p_ += 2;
            uint32_t low = 0;
            if (Hex4(low) && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // The second escape is no low half. Going back lets the loop read it again by
              // itself, so just the lone high half is replaced by U+FFFD.
              p_ = back;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            // A low half without a high one before it, or a high half with no escape after it.
            cp = 0xFFFD;
          }
          Utf8(out, cp);
          break;
        }
        default: return Fail(Bad("a bad escape"));
      }
    }
  }

  Result<> ReadSeq(Seq& s) {
    return Object({"name", "create", "next"}, [&](const std::string& k) -> Result<> {
      if (k == "next") return Integer(s.next);
      return String(k == "name" ? s.name : s.create);
    });
  }

  Result<> ReadMade(MariadbMade& m) {
    return Object({"name", "definer", "create", "sql_mode", "time_zone"}, [&](const std::string& k) -> Result<> {
      return String(k == "name"       ? m.name
                    : k == "definer"  ? m.definer
                    : k == "create"   ? m.create
                    : k == "sql_mode" ? m.sql_mode
                                      : m.time_zone);
    });
  }

  Result<> ReadTable(Table& t) {
    return Object({"name", "create", "columns", "rows"}, [&](const std::string& k) -> Result<> {
      if (k == "columns") return List([&] { return String(t.columns.emplace_back(), false); }, t.columns);
      if (k == "rows")
        return List(
            [&]() -> Result<> {
              auto& row = t.rows.emplace_back();
              // Saves growing the row when "columns" came before "rows", as Encode writes them. In
              // another order the size is 0 and reading works the same; RestoreInto compares the
              // counts later.
              row.reserve(t.columns.size());
              return List(
                  [&]() -> Result<> {
                    auto& cell = row.emplace_back();
                    if (Null()) return {};
                    // A value other than null has to be a text. An empty text stays distinct from
                    // NULL here and is refused later by RestoredValue, as it lacks the type
                    // letter.
                    cell.emplace();
                    return String(*cell, false);
                  },
                  row);
            },
            t.rows);
      return String(k == "name" ? t.name : t.create);
    });
  }

  const char* p_;
  const char* end_;
  const char* start_;
};

Result<Document> Decode(const std::string& bytes) { return DocReader(bytes).Read(); }

// The way back from DumpValue: "i42" binds the number 42, "baGk=" the text hi, and a missing entry
// NULL. The letter u is read as an unsigned number, though DumpValue writes none. The rest of the
// text must be used up, so "i12x" is refused and not read as 12.
Result<MyParam> RestoredValue(const std::optional<std::string>& v) {
  if (!v) return MyParam{};
  if (v->empty()) return Fail("an empty value");
  std::string_view rest = std::string_view(*v).substr(1);
  switch ((*v)[0]) {
    case 'i': {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      if (ec != std::errc() || p != rest.data() + rest.size() || rest.empty())
        return Fail(Errorf("{} is not a whole number", base::Quote(rest)));
      return MyParam{n};
    }
    case 'u': {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      if (ec != std::errc() || p != rest.data() + rest.size() || rest.empty())
        return Fail(Errorf("{} is not a whole number", base::Quote(rest)));
      return MyParam{n};
    }
    case 'f': {
      double d = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), d);
      if (ec != std::errc() || p != rest.data() + rest.size() || rest.empty())
        return Fail(Errorf("{} is not a number", base::Quote(rest)));
      return MyParam{d};
    }
    case 'b': {
      auto bytes = base::Base64Decode(rest);
      if (!bytes) return Fail("illegal base64 data");
      return MyParam{*bytes};
    }
    default: return Fail(Errorf("a value of a kind this does not read ('{}')", (*v)[0]));
  }
}

// The statement with its definer, the source's app account, rewritten to
// the new account at the same host.
Result<std::string> OwnedBy(const std::string& create, const std::string& definer, const std::string& account,
                            const std::string& new_account) {
  // app_notes@localhost is cut at the first @; names that pass CheckName hold none, so for them
  // the cut falls between user and host.
  size_t at = definer.find('@');
  std::string user = at == std::string::npos ? definer : definer.substr(0, at);
  std::string host = at == std::string::npos ? "" : definer.substr(at + 1);
  // Provision makes each account at exactly these two hosts, so the new account exists at the host
  // that is kept. Another definer has no counterpart to be rewritten to.
  if (user != account || (host != "127.0.0.1" && host != "localhost"))
    return Fail(Errorf("it was made by {}, not by the app's account", definer));
  // Spelled the way SHOW CREATE prints a definer, between backticks. That clause stands ahead of
  // the object's body, so the first match is the clause itself and not a text further on; the body
  // stays as it is.
  std::string clause = "DEFINER=`" + user + "`@`" + host + "`";
  size_t where = create.find(clause);
  if (!create.starts_with("CREATE ") || where == std::string::npos)
    return Fail("its description does not say who made it");
  std::string out = create;
  out.replace(where, clause.size(), "DEFINER=`" + new_account + "`@`" + host + "`");
  return out;
}

// A dump's table or sequence statement must make that one object in the
// database it is replayed in, and nothing else.
Result<> MakesOnly(const std::string& create, const char* what, const std::string& name) {
  // The character after the name has to end it. A dot there would turn the name into that of a
  // database, so CREATE TABLE `a`.`b` is refused for the table a, and so is a statement that stops
  // right after the name.
  std::string head = std::string("CREATE ") + what + " " + Tick(name);
  if (!create.starts_with(head) || create.size() == head.size() ||
      (create[head.size()] != ' ' && create[head.size()] != '(' && create[head.size()] != '\n'))
    return Fail(Errorf("it is not one CREATE {} of {}", what, name));
  return {};
}

// Points defaults that draw on a sequence of the source at the copy's sequence of the same name.
// The server stores such a default with the database in it, as nextval(`app_notes`.`s`), and just
// this exact form is changed. One that uses the sequence inside a longer expression is left for
// ReachesNoOriginal to find.
Result<> DrawOnTheCopy(MyConn& c, const std::string& source, const std::string& copy, const std::string& table,
                       const std::vector<std::string>& sequences) {
  auto cols = c.Query(
      "SELECT COLUMN_NAME, COLUMN_DEFAULT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? "
      "AND "
      "COLUMN_DEFAULT LIKE 'nextval(%'",
      {copy, table});
  if (!cols) return Fail(Errorf("read the table {}: {}", table, cols.error()));
  for (const auto& r : *cols) {
    std::string column = CellText(r[0]), def = CellText(r[1]);
    for (const std::string& s : sequences) {
      if (def != fmt::format("nextval(`{}`.`{}`)", source, s)) continue;
      // Table and sequence are given without a database, so they mean those of the copy, which
      // RestoreInto chose with USE.
      auto a = c.Exec("ALTER TABLE " + Tick(table) + " ALTER COLUMN " + Tick(column) + " SET DEFAULT (NEXT VALUE FOR " +
                      Tick(s) + ")");
      if (!a) return Fail(Errorf("point {}.{} at the copy's sequence: {}", table, column, a.error()));
    }
  }
  return {};
}

Result<> ReachesNoOriginal(MyConn& c, const std::string& source, const std::string& copy) {
  // For app_notes this finds app_notes. and `app_notes`. but not my_app_notes., as the character
  // before must not be one a name can hold. CheckName allows no character with a meaning in
  // patterns, so the source's name goes in unescaped.
  std::string pattern = "(^|[^0-9A-Za-z_$])`?" + source + "`?[.]";
  // The values follow the question marks of the query: the database and two patterns for the
  // columns, then the database and one pattern for each of checks, views, routines, triggers and
  // events.
  std::vector<MyParam> args{copy, pattern, pattern};
  for (int i = 0; i < 5; ++i) {
    args.emplace_back(copy);
    args.emplace_back(pattern);
  }
  // A default that begins with a quote is a plain text and may mention the name without reaching
  // anything, so it is passed over. One find is enough to refuse the copy, hence LIMIT 1.
  auto rows = c.Query(
      "SELECT what FROM (SELECT CONCAT('the column ', TABLE_NAME, '.', COLUMN_NAME) AS what FROM "
      "information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND ((COLUMN_DEFAULT REGEXP ? AND COLUMN_DEFAULT NOT LIKE "
      "'''%') OR GENERATION_EXPRESSION REGEXP ?) UNION ALL SELECT CONCAT('the check ', CONSTRAINT_NAME) FROM "
      "information_schema.CHECK_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = ? AND CHECK_CLAUSE REGEXP ? UNION ALL SELECT "
      "CONCAT('the view ', TABLE_NAME) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ? AND VIEW_DEFINITION REGEXP "
      "? UNION ALL SELECT CONCAT('the ', LOWER(ROUTINE_TYPE), ' ', ROUTINE_NAME) FROM information_schema.ROUTINES "
      "WHERE ROUTINE_SCHEMA = ? AND ROUTINE_DEFINITION REGEXP ? UNION ALL SELECT CONCAT('the trigger ', TRIGGER_NAME) "
      "FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ? AND ACTION_STATEMENT REGEXP ? UNION ALL SELECT "
      "CONCAT('the event ', EVENT_NAME) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = ? AND EVENT_DEFINITION "
      "REGEXP ?) named LIMIT 1",
      args);
  if (!rows) return Fail(Errorf("read the copy: {}", rows.error()));
  if (!rows->empty())
    return Fail(
        Errorf("{} names the app's own database, so in a copy it would reach the original", CellText((*rows)[0][0])));
  return {};
}

// Tables are made and filled in name order, so a row may come before the one it refers to; foreign
// keys are therefore not checked meanwhile. NO_AUTO_VALUE_ON_ZERO keeps a stored 0 in an
// AUTO_INCREMENT column, where the server would otherwise draw a new number.
const char* kRestoreSession =
    "SET SESSION foreign_key_checks = 0, unique_checks = 0, sql_mode = 'NO_AUTO_VALUE_ON_ZERO', time_zone = '+00:00'";

// The server stores the session's sql_mode with a routine, trigger or event when it is made, so
// the recorded mode has to be in force at the CREATE. Afterwards the session goes back to the
// restoring settings. A failure leaves them changed, which does no harm as the whole restore is
// then given up.
Result<> MakeOwned(MyConn& c, const MariadbMade& m, const std::string& from, const std::string& account) {
  auto create = OwnedBy(m.create, m.definer, from, account);
  if (!create) return Fail(create.error());
  if (auto r = c.ExecArgs("SET SESSION sql_mode = ?", {m.sql_mode}); !r) return Fail(r.error());
  if (!m.time_zone.empty())
    if (auto r = c.ExecArgs("SET SESSION time_zone = ?", {m.time_zone}); !r) return Fail(r.error());
  if (auto r = c.Exec(*create); !r) return Fail(r.error());
  if (auto r = c.Exec("SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO', time_zone = '+00:00'"); !r)
    return Fail(r.error());
  return {};
}

// Views may read each other, and the dump lists them by name, not by need. Each round tries those
// still missing: if a reads b, round one fails on a and makes b, and round two makes a.
Result<> MakeViews(MyConn& c, const Document& d, const std::string& account) {
  struct Pending {
    std::string name, create;
  };
  std::vector<Pending> pending;
  for (const MariadbMade& v : d.views) {
    auto create = OwnedBy(v.create, v.definer, d.from, account);
    if (!create) return Fail(Errorf("the view {}: {}", v.name, create.error()));
    pending.push_back({v.name, *create});
  }
  while (!pending.empty()) {
    std::vector<Pending> again;
    std::optional<base::Error> last;
    for (const Pending& p : pending) {
      auto r = c.Exec(p.create);
      if (r) continue;
      // 1146 is the server's error for a table that does not exist, the one failure a later round
      // can mend. Any other ends the restore at once.
      if (!HasMyError(r.error(), 1146)) return Fail(Errorf("make the view {}: {}", p.name, r.error()));
      again.push_back(p);
      last = r.error();
    }
    // A round that made nothing would repeat itself forever: the views left need something that is
    // not in the dump, or each other.
    if (again.size() == pending.size()) return Fail(Errorf("make the view {}: {}", again.front().name, *last));
    pending = std::move(again);
  }
  return {};
}

// Everything of the document, replayed on a connection of the new
// database's own account.
Result<> RestoreInto(MyConn& c, const Document& d, const std::string& name, const std::string& account) {
  // The order below is needed. Sequences come before the tables whose defaults draw on them, rows
  // before triggers so that no trigger fires on them, and functions before the views and triggers
  // that may call them.
  if (auto r = c.Exec("USE " + Tick(name)); !r) return Fail(Errorf("make the database: {}", r.error()));
  if (auto r = c.Exec(kRestoreSession); !r) return Fail(Errorf("make the database: {}", r.error()));
  std::vector<std::string> sequences;
  for (const Seq& s : d.sequences) {
    if (auto m = MakesOnly(s.create, "SEQUENCE", s.name); !m)
      return Fail(Errorf("make the sequence {}: {}", s.name, m.error()));
    if (auto r = c.Exec(s.create); !r) return Fail(Errorf("make the sequence {}: {}", s.name, r.error()));
    // The last argument marks the value as not yet used, so the first draw gives s.next itself,
    // for example 1001 and not 1002.
    if (auto r = c.Query("SELECT SETVAL(" + Tick(s.name) + ", " + std::to_string(s.next) + ", 0)"); !r)
      return Fail(Errorf("set the sequence {}: {}", s.name, r.error()));
    sequences.push_back(s.name);
  }
  for (const Table& t : d.tables) {
    if (auto m = MakesOnly(t.create, "TABLE", t.name); !m)
      return Fail(Errorf("make the table {}: {}", t.name, m.error()));
    // The account making the copy may not read the source's sequences, so a
    // default drawing on one the document carries names the copy's own
    // before the table is made.
    std::string create = t.create;
    for (const std::string& s : sequences) {
      std::string from = "DEFAULT nextval(" + Quoted(d.from, s) + ")";
      std::string to = "DEFAULT nextval(" + Tick(s) + ")";
      // The search goes on behind the text just put in, so each place is looked at once.
      for (size_t at = create.find(from); at != std::string::npos; at = create.find(from, at + to.size()))
        create.replace(at, from.size(), to);
    }
    if (auto r = c.Exec(create); !r) return Fail(Errorf("make the table {}: {}", t.name, r.error()));
    // A second pass over the finished table, for defaults that the text replacement above did not
    // match.
    if (!sequences.empty())
      if (auto r = DrawOnTheCopy(c, d.from, name, t.name, sequences); !r) return r;
  }
  // CREATE TABLE commits by itself in MariaDB, so the transaction starts after the last table and
  // is committed before the first routine is made. It covers the rows alone; the tables are
  // removed by Restore when something fails.
  if (auto r = c.Exec("START TRANSACTION"); !r) return Fail(Errorf("put the rows back: {}", r.error()));
  // A function of its own, so that every failure inside leads to the one ROLLBACK below.
  auto rows = [&]() -> Result<> {
    for (const Table& t : d.tables) {
      if (t.rows.empty()) continue;
      if (t.columns.empty()) return Fail(Errorf("a row of {} has values but the table names no columns", t.name));
      // The first question mark is already in the text and the loop adds the others from 1 on:
      // three columns give (?, ?, ?).
      std::string sql = "INSERT INTO " + Quoted(name, t.name) + " (" + ColumnList(t.columns) + ") VALUES (?";
      for (size_t i = 1; i < t.columns.size(); ++i) sql += ", ?";
      sql += ")";
      // Prepared once for a table and run for each of its rows.
      auto insert = c.Prepare(sql);
      if (!insert) return Fail(Errorf("put the rows of {} back: {}", t.name, insert.error()));
      std::vector<MyParam> args;
      for (const auto& row : t.rows) {
        // The count of values must match the question marks. It is compared here so that a damaged
        // dump is reported with the table and both numbers.
        if (row.size() != t.columns.size())
          return Fail(Errorf("a row of {} has {} values for {} columns", t.name, row.size(), t.columns.size()));
        args.clear();
        for (const auto& v : row) {
          auto p = RestoredValue(v);
          if (!p) return Fail(Errorf("a row of {}: {}", t.name, p.error()));
          args.push_back(std::move(*p));
        }
        if (auto r = (*insert)->Run(args); !r) return Fail(Errorf("put the rows of {} back: {}", t.name, r.error()));
      }
    }
    return {};
  }();
  if (!rows) {
    // The failure stays the one returned; a failed rollback rides along.
    if (auto undone = c.Exec("ROLLBACK"); !undone)
      return Fail(base::Error::Wrapping(rows.error().Message(), {rows.error(), undone.error()}));
    return rows;
  }
  if (auto r = c.Exec("COMMIT"); !r) return Fail(Errorf("put the rows back: {}", r.error()));
  for (const auto& [list, word] : {std::pair{&d.functions, "function"}, std::pair{&d.procedures, "procedure"}})
    for (const MariadbMade& m : *list)
      if (auto r = MakeOwned(c, m, d.from, account); !r)
        return Fail(Errorf("make the {} {}: {}", word, m.name, r.error()));
  if (auto r = MakeViews(c, d, account); !r) return r;
  for (const auto& [list, word] : {std::pair{&d.triggers, "trigger"}, std::pair{&d.events, "event"}})
    for (const MariadbMade& m : *list)
      if (auto r = MakeOwned(c, m, d.from, account); !r)
        return Fail(Errorf("make the {} {}: {}", word, m.name, r.error()));
  // Has to come last, when everything that could name the source exists. What it finds makes
  // Restore drop the new database.
  return ReachesNoOriginal(c, d.from, name);
}

// A connection of an app's account, for trials and the app's own use.
class MyHandle final : public Handle {
 public:
  explicit MyHandle(std::unique_ptr<MyConn> c) : c_(std::move(c)) {}
  // The context is not looked at, so giving up does not interrupt a statement that is running.
  Result<std::optional<int64_t>> Exec(const Context&, const std::string& statement) override {
    auto r = c_->Exec(statement);
    if (!r) return Fail(r.error());
    return std::optional<int64_t>(static_cast<int64_t>(*r));
  }
  Result<std::string> QueryText(const Context&, const std::string& query) override {
    auto rows = c_->QueryText(query);
    if (!rows) return Fail(rows.error());
    if (rows->empty() || rows->front().empty()) return Fail("sql: no rows in result set");
    // NULL comes back as empty text, so a caller cannot tell the two apart.
    return rows->front().front().value_or("");
  }

 private:
  std::unique_ptr<MyConn> c_;
};

}  // namespace

// Gives the fewest digits that read back as the same double, with an exponent when it is below -4
// or above 5: 123456 stays as it is, 1000000 becomes 1e+06 and 0.00001 becomes 1e-05. `v` has to
// be finite, since the text is split at its exponent.
std::string ShortestFloat(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  // Here the exponent has at least two digits: 1234567.5 has the digits 12345675 and the exponent
  // 6, which gives 1.2345675e+06.
  if (exp < -4 || exp > 5) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += "0";
    out += std::to_string(a);
  } else if (exp < 0) {
    // 0.00123 has the digits 123 and the exponent -3, so two zeros go between the point and the
    // digits.
    out = "0." + std::string(static_cast<size_t>(-exp) - 1, '0') + digits;
  } else {
    // `point` is the number of digits before the decimal point. 1200 has the digits 12 and the
    // exponent 3, so two zeros fill up to four; 12.5 has the digits 125 and the exponent 1, so the
    // point falls after two.
    auto point = static_cast<size_t>(exp) + 1;
    if (digits.size() <= point) {
      out = digits + std::string(point - digits.size(), '0');
    } else {
      out = digits.substr(0, point) + "." + digits.substr(point);
    }
  }
  return neg ? "-" + out : out;
}

Result<std::unique_ptr<MariaDBServer>> MariaDBServer::New(const std::string& bundle, const std::string& state,
                                                          logging::Logger log) {
  auto db = localdb::DB::New({.BundleDir = bundle,
                              .StateDir = state,
                              .Port = 0,
                              .Admin = true,
                              .TCP = true,
                              .Label = "app databases",
                              .Connections = 300,
                              .MaxPacket = 0});
  if (!db) return Fail(db.error());
  return std::unique_ptr<MariaDBServer>(new MariaDBServer(bundle, std::move(*db), std::move(log)));
}

std::string MariaDBServer::Unavailable() const {
  // With an error code a path that cannot be looked at counts as missing, where the other form of
  // exists would throw.
  std::error_code ec;
  if (!std::filesystem::exists(bundle_ + "/bin/mariadbd", ec)) return "MariaDB is not part of this installation.";
  return {};
}

Result<> MariaDBServer::Ensure(const Context& ctx) {
  auto up = sup_.Ensure(
      ctx, [this](const Context& c) { return db_.Prepare(c); }, [this] { return db_.Child(); },
      [this](const Context& c) { return db_.Ping(c); });
  // The old rights are mended after the first successful start. The flag is set once that has
  // worked, so after a failure the next Ensure tries again, and later calls return here.
  if (!up || rights_escaped_.load()) return up;
  if (auto r = EscapeOldRights(); !r) return Fail(Errorf("mend the rights of the app databases: {}", r.error()));
  rights_escaped_ = true;
  return {};
}

// Turns rights on a plain name, where _ matches any character, into rights on the escaped name. A
// row for app_notes is taken back and granted again as app\_notes; that row no longer passes
// CheckName, so a second run leaves it alone. Rows of accounts outside the app_ rule, such as the
// admin's, are not touched either.
Result<> MariaDBServer::EscapeOldRights() {
  auto admin = Admin();
  if (!admin) return Fail(admin.error());
  auto held = (*admin)->Query("SELECT User, Host, Db FROM mysql.db");
  if (!held) return Fail(held.error());
  for (const auto& row : *held) {
    const std::string user = CellText(row[0]), host = CellText(row[1]), db = CellText(row[2]);
    // An escaped name holds a backslash, which no name this makes does.
    if (!CheckName(db) || !CheckName(user)) continue;
    for (const std::string& s :
         {fmt::format("REVOKE ALL PRIVILEGES ON {}.* FROM {}@{}", Tick(db), Literal(user), Literal(host)),
          "GRANT ALL PRIVILEGES ON " + Tick(GrantName(db)) + ".* TO " + Literal(user) + "@" + Literal(host)}) {
      if (auto r = (*admin)->Exec(s); !r) return Fail(r.error());
    }
  }
  return {};
}

// Nothing is percent-encoded. That is right for names CheckName accepts and passwords
// CheckPassword accepts, and neither is checked here.
std::string MariaDBServer::DatabaseURL(const std::string& account, const std::string& database,
                                       const std::string& password) const {
  return fmt::format("mysql://{}:{}@127.0.0.1:{}/{}", account, password, Port(), database);
}

std::string MariaDBServer::URL(const std::string& name, const std::string& password) const {
  return DatabaseURL(name, name, password);
}

// Each call opens a connection of its own, so no session setting, chosen database or open
// transaction passes from one operation to the next.
Result<std::unique_ptr<MyConn>> MariaDBServer::Admin() const {
  return MyConn::Connect({.user = "kuv", .password = db_.Password(), .database = "kuv", .port = Port(), .utc = true});
}

Result<> MariaDBServer::Provision(const Context&, const std::string& name, const std::string& password) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  // The password is placed between quotes in the SQL below. The check lets just hex digits
  // through, so it cannot end the quoted text.
  if (auto c = CheckPassword(password); !c) return Fail(c.error());
  auto admin = Admin();
  if (!admin) return Fail(admin.error());
  std::vector<std::string> statements{"CREATE DATABASE IF NOT EXISTS " + Tick(name) +
                                      " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"};
  // To MariaDB an account is a name together with a host, so the app needs one for each way a
  // local client may appear.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // IF NOT EXISTS leaves an existing account with its old password, so the ALTER USER after it
    // sets the new one. Every statement can be repeated, and after a failure half way a second
    // call completes the work.
    statements.push_back("CREATE USER IF NOT EXISTS " + Account(name, host) + " IDENTIFIED BY '" + password + "'");
    statements.push_back("ALTER USER " + Account(name, host) + " IDENTIFIED BY '" + password + "'");
    statements.push_back(GrantAll(name, name, host));
  }
  for (const std::string& s : statements)
    if (auto r = (*admin)->Exec(s); !r) return Fail(Errorf("make the app's database: {}", r.error()));
  return {};
}

// A missing database or account is no error, which Try relies on when it clears the name of its
// copy. DROP USER takes the account's own rights along with it.
Result<> MariaDBServer::Drop(const Context&, const std::string& name) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  auto admin = Admin();
  if (!admin) return Fail(admin.error());
  if (auto r = (*admin)->Exec("DROP DATABASE IF EXISTS " + Tick(name)); !r)
    return Fail(Errorf("remove the app's database: {}", r.error()));
  if (auto r = (*admin)->Exec("DROP USER IF EXISTS " + Account(name, "127.0.0.1") + ", " + Account(name, "localhost"));
      !r)
    return Fail(Errorf("remove the app's database: {}", r.error()));
  return {};
}

Result<> MariaDBServer::DropDatabase(const Context&, const std::string& name) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  auto admin = Admin();
  if (!admin) return Fail(admin.error());
  if (auto r = (*admin)->Exec("DROP DATABASE IF EXISTS " + Tick(name)); !r)
    return Fail(Errorf("remove the database: {}", r.error()));
  // In MariaDB rights on a database outlive the database, so they are taken back as a second step.
  // If that fails the database is already gone; calling again repeats just the rest, as the drop
  // allows a missing database.
  if (auto r = ForgetRights(**admin, name); !r) return Fail(Errorf("remove the database: {}", r.error()));
  return {};
}

Result<> MariaDBServer::Rename(const Context&, const std::string& from, const std::string& to) {
  if (auto c = CheckName(from); !c) return Fail(c.error());
  if (auto c = CheckName(to); !c) return Fail(c.error());
  auto admin = Admin();
  if (!admin) return Fail(admin.error());
  // Runs a query that counts something about `from`; the number stays a text, as it is compared
  // with "0" alone.
  auto count = [&](const std::string& sql) -> Result<std::string> {
    auto rows = (*admin)->Query(sql, {from});
    if (!rows) return Fail(Errorf("rename the database: {}", rows.error()));
    return rows->empty() ? std::string("0") : CellText((*rows)[0][0]);
  };
  auto there = count("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?");
  if (!there) return Fail(there.error());
  if (*there == "0") return Fail(Errorf("rename the database: there is no database {}", from));
  // Only tables move from one database to another by renaming; a view, a
  // routine, a trigger or an event would be lost or stop the move half way.
  auto others = (*admin)->Query(
      "SELECT (SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_TYPE NOT IN ('BASE "
      "TABLE', 'SYSTEM VERSIONED')) + (SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ?) + "
      "(SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ?) + (SELECT COUNT(*) FROM "
      "information_schema.EVENTS WHERE EVENT_SCHEMA = ?)",
      {from, from, from, from});
  if (!others) return Fail(Errorf("rename the database: {}", others.error()));
  // A sequence is counted as well, because its TABLE_TYPE is neither of the two listed. Nothing
  // has been changed up to here, so a refusal leaves the database as it was.
  if (!others->empty() && CellText((*others)[0][0]) != "0") {
    return Fail(
        Errorf("rename the database: {} holds views, routines, triggers or events, which cannot be moved", from));
  }
  auto tables = (*admin)->Query(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME", {from});
  if (!tables) return Fail(Errorf("rename the database: {}", tables.error()));
  // Without IF NOT EXISTS, a name already taken fails here, before any table has moved. The drop
  // further down therefore removes just a database this call made.
  if (auto r = (*admin)->Exec("CREATE DATABASE " + Tick(to) + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
      !r) {
    return Fail(Errorf("rename the database: {}", r.error()));
  }
  // An empty database has nothing to move, and RENAME TABLE without a table would be a syntax
  // error.
  if (!tables->empty()) {
    // One statement moves every table or none.
    std::string moves;
    for (const auto& row : *tables) {
      const std::string table = CellText(row[0]);
      moves +=
          fmt::format("{}{}.{} TO {}.{}", moves.empty() ? "" : ", ", Tick(from), Tick(table), Tick(to), Tick(table));
    }
    if (auto r = (*admin)->Exec("RENAME TABLE " + moves); !r) {
      sup_.NoteUntidy((*admin)->Exec("DROP DATABASE IF EXISTS " + Tick(to)),
                      "a half-renamed database could not be dropped");
      return Fail(Errorf("rename the database: {}", r.error()));
    }
  }
  // Safe for the records at this point because the tables have moved. Rights granted on `from` are
  // left alone.
  if (auto r = (*admin)->Exec("DROP DATABASE " + Tick(from)); !r)
    return Fail(Errorf("rename the database: {}", r.error()));
  return {};
}

Result<> MariaDBServer::Copy(const Context& ctx, const std::string& from, const std::string& into,
                             const std::string& account, const std::string& password) {
  return CopyByDump(*this, ctx, from, into, account, password);
}

Result<std::string> MariaDBServer::Dump(const Context&, const std::string& name) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  auto conn = Admin();
  if (!conn) return Fail(conn.error());
  auto held = SnapshotOf(**conn, name);
  if (!held) return Fail(held.error());
  auto doc = ReadDump(**conn, name, *held);
  // Ends the transaction before the result is looked at, so it happens for a failed read too. A
  // failure here is just logged, since the document has already been read in full.
  sup_.NoteUntidy((*conn)->Exec("ROLLBACK"), "the snapshot of a dump could not be ended");
  if (!doc) return Fail(doc.error());
  return Encode(*doc);
}

Result<> MariaDBServer::Restore(const Context&, const std::string& name, const std::string& account,
                                const std::string& password, const std::string& dump) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  if (auto c = CheckName(account); !c) return Fail(c.error());
  // The dump is read and checked before anything is made, so a refused one leaves no database
  // behind.
  auto doc = Decode(dump);
  if (!doc) return Fail(Errorf("read the records: {}", doc.error()));
  if (doc->format != 1)
    return Fail(Errorf("the records were written in a form this version does not read ({})", doc->format));
  // `from` comes out of the dump and goes into SQL text and into the pattern of ReachesNoOriginal,
  // so it has to meet the name rule as well.
  if (auto c = CheckName(doc->from); !c) return Fail(c.error());
  auto admin = Admin();
  if (!admin) return Fail(admin.error());
  // Without IF NOT EXISTS, an existing database makes this fail and return. The clean-up below is
  // reached just for a database made here, so it cannot drop older records.
  if (auto r = (*admin)->Exec("CREATE DATABASE " + Tick(name) + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
      !r)
    return Fail(Errorf("make the database: {}", r.error()));
  auto filled = [&]() -> Result<> {
    // The account itself must already exist; here it gets its rights on the new database, under
    // both hosts.
    for (const char* host : {"127.0.0.1", "localhost"})
      if (auto r = (*admin)->Exec(GrantAll(name, account, host)); !r)
        return Fail(Errorf("make the database: {}", r.error()));
    // The dump's statements run as the app's account and not as the admin, so they can do no more
    // than its rights allow.
    auto own = MyConn::Connect({.user = account, .password = password, .database = name, .port = Port(), .utc = true});
    if (!own) return Fail(Errorf("make the database: {}", own.error()));
    return RestoreInto(**own, *doc, name, account);
  }();
  if (!filled) {
    sup_.NoteUntidy((*admin)->Exec("DROP DATABASE IF EXISTS " + Tick(name)),
                    "a half-restored database could not be dropped");
    // The rights were granted on the name and would stay after the drop, ready for a later
    // database of that name.
    sup_.NoteUntidy(ForgetRights(**admin, name), "the rights on a half-restored database could not be taken back");
    return filled;
  }
  return {};
}

Result<dbserver::Shape> MariaDBServer::Shape(const Context&, const std::string& name) {
  if (auto c = CheckName(name); !c) return Fail(c.error());
  auto admin = Admin();
  if (!admin) return Fail(admin.error());
  // Tables and columns are read apart: joined, the server reads the columns
  // of every database it holds, whatever the filter says.
  auto tables = (*admin)->Query(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_TYPE = 'BASE TABLE' AND "
      "TABLE_NAME <> 'app_db_version'",
      {name});
  if (!tables) return Fail(tables.error());
  std::set<std::string> base_tables;
  for (const auto& r : *tables) base_tables.insert(CellText(r[0]));
  auto rows = (*admin)->Query(
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ?", {name});
  if (!rows) return Fail(rows.error());
  dbserver::Shape shape;
  for (const auto& r : *rows) {
    // COLUMNS lists the columns of views too, so a column counts when its table is among those
    // gathered above. That also leaves out app_db_version.
    if (base_tables.contains(CellText(r[0]))) shape[CellText(r[0])][CellText(r[1])] = CellText(r[2]);
  }
  return shape;
}

// `table` and `field` may be any names, as Tick quotes them; the database name alone has to meet
// the rule. An empty `field` counts all records.
Result<int64_t> MariaDBServer::Count(const Context&, const std::string& database, const std::string& table,
                                     const std::string& field) {
  if (auto c = CheckName(database); !c) return Fail(c.error());
  auto admin = Admin();
  if (!admin) return Fail(admin.error());
  std::string sql = "SELECT COUNT(*) FROM " + Quoted(database, table);
  if (!field.empty()) sql += " WHERE " + Tick(field) + " IS NOT NULL";
  auto rows = (*admin)->QueryText(sql);
  if (!rows) return Fail(rows.error());
  if (rows->empty() || rows->front().empty()) return Fail("sql: no rows in result set");
  return std::strtoll(rows->front().front().value_or("0").c_str(), nullptr, 10);
}

Result<std::unique_ptr<Handle>> MariaDBServer::Open(const std::string& account, const std::string& database,
                                                    const std::string& password) {
  if (auto c = CheckName(account); !c) return Fail(c.error());
  if (auto c = CheckName(database); !c) return Fail(c.error());
  auto conn = MyConn::Connect({.user = account, .password = password, .database = database, .port = Port()});
  if (!conn) return Fail(conn.error());
  return std::unique_ptr<Handle>(new MyHandle(std::move(*conn)));
}

Result<dbserver::Trial> MariaDBServer::Try(const Context& ctx, const TrialSpec& spec) {
  if (auto c = CheckName(spec.Database); !c) return Fail(c.error());
  // Whatever stands under this name is dropped below, database and account, so it has to be a
  // spare name and not that of an app.
  if (auto c = CheckName(spec.Copy); !c) return Fail(c.error());
  auto before = Shape(ctx, spec.Database);
  if (!before) return Fail(before.error());
  auto password = NewPassword();
  if (!password) return Fail(password.error());
  if (auto r = Drop(ctx, spec.Copy); !r) return Fail(r.error());
  // Drops the copy on every way out of the function. It is declared before the handle, so the
  // handle is closed first. The background context keeps the clean-up independent of a caller who
  // has given up.
  struct Cleanup {
    MariaDBServer* self;
    const std::string& copy;
    ~Cleanup() {
      self->sup_.NoteUntidy(self->Drop(Context::Background(), copy), "a trial's copy could not be dropped");
    }
  } cleanup{this, spec.Copy};
  if (auto r = Provision(ctx, spec.Copy, *password); !r) return Fail(r.error());
  // Provision was needed for the account. Restore insists on making the database itself, so the
  // empty one is removed again while the account stays; Restore then grants the rights anew.
  if (auto r = DropDatabase(ctx, spec.Copy); !r) return Fail(r.error());
  if (auto r = Copy(ctx, spec.Database, spec.Copy, spec.Copy, *password); !r) return Fail(r.error());
  auto h = Open(spec.Copy, spec.Copy, *password);
  if (!h) return Fail(h.error());
  // Read a backslash inside quotes as the migrator does: as itself.
  if (auto r = (*h)->Exec(ctx, "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_BACKSLASH_ESCAPES')"); !r)
    return Fail(r.error());
  RunOutcome run = RunStatements(ctx, **h, spec.Statements);
  // A statement that fails is a result of the trial and not an error of the engine, so it is
  // returned as a Trial without effects.
  if (!run.Failed.empty()) return Trial{run.Failed, {}};
  // The shape before comes from the app's database and the one after from the copy, which started
  // as its equal; the differences are thus what the statements did.
  auto after = Shape(ctx, spec.Copy);
  if (!after) return Fail(after.error());
  // Makes a counter bound to one database. `db` is captured by value, as it refers to an argument
  // that is gone when the counter runs; the rest is captured by reference, which holds because
  // TrialOf uses the counters before this function returns.
  auto on = [&](const std::string& db) -> CountFunc {
    return [&, db](const std::string& table, const std::string& field) { return Count(ctx, db, table, field); };
  };
  return TrialOf(*before, *after, on(spec.Copy), nullptr, on(spec.Database), run.Counts);
}

}  // namespace kuv::dbserver
