// The resize action: another viewport for the page, and the size the page
// then reports.
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "shared/tools/browser/actions.h"

namespace kuv::desktop::tools {

ToolResult ResizeAction(const Json& args, const PageHandle& page) {
  auto width = NumberField(args, "width");
  auto height = NumberField(args, "height");
  if (!width || !height) return ShapeError();
  if (!*width || !*height) return ToolResult::BadArguments("resizing needs both a width and a height");
  if (!(**width >= 1) || !(**height >= 1)) return ToolResult::BadArguments("a width and a height are both at least 1");
  // Sizes past what a screen has are cut to the largest whole number sent.
  auto whole = [](double v) { return static_cast<int64_t>(std::min(std::trunc(v), 1e15)); };
  const int64_t w = whole(**width);
  const int64_t h = whole(**height);
  auto set = browser::CdpCallTimed(page.Connection, "Emulation.setDeviceMetricsOverride",
                                   Json{{"width", w}, {"height", h}, {"deviceScaleFactor", 0}, {"mobile", false}},
                                   page.SessionId);
  if (!set) return ToolResult::Failed(set.error().Message());
  // The size is read either way; a page that did not settle may report the old one.
  auto settled = EvaluateInPage(page,
                                "await Promise.race([new Promise(r => requestAnimationFrame(() => "
                                "requestAnimationFrame(r))), new Promise(r => setTimeout(r, 2000))]); return true;");
  if (!settled) fmt::print(stderr, "browser: the page did not settle after a resize: {}\n", settled.error().Message());
  auto size = EvaluateInPage(page, "return {width: window.innerWidth, height: window.innerHeight};");
  Json answer = size ? std::move(*size) : Json{{"width", w}, {"height", h}};
  return AnswerWithSnapshot(std::move(answer), page);
}

}  // namespace kuv::desktop::tools
