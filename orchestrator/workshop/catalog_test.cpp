// Loading the templates folder, and copying an app into a new folder.
#include "workshop/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "workshop/history.h"
#include "workshop/scaffold.h"
#include "workshop/testapp.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;
using testapp::Get;
using testapp::Put;

// "Name" has a capital and "somethingElse" is a key no recipe knows, so loading this also shows
// that case does not matter and that unknown keys are passed over. The required go.mod is not
// among the protected paths, as the loader demands.
constexpr const char* kServer = R"({"key": "go", "Name": "Go", "start": ["bin/server"], "outputs": ["bin"],
  "devOnly": ["tools"], "protected": ["internal/kuv/", "cmd/server/main.go"], "required": ["go.mod"],
  "build": [{"label": "Building the server", "run": ["go", "build"]}], "contract": 3, "rules": "server",
  "somethingElse": 1})";
// Has no start command, which is required of the server's recipe only.
constexpr const char* kScreens = R"({"key": "react", "name": "React", "outputs": ["dist", "node_modules"]})";

// The text of a theme.json. Doubled braces are how fmt writes a single one. Inside this namespace
// the function hides the type of the same name.
std::string Look(std::string_view key, int order) {
  return fmt::format(R"({{"key": "{}", "name": "N", "order": {}, "preview": {{"a": [1]}}}})", key, order);
}

// A sound templates folder.
class Catalogs : public ::testing::Test {
 protected:
  // Writes the least that LoadCatalog accepts. RefusesTheFirstProblem calls it again for each row,
  // so it must be able to run more than once in a test.
  void SetUp() override {
    Put(T("server/template.json"), kServer);
    Put(T("server/go.mod"), "module app\n");
    Put(T("server/internal/kuv/kuv.go"), "package kuv\n");
    Put(T("server/cmd/server/main.go"), "package main\n");
    Put(T("screens/template.json"), kScreens);
    Put(T("screens/src/kuv.ts"), "export {}\n");
    // The orders are given against the alphabet, so that neither the order of writing nor the
    // names alone give the expected a, c, b.
    for (auto [key, order] : {std::pair{"b", 2}, {"c", 1}, {"a", 1}}) {
      Put(T(fmt::format("looks/{}/theme.json", key)), Look(key, order));
      Put(T(fmt::format("looks/{}/theme.css", key)), "css");
    }
    // A plain file among the looks, which the loader must pass over.
    Put(T("looks/README"), "not a look");
    Put(T("blueprints/kind/blueprint.json"), "{}");
    Put(T("guide/server/start.md"), "# Start\nThe server.\n");
    for (const char* e : {"mariadb", "postgres", "sqlite"}) Put(T(fmt::format("schema/{}/0001_base.sql", e)), "--\n");
    Put(T("CONTRACT.md"), "contract\n");
  }
  std::string T(std::string_view rel) const { return dir_ / "templates/" + std::string(rel); }
  std::string Templates() const { return dir_ / "templates"; }
  // The framework makes a new fixture for each test, so each test has its own folder.
  testing::TempDir dir_;
};

// Loads the folder twice: first without a built showcase, which is allowed, then with one.
TEST_F(Catalogs, LoadsASoundFolder) {
  auto c = LoadCatalog(Templates());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Server.Key, "go");
  EXPECT_EQ(c->Server.Name, "Go") << "keys match whatever their case";
  EXPECT_EQ(c->Server.Dir, T("server"));
  EXPECT_EQ(c->Screens.Dir, T("screens"));
  std::vector<std::string> keys;
  for (const auto& l : c->Looks) keys.push_back(l.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "b"})) << "by order, equal orders by folder name";
  ASSERT_NE(c->FindLook("c"), nullptr);
  EXPECT_EQ(c->FindLook("c")->Dir, T("looks/c"));
  EXPECT_EQ(c->FindLook("c")->Preview, base::Json::parse(R"({"a": [1]})"));
  EXPECT_EQ(c->FindLook("z"), nullptr);
  EXPECT_EQ(c->Sample, "");

  Put(T("screens/showcase/dist/index.html"), "<p>");
  // A catalog is a reading of one moment, so the showcase shows up only after loading again.
  c = LoadCatalog(Templates());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Sample, T("screens/showcase/dist"));
}

