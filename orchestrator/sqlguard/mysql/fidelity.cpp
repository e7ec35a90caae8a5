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
bool Same(std::string_view a, std::string_view b) {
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
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

bool IsSemicolon(const Token& tok) { return tok.type == Tok::kOp && tok.text.size() == 1 && tok.text[0] == ';'; }

// Compares the tokens of the restored text, as they are read, with what the
// restorer wrote, and counts the statement ends; it keeps no token. Which
// words are reserved does not matter here: every token is compared with
// what was written in its place.
class ReadBack {
 public:
  ReadBack(const Writing& writing, std::string_view sent)
      : at_(writing.Values.data()), end_(writing.Values.data() + writing.Values.size()), sent_(sent) {}

  // False stops the reading: the text is unreadable whatever comes after.
  __attribute__((always_inline)) bool Take(const Token& tok) {
    // A value or introducer read as written is no statement end, and a text
    // refused is still read to its end for its statement ends: every token
    // counts.
    semicolons_ += IsSemicolon(tok);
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
    if (lowered_.find(base::AsciiLower(at_->Value)) != std::string::npos) return true;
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
  std::string_view sent_;
  Phase phase_ = Phase::kSeek;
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
  ReadBack back(writing, sent);
  if (!ReadBackInto(text, back)) return std::string(kUnreadable);
  return std::move(back).Result(writing.Semicolons);
}

}  // namespace kuv::sqlguard::mysql
