// The MySQL lexer, reading text the way the server does where it matters
// for what a statement reads: backquoted names (a doubled backquote inside),
// strings in single or double quotes (ANSI_QUOTES off) with backslash
// escapes and doubled quotes, "#" and "-- " comments to the end of the line,
// "/* */" comments, and executable comments ("/*!", "/*!NNNNN", "/*M!")
// whose content is code. Anything it cannot read makes the whole text
// unreadable.
#pragma once

#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlguard/mysql/keywords.h"

namespace kuv::sqlguard::mysql {

enum class Tok {
  kWord,      // a bare name or keyword
  kQuoted,    // a backquoted name
  kString,    // a quoted string; text is its value
  kNumber,    // an integer, decimal or float as written
  kHex,       // X'..' or 0x..; text is the hex digits
  kBit,       // B'..' or 0b..; text is the binary digits
  kVariable,  // @name or @@name; text is the name as written after the @s
  kSystemVariable,
  kNullEscape,  // \N
  kOp,          // punctuation and operators
  kParam,       // ?
  kEnd,
};

struct Token {
  Tok type = Tok::kEnd;
  // Whether white space or a comment came right before.
  bool spaced = false;
  // A word that is reserved (never a bare name), known once at lexing.
  bool reserved = false;
  // Which of kKeywords a word is, in any case; kNotKeyword for any other
  // word or token.
  unsigned char keyword = kNotKeyword;
  // An operator or punctuation one character long: that character; else 0.
  char op = 0;
  // Byte offset in the text.
  size_t pos = 0;
  // The token's text, as the comments of Tok say: a view into the text read,
  // or into Tokens::decoded for a string or name whose value is not written
  // out as it is (escapes, doubled quotes). Words keep their case: keyword
  // tests go by `keyword`, or fold it.
  std::string_view text;
};

struct Tokens {
  // Ends with one kEnd.
  std::vector<Token> list;
  // The values of strings and names that had to be decoded; the tokens view
  // into them, so they stay where they are for the tokens' life.
  std::forward_list<std::string> decoded;
};

// The tokens of the text; none when the text holds an unterminated string,
// name or comment, or a character no token starts with. The tokens view into
// the text, which must outlive them.
std::optional<Tokens> Lex(std::string_view text);
// Lex into `out`, whose earlier tokens go and whose memory is reused; false
// when the text cannot be read.
bool LexInto(std::string_view text, Tokens& out);

// A token buffer for one reading: a text's tokens are done with once it is
// read, so each thread reads every text into the same memory (kept unless
// a very long text made it large), or into a fresh buffer while that one
// is lent.
class TokenBuffer {
 public:
  TokenBuffer();
  ~TokenBuffer();
  TokenBuffer(const TokenBuffer&) = delete;
  TokenBuffer& operator=(const TokenBuffer&) = delete;
  Tokens& operator*() { return *tokens_; }
  Tokens* operator->() { return tokens_; }

 private:
  Tokens* tokens_;
  std::optional<Tokens> own_;
};

// Whether a word as written is the keyword `upper`, in any case.
inline bool IsKeyword(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    if (c != upper[i]) return false;
  }
  return true;
}

// Whether a word, in any case, is reserved.
bool IsReserved(std::string_view word);

// Whether a word written before a string is a charset introducer (_utf8mb4,
// N), which makes one value of the string only when nothing comes between
// them.
bool JoinedIntroducer(std::string_view word);

// The text without its executable comments, each replaced by one space;
// none when it has none (the text stands as it is). Strings, names and
// ordinary comments are read as the server reads them, so a quote inside a
// comment opens nothing.
std::optional<std::string> StripExecutableComments(std::string_view text);

}  // namespace kuv::sqlguard::mysql
