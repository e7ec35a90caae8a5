// The real migration files against a real MariaDB: they build the schema
// that schema/ declares, every down undoes its up, and the migrations that
// rewrite data change nothing where they already took effect.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/text.h"
#include "base/timefmt.h"
#include "migrations/migrations.h"
#include "testing/mysql.h"
#include "testing/result.h"

namespace kuv::migrations {
namespace {

using base::Context;

Context Bg() { return Context::Background(); }

// The number of the last migration, and also the number of files, as numbering starts at 1 without
// gaps. A new migration also means changing the texts below that spell out 113 and 114, the name
// of the last file and the table looked for after a rollback.
constexpr int64_t kLatest = 114;
// The number of files in schema/, one for each table. The runner's version table is not among
// them.
constexpr size_t kTables = 74;

// Turns a cell of whichever type into text, so that rows can be compared and printed as strings.
// NULL becomes the word NULL, which looks the same as a stored text of that spelling.
std::string CellText(const store::sqldb::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Types that need their own form are picked out first. A bool, for example, would come out
        // of the last branch as "true", while the expected rows have 1 and 0.
        if constexpr (std::is_same_v<T, std::monostate>)
          return "NULL";
        else if constexpr (std::is_same_v<T, std::string>)
          return x;
        else if constexpr (std::is_same_v<T, store::sqldb::Bytes>)
          return x.data;
        else if constexpr (std::is_same_v<T, base::Time>)
          return base::FormatRFC3339Millis(x);
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "1" : "0";
        else
          return fmt::format("{}", x);
      },
      v.Get());
}

// Every row of a query as "a|b|c".
std::vector<std::string> Lines(store::sqldb::Querier& q, const std::string& sql) {
  // A failed query marks the test as failed and gives an empty list, so callers that compare two
  // lists should make sure that one of them is not empty.
  auto rows = q.Query(Bg(), store::sqldb::Statement(sql));
  EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().Message());
  std::vector<std::string> out;
  if (!rows) return out;
  for (const store::sqldb::Row& row : *rows) {
    std::string line;
    // The separator goes before each cell but the first: the cells 7002 and NULL give "7002|NULL".
    for (size_t i = 0; i < row.Size(); ++i) line += (i ? "|" : "") + CellText(row.Cell(i));
    out.push_back(line);
  }
  return out;
}

int64_t Count(store::sqldb::Querier& q, const std::string& sql) {
  // -1 cannot come from COUNT(*), so a failed query does not pass for a count of 0.
  int64_t n = -1;
  auto r = q.QueryRow(Bg(), store::sqldb::Statement(sql)).Scan(n);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().Message());
  return n;
}

// The structure of the selected database as information_schema shows it:
// tables, columns (order, type, nullability, default, collation), indexes,
// foreign keys with their rules and check constraints. The version table is
// the runner's and stays out.
std::vector<std::string> Structure(store::sqldb::Querier& q) {
  // Each query begins with a constant that names the kind of line, so ORDER BY 2 sorts by table
  // name. The fixed order lets two databases be compared line by line, and no database name is
  // selected, because the two compared have different ones. Columns carry their position, so the
  // same columns in another order count as a difference.
  static const char* const kParts[] = {
      "SELECT 'table', table_name, engine, table_collation FROM information_schema.tables "
      "WHERE table_schema = DATABASE() AND table_name <> 'kuv_db_version' ORDER BY 2",
      "SELECT 'column', table_name, ordinal_position, column_name, column_type, is_nullable, "
      "IFNULL(column_default, '(none)'), IFNULL(collation_name, ''), extra FROM information_schema.columns "
      "WHERE table_schema = DATABASE() AND table_name <> 'kuv_db_version' ORDER BY 2, 3",
      "SELECT 'index', table_name, index_name, non_unique, seq_in_index, column_name, index_type, "
      "IFNULL(sub_part, '') FROM information_schema.statistics "
      "WHERE table_schema = DATABASE() AND table_name <> 'kuv_db_version' ORDER BY 2, 3, 5",
      "SELECT 'foreign key', k.table_name, k.constraint_name, k.ordinal_position, k.column_name, "
      "k.referenced_table_name, k.referenced_column_name, r.update_rule, r.delete_rule "
      "FROM information_schema.key_column_usage k JOIN information_schema.referential_constraints r "
      "ON r.constraint_schema = k.constraint_schema AND r.constraint_name = k.constraint_name "
      "AND r.table_name = k.table_name "
      "WHERE k.table_schema = DATABASE() AND k.referenced_table_name IS NOT NULL ORDER BY 2, 3, 4",
      "SELECT 'check', table_name, constraint_name, check_clause FROM information_schema.check_constraints "
      "WHERE constraint_schema = DATABASE() ORDER BY 2, 3",
  };
  std::vector<std::string> all;
  for (const char* part : kParts) {
    auto lines = Lines(q, part);
    // The parts are appended in the order of kParts, so a list is ordered within each kind but not
    // as a whole.
    all.insert(all.end(), lines.begin(), lines.end());
  }
  return all;
}

// What differs between two sorted-by-meaning listings, for a readable
// failure: "-" only in `got`, "+" only in `want`.
std::string Difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // Multisets sort the lines, so the output does not depend on the order of the lists. Only
  // presence is compared: lines that differ just in order or in how often they occur print
  // nothing, though the caller's EXPECT_EQ still fails on them.
  std::multiset<std::string> a(got.begin(), got.end()), b(want.begin(), want.end());
  std::string out;
  for (const auto& l : a) {
    if (!b.contains(l)) out += "- " + l + "\n";
  }
  for (const auto& l : b) {
    if (!a.contains(l)) out += "+ " + l + "\n";
  }
  return out;
}

