// A query tool on a kept SQLite file under a policy, with the real SQLite
// analyzer: the guard is built from what the driver lists of the file, and
// hidden values never reach the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "datasource/drivers/drivers.h"
#include "datasource/query/template.h"
#include "sqlguard/sqlite/analyzer.h"

namespace kuv::datasource::query {
namespace {

// Maps an id straight to a file name under dir and ignores the workspace.
struct Folder : KeptFiles {
  std::string dir;
  base::Result<std::string> Path(int64_t, const std::string& id) override { return dir + "/" + id; }
};

TEST(SQLiteQueryTool, HidesFieldsThroughTheRealAnalyzer) {
  drivers::RegisterAll();
  sqlguard::sqlite::Register();
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/kuv-query-sqlite.XXXXXX";
  Folder folder;
  folder.dir = ::mkdtemp(tmpl);
  // SQLite takes a zero-length file for an empty database.
  std::ofstream(folder.dir + "/shop.db").close();
  base::Context ctx = base::Context::Background();
  {
    // The tables are made over a direct connection because the tool itself is bound read-only. The
    // block ends this connection before the tool opens the file.
    auto conn = Open(Config{.Driver = "sqlite", .Database = folder.dir + "/shop.db"});
    ASSERT_TRUE(conn);
    for (const char* sql : {"CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, ssn TEXT)",
                            "INSERT INTO customers (name, ssn) VALUES ('Ada', '123-45-6789'), ('Bo', '987-65-4321')",
                            "CREATE VIEW ids AS SELECT name, ssn AS code FROM customers"}) {
      ASSERT_TRUE((*conn)->Exec(ctx, sql, {})) << sql;
    }
  }
  base::FakeClock clock{base::Time{} + std::chrono::hours(1000)};
  GuardCache guards{clock};
  QueryTemplate query{nullptr, &guards};
  // Without a store Opened refuses a file database; with it, "shop.db" becomes the path under the
  // temporary folder.
  query.KeptDatabases(&folder);
  base::Json doc{{"driver", "sqlite"},
                 {"database", "shop.db"},
                 {"access", "read"},
                 {"policy", {{"field_mode", "denylist"}, {"fields", "customers.ssn"}}}};
  auto h = query.Bind(doc.dump(), "query_shop");
  ASSERT_TRUE(h) << h.error().Message();

  // The view renames ssn to code, so the second row shows that hiding follows the value and not
  // the column's name. The third names the hidden field in WHERE and is refused.
  struct Case {
    const char* sql;
    const char* rows;   // the rows the model reads, or empty
    const char* error;  // the refusal, or empty
  } cases[] = {
      {"SELECT * FROM customers ORDER BY id", R"([[1,"Ada","[hidden]"],[2,"Bo","[hidden]"]])", ""},
      {"SELECT code FROM ids WHERE name = 'Bo'", R"([["[hidden]"]])", ""},
      {"SELECT name FROM customers WHERE ssn LIKE '1%'", "",
       "\"ssn\" is a hidden field, so you cannot use it to filter, join, group or sort rows. Use it only in the select "
       "list, where it reads as '[hidden]'."},
  };
  for (const Case& c : cases) {
    // The workspace id must be above zero, or Opened refuses the file.
    tool::Call call{.WorkspaceID = 7, .UserID = 3, .Name = "query_shop", .Args = base::Json{{"sql", c.sql}}.dump()};
    auto r = (*h)(ctx, call);
    // A policy refusal is still a successful call: its sentence arrives under "error" in the body.
    ASSERT_TRUE(r) << r.error().Message();
    base::Json body = base::Json::parse(r->Content);
    if (*c.error != '\0') {
      EXPECT_EQ(body.value("error", ""), c.error) << c.sql << ": " << body.dump();
    } else {
      EXPECT_EQ(body["rows"], base::Json::parse(c.rows)) << c.sql << ": " << body.dump();
    }
  }
  std::filesystem::remove_all(folder.dir);
}

}  // namespace
}  // namespace kuv::datasource::query
