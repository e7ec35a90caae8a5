// A tool's answer as a check reads it: one JSON value whose numbers keep
// the exact text they were written with, or, when the answer is not one
// JSON value, the answer's text itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuv::runbook {

struct AnswerValue {
  enum class Kind { kNull, kBool, kNumber, kText, kList, kObject };

  // Made where the type is complete: a member holding pairs of the type
  // itself cannot have its default made inline for every compiler.
  AnswerValue();

  Kind kind = Kind::kNull;
  bool flag = false;
  std::string text;  // a text, or a number's own digits
  std::vector<AnswerValue> items;
  std::vector<std::pair<std::string, AnswerValue>> members;  // in the order written

  // The member of that name (the last one when written twice).
  const AnswerValue* Member(std::string_view name) const;
};

// The answer as one JSON value; nothing when it is not exactly one.
std::optional<AnswerValue> ParseAnswerJson(std::string_view text);

// The answer as a check reads it: JSON when it is JSON, else a text.
AnswerValue ReadAnswer(std::string_view text);

// The value a dotted field names ("rows.0.total"); the whole answer for
// the empty field. A text met on the way is read through as JSON; anything
// that cannot be followed gives nothing.
std::optional<AnswerValue> Lookup(const AnswerValue& answer, std::string_view field);

// null, true/false, the text itself, a number's digits, or the compact JSON
// of a list or object with member names in ascending order.
std::string TextOf(const AnswerValue& v);

// null, an empty list or object, and a text of nothing but white space.
bool IsEmpty(const AnswerValue& v);

}  // namespace kuv::runbook
