// The lexer's reading loop and what it stands on, for readers that take
// each token as it is read: the lexer keeps them in a list, the check of a
// rewritten statement compares them with what was written and keeps none.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// The scans read sixteen bytes at a time where the target has SSE2. Built
// with KUV_SQLGUARD_NO_SIMD they take the plain loops that every other
// target takes, so that those are built and tested on this one too.
#if defined(__SSE2__) && !defined(KUV_SQLGUARD_NO_SIMD)
#define KUV_SQLGUARD_SSE2 1
#include <emmintrin.h>
#else
#define KUV_SQLGUARD_SSE2 0
#endif

#include "sqlguard/mysql/lexer.h"

namespace kuv::sqlguard::mysql::reading {

// Word characters: letters, digits, _, $, and every byte from 0x80 up.
constexpr bool IsWordByte(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

// What a character can start, looked up once per token for one jump.
enum Start : unsigned char {
  kBad = 0,  // no token starts with it
  kSpace,
  kWordStart,    // a word character but a digit, x, X, b or B
  kHexBitStart,  // x, X, b, B: a word, or X'..' and B'..'
  kDigit,
  kDot,
  kQuote,  // ' and "
  kBackquote,
  kHash,
  kDash,
  kSlash,
  kStar,
  kAt,
  kBackslash,
  kQuestion,
  kOneChar,  // an operator one character long whatever follows
  kOpChar,   // an operator that may go on: < > ! : | &
};

inline constexpr auto kStarts = [] {
  std::array<Start, 256> out{};
  for (int c = 0; c < 256; ++c) {
    if (IsWordByte(c)) out[static_cast<size_t>(c)] = c >= '0' && c <= '9' ? kDigit : kWordStart;
  }
  for (char c : std::string_view(" \t\n\r\v\f")) out[static_cast<unsigned char>(c)] = kSpace;
  for (char c : std::string_view("xXbB")) out[static_cast<unsigned char>(c)] = kHexBitStart;
  for (char c : std::string_view("'\"")) out[static_cast<unsigned char>(c)] = kQuote;
  for (char c : std::string_view("()=~^%+,;{}")) out[static_cast<unsigned char>(c)] = kOneChar;
  for (char c : std::string_view("<>!:|&")) out[static_cast<unsigned char>(c)] = kOpChar;
  out['`'] = kBackquote;
  out['.'] = kDot;
  out['#'] = kHash;
  out['-'] = kDash;
  out['/'] = kSlash;
  out['*'] = kStar;
  out['@'] = kAt;
  out['\\'] = kBackslash;
  out['?'] = kQuestion;
  return out;
}();

inline constexpr auto kWordChars = [] {
  std::array<bool, 256> out{};
  for (int c = 0; c < 256; ++c) out[static_cast<size_t>(c)] = IsWordByte(c);
  return out;
}();

inline bool IsSpace(char c) { return kStarts[static_cast<unsigned char>(c)] == kSpace; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsWordChar(char c) { return kWordChars[static_cast<unsigned char>(c)]; }
inline bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

#if KUV_SQLGUARD_SSE2
inline __m128i Load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Which of sixteen bytes are word characters, one bit each.
inline unsigned WordBits(__m128i v) {
  // A byte is in [lo, lo + n) when, shifted so that lo lands on -128, it
  // is below -128 + n as a signed byte.
  auto in_range = [](__m128i x, char lo, int n) {
    return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(-128 - lo))),
                          _mm_set1_epi8(static_cast<char>(-128 + n)));
  };
  __m128i letter = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
  __m128i digit = in_range(v, '0', 10);
  __m128i sign = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), _mm_cmpeq_epi8(v, _mm_set1_epi8('$')));
  // A byte's own top bit marks the bytes from 0x80 up, which are word characters too.
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(sign, v))));
}
#endif

// The index just past the run of word characters from `i`. Sixteen at a
// time where the text allows: names and keywords are most of a statement.
inline size_t WordEnd(std::string_view s, size_t i) {
#if KUV_SQLGUARD_SSE2
  while (s.size() - i >= 16) {
    if (unsigned stop = ~WordBits(Load16(s.data() + i)) & 0xFFFFu)
      return i + static_cast<size_t>(std::countr_zero(stop));
    i += 16;
  }
#endif
  while (i < s.size() && IsWordChar(s[i])) ++i;
  return i;
}

