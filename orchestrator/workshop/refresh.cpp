/*
 * Brings an app's folder in line with the catalog's templates. Refresh passes its list of changed
 * paths down to one Refresher, whose writes and removals add to it as they go, so the list still
 * tells what happened when a later step fails. Template files are read by ordinary paths, while
 * the Refresher reaches the app only through the confined root. Nothing is rolled back, but a run
 * that stopped halfway can be repeated, because files that already match are skipped.
 */
#include "workshop/refresh.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/syserror.h"
#include "workshop/confined.h"
#include "workshop/files.h"

namespace kuv::workshop {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// Holds references to the root and to the list of changes, so both must outlive it.
class Refresher {
 public:
  Refresher(const ConfinedRoot& root, std::vector<std::string>& changed) : root_(root), changed_(changed) {}

  // Writes the bytes unless the app's file holds them already.
  Result<> WriteIfChanged(const std::string& rel, std::string_view bytes) {
    auto present = root_.ReadFile(rel);
    if (present && *present == bytes) return {};
    // Only a missing file counts as one to create. Any other read failure stops here, so a file
    // that could not be compared is not overwritten.
    if (!present && !IsNotExist(present.error())) return Fail(present.error());
    if (auto w = root_.WriteFile(rel, bytes, 0600); !w) return w;
    changed_.push_back(rel);
    return {};
  }

  Result<> CopyIfChanged(const std::string& source, const std::string& rel) {
    auto bytes = ReadWhole(source);
    if (!bytes) return Fail(bytes.error());
    return WriteIfChanged(rel, *bytes);
  }

  // The app's folder made the same as the template's: its files written,
  // files the template lacks removed.
  Result<> Sync(const std::string& source, const std::string& rel) {
    // Paths relative to the top of both folders, such as "a/b.md". WriteTree fills the set and
    // RemoveStale spares what is in it, so the order is fixed; a failed copy also ends the sync
    // before anything is removed.
    std::set<std::string> noted;
    if (auto r = WriteTree(source, "", rel, noted); !r) return r;
    return RemoveStale(rel, "", noted);
  }

 private:
  // `source` and `rel` stay the same through the recursion and only `sub` grows: with sub "a" and
  // name "b.md", child is "a/b.md" and the target is rel + "/a/b.md".
  Result<> WriteTree(const std::string& source, const std::string& sub, const std::string& rel,
                     std::set<std::string>& noted) {
    const fs::path dir = sub.empty() ? fs::path(source) : fs::path(source) / sub;
    auto names = SortedNames(dir.string());
    if (!names) return Fail(names.error());
    std::error_code ec;
    for (const std::string& name : *names) {
      const std::string child = sub.empty() ? name : fmt::format("{}/{}", sub, name);
      // With the error code, a failed lookup gives false and does not throw. The entry is then
      // treated as a file, and reading it reports the trouble.
      if (fs::is_directory(dir / name, ec)) {
        if (auto r = WriteTree(source, child, rel, noted); !r) return r;
        continue;
      }
      noted.insert(child);
      if (auto r = CopyIfChanged((dir / name).string(), fmt::format("{}/{}", rel, child)); !r) return r;
    }
    return {};
  }

  Result<> RemoveStale(const std::string& rel, const std::string& sub, const std::set<std::string>& noted) {
    const std::string here = sub.empty() ? rel : rel + "/" + sub;
    auto names = root_.List(here);
    if (!names) {
      // A folder the app does not have holds nothing stale.
      if (IsNotExist(names.error())) return {};
      return Fail(names.error());
    }
    // Sorted so that removals come in the same order on every run.
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      const std::string child = sub.empty() ? name : fmt::format("{}/{}", sub, name);
      const std::string path = fmt::format("{}/{}", rel, child);
      auto st = root_.Stat(path);
      if (!st) return Fail(st.error());
      // Folders are entered but never removed, so one whose files are all stale stays behind
      // empty.
      if (S_ISDIR(st->st_mode)) {
        if (auto r = RemoveStale(rel, child, noted); !r) return r;
        continue;
      }
      if (noted.contains(child)) continue;
      changed_.push_back(path);
      if (auto r = root_.Remove(path); !r) return r;
    }
    return {};
  }

  const ConfinedRoot& root_;
  std::vector<std::string>& changed_;
};

