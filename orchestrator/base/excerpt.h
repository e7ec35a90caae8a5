// A piece of outside text fit for one line of a message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kuv::base {

// White space at both ends dropped, every run of it inside made one space,
// and the result cut after `bytes` bytes with "\u2026".
std::string Excerpt(std::string_view s, size_t bytes);

}  // namespace kuv::base
