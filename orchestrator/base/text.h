// Text helpers for the messages people and models read: quoting with escapes,
// Unicode-aware trimming and code-point counting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::base {

// The text in double quotes with C-like escapes: \a \b \f \n \r \t \v,
// \\ and \", \xNN for invalid UTF-8 bytes and control bytes, \uNNNN or
// \UNNNNNNNN for code points that do not print. Printable code points stay.
std::string Quote(std::string_view s);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Code points in a UTF-8 text; an invalid byte counts as one.
size_t RuneCount(std::string_view s);

// The first `n` code points of `s` (never cuts inside a code point).
std::string_view TruncateRunes(std::string_view s, size_t n);

bool ValidUTF8(std::string_view s);

// The length of the run of ASCII bytes of `s` from `i`.
size_t AsciiRun(std::string_view s, size_t i = 0);

// ASCII-only case changes, for keywords and names that are ASCII by rule.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Splits at every occurrence of `sep`: n occurrences give n + 1 pieces, so
// an empty `s` gives one empty piece; an empty `sep` gives `s` whole.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Lower-case hexadecimal of bytes, and its inverse (either case accepted).
std::string HexEncode(std::string_view bytes);
bool HexDecode(std::string_view hex, std::string& out);

// The shortest decimal text that reads back as `v`, as JSON numbers are
// written: without an exponent from 1e-6 up to below 1e21, else in exponent
// form ("1e-7", "1.5e+300"); NaN and infinities give "null".
std::string FormatNumber(double v);

}  // namespace kuv::base
