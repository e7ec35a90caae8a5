/*
 * Turns typed words into a full-text search term and shortens long failure texts. Neither splits a
 * valid UTF-8 character: the separators are all ASCII, and truncation advances by decoded
 * characters.
 */
#include "store/sqlstore/texts.h"

#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace kuv::store::sqlstore {

namespace {

bool IsTermSeparator(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '"':
    case '(':
    case ')':
    case '*':
    case '+':
    case '-':
    case '<':
    case '>':
    case '@':
    case '~':
    // InnoDB's boolean parser reads '%' as an operator too: a word made
    // only of it ("+%%%*") is a syntax error.
    case '%': return true;
    default: return false;
  }
}

}  // namespace

std::string BooleanTerm(std::string_view query) {
  std::string term;
  size_t start = 0;
  auto keep = [&](size_t end) {
    std::string_view word = query.substr(start, end - start);
    // Adjacent separators produce empty words, which are dropped here too: foo-bar (ab) gives
    // +foo* +bar*.
    if (base::RuneCount(word) <= 2) return;
    if (!term.empty()) term += ' ';
    term += '+';
    term += word;
    term += '*';
  };
  for (size_t i = 0; i < query.size(); ++i) {
    if (!IsTermSeparator(query[i])) continue;
    keep(i);
    start = i + 1;
  }
  // The last word may have no separator after it.
  keep(query.size());
  return term;
}

std::string TruncateError(std::string_view text) {
  constexpr size_t kMax = 2000;
  if (text.size() <= kMax) return std::string(text);
  size_t end = 0;
  while (end < text.size()) {
    char32_t r;
    size_t n = base::DecodeRune(text, end, r);
    // A character that would cross the limit is left out whole: after 1999 bytes, a two-byte one
    // stops the loop. The ellipsis adds three bytes, so the result can reach 2003.
    if (n == 0 || end + n > kMax) break;
    end += n;
  }
  return std::string(text.substr(0, end)) + "\xE2\x80\xA6";
}

}  // namespace kuv::store::sqlstore
