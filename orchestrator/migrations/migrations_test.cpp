/*
 * Exercises the migration parser and the up, down, status and version commands on small fixture
 * files, mostly against a real database. Parser tests hand File values straight to Parse and
 * compare statements or error texts. Most command tests go through RunCmd, which keeps the result
 * beside the printed lines, and then ask the database itself what changed. The steps within one
 * such test share a database and build on each other, so their order matters. Two threads and a
 * lock taken by hand show that runs on the same database wait for each other.
 */
#include "migrations/migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "base/text.h"
#include "testing/mysql.h"
#include "testing/result.h"

namespace kuv::migrations {
namespace {

using base::Context;
using base::Result;

Context Bg() { return Context::Background(); }

// The fixture files of testdata/, in name order.
std::vector<File> Fixtures() {
  std::vector<File> files;
  for (const auto& entry : std::filesystem::directory_iterator(KUV_MIGRATIONS_TESTDATA)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    // Keeps the bare file name without its directory, because Parse reads the version number from
    // the start of the name.
    files.push_back(File{entry.path().filename().string(), text.str()});
  }
  // directory_iterator promises no order, while the tests pick fixtures by position, such as [1]
  // for version 2. The zero-padded numbers make name order the same as version order.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
  return files;
}

// The lines written, without their leading date and time.
std::vector<std::string> Lines(const std::string& out) {
  // Takes exactly one space after the time, so the indentation of status lines survives in group
  // 1: a stamp followed by five spaces and "Pending" gives four spaces and "Pending".
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> lines;
  for (const std::string& line : base::Split(out, "\n")) {
    // An empty piece, such as the one behind a final newline, carries no date and would fail the
    // check below.
    if (line.empty()) continue;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, stamp)) << "no date and time: " << line;
    // A failed match leaves m empty, so the whole line is kept and the caller's comparison shows
    // what was really printed.
    lines.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return lines;
}

// What one command gave. The lines are kept for failed commands too, because a run can report that
// it resumes a file and then fail.
struct Outcome {
  Result<> result;
  std::vector<std::string> lines;
};

Outcome RunCmd(store::sqldb::DB& db, std::string_view command, std::span<const File> files) {
  std::ostringstream out;
  // The lines start out empty and are filled on the next line, since the stream holds the full
  // output only once Run has returned.
  Outcome o{migrations::Run(Bg(), db, command, out, files), {}};
  o.lines = Lines(out.str());
  return o;
}

// Starts from -1, a value COUNT(*) cannot give, so a failed query is not mistaken for a count of
// 0. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
int64_t Count(store::sqldb::DB& db, const std::string& sql) {
  int64_t n = -1;
  auto r = db.QueryRow(Bg(), store::sqldb::Statement(sql)).Scan(n);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().Message());
  return n;
}

// Gives 1 or 0, as a table name is unique within a database. The name goes into the SQL unescaped,
// so pass plain identifiers.
int64_t Tables(store::sqldb::DB& db, const std::string& name) {
  return Count(db, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = '" +
                       name + "'");
}

TEST(ParseTest, SplitsSectionsAndStatements) {
  auto m = Parse(Fixtures()[1]);
  ASSERT_OK(m);
  EXPECT_EQ(m->version, 2);
  ASSERT_EQ(m->up.size(), 3u);
  EXPECT_EQ(m->up[0], "ALTER TABLE things ADD COLUMN note VARCHAR(64) NOT NULL DEFAULT '';");
  // The trigger body has semicolons of its own, as in "END IF;". The statement must still come out
  // whole, up to the final "END;", and not be cut at the first semicolon.
  EXPECT_TRUE(m->up[1].starts_with("CREATE TRIGGER things_note")) << m->up[1];
  EXPECT_TRUE(m->up[1].ends_with("END IF;\nEND;")) << m->up[1];
  // A statement that spans lines keeps its inner line break.
  EXPECT_EQ(m->up[2], "UPDATE things SET note = 'seeded'\nWHERE note = '';");
  EXPECT_EQ(m->down, (std::vector<std::string>{"DROP TRIGGER things_note;", "ALTER TABLE things DROP COLUMN note;"}));

  auto first = Parse(Fixtures()[0]);
  ASSERT_OK(first);
  ASSERT_EQ(first->up.size(), 3u);
  // A comment behind the semicolon does not hide the end of the statement, and it stays in the
  // statement's text.
  EXPECT_TRUE(first->up[1].ends_with("; -- a comment after the end")) << first->up[1];
  EXPECT_EQ(first->up[2], "INSERT INTO things (name) VALUES ('first');");
}

