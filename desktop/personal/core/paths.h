// The pages' path commands ("plugin:path|..."): this computer's named
// folders and the handling of path text, so that a page shows and builds
// paths as the system writes them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kuv::personal {

// A named folder ("home", "config", "download", "app_config", ...): its
// path, or none when this computer has none of that name.
using FolderOf = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

// The names resolve_directory knows, in the order they are listed to a
// page that names another.
inline constexpr std::string_view kFolderNames[] = {
    "home",    "config", "data",  "cache",  "runtime",  "temp",       "desktop",  "document",  "download",
    "picture", "video",  "audio", "public", "template", "app_config", "app_data", "app_cache", "app_log"};

// The answer of one path command, or the sentence the page is refused with.
std::expected<nlohmann::json, std::string> RunPathCommand(const std::string& command, const nlohmann::json& args,
                                                          const FolderOf& folder_of);

}  // namespace kuv::personal
