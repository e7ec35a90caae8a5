// The escaping of a name or a value in a form body or a query string:
// letters, digits and "-._~" as they are, a blank as "+", every other byte
// as %XX with capital hex digits.
#pragma once

#include <string>
#include <string_view>

namespace kuv::base {

std::string FormEscape(std::string_view s);

}  // namespace kuv::base
