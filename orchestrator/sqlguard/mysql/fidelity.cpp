#include "sqlguard/mysql/fidelity.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/mysql/lexer.h"
#include "sqlguard/mysql/lexer_read.h"

namespace kuv::sqlguard::mysql {
namespace {

constexpr std::string_view kUnreadable = "The statement could not be read back after the hidden field was replaced.";

// How a value reads after "the value ": a string in double quotes.
std::string Readable(const Literal& l) {
  switch (l.lit) {
    case Lit::kString: return fmt::format("{}{}{}", l.introducer, l.introducer.empty() ? "" : " ", base::Quote(l.text));
    case Lit::kHex: return fmt::format("X'{}'", base::AsciiUpper(l.text));
    case Lit::kBit: return fmt::format("b'{}'", l.text);
    case Lit::kNull: return "NULL";
    case Lit::kTrue: return "TRUE";
    case Lit::kFalse: return "FALSE";
    default: return std::string(l.text);
  }
}

uint32_t Load4(const char* p) {
  uint32_t out;
  std::memcpy(&out, p, sizeof out);
  return out;
}

// Whether two texts are the same. Most names and values are a few
// characters long: compared in place, a few bytes at a time (the last
// piece may overlap the one before), rather than by a call.
__attribute__((always_inline)) inline bool Same(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (reading::Load8(x + i) != reading::Load8(y + i)) return false;
    }
    return reading::Load8(x + n - 8) == reading::Load8(y + n - 8);
  }
  if (n >= 4) return Load4(x) == Load4(y) && Load4(x + n - 4) == Load4(y + n - 4);
  // One to three bytes: the first, the middle and the last are all of them.
  return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
}

// Compares the tokens of the restored text, as they are read, with what the
// restorer wrote, and counts the statement ends; it keeps no token. Which
// words are reserved does not matter here: every token is compared with
// what was written in its place.
class ReadBack {
 public:
  ReadBack(const Writing& writing, std::string_view text, std::string_view sent)
      : at_(writing.Values.data()), end_(writing.Values.data() + writing.Values.size()), text_(text), sent_(sent) {
    Watch();
  }

  // The token read, ending at `end`. False stops the reading: the text is
  // unreadable whatever comes after.
  __attribute__((always_inline)) bool Take(const Token& tok, size_t end) {
    // A value or introducer read as written is no statement end, and a text
    // refused is still read to its end for its statement ends: every token
    // counts.
    semicolons_ += tok.op == ';';
    // Most tokens lie between the values: nothing to see.
    if (tok.pos < watch_ && tok.type != Tok::kEnd) return true;
    // Most values are names and numbers read as written in their place and
    // ending where they were written: the token after one starts past it,
    // and nothing else is to be seen of it. So it is with a string, as long
    // as the next token is plainly no string (strings side by side read as
    // one value).
    if (const Written* w = sought_; tok.pos == w->Pos && end == w->End && tok.type == w->Type && !w->Function &&
                                    w->Introducer.empty() && Same(tok.text, w->Value) &&
                                    (tok.type != Tok::kString || NoStringAt(end))) {
      ++at_;
      sought_ = at_ != end_ ? at_ : &kNothing;
      watch_ = sought_->Pos;
      return true;
    }
    // The end of a text whose values were all read as written: nothing is
    // left to look at.
    if (tok.type == Tok::kEnd && at_ == end_ && phase_ == Phase::kSeek) return true;
    return Look(tok.type, tok.spaced, tok.pos, tok.text);
  }

  // A decoded value is compared as soon as its token is taken.
  std::string_view Keep(std::string value) {
    decoded_ = std::move(value);
    return decoded_;
  }

  // Once the whole text was read: empty when it reads back as written.
  std::string Result(size_t semicolons) && {
    if (semicolons_ != semicolons) return std::string(kUnreadable);
    return std::move(refusal_);
  }

 private:
  enum class Phase { kSeek, kIntroduced, kValued };

  // Stands for no value sought: no token starts where it does.
  static constexpr Written kNothing{.Pos = SIZE_MAX};

  // Whether the token after one ending at `end` is surely no string: the
  // text ends there, or it goes on, after at most one space, with a letter
  // (a word, X'..' or B'..': an introducer is a word too), a comma, a
  // closing parenthesis or a statement end. Anything else (a quote, a
  // comment, more space) is left to the slow path.
  bool NoStringAt(size_t end) const {
    const size_t n = text_.size();
    const char* d = text_.data();
    if (end < n && d[end] == ' ') ++end;
    if (end >= n) return true;
    const char c = d[end];
    return static_cast<unsigned>((c | 0x20) - 'a') < 26u || c == ',' || c == ')' || c == ';';
  }

