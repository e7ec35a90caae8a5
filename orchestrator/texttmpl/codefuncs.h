// Functions for templates that write source code: agent text reaches a
// generated file only as a string literal that reads back to the same text.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "texttmpl/template.h"

namespace kuv::texttmpl {

// The text as a Go double-quoted string literal: quotes and backslashes
// escaped, what does not print (and every byte of invalid UTF-8) written as
// Go's backslash escapes.
std::string GoQuote(std::string_view text);

// The text as a JSON string, which TypeScript reads as the same string:
// quotes, backslashes and control characters escaped, "<", ">", "&",
// U+2028 and U+2029 as \u escapes (so it may stand inside a script element),
// invalid UTF-8 as U+FFFD.
std::string TsQuote(std::string_view text);

// goquote and tsquote over one text, and join (a list of texts and a
// separator).
std::map<std::string, Func> CodeFuncs();

}  // namespace kuv::texttmpl
