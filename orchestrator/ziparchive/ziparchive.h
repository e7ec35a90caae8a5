// Reading ZIP archives that arrive from outside (uploaded documents, skill
// packages) without trusting them: the archive stays in the caller's memory,
// every read counts the bytes it unpacks against a budget whatever the
// entry's header declares, and entry names can be held to their folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kuv::ziparchive {

// "the archive unpacks to more than its budget": a read would pass the
// bytes the caller allowed.
extern const base::Error ErrOverBudget;

struct Entry {
  std::string Name;
  uint64_t Size = 0;  // as declared by the archive; may lie
  bool Symlink = false;
  bool Regular = true;  // false for directories, devices, pipes and sockets
};

// Bytes still allowed to be unpacked, shared by every read it is given to.
class Budget {
 public:
  explicit Budget(uint64_t bytes) : left_(bytes) {}
  uint64_t Left() const { return left_; }
  // Takes n bytes; false (and nothing taken) when fewer are left.
  bool Take(uint64_t n);

 private:
  uint64_t left_;
};

class Archive {
 public:
  // Opens the archive held in `bytes`, which must outlive the Archive.
  // Fails when the bytes are not a ZIP archive.
  static base::Result<Archive> Open(std::string_view bytes);

  const std::vector<Entry>& Entries() const { return entries_; }
  // The index of the entry with exactly this name.
  std::optional<size_t> Find(std::string_view name) const;

  // Hands the entry's unpacked bytes to `sink` piece by piece, each piece
  // taken from `budget` first (ErrOverBudget when it runs out). A sink that
  // answers false ends the read early without an error; a sink's error ends
  // it with that error.
  base::Result<void> Stream(size_t index, Budget& budget,
                            const std::function<base::Result<bool>(std::string_view)>& sink) const;
  // At most `cap` bytes of the entry, whatever it declares.
  base::Result<std::string> ReadUpTo(size_t index, uint64_t cap) const;

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
  std::vector<Entry> entries_;
};

// A path that stays inside the folder it is read in: not empty, relative
// (no leading "/" or drive letter), no backslash or NUL, and no element that
// is empty, "." or "..".
bool Contained(std::string_view name);

// The path cleaned lexically ("a/./b/../c" is "a/c"), as Go's path.Clean:
// repeated slashes merged, "." elements dropped, ".." taking the element
// before it; a rooted path keeps its "/". An empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace kuv::ziparchive
