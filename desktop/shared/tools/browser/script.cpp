// The exec_js action: a snippet of the agent's own page script, run in the
// page's context, its value or what it threw answered.
#include <fmt/format.h>

#include "base/text.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/browser.h"

namespace kuv::desktop::tools {

ToolResult ExecJsAction(const Json& args, const PageHandle& page) {
  const auto limit = BrowserToolLimits().Script;
  auto script = TextField(args, "script");
  if (!script) return ShapeError();
  if (!*script || base::TrimSpace(**script).empty()) return ToolResult::BadArguments("no script to run");
  const std::string expression = fmt::format(
      "(async () => {{ try {{ {} \n }} catch (e) {{          return {{ __error: String((e && e.stack) || e) }}; }} "
      "}})()",
      **script);
  auto answer = browser::CdpCall(page.Connection, "Runtime.evaluate",
                                 Json{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                                 page.SessionId, limit);
  switch (answer.What) {
    case browser::CdpAnswer::Kind::kTimedOut:
      return ToolResult::Failed(fmt::format(
          "the script was still running after {}s and was given up on. Scripts that wait should poll on a bounded "
          "timer rather than blocking.",
          limit.count()));
    case browser::CdpAnswer::Kind::kError: return ToolResult::Failed(answer.Error);
    case browser::CdpAnswer::Kind::kValue: break;
  }
  if (auto e = ExceptionText(answer.Value)) {
    return ToolResult::Failed(fmt::format(
        "that script could not run: {}. The snippet is the body of an async function, so write plain statements and "
        "use a bare return.",
        *e));
  }
  Json value = answer.Value.value("/result/value"_json_pointer, Json(nullptr));
  return AnswerWithSnapshot(Json{{"js_result", std::move(value)}}, page);
}

}  // namespace kuv::desktop::tools
