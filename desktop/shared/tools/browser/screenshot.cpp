// The take_screenshot action: the window, the whole page, a rectangle or
// one element, kept as a file of the state folder. An element is scrolled
// into view for its picture and every scroll position is put back after.
#include <cmath>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "shared/browser/page.h"
#include "shared/shell/services.h"
#include "shared/tools/browser/actions.h"

namespace kuv::desktop::tools {

namespace {

// Measures the part of the element its panels let be seen, after saving
// every scroll position under s.kuvPutBack; `selector` is defined before.
constexpr std::string_view kElementBox = R"(
const el = s.querySelector(s.parseSelector(selector), document, true);
if (!el) return null;
const state = await s.checkElementStates(el, ['visible', 'stable']);
if (state === 'error:notconnected') return null;
if (state && state.missingState) return {blocked: state.missingState};
const panels = [];
const skip = new Set([document.scrollingElement, document.documentElement]);
for (let n = el.parentNode; n; n = n.parentNode || (n instanceof ShadowRoot ? n.host : null)) {
  if (n instanceof ShadowRoot) continue;
  if (!(n instanceof Element) || skip.has(n)) continue;
  const cs = getComputedStyle(n);
  const x = cs.overflowX !== 'visible', y = cs.overflowY !== 'visible';
  if (x || y) panels.push({a: n, x, y, left: n.scrollLeft, top: n.scrollTop});
}
s.kuvPutBack = {page: {left: window.scrollX, top: window.scrollY}, panels};
el.scrollIntoView({block: 'nearest', inline: 'nearest', behavior: 'instant'});
const box = el.getBoundingClientRect();
let left = box.left, top = box.top, right = box.right, bottom = box.bottom;
for (const p of panels) {
  const r = p.a.getBoundingClientRect();
  const il = r.left + p.a.clientLeft, it = r.top + p.a.clientTop;
  if (p.x) { left = Math.max(left, il); right = Math.min(right, il + p.a.clientWidth); }
  if (p.y) { top = Math.max(top, it); bottom = Math.min(bottom, it + p.a.clientHeight); }
}
const moves = (name, dx, dy) => {
  const parts = [];
  dy = Math.round(dy); dx = Math.round(dx);
  if (dy) parts.push(Math.abs(dy) + ' px ' + (dy > 0 ? 'down' : 'up'));
  if (dx) parts.push(Math.abs(dx) + ' px ' + (dx > 0 ? 'right' : 'left'));
  return parts.length ? name + ' ' + parts.join(' and ') : '';
};
const named = [moves('the page', window.scrollX - s.kuvPutBack.page.left, window.scrollY - s.kuvPutBack.page.top)];
for (const p of panels) {
  const tag = p.a.tagName.toLowerCase();
  const name = 'the panel ' + tag + (p.a.id ? '#' + p.a.id : p.a.classList.length ? '.' + p.a.classList[0] : '');
  named.push(moves(name, p.a.scrollLeft - p.left, p.a.scrollTop - p.top));
}
const moved = named.filter(t => t);
const scrolled = moved.length ? 'Scrolled ' + moved.join(' and ') + ', then back.' : '';
const cut = [[top - box.top, 'above'], [box.bottom - bottom, 'below'], [left - box.left, 'to the left of'],
             [box.right - right, 'to the right of']]
  .map(([n, where]) => [Math.round(Math.max(0, n)), where]).filter(([n]) => n > 0)
  .map(([n, where]) => n + ' px hidden ' + where + ' its panel');
return {x: left + window.scrollX, y: top + window.scrollY, width: right - left, height: bottom - top,
        room: box.width > 0 && box.height > 0, scrolled, hidden: cut.join(' and ')};
)";

// Undoes the scrolling of kElementBox, panels first and then the window. The saved positions are
// deleted as they are read, so a second run finds nothing and returns null. The instant behavior
// overrides smooth scrolling set by the page, which would still be under way when the script
// returns.
constexpr std::string_view kRestoreScroll = R"(
const saved = s.kuvPutBack;
delete s.kuvPutBack;
if (!saved) return null;
for (const p of saved.panels) p.a.scrollTo({left: p.left, top: p.top, behavior: 'instant'});
window.scrollTo({left: saved.page.left, top: saved.page.top, behavior: 'instant'});
return true;
)";

// A null answer counts as success: it means no positions had been saved, so nothing had been
// scrolled. Only a failed call or an explicit false is reported as failure.
bool RestoreScroll(const PageHandle& page) {
  auto answer = EvaluateInPage(page, std::string(kRestoreScroll));
  return answer && *answer != Json(false);
}

