#include "provider/budget.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/jsonenc.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kuv::provider {

using base::Fail;

namespace {

int64_t DumpSize(const base::Json& j) {
  return static_cast<int64_t>(j.dump(-1, ' ', false, base::Json::error_handler_t::replace).size());
}

struct Step {
  size_t begin = 0, end = 0;  // indexes into the non-system messages
  int64_t size = 0;
};

// The longest prefix of `s` no longer than `n` bytes that does not end
// inside a UTF-8 sequence.
size_t CutPoint(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  size_t cut = n;
  for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  return cut;
}

// True when no byte of the word is below 0x20, a quote, a backslash or
// outside ASCII: eight bytes that stand for themselves in a JSON string.
bool PlainWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  return ((below_space | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | w) & kHigh) == 0;
}

// The bytes of `s` as a JSON string of the compact dump, quotes included,
// counted without building it, eight plain bytes at a time. Text that is
// not valid UTF-8 is measured by the dump itself, which replaces what it
// cannot encode.
int64_t QuotedSize(std::string_view s) {
  int64_t n = 2 + static_cast<int64_t>(s.size());
  for (size_t i = 0; i < s.size();) {
    if (uint64_t word; i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if (PlainWord(word)) {
        i += sizeof word;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t rune;
      const size_t len = base::DecodeRune(s, i, rune);
      if (len == 0) return DumpSize(base::Json(std::string(s)));
      i += len;
      continue;
    }
    if (c == '"' || c == '\\') {
      n += 1;
    } else if (c < 0x20) {
      const bool short_escape = c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
      n += short_escape ? 1 : 5;  // \n or \u00XX
    }
    ++i;
  }
  return n;
}

// The size of a JSON text's compact dump, counted while it is parsed
// instead of built and printed. It gives up on a key its object repeats: the
// parsed value keeps one member for it.
class DumpSizer final : public base::Json::json_sax_t {
 public:
  int64_t Size() const { return size_; }

  bool null() override { return Value(4); }
  bool boolean(bool v) override { return Value(v ? 4 : 5); }
  bool number_integer(number_integer_t v) override { return Value(Digits(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Value(Digits(v)); }
  // Printed the way the dump prints numbers of its own (rare in arguments).
  bool number_float(number_float_t v, const string_t&) override { return Value(DumpSize(base::Json(v))); }
  bool string(string_t& v) override { return Value(QuotedSize(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(false); }
  bool key(string_t& k) override {
    Level& level = levels_.back();
    if (std::find(level.keys.begin(), level.keys.end(), k) != level.keys.end()) return false;
    size_ += (level.keys.empty() ? 0 : 1) + QuotedSize(k) + 1;  // a comma, the key and its colon
    level.keys.push_back(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(true); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Level {
    bool array = false;
    bool empty = true;              // of an array: no element yet
    std::vector<std::string> keys;  // of an object
  };

  template <typename N>
  static int64_t Digits(N v) {
    char buf[24];
    return std::to_chars(buf, buf + sizeof buf, v).ptr - buf;
  }
  // A value and, in an array, the comma before all but the first.
  bool Value(int64_t n) {
    if (!levels_.empty() && levels_.back().array) {
      size_ += levels_.back().empty ? 0 : 1;
      levels_.back().empty = false;
    }
    size_ += n;
    return true;
  }
  bool Open(bool array) {
    Value(1);
    levels_.push_back(Level{.array = array});
    return true;
  }
  bool Close() {
    size_ += 1;
    levels_.pop_back();
    return true;
  }

  int64_t size_ = 0;
  std::vector<Level> levels_;
};

// The size of the compact dump of `json`, a JSON text; 0 when it is not one.
int64_t CompactSize(std::string_view json) {
  DumpSizer sizer;
  if (base::ParseJsonEvents(json, sizer)) return sizer.Size();
  auto j = base::ParseJson(json);
  return j ? DumpSize(*j) : 0;
}

// `,"key":` and the quoted value, or nothing for an empty value.
int64_t MemberSize(std::string_view key, std::string_view value) {
  if (value.empty()) return 0;
  return static_cast<int64_t>(key.size()) + 4 + QuotedSize(value);
}

}  // namespace

// Counted member by member, as ToJson(Message) writes them (the same size
// its dump has): measuring a long transcript at every step must not build
// and print it.
int64_t MessageSize(const Message& m) {
  int64_t n = 9 + QuotedSize(m.Role);  // {"role":…}
  n += MemberSize("content", m.Content);
  if (!m.ToolCalls.empty()) {
    n += 16 + static_cast<int64_t>(m.ToolCalls.size()) - 1;  // ,"tool_calls":[…] and the commas
    for (const auto& c : m.ToolCalls) {
      int64_t args = 4;  // null
      if (!c.Args.empty()) {
        args = CompactSize(c.Args);
        if (args == 0) return 0;
      }
      n += 23 + QuotedSize(c.ID) + QuotedSize(c.Name) + args;  // {"id":…,"name":…,"args":…}
    }
  }
  n += MemberSize("tool_call_id", m.ToolCallID);
  n += MemberSize("reasoning", m.Reasoning);
  if (!m.Files.empty()) {
    n += 11 + static_cast<int64_t>(m.Files.size()) - 1;  // ,"files":[…] and the commas
    for (const auto& f : m.Files) n += 28 + QuotedSize(f.FileName) + QuotedSize(f.MediaType);
  }
  return n;
}

int64_t TranscriptSize(std::span<const Message> messages) {
  int64_t n = 0;
  for (const auto& m : messages) n += MessageSize(m);
  return n;
}

int64_t ToolsSize(std::span<const ToolDef> tools) {
  if (tools.empty()) return 0;
  base::Json arr = base::Json::array();
  for (const auto& t : tools) {
    auto j = ToJson(t);
    if (!j) return 0;
    arr.push_back(std::move(*j));
  }
  return DumpSize(arr);
}

double CharsPerToken(const model::AIModel& m) {
  if (m.MeasuredChars > 0 && m.MeasuredTokens > 0) return m.MeasuredChars / m.MeasuredTokens;
  return kDefaultCharsPerToken;
}

int64_t BudgetChars(int64_t context_window, double chars_per_token) {
  if (context_window <= 0) return 0;
  double room = static_cast<double>(std::max<int64_t>(context_window - kReserveTokens, 0));
  return static_cast<int64_t>(std::trunc(room * chars_per_token * kBudgetSafety));
}

int64_t BudgetFor(const model::AIModel& m) { return BudgetChars(m.ContextWindow, CharsPerToken(m)); }

bool Measurable(int64_t request_chars, int64_t input_tokens) {
  if (request_chars <= 0 || input_tokens <= 0) return false;
  double ratio = static_cast<double>(request_chars) / static_cast<double>(input_tokens);
  return ratio >= kMinPlausibleRatio && ratio <= kMaxPlausibleRatio;
}

int64_t MessageBudget(const model::AIModel& m, std::span<const ToolDef> tools) {
  return MessageBudget(m, ToolsSize(tools));
}

int64_t MessageBudget(const model::AIModel& m, int64_t tools_size) {
  int64_t budget = BudgetFor(m);
  if (budget < 1) return 0;
  return std::max<int64_t>(budget - tools_size, 1);
}

int64_t RequestChars(std::span<const Message> messages, std::span<const ToolDef> tools) {
  return TranscriptSize(messages) + ToolsSize(tools);
}

std::optional<int64_t> Fullness(const model::AIModel* m, int64_t request_chars) {
  if (m == nullptr) return std::nullopt;
  int64_t budget = BudgetFor(*m);
  if (budget <= 0) return std::nullopt;
  return static_cast<int64_t>(std::ceil(static_cast<double>(request_chars) * 100.0 / static_cast<double>(budget)));
}

std::vector<int64_t> MessageSizes(std::span<const Message> messages) {
  std::vector<int64_t> sizes;
  sizes.reserve(messages.size());
  for (const auto& m : messages) sizes.push_back(MessageSize(m));
  return sizes;
}

std::span<const int64_t> SizeMemo::Of(std::span<const Message> messages) {
  if (messages.size() < sizes_.size()) Clear();
  for (size_t i = sizes_.size(); i < messages.size(); ++i) {
    sizes_.push_back(MessageSize(messages[i]));
    total_ += sizes_.back();
  }
  return sizes_;
}

void SizeMemo::Clear() {
  sizes_.clear();
  total_ = 0;
}

void SizeMemo::Drop(size_t from) {
  while (sizes_.size() > from) {
    total_ -= sizes_.back();
    sizes_.pop_back();
  }
}

void SizeMemo::Remeasure(size_t at, const Message& m) {
  if (at >= sizes_.size()) return;
  const int64_t size = MessageSize(m);
  total_ += size - sizes_[at];
  sizes_[at] = size;
}

std::vector<Message> TrimToBudget(std::span<const Message> messages, int64_t budget) {
  return TrimToBudget(std::vector<Message>(messages.begin(), messages.end()), MessageSizes(messages), budget).Messages;
}

Trimmed TrimToBudget(std::vector<Message> messages, std::span<const int64_t> sizes, int64_t budget) {
  int64_t total = 0;
  for (int64_t n : sizes) total += n;
  if (WithinBudget(total, budget)) return {std::move(messages), total};

  std::vector<size_t> system, rest;  // indexes into `messages`
  int64_t fixed = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].Role == kRoleSystem) {
      system.push_back(i);
      fixed += sizes[i];
    } else {
      rest.push_back(i);
    }
  }

  std::vector<Step> steps;
  for (size_t i = 0; i < rest.size(); ++i) {
    const Message& m = messages[rest[i]];
    bool joins = false;
    if (m.Role == kRoleTool && !steps.empty()) {
      const Role& first = messages[rest[steps.back().begin]].Role;
      joins = first == kRoleAssistant || first == kRoleTool;
    }
    if (!joins) steps.push_back(Step{i, i, 0});
    steps.back().end = i + 1;
    steps.back().size += sizes[rest[i]];
  }

  size_t keep_from = steps.size();  // index of the oldest kept step
  int64_t sum = 0;
  while (keep_from > 0 && fixed + sum + steps[keep_from - 1].size <= budget) {
    sum += steps[keep_from - 1].size;
    --keep_from;
  }
  while (keep_from < steps.size() && messages[rest[steps[keep_from].begin]].Role == kRoleTool) {
    sum -= steps[keep_from].size;
    ++keep_from;
  }

  Trimmed out;
  out.Messages.reserve(messages.size());
  for (size_t i : system) out.Messages.push_back(std::move(messages[i]));
  out.Size = fixed;
  if (keep_from < steps.size()) {
    for (size_t i = steps[keep_from].begin; i < rest.size(); ++i) out.Messages.push_back(std::move(messages[rest[i]]));
    out.Size += sum;
    return out;
  }
  if (!steps.empty() && messages[rest[steps.back().begin]].Role != kRoleTool) {
    std::vector<Message> newest;
    for (size_t i = steps.back().begin; i < steps.back().end; ++i) newest.push_back(std::move(messages[rest[i]]));
    for (auto& m : TruncateToolResults(newest, budget - fixed)) {
      out.Size += MessageSize(m);
      out.Messages.push_back(std::move(m));
    }
  }
  return out;
}

std::vector<Message> TruncateToolResults(std::span<const Message> messages, int64_t budget) {
  std::vector<Message> out(messages.begin(), messages.end());
  std::vector<int64_t> sizes;
  int64_t size = 0;
  for (const auto& m : out) {
    sizes.push_back(MessageSize(m));
    size += sizes.back();
  }
  while (size > budget) {
    size_t pick = out.size();
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i].Role != kRoleTool || out[i].Content.size() <= kCutThreshold) continue;
      if (pick == out.size() || out[i].Content.size() > out[pick].Content.size()) pick = i;
    }
    if (pick == out.size()) break;
    std::string& content = out[pick].Content;
    int64_t len = static_cast<int64_t>(content.size());
    int64_t want = len - (size - budget) - static_cast<int64_t>(kTruncatedMarker.size());
    want = std::max<int64_t>(want, static_cast<int64_t>(kShortestCut));
    if (want >= len) break;
    content = content.substr(0, CutPoint(content, static_cast<size_t>(want)));
    content.append(kTruncatedMarker);
    int64_t now = MessageSize(out[pick]);
    size += now - sizes[pick];
    sizes[pick] = now;
  }
  return out;
}

}  // namespace kuv::provider
