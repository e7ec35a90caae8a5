/*
 * Reaches entries below one folder through a descriptor held open on it, so relative paths never
 * depend on the process's working folder. The methods open what they need through OpenBelow, or
 * step down one descriptor at a time, and OpenAt has the kernel refuse paths that lead out.
 * Removals act on a name inside an opened parent folder, since they need a name and not an open
 * file. Failed system calls come back with their errno as a payload, which IsNotExist and
 * WriteFile read to choose what to do next.
 */
#include "workshop/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"
#include "workshop/refused.h"

namespace kuv::workshop {

using base::Errorf;
using base::Fail;
using base::Result;
using base::UniqueFd;

namespace {

// The errno travels beside the words because callers decide by code: WriteFile looks for EEXIST,
// IsNotExist for ENOENT.
base::Error FileError(std::string_view op, std::string_view rel, int code) {
  return base::Error::WithPayload(fmt::format("{} {}: {}", op, rel, base::ErrnoText(code)), FileErrno{code});
}

// Parts at the last slash: "a/b/c" gives "a/b" and "c". A bare "c" gives an empty folder, which
// OpenAt opens as ".". Both views point into `rel`.
std::pair<std::string_view, std::string_view> SplitLast(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

Result<UniqueFd> OpenAt(int dir, std::string_view rel, int flags, mode_t mode, bool links_inside = false) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 fails with EINVAL when a mode is given without O_CREAT, so the mode is dropped for
  // plain opens.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // Even when links are allowed, RESOLVE_BENEATH still holds for their targets, so a link to an
  // absolute path or above `dir` fails.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links_inside ? 0 : RESOLVE_NO_SYMLINKS);
  const std::string path(rel.empty() ? "." : rel);
  long fd;
  do {
    // The kernel answers EAGAIN when a rename or mount elsewhere races with resolving ".." and it
    // can't vouch for the result; the same call is then simply made again.
    fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  if (fd < 0) {
    // ELOOP is a link met where none may be followed, EXDEV a path that would leave `dir`. Both
    // become a refusal instead of a file error.
    if (errno == ELOOP || errno == EXDEV) return Fail(Refuse(kLeadsOut));
    return Fail(FileError("open", path, errno));
  }
  return UniqueFd(static_cast<int>(fd));
}

}  // namespace

bool IsNotExist(const base::Error& err) {
  auto e = base::As<FileErrno>(err);
  return e && e->Code == ENOENT;
}

Result<ConfinedRoot> ConfinedRoot::Open(const std::string& root) {
  // Later calls start from this descriptor, so renaming the folder or putting another at its path
  // doesn't redirect them. `path_` serves only for Path() and messages.
  UniqueFd fd(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(FileError("open", root, errno));
  return ConfinedRoot(root, std::move(fd));
}

Result<UniqueFd> ConfinedRoot::OpenBelow(std::string_view rel, int flags, mode_t mode, bool links_inside) const {
  return OpenAt(fd_.Get(), rel, flags, mode, links_inside);
}

Result<struct stat> ConfinedRoot::Stat(std::string_view rel, bool links_inside) const {
  // O_PATH needs no read permission on the entry. Together with O_NOFOLLOW it opens a final link
  // itself, so fstat describes the link and not its target.
  auto fd = OpenBelow(rel, O_PATH | (links_inside ? 0 : O_NOFOLLOW), 0, links_inside);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Fail(FileError("look at", rel, errno));
  return st;
}

Result<std::string> ConfinedRoot::ReadFile(std::string_view rel, bool links_inside) const {
  auto fd = OpenBelow(rel, O_RDONLY | (links_inside ? 0 : O_NOFOLLOW), 0, links_inside);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("read", rel, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<> ConfinedRoot::MakeFolders(std::string_view rel_dir, mode_t mode) const {
  // A duplicate, because `cur` is replaced at each level and closes what it held; the root's own
  // descriptor must stay open.
  UniqueFd cur(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
  if (!cur) return Fail(FileError("open", path_, errno));
  size_t start = 0;
  while (start < rel_dir.size()) {
    size_t end = rel_dir.find('/', start);
    if (end == std::string_view::npos) end = rel_dir.size();
    const std::string name(rel_dir.substr(start, end - start));
    start = end + 1;
    // Doubled slashes and "." add no level: "a//./b" makes "a" and then "b". A ".." isn't skipped,
    // and opening it below `cur` is refused.
    if (name.empty() || name == ".") continue;
    // EEXIST may also mean a file or a link of that name, so the open that follows decides: it
    // demands a real folder and refuses links.
    const bool made = ::mkdirat(cur.Get(), name.c_str(), mode) == 0;
    if (!made && errno != EEXIST) return Fail(FileError("make", rel_dir, errno));
    auto next = OpenAt(cur.Get(), name, O_DIRECTORY | O_RDONLY, 0);
    if (!next) return Fail(next.error());
    // The mode asked for, whatever the process's umask takes away.
    if (made && ::fchmod(next->Get(), mode) != 0) return Fail(FileError("set the mode of", rel_dir, errno));
    cur = std::move(*next);
  }
  return {};
}

Result<> ConfinedRoot::WriteFile(std::string_view rel, std::string_view content, mode_t mode, bool force_mode) const {
  auto [dir, name] = SplitLast(rel);
  if (!dir.empty()) {
    if (auto r = MakeFolders(dir, 0750); !r) return r;
  }
  bool created = true;
  // O_EXCL tells a new file from an existing one in a single step. A link at the name fails here
  // with EEXIST, and then the second open, which doesn't follow it, gives a refusal.
  auto fd = OpenBelow(rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) {
    auto e = base::As<FileErrno>(fd.error());
    if (!e || e->Code != EEXIST) return Fail(fd.error());
    created = false;
    fd = OpenBelow(rel, O_WRONLY | O_TRUNC | O_NOFOLLOW, 0);
    if (!fd) return Fail(fd.error());
  }
  // The umask has already cut the mode given at creation: 0664 under umask 022 becomes 0644, and
  // this restores 0664.
  if ((created || force_mode) && ::fchmod(fd->Get(), mode) != 0) return Fail(FileError("set the mode of", rel, errno));
  size_t done = 0;
  // A write may take only part of the bytes, so the loop goes on from `done` until all are taken.
  while (done < content.size()) {
    const ssize_t n = ::write(fd->Get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("write", rel, errno));
    }
    done += static_cast<size_t>(n);
  }
  // Closed by hand because some file systems report a failed write only here. Release gives up
  // ownership first, so the descriptor isn't closed twice.
  if (::close(fd->Release()) != 0) return Fail(FileError("write", rel, errno));
  return {};
}

Result<> ConfinedRoot::Remove(std::string_view rel, bool folder) const {
  auto [dir, name] = SplitLast(rel);
  auto parent = OpenBelow(dir, O_DIRECTORY | O_PATH, 0);
  if (!parent) return Fail(parent.error());
  // unlinkat doesn't follow a link in the last part, so the link itself goes. Unlike RemoveAll, a
  // missing entry is an error here.
  if (::unlinkat(parent->Get(), std::string(name).c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
    return Fail(FileError("remove", rel, errno));
  }
  return {};
}

// Removes `name`, a single part inside the open folder `dir`, children before their folder. Each
// level holds its own descriptor while its children are removed.
Result<> ConfinedRoot::RemoveAllAt(int dir, const std::string& name) const {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(FileError("look at", name, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // The entry may have changed since fstatat; O_NOFOLLOW makes this fail if a link now stands in
    // the folder's place.
    UniqueFd sub(::openat(dir, name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return Fail(FileError("open", name, errno));
    std::vector<std::string> names;
    {
      // The stream gets its own duplicate, which closedir closes, while `sub` stays open for the
      // removals. The names are gathered first so that entries don't vanish during the listing.
      DIR* d = ::fdopendir(::fcntl(sub.Get(), F_DUPFD_CLOEXEC, 0));
      if (d == nullptr) return Fail(FileError("list", name, errno));
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    for (const std::string& n : names) {
      if (auto r = RemoveAllAt(sub.Get(), n); !r) return r;
    }
  }
  // An entry that someone else removed meanwhile counts as removed.
  if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    return Fail(FileError("remove", name, errno));
  }
  return {};
}

Result<> ConfinedRoot::RemoveAll(std::string_view rel) const {
  auto [dir, name] = SplitLast(rel);
  auto parent = OpenBelow(dir, O_DIRECTORY | O_RDONLY, 0);
  if (!parent) {
    // With the parent gone there is nothing to remove, which is success.
    if (IsNotExist(parent.error())) return {};
    return Fail(parent.error());
  }
  return RemoveAllAt(parent->Get(), std::string(name));
}

Result<std::vector<std::string>> ConfinedRoot::List(std::string_view rel) const {
  auto fd = OpenBelow(rel, O_DIRECTORY | O_RDONLY, 0);
  if (!fd) return Fail(fd.error());
  // From here the stream owns the descriptor, and closedir closes it.
  DIR* d = ::fdopendir(fd->Release());
  if (d == nullptr) return Fail(FileError("list", rel, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

}  // namespace kuv::workshop
