// Background agents: the sub-agents the main agent hands a task to in the
// mode "background". Each runs in a task of its own under its time limit,
// feeds its progress to the person's status chip, and ends with a recorded
// status; a finished one brings its conversation back with a completion
// turn. An agent that parks for approval waits for the person's card (one
// card per conversation on screen, the others queued behind it), and
// delegations a dead process left running are started again or settled
// before the server serves.
//
// The lock guards only the maps and the quiescing flag: it is never held
// across a store call, a callback or a wait. A delegation row changes only
// while "running", so the first final status written wins and only its
// writer sends the chip and schedules the completion turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agentservices.h"
#include "app/slot.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/json.h"
#include "logging/logging.h"
#include "model/conversation.h"
#include "tool/result.h"
#include "tools/delegation/backgroundwork.h"

namespace kuv::chat {
struct Frame;
class Stream;
}  // namespace kuv::chat
namespace kuv::agent {
struct AgentProfile;
struct BackgroundDelegation;
}  // namespace kuv::agent

namespace kuv::app {

class HubSockets;
class Fleets;

// The queue subject on which a cancel reaches every serving process.
inline constexpr std::string_view kBackgroundCancelSubject = "ops.background.cancel";

// The live counters of one delegated agent's work.
class DelegationProgress {
 public:
  // Whether the frame changed anything: usage adds tokens and cost, a
  // prepared tool call adds a step and says what the agent does.
  bool Fold(const chat::Frame& frame);
  void SetState(std::string activity, bool waiting);
  // {"step", "activity"?, "waiting"?, "tokens"?, "tokens_in"?,
  // "tokens_out"?, "cost"?}
  base::Json Snapshot() const;
  // Counters read back from a stored snapshot; unreadable text gives zeros.
  static std::shared_ptr<DelegationProgress> From(std::string_view stored);

 private:
  mutable std::mutex mu_;
  std::string activity_;
  int64_t step_ = 0;
  int64_t in_ = 0;
  int64_t out_ = 0;
  double cost_ = 0;
  bool waiting_ = false;
};

// A delegation's or a fleet's status chip. JSON keys: "id", "kind"?,
// "agent"?, "name", "status", "created_at", "completed_at"?, "progress"?,
// "agents"?, "done"?, "chat_uid"?.
struct Chip {
  std::string ID;  // the delegation id, or "fleet-" and the fleet id
  std::string Kind;
  std::string Agent;
  std::string Name;
  std::string Status;
  int64_t CreatedAt = 0;
  int64_t CompletedAt = 0;
  std::string Progress;  // raw JSON
  int64_t Agents = 0;
  int64_t Done = 0;
  std::string ChatUID;
};
base::Json ToJson(const Chip& c);

// The chip of one delegation: "waiting_approval" while it waits.
Chip AgentChip(const model::AgentDelegation& row, std::string_view name);
Chip FleetChip(const model::AgentFleet& fleet, const std::vector<model::AgentDelegation>& members,
               const std::map<std::string, std::string>& names);
std::string FleetChipName(const std::vector<model::AgentDelegation>& members,
                          const std::map<std::string, std::string>& names);

class BackgroundAgents;

// What a turn's StartBackground holds: the agent started by `bg`.
std::function<base::Result<void>(const base::Context&, const agent::BackgroundDelegation&)> StartHook(
    BackgroundAgents& bg);

class BackgroundAgents final : public tools::delegation::BackgroundWork {
 public:
  struct Deps : AgentServices {
    std::shared_ptr<HubSockets> Sockets;
    // Made after this service, which it uses in turn.
    Slot<Fleets> FleetRuns;
    // The secret the cards' one-time tokens are made from.
    const std::string& SessionSecret;
  };
  explicit BackgroundAgents(Deps deps);
  BackgroundAgents(const BackgroundAgents&) = delete;
  BackgroundAgents& operator=(const BackgroundAgents&) = delete;
  // Shutdown.
  ~BackgroundAgents() override;

  // What a turn's StartBackground hook calls: the agent starts in a task
  // of its own and the call returns at once.
  void Start(const agent::BackgroundDelegation& d);
  // Blocks until the context ends, then Shutdown.
  void Run(const base::Context& ctx);
  // From now on nothing new starts; a start leaves its row "running".
  void Quiesce();
  // Until no agent runs here (true), or the context ends first (false).
  bool Drain(const base::Context& ctx);
  // Ends every agent's context and waits for their tasks.
  void Shutdown();
  // Agents running in this process.
  int64_t Running() const;
  // Shut-down of the serving process, in this order: no new turns and no
  // new agents; then agents, turns and compactions drained, all three
  // always, true only when all three are.
  void QuiesceWork();
  bool DrainWork(const base::Context& ctx);

