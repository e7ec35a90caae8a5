// The wait_for action: a pause, a wait for text to show or to go, each
// bounded by the same ceiling.
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/browser.h"

namespace kuv::desktop::tools {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);

// Nothing on success, else the failure text.
std::optional<std::string> WaitForText(const PageHandle& page, const std::string& text, bool shown) {
  const auto ceiling = BrowserToolLimits().Ceiling;
  const auto until = std::chrono::steady_clock::now() + ceiling;
  const std::string selector = JsonQuote(fmt::format("internal:text={}i", JsonQuote(text)));
  const std::string script = fmt::format(
      "for (const el of s.querySelectorAll(s.parseSelector({}), document)) {{"
      " if ((await s.checkElementStates(el, ['visible'])) === undefined) return true; }} return false;",
      selector);
  for (;;) {
    auto seen = EvaluateInPage(page, script);
    if (!seen) return seen.error().Message();
    if ((*seen == Json(true)) == shown) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) {
      return shown ? fmt::format("{} did not appear within {}s", JsonQuote(text), ceiling.count())
                   : fmt::format("{} was still on the page after {}s", JsonQuote(text), ceiling.count());
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

ToolResult WaitForAction(const Json& args, const PageHandle& page) {
  const auto ceiling = BrowserToolLimits().Ceiling;
  auto time = NumberField(args, "time");
  auto text = TextField(args, "text");
  auto gone = TextField(args, "textGone");
  if (!time || !text || !gone) return ShapeError();
  auto counts = [](const std::optional<std::string>& t) { return t && !base::TrimSpace(*t).empty(); };
  if (!*time && !counts(*text) && !counts(*gone)) {
    return ToolResult::BadArguments("Either time, text or textGone must be provided");
  }
  bool capped = false;
  if (*time && **time > 0) {
    capped = **time > static_cast<double>(ceiling.count());
    const double seconds = capped ? static_cast<double>(ceiling.count()) : **time;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  if (counts(*gone)) {
    if (auto failed = WaitForText(page, **gone, false)) return ToolResult::Failed(*failed);
  }
  if (counts(*text)) {
    if (auto failed = WaitForText(page, **text, true)) return ToolResult::Failed(*failed);
  }
  Json answer;
  answer["waited"] = counts(*text) ? **text : counts(*gone) ? **gone : fmt::format("{}s", time->value_or(0));
  if (capped) {
    answer["capped"] = fmt::format("asked to wait {}s, which is longer than the {}s ceiling", **time, ceiling.count());
  }
  return AnswerWithSnapshot(std::move(answer), page);
}

}  // namespace kuv::desktop::tools
