// The MySQL-dialect parser: a hand-written recursive-descent reader of the
// statements the guard analyzes, compound statements of stored procedures
// included. Whatever it does not know is a failure, never a guess.
#pragma once

#include <optional>
#include <string_view>

#include "sqlguard/mysql/ast.h"

namespace kuv::sqlguard::mysql {

// The statements of a text separated by semicolons (empty ones dropped);
// none when any part of it cannot be read. The tree keeps its own copy of
// the text.
std::optional<Tree> Parse(std::string_view text);

}  // namespace kuv::sqlguard::mysql
