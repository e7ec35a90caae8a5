/*
 * Splits HTML from mail bodies into tokens and turns it into readable plain text. Tokenizer::Next
 * walks the input once, with i_ as its position and raw_ naming an element whose content must be
 * read without looking for tags. IsHTML uses the tokens to decide whether a body is HTML at all;
 * ReadHTML uses them to gather visible text, line breaks and link targets, then passes the result
 * through Tidy. Unescape decodes character references for both text and attribute values.
 */
#include "mail/html.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"
#include "base/utf8.h"

namespace kuv::mail::html {

namespace {

// Declared ahead of the include because the table below is made of these. Lookup does a binary
// search, so the entries must stay sorted by Name in byte order.
struct NamedReference {
  std::string_view Name;
  std::string_view Value;
};

#include "mail/html_entities.inc"

// Bounds the lengths Unescape tries; a longer table name would never match. HTML's longest,
// "CounterClockwiseContourIntegral;", has 32 characters with its semicolon.
constexpr size_t kLongestName = 32;

// The code points HTML gives the C1 range of numeric references.
constexpr std::array<char32_t, 32> kWindows1252 = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                                   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

std::optional<std::string_view> Lookup(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                             [](const NamedReference& r, std::string_view n) { return r.Name < n; });
  if (it != std::end(kNamedReferences) && it->Name == name) return it->Value;
  return std::nullopt;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that have no content and no end tag. ReadHTML must not begin or deepen a hidden region
// on one, as no end tag would come to close it.
bool Void(std::string_view n) {
  return OneOf(n,
               {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"});
}

// Only these names make IsHTML say yes, so plain text with something like "<john>" in it is not
// taken for HTML.
bool Known(std::string_view n) {
  return OneOf(n, {"html", "head",    "body",       "meta",   "title",  "style",  "p",  "div", "span", "br",
                   "hr",   "a",       "img",        "b",      "strong", "i",      "em", "u",   "s",    "small",
                   "font", "center",  "table",      "thead",  "tbody",  "tfoot",  "tr", "td",  "th",   "ul",
                   "ol",   "li",      "blockquote", "pre",    "code",   "h1",     "h2", "h3",  "h4",   "h5",
                   "h6",   "section", "header",     "footer", "main",   "article"});
}

// Elements that put a line break at both their start and their end. "br" is absent because
// ReadHTML handles it at the start tag only.
bool Breaks(std::string_view n) {
  return OneOf(n, {"p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "table", "blockquote"});
}

bool Skipped(std::string_view n) { return OneOf(n, {"head", "style", "title", "script"}); }

// display:none in a style attribute, in any case and with blanks around the colon.
bool HiddenStyle(std::string_view style) {
  std::string s = base::AsciiLower(style);
  // A failed match moves on to the next "display", so "display:block; display : None" is still
  // found by its second declaration.
  for (size_t at = s.find("display"); at != std::string::npos; at = s.find("display", at + 1)) {
    size_t i = at + 7;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != ':') continue;
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (s.compare(i, 4, "none") == 0) return true;
  }
  return false;
}

}  // namespace

// Decodes numeric and named character references in one pass; what does not form a reference stays
// as written. Decoded output is not scanned again, so "&#38;lt;" becomes "&lt;" and not "<".
std::string Unescape(std::string_view s, bool in_attribute) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      size_t digits = j;
      uint64_t v = 0;
      while (j < s.size() &&
             (hex ? std::isxdigit(static_cast<unsigned char>(s[j])) != 0 : (s[j] >= '0' && s[j] <= '9'))) {
        // Setting bit 0x20 turns an upper-case letter into lower case, so both "A" and "a" give
        // 10.
        int d = s[j] <= '9' ? s[j] - '0' : (s[j] | 0x20) - 'a' + 10;
        // Once past the largest code point the value stops growing. However many digits follow, it
        // cannot wrap round to a valid number, and it ends as U+FFFD.
        if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        ++j;
      }
      // Without digits, as in "&#;", this is no reference: the "&" is kept and the rest is read as
      // ordinary text.
      if (j == digits) {
        out.push_back(s[i++]);
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      char32_t r = static_cast<char32_t>(v);
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) r = 0xFFFD;
      // "&#150;" is 0x96, index 22, and becomes U+2013, an en dash, instead of a control
      // character.
      if (v >= 0x80 && v <= 0x9F) r = kWindows1252[v - 0x80];
      base::AppendRune(out, r);
      i = j;
      continue;
    }
    bool done = false;
    // The longest name is tried first, so with both "not" and "notin;" in the table, "&notin;" is
    // read as the longer one.
    for (size_t len = std::min(kLongestName, s.size() - j); len > 0; --len) {
      std::string_view name = s.substr(j, len);
      auto v = Lookup(name);
      if (!v) continue;
      // Query strings often contain a bare "&". With "copy" in the table, an href holding
      // "?a=1&copy=2" stays as it is, while the same characters in text would be decoded.
      if (in_attribute && name.back() != ';' && j + len < s.size() && (IsAlnum(s[j + len]) || s[j + len] == '=')) {
        break;
      }
      out.append(*v);
      i = j + len;
      done = true;
      break;
    }
    if (!done) out.push_back(s[i++]);
  }
  return out;
}

// Returns the content up to the matching end tag, or all remaining input when there is none. i_ is
// left on the "</", so the end tag becomes a token of its own.
std::string Tokenizer::RawUntilEnd(std::string_view name, bool references) {
  size_t from = i_;
  size_t at = i_;
  for (;;) {
    at = s_.find("</", at);
    if (at == std::string_view::npos) {
      at = s_.size();
      break;
    }
    size_t after = at + 2 + name.size();
    // The character after the name is checked too, so "</styles>" does not end a style element.
    if (after <= s_.size() && base::EqualFoldAscii(s_.substr(at + 2, name.size()), name) &&
        (after == s_.size() || IsSpace(s_[after]) || s_[after] == '/' || s_[after] == '>')) {
      break;
    }
    at += 2;
  }
  i_ = at;
  std::string_view raw = s_.substr(from, at - from);
  return references ? Unescape(raw, false) : std::string(raw);
}

// Reads one tag with its attributes and sets i_ just past its ">". The caller has already checked
// that a letter follows "<" or "</", so the name is never empty.
bool Tokenizer::Tag(Token& t) {
  // s_[i_] == '<' and a tag starts here.
  bool end = s_[i_ + 1] == '/';
  size_t j = i_ + (end ? 2 : 1);
  std::string name;
  while (j < s_.size() && !IsSpace(s_[j]) && s_[j] != '/' && s_[j] != '>') {
    name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s_[j]))));
    ++j;
  }
  t = Token{.Type = end ? Token::kEnd : Token::kStart, .Data = std::move(name)};
  for (;;) {
    while (j < s_.size() && (IsSpace(s_[j]) || s_[j] == '/')) {
      // Only a slash directly before ">" marks the tag as self-closing; other slashes merely
      // separate attributes.
      if (s_[j] == '/' && j + 1 < s_.size() && s_[j + 1] == '>') {
        if (!end) t.Type = Token::kSelfClosing;
        ++j;
        break;
      }
      ++j;
    }
    if (j >= s_.size()) {
      i_ = s_.size();
      return false;  // a tag cut off by the end of the input is dropped
    }
    if (s_[j] == '>') {
      i_ = j + 1;
      return true;
    }
    std::string attr;
    // The first character is taken whatever it is, even "=", so each round moves forward and the
    // loop ends on malformed input.
    attr.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s_[j++]))));
    while (j < s_.size() && !IsSpace(s_[j]) && s_[j] != '/' && s_[j] != '>' && s_[j] != '=') {
      attr.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s_[j++]))));
    }
    while (j < s_.size() && IsSpace(s_[j])) ++j;
    std::string value;
    if (j < s_.size() && s_[j] == '=') {
      ++j;
      while (j < s_.size() && IsSpace(s_[j])) ++j;
      if (j < s_.size() && (s_[j] == '"' || s_[j] == '\'')) {
        char q = s_[j++];
        size_t close = s_.find(q, j);
        // An unclosed quote swallows the rest of the input, and the whole tag is then dropped as
        // cut off.
        if (close == std::string_view::npos) close = s_.size();
        value = Unescape(s_.substr(j, close - j), true);
        j = std::min(close + 1, s_.size());
      } else {
        // A slash belongs to an unquoted value: "<a href=x/>" gives the value "x/" and a normal
        // start tag.
        size_t k = j;
        while (k < s_.size() && !IsSpace(s_[k]) && s_[k] != '>') ++k;
        value = Unescape(s_.substr(j, k - j), true);
        j = k;
      }
    }
    // A repeated attribute overwrites the earlier value; attributes on an end tag are parsed but
    // not kept.
    if (!end) t.Attr[attr] = std::move(value);
  }
}

