/*
 * Runs delegated agents apart from the request that started them and carries each to a recorded
 * end. Start and Resume give a body to Spawn, which runs it under a time limit; Finish stores the
 * outcome, updates the chip and, unless the agent was cancelled, schedules a turn for the main
 * agent. An agent that needs approval parks instead, and the answer brings it back through
 * ResumeDetached. The store's row decides which of several endings counts, while running_ and
 * progress_, guarded by mu_, cover this process alone. RecoverInterrupted takes over rows that an
 * interruption left running.
 */
#include "app/background.h"

#include "app/fleets.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "agent/approval.h"
#include "agent/delegation.h"
#include "agent/runner.h"
#include "app/agentwork.h"
#include "app/fleets.h"
#include "app/inputs.h"
#include "app/roster.h"
#include "app/seams.h"
#include "app/turnhooks.h"
#include "app/zones.h"
#include "base/jsonenc.h"
#include "chat/stream.h"
#include "events/bus.h"
#include "events/event.h"
#include "queue/queue.h"
#include "run/manager.h"
#include "store/delegations/delegations.h"
#include "store/errors/errors.h"
#include "store/parks/parks.h"
#include "store/store.h"
#include "tool/tool.h"

namespace kuv::app {
namespace {

using base::Json;
using std::chrono::seconds;

constexpr auto kRecordTimeout = seconds(10);
// Drain notices the end of the last agent up to this much late.
constexpr auto kDrainPoll = std::chrono::milliseconds(100);

// The first four sentences are stored as a delegation's error text, with the underlying error
// going to the log where there is one. The next three are shown as its activity, and the last two
// are answers to the main agent.
constexpr std::string_view kTimeLimit =
    "the background task ran past its time limit and was stopped before it returned a result";
constexpr std::string_view kNotCompleted = "the background task could not be completed";
constexpr std::string_view kAgentGone = "the agent that was working on this is no longer available";
constexpr std::string_view kInterrupted = "the service was interrupted before it could finish";
constexpr std::string_view kWorking = "Working\u2026";
constexpr std::string_view kWaiting = "Waiting for your approval";
constexpr std::string_view kStartingAgain = "Starting again";
constexpr std::string_view kNoSuchAgent = "You have no agent with that id in this conversation.";
constexpr std::string_view kNoSuchBatch = "You have no batch of agents with that id in this conversation.";

// Fractions of a second are cut off. Chips use 0 for "no time", and their JSON then leaves
// completed_at out.
int64_t Unix(base::Time t) { return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count(); }

// Any other status counts as unfinished, both in a fleet's chip and in the answer of Status.
bool Final(std::string_view status) { return status == "done" || status == "failed" || status == "cancelled"; }

// A 10-second context for a store call of work started outside a request.
std::pair<base::Context, base::CancelFunc> Record(const base::Context& from) {
  // WithoutCancel comes first because the outcome is often recorded just after the agent's own
  // context was cancelled or ran out; a timeout set directly on that context would have ended
  // already. The caller calls the returned function once its store work is over.
  return base::WithTimeout(base::WithoutCancel(from), kRecordTimeout);
}

base::Json BackgroundEnvelope(std::string_view type, base::Json payload) {
  return base::Json{{"type", std::string(type)}, {"payload", std::move(payload)}};
}

// A tool's answer, its keys in ascending order at every level.
tool::Result BackgroundAnswer(const base::Json& j) {
  // Encoding and parsing again is what sorts the keys. If the text does not parse, the object is
  // sent in the order it has, and if no answer can be made from it, an empty result is returned.
  auto sorted = base::ParseSortedJson(base::EncodeJson(j).value_or("{}"));
  auto r = tool::Success(sorted ? Json(*sorted) : j);
  return r ? *r : tool::Result{};
}

// Feeds a delegated agent's frames into its progress.
class ProgressSink final : public chat::Sink {
 public:
  ProgressSink(std::function<void(const base::Json&)> changed, std::shared_ptr<DelegationProgress> prog)
      : changed_(std::move(changed)), prog_(std::move(prog)) {}
  base::Result<void> Write(const chat::Frame& frame) override {
    // Fold tells whether the frame changed anything, so frames that carry only text cost no store
    // write. Write reports success in each case, so trouble with saving progress cannot stop the
    // agent.
    if (prog_->Fold(frame)) changed_(prog_->Snapshot());
    return {};
  }

