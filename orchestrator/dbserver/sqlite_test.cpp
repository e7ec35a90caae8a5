/*
 * Drives the SQLite engine against real files below a fresh temporary folder and checks both what
 * it answers and what it leaves on disk. Tests provision databases by name, fill them with Exec
 * and read them back with Text. Hash and WorkFolders look past the engine at the files themselves,
 * so that a refused, failed or merely tried operation has to leave the same bytes and no
 * leftovers.
 */
#include "dbserver/sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "crypto/digest.h"
#include "dbserver/testfiles.h"
#include "dbserver/trial.h"

namespace kuv::dbserver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testfiles::Mode;
using testfiles::ReadFile;

// An engine whose state folder's path holds the characters a file URI
// reads as its own.
struct Engine : ::testing::Test {
  std::string root, state;
  std::unique_ptr<SQLiteServer> db;
  base::Context ctx = base::Context::Background();

  void SetUp() override {
    char tmpl[] = "/tmp/dbserver-sqlite-XXXXXX";
    root = ::mkdtemp(tmpl);
    // Taken as a raw URI, %41 would be decoded to A, the ? would start the query and the # the
    // fragment, so a path passed on without escaping would open some other file.
    state = root + "/st%41te?x#y/sqlite";
    db = std::make_unique<SQLiteServer>(state);
    ASSERT_TRUE(db->Ensure(ctx));
  }
  void TearDown() override { fs::remove_all(root); }

