#include "privatefile/privatefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"
#include "base/text.h"
#include "base/uniquefd.h"
#include "crypto/random.h"

namespace kuv::privatefile {

using base::Error;
using base::Fail;
using base::Result;

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

std::optional<Error> NotPrivate(const std::string& path, const struct stat& st) {
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format("{} belongs to another user (uid {}); refusing to use it", path, st.st_uid));
  }
  // A file's group may write to it (the database server makes its files
  // 0660): only the owner reaches it through its private folder anyway.
  const mode_t open_to = S_ISDIR(st.st_mode) ? 022 : 002;
  if ((st.st_mode & open_to) != 0) {
    return Error(
        fmt::format("{} may be changed by other users (mode {:04o}); refusing to use it", path, st.st_mode & 07777));
  }
  return std::nullopt;
}

namespace {

// Opens a file of the server's own: never through a symbolic link, and only
// when it belongs to this user and is closed to writes by others. O_TRUNC
// is applied after the check, so a refused file is left as it was. Sets
// `missing` when the file does not exist.
Result<base::UniqueFd> OpenOwn(const std::string& path, int flags, bool* missing = nullptr) {
  const bool truncate = (flags & O_TRUNC) != 0;
  base::UniqueFd fd(::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (missing != nullptr) *missing = errno == ENOENT;
    if (errno == ELOOP) return Fail(Error(fmt::format("{} is a symbolic link; refusing to follow it", path)));
    return Fail(PathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (auto refused = NotPrivate(path, st)) return Fail(*refused);
  if (truncate && S_ISREG(st.st_mode) && ::ftruncate(fd.Get(), 0) != 0) return Fail(PathError("truncate", path, errno));
  return fd;
}

}  // namespace

Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  bool missing = false;
  auto opened = OpenOwn(path, O_RDONLY, &missing);
  if (!opened) {
    if (missing) return std::optional<std::string>();
    return Fail(opened.error());
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(opened->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

namespace {

// All of `data` to `fd`, retrying interrupted and short writes: 0, or the
// errno of the write that failed.
int WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The rename is durable only once the folder's entry is on disk too.
void SyncFolder(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Some file systems refuse to sync a folder; the rename is then as durable as they make it, and the file
  // itself was synced before it.
  if (fd) ::fsync(fd.Get());
}

}  // namespace

Result<> WriteReplacing(const std::string& path, std::string_view data) {
  auto suffix = RandomHex(6);
  if (!suffix) return Fail(suffix.error());
  const std::string temp = path + ".tmp-" + *suffix;
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Fail(PathError("open", temp, errno));
  auto abandon = [&](std::string_view op, int err) {
    fd.Reset();
    ::unlink(temp.c_str());
    return Fail(PathError(op, temp, err));
  };
  if (int err = WriteAll(fd.Get(), data); err != 0) return abandon("write", err);
  if (::fsync(fd.Get()) != 0) return abandon("sync", errno);
  if (::close(fd.Release()) != 0) return abandon("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(PathError("rename", path, err));
  }
  SyncFolder(FolderOf(path));
  return {};
}

Result<> WriteInPlace(const std::string& path, std::string_view data) {
  auto opened = OpenOwn(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) return Fail(opened.error());
  if (int err = WriteAll(opened->Get(), data); err != 0) return Fail(PathError("write", path, err));
  if (::close(opened->Release()) != 0) return Fail(PathError("close", path, errno));
  return {};
}

Result<int> OpenAppending(const std::string& path) {
  auto opened = OpenOwn(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return Fail(opened.error());
  return opened->Release();
}

Result<> MakePrivateFolder(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("mkdir", prefix, errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", path, ENOTDIR));
  if (auto refused = NotPrivate(path, st)) return Fail(*refused);
  return {};
}

const Error ErrLocked = Error::Sentinel("held by another process");

Result<Lock> Lock::Take(const std::string& path) {
  auto opened = OpenOwn(path, O_RDWR | O_CREAT);
  if (!opened) return Fail(opened.error());
  if (::flock(opened->Get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return Fail(base::Errorf("lock {}: {}", path, ErrLocked));
    return Fail(PathError("lock", path, err));
  }
  return Lock(std::move(*opened));
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> RandomHex(size_t n) {
  auto raw = crypto::RandomBytes(n);
  if (!raw) return Fail(raw.error());
  return base::HexEncode(*raw);
}

}  // namespace kuv::privatefile
