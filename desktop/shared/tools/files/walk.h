// Walking a folder the way every file tool walks: ripgrep with fixed
// settings (names with a dot visited, ".git" skipped, ignore files honoured,
// ".gitignore" only in a repository, links not followed, one thread), read
// lazily so that a caller who stops early ends the walk; and the file-name
// patterns those walks are filtered by.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "shared/tools/files/path.h"

namespace kuv::desktop {

// A compiled file-name pattern: "*" and "?" also match "/", "**" any number
// of folders, braces alternatives, brackets classes, backslash escapes;
// letters match by case.
class Glob {
 public:
  // The error is the compiler's sentence, e.g. "error parsing glob '[':
  // unclosed character class; missing ']'".
  static base::Result<Glob> Compile(std::string_view pattern);
  bool Matches(std::string_view text) const;

  Glob(Glob&&) noexcept;
  Glob& operator=(Glob&&) noexcept;
  ~Glob();

 private:
  struct Compiled;
  explicit Glob(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

// The pattern against the entry relative to the walked folder, else
// against the entry's whole path.
bool GlobMatchesEntry(const Glob& glob, const fs::path& entry, const fs::path& walked);

// One ripgrep run whose standard output is read record by record; ended
// with its process group when dropped.
class RipgrepRun {
 public:
  // Nothing when the program could not be started.
  static std::optional<RipgrepRun> Start(const std::vector<std::string>& args);
  RipgrepRun(RipgrepRun&&) noexcept;
  RipgrepRun& operator=(RipgrepRun&&) = delete;
  ~RipgrepRun();

  // The next record up to `separator` (not included); nothing at the end.
  std::optional<std::string> Next(char separator);
  // After the end of output: what it wrote on standard error.
  std::string ErrorText();

 private:
  RipgrepRun(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
  void Stop();
  pid_t pid_;
  int out_;
  int err_;
  std::string buffer_;
  size_t start_ = 0;
  bool ended_ = false;
};

// The settings every walk and search runs with, before its own arguments:
// --no-config --hidden -j1, ".git" excluded, no link following.
std::vector<std::string> WalkFlags();

// Leaves out the entries of a walk that lie in this program's data folder.
class OwnDataFilter {
 public:
  explicit OwnDataFilter(const fs::path& folder);
  bool Skips(const fs::path& entry) const;

 private:
  fs::path folder_;
  std::optional<fs::path> canonical_;
  std::optional<fs::path> state_;
};

// The regular files below `folder`, lazily, in the walk's order.
class FileWalk {
 public:
  // Nothing when ripgrep could not be started.
  static std::optional<FileWalk> Start(const fs::path& folder);
  // The next file's path as the walk met it; nothing at the end.
  std::optional<fs::path> Next();

 private:
  FileWalk(RipgrepRun run, const fs::path& folder) : run_(std::move(run)), filter_(folder) {}
  RipgrepRun run_;
  OwnDataFilter filter_;
};

// The "failed" answer when ripgrep cannot be started.
ToolResult RipgrepMissing();

}  // namespace kuv::desktop
