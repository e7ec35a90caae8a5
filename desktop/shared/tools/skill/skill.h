// Skills on this computer: versions installed whole into the store in the
// state folder, and their scripts run under time and resource limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "shared/tools/info/info.h"
#include "shared/tools/mod/result.h"

namespace kuv::desktop {

// The version folder: state folder/.kuv/skill/{handle}/{version}; nothing
// on the disk is looked at.
base::Result<std::filesystem::path> SkillVersionFolder(std::string_view handle, int64_t version);
// A file of a package below `base`; refuses a path that leaves it.
base::Result<std::filesystem::path> PackageFilePath(const std::filesystem::path& base, std::string_view path);
std::optional<ScriptRuntime> ScriptRuntimeOf(const std::filesystem::path& script);

// The output a script gave, kept as text of its last 98,304 bytes while it
// arrives, with the count of the bytes cut from its front.
class OutputTail {
 public:
  void Add(std::string_view bytes);
  // Ends the stream: a sequence cut off at the end becomes U+FFFD.
  void Close();
  // The whole text, or the note "[the first {} characters are not shown]"
  // and its last 98,304 bytes from a character boundary.
  std::string Clipped() const;
  // What it holds now: at most twice the shown tail and a cut sequence.
  size_t HeldBytes() const { return pending_.size() + text_.size(); }

 private:
  std::string pending_;  // the start of a sequence that may go on
  std::string text_;
  uint64_t cut_ = 0;
};

// "It printed nothing." when both are blank; else the error text, a line
// feed and the output, or whichever is not blank.
std::string DescribeOutput(const std::string& output, const std::string& errors);

boost::asio::awaitable<ToolResult> InstallSkill(nlohmann::json args);
boost::asio::awaitable<ToolResult> RunSkill(nlohmann::json args);

// How long a script may run before it is stopped (300 s).
void SetSkillRunLimit(std::chrono::milliseconds limit);

}  // namespace kuv::desktop