// Takes off one closing slash: "guide/" becomes "guide", so that joining more onto it does not
// double the slash.
std::string Bare(const std::string& entry) { return entry.ends_with('/') ? entry.substr(0, entry.size() - 1) : entry; }

// Treats the two lists differently: a protected entry is overwritten whenever it differs, while a
// required one is only supplied when missing, so the app's own version of it survives.
Result<> RefreshPart(Refresher& r, const ConfinedRoot& root, const std::string& part, const Recipe& recipe) {
  for (const std::string& entry : recipe.Protected) {
    // Entries are compared as whole text, closing slash included.
    if (std::find(recipe.Pinned.begin(), recipe.Pinned.end(), entry) != recipe.Pinned.end()) continue;
    const std::string app = part + "/" + Bare(entry);
    const std::string from = recipe.Dir + "/" + Bare(entry);
    // The closing slash alone tells a folder from a file, and a folder also loses the files its
    // template lacks.
    auto done = entry.ends_with('/') ? r.Sync(from, app) : r.CopyIfChanged(from, app);
    if (!done) return Fail(Errorf("bring {} up to date: {}", app, done.error()));
  }
  for (const std::string& entry : recipe.Required) {
    const std::string app = fmt::format("{}/{}", part, entry);
    auto st = root.Stat(app);
    if (st) continue;
    if (!IsNotExist(st.error())) return Fail(Errorf("look for {}: {}", app, st.error()));
    if (auto w = r.CopyIfChanged(recipe.Dir + "/" + entry, app); !w) {
      return Fail(Errorf("give the app {}: {}", app, w.error()));
    }
  }
  return {};
}

Result<> RefreshAll(const Catalog& catalog, const Spec& spec, const std::string& root_path,
                    std::vector<std::string>& changed) {
  auto own = LoadRecipes(root_path);
  if (!own) return Fail(own.error());
  // The recipes are loaded before this test, so an app whose recipes cannot be read gets an error
  // even when there would be nothing to do. Only the server's contract is compared, not the one of
  // the screens.
  if (spec.Look == nullptr || own->first.Contract != catalog.Server.Contract) return {};
  auto root = ConfinedRoot::Open(root_path);
  if (!root) return Fail(root.error());
  Refresher r(*root, changed);
  if (auto p = RefreshPart(r, *root, "server", catalog.Server); !p) return p;
  if (auto p = RefreshPart(r, *root, "web", catalog.Screens); !p) return p;
  if (auto c = r.CopyIfChanged(catalog.Dir + "/CONTRACT.md", "CONTRACT.md"); !c) {
    return Fail(Errorf("bring the contract up to date: {}", c.error()));
  }
  for (const char* folder : {"guide", "blueprints"}) {
    const std::string app = fmt::format(".kuv/{}", folder);
    auto st = root->Stat(app);
    if (!st) {
      if (IsNotExist(st.error())) continue;
      return Fail(Errorf("bring the {} up to date: {}", folder, st.error()));
    }
    // Something else of that name is passed over without an error.
    if (!S_ISDIR(st->st_mode)) continue;
    if (auto s = r.Sync(catalog.Dir + "/" + folder, app); !s) {
      return Fail(Errorf("bring the {} up to date: {}", folder, s.error()));
    }
  }
  if (auto w = r.WriteIfChanged(".kuv/server.json", RecipeText(catalog.Server)); !w) return w;
  if (auto w = r.WriteIfChanged(".kuv/screens.json", RecipeText(catalog.Screens)); !w) return w;
  // Both texts are rendered before either is written, so a failure in rendering leaves the app's
  // two files as they were.
  const base::Json words = GuideWords(spec, catalog);
  auto readme = RenderReadme(words);
  if (!readme) return Fail(readme.error());
  auto agents = RenderAgents(words);
  if (!agents) return Fail(agents.error());
  if (auto w = r.WriteIfChanged("README.md", *readme); !w) return w;
  return r.WriteIfChanged("AGENTS.md", *agents);
}

}  // namespace

Refreshed Refresh(const Catalog& catalog, const Spec& spec, const std::string& root) {
  Refreshed out;
  if (auto r = RefreshAll(catalog, spec, root, out.Changed); !r) out.Err = r.error();
  return out;
}

}  // namespace kuv::workshop
