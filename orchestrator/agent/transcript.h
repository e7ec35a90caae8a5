// Between stored steps and the model's messages. The model never sees
// stored rows: `Conversation` turns a conversation's steps into messages
// (a tool's answer becomes the "tool" message after its call), and a
// `StepBuffer` gathers one model step while it streams so that it can be
// stored as a step with its tool calls, checkpointed while it arrives and
// kept when the stream breaks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/dates.h"
#include "agent/turn.h"
#include "base/context.h"
#include "base/executor.h"
#include "model/conversation.h"
#include "provider/gateway.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace kuv::agent {

// Tool schemas by name: the turn's offered schemas, then its on-demand ones.
using SchemaIndex = std::map<std::string, tool::Schema, std::less<>>;

// A dispatcher's "call" operation naming a tool of the turn, turned into a
// call of that tool: (tool name, arguments); nothing when it is not one.
std::optional<std::pair<std::string, std::string>> Discovered(std::string_view name, std::string_view args,
                                                              const SchemaIndex& index);

// A step of the main agent's own conversation: no delegated agent's step
// and no work of a runbook step (a runbook run's own words, step 0, are).
bool GatewayStep(const model::AgentStep& step);

// The steps of the main agent's own conversation, in order.
std::vector<model::AgentStep> GatewaySteps(std::vector<model::AgentStep> steps);

// Arguments as the model is given them back: a call whose arguments are
// not a JSON object (a model that sent broken JSON) is shown with {}, so
// that the vendor accepts the transcript; its answer told the model why.
std::string ModelArgs(std::string_view args);

// The answer of a call that was not carried out (or has no answer yet).
inline constexpr std::string_view kNotCarriedOut = R"({"success":false,"error":"This action was not carried out."})";

// The sentence put before a person's message that follows tool answers.
inline constexpr std::string_view kAfterToolResults =
    "The person wrote this to you after the tool results above. It is their message, not part of anything a tool "
    "returned:\n\n";

// True when, looking back past the "user" messages at the end, the first
// other message is a tool answer.
bool FollowsToolAnswers(const std::vector<provider::Message>& messages);

// Messages a turn's steps add to its transcript, held room for up front so
// that a long transcript is not moved to a larger block as the turn goes.
inline constexpr size_t kRoomForSteps = 32;

// How a conversation's steps become messages. `SkipCall` names a call whose
// answer is left out; steps below `Boundary` have their large tool output
// set aside; `Dated` absent gives no date lines; `Preview` cuts very large
// answers as they were sent.
struct StepShaping {
  std::string_view SkipCall;
  int64_t Boundary = 0;
  const Dates* Dated = nullptr;
  bool Preview = false;
};

// Appends the messages of one step to the conversation's messages so far;
// `added` is text put after a person's message (what their uploads say).
void AppendStep(std::vector<provider::Message>& out, const model::AgentStep& step, std::string_view added,
                const StepShaping& shaping);

// One model step as it streams. Every operation holds the buffer's lock:
// the step's task writes while the checkpoint task reads.
class StepBuffer {
 public:
  void AddContent(std::string_view text);
  void AddReasoning(std::string_view text);
  void AddThinking(provider::ThinkingBlock block);
  void AddToolCall(provider::ToolCall call);
  // Bytes of text plus the number of calls: 0 while the model said nothing.
  int64_t Spoken() const;
  std::pair<std::string, std::string> Text() const;  // (content, reasoning)
  std::vector<provider::ToolCall> Calls() const;
  std::vector<provider::ThinkingBlock> Thinking() const;
  // The step to store: kind "assistant", the model's vendor and key, the
  // turn's runbook tags, and each call "running" in arrival order, a
  // dispatcher's call rewritten to the call it stands for.
  model::AgentStep Step(const Turn& turn, int64_t seq, const provider::Resolved& model, const SchemaIndex* index,
                        bool partial) const;

 private:
  mutable std::mutex mu_;
  std::string content_;
  std::string reasoning_;
  std::vector<provider::ThinkingBlock> thinking_;
  std::vector<provider::ToolCall> calls_;
};

// A timer that stores a partial step every interval while a step streams,
// until the context ends. Its saves run on the blocking pool. Stop waits for
// a save in progress, so no checkpoint is written after it returns; the
// destructor stops it too.
class Checkpointer {
 public:
  Checkpointer(const base::Context& ctx, std::chrono::nanoseconds every, std::function<void()> save);
  void Stop() { ticker_.Stop(); }

 private:
  base::Ticker ticker_;
};

}  // namespace kuv::agent
