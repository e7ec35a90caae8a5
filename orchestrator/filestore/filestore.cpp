/*
 * Turns a workspace id and a file id into a path below the root and makes POSIX file calls on it.
 * New prepares the root folder; the methods that take a file id then go through Path, which
 * refuses an unusable id before the disk is touched. Write and WriteText create the workspace
 * folder on first use and unlink their own output when a later step fails, while Open and ReadText
 * report a missing file as ErrNoSuchFile. OsError keeps the errno of a reported failure as a
 * payload, which NoSpaceLeft reads back. Descriptors are closed by hand while writing and owned by
 * a File while reading.
 */
#include "filestore/filestore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text.h"

namespace kuv::filestore {

// Open and ReadText return it unwrapped, so its message reaches the caller exactly as written
// here.
const base::Error ErrNoSuchFile = base::Error::Sentinel("filestore: no such file");

namespace {

constexpr size_t kMaxFileIDLength = 64;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kTextSuffix = ".text";

// "<op> <path>: <reason>", the failing call and its object, with the system
// error kept as the payload (a std::error_code).
base::Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Lowered so that the reason reads on after the colon: EEXIST on "/r/7/b" gives "open /r/7/b:
  // file exists". The cast to unsigned char is needed because tolower is undefined for negative
  // char values.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text = path.empty() ? fmt::format("{}: {}", op, reason) : fmt::format("{} {}: {}", op, path, reason);
  // The generic category marks the number as an errno value, which NoSpaceLeft relies on.
  return base::Error::WithPayload(std::move(text), std::error_code(err, std::generic_category()));
}

bool UsableFileID(std::string_view id) {
  if (id.empty() || id.size() > kMaxFileIDLength) return false;
  // Fixed ASCII ranges keep the locale out of it. A NUL byte is refused as well, which matters
  // because paths go to the system as C strings and would end there.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Creates `path` and its missing parents as owner-only folders; an existing
// folder is left as it is.
base::Result<> MkdirAll(const std::string& path) {
  struct stat st;
  // The recursion ends here at the nearest ancestor that exists. stat follows links, so a link to
  // a folder counts as a folder.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(OsError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes are skipped to find the parent: "/a/b/" leads to "/a". For "/a" the slash is
  // at 0, so nothing further up is tried, and a bare relative name has no parent to make.
  size_t end = path.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash)); !r) return r;
  }
  if (mkdir(path.c_str(), kFolderMode) != 0) {
    int err = errno;
    // Someone else may have made the folder between the stat and the mkdir; that is as good as
    // having made it here.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(OsError("mkdir", path, err));
  }
  return {};
}

// Writes all of `data`; the errno of a failure, else 0.
int WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A write may take fewer bytes than asked, so the pointer and the count move on by what was
    // taken and the loop goes round for the rest.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Copies at most `max` bytes of `src` into `fd`; the count, and the error
// of the source or of the file when one failed.
std::pair<int64_t, std::optional<base::Error>> CopyN(std::istream& src, int fd, const std::string& path, int64_t max) {
  std::vector<char> buf(32 * 1024);
  int64_t total = 0;
  try {
    while (total < max) {
      // The last read is cut to what is left under `max`: with a max of 40,000 the reads ask for
      // 32,768 and then 7,232 bytes.
      auto want = static_cast<std::streamsize>(std::min<int64_t>(int64_t(buf.size()), max - total));
      src.read(buf.data(), want);
      // A short read at the end of the source sets failbit as well as eofbit, so the count and
      // bad() are looked at instead of the stream's truth value.
      std::streamsize got = src.gcount();
      if (got > 0) {
        if (int err = WriteAll(fd, buf.data(), static_cast<size_t>(got)); err != 0) {
          return {total, OsError("write", path, err)};
        }
        total += got;
      }
      if (src.bad()) return {total, base::Error("read source: the stream failed")};
      if (got < want) break;
    }
  } catch (const std::exception& e) {
    // A stream normally turns an exception of its buffer into badbit; one arrives here when the
    // stream's exception mask lets it through.
    return {total, base::Error(fmt::format("read source: {}", e.what()))};
  }
  return {total, std::nullopt};
}

