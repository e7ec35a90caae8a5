#include <array>
#include <string>
#include <vector>

#include "base/text.h"
#include "sqlguard/oracle/tree.h"

namespace kuv::sqlguard::oracle {
namespace {

constexpr bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Which bytes go on with a word, looked up once per byte of every word.
constexpr auto kWordPart = [] {
  std::array<bool, 256> out{};
  for (int c = 0; c < 256; ++c) {
    auto b = static_cast<unsigned char>(c);
    out[b] = IsLetter(b) || IsDigit(b) || b == '_' || b == '$' || b == '#';
  }
  return out;
}();
inline bool IsWordPart(unsigned char c) { return kWordPart[c]; }
bool IsBlank(unsigned char c) { return c != '\n' && IsSpaceChar(c); }
bool IsQ(char c) { return c == 'q' || c == 'Q'; }
bool IsN(char c) { return c == 'n' || c == 'N'; }

// The length of the UTF-8 sequence that starts with `c` (1 for a stray byte).
size_t SequenceLength(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// Only blanks stand between the start of the line and `i`.
bool AtLineStart(std::string_view s, size_t i) {
  while (i > 0 && IsBlank(static_cast<unsigned char>(s[i - 1]))) --i;
  return i == 0 || s[i - 1] == '\n';
}

// The end of the q'...' literal whose opening quote is at `i`: the character
// after the quote opens it, its mirror ([ { < ( close with ] } > )) or the
// same character followed by a quote closes it. Nothing inside is escaped.
size_t QuotedStringEnd(std::string_view s, size_t i) {
  size_t open = i + 1;
  if (open >= s.size()) return std::string_view::npos;
  unsigned char c = static_cast<unsigned char>(s[open]);
  // A blank or a quote cannot open it: the server refuses the first, and
  // the second would leave the end of the literal in doubt.
  if (IsSpaceChar(c) || c == '\'') return std::string_view::npos;
  size_t width = SequenceLength(c);
  if (open + width > s.size()) return std::string_view::npos;
  std::string close(s.substr(open, width));
  switch (c) {
    case '[': close = "]"; break;
    case '{': close = "}"; break;
    case '<': close = ">"; break;
    case '(': close = ")"; break;
    default: break;
  }
  close += '\'';
  size_t end = s.find(close, open + width);
  return end == std::string_view::npos ? end : end + close.size();
}

// Marks of more than one character, longest first where one begins another.
constexpr std::string_view kLongMarks[] = {
    ":=", "=>", "||", "<=", ">=", "<>", "!=", "^=", "~=", "**", "..", "<<", ">>"};
constexpr std::string_view kMarks = "(),;.*+-/%<>=@:|{}^?[]!~&$";
// The characters a mark of more than one character starts with: any other
// character is a mark of one, or none.
constexpr auto kLongMarkStart = [] {
  std::array<bool, 256> out{};
  for (std::string_view m : kLongMarks) out[static_cast<unsigned char>(m[0])] = true;
  return out;
}();
constexpr auto kSingleMark = [] {
  std::array<bool, 256> out{};
  for (char c : kMarks) out[static_cast<unsigned char>(c)] = true;
  return out;
}();

// The words that open a SQL*Plus line when they stand first on it.
constexpr std::string_view kLineCommands[] = {"rem", "remark", "pro", "prompt"};

}  // namespace

bool Lex(Tree& tree) {
  std::string_view s = tree.text_;
  // Statements run about one token to every two or three characters.
  tree.tokens_.reserve(s.size() / 2 + 8);
  auto add = [&](TokenKind k, size_t b, size_t e) { tree.tokens_.push_back(Token{k, b, e}); };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t end = i + 1;
    auto next = [&](size_t k) { return i + k < s.size() ? s[i + k] : '\0'; };
    if (IsSpaceChar(c)) {
      end = RunEnd(s, end, IsSpaceChar);
      add(TokenKind::kSpace, i, end);
    } else if (c == '-' && next(1) == '-') {
      end = LineEnd(s, i);
      add(TokenKind::kComment, i, end);
    } else if (c == '/' && next(1) == '*') {
      end = BlockCommentEnd(s, i);
      if (end == std::string_view::npos) return false;
      add(TokenKind::kComment, i, end);
    } else if (c == '@' && AtLineStart(s, i)) {
      end = LineEnd(s, i);
      add(TokenKind::kSqlPlus, i, end);
    } else if (IsQ(static_cast<char>(c)) && next(1) == '\'') {
      end = QuotedStringEnd(s, i + 1);
      if (end == std::string_view::npos) return false;
      add(TokenKind::kString, i, end);
    } else if (IsN(static_cast<char>(c)) && IsQ(next(1)) && next(2) == '\'') {
      end = QuotedStringEnd(s, i + 2);
      if (end == std::string_view::npos) return false;
      add(TokenKind::kString, i, end);
    } else if (IsN(static_cast<char>(c)) && next(1) == '\'') {
      end = QuotedEnd(s, i + 1, '\'');
      if (end == std::string_view::npos) return false;
      add(TokenKind::kString, i, end);
    } else if (IsLetter(c)) {
      while (end < s.size() && IsWordPart(static_cast<unsigned char>(s[end]))) ++end;
      bool line_command = false;
      if (AtLineStart(s, i) && (end == s.size() || IsSpaceChar(static_cast<unsigned char>(s[end])))) {
        for (std::string_view w : kLineCommands)
          line_command = line_command || base::EqualFoldAscii(s.substr(i, end - i), w);
      }
      if (line_command) {
        end = LineEnd(s, i);
        add(TokenKind::kSqlPlus, i, end);
      } else {
        add(TokenKind::kWord, i, end);
      }
    } else if (c == '\'') {
      end = QuotedEnd(s, i, '\'');
      if (end == std::string_view::npos) return false;
      add(TokenKind::kString, i, end);
    } else if (c == '"') {
      // A quoted name holds no double quote, no line break and no NUL, and
      // is never empty: the server refuses each of them.
      end = i + 1;
      while (end < s.size() && s[end] != '"' && s[end] != '\n' && s[end] != '\r' && s[end] != '\0') ++end;
      if (end >= s.size() || s[end] != '"' || end == i + 1) return false;
      ++end;
      add(TokenKind::kQuoted, i, end);
    } else if (IsDigit(c) || (c == '.' && IsDigit(static_cast<unsigned char>(next(1))))) {
      auto digits = [&] {
        while (end < s.size() && IsDigit(static_cast<unsigned char>(s[end]))) ++end;
      };
      end = i;
      digits();
      // 1..10 is a range: the first period belongs to the range mark.
      if (end < s.size() && s[end] == '.' && !(end + 1 < s.size() && s[end + 1] == '.')) {
        ++end;
        digits();
      }
      if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
        size_t e = end + 1;
        if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
        if (e < s.size() && IsDigit(static_cast<unsigned char>(s[e]))) {
          end = e;
          digits();
        }
      }
      // 2.5f and 3d are BINARY_FLOAT and BINARY_DOUBLE literals; a letter
      // that carries on into a word starts a name instead, as the server
      // reads 1a as the number 1 with the alias A.
      if (end < s.size() && (s[end] == 'f' || s[end] == 'F' || s[end] == 'd' || s[end] == 'D') &&
          !(end + 1 < s.size() && IsWordPart(static_cast<unsigned char>(s[end + 1])))) {
        ++end;
      }
      add(TokenKind::kNumber, i, end);
    } else if (c == ':' && next(1) != '=' &&
               (IsLetter(static_cast<unsigned char>(next(1))) || IsDigit(static_cast<unsigned char>(next(1))) ||
                next(1) == '"')) {
      end = i + 1;
      if (s[end] == '"') {
        size_t close = s.find('"', end + 1);
        if (close == std::string_view::npos || close == end + 1) return false;
        if (s.substr(end + 1, close - end - 1).find_first_of("\n\r") != std::string_view::npos) return false;
        end = close + 1;
      } else {
        while (end < s.size() && IsWordPart(static_cast<unsigned char>(s[end]))) ++end;
      }
      add(TokenKind::kBind, i, end);
    } else {
      size_t n = kLongMarkStart[c] ? MarkLength(s, i, kLongMarks, kMarks) : (kSingleMark[c] ? 1 : 0);
      if (n == 0) return false;
      end = i + n;
      add(TokenKind::kPunct, i, end);
    }
    i = end;
  }
  return true;
}

}  // namespace kuv::sqlguard::oracle