// Files with another extension are passed over. Sorting is needed because directory_iterator gives
// entries in no fixed order, and the tables are created in the order returned here.
std::vector<std::filesystem::path> DeclaredFiles() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(KUV_SCHEMA_DIR)) {
    if (entry.path().extension() == ".sql") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A file that cannot be opened gives an empty string and no error of its own.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds schema/ into `db` the way the schema command does: each file one
// statement, in name order, with foreign-key checks lifted meanwhile.
void BuildDeclared(store::sqldb::DB& db) {
  // All statements must run on this one connection, because FOREIGN_KEY_CHECKS is a setting of the
  // session. With the checks on, a table whose name sorts before that of a table it refers to
  // could not be created.
  auto conn = db.Raw(Bg());
  ASSERT_OK(conn);
  ASSERT_OK(conn->ExecText(Bg(), "SET FOREIGN_KEY_CHECKS = 0"));
  for (const auto& file : DeclaredFiles()) {
    auto r = conn->ExecText(Bg(), ReadFile(file));
    // Leaves only this function when it fails. The caller goes on and compares the incomplete
    // schema, which then shows up as a difference as well.
    ASSERT_TRUE(r.has_value()) << file.filename() << ": " << r.error().Message();
  }
  ASSERT_OK(conn->ExecText(Bg(), "SET FOREIGN_KEY_CHECKS = 1"));
}

// Builds schema/ in a second database on the same server and returns its structure, leaving the
// database under test alone. An empty list means that the database could not be created, which is
// why callers check for it before they compare.
std::vector<std::string> DeclaredStructure(const std::string& server_dsn) {
  auto declared = testing::TestDatabase::Create(server_dsn);
  EXPECT_TRUE(declared.has_value()) << declared.error().Message();
  if (!declared) return {};
  BuildDeclared((*declared)->DB());
  return Structure((*declared)->DB());
}

// Run gets no list of files here; the status test below expects it to work on the compiled-in
// ones. If out is given, its old contents are replaced, and it is filled for a failed command too.
base::Result<> RunCmd(store::sqldb::DB& db, std::string_view command, std::string* out = nullptr) {
  std::ostringstream text;
  auto r = migrations::Run(Bg(), db, command, text);
  if (out) *out = text.str();
  return r;
}

// Ordered by id, the order in which the rows were written, so the list also shows the order of
// application. It begins with the starting row "0", and a version that was rolled back no longer
// appears in it.
std::vector<std::string> AppliedVersions(store::sqldb::DB& db) {
  return Lines(db, "SELECT version_id FROM kuv_db_version WHERE is_applied ORDER BY id");
}

std::vector<std::string> TablesOf(store::sqldb::DB& db) {
  std::vector<std::string> names = Lines(db,
                                         "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                         "DATABASE() AND table_type = 'BASE TABLE' AND table_name <> 'kuv_db_version'");
  // Sorted here, byte by byte, just as the declared names are. The server would sort by its
  // collation, which can place an underscore or a capital differently.
  std::sort(names.begin(), names.end());
  return names;
}

// Finds a migration by the start of its name: 7 becomes "00007_", and the underscore keeps the
// match to the whole number. If the file is missing or does not parse, the test is marked as
// failed and an empty Migration comes back, whose statement lists run nothing.
Migration Parsed(int64_t version) {
  const std::vector<File>& files = CompiledFiles();
  auto it = std::find_if(files.begin(), files.end(),
                         [&](const File& f) { return f.name.starts_with(fmt::format("{:05}_", version)); });
  EXPECT_NE(it, files.end()) << "no migration " << version;
  if (it == files.end()) return {};
  auto m = Parse(*it);
  EXPECT_TRUE(m.has_value()) << it->name << ": " << m.error().Message();
  return m ? *m : Migration{};
}

TEST(SchemaTest, CompiledFilesAreTheNumberedSetInOrder) {
  const std::vector<File>& files = CompiledFiles();
  // Has to stop the test on a mismatch, since the loop would then report a whole series of wrong
  // names that all have this one cause.
  ASSERT_EQ(files.size(), static_cast<size_t>(kLatest));
  for (size_t i = 0; i < files.size(); ++i) {
    // The name at index i must carry the number i + 1, so index 6 is "00007_". This rules out
    // gaps, repeats and a wrong order in one check.
    EXPECT_TRUE(files[i].name.starts_with(fmt::format("{:05}_", i + 1))) << files[i].name;
    auto m = Parse(files[i]);
    ASSERT_TRUE(m.has_value()) << files[i].name << ": " << m.error().Message();
    EXPECT_FALSE(m->up.empty()) << files[i].name;
    // A migration without a down section would parse, but it could not be rolled back, which the
    // test that goes all the way down relies on.
    EXPECT_FALSE(m->down.empty()) << files[i].name;
  }
  EXPECT_EQ(files.front().name, "00001_core_schema.sql");
  EXPECT_EQ(files.back().name, "00114_a_compaction_holds_its_conversation_in_the_store.sql");
  EXPECT_EQ(DeclaredFiles().size(), kTables);
}

TEST(SchemaTest, StatusOfAnEmptyDatabaseListsEveryFileAsPending) {
  KUV_TEST_DATABASE(tdb);
  std::string out;
  ASSERT_OK(RunCmd(tdb.DB(), "status", &out));
  std::vector<std::string> pending;
  for (const std::string& line : base::Split(out, "\n")) {
    static constexpr std::string_view kPending = "    Pending                  -- ";
    // Searches within the line, because the date and time stand in front of the text. The heading
    // lines do not contain it and are passed over.
    size_t at = line.find(kPending);
    if (at != std::string::npos) pending.push_back(line.substr(at + kPending.size()));
  }
  std::vector<std::string> names;
  for (const File& f : CompiledFiles()) names.push_back(f.name);
  // Compares whole lists, so the order of the files matters as well as their presence.
  EXPECT_EQ(pending, names);
}

TEST(SchemaTest, UpBuildsTheDeclaredSchemaOnceAndDownUndoesTheLatest) {
  KUV_TEST_DATABASE(tdb);
  store::sqldb::DB& db = tdb.DB();
  ASSERT_OK(RunCmd(db, "up"));

  std::vector<std::string> versions;
  // Starts at 0 for the row the version table is created with, which makes 115 entries for 114
  // migrations.
  for (int64_t v = 0; v <= kLatest; ++v) versions.push_back(std::to_string(v));
  EXPECT_EQ(AppliedVersions(db), versions);

  std::vector<std::string> declared_tables;
  // Each file in schema/ is named after its table, so the stem of the file name is the table name
  // expected in the database.
  for (const auto& f : DeclaredFiles()) declared_tables.push_back(f.stem().string());
  std::sort(declared_tables.begin(), declared_tables.end());
  EXPECT_EQ(TablesOf(db), declared_tables);
  EXPECT_EQ(TablesOf(db).size(), kTables);

  std::vector<std::string> declared = DeclaredStructure(tdb_server_dsn);
  // Without this, a failure to build the declared schema would only show as a long and misleading
  // list of differences.
  ASSERT_FALSE(declared.empty());
  std::vector<std::string> live = Structure(db);
  // This is the check that holds migrations and schema/ together: a change to one without the same
  // change to the other fails here, and Difference shows the lines concerned.
  EXPECT_EQ(live, declared) << Difference(live, declared);

  std::string out;
  ASSERT_OK(RunCmd(db, "up", &out));
  EXPECT_NE(out.find("no migrations to run; current version: 114"), std::string::npos) << out;
  // The second up may not add rows to the version table either.
  EXPECT_EQ(AppliedVersions(db), versions);

  ASSERT_OK(RunCmd(db, "down", &out));
  EXPECT_NE(out.find("current version: 113"), std::string::npos) << out;
  versions.pop_back();
  EXPECT_EQ(AppliedVersions(db), versions);
  // The table named here must be gone once migration 114 is rolled back, which shows that the down
  // section ran and not just that the version row was removed.
  EXPECT_EQ(Count(db,
                  "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                  "AND table_name = 'agent_session_holds'"),
            0);

  ASSERT_OK(RunCmd(db, "up", &out));
  EXPECT_NE(out.find("migrated the database to version 114"), std::string::npos) << out;
  // After one step down and up the structure must again equal the declared one, down to the
  // position of each column.
  live = Structure(db);
  EXPECT_EQ(live, declared) << Difference(live, declared);
}

// Every down section works on what its up section made: rolling all the
// way back leaves only the version table, and going up again gives the
// declared schema.
TEST(SchemaTest, RollingEverythingBackAndUpAgainGivesTheDeclaredSchema) {
  KUV_TEST_DATABASE(tdb);
  store::sqldb::DB& db = tdb.DB();
  ASSERT_OK(RunCmd(db, "up"));
  // One down undoes one migration, so it takes 114 calls. The loop stops at the first failure,
  // because the versions below cannot be reached past it, and the message names the version.
  for (int64_t v = kLatest; v >= 1; --v) {
    auto r = RunCmd(db, "down");
    ASSERT_TRUE(r.has_value()) << "rolling back version " << v << ": " << r.error().Message();
  }
  EXPECT_EQ(AppliedVersions(db), std::vector<std::string>{"0"});
  // The version table is left out of this list, so it must be empty. A table that a down section
  // forgot to drop would appear here by name.
  EXPECT_EQ(TablesOf(db), std::vector<std::string>{});

  // Leftovers other than tables would get in the way of this second up or show in the comparison
  // after it.
  ASSERT_OK(RunCmd(db, "up"));
  std::vector<std::string> declared = DeclaredStructure(tdb_server_dsn);
  ASSERT_FALSE(declared.empty());
  std::vector<std::string> live = Structure(db);
  EXPECT_EQ(live, declared) << Difference(live, declared);
}

// A data migration run on rows in the old form, then run again.
struct DataCase {
  // The migration under test. Its up section is run twice, straight from the file and not through
  // the runner.
  int64_t version;
  // 0 in this field and the next means that there is nothing to run first, which is free to use
  // since versions start at 1.
  int64_t down_first = 0;  // a migration whose down section brings back the old form
  int64_t up_first = 0;    // a migration whose up section brings back a table that is gone
  // Run after down_first and up_first, so it may use columns and tables that those brought back.
  std::vector<std::string> seed;
  // Queries run after the first pass. Their rows are put one after the other into a single list,
  // so each probe needs an ORDER BY or a single row to give a fixed result.
  std::vector<std::string> probes;
  // The rows of all probes together, in the order of the probes, with cells joined by "|".
  std::vector<std::string> want;
  std::vector<std::string> cleanup;  // undoes what running an old file again brought back
};

// Already quoted for use in SQL. It is a fixed time because the expected uid in the case of
// migration 7 is a hash that includes it; another value here would change that uid.
constexpr const char* kT = "'2024-01-02 03:04:05.678'";

// Puts kT in place of each "@T", so "VALUES (1, @T)" becomes "VALUES (1, '2024-01-02
// 03:04:05.678')". The replacement is made inside quoted texts too, so seed values must not
// contain "@T".
std::string Stamped(std::string sql) {
  std::string out;
  for (size_t i = 0; i < sql.size(); ++i) {
    // compare() shortens its range at the end of the string, so the last character can be tested
    // without reading past it. The extra ++i skips the T.
    if (sql.compare(i, 2, "@T") == 0) {
      out += kT;
      ++i;
    } else {
      out += sql[i];
    }
  }
  return out;
}

// The cases run in this order on one database and lean on each other's rows. Tool 102 from 24
// returns in 57, the MCP server from 53 serves 57 and 80, sessions 7002 to 7004 from 34 are used
// up to 105, and the artifacts of 93 are used by 95, 104 and 105. Removing or moving a case, or
// changing its ids, can therefore break later ones.
std::vector<DataCase> DataCases() {
  // Columns and values that the inserts into tools share. The two strings must keep the same
  // number of items in the same order.
  const std::string kTool = "friendly_name, description, risk";
  const std::string kToolValues = "'T', 'd', 'read_only'";
  // Makes the insert for one chat session of user 1 in workspace 1. Both extra strings begin with
  // a comma and must name as many values as columns: ", next_seq" goes with ", 9". The uid is put
  // in quotes, the extra values are used as they are.
  auto session = [](int id, const std::string& uid, const std::string& extra_cols = "",
                    const std::string& extra_vals = "") {
    return Stamped("INSERT INTO agent_sessions (id, workspace_id, user_id, agent_id, channel, status, started_at, uid" +
                   extra_cols + ") VALUES (" + std::to_string(id) + ", 1, 1, 1, 'web', 'completed', @T, '" + uid + "'" +
                   extra_vals + ")");
  };
  // Makes the insert for one step. An empty agent or parent becomes SQL NULL and other values are
  // quoted, so step(7002, 0) has neither, while step(7002, 5, "researcher", "call_1") has both.
  auto step = [](int session_id, int seq, const std::string& agent = "", const std::string& parent = "") {
    return Stamped(fmt::format(
        "INSERT INTO agent_steps (session_id, seq, kind, agent_key, parent_tool_call_id, created_at, "
        "updated_at) VALUES ({}, {}, 'assistant', {}, {}, @T, @T)",
        session_id, seq, agent.empty() ? "NULL" : "'" + agent + "'", parent.empty() ? "NULL" : "'" + parent + "'"));
  };
  // Unfinished on purpose: each user adds the list of permissions in brackets and the ORDER BY.
  const std::string kPerms = "SELECT role_id, permission FROM role_permissions WHERE permission IN ";
  // The seeded roles 11 to 18 without 13, which holds '*' and so needs no single permissions. With
  // one id per line, Split gives the rows a probe returns. The same seven roles explain the 14 in
  // the case of 58: seven roles with two permissions each, and none for role 13.
  const std::string kNotStar = "11\n12\n14\n15\n16\n17\n18";

  // Seeds mix rows that must change with rows that must not. In 34, steps 0, 1 and 4 give next_seq
  // 5, one more than the highest; a session already at 9 stays there, and one without steps stays
  // at 0. In 53, 'gh.dup' keeps its dot because 'gh_dup' is taken. In 104, two pinned sessions of
  // the same user and artifact, blue and then red, leave one pin, the red one. In 106, a rule for
  // docx alone disappears, while a rule with no types stays.
  return {
      {.version = 7,
       .seed = {session(7001, "")},
       .probes = {"SELECT uid FROM agent_sessions WHERE id = 7001"},
       // "ch_" and 22 hex digits of SHA-256("kuv" "7001" "2024-01-02 03:04:05.678").
       .want = {"ch_05ac6a75b380dc0ec3b4d6"}},
      {.version = 14,
       .down_first = 14,
       .seed = {"UPDATE users SET workspace_id = 2 WHERE id = 2"},
       .probes = {"SELECT workspace_id, user_id FROM workspace_members ORDER BY 1, 2",
                  "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() "
                  "AND table_name = 'users' AND column_name = 'workspace_id'",
                  "SELECT index_name FROM information_schema.statistics WHERE table_schema = DATABASE() "
                  "AND table_name = 'users' AND non_unique = 0 ORDER BY 1"},
       .want = {"1|1", "2|2", "0", "PRIMARY", "uniq_email"}},
      {.version = 16,
       .probes = {kPerms + "('brains:create', 'brains:delete') ORDER BY 1, 2"},
       .want = {"11|brains:create", "11|brains:delete", "15|brains:create"}},
      {.version = 18,
       .probes = {"SELECT permission FROM role_permissions WHERE role_id = 18 ORDER BY 1"},
       .want = {"mcp-servers:edit", "mcp-servers:view"}},
      {.version = 24,
       .seed = {"INSERT INTO tools (id, workspace_id, name, kind, " + kTool +
                ", config) VALUES "
                "(101, 1, 'my_api', 'custom', " +
                kToolValues +
                R"(, '{"token":"\\u0000enc:abc","plain":"enc:def"}'),)"
                "(102, 1, 'clock', 'builtin', " +
                kToolValues + R"(, '{"token":"\\u0000enc:abc"}'))"},
       .probes = {"SELECT id, config FROM tools WHERE id IN (101, 102) ORDER BY id"},
       .want = {R"(101|{"token":"enc:abc","plain":"enc:def"})", R"(102|{"token":"\u0000enc:abc"})"}},
      {.version = 34,
       .seed = {session(7002, "ch_b"), session(7003, "ch_c", ", next_seq", ", 9"), session(7004, "ch_d"), step(7002, 0),
                step(7002, 1), step(7002, 4), step(7003, 3)},
       .probes = {"SELECT id, next_seq FROM agent_sessions WHERE id IN (7002, 7003, 7004) ORDER BY id"},
       .want = {"7002|5", "7003|9", "7004|0"}},
      {.version = 42,
       .probes = {"SELECT role_id FROM role_permissions WHERE permission = 'chats:delete' ORDER BY 1"},
       .want = base::Split(kNotStar, "\n")},
      {.version = 50,
       .probes = {"SELECT role_id, permission FROM role_permissions WHERE permission LIKE 'machines:%' ORDER BY 1, 2"},
       .want = {"14|machines:create", "14|machines:delete", "14|machines:edit", "14|machines:view"},
       // The file also makes the single join token table that 00054 replaced.
       .cleanup = {"DROP TABLE node_join_token"}},
      {.version = 52,
       .probes = {"SELECT id, email FROM users ORDER BY id"},
       .want = {"1|ann@example.com", "2|owner@kuv.local"}},
      {.version = 53,
       .seed = {Stamped("INSERT INTO mcp_servers (id, workspace_id, name, url, tool_prefix, created_at, updated_at) "
                        "VALUES (1, 1, 'GitHub', 'https://mcp.example.com', 'gh', @T, @T)"),
                "INSERT INTO tools (id, workspace_id, name, kind, " + kTool +
                    ", mcp_server_id, remote_name) VALUES "
                    "(201, 1, 'gh.files.read', 'mcp', " +
                    kToolValues +
                    ", 1, 'files.read'),"
                    "(202, 1, 'gh_long', 'mcp', " +
                    kToolValues +
                    ", 1, REPEAT('a', 62)),"
                    "(203, 1, 'gh.x y', 'mcp', " +
                    kToolValues +
                    ", 1, 'x y'),"
                    "(204, 1, 'gh.dup', 'mcp', " +
                    kToolValues +
                    ", 1, 'dup'),"
                    "(205, 1, 'gh_dup', 'builtin', " +
                    kToolValues +
                    ", NULL, NULL),"
                    "(206, 1, 'gh_fine', 'mcp', " +
                    kToolValues + ", 1, 'fine')"},
       .probes = {"SELECT id, name FROM tools WHERE id BETWEEN 201 AND 206 ORDER BY id"},
       .want = {"201|gh_files_read", "202|gh_long", "203|gh_x_y", "204|gh.dup", "205|gh_dup", "206|gh_fine"}},
      {.version = 57,
       .seed = {"INSERT INTO tools (id, workspace_id, name, kind, " + kTool +
                    ", mcp_server_id, remote_name, requires_approval) VALUES "
                    "(207, 1, 'gh_approve', 'mcp', " +
                    kToolValues + ", 1, 'approve', 1)",
                "UPDATE tools SET requires_approval = 1 WHERE id = 102"},
       .probes = {"SELECT id, requires_approval FROM tools WHERE id IN (102, 207) ORDER BY id"},
       .want = {"102|1", "207|0"}},
      {.version = 58,
       .probes = {"SELECT COUNT(*), SUM(role_id = 13) FROM role_permissions "
                  "WHERE permission IN ('chats:see_reasoning', 'chats:see_tools')"},
       .want = {"14|0"}},
      {.version = 60,
       .seed = {session(7005, "ch_e", ", message_count", ", 3"), step(7005, 0), step(7005, 1), step(7005, 2),
                Stamped(
                    "INSERT INTO agent_messages (step_id, session_id, role, content, created_at) "
                    "SELECT id, 7005, 'assistant', CASE seq WHEN 0 THEN 'hi' WHEN 1 THEN ' \\n\\t\\r ' ELSE '' END, @T "
                    "FROM agent_steps WHERE session_id = 7005")},
       .probes = {"SELECT content FROM agent_messages WHERE session_id = 7005",
                  "SELECT message_count FROM agent_sessions WHERE id = 7005"},
       .want = {"hi", "1"}},
      {.version = 61,
       .probes = {"SELECT role_id, COUNT(*) FROM role_permissions WHERE permission IN "
                  "('skills:view', 'skills:create', 'skills:edit', 'skills:delete') GROUP BY role_id ORDER BY 1"},
       // Role 11 holds brains:create since 16.
       .want = {"11|4", "15|4"}},
      {.version = 63,
       .seed = {"SET FOREIGN_KEY_CHECKS = 0",
                Stamped("INSERT INTO workflows (id, workspace_id, name, created_by, created_at, updated_at) "
                        "VALUES (1, 1, 'gone', 999, @T, @T), (2, 1, 'kept', 1, @T, @T)"),
                Stamped("INSERT INTO workflow_versions (id, workflow_id, version, definition, created_by, created_at) "
                        "VALUES (1, 1, 1, '{}', 999, @T), (2, 2, 1, '{}', 1, @T)"),
                "SET FOREIGN_KEY_CHECKS = 1"},
       .probes = {"SELECT id, created_by FROM workflows ORDER BY id",
                  "SELECT id, created_by FROM workflow_versions ORDER BY id"},
       .want = {"1|NULL", "2|1", "1|NULL", "2|1"}},
      {.version = 67,
       .seed = {Stamped("INSERT INTO ai_skills (id, workspace_id, name, title, status, created_at, updated_at) "
                        "VALUES (1, 1, 'deploy', '', 'active', @T, @T), (2, 1, 'edited', 'Mine', 'active', @T, @T)"),
                Stamped(
                    "INSERT INTO ai_skill_versions (id, skill_id, version_number, source, status, title, description, "
                    "package_sha256, created_at) VALUES "
                    "(1, 1, 1, 'imported', 'active', 'Deploy', 'How to deploy', REPEAT('a', 64), @T), "
                    "(2, 2, 1, 'imported', 'active', 'Theirs', 'Their words', REPEAT('b', 64), @T)"),
                "UPDATE ai_skills SET active_version_id = id"},
       .probes = {"SELECT id, title, description FROM ai_skills ORDER BY id"},
       .want = {"1|Deploy|How to deploy", "2|Mine|"}},
      {.version = 75,
       .seed =
           {Stamped(
                "INSERT INTO agent_delegations (id, session_id, workspace_id, parent_tool_call_id, agent_key, mode, "
                "created_at) VALUES (1, 7002, 1, 'call_1', 'researcher', 'background', @T), "
                "(2, 7002, 1, 'call_2', 'writer', 'background', @T), "
                "(3, 7002, 1, 'call_2', 'writer', 'background', @T)"),
            step(7002, 5, "researcher", "call_1"), step(7002, 6, "writer", "call_2"),
            step(7002, 7, "researcher", "call_9")},
       .probes = {"SELECT seq, delegation_id FROM agent_steps WHERE session_id = 7002 AND seq >= 5 ORDER BY seq"},
       .want = {"5|1", "6|NULL", "7|NULL"}},
      {.version = 80,
       .seed =
           {Stamped("INSERT INTO agent_tool_calls (step_id, session_id, workspace_id, tool_call_id, tool_name, status, "
                    "created_at) SELECT id, 7002, 1, 'tc1', 'gh_approve', 'completed', @T FROM agent_steps "
                    "WHERE session_id = 7002 AND seq = 0"),
            Stamped("INSERT INTO agent_tool_calls (step_id, session_id, workspace_id, tool_call_id, tool_name, status, "
                    "created_at) SELECT id, 7002, 1, 'tc2', 'clock', 'completed', @T FROM agent_steps "
                    "WHERE session_id = 7002 AND seq = 0")},
       .probes = {"SELECT tool_call_id, service FROM agent_tool_calls WHERE session_id = 7002 ORDER BY 1"},
       .want = {"tc1|GitHub", "tc2|"}},
      {.version = 81,
       .probes = {"SELECT role_id, COUNT(*) FROM role_permissions WHERE permission IN "
                  "('runbooks:view', 'runbooks:create', 'runbooks:edit', 'runbooks:delete') GROUP BY 1 ORDER BY 1"},
       .want = {"16|4"}},
      {.version = 82,
       .probes = {"SELECT role_id FROM role_permissions WHERE permission = 'runbooks:run' ORDER BY 1"},
       .want = base::Split(kNotStar, "\n")},
      {.version = 84,
       .seed = {Stamped(
           R"(INSERT INTO runbook_runs (id, uid, workspace_id, session_id, user_id, name, plan, steps, created_at, updated_at) VALUES )"
           R"((1, 'rr_1', 1, 7002, 1, 'R', '{}', '[{"position":1,"title":"A","checks":[{"check":"ran X","passed":true,"found":"3 rows"},{"check":"ran Y","passed":false,"why":"no rows"},{"check":"ran Z","passed":false}]},{"position":2,"title":"B"}]', @T, @T), )"
           R"((2, 'rr_2', 1, 7002, 1, 'R', '{}', '[{"position":1,"checks":[{"check":"Q","passed":true,"lines":[{"rule":"Q","passed":true,"found":"x"}]}]}]', @T, @T), )"
           R"((3, 'rr_3', 1, 7002, 1, 'R', '{}', 'null', @T, @T))")},
       .probes = {"SELECT id, JSON_COMPACT(steps) FROM runbook_runs ORDER BY id"},
       .want =
           {R"(1|[{"position":1,"title":"A","checks":[{"check":"ran X","passed":true,"lines":[{"rule":"ran X","passed":true,"found":"3 rows"}]},{"check":"ran Y","passed":false,"why":"no rows","lines":[{"rule":"ran Y","passed":false,"why":"no rows"}]},{"check":"ran Z","passed":false,"lines":[{"rule":"ran Z","passed":false}]}]},{"position":2,"title":"B"}])",
            R"(2|[{"position":1,"checks":[{"check":"Q","passed":true,"lines":[{"rule":"Q","passed":true,"found":"x"}]}]}])",
            "3|null"}},
      {.version = 88,
       .probes = {"SELECT role_id FROM role_permissions WHERE permission = 'apps:build' ORDER BY 1"},
       .want = base::Split(kNotStar, "\n")},
      {.version = 89,
       .probes = {"SELECT role_id FROM role_permissions WHERE permission = 'apps:manage' ORDER BY 1"},
       .want = {"17"}},
      {.version = 93,
       .up_first = 92,
       .seed = {Stamped(
                    "INSERT INTO artifacts (id, uid, workspace_id, user_id, handle, name, description, brief, server, "
                    "database_engine, look, secrets_enc, created_at, updated_at) VALUES "
                    "(1, 'app_1', 1, 1, 'my_app', 'My App', '', '', 'go', 'sqlite', 'plain', '', @T, @T), "
                    "(2, 'app_2', 1, 1, 'other', 'Other', '', '', 'go', 'sqlite', 'plain', '', @T, @T)"),
                Stamped("INSERT INTO brains (id, workspace_id, name, slug, created_at, updated_at) "
                        "VALUES (50, 1, 'Taken', 'app-my-app', @T, @T)"),
                "INSERT INTO artifact_memory (artifact_id, title, body, created_at, updated_at) VALUES "
                "(1, 'Plan', 'Build it', '2024-01-01 00:00:00.000', '2024-01-03 00:00:00.000'), "
                "(1, 'Done', 'Nothing', '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000')"},
       .probes = {"SELECT artifact_id, name, slug, is_locked, created_by, created_by_name, updated_by_name "
                  "FROM brains WHERE artifact_id IS NOT NULL ORDER BY artifact_id",
                  "SELECT b.artifact_id, c.name, c.created_by_name, d.title, d.content, d.created_by_name, "
                  "CAST(d.updated_at AS CHAR) FROM brain_documents d JOIN brain_categories c ON c.id = d.category_id "
                  "JOIN brains b ON b.id = d.brain_id WHERE b.artifact_id IS NOT NULL ORDER BY d.title",
                  "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                  "AND table_name = 'artifact_memory'"},
       .want = {"1|My App|app-my-app-1|0|1|Ann|Ann", "2|Other|app-other|0|1|Ann|Ann",
                "1|Notes|Gateway|Done|Nothing|Gateway|2024-01-01 00:00:00.000",
                "1|Notes|Gateway|Plan|Build it|Gateway|2024-01-03 00:00:00.000", "0"}},
      {.version = 95,
       .seed = {"UPDATE artifacts SET session_id = 7003 WHERE id = 1"},
       .probes = {"SELECT id, artifact_id FROM agent_sessions WHERE id IN (7003, 7004) ORDER BY id"},
       .want = {"7003|1", "7004|NULL"}},
      {.version = 104,
       .seed = {session(7006, "ch_f", ", artifact_id, is_pinned, title_color", ", 1, 1, 'blue'"),
                session(7007, "ch_g", ", artifact_id, is_pinned, title_color", ", 1, 1, 'red'"),
                session(7008, "ch_h", ", artifact_id, is_pinned, title_color", ", 2, 0, 'green'")},
       .probes = {"SELECT user_id, artifact_id, title, title_color FROM artifact_pins ORDER BY 1, 2"},
       .want = {"1|1|NULL|red"}},
      {.version = 105,
       .seed = {session(7009, "ch_i", ", artifact_id, artifact_mode", ", 2, 'use'")},
       .probes = {"SELECT id, artifact_mode FROM agent_sessions WHERE id IN (7003, 7004, 7006, 7009) ORDER BY id"},
       .want = {"7003|develop", "7004|NULL", "7006|develop", "7009|use"}},
      {.version = 106,
       .seed = {"INSERT INTO gateway_file_rules (agent_id, position, file_types, model_id) VALUES "
                "(1, 0, 'png,docx,jpg', 1), (1, 1, 'docx', 1), (1, 2, '', 1), (1, 3, 'pdf,png,heic', 1)"},
       .probes = {"SELECT position, file_types FROM gateway_file_rules ORDER BY position"},
       .want = {"0|png,jpg", "2|", "3|png,heic,pdf"}},
  };
}

// Sends the statements straight to the connection, past the runner and its version table; through
// the runner, a migration already applied would not run again. A failed ASSERT leaves only this
// function, so callers have to check HasFatalFailure() before they rely on the result.
void RunStatements(store::sqldb::Conn& conn, const std::vector<std::string>& stmts, const std::string& what) {
  for (const std::string& s : stmts) {
    auto r = conn.ExecText(Bg(), s);
    ASSERT_TRUE(r.has_value()) << what << ": " << s << "\n" << r.error().Message();
  }
}

// {"a", "b"} gives "a, b". The names are not quoted, which is enough for the plain table names
// used here.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The contents of every table, as checksums, and the structure.
std::vector<std::string> Everything(store::sqldb::Conn& conn) {
  // The version table is not left out here, unlike in Structure, so a migration that wrote to it
  // would be noticed as well.
  std::vector<std::string> tables = Lines(conn,
                                          "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                          "DATABASE() AND table_type = 'BASE TABLE' ORDER BY 1");
  // A checksum covers all rows of a table, so a change is seen even in tables that no probe reads.
  // The result names tables together with their database, so these lists can be compared within
  // one database but not between two.
  std::vector<std::string> all = Lines(conn, "CHECKSUM TABLE " + JoinNames(tables));
  std::vector<std::string> structure = Structure(conn);
  all.insert(all.end(), structure.begin(), structure.end());
  return all;
}

TEST(SchemaTest, DataMigrationsChangeNothingWhereTheyAlreadyTookEffect) {
  KUV_TEST_DATABASE(tdb);
  store::sqldb::DB& db = tdb.DB();
  // Brings the database to the latest version first. The cases then run old files on today's
  // schema, where their structural changes are already in place.
  ASSERT_OK(RunCmd(db, "up"));
  // One connection serves the whole test, because the seed of 63 turns foreign-key checks off and
  // on again, and that setting holds for a single session.
  auto conn = db.Raw(Bg());
  ASSERT_OK(conn);

  // The common base for all cases, with parents before the rows that refer to them. The roles are
  // chosen by what they hold: 13 has '*', 12 has nothing, and the others have one or a few
  // permissions from which the migrations under test derive new ones.
  RunStatements(
      *conn,
      {Stamped("INSERT INTO users (id, email, name, password_hash, created_at, updated_at) VALUES "
               "(1, 'ann@example.com', 'Ann', 'x', @T, @T), (2, 'owner@localhost', 'Owner', 'x', @T, @T)"),
       Stamped("INSERT INTO workspaces (id, slug, name, created_at, updated_at) VALUES (1, 'w1', 'W1', @T, @T), "
               "(2, 'w2', 'W2', @T, @T)"),
       Stamped("INSERT INTO workspace_members (workspace_id, user_id, created_at) VALUES (1, 1, @T)"),
       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): a statement too long for one line, not two
       "INSERT INTO roles (id, workspace_id, name) VALUES (11, 1, 'editor'), (12, 1, 'plain'), (13, 1, 'admin'), "
       "(14, 1, 'vendors'), (15, 1, 'brains'), (16, 1, 'agents'), (17, 1, 'roles'), (18, 1, 'integrations')",
       "INSERT INTO role_permissions (role_id, permission) VALUES (11, 'brains:edit'), (13, '*'), "
       "(14, 'vendors:create'), (15, 'brains:create'), (16, 'agents:create'), (17, 'roles:edit'), "
       "(18, 'integrations:view'), (18, 'integrations:edit'), (18, 'mcp-servers:edit')",
       Stamped("INSERT INTO ai_vendors (id, workspace_id, vendor_key, name, created_at, updated_at) "
               "VALUES (1, 1, 'openai', 'V', @T, @T)"),
       Stamped("INSERT INTO ai_models (id, workspace_id, vendor_id, model_key, created_at, updated_at) "
               "VALUES (1, 1, 1, 'm', @T, @T)"),
       Stamped("INSERT INTO agents (id, workspace_id, agent_key, name, created_at, updated_at) "
               "VALUES (1, 1, 'default', 'Gateway', @T, @T)")},
      "seed");
  // An assertion that failed inside RunStatements has ended only that call, so the test has to
  // leave by itself.
  if (HasFatalFailure()) return;

  for (const DataCase& c : DataCases()) {
    // Adds the version to each failure message in this round, as the checks below are the same for
    // all cases.
    SCOPED_TRACE(fmt::format("migration {}", c.version));
    // Restores the old form before the seed is put in. Case 14 runs its own down section, which
    // brings back the workspace_id column of users that its seed then sets; case 93 runs the up
    // section of 92 to have the artifact_memory table again.
    if (c.down_first) RunStatements(*conn, Parsed(c.down_first).down, "down first");
    if (c.up_first) RunStatements(*conn, Parsed(c.up_first).up, "up first");
    RunStatements(*conn, c.seed, "seed");
    // Ends the whole test and not just this case, since later cases build on the rows of this one.
    if (HasFatalFailure()) return;

    // Kept in a variable because the same statements are run twice.
    const std::vector<std::string> up = Parsed(c.version).up;
    RunStatements(*conn, up, "first run");
    if (HasFatalFailure()) return;
    std::vector<std::string> seen;
    for (const std::string& p : c.probes) {
      auto lines = Lines(*conn, p);
      // Joins the rows of all probes: in case 60 the first gives "hi" and the second "1", which
      // together match the two entries of want.
      seen.insert(seen.end(), lines.begin(), lines.end());
    }
    // EXPECT lets the second run go ahead even if the rows are wrong, so one test run reports on
    // both.
    EXPECT_EQ(seen, c.want);

    // Taken after the first run, so it holds the migrated state. The second run must leave all of
    // it alone: in case 34, for example, next_seq of session 7002 has to stay 5 and not be counted
    // up again.
    std::vector<std::string> before = Everything(*conn);
    RunStatements(*conn, up, "second run");
    if (HasFatalFailure()) return;
    std::vector<std::string> after = Everything(*conn);
    // Equal lists mean that neither the rows nor the structure changed. The first lines are
    // checksums, so a difference there names the table but not the row.
    EXPECT_EQ(after, before) << Difference(after, before);
    // Runs after the comparison, because both snapshots contain what the old file brought back.
    // Case 50 drops node_join_token here; left in place, it would show up in the final comparison
    // with the declared schema.
    RunStatements(*conn, c.cleanup, "cleanup");
  }

  // The seeded and rewritten rows still fit the declared schema.
  std::vector<std::string> declared = DeclaredStructure(tdb_server_dsn);
  std::vector<std::string> live = Structure(db);
  EXPECT_EQ(live, declared) << Difference(live, declared);
}

}  // namespace
}  // namespace kuv::migrations