  // Runs each piece between semicolons as a statement of its own, so the text must hold no
  // semicolon inside a string or a trigger body. A failed ASSERT only returns from this helper;
  // the calling test carries on.
  void Exec(const std::string& name, const std::string& sql) {
    auto h = db->Open(name, name, "");
    ASSERT_TRUE(h) << h.error().Message();
    for (size_t at = 0; at < sql.size();) {
      size_t end = sql.find(';', at);
      if (end == std::string::npos) end = sql.size();
      std::string one = sql.substr(at, end - at);
      at = end + 1;
      if (one.find_first_not_of(" \n") == std::string::npos) continue;
      auto r = (*h)->Exec(ctx, one);
      ASSERT_TRUE(r) << one << ": " << r.error().Message();
    }
  }
  // ASSERT macros need a function that returns void, so failures are recorded with EXPECT, and a
  // query that fails yields an empty string.
  std::string Text(const std::string& name, const std::string& query) {
    auto h = db->Open(name, name, "");
    EXPECT_TRUE(h);
    auto t = (*h)->QueryText(ctx, query);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : "";
  }
  // Covers the main database file only. ReadFile gives an empty string for a file it cannot open,
  // so equal hashes mean something only where the file is known to exist.
  std::string Hash(const std::string& name) { return crypto::Sha256Hex(ReadFile(db->File(name))); }
  std::vector<std::string> WorkFolders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(state))
      if (e.path().filename().string().starts_with("dump-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(Engine, ProvisionOpensTheRightFileAndKeepsItTheSecondTime) {
  ASSERT_TRUE(db->Provision(ctx, "app_notes", "ignored"));
  EXPECT_EQ(Mode(db->Folder("app_notes")), 0700u);
  EXPECT_EQ(Mode(db->File("app_notes")), 0600u);
  // An empty file is a valid SQLite database without tables; the header is written with the first
  // change.
  EXPECT_EQ(fs::file_size(db->File("app_notes")), 0u);
  Exec("app_notes", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES ('a')");
  // Taken once a table and a row exist, so the second Provision, with another last argument, is
  // shown to neither empty nor rewrite the file.
  std::string hash = Hash("app_notes");
  ASSERT_TRUE(db->Provision(ctx, "app_notes", "other"));
  EXPECT_EQ(Hash("app_notes"), hash);
  EXPECT_EQ(Text("app_notes", "SELECT COUNT(*) FROM notes"), "1");
  // No stray file was made beside the right one by a misread URI.
  EXPECT_EQ(std::distance(fs::directory_iterator(db->Folder("app_notes")), fs::directory_iterator()), 1);

  // Each reserved character of the folder is escaped: % becomes %25, ? becomes %3F and # becomes
  // %23, so st%41te?x#y turns into st%2541te%3Fx%23y. The second argument does not appear in the
  // URL.
  EXPECT_EQ(db->URL("app_notes", "x"), "sqlite://" + root + "/st%2541te%3Fx%23y/sqlite/app_notes/app_notes.db");
  EXPECT_EQ(db->Port(), 0);
  EXPECT_EQ(db->Engine(), "sqlite");

  // Opening never makes a missing file.
  EXPECT_FALSE(db->Open("app_gone", "app_gone", ""));
  EXPECT_FALSE(fs::exists(db->Folder("app_gone")));

  auto bad = db->Provision(ctx, "app_../x", "");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("is not a name this makes"));

  ASSERT_TRUE(db->Drop(ctx, "app_notes"));
  EXPECT_FALSE(fs::exists(db->Folder("app_notes")));
  EXPECT_TRUE(db->Drop(ctx, "app_notes"));
}

// Each database lives in a folder of its own, the one an app's cage opens:
// names that match each other as patterns get folders apart.
TEST_F(Engine, NamesThatMatchAsPatternsGetFoldersApart) {
  // In a LIKE pattern an underscore stands for any one character, so app_n_tes matches app_notes;
  // in the second pair one name is the start of the other. Looking folders up by pattern or by
  // prefix would mix up one of these pairs.
  for (const auto& [wide, narrow] : {std::pair{"app_n_tes", "app_notes"}, std::pair{"app_n", "app_n_x"}}) {
    ASSERT_TRUE(db->Provision(ctx, narrow, ""));
    ASSERT_TRUE(db->Provision(ctx, wide, ""));
    Exec(narrow, "CREATE TABLE secrets (v TEXT); INSERT INTO secrets VALUES ('kept')");
    Exec(wide, "CREATE TABLE own (v TEXT)");
    const fs::path a = db->Folder(wide), b = db->Folder(narrow);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), b.parent_path()) << "one folder lies inside the other";
    EXPECT_EQ(fs::path(db->File(wide)).parent_path(), a);
    EXPECT_EQ(fs::path(db->File(narrow)).parent_path(), b);
    EXPECT_EQ(Text(wide, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'secrets'"), "0");
    EXPECT_EQ(Text(narrow, "SELECT v FROM secrets"), "kept");
  }
}

TEST_F(Engine, RenameMovesTheFileUnderItsNewName) {
  ASSERT_TRUE(db->Provision(ctx, "app_from", ""));
  Exec("app_from", "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept')");
  // The folder and the file inside it both carry the name, so both have to move; the single entry
  // counted below shows that no file was left under the old name.
  ASSERT_TRUE(db->Rename(ctx, "app_from", "app_to"));
  EXPECT_FALSE(fs::exists(db->Folder("app_from")));
  EXPECT_EQ(Text("app_to", "SELECT body FROM notes"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(db->Folder("app_to")), fs::directory_iterator()), 1);
  ASSERT_TRUE(db->Provision(ctx, "app_other", ""));
  // A taken target is refused, and so is a source that is gone. Neither attempt may harm app_to or
  // leave a folder for app_new behind.
  EXPECT_FALSE(db->Rename(ctx, "app_to", "app_other"));
  EXPECT_FALSE(db->Rename(ctx, "app_from", "app_new"));
  EXPECT_EQ(Text("app_to", "SELECT body FROM notes"), "kept");
  EXPECT_FALSE(fs::exists(db->Folder("app_new")));
}

TEST_F(Engine, CopyDumpAndRestore) {
  ASSERT_TRUE(db->Provision(ctx, "app_src", ""));
  Exec("app_src", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t (v) VALUES ('one'), ('two')");

  ASSERT_TRUE(db->Copy(ctx, "app_src", "app_copy", "app_copy", ""));
  EXPECT_EQ(Text("app_copy", "SELECT group_concat(v) FROM t"), "one,two");
  EXPECT_EQ(Mode(db->File("app_copy")), 0600u);
  std::string copy_hash = Hash("app_copy");
  EXPECT_EQ(db->Copy(ctx, "app_src", "app_copy", "", "").error().Message(), "dbserver: app_copy already exists");
  EXPECT_EQ(Hash("app_copy"), copy_hash);
  EXPECT_FALSE(db->Copy(ctx, "app_none", "app_other", "", ""));
  EXPECT_FALSE(fs::exists(db->Folder("app_other")));

  auto dump = db->Dump(ctx, "app_src");
  ASSERT_TRUE(dump) << dump.error().Message();
  // The file header is 16 bytes with its closing NUL. The explicit length keeps that NUL, where a
  // plain literal would stop before it.
  EXPECT_THAT(*dump, StartsWith(std::string("SQLite format 3\0", 16)));
  EXPECT_TRUE(WorkFolders().empty());
  EXPECT_FALSE(db->Dump(ctx, "app_none"));
  EXPECT_TRUE(WorkFolders().empty());

  ASSERT_TRUE(db->Restore(ctx, "app_back", "app_back", "", *dump));
  EXPECT_EQ(Text("app_back", "SELECT group_concat(v) FROM t"), "one,two");
  EXPECT_EQ(Mode(db->File("app_back")), 0600u);
  EXPECT_EQ(db->Restore(ctx, "app_back", "", "", *dump).error().Message(), "dbserver: app_back already exists");

  auto junk = db->Restore(ctx, "app_junk", "", "", "this is not a database, only some words of text....");
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error().Message(), StartsWith("put the records back: "));
  EXPECT_FALSE(fs::exists(db->Folder("app_junk")));

  std::string damaged = *dump;
  // With SQLite's default page size of 4096 bytes this overwrites the start of the second page,
  // where table t begins, and leaves the header and schema on the first page intact. A check of
  // the header alone would accept such a dump.
  for (size_t i = 4096; i < damaged.size() && i < 4096 + 200; ++i) damaged[i] = '\x7f';
  auto broken = db->Restore(ctx, "app_broken", "", "", damaged);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), StartsWith("put the records back: "));
  EXPECT_FALSE(fs::exists(db->Folder("app_broken")));
}

