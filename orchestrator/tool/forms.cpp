/*
 * Converts settings between the nested JSON they are stored as and a flat set of values under
 * dotted keys, and reads lists typed or recorded as text. Settings looks up each field of a form
 * in the stored document and falls back to its default; SettingsConfig runs that result back
 * through Nest to get the text to store. ReadPairs and ReadAnswers stop at the first problem and
 * return a message meant for the person who filled in the form. No state is kept between calls.
 */
#include "tool/forms.h"

#include <set>

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::tool {
namespace {

// Only the too-deep error is reworded, to state the limit; other read errors pass through. Valid
// JSON that is not an object, such as 3 or [1], is refused too, so callers can rely on getting an
// object.
base::Result<Json> ReadDocument(std::string_view stored) {
  auto doc = base::ReadJson(stored);
  if (!doc) {
    if (base::Is(doc.error(), base::ErrJsonTooDeep)) {
      return base::Fail(fmt::format("the settings nest deeper than {} levels", base::kMaxJsonDepth));
    }
    return base::Fail(doc.error());
  }
  if (!doc->is_object()) return base::Fail(fmt::format("a {} is not a settings object", doc->type_name()));
  return std::move(*doc);
}

}  // namespace

// Walks down one key part at a time: "look.name" in {"look":{"name":"x"}} gives "x". A missing
// part, or a value on the way that is not an object, gives nullopt. A stored null at the end is
// still a found value. The walk uses pointers, so only the final value is copied.
std::optional<Json> Nested(const Json& document, std::string_view key) {
  const Json* at = &document;
  for (const std::string& part : base::Split(key, ".")) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(part);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  return *at;
}

// The reverse of Nested: "a.b" = 1 and "a.c" = 2 become {"a":{"b":1,"c":2}}.
Json Nest(const Json& flat) {
  Json out = Json::object();
  for (const auto& [key, value] : flat.items()) {
    auto parts = base::Split(key, ".");
    Json* at = &out;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      // Indexing creates a missing member as null, which the next line turns into an object. A
      // plain value already in that place is replaced the same way, while an existing object is
      // kept so that sibling keys share it.
      Json& next = (*at)[parts[i]];
      if (!next.is_object()) next = Json::object();
      at = &next;
    }
    (*at)[parts.back()] = value;
  }
  return out;
}

// Only keys the form knows reach Values; anything else in the stored document is dropped. If the
// text cannot be read, Error is set and the document stays empty, so the values are then the
// defaults alone.
FlatSettings Settings(const std::vector<Section>& form, std::string_view stored) {
  FlatSettings out;
  Json doc = Json::object();
  if (!stored.empty()) {
    auto read = ReadDocument(stored);
    if (read) {
      doc = std::move(*read);
    } else {
      out.Error = base::Errorf("these settings could not be read: {}", read.error());
    }
  }
  for (const auto& section : form) {
    for (const auto& field : section.Fields) {
      // A stored null counts as present and keeps the default out. A field with neither a stored
      // value nor a default gets no entry.
      if (auto value = Nested(doc, field.Key)) {
        out.Values[field.Key] = std::move(*value);
      } else if (!field.Default.empty()) {
        out.Values[field.Key] = field.Default;
      }
    }
  }
  return out;
}

base::Result<std::string> SettingsConfig(const std::vector<Section>& form, std::string_view stored) {
  FlatSettings flat = Settings(form, stored);
  // Stopping here matters because Values holds defaults after a failed read, and encoding them
  // would replace settings that could not be read.
  if (flat.Error) return base::Fail(*flat.Error);
  auto encoded = base::EncodeJson(base::SortedKeys(Nest(flat.Values)));
  if (!encoded) return base::Fail(base::Errorf("these settings could not be stored: {}", encoded.error()));
  return *encoded;
}

// Names keep their spelling and the pairs keep the order of the lines. Blank lines are skipped but
// still counted, so the numbers in messages match what the person sees.
base::Result<std::vector<Pair>> ReadPairs(std::string_view text) {
  std::vector<Pair> out;
  std::set<std::string> seen;
  auto lines = base::Split(text, "\n");
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = base::TrimSpace(lines[n]);
    if (line.empty()) continue;
    // The first colon divides the line, so a value may contain more: "Time: 10:30" gives "Time"
    // and "10:30".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return base::Fail(
          fmt::format("line {} has no colon in it. Write each one as \"name: value\", one per line", n + 1));
    }
    std::string name(base::TrimSpace(line.substr(0, colon)));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (name.empty()) return base::Fail(fmt::format("line {} has no name before the colon", n + 1));
    if (value.empty()) {
      return base::Fail(fmt::format("{} has no value. Give it one, or take the line out", base::Quote(name)));
    }
    // Names are compared without regard to ASCII case, so "Accept" and "accept" clash. This has to
    // come before the push, which moves name away.
    if (!seen.insert(base::AsciiLower(name)).second) {
      return base::Fail(fmt::format("{} is listed twice, so only one of them would be sent", base::Quote(name)));
    }
    out.push_back(Pair{std::move(name), std::move(value)});
  }
  return out;
}

// Blank text means no answers. Otherwise the text must be a JSON array of objects, and its whole
// shape is checked before any answer is compared with the choices.
base::Result<std::vector<tool::Answer>> ReadAnswers(std::string_view text, const std::vector<Option>& choices) {
  std::vector<tool::Answer> out;
  text = base::TrimSpace(text);
  if (text.empty()) return out;
  auto list = base::ParseJson(text);
  if (!list || !list->is_array()) return base::Fail("the recorded questions could not be read");
  for (const auto& item : *list) {
    if (!item.is_object()) return base::Fail("the recorded questions could not be read");
    tool::Answer a;
    for (auto [key, into] : {std::pair{"question", &a.Question}, std::pair{"answer", &a.Answer}}) {
      auto member = item.find(key);
      // A missing or null member leaves the field as constructed; the checks below still apply to
      // it.
      if (member == item.end() || member->is_null()) continue;
      if (!member->is_string()) return base::Fail("the recorded questions could not be read");
      *into = member->get<std::string>();
    }
    out.push_back(std::move(a));
  }
  std::set<std::string> asked;
  for (const auto& a : out) {
    bool offered = false;
    // With no choices at all, every recorded answer is refused.
    for (const auto& c : choices) offered = offered || c.Value == a.Answer;
    if (!offered) {
      return base::Fail(fmt::format("{} is answered with {}, which is not one of the choices", base::Quote(a.Question),
                                    base::Quote(a.Answer)));
    }
    if (!asked.insert(a.Question).second) {
      return base::Fail(
          fmt::format("{} is recorded twice, so which answer it takes cannot be told", base::Quote(a.Question)));
    }
  }
  return out;
}

// No answers are written as empty text and not as "[]"; ReadAnswers takes either as an empty list.
std::string WriteAnswers(const std::vector<tool::Answer>& answers) {
  if (answers.empty()) return "";
  Json list = Json::array();
  for (const auto& a : answers) list.push_back(Json{{"question", a.Question}, {"answer", a.Answer}});
  return base::EncodeJson(list).value_or("");
}

}  // namespace kuv::tool
