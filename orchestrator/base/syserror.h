// The operating system's words for a failure, written the way error texts
// here read: "no such file or directory", "broken pipe".
#pragma once

#include <string>

namespace kuv::base {

// The text with its first letter in lower case, unless the text starts with
// an acronym ("RPC struct is bad" stays as it is).
std::string LowerInitial(std::string text);

// The system's message for an errno value, through LowerInitial.
std::string ErrnoText(int err);

}  // namespace kuv::base
