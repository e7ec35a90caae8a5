/*
 * Turns numbered SQL files into ordered statement lists and moves a database up or down through
 * them, keeping its progress in a version table. Run checks the command, parses and sorts every
 * file and only then opens a connection, so a malformed file stops any command before the database
 * is touched. A Runner then works on that single connection, which holds both the named lock and
 * the transactions: Lock comes first, then EnsureVersionTable, then one command, then Unlock. Up
 * and Down decide what to do from ReadState and leave the execution to Apply, which can resume a
 * half-finished file from the marks it left in the table.
 */
#include "migrations/migrations.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "base/text.h"
#include "base/timefmt.h"

namespace kuv::migrations {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

// ---------------------------------------------------------------------------
// Parsing

namespace {

constexpr std::string_view kMarkUp = "+kuv Up";
constexpr std::string_view kMarkDown = "+kuv Down";
constexpr std::string_view kMarkBegin = "+kuv StatementBegin";
constexpr std::string_view kMarkEnd = "+kuv StatementEnd";

// The last word before any "--" comment ends with ';'.
bool EndsWithSemicolon(std::string_view line) {
  std::string_view last;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::string_view word = line.substr(start, i - start);
    if (word.empty()) break;
    if (word.starts_with("--")) break;
    last = word;
  }
  return last.ends_with(';');
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Reads the digits before the first underscore, so "00042_x.sql" gives 42 and leading zeros do not
// matter. Zero is refused because the version table uses it for the empty database, and the
// negative of a version is used for marks, so versions must stay positive.
Result<int64_t> VersionOf(std::string_view name) {
  size_t underscore = name.find('_');
  // The 5 covers the underscore and ".sql", so the description needs at least one character:
  // "1_.sql" has size 6, which is not above 1 + 5, while "1_a.sql" has 7 and passes.
  bool ok =
      underscore != std::string_view::npos && underscore > 0 && name.ends_with(".sql") && name.size() > underscore + 5;
  int64_t v = 0;
  for (size_t i = 0; ok && i < underscore; ++i) {
    // The bound is tested before the multiplication, so v reaches at most 10'000'000'000'009 and
    // cannot overflow int64_t.
    if (name[i] < '0' || name[i] > '9' || v > 1'000'000'000'000LL)
      ok = false;
    else
      v = v * 10 + (name[i] - '0');
  }
  if (!ok || v <= 0) {
    return Fail(
        Errorf("migration file {}: the name must be a version number above 0, an underscore, a "
               "description and .sql",
               base::Quote(name)));
  }
  return v;
}

}  // namespace

// A line-by-line state machine: section says which list receives statements, in_block whether
// semicolons are ignored, and buf holds the statement being collected. A file without a down
// section is accepted and leaves down empty; rolling it back then only removes its version row.
Result<Migration> Parse(const File& file) {
  auto version = VersionOf(file.name);
  if (!version) return Fail(version.error());
  Migration m;
  m.version = *version;
  m.name = file.name;

  enum class Section { kNone, kUp, kDown } section = Section::kNone;
  bool in_block = false;
  std::string buf;
  int line_no = 0;
  auto fail = [&](std::string_view why) { return Fail(Errorf("migration {}: line {}: {}", file.name, line_no, why)); };
  // Anything but kUp selects the down list, so this may only be called once a section has begun.
  // The checks for kNone below ensure that.
  auto target = [&]() -> std::vector<std::string>& { return section == Section::kUp ? m.up : m.down; };
  auto unfinished = [&] { return !base::TrimSpace(buf).empty(); };

  for (std::string line : base::Split(file.text, "\n")) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only a "--" in the first column is handled here, inside statement blocks too, and such lines
    // never reach the SQL. An indented comment becomes part of the statement text.
    if (line.starts_with("--")) {
      std::string_view mark = base::TrimSpace(std::string_view(line).substr(2));
      if (mark == kMarkUp || mark == kMarkDown) {
        if (in_block) return fail("a section starts inside a statement block");
        if (unfinished()) return fail("the statement before it does not end with a semicolon");
        // Together these three checks allow exactly one order: up once, then down at most once. An
        // up mark after the down section is reported as a second up section too.
        if (mark == kMarkUp && section != Section::kNone) return fail("a second up section");
        if (mark == kMarkDown && section == Section::kDown) return fail("a second down section");
        if (mark == kMarkDown && section == Section::kNone) return fail("the down section comes before the up section");
        section = mark == kMarkUp ? Section::kUp : Section::kDown;
        buf.clear();
        continue;
      }
      if (mark == kMarkBegin) {
        if (section == Section::kNone) return fail("a statement block outside the up and down sections");
        if (in_block) return fail("a statement block inside another");
        if (unfinished()) return fail("the statement before it does not end with a semicolon");
        in_block = true;
        buf.clear();
        continue;
      }
      if (mark == kMarkEnd) {
        if (!in_block) return fail("StatementEnd without StatementBegin");
        // The block becomes one entry however many semicolons it holds, which is what keeps a
        // trigger body whole. A block with nothing but white space adds no statement.
        if (unfinished()) target().push_back(Trimmed(buf));
        buf.clear();
        in_block = false;
        continue;
      }
      // A misspelt mark such as "+kuv up" fails here; taken for a plain comment, it would leave
      // the following SQL in the wrong section.
      if (mark.starts_with("+kuv")) return fail(fmt::format("unknown annotation {}", base::Quote(mark)));
      continue;  // a comment
    }
    if (section == Section::kNone) {
      if (!base::TrimSpace(line).empty()) return fail("SQL before the '-- +kuv Up' section");
      continue;
    }
    // Blank lines are dropped only between statements. Within a statement or block they are kept,
    // since they may belong to a string or a body.
    if (!in_block && !unfinished() && base::TrimSpace(line).empty()) continue;
    buf += line;
    buf += '\n';
    // A statement can end only at a line end, so "CREATE TABLE t (" followed by ");" makes one
    // entry, and so do two statements written on a single line.
    if (!in_block && EndsWithSemicolon(line)) {
      target().push_back(Trimmed(buf));
      buf.clear();
    }
  }
  if (in_block) {
    return Fail(Errorf("migration {}: the file ends inside a statement block (missing StatementEnd)", file.name));
  }
  if (unfinished()) return Fail(Errorf("migration {}: the last statement does not end with a semicolon", file.name));
  if (section == Section::kNone) {
    return Fail(Errorf("migration {}: no '-- +kuv Up' section", file.name));
  }
  return m;
}