// Puts the next token in `t` and returns true, or returns false at the end of the input. Text may
// come in several pieces, so callers should join neighbouring text tokens.
bool Tokenizer::Next(Token& t) {
  if (!raw_.empty()) {
    std::string name = std::move(raw_);
    raw_.clear();
    // Entities are decoded inside these two elements, while the content of script, style and the
    // others stays literal.
    bool references = name == "title" || name == "textarea";
    if (name == "plaintext") {
      t = Token{.Type = Token::kText, .Data = std::string(s_.substr(i_))};
      i_ = s_.size();
      return !t.Data.empty();
    }
    std::string text = RawUntilEnd(name, references);
    // An empty element, such as "<title></title>", yields no text token and falls through to its
    // end tag.
    if (!text.empty()) {
      t = Token{.Type = Token::kText, .Data = std::move(text)};
      return true;
    }
  }
  while (i_ < s_.size()) {
    if (s_[i_] != '<') {
      size_t lt = s_.find('<', i_ + 1);
      // A "<" that starts no markup is text: gather up to the next markup.
      for (; lt != std::string_view::npos; lt = s_.find('<', lt + 1)) {
        if (lt + 1 < s_.size() &&
            (IsAlpha(s_[lt + 1]) || s_[lt + 1] == '/' || s_[lt + 1] == '!' || s_[lt + 1] == '?')) {
          break;
        }
      }
      if (lt == std::string_view::npos) lt = s_.size();
      t = Token{.Type = Token::kText, .Data = Unescape(s_.substr(i_, lt - i_), false)};
      i_ = lt;
      return true;
    }
    std::string_view rest = s_.substr(i_);
    if (rest.starts_with("<!--")) {
      size_t close = s_.find("-->", i_ + 4);
      // An unclosed comment runs to the end of the input.
      size_t stop = close == std::string_view::npos ? s_.size() : close;
      t = Token{.Type = Token::kComment, .Data = std::string(s_.substr(i_ + 4, stop - i_ - 4))};
      i_ = close == std::string_view::npos ? s_.size() : close + 3;
      return true;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      size_t close = s_.find('>', i_ + 2);
      size_t stop = close == std::string_view::npos ? s_.size() : close;
      std::string_view inner = s_.substr(i_ + 2, stop - i_ - 2);
      bool doctype = rest.starts_with("<!") && inner.size() >= 7 && base::EqualFoldAscii(inner.substr(0, 7), "doctype");
      t = Token{.Type = doctype ? Token::kDoctype : Token::kComment, .Data = std::string(inner)};
      i_ = close == std::string_view::npos ? s_.size() : close + 1;
      return true;
    }
    if (rest.size() >= 2 && (IsAlpha(rest[1]) || (rest[1] == '/' && rest.size() >= 3 && IsAlpha(rest[2])))) {
      if (!Tag(t)) return false;
      if (t.Type == Token::kStart && OneOf(t.Data, {"script", "style", "title", "textarea", "xmp", "iframe", "noembed",
                                                    "noframes", "plaintext"})) {
        // Takes effect on the next call, which reads the content before looking for markup. A
        // self-closing form does not get here.
        raw_ = t.Data;
      }
      return true;
    }
    if (rest.starts_with("</")) {
      // "</" not followed by a letter: "</>" vanishes, anything else is a comment.
      size_t close = s_.find('>', i_ + 2);
      i_ = close == std::string_view::npos ? s_.size() : close + 1;
      continue;
    }
    t = Token{.Type = Token::kText, .Data = "<"};
    ++i_;
    return true;
  }
  return false;
}

