// Keys and text into the page: one key combination at the focus, text put
// into a field at once or key by key, and the type and press_key actions.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "shared/browser/keys.h"
#include "shared/tools/browser/actions.h"

namespace kuv::desktop::tools {

namespace {

constexpr std::array<std::string_view, 5> kModifiers = {"Alt", "Shift", "Control", "ControlOrMeta", "Meta"};

std::string NotAKey(std::string_view name) {
  return fmt::format(
      "\"{}\" is not a key. A key is a single character (`a`), a key name (`Enter`, `ArrowLeft`, `F5`, `PageDown`), "
      "or a code (`KeyA`, `Digit1`), optionally with modifiers (`Control+o`, `Control+Shift+T`).",
      name);
}

// The parts of a combination: a "+" ends a part only when the part has
// something in it, so that "+" and "Control++" name the plus key.
std::vector<std::string> ComboParts(std::string_view combination) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : combination) {
    if (c == '+' && !part.empty()) {
      parts.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(std::move(part));
  return parts;
}

// The whole combination's key events, or why it names no keys; nothing is
// sent before it is known to be whole.
base::Result<std::vector<Json>> ComboEvents(std::string_view combination) {
  auto parts = ComboParts(combination);
  const std::string key = parts.back();
  parts.pop_back();
  for (const auto& m : parts) {
    if (std::find(kModifiers.begin(), kModifiers.end(), m) == kModifiers.end()) {
      return base::Fail(fmt::format("\"{}\" is not a modifier key. The modifiers are Shift, Control, Alt, Meta.", m));
    }
  }
  std::vector<Json> events;
  std::vector<std::string> held;
  for (const auto& m : parts) {
    auto d = browser::ParseKeyCombo(m, held);
    if (!d) return base::Fail(NotAKey(m));
    held.push_back(m == "ControlOrMeta" ? "Meta" : m);
    events.push_back(browser::DescribeKey(true, *d, held));
  }
  auto d = browser::ParseKeyCombo(key, held);
  if (!d) return base::Fail(NotAKey(key));
  events.push_back(browser::DescribeKey(true, *d, held));
  events.push_back(browser::DescribeKey(false, *d, held));
  for (auto m = parts.rbegin(); m != parts.rend(); ++m) {
    auto up = browser::ParseKeyCombo(*m, held);
    if (!up) return base::Fail(NotAKey(*m));
    const std::string name = *m == "ControlOrMeta" ? "Meta" : *m;
    std::erase(held, name);
    events.push_back(browser::DescribeKey(false, *up, held));
  }
  return events;
}

}  // namespace

base::Result<> PressKeyCombo(const PageHandle& page, std::string_view combination) {
  auto events = ComboEvents(combination);
  if (!events) return base::Fail(events.error());
  for (const auto& e : *events) {
    auto sent = browser::CdpCallTimed(page.Connection, "Input.dispatchKeyEvent", e, page.SessionId);
    if (!sent) return base::Fail(sent.error());
  }
  return {};
}

base::Result<> InsertText(const PageHandle& page, const std::string& text) {
  auto sent = browser::CdpCallTimed(page.Connection, "Input.insertText", Json{{"text", text}}, page.SessionId);
  if (!sent) return base::Fail(sent.error());
  return {};
}

ToolResult TypeAction(const Json& args, const PageHandle& page) {
  auto text = TextField(args, "text");
  auto submit = FlagField(args, "submit");
  auto slowly = FlagField(args, "slowly");
  auto target = ElementTarget(args);
  if (!text || !submit || !slowly || !target) return ShapeError();
  const std::string& t = *target;
  if (base::TrimSpace(t).empty()) return ToolResult::BadArguments("no target, so there is nothing to type into");
  if (!*text) return ToolResult::BadArguments("no text to type. Pass an empty string to clear the field.");
  const std::string selector = TargetSelector(t);
  const std::string& words = **text;
  if (!slowly->value_or(false)) {
    auto value = ReadElementResult(
        EvaluateInPage(page, ElementScript(selector, "'visible', 'enabled', 'editable'",
                                           fmt::format("return {{fill: s.fill(el, {})}};", JsonQuote(words)))));
    if (!value) return std::move(value.error());
    const Json fill = value->is_object() ? value->value("fill", Json()) : Json();
    if (!fill.is_string()) return ToolResult::Failed("the page did not say whether it was filled");
    const std::string said = fill.get<std::string>();
    if (said == "needsinput") {
      if (auto put = InsertText(page, words); !put) return ToolResult::Failed(put.error().Message());
    } else if (said != "done") {
      return ToolResult::Failed(fmt::format("it could not be filled: {}", said));
    }
  } else {
    auto value =
        ReadElementResult(EvaluateInPage(page, ElementScript(selector, "'visible', 'enabled', 'editable'",
                                                             "s.fill(el, '');\ns.focusNode(el, true);\nreturn true;")));
    if (!value) return std::move(value.error());
    for (size_t at = 0; at < words.size();) {
      char32_t rune = 0;
      const size_t length = std::max<size_t>(1, base::DecodeRune(words, at, rune));
      if (auto pressed = PressKeyCombo(page, std::string_view(words).substr(at, length)); !pressed) {
        return ToolResult::Failed(pressed.error().Message());
      }
      at += length;
    }
  }
  const bool enter = submit->value_or(false);
  if (enter) {
    if (auto pressed = PressKeyCombo(page, "Enter"); !pressed) return ToolResult::Failed(pressed.error().Message());
  }
  return AnswerWithSnapshot(Json{{"typed", true}, {"submitted", enter}}, page);
}

ToolResult PressKeyAction(const Json& args, const PageHandle& page) {
  auto key = TextField(args, "key");
  if (!key) return ShapeError();
  const std::string trimmed(base::TrimSpace(key->value_or("")));
  if (trimmed.empty()) return ToolResult::BadArguments("no key to press");
  if (auto pressed = PressKeyCombo(page, trimmed); !pressed) {
    return ToolResult::BadArguments(pressed.error().Message());
  }
  return AnswerWithSnapshot(Json{{"pressed", trimmed}}, page);
}

}  // namespace kuv::desktop::tools
