// The pages' settings stores and path commands, without a window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "personal/core/paths.h"
#include "personal/core/stores.h"
#include "testing/tempdir.h"

namespace kuv::personal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives an empty string when the file cannot be opened, so a missing file fails the comparison
// with the expected text.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One command and what it answers: a value, or the sentence it is refused
// with (an "error" member).
struct Step {
  const char* command;
  json args;
  json want;
};

// Steps run in order on the same stores, so each one sees what the earlier ones left behind. A
// mismatch is reported with its command and arguments, and the play goes on.
void Play(SettingsStores& stores, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    auto got = stores.Run(s.command, s.args);
    // Folding a refusal into an object lets one comparison cover both outcomes.
    json seen = got ? *got : json{{"error", got.error()}};
    EXPECT_EQ(seen, s.want) << s.command << " " << s.args.dump();
  }
}

// Follows one store through its life: opened with defaults, changed, read by a second instance,
// reloaded after an outside edit, reset and cleared.
TEST(SettingsStoresTest, EveryChangeIsKeptInItsFileAndReadBack) {
  testing::TempDir home;
  // Neither level of this folder exists yet, so the first load has to cope with a missing folder
  // and the first write has to create it.
  const fs::path folder = fs::path(home.Path()) / "config/stores";
  SettingsStores stores([&] { return std::optional(folder); });
  const json defaults = {{"sidebar", true}};
  // The first get_store answers null because nothing is open yet. The second load gives no
  // defaults and still answers 1, the store already open. The length of 3 is the default sidebar
  // plus zoom and draft, and the listings come in key order, not in the order of setting. Entries
  // are spelled with json::array because a braced list of pairs that start with a string would
  // become an object.
  Play(stores, {
                   {"get_store", {{"path", "prefs.json"}}, nullptr},
                   {"load", {{"path", "prefs.json"}, {"options", {{"defaults", defaults}}}}, 1},
                   {"load", {{"path", "prefs.json"}}, 1},
                   {"get_store", {{"path", "prefs.json"}}, 1},
                   {"get", {{"rid", 1}, {"key", "sidebar"}}, true},
                   {"set", {{"rid", 1}, {"key", "zoom"}, {"value", {{"level", 1.25}}}}, nullptr},
                   {"set", {{"rid", 1}, {"key", "draft"}, {"value", "h\xC3\xA9llo"}}, nullptr},
                   {"has", {{"rid", 1}, {"key", "zoom"}}, true},
                   {"has", {{"rid", 1}, {"key", "nothing"}}, false},
                   {"get", {{"rid", 1}, {"key", "nothing"}}, nullptr},
                   {"length", {{"rid", 1}}, 3},
                   {"keys", {{"rid", 1}}, {"draft", "sidebar", "zoom"}},
                   {"entries",
                    {{"rid", 1}},
                    json::array({json::array({"draft", "h\xC3\xA9llo"}), json::array({"sidebar", true}),
                                 json::array({"zoom", {{"level", 1.25}}})})},
                   {"delete", {{"rid", 1}, {"key", "draft"}}, true},
                   {"delete", {{"rid", 1}, {"key", "draft"}}, false},
                   {"values", {{"rid", 1}}, {true, {{"level", 1.25}}}},
               });
  // Written at once, compactly, for the owner alone.
  EXPECT_EQ(ReadAll(folder / "prefs.json"), R"({"sidebar":true,"zoom":{"level":1.25}})");
  // The mask 0777 leaves out the file type bits that st_mode also carries.
  struct stat st {};
  ASSERT_EQ(::stat((folder / "prefs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another run of the program reads what this one kept.
  {
    // A new instance numbers its stores from 1 again, so its id 1 is apart from the id 1 still
    // open in the first instance.
    SettingsStores later([&] { return std::optional(folder); });
    Play(later, {{"load", {{"path", "prefs.json"}}, 1}, {"get", {{"rid", 1}, {"key", "zoom"}}, {{"level", 1.25}}}});
  }
  // Changed on disk: reload reads it; reset goes back to the defaults.
  std::ofstream(folder / "prefs.json") << R"({"zoom":2})";
  // After the reload only zoom is left, since the file replaces the values whole and the default
  // sidebar is not mixed in. Reset can still bring sidebar back because the defaults of the first
  // load stay with the store.
  Play(stores, {
                   {"reload", {{"rid", 1}}, nullptr},
                   {"entries", {{"rid", 1}}, json::array({json::array({"zoom", 2})})},
                   {"reset", {{"rid", 1}}, nullptr},
                   {"entries", {{"rid", 1}}, json::array({json::array({"sidebar", true})})},
                   {"clear", {{"rid", 1}}, nullptr},
                   {"length", {{"rid", 1}}, 0},
               });
  // Clear writes the empty object at once; the file is not removed.
  EXPECT_EQ(ReadAll(folder / "prefs.json"), "{}");
  // A file that is not a JSON object reads as the defaults.
  std::ofstream(folder / "broken.json") << "[1,";
  // The broken file gets id 2, as id 1 is still held by prefs.json.
  Play(stores, {{"load", {{"path", "broken.json"}, {"options", {{"defaults", {{"a", 1}}}}}}, 2},
                {"entries", {{"rid", 2}}, json::array({json::array({"a", 1})})}});
  ASSERT_TRUE(stores.Close({{"rid", 2}}).has_value());
  // Closing takes the id out of the open stores, so a second close is refused like an id that was
  // never given.
  EXPECT_EQ(stores.Close({{"rid", 2}}).error(), "resource id 2 is invalid");
}

// Each refused step must leave the stores as they were, which the later steps of the same play
// rely on.
TEST(SettingsStoresTest, RefusesNamesOutsideItsFolderAndBadArguments) {
  testing::TempDir home;
  const fs::path folder = fs::path(home.Path()) / "stores";
  SettingsStores stores([&] { return std::optional(folder); });
  // The constant part of the sentence; each step adds the refused name in quotes.
  const std::string plain =
      "a settings store is named by a plain file name of letters, digits, \".\", \"-\" and \"_\"; ";
  // The load of a.json with bad defaults opens nothing, and refused loads use up no id, so the
  // good load after them gets 1. A missing key is refused with the same words as one of the wrong
  // type. The unknown command is refused by name although id 1 is open.
  Play(stores, {
                   {"load", {{"path", "../escape.json"}}, {{"error", plain + "\"../escape.json\" is not one"}}},
                   {"load", {{"path", "/etc/passwd"}}, {{"error", plain + "\"/etc/passwd\" is not one"}}},
                   {"load", {{"path", ".."}}, {{"error", plain + "\"..\" is not one"}}},
                   {"load", {{"path", ""}}, {{"error", plain + "\"\" is not one"}}},
                   {"load", {{"path", 3}}, {{"error", "invalid args `path` for command `load`: expected a string"}}},
                   {"load",
                    {{"path", "a.json"}, {"options", {{"defaults", 1}}}},
                    {{"error", "invalid args `options.defaults` for command `load`: expected an object"}}},
                   {"get", {{"rid", 9}, {"key", "x"}}, {{"error", "resource id 9 is invalid"}}},
                   {"get", {{"rid", "1"}}, {{"error", "invalid args `rid` for command `get`: expected an integer"}}},
                   {"load", {{"path", "a.json"}}, 1},
                   {"get", {{"rid", 1}}, {{"error", "invalid args `key` for command `get`: expected a string"}}},
                   {"set", {{"rid", 1}, {"key", "k"}}, {{"error", "invalid args `value` for command `set`: missing"}}},
                   {"compact", {{"rid", 1}}, {{"error", "Command compact not found"}}},
               });
  // Following "../" from the stores folder would have put the file here, one level up.
  EXPECT_FALSE(fs::exists(fs::path(home.Path()) / "escape.json"));
  // Without a configuration folder the stores live in memory only.
  SettingsStores nowhere([] { return std::optional<fs::path>(); });
  // The set answers null as it does with a folder: having nowhere to write is not an error.
  Play(nowhere, {{"load", {{"path", "a.json"}}, 1},
                 {"set", {{"rid", 1}, {"key", "k"}, {"value", 1}}, nullptr},
                 {"get", {{"rid", 1}, {"key", "k"}}, 1}});
}

TEST(PathCommandsTest, FoldersAndPathText) {
  // Knows two folders and answers none for other names. The trailing slash on the download folder
  // checks that joining a path to it gives a single slash.
  auto folder_of = [](std::string_view name) -> std::optional<fs::path> {
    if (name == "home") return fs::path("/home/ada");
    if (name == "download") return fs::path("/home/ada/Downloads/");
    return std::nullopt;
  };
  struct Case {
    const char* command;
    json args;
    json want;
  };
  // The resolve_directory cases fix that ".." is worked out before the check: "a/../b.txt" ends
  // inside the folder and passes, while "../.ssh/id_ed25519" ends outside and is refused. In join,
  // ".." takes away the part before it and a later absolute path replaces what came earlier. For
  // extname only the last ending counts, and a leading dot starts a name, not an ending.
  const Case cases[] = {
      {"resolve_directory", {{"directory", "home"}}, "/home/ada"},
      {"resolve_directory", {{"directory", "download"}, {"path", "report.pdf"}}, "/home/ada/Downloads/report.pdf"},
      {"resolve_directory", {{"directory", "download"}, {"path", "a/../b.txt"}}, "/home/ada/Downloads/b.txt"},
      {"resolve_directory",
       {{"directory", "download"}, {"path", "../.ssh/id_ed25519"}},
       {{"error", "../.ssh/id_ed25519 is not a place inside the download folder"}}},
      {"resolve_directory",
       {{"directory", "home"}, {"path", "/etc"}},
       {{"error", "/etc is not a place inside the home folder"}}},
      {"resolve_directory", {{"directory", "video"}}, {{"error", "this computer has no video folder"}}},
      {"join", {{"paths", {"/home/ada", "notes", "../todo.md"}}}, "/home/ada/todo.md"},
      {"join", {{"paths", {"a", "/b"}}}, "/b"},
      {"join", {{"paths", json::array()}}, "."},
      {"join",
       {{"paths", {"a", 2}}},
       {{"error", "invalid args `paths` for command `join`: expected a sequence of strings"}}},
      {"normalize", {{"path", "/a/./b//c/../d/"}}, "/a/b/d"},
      {"normalize", {{"path", ""}}, "."},
      {"dirname", {{"path", "/home/ada/notes.txt"}}, "/home/ada"},
      {"dirname", {{"path", "/home/ada/"}}, "/home"},
      {"dirname", {{"path", "/"}}, {{"error", "/ has no parent folder"}}},
      {"dirname", {{"path", "notes.txt"}}, {{"error", "notes.txt has no parent folder"}}},
      {"extname", {{"path", "/a/archive.tar.gz"}}, "gz"},
      {"extname", {{"path", "/a/.profile"}}, {{"error", "/a/.profile has no extension"}}},
      {"extname", {{"path", "/a/b"}}, {{"error", "/a/b has no extension"}}},
      {"basename", {{"path", "/a/report.pdf"}}, "report.pdf"},
      {"basename", {{"path", "/a/report.pdf"}, {"ext", ".pdf"}}, "report"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"basename", {{"path", "/"}}, {{"error", "/ names no file"}}},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"is_absolute", json::object(), {{"error", "invalid args `path` for command `is_absolute`: expected a string"}}},
  };
  // One failing case does not stop the rest, and the printed command and arguments tell which it
  // was.
  for (const auto& c : cases) {
    auto got = RunPathCommand(c.command, c.args, folder_of);
    json seen = got ? *got : json{{"error", got.error()}};
    EXPECT_EQ(seen, c.want) << c.command << " " << c.args.dump();
  }
  // Folder names are matched with their case: "Home" is an unknown name, which is a different
  // refusal from "video", a known name this computer has no folder for.
  auto unknown = RunPathCommand("resolve_directory", {{"directory", "Home"}}, folder_of);
  // Stops the test here if a value came back, because error() may only be read when there is one.
  ASSERT_FALSE(unknown.has_value());
  // Only the start of the sentence is compared, so the rest of the list of names is left open.
  EXPECT_TRUE(unknown.error().starts_with("there is no folder named \"Home\"; the names are home, config,"))
      << unknown.error();
}

}  // namespace
}  // namespace kuv::personal