// True at the first doctype or listed tag, whether start or end tag. Comments and unknown tags are
// not enough.
bool IsHTML(std::string_view body) {
  Tokenizer z(body);
  Token t;
  while (z.Next(t)) {
    if (t.Type == Token::kDoctype) return true;
    if ((t.Type == Token::kStart || t.Type == Token::kEnd || t.Type == Token::kSelfClosing) && Known(t.Data)) {
      return true;
    }
  }
  return false;
}

// Gives the address to print after a link, or an empty string when it adds nothing: other schemes,
// or a target the link text already shows. "mailto:jo?subject=hi" yields "jo".
std::string LinkTarget(std::string_view href, std::string_view text) {
  href = base::TrimSpace(href);
  text = base::TrimSpace(text);
  std::string target;
  if (href.size() >= 7 && base::EqualFoldAscii(href.substr(0, 7), "mailto:")) {
    std::string_view rest = href.substr(7);
    target = std::string(rest.substr(0, rest.find('?')));
  } else if ((href.size() >= 7 && base::EqualFoldAscii(href.substr(0, 7), "http://")) ||
             (href.size() >= 8 && base::EqualFoldAscii(href.substr(0, 8), "https://"))) {
    target = std::string(href);
  }
  if (target.empty()) return "";
  std::string_view bare = target;
  // The slash is dropped for the comparison only, so text without it still counts as showing the
  // address. The returned target keeps it.
  if (bare.ends_with('/')) bare.remove_suffix(1);
  if (text.find(bare) != std::string_view::npos) return "";
  return target;
}