 private:
  std::function<void(const base::Json&)> changed_;
  // Shared with the manager's progress_ map: the object stays valid for this sink even after
  // DropProgress has removed the map's entry.
  std::shared_ptr<DelegationProgress> prog_;
};

}  // namespace

// ---- Progress and chips ----------------------------------------------------

bool DelegationProgress::Fold(const chat::Frame& frame) {
  // Frames without a JSON object are turned away before the lock is taken. Of the rest, usage
  // frames and tool frames with a name count; for others the result is false and nothing is saved.
  if (!frame.Message || !frame.Message->is_object()) return false;
  const Json& m = *frame.Message;
  std::lock_guard lock(mu_);
  if (frame.Type == chat::kUsage) {
    // Each usage frame is added to the totals, not taken as a running total: 100 in and 20 out,
    // followed by 50 in and 10 out, give 150 and 30.
    in_ += m.value("input", int64_t{0});
    out_ += m.value("output", int64_t{0});
    cost_ += m.value("cost", 0.0);
    return true;
  }
  if (frame.Type == chat::kToolPreparing && m.contains("tool_name")) {
    ++step_;
    // The narration that comes with the call is preferred to the tool's friendly name. If both are
    // missing, the activity becomes empty and Snapshot leaves it out.
    const std::string narration = m.value("narration", "");
    activity_ = narration.empty() ? m.value("friendly_name", "") : narration;
    return true;
  }
  return false;
}

// Fold leaves waiting_ alone, so an agent that goes on after a card must have the flag cleared
// through here, as Resume and Relaunch do.
void DelegationProgress::SetState(std::string activity, bool waiting) {
  std::lock_guard lock(mu_);
  activity_ = std::move(activity);
  waiting_ = waiting;
}

// From reads these keys back, so names and types must change in both places. Empty and zero values
// are left out, apart from "step", and From fills them in as defaults. "tokens" is the sum, 180
// for 150 in and 30 out, and is not read back.
base::Json DelegationProgress::Snapshot() const {
  std::lock_guard lock(mu_);
  // In ascending order of the keys.
  Json j = Json::object();
  if (!activity_.empty()) j["activity"] = activity_;
  if (cost_ > 0) j["cost"] = cost_;
  j["step"] = step_;
  if (in_ + out_ > 0) {
    j["tokens"] = in_ + out_;
    j["tokens_in"] = in_;
    j["tokens_out"] = out_;
  }
  if (waiting_) j["waiting"] = true;
  return j;
}

// Lets an agent that is resumed or restarted, perhaps in another process, go on counting from the
// stored figures. Text that is not a JSON object gives fresh progress, and a single field of the
// wrong type falls back without spoiling the rest.
std::shared_ptr<DelegationProgress> DelegationProgress::From(std::string_view stored) {
  auto p = std::make_shared<DelegationProgress>();
  const auto j = base::ParseJson(stored);
  if (!j || !j->is_object()) return p;
  // The type of the fallback picks the type that is read: int64_t{0} reads an integer, 0.0 a
  // double.
  auto number = [&](const char* key, auto fallback) {
    auto it = j->find(key);
    return it != j->end() && it->is_number() ? it->get<decltype(fallback)>() : fallback;
  };
  // Written without the lock, since nobody else holds p until it is returned.
  p->activity_ = j->contains("activity") && (*j)["activity"].is_string() ? (*j)["activity"].get<std::string>() : "";
  p->step_ = number("step", int64_t{0});
  p->in_ = number("tokens_in", int64_t{0});
  p->out_ = number("tokens_out", int64_t{0});
  p->cost_ = number("cost", 0.0);
  p->waiting_ = j->contains("waiting") && (*j)["waiting"].is_boolean() && (*j)["waiting"].get<bool>();
  return p;
}

// The id, name, status and creation time are sent in each case; other fields are left out when
// empty or zero, so a reader must take a missing completed_at as "not finished".
base::Json ToJson(const Chip& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  if (!c.Kind.empty()) j["kind"] = c.Kind;
  if (!c.Agent.empty()) j["agent"] = c.Agent;
  j["name"] = c.Name;
  j["status"] = c.Status;
  j["created_at"] = c.CreatedAt;
  if (c.CompletedAt != 0) j["completed_at"] = c.CompletedAt;
  // Progress is kept as JSON text and parsed here, so that it nests as an object and not as a
  // quoted string. Text that does not parse is dropped and the chip still goes out.
  if (!c.Progress.empty()) {
    auto p = base::ParseJson(c.Progress);
    if (p) j["progress"] = *p;
  }
  if (c.Agents != 0) j["agents"] = c.Agents;
  if (c.Done != 0) j["done"] = c.Done;
  if (!c.ChatUID.empty()) j["chat_uid"] = c.ChatUID;
  return j;
}

// A row that waits for approval shows that, whatever its stored status. An empty name falls back
// to the agent's key. ChatUID is not filled in, because the row does not lead to it without the
// session; Notify adds it.
Chip AgentChip(const model::AgentDelegation& row, std::string_view name) {
  Chip c;
  c.ID = std::to_string(row.ID);
  c.Agent = row.AgentKey;
  c.Name = name.empty() ? row.AgentKey : std::string(name);
  c.Status = row.Waiting() ? "waiting_approval" : row.Status;
  c.CreatedAt = Unix(row.CreatedAt);
  if (row.CompletedAt) c.CompletedAt = Unix(*row.CompletedAt);
  c.Progress = row.Progress;
  return c;
}

// Three members with one key whose name is "Scout" give "3 × Scout", a single one gives "Scout",
// and four members with differing keys give "4 agents". A key that has no entry in names is shown
// as it is.
std::string FleetChipName(const std::vector<model::AgentDelegation>& members,
                          const std::map<std::string, std::string>& names) {
  if (members.empty()) return "agents";
  const std::string& key = members.front().AgentKey;
  if (std::ranges::all_of(members, [&](const model::AgentDelegation& m) { return m.AgentKey == key; })) {
    auto it = names.find(key);
    const std::string name = it == names.end() ? key : it->second;
    if (members.size() == 1) return name;
    return fmt::format("{} \u00d7 {}", members.size(), name);
  }
  return fmt::format("{} agents", members.size());
}

Chip FleetChip(const model::AgentFleet& fleet, const std::vector<model::AgentDelegation>& members,
               const std::map<std::string, std::string>& names) {
  Chip c;
  int64_t finished = 0, latest = 0;
  // Members that failed or were cancelled count as finished too. The newest completion time among
  // them is kept for a fleet row that has none of its own.
  for (const auto& m : members) {
    if (!Final(m.Status)) continue;
    ++finished;
    if (m.CompletedAt) latest = std::max(latest, Unix(*m.CompletedAt));
  }
  c.ID = fmt::format("fleet-{}", fleet.ID);
  c.Kind = "fleet";
  c.Name = FleetChipName(members, names);
  // Any status other than these two is shown as running.
  c.Status = fleet.Status == "done" || fleet.Status == "cancelled" ? fleet.Status : "running";
  // The larger of the two, so a fleet of size 5 with only 3 member rows so far still shows 5.
  c.Agents = std::max<int64_t>(fleet.Size, static_cast<int64_t>(members.size()));
  c.Done = finished;
  c.CreatedAt = Unix(fleet.CreatedAt);
  // The fleet's own time wins. Without it an ended fleet takes the time of its last member, which
  // stays 0, and so unsent, when no member has one.
  if (fleet.CompletedAt) {
    c.CompletedAt = Unix(*fleet.CompletedAt);
  } else if (c.Status != "running") {
    c.CompletedAt = latest;
  }
  return c;
}

// ---- The manager -------------------------------------------------------------

std::function<base::Result<void>(const base::Context&, const agent::BackgroundDelegation&)> StartHook(
    BackgroundAgents& bg) {
  // The hook holds the manager by reference, so it must not be called after bg is gone. Its
  // success says only that the agent was handed over; how the agent ends is known later, through
  // Finish.
  return [&bg](const base::Context&, const agent::BackgroundDelegation& d) -> base::Result<void> {
    bg.Start(d);
    return {};
  };
}

// base_ becomes a context that can be cancelled, and Spawn derives each agent's context from it,
// so base_cancel_ reaches them all. Record detaches from it, so store calls made after the cancel
// still get their full time.
BackgroundAgents::BackgroundAgents(Deps deps) : d_(std::move(deps)), base_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base_);
  base_ = std::move(ctx);
  base_cancel_ = std::move(cancel);
}

// The tasks capture this, so the members have to outlive the last of them; Shutdown waits for
// that.
BackgroundAgents::~BackgroundAgents() { Shutdown(); }

// Works on a copy, because StepChanged is filled in with a reporter tied to this one delegation.
// The delegation's row should be stored already: Notify reads it and Finish closes it.
void BackgroundAgents::Start(const agent::BackgroundDelegation& delegation) {
  agent::BackgroundDelegation d = delegation;
  d.StepChanged = d_.Watch->Reporter(
      {.WorkspaceID = d.WorkspaceID, .UserID = d.UserID, .SessionID = d.SessionID, .DelegationID = d.DelegationID});
  // Sent before Spawn, so that this "running" cannot go out after the agent's own final status.
  Notify(d.DelegationID, "running");
  // The body captures d by value, since it runs on another thread when the caller's delegation may
  // no longer exist.
  Spawn(d.DelegationID, d.Sub.BackgroundTimeout, [this, d](const base::Context& ctx) {
    chat::Stream out = ProgressStream(d.DelegationID);
    auto answer = d_.Agent->Delegator()->RunBackgroundAgent(ctx, out, d);
    Finish(ctx, answer, d);
  });
}

chat::Stream BackgroundAgents::ProgressStream(int64_t delegation_id) {
  auto sink = std::make_shared<ProgressSink>(
      [this, delegation_id](const base::Json& snapshot) {
        // Stored before Notify, which builds the chip from the row and would otherwise send the
        // previous progress.
        SetProgress(delegation_id, snapshot);
        Notify(delegation_id, "running");
      },
      ProgressFor(delegation_id));
  return chat::Stream(std::move(sink), chat::Show{true, true});
}