// ---------------------------------------------------------------------------
// Running

namespace {

// One year, which at 60 seconds a round makes 525'600 rounds before Lock gives up.
constexpr int64_t kLockWaitSeconds = 365LL * 24 * 3600;
constexpr int64_t kLockWaitRoundSeconds = 60;

// The local date and time leading every line: "2006/01/02 15:04:05 ".
std::string Stamp() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Say(std::ostream& out, std::string_view line) { out << Stamp() << line << '\n' << std::flush; }

// "Mon Jan  2 15:04:05 2006" in UTC.
std::string AnsiC(base::Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {}", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

// The first word of a statement, upper-cased, past white space and comments.
std::string FirstWord(std::string_view s) {
  size_t i = 0;
  for (;;) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (s.substr(i).starts_with("--") || s.substr(i).starts_with("#")) {
      size_t nl = s.find('\n', i);
      if (nl == std::string_view::npos) return "";
      i = nl + 1;
    } else if (s.substr(i).starts_with("/*")) {
      size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return "";
      i = end + 2;
    } else {
      break;
    }
  }
  size_t start = i;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
  return base::AsciiUpper(s.substr(start, i - start));
}

// Statements that run inside the file's transaction. Everything else may
// commit on the spot (MariaDB commits before and after DDL), so the runner
// records its progress around it.
bool Transactional(std::string_view stmt) {
  static const std::set<std::string, std::less<>> kDml = {"INSERT", "UPDATE", "DELETE", "REPLACE", "SELECT", "WITH"};
  return kDml.contains(FirstWord(stmt));
}

// Puts a statement on one line for error messages: runs of white space shrink to one space, and
// text over 120 characters is cut to 117 plus "...", which makes 120 again.
std::string Excerpt(std::string_view stmt) {
  std::string one;
  for (char c : stmt) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    if (c == ' ' && !one.empty() && one.back() == ' ') continue;
    one += c;
  }
  if (base::RuneCount(one) > 120) return std::string(base::TruncateRunes(one, 117)) + "...";
  return one;
}

