/*
 * Makes an app's folder, either from the catalog's templates (Scaffold) or from an existing app
 * (CopyApp). Both refuse a destination that exists, build in a sibling folder named dest +
 * ".making", and rename it to dest as the last step, so a half-made app does not appear under its
 * final name. When a step fails, the work folder is removed and that step's error is returned.
 * Copies are written by relative path through a ConfinedRoot opened on the work folder.
 */
#include "workshop/scaffold.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/syserror.h"
#include "workshop/files.h"
#include "workshop/history.h"
#include "workshop/refresh.h"

namespace kuv::workshop {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

std::string ScaffoldJoin(std::string_view rel, std::string_view name) {
  return rel.empty() ? std::string(name) : fmt::format("{}/{}", rel, name);
}

// Walks one folder in SortedNames order and calls itself for folders. skip counts for the first
// level alone, as the inner call passes nullptr: template.json is left out at the top of a
// template but copied from a folder below. symlink_status does not follow links, so a link is
// neither folder nor regular file and is left out.
Result<> CopyEntries(const fs::path& source, const ConfinedRoot& root, const std::string& rel,
                     const std::set<std::string>* skip) {
  auto names = SortedNames(source.string());
  if (!names) return Fail(names.error());
  std::error_code ec;
  for (const std::string& name : *names) {
    if (skip != nullptr && skip->contains(name)) continue;
    const fs::path from = source / name;
    const fs::file_status st = fs::symlink_status(from, ec);
    if (ec) return Fail(Errorf("look at {}: {}", from.string(), ec.message()));
    if (fs::is_directory(st)) {
      if (auto r = root.MakeFolders(ScaffoldJoin(rel, name), 0750); !r) return r;
      if (auto r = CopyEntries(from, root, ScaffoldJoin(rel, name), nullptr); !r) return r;
    } else if (fs::is_regular_file(st)) {
      if (auto r = CopyFile(from.string(), root, ScaffoldJoin(rel, name)); !r) return r;
    }
  }
  return {};
}

std::set<std::string> SkipOf(const Recipe& r) {
  std::set<std::string> skip = {"template.json"};
  skip.insert(r.Outputs.begin(), r.Outputs.end());
  skip.insert(r.DevOnly.begin(), r.DevOnly.end());
  return skip;
}

Result<> ScaffoldInto(const Catalog& catalog, const Spec& spec, const std::string& folder) {
  auto root = ConfinedRoot::Open(folder);
  if (!root) return Fail(root.error());
  if (auto r = CopyTree(catalog.Server.Dir, *root, "server", SkipOf(catalog.Server)); !r) {
    return Fail(Errorf("copy the server: {}", r.error()));
  }
  if (auto r = CopyTree(catalog.Dir + "/schema/" + spec.Database, *root, "server/migrations", {}); !r) {
    return Fail(Errorf("copy the schema: {}", r.error()));
  }
  if (auto r = CopyTree(catalog.Screens.Dir, *root, "web", SkipOf(catalog.Screens)); !r) {
    return Fail(Errorf("copy the screens: {}", r.error()));
  }
  if (auto r = CopyFile(spec.Look->Dir + "/theme.css", *root, "web/src/styles/theme.css"); !r) {
    return Fail(Errorf("copy the look: {}", r.error()));
  }
  if (auto r = WriteAppName(folder, spec.Name); !r) return r;
  if (auto r = CopyFile(catalog.Dir + "/CONTRACT.md", *root, "CONTRACT.md"); !r) {
    return Fail(Errorf("copy the contract: {}", r.error()));
  }
  // Made on its own first, so it gets 0700; CopyTree asks for 0750 for the folders it makes.
  if (auto r = root->MakeFolders(".kuv", 0700); !r) return r;
  if (auto r = CopyTree(catalog.Dir + "/blueprints", *root, ".kuv/blueprints", {}); !r) {
    return Fail(Errorf("copy the blueprints: {}", r.error()));
  }
  if (auto r = CopyTree(catalog.Dir + "/guide", *root, ".kuv/guide", {}); !r) {
    return Fail(Errorf("copy the guide: {}", r.error()));
  }
  if (auto r = root->WriteFile(".kuv/server.json", RecipeText(catalog.Server), 0600); !r) return r;
  if (auto r = root->WriteFile(".kuv/screens.json", RecipeText(catalog.Screens), 0600); !r) return r;
  const base::Json words = GuideWords(spec, catalog);
  auto readme = RenderReadme(words);
  if (!readme) return Fail(readme.error());
  auto agents = RenderAgents(words);
  if (!agents) return Fail(agents.error());
  if (auto r = root->WriteFile("README.md", *readme, 0600); !r) return r;
  if (auto r = root->WriteFile("AGENTS.md", *agents, 0600); !r) return r;
  // Comes last, so the history starts on a folder that already holds all the files written above.
  if (auto r = StartHistory(folder, catalog.Server, catalog.Screens, "KUV", "Made from the templates"); !r) {
    return Fail(Errorf("start the app's history: {}", r.error()));
  }
  return {};
}

// What a copy of an app carries from its .kuv: its own parts, never what the
// server keeps there about it (builds, logs, its actions).
constexpr std::array<std::string_view, 5> kOwnParts = {"server.json", "screens.json", "kinds.json", "blueprints",
                                                       "guide"};

// Unlike SkipOf it keeps template.json: Scaffold leaves the template's own out, so one at the top
// of an app's server or web belongs to the app.
std::set<std::string> BuiltOf(const Recipe& r) {
  std::set<std::string> skip(r.Outputs.begin(), r.Outputs.end());
  skip.insert(r.DevOnly.begin(), r.DevOnly.end());
  return skip;
}

// A missing source copies nothing, and what is neither a folder nor a
// regular file is left out.
Result<> CopyEntry(const fs::path& from, const ConfinedRoot& root, const std::string& rel) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(from, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Errorf("look at {}: {}", from.string(), ec.message()));
  }
  if (fs::is_directory(st)) return CopyTree(from.string(), root, rel, {});
  if (fs::is_regular_file(st)) return CopyFile(from.string(), root, rel);
  return {};
}