base::Result<> CloseFd(int fd, const std::string& path) {
  // EINTR counts as closed: on Linux the descriptor is already released, and a second close could
  // hit one that another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) return base::Fail(OsError("close", path, errno));
  return {};
}

// Opens an existing file for reading without following a link in its
// place: the store never makes links, so one there did not come from it.
int OpenForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool NoSpaceLeft(const base::Error& err) {
  auto code = base::As<std::error_code>(err);
  // The category is compared before the value, since the same number means something else in
  // another category.
  return code && code->category() == std::generic_category() && (code->value() == ENOSPC || code->value() == EDQUOT);
}

// -1 marks a File without a descriptor. The source is left that way, so its destructor does not
// close what has moved here.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::Fail(OsError("read", path_, errno));
  }
}

base::Result<> File::Close() {
  // The descriptor is given up before the close, so the destructor does not repeat a failed one,
  // and a second Close gets an error.
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return base::Fail(fmt::format("close {}: file already closed", path_));
  return CloseFd(fd, path_);
}

base::Result<Store> New(std::string_view dir) {
  if (base::TrimSpace(dir).empty()) return base::Fail(base::Error("filestore: no directory configured"));
  std::filesystem::path p(dir);
  if (p.is_relative()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      return base::Fail(base::Errorf("filestore: resolve {}: {}", base::Quote(dir), OsError("getwd", "", ec.value())));
    }
    p = cwd / p;
  }
  // Normalising works on the text alone: "/srv/./a/../files/" becomes "/srv/files/" without "a"
  // having to exist. The trailing slash is then dropped, but a root of "/" stays.
  std::string root = p.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (auto r = MkdirAll(root); !r) {
    return base::Fail(base::Errorf("filestore: create {}: {}", base::Quote(root), r.error()));
  }
  return Store(std::move(root));
}

std::string Store::Folder(int64_t workspace_id) const { return fmt::format("{}/{}", root_, workspace_id); }

base::Result<std::string> Store::Path(int64_t workspace_id, std::string_view file_id) const {
  if (!UsableFileID(file_id)) {
    return base::Fail(base::Errorf("filestore: {} is not a usable file id", base::Quote(file_id)));
  }
  return fmt::format("{}/{}", Folder(workspace_id), file_id);
}

base::Result<int64_t> Store::Write(int64_t workspace_id, std::string_view file_id, std::istream& src,
                                   int64_t limit) const {
  auto path = Path(workspace_id, file_id);
  if (!path) return base::Fail(path.error());
  if (auto r = MkdirAll(Folder(workspace_id)); !r) {
    return base::Fail(base::Wrap("filestore: create folder", r.error()));
  }
  // O_EXCL makes the system refuse a name that is taken, a link included, so two writers of one id
  // cannot both succeed.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) return base::Fail(base::Wrap("filestore: create file", OsError("open", *path, errno)));

  // One byte past the limit is enough to tell that the source is too long.
  int64_t max = limit < 0 ? 0 : (limit == INT64_MAX ? INT64_MAX : limit + 1);
  // With a limit of 5, max is 6: a longer source stops after 6 bytes and fails the `copied >
  // limit` test. A negative limit refuses even an empty source, as 0 is above it, and INT64_MAX is
  // kept as it is because adding one would overflow.
  auto [copied, copy_err] = CopyN(src, fd, *path, max);
  auto closed = CloseFd(fd, *path);

  // The earliest cause wins: a copy that broke off is reported as such, whatever the close or the
  // size says.
  std::optional<base::Error> fail;
  if (copy_err) {
    fail = base::Wrap("filestore: write", *copy_err);
  } else if (!closed) {
    fail = base::Wrap("filestore: close", closed.error());
  } else if (copied > limit) {
    fail = base::Errorf("filestore: the file is larger than {} bytes", limit);
  }
  // A file that was there before failed at the open above, so what is unlinked here was created by
  // this call.
  if (fail) {
    ::unlink(path->c_str());
    return base::Fail(*fail);
  }
  return copied;
}

