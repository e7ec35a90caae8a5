// The decisions behind the page commands that need no window system: the
// context menu's items, the app-window checks, and the scripts the shell
// runs in its pages.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kuv::personal {

// The context menu for "at": {"editable","selection"} or [editable,
// selection]; an argument error for a repeated member, a third element or a
// member that is not a boolean.
enum class MenuItem { kCopy, kCut, kPaste, kSelectAll, kSeparator, kReload };
std::expected<std::vector<MenuItem>, std::string> ContextMenuItems(std::string_view at_json);

struct AppWindowRequest {
  std::string label;
  std::string url;
};
// Checks `url` against the gateway address (none: not started).
std::expected<AppWindowRequest, std::string> CheckAppWindow(const std::string* gateway, std::string_view url);
// Control characters removed, cut to 80 characters, "App" when empty.
std::string AppWindowTitle(std::string_view title);

// The start script of every page: the appearance, the bridge, the paint
// watcher.
std::string PageStartScript(std::string_view appearance, std::string_view token);
// Evaluated in the main window.
std::string ProgressScript(uint8_t percent);
std::string FailureScript(std::string_view sentence);
std::string FinishWaitingScript();
// Sends `event` with the JSON `payload` to the page's listeners.
std::string EventScript(std::string_view event, std::string_view payload_json);

}  // namespace kuv::personal
