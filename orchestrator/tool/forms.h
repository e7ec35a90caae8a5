// Settings forms and the stored settings they edit. A form addresses each
// setting by a dotted key ("policy.mode") while the stored document is
// nested JSON (member "mode" of object "policy"): these convert between the
// two, fill in a form's defaults, and read the two small text formats forms
// use for lists, "name: value" lines and recorded answers to questions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tool/tool.h"

namespace kuv::tool {

// The value at a dotted key: every member walked through must be an object.
// A member present as null is found (as null).
std::optional<Json> Nested(const Json& document, std::string_view key);

// A flat map (dotted key -> value) as a nested document. A member in the
// way that is not an object is replaced by one.
Json Nest(const Json& flat);

struct FlatSettings {
  Json Values = Json::object();  // dotted key -> value, in form order
  // "these settings could not be read: ..." when the stored document was
  // unreadable; Values then hold the defaults alone.
  std::optional<base::Error> Error;
};

// Each field of the form: its stored value when the document has one, else
// its default as text, else nothing.
FlatSettings Settings(const std::vector<Section>& form, std::string_view stored);

// The stored document as the form declares it: members no field declares
// dropped, missing declared ones given their defaults, nested again and
// written with members in ascending order.
base::Result<std::string> SettingsConfig(const std::vector<Section>& form, std::string_view stored);

struct Pair {
  std::string Name;
  std::string Value;
};

// "name: value" lines (blank lines skipped); the first line that is not
// one, or repeats a name in any case, is refused with a sentence for the
// administrator.
base::Result<std::vector<Pair>> ReadPairs(std::string_view text);

// One recorded answer to a sign-in question.
struct Answer {
  std::string Question;
  std::string Answer;
};

// The recorded answers, each one of the choices' values and each question
// once; blank text is no answers.
base::Result<std::vector<tool::Answer>> ReadAnswers(std::string_view text, const std::vector<Option>& choices);
// [{"question":...,"answer":...}, ...]; empty for no answers.
std::string WriteAnswers(const std::vector<tool::Answer>& answers);

}  // namespace kuv::tool
