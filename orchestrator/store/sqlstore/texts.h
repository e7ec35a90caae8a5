// Texts that reach the store from outside and must be made safe for it:
// what a person typed into a search box, and failure texts of any length.
#pragma once

#include <string>
#include <string_view>

namespace kuv::store::sqlstore {

// The boolean-mode full-text term for what a person typed: every word of
// three or more characters becomes a required word prefix ("+word*"), in
// the order typed, joined by spaces. Words are split at white space (space,
// tab, line feed) and at every character the full-text parser reads as an
// operator (" ( ) * + - < > @ ~ %), so nothing typed can change the query's
// meaning or make it fail to parse. Empty when no word is kept. The term is
// always bound as a parameter, never spliced into SQL.
std::string BooleanTerm(std::string_view query);

// A failure text as stored: at most 2000 bytes kept unchanged; a longer one
// is cut to its longest beginning of at most 2000 bytes that is valid UTF-8
// and followed by "…".
std::string TruncateError(std::string_view text);

}  // namespace kuv::store::sqlstore