base::Result<File> Store::Open(int64_t workspace_id, std::string_view file_id) const {
  auto path = Path(workspace_id, file_id);
  if (!path) return base::Fail(path.error());
  int fd = OpenForReading(*path);
  if (fd < 0) {
    // A missing workspace folder gives ENOENT too. A link in the file's place fails with another
    // errno and is reported as an ordinary open error.
    if (errno == ENOENT) return base::Fail(ErrNoSuchFile);
    return base::Fail(base::Wrap("filestore: open", OsError("open", *path, errno)));
  }
  return File(fd, *path);
}

base::Result<std::vector<Kept>> Store::List(int64_t workspace_id) const {
  std::string folder = Folder(workspace_id);
  std::vector<Kept> kept;
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return kept;
    return base::Fail(base::Wrap("filestore: list", OsError("open", folder, errno)));
  }
  DIR* dir = fdopendir(dfd);
  if (dir == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds; from then on closedir closes it.
    // Here it is still ours, and errno is saved before close can change it.
    int err = errno;
    ::close(dfd);
    return base::Fail(base::Wrap("filestore: list", OsError("open", folder, err)));
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it has
    // to be zero before each call.
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      if (err != 0) {
        closedir(dir);
        return base::Fail(base::Wrap("filestore: list", OsError("readdirent", folder, err)));
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry that went away meanwhile is skipped; links are not followed.
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    kept.push_back(Kept{std::string(name), base::Time(std::chrono::duration_cast<base::Time::duration>(since_epoch))});
  }
  closedir(dir);
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.Name < b.Name; });
  return kept;
}

base::Result<> Store::Remove(int64_t workspace_id, std::string_view file_id) const {
  auto path = Path(workspace_id, file_id);
  if (!path) return base::Fail(path.error());
  // The file goes first. If that fails for a reason other than being absent, the companion is left
  // in place and a later call can try both again.
  for (const std::string& p : {*path, *path + std::string(kTextSuffix)}) {
    if (std::remove(p.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Wrap("filestore: remove", OsError("remove", p, errno)));
    }
  }
  return {};
}

base::Result<> Store::WriteText(int64_t workspace_id, std::string_view file_id, std::string_view text) const {
  auto path = Path(workspace_id, file_id);
  if (!path) return base::Fail(path.error());
  std::string folder = Folder(workspace_id);
  if (auto r = MkdirAll(folder); !r) return base::Fail(base::Wrap("filestore: create folder", r.error()));

  // The temporary file lies in the destination's folder, so the rename stays within one file
  // system and swaps the text in as one step.
  std::string tmp = folder + "/text-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return base::Fail(base::Wrap("filestore: create text", OsError("open", tmp, errno)));

  std::optional<base::Error> fail;
  if (int err = WriteAll(fd, text.data(), text.size()); err != 0) {
    fail = OsError("write", tmp, err);
    ::close(fd);
  } else if (auto closed = CloseFd(fd, tmp); !closed) {
    fail = closed.error();
  } else {
    std::string dest = *path + std::string(kTextSuffix);
    // rename replaces an older companion. Nothing checks for the file itself, so a text may be
    // stored before it.
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
      fail = OsError("rename", fmt::format("{} {}", tmp, dest), errno);
    }
  }
  if (fail) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Wrap("filestore: write text", *fail));
  }
  return {};
}

base::Result<std::string> Store::ReadText(int64_t workspace_id, std::string_view file_id) const {
  auto path = Path(workspace_id, file_id);
  if (!path) return base::Fail(path.error());
  std::string companion = *path + std::string(kTextSuffix);
  int fd = OpenForReading(companion);
  if (fd < 0) {
    if (errno == ENOENT) return base::Fail(ErrNoSuchFile);
    return base::Fail(base::Wrap("filestore: read text", OsError("open", companion, errno)));
  }
  // Owning the descriptor from here on lets the error return in the loop close it.
  File file(fd, companion);
  std::string text;
  char buf[32 * 1024];
  for (;;) {
    auto n = file.Read(buf, sizeof buf);
    if (!n) return base::Fail(base::Wrap("filestore: read text", n.error()));
    // An empty companion ends here at once and yields an empty string, which is a different answer
    // from ErrNoSuchFile.
    if (*n == 0) break;
    text.append(buf, *n);
  }
  return text;
}

}  // namespace kuv::filestore
