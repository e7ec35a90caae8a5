// Name comparison for SQL names: databases compare table, column and
// routine names without regard to case, for every letter and not only the
// ASCII ones, so a hidden field must not slip through as ÉMAIL when the
// policy names émail.
#pragma once

#include <string>
#include <string_view>

namespace kuv::sqlguard {

// Simple per-code-point lower-casing; invalid UTF-8 bytes are kept as they
// are so that two different names never fold to the same text.
std::string Lower(std::string_view s);
// Whether every byte of `s` is ASCII: Lower then keeps its length.
bool IsAscii(std::string_view s);

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kuv::sqlguard