// Keeps the row's progress up to date like ProgressStream, but sends no chip for it.
chat::Stream BackgroundAgents::QuietProgressStream(int64_t delegation_id) {
  auto sink = std::make_shared<ProgressSink>(
      [this, delegation_id](const base::Json& snapshot) { SetProgress(delegation_id, snapshot); },
      ProgressFor(delegation_id));
  return chat::Stream(std::move(sink), chat::Show{true, true});
}

// Two contexts are nested: agent_ctx is ended by a cancel, and work_ctx adds the time limit to it.
// Finish tells the two endings apart by the error on the context and records a passed deadline as
// "failed", a cancel as "cancelled".
void BackgroundAgents::Spawn(int64_t delegation_id, std::chrono::nanoseconds limit, Body body) {
  auto [agent_ctx, agent_cancel] = base::WithCancel(base_);
  // A limit of zero or less stands for "none given" and becomes DefaultTimeout.
  auto [work_ctx, work_cancel] =
      base::WithTimeout(agent_ctx, limit > std::chrono::nanoseconds{0} ? limit : DefaultTimeout);
  {
    std::unique_lock lock(mu_);
    // Checked under the lock that Quiesce takes, so an agent is either registered before quiescing
    // begins, and waited for by Drain, or not started at all.
    if (quiescing_) {
      lock.unlock();
      work_cancel();
      agent_cancel();
      return;
    }
    // Registered before the task is handed over, so CancelHere can also stop an agent that is
    // still waiting for a thread.
    running_[delegation_id] = agent_cancel;
  }
  // Counted here and not inside the task: otherwise the Wait in Shutdown could return while a task
  // that was handed over had not begun.
  tasks_->Add();
  base::Executor::Process().Spawn([this, delegation_id, body = std::move(body), work_ctx = std::move(work_ctx),
                                   work_cancel = std::move(work_cancel), agent_cancel = std::move(agent_cancel)] {
    body(work_ctx);
    {
      // The entry goes only after the body has returned, and the body ends with Finish. Drain
      // therefore waits for the outcome to be recorded, not just for the agent to stop.
      std::lock_guard lock(mu_);
      running_.erase(delegation_id);
    }
    work_cancel();
    agent_cancel();
    // Has to be the last step: once the count reaches zero, Shutdown may return and the manager
    // may be destroyed.
    tasks_->Done();
  });
}

// The endings are checked in a fixed order: parked, out of time, cancelled, failed, done. The
// context is asked before the answer is looked at, so an answer that comes in after the deadline
// or a cancel is not used.
void BackgroundAgents::Finish(const base::Context& ctx, const base::Result<std::string>& answer,
                              const agent::BackgroundDelegation& d) {
  // Parking is a pause, not an end: the row stays open, no completion turn is scheduled, and the
  // progress entry is kept for the agent to go on with.
  if (!answer && base::Is(answer.error(), agent::ErrBackgroundParked)) {
    MarkParked(ctx, d);
    return;
  }
  auto [rec, cancel] = Record(ctx);
  const std::optional<base::Error> ended = ctx.Err();
  if (ended && base::Is(*ended, base::ErrDeadlineExceeded)) {
    // The chip and the completion turn depend on Settle, so a delegation that was closed elsewhere
    // first does not bring the main agent a second turn.
    if (Settle(rec, "failed", "", d, std::string(kTimeLimit))) {
      Notify(d.DelegationID, "failed");
      ScheduleCompletion(rec, d);
    }
  } else if (ended) {
    // A cancelled agent gets no completion turn. The chip is sent even if the row is closed
    // already, as happens when Cancel ran in another process and recorded the end before its
    // message stopped the agent here.
    if (auto r = store::delegations::Of(d_.Store).CompleteDelegation(rec, d.DelegationID, "cancelled", "", ""); !r) {
      d_.Log.Debug().Int("delegation_id", d.DelegationID).Msg("cancel already recorded");
    }
    Notify(d.DelegationID, "cancelled");
  } else if (!answer) {
    d_.Log.Error().Err(answer.error()).Int("delegation_id", d.DelegationID).Msg("background agent failed");
    if (Settle(rec, "failed", "", d, std::string(kNotCompleted))) {
      Notify(d.DelegationID, "failed");
      ScheduleCompletion(rec, d);
    }
  } else {
    // The answer is stored as an object with the one key "result"; if it cannot be encoded, an
    // empty object is stored and the delegation still counts as done.
    const std::string result = base::EncodeJson(Json{{"result", *answer}}).value_or("{}");
    if (Settle(rec, "done", result, d, "")) {
      Notify(d.DelegationID, "done");
      ScheduleCompletion(rec, d);
    }
  }
  cancel();
  // A fresh context, because settling and scheduling may have used up most of the first one's
  // time.
  auto [announce_ctx, announce_cancel] = Record(ctx);
  d_.Activity->Announce(announce_ctx, d.WorkspaceID, d.SessionID);
  announce_cancel();
  DropProgress(d.DelegationID);
}

// True means that this call closed the delegation. An error is taken to mean that it was closed
// before, so it is logged at debug level only, and the caller leaves out the steps that belong to
// the ending.
bool BackgroundAgents::Settle(const base::Context& ctx, const std::string& status, const std::string& result,
                              const agent::BackgroundDelegation& d, const std::string& error_text) {
  if (auto r = store::delegations::Of(d_.Store).CompleteDelegation(ctx, d.DelegationID, status, result, error_text);
      !r) {
    d_.Log.Debug().Int("delegation_id", d.DelegationID).Msg("delegation already resolved");
    return false;
  }
  return true;
}

// The request that started the agent is over, so the turn's inputs are resolved afresh. Callers
// settle the delegation first: when a lookup here fails, the outcome is already stored and only
// the follow-up turn is missing.
void BackgroundAgents::ScheduleCompletion(const base::Context& ctx, const agent::BackgroundDelegation& d) {
  auto session = d_.Store.Agent().GetSession(ctx, d.WorkspaceID, d.SessionID);
  if (!session) {
    d_.Log.Error().Err(session.error()).Int("session_id", d.SessionID).Msg("load session for completion turn");
    return;
  }
  // RecoverInterrupted rebuilds the delegation from its row and sets no ModelID, so this request
  // then names no preferred model.
  ProfileRequest req{.WorkspaceID = d.WorkspaceID,
                     .UserID = d.UserID,
                     .DeviceID = d.DeviceID,
                     .Channel = "chat",
                     .PreferredModelID = d.ModelID,
                     .SessionID = d.SessionID};
  auto resolved = d_.Inputs->Resolve(ctx, req);
  if (!resolved) {
    d_.Log.Error().Err(resolved.error()).Int("session_id", d.SessionID).Msg("resolve profile for completion turn");
    return;
  }
  // Resolving can succeed without finding a model, which shows as id 0.
  if (resolved->first.ModelID == 0) {
    d_.Log.Error().Int("session_id", d.SessionID).Msg("completion turn has no model to run on");
    return;
  }
  agent::Turn turn;
  turn.WorkspaceID = d.WorkspaceID;
  turn.UserID = d.UserID;
  turn.SessionID = d.SessionID;
  turn.DeviceID = d.DeviceID;
  turn.Zone = d_.Zones->PersonZone(ctx, d.UserID);
  TurnInputs::Apply(turn, resolved->first, std::move(resolved->second));
  // Taken from the session as it is now, so a mode that was changed while the agent ran applies to
  // this turn.
  turn.AutoApprove = session->ApprovalMode == "auto";
  turn.Agent = d_.Inputs->AgentResolver(d.WorkspaceID, d.UserID, Computer{.DeviceID = d.DeviceID});
  // With these hooks the main agent can start further agents and fleets from its completion turn,
  // as from an ordinary one.
  turn.StartBackground = StartHook(*this);
  turn.StartFleet = FleetHook(*d_.FleetRuns);
  turn.CompletedDelegationID = d.DelegationID;
  d_.Runs->Schedule(std::move(turn));
}

