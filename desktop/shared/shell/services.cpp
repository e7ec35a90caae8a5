#include "shared/shell/services.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace kuv::desktop {

namespace {

std::mutex& StateMutex() {
  static std::mutex mu;
  return mu;
}

std::optional<std::filesystem::path>& State() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

}  // namespace

std::optional<std::filesystem::path> StateDir() {
  std::lock_guard lock(StateMutex());
  return State();
}

void SetStateDir(std::filesystem::path dir) {
  std::lock_guard lock(StateMutex());
  State() = std::move(dir);
}

std::vector<std::filesystem::path> ProgramSearchFolders() {
  std::vector<std::filesystem::path> out;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return out;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::filesystem::path p(folder);
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace kuv::desktop
