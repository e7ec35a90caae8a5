// The declared schema against a real MariaDB: what is planned for each kind
// of difference, which plans count as destroying data, and that applying a
// plan leaves nothing more to do.
#include "schemasync/schemasync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "store/sqldb/sqldb.h"
#include "testing/mysql.h"
#include "testing/result.h"

namespace kuv::schemasync {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

base::Context Bg() { return base::Context::Background(); }

// A temporary folder that plays the declared schema and is removed with its contents when the test
// ends.
class Folder {
 public:
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "kuv-schema-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs a buffer it may
    // change. The path is copied out before `tmpl` goes.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name) << text; }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ / name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, and ElementsAre compares position by position.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

// ASSERT_TRUE returns from this helper alone: a failed statement fails the test, but the test body
// runs on.
void Exec(store::sqldb::DB& db, const std::string& sql) {
  auto r = db.ExecArgs(Bg(), store::sqldb::Statement(sql), {});
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
}

// Asks information_schema, so it can look for databases other than the connected one. `n` starts
// at 0, so a failed query counts as absent, and EXPECT_OK reports it.
bool DatabaseExists(store::sqldb::DB& db, const std::string& name) {
  int64_t n = 0;
  EXPECT_OK(db.QueryRow(Bg(), "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = ?", name).Scan(n));
  return n == 1;
}

// Engine, character set and collation are written out, so the table does not depend on the
// defaults of the database it is created in. It serves both as a declared file and as a live
// table.
constexpr const char* kParent =
    "CREATE TABLE parent (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64) NOT NULL) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n";

// The folder does not exist either, so getting this exact message shows that the name is checked
// before the folder is read. In the second text, parameters follow the empty name and must not be
// taken for it.
TEST(Compute, ConnectionMustNameADatabase) {
  for (std::string dsn : {"kuv:pw@tcp(127.0.0.1:1)/", "kuv:pw@tcp(127.0.0.1:1)/?parseTime=true"}) {
    auto plan = Compute(Bg(), dsn, "/nonexistent");
    ASSERT_FALSE(plan) << dsn;
    EXPECT_EQ(plan.error().Message(), "the connection names no database");
    EXPECT_EQ(Dump(Bg(), dsn, "/nonexistent").error().Message(), "the connection names no database");
  }
}

TEST(Compute, CreatesAMissingDatabaseAndPlansEveryTable) {
  KUV_TEST_DATABASE(tdb);
  Folder schema;
  schema.Write("parent.sql", kParent);
  // child sorts before parent, so the folder builds only with foreign key checks lifted. The
  // statement has no closing semicolon and names no character set; both may be left out.
  schema.Write("child.sql",
               "CREATE TABLE child (id BIGINT UNSIGNED NOT NULL PRIMARY KEY, parent_id BIGINT UNSIGNED NOT NULL, "
               "CONSTRAINT fk_child_parent FOREIGN KEY (parent_id) REFERENCES parent (id) ON DELETE CASCADE)");
  // Passed over for its ending. Run as SQL, this text would fail the build.
  schema.Write("notes.txt", "not part of the schema");
  auto dsn = store::sqldb::ParseDsn(tdb.Dsn());
  ASSERT_OK(dsn);
  // A name beside the test database that nothing has created yet, which leaves that to Compute.
  dsn->database = tdb.Name() + "_fresh";
  const std::string fresh = dsn->String();

  auto plan = Compute(Bg(), fresh, schema.Path());
  ASSERT_OK(plan);
  EXPECT_TRUE(DatabaseExists(tdb.DB(), tdb.Name() + "_fresh"));
  EXPECT_FALSE(DatabaseExists(tdb.DB(), tdb.Name() + "_fresh_declared"));
  // Both tables, then the foreign key once both exist.
  ASSERT_THAT(plan->Statements, SizeIs(3));
  EXPECT_THAT(plan->Statements[0], HasSubstr("CREATE TABLE `child`"));
  EXPECT_THAT(plan->Statements[1], HasSubstr("CREATE TABLE `parent`"));
  EXPECT_THAT(plan->Statements[2], HasSubstr("ALTER TABLE `child` ADD CONSTRAINT `fk_child_parent`"));
  EXPECT_THAT(plan->Destructive, IsEmpty());
  for (const auto& s : plan->Statements) EXPECT_TRUE(s.ends_with(";")) << s;

  // No permission to destroy is needed, as the plan drops nothing. The second Compute then shows
  // that the created tables are printed just like the declared ones.
  ASSERT_OK(Apply(Bg(), fresh, false, *plan));
  auto again = Compute(Bg(), fresh, schema.Path());
  ASSERT_OK(again);
  EXPECT_THAT(again->Statements, IsEmpty());
  // Compute created this database beside the test's own, so the test drops it itself.
  Exec(tdb.DB(), "DROP DATABASE `" + tdb.Name() + "_fresh`");
}

TEST(Compute, NoDeclarationIsAnError) {
  KUV_TEST_DATABASE(tdb);
  Folder empty;
  empty.Write("README", "no tables here");
  // A folder without .sql files and one that does not exist give the same message, because a
  // missing folder is read as having no entries.
  for (const fs::path& folder : {empty.Path(), empty.Path() / "missing"}) {
    auto plan = Compute(Bg(), tdb.Dsn(), folder);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Message(), "no schema is declared in " + folder.string());
  }
}

TEST(Compute, ARefusedDeclarationIsExplainedAndLeavesNoScratchDatabase) {
  KUV_TEST_DATABASE(tdb);
  Folder schema;
  // The comma before name is missing, which the server answers with error 1064, the number that
  // brings up the hint about commas.
  schema.Write("broken.sql", "CREATE TABLE broken (id INT NOT NULL PRIMARY KEY name VARCHAR(10))");
  auto plan = Compute(Bg(), tdb.Dsn(), schema.Path());
  ASSERT_FALSE(plan);
  const std::string text = plan.error().Message();
  EXPECT_THAT(text, ::testing::StartsWith("schema/broken.sql is not valid, and the database refused it:\n\n  "));
  EXPECT_THAT(text, HasSubstr("You have an error in your SQL syntax"));
  EXPECT_THAT(text,
              HasSubstr("\n  The statement does not parse. A missing comma or a stray one is the usual reason.\n"));
  EXPECT_THAT(text, ::testing::EndsWith("the database would accept. Fix the file, not the database."));
  // The build failed after the scratch database had been created, so this shows that Compute drops
  // it on the failing path as well.
  EXPECT_FALSE(DatabaseExists(tdb.DB(), tdb.Name() + "_declared"));

  // Overwrites the same file, so the folder still holds one declaration. This one parses, but its
  // index names a column the table lacks, which is error 1072.
  schema.Write("broken.sql", "CREATE TABLE broken (id INT NOT NULL, KEY k (nope))");
  plan = Compute(Bg(), tdb.Dsn(), schema.Path());
  ASSERT_FALSE(plan);
  EXPECT_THAT(plan.error().Message(), HasSubstr("An index, a unique key or a primary key still names a column"));
}

TEST(Compute, ATableTheDeclarationLacksIsDroppedOnlyWhenAllowed) {
  KUV_TEST_DATABASE(tdb);
  Folder schema;
  schema.Write("parent.sql", kParent);
  Exec(tdb.DB(), kParent);
  Exec(tdb.DB(), "CREATE TABLE extra (id INT NOT NULL PRIMARY KEY)");
  // Not declared in the folder either, yet the plan below must hold nothing but the drop of extra.
  Exec(tdb.DB(), "CREATE TABLE kuv_db_version (id INT NOT NULL PRIMARY KEY)");
  Exec(tdb.DB(), "INSERT INTO extra VALUES (1)");

  auto plan = Compute(Bg(), tdb.Dsn(), schema.Path());
  ASSERT_OK(plan);
  EXPECT_THAT(plan->Statements, ElementsAre("DROP TABLE `extra`;"));
  EXPECT_THAT(plan->Destructive, ElementsAre("DROP TABLE `extra`;"));

  auto refused = Apply(Bg(), tdb.Dsn(), false, *plan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "this would destroy data, and nothing here does that unless told to:\n  DROP TABLE `extra`;\n\nAdd "
            "--allow-destructive if that is what you mean");
  // The row is still there, so the refused plan did not run its DROP TABLE.
  int64_t rows = 0;
  ASSERT_OK(tdb.DB().QueryRow(Bg(), "SELECT COUNT(*) FROM extra").Scan(rows));
  EXPECT_EQ(rows, 1);

  ASSERT_OK(Apply(Bg(), tdb.Dsn(), true, *plan));
  auto after = Compute(Bg(), tdb.Dsn(), schema.Path());
  ASSERT_OK(after);
  EXPECT_THAT(after->Statements, IsEmpty()) << "the version table is never compared";
}

// One table as it is and as declared: whether the plan destroys data, and
// that applying it leaves nothing to do.
TEST(Compute, EachKindOfChangeConvergesAndOnlyDroppedColumnsDestroy) {
  struct Case {
    const char* what;
    std::string live;
    std::string declared;
    bool destructive;
  };
  // Left open after the last key so that a case can append a constraint before `tail` closes the
  // list and gives the options. The columns are id, parent_id, name and note, in that order.
  const std::string base =
      "CREATE TABLE t (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, parent_id BIGINT UNSIGNED NULL, "
      "name VARCHAR(64) NOT NULL DEFAULT '', note TEXT NULL, PRIMARY KEY (id), KEY k_name (name)";
  const std::string tail = ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
  // How some of these plans come out: the column added in the middle is one ADD COLUMN clause
  // placed after parent_id; the other order moves all four columns, beginning with note FIRST; the
  // changed index is dropped and added again as a UNIQUE KEY within one ALTER; the changed foreign
  // key takes two statements, its drop first and its new form last.
  const Case cases[] = {
      {"a column dropped", base + tail,
       "CREATE TABLE t (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, parent_id BIGINT UNSIGNED NULL, name VARCHAR(64) "
       "NOT NULL DEFAULT '', PRIMARY KEY (id), KEY k_name (name)" +
           tail,
       true},
      {"a column added in the middle", base + tail,
       "CREATE TABLE t (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, parent_id BIGINT UNSIGNED NULL, added INT NOT "
       "NULL DEFAULT 7, name VARCHAR(64) NOT NULL DEFAULT '', note TEXT NULL, PRIMARY KEY (id), KEY k_name (name)" +
           tail,
       false},
      {"a column widened and given a default", base + tail,
       "CREATE TABLE t (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, parent_id BIGINT UNSIGNED NULL, name "
       "VARCHAR(255) NOT NULL DEFAULT 'x', note TEXT NULL, PRIMARY KEY (id), KEY k_name (name)" +
           tail,
       false},
      {"columns in another order", base + tail,
       "CREATE TABLE t (note TEXT NULL, id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL "
       "DEFAULT '', parent_id BIGINT UNSIGNED NULL, PRIMARY KEY (id), KEY k_name (name)" +
           tail,
       false},
      {"an index changed and one added", base + tail,
       base.substr(0, base.find(", KEY k_name")) + ", UNIQUE KEY k_name (name, parent_id), KEY k_note (note(20))" +
           tail,
       false},
      {"a foreign key added", base + tail,
       base + ", CONSTRAINT fk_t_parent FOREIGN KEY (parent_id) REFERENCES parent (id) ON DELETE SET NULL" + tail,
       false},
      {"a foreign key changed",
       base + ", CONSTRAINT fk_t_parent FOREIGN KEY (parent_id) REFERENCES parent (id) ON DELETE SET NULL" + tail,
       base + ", CONSTRAINT fk_t_parent FOREIGN KEY (parent_id) REFERENCES parent (id) ON DELETE CASCADE" + tail,
       false},
      {"a check added and the table's comment", base + tail,
       base + ", CONSTRAINT name_short CHECK (CHAR_LENGTH(name) < 60)" + tail + " COMMENT='things'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a database of its own, since each creates its own parent and t.
    KUV_TEST_DATABASE(tdb);
    Folder schema;
    schema.Write("parent.sql", kParent);
    schema.Write("t.sql", c.declared);
    Exec(tdb.DB(), kParent);
    Exec(tdb.DB(), c.live);
    // Goes in before the row of t, which refers to parent 1, the first id the counter gives out.
    // In the case with a live foreign key, the other order would be refused.
    Exec(tdb.DB(), "INSERT INTO parent (name) VALUES ('p')");
    Exec(tdb.DB(), "INSERT INTO t (parent_id, name) VALUES (1, 'kept')");

    auto plan = Compute(Bg(), tdb.Dsn(), schema.Path());
    ASSERT_OK(plan);
    EXPECT_THAT(plan->Statements, ::testing::Not(IsEmpty()));
    EXPECT_EQ(!plan->Destructive.empty(), c.destructive) << ::testing::PrintToString(plan->Statements);
    // Permission is given in every case so that the dropped column goes through too; whether it
    // was needed is checked just above.
    ASSERT_OK(Apply(Bg(), tdb.Dsn(), true, *plan));
    auto after = Compute(Bg(), tdb.Dsn(), schema.Path());
    ASSERT_OK(after);
    // An empty second plan means the altered table is printed line for line like the declared one,
    // column order included.
    EXPECT_THAT(after->Statements, IsEmpty()) << ::testing::PrintToString(plan->Statements);
    std::string name;
    // The row has to outlive the change, which it would not if t were dropped and created anew
    // instead of altered.
    ASSERT_OK(tdb.DB().QueryRow(Bg(), "SELECT name FROM t WHERE id = 1").Scan(name));
    EXPECT_EQ(name, "kept");
  }
}

TEST(Dump, WritesEveryTableButTheVersionTableWithoutItsCounter) {
  KUV_TEST_DATABASE(tdb);
  Folder schema;
  schema.Write("stale.sql", "CREATE TABLE stale (id INT)");
  schema.Write("keep.txt", "kept");
  // There is no table yet, so Dump has to fail before it clears the folder: stale.sql is still
  // listed below.
  auto none = Dump(Bg(), tdb.Dsn(), schema.Path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), tdb.Name() + " has no tables to write down");
  EXPECT_THAT(schema.Names(), ElementsAre("keep.txt", "stale.sql"));

  Exec(tdb.DB(), kParent);
  // The two rows move the counter on, so the server prints an AUTO_INCREMENT= option that the
  // written file must not have.
  Exec(tdb.DB(), "INSERT INTO parent (name) VALUES ('a'), ('b')");
  Exec(tdb.DB(), "CREATE TABLE kuv_db_version (id INT NOT NULL PRIMARY KEY)");
  ASSERT_OK(Dump(Bg(), tdb.Dsn(), schema.Path()));
  EXPECT_THAT(schema.Names(), ElementsAre("keep.txt", "parent.sql"));
  const std::string text = schema.Read("parent.sql");
  EXPECT_THAT(text, ::testing::StartsWith("CREATE TABLE `parent` (\n"));
  EXPECT_THAT(text, ::testing::EndsWith("COLLATE=utf8mb4_unicode_ci;\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("AUTO_INCREMENT=")));
  struct stat st {};
  ASSERT_EQ(::stat((schema.Path() / "parent.sql").c_str(), &st), 0);
  // The mask keeps just the permission bits: the owner may read and write, and nobody else has
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What was written down is what the database is.
  auto plan = Compute(Bg(), tdb.Dsn(), schema.Path());
  ASSERT_OK(plan);
  EXPECT_THAT(plan->Statements, IsEmpty());
}

// Needs no server. The text has a line of each kind that ParseTable tells apart, and a column name
// with a doubled backquote.
TEST(ParseTable, TakesTheServersLinesApart) {
  auto t = ParseTable("t",
                      "CREATE TABLE `t` (\n"
                      "  `id` int(11) NOT NULL AUTO_INCREMENT,\n"
                      "  `odd``name` varchar(3) DEFAULT NULL,\n"
                      "  PRIMARY KEY (`id`),\n"
                      "  UNIQUE KEY `u` (`odd``name`),\n"
                      "  FULLTEXT KEY `f` (`odd``name`),\n"
                      "  CONSTRAINT `fk` FOREIGN KEY (`id`) REFERENCES `p` (`id`),\n"
                      "  CONSTRAINT `c` CHECK (`id` > 0)\n"
                      ") ENGINE=InnoDB AUTO_INCREMENT=42 DEFAULT CHARSET=utf8mb4");
  ASSERT_OK(t);
  ASSERT_THAT(t->Columns, SizeIs(2));
  // The name is unescaped for comparing, while the definition keeps the doubled backquote because
  // it goes back into SQL as it stands.
  EXPECT_EQ(t->Columns[1].first, "odd`name");
  EXPECT_EQ(t->Columns[1].second, "`odd``name` varchar(3) DEFAULT NULL");
  // The three are PRIMARY, u and f; the constraints are filed in maps of their own.
  EXPECT_THAT(t->Keys, SizeIs(3));
  EXPECT_EQ(t->Keys.at("PRIMARY"), "PRIMARY KEY (`id`)");
  EXPECT_TRUE(t->Keys.contains("f"));
  EXPECT_TRUE(t->ForeignKeys.contains("fk"));
  EXPECT_TRUE(t->Checks.contains("c"));
  // The counter went together with the space in front of it, so a single space is left between the
  // options.
  EXPECT_EQ(t->Options, "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  // The line starts with neither a backquote, PRIMARY KEY nor CONSTRAINT and holds no key name, so
  // the whole definition is refused.
  EXPECT_FALSE(ParseTable("t", "CREATE TABLE `t` (\n  WHAT IS THIS\n)"));
}

}  // namespace
}  // namespace kuv::schemasync