// Only signals the agent: its body still has to notice the cancel, and Finish then records it. The
// function is copied out and called without the lock, so whatever the cancel sets off is free to
// take mu_.
bool BackgroundAgents::CancelHere(int64_t delegation_id) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(delegation_id);
    if (it == running_.end()) return false;
    cancel = it->second;
  }
  cancel();
  return true;
}

// An agent that runs here is signalled and closes its own row. For any other, such as one parked
// on a card or held by another process, the row is closed directly. False means that there was
// nothing left to stop.
bool BackgroundAgents::Cancel(int64_t delegation_id) {
  if (CancelHere(delegation_id)) return true;
  auto [ctx, cancel] = Record(base_);
  // Read for the workspace, conversation and parent call needed below. If it cannot be read the
  // cancel still goes ahead, with workspace 0 in the message and without touching the parks.
  auto row = store::delegations::Of(d_.Store).GetDelegation(ctx, delegation_id);
  if (auto r = store::delegations::Of(d_.Store).CompleteDelegation(ctx, delegation_id, "cancelled", "", ""); !r) {
    d_.Log.Debug().Int("delegation_id", delegation_id).Msg("cancel: nothing to stop");
    cancel();
    return false;
  }
  // The row may be running in another serving process, whose agent would
  // go on calling tools: the process that holds it stops it.
  if (d_.Queue) {
    queue::Task task{.ID = fmt::format("background-cancel-{}", delegation_id),
                     .Kind = "background.cancel",
                     .WorkspaceID = row ? row->WorkspaceID : 0,
                     .Payload = Json{{"delegation_id", delegation_id}}.dump()};
    if (auto r = d_.Queue->Enqueue(ctx, kBackgroundCancelSubject, task); !r) {
      d_.Log.Error().Err(r.error()).Int("delegation_id", delegation_id).Msg("send the cancel to other processes");
    }
  }
  // The agent may have stopped at a card. Rejecting its parks keeps the conversation from waiting
  // for an answer that no agent would use, and lets the next queued card come up.
  if (row) ReleaseOrphanedParks(ctx, row->WorkspaceID, row->SessionID, row->ParentToolCallID, agent::kModeBackground);
  cancel();
  Notify(delegation_id, "cancelled");
  return true;
}

// Blocks until ctx ends or the subscription has no more to give, so it needs a thread of its own;
// without a queue it returns at once. An id that is not running here is passed over by CancelHere.
void BackgroundAgents::ListenForCancels(const base::Context& ctx) {
  if (!d_.Queue) return;
  auto sub = d_.Queue->Broadcast(ctx, kBackgroundCancelSubject);
  if (!sub) {
    d_.Log.Error().Err(sub.error()).Msg("listen for background cancels");
    return;
  }
  while (auto task = (*sub)->Tasks().Recv(ctx)) {
    const auto j = base::ParseJson(task->Payload);
    if (!j || !j->is_object() || !(*j)["delegation_id"].is_number_integer()) continue;
    CancelHere((*j)["delegation_id"].get<int64_t>());
  }
  if (auto closed = (*sub)->Close(); !closed) {
    d_.Log.Debug().Err(closed.error()).Msg("the subscription to background cancels did not close");
  }
}

// Returns how many single agents were stopped. Fleet members are skipped in the loop and left to
// FleetRuns, which cancels whole fleets, and they are not part of the number.
int64_t BackgroundAgents::CancelSession(int64_t conversation_id) {
  auto [ctx, cancel] = Record(base_);
  int64_t stopped = 0;
  auto running = store::delegations::Of(d_.Store).RunningDelegations(ctx, conversation_id);
  if (!running) {
    cancel();
    return 0;
  }
  int64_t workspace_id = 0;
  for (const auto& d : *running) {
    // Taken from fleet members too, so a conversation that runs nothing but a fleet still reaches
    // the call below. With no running rows it stays 0 and that call is skipped.
    workspace_id = d.WorkspaceID;
    if (!d.FleetID && Cancel(d.ID)) ++stopped;
  }
  if (workspace_id != 0) d_.FleetRuns->CancelSession(ctx, workspace_id, conversation_id);
  cancel();
  return stopped;
}

// Only keeps new agents from starting; those that run go on. It belongs before Drain, since new
// arrivals could otherwise keep the count above zero.
void BackgroundAgents::Quiesce() {
  std::lock_guard lock(mu_);
  quiescing_ = true;
}

// False means that ctx ended first. The count is looked at before the wait, so an idle manager
// answers true even when ctx has ended already.
bool BackgroundAgents::Drain(const base::Context& ctx) {
  for (;;) {
    if (Running() == 0) return true;
    if (ctx.WaitFor(kDrainPoll)) return false;
  }
}

// Turns can start agents through StartHook, so the turns are quiesced before the agents.
void BackgroundAgents::QuiesceWork() {
  d_.Runs->Quiesce();
  Quiesce();
}

// Each result is stored before they are combined: joined directly with &&, a first drain that ran
// out of time would skip the other two. Agents go first because one that ends may still schedule a
// turn. All three share the time left in ctx.
bool BackgroundAgents::DrainWork(const base::Context& ctx) {
  const bool agents = Drain(ctx);
  const bool turns = d_.Runs->DrainForShutdown(ctx);
  const bool compactions = d_.Activity->DrainCompactions(ctx);
  return agents && turns && compactions;
}

// Counts agents whose body is still running in this process. A parked agent is not among them, as
// its body has returned.
int64_t BackgroundAgents::Running() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(running_.size());
}

void BackgroundAgents::Run(const base::Context& ctx) {
  ctx.Wait();
  Shutdown();
}

// Blocks until each body has returned, its Finish included. Both Run and the destructor call it,
// so it has to bear being called twice.
void BackgroundAgents::Shutdown() {
  base_cancel_();
  tasks_->Wait();
}

// ---- Progress of one delegation --------------------------------------------------

