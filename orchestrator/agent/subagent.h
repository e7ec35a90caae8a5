// A sub-agent's run: a conversation of its own with the model (its system
// prompt with a role text, then its task), in which it calls its own tools
// until it answers, parks on a call that needs a person, fails or reaches
// its step limit. Its steps are stored in the parent's conversation under
// the delegation's tags, and its frames go to the stream it is given,
// marked as an agent's. It is built from the runner's own operations
// (recording calls, running handlers with heartbeats, parks, refusals).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/runner.h"

namespace kuv::agent {

// The text put after a sub-agent's system prompt for its mode.
std::string SubAgentPrompt(const AgentProfile& sub, std::string_view mode);

class SubAgent {
 public:
  explicit SubAgent(const Runner& runner) : runner_(runner) {}

  // Starts the sub-agent on a task: its final text, or ErrTurnParked, or
  // the error that ended it.
  base::Result<std::string> Run(const base::Context& ctx, const std::string& task, std::string_view mode,
                                const std::string& parent_call_id, const Turn& turn, const AgentProfile& sub,
                                chat::Stream& out) const;
  // The loop itself, from these messages on.
  base::Result<std::string> Loop(const base::Context& ctx, const provider::Resolved& model,
                                 std::vector<provider::Message> messages, const std::string& parent_call_id,
                                 const Turn& turn, const AgentProfile& sub, std::string_view mode,
                                 chat::Stream& out) const;
  // The sub-agent's model, else the turn's: "resolve agent model: %w".
  base::Result<provider::Resolved> ResolveModel(const base::Context& ctx, const Turn& turn,
                                                const AgentProfile& sub) const;
  // The delegation's messages so far, rebuilt from its stored steps.
  base::Result<std::vector<provider::Message>> Transcript(const base::Context& ctx, const std::string& parent_call_id,
                                                          std::string_view mode, const Turn& turn,
                                                          const AgentProfile& sub) const;

 private:
  struct Streamed {
    model::AgentStep Step;
    std::vector<provider::ToolCall> Unknown;
    std::vector<provider::ThinkingBlock> Thinking;
  };
  base::Result<Streamed> StreamStep(const base::Context& ctx, const provider::Resolved& model, const SchemaIndex& index,
                                    int64_t seq, const Turn& turn, std::string_view mode, chat::Stream& out,
                                    const provider::GenerateRequest& req) const;
  // Saves a step under the delegation's tags; a step without a number takes
  // the conversation's next one.
  base::Result<void> SaveStep(const base::Context& ctx, model::AgentStep& step, bool numbered, const AgentProfile& sub,
                              const std::string& parent_call_id, const Turn& turn) const;
  // (error only for a failed frame write) the answer the model reads.
  base::Result<std::string> RunTool(const base::Context& ctx, const tool::Schema& schema, model::ToolCall& call,
                                    const Turn& turn, const AgentProfile& sub, chat::Stream& out) const;
  base::Result<std::string> ToolFailure(const base::Context& ctx, const tool::Schema* schema, model::ToolCall& call,
                                        std::string_view sentence, std::chrono::nanoseconds took, const Turn& turn,
                                        chat::Stream& out) const;
  bool SessionAutoApproves(const base::Context& ctx, const Turn& turn) const;

  const Runner& runner_;
};

// The closing frame of a sub-agent's call, marked as an agent's.
base::Result<void> EmitDelegateToolDone(chat::Stream& out, const model::ToolCall& call, const tool::Schema* schema,
                                        std::string_view status, std::string_view output,
                                        std::chrono::nanoseconds took);

}  // namespace kuv::agent