// Each row spoils the sound folder and expects the message of that one problem. The rows with two
// faults show which check comes first.
TEST_F(Catalogs, RefusesTheFirstProblem) {
  auto rm = [this](std::string_view rel) { fs::remove_all(T(rel)); };
  auto server = [this](std::string_view json) { Put(T("server/template.json"), json); };
  struct Row {
    const char* name;
    std::function<void()> spoil;
    std::string error;  // the message, or its start when it ends in "..."
  };
  // The functions refer to rm and server above, which live until the test ends.
  const std::vector<Row> rows = {
      {"looks that are all files",
       [&] {
         // The README stays, so the looks folder can still be read and the failure is that no look
         // was found in it.
         for (const char* k : {"a", "b", "c"}) rm(fmt::format("looks/{}", k));
       },
       "the templates directory has no looks"},
      {"a look key in capitals",
       [&] {
         rm("looks/a");
         Put(T("looks/Bold/theme.json"), Look("Bold", 1));
         Put(T("looks/Bold/theme.css"), "");
       },
       R"(the look in Bold calls itself "Bold")"},
      {"a look key of 17 characters",
       [&] {
         // The key has 17 letters, a to q, one over the limit of 16. Folder and key agree, so only
         // the length can be at fault.
         Put(T("looks/abcdefghijklmnopq/theme.json"), Look("abcdefghijklmnopq", 1));
         Put(T("looks/abcdefghijklmnopq/theme.css"), "");
       },
       R"(the look in abcdefghijklmnopq calls itself "abcdefghijklmnopq")"},
      {"a look named apart from its folder", [&] { Put(T("looks/c/theme.json"), Look("d", 1)); },
       R"(the look in c calls itself "d")"},
      {"a look without its stylesheet", [&] { rm("looks/b/theme.css"); }, "the look b has no stylesheet: ..."},
      {"a server that does not start (the screens unread)",
       [&] {
         // The screens recipe is removed as well. That the message is about the server shows that
         // its start is checked before the screens are read.
         server(R"({"key": "go"})");
         rm("screens/template.json");
       },
       "the server template does not say how it starts"},
      {"a server without a usable key", [&] { server(R"({"key": "Go", "start": ["x"]})"); },
       fmt::format("the template in {} has no usable key", T("server"))},
      {"a step with an empty run",
       [&] { server(R"({"key": "go", "start": ["x"], "build": [{"label": "Build", "run": []}]})"); },
       "the template go has a build step with no command or no label"},
      {"a step without a label", [&] { server(R"({"key": "go", "start": ["x"], "build": [{"run": ["go"]}]})"); },
       "the template go has a build step with no command or no label"},
      {"rules that do not exist", [&] { server(R"({"key": "go", "start": ["x"], "rules": "strict"})"); },
       R"(the template go asks for rules this KUV does not have ("strict"))"},
      {"a pinned path that is not protected", [&] { server(R"({"key": "go", "start": ["x"], "pinned": ["a.go"]})"); },
       "the template go pins a.go, which it does not protect"},
      {"a required path it protects, though present",
       [&] { server(R"({"key": "go", "start": ["x"], "required": ["go.mod"], "protected": ["go.mod"]})"); },
       "the template go requires go.mod of the app's own, and protects it as KUV's"},
      {"a required path that is a folder",
       [&] { server(R"({"key": "go", "start": ["x"], "required": ["internal"]})"); },
       "the template go requires internal, which it does not have"},
      {"a required path that is missing", [&] { server(R"({"key": "go", "start": ["x"], "required": ["no.go"]})"); },
       "the template go requires no.go, which it does not have"},
      {"a broken recipe", [&] { server("{"); }, fmt::format("read {}: ...", T("server/template.json"))},
      {"no blueprint", [&] { rm("blueprints"); }, "the templates' blueprint of a kind of thing: ..."},
      {"a guide topic no start reaches", [&] { Put(T("guide/server/extra.md"), "# Extra\nMore.\n"); },
       "the templates' guide: the guide's server/extra is reached from no start by following links"},
      {"no PostgreSQL schema", [&] { rm("schema/postgres"); }, "the templates have no schema for PostgreSQL: ..."},
  };
  for (const auto& row : rows) {
    // Makes the folder sound again, since the last row's was removed at the end of its turn.
    SetUp();
    row.spoil();
    auto c = LoadCatalog(Templates());
    ASSERT_FALSE(c) << row.name;
    const std::string& got = c.error().Message();
    if (row.error.ends_with("...")) {
      // Cuts off the three dots and compares only the start, because what follows comes from the
      // system or the JSON parser.
      EXPECT_TRUE(got.starts_with(row.error.substr(0, row.error.size() - 3))) << row.name << ": " << got;
    } else {
      EXPECT_EQ(got, row.error) << row.name;
    }
    fs::remove_all(Templates());
  }
}

