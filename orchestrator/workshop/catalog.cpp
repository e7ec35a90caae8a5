/*
 * Reads the templates folder into a Catalog and refuses it at the first problem. LoadCatalog goes
 * through the parts in a fixed order (server, screens, looks, showcase, blueprint, guide,
 * schemas), so an earlier fault hides a later one. ReadTemplate and ReadLooks check what each part
 * says of itself against the files on disk, and LookFromJson turns one theme.json into a Look. The
 * table of engines is fixed in the code and decides which schemas the folder must have.
 */
#include "workshop/catalog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/syserror.h"
#include "workshop/files.h"
#include "workshop/guide.h"
#include "workshop/kinds.h"
#include "workshop/rules.h"

namespace kuv::workshop {

using base::Fail;
using base::Json;
using base::Result;

// Matches keys whatever their case and skips unknown ones. A null leaves the field's default. Two
// keys that differ only in case fill the same field, and the one walked last wins.
Result<Look> LookFromJson(const Json& j) {
  if (!j.is_object()) return Fail("a look is not an object");
  Look l;
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = it.key();
    // The cast to unsigned char is needed because tolower is undefined for a negative char, which
    // a byte outside ASCII can be.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Json& v = it.value();
    if (v.is_null()) continue;
    // Names the key in its error as the file spells it, not in lower case.
    auto text = [&](std::string& out) -> Result<> {
      if (!v.is_string()) return Fail(fmt::format("{} is not a string", it.key()));
      out = v.get<std::string>();
      return {};
    };
    Result<> r;
    if (key == "key") {
      r = text(l.Key);
    } else if (key == "name") {
      r = text(l.Name);
    } else if (key == "summary") {
      r = text(l.Summary);
    } else if (key == "layout") {
      r = text(l.Layout);
    } else if (key == "order") {
      // Takes only whole JSON numbers, so 1.0 and "1" are both refused.
      if (!v.is_number_integer()) return Fail("order is not a whole number");
      l.Order = v.get<int>();
    } else if (key == "dark") {
      if (!v.is_boolean()) return Fail("dark is not a boolean");
      l.Dark = v.get<bool>();
    } else if (key == "preview") {
      l.Preview = v;
    }
    if (!r) return Fail(r.error());
  }
  return l;
}

// The table is built on the first call and lives until the program ends, so pointers from EngineOf
// stay good. Each key is also the name of a folder under schema/.
const std::vector<Engine>& Engines() {
  static const std::vector<Engine> kEngines = {
      {"mariadb", "MariaDB", "Light, quick and widely used. A sound choice for almost any app."},
      {"postgres", "PostgreSQL", "Very strict about keeping data correct, with room to grow into complex questions."},
      {"sqlite", "SQLite", "One file, kept by KUV beside the app. Simple and quick for an app a few people use."},
  };
  return kEngines;
}

const Engine* EngineOf(std::string_view key) {
  // Compares exactly: "sqlite" is found and "SQLite" gives null.
  for (const Engine& e : Engines()) {
    if (key == e.Key) return &e;
  }
  return nullptr;
}

}  // namespace kuv::workshop

