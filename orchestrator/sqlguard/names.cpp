/*
 * Folds and compares the names that the header's inline tests leave undecided. Lower takes an
 * ASCII name in one go and any other by code point, and EqualFoldSlow compares two Lower results
 * unless both names are ASCII or already the same bytes.
 */
#include "sqlguard/names.h"

#include <unicode/uchar.h>

#include "base/text.h"
#include "base/utf8.h"

namespace kuv::sqlguard {

bool IsLongAscii(std::string_view s) { return base::AsciiRun(s) == s.size(); }

std::string Lower(std::string_view s) {
  // Nearly every name is ASCII.
  if (IsAscii(s)) return base::AsciiLower(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    char32_t r;
    size_t n = base::DecodeRune(s, i, r);
    if (n == 0) {
      out += s[i];
      ++i;
      continue;
    }
    // The lower case may be shorter: the Kelvin sign, three bytes, becomes a one-byte k, so names
    // of unequal length can match.
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    i += n;
  }
  return out;
}

bool EqualFoldSlow(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a == b) return true;
  if (IsAscii(a) && IsAscii(b)) return base::EqualFoldAscii(a, b);
  return Lower(a) == Lower(b);
}

bool TrimmedSlow(std::string_view s) { return base::TrimSpace(s).size() == s.size(); }

}  // namespace kuv::sqlguard