// The index just past the run of blanks from `i`. Most runs are one blank
// long, told at once; a longer one (an indented line) is skipped sixteen
// bytes at a time where the text allows.
inline size_t SpaceEnd(std::string_view s, size_t i) {
  if (i >= s.size() || !IsSpace(s[i])) return i;
#if KUV_SQLGUARD_SSE2
  const char* d = s.data();
  while (s.size() - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    // A blank is a space or one of the five control characters from \t to \r.
    __m128i control = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(-128 - '\t'))),
                                     _mm_set1_epi8(static_cast<char>(-128 + 5)));
    auto blank = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), control)));
    if (unsigned stop = ~blank & 0xFFFFu) return i + static_cast<size_t>(std::countr_zero(stop));
    i += 16;
  }
#endif
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The index of the first `a` or `b` from `j` on; the text's size when there
// is none. Sixteen bytes at a time where the text allows: quoted names and
// strings are read to their closing quote this way.
inline size_t NextOf(std::string_view s, size_t j, char a, char b) {
#if KUV_SQLGUARD_SSE2
  const char* d = s.data();
  while (j < s.size() && s.size() - j >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + j));
    auto hit = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(a)), _mm_cmpeq_epi8(v, _mm_set1_epi8(b)))));
    if (hit != 0) return j + static_cast<size_t>(std::countr_zero(hit));
    j += 16;
  }
#endif
  while (j < s.size() && s[j] != a && s[j] != b) ++j;
  return j < s.size() ? j : s.size();
}

// Keywords are found by a perfect hash worked out when the program is
// built. A word's key is its first sixteen bytes with bit 5 of each cleared
// (which folds a-z onto A-Z and keeps A-Z and _, while every other word
// character lands outside A-Z and _), zero past its end: a word is compared
// with one keyword at most, as two numbers when it is shorter than sixteen.
inline constexpr size_t kLongestKeyword = std::ranges::max(kKeywords, {}, &std::string_view::size).size();
inline constexpr size_t kShortestKeyword = std::ranges::min(kKeywords, {}, &std::string_view::size).size();

// The key as two numbers: byte j of the word is byte j of head (counted
// from the lowest), byte 8 + j byte j of tail.
struct Key {
  uint64_t head = 0;
  uint64_t tail = 0;
  constexpr bool operator==(const Key&) const = default;
};
constexpr Key KeyOf(std::string_view w) {
  Key out;
  for (size_t j = 0; j < 16 && j < w.size(); ++j) {
    uint64_t b = static_cast<unsigned char>(w[j]) & 0xDFu;
    (j < 8 ? out.head : out.tail) |= b << (8 * (j % 8));
  }
  return out;
}

inline constexpr unsigned kSlotBits = 12;
constexpr size_t Slot(Key k, uint64_t multiplier) {
  return static_cast<size_t>(((k.head ^ (k.tail * 0x9E3779B97F4A7C15ull)) * multiplier) >> (64 - kSlotBits));
}

struct KeywordIndex {
  uint64_t multiplier = 0;
  // The keyword whose key lands on a slot, or kNotKeyword.
  std::array<unsigned char, size_t{1} << kSlotBits> slots{};
  // By keyword; kNotKeyword's key is zero, which no word's is (its first
  // byte, folded, is not), and its size is zero.
  std::array<Key, 256> keys{};
  std::array<unsigned char, 256> sizes{};
};
inline constexpr KeywordIndex kKeywordIndex = [] {
  for (std::string_view w : kKeywords) {
    for (char c : w) {
      if ((c < 'A' || c > 'Z') && c != '_') throw "a keyword with a character the folding does not keep";
    }
  }
  // Odd multipliers are tried until one sends every word to a slot of its own.
  std::array<unsigned short, size_t{1} << kSlotBits> taken{};
  for (unsigned short attempt = 1; attempt < 20000; ++attempt) {
    uint64_t multiplier = 0xD6E8FEB86659FD93ull + 2ull * attempt * 0x2545F4914F6CDD1Dull;
    bool clash = false;
    for (std::string_view w : kKeywords) {
      unsigned short& t = taken[Slot(KeyOf(w), multiplier)];
      if (t == attempt) {
        clash = true;
        break;
      }
      t = attempt;
    }
    if (clash) continue;
    KeywordIndex index;
    index.multiplier = multiplier;
    index.slots.fill(kNotKeyword);
    for (size_t r = 0; r < kKeywords.size(); ++r) {
      std::string_view w = kKeywords[r];
      index.slots[Slot(KeyOf(w), multiplier)] = static_cast<unsigned char>(r);
      index.keys[r] = KeyOf(w);
      index.sizes[r] = static_cast<unsigned char>(w.size());
    }
    return index;
  }
  throw "no perfect hash for the keywords";
}();

