// A folder of a test's own under the temporary directory. Tests of several
// checkouts run on one machine at once, so none may use a fixed name there.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kuv::testing {

// Makes a new folder named `prefix` and six random characters under the
// temporary directory; the reason it could not (a full disk, a removed
// temporary directory) goes with the failure.
inline std::string MakeTempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::system_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kuv-test-") : path_(MakeTempDir(prefix)) {}
  // Removed with everything in it.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace kuv::testing
