#include "sqlguard/mysql/lexer.h"

#include <array>

namespace kuv::sqlguard::mysql {
namespace {

// Character classes, looked up once per character.
constexpr unsigned char kSpaceClass = 1;
constexpr unsigned char kWordClass = 2;
constexpr auto kClasses = [] {
  std::array<unsigned char, 256> out{};
  for (char c : std::string_view(" \t\n\r\v\f")) out[static_cast<unsigned char>(c)] = kSpaceClass;
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
        c >= 0x80) {
      out[static_cast<size_t>(c)] = kWordClass;
    }
  }
  return out;
}();

constexpr std::string_view kReserved[] = {"ALL",
                                          "AND",
                                          "AS",
                                          "ASC",
                                          "BETWEEN",
                                          "BINARY",
                                          "BOTH",
                                          "BY",
                                          "CALL",
                                          "CASE",
                                          "COLLATE",
                                          "CROSS",
                                          "CURRENT_DATE",
                                          "CURRENT_TIME",
                                          "CURRENT_TIMESTAMP",
                                          "CURRENT_USER",
                                          "CURSOR",
                                          "DECLARE",
                                          "DEFAULT",
                                          "DELETE",
                                          "DESC",
                                          "DISTINCT",
                                          "DISTINCTROW",
                                          "DIV",
                                          "ELSE",
                                          "ELSEIF",
                                          "ESCAPE",
                                          "EXCEPT",
                                          "EXISTS",
                                          "FALSE",
                                          "FETCH",
                                          "FOR",
                                          "FORCE",
                                          "FROM",
                                          "GROUP",
                                          "HAVING",
                                          "HIGH_PRIORITY",
                                          "IF",
                                          "IGNORE",
                                          "IN",
                                          "INDEX",
                                          "INNER",
                                          "INSERT",
                                          "INTERSECT",
                                          "INTERVAL",
                                          "INTO",
                                          "IS",
                                          "ITERATE",
                                          "JOIN",
                                          "KEY",
                                          "LATERAL",
                                          "LEADING",
                                          "LEAVE",
                                          "LEFT",
                                          "LIKE",
                                          "LIMIT",
                                          "LOCALTIME",
                                          "LOCALTIMESTAMP",
                                          "LOCK",
                                          "LOOP",
                                          "MATCH",
                                          "MOD",
                                          "NATURAL",
                                          "NOT",
                                          "NULL",
                                          "OFFSET",
                                          "ON",
                                          "OR",
                                          "ORDER",
                                          "OUTER",
                                          "OVER",
                                          "PARTITION",
                                          "PROCEDURE",
                                          "RANGE",
                                          "RECURSIVE",
                                          "REGEXP",
                                          "REPEAT",
                                          "REPLACE",
                                          "RETURN",
                                          "RETURNING",
                                          "RIGHT",
                                          "RLIKE",
                                          "ROWS",
                                          "SELECT",
                                          "SEPARATOR",
                                          "SET",
                                          "SQL_CALC_FOUND_ROWS",
                                          "STRAIGHT_JOIN",
                                          "TABLE",
                                          "THEN",
                                          "TRAILING",
                                          "TRUE",
                                          "UNION",
                                          "UNTIL",
                                          "UPDATE",
                                          "USE",
                                          "USING",
                                          "UTC_DATE",
                                          "UTC_TIME",
                                          "UTC_TIMESTAMP",
                                          "VALUES",
                                          "WHEN",
                                          "WHERE",
                                          "WHILE",
                                          "WINDOW",
                                          "WITH",
                                          "XOR"};

// The reserved words by their first letter and length, worked out when the
// program is built: a word is compared with one or two of them at most, most
// often with none.
constexpr size_t kLongestReserved = 20;
constexpr size_t kReservedBuckets = 26 * kLongestReserved;
constexpr size_t ReservedBucket(std::string_view upper) {
  return static_cast<size_t>(upper[0] - 'A') * kLongestReserved + upper.size();
}
struct ReservedIndex {
  std::array<std::string_view, std::size(kReserved)> words{};
  // The words of bucket b are words[start[b]] up to words[start[b + 1]].
  std::array<size_t, kReservedBuckets + 1> start{};
};
constexpr ReservedIndex kReservedIndex = [] {
  ReservedIndex index;
  for (std::string_view w : kReserved) {
    if (w.empty() || w[0] < 'A' || w[0] > 'Z' || w.size() >= kLongestReserved) throw "a reserved word out of range";
    ++index.start[ReservedBucket(w) + 1];
  }
  for (size_t b = 1; b <= kReservedBuckets; ++b) index.start[b] += index.start[b - 1];
  std::array<size_t, kReservedBuckets> next{};
  for (size_t b = 0; b < kReservedBuckets; ++b) next[b] = index.start[b];
  for (std::string_view w : kReserved) index.words[next[ReservedBucket(w)]++] = w;
  return index;
}();

