/*
 * Makes an app folder with Scaffold and brings it up to date with Refresh, then judges both by
 * what lies on disk, the error text and the list of changed paths. The fixture writes a tiny
 * templates folder of short text files and points a Catalog at it, so nothing here is compiled. A
 * test then alters the templates, the catalog or the app and looks again. The Refresh tests
 * scaffold first, because the app's own recipes and texts have to be there to compare with.
 */
#include "workshop/scaffold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "workshop/history.h"
#include "workshop/refresh.h"
#include "workshop/testapp.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;
using testapp::Get;
using testapp::Put;
using ::testing::HasSubstr;
using ::testing::Not;

// Follows links and keeps the permission bits alone. A missing path gives perms::unknown, which
// masks to 07777 and so equals none of the modes expected below.
fs::perms Mode(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

// A small templates folder: both parts with what a build makes, what only
// development uses, a protected folder and file, a pinned and a required
// file, two looks, one engine's schema, the contract, blueprints and guide.
class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string t = dir_ / "templates";
    Put(t + "/server/template.json", "{}");
    Put(t + "/server/bin/server", "old build");
    Put(t + "/server/tools/gen.go", "dev only");
    Put(t + "/server/internal/kuv/identity.go", "package kuv // identity\n");
    // The next two reuse the names template.json and bin below the top level: names are left out
    // only at the top of a part, so these must arrive in the app.
    Put(t + "/server/internal/app/template.json", "deeper, and copied");
    Put(t + "/server/internal/app/bin/keep.txt", "deeper, and copied");
    Put(t + "/server/cmd/server/main.go", "package main\n");
    Put(t + "/server/respond.go", "pinned\n");
    Put(t + "/server/go.mod", "module app\n");
    Put(t + "/server/readonly.txt", "r");
    // Without owner write, so that the copy shows the bit being added.
    fs::permissions(t + "/server/readonly.txt", fs::perms(0444));
    // Neither a folder nor a regular file, so the copy must pass over it, wherever it points.
    fs::create_symlink("/etc/hostname", t + "/server/link");
    Put(t + "/screens/template.json", "{}");
    Put(t + "/screens/dist/index.html", "built");
    Put(t + "/screens/src/kuv.ts", "export {}\n");
    Put(t + "/screens/src/Root.tsx", "root\n");
    Put(t + "/looks/plain/theme.css", "plain css");
    Put(t + "/looks/blank/theme.css", "blank css");
    // MariaDB is the one engine with a schema here; the failure test relies on the others having
    // none.
    Put(t + "/schema/mariadb/0001_base.sql", "CREATE TABLE users (id BIGINT);\n");
    Put(t + "/CONTRACT.md", "contract 3\n");
    Put(t + "/blueprints/kind/blueprint.json", "{}");
    Put(t + "/guide/server/start.md", "start\n");

    catalog_.Dir = t;
    catalog_.Server = testapp::ServerRecipe();
    // Set after the recipe is assigned, since the assignment replaces the whole struct.
    catalog_.Server.Dir = t + "/server";
    catalog_.Server.DevOnly = {"tools"};
    // Paths are relative to the part; an ending slash names a whole folder. respond.go is also
    // pinned, which lets the app's own version outlive a refresh, while go.mod is required but not
    // protected.
    catalog_.Server.Protected = {"internal/kuv/", "cmd/server/main.go", "respond.go"};
    catalog_.Server.Pinned = {"respond.go"};
    catalog_.Server.Required = {"go.mod"};
    catalog_.Screens = testapp::ScreensRecipe();
    catalog_.Screens.Dir = t + "/screens";
    plain_ = {"plain", "Plain", "", 1, "top", false, nullptr, t + "/looks/plain"};
    blank_ = {"blank", "Blank", "", 2, "blank", false, nullptr, t + "/looks/blank"};
    catalog_.Looks = {plain_, blank_};
  }

  // The spec carries the look as a pointer, so callers pass the fixture's members, which outlive
  // it; a null look is possible too.
  Spec NotesSpec(const Look* look) const { return {"Notes", "notes", look, "mariadb"}; }
  // Only named here, not made: Scaffold refuses a destination that exists.
  std::string App() const { return dir_ / "notes"; }

  testing::TempDir dir_;
  Catalog catalog_;
  Look plain_, blank_;
};