// An app made from the templates, then given what a copy leaves behind.
class Copies : public Catalogs {
 protected:
  // Makes a real app from the templates and then adds files of both sorts: those a copy must carry
  // and those it must leave. A failed ASSERT in here keeps the test itself from running.
  void SetUp() override {
    Catalogs::SetUp();
    auto c = LoadCatalog(Templates());
    ASSERT_TRUE(c) << c.error().Message();
    // Kept in the fixture because the specs hold pointers to looks inside it, so it has to outlive
    // them.
    catalog_ = std::move(*c);
    ASSERT_TRUE(Scaffold(catalog_, {"Notes", "notes", catalog_.FindLook("a"), "sqlite"}, Src()));
    // The recipe lists "bin" as an output and "tools" as for development only, so neither is to be
    // copied.
    Put(Src() + "/server/bin/server", "built");
    Put(Src() + "/server/tools/gen.go", "development only");
    // Has the name of an output folder, but deeper down. Outputs are matched from the top of the
    // part, so this one is the app's own.
    Put(Src() + "/server/internal/bin/keep.go", "deeper: copied");
    Put(Src() + "/server/store.go", "package main // the app's own\n");
    Put(Src() + "/web/dist/index.html", "built");
    Put(Src() + "/web/src/Notes.tsx", "notes\n");
    Put(Src() + "/data/notes.db", "records");
    Put(Src() + "/.kuv/actions.json", "[]");
    Put(Src() + "/.kuv/build.log", "log");
    Put(Src() + "/.kuv/built/server", "published");
    Put(Src() + "/.kuv/kinds.json", "[]");
    Put(Src() + "/notes.txt", "top level");
    // One link to a file and one to a folder; a copy must carry neither the links nor what they
    // lead to.
    fs::create_symlink("/etc/hostname", Src() + "/web/src/link");
    fs::create_symlink("/etc", Src() + "/linked");
  }
  std::string Src() const { return dir_ / "notes"; }
  std::string Dst() const { return dir_ / "copy"; }
  // Gives a name and a look other than those of the app copied, so that what the copy says of
  // itself can be told from what it was copied from.
  Spec CopySpec() const { return {"Copy", "copy", catalog_.FindLook("b"), "sqlite"}; }
  Catalog catalog_;
};

TEST_F(Copies, CarriesTheAppsOwnFilesOnly) {
  // The false leaves the app's data behind; the last copy in this test passes true and gets it.
  auto r = CopyApp(catalog_, Src(), Dst(), false, "Copied from Notes", CopySpec());
  ASSERT_TRUE(r) << r.error().Message();
  // The copy is made under this name first, and the folder must be gone once the copy is done.
  EXPECT_FALSE(fs::exists(Dst() + ".making"));
  for (const char* kept : {"server/store.go", "server/internal/bin/keep.go", "web/src/Notes.tsx", ".kuv/kinds.json",
                           ".kuv/server.json", ".kuv/guide/server/start.md", "notes.txt"}) {
    EXPECT_EQ(Get(Dst() + "/" + kept), Get(Src() + "/" + kept)) << kept;
  }
  for (const char* left : {"server/bin", "server/tools", "web/dist", "data", ".kuv/actions.json", ".kuv/build.log",
                           ".kuv/built", "web/src/link", "linked"}) {
    // Looks at the entry itself, so a copied link would be found even if its target were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Dst() + "/" + left))) << left;
  }
  // The name the app shows comes from the new spec and not from the source.
  EXPECT_EQ(Get(Dst() + "/web/src/app.json"), "{\"name\":\"Copy\"}\n");
  auto head = Head(Dst());
  ASSERT_TRUE(head) << head.error().Message();
  // The copy starts its own history, so its first version is not the source's.
  EXPECT_NE(*head, *Head(Src())) << "a history of its own";

  ASSERT_TRUE(CopyApp(catalog_, Src(), dir_ / "withdata", true, "Copied from Notes", CopySpec()));
  EXPECT_EQ(Get(dir_ / "withdata/data/notes.db"), "records");
}

// Three failures: a destination that exists, a copy that breaks off after the files were made, and
// a source whose recipe is gone. What was there before must stay, and nothing new may remain.
TEST_F(Copies, AFailedCopyLeavesNothing) {
  Put(Dst() + "/mine", "there before");
  auto onto = CopyApp(catalog_, Src(), Dst(), false, "n", CopySpec());
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().Message(), Dst() + " already exists");
  EXPECT_EQ(Get(Dst() + "/mine"), "there before");
  // The refusal comes before the working folder is made or leaves none behind.
  EXPECT_FALSE(fs::exists(Dst() + ".making"));

  // A protected file the app turned into a folder: the server-owned files
  // cannot be brought up to date, after the copy was made.
  const std::string other = dir_ / "other";
  // A working folder from an earlier attempt, which must be gone in the end along with the new
  // one.
  Put(other + ".making/stale", "left by a crash");
  fs::remove(Src() + "/server/cmd/server/main.go");
  // Writing the file makes a folder where main.go was. That path is protected, so KUV has to write
  // a file there and cannot.
  Put(Src() + "/server/cmd/server/main.go/inside", "x");
  auto failed = CopyApp(catalog_, Src(), other, false, "n", CopySpec());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("write the copy's own pages: ")) << failed.error().Message();
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(other + ".making"));

  // The source now lacks the recipe of its screens; this failure must leave neither the copy nor
  // its working folder.
  fs::remove_all(Src() + "/.kuv/screens.json");
  auto unread = CopyApp(catalog_, Src(), other, false, "n", CopySpec());
  ASSERT_FALSE(unread);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(other + ".making"));
}

}  // namespace
}  // namespace kuv::workshop
