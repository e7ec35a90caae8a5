/*
 * Checks the app history from outside: the tests change files in a temporary app folder, call the
 * history functions and compare hashes, file contents and permissions. Where the stored form
 * matters, the git program reads the repository back, so the check does not rest on libgit2 alone.
 * The fixture has made the first version before a test body runs, and the later expectations in a
 * test build on the versions recorded earlier in it.
 */
#include "workshop/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "supervise/process.h"
#include "workshop/refused.h"
#include "workshop/testapp.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;
using testapp::Get;
using testapp::Put;

class HistoryTest : public ::testing::Test {
 protected:
  // Two source files and four files that must stay out are written before StartHistory, because
  // the first version takes in whatever source is there at that moment.
  void SetUp() override {
    Put(Root() + "/server/main.go", "package main\n");
    Put(Root() + "/server/migrations/0001_base.sql", "CREATE TABLE a (x INT);\n");
    Put(Root() + "/server/bin/server", "built");
    Put(Root() + "/web/dist/index.html", "built");
    Put(Root() + "/data/records", "data");
    Put(Root() + "/.kuv/server.json", "{}");
    auto started =
        StartHistory(Root(), testapp::ServerRecipe(), testapp::ScreensRecipe(), "", "Made from the templates");
    ASSERT_TRUE(started) << started.error().Message();
    ASSERT_TRUE(*started);
  }
  std::string Root() const { return dir_ / "app"; }
  // What the git program reads of the history libgit2 wrote.
  std::string Git(std::vector<std::string> args) {
    supervise::Command cmd;
    cmd.Path = "/usr/bin/git";
    cmd.Args = {"-C", Root()};
    cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
    // With HOME in the temporary folder and the system configuration off, the settings of the
    // machine running the tests cannot change what git prints.
    cmd.Env = {"HOME=" + dir_.Path(), "GIT_CONFIG_NOSYSTEM=1"};
    auto out = supervise::RunCollecting(base::Context::Background(), cmd, "");
    // A failure is only noted here, since gtest's ASSERT macros need a function that returns void.
    EXPECT_FALSE(out.Err) << out.Output;
    return out.Output;
  }
  testing::TempDir dir_;
};

TEST_F(HistoryTest, KeepsTheSourceAndOnlyTheSource) {
  EXPECT_EQ(Get(Root() + "/.gitignore"),
            "# Never the app's source: what a build makes, what the app keeps while it\n"
            "# runs, and KUV's own. Written by KUV.\n/.kuv/\n/data/\n/server/bin/\n/web/dist/\n/web/node_modules/\n");
  // Only the owner may read and write the ignore file: mode 0600.
  EXPECT_EQ(fs::status(Root() + "/.gitignore").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The empty author given in SetUp is recorded as KUV.
  EXPECT_EQ(Git({"log", "--format=%an <%ae> %s"}), "KUV <kuv@localhost> Made from the templates\n");
  EXPECT_EQ(Git({"ls-tree", "-r", "--name-only", "HEAD"}),
            ".gitignore\nserver/main.go\nserver/migrations/0001_base.sql\n");

  // A second start must return false and leave the ignore file as it stands, even when its text
  // differs from what StartHistory writes.
  Put(Root() + "/.gitignore", "changed by hand\n");
  auto again = StartHistory(Root(), testapp::ServerRecipe(), testapp::ScreensRecipe(), "", "again");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(Get(Root() + "/.gitignore"), "changed by hand\n");
}

TEST_F(HistoryTest, RecordsOnlyChanges) {
  auto head = Head(Root());
  ASSERT_TRUE(head);
  Put(Root() + "/data/records", "more data");
  Put(Root() + "/.kuv/server.json", "{\"x\": 1}");
  // Only ignored paths have changed, so Record makes no commit and hands back the hash it started
  // from.
  EXPECT_EQ(*Record(Root(), "nothing", "Ann"), *head);
  EXPECT_TRUE(*Unchanged(Root(), *head));

  auto one = RecordPublished(Root(), "Published", "Ann");
  // The source is the same both times, yet a publication is a version of its own, so the hashes
  // differ from each other and from the first.
  auto two = RecordPublished(Root(), "Published", "Ann");
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *head);
  EXPECT_NE(*one, *two);
  // The files still equal those of the first version, but two commits have followed it: equal
  // contents alone do not make Unchanged true.
  EXPECT_FALSE(*Unchanged(Root(), *head));

  Put(Root() + "/server/main.go", "package main\n// new\n");
  EXPECT_FALSE(*Unchanged(Root(), *two));
  // An author of nothing but blanks counts as none and also becomes KUV.
  auto three = Record(Root(), "Edited", "  ");
  ASSERT_TRUE(three);
  EXPECT_NE(*three, *two);
  EXPECT_THAT(Git({"log", "-1", "--format=%an %s"}), "KUV Edited\n");
}