TEST(ParseTest, RefusesMalformedFiles) {
  const std::vector<std::pair<File, std::string>> cases = {
      {{"00001_x.sql", "CREATE TABLE t (id INT);\n"},
       "migration 00001_x.sql: line 1: SQL before the '-- +kuv Up' section"},
      {{"00001_x.sql", "-- only a comment\n"}, "migration 00001_x.sql: no '-- +kuv Up' section"},
      {{"00001_x.sql", "-- +kuv Up\nCREATE TABLE t (id INT)\n-- +kuv Down\n"},
       "migration 00001_x.sql: line 3: the statement before it does not end with a semicolon"},
      {{"00001_x.sql", "-- +kuv Up\nSELECT 1\n"},
       "migration 00001_x.sql: the last statement does not end with a semicolon"},
      {{"00001_x.sql", "-- +kuv Up\n-- +kuv StatementBegin\nSELECT 1;\n"},
       "migration 00001_x.sql: the file ends inside a statement block (missing StatementEnd)"},
      {{"00001_x.sql", "-- +kuv Up\n-- +kuv StatementEnd\n"},
       "migration 00001_x.sql: line 2: StatementEnd without StatementBegin"},
      {{"00001_x.sql", "-- +kuv Down\n"},
       "migration 00001_x.sql: line 1: the down section comes before the up section"},
      {{"00001_x.sql", "-- +kuv Up\n-- +kuv NO TRANSACTION\n"},
       "migration 00001_x.sql: line 2: unknown annotation \"+kuv NO TRANSACTION\""},
      {{"x_00001.sql", "-- +kuv Up\n"},
       "migration file \"x_00001.sql\": the name must be a version number above 0, an underscore, a description and "
       ".sql"},
      {{"00000_zero.sql", "-- +kuv Up\n"},
       "migration file \"00000_zero.sql\": the name must be a version number above 0, an underscore, a description and "
       ".sql"},
  };
  for (const auto& [file, want] : cases) {
    auto m = Parse(file);
    // Must stop here if parsing succeeded, since the next line reads an error that only a failed
    // result has.
    ASSERT_FALSE(m.has_value()) << file.text;
    EXPECT_EQ(m.error().Message(), want);
  }
}

TEST(MigrationsTest, EveryCompiledInFileParses) {
  const std::vector<File>& files = CompiledFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    auto m = Parse(files[i]);
    // gtest evaluates what is streamed only when the check fails, so m.error() is not touched for
    // a file that parsed.
    EXPECT_TRUE(m.has_value()) << files[i].name << ": " << m.error().Message();
    if (i > 0) {
      // Strictly less, so two files of the same name are refused along with a wrong order.
      EXPECT_LT(files[i - 1].name, files[i].name);
    }
  }
}

TEST(MigrationsTest, UnknownCommandsAreRefused) {
  // Refused before anything reaches the database.
  auto db = store::sqldb::DB::Open("u:p@tcp(127.0.0.1:1)/x");
  // Opening has to succeed although no server is expected at that address. A command that did try
  // to connect would then show a connection error in place of the message expected below.
  ASSERT_OK(db);
  // Commands match exactly: capitals, an empty string and a trailing newline are all refused.
  for (const std::string command : {"UP", "redo", "", "up\n"}) {
    std::ostringstream out;
    auto r = migrations::Run(Bg(), **db, command, out, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "unknown migrate command " + base::Quote(command) + " (use up|down|status|version)");
  }
}