// The source's .git stays behind because CopyApp starts a new history for the copy, and data comes
// along only when asked for. What has no rule of its own here, such as README.md, goes through
// CopyEntry whole.
Result<> CopyAppInto(const fs::path& source, const std::string& folder, const Recipe& server, const Recipe& screens,
                     bool data) {
  auto root = ConfinedRoot::Open(folder);
  if (!root) return Fail(root.error());
  auto names = SortedNames(source.string());
  if (!names) return Fail(names.error());
  std::error_code ec;
  for (const std::string& name : *names) {
    if (name == ".git" || (name == "data" && !data)) continue;
    if (name == ".kuv") {
      for (std::string_view part : kOwnParts) {
        const std::string rel = ScaffoldJoin(".kuv", part);
        // ScaffoldInto itself writes no kinds.json, so it matters that CopyEntry takes a missing
        // part as nothing to copy.
        if (auto r = CopyEntry(source / rel, *root, rel); !r) return Fail(Errorf("copy {}: {}", part, r.error()));
      }
    } else if (name == "server" || name == "web") {
      const bool is_server = name == "server";
      const fs::file_status st = fs::symlink_status(source / name, ec);
      // Anything but a real folder is passed over, since CopyTree would fail on it and end the
      // whole copy.
      if (!fs::is_directory(st)) continue;
      if (auto r = CopyTree((source / name).string(), *root, name, BuiltOf(is_server ? server : screens)); !r) {
        return Fail(Errorf("copy the {}: {}", is_server ? "server" : "screens", r.error()));
      }
    } else if (auto r = CopyEntry(source / name, *root, name); !r) {
      return Fail(Errorf("copy {}: {}", name, r.error()));
    }
  }
  return {};
}

Result<> MakeWorkFolder(const std::string& work) {
  std::error_code ec;
  // Clears what a run that stopped halfway left behind, so old files cannot mix with the new ones.
  // A folder that is not there is no error.
  fs::remove_all(work, ec);
  if (ec) return Fail(Errorf("remove {}: {}", work, ec.message()));
  fs::create_directories(work, ec);
  if (ec) return Fail(Errorf("make {}: {}", work, ec.message()));
  fs::permissions(work, fs::perms(0750), ec);
  return {};
}

