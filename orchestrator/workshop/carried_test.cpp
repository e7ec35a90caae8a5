// Carried builds and packed folders as another installation might send
// them, sound or hostile.
#include "workshop/carried.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/tempdir.h"
#include "workshop/history.h"
#include "workshop/testapp.h"
#include "ziparchive/ziparchive.h"
#include "ziparchive/zipwriter.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;
using testapp::Get;
using testapp::Put;
namespace zip = ziparchive::testkit;
using zip::File;

// A build archive that ReadCarried takes, which the tests below spoil in one respect at a time.
// The programs hold only a word each, so the tests expect a program to be told by its path and not
// by the format of its content.
std::vector<File> SoundBuild() {
  return {{"version", "7\n"},
          {"recipes/server.json", R"({"Contract": 3, "start": ["bin/server", "-x"]})"},
          {"recipes/screens.json", "{}"},
          {"programs/linux-amd64/server", "ELF"},
          {"programs/darwin-arm64/server", "Mach-O"},
          {"programs/windows-amd64/server.exe", "PE"},
          {"server/migrations/0001_base.sql", "--"},
          {"web/dist/assets/deep/a.js", "js"}};
}

// Takes the list by value, so each row changes a copy of its own and no change reaches the next
// row.
std::vector<File> With(std::vector<File> files, std::function<void(std::vector<File>&)> change) {
  change(files);
  return files;
}

// The zip writer refuses a name twice; the names in the headers are
// patched afterwards, to a name of the same length.
std::string Renamed(std::string zip, std::string_view from, std::string_view to) {
  // A zip names an entry in its local header and again in the central directory, so every
  // occurrence is replaced. The search goes on from the same place and ends because "version" does
  // not contain "versiox"; a replacement that held the searched name would loop forever. An equal
  // length keeps the offsets stored in the zip right.
  for (auto at = zip.find(from); at != std::string::npos; at = zip.find(from, at)) zip.replace(at, from.size(), to);
  return zip;
}

TEST(CarriedBuilds, ReadsWhatABuildSays) {
  auto c = ReadCarried(zip::Zip(SoundBuild()));
  ASSERT_TRUE(c) << c.error().Message();
  // The entry holds "7" and a line break, so a trailing line break must not spoil the number.
  EXPECT_EQ(c->Version, 7);
  EXPECT_EQ(c->Contract, 3);
  EXPECT_EQ(c->Start, "bin/server");
  // Each name is the folder below programs/, so programs/windows-amd64/server.exe counts as
  // windows-amd64. The set sorts them, whatever order the archive has.
  EXPECT_EQ(c->Programs, (std::set<std::string>{"darwin-arm64", "linux-amd64", "windows-amd64"}));
  // Holds only where the tests run on one of the three platforms SoundBuild carries.
  EXPECT_TRUE(c->Programs.contains(ThisPlatform()));
}

