// Handing a task to another agent of the workspace. The main agent's
// `delegate` and `delegate_fleet` calls are checked here, the hand-off mode
// is chosen and the call goes to the Handoff registered for that mode. An
// inline hand-off runs the sub-agent inside the parent turn (subagent.h) and
// answers the call with its result, or lets that result be the turn's
// answer; a sub-agent that parks on a tool needing approval parks the whole
// turn, and the person's answer resumes it here. The records that cross to
// the application (background runs and fleets) are defined here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn.h"
#include "base/context.h"
#include "base/error.h"
#include "chat/stream.h"
#include "model/conversation.h"
#include "tool/tool.h"

namespace kuv::agent {

class Runner;
struct TurnSetup;
struct LoopEnd;
struct MemoryFlag;

// What a sub-agent run for the application returns in place of
// ErrTurnParked, so that a parked sub-agent is told from a failed one.
extern const base::Error ErrBackgroundParked;  // "agent: background agent parked for approval"

inline constexpr std::string_view kModeContinue = "continue";
inline constexpr std::string_view kModeTerminal = "terminal";
inline constexpr std::string_view kModeBackground = "background";
inline constexpr std::string_view kModeFleet = "fleet";

// One task of a `delegate_fleet` call. JSON: "agent", "task".
struct FleetTask {
  std::string Agent;
  std::string Task;
};

// One `delegate` or `delegate_fleet` call as its Handoff receives it.
struct Delegation {
  Turn Parent;                      // the parent turn
  model::ToolCall* Call = nullptr;  // the parent's call; its id names the delegation
  AgentProfile Sub;                 // the resolved sub-agent; empty for a fleet
  std::string Task;                 // empty for a fleet
  std::vector<FleetTask> Tasks;     // empty for `delegate`
  chat::Stream* Out = nullptr;      // the parent's stream
  std::chrono::steady_clock::time_point Started;
};

// How a delegation ended for the parent's tool loop: the call's answer;
// for an inline run the sub-agent's final text; and whether that text ends
// the turn as its answer.
struct Outcome {
  tool::Result Result;
  std::string Answer;
  bool Terminal = false;
};

// A background delegation handed to the application, and back to the runner.
struct BackgroundDelegation {
  int64_t DelegationID = 0;
  AgentProfile Sub;
  std::string Task;
  std::string ParentCallID;
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  int64_t SessionID = 0;
  int64_t ModelID = 0;  // the parent turn's, for a sub-agent that names none
  std::string DeviceID;
  std::function<void(int64_t step_id)> StepChanged;  // may be absent
};

// A person's answer to a detached sub-agent's card.
struct BackgroundResume {
  model::ParkSnapshot Snapshot;
  bool Approved = false;
  AgentProfile Sub;
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  int64_t SessionID = 0;
  int64_t ModelID = 0;
  std::string DeviceID;
  std::function<void(int64_t step_id)> StepChanged;
};

struct FleetMember {
  int64_t DelegationID = 0;
  AgentProfile Sub;
  std::string Task;
};

// A fleet handed to the application's dispatcher.
struct FleetRequest {
  int64_t FleetID = 0;
  std::chrono::system_clock::time_point Deadline;
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  int64_t SessionID = 0;
  int64_t ModelID = 0;
  std::string ParentCallID;
  std::vector<FleetMember> Members;
};

// The answer a delegation leaves on the parent's call: {"agent", "rejected"
// (true, only when not a success), "result", "success"}.
std::string DelegationResult(std::string_view agent_key, std::string_view text, bool success);

// A stored delegation result read back: its non-empty "result" string, else
// the bytes as they are.
std::string ResultText(std::string_view stored);

// Keeps, in order, the steps of one delegation: those whose agent key,
// parent call id and delegation id all match.
StepFilter AgentRunSteps(std::string agent_key, std::string parent_call_id, int64_t delegation_id);

// The mode a delegation runs in: the agent's pinned setting, else the one
// the model asked for; anything unknown is "continue".
std::string ChooseMode(std::string_view pinned, std::string_view asked);

// One way of handing work over, registered under its mode.
class Handoff {
 public:
  virtual ~Handoff() = default;
  virtual std::string Mode() const = 0;
  virtual base::Result<Outcome> Run(const base::Context& ctx, Delegation& d) const = 0;
};

using Handoffs = std::map<std::string, std::shared_ptr<const Handoff>, std::less<>>;

// The four modes: "continue" and "terminal" inline; "background" and
// "fleet" through the turn's StartBackground and StartFleet, refused while
// the turn has none.
Handoffs StandardHandoffs(const Runner& runner);

// What the answer a fleet's members are listed under is called: the one
// member's agent name, "N × name" when all share a name, else "N agents".
std::string FleetName(const std::vector<FleetMember>& members);

// The members of a fleet call, resolved and checked, without row ids; or
// the sentence that refuses the call.
struct FleetCheck {
  std::vector<FleetMember> Members;
  std::string Refusal;
};

// The delegation calls of one runner, over its handoff table (read-only).
class Delegations {
 public:
  Delegations(const Runner& runner, Handoffs handoffs) : runner_(runner), handoffs_(std::move(handoffs)) {}

