/*
 * Runs a delegated agent as a conversation of its own, alternating one model call with the tool
 * calls that come back from it. Run stores the task and seeds the messages, and Loop then owns
 * that list and grows it. On each pass StreamStep turns one provider stream into a step, the step
 * is saved, and its calls are validated, run or parked one by one. Refusals and tool failures
 * become answers the model reads, while store, stream and frame-write errors end the run.
 * Transcript rebuilds the same list from stored steps, so saving must come before tools run.
 */
#include "agent/subagent.h"

#include <fmt/format.h>

#include <set>

#include "agent/approval.h"
#include "agent/delegation.h"
#include "agent/setaside.h"
#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::agent {
namespace {

using std::chrono::steady_clock;

// Used when a profile's MaxIterations is below 1.
constexpr int kDefaultAgentLimit = 100;

constexpr std::string_view kTerminalRole =
    "ROLE: your answer is shown directly to the person as the final response. "
    "Work silently while your tools run and present ONLY the finished result, in plain business language. "
    "Never expose raw ids, JSON, payloads, URLs, or internal steps; the same communication rules the main agent "
    "follows apply to you.";
constexpr std::string_view kReportingRole =
    "ROLE: you are reporting back to the main agent (a system), NOT to the person, and your reply is NOT shown to "
    "them. "
    "Return a concise but COMPLETE technical result the main agent can act on: the exact ids, names, field values, "
    "counts, links, and any errors, verbatim. "
    "Do NOT translate to business language or omit detail; the main agent turns your result into the person-facing "
    "answer.";

// In these modes Loop also consults the session's stored approval mode, and a parked call is
// flagged as detached.
bool Detached(std::string_view mode) { return mode == kModeBackground || mode == kModeFleet; }

// The call id must be the one listed in the assistant message before it, since that is how the
// model pairs an answer with its call.
provider::Message SubagentToolAnswer(const std::string& call_id, std::string content) {
  return {.Role = std::string(provider::kRoleTool), .Content = std::move(content), .ToolCallID = call_id};
}

// For "unknown tool" this gives {"error":"unknown tool","success":false}. If encoding fails the
// answer is "{}", so the model still gets a JSON object.
std::string SubagentFailureContent(std::string_view sentence) {
  base::Json j = base::Json::object();
  j["error"] = std::string(sentence);
  j["success"] = false;
  return base::EncodeJson(j).value_or("{}");
}

// Returns null for an absent name. The pointer leads into the index itself, so it must not outlive
// it.
const tool::Schema* SubagentLookup(const SchemaIndex& index, std::string_view name) {
  auto it = index.find(name);
  return it == index.end() ? nullptr : &it->second;
}

}  // namespace

// Only the terminal mode gets the terminal role; any other mode string falls to the reporting one.
// Run and Transcript both build their system message here, so the two agree when given the same
// profile and mode.
std::string SubAgentPrompt(const AgentProfile& sub, std::string_view mode) {
  return fmt::format("{}\n\n{}", sub.SystemPrompt, mode == kModeTerminal ? kTerminalRole : kReportingRole);
}

base::Result<void> EmitDelegateToolDone(chat::Stream& out, const model::ToolCall& call, const tool::Schema* schema,
                                        std::string_view status, std::string_view output,
                                        std::chrono::nanoseconds took) {
  // The friendly name is set on a copy, so the caller's call record stays as it was.
  model::ToolCall shown = call;
  shown.FriendlyName = schema != nullptr && !schema->FriendlyName.empty() ? schema->FriendlyName : call.ToolName;
  std::string id;
  // The frame carries an id only for a call with a nonzero ID whose tool is not internal. A call
  // with ID 42 and no schema still sends "42", while an internal tool's call sends an empty id.
  if (call.ID != 0 && (schema == nullptr || schema->Kind != tool::kInternal)) id = std::to_string(call.ID);
  return Runner::EmitToolDone(out, shown, status, output, took, std::move(id), true);
}