inline uint64_t Load8(const char* p) {
  uint64_t out;
  std::memcpy(&out, p, 8);
  if constexpr (std::endian::native == std::endian::big) out = std::byteswap(out);
  return out;
}

// The keyword the run of word characters at s[i, i + n) is, in any case;
// kNotKeyword when it is none. Only word characters fold onto the
// keywords' bytes as the keywords' own, so the key of a word of sixteen
// bytes at most and its length tell which word it is; a longer one is
// compared whole.
inline unsigned char KeywordRun(std::string_view s, size_t i, size_t n) {
  if (n < kShortestKeyword || n > kLongestKeyword) return kNotKeyword;
  unsigned char bytes[16] = {};
  std::memcpy(bytes, s.data() + i, std::min<size_t>(n, 16));
  constexpr uint64_t kFold = 0xDFDFDFDFDFDFDFDFull;
  Key key{Load8(reinterpret_cast<const char*>(bytes)) & kFold, Load8(reinterpret_cast<const char*>(bytes + 8)) & kFold};
  unsigned char r = kKeywordIndex.slots[Slot(key, kKeywordIndex.multiplier)];
  if (kKeywordIndex.keys[r] != key || kKeywordIndex.sizes[r] != n) return kNotKeyword;
  return n <= 16 || IsKeyword(s.substr(i, n), kKeywords[r]) ? r : kNotKeyword;
}

#if KUV_SQLGUARD_SSE2 && defined(__x86_64__)
// For the key of a word shorter than sixteen, in place: byte j of entry n
// keeps bits but 5 of byte j of the sixteen when j < n, and clears it after.
alignas(16) inline constexpr auto kKeyMasks = [] {
  std::array<std::array<unsigned char, 16>, 16> out{};
  for (size_t n = 0; n < 16; ++n) {
    for (size_t j = 0; j < n; ++j) out[n][j] = 0xDF;
  }
  return out;
}();

// The keyword a word of n (1 to 15) characters is, its bytes the first n of
// `v`. Its key is its bytes themselves, and a keyword's key equal to it is
// that keyword: its bytes are the word's folded, and it is as long (keywords
// hold no zero byte).
inline unsigned char KeywordIn(__m128i v, size_t n) {
  __m128i k = _mm_and_si128(v, _mm_load_si128(reinterpret_cast<const __m128i*>(kKeyMasks[n].data())));
  Key key{static_cast<uint64_t>(_mm_cvtsi128_si64(k)), 0};
  // Most words are eight bytes long at most: their key's tail is zero.
  if (n > 8) key.tail = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(k, k)));
  unsigned char r = kKeywordIndex.slots[Slot(key, kKeywordIndex.multiplier)];
  return kKeywordIndex.keys[r] == key ? r : kNotKeyword;
}
#endif

// A word read: the index just past it, and (when keywords are told apart)
// the keyword it is.
struct WordRead {
  size_t end;
  unsigned char keyword = kNotKeyword;
};

// The word that starts at `i`, read by the general means; out of the
// reading loop, which needs it only near the end of a text and for long
// words.
template <bool kMark>
__attribute__((noinline)) WordRead WordAtLength(std::string_view s, size_t i) {
  size_t end = WordEnd(s, i + 1);
  return {end, kMark ? KeywordRun(s, i, end - i) : kNotKeyword};
}

