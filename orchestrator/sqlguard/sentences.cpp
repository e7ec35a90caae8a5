#include "sqlguard/sentences.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kuv::sqlguard {

std::string QuoteDoubled(char quote, std::string_view text) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  out += quote;
  return out;
}

std::string SqlStrings(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    if (!out.empty()) out += ", ";
    out += QuoteDoubled('\'', v);
  }
  return out;
}

std::string LowerFirst(std::string_view s) {
  if (s.empty()) return "";
  std::string out(s);
  if (s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z') return out;
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::string QuoteAll(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += base::Quote(names[i]);
  }
  return out;
}

std::string HiddenInFilter(std::string_view column) {
  return fmt::format(
      "{} is a hidden field, so you cannot use it to filter, join, group or sort rows. Use it only in the select "
      "list, where it reads as '[hidden]'.",
      base::Quote(column));
}

std::string MaybeHiddenInFilter(std::string_view column) {
  return fmt::format(
      "Which table {} belongs to could not be established, and a field of that name may be hidden, so you cannot "
      "use it to filter, join, group or sort rows.",
      base::Quote(column));
}

std::string WriteHidden(std::string_view column) {
  return fmt::format(
      "{} is a hidden field and you cannot write to it: its real value is not visible here, so a write would replace "
      "it with the placeholder.",
      base::Quote(column));
}

std::string CopyHidden(std::string_view column) {
  return fmt::format(
      "{} is a hidden field and you cannot copy it into another column, where it would then be readable.",
      base::Quote(column));
}

std::string InsertAllColumns(std::string_view column, std::string_view table) {
  return fmt::format(
      "{} is a hidden field, and an INSERT without a column list writes every column of {} including that one. Name "
      "the columns you mean to write.",
      base::Quote(column), base::Quote(table));
}

std::string ReachesOutside(std::string_view routine) {
  return fmt::format(
      "You are not permitted to run {}, which reaches the server's files, other servers or code from outside the "
      "database.",
      routine);
}

std::string BodyNotPermitted(std::string_view reason) {
  std::string lowered = LowerFirst(reason);
  if (lowered.ends_with('.')) lowered.pop_back();
  return "has a body that is not permitted: " + lowered;
}

std::string BodyReturnsHidden(const std::vector<std::string>& hidden_fields) {
  std::string what = "a hidden field";
  if (hidden_fields.size() == 1) {
    what = "the hidden field " + QuoteAll(hidden_fields);
  } else if (hidden_fields.size() > 1) {
    what = "the hidden fields " + QuoteAll(hidden_fields);
  }
  return fmt::format("returns {}. A value inside a routine that already exists cannot be hidden, so it cannot be run",
                     what);
}

}  // namespace kuv::sqlguard
