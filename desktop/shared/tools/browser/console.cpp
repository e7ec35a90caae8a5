// The console_messages action: what the page logged and threw, as its
// recording kept it.
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared/browser/page.h"
#include "shared/tools/browser/actions.h"

namespace kuv::desktop::tools {

// Answers with the console lines a page's recording holds, filtered by level and by document.
// ConsoleAction checks its arguments, copies the matching lines out while it holds the recording's
// lock, and then has AddRecordNotes say where the answer may have gaps. The dropped count comes
// from the caller, while the missed count is read from the recording under its lock.
void AddRecordNotes(Json& answer, browser::Recording& record, uint64_t dropped, std::string_view what) {
  if (!answer.is_object()) return;
  if (dropped > 0) {
    answer["dropped"] = fmt::format("{} older {} were dropped to stay within what a page keeps", dropped, what);
  }
  uint64_t missed = 0;
  {
    std::lock_guard lock(record.Lock());
    missed = record.Content().Missed;
  }
  if (missed > 0) {
    answer["incomplete"] =
        fmt::format("the recorder fell {} events behind the browser, so something may be missing", missed);
  }
}

ToolResult ConsoleAction(const Json& args, const PageHandle& page) {
  static constexpr std::array<std::string_view, 4> kLevels = {"error", "warning", "info", "debug"};
  auto level = TextField(args, "level");
  auto all = FlagField(args, "all");
  if (!level || !all) return ShapeError();
  const std::string wanted = level->value_or("info");
  if (std::find(kLevels.begin(), kLevels.end(), wanted) == kLevels.end()) {
    return ToolResult::BadArguments(
        fmt::format("\"{}\" is not a level. They are {}.", wanted, fmt::join(kLevels, ", ")));
  }
  Json messages = Json::array();
  uint64_t dropped = 0;
  {
    std::lock_guard lock(page.Record->Lock());
    const auto& c = page.Record->Content();
    // Read under the same lock as the lines, so the count and the lines describe one moment.
    dropped = c.LinesDropped;
    for (const auto& line : c.Lines) {
      if (!browser::ConsoleLevelPasses(wanted, line.Level)) continue;
      // Unless all is true, lines logged by an earlier document of this page are left out.
      if (!all->value_or(false) && line.Document != c.Document) continue;
      messages.push_back(Json{{"level", line.Level}, {"type", line.Type}, {"text", line.Text}, {"at", line.At}});
    }
  }
  Json answer{{"messages", std::move(messages)}, {"level", wanted}};
  // The lock above has ended with its block, since AddRecordNotes takes it again.
  AddRecordNotes(answer, *page.Record, dropped, "console lines");
  return ToolResult::Success(std::move(answer));
}

}  // namespace kuv::desktop::tools
