// The pages' settings stores: named JSON files of keyed values in the
// program's configuration folder, loaded into memory under a resource id
// and written back whole after every change, so that what a page set
// survives the program's end as it is. The page commands "plugin:store|..."
// and "plugin:resources|close" are answered here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kuv::personal {

class SettingsStores {
 public:
  // `folder` gives the folder the stores live in (none: the program has no
  // configuration folder, and every store stays in memory).
  explicit SettingsStores(std::function<std::optional<std::filesystem::path>()> folder);

  // Runs `command` with its arguments: the answer, or the sentence the
  // page is refused with. Unknown commands answer "Command {} not found".
  std::expected<nlohmann::json, std::string> Run(const std::string& command, const nlohmann::json& args);
  // plugin:resources|close: forgets a store's resource id (the file stays).
  std::expected<nlohmann::json, std::string> Close(const nlohmann::json& args);

 private:
  struct Store {
    std::string name;
    nlohmann::json values = nlohmann::json::object();
    nlohmann::json defaults = nlohmann::json::object();
  };

  std::expected<std::filesystem::path, std::string> FileOf(const std::string& name) const;
  std::expected<void, std::string> Write(const Store& store) const;
  nlohmann::json ReadFile(const std::string& name, const nlohmann::json& defaults) const;

  std::function<std::optional<std::filesystem::path>()> folder_;
  std::mutex mu_;
  std::map<int64_t, Store> open_;
  int64_t next_ = 1;
};

// A store's name: a plain file name of letters, digits, ".", "-" and "_"
// (no folder, not "." or ".."), at most 100 bytes.
bool ValidStoreName(std::string_view name);

}  // namespace kuv::personal