Json Coordinate(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// A rectangle in CSS pixels. By the time it reaches the capture call it is measured from the top
// left of the document, not of the window.
struct Rect {
  double X = 0, Y = 0, Width = 0, Height = 0;
};

// The clip within a W by H area, or the refusal naming that area.
std::variant<Rect, std::string> Intersect(const browser::Clip& c, double w, double h, std::string_view area) {
  // Clamps the four edges, not the size, so a clip that overhangs is trimmed. In an area 50 wide,
  // a clip at x = -20 with width 100 has edges 0 and 50 and keeps a width of 50; one starting at x
  // = 60 has both edges at 50 and is refused as empty.
  const double left = std::max(0.0, std::min(c.X, w));
  const double top = std::max(0.0, std::min(c.Y, h));
  const double right = std::max(0.0, std::min(c.X + c.Width, w));
  const double bottom = std::max(0.0, std::min(c.Y + c.Height, h));
  if (right <= left || bottom <= top) {
    return fmt::format("Clipped area is either empty or outside the resulting image: the {} is {} by {} pixels", area,
                       w, h);
  }
  return Rect{left, top, right - left, bottom - top};
}

}  // namespace

// Settles the arguments, then works out a rectangle for one of three cases (element, full page,
// clip of the window), or leaves it unset for the plain window. The capture, the saving and the
// scroll restore are shared by all of them. Only the element case scrolls the page, so only it has
// something to put back.
ToolResult ScreenshotAction(const Json& args, const PageHandle& page) {
  auto type = TextField(args, "type");
  auto full = FlagField(args, "fullPage");
  auto target_field = TextField(args, "target");
  auto element = TextField(args, "element");
  if (!type || !full || !target_field || !element) return ShapeError();
  const std::string format(base::TrimSpace(type->value_or("")));
  if (!format.empty() && format != "png" && format != "jpeg") {
    return ToolResult::BadArguments(
        fmt::format("{} is not a format a screenshot is taken in: png (the default) or jpeg", JsonQuote(format)));
  }
  const std::string fmt_name = format.empty() ? "png" : format;
  const std::string target(base::TrimSpace(target_field->value_or("")));
  const bool full_page = full->value_or(false);
  // An element picture excludes both fullPage and clip, but those two may be combined: the clip is
  // then measured on the whole page instead of the window.
  if (full_page && !target.empty())
    return ToolResult::BadArguments("fullPage cannot be used with element screenshots.");
  std::optional<browser::Clip> clip;
  // An explicit null is treated like an absent clip.
  if (auto it = args.find("clip"); it != args.end() && !it->is_null()) {
    auto read = browser::ReadClip(*it);
    if (auto* refusal = std::get_if<std::string>(&read)) return ToolResult::BadArguments(*refusal);
    clip = std::get<browser::Clip>(read);
    if (!target.empty()) return ToolResult::BadArguments("clip cannot be used with element screenshots.");
  }
  // Looked up before any scrolling, so an installation with nowhere to save refuses without
  // disturbing the page.
  auto state = StateDir();
  if (!state) {
    return ToolResult::Failed("this installation has no folder of its own, so there is nowhere to keep a screenshot");
  }
  std::optional<Rect> rect;
  bool beyond = false;
  std::string scrolled;
  std::string hidden;
  if (!target.empty()) {
    // The selector becomes a JavaScript constant ahead of the script, which expects one of that
    // name. The script saves the scroll positions, scrolls, and returns the box cut down to what
    // the surrounding panels show, in document coordinates.
    auto box = EvaluateInPage(page, fmt::format("const selector = {};\n{}", TargetSelector(target), kElementBox));
    // The script may have scrolled before its answer turned out to be unusable, so each refusal in
    // this branch goes through here to put the page back. When it stopped before saving positions,
    // the restore does nothing.
    auto fail = [&](std::string text) {
      RestoreScroll(page);
      return ToolResult::Failed(std::move(text));
    };
    if (!box) return fail(box.error().Message());
    if (box->is_null()) {
      return fail(
          "nothing on this page matches that. Take another snapshot: the page may have navigated, or the "
          "control may only appear after something else.");
    }
    if (box->is_object() && box->contains("blocked") && (*box)["blocked"].is_string()) {
      return fail(fmt::format("it cannot be used yet: it is not {}", (*box)["blocked"].get<std::string>()));
    }
    auto number = [&](const char* k) { return box->is_object() && box->contains(k) && (*box)[k].is_number(); };
    if (!number("x") || !number("y") || !number("width") || !number("height")) {
      return fail("the page did not say where that is");
    }
    // This looks at the element's own box, before any panel cuts it, which keeps an element
    // without size apart from one that is merely hidden.
    if (box->value("room", false) != true) return fail("it takes up no room on the page, so there is nothing to see");
    Rect r{(*box)["x"].get<double>(), (*box)["y"].get<double>(), (*box)["width"].get<double>(),
           (*box)["height"].get<double>()};
    // Cutting by panels can leave zero or less: an element whose left edge is at 300, in a panel
    // ending at 250, gets a width of -50.
    if (!(r.Width > 0) || !(r.Height > 0))
      return fail("the panel it sits in hides all of it, so there is nothing to see");
    scrolled = box->value("scrolled", std::string());
    hidden = box->value("hidden", std::string());
    rect = r;
    // The rectangle is in document coordinates and may reach past the window, which a capture
    // limited to the viewport would not cover.
    beyond = true;
  } else if (full_page) {
    auto metrics = browser::CdpCallTimed(page.Connection, "Page.getLayoutMetrics", Json::object(), page.SessionId);
    if (!metrics) return ToolResult::Failed(metrics.error().Message());
    // The size in CSS pixels, the same unit as the clip. A missing entry becomes an empty object,
    // so the check below refuses it instead of the lookup throwing.
    const Json size = metrics->value("cssContentSize", Json::object());
    if (!size.is_object() || !size.contains("width") || !size["width"].is_number() || !size.contains("height") ||
        !size["height"].is_number()) {
      return ToolResult::Failed("the browser did not say how large the page is");
    }
    const double w = size["width"].get<double>();
    const double h = size["height"].get<double>();
    if (!clip) {
      rect = Rect{0, 0, w, h};
    } else {
      // On a full page the clip already counts from the top left of the document, so it is trimmed
      // to the page and needs no scroll offset.
      auto cut = Intersect(*clip, w, h, "page");
      if (auto* refusal = std::get_if<std::string>(&cut)) return ToolResult::BadArguments(*refusal);
      rect = std::get<Rect>(cut);
    }
    beyond = true;
  } else if (clip) {
    // A clip without fullPage is relative to what the window shows now, so both the window's size
    // and its scroll position are needed.
    auto window = EvaluateInPage(
        page, "return {x: window.scrollX, y: window.scrollY, width: window.innerWidth, height: window.innerHeight};");
    if (!window) return ToolResult::Failed(window.error().Message());
    for (const char* k : {"x", "y", "width", "height"}) {
      if (!window->is_object() || !window->contains(k) || !(*window)[k].is_number()) {
        return ToolResult::Failed("the page did not say how large its window is");
      }
    }
    auto cut = Intersect(*clip, (*window)["width"].get<double>(), (*window)["height"].get<double>(), "window");
    if (auto* refusal = std::get_if<std::string>(&cut)) return ToolResult::BadArguments(*refusal);
    Rect r = std::get<Rect>(cut);
    // Shifted only after trimming, because the window's size bounds positions inside the window.
    // With the page scrolled down 600, a clip at y = 20 is captured at y = 620.
    r.X += (*window)["x"].get<double>();
    r.Y += (*window)["y"].get<double>();
    rect = r;
  }
  Json params{{"format", fmt_name}};
  // Quality is set for jpeg only, as png is lossless and has no such setting.
  if (fmt_name == "jpeg") params["quality"] = 90;
  // With no rectangle the clip is left out, and the browser captures its current viewport.
  if (rect) {
    params["clip"] = Json{{"x", Coordinate(rect->X)},
                          {"y", Coordinate(rect->Y)},
                          {"width", Coordinate(rect->Width)},
                          {"height", Coordinate(rect->Height)},
                          {"scale", 1}};
  }
  if (beyond) params["captureBeyondViewport"] = true;
  // Failures from here on are kept rather than returned at once, because the scroll positions must
  // be restored first whether or not the picture was taken.
  std::optional<std::string> failure;
  std::string path;
  // Each step of this chain runs only if the one before it succeeded: capture, check for data,
  // decode, save. Exactly one of failure and path is set at the end.
  if (auto shot = browser::CdpCallTimed(page.Connection, "Page.captureScreenshot", params, page.SessionId); !shot) {
    failure = shot.error().Message();
  } else if (!shot->is_object() || !shot->contains("data") || !(*shot)["data"].is_string()) {
    failure = "the browser answered with no picture";
  } else if (auto bytes = base::Base64Decode((*shot)["data"].get<std::string>()); !bytes) {
    failure = "the browser answered with no picture";
  } else if (auto saved = browser::SaveScreenshot(*state, target.empty() ? "page" : "element", fmt_name, *bytes);
             !saved) {
    failure = saved.error().Message();
  } else {
    path = saved->string();
  }
  // Runs after the capture and before either result is returned, and only for an element.
  if (!target.empty() && !RestoreScroll(page)) {
    // The script wrote its sentence expecting the restore to work, so a failed one rewords it:
    // "Scrolled the page 300 px down, then back." ends in "and could not be put back." instead.
    // The 12 is the length of the replaced text, and the new text does not contain it, so the loop
    // ends. An empty sentence stays empty.
    for (size_t at; (at = scrolled.find(", then back.")) != std::string::npos;) {
      scrolled.replace(at, 12, ", and could not be put back.");
    }
  }
  if (failure) return ToolResult::Failed(*failure);
  Json answer{{"path", path}};
  // Both notes appear only when they say something, so their absence means that no scrolling and
  // no hidden part were reported.
  if (!scrolled.empty()) answer["scrolled"] = scrolled;
  if (!hidden.empty()) answer["hidden"] = hidden;
  return ToolResult::Success(std::move(answer));
}

}  // namespace kuv::desktop::tools
