/*
 * Finds and fills "{key}" placeholders in text, and reads, writes and compares the values that go
 * with them. Finding, filling and the lone-placeholder test share one scanner, so they agree on
 * what a placeholder is. Number reading checks the spelling itself before converting, which makes
 * it stricter than the C library alone. Nothing is kept between calls.
 */
#include "runbook/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text.h"

namespace kuv::runbook {

namespace {

bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool IsKeyChar(char c) { return IsLowerLetter(c) || (c >= '0' && c <= '9') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr size_t kMaxKey = 64;

// The length of the placeholder that starts at `text[i]` ("{key}"), or 0.
size_t PlaceholderAt(std::string_view text, size_t i) {
  if (text[i] != '{' || i + 1 >= text.size() || !IsLowerLetter(text[i + 1])) return 0;
  // j starts past the first letter, so j - (i + 1) is the key's length so far. With 65 letters the
  // scan stops after 64 on a letter instead of "}", and the result is 0. For "{a}" it is 3, braces
  // included.
  size_t j = i + 2;
  while (j < text.size() && IsKeyChar(text[j]) && j - (i + 1) < kMaxKey) ++j;
  if (j < text.size() && text[j] == '}') return j - i + 1;
  return 0;
}

// Digits of `base` from `s[i]` on; the index after them.
size_t SkipDigits(std::string_view s, size_t i, bool hex) {
  while (i < s.size() && (hex ? IsHexDigit(s[i]) : IsDigit(s[i]))) ++i;
  return i;
}

// True when `s` is a floating-point literal: decimal with an optional
// exponent, or hexadecimal with its mandatory binary exponent.
bool WellFormedNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Needs at least one character after "0x"; a bare "0x" is read as decimal and fails at the x.
  bool hex = s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  size_t int_end = SkipDigits(s, i, hex);
  bool digits = int_end > i;
  i = int_end;
  if (i < s.size() && s[i] == '.') {
    size_t frac_end = SkipDigits(s, i + 1, hex);
    // Digits on either side of the point are enough: ".5" and "3." pass, "." does not.
    digits = digits || frac_end > i + 1;
    i = frac_end;
  }
  if (!digits) return false;
  char exp_mark = hex ? 'p' : 'e';
  // In ASCII an upper case letter is 32 below its lower case one, so this also takes E or P.
  if (i < s.size() && (s[i] == exp_mark || s[i] == exp_mark - 32)) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // The exponent is written in decimal digits even for a hexadecimal number.
    size_t exp_end = SkipDigits(s, i, false);
    if (exp_end == i) return false;
    i = exp_end;
  } else if (hex) {
    return false;
  }
  return i == s.size();
}

std::optional<double> SpecialNumber(std::string_view s) {
  double sign = 1;
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    if (rest[0] == '-') sign = -1;
    rest.remove_prefix(1);
  }
  if (base::EqualFoldAscii(rest, "inf") || base::EqualFoldAscii(rest, "infinity")) return sign * HUGE_VAL;
  // Compares the whole text, not the part after the sign, so "+nan" is not accepted.
  if (base::EqualFoldAscii(s, "nan")) return std::nan("");
  return std::nullopt;
}

}  // namespace

// Has the same first letter, characters and length limit as the scanner, so a key accepted here
// can be written as a placeholder.
bool IsFormKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKey || !IsLowerLetter(key[0])) return false;
  for (char c : key) {
    if (!IsKeyChar(c)) return false;
  }
  return true;
}

std::vector<std::string> Placeholders(std::string_view text) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < text.size();) {
    size_t n = PlaceholderAt(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    keys.emplace_back(text.substr(i + 1, n - 2));
    i += n;
  }
  return keys;
}

std::optional<std::string> OnlyPlaceholder(std::string_view text) {
  if (text.empty() || PlaceholderAt(text, 0) != text.size()) return std::nullopt;
  return std::string(text.substr(1, text.size() - 2));
}

std::string FillPlaceholders(std::string_view text, const FormValues& form) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = PlaceholderAt(text, i);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    auto it = form.find(std::string(text.substr(i + 1, n - 2)));
    if (it != form.end()) {
      // The value is appended and scanning goes on after the placeholder, so braces inside a form
      // value are not filled again.
      out += it->second;
    } else {
      out += text.substr(i, n);
    }
    i += n;
  }
  return out;
}

std::optional<double> ParseNumber(std::string_view text) {
  // Comes first because the literal check below refuses words such as "Inf".
  if (auto special = SpecialNumber(text)) return special;
  if (!WellFormedNumber(text)) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // Only overflow is refused; a number too small for a double also sets ERANGE but is kept as the
  // tiny or zero result.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

std::string FormatDecimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation writes large values out in full: the largest double has 309 digits, which fits.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return base::FormatNumber(v);
  return std::string(buf, end);
}

std::string Shown(std::string_view text) {
  if (ParseNumber(text)) return std::string(text);
  return base::Quote(text);
}

bool EqualFold(std::string_view a, std::string_view b) {
  int32_t i = 0, j = 0;
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
  while (i < na && j < nb) {
    UChar32 ca = 0, cb = 0;
    U8_NEXT(pa, i, na, ca);
    U8_NEXT(pb, j, nb, cb);
    // Ill-formed bytes decode to a negative value and match only other ill-formed bytes, never a
    // real character.
    if (ca < 0 || cb < 0) {
      if (ca != cb) return false;
      continue;
    }
    // Folds one code point to one code point, so "ß" does not equal "ss".
    if (u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  // Both texts must be used up, so a prefix is not equal. Byte lengths may differ, since a letter
  // and its folded partner can take different numbers of bytes.
  return i == na && j == nb;
}

}  // namespace kuv::runbook
