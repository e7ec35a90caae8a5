// Setting form controls without typing key by key: fill_form sets several
// fields, each the way its kind of control takes a value, and stops at the
// first it cannot set; select_option picks options by value or label.
#include <fmt/format.h>

#include "base/text.h"
#include "shared/tools/browser/actions.h"

namespace kuv::desktop::tools {

namespace {

// Sets form controls from the arguments of an action, by scripts run in the page and, where a
// script is not enough, by mouse or text input. FillFormAction has ReadFields turn the arguments
// into FormField records, then hands them one at a time to SetField, which picks the way by Type
// and leaves plain text to FillText. These helpers return nothing on success and the reason on
// failure. SelectOptionAction stands apart: it runs one script for one control and reports what
// the page selected.
struct FormField {
  std::string Target;
  std::string Name;
  std::string Type;
  std::string Value;
};

// "fields": a list of objects, or of arrays in the order target, name,
// type, value; each of the four a text when present.
std::optional<std::vector<FormField>> ReadFields(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("fields");
  // Missing fields give an empty list, which the caller reports as nothing to fill; nullopt is
  // kept for a wrong shape.
  if (it == args.end() || it->is_null()) return std::vector<FormField>();
  if (!it->is_array()) return std::nullopt;
  std::vector<FormField> out;
  for (const auto& entry : *it) {
    FormField f;
    std::string* slots[] = {&f.Target, &f.Name, &f.Type, &f.Value};
    const char* names[] = {"target", "name", "type", "value"};
    for (size_t i = 0; i < 4; ++i) {
      const Json* v = nullptr;
      if (entry.is_object()) {
        if (auto m = entry.find(names[i]); m != entry.end()) v = &*m;
      } else if (entry.is_array()) {
        // A short array leaves its last slots empty, and elements after the fourth are ignored, as
        // are unknown keys of an object.
        if (i < entry.size()) v = &entry[i];
      } else {
        return std::nullopt;
      }
      if (v == nullptr) continue;
      // A null is not a text either, so it makes the whole list a shape error rather than counting
      // as absent.
      if (!v->is_string()) return std::nullopt;
      *slots[i] = v->get<std::string>();
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Each text may match an option's value or its label: "b" becomes [{"valueOrLabel":"b"}].
// SetField's combobox goes by label alone.
std::string OptionList(const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const auto& v : values) list.push_back(Json{{"valueOrLabel", v}});
  return list.dump();
}

std::string FormLower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text field's fill: nothing when the value is in, else the reason.
std::optional<std::string> FillText(const PageHandle& page, const std::string& selector, const std::string& value) {
  // The value goes into the script as a quoted literal, so quotes and line breaks in it stay part
  // of the text.
  auto v = ReadElementResult(
      EvaluateInPage(page, ElementScript(selector, "'visible', 'enabled', 'editable'",
                                         fmt::format("return {{fill: s.fill(el, {})}};", JsonQuote(value)))));
  if (!v) return v.error().Message;
  const Json fill = v->is_object() ? v->value("fill", Json()) : Json();
  if (!fill.is_string()) return std::string("the page did not say whether it was filled");
  const std::string said = fill.get<std::string>();
  if (said == "done") return std::nullopt;
  // The script has left the value for real input to put in, so it is sent through InsertText.
  if (said == "needsinput") {
    if (auto put = InsertText(page, value); !put) return put.error().Message();
    return std::nullopt;
  }
  return fmt::format("it could not be filled: {}", said);
}

std::optional<std::string> SetField(const PageHandle& page, const FormField& field) {
  const std::string selector = TargetSelector(field.Target);
  // Types are compared exactly: "Checkbox" matches nothing here and falls through to FillText at
  // the end, as an empty type does.
  if (field.Type == "checkbox" || field.Type == "radio") {
    // Only "true", in any case and with spaces around it, means checked; "yes" means unchecked.
    const bool want = FormLower(base::TrimSpace(field.Value)) == "true";
    auto v = ReadElementResult(
        EvaluateInPage(page, ElementScript(selector, "'visible', 'enabled'", "return {checked: !!el.checked};")));
    if (!v) return v.error().Message;
    const Json checked = v->is_object() ? v->value("checked", Json()) : Json();
    // A click toggles, so it is sent only when the state differs from the wish. If the page gave
    // no state, the control is taken as unchecked.
    const bool click = checked.is_boolean() ? checked.get<bool>() != want : want;
    if (!click) return std::nullopt;
    auto at = ElementPoint(page, selector);
    if (!at) return at.error().Message;
    if (auto clicked = MouseClick(page, *at, "left", {}, false); !clicked) return clicked.error().Message();
    return std::nullopt;
  }
  if (field.Type == "combobox") {
    auto v = ReadElementResult(EvaluateInPage(
        page, ElementScript(
                  selector, "'visible', 'enabled'",
                  fmt::format("return {{selected: s.selectOptions(el, [{{label: {}}}])}};", JsonQuote(field.Value)))));
    if (!v) return v.error().Message;
    const Json selected = v->is_object() ? v->value("selected", Json()) : Json();
    // selectOptions answers a text when it fails and an array when it has selected.
    if (selected.is_string()) return fmt::format("it could not be selected: {}", selected.get<std::string>());
    if (selected.is_array()) return std::nullopt;
    return std::string("the page did not say what was selected");
  }
  return FillText(page, selector, field.Value);
}

}  // namespace

ToolResult FillFormAction(const Json& args, const PageHandle& page) {
  auto fields = ReadFields(args);
  if (!fields) return ShapeError();
  if (fields->empty()) return ToolResult::BadArguments("no fields to fill");
  Json names = Json::array();
  for (const auto& field : *fields) {
    if (base::TrimSpace(field.Target).empty()) {
      return ToolResult::BadArguments(
          fmt::format("the field {:?} has no target, so there is nothing to fill", field.Name));
    }
    if (auto failed = SetField(page, field)) {
      // names holds only the fields already set, so a failure at the second of three reads "1 of 3
      // filled". Those before it keep their new values.
      return ToolResult::Failed(
          fmt::format("{} of {} filled; {:?} could not be: {}", names.size(), fields->size(), field.Name, *failed));
    }
    names.push_back(field.Name);
  }
  return AnswerWithSnapshot(Json{{"filled", std::move(names)}}, page);
}

ToolResult SelectOptionAction(const Json& args, const PageHandle& page) {
  auto values = TextList(args, "values");
  auto target = ElementTarget(args);
  if (!values || !target) return ShapeError();
  const std::string& t = *target;
  if (base::TrimSpace(t).empty()) return ToolResult::BadArguments("no target, so there is nothing to select in");
  if (values->empty()) return ToolResult::BadArguments("no values to select");
  auto v = ReadElementResult(EvaluateInPage(
      page, ElementScript(TargetSelector(t), "'visible', 'enabled'",
                          fmt::format("return {{selected: s.selectOptions(el, {})}};", OptionList(*values)))));
  // The error is itself a ToolResult, so it goes back whole, with its kind kept.
  if (!v) return std::move(v.error());
  const Json selected = v->is_object() ? v->value("selected", Json()) : Json();
  if (selected.is_string()) {
    return ToolResult::Failed(fmt::format("it could not be selected: {}", selected.get<std::string>()));
  }
  if (!selected.is_array()) return ToolResult::Failed("the page did not say what was selected");
  return AnswerWithSnapshot(Json{{"selected", selected}}, page);
}

}  // namespace kuv::desktop::tools
