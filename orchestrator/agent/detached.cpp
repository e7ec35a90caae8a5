// Delegations that leave the parent turn: a background agent and a fleet
// are stored, answered at once and handed to the application; the
// application runs them here on a stream of its own and, once they have
// ended, brings the parent conversation back with a completion turn that
// rewrites the parent call with the outcome.
#include <fmt/format.h>

#include <algorithm>

#include "agent/delegation.h"
#include "agent/runner.h"
#include "agent/subagent.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "store/delegations/delegations.h"

namespace kuv::agent {
namespace {

using std::chrono::steady_clock;

// Used for the call that ParentCall rebuilds in a completion turn, which has just a row or fleet
// to go by and so takes the friendly name from here.
constexpr std::string_view kDetachedDelegateName = "Delegate to an agent";
constexpr std::string_view kDetachedFleetName = "Run agents in parallel";
constexpr std::string_view kBackgroundNotHere = "background delegation is not available here";
constexpr std::string_view kFleetNotHere = "running a fleet of agents is not available here";
constexpr std::string_view kNotStarted = "the background task could not be started";
constexpr std::string_view kFleetNotStarted = "the agents could not be started";
// Goes into the JSON answer right beside the internal id, so the model that reads the id also
// reads the rule about it.
constexpr std::string_view kIDNotice =
    "For your own use only. Never show this number to the person and never refer to an agent by it; say what the "
    "agent is doing.";
constexpr std::string_view kFleetIDNotice =
    "For your own use only. Never show this number to the person; say what the agents are doing. It names the "
    "BATCH, not one agent: stopping them all is done with this number as the fleet id.";
// Returned by ResumeBackgroundAgent as ordinary result text, not as an error, so a declined run
// ends like one that produced an answer.
constexpr std::string_view kDeclined = "The person declined the action this task needed, so it could not be completed.";
constexpr std::string_view kNotDelivered = "A background task could not be delivered.";
constexpr std::string_view kFleetNotDelivered = "A batch of background tasks could not be delivered.";
// Stands in when a row that is not "done" carries no error text of its own; kNoResult does the
// same for one member of a fleet.
constexpr std::string_view kNotCompleted = "the background task could not be completed";
constexpr std::string_view kNoResult = "the agent did not return a result";
constexpr std::string_view kNoneReturned = "none of the agents returned a result";
constexpr int kDefaultFleetLimit = 20;
// Counts towards the fleet deadline for a member whose BackgroundTimeout is zero or negative.
constexpr auto kDefaultBackgroundTimeout = std::chrono::seconds(600);

// The callers write this frame and DetachedAgentEnd back to back, with nothing of the agent's work
// between them, because the agent runs later on another stream. On the parent stream the pair just
// marks that an agent was sent off.
chat::Frame DetachedAgentStart(std::string key, std::string name, std::string_view mode) {
  return {.Type = std::string(chat::kAgentStart),
          .Message = chat::ToJson(chat::AgentMessage{std::move(key), std::move(name), std::string(mode)})};
}

chat::Frame DetachedAgentEnd() { return {.Type = std::string(chat::kAgentEnd)}; }

// The parent call as a completion turn finds it again by its id.
model::ToolCall ParentCall(const Turn& turn, const std::string& call_id, std::string_view tool,
                           std::string_view friendly) {
  // Built from ids without loading the stored call, so the turn passed in must belong to the
  // session and workspace of the parent call. The tool call id ties the later ResolveCall to the
  // answer given at once.
  model::ToolCall call;
  call.SessionID = turn.SessionID;
  call.WorkspaceID = turn.WorkspaceID;
  call.ToolCallID = call_id;
  call.ToolName = std::string(tool);
  call.FriendlyName = std::string(friendly);
  call.RequestedApproval = true;
  return call;
}

// A delegation row of the turn's conversation, "running" from now on.
model::AgentDelegation RunningRow(const Turn& turn, const std::string& parent_call_id, const std::string& agent_key,
                                  std::string_view mode, const std::string& task) {
  // ID and Owner are left unset. The ID is read back after the store has created the row, and
  // DelegateBackground fills in the owner itself.
  model::AgentDelegation row;
  row.SessionID = turn.SessionID;
  row.WorkspaceID = turn.WorkspaceID;
  row.ParentToolCallID = parent_call_id;
  row.AgentKey = agent_key;
  row.Mode = std::string(mode);
  row.DeviceID = turn.DeviceID;
  row.Task = task;
  row.Status = "running";
  return row;
}

// The sub-agent's own turn for a detached run: nothing of a parent turn but
// who and where.
Turn DetachedTurn(int64_t workspace, int64_t user, int64_t session, int64_t model_id, const std::string& device,
                  const std::function<void(int64_t)>& step_changed) {
  // The hooks for looking up agents and for starting background work stay unset, so a turn like
  // this used as the parent of a delegation is refused by DelegateBackground and
  // DelegateFleetMembers. DelegationID, AutoApprove and Resume are left to the caller.
  Turn t;
  t.WorkspaceID = workspace;
  t.UserID = user;
  t.SessionID = session;
  t.ModelID = model_id;
  t.DeviceID = device;
  t.StepChanged = step_changed;
  return t;
}

// The call answered at once, the same way for a background agent and a fleet.
base::Result<void> AnswerAtOnce(const Runner& r, const base::Context& ctx, const Delegation& d,
                                const std::string& answer) {
  // Measures just the time it took to hand the work off, counted from the start of the delegation
  // call, not the agent's run. The same value goes to the stored call and to the frame on the
  // stream, so the two agree.
  const auto took = steady_clock::now() - d.Started;
  r.ResolveCall(ctx, d.Parent, *d.Call, "completed", answer, "", took, false);
  return Runner::EmitToolDone(*d.Out, *d.Call, "completed", answer, took, "");
}

}  // namespace

// Gives the display name for a fleet: one member yields its own name, three members all named
// Researcher yield "3 × Researcher", and three with differing names yield "3 agents". Names are
// compared, not keys. The check for an empty list comes first because all_of is true for no
// elements, and front() would then be read from nothing.
std::string FleetName(const std::vector<FleetMember>& members) {
  if (members.size() == 1) return members.front().Sub.Name;
  const bool same = !members.empty() && std::ranges::all_of(members, [&](const FleetMember& m) {
    return m.Sub.Name == members.front().Sub.Name;
  });
  if (same) return fmt::format("{} \u00d7 {}", members.size(), members.front().Sub.Name);
  return fmt::format("{} agents", members.size());
}

// Stores the row, shows the agent on the parent stream, answers the call and hands the work over
// last. Up to the stored row a problem ends in a refusal the model can read; a failed write to the
// stream after that ends the method with an error, before the work is handed over.
base::Result<Outcome> Delegations::DelegateBackground(const base::Context& ctx, Delegation& d) const {
  const Turn& turn = d.Parent;
  model::ToolCall& call = *d.Call;
  if (!turn.StartBackground) return Refuse(ctx, call, *d.Out, turn, kBackgroundNotHere);
  model::AgentDelegation row = RunningRow(turn, call.ToolCallID, d.Sub.Key, kModeBackground, d.Task);
  // Set here and not in RunningRow, so the rows of a fleet go to the store without an owner from
  // this code.
  row.Owner = runner_.Store().Leases().Mine();
  if (auto r = store::delegations::Of(runner_.Store()).CreateDelegation(ctx, row); !r) {
    runner_.Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("create background delegation");
    return Refuse(ctx, call, *d.Out, turn, kNotStarted);
  }
  if (auto r = d.Out->Write(DetachedAgentStart(d.Sub.Key, d.Sub.Name, kModeBackground)); !r)
    return base::Fail(r.error());
  if (auto r = d.Out->Write(DetachedAgentEnd()); !r) return base::Fail(r.error());

  // The keys are set in ascending order here too, so a new key belongs in its sorted place.
  base::Json answer = base::Json::object();
  answer["agent"] = d.Sub.Key;
  answer["background"] = true;
  // Taken from the row after CreateDelegation has stored it, which is one reason the answer cannot
  // be built earlier.
  answer["internal_id"] = row.ID;
  answer["internal_id_notice"] = std::string(kIDNotice);
  answer["message"] = fmt::format(
      "Started your {} agent in the background. It is now running on its own; when it finishes you are brought "
      "back automatically with its result recorded here.",
      d.Sub.Name);
  answer["success"] = true;
  // Should encoding fail, the call is still answered, with an empty object.
  const std::string content = base::EncodeJson(answer).value_or("{}");
  if (auto r = AnswerAtOnce(runner_, ctx, d, content); !r) return base::Fail(r.error());

  BackgroundDelegation handed{.DelegationID = row.ID,
                              .Sub = d.Sub,
                              .Task = d.Task,
                              .ParentCallID = call.ToolCallID,
                              .WorkspaceID = turn.WorkspaceID,
                              .UserID = turn.UserID,
                              .SessionID = turn.SessionID,
                              .ModelID = turn.ModelID,
                              .DeviceID = turn.DeviceID};
  // Comes after AnswerAtOnce on purpose. The completion turn later resolves this same call id with
  // the real outcome, and the immediate answer must not be written over it.
  if (auto r = turn.StartBackground(ctx, handed); !r) {
    runner_.Log().Error().Err(r.error()).Int("delegation_id", row.ID).Msg("start background delegation");
  }
  return Outcome{.Result = tool::Result{.Content = content}};
}

// Turns the call into members, or into a refusal the model can act on. The result holds one or the
// other: with Refusal empty there is at least one member, and DelegateFleetMembers relies on that
// when it calls front().
FleetCheck Delegations::FleetMembers(const base::Context& ctx, const Delegation& d) const {
  const Turn& turn = d.Parent;
  FleetCheck check;
  // Without a task list the call's own agent and task make a fleet of one, provided both are
  // present.
  if (d.Tasks.empty()) {
    if (d.Task.empty() || d.Sub.Key.empty()) {
      check.Refusal = "the fleet needs at least one agent and task";
      return check;
    }
    check.Members.push_back({.Sub = d.Sub, .Task = d.Task});
    return check;
  }
  // A limit below 1 means none was set and gives 20, so 20 tasks pass and 21 are refused. It also
  // keeps the value positive, so the cast to size_t below cannot wrap round.
  const int limit = turn.MaxFleetAgents < 1 ? kDefaultFleetLimit : turn.MaxFleetAgents;
  if (d.Tasks.size() > static_cast<size_t>(limit)) {
    check.Refusal = fmt::format("a fleet runs at most {} agents at once; ask for fewer, or in rounds", limit);
    return check;
  }
  // The first task that cannot be used refuses the whole fleet. Only the branch that accepts a
  // task reaches continue; the others set Refusal and fall through to the code that clears the
  // members gathered so far and returns.
  for (const FleetTask& t : d.Tasks) {
    if (t.Agent.empty() || t.Task.empty()) {
      check.Refusal = "every task in a fleet needs an agent and a task";
    } else if (auto sub = turn.Agent(ctx, t.Agent); !sub) {
      // The lookup error goes to the log, while the model just reads that no agent has this name.
      runner_.Log()
          .Warn()
          .Err(sub.error())
          .Str("agent", t.Agent)
          .Int("session_id", turn.SessionID)
          .Msg("unknown agent in fleet");
      check.Refusal = fmt::format("there is no agent named {}", base::Quote(t.Agent));
    } else if (sub->DelegationMode == "inline") {
      check.Refusal = fmt::format("{} cannot run in a fleet; delegate to it on its own", base::Quote(t.Agent));
    } else {
      // sub is declared in an earlier else-if but stays in scope through the rest of the chain, so
      // the profile found there can be moved without a second lookup.
      check.Members.push_back({.Sub = std::move(*sub), .Task = t.Task});
      continue;
    }
    check.Members.clear();
    return check;
  }
  return check;
}

// Checks all members before anything is stored, then creates the fleet, its rows, the immediate
// answer and the request, in that order, since each step uses ids or members from the ones before.
base::Result<Outcome> Delegations::DelegateFleetMembers(const base::Context& ctx, Delegation& d) const {
  const Turn& turn = d.Parent;
  model::ToolCall& call = *d.Call;
  if (!turn.StartFleet) return Refuse(ctx, call, *d.Out, turn, kFleetNotHere);
  FleetCheck check = FleetMembers(ctx, d);
  if (!check.Refusal.empty()) return Refuse(ctx, call, *d.Out, turn, check.Refusal);
  std::vector<FleetMember>& members = check.Members;

  // The fleet shares one deadline, set by its slowest member. With timeouts of 300 seconds, 900
  // seconds and none, the values compared are 300, 900 and 600, and the deadline falls 900 seconds
  // from now.
  std::chrono::nanoseconds longest{0};
  for (const auto& m : members) {
    longest = std::max<std::chrono::nanoseconds>(longest, m.Sub.BackgroundTimeout > std::chrono::nanoseconds{0}
                                                              ? m.Sub.BackgroundTimeout
                                                              : kDefaultBackgroundTimeout);
  }
  // Cast to the precision of base::Time, because the same value is kept in the fleet row and
  // passed on in the request.
  const auto deadline = std::chrono::time_point_cast<base::Time::duration>(std::chrono::system_clock::now() + longest);

  model::AgentFleet fleet;
  fleet.SessionID = turn.SessionID;
  fleet.WorkspaceID = turn.WorkspaceID;
  fleet.ParentToolCallID = call.ToolCallID;
  fleet.ModelID = turn.ModelID;
  fleet.Size = static_cast<int64_t>(members.size());
  fleet.Deadline = deadline;
  store::delegations::DelegationStore& dels = store::delegations::Of(runner_.Store());
  // Must precede the member rows, which are stored under the fleet's ID.
  if (auto r = dels.CreateFleet(ctx, fleet); !r) {
    runner_.Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("create fleet");
    return Refuse(ctx, call, *d.Out, turn, kFleetNotStarted);
  }
  std::vector<model::AgentDelegation> rows;
  rows.reserve(members.size());
  for (const auto& m : members) rows.push_back(RunningRow(turn, call.ToolCallID, m.Sub.Key, kModeFleet, m.Task));
  if (auto r = dels.CreateFleetMembers(ctx, fleet.ID, rows); !r) {
    runner_.Log().Error().Err(r.error()).Int("fleet_id", fleet.ID).Msg("create fleet members");
    return Refuse(ctx, call, *d.Out, turn, kFleetNotStarted);
  }
  // Rows were built in member order, so the same index joins a member to its row. This id lets the
  // run of a member find its own delegation.
  for (size_t i = 0; i < members.size() && i < rows.size(); ++i) members[i].DelegationID = rows[i].ID;

  // One frame stands for the whole batch: it carries the key of the first member but the name made
  // for all of them.
  if (auto r = d.Out->Write(DetachedAgentStart(members.front().Sub.Key, FleetName(members), kModeFleet)); !r) {
    return base::Fail(r.error());
  }
  if (auto r = d.Out->Write(DetachedAgentEnd()); !r) return base::Fail(r.error());

  base::Json answer = base::Json::object();
  answer["agents"] = members.size();
  answer["fleet"] = true;
  answer["internal_fleet_id"] = fleet.ID;
  answer["internal_id_notice"] = std::string(kFleetIDNotice);
  answer["message"] = fmt::format(
      "Started {} agents on their tasks. They run in parallel; when the last one finishes you are brought back "
      "automatically with all of their results.",
      members.size());
  answer["success"] = true;
  const std::string content = base::EncodeJson(answer).value_or("{}");
  if (auto r = AnswerAtOnce(runner_, ctx, d, content); !r) return base::Fail(r.error());

  // The members are moved out here, so whatever needs their names or number, such as the start
  // frame and the answer, has to come before this.
  FleetRequest request{.FleetID = fleet.ID,
                       .Deadline = deadline,
                       .WorkspaceID = turn.WorkspaceID,
                       .UserID = turn.UserID,
                       .SessionID = turn.SessionID,
                       .ModelID = turn.ModelID,
                       .ParentCallID = call.ToolCallID,
                       .Members = std::move(members)};
  if (auto r = turn.StartFleet(ctx, request); !r) {
    runner_.Log().Error().Err(r.error()).Int("fleet_id", fleet.ID).Msg("start fleet");
  }
  return Outcome{.Result = tool::Result{.Content = content}};
}

// Shared by background agents and fleet members, which differ just in the mode. It returns the
// agent's final text, or an error.
base::Result<std::string> Delegations::RunDetached(const base::Context& ctx, chat::Stream& out,
                                                   const BackgroundDelegation& d, std::string_view mode) const {
  Turn turn = DetachedTurn(d.WorkspaceID, d.UserID, d.SessionID, d.ModelID, d.DeviceID, d.StepChanged);
  turn.DelegationID = d.DelegationID;
  auto session = runner_.Store().Agent().GetSession(ctx, d.WorkspaceID, d.SessionID);
  // The approval mode is read from the session when the run starts, not taken over from the parent
  // turn. If the session cannot be loaded this is false, so tools are not approved automatically.
  turn.AutoApprove = session && session->ApprovalMode == "auto";
  auto text = SubAgent(runner_).Run(ctx, d.Task, mode, d.ParentCallID, turn, d.Sub, out);
  // A run that stops to wait for approval is no failure, so it gets an error of its own that the
  // caller can tell apart and resume from later.
  if (!text && base::Is(text.error(), ErrTurnParked)) return base::Fail(ErrBackgroundParked);
  return text;
}

base::Result<std::string> Delegations::RunBackgroundAgent(const base::Context& ctx, chat::Stream& out,
                                                          const BackgroundDelegation& d) const {
  return RunDetached(ctx, out, d, kModeBackground);
}

base::Result<std::string> Delegations::RunFleetMember(const base::Context& ctx, chat::Stream& out,
                                                      const BackgroundDelegation& d) const {
  return RunDetached(ctx, out, d, kModeFleet);
}

// Continues a parked run in three steps: settle the tool call that was waiting, rebuild the
// transcript, then go on with the loop under the parent call id and mode kept in the snapshot. The
// run may park again, which is reported as in RunDetached.
base::Result<std::string> Delegations::ResumeBackgroundAgent(const base::Context& ctx, chat::Stream& out,
                                                             const BackgroundResume& r) const {
  const model::ParkSnapshot& park = r.Snapshot;
  Turn turn = DetachedTurn(r.WorkspaceID, r.UserID, r.SessionID, r.ModelID, r.DeviceID, r.StepChanged);
  auto session = runner_.Store().Agent().GetSession(ctx, r.WorkspaceID, r.SessionID);
  turn.AutoApprove = session && session->ApprovalMode == "auto";
  turn.Resume = Resume{.Snapshot = park, .Approved = r.Approved};
  // 0 stands for a snapshot that names no delegation.
  turn.DelegationID = park.DelegationID.value_or(0);

  SchemaIndex index;
  for (const auto& s : r.Sub.Tools.Schemas) index[s.Name] = s;
  // On-demand tools are indexed too, since the parked call may be to one of them. Where a name is
  // in both lists, this later entry wins.
  for (const auto& s : r.Sub.Tools.OnDemand) index[s.Name] = s;
  const SubAgent agent(runner_);
  // An error here is held back until the parked tool is settled and a declined run has returned.
  // Returning at once would leave the person's decision without effect on the waiting call.
  auto model = agent.ResolveModel(ctx, turn, r.Sub);
  {
    // The agent's tools go on a copy, so the turn handed to the transcript and the loop below
    // stays as it was.
    Turn own = turn;
    own.Tools = r.Sub.Tools;
    // Runs for a declined call as well, with the decision carried in turn.Resume, so that the call
    // does not stay open.
    if (auto done = runner_.CompleteParkedTool(ctx, own, own.Tools.Handlers, index, out); !done) {
      return base::Fail(done.error());
    }
  }
  if (!r.Approved) return std::string(kDeclined);
  if (!model) return base::Fail(model.error());
  auto messages = agent.Transcript(ctx, park.ParentToolCallID, park.HandoffMode, turn, r.Sub);
  if (!messages) return base::Fail(messages.error());
  auto text = agent.Loop(ctx, *model, std::move(*messages), park.ParentToolCallID, turn, r.Sub, park.HandoffMode, out);
  if (!text && base::Is(text.error(), ErrTurnParked)) return base::Fail(ErrBackgroundParked);
  return text;
}

// For wording only: with no lookup, a failed lookup or an empty name it falls back to the key, so
// an agent removed since the start still gets a readable note.
std::string Delegations::AgentName(const base::Context& ctx, const std::string& key, const Turn& turn) const {
  if (!turn.Agent) return key;
  auto profile = turn.Agent(ctx, key);
  if (!profile || profile->Name.empty()) return key;
  return profile->Name;
}

// Resolves the parent call a second time, now with the outcome. Any status other than "done"
// counts as failed, so this is meant for a row whose run has ended.
void Delegations::ResolveDelegationCall(const base::Context& ctx, const model::AgentDelegation& row,
                                        const Turn& turn) const {
  model::ToolCall call = ParentCall(turn, row.ParentToolCallID, "delegate", kDetachedDelegateName);
  if (row.Status == "done") {
    runner_.ResolveCall(ctx, turn, call, "completed", DelegationResult(row.AgentKey, ResultText(row.Result), true), "",
                        {}, false);
    return;
  }
  const std::string error = row.ErrorText.empty() ? std::string(kNotCompleted) : row.ErrorText;
  runner_.ResolveCall(ctx, turn, call, "failed", DelegationResult(row.AgentKey, "", false), error, {}, false);
}

// Puts the results of all members into one answer, in the order the rows were given. A single
// success is enough for the call to count as completed: with three members, two of them done, it
// holds succeeded 2 and success true, and the third entry carries its error.
void Delegations::ResolveFleetCall(const base::Context& ctx, const model::AgentFleet& fleet,
                                   const std::vector<model::AgentDelegation>& members, const Turn& turn) const {
  model::ToolCall call = ParentCall(turn, fleet.ParentToolCallID, "delegate_fleet", kDetachedFleetName);
  base::Json results = base::Json::array();
  int64_t done = 0;
  for (const auto& m : members) {
    // In ascending order of the keys.
    base::Json entry = base::Json::object();
    entry["agent"] = m.AgentKey;
    if (m.Status == "done") {
      ++done;
      entry["result"] = ResultText(m.Result);
    } else {
      entry["error"] = m.ErrorText.empty() ? std::string(kNoResult) : m.ErrorText;
    }
    entry["success"] = m.Status == "done";
    entry["task"] = m.Task;
    results.push_back(std::move(entry));
  }
  base::Json answer = base::Json::object();
  answer["agents"] = members.size();
  answer["results"] = std::move(results);
  answer["succeeded"] = done;
  answer["success"] = done > 0;
  const std::string content = base::EncodeJson(answer).value_or("{}");
  if (done > 0) {
    runner_.ResolveCall(ctx, turn, call, "completed", content, "", {}, false);
  } else {
    // The content still goes along, so the model can read why each member failed beside the
    // general error.
    runner_.ResolveCall(ctx, turn, call, "failed", content, kNoneReturned, {}, false);
  }
}

// Order matters: the parent call is rewritten first, so that the main loop works on a conversation
// that already holds the result the note refers to.
base::Result<LoopEnd> Delegations::RunCompletion(const base::Context& ctx, const TurnSetup& setup, Turn& turn,
                                                 chat::Stream& out, MemoryFlag& memory, int64_t& said) const {
  auto row = store::delegations::Of(runner_.Store()).GetDelegation(ctx, turn.CompletedDelegationID);
  if (!row) {
    runner_.Log()
        .Error()
        .Err(row.error())
        .Int("delegation_id", turn.CompletedDelegationID)
        .Msg("load completed delegation");
    // The person gets a general sentence on the stream, while the cause stays in the log.
    return base::Fail(runner_.Fail(ctx, out, kNotDelivered, turn));
  }
  ResolveDelegationCall(ctx, *row, turn);
  const std::string note = fmt::format(
      "[A background agent finished] Your {} agent (#{}) has finished. Its result is now recorded with it in the "
      "conversation above.",
      AgentName(ctx, row->AgentKey, turn), row->ID);
  return runner_.MainLoop(ctx, setup, turn, out, memory, said, note);
}

base::Result<LoopEnd> Delegations::RunFleetCompletion(const base::Context& ctx, const TurnSetup& setup, Turn& turn,
                                                      chat::Stream& out, MemoryFlag& memory, int64_t& said) const {
  store::delegations::DelegationStore& dels = store::delegations::Of(runner_.Store());
  auto fleet = dels.Fleet(ctx, turn.CompletedFleetID);
  if (!fleet) {
    runner_.Log().Error().Err(fleet.error()).Int("fleet_id", turn.CompletedFleetID).Msg("load completed fleet");
    return base::Fail(runner_.Fail(ctx, out, kFleetNotDelivered, turn));
  }
  auto members = dels.FleetMembers(ctx, fleet->ID);
  // A fleet without members is treated like a failed load, since there would be nothing to report.
  // The store gives no error in that case, so one is made up for the log.
  if (!members || members->empty()) {
    const base::Error err = members ? base::Error("the fleet has no members") : members.error();
    runner_.Log().Error().Err(err).Int("fleet_id", fleet->ID).Msg("load fleet members");
    return base::Fail(runner_.Fail(ctx, out, kFleetNotDelivered, turn));
  }
  ResolveFleetCall(ctx, *fleet, *members, turn);
  // Says "finished", not "succeeded": members that failed are counted too, and their errors are in
  // the call rewritten just before.
  const std::string note = fmt::format(
      "[A batch of agents finished] All {} agents you started together have finished. Their results are recorded "
      "with the call in the conversation above.",
      members->size());
  return runner_.MainLoop(ctx, setup, turn, out, memory, said, note);
}

}  // namespace kuv::agent