// Never over a folder that appeared in the meantime.
Result<> PutInPlace(const std::string& work, const std::string& dest, std::string_view what) {
  // Absent looked at dest long before this, so the check is made again as part of the rename:
  // RENAME_NOREPLACE fails if dest exists, where a plain rename would replace an empty folder.
  if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(Errorf("put the {} in place: {}", what, base::ErrnoText(errno)));
  }
  return {};
}

// Looks at the name itself and not at what a link points to, so a dangling link counts as
// existing. The "no such file" error is the good outcome; other errors are reported.
Result<> Absent(const std::string& dest) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dest, ec))) return Fail(Errorf("{} already exists", dest));
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(Errorf("look at {}: {}", dest, ec.message()));
  return {};
}

}  // namespace

// Works by the recipes loaded from the source app, not the catalog's, to decide what is build
// output. The copy gets its new name and its own pages before its history starts.
Result<> CopyApp(const Catalog& catalog, const std::string& source, const std::string& dest, bool data,
                 std::string_view note, const Spec& spec) {
  if (auto r = Absent(dest); !r) return r;
  auto own = LoadRecipes(source);
  if (!own) return Fail(own.error());
  const std::string work = dest + ".making";
  if (auto r = MakeWorkFolder(work); !r) return r;
  // Run at once as a lambda, so a return from any step lands in made and one cleanup serves them
  // all.
  auto made = [&]() -> Result<> {
    if (auto r = CopyAppInto(source, work, own->first, own->second, data); !r) return r;
    if (auto r = WriteAppName(work, spec.Name); !r) return r;
    if (auto refreshed = Refresh(catalog, spec, work); refreshed.Err) {
      return Fail(Errorf("write the copy's own pages: {}", *refreshed.Err));
    }
    if (auto r = StartHistory(work, own->first, own->second, "KUV", note); !r) {
      return Fail(Errorf("start the copy's history: {}", r.error()));
    }
    return PutInPlace(work, dest, "copy");
  }();
  if (!made) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return made;
}

// Keeps the source's mode and adds read and write for the owner: 0444 becomes 0644, and 0755 stays
// as it is.
Result<> CopyFile(const std::string& source, const ConfinedRoot& root, std::string_view rel) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Fail(Errorf("open {}: {}", source, base::ErrnoText(errno)));
  auto content = ReadWhole(source);
  if (!content) return Fail(content.error());
  return root.WriteFile(rel, *content, (st.st_mode & 07777) | 0600);
}

// The source has to be a real folder; a link to one is refused. The target folder is made even
// when the source is empty.
Result<> CopyTree(const std::string& source, const ConfinedRoot& root, std::string_view rel,
                  const std::set<std::string>& skip) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(source, ec))) {
    return Fail(Errorf("{} is not a folder", source));
  }
  if (auto r = root.MakeFolders(rel, 0750); !r) return r;
  return CopyEntries(source, root, std::string(rel), &skip);
}

// The JSON library does the escaping, so a quote in the name cannot break the file.
Result<> WriteAppName(const std::string& root, std::string_view name) {
  auto conf = ConfinedRoot::Open(root);
  if (!conf) return Fail(conf.error());
  return conf->WriteFile("web/src/app.json", nlohmann::json{{"name", name}}.dump() + "\n", 0600, true);
}

// The spec is checked before the work folder is made, so a bad one leaves nothing on disk.
Result<> Scaffold(const Catalog& catalog, const Spec& spec, const std::string& dest) {
  if (auto r = Absent(dest); !r) return r;
  if (EngineOf(spec.Database) == nullptr) {
    return Fail(Errorf("unknown database {}", nlohmann::json(spec.Database).dump()));
  }
  if (spec.Look == nullptr) return Fail("the app has no look");
  const std::string work = dest + ".making";
  if (auto r = MakeWorkFolder(work); !r) return r;
  auto made = ScaffoldInto(catalog, spec, work);
  if (made) made = PutInPlace(work, dest, "app");
  if (!made) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return made;
}

}  // namespace kuv::workshop
