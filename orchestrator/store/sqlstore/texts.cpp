#include "store/sqlstore/texts.h"

#include <vector>

#include "base/text.h"

namespace kuv::sqlstore {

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
    case '%':
      return true;
    default:
      return false;
  }
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t ValidSequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string BooleanTerm(std::string_view query) {
  std::string term;
  size_t start = 0;
  auto keep = [&](size_t end) {
    std::string_view word = query.substr(start, end - start);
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
  keep(query.size());
  return term;
}

std::string TruncateError(std::string_view text) {
  constexpr size_t kMax = 2000;
  if (text.size() <= kMax) return std::string(text);
  size_t end = 0;
  while (end < text.size()) {
    size_t n = ValidSequenceLength(text.substr(end));
    if (n == 0 || end + n > kMax) break;
    end += n;
  }
  return std::string(text.substr(0, end)) + "\xE2\x80\xA6";
}

}  // namespace kuv::sqlstore
