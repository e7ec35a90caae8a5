/*
 * Reads ZIP archives through libzip from memory that the caller keeps. Open lists the entries
 * once, in archive order, so an index from Find or Entries() is also libzip's index for Stream and
 * ReadUpTo. Those two unpack in pieces of at most 64 KiB and count what really comes out, one
 * against a shared Budget and the other against a cap. Contained and CleanPath work on names alone
 * and touch neither an archive nor the file system.
 */
#include "ziparchive/ziparchive.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>

namespace kuv::ziparchive {

const base::Error ErrOverBudget = base::Error::Sentinel("the archive unpacks to more than its budget");

namespace {

constexpr size_t kPiece = 64 * 1024;

// The UNIX file type kept in an entry's external attributes, when the
// archive was made on a system that keeps one.
void Classify(zip_t* za, zip_uint64_t i, Entry& e) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) return;
  // UNIX keeps the file mode in the upper 16 bits: a link's 0120777 gives S_IFLNK, so Symlink is
  // true and Regular false. A type of 0 means none was recorded and counts as a plain file. Other
  // systems keep Entry's defaults.
  if (opsys == ZIP_OPSYS_UNIX) {
    const mode_t type = (attributes >> 16) & S_IFMT;
    e.Symlink = type == S_IFLNK;
    e.Regular = type == 0 || type == S_IFREG;
  } else if (opsys == ZIP_OPSYS_DOS) {
    e.Regular = (attributes & 0x10) == 0;  // the MS-DOS directory bit
  }
}

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

bool Budget::Take(uint64_t n) {
  // Comparing before subtracting keeps the unsigned left_ from wrapping round to a huge allowance.
  if (n > left_) return false;
  left_ -= n;
  return true;
}

struct Archive::Handle {
  zip_t* za = nullptr;
  ~Handle() {
    // zip_discard closes the archive without writing anything back. The handle is shared, so this
    // runs when the last copy of the Archive goes.
    if (za != nullptr) zip_discard(za);
  }
};

base::Result<Archive> Archive::Open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer; it reads from the caller's bytes in place.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::Fail("open zip: " + text);
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (za == nullptr) {
    // A failed open leaves the source with the caller, while a successful one hands it to the
    // archive.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::Fail("open zip: " + text);
  }
  zip_error_fini(&error);
  Archive a;
  a.handle_ = std::make_shared<Handle>();
  // From here the Handle owns the archive, so the early return in the loop below closes it too.
  a.handle_->za = za;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, ZIP_FL_ENC_GUESS, &st) != 0) return base::Fail("open zip: an entry cannot be read");
    Entry e;
    if ((st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr) e.Name = st.name;
    if ((st.valid & ZIP_STAT_SIZE) != 0) e.Size = st.size;
    Classify(za, index, e);
    a.entries_.push_back(std::move(e));
  }
  return a;
}

std::optional<size_t> Archive::Find(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].Name == name) return i;
  }
  return std::nullopt;
}

base::Result<void> Archive::Stream(size_t index, Budget& budget,
                                   const std::function<base::Result<bool>(std::string_view)>& sink) const {
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(handle_->za, index, 0));
  if (!f) return base::Fail(std::string("open ") + entries_.at(index).Name + ": " + zip_strerror(handle_->za));
  std::array<char, kPiece> piece;
  while (true) {
    const zip_int64_t n = zip_fread(f.get(), piece.data(), piece.size());
    if (n < 0) return base::Fail(std::string("read ") + entries_[index].Name + ": " + zip_file_strerror(f.get()));
    if (n == 0) return {};
    // A piece is taken whole or refused whole: with 100 bytes left and a piece of 65536, the sink
    // sees none of it and the 100 stay in the budget.
    if (!budget.Take(static_cast<uint64_t>(n))) return base::Fail(ErrOverBudget);
    auto more = sink(std::string_view(piece.data(), static_cast<size_t>(n)));
    if (!more) return base::Fail(more.error());
    if (!*more) return {};
  }
}

base::Result<std::string> Archive::ReadUpTo(size_t index, uint64_t cap) const {
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(handle_->za, index, 0));
  if (!f) return base::Fail(std::string("open ") + entries_.at(index).Name + ": " + zip_strerror(handle_->za));
  std::string out;
  std::array<char, kPiece> piece;
  while (out.size() < cap) {
    // Asking for no more than what is missing makes the cap exact: 100000 is read as 65536 and
    // then 34464 at most. An entry that ends sooner gives a shorter string, not an error.
    const uint64_t want = std::min<uint64_t>(piece.size(), cap - out.size());
    const zip_int64_t n = zip_fread(f.get(), piece.data(), want);
    if (n < 0) return base::Fail(std::string("read ") + entries_[index].Name + ": " + zip_file_strerror(f.get()));
    if (n == 0) break;
    out.append(piece.data(), static_cast<size_t>(n));
  }
  return out;
}

bool Contained(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string_view element = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    // Whole elements are compared, so "..a" passes. A trailing slash leaves an empty last element,
    // which is why "a/" is refused.
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t start = 0;
  // `<=` lets an empty path make one pass; after the last element, start is size + 1 and the loop
  // ends.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view element = path.substr(start, slash - start);
    if (element.empty() || element == ".") {
    } else if (element == "..") {
      // A kept ".." must not be cancelled by the next one. "ppt/../../etc" goes from [ppt] to [],
      // then [..], then [.., etc]. In a rooted path a ".." with nothing before it is dropped, so
      // "/../a" is "/a".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
    } else {
      kept.push_back(element);
    }
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace kuv::ziparchive