TEST_F(HistoryTest, RestoresAVersionAndLeavesTheDataAlone) {
  const std::string first = *Head(Root());
  // Three differences for Restore to undo: a file added in a later version, one removed in it, and
  // below one that no version ever held.
  Put(Root() + "/server/added.go", "x");
  fs::remove(Root() + "/server/main.go");
  ASSERT_TRUE(Record(Root(), "changed", "Ann"));
  Put(Root() + "/server/untracked.go", "y");
  Put(Root() + "/data/records", "newer data");

  ASSERT_TRUE(Restore(Root(), first));
  EXPECT_FALSE(fs::exists(Root() + "/server/added.go"));
  EXPECT_FALSE(fs::exists(Root() + "/server/untracked.go"));
  EXPECT_EQ(Get(Root() + "/server/main.go"), "package main\n");
  EXPECT_EQ(Get(Root() + "/data/records"), "newer data");
  EXPECT_EQ(Get(Root() + "/server/bin/server"), "built");
  // A restored source file has mode 0640: the group may read it, others get nothing.
  EXPECT_EQ(fs::status(Root() + "/server/main.go").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(HistoryTest, ALinkLeftInTheFolderLeadsNowhere) {
  const std::string first = *Head(Root());
  Put(dir_ / "outside/main.go", "theirs");
  fs::remove_all(Root() + "/server");
  // The whole server folder is now a link, so writing server/main.go by its plain path would land
  // in the outside folder.
  fs::create_symlink(dir_ / "outside", Root() + "/server");
  // The link is not the version's: it goes, and the folder comes back.
  ASSERT_TRUE(Restore(Root(), first));
  EXPECT_EQ(Get(dir_ / "outside/main.go"), "theirs");
  EXPECT_FALSE(fs::is_symlink(Root() + "/server"));
  EXPECT_EQ(Get(Root() + "/server/main.go"), "package main\n");

  // A link kept in a version, pointing out, is put back as a file.
  fs::create_symlink(dir_ / "outside/main.go", Root() + "/server/link.go");
  // Git stores a link as its target path, which is why the file put back below contains that path
  // and not the target's contents.
  const std::string with_link = *Record(Root(), "a link", "");
  ASSERT_TRUE(Restore(Root(), with_link));
  EXPECT_EQ(Get(dir_ / "outside/main.go"), "theirs");
  EXPECT_FALSE(fs::is_symlink(Root() + "/server/link.go"));
  EXPECT_EQ(Get(Root() + "/server/link.go"), (dir_ / "outside/main.go"));

  Put(dir_ / "elsewhere/server/main.go", "theirs too");
  fs::create_directories(dir_ / "copy");
  fs::create_symlink(dir_ / "elsewhere/server", dir_ / "copy/server");
  // Unlike Restore, which replaces a link in the app's folder, WriteVersion fails when a link
  // stands where it needs a folder.
  ASSERT_FALSE(WriteVersion(Root(), first, dir_ / "copy"));
  EXPECT_EQ(Get(dir_ / "elsewhere/server/main.go"), "theirs too");
}

TEST_F(HistoryTest, VersionsAreFortyHexCharacters) {
  const std::string head = *Head(Root());
  // In turn: 39 characters, 40 with a last one that is not hexadecimal, and a text with a quote in
  // it.
  for (const std::string& bad : std::vector<std::string>{head.substr(1), head.substr(1) + "g", std::string("x\"y")}) {
    auto r = SchemaOf(Root(), bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::EndsWith("is not a version")) << bad;
  }
  EXPECT_EQ(SchemaOf(Root(), "x\"y").error().Message(), "\"x\\\"y\" is not a version");
  // A well-formed hash passes the check of its form and fails only at the lookup, with a different
  // message.
  auto missing = SchemaOf(Root(), std::string(40, 'a'));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("find the version: "));
}

TEST_F(HistoryTest, SchemaOfAVersion) {
  EXPECT_EQ(*SchemaOf(Root(), *Head(Root())), 1);
  Put(Root() + "/server/migrations/0012_more.sql", "x");
  // A name without a leading number does not count, so the highest is 12, from 0012_more.sql.
  Put(Root() + "/server/migrations/notes.sql", "x");
  EXPECT_EQ(*SchemaOf(Root(), *Record(Root(), "more", "")), 12);
  fs::remove_all(Root() + "/server/migrations");
  // A version with no migrations folder has schema 0 and is not an error.
  EXPECT_EQ(*SchemaOf(Root(), *Record(Root(), "none", "")), 0);
}

TEST_F(HistoryTest, PublicationsAreTheTags) {
  const std::string first = *Head(Root());
  ASSERT_TRUE(TagPublished(Root(), first, 3, "Ann", "  first words  "));
  Put(Root() + "/server/main.go", "package main\n// two\n");
  const std::string second = *Record(Root(), "two", "");
  // Tagging number 3 again replaces its tag: it now leads to the second version and carries Bob's
  // name.
  ASSERT_TRUE(TagPublished(Root(), second, 3, "Bob", ""));
  ASSERT_TRUE(TagPublished(Root(), first, 1, "", "old"));
  // Empty words still give the tag a message of its own, but Publications reports them as empty
  // below.
  EXPECT_EQ(Git({"tag", "-n", "-l", "published-3"}), "published-3     Published version 3\n");
  EXPECT_EQ(Git({"rev-list", "-n", "1", "published-3"}), second + "\n");
  Git({"tag", "published-9"});  // lightweight: not a publication

  auto pubs = Publications(Root());
  ASSERT_TRUE(pubs);
  ASSERT_EQ(pubs->size(), 2u);
  EXPECT_EQ(pubs->at(3).By, "Bob");
  EXPECT_EQ(pubs->at(3).Words, "");
  EXPECT_EQ(pubs->at(1).By, "KUV");
  EXPECT_EQ(pubs->at(1).Words, "old");

  ASSERT_TRUE(UntagPublished(Root(), 3));
  // Removing a tag that is already gone succeeds, so the call can be repeated.
  ASSERT_TRUE(UntagPublished(Root(), 3));
  EXPECT_EQ(Publications(Root())->size(), 1u);
  // A folder without a history gives an empty map, not an error.
  EXPECT_TRUE(Publications(dir_ / "nothing")->empty());
}

}  // namespace
}  // namespace kuv::workshop
