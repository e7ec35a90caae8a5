// Decoding and encoding UTF-8 one code point at a time, by the one set of
// rules every text helper follows: no overlong forms, no surrogates,
// nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kuv::base {

// Decodes the code point that starts at byte `i` of `s` (i < s.size()) into
// `r` and returns its length in bytes, 1 to 4; returns 0 when the byte there
// starts no well-formed sequence (callers treat it as one byte on its own).
size_t DecodeRune(std::string_view s, size_t i, char32_t& r);

// Appends the UTF-8 form of `r`; a surrogate or a value past U+10FFFF is
// written as U+FFFD, so the output is always well-formed.
void AppendRune(std::string& out, char32_t r);

}  // namespace kuv::base