TEST_F(Engine, HandlesRefuseWritingTheSchemaRecords) {
  ASSERT_TRUE(db->Provision(ctx, "app_s", ""));
  Exec("app_s", "CREATE TABLE t (a INT)");
  auto h = db->Open("app_s", "app_s", "");
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Exec(ctx, "PRAGMA writable_schema = ON"));
  EXPECT_FALSE((*h)->Exec(ctx, "UPDATE sqlite_schema SET sql = 'CREATE TABLE t (b INT)' WHERE name = 't'"));
}

TEST_F(Engine, TrialReportsWhatItWouldDoAndKeepsNothing) {
  ASSERT_TRUE(db->Provision(ctx, "app_shop", ""));
  Exec("app_shop",
       "CREATE TABLE app_db_version (version INTEGER);"
       "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price NUMERIC(10,2), note TEXT);"
       "CREATE TABLE old_tags (id INTEGER);"
       "INSERT INTO items (name, price, note) VALUES ('a', 1, NULL), ('b', 2, 'x');"
       "INSERT INTO old_tags VALUES (1), (2), (3)");
  std::string hash = Hash("app_shop");

  auto trial = db->Try(ctx, {.Database = "app_shop",
                             .Statements = {
                                 "CREATE TABLE orders (id INTEGER PRIMARY KEY, item INTEGER)",
                                 "ALTER TABLE items ADD COLUMN stock INTEGER",
                                 "ALTER TABLE items RENAME COLUMN note TO remark",
                                 "ALTER TABLE old_tags RENAME TO tags",
                                 "-- stock for everyone\nUPDATE items SET stock = 5 WHERE name = 'a'",
                                 "insert into orders (item) values (1)",
                                 "/* two */ /* more */ INSERT INTO orders (item) VALUES (1), (2)",
                                 "DELETE FROM orders WHERE id = 1",
                                 "INSERT INTO app_db_version VALUES (7)",
                                 "ALTER TABLE app_db_version ADD COLUMN at TEXT",
                             }});
  ASSERT_TRUE(trial) << trial.error().Message();
  EXPECT_EQ(trial->Failed, "");
  // remark holds one value among two records, since a has NULL there; stock holds one, since only
  // a was updated. INSERT sums 1 for the first order, 2 for the pair and 1 for app_db_version,
  // which makes 4. That table's new field is not listed, though its insert is counted.
  std::vector<Effect> want{
      {.Kind = kAddsTable, .Table = "orders"},
      {.Kind = kAddsTable, .Table = "tags"},
      {.Kind = kAddsField, .Table = "items", .Field = "remark", .To = "TEXT", .Count = 1, .Total = 2},
      {.Kind = kAddsField, .Table = "items", .Field = "stock", .To = "INTEGER", .Count = 1, .Total = 2},
      {.Kind = kRemovesField, .Table = "items", .Field = "note", .From = "TEXT", .Count = 1, .Total = 2},
      {.Kind = kRemovesTable, .Table = "old_tags", .Count = 3},
      {.Kind = kChangesRecords, .Count = 4, .Verb = "INSERT"},
      {.Kind = kChangesRecords, .Count = 1, .Verb = "UPDATE"},
      {.Kind = kChangesRecords, .Count = 1, .Verb = "DELETE"},
  };
  EXPECT_EQ(trial->Effects, want);
  EXPECT_EQ(Hash("app_shop"), hash);

  // At 231 bytes this is over the 160 that Brief leaves whole, so the expected failure shows its
  // first 157 bytes and three dots.
  std::string longer = "INSERT INTO missing VALUES ('" + std::string(200, 'z') + "')";
  auto failed =
      db->Try(ctx, {.Database = "app_shop", .Statements = {"CREATE TABLE extra (a INT)", longer, "DROP TABLE items"}});
  // A failing statement is a finding of the trial, not an error of Try, so there is a result with
  // Failed set. The table extra was created before the failure, yet no effects are reported.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Failed, longer.substr(0, 157) + "...: no such table: missing");
  EXPECT_TRUE(failed->Effects.empty());
  EXPECT_EQ(Hash("app_shop"), hash);
}

