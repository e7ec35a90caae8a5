/*
 * Reads whole files and lists single folders by ordinary path, following links, and reports
 * failures with the path in the message. The functions share no state. They differ on a missing
 * folder: NonFolders gives an empty list, SortedNames an error.
 */
#include "workshop/files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/syserror.h"

namespace kuv::workshop {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("read {}: {}", path, base::ErrnoText(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read {}: {}", path, base::ErrnoText(errno)));
  return ss.str();
}

Result<std::vector<std::string>> NonFolders(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(Errorf("list {}: {}", dir, ec.message()));
  }
  for (const auto& e : it) {
    std::error_code sec;
    // The test follows links, so a link to a folder is left out, while a link whose target is
    // missing is kept.
    if (e.is_directory(sec)) continue;
    out.push_back(e.path().filename().string());
  }
  return out;
}

Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A failed increment sets `ec` and ends the loop, so the check after it covers both opening and
  // reading the folder.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(Errorf("list {}: {}", dir, ec.message()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kuv::workshop
