// Work on one page of the browser: loading an address and waiting for its
// load, the rules the console and drop actions apply, the clip argument of
// a screenshot, and the screenshot files kept in the state folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "shared/browser/cdp.h"
#include "shared/browser/live.h"

namespace kuv::desktop::browser {

struct NavigationWaits {
  base::Duration Load = std::chrono::seconds(30);
};
NavigationWaits& NavigationLimits();

// Loads `address` into the page and returns once its load event came; a
// change of the fragment alone returns at once.
base::Result<> NavigatePage(const PageHandle& page, const std::string& address);

bool ConsoleLevelPasses(const std::string& wanted, const std::string& level);
// One DevTools drag data item per member of `data` (MIME type -> text).
Json DragDataItems(const Json& data);

struct Clip {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
};
// The clip rectangle, or the message that refuses the argument.
std::variant<Clip, std::string> ReadClip(const Json& value);

inline constexpr size_t kScreenshotsKept = 50;
// Keeps the bytes as a new file of state/browser-screenshots, after
// removing the oldest files beyond 49; answers the file's full path.
base::Result<std::filesystem::path> SaveScreenshot(const std::filesystem::path& state, const std::string& kind,
                                                   const std::string& format, std::string_view bytes);

}  // namespace kuv::desktop::browser