std::shared_ptr<DelegationProgress> BackgroundAgents::ProgressFor(int64_t delegation_id) {
  {
    // A missing entry is seeded from the stored row, so an agent that parked in one process and
    // resumes in another keeps its steps, tokens and cost. The lock is not held during that read,
    // so a slow store does not hold up the other agents.
    std::lock_guard lock(mu_);
    auto it = progress_.find(delegation_id);
    if (it != progress_.end()) return it->second;
  }
  std::string stored;
  {
    auto [ctx, cancel] = Record(base_);
    if (auto row = store::delegations::Of(d_.Store).GetDelegation(ctx, delegation_id)) stored = row->Progress;
    cancel();
  }
  auto made = DelegationProgress::From(stored);
  std::lock_guard lock(mu_);
  // Another thread may have added an entry while the store was read. emplace then keeps the
  // earlier one and both callers share it, so no counts are split between two objects.
  auto [it, added] = progress_.emplace(delegation_id, made);
  return it->second;
}

void BackgroundAgents::DropProgress(int64_t delegation_id) {
  std::lock_guard lock(mu_);
  progress_.erase(delegation_id);
}

// A snapshot that cannot be encoded or stored leaves the row's earlier progress in place and does
// not disturb the agent; the next one carries the full totals again.
void BackgroundAgents::SetProgress(int64_t delegation_id, const base::Json& snapshot) {
  auto text = base::EncodeJson(snapshot);
  if (!text) return;
  auto [ctx, cancel] = Record(base_);
  if (auto r = store::delegations::Of(d_.Store).UpdateDelegationProgress(ctx, delegation_id, *text); !r) {
    d_.Log.Debug().Err(r.error()).Int("delegation_id", delegation_id).Msg("update progress");
  }
  cancel();
}

// Changes the shared object before storing it, so snapshots from later frames carry the same state
// and do not bring the old one back.
void BackgroundAgents::SetState(int64_t delegation_id, std::string activity, bool waiting) {
  auto prog = ProgressFor(delegation_id);
  prog->SetState(std::move(activity), waiting);
  SetProgress(delegation_id, prog->Snapshot());
}

void BackgroundAgents::Notify(int64_t delegation_id, std::string_view status) {
  if (!d_.WS) return;
  auto [ctx, cancel] = Record(base_);
  auto row = store::delegations::Of(d_.Store).GetDelegation(ctx, delegation_id);
  // A fleet member has no chip of its own: the person sees the fleet as one.
  if (!row || row->FleetID) {
    cancel();
    return;
  }
  auto session = d_.Store.Agent().GetSession(ctx, row->WorkspaceID, row->SessionID);
  if (!session) {
    cancel();
    return;
  }
  // A failed lookup does not stop the chip; AgentChip then shows the agent's key in place of its
  // name.
  auto agent = d_.Store.Agents().GetByKey(ctx, row->WorkspaceID, row->AgentKey);
  cancel();
  Chip chip = AgentChip(*row, agent ? agent->Name : "");
  // The caller's status replaces the one from the row.
  chip.Status = std::string(status);
  chip.ChatUID = session->UID;
  d_.WS->Notify(row->WorkspaceID, session->UserID, BackgroundEnvelope("delegation", ToJson(chip)));
}

// ---- Parks and cards -------------------------------------------------------------

void BackgroundAgents::MarkParked(const base::Context& ctx, const agent::BackgroundDelegation& d) {
  // Stored before the chip is sent, so that the chip's progress already says the agent is waiting.
  SetState(d.DelegationID, std::string(kWaiting), true);
  Notify(d.DelegationID, "waiting_approval");
  if (d_.Bus) d_.Bus->Publish(events::ApprovalPending{.WorkspaceID = d.WorkspaceID});
  auto [rec, cancel] = Record(ctx);
  SurfaceIfLive(rec, d);
  cancel();
}

// A conversation has one pending card at a time, and further parks queue behind it. The card is
// shown only if the pending one is this agent's; otherwise it waits for ReleaseNextCard.
void BackgroundAgents::SurfaceIfLive(const base::Context& ctx, const agent::BackgroundDelegation& d) {
  auto park = store::parks::Of(d_.Store).PendingPark(ctx, d.SessionID);
  if (!park) return;
  auto row = store::delegations::Of(d_.Store).GetDelegation(ctx, d.DelegationID);
  if (!row) return;
  // A park that carries no delegation id is matched by the tool call that started the agent.
  const bool ours =
      park->DelegationID ? *park->DelegationID == row->ID : park->ParentToolCallID == row->ParentToolCallID;
  if (ours) SurfaceCardFor(ctx, *park);
}

// Sends up to two messages: a notice that the chat is waiting, and then the card itself. The early
// returns change nothing in the store, so a park whose card was not shown stays as it was.
void BackgroundAgents::SurfaceCardFor(const base::Context& ctx, const model::ParkSnapshot& park) {
  if (!d_.WS) return;
  auto session = d_.Store.Agent().GetSession(ctx, park.WorkspaceID, park.SessionID);
  if (session) {
    if (auto notice = ChatNoticeFor(*session, "waiting_approval")) {
      d_.WS->NotifyPerson(session->UserID, Notification("chat_notice", ToJson(*notice)));
    }
  }
  // Asked before the agent is resolved, since the work below serves only a screen that is there to
  // show the card. The count covers the workspace, not this one person.
  if (!d_.Sockets || d_.Sockets->Connected(park.WorkspaceID).Connections == 0) {
    d_.Log.Info()
        .Int("park", park.ID)
        .Int("session", park.SessionID)
        .Msg("approval waiting, nobody connected to show it to");
    return;
  }
  if (!session) {
    d_.Log.Error().Err(session.error()).Int("park", park.ID).Msg("card not shown: cannot read the conversation");
    return;
  }
  // The delegation names the computer the agent worked on, so its tools are resolved for that one.
  // Without a row the device stays empty.
  auto row = DelegationOfPark(ctx, park);
  const std::string device = row ? row->DeviceID : "";
  auto sub =
      d_.Inputs->ResolveAgent(ctx, park.WorkspaceID, session->UserID, park.AgentKey, Computer{.DeviceID = device});
  if (!sub) {
    d_.Log.Error()
        .Err(sub.error())
        .Int("park", park.ID)
        .Str("agent", park.AgentKey)
        .Msg("card not shown: the agent could not be resolved");
    return;
  }
  // The first match wins, with the direct tools searched ahead of those on demand. The pointer
  // leads into sub, which therefore has to live until the card is built.
  const tool::Schema* schema = nullptr;
  for (const auto* list : {&sub->Tools.Schemas, &sub->Tools.OnDemand}) {
    for (const auto& s : *list) {
      if (schema == nullptr && s.Name == park.ToolName) schema = &s;
    }
  }
  if (schema == nullptr) {
    d_.Log.Warn()
        .Int("park", park.ID)
        .Str("tool", park.ToolName)
        .Msg("card not shown: the agent no longer has that ability");
    return;
  }
  tool::Call call;
  call.WorkspaceID = park.WorkspaceID;
  call.UserID = session->UserID;
  call.SessionID = park.SessionID;
  call.DeviceID = device;
  call.Name = park.ToolName;
  call.Args = park.ToolArgs;
  const tool::CardOutcome card = sub->Tools.CardFor(ctx, *schema, call);
  if (card.Error) {
    d_.Log.Warn()
        .Err(*card.Error)
        .Str("tool", park.ToolName)
        .Msg("the tool could not say what its card shows; the plain card is shown");
  }
  // The approval token is derived from this seed, so without one there is no token to put on the
  // card.
  if (park.TokenSeed.empty()) {
    d_.Log.Warn().Int("park", park.ID).Msg("card not pushed: it predates derived tokens");
    return;
  }
  ChatConfirm confirm{.Token = agent::TokenFromSeed(d_.SessionSecret, park.TokenSeed),
                      .Title = card.Card.Title,
                      .Description = card.Card.Description,
                      .Severity = schema->Risk,
                      .Details = park.ToolArgs,
                      .Status = "pending"};
  if (card.Card.Preview) confirm.Preview = tool::ToJson(card.Card)["preview"];
  Json confirmation = ToJson(confirm);
  // The card carries the approval token: it goes to the conversation's own
  // person only.
  d_.WS->Notify(park.WorkspaceID, session->UserID,
                BackgroundEnvelope("card", Json{{"chat_uid", session->UID},
                                                {"confirmation", std::move(confirmation)},
                                                {"id", fmt::format("confirm_{}", park.ToolCallID)}}));
}

