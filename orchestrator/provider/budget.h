// A model's context budget in characters, and how a transcript that is too
// long is cut down to it.
//
// The server never counts tokens itself: it measures requests in bytes of
// their compact JSON and converts with the characters per token it learns per
// model from the vendors' usage reports. Trimming drops whole old exchanges
// first, always keeps the system messages, and as a last resort shortens the
// largest tool results of the newest exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/config_records.h"
#include "provider/provider.h"

namespace kuv::provider {

inline constexpr int64_t kReserveTokens = 8000;       // for the answer and overheads
inline constexpr double kDefaultCharsPerToken = 2.0;  // before the model reports
inline constexpr double kBudgetSafety = 0.95;
inline constexpr double kMinPlausibleRatio = 1.0;
inline constexpr double kMaxPlausibleRatio = 6.0;
inline constexpr size_t kShortestCut = 200;  // a tool result is never cut below this
inline constexpr std::string_view kTruncatedMarker = "\n...[truncated]";
inline constexpr size_t kCutThreshold = kShortestCut + kTruncatedMarker.size();

// Bytes of the message's compact JSON; 0 when it cannot be encoded.
int64_t MessageSize(const Message& m);
// The sum of the messages' sizes.
int64_t TranscriptSize(std::span<const Message> messages);
// Bytes of the JSON array of the tools; 0 for none or when encoding fails.
int64_t ToolsSize(std::span<const ToolDef> tools);

// MeasuredChars / MeasuredTokens when both are above 0, else 2.
double CharsPerToken(const model::AIModel& m);
// trunc(max(window - 8000, 0) * ratio * 0.95); 0 for a window of 0 or less.
int64_t BudgetChars(int64_t context_window, double chars_per_token);
int64_t BudgetFor(const model::AIModel& m);
// A call's measurement is used only when both figures are positive and their
// ratio lies within 1.0 to 6.0 characters per token.
bool Measurable(int64_t request_chars, int64_t input_tokens);
// The characters left for messages once the tools are sent: 0 when the
// model has no budget (nothing is trimmed), else at least 1.
int64_t MessageBudget(const model::AIModel& m, std::span<const ToolDef> tools);
// The same for tools of `tools_size` (ToolsSize) bytes.
int64_t MessageBudget(const model::AIModel& m, int64_t tools_size);
// The transcript's size plus the tools' size.
int64_t RequestChars(std::span<const Message> messages, std::span<const ToolDef> tools);
// The whole percentage (rounded up, may exceed 100) of the model's budget
// that `request_chars` fill; nothing without a model or a budget.
std::optional<int64_t> Fullness(const model::AIModel* m, int64_t request_chars);

// Each message's MessageSize, in order.
std::vector<int64_t> MessageSizes(std::span<const Message> messages);

// The sizes of a transcript that only grows, each message measured once:
// `Of` measures only the messages past those it measured before (a shorter
// transcript, one rebuilt, starts it afresh; one rebuilt to the same length
// or longer needs Clear, or Drop and Remeasure for the messages changed).
class SizeMemo {
 public:
  std::span<const int64_t> Of(std::span<const Message> messages);
  int64_t Total() const { return total_; }  // of the messages measured so far
  void Clear();
  // Forgets the sizes from message `from` on: those messages were dropped
  // or are built anew.
  void Drop(size_t from);
  // Measures message `at` again: it was replaced.
  void Remeasure(size_t at, const Message& m);

 private:
  std::vector<int64_t> sizes_;
  int64_t total_ = 0;
};

// Messages of `size` bytes go whole within `budget` (below 1: no limit).
inline bool WithinBudget(int64_t size, int64_t budget) { return budget < 1 || size <= budget; }

// The messages to send within `budget` characters (below 1: no limit).
std::vector<Message> TrimToBudget(std::span<const Message> messages, int64_t budget);

// The messages kept and the sum of their sizes.
struct Trimmed {
  std::vector<Message> Messages;
  int64_t Size = 0;
};
// TrimToBudget for messages whose sizes are known (one per message, as
// MessageSize measures it), moving what it keeps.
Trimmed TrimToBudget(std::vector<Message> messages, std::span<const int64_t> sizes, int64_t budget);
// A copy with the largest tool results shortened (earliest first on equal
// lengths) until it fits or none is longer than the cut threshold.
std::vector<Message> TruncateToolResults(std::span<const Message> messages, int64_t budget);

}  // namespace kuv::provider
