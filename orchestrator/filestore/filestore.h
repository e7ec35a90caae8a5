// Files that belong to a workspace, kept on the local disk outside the
// database: uploaded attachments, the text extracted from them, and the kept
// databases of custom tools. A file lies at <root>/<workspace id>/<file id>;
// its text companion beside it as <file id>.text. Folders are created 0700,
// files 0600.
//
// File ids are 1 to 64 of A-Z, a-z, 0-9, '-' and '_', so an id can never
// leave its workspace's folder or name a companion. The store keeps no state
// but its root and takes no lock; the file system arbitrates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kuv::filestore {

// A missing file, compared by identity.
extern const base::Error ErrNoSuchFile;  // "filestore: no such file"

// A file of a workspace's folder.
struct Kept {
  std::string Name;
  base::Time Modified;
};

// Whether the failure, or one it wraps, is the disk having no room left
// for what was written (full, or the owner's quota spent).
bool NoSpaceLeft(const base::Error& err);

// A stored file opened for reading; closed when destroyed.
class File {
 public:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int Fd() const { return fd_; }
  // Up to `n` bytes into `buf`; 0 at the end of the file.
  base::Result<size_t> Read(char* buf, size_t n);
  base::Result<> Close();

 private:
  int fd_ = -1;
  std::string path_;
};

class Store {
 public:
  // The absolute path of the store's folder.
  const std::string& Root() const { return root_; }

  // Creates the file (never replaces one) from at most `limit` bytes of
  // `src`, and answers the number of bytes written. A source longer than
  // `limit`, or any failure, leaves no file behind.
  base::Result<int64_t> Write(int64_t workspace_id, std::string_view file_id, std::istream& src, int64_t limit) const;

  // ErrNoSuchFile when the file does not exist.
  base::Result<File> Open(int64_t workspace_id, std::string_view file_id) const;

  // The file's path; the disk is not looked at.
  base::Result<std::string> Path(int64_t workspace_id, std::string_view file_id) const;

  // The workspace's regular files (companions among them) in byte order of
  // name; a workspace that never stored anything has none.
  base::Result<std::vector<Kept>> List(int64_t workspace_id) const;

  // Removes the file and its companion; a part that is missing is no error.
  base::Result<> Remove(int64_t workspace_id, std::string_view file_id) const;

  // Stores or replaces the text companion. Readers see the old text or the
  // whole new one, never a part.
  base::Result<> WriteText(int64_t workspace_id, std::string_view file_id, std::string_view text) const;

  // The companion's text; ErrNoSuchFile when none was written.
  base::Result<std::string> ReadText(int64_t workspace_id, std::string_view file_id) const;

 private:
  friend base::Result<Store> New(std::string_view dir);
  explicit Store(std::string root) : root_(std::move(root)) {}
  std::string Folder(int64_t workspace_id) const;
  std::string root_;
};

// A store rooted at `dir`, made absolute against the working folder and
// created with its missing parents.
base::Result<Store> New(std::string_view dir);

}  // namespace kuv::filestore
