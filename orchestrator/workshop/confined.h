// An app folder opened as a confined root. Build steps and the app's own
// processes can leave symbolic links anywhere in it, and the server writes
// as itself, so every write, removal and folder made inside an app goes
// through here: each path is opened below the root with openat2, refusing
// any symbolic link on the way and anything that would leave the root, so a
// link swapped in between a check and a write leads nowhere.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/uniquefd.h"

namespace kuv::workshop {

// The errno of a failed file operation, carried by its error.
struct FileErrno {
  int Code = 0;
};
// Whether the error is the file system's "no such file or directory".
bool IsNotExist(const base::Error& err);

class ConfinedRoot {
 public:
  // Opens the folder itself (following links to it: the app folder's own
  // place is the server's to choose).
  static base::Result<ConfinedRoot> Open(const std::string& root);

  const std::string& Path() const { return path_; }

  // The entry at `rel` (relative, "/" between parts): what lstat says, or
  // with `links_inside` what stat says of a path whose links stay inside.
  base::Result<struct stat> Stat(std::string_view rel, bool links_inside = false) const;
  // The file's bytes; `links_inside` lets links that stay inside be followed
  // (for reading only).
  base::Result<std::string> ReadFile(std::string_view rel, bool links_inside = false) const;
  // Makes the missing folders of `rel_dir` with `mode`.
  base::Result<> MakeFolders(std::string_view rel_dir, mode_t mode) const;
  // Makes the missing folders above the file, then writes it whole; a new
  // file gets `mode`, an existing one keeps its own unless `force_mode`.
  base::Result<> WriteFile(std::string_view rel, std::string_view content, mode_t mode, bool force_mode = false) const;
  // Removes one file (or an empty folder with `folder`).
  base::Result<> Remove(std::string_view rel, bool folder = false) const;
  // Removes a folder and everything in it, never through a link.
  base::Result<> RemoveAll(std::string_view rel) const;
  // The names in a folder, in no order.
  base::Result<std::vector<std::string>> List(std::string_view rel) const;

 private:
  ConfinedRoot(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  base::Result<base::UniqueFd> OpenBelow(std::string_view rel, int flags, mode_t mode, bool links_inside = false) const;
  base::Result<> RemoveAllAt(int dir, const std::string& name) const;

  std::string path_;
  base::UniqueFd fd_;
};

}  // namespace kuv::workshop
