// One turn of an agent as the runtime carries it: the `Turn` record that
// travels from the run manager through the runner, the loop and every tool
// call, the answer that resumes a parked call, and the interface through
// which work is handed to other agents (the profile a sub-agent runs with is
// in profile.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/profile.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "chat/stream.h"
#include "model/config_records.h"
#include "model/conversation.h"
#include "model/settings.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kuv::provider {
struct Usage;
}  // namespace kuv::provider

namespace kuv::agent {

// The turn stopped at a tool call that needs a person's approval; for the
// callers above the runner this is success.
extern const base::Error ErrTurnParked;  // "agent: turn parked for approval"
// The failure was already told to the person by a final "error" frame;
// callers pass it up without reporting it again.
extern const base::Error ErrTurnFailed;  // "agent: turn failed"

// One message the person wrote while a turn ran. JSON: "text" and
// "attachments" (left out when empty).
struct Heard {
  std::string Text;
  std::vector<std::string> Attachments;  // upload ids
};

base::Json ToJson(const Heard& h);
base::Result<void> FromJson(const base::Json& j, Heard& h);

// The person's answer to a parked call's card.
struct Resume {
  model::ParkSnapshot Snapshot;  // the claimed park
  bool Approved = false;
  std::string Token;  // the token the answer carried
};

// Records of the delegation and runbook code, which the runner only passes
// on; they are defined with that code.
struct RunbookTurn;
struct BackgroundDelegation;
struct FleetRequest;

// A step number a turn took ahead, in the write before it, for the next
// step it stores: spent once, by whichever of the turn's writes comes first
// (its copies share it), and handed back by the turn's end when unspent.
class HeldSeq {
 public:
  void Hold(int64_t seq) { seq_.store(seq); }
  std::optional<int64_t> Take() {
    const int64_t seq = seq_.exchange(-1);
    return seq < 0 ? std::nullopt : std::optional<int64_t>(seq);
  }

 private:
  std::atomic<int64_t> seq_{-1};
};

// A value record copied whole wherever it goes. The hooks are bound by the
// run manager and the application core; an absent hook is skipped.
struct Turn {
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  int64_t SessionID = 0;  // the conversation
  // Its row as the turn's starter read it, when at hand: for what never
  // changes in it (its public id, owner and workspace).
  std::shared_ptr<const model::AgentSession> Conversation;
  // How far the conversation's steps are on record when the starter knows
  // it without reading (a conversation it has just made); read otherwise.
  std::optional<int64_t> PendingSeq;
  // What the person watching may see; absent shows everything.
  std::optional<chat::Show> Show;
  std::string DeviceID;  // the person's linked computer, for tools that reach it
  std::string Zone;      // the person's time-zone name, for date lines
  // Zone is the person's own setting as read for this turn, so that the
  // turn's tools need not read it again.
  bool ZoneIsSetting = false;
  // The workspace's Gateway as the turn's profile read it, when at hand; an
  // empty optional when the workspace has none.
  std::shared_ptr<const std::optional<model::Agent>> Gateway;
  int64_t ModelID = 0;
  std::string Prompt;  // the person's new message; empty when resuming or delivering
  // Hands over, once each, what the person wrote while the turn runs.
  std::function<std::vector<agent::Heard>()> Heard;
  std::vector<std::string> Attachments;  // upload ids attached to Prompt
  // Reports how full the model's context is: (model, request characters,
  // base characters). The runner records each figure reported with the
  // turn's next write of its conversation (the next step's number, or the
  // turn's end).
  std::function<void(const model::AIModel&, int64_t, int64_t)> ContextUsed;
  // Compacts the conversation when it no longer fits: (context, model,
  // request characters, floor characters) gives whether it did.
  std::function<base::Result<bool>(const base::Context&, const model::AIModel&, int64_t, int64_t)> CompactIfFull;
  std::string SystemPrompt;
  tool::Loadout Tools;
  bool Reasoning = false;
  model::Settings Settings;  // request-level model settings
  int MaxIterations = 0;     // under 1: 100
  int MaxFleetAgents = 0;
  std::chrono::nanoseconds ApprovalTTL{0};
  // Run tools that need approval without asking, unless the tool always asks.
  bool AutoApprove = false;
  bool NameConversation = false;
  std::function<void()> Named;
  std::optional<agent::Resume> Resume;
  AgentResolver Agent;
  std::function<base::Result<void>(const base::Context&, const BackgroundDelegation&)> StartBackground;
  std::function<base::Result<void>(const base::Context&, const FleetRequest&)> StartFleet;
  int64_t CompletedDelegationID = 0;
  int64_t CompletedFleetID = 0;
  int64_t DelegationID = 0;
  std::shared_ptr<const RunbookTurn> Runbook;
  // Told the id of a step one of whose tool calls was just recorded.
  std::function<void(int64_t step_id)> StepChanged;

  // The runtime's own values, set by the runner and the delegation code.
  // When not empty, no approval may be raised in this turn; the text is the
  // refusal the model reads.
  std::string noApprovals;
  int64_t runbookRun = 0;  // runbook run the turn's steps are recorded under
  int64_t runbookStep = 0;
  std::function<void(const provider::Usage&)> spent;  // told every model call's usage
  // The context use last measured and not yet recorded.
  std::optional<model::ContextUse> contextUnrecorded;
  // The turn's end records the last one (else the loop does as it ends).
  bool contextAtEnd = false;
  // The runner writes the turn's end as it finishes, so an answer that
  // ends the turn may write it instead, with itself.
  bool endWithAnswer = false;
  // The number taken ahead for the turn's next step, when one was.
  std::shared_ptr<HeldSeq> heldSeq;

  // The server began the turn to deliver finished background work, not a
  // person's message.
  bool ServerInitiated() const { return CompletedDelegationID != 0 || CompletedFleetID != 0; }
};

// What runs one turn; the run manager holds one for the process.
class TurnRunner {
 public:
  virtual ~TurnRunner() = default;
  // Success for a turn that ended with its "result" frame or parked for
  // approval; ErrTurnFailed after a reported failure; the context's error
  // when the turn was stopped.
  virtual base::Result<void> Run(const base::Context& ctx, chat::Stream& out, const Turn& turn) = 0;
  // Lets go of what it keeps of the conversation between turns: nothing of
  // the conversation runs or has run for a while.
  virtual void Forget(int64_t /*session_id*/) {}
};

}  // namespace kuv::agent
