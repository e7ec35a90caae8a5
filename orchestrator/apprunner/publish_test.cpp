/*
 * Runs the publishing functions and TakeProgram against a small app written into a temporary
 * folder. The fixture lays out sources, outputs and screens as if a build had just finished; a
 * test then removes, replaces or changes something, calls the function and reads the resulting
 * folders back. Tests that spoil the app in a loop call SetUp again to restore it for the next
 * round.
 */
#include "apprunner/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "apprunner/programs.h"
#include "testing/tempdir.h"
#include "workshop/testapp.h"

namespace kuv::apprunner {
namespace {

namespace fs = std::filesystem;
using workshop::testapp::Get;
using workshop::testapp::Put;

// A built app: its server program and a generated file under the server's
// outputs, its migrations and its built screens.
class Built : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = workshop::testapp::ServerRecipe();
    // "bin" is a folder and "gen" a single file, so both kinds get copied. "absent" is never made,
    // so each successful build here also shows that a missing output is passed over.
    server_.Outputs = {"bin", "gen", "absent"};
    screens_ = workshop::testapp::ScreensRecipe();
    workshop::testapp::MakeApp(Root(), server_, screens_);
    Put(Root() + "/server/cmd/server/main.go", "package main\n");
    Put(Root() + "/server/bin/server", "the program");
    Put(Root() + "/server/gen", "generated");
    Put(Root() + "/server/migrations/0001_base.sql", "CREATE TABLE a (b INT);\n");
    Put(Root() + "/web/src/main.ts", "console.log(1)\n");
    Put(Root() + "/web/dist/index.html", "<html></html>");
    Put(Root() + "/web/dist/assets/app.js", "app()");
  }
  std::string Root() const { return dir_ / "app"; }
  std::string At(std::string_view rel) const { return fmt::format("{}/{}", Root(), rel); }
  // Looks at the entry itself and not through it, so a link counts as there even when its target
  // does not exist.
  bool There(std::string_view rel) const { return fs::exists(fs::symlink_status(At(rel))); }
  // Holds pointers to the fixture's recipes, so it is good only while the fixture lives.
  workshop::Target Target() const { return {Root(), &server_, &screens_, "sqlite", ""}; }

  testing::TempDir dir_;
  workshop::Recipe server_;
  workshop::Recipe screens_;
};

TEST_F(Built, NothingIsWrittenForAnAppThatIsNotBuilt) {
  for (std::string_view missing : {"web/dist/index.html", "server/bin/server"}) {
    // Puts back what the round before removed, so that only one file is missing at a time.
    SetUp();
    fs::remove(At(missing));
    // Both calls run while the list is being made, before the first check; neither may leave a
    // work folder behind.
    for (auto made : {PublishBuild(Target(), 1), StageBuild(Target())}) {
      ASSERT_FALSE(made) << missing;
      EXPECT_TRUE(base::Is(made.error(), ErrNotBuilt)) << made.error().Message();
    }
    EXPECT_FALSE(There(".kuv/published.new")) << missing;
    EXPECT_FALSE(There(".kuv/staged.new")) << missing;
    EXPECT_FALSE(There(".kuv/published")) << missing;
  }
}

TEST_F(Built, TheFirstPublicationCopiesWhatTheBuildMade) {
  // What an app process may leave in its outputs: a link out of the app.
  ASSERT_EQ(::symlink("/etc/hostname", At("web/dist/assets/leak").c_str()), 0);
  // An app without migrations can still be published.
  fs::remove_all(At("server/migrations"));
  ASSERT_TRUE(PublishBuild(Target(), 3));

  EXPECT_EQ(Get(At(".kuv/published/server/bin/server")), "the program");
  EXPECT_EQ(Get(At(".kuv/published/server/gen")), "generated");
  EXPECT_EQ(Get(At(".kuv/published/web/dist/assets/app.js")), "app()");
  EXPECT_EQ(Get(At(".kuv/published/version")), "3");
  EXPECT_EQ(fs::status(At(".kuv/published/version")).permissions() & fs::perms::all, fs::perms(0600));
  // The leak is looked for as an entry, so this also rules out that the link was copied as a link.
  for (std::string_view left_out :
       {".kuv/published/server/absent", ".kuv/published/server/migrations", ".kuv/published/web/dist/assets/leak",
        ".kuv/published/server/cmd", ".kuv/published/web/src", ".kuv/published.old", ".kuv/published.new"}) {
    EXPECT_FALSE(There(left_out)) << left_out;
  }
  auto published = ReadPublished(Root());
  ASSERT_TRUE(published);
  ASSERT_TRUE(*published);
  EXPECT_EQ((*published)->Version, 3);
}

