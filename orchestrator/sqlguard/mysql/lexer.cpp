/*
 * Turns MySQL text into token lists by running the shared reading loop with a sink that stores
 * what it is given. TokenBuffer lends each thread's one buffer to its first user and gives a
 * nested user a private one. A separate scan cuts executable comments out of a text, using the
 * same quote and comment helpers as the loop.
 */
#include "sqlguard/mysql/lexer.h"

#include <string>
#include <utility>

#include "sqlguard/mysql/lexer_read.h"

namespace kuv::sqlguard::mysql {
namespace {

using namespace reading;

// Keeps the tokens, and the values decoded for them, in a Tokens.
struct TokenList {
  Tokens& tokens;
  __attribute__((always_inline)) bool Take(const Token& t, size_t /*end*/) {
    tokens.list.push_back(t);
    return true;
  }
  // List nodes do not move when others are added, so earlier views stay valid.
  __attribute__((noinline)) std::string_view Keep(std::string value) {
    return tokens.decoded.emplace_front(std::move(value));
  }
};

template <bool kMark>
__attribute__((flatten)) bool ReadInto(std::string_view s, Tokens& tokens) {
  tokens.list.clear();
  tokens.decoded.clear();
  // A guess of one token per four bytes: 400 bytes reserve room for 108.
  tokens.list.reserve(s.size() / 4 + 8);
  TokenList list{tokens};
  return Read<kMark>(s, list);
}

}  // namespace

bool LexInto(std::string_view text, Tokens& out) { return ReadInto<true>(text, out); }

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
  // A private buffer was never lent, so the thread's flag must stay set for its outer user.
  if (own_) return;
  constexpr size_t kKeptTokens = 4096;
  // A text of 16356 bytes already reserves 4097 tokens, so its memory is given back here.
  if (tokens_->list.capacity() > kKeptTokens) *tokens_ = Tokens{};
  tokens_->decoded.clear();
  thread_tokens.lent = false;
}

bool IsReserved(std::string_view word) {
  for (char c : word) {
    // KeywordRun expects word characters only: byte 0x7F, for one, would fold onto _.
    if (!IsWordChar(c)) return false;
  }
  return !word.empty() && KeywordRun(word, 0, word.size()) < kReservedCount;
}

bool JoinedIntroducer(std::string_view word) { return !word.empty() && (word[0] == '_' || word == "N" || word == "n"); }

std::optional<Tokens> Lex(std::string_view s) {
  Tokens tokens;
  if (!LexInto(s, tokens)) return std::nullopt;
  // Moving the lists out leaves decoded strings in their nodes, so the tokens' views still hold.
  return tokens;
}

std::optional<std::string> StripExecutableComments(std::string_view s) {
  // Most texts hold no executable comment at all: without its opener
  // anywhere there is nothing to strip, and nothing is copied.
  bool opener = false;
  // Only a quick test: an opener inside a string passes too, and the loop below sorts that out.
  for (size_t at = s.find('/'); at != std::string_view::npos && !opener; at = s.find('/', at + 1)) {
    opener = s.compare(at, 3, "/*!") == 0 || s.compare(at, 4, "/*M!") == 0;
  }
  if (!opener) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  bool stripped = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t end = SkipQuoted(s, i);
      // An unclosed quote takes the rest of the text, copied unchanged.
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
  if (!stripped) return std::nullopt;
  return out;
}

}  // namespace kuv::sqlguard::mysql