base::Result<provider::Resolved> SubAgent::ResolveModel(const base::Context& ctx, const Turn& turn,
                                                        const AgentProfile& sub) const {
  // A ModelID of 0 means the profile names no model, so the turn's model is taken.
  const int64_t id = sub.ModelID != 0 ? sub.ModelID : turn.ModelID;
  auto resolved = runner_.ResolveModel(ctx, turn.WorkspaceID, id);
  if (!resolved) return base::Fail(base::Errorf("resolve agent model: {}", resolved.error()));
  return resolved;
}

// The model is resolved before anything is stored, so a failure there leaves no step behind.
base::Result<std::string> SubAgent::Run(const base::Context& ctx, const std::string& task, std::string_view mode,
                                        const std::string& parent_call_id, const Turn& turn, const AgentProfile& sub,
                                        chat::Stream& out) const {
  auto model = ResolveModel(ctx, turn, sub);
  if (!model) return base::Fail(model.error());
  model::AgentStep said;
  said.Kind = "user";
  said.Text = task;
  // The task is stored as the run's first step because Transcript has only stored steps to work
  // from. The system message is not stored; it is built again from the profile.
  if (auto r = SaveStep(ctx, said, false, sub, parent_call_id, turn); !r) return base::Fail(r.error());
  std::vector<provider::Message> messages{
      {.Role = std::string(provider::kRoleSystem), .Content = SubAgentPrompt(sub, mode)},
      {.Role = std::string(provider::kRoleUser), .Content = task},
  };
  return Loop(ctx, *model, std::move(messages), parent_call_id, turn, sub, mode, out);
}

base::Result<std::vector<provider::Message>> SubAgent::Transcript(const base::Context& ctx,
                                                                  const std::string& parent_call_id,
                                                                  std::string_view mode, const Turn& turn,
                                                                  const AgentProfile& sub) const {
  auto steps = runner_.Store().Agent().Transcript(ctx, turn.SessionID);
  if (!steps) return base::Fail(steps.error());
  std::vector<provider::Message> messages{
      {.Role = std::string(provider::kRoleSystem), .Content = SubAgentPrompt(sub, mode)}};
  // The session's transcript also holds steps from outside this run, so they are filtered by agent
  // key, parent call and delegation id, the same three tags SaveStep writes.
  for (const model::AgentStep& step : AgentRunSteps(sub.Key, parent_call_id, turn.DelegationID)(*steps)) {
    AppendStep(messages, step, "", StepShaping{});
  }
  return messages;
}

// Overwrites the step's session, agent, parent call and delegation with this run's values. A step
// saved with different tags would be missed when the run is read back.
base::Result<void> SubAgent::SaveStep(const base::Context& ctx, model::AgentStep& step, bool numbered,
                                      const AgentProfile& sub, const std::string& parent_call_id,
                                      const Turn& turn) const {
  step.SessionID = turn.SessionID;
  step.AgentKey = sub.Key;
  step.ParentToolCallID = parent_call_id;
  step.DelegationID = turn.DelegationID;
  store::AgentStore& st = runner_.Store().Agent();
  // A numbered step is the model's answer, its calls written for the first time.
  auto saved = numbered ? st.SaveAnswer(ctx, step, {}) : st.AddStep(ctx, step);
  if (!saved) return base::Fail(base::Errorf("save agent step: {}", saved.error()));
  // Listeners are told only after a successful save, and only when the step has an id to report.
  // The callback is optional.
  if (turn.StepChanged && step.ID != 0) turn.StepChanged(step.ID);
  return {};
}

// A session that can't be read counts as not auto-approving, so a store error leads to asking
// rather than running. The value is read afresh each time, so a change made during a detached run
// applies to its next call.
bool SubAgent::SessionAutoApproves(const base::Context& ctx, const Turn& turn) const {
  auto session = runner_.Store().Agent().GetSession(ctx, turn.WorkspaceID, turn.SessionID);
  return session && session->ApprovalMode == "auto";
}

