// Named terminals per conversation: each keeps its folder and exported
// variables from one command to the next and runs one command at a time; a
// call starts a command, types into it, waits for it, stops it, or lists
// the conversation's terminals.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shared/tools/mod/result.h"

namespace kuv::desktop {

boost::asio::awaitable<ToolResult> RunTerminalTool(nlohmann::json args);

// The text between double quotes, with '"' and '\' escaped and control
// characters written as escapes.
std::string QuotedForm(std::string_view text);

std::string ShellQuote(std::string_view text);

// The folder, private to this user (0700), where the terminals keep their
// variables and folder files; made once per process under TMPDIR.
std::filesystem::path TerminalFilesFolder();

}  // namespace kuv::desktop
