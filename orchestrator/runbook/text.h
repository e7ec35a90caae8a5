// The small text rules runbooks share: form keys, {placeholders} naming
// them, numbers as people write them, and how values are quoted in the
// sentences people and models read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::runbook {

// The values a person filled into a runbook's form, by field key.
using FormValues = std::map<std::string, std::string>;

// A lower-case ASCII letter followed by up to 63 lower-case ASCII letters,
// digits or underscores.
bool IsFormKey(std::string_view key);

// The keys of the {placeholders} in `text`, in order of appearance. Braces
// around anything that is not a form key ({Customer}, {a-b}) are plain text.
std::vector<std::string> Placeholders(std::string_view text);

// The key when `text` is exactly one placeholder and nothing else.
std::optional<std::string> OnlyPlaceholder(std::string_view text);

// Every placeholder whose key has a value replaced by that value; every
// other placeholder left as it is.
std::string FillPlaceholders(std::string_view text, const FormValues& form);

// The text as a 64-bit floating-point number: the whole text, no blanks
// around it, out-of-range values refused.
std::optional<double> ParseNumber(std::string_view text);

// The shortest decimal that reads back as `v`, never with an exponent.
std::string FormatDecimal(double v);

// A value quoted in a sentence: a text that reads as a number stays as it
// is, anything else goes in double quotes with escapes.
std::string Shown(std::string_view text);

// Equal under simple Unicode case folding, code point by code point.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kuv::runbook