TEST(MigrationsTest, UpDownStatusVersion) {
  KUV_TEST_DATABASE(tdb);
  store::sqldb::DB& db = tdb.DB();
  std::vector<File> files = Fixtures();

  // Even status, on a fresh database, sets up the version table, which the queries below then
  // find.
  auto status = RunCmd(db, "status", files);
  ASSERT_OK(status.result);
  EXPECT_EQ(status.lines, (std::vector<std::string>{
                              "    Applied At                  Migration",
                              "    =======================================",
                              "    Pending                  -- 00001_first.sql",
                              "    Pending                  -- 00002_second.sql",
                              "    Pending                  -- 00003_third.sql",
                          }));

  // The version table, created with its version-0 row.
  auto cols = db.Query(Bg(),
                       "SELECT column_name, column_type, is_nullable, column_key, extra, column_default "
                       "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = "
                       "'kuv_db_version' ORDER BY ordinal_position");
  ASSERT_OK(cols);
  std::vector<std::string> described;
  for (const auto& row : *cols) {
    std::string name, type, nullable, key, extra;
    // An optional, because column_default is NULL for a column without a default; such a column is
    // printed as "-".
    std::optional<std::string> def;
    ASSERT_OK(row.Scan(name, type, nullable, key, extra, def));
    described.push_back(fmt::format("{} {} {} {} {} {}", name, type, nullable, key, extra, def.value_or("-")));
  }
  // Empty key and extra fields still leave their separators, hence the three spaces in "NO   -".
  EXPECT_EQ(described, (std::vector<std::string>{
                           "id bigint(20) unsigned NO PRI auto_increment -",
                           "version_id bigint(20) NO   -",
                           "is_applied tinyint(1) NO   -",
                           "tstamp timestamp YES   current_timestamp()",
                       }));
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM kuv_db_version WHERE version_id = 0 AND is_applied"), 1);

  auto up = RunCmd(db, "up", files);
  ASSERT_OK(up.result);
  // One line for each of the three files and one for the summary.
  ASSERT_EQ(up.lines.size(), 4u);
  EXPECT_TRUE(up.lines[0].starts_with("OK   00001_first.sql (")) << up.lines[0];
  EXPECT_TRUE(up.lines[2].starts_with("OK   00003_third.sql (")) << up.lines[2];
  EXPECT_EQ(up.lines[3], "migrated the database to version 3");
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM things"), 2);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM things WHERE note = 'seeded'"), 1);
  // The starting row of version 0 and one row for each of the three migrations. No row with a
  // negative version_id may be left once a run has finished.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM kuv_db_version"), 4);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM kuv_db_version WHERE version_id < 0"), 0);

  auto again = RunCmd(db, "up", files);
  ASSERT_OK(again.result);
  // Having nothing to apply counts as success for up, unlike down at version 0 further below.
  EXPECT_EQ(again.lines, (std::vector<std::string>{"no migrations to run; current version: 3"}));

  auto version = RunCmd(db, "version", files);
  ASSERT_OK(version.result);
  EXPECT_EQ(version.lines, (std::vector<std::string>{"version 3"}));

  auto applied = RunCmd(db, "status", files);
  ASSERT_OK(applied.result);
  // Two heading lines and three files, so index 3 is the second migration.
  ASSERT_EQ(applied.lines.size(), 5u);
  // The day of the month is two characters wide and padded with a space, so both " 5" and "15"
  // match.
  static const std::regex ansic(
      R"(    (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d \d{4} -- 00002_second\.sql)");
  EXPECT_TRUE(std::regex_match(applied.lines[3], ansic)) << applied.lines[3];

  // One down undoes one migration, the latest: version 3 goes back to 2 and things loses one of
  // its two rows.
  auto down = RunCmd(db, "down", files);
  ASSERT_OK(down.result);
  EXPECT_EQ(down.lines, (std::vector<std::string>{"rolled back 00003_third.sql; current version: 2"}));
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM things"), 1);
  auto pending = RunCmd(db, "status", files);
  EXPECT_EQ(pending.lines.back(), "    Pending                  -- 00003_third.sql");

  ASSERT_OK(RunCmd(db, "down", files).result);
  ASSERT_OK(RunCmd(db, "down", files).result);
  EXPECT_EQ(Tables(db, "things"), 0);
  EXPECT_EQ(RunCmd(db, "version", files).lines, (std::vector<std::string>{"version 0"}));
  auto nothing = RunCmd(db, "down", files);
  ASSERT_FALSE(nothing.result.has_value());
  EXPECT_EQ(nothing.result.error().Message(), "no migration to roll back: the database is at version 0");

  // Applying everything from version 0 again works only if the three down sections left nothing in
  // the way.
  auto redo = RunCmd(db, "up", files);
  ASSERT_OK(redo.result);
  EXPECT_EQ(redo.lines.back(), "migrated the database to version 3");
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM things"), 2);
}

