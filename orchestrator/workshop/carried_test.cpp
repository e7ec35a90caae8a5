// Carried builds and packed folders as another installation might send
// them, sound or hostile.
#include "workshop/carried.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/tempdir.h"
#include "workshop/testapp.h"
#include "ziparchive/zipwriter.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;
using testapp::Get;
namespace zip = ziparchive::testkit;
using zip::File;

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

std::vector<File> With(std::vector<File> files, std::function<void(std::vector<File>&)> change) {
  change(files);
  return files;
}

// The zip writer refuses a name twice; the names in the headers are
// patched afterwards, to a name of the same length.
std::string Renamed(std::string zip, std::string_view from, std::string_view to) {
  for (auto at = zip.find(from); at != std::string::npos; at = zip.find(from, at)) zip.replace(at, from.size(), to);
  return zip;
}

TEST(CarriedBuilds, ReadsWhatABuildSays) {
  auto c = ReadCarried(zip::Zip(SoundBuild()));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Version, 7);
  EXPECT_EQ(c->Contract, 3);
  EXPECT_EQ(c->Start, "bin/server");
  EXPECT_EQ(c->Programs, (std::set<std::string>{"darwin-arm64", "linux-amd64", "windows-amd64"}));
  EXPECT_TRUE(c->Programs.contains(ThisPlatform()));
}

TEST(CarriedBuilds, RefusesWhatAnExportNeverWrites) {
  auto replace = [](std::string name, std::string content) {
    return [=](std::vector<File>& f) {
      for (auto& file : f) {
        if (file.Name == name) file.Content = content;
      }
    };
  };
  auto add = [](File extra) { return [=](std::vector<File>& f) { f.push_back(extra); }; };
  auto drop = [](std::string name) {
    return [=](std::vector<File>& f) { std::erase_if(f, [&](const File& x) { return x.Name == name; }); };
  };
  struct Row {
    const char* name;
    std::string archive;
    std::string error;
  };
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
    ASSERT_FALSE(c) << row.name;
    EXPECT_EQ(c.error().Message(), row.error) << row.name;
  }
}

TEST(PackedFolders, UnpackOnlySafeFilesOrNothing) {
  testing::TempDir dir;
  const std::string to = dir / "data";
  ASSERT_TRUE(UnpackInto(zip::Zip({{"a/b/c.txt", "c"}, {"top", "t"}}), to, kCarriedBudget));
  EXPECT_EQ(Get(to + "/a/b/c.txt"), "c");
  EXPECT_EQ(fs::status(to + "/a").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::status(to + "/top").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_FALSE(UnpackInto(zip::Zip({{"x", "x"}}), to, kCarriedBudget)) << "the folder exists";
  EXPECT_FALSE(fs::exists(to + "/x"));

  for (std::string bad : {"a/../../x", "/etc/x", "c:x", "a\\b", "a//b"}) {
    auto r = UnpackInto(zip::Zip({{"fine", "f"}, {bad, "x"}}), dir / "other", kCarriedBudget);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), fmt::format("it holds {}, which an export never writes", base::Json(bad).dump()));
    EXPECT_FALSE(fs::exists(dir / "other")) << bad;
  }
  auto link = UnpackInto(zip::Zip({{"l", "/etc/passwd", true}}), dir / "other", kCarriedBudget);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), R"(it holds "l", which an export never writes)");

  // Sizes that lie: the budget counts what comes out.
  const std::string big = zip::Zip({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
  auto over = UnpackInto(zip::Declare(big, 1), dir / "other", 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "it is larger than KUV takes");
  EXPECT_FALSE(fs::exists(dir / "other")) << "the part written is removed";
}

}  // namespace
}  // namespace kuv::workshop
