// Unicode case helpers the value rules share (package-private).
#pragma once

#include <string>
#include <string_view>

namespace kuv::model::unicode {

// Full Unicode lower-casing (root locale); invalid UTF-8 bytes become U+FFFD.
std::string Lower(std::string_view s);

// Equal under simple Unicode case folding, code point by code point.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kuv::model::unicode