base::Result<std::string> SubAgent::Loop(const base::Context& ctx, const provider::Resolved& model,
                                         std::vector<provider::Message> messages, const std::string& parent_call_id,
                                         const Turn& turn, const AgentProfile& sub, std::string_view mode,
                                         chat::Stream& out) const {
  // The sub-agent's own turn: the parent's, with a copy of the sub-agent's
  // loadout, so that nothing here writes into the profile's tools or the
  // parent's, which other runs may be reading.
  Turn own = turn;
  own.Tools = sub.Tools;
  // The read-back tool is bound to this run's steps by the same three tags, so it is made per run
  // and added only to the copied loadout.
  if (sub.ReadBack) {
    auto [schema, handler] = sub.ReadBack(AgentRunSteps(sub.Key, parent_call_id, turn.DelegationID));
    // The handler is stored first because its key is schema.Name, which the next line moves away.
    own.Tools.Handlers[schema.Name] = std::move(handler);
    own.Tools.Schemas.push_back(std::move(schema));
  }
  std::vector<provider::ToolDef> defs;
  defs.reserve(own.Tools.Schemas.size());
  SchemaIndex index;
  for (const auto& s : own.Tools.Schemas) {
    defs.push_back({s.Name, s.Description, s.InputSchema});
    index[s.Name] = s;
  }
  // On-demand tools go into the index but not into defs: the model isn't offered them directly,
  // yet a call to one is recognised. On a shared name the on-demand schema replaces the earlier
  // entry.
  for (const auto& s : own.Tools.OnDemand) index[s.Name] = s;

  // The limit counts model calls, not tool calls. A MaxIterations of 0 gives 100, and 5 gives 5.
  const int limit = sub.MaxIterations < 1 ? kDefaultAgentLimit : sub.MaxIterations;
  store::AgentStore& st = runner_.Store().Agent();
  for (int i = 0; i < limit; ++i) {
    provider::GenerateRequest req;
    req.Messages = messages;
    req.Tools = defs;
    req.Reasoning = sub.Reasoning;
    req.Settings = sub.Settings;
    req = model.Prepare(req);
    // The number is taken before streaming because StreamStep derives call ids from it and puts it
    // on the step.
    auto seq = st.NextSeq(ctx, own.SessionID);
    if (!seq) return base::Fail(base::Errorf("agent next seq: {}", seq.error()));
    auto streamed = StreamStep(ctx, model, index, *seq, own, mode, out, req);
    if (!streamed) return base::Fail(streamed.error());
    model::AgentStep& step = streamed->Step;
    // A step with no text, reasoning or known calls is not stored. Any step with known calls is
    // stored before they run, so a call that parks already has its record.
    if (step.HasText() || !step.Reasoning.empty() || !step.ToolCalls.empty()) {
      if (auto r = SaveStep(ctx, step, true, sub, parent_call_id, own); !r) return base::Fail(r.error());
    }
    // Unknown calls also keep the loop going, so the model can read that the tool is unavailable
    // and try something else. The returned text may be empty.
    if (step.ToolCalls.empty() && streamed->Unknown.empty()) return step.Text;

    provider::Message said{.Role = std::string(provider::kRoleAssistant), .Content = step.Text};
    said.Reasoning = step.Reasoning;
    said.ReasoningBy = model.Provider->Name();
    said.Thinking = std::move(streamed->Thinking);
    // Known and unknown calls are both listed, because each gets a tool answer below and an answer
    // needs its call in this message.
    for (const auto& c : step.ToolCalls) said.ToolCalls.push_back({c.ToolCallID, c.ToolName, ModelArgs(c.Args)});
    for (const auto& c : streamed->Unknown) said.ToolCalls.push_back({c.ID, c.Name, ModelArgs(c.Args)});
    messages.push_back(std::move(said));
    for (const auto& c : streamed->Unknown) messages.push_back(SubagentToolAnswer(c.ID, UnavailableToolNote(c.Name)));

    for (size_t k = 0; k < step.ToolCalls.size(); ++k) {
      model::ToolCall& call = step.ToolCalls[k];
      // References count calls from 1, so the first call of the step with Seq 7 gets CallRef(7,
      // 1).
      const std::string ref = CallRef(step.Seq, static_cast<int64_t>(k + 1));
      const tool::Schema* declared = SubagentLookup(index, call.ToolName);
      // StreamStep has already set aside names missing from the index. A call that still finds no
      // schema here is closed as failed and answered, and the loop moves on to the next call.
      if (declared == nullptr) {
        auto failed = ToolFailure(ctx, nullptr, call, "unknown tool", {}, own, out);
        if (!failed) return base::Fail(failed.error());
        messages.push_back(SubagentToolAnswer(call.ToolCallID, AnswerAsSent(call, ref, std::move(*failed))));
        continue;
      }
      // The validator hands back the schema to use from here on; the approval check and the
      // handler go by that one, not by the declared one.
      auto [refusal, schema] = runner_.RunValidator(ctx, own, call, *declared);
      if (refusal) {
        // A refused call is settled in three places: the stored record, the closing frame and the
        // answer to the model. The duration is zero because no handler ran.
        runner_.ResolveCall(ctx, own, call, "failed", refusal->Content, ResultErrorText(*refusal), {}, false);
        if (auto r = EmitDelegateToolDone(out, call, &schema, "failed", refusal->Content, {}); !r) {
          return base::Fail(r.error());
        }
        messages.push_back(SubagentToolAnswer(call.ToolCallID, AnswerAsSent(call, ref, refusal->Content)));
        continue;
      }
      // The store is read only when the turn itself doesn't auto-approve and the mode is detached.
      const bool auto_approves = own.AutoApprove || (Detached(mode) && SessionAutoApproves(ctx, own));
      // AlwaysAsk overrides auto-approval, but only for a tool that also has RequiresApproval;
      // alone it has no effect here.
      if (schema.RequiresApproval && (!auto_approves || schema.AlwaysAsk)) {
        if (own.noApprovals.empty()) {
          // Key, parent call id and delegation id are the values Transcript filters by, and the
          // mode picks the role text, so the run's messages can be rebuilt from what is parked.
          const ParkedDelegation parked{.Key = sub.Key,
                                        .ParentCallID = parent_call_id,
                                        .Mode = std::string(mode),
                                        .ID = own.DelegationID,
                                        .Detached = Detached(mode)};
          // Parking leaves through the error path, so callers must tell a parked turn from a real
          // failure. Later calls of this step are not reached.
          return base::Fail(
              runner_.Park(ctx, own, schema, model, call, ActionHash(call.ToolName, call.Args), &parked, out));
        }
        // With noApprovals set nobody can be asked, so the call is refused and the model carries
        // on with the refusal as its answer.
        auto refused = runner_.RefuseApproval(ctx, own, call, out);
        if (!refused) return base::Fail(refused.error());
        messages.push_back(SubagentToolAnswer(call.ToolCallID, AnswerAsSent(call, ref, refused->Content)));
        continue;
      }
      auto answer = RunTool(ctx, schema, call, own, sub, out);
      // An error here means a frame could not be written. A tool's own failure arrives as ordinary
      // answer text.
      if (!answer) return base::Fail(answer.error());
      messages.push_back(SubagentToolAnswer(call.ToolCallID, AnswerAsSent(call, ref, std::move(*answer))));
    }
  }
  // Reached only when the last permitted step still asked for tools, and those have been handled
  // by now. The outcome is returned as text rather than an error, so the caller receives it as the
  // sub-agent's answer.
  runner_.Log()
      .Warn()
      .Int("session_id", turn.SessionID)
      .Str("agent", sub.Key)
      .Int("limit", limit)
      .Msg("an agent's tool loop hit its limit");
  // A name of only spaces counts as missing, and the key stands in.
  std::string name(base::TrimSpace(sub.Name));
  if (name.empty()) name = sub.Key;
  return fmt::format(
      "I stopped before finishing: this task reached my limit of {} steps. Part of the work may already be done, so "
      "check before repeating it. Ask me to carry on, or raise the step limit for {} in the console.",
      limit, name);
}

