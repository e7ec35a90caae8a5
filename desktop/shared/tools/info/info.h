// What computer the agent works on: its system, architecture, name and the
// script runtimes it has; and where the tools' programs are looked for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared/tools/mod/result.h"

namespace kuv::desktop {

enum class ScriptRuntime { kPython, kNode, kBash, kPowerShell };

struct RuntimeInfo {
  std::string_view DisplayName;
  std::vector<std::string_view> Candidates;
};
const RuntimeInfo& RuntimeOf(ScriptRuntime runtime);

// The PATH for a started program: the search folders joined by ":";
// nothing when there are none or one holds a colon.
std::optional<std::string> ToolSearchPath();

// The first candidate whose "--version" ends with status 0 within the
// limit.
std::optional<std::string> FindRuntimeProgram(ScriptRuntime runtime,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10));

// The first line of what `program --version` prints (standard output, else
// standard error), trimmed; nothing when it printed nothing, failed or ran
// past the limit.
std::optional<std::string> RuntimeVersion(const std::string& program,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string ComputerName();

boost::asio::awaitable<ToolResult> MachineInfo();

}  // namespace kuv::desktop
