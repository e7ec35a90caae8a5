// Building an app folder: its sources checked against the app's rules, then
// the build steps of its server and screens run one after the other, each in
// a cage with a cleaned environment and the shared cache, unchanged steps
// skipped, everything written to .kuv/build.log.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workshop/cage.h"
#include "workshop/confined.h"
#include "workshop/recipe.h"
#include "workshop/rules.h"
#include "workshop/toolchain.h"

namespace kuv::workshop {

struct Target {
  std::string Root;
  const Recipe* Server = nullptr;
  const Recipe* Screens = nullptr;
  std::string Database;  // put for "{database}" in step commands
  std::string Cache;     // empty: CacheDir(Root)
};

// A build step that did not work: its label and the end of what it printed.
// It travels as the payload of the error a build returns.
struct BuildError {
  std::string Step;
  std::string Output;
  std::string Message() const { return Step + " did not work"; }
};

inline constexpr std::string_view kRulesStep = "Checking the app against its rules";
inline constexpr std::string_view kOutputsStep = "Checking what the build made";

// The folder .cache beside the app folder, shared by the apps there.
std::string CacheDir(const std::string& root);

// SHA-256 in hexadecimal over each name, a zero byte, the content's length
// in decimal, a zero byte and the content; an unreadable file counts as the
// content "missing".
std::string FileListHash(const std::string& dir, const std::vector<std::string>& names);
// The same over every regular file below the folder, by relative path in
// byte order, not entering the folders (relative paths) in `skip`. An
// unreadable file fails it.
base::Result<std::string> TreeHash(const std::string& dir, const std::set<std::string>& skip);
// The app's sources: all of it but .kuv, data, .git and both parts' outputs.
base::Result<std::string> SourceHash(const Target& target);

// Whether web/dist/index.html and the server's start program are there,
// each a plain file reached through no link.
bool OutputsThere(const Target& target);

// Empty when `rel` below `dir` is a plain file reached through no link, or
// is not there; else the sentence saying what it is instead.
std::string NotPlainFile(const std::string& dir, std::string_view rel);

// Copies what a build made at `from` (a file or a folder, relative to the
// root) to `to`, reading only through the confined root, so a link a step
// left, or swapped in while the copy runs, leads nowhere: links and other
// entries that are neither folders nor plain files are left out, and files
// lose the set-user, set-group and sticky bits. Missing is nothing to copy.
base::Result<> CopyBuilt(const ConfinedRoot& root, std::string_view from, std::string_view to);

// The environment with later entries of a name replacing earlier ones, in
// the place of the first.
std::vector<std::string> LastWins(const std::vector<std::string>& env);

// The problems the app's rule sets find in its files.
base::Result<std::vector<Problem>> Problems(const Target& target, const GoView& go);

// The last bytes a step printed.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t max) : max_(max) {}
  void Write(std::string_view bytes);
  std::string Read() const;

 private:
  mutable std::mutex mu_;
  std::size_t max_;
  std::string bytes_;
};

// A log file opened at its first write (made or emptied then), or at once.
class BuildLog {
 public:
  enum class Mode { kFresh, kAppend };
  BuildLog(std::string path, Mode mode) : path_(std::move(path)), mode_(mode) {}
  BuildLog(const BuildLog&) = delete;
  BuildLog& operator=(const BuildLog&) = delete;
  ~BuildLog();
  base::Result<> Open();
  base::Result<> Write(std::string_view text);

 private:
  std::string path_;
  Mode mode_;
  int fd_ = -1;
};

using Progress = std::function<void(std::string_view label)>;

class Builder {
 public:
  // A step may run for `step_timeout`; zero or less: 30 minutes. The
  // launcher is the server program, which starts the steps in their cage.
  explicit Builder(std::shared_ptr<const Toolchain> toolchain, base::Duration step_timeout = {},
                   std::string launcher = SelfProgram());

  // Makes the app ready to publish; returns at once when nothing changed
  // since the last complete build.
  base::Result<> Build(const base::Context& ctx, const Progress& progress, const Target& target) const;
  // Prepares the app for its development run.
  base::Result<> Develop(const base::Context& ctx, const Progress& progress, const Target& target) const;
  // Runs each part's verify step, appending to the build log.
  base::Result<> Verify(const base::Context& ctx, const Progress& progress, const Target& target) const;

  // Runs one step in the part folder, caged; it may also write the folders
  // of `also_write`.
  base::Result<> Run(const base::Context& ctx, const std::string& dir, BuildLog& log, const Target& target,
                     const Step& step, const std::vector<std::string>& also_write = {}) const;
  // The program a command's first word names, for a part folder.
  base::Result<std::string> Program(const std::string& dir, std::string_view word) const;
  // For each requirement found: the folder of its program's real path and
  // that folder's parent.
  std::vector<std::string> InstallDirs(const std::vector<Requirement>& reqs) const;
  // What a build step of the part in `part_dir` may touch.
  workshop::Cage BuildCage(const Target& target, const std::string& part_dir, bool network) const;
  // The environment of a build step, with the shared cache and the step's
  // own folder (its home and temporary folder).
  std::vector<std::string> BuildEnv(const std::string& cache, const std::string& own, bool network) const;

 private:
  base::Result<> RunPart(const base::Context& ctx, const Progress& progress, const Target& target,
                         std::string_view part, BuildLog& log, bool network_only) const;
  base::Result<> RunNumbered(const base::Context& ctx, const Progress& progress, const Target& target,
                             std::string_view part, std::size_t n, BuildLog& log) const;
  base::Result<> CheckRules(const Target& target, BuildLog& log) const;

  std::shared_ptr<const Toolchain> toolchain_;
  base::Duration timeout_;
  std::string launcher_;
};

}  // namespace kuv::workshop