namespace kuv::workshop {

namespace {

namespace fs = std::filesystem;
using base::Errorf;

// A template or look key: a lower-case letter, then at most 15 lower-case
// letters or digits.
bool UsableKey(std::string_view key) {
  // The check for an empty key must come before key[0] is read. "go" passes; "Go" and "2d" do not.
  if (key.empty() || key.size() > 16 || key[0] < 'a' || key[0] > 'z') return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string Quoted(std::string_view s) { return Json(std::string(s)).dump(); }

bool Protects(const Recipe& r, std::string_view path) {
  // Compares whole entries, so the entry "internal/kuv/" matches that spelling and not a file
  // inside the folder.
  return std::find(r.Protected.begin(), r.Protected.end(), path) != r.Protected.end();
}

Result<Recipe> ReadTemplate(const std::string& dir) {
  auto recipe = ReadRecipe(dir + "/template.json");
  if (!recipe) return Fail(recipe.error());
  recipe->Dir = dir;
  const Recipe& r = *recipe;
  // Checked before the rest, because the messages below name the template by its key.
  if (!UsableKey(r.Key)) return Fail(Errorf("the template in {} has no usable key", dir));
  for (const Step& step : r.Build) {
    if (step.Label.empty() || step.Run.empty()) {
      return Fail(Errorf("the template {} has a build step with no command or no label", r.Key));
    }
  }
  // No rules at all is allowed; only a name that KnownRules does not know is refused.
  if (!r.Rules.empty() && !KnownRules(r.Rules)) {
    return Fail(Errorf("the template {} asks for rules this KUV does not have ({})", r.Key, Quoted(r.Rules)));
  }
  for (const auto& pinned : r.Pinned) {
    if (!Protects(r, pinned)) return Fail(Errorf("the template {} pins {}, which it does not protect", r.Key, pinned));
  }
  for (const auto& required : r.Required) {
    // A required file belongs to the app and a protected one to KUV, so no path may be both.
    if (Protects(r, required)) {
      return Fail(Errorf("the template {} requires {} of the app's own, and protects it as KUV's", r.Key, required));
    }
    std::error_code ec;
    // With an error code given, a missing file is reported and does not throw. A link is followed
    // to its target, and a folder does not count as the file.
    const auto st = fs::status(fmt::format("{}/{}", dir, required), ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) {
      return Fail(Errorf("the template {} requires {}, which it does not have", r.Key, required));
    }
  }
  return recipe;
}

Result<std::vector<Look>> ReadLooks(const std::string& dir) {
  auto names = SortedNames(dir);
  if (!names) return Fail(Errorf("read the looks: {}", names.error()));
  std::error_code ec;
  std::vector<Look> looks;
  for (const auto& name : *names) {
    const std::string folder = fmt::format("{}/{}", dir, name);
    // Passes over plain files such as a README beside the looks.
    if (!fs::is_directory(fs::status(folder, ec))) continue;
    auto j = ReadJsonFile(folder + "/theme.json");
    if (!j) return Fail(j.error());
    auto look = LookFromJson(*j);
    if (!look) return Fail(Errorf("read {}/theme.json: {}", folder, look.error()));
    // The key must equal the folder's name, which also keeps two looks from sharing a key.
    if (look->Key != name || !UsableKey(look->Key)) {
      return Fail(Errorf("the look in {} calls itself {}", name, Quoted(look->Key)));
    }
    if (::access((folder + "/theme.css").c_str(), F_OK) != 0) {
      return Fail(Errorf("the look {} has no stylesheet: {}", look->Key, base::ErrnoText(errno)));
    }
    look->Dir = folder;
    looks.push_back(std::move(*look));
  }
  // A stable sort keeps looks of equal order by folder name: a with 1, b with 2 and c with 1 come
  // out as a, c, b.
  std::stable_sort(looks.begin(), looks.end(), [](const Look& a, const Look& b) { return a.Order < b.Order; });
  return looks;
}

}  // namespace

// The pointer leads into Looks and is good only while that list is unchanged.
const Look* Catalog::FindLook(std::string_view key) const {
  for (const Look& l : Looks) {
    if (l.Key == key) return &l;
  }
  return nullptr;
}

Result<Catalog> LoadCatalog(const std::string& dir) {
  Catalog c;
  c.Dir = dir;
  auto server = ReadTemplate(dir + "/server");
  if (!server) return Fail(server.error());
  // Asked of the server here and not in ReadTemplate, since the screens recipe needs no start
  // command.
  if (server->Start.empty()) return Fail("the server template does not say how it starts");
  c.Server = std::move(*server);
  auto screens = ReadTemplate(dir + "/screens");
  if (!screens) return Fail(screens.error());
  c.Screens = std::move(*screens);
  auto looks = ReadLooks(dir + "/looks");
  if (!looks) return Fail(looks.error());
  if (looks->empty()) return Fail("the templates directory has no looks");
  c.Looks = std::move(*looks);
  const std::string showcase = dir + "/screens/showcase/dist";
  std::error_code ec;
  // A showcase that was not built is no error; Sample just stays empty.
  if (fs::is_regular_file(fs::status(showcase + "/index.html", ec))) c.Sample = showcase;
  // The blueprint is read only to prove that it can be; the catalog does not keep it.
  auto blueprint = ReadBlueprint(dir + "/blueprints/kind/blueprint.json");
  if (!blueprint) return Fail(Errorf("the templates' blueprint of a kind of thing: {}", blueprint.error()));
  auto guide = ReadGuide(dir + "/guide");
  if (guide) {
    // Turns a broken link into a failed guide, so both kinds of failure get the same opening words
    // below.
    if (auto links = CheckLinks(*guide); !links) guide = Fail(links.error());
  }
  if (!guide) return Fail(Errorf("the templates' guide: {}", guide.error()));
  for (const Engine& e : Engines()) {
    // Asks only whether the engine's schema exists, not what it holds.
    if (::access(fmt::format("{}/schema/{}", dir, e.Key).c_str(), F_OK) != 0) {
      return Fail(Errorf("the templates have no schema for {}: {}", e.Name, base::ErrnoText(errno)));
    }
  }
  return c;
}

}  // namespace kuv::workshop
