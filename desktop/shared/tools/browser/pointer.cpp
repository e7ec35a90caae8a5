// The mouse on one element of the page: finding where the element is once
// it can be used, and the click and hover actions, sent as real input
// events of the browser rather than clicks made by a page script.
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "shared/browser/keys.h"
#include "shared/tools/browser/actions.h"

namespace kuv::desktop::tools {

namespace {

// JSON has no form for NaN or infinity, so such a value is sent as null.
Json PointerCoordinate(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

// Builds a script that finds one element, waits on its states and only then runs the body. The
// selector and states are pasted in as JavaScript source, so they must arrive already quoted, as
// in 'visible', 'stable'. No match or a detached element gives null and a missing state gives
// {blocked: state}, the two answers ReadElementResult turns into refusals. The doubled braces are
// fmt's escape for single ones.
std::string ElementScript(const std::string& selector, std::string_view states, std::string_view body) {
  return fmt::format(
      "const el = s.querySelector(s.parseSelector({}), document, true);\n"
      "if (!el) return null;\n"
      "const missing = await s.checkElementStates(el, [{}]);\n"
      "if (missing === 'error:notconnected') return null;\n"
      "if (missing) return {{blocked: missing.missingState}};\n"
      "{}",
      selector, states, body);
}

// Null and an object with a string "blocked" are reserved for ElementScript's own refusals, so a
// script body must not return either as an ordinary result. Anything else is passed on for the
// caller to check.
std::expected<Json, ToolResult> ReadElementResult(base::Result<Json> outcome) {
  if (!outcome) return std::unexpected(ToolResult::Failed(outcome.error().Message()));
  if (outcome->is_null()) {
    return std::unexpected(ToolResult::Failed(
        "nothing on this page matches that. Take another snapshot: the page may have navigated, or the control may "
        "only appear after something else."));
  }
  if (outcome->is_object()) {
    if (auto b = outcome->find("blocked"); b != outcome->end() && b->is_string()) {
      return std::unexpected(
          ToolResult::Failed(fmt::format("it cannot be used yet: it is not {}", b->get<std::string>())));
    }
  }
  return std::move(*outcome);
}

// Gives the centre of the element relative to the window, which is what the mouse events expect.
// The script scrolls first and measures after, since scrolling changes the box: a left edge of 100
// and a width of 40 give x = 120.
std::expected<Point, ToolResult> ElementPoint(const PageHandle& page, const std::string& selector) {
  auto value = ReadElementResult(
      EvaluateInPage(page, ElementScript(selector, "'visible', 'stable', 'enabled'",
                                         "if (el.scrollIntoViewIfNeeded) el.scrollIntoViewIfNeeded(true);\n"
                                         "else el.scrollIntoView({block: 'center'});\n"
                                         "const box = el.getBoundingClientRect();\n"
                                         "return {x: box.left + box.width / 2, y: box.top + box.height / 2};")));
  if (!value) return std::unexpected(std::move(value.error()));
  const Json& v = *value;
  // The keys are tested before they are read because indexing a const Json with a missing key is
  // undefined, and get<double> throws on a value that is not a number.
  if (!v.is_object() || !v.contains("x") || !v.contains("y") || !v["x"].is_number() || !v["y"].is_number()) {
    return std::unexpected(ToolResult::Failed("the page did not say where that is"));
  }
  return Point{.X = v["x"].get<double>(), .Y = v["y"].get<double>()};
}

// Fills in a clickCount of 1 for any event type; callers that send a plain move erase it, and
// MouseClick sets its own.
Json MouseEventParams(std::string_view type, std::string_view button, Point at) {
  return Json{{"type", type},
              {"x", PointerCoordinate(at.X)},
              {"y", PointerCoordinate(at.Y)},
              {"button", button},
              {"clickCount", 1}};
}

// Returns nothing when either field has the wrong shape, and an empty string when target is
// absent, which callers refuse with their own wording. The element field is checked for shape and
// otherwise unused here.
std::optional<std::string> ElementTarget(const Json& args) {
  auto target = TextField(args, "target");
  auto element = TextField(args, "element");
  if (!target || !element) return std::nullopt;
  return target->value_or("");
}

// Sends the events one at a time in the given order and stops at the first failure; those already
// sent are not taken back.
base::Result<> SendMouseEvents(const PageHandle& page, std::span<const Json> events) {
  for (const auto& e : events) {
    auto sent = browser::CdpCallTimed(page.Connection, "Input.dispatchMouseEvent", e, page.SessionId);
    if (!sent) return base::Fail(sent.error());
  }
  return {};
}

// Sends a move, a press and a release at the same point, the move first so the page sees the
// pointer arrive before the button goes down. A double click is the same three events with a
// clickCount of 2, not a second pair, and the modifier mask is put on the move as well.
base::Result<> MouseClick(const PageHandle& page, Point at, const std::string& button,
                          const std::vector<std::string>& modifiers, bool double_click) {
  const uint32_t mask = browser::ModifierMask(modifiers);
  auto event = [&](std::string_view type, std::string_view pressed) {
    Json e = MouseEventParams(type, pressed, at);
    e["modifiers"] = mask;
    if (type == "mouseMoved") {
      e.erase("clickCount");
    } else {
      e["clickCount"] = double_click ? 2 : 1;
    }
    return e;
  };
  const Json events[] = {event("mouseMoved", "none"), event("mousePressed", button), event("mouseReleased", button)};
  return SendMouseEvents(page, events);
}

ToolResult ClickAction(const Json& args, const PageHandle& page) {
  auto button = TextField(args, "button");
  auto modifiers = TextList(args, "modifiers");
  auto twice = FlagField(args, "doubleClick");
  auto target = ElementTarget(args);
  // The shape of every argument is settled before the page is touched, so a malformed call has no
  // effect on it.
  if (!button || !modifiers || !twice || !target) return ShapeError();
  const std::string& t = *target;
  // Trimming is only for this test, so a target of spaces is refused; TargetSelector gets the text
  // as it was given.
  if (base::TrimSpace(t).empty()) return ToolResult::BadArguments("no target, so there is nothing to click");
  auto at = ElementPoint(page, TargetSelector(t));
  if (!at) return std::move(at.error());
  // Without a button the click is a left one, and without doubleClick a single one.
  if (auto clicked = MouseClick(page, *at, button->value_or("left"), *modifiers, twice->value_or(false)); !clicked) {
    return ToolResult::Failed(clicked.error().Message());
  }
  return AnswerWithSnapshot(Json{{"clicked", true}}, page);
}

ToolResult HoverAction(const Json& args, const PageHandle& page) {
  auto target = ElementTarget(args);
  if (!target) return ShapeError();
  if (base::TrimSpace(*target).empty()) {
    return ToolResult::BadArguments("no target, so there is nothing to hover over");
  }
  auto at = ElementPoint(page, TargetSelector(*target));
  if (!at) return std::move(at.error());
  // Hovering is a single move with no button held and no clickCount. Nothing moves the pointer
  // away again, so the snapshot that follows is taken with it still on the element.
  Json move = MouseEventParams("mouseMoved", "none", *at);
  move.erase("clickCount");
  if (auto moved = SendMouseEvents(page, std::span(&move, 1)); !moved) {
    return ToolResult::Failed(moved.error().Message());
  }
  return AnswerWithSnapshot(Json{{"hovered", true}}, page);
}

}  // namespace kuv::desktop::tools
