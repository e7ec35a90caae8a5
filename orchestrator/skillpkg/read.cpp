// Reading a skill package out of its ZIP archive.
#include <fmt/format.h>

#include <set>

#include "base/text.h"
#include "skillpkg/skillpkg.h"
#include "ziparchive/ziparchive.h"

namespace kuv::skillpkg {

namespace {

using base::Fail;

// Turns the bytes of a ZIP archive into a package, stopping with a rejection at the first rule
// that is broken. Read checks the size and opens the archive, Usable picks the entries that count,
// SkillRoot finds the folder holding SKILL.md, and each entry is then renamed relative to that
// folder, read under the size limits and described. Seal comes last, because it needs the complete
// file list and the folder's name. Usable passes on indexes into the archive's own entry list, so
// they mean nothing for another archive.
std::string_view LastElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Finder and Explorer leave these beside what people zip.
bool Junk(std::string_view name) {
  if (name.starts_with("__MACOSX/") || name.find("/__MACOSX/") != std::string_view::npos) return true;
  const std::string_view last = LastElement(name);
  return last == ".DS_Store" || last == "Thumbs.db" || last.starts_with("._");
}

// The entries that are files of the package, in archive order.
base::Result<std::vector<size_t>> Usable(const ziparchive::Archive& archive) {
  std::vector<size_t> usable;
  const auto& entries = archive.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Folders and junk are dropped before the checks below, so a symbolic link called ._x is
    // skipped and does not make the package fail.
    if (e.Name.empty() || e.Name.back() == '/' || Junk(e.Name)) continue;
    if (auto ok = CheckPath(e.Name); !ok) return Fail(ok.error());
    if (e.Symlink)
      return Fail(Reject(fmt::format("{} is a symbolic link, and a package may only contain real files", e.Name)));
    if (!e.Regular) return Fail(Reject(fmt::format("{} is not an ordinary file", e.Name)));
    usable.push_back(i);
  }
  return usable;
}

// The skill's folder: empty when SKILL.md lies at the top of the archive.
base::Result<std::string> SkillRoot(const ziparchive::Archive& archive, const std::vector<size_t>& usable) {
  bool at_top = false;
  std::set<std::string> folders;
  for (size_t i : usable) {
    const std::string& name = archive.Entries()[i].Name;
    const std::string_view last = LastElement(name);
    // A spelling such as skill.md is refused at any depth, docs/skill.md included, so it never
    // passes as an ordinary file.
    if (last != kSkillFile && base::EqualFoldAscii(last, kSkillFile)) {
      return Fail(Reject(fmt::format("{} must be called exactly {}, and that package has {}", kSkillFile,
                                     base::Quote(kSkillFile), base::Quote(last))));
    }
    if (last != kSkillFile) continue;
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
      at_top = true;
      continue;
    }
    std::string folder = name.substr(0, slash);
    // The name a/b/SKILL.md gives the folder a/b, and the slash left in it shows that the file
    // lies too deep. Only the top of the archive or one folder down is accepted.
    if (folder.find('/') != std::string::npos) {
      return Fail(Reject(fmt::format("{} is not at the top of the package", name)));
    }
    folders.insert(std::move(folder));
  }
  // Both SKILL.md beside one/SKILL.md and one/SKILL.md beside two/SKILL.md end here.
  if ((at_top && !folders.empty()) || folders.size() > 1) {
    return Fail(Reject("that archive holds more than one skill; import them one at a time"));
  }
  if (at_top) return std::string();
  if (folders.size() == 1) return *folders.begin();
  return Fail(Reject(fmt::format("that archive has no {}, so it is not a skill package", kSkillFile)));
}

