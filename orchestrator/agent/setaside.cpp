/*
 * Decides how much of stored tool calls the model gets to see and writes the text that takes the
 * place of the rest. AnswerAsSent shortens a single large answer, SetAsideBoundary finds the step
 * from which calls stay whole, and the two note functions word the replacements. The functions
 * keep no state and change no stored record; applying the results is left to the caller. Sizes are
 * measured in characters, not bytes.
 */
#include "agent/setaside.h"

#include <fmt/format.h>

#include <charconv>

#include "base/json.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "provider/budget.h"

namespace kuv::agent {
namespace {

// Reads a decimal integer with an optional sign, the whole text.
std::optional<int64_t> Atoi(std::string_view s) {
  bool negative = false;
  // The sign is read here because from_chars accepts no leading plus.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text and numbers too large for 64 bits are both refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// The byte offset of character `n` of `s` (its length when shorter).
size_t ByteOffset(std::string_view s, size_t n) { return base::TruncateRunes(s, n).size(); }

}  // namespace

std::string CallRef(int64_t seq, int64_t position) { return fmt::format("{}.{}", seq, position); }

// Splits at the first dot, so "7.2.1" leaves "2.1" as the position, which Atoi refuses.
std::optional<std::pair<int64_t, int64_t>> ParseCallRef(std::string_view text) {
  text = base::TrimSpace(text);
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto seq = Atoi(text.substr(0, dot));
  auto position = Atoi(text.substr(dot + 1));
  if (!seq || !position || *seq < 0 || *position < 1) return std::nullopt;
  return std::make_pair(*seq, *position);
}

std::string SetAsideAnswer(const model::ToolCall& call, std::string_view ref) {
  return fmt::format("[set aside: what {} answered{}, {} characters. look_back with ref {} reads it]", call.ToolName,
                     call.Status == "failed" ? ", which failed" : "", base::RuneCount(call.Result), base::Quote(ref));
}

std::string SetAsideArguments(const model::ToolCall& call, std::string_view ref) {
  base::Json j = base::Json::object();
  j["set_aside"] = fmt::format("arguments of {} characters. look_back with ref {} and part \"arguments\" reads them",
                               base::RuneCount(call.Args), base::Quote(ref));
  // Falls back to an empty object, so the result is valid JSON even when encoding fails.
  return base::EncodeJson(j).value_or("{}");
}

std::string AnswerAsSent(const model::ToolCall& call, std::string_view ref, std::string answer) {
  if (call.ToolName == "delegate" || call.ToolName == "delegate_fleet" || call.ToolName == "look_back") {
    return answer;
  }
  // No more bytes than the cut has no more characters either.
  if (answer.size() <= kAnswerCut) return answer;
  size_t total = base::RuneCount(answer);
  if (total <= kAnswerCut) return answer;
  // The last line break at a character position from 7999 down to 6400.
  size_t cut = kCutWithoutBreak;
  // Holds positions 0 to 7999, hence the plus one.
  std::string_view window = std::string_view(answer).substr(0, ByteOffset(answer, kCutWindowTo + 1));
  size_t position = 0;
  for (size_t i = 0; i < window.size();) {
    size_t len = base::TruncateRunes(window.substr(i), 1).size();
    if (len == 0) len = 1;
    // A later break overwrites an earlier one, so the last wins. The break itself is kept: one at
    // position 7000 gives a cut of 7001.
    if (window[i] == '\n' && position >= kCutWindowFrom) cut = position + 1;
    i += len;
    ++position;
  }
  answer.resize(ByteOffset(answer, cut));
  // Positions count from 0, so the number of characters shown is also the position where reading
  // goes on.
  answer += fmt::format(
      "\n\n[showing the first {} of {} characters {} answered. look_back with ref {} and from {} reads "
      "the rest]",
      cut, total, call.ToolName, base::Quote(ref), cut);
  return answer;
}

// look_back is missing here although AnswerAsSent passes it whole, so the two lists must not be
// merged.
bool NeverSetAside(std::string_view tool_name) { return tool_name == "delegate" || tool_name == "delegate_fleet"; }

// Walks from the newest step back and stops at the first step with calls that no longer fits; that
// step and everything before it fall below the boundary. With 3 calls in step 5, 6 in step 4 and 2
// in step 2, the sums are 3, 9 and 11, so the result is 3.
int64_t SetAsideBoundary(const std::vector<model::AgentStep>& steps, const model::AIModel* model) {
  int64_t walked_calls = 0;
  int64_t walked_chars = 0;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->ToolCalls.empty()) continue;
    int64_t calls = static_cast<int64_t>(it->ToolCalls.size());
    int64_t chars = 0;
    for (const auto& c : it->ToolCalls) {
      chars += static_cast<int64_t>(base::RuneCount(c.Args) + base::RuneCount(c.Result));
    }
    // The newest step with calls is not tested, so it stays whole however large it is.
    if (walked_calls > 0) {
      bool too_many = calls + walked_calls > kCallsKeptWhole;
      auto share = provider::Fullness(model, chars + walked_chars);
      // Without a share, only the number of calls decides.
      bool too_large = share && *share > kSharePercentKeptWhole;
      if (too_many || too_large) return it->Seq + 1;
    }
    walked_calls += calls;
    walked_chars += chars;
  }
  return 0;
}

}  // namespace kuv::agent