struct VersionState {
  int64_t current = 0;
  // Per version: when its latest row says applied, that row's time.
  std::map<int64_t, std::optional<base::Time>> applied;
};

// Keeps references to the context, connection and stream, so all three must outlive it. Everything
// goes through conn_, because the named lock, the session settings and an open transaction belong
// to one connection.
class Runner {
 public:
  Runner(const Context& ctx, store::sqldb::Conn& conn, std::ostream& out) : ctx_(ctx), conn_(conn), out_(out) {}

  Result<> Lock() {
    // SELECT DATABASE() yields NULL when no database is chosen, hence the optional.
    std::optional<std::string> db;
    if (auto r = conn_.QueryRow(ctx_, "SELECT DATABASE()").Scan(db); !r) {
      return Fail(Errorf("read the database name: {}", r.error()));
    }
    if (!db || db->empty()) return Fail("the connection names no database");
    // One runner per database at a time; other databases on the same
    // server (other deployments, parallel tests) are not held up.
    lock_name_ = std::string(base::TruncateRunes("kuv_migrate:" + *db, 64));
    std::optional<int64_t> got;
    // The first try has a timeout of 0 and returns at once, so the waiting message appears only
    // when the lock was not free.
    if (auto r = conn_.QueryRow(ctx_, "SELECT GET_LOCK(?, 0)", lock_name_).Scan(got); !r) {
      return Fail(Errorf("take the migration lock: {}", r.error()));
    }
    // GET_LOCK gives 1 for success, 0 for a timeout and NULL for an error. Comparing the optional
    // with 1 treats NULL like a timeout, and the loop tries again.
    if (got != 1) {
      Say(out_, "waiting for another migration run on this database to finish");
      // In rounds shorter than the connection's read timeout: a server that
      // says nothing for longer is taken for gone.
      for (int64_t waited = 0; got != 1 && waited < kLockWaitSeconds; waited += kLockWaitRoundSeconds) {
        if (auto r = conn_.QueryRow(ctx_, "SELECT GET_LOCK(?, ?)", lock_name_, kLockWaitRoundSeconds).Scan(got); !r) {
          return Fail(Errorf("take the migration lock: {}", r.error()));
        }
      }
      if (got != 1) return Fail("take the migration lock: timed out");
    }
    locked_ = true;
    return {};
  }

  void Unlock() {
    // A named lock also ends with the connection that holds it, so one that
    // cannot be released here is released when the connection closes.
    if (locked_) {
      // The background context lets the lock be released even when ctx_ has been cancelled. A
      // failure is only written out, so it does not replace the result of the command.
      if (auto r = conn_.Exec(base::Context::Background(), "DO RELEASE_LOCK(?)", lock_name_); !r)
        Say(out_, fmt::format("the migration lock stays until the connection closes: {}", r.error()));
    }
    locked_ = false;
  }

  // Must run under the lock, or two runners could both find no table and both try to create it.
  Result<> EnsureVersionTable() {
    int64_t n = 0;
    auto r = conn_
                 .QueryRow(ctx_,
                           "SELECT COUNT(*) FROM information_schema.tables "
                           "WHERE table_schema = DATABASE() AND table_name = ?",
                           kVersionTable)
                 .Scan(n);
    if (!r) return Fail(Errorf("look for the version table: {}", r.error()));
    if (n > 0) return {};
    return conn_.Tx(ctx_, [&](store::sqldb::Tx& tx) -> Result<> {
      auto made = tx.ExecText(ctx_,
                              "CREATE TABLE kuv_db_version (\n"
                              "  id BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT,\n"
                              "  version_id BIGINT NOT NULL,\n"
                              "  is_applied BOOLEAN NOT NULL,\n"
                              "  tstamp TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,\n"
                              "  PRIMARY KEY (id)\n"
                              ")");
      if (!made) return Fail(Errorf("create the version table: {}", made.error()));
      // The row stands for the empty database. ReadState starts from version 0 anyway, so a table
      // without any row reads the same.
      auto first = tx.Exec(ctx_, "INSERT INTO kuv_db_version (version_id, is_applied) VALUES (0, 1)");
      if (!first) return Fail(Errorf("create the version table: {}", first.error()));
      return {};
    });
  }

