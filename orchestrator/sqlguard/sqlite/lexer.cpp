/*
 * Cuts SQLite text into tokens, and strips the quoting from a name. Lex goes through the text
 * once, chooses the kind of token from the first byte or two, and appends kind, start and end to
 * the tree's token list. White space and comments are kept as tokens, so the list covers the text
 * without gaps. Anything unterminated or unknown makes Lex return false, and the tokens read up to
 * then stay in the tree.
 */
#include "sqlguard/sqlite/tree.h"

#include <cctype>

namespace kuv::sqlguard::sqlite {
namespace {

// Bytes from 0x80 up count as letters, so names in UTF-8 pass through without being decoded.
bool IsWordStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool IsWordPart(unsigned char c) { return IsWordStart(c) || (c >= '0' && c <= '9') || c == '$'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Lex(Tree& tree) {
  std::string_view s = tree.text_;
  // A token for every two bytes or fewer in a typical statement (a word and
  // the space after it, punctuation between): one allocation instead of one
  // per doubling.
  tree.tokens_.reserve(s.size() / 2 + 8);
  // A token is the half-open range from b to e, in bytes of the text.
  auto add = [&](TokenKind k, size_t b, size_t e) { tree.tokens_.push_back(Token{k, b, e}); };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t end = i + 1;
    if (IsSpaceChar(c)) {
      end = RunEnd(s, end, IsSpaceChar);
      add(TokenKind::kSpace, i, end);
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      end = LineEnd(s, i);
      add(TokenKind::kComment, i, end);
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      end = BlockCommentEnd(s, i);
      if (end == std::string_view::npos) return false;
      add(TokenKind::kComment, i, end);
    } else if ((c == 'x' || c == 'X') && i + 1 < s.size() && s[i + 1] == '\'') {
      // This has to come before the word branch, which would otherwise take the x as a name and
      // leave '00ff' as a string.
      end = QuotedEnd(s, i + 1, '\'', false);
      if (end == std::string_view::npos) return false;
      add(TokenKind::kBlob, i, end);
    } else if (IsWordStart(c)) {
      while (end < s.size() && IsWordPart(static_cast<unsigned char>(s[end]))) ++end;
      add(TokenKind::kWord, i, end);
    } else if (c == '\'') {
      end = QuotedEnd(s, i, '\'', true);
      if (end == std::string_view::npos) return false;
      add(TokenKind::kString, i, end);
    } else if (c == '"' || c == '`') {
      end = QuotedEnd(s, i, static_cast<char>(c), true);
      if (end == std::string_view::npos) return false;
      add(TokenKind::kQuoted, i, end);
    } else if (c == '[') {
      // A bracketed name ends at the first ], with no doubling to escape it.
      end = QuotedEnd(s, i, ']', false);
      if (end == std::string_view::npos) return false;
      add(TokenKind::kQuoted, i, end);
    } else if (IsDigit(c) || (c == '.' && i + 1 < s.size() && IsDigit(static_cast<unsigned char>(s[i + 1])))) {
      if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        end = i + 2;
        while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
      } else {
        while (end < s.size() && (IsDigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
        if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
          // The exponent is taken only when a digit follows it. 1e5 is one number; in 1e+ the
          // number stops before the e, and the check below then fails the text.
          size_t e = end + 1;
          if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
          if (e < s.size() && IsDigit(static_cast<unsigned char>(s[e]))) {
            end = e;
            while (end < s.size() && IsDigit(static_cast<unsigned char>(s[end]))) ++end;
          }
        }
      }
      // 12abc is no number and no name.
      if (end < s.size() && IsWordPart(static_cast<unsigned char>(s[end]))) return false;
      add(TokenKind::kNumber, i, end);
    } else if (c == '?') {
      while (end < s.size() && IsDigit(static_cast<unsigned char>(s[end]))) ++end;
      add(TokenKind::kParam, i, end);
    } else if (c == ':' || c == '@' || c == '$') {
      while (end < s.size() && IsWordPart(static_cast<unsigned char>(s[end]))) ++end;
      // A marker with no name after it is no parameter, whereas a bare ? is one.
      if (end == i + 1) return false;
      add(TokenKind::kParam, i, end);
    } else {
      static constexpr std::string_view kLong[] = {"->>", "||", "->", "<=", ">=", "==", "!=", "<>", "<<", ">>"};
      size_t n = MarkLength(s, i, kLong, "(),;.*+-/%<>=&|~");
      if (n == 0) return false;
      end = i + n;
      add(TokenKind::kPunct, i, end);
    }
    i = end;
  }
  return true;
}

std::string Ident(std::string_view text) {
  while (!text.empty() && IsSpaceChar(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && IsSpaceChar(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // One character cannot hold both an opening and a closing quote.
  if (text.size() <= 1) return std::string(text);
  char open = text.front();
  char close = text.back();
  auto undouble = [&](char q) {
    std::string out;
    std::string_view inner = text.substr(1, text.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      // Copies the first quote of a pair and steps over the second: "a""b" gives a"b.
      if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
    }
    return out;
  };
  if ((open == '"' || open == '`' || open == '\'') && close == open) return undouble(open);
  if (open == '[' && close == ']') return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

}  // namespace kuv::sqlguard::sqlite
