/*
 * Finds the program's folders and reads and writes its files, with a few text helpers for the
 * other code. Failures come back as the system's own sentence, and `errno` is copied before a
 * cleanup call can change it. Both ways of writing go through WriteAll, which keeps files to their
 * owner. DataFolder may name a folder that does not exist yet; MakePrivateFolders can create it.
 */
#include "personal/core/places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

namespace kuv::personal {

namespace fs = std::filesystem;

std::string SystemError(int err) { return std::strerror(err); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A continuation byte or an impossible lead counts as 1, so a loop over broken text still moves
// on.
size_t Utf8SequenceLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::expected<fs::path, std::string> DataFolder() {
  fs::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is passed over in favour of HOME.
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return std::unexpected("this system has no application data directory");
    config = fs::path(home) / ".config";
  }
  fs::path folder = config / kDataFolderName;
  struct stat st {};
  // An existing folder wins, and the earlier one is then left untouched. Otherwise the earlier one
  // is renamed within the same parent, so the data moves in one step.
  if (::stat(folder.c_str(), &st) == 0) return folder;
  fs::path earlier = config / kEarlierDataFolderName;
  if (::stat(earlier.c_str(), &st) == 0) {
    if (::rename(earlier.c_str(), folder.c_str()) != 0) {
      return std::unexpected(
          fmt::format("cannot move this installation's data to {}: {}", folder.string(), SystemError(errno)));
    }
  }
  return folder;
}

std::expected<fs::path, std::string> ResourcesFolder() {
  std::error_code ec;
  // The link names the running program's file, so the result does not depend on the current
  // folder.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return self.parent_path() / "resources";
}

std::expected<void, std::string> MakePrivateFolders(const fs::path& dir) {
  std::vector<fs::path> missing;
  struct stat st {};
  // Climbs until something exists, noting what is missing: for /a/b/c with only /a there, it
  // collects /a/b/c and /a/b. A relative path ends at the empty parent.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(SystemError(ENOTDIR));
      break;
    }
    missing.push_back(p);
    // The root is its own parent, so without this stop the climb would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Made from the outermost inwards, since mkdir needs the parent. EEXIST is accepted because
    // someone else may have made the folder since the check.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(SystemError(errno));
  }
  return {};
}

namespace {

// The mode given to `open` counts only for a file it creates, hence the `fchmod`, which comes
// before the first byte is written.
std::expected<void, std::string> WriteAll(const fs::path& path, std::string_view text, int flags) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(SystemError(errno));
  // A file that was there before keeps its mode unless told: what is written
  // here is the person's alone.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(SystemError(err));
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(SystemError(err));
    }
    // A write may take fewer bytes than offered; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only on closing, so this result counts too.
  if (::close(fd) != 0) return std::unexpected(SystemError(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> WritePrivateFile(const fs::path& path, std::string_view text) {
  return WriteAll(path, text, O_CREAT | O_TRUNC);
}

// The partial file lies beside the target, so the rename stays on one file system and replaces it
// in one step: a reader finds the old text or the new, not half of it.
std::expected<void, std::string> WriteFileAtomically(const fs::path& path, std::string_view text) {
  fs::path partial = path;
  partial += ".partial";
  if (auto r = WriteAll(partial, text, O_CREAT | O_TRUNC); !r) return r;
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return std::unexpected(SystemError(err));
  }
  return {};
}

// Reads until `read` returns 0 without asking for the size, so files that report none, such as
// those in /proc, work too.
std::expected<std::string, std::string> ReadText(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError(errno));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(SystemError(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kuv::personal