// Each row spoils the sound build once and names the exact refusal, so a row fails both when the
// archive is taken and when another check refuses it first.
TEST(CarriedBuilds, RefusesWhatAnExportNeverWrites) {
  auto replace = [](std::string name, std::string content) {
    // Captures by copy, because the name and content are parameters that are gone by the time With
    // runs the change.
    return [=](std::vector<File>& f) {
      for (auto& file : f) {
        if (file.Name == name) file.Content = content;
      }
    };
  };
  auto add = [](File extra) { return [=](std::vector<File>& f) { f.push_back(extra); }; };
  auto drop = [](std::string name) {
    // The outer function keeps a copy of the name; the inner one may refer to it, since erase_if
    // is done with it before the outer one returns.
    return [=](std::vector<File>& f) { std::erase_if(f, [&](const File& x) { return x.Name == name; }); };
  };
  struct Row {
    const char* name;
    std::string archive;
    std::string error;
  };
  // A third value of true in an entry makes it a symbolic link whose content is the target. The
  // last row unpacks to 268435457 bytes, one more than kCarriedBudget, while its header declares
  // 1, so it is refused only if the bytes that come out are counted.
  const std::vector<Row> rows = {
      {"not a zip", "PK but no", "its build cannot be read"},
      {"an extra file", zip::Zip(With(SoundBuild(), add({"notes.txt", "x"}))),
       R"(its build holds "notes.txt", which an export never writes)"},
      {"the version twice", Renamed(zip::Zip(With(SoundBuild(), add({"versiox", "8"}))), "versiox", "version"),
       R"(its build holds "version", which an export never writes)"},
      {"a link where the screens go", zip::Zip(With(SoundBuild(), add({"web/dist/x.js", "/etc/passwd", true}))),
       R"(its build holds "web/dist/x.js", which an export never writes)"},
      {"a migration in a subfolder", zip::Zip(With(SoundBuild(), add({"server/migrations/a/0002_x.sql", ""}))),
       R"(its build holds "server/migrations/a/0002_x.sql", which an export never writes)"},
      {"a step out of the screens", zip::Zip(With(SoundBuild(), add({"web/dist/../../x", ""}))),
       R"(its build holds "web/dist/../../x", which an export never writes)"},
      {"version 0", zip::Zip(With(SoundBuild(), replace("version", "0"))),
       "its build does not say which version it is"},
      {"version -3", zip::Zip(With(SoundBuild(), replace("version", "-3"))),
       "its build does not say which version it is"},
      {"version in letters", zip::Zip(With(SoundBuild(), replace("version", "seven"))),
       "its build does not say which version it is"},
      {"a start without a folder",
       zip::Zip(With(SoundBuild(), replace("recipes/server.json", R"({"start": ["server"]})"))),
       "its build does not say how it starts"},
      {"a start that climbs",
       zip::Zip(With(SoundBuild(), replace("recipes/server.json", R"({"start": ["../bin/x"]})"))),
       "its build does not say how it starts"},
      {"no screens recipe", zip::Zip(With(SoundBuild(), drop("recipes/screens.json"))), "its build is not whole"},
      {"a version that unpacks past the budget, declared as one byte", zip::Bomb("version", "7", kCarriedBudget + 1, 1),
       "it is larger than KUV takes"},
  };
  for (const auto& row : rows) {
    auto c = ReadCarried(row.archive);
    // Stops the test here, as a result that succeeded has no error for the next line to read.
    ASSERT_FALSE(c) << row.name;
    EXPECT_EQ(c.error().Message(), row.error) << row.name;
  }
}

