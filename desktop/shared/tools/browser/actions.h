// What the browser tool's actions share, and the actions themselves, each
// group in a file of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
// A list of texts, absent or JSON null counting as empty; nothing on a
// shape error.
std::optional<std::vector<std::string>> TextList(const Json& args, std::string_view key);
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
// The refusal of an address an agent may not open, if it is one.
std::optional<std::string> RefuseAddress(std::string_view address);

// The "dropped" and "incomplete" notes of a listing of what a page kept.
void AddRecordNotes(Json& answer, browser::Recording& record, uint64_t dropped, std::string_view what);

// An element script: finds the one element `selector` (a quoted selector)
// names, answers null when there is none and {blocked: state} when one of
// `states` is missing, then runs `body` with the element as `el`.
std::string ElementScript(const std::string& selector, std::string_view states, std::string_view body);
// The value of an element script, or the failed answer it stands for.
std::expected<Json, ToolResult> ReadElementResult(base::Result<Json> outcome);

// The target of an action's element fields ("element" is read only for
// its shape); nothing on a shape error.
std::optional<std::string> ElementTarget(const Json& args);

struct Point {
  double X = 0;
  double Y = 0;
};
// The centre of the element, scrolled into view, once it is visible, stable
// and enabled.
std::expected<Point, ToolResult> ElementPoint(const PageHandle& page, const std::string& selector);
Json MouseEventParams(std::string_view type, std::string_view button, Point at);
// One Input.dispatchMouseEvent per event, in order, up to the first failure.
base::Result<> SendMouseEvents(const PageHandle& page, std::span<const Json> events);
// Moves to the point, then presses and releases `button` there.
base::Result<> MouseClick(const PageHandle& page, Point at, const std::string& button,
                          const std::vector<std::string>& modifiers, bool double_click);
// Presses one key combination such as "Control+Shift+T" at the focus.
base::Result<> PressKeyCombo(const PageHandle& page, std::string_view combination);
base::Result<> InsertText(const PageHandle& page, const std::string& text);

// The workspace of a call: "workspace" when it is a positive JSON integer.
int64_t WorkspaceOf(const Json& args);
// Nothing when every path may be given to a page, else why the first may not.
std::optional<std::string> CheckUploadPaths(const std::vector<std::string>& paths, int64_t workspace);

// The name a site's saved sign-in is kept under, from an address's
// authority; nothing for an address without one.
std::optional<std::string> SiteKey(std::string_view address);
// The host an address's cookies are kept for, as the browser names it:
// lower case, without the port, an IPv6 address in its brackets; empty for
// an address without one.
std::string SiteHost(std::string_view address);
// The cookies of `cookies` (the browser's list) that belong to `host`
// and were set from `port` (or from no port the browser knows).
Json SiteCookies(const Json& cookies, std::string_view host, int port);
// The port an address's origin is reached on (its scheme's when it names
// none), or nothing when it has no http or https origin.
std::optional<int> OriginPort(std::string_view address);
// Saves the sign-in of the address's site from the page; answers the key.
base::Result<std::string> SavePageSession(const PageHandle& page, const std::string& address);
// Removes the site's saved sign-in; true when one was there and is gone.
bool ForgetSavedSession(const std::filesystem::path& state, const std::string& site_key);
// Before the first load of a saved site in this browser: puts its sign-in
// back; true when it was.
bool RestoreSavedSession(const PageHandle& page, const std::string& address);
// After that load: takes the page's restore script out again.
void EndRestore(const PageHandle& page);
// After a load of a saved site: saves it again, its outcome dropped.
void ResaveSavedSession(const PageHandle& page, const std::string& address);
// What a navigate that put a sign-in back tells the agent.
std::string SignedInNote();

// The actions.
ToolResult ClickAction(const Json& args, const PageHandle& page);
ToolResult HoverAction(const Json& args, const PageHandle& page);
ToolResult TypeAction(const Json& args, const PageHandle& page);
ToolResult PressKeyAction(const Json& args, const PageHandle& page);
ToolResult FillFormAction(const Json& args, const PageHandle& page);
ToolResult SelectOptionAction(const Json& args, const PageHandle& page);
ToolResult DragAction(const Json& args, const PageHandle& page);
ToolResult DropAction(const Json& args, const PageHandle& page);
ToolResult FileUploadAction(const Json& args, const PageHandle& page);
ToolResult HandleDialogAction(const Json& args, const PageHandle& page);
ToolResult SaveSessionAction(const PageHandle& page);
ToolResult ForgetSessionAction(const Json& args, const PageHandle& page);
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
