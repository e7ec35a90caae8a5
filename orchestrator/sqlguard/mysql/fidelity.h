// The check that guards a rewritten statement: the text written out from
// the changed tree, read as the server reads it, must hold every value and
// name of the tree as exactly the one token written in its place, end as
// many statements as were written, and call no function that the statement
// as sent does not name. Otherwise the rewritten statement could do
// something other than what the tree that was judged says.
#pragma once

#include <string>
#include <string_view>

#include "sqlguard/mysql/restore.h"

namespace kuv::sqlguard::mysql {

// Empty when `text`, restored with `writing` noted, reads back as written;
// otherwise the refusal. `sent` is the statement as sent.
std::string Faithful(std::string_view text, const Writing& writing, std::string_view sent);

}  // namespace kuv::sqlguard::mysql