TEST_F(Engine, TrialRefusesStatementsThatEndItsTransactionOrAttachFiles) {
  ASSERT_TRUE(db->Provision(ctx, "app_bank", ""));
  Exec("app_bank",
       "CREATE TABLE accounts (id INTEGER PRIMARY KEY, amount INTEGER); INSERT INTO accounts VALUES (1, 100)");
  std::string hash = Hash("app_bank");
  std::string outside = root + "/made-by-a-migration.db";

  // The expected text is the statement as Brief prints it, a colon and the reason. COMMIT behind a
  // semicolon is reported as transaction control, while two plain deletes are refused for being
  // more than one statement.
  struct Case {
    std::string statement, failed;
  } cases[] = {
      {"COMMIT", "COMMIT: " + std::string(kOwnTransaction)},
      {"END", "END: " + std::string(kOwnTransaction)},
      {"ROLLBACK", "ROLLBACK: " + std::string(kOwnTransaction)},
      {"RELEASE kuv_trial", "RELEASE kuv_trial: " + std::string(kOwnTransaction)},
      {"ROLLBACK TO kuv_trial", "ROLLBACK TO kuv_trial: " + std::string(kOwnTransaction)},
      {"SAVEPOINT mine", "SAVEPOINT mine: " + std::string(kOwnTransaction)},
      {"BEGIN", "BEGIN: " + std::string(kOwnTransaction)},
      {"ATTACH '" + outside + "' AS other",
       "ATTACH '" + outside + "' AS other: a migration that is tried may not attach or detach database files"},
      {"DELETE FROM accounts; COMMIT", "DELETE FROM accounts; COMMIT: " + std::string(kOwnTransaction)},
      {"DELETE FROM accounts; DELETE FROM accounts",
       "DELETE FROM accounts; DELETE FROM accounts: it holds more than one statement"},
  };
  for (const Case& c : cases) {
    // An update runs before the statement under test, and two destructive ones stand after it. If
    // a COMMIT got through, the amount of 0 would stay in the file and change both the hash and
    // the value read below.
    auto trial = db->Try(ctx, {.Database = "app_bank",
                               .Statements = {"UPDATE accounts SET amount = 0", c.statement, "DELETE FROM accounts",
                                              "DROP TABLE accounts"}});
    ASSERT_TRUE(trial) << c.statement << ": " << trial.error().Message();
    EXPECT_EQ(trial->Failed, c.failed);
    EXPECT_EQ(Hash("app_bank"), hash) << c.statement;
    EXPECT_EQ(Text("app_bank", "SELECT amount FROM accounts WHERE id = 1"), "100") << c.statement;
  }
  EXPECT_FALSE(fs::exists(outside));
}

}  // namespace
}  // namespace kuv::dbserver