// The word that starts at `i`. A word one character long (an alias, most
// often) is told by its second character, one two long by its third and
// its keyword by its two bytes; a word shorter than sixteen, with sixteen
// bytes of text from its start, is read from one load of them; any other
// by the general means.
template <bool kMark>
__attribute__((always_inline)) inline WordRead WordAt(std::string_view s, size_t i) {
  static_assert(kShortestKeyword > 1);
  if (i + 1 == s.size() || !IsWordChar(s[i + 1])) return {i + 1};
  if (i + 2 == s.size() || !IsWordChar(s[i + 2])) {
    if constexpr (!kMark) return {i + 2};
    Key key{(static_cast<unsigned char>(s[i]) | uint64_t{static_cast<unsigned char>(s[i + 1])} << 8) & 0xDFDFu, 0};
    unsigned char r = kKeywordIndex.slots[Slot(key, kKeywordIndex.multiplier)];
    return {i + 2, kKeywordIndex.keys[r] == key ? r : kNotKeyword};
  }
#if KUV_SQLGUARD_SSE2 && defined(__x86_64__)
  if (s.size() - i >= 16) {
    __m128i v = Load16(s.data() + i);
    if (unsigned stop = ~WordBits(v) & 0xFFFFu) {
      auto n = static_cast<size_t>(std::countr_zero(stop));
      return {i + n, kMark ? KeywordIn(v, n) : kNotKeyword};
    }
  }
#endif
  return WordAtLength<kMark>(s, i);
}

// The index just past the quoted stretch that opens at `i`; npos when it is
// not closed. In strings a backslash escapes the next character; in
// backquoted names it is ordinary. A doubled quote stays inside. `plain`,
// when given, tells whether the body is its value as written (no escape, no
// doubled quote).
__attribute__((always_inline)) inline size_t SkipQuoted(std::string_view s, size_t i, bool* plain = nullptr) {
  const char q = s[i];
  const char escape = q == '`' ? q : '\\';
  bool escaped = false;
  for (size_t j = NextOf(s, i + 1, q, escape); j < s.size(); j = NextOf(s, j + 2, q, escape)) {
    // An escape, or a doubled quote, takes the character after it along.
    if (s[j] == '\\' && q != '`') {
      escaped = true;
      continue;
    }
    if (j + 1 < s.size() && s[j + 1] == q) {
      escaped = true;
      continue;
    }
    if (plain != nullptr) *plain = !escaped;
    return j + 1;
  }
  return std::string_view::npos;
}

// Whether the quoted stretch that opens at `i` with `q` is closed within
// the sixteen bytes after the quote with no escape and no doubled quote
// before its end (most names and strings are); `end` is then the index just
// past it. Any other is read by SkipQuoted.
__attribute__((always_inline)) inline bool ShortQuoted([[maybe_unused]] std::string_view s, [[maybe_unused]] size_t i,
                                                       [[maybe_unused]] char q, [[maybe_unused]] size_t& end) {
#if KUV_SQLGUARD_SSE2
  // The sixteen bytes after the quote, and one more after them.
  if (s.size() - i < 18) return false;
  __m128i v = Load16(s.data() + i + 1);
  size_t j;
  if (q == '`') {
    auto hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('`'))));
    if (hit == 0) return false;
    j = i + 1 + static_cast<size_t>(std::countr_zero(hit));
  } else {
    __m128i quote = q == '\'' ? _mm_set1_epi8('\'') : _mm_set1_epi8('"');
    auto hit = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
    if (hit == 0) return false;
    j = i + 1 + static_cast<size_t>(std::countr_zero(hit));
    // Not when the first is a backslash.
    if (s[j] != q) return false;
  }
  // Nor when the quote is doubled.
  if (s[j + 1] == q) return false;
  end = j + 1;
  return true;
#else
  return false;
#endif
}

// "-- " starts a comment only when a blank or control character (or the end)
// follows the two dashes.
inline bool IsDashComment(std::string_view s, size_t i) {
  if (s.compare(i, 2, "--") != 0) return false;
  return i + 2 >= s.size() || static_cast<unsigned char>(s[i + 2]) <= ' ';
}