// The build folder is the steps' to write: what is copied out of it is
// read through no link, and no file keeps a bit that would run it as its
// owner, root for a server run as root.
TEST_F(Built, WhatTheBuildMadeIsCopiedAsPlainFilesOnly) {
  // Lies beside the app folder, so the copy could reach it only by following a link.
  Put(dir_ / "secret/key", "the state folder's key");
  fs::remove(At("server/gen"));
  ASSERT_EQ(::symlink((dir_ / "secret").c_str(), At("server/gen").c_str()), 0);
  // Opening a pipe that has no writer can block for good, so the copy has to recognise it and
  // leave it out.
  ASSERT_EQ(::mkfifo(At("web/dist/assets/pipe").c_str(), 0600), 0);
  // Sets the set-user-ID bit on top of 0755; the staged copy below must come out as plain 0755.
  fs::permissions(At("server/bin/server"), fs::perms(04755), fs::perm_options::replace);
  ASSERT_TRUE(StageBuild(Target()));
  EXPECT_FALSE(There(".kuv/staged/server/gen")) << "a linked output folder";
  EXPECT_FALSE(There(".kuv/staged/web/dist/assets/pipe"));
  EXPECT_EQ(Get(At(".kuv/staged/web/dist/assets/app.js")), "app()");
  EXPECT_EQ(fs::status(At(".kuv/staged/server/bin/server")).permissions(), fs::perms(0755));

  // SetUp writes server/gen again, and the path is still a link to the secret folder, so it has to
  // go first.
  fs::remove(At("server/gen"));
  fs::remove(At("web/dist/assets/pipe"));

  // A program or a page that is a link is no build at all.
  for (std::string_view rel : {"server/bin/server", "web/dist/index.html"}) {
    // Restores the app, so that the one link made next is all that is wrong with it.
    SetUp();
    fs::remove(At(rel));
    ASSERT_EQ(::symlink((dir_ / "secret/key").c_str(), At(rel).c_str()), 0);
    auto staged = StageBuild(Target());
    ASSERT_FALSE(staged) << rel;
    EXPECT_TRUE(base::Is(staged.error(), ErrNotBuilt)) << staged.error().Message();
    // The next SetUp writes to this path and could write through the link into the key, which is
    // compared once more at the end.
    fs::remove(At(rel));
  }
  EXPECT_EQ(Get(dir_ / "secret/key"), "the state folder's key");
}

// The program a step builds for another platform is taken by the server out
// of the step's own folder; the step never writes the build folder.
TEST_F(Built, TheProgramOfAPlatformIsTakenOnlyAsAPlainFile) {
  const std::string made = dir_ / "made";
  const std::string folder = dir_ / "build-folder";
  fs::create_directories(made);
  fs::create_directories(folder);
  Put(dir_ / "secret/key", "the state folder's key");
  ASSERT_EQ(::symlink((dir_ / "secret/key").c_str(), (made + "/server").c_str()), 0);
  auto taken = TakeProgram(made, "server", folder, "programs/linux-amd64/server");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "the build's server is not a plain file");
  // Nothing of this name was made, which gives a message of its own, apart from that for a file of
  // the wrong kind.
  taken = TakeProgram(made, "server.exe", folder, "programs/windows-amd64/server.exe");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "the build made no server.exe");
  // The refusal came before anything was written to the build folder.
  EXPECT_FALSE(fs::exists(folder + "/programs/linux-amd64/server"));

  fs::remove(made + "/server");
  // The same call succeeds once a plain file stands where the link was.
  Put(made + "/server", "the program");
  ASSERT_TRUE(TakeProgram(made, "server", folder, "programs/linux-amd64/server"));
  EXPECT_EQ(Get(folder + "/programs/linux-amd64/server"), "the program");
  EXPECT_EQ(fs::status(folder + "/programs/linux-amd64/server").permissions(), fs::perms(0750));
}

TEST_F(Built, WhatACrashLeftIsRemovedAndTheBuildReplacedWhole) {
  ASSERT_TRUE(PublishBuild(Target(), 1));
  // Placed in the live folder: it must vanish with the next publication, which replaces the folder
  // and does not merge into it.
  Put(At(".kuv/published/stale"), "of the first build");
  for (std::string_view left :
       {".kuv/published.new/x", ".kuv/published.old/x", ".kuv/staged.new/x", ".kuv/staged.old/x"}) {
    // Each leftover holds a file, so a plain rename onto it or a removal of empty folders only
    // would not do.
    Put(At(left), "left by a crash");
  }
  Put(At("server/bin/server"), "the second program");
  ASSERT_TRUE(PublishBuild(Target(), 2));
  ASSERT_TRUE(StageBuild(Target()));

  EXPECT_EQ(Get(At(".kuv/published/server/bin/server")), "the second program");
  EXPECT_EQ(Get(At(".kuv/published/version")), "2");
  for (std::string_view gone :
       {".kuv/published/stale", ".kuv/published.new", ".kuv/published.old", ".kuv/staged.new", ".kuv/staged.old"}) {
    EXPECT_FALSE(There(gone)) << gone;
  }
}