// The entry's path inside the package.
base::Result<std::string> Within(const std::string& name, const std::string& folder) {
  std::string path = name;
  if (!folder.empty()) {
    // The added slash keeps similar names apart: with the folder pdf, pdf/a.py becomes a.py, while
    // pdf-old/a.py is refused.
    if (!name.starts_with(folder + "/")) {
      return Fail(Reject(fmt::format("{} is outside the skill's own directory", name)));
    }
    path = name.substr(folder.size() + 1);
    if (path.empty()) return Fail(Reject(fmt::format("{} is not a file", name)));
  }
  // Measured after the folder is removed, so the folder's name does not count towards the limit.
  if (path.size() > kMaxPath) {
    return Fail(Reject(fmt::format("{} is a longer path than a package may contain", path)));
  }
  return path;
}

std::string TooLarge(std::string_view path) {
  return fmt::format("{} is larger than the {} MB a single file may be", path, kMaxFile / kMiB);
}

}  // namespace

// Judges the name purely as text and normalizes nothing: a/./b is refused, not shortened to a/b.
base::Result<void> CheckPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(Reject("a file name holds a character no path can"));
  const bool drive =
      path.size() >= 2 && path[1] == ':' && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  // A letter followed by a colon is enough to count as a drive, so C:notes.txt is refused as well
  // as C:/notes.txt.
  if (path.starts_with('/') || path.starts_with('\\') || drive) {
    return Fail(Reject(fmt::format("{} is an absolute path, and a package may only contain its own files", path)));
  }
  if (path.find('\\') != std::string_view::npos) {
    return Fail(Reject(fmt::format("{} is not a valid path inside a package", path)));
  }
  for (const auto& element : base::Split(path, "/")) {
    if (element.empty() || element == "." || element == "..") {
      return Fail(Reject(fmt::format("{} points outside the package", path)));
    }
  }
  return {};
}

base::Result<model::SkillPackage> Read(std::string_view source) {
  if (source.empty()) return Fail(Reject("that file is empty"));
  if (static_cast<int64_t>(source.size()) > kMaxArchive) {
    return Fail(Reject(fmt::format("a skill package may be up to {} MB, and that one is larger", kMaxArchive / kMiB)));
  }
  auto archive = ziparchive::Archive::Open(source);
  if (!archive) return Fail(Reject("that file is not a zip archive"));
  auto usable = Usable(*archive);
  if (!usable) return Fail(usable.error());
  if (usable->empty()) return Fail(Reject("that archive holds no files"));
  // Folders and junk are already gone from this count.
  if (usable->size() > kMaxFiles) {
    return Fail(Reject(
        fmt::format("a skill package may hold up to {} files, and that one holds {}", kMaxFiles, usable->size())));
  }
  auto root = SkillRoot(*archive, *usable);
  if (!root) return Fail(root.error());

  model::SkillPackage pkg;
  int64_t total = 0;
  for (size_t i : *usable) {
    const auto& entry = archive->Entries()[i];
    auto path = Within(entry.Name, *root);
    if (!path) return Fail(path.error());
    // The size the archive declares allows an early refusal before anything is unpacked; the size
    // that counts is checked again after reading.
    if (entry.Size > static_cast<uint64_t>(kMaxFile)) return Fail(Reject(TooLarge(*path)));
    // Asking for one byte more than allowed lets the check below tell a file of exactly kMaxFile
    // bytes from a larger one.
    auto content = archive->ReadUpTo(i, kMaxFile + 1);
    if (!content) return Fail(Reject(fmt::format("{} could not be read out of the archive", *path)));
    if (static_cast<int64_t>(content->size()) > kMaxFile) return Fail(Reject(TooLarge(*path)));
    // The sum uses the bytes really read, not the declared sizes, and is checked after each file
    // so that unpacking stops soon after the limit is passed.
    total += static_cast<int64_t>(content->size());
    if (total > kMaxExpanded) {
      return Fail(Reject(fmt::format("that package expands to more than the {} MB allowed", kMaxExpanded / kMiB)));
    }
    pkg.Files.push_back(Describe(*path, std::move(*content)));
  }
  // An empty root means SKILL.md lay at the top, and Seal then has no folder name to compare with
  // the skill's name.
  if (auto sealed = Seal(pkg, *root); !sealed) return Fail(sealed.error());
  return pkg;
}

}  // namespace kuv::skillpkg
