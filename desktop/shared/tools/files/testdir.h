// A temporary state folder and workspace folder for the file tools' tests:
// workspace 7 is "work", and the state folder is recorded for the process.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/shell/services.h"
#include "shared/tools/mod/result.h"

namespace kuv::desktop::testing {

// An answer as the model reads it: the status and text, or the content.
inline std::string Said(const ToolResult& r) {
  if (r.Ok) return r.Content ? r.Content->dump() : "ok";
  return fmt::format("{}: {}", r.Kind, r.Message);
}

class ToolFolders {
 public:
  ToolFolders()
      : root_(std::filesystem::temp_directory_path() / fmt::format("kuvlink-files-{}-{}", ::getpid(), counter_++)) {
    std::filesystem::create_directories(Work());
    std::filesystem::create_directories(State());
    std::ofstream(State() / "workspace.json") << nlohmann::json{{"folders", {{"7", Work().native()}}}}.dump();
    SetStateDir(State());
  }
  ~ToolFolders() {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  ToolFolders(const ToolFolders&) = delete;
  ToolFolders& operator=(const ToolFolders&) = delete;

  std::filesystem::path Root() const { return root_; }
  std::filesystem::path Work() const { return root_ / "work"; }
  std::filesystem::path State() const { return root_ / "state"; }

  // Writes `bytes` to `relative` below the working folder, making folders.
  std::filesystem::path Put(std::string_view relative, std::string_view bytes) const {
    auto path = Work() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string Get(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

}  // namespace kuv::desktop::testing
