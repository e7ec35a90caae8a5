/*
 * Cuts a T-SQL text into tokens and strips the quoting from names. Lex walks the text once, left
 * to right, and picks the kind of token from the first one or two characters, so the order of its
 * branches decides what wins. Tokens touch end to end: white space and comments become tokens too,
 * and the whole text is covered when Lex returns true. An unclosed quote or comment, or a
 * character that starts nothing known, makes it return false. Ident works apart from Lex, on the
 * text of a single name.
 */
#include <array>
#include <cctype>

#include "base/text.h"
#include "sqlguard/sqlserver/tree.h"

namespace kuv::sqlguard::sqlserver {
namespace {

constexpr bool WordStart(unsigned char c) {
  // Bytes from 0x80 up count as letters, so a name in UTF-8 stays one word whatever its alphabet.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '#' || c >= 0x80;
}
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool WordPart(unsigned char c) { return WordStart(c) || IsDigit(c) || c == '$' || c == '@'; }

// Each character's classes, looked up once per character of a word.
constexpr unsigned char kStart = 1, kPart = 2, kMark = 4;
constexpr std::array<unsigned char, 256> kClasses = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    auto ch = static_cast<unsigned char>(c);
    // The exclamation mark is missing here on purpose of the grammar: it is a token only as part
    // of !=, !< or !>, so alone it is refused by Lex.
    bool mark = std::string_view("(),;.*+-/%<>=&|^~:").find(static_cast<char>(ch)) != std::string_view::npos;
    t[c] = static_cast<unsigned char>((WordStart(ch) ? kStart : 0) | (WordPart(ch) ? kPart : 0) | (mark ? kMark : 0));
  }
  return t;
}();
bool IsWordStart(unsigned char c) { return (kClasses[c] & kStart) != 0; }
bool IsWordPart(unsigned char c) { return (kClasses[c] & kPart) != 0; }
// A punctuation mark that is a token by itself.
bool IsPunct(unsigned char c) { return (kClasses[c] & kMark) != 0; }
bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The end of the comment opened at `i`, nested comments included; kNpos when
// it is not closed.
size_t CommentEnd(std::string_view s, size_t i) {
  int depth = 0;
  for (size_t j = i; j + 1 < s.size();) {
    if (s[j] == '/' && s[j + 1] == '*') {
      ++depth;
      j += 2;
    } else if (s[j] == '*' && s[j + 1] == '/') {
      j += 2;
      if (--depth == 0) return j;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// Whether the two characters are one operator: ::, <>, !=, !<, !>, <=, >=
// and the compound assignments.
bool TwoCharOperator(unsigned char a, unsigned char b) {
  switch (a) {
    case ':': return b == ':';
    case '<': return b == '>' || b == '=';
    case '!': return b == '=' || b == '<' || b == '>';
    case '>':
    case '+':
    case '-':
    case '*':
    case '/':
    case '%':
    case '&':
    case '|':
    case '^': return b == '=';
    default: return false;
  }
}

// Whether `i` starts a line, only blanks before it on that line.
bool LineStart(std::string_view s, size_t i) {
  while (i > 0 && IsBlank(static_cast<unsigned char>(s[i - 1]))) --i;
  return i == 0 || s[i - 1] == '\n';
}

// The end of a GO line starting at `i` (GO, an optional count, blanks, an
// optional -- comment), not taking the line break; kNpos when the line holds
// anything else.
size_t GoLineEnd(std::string_view s, size_t i) {
  if (i + 2 > s.size() || !base::EqualFoldAscii(s.substr(i, 2), "go")) return std::string_view::npos;
  size_t j = i + 2;
  // GOTO and go_1 go on as words, so they are no batch separator.
  if (j < s.size() && IsWordPart(static_cast<unsigned char>(s[j]))) return std::string_view::npos;
  while (j < s.size() && IsBlank(static_cast<unsigned char>(s[j]))) ++j;
  while (j < s.size() && IsDigit(static_cast<unsigned char>(s[j]))) ++j;
  while (j < s.size() && IsBlank(static_cast<unsigned char>(s[j]))) ++j;
  // A carriage return counts as blank, so GO before a Windows line break is found as well.
  if (j == s.size() || s[j] == '\n') return j;
  if (s.substr(j, 2) == "--") return LineEnd(s, j);
  return std::string_view::npos;
}

}  // namespace

bool Lex(Tree& tree) {
  std::string_view s = tree.text_;
  // The tokens are written into room made ahead, which is grown only when
  // a text has more tokens than a third of its length, and cut to size at
  // the end.
  auto& tokens = tree.tokens_;
  tokens.resize(s.size() / 3 + 16);
  size_t count = 0;
  // Trims the spare room on every way out, the early `return false` included. It refers to
  // `count`, which is declared before it and so is still alive when it runs.
  struct Cut {
    std::vector<Token>& tokens;
    const size_t& count;
    ~Cut() { tokens.resize(count); }
  } cut{tokens, count};
  auto add = [&](TokenKind k, size_t b, size_t e) {
    // The room is at least 16 tokens, so doubling makes progress.
    if (count == tokens.size()) tokens.resize(2 * count);
    tokens[count++] = Token{k, b, e};
  };
  constexpr size_t kNpos = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    size_t end = i + 1;
    if (IsSpaceChar(c)) {
      while (end < s.size() && IsSpaceChar(static_cast<unsigned char>(s[end]))) ++end;
      add(TokenKind::kSpace, i, end);
    } else if (c == '-' && next == '-') {
      end = LineEnd(s, i);
      add(TokenKind::kComment, i, end);
    } else if (c == '/' && next == '*') {
      end = CommentEnd(s, i);
      if (end == kNpos) return false;
      add(TokenKind::kComment, i, end);
    } else if ((c == 'g' || c == 'G') && LineStart(s, i) && GoLineEnd(s, i) != kNpos) {
      // Tested before the word branch, which would otherwise take GO as a name.
      end = GoLineEnd(s, i);
      add(TokenKind::kGo, i, end);
    } else if ((c == 'n' || c == 'N') && next == '\'') {
      end = QuotedEnd(s, i + 1, '\'');
      if (end == kNpos) return false;
      add(TokenKind::kString, i, end);
    } else if (c == '0' && (next == 'x' || next == 'X')) {
      end = i + 2;
      while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
      // 0x alone is an empty binary constant, but 0x1G is refused instead of being split into a
      // constant and a name.
      if (end < s.size() && IsWordPart(static_cast<unsigned char>(s[end]))) return false;
      add(TokenKind::kBinary, i, end);
    } else if (IsWordStart(c)) {
      end = i + 1;
      while (end < s.size() && IsWordPart(static_cast<unsigned char>(s[end]))) ++end;
      add(TokenKind::kWord, i, end);
    } else if (c == '$') {
      // $IDENTITY, $ROWGUID and $ACTION name columns; $12.50 is money.
      while (end < s.size() && IsWordPart(static_cast<unsigned char>(s[end]))) ++end;
      std::string_view w = s.substr(i, end - i);
      if (base::EqualFoldAscii(w, "$identity") || base::EqualFoldAscii(w, "$rowguid") ||
          base::EqualFoldAscii(w, "$action")) {
        add(TokenKind::kWord, i, end);
      } else {
        end = i + 1;
        if (end >= s.size() || !(IsDigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) return false;
        while (end < s.size() && (IsDigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
        add(TokenKind::kNumber, i, end);
      }
    } else if (c == '\'') {
      end = QuotedEnd(s, i, '\'');
      if (end == kNpos) return false;
      add(TokenKind::kString, i, end);
    } else if (c == '"') {
      // Double quotes give a quoted name here, not a string.
      end = QuotedEnd(s, i, '"');
      if (end == kNpos) return false;
      add(TokenKind::kQuoted, i, end);
    } else if (c == '[') {
      end = QuotedEnd(s, i, ']');
      if (end == kNpos) return false;
      add(TokenKind::kQuoted, i, end);
    } else if (c == '@') {
      bool global = next == '@';
      end = i + (global ? 2 : 1);
      size_t start = end;
      while (end < s.size() && IsWordPart(static_cast<unsigned char>(s[end]))) ++end;
      // An @ with nothing after it names no variable.
      if (end == start) return false;
      add(global ? TokenKind::kGlobal : TokenKind::kVariable, i, end);
    } else if (IsDigit(c) || (c == '.' && IsDigit(next))) {
      while (end < s.size() && (IsDigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
      // The exponent is taken only when digits follow: 1e-3 is one number, while in 1e the letter
      // stays behind and the check below refuses the text.
      if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
        size_t e = end + 1;
        if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
        if (e < s.size() && IsDigit(static_cast<unsigned char>(s[e]))) {
          end = e;
          while (end < s.size() && IsDigit(static_cast<unsigned char>(s[end]))) ++end;
        }
      }
      // 12abc is no number and no name.
      if (end < s.size() && IsWordPart(static_cast<unsigned char>(s[end]))) return false;
      add(TokenKind::kNumber, i, end);
    } else {
      // Two characters are tried first, so <> does not fall apart into < and >.
      size_t n = TwoCharOperator(c, next) ? 2 : 0;
      if (n == 0) {
        if (!IsPunct(c)) return false;
        n = 1;
      }
      end = i + n;
      add(TokenKind::kPunct, i, end);
    }
    i = end;
  }
  return true;
}

// Gives the bare name: blanks around it go, then the quotes, and a doubled closing mark becomes
// one, so [a]]b] turns into a]b. Text without a matching pair of quotes comes back as it is, and
// letter case is kept.
std::string Ident(std::string_view text) {
  while (!text.empty() && IsSpaceChar(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && IsSpaceChar(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() <= 1) return std::string(text);
  char open = text.front();
  char close = text.back();
  char doubled = 0;
  if (open == '[' && close == ']') doubled = ']';
  if (open == '"' && close == '"') doubled = '"';
  if (doubled == 0) return std::string(text);
  std::string out;
  std::string_view inner = text.substr(1, text.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    // Skips the second mark of a doubled pair, the first having just been copied.
    if (inner[i] == doubled && i + 1 < inner.size() && inner[i + 1] == doubled) ++i;
  }
  return out;
}

}  // namespace kuv::sqlguard::sqlserver
