// Moving things onto an element: drag presses the mouse on one element and
// lets go on another, as a person's drag; drop gives an element files of
// this computer or pieces of data as if dragged in from outside the page.
#include <fmt/format.h>

#include "base/text.h"
#include "shared/browser/page.h"
#include "shared/tools/browser/actions.h"

namespace kuv::desktop::tools {

// Carries out two ways of dropping onto an element. Both check their arguments before they touch
// the page, find where the elements are, send their events in a fixed order and answer with a
// snapshot; the first failure ends the action with its message. DragAction sends mouse events
// between two elements, while DropAction sends the browser's drag events with the data and files
// attached.
ToolResult DragAction(const Json& args, const PageHandle& page) {
  auto start = TextField(args, "startTarget");
  auto end = TextField(args, "endTarget");
  if (!start || !end) return ShapeError();
  const std::string from = start->value_or("");
  const std::string to = end->value_or("");
  if (base::TrimSpace(from).empty() || base::TrimSpace(to).empty()) {
    return ToolResult::BadArguments(
        "dragging needs both startTarget and endTarget, so there is somewhere to drag from and somewhere to drag to");
  }
  // Both points are found before the first event goes out, so a missing end cannot leave the
  // button pressed halfway through a drag.
  auto a = ElementPoint(page, TargetSelector(from));
  if (!a) return std::move(a.error());
  auto b = ElementPoint(page, TargetSelector(to));
  if (!b) return std::move(b.error());
  const Json events[] = {
      MouseEventParams("mouseMoved", "none", *a),    MouseEventParams("mousePressed", "left", *a),
      MouseEventParams("mouseMoved", "left", *b),    MouseEventParams("mouseMoved", "left", *b),
      MouseEventParams("mouseReleased", "left", *b),
  };
  if (auto sent = SendMouseEvents(page, events); !sent) return ToolResult::Failed(sent.error().Message());
  return AnswerWithSnapshot(Json{{"dragged", true}}, page);
}

ToolResult DropAction(const Json& args, const PageHandle& page) {
  auto paths = TextList(args, "paths");
  auto target = ElementTarget(args);
  if (!paths || !target) return ShapeError();
  Json data = Json::object();
  // A missing or null data counts as an empty object; otherwise it must map each MIME type to a
  // text.
  if (auto it = args.find("data"); it != args.end() && !it->is_null()) {
    if (!it->is_object()) return ShapeError();
    for (const auto& [mime, text] : it->items()) {
      if (!text.is_string()) return ShapeError();
    }
    data = *it;
  }
  const std::string& t = *target;
  if (base::TrimSpace(t).empty()) return ToolResult::BadArguments("no target, so there is nothing to drop onto");
  if (paths->empty() && data.empty()) {
    return ToolResult::BadArguments("At least one of \"paths\" or \"data\" must be provided.");
  }
  if (auto refused = CheckUploadPaths(*paths, WorkspaceOf(args))) return ToolResult::BadArguments(*refused);
  Json drag{{"items", browser::DragDataItems(data)}, {"dragOperationsMask", 7}};
  if (!paths->empty()) drag["files"] = *paths;
  Json kinds = Json::array();
  // The answer names the data by MIME type but only counts the files: two files and no data give
  // files 2 and kinds [].
  for (const auto& item : drag["items"]) kinds.push_back(item["mimeType"]);
  auto at = ElementPoint(page, TargetSelector(t));
  if (!at) return std::move(at.error());
  // Built only for its x and y; the empty type and button are not sent.
  const Json point = MouseEventParams("", "", *at);
  // The order matters: the target sees the drag enter and pass over it before the drop, and a
  // failed step stops the later ones.
  for (const char* type : {"dragEnter", "dragOver", "drop"}) {
    auto sent = browser::CdpCallTimed(page.Connection, "Input.dispatchDragEvent",
                                      Json{{"type", type}, {"x", point["x"]}, {"y", point["y"]}, {"data", drag}},
                                      page.SessionId);
    if (!sent) return ToolResult::Failed(sent.error().Message());
  }
  return AnswerWithSnapshot(Json{{"dropped", true}, {"files", paths->size()}, {"kinds", std::move(kinds)}}, page);
}

}  // namespace kuv::desktop::tools
