// Turns a statement tree back into SQL text: keywords in upper case, names
// in backquotes, strings in single quotes. Compound operands are always put
// in parentheses, so the text reads back into the same tree shape whatever
// the operators' precedence.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sqlguard/mysql/ast.h"

namespace kuv::sqlguard::mysql {

base::Result<std::string> Restore(const Node& n);

// `name` with a backquote inside doubled.
std::string QuoteName(std::string_view name);
// 'value' with the server's backslash escapes.
std::string QuoteString(std::string_view value);

}  // namespace kuv::sqlguard::mysql