  // Rows with a negative version_id are not versions: -V marks one
  // statement of file V that has taken effect during a run that did not
  // finish the file (see Apply). The current version is that of the most
  // recently inserted row whose version is applied.
  Result<VersionState> ReadState() {
    auto rows = conn_.Query(ctx_, "SELECT version_id, is_applied, tstamp FROM kuv_db_version ORDER BY id DESC");
    if (!rows) return Fail(Errorf("read the version table: {}", rows.error()));
    VersionState st;
    std::set<int64_t> seen;
    bool found_current = false;
    for (const store::sqldb::Row& row : *rows) {
      int64_t version = 0;
      bool applied = false;
      std::optional<base::Time> at;
      if (auto r = row.Scan(version, applied, at); !r) return Fail(Errorf("read the version table: {}", r.error()));
      // Rows arrive newest first, so the first one seen for a version decides and older ones are
      // skipped. With (3, 0), (3, 1), (2, 1) version 3 counts as not applied and the current
      // version is 2.
      if (version < 0 || !seen.insert(version).second) continue;
      if (applied) {
        // A NULL tstamp becomes the default time, so Status still lists the version with a date
        // and not as "Pending".
        st.applied[version] = at.value_or(base::Time{});
        if (!found_current) {
          st.current = version;
          found_current = true;
        }
      }
    }
    return st;
  }

  // Counts how many leading statements of the file are done. The marks carry no direction: those
  // of an unapplied version come from its up section, those of an applied one from its down
  // section, and finishing either direction deletes them.
  Result<int64_t> Marks(int64_t version) {
    int64_t n = 0;
    if (auto r = conn_.QueryRow(ctx_, "SELECT COUNT(*) FROM kuv_db_version WHERE version_id = ?", -version).Scan(n);
        !r) {
      return Fail(Errorf("read the version table: {}", r.error()));
    }
    return n;
  }

