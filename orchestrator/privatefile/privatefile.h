// Files and folders the server keeps for itself (keys, passwords, remembered
// ports, marks): owner-only, with errors worded "op path: reason".
//
// What another user could have planted is refused rather than trusted: a
// folder or file that belongs to another user, a folder that group or
// others may write to, a file that anybody may write to, and a symbolic
// link where a file is opened (a link could send a write anywhere the
// server may write).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/uniquefd.h"

namespace kuv::privatefile {

// "op path: reason", the reason in lower case as the system words it.
base::Error PathError(std::string_view op, const std::string& path, int err);

// The file's content; nothing when it does not exist; otherwise the error.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path);

// Writes `data` to a new owner-only file beside `path`, flushes it to disk
// and renames it over `path`: readers see the old content or the new, never
// a part.
base::Result<> WriteReplacing(const std::string& path, std::string_view data);

// Writes `data` over the file in place, creating it owner-only (an existing
// file keeps its mode). Not flushed: a crash may leave it empty or cut
// short, so only for files whose reader copes with that.
base::Result<> WriteInPlace(const std::string& path, std::string_view data);

// Opens the file for appending, creating it owner-only: the descriptor,
// which the caller closes.
base::Result<int> OpenAppending(const std::string& path);

// Creates the folder and its missing parents with mode 0700; folders that
// exist already are left as they are. The folder itself (not its parents)
// must belong to this user and be closed to writes by others.
base::Result<> MakePrivateFolder(const std::string& path);

// The error when the file or folder described by `st` belongs to another
// user or is open to writes as described above; nothing when it is private.
std::optional<base::Error> NotPrivate(const std::string& path, const struct stat& st);

// Why a lock is refused: another process holds it.
extern const base::Error ErrLocked;

// An exclusive lock on a file (created owner-only when missing), held until
// the object is destroyed or the process ends, however it ends. A second
// taker is refused at once, with ErrLocked, rather than kept waiting.
class Lock {
 public:
  static base::Result<Lock> Take(const std::string& path);

 private:
  explicit Lock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// True when the path's status can be read.
bool PathExists(const std::string& path);

// The folder part of a path: "." when it has none, "/" for the root.
std::string FolderOf(const std::string& path);

// The last part of a path.
std::string NameOf(const std::string& path);

// 2 × n lower-case hexadecimal digits of n bytes from the secure random
// source.
base::Result<std::string> RandomHex(size_t n);

}  // namespace kuv::privatefile