TEST_F(Templates, ScaffoldsAWholeApp) {
  // Scaffold has to clear such a leftover before building, or the stale file would be moved into
  // place with the new app.
  Put(App() + ".making/stale", "left by a crash");
  ASSERT_TRUE(Scaffold(catalog_, NotesSpec(&plain_), App()));
  EXPECT_FALSE(fs::exists(App() + ".making"));
  EXPECT_FALSE(fs::exists(App() + "/stale"));

  for (const char* absent :
       {"server/template.json", "server/bin", "server/tools", "server/link", "web/dist", "web/template.json"}) {
    // symlink_status looks at the link itself; plain exists would follow it and call a dangling
    // link absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(App() + "/" + absent))) << absent;
  }
  EXPECT_EQ(Get(App() + "/server/internal/app/template.json"), "deeper, and copied");
  EXPECT_EQ(Get(App() + "/server/internal/app/bin/keep.txt"), "deeper, and copied");
  // 0444 in the templates plus owner read and write (0600) makes 0644.
  EXPECT_EQ(Mode(App() + "/server/readonly.txt"), fs::perms(0644));
  EXPECT_EQ(Get(App() + "/server/migrations/0001_base.sql"), "CREATE TABLE users (id BIGINT);\n");
  EXPECT_EQ(Get(App() + "/web/src/styles/theme.css"), "plain css");
  EXPECT_EQ(Get(App() + "/web/src/app.json"), "{\"name\":\"Notes\"}\n");
  EXPECT_EQ(Get(App() + "/CONTRACT.md"), "contract 3\n");
  EXPECT_EQ(Get(App() + "/.kuv/guide/server/start.md"), "start\n");
  EXPECT_EQ(Get(App() + "/.kuv/blueprints/kind/blueprint.json"), "{}");
  EXPECT_EQ(Mode(App() + "/.kuv"), fs::perms(0700));
  EXPECT_EQ(Mode(App() + "/.kuv/server.json"), fs::perms(0600));
  // Read back from the app's own folder, not the catalog: first is the server's recipe, second the
  // screens'.
  auto recipes = LoadRecipes(App());
  ASSERT_TRUE(recipes);
  EXPECT_EQ(recipes->first.Protected, catalog_.Server.Protected);
  EXPECT_EQ(recipes->first.Contract, 3);

  const std::string readme = Get(App() + "/README.md");
  EXPECT_THAT(readme, HasSubstr("# Notes\n"));
  EXPECT_THAT(readme, HasSubstr("in Go.\n"));
  EXPECT_THAT(readme, HasSubstr("in the Plain look"));
  EXPECT_THAT(readme, HasSubstr("kept in MariaDB"));
  const std::string agents = Get(App() + "/AGENTS.md");
  EXPECT_THAT(agents, HasSubstr("**MariaDB**"));
  EXPECT_THAT(agents, Not(HasSubstr("Frame.tsx")));
  // One unbroken string, so it fixes the order and lets nothing slip in between: the shared files,
  // then the server's protected paths under server/, then the screens' under web/. The blank line
  // shows the list ends there, without go.mod.
  EXPECT_THAT(agents,
              HasSubstr("\n- `CONTRACT.md`\n- `AGENTS.md`\n- `.gitignore`\n- `server/migrations/0001_base.sql`\n"
                        "- `server/internal/kuv/`\n- `server/cmd/server/main.go`\n- `server/respond.go`\n"
                        "- `web/src/kuv.ts`\n\n"));

  // The first version must hold all that Scaffold wrote; a file written after it was recorded
  // would show up as a change.
  auto head = Head(App());
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_TRUE(*Unchanged(App(), *head));
}

TEST_F(Templates, TheBlankLookTellsOfItsFrame) {
  ASSERT_TRUE(Scaffold(catalog_, NotesSpec(&blank_), App()));
  EXPECT_THAT(Get(App() + "/AGENTS.md"), HasSubstr("`web/src/parts/Frame.tsx`"));
  EXPECT_EQ(Get(App() + "/web/src/styles/theme.css"), "blank css");
}

TEST_F(Templates, LeavesNothingOrWhatWasThere) {
  // Putting a file inside creates the destination folder, which is enough for Scaffold to refuse.
  Put(App() + "/mine", "mine");
  auto there = Scaffold(catalog_, NotesSpec(&plain_), App());
  ASSERT_FALSE(there);
  EXPECT_EQ(there.error().Message(), App() + " already exists");
  EXPECT_EQ(Get(App() + "/mine"), "mine");

  const std::string other = dir_ / "other";
  Spec spec = NotesSpec(&plain_);
  spec.Database = "oracle";
  auto unknown = Scaffold(catalog_, spec, other);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown database \"oracle\"");
  EXPECT_FALSE(fs::exists(other + ".making"));

  // Unlike "oracle", this engine's name is accepted, so the failure comes from the copying step
  // and the half-made folder has to be cleared away.
  spec.Database = "sqlite";  // the templates have no schema for it
  auto failed = Scaffold(catalog_, spec, other);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("copy the schema: "));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(other + ".making"));
}

