// The vendor keys other than "anthropic" speak variants of the OpenAI wire
// protocols. One read-only table says, per key, which wire, which default
// address, how reasoning is switched on and how strongly, and which small
// differences of the chat-completions protocol the vendor needs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/settings.h"

namespace kuv::provider {

enum class WireFormat { kChatCompletions = 0, kResponses = 1 };

enum class ReasoningMode {
  kNone = 0,     // models are not reported as reasoning
  kContent = 1,  // they are, and stream their reasoning in "reasoning_content"
};

// A top-level request key whose value switches the vendor's thinking.
struct ThinkingToggle {
  std::string Field;
  base::Json Enabled;   // sent when reasoning is asked for
  base::Json Disabled;  // sent otherwise
};

struct Dialect {
  std::string Key;  // the vendor key, also the client's Name
  WireFormat Wire = WireFormat::kChatCompletions;
  std::string DefaultBaseURL;  // empty: the vendor library's default
  ReasoningMode Reasoning = ReasoningMode::kNone;
  std::optional<provider::ThinkingToggle> ThinkingToggle;
  // The vendor's value for each choice of "reasoning_effort"; a choice
  // without an entry sends nothing.
  std::map<std::string, std::string> ReasoningEffort;
  bool IsAzure = false;
  std::string AzureAPIVersion;  // empty: kDefaultAzureAPIVersion
  bool MarkupToolCalls = false;
  bool ReturnReasoning = false;              // send earlier reasoning of this key back as "reasoning_content"
  bool MaxCompletionTokens = false;          // "max_completion_tokens" instead of "max_tokens"
  std::vector<model::SettingSpec> Settings;  // what a vendor of this key offers in the console
};

inline constexpr std::string_view kDefaultAzureAPIVersion = "2024-10-21";
// The OpenAI API's public address, used when neither the vendor nor the
// dialect gives one.
inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";

// The row of a vendor key; nothing for "anthropic" and unknown keys.
std::optional<Dialect> DialectFor(std::string_view vendor_key);

// The settings a vendor of that key offers.
std::vector<model::SettingSpec> SettingsForVendor(std::string_view vendor_key);

// The one setting every reasoning vendor offers: "reasoning_effort".
const model::SettingSpec& ReasoningEffortSetting();

// The effort for a request: its stored "reasoning_effort" when it is one of
// "low", "medium", "high", "max", otherwise "medium".
std::string ReasoningEffortOf(const model::Settings& settings);

}  // namespace kuv::provider
