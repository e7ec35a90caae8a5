/*
 * These tests drive Project and the record functions against a real app folder in a temporary
 * place, made anew for each test. Most checks turn a result into one text through Outcome and
 * compare it with the exact refusal, so the wording in project.cpp is part of what is tested.
 * Files are often put or removed behind the Project's back, to show that it looks at the disk on
 * each call. The last two tests place a folder beside the app and check that links cannot lead to
 * it.
 */
#include "workshop/project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "workshop/confined.h"
#include "workshop/testapp.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;
using testapp::Get;
using testapp::Put;

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testapp::MakeApp(Root());
    Put(Root() + "/server/internal/app/notes.go", "package app\n");
    Put(Root() + "/web/src/Root.tsx", "root");
    Put(Root() + "/CONTRACT.md", "contract");
  }
  // The app is one level below the temporary folder, which leaves room for the "outside" folder
  // beside it that the link tests need.
  std::string Root() const { return dir_ / "app"; }
  Project Open(GoView go = {}) {
    auto p = Project::Open(Root(), std::move(go));
    // EXPECT is used because a fatal gtest assertion returns without a value and so cannot stand
    // in a function that returns a Project.
    EXPECT_TRUE(p) << p.error().Message();
    return std::move(*p);
  }
  testing::TempDir dir_;
};

// The reason of a refusal, or "ok", or the text of another failure.
template <typename T>
std::string Outcome(const base::Result<T>& r) {
  // The prefix on other failures keeps them from passing as a refusal with the same words.
  if (r) return "ok";
  if (auto refused = RefusalOf(r.error())) return refused->Reason;
  return "failed: " + r.error().Message();
}

std::string KindOf(const base::Error& e) {
  auto r = RefusalOf(e);
  return r ? r->Kind : "(not refused)";
}

// Checks the path rules through the public calls, since Resolve is private. Delete stands for a
// changing call because it needs no content, and Read for one that only looks.
TEST_F(ProjectTest, PathsAreTheAppsOwnOrRefused) {
  fs::create_directories(Root() + "/data");
  Put(Root() + "/web/dist/index.html", "x");
  Put(Root() + "/server/internal/kuv/identity.go", "package kuv\n");
  const Project p = Open();
  struct Case {
    const char* Path;
    bool Changing;
    const char* Want;
  } cases[] = {
      {"  web/src/Root.tsx \n", false, "ok"},
      {"server/../web/src/Root.tsx", false, "ok"},
      {"", false, "give the file's path inside the app, for example server/AGENTS.md"},
      {"   ", true, "give the file's path inside the app, for example server/AGENTS.md"},
      {"/etc/passwd", false, "/etc/passwd: give a path inside the app, measured from its folder (server/..., web/...)"},
      {"web\\src", false, "web\\src: give a path inside the app, measured from its folder (server/..., web/...)"},
      {"c:x", false, "c:x: give a path inside the app, measured from its folder (server/..., web/...)"},
      {"..", false, ".. is outside the app"},
      {".", false, ". is outside the app"},
      {"server/../../x", false, "server/../../x is outside the app"},
      {"data/x.txt", false, "data/x.txt is made by the build, not part of the app's source"},
      {".kuv/server.json", false, ".kuv/server.json is made by the build, not part of the app's source"},
      {".git/config", false, ".git/config is made by the build, not part of the app's source"},
      {"web/dist/index.html", false, "web/dist/index.html is made by the build, not part of the app's source"},
      {"server/bin", false, "server/bin is made by the build, not part of the app's source"},
      {"CONTRACT.md", false, "ok"},
      {"CONTRACT.md", true,
       "CONTRACT.md is KUV's (how the app knows who is using it, how it is built and served), and is not changed. Add "
       "a file of the app's own instead"},
      {"server/internal/kuv/deep/er.go", true,
       "server/internal/kuv/deep/er.go is KUV's (how the app knows who is using it, how it is built and served), and "
       "is not changed. Add a file of the app's own instead"},
  };
  for (const Case& c : cases) {
    std::string got;
    if (c.Changing) {
      got = Outcome(p.Delete(c.Path));
      // A missing file is reported only after the path was accepted, so for this table it counts
      // as "ok". That lets cases name paths that do not exist.
      if (got.find("does not exist") != std::string::npos) got = "ok";
    } else {
      got = Outcome(p.Read(c.Path));
      // A folder is an accepted path as well; what Read makes of it is tested elsewhere.
      if (got.find("is a folder") != std::string::npos || got.find("does not exist") != std::string::npos) got = "ok";
    }
    EXPECT_EQ(got, c.Want) << "path " << c.Path;
  }
}

