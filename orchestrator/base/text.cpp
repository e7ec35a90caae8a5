/*
 * Measures, trims, quotes, splits and converts text held in byte strings. The Unicode-aware
 * functions walk the text with DecodeRune, whose result of 0 marks an invalid byte, and each
 * decides for itself what such a byte means: an escape, one counted character, the end of trimming
 * or a failed check. Counting and validation first jump over ASCII with AsciiRun and decode only
 * what is left. The functions share no state, and the trimming and truncating ones return views
 * into the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kuv::base {
namespace {

// Decides by Unicode general category. The plain space is the one separator that passes; other
// separators, control and format characters, private-use and unassigned code points fall to the
// default and get escaped by Quote.
bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return true;
    default: return false;
  }
}

bool IsSpace(char32_t r) {
  // The range from tab to carriage return takes in line feed, vertical tab and form feed, so ASCII
  // never needs the ICU lookup.
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return r == 0x85 || r == 0xA0 || u_isUWhiteSpace(static_cast<UChar32>(r));
}

}  // namespace

// Eight bytes at a time while the run lasts: most text the server measures
// is ASCII throughout.
size_t AsciiRun(std::string_view s, size_t i) {
  const size_t start = i;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    // Copied with memcpy because `i` may be at any alignment.
    std::memcpy(&word, s.data() + i, sizeof word);
    // The mask picks the top bit of each of the eight bytes, which is set only outside ASCII. The
    // byte loop below then finds the exact place, and also handles a tail shorter than eight: ten
    // letters followed by "\xc3\xa9" take one word and two single steps, giving 10.
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - start;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    // Only the one bad byte is escaped, so decoding starts afresh at the next byte and a valid
    // character after it survives.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += n;
    // Each `continue` here goes on with the outer loop, so an escaped character never reaches the
    // printing check.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r)) {
      out.append(s.substr(i - n, n));
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, start, r);
    // An invalid byte is not white space, so trimming stops there and keeps it.
    if (n == 0 || !IsSpace(r)) break;
    start += n;
  }
  // The end is trimmed backwards: for "x\xe2\x80\x83", `end` is 4, `k` steps back over two
  // continuation bytes to 1, three bytes decode to a space, and `end` becomes 1.
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t r;
    size_t n = DecodeRune(s, k, r);
    // The decoded length must reach exactly to `end`; otherwise stray continuation bytes follow a
    // complete character, and they are kept.
    if (n == 0 || k + n != end || !IsSpace(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    // Each ASCII byte is one code point, so the whole run is added at once.
    if (size_t ascii = AsciiRun(s, i); ascii > 0) {
      i += ascii;
      count += ascii;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

std::string_view TruncateRunes(std::string_view s, size_t limit) {
  size_t i = 0;
  // Invalid bytes use up the limit one by one, as RuneCount counts them. A limit past the end
  // gives the whole text.
  for (size_t count = 0; i < s.size() && count < limit; ++count) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    i += n == 0 ? 1 : n;
  }
  return s.substr(0, i);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (size_t ascii = AsciiRun(s, i); ascii > 0) {
      i += ascii;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator is found at every position without moving `start` on, so the loop below
  // would never end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    // "a,,b" split at "," gives "a", "" and "b". After a separator at the very end, `start` equals
    // the size and the last piece is empty.
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned, so that bytes from 0x80 up do not become negative indexes: 0xAB gives
  // digits 10 and 11, "ab".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool HexDecode(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Built apart from `out`, which therefore keeps its old content when a later digit turns out
  // bad.
  std::string res;
  res.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    res += static_cast<char>(hi * 16 + lo);
  }
  out = std::move(res);
  return true;
}

std::string FormatNumber(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  // The shortest digits that read back as v, from their exponent form
  // ("-1.2345e+19"); to_chars' fixed form would write a large number's
  // exact binary value instead.
  char buf[40];
  // The longest result, a sign, 17 digits, a point and a three-digit exponent, is 24 characters,
  // so the buffer is large enough.
  const auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(written.ptr - buf));
  const size_t e = sci.find('e');
  const double a = std::fabs(v);
  // Zero is kept out of the exponent form and comes out below as "0", or "-0" with its sign.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // A one-digit negative exponent loses its leading zero ("1e-7"), as
    // JSON writers do; positive ones keep their sign ("1e+21").
    std::string out(sci);
    const size_t n = out.size();
    // to_chars writes at least two exponent digits, so a length of 4 from the 'e' means exactly
    // two: "1e-07" becomes "1e-7", while "1e-10" stays.
    if (out[e + 1] == '-' && out[e + 2] == '0' && n - e == 4) out.erase(e + 2, 1);
    return out;
  }
  const bool negative = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so the plus is skipped.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string out = negative ? "-" : "";
  // The point is placed by the exponent. 0.001 has digits "1" and exponent -3, giving "0." with
  // two zeros and "1"; 1e20 gets 20 zeros appended; 1234.5 has digits "12345" and exponent 3, so
  // four digits go before the point.
  if (exponent < 0) {
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exponent) + 1) + "." + digits.substr(static_cast<size_t>(exponent) + 1);
  }
  return out;
}

}  // namespace kuv::base