  // Runs one direction of one file in a transaction together with its
  // version rows. Statements that may commit by themselves are fenced:
  // what came before is committed with marks for it, and the statement,
  // once done, gets its mark; a failure then leaves the marks counting
  // exactly the statements that took effect, and the next run starts after
  // them.
  Result<> Apply(const Migration& m, bool up) {
    const std::vector<std::string>& stmts = up ? m.up : m.down;
    std::string verb = up ? "apply" : "roll back";
    auto marks = Marks(m.version);
    if (!marks) return Fail(marks.error());
    size_t done = static_cast<size_t>(*marks);
    if (done > stmts.size()) {
      return Fail(
          Errorf("{} {}: {} statements are recorded as done but the file has {}", verb, m.name, done, stmts.size()));
    }
    if (done > 0) {
      Say(out_, fmt::format("resuming {} at statement {} of {}", m.name, done + 1, stmts.size()));
      // The session settings made by statements already done hold again.
      for (size_t i = 0; i < done; ++i) {
        if (FirstWord(stmts[i]) != "SET") continue;
        if (auto r = conn_.ExecText(ctx_, stmts[i]); !r) return Fail(StatementError(verb, m, i, stmts[i], r.error()));
      }
    }

    auto text = [&](std::string_view sql) -> Result<> {
      auto r = conn_.ExecText(ctx_, sql);
      if (!r) return Fail(r.error());
      return {};
    };
    // Each mark is a row of its own, because Marks counts rows. Callers commit the marks together
    // with the statements they stand for, or right after a fenced one.
    auto add_marks = [&](size_t n) -> Result<> {
      for (size_t k = 0; k < n; ++k) {
        auto r = conn_.Exec(ctx_, "INSERT INTO kuv_db_version (version_id, is_applied) VALUES (?, 0)", -m.version);
        if (!r) return Fail(r.error());
      }
      return {};
    };
    // The failure that made the rollback is the one reported; a failed
    // ROLLBACK rides along as a second cause, and the transaction it left
    // open ends with the connection.
    auto rolled_back = [&](const base::Error& failed) {
      // Uses the background context so that a cancelled ctx_ does not prevent the rollback. It
      // undoes only the work since the last COMMIT; marks committed earlier stay for the next run.
      auto undone = conn_.ExecText(base::Context::Background(), "ROLLBACK");
      if (undone) return Fail(failed);
      return Fail(base::Error::Wrapping(failed.Message(), {failed, undone.error()}));
    };
    auto bookkeeping = [&](const base::Error& e) {
      return rolled_back(Errorf("{} {}: record progress: {}", verb, m.name, e));
    };

    if (auto r = text("START TRANSACTION"); !r) return bookkeeping(r.error());
    // Statements before this index have committed marks; those from here up to i have run in the
    // open transaction and have none yet.
    size_t marked = done;
    for (size_t i = done; i < stmts.size(); ++i) {
      bool fenced = !Transactional(stmts[i]);
      // Without this commit, a DDL statement would make the earlier changes permanent with no
      // marks for them, and a resumed run would repeat them. When i equals marked nothing is
      // pending and the step is skipped.
      if (fenced && i > marked) {
        if (auto r = add_marks(i - marked); !r) return bookkeeping(r.error());
        if (auto r = text("COMMIT"); !r) return bookkeeping(r.error());
        if (auto r = text("START TRANSACTION"); !r) return bookkeeping(r.error());
        marked = i;
      }
      if (auto r = conn_.ExecText(ctx_, stmts[i]); !r)
        return rolled_back(StatementError(verb, m, i, stmts[i], r.error()));
      if (fenced) {
        // The fenced statement may have ended the transaction, so its mark needs a new one. If a
        // transaction is still open, START TRANSACTION commits it first.
        if (auto r = text("START TRANSACTION"); !r) return bookkeeping(r.error());
        if (auto r = add_marks(1); !r) return bookkeeping(r.error());
        if (auto r = text("COMMIT"); !r) return bookkeeping(r.error());
        if (auto r = text("START TRANSACTION"); !r) return bookkeeping(r.error());
        marked = i + 1;
      }
    }
    if (up) {
      // The marks go and the version row comes in the same transaction as the statements after the
      // last fence, so the file is either finished without marks or still resumable with them.
      auto r = conn_.Exec(ctx_, "DELETE FROM kuv_db_version WHERE version_id = ?", -m.version);
      if (!r) return bookkeeping(r.error());
      auto ins = conn_.Exec(ctx_, "INSERT INTO kuv_db_version (version_id, is_applied) VALUES (?, 1)", m.version);
      if (!ins) return bookkeeping(ins.error());
    } else {
      // Both rows are deleted and none is written for the rollback, so the version counts as never
      // applied and ReadState falls back to the applied row inserted before it.
      auto r = conn_.Exec(ctx_, "DELETE FROM kuv_db_version WHERE version_id IN (?, ?)", m.version, -m.version);
      if (!r) return bookkeeping(r.error());
    }
    if (auto r = text("COMMIT"); !r) return bookkeeping(r.error());
    return {};
  }

  // Needs the list in ascending order, as Run sorts it. Each file commits by itself, so when one
  // fails those before it stay applied and a later run continues from there.
  Result<> Up(const std::vector<Migration>& all) {
    auto st = ReadState();
    if (!st) return Fail(st.error());
    std::vector<std::string> missing;
    for (const Migration& m : all) {
      // With the current version at 5 and a file 3 that has no applied row, this refuses the run.
      // The check covers the whole list before the first Apply.
      if (m.version < st->current && !st->applied.contains(m.version)) {
        missing.push_back(fmt::format("version {} ({})", m.version, m.name));
      }
    }
    if (!missing.empty()) {
      std::string list;
      for (const std::string& s : missing) list += (list.empty() ? "" : ", ") + s;
      return Fail(Errorf("found {} migration(s) older than the current version {} that were never applied: {}",
                         missing.size(), st->current, list));
    }
    int64_t reached = st->current;
    for (const Migration& m : all) {
      if (m.version <= st->current) continue;
      auto start = std::chrono::steady_clock::now();
      if (auto r = Apply(m, true); !r) return r;
      auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      Say(out_, fmt::format("OK   {} ({})", m.name, base::FormatDuration(took)));
      reached = m.version;
    }
    if (reached == st->current) {
      Say(out_, fmt::format("no migrations to run; current version: {}", reached));
    } else {
      Say(out_, fmt::format("migrated the database to version {}", reached));
    }
    return {};
  }