TEST(MigrationsTest, RefusesWhenAnOlderMigrationWasNeverApplied) {
  KUV_TEST_DATABASE(tdb);
  store::sqldb::DB& db = tdb.DB();
  std::vector<File> all = Fixtures();
  // Applies versions 1 and 3, which makes 3 the current version while 2 has never run.
  std::vector<File> without_second = {all[0], all[2]};
  ASSERT_OK(RunCmd(db, "up", without_second).result);

  auto refused = RunCmd(db, "up", all);
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error().Message(),
            "found 1 migration(s) older than the current version 3 that were never applied: version 2 "
            "(00002_second.sql)");
  // The refusal comes before any statement runs: the column that version 2 adds is not there.
  EXPECT_EQ(Count(db,
                  "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                  "table_name = 'things' AND column_name = 'note'"),
            0);
  EXPECT_EQ(RunCmd(db, "version", all).lines, (std::vector<std::string>{"version 3"}));
}

TEST(MigrationsTest, AFailureMidFileCanBeRunAgain) {
  KUV_TEST_DATABASE(tdb);
  store::sqldb::DB& db = tdb.DB();
  std::vector<File> files = {Fixtures()[0]};

  // DDL takes effect on the spot, the DML before it with it; the failing
  // DDL at the end leaves both behind.
  const std::string second_up =
      "-- +kuv Up\n"
      "ALTER TABLE things ADD COLUMN note VARCHAR(64) NOT NULL DEFAULT '';\n"
      "INSERT INTO things (name) VALUES ('added once');\n"
      "CREATE TABLE extra (id INT PRIMARY KEY, thing_id BIGINT UNSIGNED NOT NULL);\n"
      "INSERT INTO extra (id, thing_id) VALUES (1, 1);\n"
      "INSERT INTO extra (id, thing_id) VALUES (2, 1);\n";
  const std::string second_down =
      "-- +kuv Down\n"
      "DROP TABLE extra;\n"
      "DELETE FROM things WHERE name = 'added once';\n"
      "ALTER TABLE things DROP COLUMN note;\n";
  // Builds version 2 with one statement swapped. The text in good must occur in the file, because
  // replace throws std::out_of_range when find gives npos.
  auto broken = [&](const std::string& bad, const std::string& good) {
    std::string text = second_up + second_down;
    text.replace(text.find(good), good.size(), bad);
    return File{"00002_second.sql", text};
  };

  // Fails at the last DML: the DDL before it stays, the DML since it goes.
  files.push_back(broken("INSERT INTO extra (id, thing_id) VALUES (2, 1, 0);\n",
                         "INSERT INTO extra (id, thing_id) VALUES (2, 1);\n"));
  // Statement 5 offers three values for two columns, which the server rejects with error 1136. The
  // file is not finished, so the version stays at 1.
  auto failed = RunCmd(db, "up", files);
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_TRUE(failed.result.error().Message().starts_with(
      "apply 00002_second.sql: statement 5 (INSERT INTO extra (id, thing_id) VALUES (2, 1, 0);): Error 1136"))
      << failed.result.error().Message();
  EXPECT_EQ(RunCmd(db, "version", files).lines, (std::vector<std::string>{"version 1"}));
  EXPECT_EQ(Tables(db, "extra"), 1);
  // The table made by statement 3 is there, but the row from statement 4 was rolled back along
  // with the failure.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM extra"), 0);
  EXPECT_EQ(RunCmd(db, "status", files).lines.back(), "    Pending                  -- 00002_second.sql");

  // Run again unchanged: it resumes where it failed and fails there again.
  auto same = RunCmd(db, "up", files);
  ASSERT_FALSE(same.result.has_value());
  EXPECT_TRUE(same.result.error().Message().starts_with("apply 00002_second.sql: statement 5 ("))
      << same.result.error().Message();
  // It resumes at 4 and not at 5: CREATE TABLE, statement 3, committed all up to itself, while the
  // insert of statement 4 was lost and has to run again.
  EXPECT_EQ(same.lines.front(), "resuming 00002_second.sql at statement 4 of 5");

  // Mended, it finishes, and nothing done before is done twice.
  files.back() = File{"00002_second.sql", second_up + second_down};
  // Only the text of statement 5 differs from the failed file. Statements 1 to 3 are skipped, so
  // 'added once' stays a single row, and 4 and 5 put two rows into extra.
  auto mended = RunCmd(db, "up", files);
  ASSERT_OK(mended.result);
  EXPECT_EQ(mended.lines.back(), "migrated the database to version 2");
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM things WHERE name = 'added once'"), 1);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM extra"), 2);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM kuv_db_version WHERE version_id = 2 AND is_applied"), 1);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM kuv_db_version WHERE version_id < 0"), 0);

  // The same holds going down: a failure after the first DROP, then again.
  files.back() = broken("ALTER TABLE things DROP COLUMN no_such_column;\n", "ALTER TABLE things DROP COLUMN note;\n");
  // The down section drops extra, deletes a row and then fails at its third statement. The drop
  // stays, yet version 2 still counts as applied.
  auto down_failed = RunCmd(db, "down", files);
  ASSERT_FALSE(down_failed.result.has_value());
  EXPECT_TRUE(down_failed.result.error().Message().starts_with("roll back 00002_second.sql: statement 3 ("))
      << down_failed.result.error().Message();
  EXPECT_EQ(Tables(db, "extra"), 0);
  EXPECT_EQ(RunCmd(db, "version", files).lines, (std::vector<std::string>{"version 2"}));
  files.back() = File{"00002_second.sql", second_up + second_down};
  // Running DROP TABLE extra again would fail on the missing table, so success here shows that the
  // finished part was skipped.
  ASSERT_OK(RunCmd(db, "down", files).result);
  EXPECT_EQ(RunCmd(db, "version", files).lines, (std::vector<std::string>{"version 1"}));
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM things"), 1);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM kuv_db_version WHERE version_id < 0"), 0);
}

