#include "shared/shell/services.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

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

struct WorkspaceStore {
  std::mutex Mu;
  std::optional<std::filesystem::path> LoadedFrom;
  std::map<int64_t, std::filesystem::path> Folders;
};

WorkspaceStore& Workspaces() {
  static auto* store = new WorkspaceStore();
  return *store;
}

std::map<int64_t, std::filesystem::path> LoadWorkspaceFolders(const std::filesystem::path& state) {
  std::map<int64_t, std::filesystem::path> out;
  std::ifstream in(state / "workspace.json");
  if (!in) return out;
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) return out;
  auto folders = doc.find("folders");
  if (folders == doc.end() || !folders->is_object()) return out;
  for (const auto& [key, value] : folders->items()) {
    int64_t number = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), number);
    if (ec != std::errc{} || end != key.data() + key.size() || !value.is_string()) continue;
    out.emplace(number, value.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> WorkspaceFolder(int64_t workspace) {
  auto state = StateDir();
  std::optional<std::filesystem::path> folder;
  {
    auto& store = Workspaces();
    std::lock_guard lock(store.Mu);
    if (store.LoadedFrom != state) {
      store.Folders = state ? LoadWorkspaceFolders(*state) : decltype(store.Folders){};
      store.LoadedFrom = state;
    }
    if (auto it = store.Folders.find(workspace); it != store.Folders.end()) folder = it->second;
  }
  std::error_code ec;
  if (!folder || !std::filesystem::is_directory(*folder, ec)) return std::nullopt;
  return folder;
}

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

void WriteOutputLine(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace kuv::desktop
