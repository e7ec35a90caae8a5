#pragma once

#include <string>
#include <string_view>

namespace kuv::sqlguard::mysql {

// Empty when the statement text reads, restores and reads back keeping its
// values and naming no function it does not name; otherwise the refusal.
std::string Faithful(std::string_view text);

}  // namespace kuv::sqlguard::mysql