// A park that names its delegation is looked up directly. Otherwise the conversation's running
// delegations are searched for the same parent tool call, so one that has ended is not found that
// way.
base::Result<model::AgentDelegation> BackgroundAgents::DelegationOfPark(const base::Context& ctx,
                                                                        const model::ParkSnapshot& park) {
  if (park.DelegationID) return store::delegations::Of(d_.Store).GetDelegation(ctx, *park.DelegationID);
  auto running = store::delegations::Of(d_.Store).RunningDelegations(ctx, park.SessionID);
  if (!running) return base::Fail(running.error());
  for (const auto& d : *running) {
    if (d.ParentToolCallID == park.ParentToolCallID) return d;
  }
  return base::Fail(store::ErrNotFound);
}

// Fleet members go on through the fleet's own runner; parks of any other mode are resumed here.
void BackgroundAgents::ResumeDetached(const model::ParkSnapshot& park, bool approved) {
  if (park.HandoffMode != "fleet") return Resume(park, approved);
  d_.FleetRuns->ResumeMember(park, approved);
}

// Serves a refusal as well as an approval: the agent goes on in both cases and learns the answer
// from Approved. The store work runs on the caller's thread, and only the agent itself is spawned.
void BackgroundAgents::Resume(const model::ParkSnapshot& park, bool approved) {
  auto [ctx, cancel] = Record(base_);
  auto row = DelegationOfPark(ctx, park);
  if (!row) {
    d_.Log.Error().Err(row.error()).Int("session_id", park.SessionID).Msg("resume: delegation not found");
    cancel();
    return;
  }
  // Holds what Finish and ScheduleCompletion need. The profile and the snapshot to go on from
  // travel in the BackgroundResume below.
  agent::BackgroundDelegation d{.DelegationID = row->ID,
                                .WorkspaceID = park.WorkspaceID,
                                .UserID = park.UserID,
                                .SessionID = park.SessionID,
                                .ModelID = park.ModelID,
                                .DeviceID = row->DeviceID};
  // The answer may come to another process than the one that parked it:
  // the agent goes on here, and is this process's to recover from now on.
  if (auto adopted =
          store::delegations::Of(d_.Store).AdoptDelegation(ctx, row->ID, row->Owner, d_.Store.Leases().Mine());
      !adopted) {
    d_.Log.Warn().Err(adopted.error()).Int("delegation_id", row->ID).Msg("resume: take the agent over");
  }
  auto sub =
      d_.Inputs->ResolveAgent(ctx, park.WorkspaceID, park.UserID, park.AgentKey, Computer{.DeviceID = row->DeviceID});
  if (!sub) {
    d_.Log.Warn().Err(sub.error()).Str("agent", park.AgentKey).Msg("resume: agent gone");
    // Without its profile the agent cannot go on, so the delegation is closed and the main agent
    // hears of it in a completion turn.
    Settle(ctx, "failed", "", d, std::string(kAgentGone));
    ScheduleCompletion(ctx, d);
    cancel();
    return;
  }
  // Done before Spawn, so it cannot overwrite a status that the resumed agent brings about, such
  // as waiting for its next card.
  if (auto r = d_.Store.Agent().SetSessionStatus(ctx, park.SessionID, "running"); !r) {
    d_.Log.Error().Err(r.error()).Int("session_id", park.SessionID).Msg("resume: clear waiting status");
  }
  cancel();
  SetState(row->ID, std::string(kWorking), false);
  Notify(row->ID, "running");
  if (d_.Bus) d_.Bus->Publish(events::ApprovalResolved{.WorkspaceID = park.WorkspaceID});
  agent::BackgroundResume r{.Snapshot = park,
                            .Approved = approved,
                            .Sub = *sub,
                            .WorkspaceID = park.WorkspaceID,
                            .UserID = park.UserID,
                            .SessionID = park.SessionID,
                            .ModelID = park.ModelID,
                            .DeviceID = row->DeviceID,
                            .StepChanged = d_.Watch->Reporter({.WorkspaceID = park.WorkspaceID,
                                                               .UserID = park.UserID,
                                                               .SessionID = park.SessionID,
                                                               .DelegationID = row->ID})};
  // The time limit starts anew with each resume, so neither the run before the card nor the wait
  // for the answer counts against it.
  Spawn(row->ID, sub->BackgroundTimeout, [this, r, d](const base::Context& run_ctx) {
    chat::Stream out = ProgressStream(d.DelegationID);
    auto answer = d_.Agent->Delegator()->ResumeBackgroundAgent(run_ctx, out, r);
    Finish(run_ctx, answer, d);
  });
}

// Takes the next park out of the conversation's queue and shows its card. A store error and an
// empty queue are treated alike: nothing is released and the session's status stays.
void BackgroundAgents::ReleaseNextCard(int64_t conversation_id) {
  auto [ctx, cancel] = Record(base_);
  auto park = store::parks::Of(d_.Store).ReleaseNextQueuedPark(ctx, conversation_id);
  if (!park) {
    cancel();
    return;
  }
  if (auto r = d_.Store.Agent().SetSessionStatus(ctx, conversation_id, "waiting_approval"); !r) {
    d_.Log.Error().Err(r.error()).Int("session_id", conversation_id).Msg("release: mark session waiting");
  }
  auto row = DelegationOfPark(ctx, *park);
  if (row) {
    // State, chip and card follow the same order as when an agent first parks, since this one may
    // have been waiting in the queue without its card.
    SetState(row->ID, std::string(kWaiting), true);
    Notify(row->ID, "waiting_approval");
    SurfaceCardFor(ctx, *park);
  }
  cancel();
}

// Approves all queued parks of the conversation in one store call and then resumes their agents.
void BackgroundAgents::DrainApprovalQueue(int64_t conversation_id) {
  auto [ctx, cancel] = Record(base_);
  auto parks = store::parks::Of(d_.Store).ResolveQueuedParks(ctx, conversation_id, "approved");
  cancel();
  if (!parks) {
    d_.Log.Error().Err(parks.error()).Int("session_id", conversation_id).Msg("drain: resolve queued parks");
    return;
  }
  std::vector<std::thread> resumes;
  // One thread for each park, so the store work of one resume does not delay the next. The joins
  // do not wait for background agents to finish, since Resume returns once Spawn has handed its
  // agent over.
  for (const auto& park : *parks) resumes.emplace_back([this, park] { ResumeDetached(park, true); });
  for (auto& t : resumes) t.join();
}