TEST_F(Templates, RefreshFollowsTheTemplatesQuietly) {
  ASSERT_TRUE(Scaffold(catalog_, NotesSpec(&plain_), App()));
  // A fresh app already matches its templates; a path listed here would mean Scaffold and Refresh
  // write something differently.
  Refreshed first = Refresh(catalog_, NotesSpec(&plain_), App());
  ASSERT_FALSE(first.Err) << first.Err->Message();
  EXPECT_THAT(first.Changed, ::testing::IsEmpty());

  // The templates move on; the app has its own go.mod and a pinned file of
  // its own, a stale file in a protected folder, and lost a protected file.
  const std::string t = catalog_.Dir;
  Put(t + "/server/internal/kuv/identity.go", "package kuv // identity, newer\n");
  Put(t + "/server/internal/kuv/pass.go", "package kuv // new\n");
  Put(t + "/server/respond.go", "pinned, newer\n");
  Put(t + "/server/go.mod", "module app // newer\n");
  Put(t + "/CONTRACT.md", "contract 3, reworded\n");
  Put(App() + "/server/internal/kuv/old.go", "stale");
  Put(App() + "/server/respond.go", "the app's own\n");
  Put(App() + "/server/go.mod", "module app // the app's\n");
  fs::remove(App() + "/web/src/kuv.ts");
  fs::remove_all(App() + "/.kuv/blueprints");

  Refreshed second = Refresh(catalog_, NotesSpec(&plain_), App());
  ASSERT_FALSE(second.Err) << second.Err->Message();
  // The order is fixed too: within the protected folder the written files come before the removed
  // one, then the screens, then the contract. A removal counts as a change. respond.go and go.mod
  // are missing from the list because the app has its own, and the deleted blueprints are neither
  // reported nor restored.
  EXPECT_THAT(second.Changed, ::testing::ElementsAre("server/internal/kuv/identity.go", "server/internal/kuv/pass.go",
                                                     "server/internal/kuv/old.go", "web/src/kuv.ts", "CONTRACT.md"));
  EXPECT_FALSE(fs::exists(App() + "/server/internal/kuv/old.go"));
  EXPECT_EQ(Get(App() + "/server/respond.go"), "the app's own\n");
  EXPECT_EQ(Get(App() + "/server/go.mod"), "module app // the app's\n");
  EXPECT_FALSE(fs::exists(App() + "/.kuv/blueprints"));

  // A required file is put back only when it is gone; the run after that finds nothing left to do.
  fs::remove(App() + "/server/go.mod");
  Refreshed third = Refresh(catalog_, NotesSpec(&plain_), App());
  ASSERT_FALSE(third.Err);
  EXPECT_THAT(third.Changed, ::testing::ElementsAre("server/go.mod"));
  EXPECT_THAT(Refresh(catalog_, NotesSpec(&plain_), App()).Changed, ::testing::IsEmpty());

  // A new name rewrites the texts only.
  Spec renamed = NotesSpec(&plain_);
  // web/src/app.json holds the name as well, yet it is not among the changed paths.
  renamed.Name = "Jottings";
  EXPECT_THAT(Refresh(catalog_, renamed, App()).Changed, ::testing::ElementsAre("README.md", "AGENTS.md"));
}

TEST_F(Templates, RefreshLeavesOtherContractsAndLinksAlone) {
  ASSERT_TRUE(Scaffold(catalog_, NotesSpec(&plain_), App()));
  // The contract's text now differs while the recipe's number is still 3, so only the null look in
  // the next call keeps Refresh from listing it.
  Put(catalog_.Dir + "/CONTRACT.md", "contract 4\n");
  EXPECT_THAT(Refresh(catalog_, Spec{"Notes", "notes", nullptr, "mariadb"}, App()).Changed, ::testing::IsEmpty());
  Catalog newer = catalog_;
  // Now the look is given and the number differs instead: the app's recipes say 3, the catalog 4,
  // and Refresh leaves the app as it is without an error.
  newer.Server.Contract = 4;
  Refreshed other = Refresh(newer, NotesSpec(&plain_), App());
  EXPECT_FALSE(other.Err);
  EXPECT_THAT(other.Changed, ::testing::IsEmpty());
  EXPECT_EQ(Get(App() + "/CONTRACT.md"), "contract 3\n");

  // A link where a protected file goes, and a protected folder swapped for
  // a link: neither is written through.
  Put(dir_ / "outside/main.go", "theirs");
  Put(dir_ / "outside/identity.go", "theirs");
  // Two ways out of the app: the protected file itself becomes a link, and further down the folder
  // above identity.go does, where the last part of the path looks ordinary.
  fs::remove(App() + "/server/cmd/server/main.go");
  fs::create_symlink(dir_ / "outside/main.go", App() + "/server/cmd/server/main.go");
  fs::remove_all(App() + "/server/internal/kuv");
  fs::create_symlink(dir_ / "outside", App() + "/server/internal/kuv");
  Refreshed linked = Refresh(catalog_, NotesSpec(&plain_), App());
  // One error answers for both links, so the two reads below check each outside file on its own.
  ASSERT_TRUE(linked.Err);
  EXPECT_THAT(linked.Err->Message(), HasSubstr("that path leads out of the app"));
  EXPECT_EQ(Get(dir_ / "outside/main.go"), "theirs");
  EXPECT_EQ(Get(dir_ / "outside/identity.go"), "theirs");
}

}  // namespace
}  // namespace kuv::workshop
