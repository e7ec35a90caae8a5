// Writing and editing text files for agents, guarded by the version hash
// that reading gave and by what the conversation has seen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "shared/tools/files/path.h"
#include "shared/tools/mod/result.h"

namespace kuv::desktop {

// Replaces the file's bytes so that a failure leaves the old file whole: a
// temporary beside the file (beside a link's target), with the old file's
// mode and owner, synced and renamed over it. A file with several hard links
// is written in place instead, so that every name keeps seeing it. The error
// is errno.
std::expected<void, int> ReplaceFileContent(const fs::path& path, std::string_view content);

struct Edited {
  std::string Text;
  uint64_t Replaced = 0;
};
// Line endings made "\r\n" (windows) or "\n".
std::string ToFileEndings(std::string_view text, bool windows);
uint64_t CountLines(std::string_view text);
bool WindowsEndings(std::string_view text);
base::Result<Edited> ReplaceText(std::string_view text, std::string_view find, std::string_view replace, bool all,
                                 bool windows);
base::Result<Edited> ReplaceLines(std::string_view text, uint64_t start, uint64_t end, std::string_view replace,
                                  bool windows);

ToolResult RunWriteFile(const nlohmann::json& args);
ToolResult RunEditFile(const nlohmann::json& args);

}  // namespace kuv::desktop