bool IsSpace(char c) { return kClasses[static_cast<unsigned char>(c)] == kSpaceClass; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return kClasses[static_cast<unsigned char>(c)] == kWordClass; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The index just past the quoted stretch that opens at `i`; npos when it is
// not closed. In strings a backslash escapes the next character; in
// backquoted names it is ordinary. A doubled quote stays inside. `plain`,
// when given, tells whether the body is its value as written (no escape, no
// doubled quote).
size_t SkipQuoted(std::string_view s, size_t i, bool* plain = nullptr) {
  char q = s[i];
  bool escaped = false;
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\' && q != '`') {
      escaped = true;
      ++j;
      continue;
    }
    if (s[j] != q) continue;
    if (j + 1 < s.size() && s[j + 1] == q) {
      escaped = true;
      ++j;
      continue;
    }
    if (plain != nullptr) *plain = !escaped;
    return j + 1;
  }
  return std::string_view::npos;
}

// "-- " starts a comment only when a blank or control character (or the end)
// follows the two dashes.
bool IsDashComment(std::string_view s, size_t i) {
  if (s.compare(i, 2, "--") != 0) return false;
  return i + 2 >= s.size() || static_cast<unsigned char>(s[i + 2]) <= ' ';
}

// The length of the opener of an executable comment at `i` ("/*!" or
// "/*M!" and the version digits after it); 0 when there is none.
size_t ExecutableOpener(std::string_view s, size_t i) {
  if (s[i] != '/') return 0;
  size_t n = 0;
  if (s.compare(i, 3, "/*!") == 0) {
    n = 3;
  } else if (s.compare(i, 4, "/*M!") == 0) {
    n = 4;
  } else {
    return 0;
  }
  for (int d = 0; d < 6 && i + n < s.size() && IsDigit(s[i + n]); ++d) ++n;
  return n;
}

// The index just past the line comment or ordinary block comment at `i`;
// `i` when none starts there, npos when a block comment is not closed.
size_t SkipComment(std::string_view s, size_t i) {
  if (s[i] != '#' && s[i] != '-' && s[i] != '/') return i;
  if (s[i] == '#' || IsDashComment(s, i)) {
    size_t nl = s.find('\n', i);
    return nl == std::string_view::npos ? s.size() : nl + 1;
  }
  if (s.compare(i, 2, "/*") == 0 && ExecutableOpener(s, i) == 0) {
    size_t end = s.find("*/", i + 2);
    return end == std::string_view::npos ? std::string_view::npos : end + 2;
  }
  return i;
}

// Decodes the body of a quoted string; `i` is at the opening quote.
std::string StringValue(std::string_view s, size_t i, size_t end) {
  char q = s[i];
  std::string out;
  for (size_t j = i + 1; j + 1 < end; ++j) {
    char c = s[j];
    if (c == q) {  // a doubled quote
      out += q;
      ++j;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = s[++j];
    switch (e) {
      case '0': out += '\0'; break;
      case 'b': out += '\b'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'Z': out += '\x1a'; break;
      case '%':
      case '_':
        out += '\\';
        out += e;
        break;
      default: out += e;
    }
  }
  return out;
}

std::string NameValue(std::string_view s, size_t i, size_t end) {
  std::string out;
  for (size_t j = i + 1; j + 1 < end; ++j) {
    out += s[j];
    if (s[j] == '`') ++j;
  }
  return out;
}

// The length of the operator or punctuation at `i`, the longest that
// matches; 0 when none starts there.
size_t OpLength(std::string_view s, size_t i) {
  char n = i + 1 < s.size() ? s[i + 1] : '\0';
  char n2 = i + 2 < s.size() ? s[i + 2] : '\0';
  switch (s[i]) {
    case '<':
      if (n == '=' && n2 == '>') return 3;  // <=>
      return n == '=' || n == '>' || n == '<' ? 2 : 1;
    case '-':
      if (n == '>') return n2 == '>' ? 3 : 2;  // -> and ->>
      return 1;
    case '>': return n == '=' || n == '>' ? 2 : 1;
    case '!':
    case ':': return n == '=' ? 2 : 1;
    case '|': return n == '|' ? 2 : 1;
    case '&': return n == '&' ? 2 : 1;
    case '(':
    case ')':
    case '=':
    case '~':
    case '^':
    case '%':
    case '*':
    case '/':
    case '+':
    case ',':
    case '.':
    case ';':
    case '{':
    case '}': return 1;
    default: return 0;
  }
}

}  // namespace

