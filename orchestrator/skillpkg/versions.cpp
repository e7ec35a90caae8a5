// Versions built from changes instead of from an archive: a new skill or
// version from a description, instructions and whole files (Assemble), new
// texts for existing files (Rewrite), and the change summary. Both builders
// end with the same Seal as an imported package.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "skillpkg/frontmatter.h"
#include "skillpkg/skillpkg.h"

namespace kuv::skillpkg {

namespace {

using base::Fail;

// Merges a set of changes into the files of an existing version, or into nothing for a new skill,
// and refuses at the first rule broken. Assemble checks the writes and then the removals, has
// Compose write SKILL.md when needed, merges everything and leaves the sorting and sealing to
// Finish. Rewrite walks the existing files in order and swaps in new texts. Whether a path counts
// as changed is decided by comparing SHA256 digests, not by whether it was sent. The lookup maps
// point into the callers' vectors, which must stay unchanged during a call.
constexpr std::string_view kVersionsStrTag = "tag:yaml.org,2002:str";

// The figure comes from the constant, 16 MiB / 1 MiB = 16, so the message follows the limit; a
// limit that is not a whole number of MiB would be rounded down.
std::string VersionsTooLarge(std::string_view path) {
  return fmt::format("{} is larger than the {} MB a single file may be", path, kMaxFile / kMiB);
}

std::string TooLargeInAll() {
  return fmt::format("that would make the package larger than the {} MB allowed", kMaxExpanded / kMiB);
}

bool HasFrontmatter(std::string_view instructions) { return Closing(MarkdownLines(instructions)).has_value(); }

// For "references/Skill.MD" this gives "Skill.MD". The result points into the given path and must
// not outlive it.
std::string_view VersionsLastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The sum needs 64 bits: 1000 files of 16 MiB come to about 16.8 billion bytes.
int64_t SizeOf(const std::vector<model::PackageFile>& files) {
  int64_t total = 0;
  for (const auto& f : files) total += f.Size;
  return total;
}

// Sets a key of the mapping to a text, in its place when it is there, at the
// end when it is not.
void SetText(YAML::Node& map, const std::string& key, std::string_view value) {
  YAML::Node text{std::string(value)};
  // The string tag marks the value as text, as a plain true or 42 has another type in YAML.
  text.SetTag(std::string(kVersionsStrTag));
  map[key] = text;
}

// Sorts by path and seals with the name as folder.
base::Result<Built> Finish(std::string_view name, std::vector<model::PackageFile> files,
                           std::vector<std::string> changed) {
  // Kept and written files arrive as two runs, so sorting is what gives the package one order by
  // path.
  std::sort(files.begin(), files.end(),
            [](const model::PackageFile& a, const model::PackageFile& b) { return a.Path < b.Path; });
  Built built;
  built.Package.Files = std::move(files);
  if (auto sealed = Seal(built.Package, name); !sealed) return Fail(sealed.error());
  // Removed paths were put in first; Summary names the leading entries and expects them sorted.
  std::sort(changed.begin(), changed.end());
  built.Changed = std::move(changed);
  return built;
}

}  // namespace

base::Result<std::string> Compose(std::string_view current, std::string_view name, std::string_view description,
                                  std::string_view instructions) {
  // Stays an empty mapping for a new skill and for a frontmatter with nothing in it.
  YAML::Node front(YAML::NodeType::Map);
  std::string body(instructions);
  if (!current.empty()) {
    const auto lines = MarkdownLines(current);
    auto closing = Closing(lines);
    if (!closing) return Fail(Reject(fmt::format("the frontmatter in {} is never closed by a --- line", kSkillFile)));
    auto loaded = LoadFront(lines, *closing);
    if (!loaded) return Fail(loaded.error());
    YAML::Node doc = *loaded;
    if (doc.IsMap()) {
      // A YAML node is a handle, so front now shares the loaded mapping; setting keys on it leaves
      // the others where they are.
      front = doc;
    } else if (!doc.IsNull()) {
      return Fail(Reject(fmt::format("the frontmatter in {} is not a set of fields", kSkillFile)));
    }
    // Only a truly empty text keeps the old body. Assemble turns blank instructions into an empty
    // one beforehand; another caller must do the same.
    if (instructions.empty()) body = Body(current);
  }
  SetText(front, "name", name);
  // An empty description leaves the existing key as it was.
  if (!description.empty()) SetText(front, "description", description);
  std::string yaml;
  try {
    yaml = EmitYaml(front);
  } catch (const YAML::Exception&) {
    return Fail(Reject(fmt::format("the frontmatter in {} could not be written", kSkillFile)));
  }
  // An empty body also gets a line break here.
  if (!body.ends_with('\n')) body += '\n';
  // The closing line is appended directly, so the YAML must end with a line break or its last key
  // would run into the dashes.
  return "---\n" + yaml + "---\n\n" + body;
}

base::Result<Built> Assemble(std::string_view name, const std::vector<model::PackageFile>& base,
                             std::string_view description_in, std::string_view instructions_in,
                             const std::vector<Edit>& writes, const std::vector<std::string>& removes) {
  const std::string_view description = base::TrimSpace(description_in);
  // Blank instructions count as none, but others are passed on untrimmed, since leading spaces
  // have meaning in Markdown.
  const std::string_view instructions = base::TrimSpace(instructions_in).empty() ? "" : instructions_in;
  const bool fresh = base.empty();
  if (fresh) {
    if (description.empty()) {
      return Fail(Reject("a new skill needs a description: what it is for, and when to use it"));
    }
    if (instructions.empty()) return Fail(Reject("a new skill needs its instructions"));
    if (!removes.empty()) return Fail(Reject("a new skill has nothing to remove"));
  }
  if (HasFrontmatter(instructions)) {
    return Fail(
        Reject("the instructions are the Markdown under the frontmatter; leave the --- block out, the description is "
               "written from its own field"));
  }

  std::vector<model::PackageFile> written;
  std::set<std::string> written_paths;
  for (const auto& w : writes) {
    if (auto ok = CheckPath(w.Path); !ok) return Fail(ok.error());
    if (w.Path.size() > kMaxPath) {
      return Fail(Reject(fmt::format("{} is a longer path than a package may contain", w.Path)));
    }
    // The skill file's name is refused in any folder and any letter case, because Compose is the
    // one that writes it.
    if (base::EqualFoldAscii(VersionsLastElement(w.Path), kSkillFile)) {
      return Fail(Reject(fmt::format("{} is not written as a file: the instructions are", kSkillFile)));
    }
    if (!written_paths.insert(w.Path).second) return Fail(Reject(fmt::format("{} is written twice", w.Path)));
    // Checked before Describe, so a text that is too large is not copied first.
    if (static_cast<int64_t>(w.Text.size()) > kMaxFile) return Fail(Reject(VersionsTooLarge(w.Path)));
    model::PackageFile f = Describe(w.Path, w.Text);
    // Describe puts content that is not text into Bytes; an empty file has none and passes.
    if (!f.Bytes.empty()) return Fail(Reject(fmt::format("{} holds bytes that are not text", w.Path)));
    written.push_back(std::move(f));
  }

  std::map<std::string, const model::PackageFile*> by_path;
  for (const auto& f : base) by_path.emplace(f.Path, &f);
  std::set<std::string> removed;
  for (const auto& r : removes) {
    if (r == kSkillFile) return Fail(Reject(fmt::format("{} cannot be removed: it is the skill", kSkillFile)));
    // This comes before the next check, so a path both written and removed that the base lacks is
    // reported as absent. Naming a path twice in the removals is harmless.
    if (!by_path.contains(r)) return Fail(Reject(fmt::format("{} is not in this skill", r)));
    if (written_paths.contains(r)) return Fail(Reject(fmt::format("{} is both written and removed", r)));
    removed.insert(r);
  }

  std::string current;
  if (!fresh) {
    auto skill = by_path.find(std::string(kSkillFile));
    // The base must have its skill file even when only other files change.
    if (skill == by_path.end()) return Fail(Reject(fmt::format("that version has no {}", kSkillFile)));
    current = skill->second->Text;
  }
  // When neither text is given, SKILL.md is carried over as stored, without its YAML being written
  // anew.
  if (fresh || !description.empty() || !instructions.empty()) {
    auto text = Compose(current, name, description, instructions);
    if (!text) return Fail(text.error());
    written.push_back(Describe(kSkillFile, std::move(*text)));
    // Without this entry the merge below would keep the old SKILL.md beside the new one.
    written_paths.insert(std::string(kSkillFile));
  }

  std::vector<model::PackageFile> files;
  std::vector<std::string> changed(removed.begin(), removed.end());
  for (const auto& f : base) {
    if (!removed.contains(f.Path) && !written_paths.contains(f.Path)) files.push_back(f);
  }
  for (auto& f : written) {
    auto old = by_path.find(f.Path);
    // A write equal to the stored content is not a change. The path is read before the file is
    // moved on the next line.
    if (old == by_path.end() || old->second->SHA256 != f.SHA256) changed.push_back(f.Path);
    files.push_back(std::move(f));
  }
  // Only reachable with a base, as a new skill always writes SKILL.md.
  if (changed.empty()) return Fail(Reject("nothing changed, so there is nothing to save"));
  // Counted after the merge, so at 1000 files one removal makes room for one new file.
  if (files.size() > kMaxFiles) {
    return Fail(
        Reject(fmt::format("a skill package may hold up to {} files, and that would be {}", kMaxFiles, files.size())));
  }
  if (SizeOf(files) > kMaxExpanded) return Fail(Reject(TooLargeInAll()));
  return Finish(name, std::move(files), std::move(changed));
}

base::Result<Built> Rewrite(std::string_view name, const std::vector<model::PackageFile>& files,
                            const std::vector<Edit>& edits) {
  if (files.empty()) return Fail(Reject("that version holds no files"));
  if (edits.empty()) return Fail(Reject("nothing was edited"));
  // Holds the edits not yet matched to a file; whatever is left after the loop names a path this
  // version lacks.
  std::map<std::string, const Edit*> pending;
  for (const auto& e : edits) {
    if (!pending.emplace(e.Path, &e).second) {
      return Fail(Reject(fmt::format("{} was edited twice in one save", e.Path)));
    }
  }
  std::vector<model::PackageFile> out;
  std::vector<std::string> changed;
  for (const auto& f : files) {
    auto edit = pending.find(f.Path);
    if (edit == pending.end()) {
      out.push_back(f);
      continue;
    }
    // Refers to the caller's edit, not to the map entry, so it stays valid after the erase.
    const Edit& e = *edit->second;
    pending.erase(edit);
    if (!f.Bytes.empty()) return Fail(Reject(fmt::format("{} is not text, so it cannot be edited here", f.Path)));
    if (static_cast<int64_t>(e.Text.size()) > kMaxFile) return Fail(Reject(VersionsTooLarge(f.Path)));
    model::PackageFile next = Describe(f.Path, e.Text);
    if (!next.Bytes.empty()) {
      return Fail(Reject(fmt::format("{} would no longer be a text file: it holds bytes that are not text", f.Path)));
    }
    // An unchanged text is still put in the output but is not listed.
    if (next.SHA256 != f.SHA256) changed.push_back(f.Path);
    out.push_back(std::move(next));
  }
  if (!pending.empty()) {
    return Fail(Reject(fmt::format("{} is not in this version", base::Quote(pending.begin()->first))));
  }
  if (SizeOf(out) > kMaxExpanded) return Fail(Reject(TooLargeInAll()));
  model::SkillPackage pkg;
  pkg.Files = std::move(out);
  // No sort is needed, because the files keep the order they came in. Sealing with the name
  // refuses an edit that renames the skill in SKILL.md.
  if (auto sealed = Seal(pkg, name); !sealed) return Fail(sealed.error());
  std::sort(changed.begin(), changed.end());
  return Built{std::move(pkg), std::move(changed)};
}

std::string Summary(const std::vector<std::string>& changed) {
  switch (changed.size()) {
    case 0: return "";
    case 1: return "edited " + changed[0];
    case 2: return "edited " + changed[0] + " and " + changed[1];
    // Three paths give "edited a and 2 more": the first is named and the rest are counted.
    default: return fmt::format("edited {} and {} more", changed[0], changed.size() - 1);
  }
}

bool Runnable(std::string_view path) {
  const std::string_view last = VersionsLastElement(path);
  // Searched in the last element only, so "a.py/run" has no extension. The dot stays part of what
  // is compared, and the whole extension must match.
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = base::AsciiLower(last.substr(dot));
  return ext == ".py" || ext == ".js" || ext == ".mjs" || ext == ".cjs" || ext == ".sh" || ext == ".ps1";
}

}  // namespace kuv::skillpkg