  // A `delegate` call. Refusals answer the call as failed and return no
  // error; ErrTurnParked when the sub-agent parked the turn; any other
  // error ends the turn.
  base::Result<Outcome> Delegate(const base::Context& ctx, model::ToolCall& call, chat::Stream& out,
                                 const Turn& turn) const;
  base::Result<Outcome> DelegateFleet(const base::Context& ctx, model::ToolCall& call, chat::Stream& out,
                                      const Turn& turn) const;
  // The person answered an inline sub-agent's card (the turn's Resume
  // carries an agent key): the sub-agent goes on, then the main agent.
  // `said` gets what the main loop reports of the person's messages.
  base::Result<LoopEnd> ResumeDelegation(const base::Context& ctx, const TurnSetup& setup, Turn& turn,
                                         chat::Stream& out, MemoryFlag& memory, int64_t& said) const;

  // Inline delegation in that mode.
  base::Result<Outcome> DelegateInline(const base::Context& ctx, std::string_view mode, Delegation& d) const;
  // A background start: the row stored, the call answered at once, the
  // work handed to the turn's StartBackground.
  base::Result<Outcome> DelegateBackground(const base::Context& ctx, Delegation& d) const;
  // A fleet start: the members checked, the fleet and its rows stored, the
  // call answered at once, the fleet handed to the turn's StartFleet.
  base::Result<Outcome> DelegateFleetMembers(const base::Context& ctx, Delegation& d) const;
  FleetCheck FleetMembers(const base::Context& ctx, const Delegation& d) const;

  // The application's runs of detached sub-agents on the stream it gives:
  // the final text, ErrBackgroundParked when it parked, or the sub-agent's
  // error unchanged (also the context's, when stopped or out of time).
  base::Result<std::string> RunBackgroundAgent(const base::Context& ctx, chat::Stream& out,
                                               const BackgroundDelegation& d) const;
  base::Result<std::string> RunFleetMember(const base::Context& ctx, chat::Stream& out,
                                           const BackgroundDelegation& d) const;
  // After the person answered its card; a declined card ends it with a
  // sentence saying so, without error.
  base::Result<std::string> ResumeBackgroundAgent(const base::Context& ctx, chat::Stream& out,
                                                  const BackgroundResume& r) const;
  base::Result<std::string> ResumeFleetMember(const base::Context& ctx, chat::Stream& out,
                                              const BackgroundResume& r) const {
    return ResumeBackgroundAgent(ctx, out, r);
  }

  // The turns that bring finished work back (the turn's
  // CompletedDelegationID or CompletedFleetID): the parent call rewritten
  // with the outcome, then the main agent goes on after a note saying so.
  base::Result<LoopEnd> RunCompletion(const base::Context& ctx, const TurnSetup& setup, Turn& turn, chat::Stream& out,
                                      MemoryFlag& memory, int64_t& said) const;
  base::Result<LoopEnd> RunFleetCompletion(const base::Context& ctx, const TurnSetup& setup, Turn& turn,
                                           chat::Stream& out, MemoryFlag& memory, int64_t& said) const;
  // A sub-agent's text that is the turn's answer, stored as its step.
  void RecordTerminalAnswer(const base::Context& ctx, const Turn& turn, const std::string& text) const;

 private:
  base::Result<Outcome> Refuse(const base::Context& ctx, model::ToolCall& call, chat::Stream& out, const Turn& turn,
                               std::string_view sentence) const;
  base::Result<std::string> RunDetached(const base::Context& ctx, chat::Stream& out, const BackgroundDelegation& d,
                                        std::string_view mode) const;
  void ResolveDelegationCall(const base::Context& ctx, const model::AgentDelegation& row, const Turn& turn) const;
  void ResolveFleetCall(const base::Context& ctx, const model::AgentFleet& fleet,
                        const std::vector<model::AgentDelegation>& members, const Turn& turn) const;
  // The agent's display name: its key when it cannot be resolved.
  std::string AgentName(const base::Context& ctx, const std::string& key, const Turn& turn) const;
  // Closes the parent's delegate call after a resumed sub-agent.
  base::Result<void> CloseParent(const base::Context& ctx, const Turn& turn, const std::string& parent_call_id,
                                 const std::string& answer, chat::Stream& out) const;

  const Runner& runner_;
  const Handoffs handoffs_;
};

}  // namespace kuv::agent