// Covers both sides of the limit: 524288 bytes are read, one more is refused.
TEST_F(ProjectTest, ReadsUpToTheSourceLimit) {
  Put(Root() + "/web/src/big.txt", std::string(kMaxSourceBytes, 'a'));
  Put(Root() + "/web/src/bigger.txt", std::string(kMaxSourceBytes + 1, 'a'));
  // The length is given because a string made from the bare literal would end at the zero byte and
  // hold only "a".
  Put(Root() + "/web/src/zero.bin", std::string("a\0b", 3));
  const Project p = Open();
  auto big = p.Read("web/src/big.txt");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Content.size(), kMaxSourceBytes);
  EXPECT_EQ(big->Hash, Hash(big->Content));
  EXPECT_EQ(Outcome(p.Read("web/src/bigger.txt")),
            "web/src/bigger.txt is 524289 bytes, larger than a source file should be");
  EXPECT_EQ(Outcome(p.Read("web/src/zero.bin")), "web/src/zero.bin is not a text file");
  EXPECT_EQ(Outcome(p.Read("web/src")), "web/src is a folder: list it with app_files");
  EXPECT_EQ(Outcome(p.Read("web/none")), "web/none does not exist");
  EXPECT_EQ(Outcome(p.Write("web/src/new.txt", std::string(kMaxSourceBytes + 1, 'a'), "")),
            "that is larger than a source file should be");
}

// The first half shows what a listing leaves out, the second where it is cut.
TEST_F(ProjectTest, ListsAtMostThreeThousandFiles) {
  for (const char* hidden : {".git/x", "data/x", ".kuv/x", "web/dist/x", "web/node_modules/a/b", "server/bin/server"}) {
    Put(Root() + "/" + hidden, "x");
  }
  // Its name begins with that of the hidden web/dist, so it would be missing if hidden folders
  // were matched by prefix alone.
  Put(Root() + "/web/dist2", "a file named like no folder the build makes");
  // The link points at a regular file of the app and still must not be listed, because links are
  // not followed.
  fs::create_symlink(Root() + "/CONTRACT.md", Root() + "/web/link");
  const Project p = Open();
  auto few = p.Files("");
  ASSERT_TRUE(few);
  EXPECT_THAT(few->Paths,
              ::testing::ElementsAre("CONTRACT.md", "server/internal/app/notes.go", "web/dist2", "web/src/Root.tsx"));
  EXPECT_FALSE(few->Truncated);
  EXPECT_EQ(Outcome(p.Files("web/none")), "web/none does not exist");

  fs::remove_all(Root() + "/web");
  fs::remove(Root() + "/CONTRACT.md");
  fs::create_directories(Root() + "/web/many");
  // Of the earlier files only notes.go is left to list, so 2999 more make exactly 3000. The full
  // list must not be marked as cut; the file added afterwards makes it so.
  for (int i = 0; i < 2999; i++) Put(Root() + "/web/many/" + std::to_string(i), "");
  auto exactly = p.Files("");
  ASSERT_TRUE(exactly);
  EXPECT_EQ(exactly->Paths.size(), 3000u);
  EXPECT_FALSE(exactly->Truncated);
  Put(Root() + "/web/many/one-more", "");
  auto more = p.Files("");
  ASSERT_TRUE(more);
  EXPECT_EQ(more->Paths.size(), 3000u);
  EXPECT_TRUE(more->Truncated);
}

