// The local tool "browser": one call's arguments in, one answer out. It
// keeps each conversation's pages in the one headless browser of the
// program and carries out the actions on the current one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "shared/browser/cdp.h"
#include "shared/tools/mod/result.h"

namespace kuv::desktop::tools {

// The bounds of the waits of the actions; tests shorten them.
struct BrowserToolWaits {
  std::chrono::seconds Ceiling{30};  // a pause, and each wait for text
  std::chrono::seconds Script{30};   // one exec_js snippet
};
BrowserToolWaits& BrowserToolLimits();

// The whole of one call; it blocks while the browser works.
ToolResult RunBrowserTool(const nlohmann::json& args);

// Makes the link answer and announce "browser", and lets the page
// registry reach the tool's browser without starting it.
void InstallBrowserTool();

// The address of the gateway this program links to ("http://host:port"):
// its pages are not opened for an agent, but for the app workshop's door.
void SetGatewayAddress(const std::string& address);

// "conversation" when it is a JSON integer of the signed 64-bit range, else 0.
int64_t ConversationOf(const nlohmann::json& args);

// The tool's browser, started when it does not run, and the connection to it.
std::variant<browser::CdpConnection, std::string> EnsureToolBrowser();
// The connection to the tool's browser when it is known; never starts it.
// Asking also retries the closing of pages the browser did not close
// before, which is why some callers ask and drop the answer.
std::optional<browser::CdpConnection> CurrentToolConnection();

}  // namespace kuv::desktop::tools
