// Rich text: the text of the groups that are shown, paragraph by paragraph,
// with table cells joined by " | ", Unicode escapes with their fallbacks
// dropped, and bytes read in the code page the document selects.
#include <set>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "filetext/keeper.h"

namespace kuv::filetext {

namespace {

// The words whose group holds no body text. Word sets `skip_` on meeting one, and the closing
// brace restores the former value. The transparent comparator lets a string_view be looked up
// without building a string.
const std::set<std::string, std::less<>>& SkippedDestinations() {
  static const std::set<std::string, std::less<>> words = {"fonttbl",
                                                           "colortbl",
                                                           "stylesheet",
                                                           "info",
                                                           "pict",
                                                           "object",
                                                           "nonshppict",
                                                           "header",
                                                           "headerl",
                                                           "headerr",
                                                           "headerf",
                                                           "footer",
                                                           "footerl",
                                                           "footerr",
                                                           "footerf",
                                                           "footnote",
                                                           "fldinst",
                                                           "listtable",
                                                           "listoverridetable",
                                                           "rsidtbl",
                                                           "generator",
                                                           "themedata",
                                                           "colorschememapping",
                                                           "latentstyles",
                                                           "datastore",
                                                           "xmlnstbl",
                                                           "filetbl",
                                                           "revtbl",
                                                           "pgdsctbl"};
  return words;
}

// Gives the UTF-8 text that a control word stands for, or null when the word adds no text, in
// which case Word ignores it.
const char* Special(std::string_view word) {
  if (word == "tab") return "\t";
  if (word == "emdash") return "\u2014";
  if (word == "endash") return "\u2013";
  if (word == "lquote") return "\u2018";
  if (word == "rquote") return "\u2019";
  if (word == "ldblquote") return "\u201C";
  if (word == "rdblquote") return "\u201D";
  if (word == "bullet") return "\u2022";
  if (word == "emspace" || word == "enspace" || word == "qmspace") return " ";
  return nullptr;
}

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hexadecimal digit, which Symbol tests before combining
// two of them.
int Hex(char c) {
  if (Digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  // Code page 1252 applies until the document selects another. TextByte reads through `cp_`
  // without a check, so it must not become null.
  Reader(std::string_view in, Keeper& keeper) : in_(in), keeper_(keeper), cp_(CodePageOf(1252)) {}

  base::Result<void> Run() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_++];
      base::Result<void> step;
      // Bare line breaks only wrap the source and are no text; paragraphs end at control words or
      // at an escaped line break.
      if (c == '\r' || c == '\n') continue;
      if (c == '{') {
        // A group inherits the skipping state and the fallback count, and its end restores both,
        // so changes made inside it do not leak out. The code page is not saved and holds for the
        // rest of the document.
        stack_.push_back({skip_, uc_});
        drop_ = 0;
      } else if (c == '}') {
        // A closing brace without a partner is ignored, leaving the current state as it is.
        if (!stack_.empty()) {
          skip_ = stack_.back().skip;
          uc_ = stack_.back().uc;
          stack_.pop_back();
        }
        // A fallback cannot reach past a group's edge, so a count still pending is dropped at
        // either brace.
        drop_ = 0;
      } else if (c == '\\') {
        step = Control();
      } else {
        TextByte(static_cast<unsigned char>(c));
      }
      if (!step) return step;
    }
    // Writes the text after the last paragraph mark, which would otherwise stay in `line_`.
    return EndLine("");
  }

 private:
  struct State {
    bool skip;
    int uc;
  };