TEST(MigrationsTest, RunnersTakeTurns) {
  KUV_TEST_DATABASE(tdb);
  // Slow files, so that two runs started together would overlap.
  std::vector<File> files = Fixtures();
  for (File& f : files) {
    // 11 is the length of the Up annotation with its newline. Each file now sleeps for 0.1
    // seconds, so a full run takes at least 0.3.
    f.text.replace(f.text.find("-- +kuv Up\n"), 11, "-- +kuv Up\nDO SLEEP(0.1);\n");
  }

  auto db_a = store::sqldb::DB::Open(tdb.Dsn());
  auto db_b = store::sqldb::DB::Open(tdb.Dsn());
  ASSERT_OK(db_a);
  ASSERT_OK(db_b);
  // std::launch::async gives each run a thread of its own; the default policy could put the work
  // off until get().
  auto a = std::async(std::launch::async, [&] { return RunCmd(**db_a, "up", files); });
  auto b = std::async(std::launch::async, [&] { return RunCmd(**db_b, "up", files); });
  // Both results are fetched before any check, so neither thread is still running if an assertion
  // leaves the test.
  Outcome ra = a.get(), rb = b.get();
  ASSERT_OK(ra.result);
  ASSERT_OK(rb.result);
  // One applied everything, the other found nothing left to do.
  const Outcome& idle = ra.lines.back().starts_with("no migrations") ? ra : rb;
  const Outcome& busy = &idle == &ra ? rb : ra;
  EXPECT_EQ(busy.lines.back(), "migrated the database to version 3");
  EXPECT_EQ(idle.lines.back(), "no migrations to run; current version: 3");
  // Still four rows, so no migration was recorded twice.
  EXPECT_EQ(Count(tdb.DB(), "SELECT COUNT(*) FROM kuv_db_version"), 4);
  EXPECT_EQ(Count(tdb.DB(), "SELECT COUNT(*) FROM things"), 2);

  // A runner waiting for the lock gives up when its context ends.
  auto holder = tdb.DB().Raw(Bg());
  // GET_LOCK belongs to the connection that took it, so the holder must stay open until the
  // waiting run has given up.
  ASSERT_OK(holder);
  int64_t got = 0;
  // Must use the same lock name as the runner. Such locks span the whole server, so the database
  // name is part of it. The timeout of 0 makes the call return at once, with 1 if the lock was
  // free.
  ASSERT_OK(holder->QueryRow(Bg(), "SELECT GET_LOCK(CONCAT('kuv_migrate:', DATABASE()), 0)").Scan(got));
  ASSERT_EQ(got, 1);
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(300));
  std::ostringstream out;
  // Even version, which applies nothing, waits for the lock. With 300 ms and a holder that does
  // not let go, it has to end with the deadline error.
  auto waited = migrations::Run(ctx, tdb.DB(), "version", out, files);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(base::Is(waited.error(), base::ErrDeadlineExceeded)) << waited.error().Message();
  EXPECT_EQ(Lines(out.str()),
            (std::vector<std::string>{"waiting for another migration run on this database to finish"}));
}

}  // namespace
}  // namespace kuv::migrations
