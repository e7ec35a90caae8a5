#include "sqlguard/mysql/fidelity.h"

#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/mysql/lexer.h"

namespace kuv::sqlguard::mysql {
namespace {

constexpr std::string_view kUnreadable = "The statement could not be read back after the hidden field was replaced.";

// How a value reads after "the value ": a string in double quotes.
std::string Readable(const Literal& l) {
  switch (l.lit) {
    case Lit::kString: return (l.introducer.empty() ? "" : l.introducer + " ") + base::Quote(l.text);
    case Lit::kHex: return "X'" + base::AsciiUpper(l.text) + "'";
    case Lit::kBit: return "b'" + l.text + "'";
    case Lit::kNull: return "NULL";
    case Lit::kTrue: return "TRUE";
    case Lit::kFalse: return "FALSE";
    default: return l.text;
  }
}

// Whether two texts are the same. Most names and values are a few
// characters long: compared in place rather than by a call.
bool Same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool IsSemicolon(const Token& tok) { return tok.type == Tok::kOp && tok.text.size() == 1 && tok.text[0] == ';'; }

// Whether the tokens from `t` on read as `w`, alone in its place; `t` moves
// past them.
bool ReadsAs(const std::vector<Token>& toks, size_t& t, const Written& w) {
  if (toks[t].pos != w.Pos) return false;
  if (!w.Introducer.empty()) {
    if (toks[t].type != Tok::kWord || !Same(toks[t].text, w.Introducer)) return false;
    ++t;
    if (JoinedIntroducer(w.Introducer) && toks[t].spaced) return false;
  }
  const Token& tok = toks[t];
  if (tok.type != w.Type || !Same(tok.text, w.Value)) return false;
  const Token& next = toks[++t];
  if (next.pos < w.End) return false;
  // Strings side by side read as one value.
  return w.Type != Tok::kString || next.type != Tok::kString;
}

}  // namespace

std::string Faithful(std::string_view text, const Writing& writing, std::string_view sent) {
  TokenBuffer tokens;
  // Which words are reserved does not matter here: every token is compared
  // with what the restorer wrote in its place.
  if (!LexUnmarkedInto(text, *tokens)) return std::string(kUnreadable);
  const std::vector<Token>& toks = tokens->list;
  // A text that ends another number of statements than were written is
  // unreadable, whatever else is wrong with it.
  auto refuse = [&](std::string reason) {
    size_t semicolons = 0;
    for (const Token& tok : toks) semicolons += IsSemicolon(tok);
    return semicolons == writing.Semicolons ? reason : std::string(kUnreadable);
  };
  // One pass over the tokens counts the statement ends and reads each value
  // in its place.
  size_t semicolons = 0;
  size_t t = 0;
  // Most statements call no function: the text is lowered only for those that do.
  std::string lowered;
  for (const Written& w : writing.Values) {
    for (; toks[t].type != Tok::kEnd && toks[t].pos < w.Pos; ++t) semicolons += IsSemicolon(toks[t]);
    // On success the tokens read (a value and its introducer) are no statement ends.
    if (!ReadsAs(toks, t, w)) {
      if (w.Item == nullptr) return std::string(kUnreadable);
      return refuse(fmt::format(
          "the value {} cannot be kept as it is while a hidden field is replaced. Write the value a different way, "
          "or name the columns you want without the hidden ones.",
          Readable(*w.Item)));
    }
    if (!w.Function) continue;
    if (lowered.empty()) lowered = base::AsciiLower(sent);
    if (lowered.find(base::AsciiLower(w.Value)) == std::string::npos) {
      return refuse(fmt::format(
          "{} cannot be kept as it is while a hidden field is replaced. Name the columns you want without the hidden "
          "ones, and the statement runs untouched.",
          base::AsciiUpper(w.Value)));
    }
  }
  for (; t < toks.size(); ++t) semicolons += IsSemicolon(toks[t]);
  if (semicolons != writing.Semicolons) return std::string(kUnreadable);
  return "";
}

}  // namespace kuv::sqlguard::mysql