  base::Result<void> Control() {
    if (pos_ >= in_.size()) return {};
    const char c = in_[pos_];
    if (!Letter(c)) {
      ++pos_;
      return Symbol(c);
    }
    const size_t start = pos_;
    while (pos_ < in_.size() && Letter(in_[pos_])) ++pos_;
    const std::string_view word = in_.substr(start, pos_ - start);
    bool negative = false;
    if (pos_ < in_.size() && in_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    bool has_param = false;
    long long param = 0;
    while (pos_ < in_.size() && Digit(in_[pos_])) {
      has_param = true;
      // Further digits are consumed but no longer counted, which keeps the value at or below
      // 999999999, so that it also fits the int conversions in Word.
      if (param < 100000000) param = param * 10 + (in_[pos_] - '0');
      ++pos_;
    }
    if (negative) param = -param;
    // One space after a control word is its delimiter and not text; a second space is kept.
    if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
    return Word(word, has_param, param);
  }

  base::Result<void> Word(std::string_view word, bool has_param, long long param) {
    if (SkippedDestinations().contains(word)) {
      skip_ = true;
      return {};
    }
    // Handled before the `skip_` test because binary data also occurs inside skipped groups, where
    // its bytes could be mistaken for braces or backslashes. The jump is capped at the end of the
    // input.
    if (word == "bin" && has_param && param > 0) {
      pos_ = std::min(in_.size(), pos_ + static_cast<size_t>(param));
      return {};
    }
    if (skip_) return {};
    if (word == "par" || word == "line" || word == "sect" || word == "page") return EndLine("");
    if (word == "cell" || word == "nestcell") {
      // Each cell ends with a separator, and the row's end removes the last one: "a\cell
      // b\cell\row" grows to "a | b | " and is written as "a | b".
      line_ += " | ";
    } else if (word == "row" || word == "nestrow") {
      return EndLine(" | ");
    } else if (word == "u" && has_param) {
      Unicode(param);
    } else if (word == "uc" && has_param) {
      uc_ = static_cast<int>(param);
    } else if (word == "ansicpg" && has_param) {
      // An unknown code page leaves the current one in force.
      if (const CodePage* cp = CodePageOf(static_cast<int>(param))) cp_ = cp;
    } else if (const char* text = Special(word)) {
      line_ += text;
    }
    return {};
  }

  base::Result<void> Symbol(char c) {
    switch (c) {
      case '\r':
      case '\n': return EndLine("");
      case '\'': {
        if (pos_ + 2 > in_.size()) {
          pos_ = in_.size();
          return {};
        }
        const int hi = Hex(in_[pos_]);
        const int lo = Hex(in_[pos_ + 1]);
        pos_ += 2;
        // The decoded byte goes through TextByte, so an escaped byte can serve as the fallback of
        // a Unicode escape and be dropped like a plain one.
        if (hi >= 0 && lo >= 0) TextByte(static_cast<unsigned char>(hi * 16 + lo));
        return {};
      }
      // Marks a destination that readers may ignore; the rest of the group is skipped whatever
      // word follows.
      case '*': skip_ = true; return {};
      case '\\':
      case '{':
      case '}': TextByte(static_cast<unsigned char>(c)); return {};
      case '_':
        if (!skip_) line_ += '-';
        return {};
      case '~':
        if (!skip_) line_ += ' ';
        return {};
      default: return {};
    }
  }

  void TextByte(unsigned char b) {
    // Fallback bytes are counted off before the skip test and before decoding, so one byte uses up
    // one unit of `drop_`.
    if (drop_ > 0) {
      --drop_;
      return;
    }
    if (skip_) return;
    if (b < 0x80) {
      line_ += static_cast<char>(b);
    } else {
      base::AppendRune(line_, cp_->High[b - 0x80]);
    }
  }

  void Unicode(long long n) {
    drop_ = uc_;
    // The parameter is a signed 16-bit number, so values from 32768 on are written as negative:
    // -10179 means 55357, or 0xD83D.
    if (n < 0) n += 65536;
    const auto u = static_cast<char32_t>(n);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The first half of a surrogate pair waits here, across its own fallback bytes, for the
      // second half.
      high_ = u;
      return;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      // 0xD83D followed by 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A second half with no
      // first one becomes the replacement character.
      base::AppendRune(line_, high_ != 0 ? 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00) : 0xFFFD);
    } else {
      base::AppendRune(line_, u);
    }
    high_ = 0;
  }

  base::Result<void> EndLine(std::string_view suffix) {
    // Removes one separator at most, so an empty last cell still shows: "a |  | " becomes "a | ".
    if (!suffix.empty() && line_.ends_with(suffix)) line_.resize(line_.size() - suffix.size());
    line_ += '\n';
    // The keeper's result travels back through Control to Run, which stops reading at the first
    // error, ErrFull included.
    auto w = keeper_.Write(line_);
    line_.clear();
    return w;
  }

  std::string_view in_;
  size_t pos_ = 0;
  Keeper& keeper_;
  const CodePage* cp_;
  bool skip_ = false;
  int uc_ = 1;
  std::vector<State> stack_;
  int drop_ = 0;
  char32_t high_ = 0;
  std::string line_;
};

}  // namespace

base::Result<void> ReadRTF(std::string_view bytes, Keeper& keeper) {
  size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  // Leading blanks are passed over for this test only; the reader below starts at the first byte
  // of the input.
  if (!bytes.substr(i).starts_with("{\\rtf")) return base::Fail(Refuse("it is not a rich text document"));
  Reader reader(bytes, keeper);
  return reader.Run();
}

}  // namespace kuv::filetext