// Reads one model stream to its end, sending frames as events arrive, and returns the step
// unsaved. Calls to unknown tools and the thinking blocks are returned beside the step.
base::Result<SubAgent::Streamed> SubAgent::StreamStep(const base::Context& ctx, const provider::Resolved& model,
                                                      const SchemaIndex& index, int64_t seq, const Turn& turn,
                                                      std::string_view mode, chat::Stream& out,
                                                      const provider::GenerateRequest& req) const {
  const base::SteadyTime start = steady_clock::now();
  // A terminal sub-agent speaks for the main agent: its reasoning and usage
  // are not marked as an agent's.
  const bool marked = mode != kModeTerminal;
  auto [stream_ctx, cancel_stream] = base::WithCancel(ctx);
  auto events = model.Provider->Stream(stream_ctx, req);
  if (!events) {
    // The guard below doesn't exist yet on this path, so the cancel is called by hand.
    cancel_stream();
    runner_.RecordModelFailure(ctx, model, start, events.error(), turn);
    return base::Fail(base::Errorf("stream agent: {}", events.error()));
  }
  // Cancels the provider's stream on each later return, including those that leave the loop early
  // on an error or a failed write.
  struct Cancel {
    base::CancelFunc& cancel;
    ~Cancel() { cancel(); }
  } cancel_on_return{cancel_stream};

  StepBuffer buffer;
  Streamed streamed;
  std::set<std::string, std::less<>> seen;
  while (auto ev = events->Recv(ctx)) {
    // Starts as success; branches that send a frame replace it, and the check at the bottom of the
    // loop covers them all.
    base::Result<void> written;
    if (ev->Kind == provider::kContentDelta) {
      // A sub-agent's words reach the person only as its final answer.
      buffer.AddContent(ev->ContentDelta);
    } else if (ev->Kind == provider::kReasoningDelta) {
      // One event can carry both a thinking block and visible text. The block is kept for the next
      // request, and only the text is streamed.
      if (ev->Thinking) buffer.AddThinking(*ev->Thinking);
      if (!ev->ReasoningDelta.empty()) {
        buffer.AddReasoning(ev->ReasoningDelta);
        written = out.Write(
            {.Type = std::string(chat::kReasoningDelta), .Agent = marked, .Message = base::Json(ev->ReasoningDelta)});
      }
    } else if (ev->Kind == provider::kToolCall && ev->ToolCall) {
      // Repeats are detected by the provider's own id, before it is rewritten below; a second
      // event with the same id is dropped without a frame.
      if (!seen.insert(ev->ToolCall->ID).second) continue;
      provider::ToolCall call = *ev->ToolCall;
      // The rewritten id replaces the provider's in the buffer, the frame and the messages, so
      // these all refer to the call alike.
      call.ID = runner_.OwnCallID(ctx, turn.SessionID, seq, call.ID);
      if (index.find(call.Name) == index.end()) {
        // No frame is sent for an unknown tool and it stays out of the step; Loop answers it.
        streamed.Unknown.push_back(call);
        continue;
      }
      buffer.AddToolCall(call);
      std::string target = call.Name;
      // When Discovered finds another tool behind the call, the frame announces that tool, while
      // the buffer was given the name the model used.
      if (auto d = Discovered(call.Name, call.Args, index)) target = d->first;
      chat::ToolMessage preparing{.Name = target, .FriendlyName = target, .CallID = call.ID};
      if (const tool::Schema* s = SubagentLookup(index, target)) {
        if (!s->FriendlyName.empty()) preparing.FriendlyName = s->FriendlyName;
        preparing.Service = s->Service;
        preparing.Narration = s->FriendlyNarration;
      }
      written =
          out.Write({.Type = std::string(chat::kToolPreparing), .Agent = true, .Message = chat::ToJson(preparing)});
    } else if (ev->Kind == provider::kUsage && ev->Usage) {
      const provider::Usage& usage = *ev->Usage;
      runner_.RecordModelCall(ctx, model, start, usage, turn, req);
      if (turn.spent) turn.spent(usage);
      chat::UsageMessage spent{.InputTokens = usage.InputTokens, .OutputTokens = usage.OutputTokens};
      // Prices are per million tokens. With 200,000 input tokens at 3 and 10,000 output tokens at
      // 15, the cost is 0.6 + 0.15 = 0.75.
      spent.Cost = static_cast<double>(usage.InputTokens) / 1e6 * model.Model.InputPricePer1M +
                   static_cast<double>(usage.OutputTokens) / 1e6 * model.Model.OutputPricePer1M;
      written = out.Write({.Type = std::string(chat::kUsage), .Agent = marked, .Message = chat::ToJson(spent)});
    } else if (ev->Kind == provider::kError) {
      // An error event may come without details, so a general message stands in.
      base::Error err = ev->Err.value_or(base::Error("the model stream failed"));
      runner_.RecordModelFailure(ctx, model, start, err, turn);
      return base::Fail(base::Errorf("agent stream: {}", err));
    }
    if (!written) return base::Fail(written.error());
  }
  // Without this check, a stream cut short by cancellation could be taken for a finished step.
  if (auto err = ctx.Err()) return base::Fail(*err);
  streamed.Step = buffer.Step(turn, seq, model, &index, false);
  streamed.Thinking = buffer.Thinking();
  return streamed;
}