  // Says which tokens are to be looked at from here.
  void Watch() {
    bool seeking = !refused_ && phase_ == Phase::kSeek;
    sought_ = seeking && at_ != end_ ? at_ : &kNothing;
    watch_ = seeking || refused_ ? sought_->Pos : 0;
  }

  // The rest, for the few tokens that need it; given as the parts of the
  // token that matter here, which the reading holds in registers.
  __attribute__((noinline)) bool Look(Tok type, bool spaced, size_t pos, std::string_view text) {
    bool going = Step(Token{.type = type, .spaced = spaced, .pos = pos, .text = text});
    Watch();
    return going;
  }

  bool Step(const Token& tok) {
    if (refused_) return true;
    switch (phase_) {
      case Phase::kIntroduced:
        if (JoinedIntroducer(at_->Introducer) && tok.spaced) return Otherwise();
        return Value(tok);
      case Phase::kValued:
        // The token after a value must start past it and, after a string,
        // not be a string: strings side by side read as one value.
        if (tok.pos < at_->End || (at_->Type == Tok::kString && tok.type == Tok::kString)) return Otherwise();
        if (at_->Function && !Named()) return true;
        ++at_;
        phase_ = Phase::kSeek;
        break;
      case Phase::kSeek: break;
    }
    if (at_ == end_ || (tok.type != Tok::kEnd && tok.pos < at_->Pos)) return true;
    if (tok.pos != at_->Pos) return Otherwise();
    if (at_->Introducer.empty()) return Value(tok);
    if (tok.type != Tok::kWord || !Same(tok.text, at_->Introducer)) return Otherwise();
    phase_ = Phase::kIntroduced;
    return true;
  }

  bool Value(const Token& tok) {
    if (tok.type != at_->Type || !Same(tok.text, at_->Value)) return Otherwise();
    phase_ = Phase::kValued;
    return true;
  }

  // The current value does not read back as written.
  bool Otherwise() {
    if (at_->Item == nullptr) return false;
    Refuse(fmt::format(
        "the value {} cannot be kept as it is while a hidden field is replaced. Write the value a different way, or "
        "name the columns you want without the hidden ones.",
        Readable(*at_->Item)));
    return true;
  }

  // Whether the statement as sent names the current function.
  bool Named() {
    // Most statements call no function: the text is lowered only for those that do.
    if (lowered_.empty()) lowered_ = base::AsciiLower(sent_);
    std::string name = base::AsciiLower(at_->Value);
    if (lowered_.find(name) != std::string::npos) return true;
    // A backquote in a name is written doubled.
    if (name.find('`') != std::string::npos) {
      std::string quoted = QuoteName(name);
      if (lowered_.find(std::string_view(quoted).substr(1, quoted.size() - 2)) != std::string::npos) return true;
    }
    Refuse(fmt::format(
        "{} cannot be kept as it is while a hidden field is replaced. Name the columns you want without the hidden "
        "ones, and the statement runs untouched.",
        base::AsciiUpper(at_->Value)));
    return false;
  }

  void Refuse(std::string reason) {
    refusal_ = std::move(reason);
    refused_ = true;
  }

  const Written* at_;
  const Written* end_;
  std::string_view text_;
  std::string_view sent_;
  Phase phase_ = Phase::kSeek;
  // The value whose place is sought, while one is; and where the next token
  // to look at starts: the sought value's place, 0 while a value or
  // introducer is being read (the token after it is looked at too), past
  // any text once there is nothing more to look at.
  const Written* sought_ = &kNothing;
  size_t watch_ = 0;
  size_t semicolons_ = 0;
  bool refused_ = false;
  std::string refusal_;
  std::string lowered_;
  std::string decoded_;
};

__attribute__((flatten)) bool ReadBackInto(std::string_view text, ReadBack& back) {
  return reading::Read<false>(text, back);
}

}  // namespace

std::string Faithful(std::string_view text, const Writing& writing, std::string_view sent) {
  // One pass reads the text, each value in its place, and counts the
  // statement ends. A text that cannot be read, or that ends another
  // number of statements than were written, is unreadable whatever else
  // is wrong with it.
  ReadBack back(writing, text, sent);
  if (!ReadBackInto(text, back)) return std::string(kUnreadable);
  return std::move(back).Result(writing.Semicolons);
}

}  // namespace kuv::sqlguard::mysql