TEST_F(Built, StagedFollowsTheSource) {
  // Fails the test on an error and then answers false, so the value is read only when there is
  // one.
  auto staged = [&] {
    auto s = Staged(Target());
    EXPECT_TRUE(s) << s.error().Message();
    return s && *s;
  };
  // With no staged folder yet the answer is false and not an error.
  EXPECT_FALSE(staged());
  ASSERT_TRUE(StageBuild(Target()));
  EXPECT_TRUE(staged());
  // Outputs and the server's own folders are no source.
  Put(At("server/bin/server"), "rebuilt");
  Put(At("data/records.db"), "records");
  EXPECT_TRUE(staged());
  // A change to a source file changes the hash, so the staged build is out of date until it is
  // staged again.
  Put(At("web/src/main.ts"), "console.log(2)\n");
  EXPECT_FALSE(staged());
  ASSERT_TRUE(StageBuild(Target()));
  EXPECT_TRUE(staged());
}

TEST_F(Built, BuiltAsIsNeedsTheMarkAndTheOutputs) {
  auto as_is = [&] {
    auto b = BuiltAsIs(Target());
    EXPECT_TRUE(b) << b.error().Message();
    return b && *b;
  };
  EXPECT_FALSE(as_is());
  auto hash = workshop::SourceHash(Target());
  ASSERT_TRUE(hash);
  // The test writes the mark itself, with the hash of the source as it stands, to get a matching
  // build without running one.
  Put(At(".kuv/built"), *hash);
  EXPECT_TRUE(as_is());
  // The hash still matches here, since outputs are not part of the source; the missing page alone
  // turns the answer to false.
  fs::remove(At("web/dist/index.html"));
  EXPECT_FALSE(as_is());
  Put(At("web/dist/index.html"), "<html></html>");
  // The page is back, so this time only the changed source can be the cause.
  Put(At("server/cmd/server/main.go"), "package main // changed\n");
  EXPECT_FALSE(as_is());
}

TEST_F(Built, AStagedBuildIsPublishedOnce) {
  // Gives the staged build an earlier publication to replace, so the cleanup of ".old" is tested
  // as well.
  ASSERT_TRUE(PublishBuild(Target(), 4));
  ASSERT_TRUE(StageBuild(Target()));
  // Read now, because publishing renames the staged folder away, and its source mark goes along
  // into the published one.
  const std::string source = Get(At(".kuv/staged/source"));
  ASSERT_TRUE(PublishStaged(Root(), 5));
  EXPECT_EQ(Get(At(".kuv/published/version")), "5");
  EXPECT_EQ(Get(At(".kuv/published/source")), source);
  EXPECT_FALSE(There(".kuv/staged"));
  EXPECT_FALSE(There(".kuv/published.old"));

  // Nothing is staged any more, so this must fail and leave version 5 published.
  auto again = PublishStaged(Root(), 6);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNotBuilt));
  EXPECT_EQ(Get(At(".kuv/published/version")), "5");
}

TEST_F(Built, ASwapThatFailsPutsTheOldFolderBack) {
  ASSERT_TRUE(PublishBuild(Target(), 1));
  // The published folder has already been moved to ".old" when renaming the missing folder fails,
  // so it has to be renamed back. The checks below find version 1 in place and no ".old".
  auto swapped = SwapInto(At(".kuv/nothing-here"), At(".kuv/published"));
  ASSERT_FALSE(swapped);
  EXPECT_EQ(Get(At(".kuv/published/version")), "1");
  EXPECT_FALSE(There(".kuv/published.old"));
}

TEST_F(Built, ReadPublishedReadsTheVersionFile) {
  struct Case {
    const char* content;  // nullptr: no file
    std::optional<int64_t> version;
    std::string error;
  };
  // No file means nothing is published, while an empty file is an error. The last number has 20
  // digits and INT64_MAX only 19, so it fails on overflow. Errors quote the text untrimmed, as the
  // line feed after "-3" shows.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, ""},
      {" 7\n", 7, ""},
      {"0", 0, ""},
      {"seven", std::nullopt, R"(read which version is published: "seven")"},
      {"-3\n", std::nullopt, R"(read which version is published: "-3\n")"},
      {"", std::nullopt, R"(read which version is published: "")"},
      {"99999999999999999999", std::nullopt, R"(read which version is published: "99999999999999999999")"},
  };
  for (const auto& c : cases) {
    // Clears the case before, so that the one without a file really finds none.
    fs::remove_all(At(".kuv/published"));
    if (c.content != nullptr) Put(At(".kuv/published/version"), c.content);
    auto read = ReadPublished(Root());
    // A string cannot be made from a null pointer, so that case gets a name of its own.
    const std::string name = c.content == nullptr ? "no file" : c.content;
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << name;
      EXPECT_EQ(read.error().Message(), c.error) << name;
      continue;
    }
    ASSERT_TRUE(read) << name << ": " << read.error().Message();
    // Stops the test on a mismatch, since the version below may be read only when there is one.
    ASSERT_EQ(read->has_value(), c.version.has_value()) << name;
    if (c.version) {
      EXPECT_EQ((*read)->Version, *c.version) << name;
    }
  }
}

}  // namespace
}  // namespace kuv::apprunner