__attribute__((flatten)) bool LexInto(std::string_view s, Tokens& tokens) {
  tokens.list.clear();
  tokens.decoded.clear();
  std::vector<Token>& out = tokens.list;
  out.reserve(s.size() / 4 + 8);
  bool in_executable = false;
  bool spaced = false;
  size_t i = 0;
  auto push = [&](Tok type, std::string_view text, size_t pos) __attribute__((always_inline)) {
    out.push_back(Token{.type = type, .spaced = spaced, .pos = pos, .text = text});
    spaced = false;
  };
  while (i < s.size()) {
    char c = s[i];
    if (IsSpace(c)) {
      ++i;
      spaced = true;
      continue;
    }
    // Most tokens are words: a letter starts one unless it opens an X'..'
    // or B'..' literal.
    if (IsWordChar(c) && !IsDigit(c) &&
        !(i + 1 < s.size() && s[i + 1] == '\'' && (c == 'x' || c == 'X' || c == 'b' || c == 'B'))) {
      size_t j = i + 1;
      while (j < s.size() && IsWordChar(s[j])) ++j;
      push(Tok::kWord, s.substr(i, j - i), i);
      out.back().reserved = IsReserved(out.back().text);
      i = j;
      continue;
    }
    // Only these characters can open or close a comment.
    if (c == '#' || c == '-' || c == '/') {
      if (size_t after = SkipComment(s, i); after != i) {
        if (after == std::string_view::npos) return false;
        i = after;
        spaced = true;
        continue;
      }
      if (size_t n = ExecutableOpener(s, i)) {
        if (in_executable) return false;
        in_executable = true;
        i += n;
        spaced = true;
        continue;
      }
    }
    if (in_executable && c == '*' && s.compare(i, 2, "*/") == 0) {
      in_executable = false;
      i += 2;
      spaced = true;
      continue;
    }
    size_t start = i;
    if (c == '\'' || c == '"' || c == '`') {
      bool plain = true;
      size_t end = SkipQuoted(s, i, &plain);
      if (end == std::string_view::npos) return false;
      // A value that differs from the written body is decoded and kept.
      bool name = c == '`';
      std::string_view text = plain
                                  ? s.substr(i + 1, end - i - 2)
                                  : tokens.decoded.emplace_front(name ? NameValue(s, i, end) : StringValue(s, i, end));
      push(name ? Tok::kQuoted : Tok::kString, text, start);
      i = end;
      continue;
    }
    // X'..' and B'..' literals.
    if ((c == 'x' || c == 'X' || c == 'b' || c == 'B') && i + 1 < s.size() && s[i + 1] == '\'') {
      size_t end = s.find('\'', i + 2);
      if (end == std::string_view::npos) return false;
      std::string_view digits = s.substr(i + 2, end - i - 2);
      for (char d : digits) {
        if ((c == 'x' || c == 'X') ? !IsHex(d) : (d != '0' && d != '1')) return false;
      }
      push(c == 'x' || c == 'X' ? Tok::kHex : Tok::kBit, digits, start);
      i = end + 1;
      continue;
    }
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == 'N') {
      push(Tok::kNullEscape, s.substr(i, 2), start);
      i += 2;
      continue;
    }
    if (IsDigit(c) || (c == '.' && i + 1 < s.size() && IsDigit(s[i + 1]) &&
                       (out.empty() || (out.back().type != Tok::kWord && out.back().type != Tok::kQuoted)))) {
      if (c == '0' && i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'b')) {
        bool hex = s[i + 1] == 'x';
        size_t j = i + 2;
        while (j < s.size() && (hex ? IsHex(s[j]) : (s[j] == '0' || s[j] == '1'))) ++j;
        if (j > i + 2 && (j == s.size() || !IsWordChar(s[j]))) {
          push(hex ? Tok::kHex : Tok::kBit, s.substr(i + 2, j - i - 2), start);
          i = j;
          continue;
        }
      }
      size_t j = i;
      while (j < s.size() && IsDigit(s[j])) ++j;
      if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && IsDigit(s[j])) ++j;
      }
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < s.size() && IsDigit(s[k])) {
          j = k;
          while (j < s.size() && IsDigit(s[j])) ++j;
        }
      }
      // A name may begin with digits (1abc); a number may not run into one.
      if (j < s.size() && IsWordChar(s[j])) return false;
      push(Tok::kNumber, s.substr(i, j - i), start);
      i = j;
      continue;
    }
    if (c == '@') {
      bool system = i + 1 < s.size() && s[i + 1] == '@';
      size_t j = i + (system ? 2 : 1);
      std::string_view name;
      if (j < s.size() && (s[j] == '\'' || s[j] == '"' || s[j] == '`')) {
        size_t end = SkipQuoted(s, j);
        if (end == std::string_view::npos) return false;
        name = s.substr(j, end - j);
        j = end;
      } else {
        size_t k = j;
        while (k < s.size() && (IsWordChar(s[k]) || s[k] == '.')) ++k;
        name = s.substr(j, k - j);
        j = k;
      }
      push(system ? Tok::kSystemVariable : Tok::kVariable, name, start);
      i = j;
      continue;
    }
    if (c == '?') {
      push(Tok::kParam, s.substr(i, 1), start);
      ++i;
      continue;
    }
    size_t n = OpLength(s, i);
    if (n == 0) return false;
    push(Tok::kOp, s.substr(i, n), start);
    i += n;
  }
  if (in_executable) return false;
  out.push_back(Token{.type = Tok::kEnd, .spaced = spaced, .pos = s.size()});
  return true;
}

