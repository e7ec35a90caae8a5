/*
 * Checks an agent's request to hand work to others, chooses the mode and passes the call to the
 * handler registered for it. Inline handlers run the sub-agent within the parent turn, while
 * detached ones go to the delegator's background or fleet methods. When an inline sub-agent parks,
 * the parent's call stays unanswered; ResumeDelegation later completes the parked tool, lets the
 * sub-agent go on if the person approved, and closes that call. Refusals and failed inline runs
 * answer the call as failed so the parent can carry on, whereas a failed stream write is returned
 * as an error.
 */
#include "agent/delegation.h"

#include <nlohmann/json.hpp>

#include "agent/runner.h"
#include "agent/subagent.h"
#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::agent {

const base::Error ErrBackgroundParked("agent: background agent parked for approval");

namespace {

using std::chrono::steady_clock;

constexpr std::string_view kDelegateName = "Delegate to an agent";
constexpr std::string_view kFleetName = "Run agents in parallel";
constexpr std::string_view kNoResolver = "no agent is available to delegate to";
constexpr std::string_view kNeedsAgentAndTask = "the delegation needs an agent and a task";
constexpr std::string_view kNeedsTasks = "a fleet needs a list of agents and their tasks";
constexpr std::string_view kNoFleet = "this assistant cannot run a fleet of agents";
constexpr std::string_view kCouldNotFinish = "the agent could not finish the task";
constexpr std::string_view kCannotResume = "This delegation can no longer be resumed.";
constexpr std::string_view kAgentGone = "The agent that was working on this is no longer available.";
constexpr std::string_view kAgentUnavailable = "This agent is not available right now.";
constexpr std::string_view kDelegationNotLoaded = "Your conversation could not be loaded.";

// A string member of the arguments; false when it is there but not a string.
bool ReadText(const nlohmann::json& args, const char* name, std::string& out) {
  auto it = args.find(name);
  // A missing or null member is accepted and leaves `out` as it was, so the caller must check for
  // itself that a required text is not empty.
  if (it == args.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Members left out of the JSON stay empty here. Delegate refuses an empty Agent or Task, but an
// empty Mode is fine because ChooseMode has a default.
struct DelegateArgs {
  std::string Agent, Task, Mode;
};

std::optional<DelegateArgs> ReadDelegateArgs(std::string_view text) {
  // Text that does not parse becomes JSON null, which the object check then rejects along with
  // arrays and plain values.
  const nlohmann::json args = base::ParseSortedJson(text).value_or(nullptr);
  if (!args.is_object()) return std::nullopt;
  DelegateArgs a;
  if (!ReadText(args, "agent", a.Agent) || !ReadText(args, "task", a.Task) || !ReadText(args, "mode", a.Mode)) {
    return std::nullopt;
  }
  return a;
}

std::optional<std::vector<FleetTask>> ReadFleetArgs(std::string_view text) {
  const nlohmann::json args = base::ParseSortedJson(text).value_or(nullptr);
  if (!args.is_object()) return std::nullopt;
  auto tasks = args.find("tasks");
  // A missing list reads as an empty one, not as malformed; DelegateFleet refuses both with the
  // same sentence.
  if (tasks == args.end() || tasks->is_null()) return std::vector<FleetTask>{};
  if (!tasks->is_array()) return std::nullopt;
  std::vector<FleetTask> out;
  for (const auto& t : *tasks) {
    if (!t.is_object()) return std::nullopt;
    FleetTask task;
    // One bad entry rejects the whole list, but a missing text does not: {"agent": "a"} yields a
    // task with an empty Task.
    if (!ReadText(t, "agent", task.Agent) || !ReadText(t, "task", task.Task)) return std::nullopt;
    out.push_back(std::move(task));
  }
  return out;
}

// The parent's call answered as failed with a sentence for the model.
base::Result<Outcome> FailCall(const Runner& r, const base::Context& ctx, const Turn& turn, model::ToolCall& call,
                               std::string_view sentence, chat::Stream& out) {
  // The schema keeps the closing frame of an internal call without its id.
  const std::optional<tool::Schema> schema = turn.Tools.Schema(call.ToolName);
  // A tool name without a schema passes null. The pointer refers to the local copy above, so it
  // must not be kept beyond this call.
  auto failed = r.ToolFailure(ctx, turn, schema ? &*schema : nullptr, call, sentence, out);
  if (!failed) return base::Fail(failed.error());
  // Terminal stays false, so a refusal is never taken for the turn's answer.
  return Outcome{.Result = std::move(*failed)};
}

chat::Frame AgentStart(const AgentProfile& sub, std::string_view mode) {
  return {.Type = std::string(chat::kAgentStart),
          .Message = chat::ToJson(chat::AgentMessage{sub.Key, sub.Name, std::string(mode)})};
}

chat::Frame AgentEnd() { return {.Type = std::string(chat::kAgentEnd)}; }

// Inline delegation in one mode.
class SynchronousHandoff final : public Handoff {
 public:
  SynchronousHandoff(const Runner& r, std::string mode) : r_(r), mode_(std::move(mode)) {}
  std::string Mode() const override { return mode_; }
  base::Result<Outcome> Run(const base::Context& ctx, Delegation& d) const override {
    // The delegator is looked up at each run because Delegations takes the finished handler table
    // in its constructor and so cannot exist before the handlers do.
    return r_.Delegator()->DelegateInline(ctx, mode_, d);
  }

 private:
  const Runner& r_;
  const std::string mode_;
};

// Work that leaves the parent turn (detached.cpp).
class DetachedHandoff final : public Handoff {
 public:
  DetachedHandoff(const Runner& r, std::string mode) : r_(r), mode_(std::move(mode)) {}
  std::string Mode() const override { return mode_; }
  base::Result<Outcome> Run(const base::Context& ctx, Delegation& d) const override {
    // Only the fleet mode is told apart; a handler built with any other mode starts a background
    // run.
    if (mode_ == kModeFleet) return r_.Delegator()->DelegateFleetMembers(ctx, d);
    return r_.Delegator()->DelegateBackground(ctx, d);
  }

 private:
  const Runner& r_;
  const std::string mode_;
};

}  // namespace

std::string DelegationResult(std::string_view agent_key, std::string_view text, bool success) {
  base::Json j = base::Json::object();
  j["agent"] = std::string(agent_key);
  // A failed delegation with no text for agent "a" reads
  // {"agent":"a","rejected":true,"result":"","success":false}.
  if (!success) j["rejected"] = true;
  j["result"] = std::string(text);
  j["success"] = success;
  // If encoding fails, the call still gets a valid JSON object as its answer.
  return base::EncodeJson(j).value_or("{}");
}

std::string ResultText(std::string_view stored) {
  const auto j = base::ParseJson(stored);
  if (j && j->is_object()) {
    auto it = j->find("result");
    // An empty "result" does not count: a stored {"result":""} comes back as that whole JSON text,
    // not as an empty string.
    if (it != j->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return std::string(stored);
}

StepFilter AgentRunSteps(std::string agent_key, std::string parent_call_id, int64_t delegation_id) {
  // The key and ids are captured by value, so the filter can be kept after the caller's strings
  // are gone.
  return [key = std::move(agent_key), parent = std::move(parent_call_id),
          id = delegation_id](const std::vector<model::AgentStep>& steps) {
    std::vector<model::AgentStep> kept;
    for (const auto& s : steps) {
      // All three must match, since the same agent may be called several times in a session and a
      // single parent call may have several delegations.
      if (s.AgentKey == key && s.ParentToolCallID == parent && s.DelegationID == id) kept.push_back(s);
    }
    return kept;
  };
}

std::string ChooseMode(std::string_view pinned, std::string_view asked) {
  // These pins win outright, whatever the model asked for.
  if (pinned == kModeFleet || pinned == kModeBackground) return std::string(pinned);
  // An "inline" pin still lets the model choose between the two inline modes: asking for
  // "terminal" is kept, while asking for "background" becomes "continue".
  if (pinned == "inline") return std::string(asked == kModeTerminal ? kModeTerminal : kModeContinue);
  // Without one of the pins above, the model's own choice counts if it is a known mode.
  if (asked == kModeFleet || asked == kModeTerminal || asked == kModeBackground) return std::string(asked);
  return std::string(kModeContinue);
}

// Each handler keeps a reference to the runner, so the runner must outlive the table. The key and
// the handler's own mode have to agree, since lookup goes by the key and Run acts on the handler's
// mode.
Handoffs StandardHandoffs(const Runner& runner) {
  Handoffs h;
  h.emplace(kModeContinue, std::make_shared<SynchronousHandoff>(runner, std::string(kModeContinue)));
  h.emplace(kModeTerminal, std::make_shared<SynchronousHandoff>(runner, std::string(kModeTerminal)));
  h.emplace(kModeBackground, std::make_shared<DetachedHandoff>(runner, std::string(kModeBackground)));
  h.emplace(kModeFleet, std::make_shared<DetachedHandoff>(runner, std::string(kModeFleet)));
  return h;
}

base::Result<Outcome> Delegations::Refuse(const base::Context& ctx, model::ToolCall& call, chat::Stream& out,
                                          const Turn& turn, std::string_view sentence) const {
  return FailCall(runner_, ctx, turn, call, sentence, out);
}

base::Result<Outcome> Delegations::Delegate(const base::Context& ctx, model::ToolCall& call, chat::Stream& out,
                                            const Turn& turn) const {
  // Taken before the checks, so the duration reported for an inline run includes resolving the
  // agent.
  const auto started = steady_clock::now();
  call.FriendlyName = std::string(kDelegateName);
  // The resolver may be absent from a turn, so it is tested before it is called.
  if (!turn.Agent) return Refuse(ctx, call, out, turn, kNoResolver);
  auto args = ReadDelegateArgs(call.Args);
  if (!args || args->Agent.empty() || args->Task.empty()) return Refuse(ctx, call, out, turn, kNeedsAgentAndTask);
  auto sub = turn.Agent(ctx, args->Agent);
  if (!sub) {
    runner_.Log()
        .Warn()
        .Err(sub.error())
        .Str("agent", args->Agent)
        .Int("session_id", turn.SessionID)
        .Msg("unknown agent");
    // The model gets only the quoted name back; the resolver's error goes to the log.
    return Refuse(ctx, call, out, turn, fmt::format("there is no agent named {}", base::Quote(args->Agent)));
  }
  const std::string mode = ChooseMode(sub->DelegationMode, args->Mode);
  auto handoff = handoffs_.find(mode);
  // A mode registered with a null handler is refused like one that is not registered.
  if (handoff == handoffs_.end() || !handoff->second) {
    return Refuse(ctx, call, out, turn,
                  fmt::format("this assistant cannot run an agent that way ({})", base::Quote(mode)));
  }
  // Call and Out point at the caller's objects, so a handler that keeps work beyond Run must copy
  // what it needs from them. Parent is a copy of the turn.
  Delegation d{.Parent = turn,
               .Call = &call,
               .Sub = std::move(*sub),
               .Task = std::move(args->Task),
               .Out = &out,
               .Started = started};
  return handoff->second->Run(ctx, d);
}

base::Result<Outcome> Delegations::DelegateFleet(const base::Context& ctx, model::ToolCall& call, chat::Stream& out,
                                                 const Turn& turn) const {
  const auto started = steady_clock::now();
  call.FriendlyName = std::string(kFleetName);
  if (!turn.Agent) return Refuse(ctx, call, out, turn, kNoResolver);
  auto tasks = ReadFleetArgs(call.Args);
  // Covers both malformed arguments and an empty list.
  if (!tasks || tasks->empty()) return Refuse(ctx, call, out, turn, kNeedsTasks);
  auto handoff = handoffs_.find(kModeFleet);
  if (handoff == handoffs_.end() || !handoff->second) return Refuse(ctx, call, out, turn, kNoFleet);
  // Sub and Task stay empty: the agents named in Tasks are not resolved here but left to the fleet
  // handler.
  Delegation d{.Parent = turn, .Call = &call, .Tasks = std::move(*tasks), .Out = &out, .Started = started};
  return handoff->second->Run(ctx, d);
}

base::Result<Outcome> Delegations::DelegateInline(const base::Context& ctx, std::string_view mode,
                                                  Delegation& d) const {
  chat::Stream& out = *d.Out;
  model::ToolCall& call = *d.Call;
  if (auto r = out.Write(AgentStart(d.Sub, mode)); !r) return base::Fail(r.error());
  auto text = SubAgent(runner_).Run(ctx, d.Task, mode, call.ToolCallID, d.Parent, d.Sub, out);
  // Parking leaves before the end frame and before the call is answered, because ResumeDelegation
  // does both once the person has decided.
  if (!text && base::Is(text.error(), ErrTurnParked)) return base::Fail(text.error());
  // Written for a failed run too, so the sub-agent's part of the stream is closed before the
  // failure is reported.
  if (auto r = out.Write(AgentEnd()); !r) return base::Fail(r.error());
  if (!text) {
    runner_.Log()
        .Error()
        .Err(text.error())
        .Str("agent", d.Sub.Key)
        .Int("session_id", d.Parent.SessionID)
        .Msg("delegation failed");
    return FailCall(runner_, ctx, d.Parent, call, kCouldNotFinish, out);
  }
  // The call stores the JSON form, while Outcome.Answer carries the bare text.
  const std::string answer = DelegationResult(d.Sub.Key, *text, true);
  const auto took = steady_clock::now() - d.Started;
  // The call is resolved before its frame is written, so a broken stream does not stop the result
  // from being handed over for recording.
  runner_.ResolveCall(ctx, d.Parent, call, "completed", answer, "", took, false);
  if (auto r = Runner::EmitToolDone(out, call, "completed", answer, took, ""); !r) return base::Fail(r.error());
  // Moving the text is fine at this point because `answer` was already built from it.
  return Outcome{
      .Result = tool::Result{.Content = answer}, .Answer = std::move(*text), .Terminal = mode == kModeTerminal};
}

void Delegations::RecordTerminalAnswer(const base::Context& ctx, const Turn& turn, const std::string& text) const {
  // A blank answer leaves no step behind.
  if (base::TrimSpace(text).empty()) return;
  model::AgentStep step;
  step.SessionID = turn.SessionID;
  step.Kind = "assistant";
  step.Text = text;
  // A failed write is only logged: the caller still returns the answer.
  if (auto r = runner_.Store().Agent().AddStep(ctx, step); !r) {
    runner_.Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("record the agent's answer");
  }
}

base::Result<void> Delegations::CloseParent(const base::Context& ctx, const Turn& turn,
                                            const std::string& parent_call_id, const std::string& answer,
                                            chat::Stream& out) const {
  // The call is rebuilt from the parked turn's ids and the parent call id, as the original object
  // is not at hand on resume.
  model::ToolCall parent;
  parent.SessionID = turn.SessionID;
  parent.WorkspaceID = turn.WorkspaceID;
  parent.ToolCallID = parent_call_id;
  parent.ToolName = "delegate";
  parent.FriendlyName = std::string(kDelegateName);
  parent.RequestedApproval = true;
  // The status is "completed" even after a declined card; the rejection shows only inside
  // `answer`. The duration is zero because the rebuilt call has no start time.
  runner_.ResolveCall(ctx, turn, parent, "completed", answer, "", {}, true);
  return Runner::EmitToolDone(out, parent, "completed", answer, {}, "");
}

base::Result<LoopEnd> Delegations::ResumeDelegation(const base::Context& ctx, const TurnSetup& setup, Turn& turn,
                                                    chat::Stream& out, MemoryFlag& memory, int64_t& said) const {
  // The turn must carry a Resume, as it is dereferenced here without a test.
  const model::ParkSnapshot& park = turn.Resume->Snapshot;
  if (!turn.Agent) return base::Fail(runner_.Fail(ctx, out, kCannotResume, turn));
  auto sub = turn.Agent(ctx, park.AgentKey);
  if (!sub) {
    runner_.Log()
        .Warn()
        .Err(sub.error())
        .Str("agent", park.AgentKey)
        .Int("session_id", turn.SessionID)
        .Msg("resumed delegation's agent is gone");
    return base::Fail(runner_.Fail(ctx, out, kAgentGone, turn));
  }
  SchemaIndex index;
  for (const auto& s : sub->Tools.Schemas) index[s.Name] = s;
  // Added second, so an on-demand schema replaces a listed one of the same name.
  for (const auto& s : sub->Tools.OnDemand) index[s.Name] = s;
  const SubAgent agent(runner_);
  // Resolved early, but its error is looked at only after the declined case, which does not need
  // the sub-agent's model.
  auto model = agent.ResolveModel(ctx, turn, *sub);

  if (auto r = out.Write(AgentStart(*sub, park.HandoffMode)); !r) return base::Fail(r.error());
  {
    // The parked tool belongs to the sub-agent, so it is completed on a copy of the turn with that
    // agent's tools. The main loop later gets the original turn with the parent's tools intact.
    Turn own = turn;
    own.Tools = sub->Tools;
    if (auto r = runner_.CompleteParkedTool(ctx, own, own.Tools.Handlers, index, out); !r) {
      return base::Fail(r.error());
    }
  }
  // If the position cannot be read, the resume goes on and only the log tells.
  if (auto pending = runner_.Store().Agent().PendingSeq(ctx, turn.SessionID)) {
    out.Recorded(*pending);
  } else {
    runner_.Log().Error().Err(pending.error()).Int("session_id", turn.SessionID).Msg("how far the turn is on record");
  }

  // After a refusal the sub-agent does not run again: its part of the stream is closed, the
  // parent's call is answered as rejected, and the main agent takes over.
  if (!turn.Resume->Approved) {
    if (auto r = out.Write(AgentEnd()); !r) return base::Fail(r.error());
    if (auto r = CloseParent(ctx, turn, park.ParentToolCallID, DelegationResult(sub->Key, "", false), out); !r) {
      return base::Fail(r.error());
    }
    // Has to be set before MainLoop, which receives this same turn.
    turn.noApprovals = std::string(kDeclinedApproval);
    return runner_.MainLoop(ctx, setup, turn, out, memory, said);
  }
  if (!model) {
    runner_.Log().Error().Err(model.error()).Str("agent", sub->Key).Msg("resolve the resumed agent's model");
    return base::Fail(runner_.Fail(ctx, out, kAgentUnavailable, turn));
  }
  // Rebuilt after the parked tool has been completed, so the order of these two steps must stay.
  auto messages = agent.Transcript(ctx, park.ParentToolCallID, park.HandoffMode, turn, *sub);
  if (!messages) {
    runner_.Log().Error().Err(messages.error()).Int("session_id", turn.SessionID).Msg("rebuild the agent's messages");
    return base::Fail(runner_.Fail(ctx, out, kDelegationNotLoaded, turn));
  }
  auto text = agent.Loop(ctx, *model, std::move(*messages), park.ParentToolCallID, turn, *sub, park.HandoffMode, out);
  // Any error returns unchanged before the end frame and CloseParent, which leaves the parent's
  // call unanswered.
  if (!text) return base::Fail(text.error());
  if (auto r = out.Write(AgentEnd()); !r) return base::Fail(r.error());
  // The call is closed in both inline modes, and before the main loop can go on from it.
  if (auto r = CloseParent(ctx, turn, park.ParentToolCallID, DelegationResult(sub->Key, *text, true), out); !r) {
    return base::Fail(r.error());
  }
  // In terminal mode the sub-agent's text ends the turn: it is stored as the assistant's step and
  // the main agent does not run, so `memory` and `said` are left as they were.
  if (park.HandoffMode == kModeTerminal) {
    RecordTerminalAnswer(ctx, turn, *text);
    return LoopEnd{.Answer = std::move(*text)};
  }
  return runner_.MainLoop(ctx, setup, turn, out, memory, said);
}

}  // namespace kuv::agent