// Covers the three promises of UnpackInto: the folder must be new, a bad name refuses the whole
// archive, and a failure part way leaves no folder behind.
TEST(PackedFolders, UnpackOnlySafeFilesOrNothing) {
  testing::TempDir dir;
  const std::string to = dir / "data";
  ASSERT_TRUE(UnpackInto(zip::Zip({{"a/b/c.txt", "c"}, {"top", "t"}}), to, kCarriedBudget));
  EXPECT_EQ(Get(to + "/a/b/c.txt"), "c");
  // The archive has no entry for the folder "a" itself; it is made for a/b/c.txt. The mask leaves
  // out the file type, so only the permission bits are compared.
  EXPECT_EQ(fs::status(to + "/a").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::status(to + "/top").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_FALSE(UnpackInto(zip::Zip({{"x", "x"}}), to, kCarriedBudget)) << "the folder exists";
  // The refusal comes before any write, so the folder from the first unpacking does not gain the
  // new file.
  EXPECT_FALSE(fs::exists(to + "/x"));

  for (std::string bad : {"a/../../x", "/etc/x", "c:x", "a\\b", "a//b"}) {
    // The sound entry comes first, so an unpacker that wrote entries as it checked them would have
    // made the folder before it met the bad name.
    auto r = UnpackInto(zip::Zip({{"fine", "f"}, {bad, "x"}}), dir / "other", kCarriedBudget);
    ASSERT_FALSE(r) << bad;
    // The name is shown in its JSON form, so the backslash in a\b appears doubled. The fragment
    // begins with "it", where ReadCarried says "its build".
    EXPECT_EQ(r.error().Message(), fmt::format("it holds {}, which an export never writes", base::Json(bad).dump()));
    EXPECT_FALSE(fs::exists(dir / "other")) << bad;
  }
  auto link = UnpackInto(zip::Zip({{"l", "/etc/passwd", true}}), dir / "other", kCarriedBudget);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), R"(it holds "l", which an export never writes)");

  // Sizes that lie: the budget counts what comes out.
  const std::string big = zip::Zip({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
  // Both entries hold 600 bytes and declare 1. The first leaves 400 of the 1000, so the second
  // runs over after a file has already been written, which is the case where the folder must be
  // removed again.
  auto over = UnpackInto(zip::Declare(big, 1), dir / "other", 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "it is larger than KUV takes");
  EXPECT_FALSE(fs::exists(dir / "other")) << "the part written is removed";
}

// The entry names of an archive in their order, and the content of one.
std::vector<std::string> Names(std::string_view archive) {
  auto z = ziparchive::Archive::Open(archive);
  std::vector<std::string> names;
  // An archive that cannot be opened gives an empty list, the same as one without entries.
  if (z) {
    for (const auto& e : z->Entries()) names.push_back(e.Name);
  }
  return names;
}

std::string Content(std::string_view archive, std::string_view name) {
  auto z = ziparchive::Archive::Open(archive);
  // An unreadable archive, a missing name and a failed read all give an empty string, so an
  // expected content should not be empty.
  if (!z) return "";
  ziparchive::Budget budget(kCarriedBudget);
  for (std::size_t i = 0; i < z->Entries().size(); ++i) {
    if (z->Entries()[i].Name != name) continue;
    std::string out;
    auto r = z->Stream(i, budget, [&](std::string_view piece) -> base::Result<bool> {
      // The content may come in several pieces, which are joined in the order they arrive.
      out.append(piece);
      return true;
    });
    return r ? out : "";
  }
  return "";
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  // Hard links to one file share its inode number, which is how the tests tell sharing from an
  // equal copy. lstat looks at a link itself and not at its target. A missing file gives 0, so two
  // missing files would compare as equal. The numbers are only comparable within one file system.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An app with a published build, as publishing leaves it.
void Publish(const std::string& app, std::string_view program = "ELF of the server") {
  testapp::MakeApp(app);
  const std::string p = app + "/.kuv/published";
  Put(p + "/version", "4\n");
  // The same program is written twice as separate files: here for the platform and below as the
  // start program. Packing is expected to carry only this one.
  Put(p + "/programs/linux-amd64/server", program);
  Put(p + "/server/bin/server", program);
  // Written ahead of 0001 so that a packer which kept the order of creation would be caught.
  Put(p + "/server/migrations/0002_notes.sql", "CREATE TABLE notes (id INTEGER);");
  Put(p + "/server/migrations/0001_base.sql", "--");
  Put(p + "/web/dist/index.html", "<p>");
  Put(p + "/web/dist/assets/a.js", "a");
  Put(p + "/web/dist/b.css", "b");
  // A link among the screens, which packing must leave out; ReadCarried refuses a build that holds
  // one.
  fs::create_symlink("/etc/passwd", p + "/web/dist/link.js");
  for (const char* rel : {"/programs/linux-amd64/server", "/server/bin/server"}) {
    fs::permissions(p + rel, fs::perms(0750));
  }
}

// PackBuild fixes the order of the entries: the version, the two recipes, the programs, then the
// migrations and the screens, each sorted by path. What it packs must also be taken by
// ReadCarried.
TEST(PackedBuilds, PackInTheirOrderAndReadBack) {
  testing::TempDir dir;
  Publish(dir / "apps/notes");
  auto packed = PackBuild(dir / "apps/notes");
  ASSERT_TRUE(packed) << packed.error().Message();
  EXPECT_EQ(Names(*packed), (std::vector<std::string>{"version", "recipes/server.json", "recipes/screens.json",
                                                      "programs/linux-amd64/server", "server/migrations/0001_base.sql",
                                                      "server/migrations/0002_notes.sql", "web/dist/assets/a.js",
                                                      "web/dist/b.css", "web/dist/index.html"}))
      << "links are left out; the start program travels as the platform's program";
  // The recipe is the app's present one from .kuv, byte for byte, and not a file of the published
  // folder.
  EXPECT_EQ(Content(*packed, "recipes/server.json"), Get(dir / "apps/notes/.kuv/server.json"));
  auto carried = ReadCarried(*packed);
  ASSERT_TRUE(carried) << carried.error().Message();
  EXPECT_EQ(carried->Version, 4);
  EXPECT_EQ(carried->Start, "bin/server");

  struct Row {
    const char* remove;
    const char* error;
  };
  for (const Row& row : {Row{"version", "read the version published: "},
                         Row{"programs/linux-amd64/server", "the build has no program for Linux (x86-64): "}}) {
    // Each row gets an app of its own, named from the file removed: apps/without-version and
    // apps/without-server.
    const std::string app = dir / fmt::format("apps/without-{}", fs::path(row.remove).filename().string());
    Publish(app);
    fs::remove(app + "/.kuv/published/" + row.remove);
    auto r = PackBuild(app);
    ASSERT_FALSE(r) << row.remove;
    // Only the start is compared, because the system's own words for the missing file follow it.
    EXPECT_TRUE(r.error().Message().starts_with(row.error)) << r.error().Message();
  }
}

// Installs one archive into two apps that each have an older build, then one with a different
// program into a third. It checks that the old build is replaced whole and that only equal
// programs are shared.
TEST(PackedBuilds, InstallAsThePublishedBuildSharingEqualPrograms) {
  testing::TempDir dir;
  Publish(dir / "apps/from");
  auto packed = PackBuild(dir / "apps/from");
  ASSERT_TRUE(packed);
  const std::string one = dir / "apps/one", two = dir / "apps/two";
  for (const std::string& app : {one, two}) {
    testapp::MakeApp(app);
    // Sets the recipe to something else first, so that the comparison below can only hold if the
    // archive's recipe replaced it.
    Put(app + "/.kuv/server.json", "{}");
    Put(app + "/.kuv/published/version", "1");
    Put(app + "/.kuv/published/stale", "of the build before");
    // The archive says version 4, but the number given here is the one that must be written.
    ASSERT_TRUE(InstallBuild(*packed, app, 9, kCarriedBudget)) << app;
    EXPECT_EQ(Get(app + "/.kuv/published/version"), "9");
    EXPECT_EQ(Get(app + "/.kuv/server.json"), Get(dir / "apps/from/.kuv/server.json")) << "the recipes come along";
    EXPECT_EQ(Get(app + "/.kuv/published/web/dist/assets/a.js"), "a");
    EXPECT_FALSE(fs::exists(app + "/.kuv/published/stale")) << "the old build is replaced whole";
    // The new build is made ready beside the published one and the old one is set aside; neither
    // working folder may remain after a success.
    EXPECT_FALSE(fs::exists(app + "/.kuv/published.new"));
    EXPECT_FALSE(fs::exists(app + "/.kuv/published.old"));
    EXPECT_EQ(Inode(app + "/.kuv/published/server/bin/server"),
              Inode(app + "/.kuv/published/programs/linux-amd64/server"))
        << "the start program is the platform's program";
    EXPECT_EQ(fs::status(app + "/.kuv/published/programs/linux-amd64/server").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
  }
  // The apps lie beside each other under apps/, which is where an equal program is looked for.
  EXPECT_EQ(Inode(one + "/.kuv/published/programs/linux-amd64/server"),
            Inode(two + "/.kuv/published/programs/linux-amd64/server"));
  // Sharing is for programs only: an equal page of the screens is still a file of its own in each
  // app.
  EXPECT_NE(Inode(one + "/.kuv/published/web/dist/index.html"), Inode(two + "/.kuv/published/web/dist/index.html"));

  // A program of the same size but other bytes is not shared.
  Publish(dir / "apps/other", "ELF of the serveR");
  auto other = PackBuild(dir / "apps/other");
  ASSERT_TRUE(other);
  testapp::MakeApp(dir / "apps/three");
  ASSERT_TRUE(InstallBuild(*other, dir / "apps/three", 2, kCarriedBudget));
  // Both programs are 17 bytes long and differ in the last letter, so a comparison by size alone
  // would link them wrongly.
  EXPECT_NE(Inode(dir / "apps/three/.kuv/published/programs/linux-amd64/server"),
            Inode(one + "/.kuv/published/programs/linux-amd64/server"));
}

// One row fails before anything is written and the other part way through. In both the published
// build must stay as it was and the working folder must be gone.
TEST(PackedBuilds, AFailedInstallLeavesThePublishedBuild) {
  testing::TempDir dir;
  const std::string app = dir / "apps/notes";
  testapp::MakeApp(app);
  Put(app + "/.kuv/published/version", "1");
  const std::string recipe = Get(app + "/.kuv/server.json");
  std::vector<File> elsewhere = SoundBuild();
  // Leaves the programs for macOS and Windows, so the build is sound in itself and is refused only
  // for lacking this computer's program. That holds where the tests run on linux-amd64.
  std::erase_if(elsewhere, [](const File& f) { return f.Name == "programs/linux-amd64/server"; });
  std::vector<File> big = SoundBuild();
  // The other entries come to well under 2048 bytes together, so with that budget the install gets
  // past the recipes and fails only at this last file of 4096.
  big.push_back({"web/dist/big.js", std::string(4096, 'x')});
  struct Row {
    const char* name;
    std::string archive;
    std::uint64_t budget;
    std::string error;
    bool recipes_kept;  // a refusal before the first entry is written
  };
  for (const Row& row : {Row{"no program for this computer", zip::Zip(elsewhere), kCarriedBudget,
                             "its build has no program for this computer", true},
                         Row{"past the budget", zip::Zip(big), 2048, "it is larger than KUV takes", false}}) {
    auto r = InstallBuild(row.archive, app, 2, row.budget);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().Message(), row.error) << row.name;
    EXPECT_EQ(Get(app + "/.kuv/published/version"), "1") << row.name;
    EXPECT_FALSE(fs::exists(app + "/.kuv/published.new")) << row.name;
    // In the budget row the recipe has already changed when the install fails, so the test expects
    // a difference there and equality in the other row.
    EXPECT_EQ(Get(app + "/.kuv/server.json") == recipe, row.recipes_kept) << row.name;
  }
}

// Leaves out only the folder tmp directly below data, and counts a data folder with nothing else
// in it as empty.
TEST(PackedFolders, DataWithoutItsTmp) {
  testing::TempDir dir;
  Put(dir / "app/data/tmp/scratch", "s");
  auto only_tmp = PackFiles(dir / "app");
  ASSERT_TRUE(only_tmp);
  EXPECT_FALSE(only_tmp->Any);
  EXPECT_TRUE(Names(only_tmp->Archive).empty());
  auto none = PackFiles(dir / "nothing");
  ASSERT_TRUE(none) << "a missing data folder packs empty";
  EXPECT_FALSE(none->Any);

  Put(dir / "app/data/tmp/x", "x");
  Put(dir / "app/data/a", "a");
  Put(dir / "app/data/sub/tmp", "kept: only the top tmp is left out");
  // Begins with "tmp" but is not that folder, so a comparison by prefix would drop it wrongly.
  Put(dir / "app/data/tmpfile", "t");
  auto packed = PackFiles(dir / "app");
  ASSERT_TRUE(packed);
  EXPECT_TRUE(packed->Any);
  // The names are relative to the data folder, without "data/" before them.
  EXPECT_EQ(Names(packed->Archive), (std::vector<std::string>{"a", "sub/tmp", "tmpfile"}));
  // Makes the app's folder but not its data folder, which UnpackFiles has to find missing.
  fs::create_directories(dir / "copy");
  ASSERT_TRUE(UnpackFiles(packed->Archive, dir / "copy"));
  EXPECT_EQ(Get(dir / "copy/data/sub/tmp"), "kept: only the top tmp is left out");
}

TEST(PackedFolders, SourceOfOneVersionWithTheAppsOwnParts) {
  testing::TempDir dir;
  // A folder apart from the app's, so that anything PackSource leaves behind can be seen by asking
  // whether this one is empty.
  testing::TempDir tmp;
  // The folder it packs from is made in the temporary directory.
  const std::string was = fs::temp_directory_path().string();
  ::setenv("TMPDIR", tmp.Path().c_str(), 1);
  // Puts TMPDIR back even when an ASSERT leaves the test early. It is declared after both folders
  // and so runs before they are removed.
  struct Restore {
    std::string was;
    ~Restore() { ::setenv("TMPDIR", was.c_str(), 1); }
  } restore{was};
  const std::string app = dir / "notes";
  testapp::MakeApp(app);
  Put(app + "/server/internal/app/notes.go", "package app // published\n");
  Put(app + "/web/src/Root.tsx", "root");
  Put(app + "/.kuv/kinds.json", "[]");
  Put(app + "/.kuv/guide/server/start.md", "# Start");
  Put(app + "/.kuv/build.log", "never carried");
  ASSERT_TRUE(StartHistory(app, testapp::ServerRecipe(), testapp::ScreensRecipe(), "KUV", "first"));
  auto head = Head(app);
  ASSERT_TRUE(head);
  // Changes the file after the version was recorded; the archive must hold the recorded text and
  // not this one.
  Put(app + "/server/internal/app/notes.go", "package app // changed since\n");

  auto packed = PackSource(app, *head);
  ASSERT_TRUE(packed) << packed.error().Message();
  const auto names = Names(*packed);
  EXPECT_EQ(Content(*packed, "server/internal/app/notes.go"), "package app // published\n");
  EXPECT_EQ(Content(*packed, ".kuv/guide/server/start.md"), "# Start");
  for (const char* part : {".kuv/server.json", ".kuv/screens.json", ".kuv/kinds.json", "web/src/Root.tsx"}) {
    EXPECT_NE(std::ranges::find(names, part), names.end()) << part;
  }
  EXPECT_EQ(std::ranges::find(names, ".kuv/build.log"), names.end());
  // Sorted as whole strings, so the .kuv parts come in order with the rest and are not added at
  // the end.
  EXPECT_TRUE(std::ranges::is_sorted(names)) << "in walk order";
  EXPECT_TRUE(fs::is_empty(tmp.Path())) << "the folder it packed from is gone";

  auto bad = PackSource(app, "not-a-version");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"("not-a-version" is not a version)");
  // A version that is refused leaves no temporary folder either.
  EXPECT_TRUE(fs::is_empty(tmp.Path()));
}

}  // namespace
}  // namespace kuv::workshop