  Result<> Down(const std::vector<Migration>& all) {
    auto st = ReadState();
    if (!st) return Fail(st.error());
    // Version 0 is the row made with the table and has no file to roll back.
    if (st->current == 0) return Fail("no migration to roll back: the database is at version 0");
    auto it = std::find_if(all.begin(), all.end(), [&](const Migration& m) { return m.version == st->current; });
    if (it == all.end()) return Fail(Errorf("no migration {} among the files of this program", st->current));
    if (auto r = Apply(*it, false); !r) return r;
    // The state is read again because the new current version is that of the next most recent row,
    // which need not be one less: after 7 it may be 4.
    auto after = ReadState();
    if (!after) return Fail(after.error());
    Say(out_, fmt::format("rolled back {}; current version: {}", it->name, after->current));
    return {};
  }

  // Lists the files of the program, so a version recorded in the table without a file here does
  // not appear. The applied time is in UTC, while the stamp leading the line is local.
  Result<> Status(const std::vector<Migration>& all) {
    auto st = ReadState();
    if (!st) return Fail(st.error());
    Say(out_, "    Applied At                  Migration");
    Say(out_, "    =======================================");
    for (const Migration& m : all) {
      auto it = st->applied.find(m.version);
      std::string when = it == st->applied.end() ? "Pending" : AnsiC(*it->second);
      Say(out_, fmt::format("    {:<24} -- {}", when, m.name));
    }
    return {};
  }

  Result<> Version() {
    auto st = ReadState();
    if (!st) return Fail(st.error());
    Say(out_, fmt::format("version {}", st->current));
    return {};
  }

 private:
  static base::Error StatementError(std::string_view verb, const Migration& m, size_t i, std::string_view stmt,
                                    const base::Error& e) {
    return Errorf("{} {}: statement {} ({}): {}", verb, m.name, i + 1, Excerpt(stmt), e);
  }

  const Context& ctx_;
  store::sqldb::Conn& conn_;
  std::ostream& out_;
  std::string lock_name_;
  // True from a successful Lock until Unlock, which makes Unlock do nothing when the lock is not
  // held.
  bool locked_ = false;
};

}  // namespace

Result<> Run(const Context& ctx, store::sqldb::DB& db, std::string_view command, std::ostream& err_out) {
  return Run(ctx, db, command, err_out, CompiledFiles());
}

Result<> Run(const Context& ctx, store::sqldb::DB& db, std::string_view command, std::ostream& err_out,
             std::span<const File> files) {
  if (command != "up" && command != "down" && command != "status" && command != "version") {
    return Fail(Errorf("unknown migrate command {} (use up|down|status|version)", base::Quote(command)));
  }
  std::vector<Migration> all;
  for (const File& f : files) {
    auto m = Parse(f);
    if (!m) return Fail(m.error());
    all.push_back(std::move(*m));
  }
  // Name order is not number order: "10_a.sql" sorts before "9_b.sql". Up relies on versions
  // ascending, and the duplicate check below on equal versions being neighbours, as with "1_a.sql"
  // and "0001_b.sql".
  std::sort(all.begin(), all.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].version == all[i - 1].version) {
      return Fail(Errorf("two migrations have version {}: {} and {}", all[i].version, all[i - 1].name, all[i].name));
    }
  }

  auto conn = db.Raw(ctx);
  if (!conn) return Fail(Errorf("connect for migrations: {}", conn.error()));
  Runner runner(ctx, *conn, err_out);
  if (auto r = runner.Lock(); !r) return r;
  // This runs for every command, so "status" and "version" also wait for the lock and create the
  // table in a new database.
  Result<> r = runner.EnsureVersionTable();
  if (r) {
    if (command == "up")
      r = runner.Up(all);
    else if (command == "down")
      r = runner.Down(all);
    else if (command == "status")
      r = runner.Status(all);
    else
      r = runner.Version();
  }
  // Reached whether the command succeeded or failed, and r keeps its outcome. A failed Lock has
  // already returned above.
  runner.Unlock();
  return r;
}

}  // namespace kuv::migrations