// Walks one file through creation, refused overwrites and an accepted one, then tries rules, edits
// and deletion. The steps build on each other, so their order matters.
TEST_F(ProjectTest, ChangesAreHeldToHashesAndRules) {
  const Project p = Open();
  // The hash given here fits nothing, and is ignored because there is no present content to
  // compare it with.
  auto made = p.Write("web/src/new.ts", "one", "whatever");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->Created);
  EXPECT_EQ(fs::status(Root() + "/web/src/new.ts").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  auto unseen = p.Write("web/src/new.ts", "two", "");
  ASSERT_FALSE(unseen);
  EXPECT_EQ(KindOf(unseen.error()), "unseen");
  auto stale = p.Write("web/src/new.ts", "two", Hash("other"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(Outcome(stale), "web/src/new.ts changed since it was read: read it again");
  EXPECT_EQ(KindOf(stale.error()), "unseen");
  // The hash returned by a write can be passed to the next one, without a read between them.
  auto again = p.Write("web/src/new.ts", "two", made->Hash);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(Get(Root() + "/web/src/new.ts"), "two");

  auto bad = p.Write("server/internal/api/x.go", "package app\n", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(KindOf(bad.error()), "rules");
  EXPECT_EQ(Outcome(bad),
            "server/internal/api/x.go was not written, because it breaks the app's rules:\n- "
            "server/internal/api/x.go:1: a file of internal/api is in package api. Start it with: package api\nWrite "
            "it again without these.");
  // The rules run before the write, so a refused file does not even leave its new folder behind.
  EXPECT_FALSE(fs::exists(Root() + "/server/internal/api"));

  Put(Root() + "/web/src/three.txt", "x x x");
  auto three = p.Edit("web/src/three.txt", "x", "y", false, "");
  ASSERT_FALSE(three);
  EXPECT_EQ(Outcome(three),
            "the text to replace is in web/src/three.txt 3 times: include more of the lines around "
            "it, or pass all");
  EXPECT_EQ(KindOf(three.error()), "no-match");
  auto none = p.Edit("web/src/three.txt", "z", "y", false, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(KindOf(none.error()), "no-match");
  // The replacement is longer than the text found, which would show a position carried over
  // wrongly from one match to the next.
  auto all = p.Edit("web/src/three.txt", "x", "yy", true, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Count, 3);
  EXPECT_EQ(Get(Root() + "/web/src/three.txt"), "yy yy yy");
  EXPECT_EQ(all->Hash, Hash("yy yy yy"));
  EXPECT_EQ(Outcome(p.Edit("web/src/three.txt", "", "y", false, "")), "give the exact text to replace in find");
  EXPECT_EQ(Outcome(p.Edit("web/src/gone.txt", "a", "b", false, "")),
            "web/src/gone.txt does not exist: make it with app_write_file");
  auto broken = p.Edit("server/internal/app/notes.go", "package app", "package api", false, "");
  ASSERT_FALSE(broken);
  EXPECT_EQ(KindOf(broken.error()), "rules");
  // The refused edit must leave the old content in place.
  EXPECT_EQ(Get(Root() + "/server/internal/app/notes.go"), "package app\n");

  EXPECT_EQ(Outcome(p.Delete("web/src")), "web/src is a folder: remove the files in it one by one");
  EXPECT_EQ(Outcome(p.Delete("web/src/gone.txt")), "web/src/gone.txt does not exist");
  EXPECT_EQ(Outcome(p.Delete("web/src/three.txt")), "ok");
  EXPECT_FALSE(fs::exists(Root() + "/web/src/three.txt"));
}

// Three files are noted as run, then each way of changing one is tried. Later steps compare the
// record with what is left in the folder.
TEST_F(ProjectTest, MigrationsThatRanStayAsTheyRan) {
  const std::string ran = "CREATE TABLE notes (id INT);\n";
  Put(Root() + "/server/migrations/0002_notes.sql", ran);
  Put(Root() + "/server/migrations/notes.sql", "SELECT 1;\n");
  Put(Root() + "/server/migrations/0003_more.sql", "CREATE TABLE more (id INT);\n");
  ASSERT_TRUE(NoteApplied(Root(), Root() + "/server/migrations"));
  EXPECT_EQ(fs::status(Root() + "/.kuv/applied.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string record = Get(Root() + "/.kuv/applied.json");
  // The opening brace, line break, indent, name and punctuation take 23 characters, so 27 reach
  // four digits into the hash. This fixes the layout and the first key.
  EXPECT_EQ(record.substr(0, 27), "{\n  \"0002_notes.sql\": \"" + Hash(ran).substr(0, 4));
  EXPECT_NE(record.back(), '\n');

  const Project p = Open();
  const std::string guard =
      "server/migrations/0002_notes.sql has already run on the app's records, so a change to it would never reach "
      "them. Make the change in a new migration with the next number (server/migrations/NNNN_name.sql)";
  // Writing the same bytes again is allowed, since the hash still equals the recorded one.
  EXPECT_EQ(Outcome(p.Write("server/migrations/0002_notes.sql", ran, Hash(ran))), "ok");
  EXPECT_EQ(Outcome(p.Write("server/migrations/0002_notes.sql", ran + "-- x\n", Hash(ran))), guard);
  EXPECT_EQ(Outcome(p.Edit("server/migrations/0002_notes.sql", "notes", "notas", false, "")), guard);
  EXPECT_EQ(Outcome(p.Delete("server/migrations/0002_notes.sql")), guard);
  // The same file name one folder deeper is not a migration of the app, so the record does not
  // guard it.
  Put(Root() + "/server/migrations/old/0002_notes.sql", "x");
  EXPECT_EQ(Outcome(p.Delete("server/migrations/old/0002_notes.sql")), "ok");

  // A file that is gone keeps its entry; notes.sql is noted and counts 0.
  fs::remove(Root() + "/server/migrations/0003_more.sql");
  // Noting again must add to the record, not rebuild it: 0003_more.sql is no longer in the folder.
  ASSERT_TRUE(NoteApplied(Root(), Root() + "/server/migrations"));
  auto applied = ReadApplied(Root());
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->size(), 3u);
  EXPECT_TRUE(applied->contains("notes.sql"));
  // The records stay at 3 through the entry of the deleted file, while the source now reaches only
  // 2.
  EXPECT_EQ(*RecordsSchema(Root()), 3);
  EXPECT_EQ(*BuildSchema(Root()), 2);
  // A folder that does not exist is accepted and notes nothing.
  EXPECT_TRUE(NoteApplied(Root(), Root() + "/elsewhere"));

  EXPECT_EQ(MigrationNumber("0007_add_notes.sql"), 7);
  EXPECT_EQ(MigrationNumber("0007.sql"), 0);
  EXPECT_EQ(MigrationNumber("0007_notes.txt"), 0);
}

TEST_F(ProjectTest, NothingRecordedIsNothingRun) {
  EXPECT_EQ(*RecordsSchema(Root()), 0);
  EXPECT_EQ(*BuildSchema(Root()), 0);
  // This is valid JSON but not an object, so it must fail instead of reading as an empty record.
  Put(Root() + "/.kuv/applied.json", "[1]");
  auto bad = ReadApplied(Root());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("read the migrations that have run: "));
}

// The record is carried over as the same bytes, and its value is not compared with any file.
TEST_F(ProjectTest, LeavesTheOlderPublishedLayout) {
  Put(Root() + "/.kuv/live/.kuv/applied.json", "{\"0001_base.sql\": \"abc\"}");
  Put(Root() + "/.kuv/live/server/bin/server", "x");
  ASSERT_TRUE(LeavePublished(Root()));
  EXPECT_EQ(Get(Root() + "/.kuv/applied.json"), "{\"0001_base.sql\": \"abc\"}");
  EXPECT_FALSE(fs::exists(Root() + "/.kuv/live"));
  // A second run finds no copy and still succeeds, so the call can be repeated.
  EXPECT_TRUE(LeavePublished(Root()));
}

// The link sits at an allowed path inside web, so only resolving it shows that it leads out.
// Reading through it, writing through it and deleting the link itself are all refused.
TEST_F(ProjectTest, LinksOutOfTheAppLeadNowhere) {
  Put(dir_ / "outside/secret.txt", "secret");
  fs::create_symlink(dir_ / "outside", Root() + "/web/out");
  const Project p = Open();
  EXPECT_EQ(Outcome(p.Read("web/out/secret.txt")), kLeadsOut);
  EXPECT_EQ(Outcome(p.Read("web/out")), kLeadsOut);
  EXPECT_EQ(Outcome(p.Write("web/out/secret.txt", "mine", "")), kLeadsOut);
  EXPECT_EQ(Outcome(p.Delete("web/out")), kLeadsOut);
  EXPECT_EQ(Get(dir_ / "outside/secret.txt"), "secret");
}

// Shows that the check in Resolve is not the only one: the folder turns into a link after that
// check, and the write itself has to refuse.
TEST_F(ProjectTest, ALinkSwappedInDuringAWriteLeadsNowhere) {
  Put(dir_ / "outside/notes.go", "theirs");
  // The source rules run between the path's check and the write: the moment
  // a process of the app could put a link where the folder was.
  GoView go;
  // Returning true lets the source pass as valid Go, so the refusal cannot come from the rules.
  go.Parses = [this](std::string_view) {
    fs::remove_all(Root() + "/server/internal/app");
    fs::create_symlink(dir_ / "outside", Root() + "/server/internal/app");
    return true;
  };
  const Project p = Open(go);
  // Reading does not run the rules, so the folder is still the real one here and its hash is valid
  // for the write that follows.
  auto read = p.Read("server/internal/app/notes.go");
  ASSERT_TRUE(read);
  auto w = p.Write("server/internal/app/notes.go", "package app\n\nvar x = 1\n", read->Hash);
  ASSERT_FALSE(w);
  EXPECT_EQ(Outcome(w), kLeadsOut);
  // The outside folder holds a file of the same name, which a write that followed the link would
  // have replaced.
  EXPECT_EQ(Get(dir_ / "outside/notes.go"), "theirs");
}

}  // namespace
}  // namespace kuv::workshop
