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

// As Parse, into an empty tree the caller holds, so that the tree is built
// where it is kept rather than moved there; false when any part of the text
// cannot be read, the tree then holding whatever was read before.
bool ParseInto(std::string_view text, Tree& tree);

}  // namespace kuv::sqlguard::mysql
