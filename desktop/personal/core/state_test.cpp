// The program's small stores and fixed data: workspace folders, the chosen
// appearance, the pairing identity, the application context, and the
// decisions behind the context menu and app windows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "handshake/pairing.h"
#include "personal/core/appearance.h"
#include "personal/core/context.h"
#include "personal/core/pages.h"
#include "personal/core/places.h"
#include "personal/core/workspace.h"
#include "shared/remote/context.h"
#include "testing/tempdir.h"

namespace kuv::personal {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// An unreadable file yields a text that no expected content equals, so the comparison fails with a
// clear message.
std::string Read(const fs::path& p) { return ReadText(p).value_or("<missing>"); }

// Only the member "3" is usable, and its path is trimmed. The folder "x" exists, so the entries
// naming it are refused for their keys and not for a missing folder.
TEST(WorkspaceFoldersTest, ReadsOnlyWellFormedMembers) {
  TempDir dir;
  fs::create_directories(dir / "three");
  fs::create_directories(dir / "x");
  // Here dir / name gives a string, which streams as it stands; an fs::path would add quotes of
  // its own and break the JSON.
  std::ofstream(dir / "workspace.json") << "{\"folders\":{\"3\":\"  " << (dir / "three") << "  \",\"x\":\""
                                        << (dir / "x") << "\",\"0\":\"" << (dir / "x") << "\",\"4\":\"  \",\"-2\":\""
                                        << (dir / "x") << "\",\"+5\":7}}";
  WorkspaceFolders store([&] { return std::optional<fs::path>(dir.Path()); });
  EXPECT_EQ(store.Folder(3), fs::path(dir / "three"));
  // Zero, a blank path, a negative id and a signed key with a number for its path all read as
  // none, as does 6, which has no entry.
  for (int64_t id : {0, 4, -2, 5, 6}) EXPECT_FALSE(store.Folder(id).has_value()) << id;
}

// The earlier file holds one "folder" without a workspace. The first Chosen call gives it to its
// workspace and rewrites the file in the "folders" form, so the next workspace finds nothing left
// to take.
TEST(WorkspaceFoldersTest, EarlierFolderGoesToTheFirstWorkspaceAsking) {
  TempDir dir;
  fs::create_directories(dir / "old");
  std::ofstream(dir / "workspace.json") << "{\"folder\":\"" << (dir / "old") << "\"}";
  WorkspaceFolders store([&] { return std::optional<fs::path>(dir.Path()); });
  EXPECT_EQ(store.Chosen(5), fs::path(dir / "old"));
  EXPECT_EQ(Read(dir / "workspace.json"), "{\"folders\":{\"5\":\"" + (dir / "old") + "\"}}");
  EXPECT_FALSE(store.Chosen(6).has_value());
}

TEST(WorkspaceFoldersTest, ChooseForgetAndTheFileOrder) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  // The state folder does not exist yet; the first Choose has to create it, with mode 0700 as
  // checked below.
  WorkspaceFolders store([&] { return std::optional<fs::path>(dir / "state"); });
  EXPECT_EQ(store.Choose(12, fs::path(dir / "a")).value(), std::optional<std::string>(dir / "a"));
  EXPECT_EQ(store.Choose(2, fs::path(dir / "b")).value(), std::optional<std::string>(dir / "b"));
  // "12" stands before "2", which a numeric sort of the ids would reverse.
  EXPECT_EQ(Read(dir / "state/workspace.json"),
            "{\"folders\":{\"12\":\"" + (dir / "a") + "\",\"2\":\"" + (dir / "b") + "\"}}");
  struct stat st {};
  ::stat((dir / "state").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A cancelled choice is a success without a folder, unlike the two refusals after it, which
  // carry a text.
  EXPECT_EQ(store.Choose(3, std::nullopt).value(), std::nullopt) << "cancelled";
  EXPECT_EQ(store.Choose(0, fs::path(dir / "a")).error(), "a folder is chosen for a workspace, and none was given");
  EXPECT_EQ(store.Choose(3, fs::path(dir / "nope")).error(), (dir / "nope") + " is not a folder");

  // The folder is checked at each reading, so its removal shows without any change to the store.
  fs::remove(dir / "b");
  EXPECT_FALSE(store.Folder(2).has_value()) << "a deleted folder reads as none";
  EXPECT_FALSE(store.Chosen(2).has_value());
  EXPECT_NE(Read(dir / "state/workspace.json").find("\"2\""), std::string::npos) << "and its entry stays";

  // With the file gone, what the next calls write can come only from memory: "12" is still there
  // at the end though nothing chose it again.
  fs::remove(dir / "state/workspace.json");
  ASSERT_TRUE(store.Forget(99).has_value());
  EXPECT_TRUE(fs::exists(dir / "state/workspace.json")) << "forgetting nothing still rewrites the file";
  ASSERT_TRUE(store.Forget(2).has_value());
  EXPECT_EQ(Read(dir / "state/workspace.json"), "{\"folders\":{\"12\":\"" + (dir / "a") + "\"}}");
}

// Without a place to save, Choose and Forget report failure, but Choose has already changed the
// entries in memory. A caller must not read the error as "nothing changed".
TEST(WorkspaceFoldersTest, WithoutAStateFolder) {
  TempDir dir;
  WorkspaceFolders store([] { return std::optional<fs::path>(); });
  EXPECT_FALSE(store.Folder(1).has_value());
  EXPECT_EQ(store.Choose(1, fs::path(dir.Path())).error(), "this installation has no state directory");
  EXPECT_EQ(store.Folder(1), fs::path(dir.Path())) << "the change stays in memory";
  EXPECT_EQ(store.Forget(1).error(), "this installation has no state directory");
}

TEST(AppearanceTest, ChoiceFilesAndColours) {
  TempDir dir;
  AppearancePlaces places{fs::path(dir / "app"), fs::path(dir / "state")};
  fs::create_directories(dir / "app");
  fs::create_directories(dir / "state");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read.
  auto settings = [&](const std::string& text) { std::ofstream(dir / "app/settings.json", std::ios::trunc) << text; };
  auto older = [&](const std::string& text) { std::ofstream(dir / "state/appearance.json", std::ios::trunc) << text; };
  struct Case {
    const char* settings;
    const char* older;
    const char* want;
  };
  // The settings file comes first, and the older file counts only when the first gives no valid
  // choice. "Dark" is not valid, as case matters, so the second row falls through to "light"; in
  // the third row "dark" wins over the older "light".
  const Case cases[] = {
      {"", "", "system"},
      {R"({"fx_theme":"Dark"})", R"({"theme":"light"})", "light"},
      {R"({"fx_theme":"dark"})", R"({"theme":"light"})", "dark"},
      {R"({"fx_theme":3})", "not json", "system"},
      {"[]", R"({"theme":"system"})", "system"},
  };
  for (const auto& c : cases) {
    settings(c.settings);
    older(c.older);
    EXPECT_EQ(ReadChosenAppearance(places), c.want) << c.settings << " / " << c.older;
  }
  // Members that are not the theme survive the change, nested ones too, and are written in key
  // order: "zeta" goes in first and comes out last.
  settings(R"({"zeta":1,"alpha":{"b":2},"fx_theme":"dark"})");
  EXPECT_TRUE(RememberAppearance(places, "light"));
  EXPECT_EQ(Read(dir / "app/settings.json"), R"({"alpha":{"b":2},"fx_theme":"light","zeta":1})");
  // An unknown choice is reported as success but leaves the file as it was.
  EXPECT_TRUE(RememberAppearance(places, "Dark"));
  EXPECT_EQ(Read(dir / "app/settings.json"), R"({"alpha":{"b":2},"fx_theme":"light","zeta":1})");
  // A file that is no JSON object cannot be merged into, so it is replaced by an object with the
  // theme alone.
  settings("not an object");
  EXPECT_TRUE(RememberAppearance(places, "dark"));
  EXPECT_EQ(Read(dir / "app/settings.json"), R"({"fx_theme":"dark"})");

  // A saved "dark" outweighs the system's answer, here false; only after "system" is saved does
  // the callback decide.
  EXPECT_TRUE(AppearanceIsDark(places, [] { return false; }));
  EXPECT_TRUE(RememberAppearance(places, "system"));
  EXPECT_TRUE(AppearanceIsDark(places, [] { return true; }));
  EXPECT_FALSE(AppearanceIsDark(places, [] { return false; }));
  EXPECT_EQ(GroundColour(true), (Rgb{28, 30, 34}));
  EXPECT_EQ(GroundColour(false), (Rgb{250, 251, 252}));

  // Without an application folder the settings go to the state folder, and without either there is
  // no path at all.
  AppearancePlaces state_only{std::nullopt, fs::path(dir / "state")};
  EXPECT_EQ(SettingsPath(state_only), fs::path(dir / "state/settings.json"));
  EXPECT_FALSE(SettingsPath({}).has_value());

  // A choice that cannot be kept says so instead of being lost unseen.
  std::ofstream(dir / "blocked") << "a file where the settings folder would be";
  // A regular file stands where the parent folder would be, so the settings folder cannot be made.
  EXPECT_FALSE(RememberAppearance({fs::path(dir / "blocked/app"), std::nullopt}, "dark"));
  EXPECT_FALSE(RememberAppearance({}, "dark"));
}

// Covers the life of the identity file: made on the first call, read on later ones, and refused
// without being rewritten when its content or its reading fails.
TEST(PairingIdentityTest, CreatedOnceReadAgainAndNeverReplacedWhenDamaged) {
  TempDir dir;
  auto first = desktop::handshake::ReadOrCreateIdentity(dir.Path());
  ASSERT_TRUE(first.has_value()) << first.error();
  std::string text = Read(dir / "remote-identity");
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters when no padding is
  // written.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  struct stat st {};
  ::stat((dir / "remote-identity").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // White space around the text is accepted, so a file that gained a final newline still gives the
  // same identity.
  std::ofstream(dir / "remote-identity", std::ios::trunc) << "  " << text << "\n";
  auto again = desktop::handshake::ReadOrCreateIdentity(dir.Path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->identity, first->identity);

  // The four texts are one byte short, one byte long, padded with "=", and spoiled by a character
  // outside the alphabet.
  for (const std::string& damaged :
       {desktop::handshake::EncodeB64(std::string(31, '\0')), desktop::handshake::EncodeB64(std::string(33, '\0')),
        text + "=", std::string("!") + text.substr(1)}) {
    std::ofstream(dir / "remote-identity", std::ios::trunc) << damaged;
    EXPECT_EQ(desktop::handshake::ReadOrCreateIdentity(dir.Path()).error(),
              "this computer's pairing identity is damaged")
        << damaged;
    EXPECT_EQ(Read(dir / "remote-identity"), damaged) << "the file is left as it is";
  }
  // A folder under that name exists but cannot be read as a file. It must give the reading error,
  // and neither the "damaged" text nor a new identity.
  fs::remove(dir / "remote-identity");
  fs::create_directory(dir / "remote-identity");
  EXPECT_TRUE(desktop::handshake::ReadOrCreateIdentity(dir.Path())
                  .error()
                  .starts_with("this computer's pairing identity could not be read: "));
}

TEST(PairingIdentityTest, ComputerName) {
  EXPECT_EQ(desktop::remote::ComputerName("  "), "KUV Personal");
  EXPECT_EQ(desktop::remote::ComputerName(" desk "), "desk");
  std::string long_name;
  // These 150 characters take 300 bytes, and the 100 that are kept take 200; a cut at 100 bytes
  // would leave only 50.
  for (int i = 0; i < 150; ++i) long_name += "\xc3\xa9";
  EXPECT_EQ(desktop::remote::ComputerName(long_name), long_name.substr(0, 200)) << "cut at 100 characters, not bytes";
}

TEST(ContextTest, IdentityVersionAndStartPage) {
  const auto& p = Package();
  EXPECT_EQ(p.name, "KUV Personal");
  EXPECT_EQ(p.package_name, "kuv-personal");
  // This literal has to change together with the package's version.
  EXPECT_EQ(p.version, (SemanticVersion{0, 1, 62, "", ""}));
  struct Case {
    const char* text;
    bool ok;
  };
  // Refused are a missing part, leading zeros in a number or a numeric pre-release part, an empty
  // pre-release or build part, a letter for a number, and an empty part between dots.
  const Case versions[] = {{"0.1.62", true},  {"1.2.3-rc.1+b.5", true}, {"1.2", false},
                           {"01.2.3", false}, {"1.2.3-01", false},      {"1.2.3-", false},
                           {"1.2.3+", false}, {"1.2.x", false},         {"1.2.3-a..b", false}};
  for (const auto& v : versions) EXPECT_EQ(ParseSemanticVersion(v.text).has_value(), v.ok) << v.text;
  // A pre-release sorts before its release, and 0.2.0 comes after 0.1.62 because the minor number
  // is compared before the patch.
  EXPECT_LT(ParseSemanticVersion("1.2.3-rc.1").value(), ParseSemanticVersion("1.2.3").value());
  EXPECT_LT(ParseSemanticVersion("0.1.62").value(), ParseSemanticVersion("0.2.0").value());

  auto page = Asset("/index.html");
  ASSERT_TRUE(page.has_value());
  // Each of these texts must stay in the start page; renaming an id or a function there fails
  // here.
  for (const char* hook : {"id=\"status\"", "id=\"percent\"", "id=\"bar\"", "__kuvProgress", "__kuvDone",
                           "waiting_finished", "data-night", "<title>KUV</title>"}) {
    EXPECT_NE(page->find(hook), std::string::npos) << hook;
  }
  EXPECT_EQ(Asset("/settings"), page) << "a path that names no asset is the start page";
  EXPECT_EQ(page->find("Content-Security-Policy"), std::string::npos);
  // Bytes that are no Brotli stream must give a failure and not an empty or partial result.
  const uint8_t junk[] = {1, 2, 3};
  EXPECT_FALSE(Unbrotli(junk).has_value());
}

// The request comes as an object or as an array by position, where the first value is "editable"
// and the second "selection". Missing values count as false.
TEST(ContextMenuTest, ItemsFollowSelectionAndEditable) {
  using enum MenuItem;
  struct Case {
    const char* at;
    std::vector<MenuItem> want;
  };
  // Reload is in each list, and the separator appears only when something stands above it. An
  // unknown member such as "link" is ignored.
  const Case cases[] = {
      {"{}", {kReload}},
      {"[true]", {kPaste, kSelectAll, kSeparator, kReload}},
      {"[false, true]", {kCopy, kSeparator, kReload}},
      {R"({"selection":true,"editable":true})", {kCopy, kCut, kPaste, kSelectAll, kSeparator, kReload}},
      {R"({"selection":true,"link":{"href":"x"}})", {kCopy, kSeparator, kReload}},
  };
  for (const auto& c : cases) EXPECT_EQ(ContextMenuItems(c.at).value(), c.want) << c.at;
  // In order: a repeated member, an array with a third value, a number for a boolean, a null, a
  // bare value, and text that breaks off.
  for (const char* bad :
       {R"({"selection":true,"selection":false})", "[true, false, true]", R"({"editable":1})", "[null]", "true", "{"}) {
    EXPECT_FALSE(ContextMenuItems(bad).has_value()) << bad;
  }
  // The repetition is refused even though both values agree.
  EXPECT_NE(ContextMenuItems(R"({"selection":true,"selection":true})").error().find("duplicate field"),
            std::string::npos);
}

// Scheme, host and port must match the gateway's as written, so "localhost" does not stand in for
// 127.0.0.1. The name after "/apps/" becomes the window's label.
TEST(AppWindowTest, OnlyAppsOfThisInstallation) {
  const std::string gateway = "http://127.0.0.1:8080";
  const std::string refused = "only an app of this installation opens in a window of its own";
  struct Case {
    const char* url;
    std::string want;  // the label, or the failure text
  };
  // "crm_2" passes with its digit and underscore, while capitals, a hyphen and an empty name are
  // refused. A path or query after the name does not affect the label.
  const Case cases[] = {
      {"http://127.0.0.1:8080/apps/crm_2/orders?x=1", "app-crm_2"},
      {"http://127.0.0.1:8080/apps/crm", "app-crm"},
      {"http://localhost:8080/apps/crm_2/", refused},
      {"http://127.0.0.1:8081/apps/crm/", refused},
      {"https://127.0.0.1:8080/apps/crm/", refused},
      {"http://127.0.0.1:8080/apps/CRM/", refused},
      {"http://127.0.0.1:8080/apps/my-app/", refused},
      {"http://127.0.0.1:8080/apps//", refused},
      {"http://127.0.0.1:8080/chat/", refused},
      {"not a url", refused},
  };
  for (const auto& c : cases) {
    auto r = CheckAppWindow(&gateway, c.url);
    EXPECT_EQ(r ? r->label : r.error(), c.want) << c.url;
  }
  // A null gateway has an answer of its own, so a caller can tell "not yet" from "not allowed".
  EXPECT_EQ(CheckAppWindow(nullptr, "http://127.0.0.1:8080/apps/a").error(), "the gateway has not started yet");
  // The title holds control characters alone, the last being U+0085 in two bytes; with them
  // removed nothing is left, and the default "App" steps in.
  EXPECT_EQ(AppWindowTitle("\x01\x1f\x7f\xc2\x85"), "App");
  EXPECT_EQ(AppWindowTitle(std::string(200, 'x')), std::string(80, 'x'));
  // The literal is split because "d" and "e" are hex digits and would join the escape before them.
  EXPECT_EQ(AppWindowTitle("Or\x07"
                           "ders"),
            "Orders");
}

// The waiting page's failure sentence, run as the page runs it (in Node's vm
// with a stand-in status element): quotes, backquotes, backslashes, "${",
// a closing script tag and line breaks reach the page as written.
TEST(PageScriptsTest, TheFailureSentenceReachesThePageAsWritten) {
  TempDir dir;
  const fs::path script = fs::path(dir.Path()) / "failure.js";
  const fs::path runner = fs::path(dir.Path()) / "run.js";
  {
    // The runner evaluates the script given as its first argument in a context that holds only
    // "document", then prints the status element as JSON, so line breaks and quotes come back
    // unambiguously.
    std::ofstream r(runner);
    r << "const vm = require('vm'); const fs = require('fs');\n"
         "const status = {textContent: '', className: ''};\n"
         "const document = {getElementById: (id) => (id === 'status' ? status : null)};\n"
         "vm.runInNewContext(fs.readFileSync(process.argv[2], 'utf8'), {document});\n"
         "process.stdout.write(JSON.stringify(status));\n";
  }
  for (const std::string sentence :
       {"The server could not start: `kuv` is missing.", "C:\\path\\to\\kuv and \\n", "${window.alert(1)} and `${x}`",
        "quote \" and ' and </script><script>", "two\nlines\u2028and more"}) {
    {
      // Opening empties the file of the previous sentence, and the block closes the stream so that
      // Node reads the whole script.
      std::ofstream out(script);
      out << FailureScript(sentence);
    }
    const std::string command = "node " + runner.string() + " " + script.string();
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string shown;
    char buf[4096];
    // Read to the end before pclose, so that Node is not cut off while it still writes.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) shown.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << "node could not run the script for: " << sentence;
    const auto element = nlohmann::json::parse(shown);
    // Compared after JSON parsing, so an escape added or lost on the way shows up as a different
    // sentence.
    EXPECT_EQ(element["textContent"], sentence);
    EXPECT_EQ(element["className"], "failed");
  }
}

}  // namespace
}  // namespace kuv::personal