// The length of the opener of an executable comment at `i` ("/*!" or
// "/*M!" and the version digits after it); 0 when there is none.
inline size_t ExecutableOpener(std::string_view s, size_t i) {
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

// The index just past the line comment that opens at `i`.
inline size_t LineCommentEnd(std::string_view s, size_t i) {
  size_t nl = s.find('\n', i);
  return nl == std::string_view::npos ? s.size() : nl + 1;
}

// The index just past the ordinary block comment that opens at `i`; npos
// when it is not closed.
inline size_t BlockCommentEnd(std::string_view s, size_t i) {
  size_t end = s.find("*/", i + 2);
  return end == std::string_view::npos ? std::string_view::npos : end + 2;
}

// The index just past the line comment or ordinary block comment at `i`;
// `i` when none starts there, npos when a block comment is not closed.
inline size_t SkipComment(std::string_view s, size_t i) {
  if (s[i] == '#' || IsDashComment(s, i)) return LineCommentEnd(s, i);
  if (s.compare(i, 2, "/*") == 0 && ExecutableOpener(s, i) == 0) return BlockCommentEnd(s, i);
  return i;
}

// Decodes the body of a quoted string; `i` is at the opening quote.
__attribute__((noinline)) inline std::string StringValue(std::string_view s, size_t i, size_t end) {
  char q = s[i];
  std::string out;
  out.reserve(end - i);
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

__attribute__((noinline)) inline std::string NameValue(std::string_view s, size_t i, size_t end) {
  std::string out;
  out.reserve(end - i);
  for (size_t j = i + 1; j + 1 < end; ++j) {
    out += s[j];
    if (s[j] == '`') ++j;
  }
  return out;
}

// The length of the operator or punctuation at `i`, the longest that
// matches; 0 when none starts there.
inline size_t OpLength(std::string_view s, size_t i) {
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

// The index just past the number at `i` (a digit, or a dot before a
// digit): 0x.. and 0b.. digits, or an integer, decimal or float. `type`
// says which; npos when the number runs into a word.
inline size_t NumberEnd(std::string_view s, size_t i, Tok& type) {
  if (s[i] == '0' && i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'b')) {
    bool hex = s[i + 1] == 'x';
    size_t j = i + 2;
    while (j < s.size() && (hex ? IsHex(s[j]) : (s[j] == '0' || s[j] == '1'))) ++j;
    if (j > i + 2 && (j == s.size() || !IsWordChar(s[j]))) {
      type = hex ? Tok::kHex : Tok::kBit;
      return j;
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
  if (j < s.size() && IsWordChar(s[j])) return std::string_view::npos;
  type = Tok::kNumber;
  return j;
}

// Reads the text, giving each token to `sink` as it is read, the last one
// kEnd: `sink.Take(token, end)`, `end` being where the token ends in the
// text (past its closing quote, for a quoted one), returns false to stop
// the reading, and `sink.Keep(value)` keeps a decoded value (a string or
// name not written out as it is) for as long as the sink needs it and
// returns where it is.
// False when the text cannot be read or the sink stopped. `kMark` says
// whether keywords (and so reserved words) are told apart.
template <bool kMark, typename Sink>
__attribute__((always_inline)) inline bool Read(std::string_view s, Sink& sink) {
  const char* const d = s.data();
  const size_t size = s.size();
  bool in_executable = false;
  bool spaced = false;
  size_t i = 0;
  // The type of the last token; kEnd before the first.
  Tok last = Tok::kEnd;
  // Gives the sink a token the reading has gone past (to `i`), and reads the
  // blank after it when one follows: most tokens are followed by one space
  // or by nothing.
  auto take = [&](const Token& t) __attribute__((always_inline)) {
    last = t.type;
    if (!sink.Take(t, i)) return false;
    spaced = false;
    if (i < size && d[i] == ' ') {
      spaced = true;
      ++i;
    }
    return true;
  };
  // A quoted name (kQuoted) or string at `i`, opened by `q`.
  auto quoted = [&](Tok type, char q) __attribute__((always_inline)) {
    const size_t start = i;
    bool plain = true;
    size_t end;
    if (!ShortQuoted(s, start, q, end)) {
      end = SkipQuoted(s, start, &plain);
      if (end == std::string_view::npos) return false;
    }
    // A value that differs from the written body is decoded and kept.
    std::string_view text(d + start + 1, end - start - 2);
    if (!plain) text = sink.Keep(type == Tok::kQuoted ? NameValue(s, start, end) : StringValue(s, start, end));
    i = end;
    return take(Token{.type = type, .spaced = spaced, .pos = start, .text = text});
  };
  while (i < size) {
    const size_t start = i;
    const char c = d[i];
    // The character after the first, or none at the end.
    auto next = [&] { return i + 1 < size ? d[i + 1] : '\0'; };
    // Cases that end the switch read an operator this long at `start`.
    size_t op = 1;
    // One jump on what the first character can start.
    switch (kStarts[static_cast<unsigned char>(c)]) {
      case kHexBitStart:
        if (next() == '\'') {
          // X'..' and B'..'.
          size_t end = s.find('\'', i + 2);
          if (end == std::string_view::npos) return false;
          bool hex = c == 'x' || c == 'X';
          for (size_t j = i + 2; j < end; ++j) {
            if (hex ? !IsHex(d[j]) : (d[j] != '0' && d[j] != '1')) return false;
          }
          i = end + 1;
          if (!take(Token{.type = hex ? Tok::kHex : Tok::kBit,
                          .spaced = spaced,
                          .pos = start,
                          .text = {d + start + 2, end - start - 2}})) {
            return false;
          }
          continue;
        }
        [[fallthrough]];
      case kWordStart: {
        WordRead word = WordAt<kMark>(s, i);
        i = word.end;
        if (!take(Token{.type = Tok::kWord,
                        .spaced = spaced,
                        .reserved = word.keyword < kReservedCount,
                        .keyword = word.keyword,
                        .pos = start,
                        .text = {d + start, i - start}})) {
          return false;
        }
        continue;
      }
      case kSpace:
        i = SpaceEnd(s, i + 1);
        spaced = true;
        continue;
      case kQuote:
        if (!quoted(Tok::kString, c)) return false;
        continue;
      case kBackquote:
        if (!quoted(Tok::kQuoted, '`')) return false;
        continue;
      case kDot:
        if (last == Tok::kWord || last == Tok::kQuoted || !IsDigit(next())) break;
        [[fallthrough]];
      case kDigit: {
        Tok type = Tok::kNumber;
        size_t end = NumberEnd(s, i, type);
        if (end == std::string_view::npos) return false;
        size_t from = type == Tok::kNumber ? start : start + 2;
        i = end;
        if (!take(Token{.type = type, .spaced = spaced, .pos = start, .text = {d + from, end - from}})) return false;
        continue;
      }
      case kHash:
        i = LineCommentEnd(s, i);
        spaced = true;
        continue;
      case kDash:
        if (IsDashComment(s, i)) {
          i = LineCommentEnd(s, i);
          spaced = true;
          continue;
        }
        op = OpLength(s, i);
        break;
      case kSlash:
        if (next() != '*') break;
        if (size_t n = ExecutableOpener(s, i)) {
          if (in_executable) return false;
          in_executable = true;
          i += n;
        } else {
          i = BlockCommentEnd(s, i);
          if (i == std::string_view::npos) return false;
        }
        spaced = true;
        continue;
      case kStar:
        if (in_executable && next() == '/') {
          in_executable = false;
          i += 2;
          spaced = true;
          continue;
        }
        break;
      case kAt: {
        bool system = next() == '@';
        size_t j = i + (system ? 2 : 1);
        size_t name = j;
        if (j < size && (d[j] == '\'' || d[j] == '"' || d[j] == '`')) {
          j = SkipQuoted(s, j);
          if (j == std::string_view::npos) return false;
        } else {
          while (j < size && (IsWordChar(d[j]) || d[j] == '.')) ++j;
        }
        i = j;
        if (!take(Token{.type = system ? Tok::kSystemVariable : Tok::kVariable,
                        .spaced = spaced,
                        .pos = start,
                        .text = {d + name, j - name}})) {
          return false;
        }
        continue;
      }
      case kBackslash:
        if (next() != 'N') return false;
        i += 2;
        if (!take(Token{.type = Tok::kNullEscape, .spaced = spaced, .pos = start, .text = {d + start, 2}})) {
          return false;
        }
        continue;
      case kQuestion:
        ++i;
        if (!take(Token{.type = Tok::kParam, .spaced = spaced, .pos = start, .text = {d + start, 1}})) return false;
        continue;
      case kOneChar: break;
      case kOpChar: op = OpLength(s, i); break;
      case kBad: return false;
      default: __builtin_unreachable();
    }
    i += op;
    if (!take(Token{
            .type = Tok::kOp, .spaced = spaced, .op = op == 1 ? c : '\0', .pos = start, .text = {d + start, op}})) {
      return false;
    }
  }
  if (in_executable) return false;
  return sink.Take(Token{.type = Tok::kEnd, .spaced = spaced, .pos = size}, size);
}

}  // namespace kuv::sqlguard::mysql::reading
