// Plain text from an HTML mail body, and whether a body is HTML at all. The
// HTML is read token by token (no document tree): data, start, end and
// self-closing tags with their attributes, comments and doctypes, the raw
// text of script, style and the other raw-text elements, and character
// references resolved.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kuv::mail::html {

struct Token {
  enum Kind { kText, kStart, kEnd, kSelfClosing, kComment, kDoctype };
  Kind Type = kText;
  std::string Data;                         // text, or the tag's lower-case name
  std::map<std::string, std::string> Attr;  // lower-case names; a later duplicate wins
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view html) : s_(html) {}
  // The next token; false at the end of the input.
  bool Next(Token& t);

 private:
  bool Tag(Token& t);
  std::string RawUntilEnd(std::string_view name, bool references);

  std::string_view s_;
  size_t i_ = 0;
  std::string raw_;  // the element whose raw text comes next
};

// The text with its character references resolved; in an attribute a
// legacy reference followed by a letter, digit or "=" stays as written.
std::string Unescape(std::string_view text, bool in_attribute);

// True at the first tag of a known HTML element, or a doctype.
bool IsHTML(std::string_view body);
// The readable text; with `links`, a link's target after its words.
std::string ReadHTML(std::string_view html, bool links);
// The text to show after a link, or empty.
std::string LinkTarget(std::string_view href, std::string_view text);
// Blanks collapsed, lines trimmed, at most one empty line in a row, the
// whole trimmed.
std::string Tidy(std::string_view text);

}  // namespace kuv::mail::html