// Rejects the parks one delegation left open and then puts the conversation's state right: a card
// that is still pending stays, otherwise the next queued one is shown, and with neither the
// waiting status is cleared.
void BackgroundAgents::ReleaseOrphanedParks(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id,
                                            const std::string& parent_call_id, std::string_view mode) {
  store::AgentStore& st = d_.Store.Agent();
  store::parks::ParkStore& parks = store::parks::Of(d_.Store);
  auto open = parks.OpenParks(ctx, conversation_id);
  if (!open) {
    d_.Log.Error().Err(open.error()).Int("session_id", conversation_id).Msg("recover: read open parks");
    return;
  }
  for (const auto& p : *open) {
    // Both the mode and the parent call must match, so cards of other agents in the conversation
    // are left alone.
    if (p.HandoffMode != mode || p.ParentToolCallID != parent_call_id) continue;
    if (auto r = parks.ResolveParkByID(ctx, p.ID, "rejected"); !r) {
      d_.Log.Error().Err(r.error()).Int("park_id", p.ID).Msg("recover: release orphaned park");
    }
  }
  if (parks.PendingPark(ctx, conversation_id)) return;
  auto queued = parks.QueuedParks(ctx, conversation_id);
  if (queued && !queued->empty()) {
    ReleaseNextCard(conversation_id);
    return;
  }
  auto session = st.GetSession(ctx, workspace_id, conversation_id);
  // Only the waiting status is replaced, so a conversation that is in another state is not marked
  // completed by mistake.
  if (session && session->Status == "waiting_approval") {
    if (auto r = st.SetSessionStatus(ctx, conversation_id, "completed"); !r) {
      d_.Log.Error().Err(r.error()).Int("session_id", conversation_id).Msg("recover: clear waiting status");
    }
  }
}

// ---- Recovery -------------------------------------------------------------------

bool BackgroundAgents::ChangedSomething(const base::Context& ctx, const model::AgentDelegation& row,
                                        const agent::AgentProfile& sub) {
  // Judges by the stored steps whether an earlier attempt may have had effects: one completed call
  // of a tool that is not read-only is enough.
  auto steps = d_.Store.Agent().DelegationSteps(ctx, row.SessionID, row.ID);
  if (!steps) return true;  // what it did cannot be read: assume the worst
  std::map<std::string, std::string, std::less<>> risk;
  for (const auto* list : {&sub.Tools.Schemas, &sub.Tools.OnDemand}) {
    // emplace keeps the first entry for a name, so a direct tool's risk wins over that of an
    // on-demand tool with the same name.
    for (const auto& s : *list) risk.emplace(s.Name, s.Risk);
  }
  for (const auto& step : *steps) {
    for (const auto& call : step.ToolCalls) {
      if (call.Status != "completed") continue;
      auto it = risk.find(call.ToolName);
      // A tool the agent no longer has may have changed anything.
      if (it == risk.end() || it->second != tool::kReadOnly) return true;
    }
  }
  return false;
}

// Starts the stored task from its beginning under the same delegation id. False means that the
// agent could not be resolved, and the caller then closes the row as failed.
bool BackgroundAgents::Relaunch(const base::Context& ctx, const model::AgentDelegation& row, int64_t user_id,
                                base::Result<agent::AgentProfile> sub) {
  if (!sub) {
    d_.Log.Warn().Err(sub.error()).Str("agent", row.AgentKey).Msg("recover: agent no longer available");
    return false;
  }
  // Cards of the interrupted attempt go first: an answer to one of them would otherwise resume the
  // old attempt beside the new one.
  ReleaseOrphanedParks(ctx, row.WorkspaceID, row.SessionID, row.ParentToolCallID, agent::kModeBackground);
  // Only activity and waiting flag change, so steps, tokens and cost of the earlier attempt stay
  // in the totals.
  SetState(row.ID, std::string(kStartingAgain), false);
  Start(agent::BackgroundDelegation{.DelegationID = row.ID,
                                    .Sub = std::move(*sub),
                                    .Task = row.Task,
                                    .ParentCallID = row.ParentToolCallID,
                                    .WorkspaceID = row.WorkspaceID,
                                    .UserID = user_id,
                                    .SessionID = row.SessionID,
                                    .DeviceID = row.DeviceID});
  return true;
}

// Looks through the conversation's open parks for one of this agent's. If they cannot be read the
// answer is no, and the row goes on to the restart check.
bool BackgroundAgents::StillWaiting(const base::Context& ctx, const model::AgentDelegation& row) {
  auto open = store::parks::Of(d_.Store).OpenParks(ctx, row.SessionID);
  if (!open) return false;
  const bool waits = std::ranges::any_of(*open, [&](const model::ParkSnapshot& p) {
    if (p.HandoffMode != agent::kModeBackground) return false;
    return p.DelegationID ? *p.DelegationID == row.ID : p.ParentToolCallID == row.ParentToolCallID;
  });
  // The card is committed work: the agent stopped where it asked, and the
  // answer resumes it from its park, whichever process gets the answer.
  if (!waits) return false;
  SetState(row.ID, std::string(kWaiting), true);
  Notify(row.ID, "waiting_approval");
  SurfaceIfLive(ctx, agent::BackgroundDelegation{.DelegationID = row.ID,
                                                 .WorkspaceID = row.WorkspaceID,
                                                 .SessionID = row.SessionID,
                                                 .DeviceID = row.DeviceID});
  return true;
}