std::string ReadHTML(std::string_view html, bool links) {
  Tokenizer z(html);
  Token t;
  std::string out;
  int skip = 0;
  // Name of the element that began a hidden region, and how many elements of that name are open.
  // Other tags inside are ignored, so unbalanced ones cannot end it early.
  std::optional<std::pair<std::string, int>> hidden;
  // Where the link's text starts in `out`, and its href. An offset stays valid when the string
  // grows and moves.
  std::optional<std::pair<size_t, std::string>> link;
  while (z.Next(t)) {
    switch (t.Type) {
      case Token::kText:
        if (skip == 0 && !hidden) out.append(t.Data);
        break;
      case Token::kStart:
      case Token::kSelfClosing: {
        if (hidden) {
          // For a hidden div holding another div the count goes 1, 2, 1, 0, so text shows again
          // only after the outer end tag.
          if (t.Data == hidden->first && !Void(t.Data)) ++hidden->second;
          break;
        }
        auto style = t.Attr.find("style");
        if (!Void(t.Data) && style != t.Attr.end() && HiddenStyle(style->second)) {
          hidden = std::pair{t.Data, 1};
          break;
        }
        if (t.Data == "a") {
          if (links) {
            auto href = t.Attr.find("href");
            link = std::pair{out.size(), href == t.Attr.end() ? std::string() : href->second};
          }
        } else if (Breaks(t.Data) || t.Data == "br") {
          out.push_back('\n');
        } else if (Skipped(t.Data)) {
          ++skip;
        }
        break;
      }
      case Token::kEnd:
        if (hidden) {
          if (t.Data == hidden->first && --hidden->second == 0) hidden.reset();
          break;
        }
        if (t.Data == "a") {
          if (link) {
            std::string target = LinkTarget(link->second, std::string_view(out).substr(link->first));
            // A link reading "Docs" comes out as "Docs (target)".
            if (!target.empty()) out.append(" (" + target + ")");
            link.reset();
          }
        } else if (Breaks(t.Data)) {
          out.push_back('\n');
        } else if (Skipped(t.Data)) {
          // The guard keeps a stray end tag from making the count negative, which would suppress
          // all later text.
          if (skip > 0) --skip;
        }
        break;
      case Token::kComment:
      case Token::kDoctype: break;
    }
  }
  return Tidy(out);
}

// Normalises blanks within each line first, then limits runs of line breaks. The order matters: a
// line of nothing but blanks must be empty before it can count as part of a run.
std::string Tidy(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  bool first = true;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string line;
    bool blank = false;
    for (size_t i = 0; i < raw.size();) {
      if (raw[i] == ' ' || raw[i] == '\t') {
        blank = true;
        ++i;
        continue;
      }
      // U+00A0, the no-break space, takes two bytes in UTF-8, so both are skipped together and it
      // is treated like a normal space.
      if (raw.compare(i, 2, "\xc2\xa0") == 0) {
        blank = true;
        i += 2;
        continue;
      }
      // A run of blanks is written as one space, and only when another character follows: "a \t b
      // " becomes "a b".
      if (blank) line.push_back(' ');
      blank = false;
      line.push_back(raw[i++]);
    }
    if (!first) joined.push_back('\n');
    first = false;
    joined.append(base::TrimSpace(line));
  }
  std::string out;
  size_t newlines = 0;
  for (char c : joined) {
    if (c == '\n') {
      // Two breaks in a row are kept, which is one empty line; further ones are dropped until
      // another character resets the count.
      if (++newlines <= 2) out.push_back('\n');
      continue;
    }
    newlines = 0;
    out.push_back(c);
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace kuv::mail::html
