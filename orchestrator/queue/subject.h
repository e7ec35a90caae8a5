// Subjects are dot-separated words. A pattern may use "*" for exactly one
// word (an empty one included) and ">" as its last word for one or more
// further words.
#pragma once

#include <string_view>

namespace kuv::queue {

bool SubjectMatches(std::string_view pattern, std::string_view subject);

}  // namespace kuv::queue