// Takes over each single agent's row that is still marked running, and then leaves it waiting for
// its card, starts it again or closes it as failed. The result counts the rows that reached one of
// these ends; a row that another process took, or whose session could not be loaded, is not
// counted.
base::Result<int64_t> BackgroundAgents::RecoverInterrupted(const base::Context& ctx) {
  store::AgentStore& st = d_.Store.Agent();
  store::delegations::DelegationStore& dels = store::delegations::Of(d_.Store);
  const std::string mine = d_.Store.Leases().Mine();
  auto rows = dels.AllRunningDelegations(ctx, mine);
  if (!rows) return base::Fail(rows.error());
  int64_t handled = 0;
  for (const auto& row : *rows) {
    if (row.FleetID) continue;
    // Another process recovering at the same moment may have it already.
    if (auto adopted = dels.AdoptDelegation(ctx, row.ID, row.Owner, mine); !adopted || !*adopted) continue;
    if (StillWaiting(ctx, row)) {
      d_.Log.Info().Int("delegation_id", row.ID).Msg("background agent still waits for its approval card");
      ++handled;
      continue;
    }
    auto session = st.GetSession(ctx, row.WorkspaceID, row.SessionID);
    if (!session) {
      d_.Log.Error().Err(session.error()).Int("delegation_id", row.ID).Msg("recover: load session");
      continue;
    }
    const agent::BackgroundDelegation d{.DelegationID = row.ID,
                                        .WorkspaceID = row.WorkspaceID,
                                        .UserID = session->UserID,
                                        .SessionID = row.SessionID,
                                        .DeviceID = row.DeviceID};
    // Running the task again from its start would repeat what the
    // interrupted attempt already changed.
    auto sub = d_.Inputs->ResolveAgent(ctx, row.WorkspaceID, session->UserID, row.AgentKey,
                                       Computer{.DeviceID = row.DeviceID});
    // A restart needs a stored task and fewer than two attempts, so Attempts of 0 or 1 pass and 2
    // does not. An agent that cannot be resolved skips the check for changes, and Relaunch then
    // turns it down.
    if (!row.Task.empty() && row.Attempts < 2 && !(sub && ChangedSomething(ctx, row, *sub))) {
      auto restarted = dels.RestartDelegation(ctx, row.ID);
      if (!restarted) {
        d_.Log.Error().Err(restarted.error()).Int("delegation_id", row.ID).Msg("recover: restart delegation");
      }
      // The store must confirm the restart before the agent is launched; an error or a "no" leads
      // to the failed ending below.
      if (restarted && *restarted && Relaunch(ctx, row, session->UserID, std::move(sub))) {
        d_.Log.Info()
            .Int("delegation_id", row.ID)
            .Int("attempt", row.Attempts + 1)
            .Msg("background agent restarted after an interrupted shutdown");
        ++handled;
        continue;
      }
    }
    // The last resort for a row that neither waits nor restarts. As in Finish, the steps that
    // follow run only if this call closed the row.
    if (Settle(ctx, "failed", "", d, std::string(kInterrupted))) {
      ReleaseOrphanedParks(ctx, row.WorkspaceID, row.SessionID, row.ParentToolCallID, agent::kModeBackground);
      Notify(row.ID, "failed");
      ScheduleCompletion(ctx, d);
      ++handled;
    }
  }
  return handled;
}

// ---- The main agent's tools -----------------------------------------------------

tool::Result BackgroundAgents::Status(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id,
                                      int64_t delegation_id) {
  // With an id other than 0 the answer is that one agent, otherwise the whole conversation. Only
  // this conversation's rows are loaded, so an id from another one is answered as not found.
  store::delegations::DelegationStore& dels = store::delegations::Of(d_.Store);
  auto all = dels.SessionDelegations(ctx, conversation_id);
  if (!all) {
    auto f = tool::Failed("the background agents could not be read");
    return f ? *f : tool::Result{};
  }
  const auto names = AgentNames(d_.Store.Agents(), ctx, workspace_id);
  const int64_t now = Unix(std::chrono::system_clock::now());
  auto entry = [&](const model::AgentDelegation& d) {
    Json e = Json::object();
    e["internal_id"] = d.ID;
    auto it = names.find(d.AgentKey);
    e["name"] = it == names.end() ? d.AgentKey : it->second;
    e["status"] = d.Waiting() ? "waiting_approval" : d.Status;
    e["running_for_seconds"] = now - Unix(d.CreatedAt);
    if (!d.Progress.empty()) {
      if (auto p = base::ParseJson(d.Progress)) e["progress"] = *p;
    }
    return e;
  };
  if (delegation_id != 0) {
    for (const auto& d : *all) {
      if (d.ID == delegation_id) return BackgroundAnswer(entry(d));
    }
    return BackgroundAnswer(
        Json{{"internal_id", delegation_id}, {"found", false}, {"message", std::string(kNoSuchAgent)}});
  }
  Json entries = Json::array();
  std::map<std::string, int64_t> counts;
  std::map<int64_t, std::vector<model::AgentDelegation>> fleets;
  for (const auto& d : *all) {
    // Members are gathered under their fleet, which becomes one entry: two single agents and a
    // fleet of five are reported as three started.
    if (d.FleetID) {
      fleets[*d.FleetID].push_back(d);
      continue;
    }
    entries.push_back(entry(d));
    // Counted by the stored status, while the entry shows waiting_approval for an agent that
    // waits.
    ++counts[d.Status];
  }
  for (const auto& [fleet_id, members] : fleets) {
    auto fleet = dels.Fleet(ctx, fleet_id);
    // A fleet whose row cannot be read is left out of both the list and the counts.
    if (!fleet) continue;
    int64_t finished = 0;
    for (const auto& m : members) finished += Final(m.Status) ? 1 : 0;
    const std::string status = fleet->Status == "cancelled" || fleet->Status == "done" ? fleet->Status : "running";
    entries.push_back(Json{{"internal_fleet_id", fleet_id},
                           {"batch", true},
                           {"name", FleetChipName(members, names)},
                           {"status", status},
                           {"agents", members.size()},
                           {"finished", finished},
                           {"running_for_seconds", now - Unix(fleet->CreatedAt)}});
    ++counts[status];
  }
  // A status that did not occur is counted as 0, because operator[] adds it with that value.
  // Braced lists are evaluated in order, so entries.size() is read before entries is moved;
  // "sub_agents" has to stay behind "started".
  return BackgroundAnswer(Json{{"started", entries.size()},
                               {"running", counts["running"]},
                               {"finished", counts["done"]},
                               {"failed", counts["failed"]},
                               {"cancelled", counts["cancelled"]},
                               {"sub_agents", std::move(entries)}});
}

// An id that belongs to another conversation gets the same answer as one that does not exist, so
// the main agent can neither stop such an agent nor learn of it.
tool::Result BackgroundAgents::CancelTask(const base::Context& ctx, int64_t conversation_id, int64_t delegation_id) {
  auto row = store::delegations::Of(d_.Store).GetDelegation(ctx, delegation_id);
  if (!row || row->SessionID != conversation_id) {
    return BackgroundAnswer(
        Json{{"cancelled", false}, {"internal_id", delegation_id}, {"message", std::string(kNoSuchAgent)}});
  }
  if (Cancel(delegation_id)) return BackgroundAnswer(Json{{"cancelled", true}, {"internal_id", delegation_id}});
  return BackgroundAnswer(Json{{"cancelled", false},
                               {"internal_id", delegation_id},
                               {"message", "That agent is not running; it may have already finished."}});
}

// Applies the conversation check of CancelTask to a fleet before FleetRuns is asked to stop it.
// False from there is reported as "not running", not as an error.
tool::Result BackgroundAgents::CancelFleetTask(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id,
                                               int64_t fleet_id) {
  auto fleet = store::delegations::Of(d_.Store).Fleet(ctx, fleet_id);
  if (!fleet || fleet->SessionID != conversation_id) {
    return BackgroundAnswer(
        Json{{"cancelled", false}, {"internal_fleet_id", fleet_id}, {"message", std::string(kNoSuchBatch)}});
  }
  if (d_.FleetRuns->Cancel(ctx, workspace_id, fleet_id)) {
    return BackgroundAnswer(Json{{"cancelled", true}, {"internal_fleet_id", fleet_id}});
  }
  return BackgroundAnswer(Json{{"cancelled", false},
                               {"internal_fleet_id", fleet_id},
                               {"message", "That batch is not running; it may have already finished."}});
}

}  // namespace kuv::app
