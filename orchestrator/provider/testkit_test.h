// Test helpers of the provider tests: reading a whole stream into one
// summary, and one-line requests.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "provider/provider.h"

namespace kuv::provider::testkit {

struct Drained {
  std::vector<std::string> kinds;  // in order
  std::string text;
  std::string reasoning;
  std::vector<ToolCall> calls;
  std::vector<ThinkingBlock> thinking;
  std::optional<provider::Usage> usage;
  std::optional<base::Error> err;
  bool done = false;
};

inline Drained Drain(EventStream events, const base::Context& ctx = base::Context::Background()) {
  Drained d;
  while (auto ev = events.Recv(ctx)) {
    d.kinds.emplace_back(ev->Kind);
    if (ev->Kind == kContentDelta) d.text += ev->ContentDelta;
    if (ev->Kind == kReasoningDelta) {
      d.reasoning += ev->ReasoningDelta;
      if (ev->Thinking) d.thinking.push_back(*ev->Thinking);
    }
    if (ev->Kind == kToolCall) d.calls.push_back(*ev->ToolCall);
    if (ev->Kind == kUsage) d.usage = *ev->Usage;
    if (ev->Kind == kDone) d.done = true;
    if (ev->Kind == kError) d.err = *ev->Err;
  }
  return d;
}

inline Message Say(std::string_view role, std::string content) {
  Message m;
  m.Role = std::string(role);
  m.Content = std::move(content);
  return m;
}

inline GenerateRequest Ask(std::string model, std::string text) {
  GenerateRequest r;
  r.Model = std::move(model);
  r.Messages = {Say(kRoleUser, std::move(text))};
  return r;
}

// A model name no other test in this process has used, for the scripts of
// the vendor fixture ("claude-no-reasoning@7"); the process remembers some
// things by model name.
inline std::string Fresh(std::string_view model) {
  static std::atomic<int> n{0};
  return std::string(model) + "@" + std::to_string(++n);
}

inline ToolDef WeatherTool() {
  return ToolDef{"get_weather", "The weather of a city",
                 R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})"};
}

}  // namespace kuv::provider::testkit
