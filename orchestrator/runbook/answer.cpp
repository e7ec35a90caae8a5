/*
 * Turns an answer's text into a tree of values, follows a dotted field into it and writes a value
 * back as text. The parser's events drive a Builder that fills the tree from the root down, and
 * ReadAnswer falls back to a plain text value when ParseAnswerJson gives nothing. Lookup calls
 * ParseAnswerJson again when it has to step into a text, so JSON carried inside a string can be
 * followed too. Numbers are held as text rather than as doubles, and turning them into something
 * to compare is left to the caller.
 */
#include "runbook/answer.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::runbook {

namespace {

// Builds an AnswerValue from the parser's events, keeping each number's
// text as written (the parser hands floating-point literals over with
// their text; integers print back exactly).
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(AnswerValue{}); }
  bool boolean(bool v) override {
    AnswerValue a;
    a.kind = AnswerValue::Kind::kBool;
    a.flag = v;
    return Put(std::move(a));
  }
  bool number_integer(number_integer_t v) override { return Number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(std::to_string(v)); }
  // An integer too large for 64 bits also comes this way, so its digits survive; the double is
  // ignored because it could have lost some of them.
  bool number_float(number_float_t, const string_t& s) override { return Number(s); }
  bool string(string_t& s) override {
    AnswerValue a;
    a.kind = AnswerValue::Kind::kText;
    a.text = std::move(s);
    return Put(std::move(a));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(AnswerValue::Kind::kObject); }
  bool key(string_t& k) override {
    // Kept until the value arrives. Place moves it into the new member before a nested object can
    // bring keys of its own.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(AnswerValue::Kind::kList); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  AnswerValue Take() { return std::move(root_); }

 private:
  bool Number(std::string text) {
    AnswerValue a;
    a.kind = AnswerValue::Kind::kNumber;
    a.text = std::move(text);
    return Put(std::move(a));
  }

  // Places a value where the parser is: the root, a list item or a member.
  AnswerValue* Place(AnswerValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    AnswerValue* top = stack_.back();
    if (top->kind == AnswerValue::Kind::kList) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    top->members.emplace_back(std::move(key_), std::move(v));
    return &top->members.back().second;
  }

  bool Put(AnswerValue v) {
    Place(std::move(v));
    return true;
  }
  // Values are walked recursively (compared, written, freed): an answer
  // nested deeper than any JSON the server reads is not taken as JSON.
  bool Open(AnswerValue::Kind kind) {
    // The size is the number of containers already open, so exactly kMaxJsonDepth levels are
    // accepted and one more stops the parse, which makes ParseAnswerJson give nothing.
    if (stack_.size() >= base::kMaxJsonDepth) return false;
    AnswerValue v;
    v.kind = kind;
    stack_.push_back(Place(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  AnswerValue root_;
  std::vector<AnswerValue*> stack_;  // containers being filled; items of a parent never move while it is open
  std::string key_;
};

// Reads one part of a field as a list position. A sign is allowed, so "+1" is 1 and "-0" is 0, but
// "-1", "1x", an empty part and a number too large for size_t give nothing.
std::optional<size_t> Index(std::string_view part) {
  std::string_view digits = part;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative && n != 0) return std::nullopt;
  return n;
}

void AppendCompact(std::string& out, const AnswerValue& v) {
  switch (v.kind) {
    case AnswerValue::Kind::kNull: out += "null"; return;
    case AnswerValue::Kind::kBool: out += v.flag ? "true" : "false"; return;
    case AnswerValue::Kind::kNumber: out += v.text; return;
    case AnswerValue::Kind::kText: base::AppendJsonString(out, v.text); return;
    case AnswerValue::Kind::kList:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        AppendCompact(out, v.items[i]);
      }
      out += ']';
      return;
    case AnswerValue::Kind::kObject: {
      // Names in ascending order, a name written twice keeping its last value.
      std::map<std::string_view, const AnswerValue*> sorted;
      for (const auto& [name, member] : v.members) sorted[name] = &member;
      out += '{';
      bool first = true;
      for (const auto& [name, member] : sorted) {
        if (!first) out += ',';
        first = false;
        base::AppendJsonString(out, name);
        out += ':';
        AppendCompact(out, *member);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

AnswerValue::AnswerValue() = default;

// Has to walk to the end, since a later member of the same name wins. The pointer leads into
// `members`, so it is good only while this value stays alive and unchanged.
const AnswerValue* AnswerValue::Member(std::string_view name) const {
  const AnswerValue* found = nullptr;
  for (const auto& [n, v] : members) {
    if (n == name) found = &v;
  }
  return found;
}

std::optional<AnswerValue> ParseAnswerJson(std::string_view text) {
  Builder b;
  if (!base::ParseJsonEvents(text, b)) return std::nullopt;
  return b.Take();
}

AnswerValue ReadAnswer(std::string_view text) {
  if (auto v = ParseAnswerJson(text)) return std::move(*v);
  AnswerValue a;
  a.kind = AnswerValue::Kind::kText;
  a.text = std::string(text);
  return a;
}

// With {"rows":[{"total":12}]} and "rows.0.total", "rows" gives the list, "0" its first item and
// "total" the number 12. A text is parsed only when a further part remains, so a text reached by
// the last part is returned as it is.
std::optional<AnswerValue> Lookup(const AnswerValue& answer, std::string_view field) {
  if (field.empty()) return answer;
  AnswerValue current = answer;
  for (const auto& part : base::Split(field, ".")) {
    // Only one layer is unwrapped for each part: a text that parses to another text ends the
    // lookup in the last branch below.
    if (current.kind == AnswerValue::Kind::kText) {
      auto inner = ParseAnswerJson(current.text);
      if (!inner) return std::nullopt;
      current = std::move(*inner);
    }
    if (current.kind == AnswerValue::Kind::kObject) {
      const AnswerValue* member = current.Member(part);
      if (!member) return std::nullopt;
      // The member lives inside `current`, so it is copied out first; assigning it directly would
      // destroy the source while it is being read.
      AnswerValue next = *member;
      current = std::move(next);
    } else if (current.kind == AnswerValue::Kind::kList) {
      auto i = Index(part);
      if (!i || *i >= current.items.size()) return std::nullopt;
      AnswerValue next = current.items[*i];
      current = std::move(next);
    } else {
      return std::nullopt;
    }
  }
  return current;
}

// A text at the top comes back bare, while one inside a list or object is written by AppendCompact
// as a JSON string, with its quotes.
std::string TextOf(const AnswerValue& v) {
  switch (v.kind) {
    case AnswerValue::Kind::kText:
    case AnswerValue::Kind::kNumber: return v.text;
    default: {
      std::string out;
      AppendCompact(out, v);
      return out;
    }
  }
}

bool IsEmpty(const AnswerValue& v) {
  switch (v.kind) {
    case AnswerValue::Kind::kNull: return true;
    case AnswerValue::Kind::kList: return v.items.empty();
    case AnswerValue::Kind::kObject: return v.members.empty();
    case AnswerValue::Kind::kText: return base::TrimSpace(v.text).empty();
    // A number or a boolean counts as something, so 0 and false are not empty.
    default: return false;
  }
}

}  // namespace kuv::runbook