base::Result<std::string> SubAgent::RunTool(const base::Context& ctx, const tool::Schema& schema, model::ToolCall& call,
                                            const Turn& turn, const AgentProfile& sub, chat::Stream& out) const {
  auto handler = turn.Tools.Handlers.find(call.ToolName);
  // An empty handler is treated like a missing one, since calling an empty function would throw.
  if (handler == turn.Tools.Handlers.end() || !handler->second) {
    return ToolFailure(ctx, &schema, call, "unknown tool", {}, turn, out);
  }
  const auto start = steady_clock::now();
  auto result = runner_.InvokeHandler(ctx, turn, schema, call, handler->second, out);
  const auto took = steady_clock::now() - start;
  // A handler that gives no result has its error logged, and the model reads only a general
  // sentence. A result with Err set is different: its own content goes to the model, with the call
  // marked failed.
  if (!result) {
    runner_.Log()
        .Error()
        .Err(result.error())
        .Str("tool", call.ToolName)
        .Str("agent", sub.Key)
        .Int("session_id", turn.SessionID)
        .Msg("delegate tool failed");
    return ToolFailure(ctx, &schema, call, "the tool failed", took, turn, out);
  }
  const bool failed = !result->Err.empty();
  const std::string status = failed ? "failed" : "completed";
  runner_.ResolveCall(ctx, turn, call, status, result->Content, failed ? ResultErrorText(*result) : "", took, false);
  if (auto r = EmitDelegateToolDone(out, call, &schema, status, result->Content, took); !r) {
    return base::Fail(r.error());
  }
  // Content can be moved out only here, after the record and the frame have read it.
  return std::move(result->Content);
}

// Settles a call that has no result of its own: records it as failed, sends the closing frame and
// returns the JSON the model reads. The schema is null when the tool isn't known.
base::Result<std::string> SubAgent::ToolFailure(const base::Context& ctx, const tool::Schema* schema,
                                                model::ToolCall& call, std::string_view sentence,
                                                std::chrono::nanoseconds took, const Turn& turn,
                                                chat::Stream& out) const {
  std::string answer = SubagentFailureContent(sentence);
  runner_.ResolveCall(ctx, turn, call, "failed", answer, sentence, took, false);
  if (auto r = EmitDelegateToolDone(out, call, schema, "failed", answer, took); !r) return base::Fail(r.error());
  return answer;
}

}  // namespace kuv::agent