namespace {

struct ThreadTokens {
  Tokens tokens;
  bool lent = false;
};
thread_local ThreadTokens thread_tokens;

}  // namespace

TokenBuffer::TokenBuffer() {
  if (thread_tokens.lent) {
    tokens_ = &own_.emplace();
  } else {
    thread_tokens.lent = true;
    tokens_ = &thread_tokens.tokens;
  }
}

TokenBuffer::~TokenBuffer() {
  if (own_) return;
  constexpr size_t kKeptTokens = 4096;
  if (tokens_->list.capacity() > kKeptTokens) *tokens_ = Tokens{};
  tokens_->decoded.clear();
  thread_tokens.lent = false;
}

bool IsReserved(std::string_view word) {
  if (word.empty() || word.size() >= kLongestReserved) return false;
  char first = word[0];
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - ('a' - 'A'));
  if (first < 'A' || first > 'Z') return false;
  size_t bucket = static_cast<size_t>(first - 'A') * kLongestReserved + word.size();
  for (size_t i = kReservedIndex.start[bucket]; i < kReservedIndex.start[bucket + 1]; ++i) {
    if (IsKeyword(word, kReservedIndex.words[i])) return true;
  }
  return false;
}

bool JoinedIntroducer(std::string_view word) { return !word.empty() && (word[0] == '_' || word == "N" || word == "n"); }

std::optional<Tokens> Lex(std::string_view s) {
  Tokens tokens;
  if (!LexInto(s, tokens)) return std::nullopt;
  return tokens;
}

std::pair<std::string, bool> StripExecutableComments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool stripped = false;
  // Most texts hold no executable comment at all.
  if (s.find("/*") == std::string_view::npos) return {std::string(s), false};
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t end = SkipQuoted(s, i);
      if (end == std::string_view::npos) end = s.size();
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (size_t after = SkipComment(s, i); after != i) {
      if (after == std::string_view::npos) after = s.size();
      out.append(s.substr(i, after - i));
      i = after;
      continue;
    }
    if (size_t n = ExecutableOpener(s, i)) {
      // The comment's content is code: its strings may hold "*/".
      size_t j = i + n;
      size_t end = std::string_view::npos;
      while (j < s.size()) {
        if (s[j] == '\'' || s[j] == '"' || s[j] == '`') {
          j = SkipQuoted(s, j);
          if (j == std::string_view::npos) break;
          continue;
        }
        if (s.compare(j, 2, "*/") == 0) {
          end = j + 2;
          break;
        }
        ++j;
      }
      if (end == std::string_view::npos) {
        out += c;
        ++i;
        continue;
      }
      out += ' ';
      stripped = true;
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return {std::move(out), stripped};
}

}  // namespace kuv::sqlguard::mysql
