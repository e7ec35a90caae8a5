// Skill packages: the ZIP archive in which a skill travels (a SKILL.md with
// its YAML frontmatter, and scripts, references and assets beside it), read
// into the SkillPackage the store keeps as one version; the sections each
// text file is cut into; and the versions built from edits instead of from
// an archive. Pure functions of their inputs; none keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/content.h"

namespace kuv::skillpkg {

inline constexpr int64_t kMiB = 1024 * 1024;
inline constexpr int64_t kMaxArchive = 20 * kMiB;
inline constexpr int64_t kMaxFile = 16 * kMiB;
inline constexpr int64_t kMaxExpanded = 64 * kMiB;
inline constexpr size_t kMaxFiles = 1000;
inline constexpr size_t kMaxPath = 512;
inline constexpr std::string_view kSkillFile = "SKILL.md";

// A refusal of an archive, a package or an edit, shown word for word to the
// person or the agent; the error's message is the reason.
struct Rejection {
  std::string Reason;
};
base::Error Reject(std::string reason);
// The Rejection an error carries, if it is one.
std::optional<Rejection> RejectionOf(const base::Error& err);

// One file change of a version: the path and the new whole text.
struct Edit {
  std::string Path;
  std::string Text;
};

// A package built from edits, and the paths whose content changed, was
// added or was removed, sorted by byte value.
struct Built {
  model::SkillPackage Package;
  std::vector<std::string> Changed;
};

// ---- Reading an archive -----------------------------------------------------

// The archive's package, or a Rejection saying why it is refused. The
// archive is outside input: its size is checked before it is opened, every
// entry is read through a cap whatever its header declares, and names that
// leave the skill's folder, links and special files are refused.
base::Result<model::SkillPackage> Read(std::string_view archive);

// The Markdown of a SKILL.md text without its frontmatter.
std::string Body(std::string_view text);

// Completes a package whose Files are set: reads the frontmatter of its
// SKILL.md, checks name (against `folder` when not empty) and description,
// cuts every file into sections, and sets Name, Description, Title and
// SHA256.
base::Result<void> Seal(model::SkillPackage& pkg, std::string_view folder);

// One file of a package from its path and content, without sections.
model::PackageFile Describe(std::string_view path, std::string content);

// A Rejection for a path that may not stand in a package.
base::Result<void> CheckPath(std::string_view path);

// At most the first n bytes of s, moved back so that no character is split.
std::string_view CutAt(std::string_view s, size_t n);

// ---- Sections -----------------------------------------------------------------

// A text file's sections in file order: Markdown cut at its headings, every
// block cut at blank lines after about 8000 bytes; none for data or an
// empty text.
std::vector<model::PackageSection> Sections(const model::PackageFile& file);

// ---- Versions -----------------------------------------------------------------

// A new skill (no base files) or a new version from a description, the
// instructions (the Markdown under the frontmatter), whole files to write
// and paths to remove.
base::Result<Built> Assemble(std::string_view name, const std::vector<model::PackageFile>& base,
                             std::string_view description, std::string_view instructions,
                             const std::vector<Edit>& writes, const std::vector<std::string>& removes);

// The SKILL.md text with the name and (when given) the description set in
// its frontmatter, every other key kept in its place, and the instructions
// (those of `current` when none are given) under it.
base::Result<std::string> Compose(std::string_view current, std::string_view name, std::string_view description,
                                  std::string_view instructions);

// New whole texts for existing files of a version; never adds, removes or
// renames a file.
base::Result<Built> Rewrite(std::string_view name, const std::vector<model::PackageFile>& files,
                            const std::vector<Edit>& edits);

// The change summary of a version from its sorted changed paths.
std::string Summary(const std::vector<std::string>& changed);

// Whether a script of that name can run on a person's computer: Python,
// JavaScript, shell or PowerShell by its extension.
bool Runnable(std::string_view path);

}  // namespace kuv::skillpkg
