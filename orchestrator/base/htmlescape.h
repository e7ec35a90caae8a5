// Text made safe for an HTML or XML element or a quoted attribute.
#pragma once

#include <string>
#include <string_view>

namespace kuv::base {

// & ' < > and the double quote as character references.
std::string EscapeHTML(std::string_view s);

}  // namespace kuv::base
