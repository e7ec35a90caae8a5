// What the browser tool's actions share, and the actions themselves, each
// group in a file of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "shared/browser/live.h"
#include "shared/tools/mod/result.h"

namespace kuv::desktop::tools {

using Json = nlohmann::json;
using browser::PageHandle;

inline constexpr std::string_view kShapeError = "the arguments are not the shape this tool takes";
inline ToolResult ShapeError() { return ToolResult::BadArguments(std::string(kShapeError)); }

// Reading argument records: the outer optional is empty on a shape error,
// the inner one when the key is absent or JSON null.
template <class T>
using Field = std::optional<std::optional<T>>;
Field<std::string> TextField(const Json& args, std::string_view key);
Field<bool> FlagField(const Json& args, std::string_view key);
Field<double> NumberField(const Json& args, std::string_view key);
// A whole number from 0 up to `most`.
Field<uint64_t> CountField(const Json& args, std::string_view key, uint64_t most = INT64_MAX);

// A text as a JSON string literal.
std::string JsonQuote(std::string_view text);
// A snapshot reference ("e12") as the automation object's selector, else
// the trimmed target, written as a JSON string literal.
std::string TargetSelector(std::string_view target);

// The first line of the exception of a Runtime.evaluate answer, if any.
std::optional<std::string> ExceptionText(const Json& answer);
// Runs `body` as an async function of the automation object `s`, putting
// the object into the page first when the page lacks it.
base::Result<Json> EvaluateInPage(const PageHandle& page, const std::string& body);

base::Result<Json> AriaSnapshot(const PageHandle& page, std::optional<uint32_t> depth, std::string_view target,
                                bool boxes);
inline constexpr size_t kSnapshotBytes = 98304;
Json AddSnapshotField(Json answer, const Json& snapshot);
ToolResult AnswerWithSnapshot(Json answer, const PageHandle& page);
ToolResult ReportPage(const PageHandle& page);

// Title and address of a page's target, or the failure text.
base::Result<std::pair<std::string, std::string>> PageInfo(const PageHandle& page);
ToolResult ListTabs(int64_t conversation, std::optional<std::string> note);

// A new prepared page in the tool's browser, or the failure text; the slot
// reserved for it is given back on failure.
std::variant<PageHandle, std::string> OpenToolPage(const browser::CdpConnection& connection);

std::string GatewayAddress();
// The DevTools port of the tool's browser, once it is known.
std::optional<uint16_t> DevtoolsPort();
// The refusal of an address an agent may not open, if it is one.
std::optional<std::string> RefuseAddress(std::string_view address);

// The "dropped" and "incomplete" notes of a listing of what a page kept.
void AddRecordNotes(Json& answer, browser::Recording& record, uint64_t dropped, std::string_view what);

// The actions.
ToolResult RunTabsAction(const Json& args);
ToolResult NavigateAction(const Json& args, const PageHandle& page, int64_t conversation);
ToolResult NavigateBackAction(const PageHandle& page);
ToolResult SnapshotAction(const Json& args, const PageHandle& page);
ToolResult WaitForAction(const Json& args, const PageHandle& page);
ToolResult ConsoleAction(const Json& args, const PageHandle& page);
ToolResult NetworkRequestsAction(const Json& args, const PageHandle& page);
ToolResult NetworkRequestAction(const Json& args, const PageHandle& page);
ToolResult ExecJsAction(const Json& args, const PageHandle& page);
ToolResult ResizeAction(const Json& args, const PageHandle& page);
ToolResult ScreenshotAction(const Json& args, const PageHandle& page);

// The recorded prompt a page waits on, in the words told to the agent,
// with the action that answers it.
struct Prompt {
  std::string Waiting;
  std::string Answer;
};
std::optional<Prompt> PagePrompt(const PageHandle& page);

}  // namespace kuv::desktop::tools