  // Stops one delegation: true when it was running here, or was still
  // "running" on record and is now "cancelled". When no task of it runs
  // here the id is also sent to the other serving processes.
  bool Cancel(int64_t delegation_id);
  // Every running delegation and fleet of a conversation; the number of
  // agents stopped.
  int64_t CancelSession(int64_t conversation_id);
  // Takes the cancels other processes send, until the context ends.
  void ListenForCancels(const base::Context& ctx);

  // The person answered a detached agent's card: it goes on in a task of
  // its own (a "fleet" park goes to its member's resume).
  void ResumeDetached(const model::ParkSnapshot& park, bool approved);
  // The conversation's next queued card becomes the pending one and is shown.
  void ReleaseNextCard(int64_t conversation_id);
  // The open cards that agents of this mode left under the parent call
  // are rejected, since nothing waits on them any more; the conversation's
  // next card is shown, or it stops waiting when none is left.
  void ReleaseOrphanedParks(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id,
                            const std::string& parent_call_id, std::string_view mode);
  // Every queued card approved, their agents resumed.
  void DrainApprovalQueue(int64_t conversation_id);
  // At start-up: delegations left running by a dead process restart from
  // their task or end "failed". How many were handled.
  base::Result<int64_t> RecoverInterrupted(const base::Context& ctx);

  // The two tools of the main agent.
  tool::Result Status(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id,
                      int64_t delegation_id) override;
  tool::Result CancelTask(const base::Context& ctx, int64_t conversation_id, int64_t delegation_id) override;
  tool::Result CancelFleetTask(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id,
                               int64_t fleet_id) override;

  // The time limit of an agent that sets none.
  std::chrono::nanoseconds DefaultTimeout = std::chrono::seconds(600);

  // Runs the body in a task of its own under the time limit (the default
  // when 0), counted among this process's agents: waited for at shut-down,
  // stopped by Cancel of the delegation.
  using Body = std::function<void(const base::Context&)>;
  void Spawn(int64_t delegation_id, std::chrono::nanoseconds limit, Body body);
  // A stream that records the agent's progress without sending a chip.
  chat::Stream QuietProgressStream(int64_t delegation_id);
  void DropProgress(int64_t delegation_id);
  // The agent waits for the person: its chip says so and its card is shown
  // when it is the conversation's pending one.
  void MarkParked(const base::Context& ctx, const agent::BackgroundDelegation& d);
  // The interrupted attempt left a completed call of a tool that changes
  // something (not read-only for the agent): running the task again could
  // do it twice.
  bool ChangedSomething(const base::Context& ctx, const model::AgentDelegation& row, const agent::AgentProfile& sub);

 private:
  void Finish(const base::Context& ctx, const base::Result<std::string>& answer, const agent::BackgroundDelegation& d);
  bool Settle(const base::Context& ctx, const std::string& status, const std::string& result,
              const agent::BackgroundDelegation& d, const std::string& error_text);
  void ScheduleCompletion(const base::Context& ctx, const agent::BackgroundDelegation& d);
  // Runs the body's agent on a stream that feeds its progress and chip.
  chat::Stream ProgressStream(int64_t delegation_id);

  std::shared_ptr<DelegationProgress> ProgressFor(int64_t delegation_id);
  void SetProgress(int64_t delegation_id, const base::Json& snapshot);
  void SetState(int64_t delegation_id, std::string activity, bool waiting);

  void SurfaceIfLive(const base::Context& ctx, const agent::BackgroundDelegation& d);
  void SurfaceCardFor(const base::Context& ctx, const model::ParkSnapshot& park);
  base::Result<model::AgentDelegation> DelegationOfPark(const base::Context& ctx, const model::ParkSnapshot& park);
  void Resume(const model::ParkSnapshot& park, bool approved);
  // The interrupted agent waits on an open card of its own; it keeps
  // waiting.
  bool StillWaiting(const base::Context& ctx, const model::AgentDelegation& row);
  bool Relaunch(const base::Context& ctx, const model::AgentDelegation& row, int64_t user_id,
                base::Result<agent::AgentProfile> sub);

  void Notify(int64_t delegation_id, std::string_view status);
  // Stops the task of that delegation if it runs here.
  bool CancelHere(int64_t delegation_id);

  Deps d_;
  base::Context base_;
  base::CancelFunc base_cancel_;
  std::shared_ptr<base::Tracker> tasks_ = std::make_shared<base::Tracker>();
  mutable std::mutex mu_;
  std::map<int64_t, base::CancelFunc> running_;
  std::map<int64_t, std::shared_ptr<DelegationProgress>> progress_;
  bool quiescing_ = false;
};

}  // namespace kuv::app
