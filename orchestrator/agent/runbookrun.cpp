// The run driver and the step runner of a runbook turn, built from the
// runner's own model streaming, tool execution and call records.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/memory.h"
#include "agent/runbook.h"
#include "agent/runner.h"
#include "agent/setaside.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "runbook/checks.h"

namespace kuv::agent {
namespace {

using std::chrono::steady_clock;

// Drives a run step by step: Run rebuilds the conversation from the stored transcript, RunStep
// repeats model rounds until a control tool, a parked call or the round budget ends the step, and
// EndRun records the outcome and writes the closing frame. Steps share messages_ and tools_, and
// run_ is changed in place and saved as it moves on. tools_ must be filled before an opening
// message is built, because a step's rails are worked out against it. A submission is judged on
// the step's recorded calls and on calls the server makes itself for its checks.
constexpr int64_t kDefaultRounds = 100;
// Limits the closing saves, which run on a context that the turn's cancellation no longer reaches.
constexpr auto kEndDeadline = std::chrono::seconds(5);

// Goes to the call's record and its done frame, not into messages_, because the turn ends with the
// question.
constexpr std::string_view kRunbookrunAsked =
    R"({"asked":true,"note":"The runbook has stopped here. The person's answer will come back to this step."})";
constexpr std::string_view kStopped = R"({"stopped":true})";
// Sent as a user message after a round without tool calls, since plain text does not end a step.
constexpr std::string_view kFinishStep =
    "Finish this step by calling submit_step with its result. If only the person can decide something, call "
    "ask_person with the choices; if this step's tools cannot do it, call cannot_continue.";
// Stands in when `why` is absent, blank or not a text. Run recognises a failure by its non-empty
// reason, so the reason may not stay empty.
constexpr std::string_view kNoReason =
    "It could not be done with what this step was given, and the agent did not say why.";
constexpr std::string_view kSayResult = "Say in `result` what this step produced.";
constexpr std::string_view kApprovalAsked = "A tool asked for approval in the middle of the run.";
constexpr std::string_view kModelUnreachable = "The model this runbook runs on could not be reached.";
constexpr std::string_view kModelBroke = "The model could not answer just now.";
constexpr std::string_view kStepWentWrong = "Something went wrong while this step was working.";

provider::Message RunbookrunToolAnswer(const std::string& call_id, std::string content) {
  return {.Role = std::string(provider::kRoleTool), .Content = std::move(content), .ToolCallID = call_id};
}

provider::Message RunbookrunUserMessage(std::string content) {
  return {.Role = std::string(provider::kRoleUser), .Content = std::move(content)};
}

// Control calls are handled inside RunStep. They are kept out of the calls that checks judge, and
// their done frames carry no call id.
bool RunbookrunIsControl(std::string_view name) {
  return name == kSubmitStep || name == kAskPerson || name == kCannotContinue;
}

// An encoding failure yields an empty object, so the model still gets valid JSON as its answer.
std::string RunbookrunEncode(const base::Json& j) { return base::EncodeJson(j).value_or("{}"); }

std::string RunbookrunJoined(const std::vector<std::string>& items, std::string_view with) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += with;
    out += item;
  }
  return out;
}

// The named member of a call's arguments when it is a text, trimmed; else "".
std::string Argument(std::string_view args, std::string_view name) {
  // Text that does not parse becomes null and leaves through the same object test as an array or a
  // number.
  const nlohmann::json j = base::ParseSortedJson(args).value_or(nullptr);
  if (!j.is_object()) return "";
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get<std::string>()));
}

}  // namespace

// One turn of a run; its state lives here, what it calls is the runner's.
class RunbookSteps {
 public:
  // Dereferences both the Runbook and its Run, so RunRunbook checks the two pointers before
  // building this object.
  RunbookSteps(const Runner& runner, const base::Context& ctx, chat::Stream& out, const Turn& turn)
      : runner_(runner), ctx_(ctx), out_(out), turn_(turn), rb_(*turn.Runbook), run_(*turn.Runbook->Run) {
    // Set on the private copy, from which StepTurn makes its copies, so each step's turn carries
    // the run's id.
    turn_.runbookRun = run_.ID;
  }

  base::Result<void> Run();

 private:
  // How a step ended: done, waiting (the text), failed (the reason).
  struct StepEnd {
    // Run looks at Failure first and at Done second; with neither set, the step is waiting.
    bool Done = false;
    std::string Waiting;
    std::string Failure;
  };

  int64_t PlanSteps() const { return static_cast<int64_t>(run_.Plan.Steps.size()); }
  // Positions count from 1, so position 2 reads index 1. A position outside the plan gives an
  // empty step instead of reading past the vector.
  const model::RunbookStep& PlanStep(int64_t position) const {
    static const model::RunbookStep kNone;
    if (position < 1 || position > PlanSteps()) return kNone;
    return run_.Plan.Steps[static_cast<size_t>(position - 1)];
  }
  // Bounded by the prepared plans, not by the run's plan. A step without a prepared plan gets an
  // empty one and so has no tools beyond the control tools.
  const RunbookStepPlan& Plan(int64_t position) const {
    static const RunbookStepPlan kNone;
    if (position < 1 || position > static_cast<int64_t>(rb_.Steps.size())) return kNone;
    return rb_.Steps[static_cast<size_t>(position - 1)];
  }
  std::string Opening(int64_t position) const {
    const RunbookStepPlan& plan = Plan(position);
    return StepMessage(run_, rb_.Inputs, position, plan.Skills, RailsOf(tools_, plan));
  }

  // The run's turn as one step works in it: the step's tools, its number
  // on every stored step, and its model calls counted to its state.
  Turn StepTurn(int64_t position) const;
  base::Result<void> EndRun(std::string_view status, const std::string& text);
  base::Result<void> StepFrame(int64_t position, std::string_view status);
  base::Result<StepEnd> Waits(int64_t position, std::string problem, std::vector<std::string> options);
  base::Result<StepEnd> Fails(int64_t position, std::string reason);
  base::Result<std::vector<provider::Message>> Conversation();
  base::Result<std::vector<model::AgentStep>> SoFar(int64_t position);
  base::Result<StepEnd> RunStep(const provider::Resolved& model, int64_t position);
  std::vector<model::CheckOutcome> CheckStep(const std::vector<model::StepCall>& calls, const Turn& own,
                                             int64_t position);
  std::optional<model::StepCall> RunCheck(const model::StepCheck& check, const Turn& own, const RunbookStepPlan& plan);
  void NotCarriedOut(model::AgentStep& step, size_t from, const Turn& own, bool answer);
  base::Result<void> Close(const model::ToolCall& call, std::string_view status, std::string_view output);

  const Runner& runner_;
  const base::Context& ctx_;
  chat::Stream& out_;
  Turn turn_;
  const RunbookTurn& rb_;
  // The same object that StepTurn's usage counter reaches through the shared pointer, so token
  // counts are part of what SaveRun stores.
  model::RunbookRun& run_;
  // Set once in Run and unchanged for the rest of the turn, so each step offers the model the same
  // list.
  std::vector<tool::Schema> tools_;
  // The conversation from which each round's request is copied. Steps add to it and do not clear
  // it, so step 2 works with step 1's exchanges in view.
  std::vector<provider::Message> messages_;
};

// The order matters: resolve the model, build the tool list, finish a parked call, read the
// transcript, then walk the steps. An error inside a step leaves the run waiting at that step;
// "failed" is reserved for a step where the model called cannot_continue.
base::Result<void> RunbookSteps::Run() {
  chat::RunbookStartMessage start{
      .Run = run_.UID, .Name = run_.Name, .From = run_.Step, .Steps = {}, .Inputs = rb_.Inputs};
  for (const auto& s : run_.Plan.Steps) start.Steps.push_back({s.Position, s.Title});
  if (auto r = out_.Write({.Type = std::string(chat::kRunbookStart), .Message = chat::ToJson(start)}); !r) return r;

  auto model = runner_.ResolveModel(ctx_, turn_.WorkspaceID, turn_.ModelID);
  if (!model) {
    runner_.Log().Error().Err(model.error()).Int("model_id", turn_.ModelID).Msg("resolve runbook model");
    model::RunStep& state = StateOf(run_, run_.Step);
    state.Status = "waiting";
    state.Problem = std::string(kModelUnreachable);
    return EndRun("waiting", WaitingText(run_, kModelUnreachable));
  }

  tools_ = RunTools(rb_.Steps);
  if (turn_.Resume) {
    // The person answered the card of a tool that always asks: approved,
    // the call runs with the step's own handlers and the arguments stored
    // with it; declined, it is answered as refused. Either way the step
    // goes on from there.
    Turn own = StepTurn(run_.Step);
    // StepTurn drops the resume data, so it is put back for this one call. The rounds that follow
    // use turns without it and do not answer the card again.
    own.Resume = turn_.Resume;
    SchemaIndex index;
    for (const auto& s : own.Tools.Schemas) index[s.Name] = s;
    // emplace keeps an entry that is already there, so a listed tool wins over an on-demand one of
    // the same name.
    for (const auto& s : own.Tools.OnDemand) index.emplace(s.Name, s);
    if (auto r = runner_.CompleteParkedTool(ctx_, own, own.Tools.Handlers, index, out_); !r) {
      if (ctx_.Err()) return EndRun("stopped", StoppedText(run_));
      runner_.Log().Error().Err(r.error()).Str("run", run_.UID).Msg("finish a runbook's approved call");
      model::RunStep& state = StateOf(run_, run_.Step);
      state.Status = "waiting";
      state.Problem = std::string(kStepWentWrong);
      return EndRun("waiting", WaitingText(run_, kStepWentWrong));
    }
  }
  // Read after the parked call is finished, so that what was stored for it is part of the rebuilt
  // conversation.
  auto conversation = Conversation();
  if (!conversation) return base::Fail(conversation.error());
  messages_ = std::move(*conversation);

  // Conversation has already written the opening of this step. A run resumed at step 2 of 3 gets
  // openings 1 and 2 from there, and the loop adds just the third; without the test, the second
  // would appear twice.
  const int64_t first = run_.Step;
  while (run_.Step <= PlanSteps()) {
    const int64_t at = run_.Step;
    if (at != first) messages_.push_back(RunbookrunUserMessage(Opening(at)));
    auto end = RunStep(*model, at);
    if (!end) {
      // Tested before the error is looked at: once the context has ended, whatever error came back
      // counts as a stop and is not logged as a broken step.
      if (ctx_.Err()) return EndRun("stopped", StoppedText(run_));
      runner_.Log().Error().Err(end.error()).Str("run", run_.UID).Int("step", at).Msg("runbook step failed");
      const std::string_view problem = base::As<StreamBroken>(end.error()) ? kModelBroke : kStepWentWrong;
      model::RunStep& state = StateOf(run_, run_.Step);
      state.Status = "waiting";
      state.Problem = std::string(problem);
      return EndRun("waiting", WaitingText(run_, problem));
    }
    if (!end->Failure.empty()) return EndRun("failed", FailedText(run_, end->Failure));
    if (!end->Done) return EndRun("waiting", WaitingText(run_, end->Waiting));
    // Not saved here. The next RunStep saves it when it starts, or EndRun does after the last
    // step.
    run_.Step = at + 1;
  }
  // The loop leaves the number one past the end: after 3 steps it is 4, and it goes back to 3
  // before the run is saved.
  run_.Step = PlanSteps();
  return EndRun("completed", CompletedText(run_));
}

Turn RunbookSteps::StepTurn(int64_t position) const {
  Turn own = turn_;
  own.Tools = Plan(position).Tools;
  own.runbookStep = position;
  // A step's own rounds must not take up the approval that Run has already dealt with.
  own.Resume.reset();
  // Holds the run by shared pointer and looks the state up on each use, since StateOf may append
  // to the list and a kept reference could dangle. The counts add up: calls of 100 and 250 input
  // tokens leave 350.
  own.spent = [run = rb_.Run, position](const provider::Usage& usage) {
    model::RunStep& state = StateOf(*run, position);
    state.InputTokens += usage.InputTokens;
    state.OutputTokens += usage.OutputTokens;
    state.CacheReadTokens += usage.CacheReadTokens;
  };
  return own;
}

// Records the outcome and then tells the client. A save that fails is logged and the rest goes on,
// so the end frame is still written.
base::Result<void> RunbookSteps::EndRun(std::string_view status, const std::string& text) {
  // A stopped turn arrives here with its context already cancelled. Detaching from it lets the
  // saves go through, and the deadline keeps them from hanging.
  auto [record_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx_), kEndDeadline);
  store::Store& st = runner_.Store();
  run_.Status = std::string(status);
  if (auto r = st.Runbooks().SaveRun(record_ctx, run_); !r) {
    runner_.Log().Error().Err(r.error()).Str("run", run_.UID).Msg("save how the runbook ended");
  }
  if (auto seq = st.Agent().NextSeq(record_ctx, turn_.SessionID)) {
    model::AgentStep said;
    said.SessionID = turn_.SessionID;
    said.Seq = *seq;
    said.Kind = "assistant";
    said.Text = text;
    said.RunbookRunID = run_.ID;
    // Step numbers start at 1, so 0 marks the outcome as belonging to no step. Conversation and
    // SoFar filter by position and therefore leave it out of what the model reads.
    said.RunbookStep = 0;
    if (auto r = st.Agent().SaveStep(record_ctx, said); !r) {
      runner_.Log().Error().Err(r.error()).Str("run", run_.UID).Msg("save the runbook's outcome");
    } else if (auto t = st.Agent().TouchChat(record_ctx, turn_.SessionID); !t) {
      runner_.Log().Error().Err(t.error()).Int("session_id", turn_.SessionID).Msg("touch chat");
    }
  }
  // Just a waiting run keeps the session open for the person; failed and stopped runs set it to
  // "completed" too, and the difference is kept in the run's own status.
  if (auto r =
          st.Agent().SetSessionStatus(record_ctx, turn_.SessionID, status == "waiting" ? "waiting_user" : "completed");
      !r) {
    runner_.Log().Error().Err(r.error()).Int("session_id", turn_.SessionID).Msg("set session status after a runbook");
  }
  cancel();
  chat::RunbookEndMessage end{.Run = run_.UID, .Status = std::string(status), .Text = text};
  if (auto r = out_.Write({.Type = std::string(chat::kRunbookEnd), .Message = chat::ToJson(end)}); !r) return r;
  // The end frame is out by now; the caller still gets the context's error, so a stop is not
  // mistaken for a normal end.
  if (status == "stopped") return base::Fail(ctx_.Err().value_or(base::ErrCanceled));
  return out_.Result(text);
}

// Reads the stored state, so callers change the state first. Result is sent just for "done" and
// Problem just for "waiting" and "failed": a step still running after a refused submission keeps
// its problem in the state but does not show it.
base::Result<void> RunbookSteps::StepFrame(int64_t position, std::string_view status) {
  model::RunStep& state = StateOf(run_, position);
  chat::RunbookStepMessage m{.Run = run_.UID,
                             .Position = position,
                             .Title = PlanStep(position).Title,
                             .Status = std::string(status),
                             .Result = status == "done" ? state.Result : "",
                             .Checks = {},
                             .Problem = status == "waiting" || status == "failed" ? state.Problem : "",
                             .Options = state.Options};
  for (const auto& c : state.Checks) m.Checks.push_back(model::ToJson(c));
  return out_.Write({.Type = std::string(chat::kRunbookStep), .Message = chat::ToJson(m)});
}

// Changes the state and writes the frame without saving; Run passes the returned text to EndRun,
// which saves the run.
base::Result<RunbookSteps::StepEnd> RunbookSteps::Waits(int64_t position, std::string problem,
                                                        std::vector<std::string> options) {
  model::RunStep& state = StateOf(run_, position);
  state.Status = "waiting";
  // Copied, not moved, because the same text is returned below as the step's ending.
  state.Problem = problem;
  state.Options = std::move(options);
  if (auto r = StepFrame(position, "waiting"); !r) return base::Fail(r.error());
  return StepEnd{.Done = false, .Waiting = std::move(problem), .Failure = {}};
}

// The reason must not be empty, or Run would read the ending as a wait.
base::Result<RunbookSteps::StepEnd> RunbookSteps::Fails(int64_t position, std::string reason) {
  model::RunStep& state = StateOf(run_, position);
  state.Status = "failed";
  state.Problem = reason;
  state.Options.clear();
  if (auto r = StepFrame(position, "failed"); !r) return base::Fail(r.error());
  return StepEnd{.Done = false, .Waiting = {}, .Failure = std::move(reason)};
}

// The goal becomes the system message; then, for each step up to the current one, come its opening
// and its stored exchanges. The openings are built anew, not read from the transcript.
base::Result<std::vector<provider::Message>> RunbookSteps::Conversation() {
  auto steps = runner_.Store().Agent().Transcript(ctx_, turn_.SessionID);
  if (!steps) return base::Fail(base::Errorf("read the run so far: {}", steps.error()));
  std::vector<provider::Message> messages{{.Role = std::string(provider::kRoleSystem), .Content = run_.Plan.Goal}};
  for (int64_t at = 1; at <= run_.Step && at <= PlanSteps(); ++at) {
    messages.push_back(RunbookrunUserMessage(Opening(at)));
    for (const auto& step : *steps) {
      // A session may hold ordinary chat and other runs, so the run's id is matched as well as the
      // step number. Partial steps are left out of the conversation.
      if (step.RunbookRunID != run_.ID || step.RunbookStep != at || step.Partial) continue;
      AppendStep(messages, step, "", StepShaping{});
    }
  }
  return messages;
}

// Gives RunStep the calls this step made in earlier turns, so that work done before a pause still
// counts for its checks.
base::Result<std::vector<model::AgentStep>> RunbookSteps::SoFar(int64_t position) {
  auto steps = runner_.Store().Agent().Transcript(ctx_, turn_.SessionID);
  if (!steps) return base::Fail(base::Errorf("read the step so far: {}", steps.error()));
  std::vector<model::AgentStep> kept;
  for (auto& step : *steps) {
    if (step.RunbookRunID == run_.ID && step.RunbookStep == position && !step.Partial) kept.push_back(std::move(step));
  }
  return kept;
}

// Closes the calls that follow the one that ended the step. With three calls and an accepted
// submit_step at index 0, `from` is 1 and the other two are marked. `answer` is true when the
// conversation goes on to another step, where a call without an answer would leave it incomplete;
// it is false when the turn ends here.
void RunbookSteps::NotCarriedOut(model::AgentStep& step, size_t from, const Turn& own, bool answer) {
  for (size_t k = from; k < step.ToolCalls.size(); ++k) {
    runner_.ResolveCall(ctx_, own, step.ToolCalls[k], "completed", kNotCarriedOut, "", {}, false);
    if (answer) messages_.push_back(RunbookrunToolAnswer(step.ToolCalls[k].ToolCallID, std::string(kNotCarriedOut)));
  }
}

base::Result<void> RunbookSteps::Close(const model::ToolCall& call, std::string_view status, std::string_view output) {
  const bool internal = RunbookrunIsControl(call.ToolName);
  // Control calls and calls without a stored id send an empty reference instead of a number.
  return Runner::EmitToolDone(out_, call, status, output, {}, internal || call.ID == 0 ? "" : std::to_string(call.ID));
}

// Works through one step until it is done, waits or fails. An error return means that something
// broke outside the model's control, and Run turns it into a stop or a wait.
base::Result<RunbookSteps::StepEnd> RunbookSteps::RunStep(const provider::Resolved& model, int64_t position) {
  const model::RunbookStep& step = PlanStep(position);
  const RunbookStepPlan& plan = Plan(position);
  store::Store& st = runner_.Store();

  {
    // Clears what an earlier attempt left behind, so old checks or choices are not shown again.
    // Rounds and token counts stay and go on adding up.
    model::RunStep& state = StateOf(run_, position);
    state.Status = "running";
    state.Checks.clear();
    state.Problem.clear();
    state.Options.clear();
  }
  run_.Status = "running";
  run_.Step = position;
  // Saved before the frame and the first round, so an interrupted turn leaves the run at this
  // step.
  if (auto r = st.Runbooks().SaveRun(ctx_, run_); !r) {
    return base::Fail(base::Errorf("save runbook step start: {}", r.error()));
  }
  if (auto r = StepFrame(position, "running"); !r) return base::Fail(r.error());

  Turn own = StepTurn(position);

  std::vector<provider::ToolDef> defs;
  defs.reserve(tools_.size());
  SchemaIndex lookup;
  for (const auto& s : tools_) {
    // Offers the tools of the whole run; `allowed` below is what holds the step to its own.
    defs.push_back({s.Name, s.Description, s.InputSchema});
    lookup[s.Name] = s;
  }
  for (const auto& s : plan.Tools.OnDemand) lookup.emplace(s.Name, s);
  // Includes the control tools although they are handled before the check against this list,
  // because the refusal text names everything the step may call.
  std::vector<std::string> allowed{std::string(kSubmitStep), std::string(kAskPerson), std::string(kCannotContinue)};
  for (const auto& s : plan.Tools.Schemas) allowed.push_back(s.Name);
  for (const auto& s : plan.Tools.OnDemand) allowed.push_back(s.Name);
  // Sorted for the binary search further down. Duplicates go, so a tool both listed and on demand
  // is named once in a refusal.
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());

  std::vector<model::StepCall> calls;
  auto before = SoFar(position);
  if (!before) return base::Fail(before.error());
  for (const auto& s : *before) {
    for (const auto& c : s.ToolCalls) {
      // Calls still waiting for approval or still running have no outcome that a check could
      // judge.
      if (RunbookrunIsControl(c.ToolName) || c.Status == "approval_required" || c.Status == "running") continue;
      calls.push_back(
          {.Tool = c.ToolName, .Failed = c.Status != "completed", .Error = c.ErrorText, .Answer = c.Result});
    }
  }

  // The default applies when no limit is set; a limit of 0 skips the loop and the step waits at
  // once. The count starts afresh on each entry, so a step resumed after 40 rounds again has its
  // full budget, while the state's Rounds goes on from 40.
  const int64_t budget = step.MaxRounds.value_or(kDefaultRounds);
  for (int64_t round = 0; round < budget; ++round) {
    // A failure here is logged and the round goes on without the addition.
    if (auto r = runner_.FoldInWhatWasSaid(ctx_, messages_, &out_, own); !r) {
      runner_.Log()
          .Error()
          .Err(r.error())
          .Int("session_id", own.SessionID)
          .Msg("could not add what was said to a runbook step");
    }
    provider::GenerateRequest req;
    req.Messages = messages_;
    req.Tools = defs;
    req.Reasoning = own.Reasoning;
    req.Settings = own.Settings;
    req = model.Prepare(req);
    // Asked for anew in each round, because the round before has saved a step of its own.
    auto seq = st.Agent().NextSeq(ctx_, own.SessionID);
    if (!seq) return base::Fail(base::Errorf("next step: {}", seq.error()));
    auto streamed = runner_.StreamStep(ctx_, model, &lookup, *seq, out_, own, req);
    if (!streamed) return base::Fail(streamed.error());
    StateOf(run_, position).Rounds += 1;
    model::AgentStep& said = streamed->Step;
    // Fixed arguments are put in before the step is saved and before the call is repeated to the
    // model, so the record, the conversation and the execution agree on the same values.
    for (auto& call : said.ToolCalls) {
      auto preset = plan.Preset.find(call.ToolName);
      if (preset == plan.Preset.end()) continue;
      auto fixed = runbook::ApplyPreset(call.Args, preset->second, run_.Inputs);
      if (!fixed) return base::Fail(fixed.error());
      call.Args = std::move(*fixed);
    }
    // Saved before any call is carried out, so the calls are on record even if one of them ends
    // the turn.
    if (auto r = runner_.SaveModelStep(ctx_, *streamed, own); !r) {
      return base::Fail(base::Errorf("save runbook step: {}", r.error()));
    }
    provider::Message answer{.Role = std::string(provider::kRoleAssistant), .Content = said.Text};
    answer.Reasoning = said.Reasoning;
    answer.ReasoningBy = model.Provider->Name();
    answer.Thinking = streamed->Thinking;
    // Neither known nor unknown calls: the model just talked. It is reminded how to finish, and
    // the round counts against the budget.
    if (said.ToolCalls.empty() && streamed->Unknown.empty()) {
      messages_.push_back(std::move(answer));
      messages_.push_back(RunbookrunUserMessage(std::string(kFinishStep)));
      continue;
    }
    for (const auto& c : said.ToolCalls) answer.ToolCalls.push_back({c.ToolCallID, c.ToolName, ModelArgs(c.Args)});
    for (const auto& c : streamed->Unknown) answer.ToolCalls.push_back({c.ID, c.Name, ModelArgs(c.Args)});
    messages_.push_back(std::move(answer));
    // The assistant message lists unknown calls too, and each needs an answer under its id before
    // the next request. These are answered here, the known ones in the loop below.
    for (const auto& c : streamed->Unknown)
      messages_.push_back(RunbookrunToolAnswer(c.ID, UnavailableToolNote(c.Name)));

    // Calls run in the model's order. With a search followed by submit_step in one round, the
    // search already counts for the checks; the other way round it does not, and it is skipped if
    // the submission is accepted.
    for (size_t k = 0; k < said.ToolCalls.size(); ++k) {
      model::ToolCall& call = said.ToolCalls[k];
      const std::string& name = call.ToolName;
      if (name == kAskPerson) {
        runbook::AskCheck checked = CheckedAsk(call.Args);
        // Unusable questions or options go back to the model as a failed call, and the step
        // carries on instead of waiting on the person.
        if (!checked.Problem.empty()) {
          const std::string content = AskRefusal(checked.Problem);
          runner_.ResolveCall(ctx_, own, call, "failed", content, checked.Problem, {}, false);
          if (auto r = Close(call, "failed", content); !r) return base::Fail(r.error());
          messages_.push_back(RunbookrunToolAnswer(call.ToolCallID, content));
          continue;
        }
        runner_.ResolveCall(ctx_, own, call, "completed", kRunbookrunAsked, "", {}, false);
        if (auto r = Close(call, "completed", kRunbookrunAsked); !r) return base::Fail(r.error());
        NotCarriedOut(said, k + 1, own, false);
        return Waits(position, checked.Question, checked.Options);
      }
      if (name == kCannotContinue) {
        std::string why = Argument(call.Args, "why");
        if (why.empty()) why = std::string(kNoReason);
        runner_.ResolveCall(ctx_, own, call, "completed", kStopped, "", {}, false);
        if (auto r = Close(call, "completed", kStopped); !r) return base::Fail(r.error());
        NotCarriedOut(said, k + 1, own, false);
        return Fails(position, std::move(why));
      }
      if (name == kSubmitStep) {
        const std::string result = Argument(call.Args, "result");
        // Runs even when the result is empty, so the model hears of everything missing in one
        // answer. Checks of kind "gateway_runs" call their tool again on each submission.
        std::vector<model::CheckOutcome> outcomes = CheckStep(calls, own, position);
        std::vector<std::string> missing;
        if (result.empty()) missing.emplace_back(kSayResult);
        // Separates an unmet check from a missing result. An empty result alone leaves the stored
        // checks untouched and sends no new step frame.
        bool check_failed = false;
        for (const auto& o : outcomes) {
          if (o.Passed) continue;
          check_failed = true;
          missing.push_back(o.Why);
        }
        const std::string content = SubmissionResult(missing);
        const std::string_view status = missing.empty() ? "completed" : "failed";
        runner_.ResolveCall(ctx_, own, call, status, content, missing.empty() ? "" : RunbookrunJoined(missing, " "), {},
                            false);
        if (auto r = Close(call, status, content); !r) return base::Fail(r.error());
        messages_.push_back(RunbookrunToolAnswer(call.ToolCallID, content));
        if (missing.empty()) {
          // The next step continues this conversation, so calls left over after the accepted
          // submission need answers in it.
          NotCarriedOut(said, k + 1, own, true);
          model::RunStep& state = StateOf(run_, position);
          state.Status = "done";
          state.Result = result;
          state.Checks = std::move(outcomes);
          state.Problem.clear();
          // Saved before the frame goes out, so the client is not told of a finished step that the
          // store does not hold.
          if (auto r = st.Runbooks().SaveRun(ctx_, run_); !r) {
            return base::Fail(base::Errorf("save runbook step: {}", r.error()));
          }
          if (auto r = StepFrame(position, "done"); !r) return base::Fail(r.error());
          return StepEnd{.Done = true, .Waiting = {}, .Failure = {}};
        }
        model::RunStep& state = StateOf(run_, position);
        // Kept so that the text for a used-up budget can quote the last refusal.
        state.Problem = RunbookrunJoined(missing, " ");
        if (check_failed) {
          state.Checks = std::move(outcomes);
          if (auto r = st.Runbooks().SaveRun(ctx_, run_); !r) {
            return base::Fail(base::Errorf("save runbook checks: {}", r.error()));
          }
          if (auto r = StepFrame(position, "running"); !r) return base::Fail(r.error());
        }
        continue;
      }
      // The model sees the tools of the whole run, so this test is what refuses another step's
      // tool. The refusal is a normal answer and the step goes on.
      if (!std::binary_search(allowed.begin(), allowed.end(), name)) {
        base::Json refusal = base::Json::object();
        refusal["error"] = fmt::format("{} is not one of this step's tools. This step may use: {}.", name,
                                       RunbookrunJoined(allowed, ", "));
        const std::string content = RunbookrunEncode(refusal);
        runner_.ResolveCall(ctx_, own, call, "failed", content, refusal["error"].get<std::string>(), {}, false);
        if (auto r = Close(call, "failed", content); !r) return base::Fail(r.error());
        messages_.push_back(RunbookrunToolAnswer(call.ToolCallID, content));
        continue;
      }
      MemoryFlag memory;
      auto ran =
          runner_.ExecuteTool(ctx_, model, call, own.Tools.Handlers, lookup, ApprovedActions{}, out_, own, memory);
      if (!ran) {
        // The tool waits for the person's approval. The later calls are closed, but the parked one
        // is left alone so that CompleteParkedTool can finish it when the turn is resumed.
        if (base::Is(ran.error(), ErrTurnParked)) {
          NotCarriedOut(said, k + 1, own, false);
          return Waits(position, std::string(kApprovalAsked), {});
        }
        return base::Fail(ran.error());
      }
      // Calls are numbered from 1 in the reference, so index 0 becomes call 1.
      const std::string ref = CallRef(said.Seq, static_cast<int64_t>(k + 1));
      // Failed calls are added as well, with their error, so a check can tell a tool that failed
      // from one that was not used.
      calls.push_back({.Tool = call.ToolName,
                       .Failed = call.Status != "completed",
                       .Error = call.ErrorText,
                       .Answer = ran->Content});
      messages_.push_back(RunbookrunToolAnswer(call.ToolCallID, AnswerAsSent(call, ref, ran->Content)));
    }
  }
  std::string problem = fmt::format("It used all {} of its rounds without finishing this step.", budget);
  // Copied before Waits overwrites the problem. If a budget of 3 runs out after a refused
  // submission, the text names the 3 rounds and then repeats that refusal.
  const std::string last = StateOf(run_, position).Problem;
  if (!last.empty()) problem += fmt::format(" The last thing it was told: {}", last);
  return Waits(position, std::move(problem), {});
}

// Judges the step's checks in plan order and returns one outcome per check, passed or not.
std::vector<model::CheckOutcome> RunbookSteps::CheckStep(const std::vector<model::StepCall>& calls, const Turn& own,
                                                         int64_t position) {
  const model::RunbookStep& step = PlanStep(position);
  const RunbookStepPlan& plan = Plan(position);
  std::vector<model::CheckOutcome> outcomes;
  for (const auto& check : step.Checks) {
    // What the check is judged on: the server's own call, or the model's calls of that one tool.
    // It stays empty if the tool was not used or is not held.
    std::vector<model::StepCall> seen;
    if (check.Kind == "gateway_runs") {
      if (auto c = RunCheck(check, own, plan)) seen.push_back(std::move(*c));
    } else {
      for (const auto& c : calls) {
        if (c.Tool == check.Tool) seen.push_back(c);
      }
    }
    // The tool's plain name serves until a friendly one is found; the step's own tools are
    // searched before the check tools.
    std::string label = check.Tool;
    for (const auto* list :
         {&plan.Tools.Schemas, &plan.Tools.OnDemand, &plan.CheckTools.Schemas, &plan.CheckTools.OnDemand}) {
      auto it = std::find_if(list->begin(), list->end(),
                             [&](const tool::Schema& s) { return s.Name == check.Tool && !s.FriendlyName.empty(); });
      if (it != list->end()) {
        label = it->FriendlyName;
        break;
      }
    }
    outcomes.push_back(
        runbook::JudgeCheck(check.Kind, check.Tool, check.Arguments, check.Conditions, run_.Inputs, seen, label));
  }
  return outcomes;
}

// Makes the call for one check. No value means that the tool is not held; a call that went wrong
// comes back as failed, so the check can say why.
std::optional<model::StepCall> RunbookSteps::RunCheck(const model::StepCheck& check, const Turn& own,
                                                      const RunbookStepPlan& plan) {
  // Looked up among the check tools, not the step's own, so a check may use a tool the model was
  // not given for this step.
  auto handler = plan.CheckTools.Handlers.find(check.Tool);
  std::optional<tool::Schema> schema = plan.CheckTools.Schema(check.Tool);
  if (handler == plan.CheckTools.Handlers.end() || !handler->second || !schema) {
    runner_.Log().Warn().Str("tool", check.Tool).Msg("a runbook check's tool is not held by its run");
    return std::nullopt;
  }
  model::StepCall seen{.Tool = check.Tool, .Failed = false, .Error = {}, .Answer = {}};
  std::string args;
  // A check without arguments sends an empty text, not an empty object. Otherwise they are built
  // from "{}" as a preset is, with placeholders filled from the run's inputs: {ticket} with the
  // input 4711 becomes 4711.
  if (!check.Arguments.empty()) {
    auto built = runbook::ApplyPreset("{}", check.Arguments, run_.Inputs);
    if (!built) {
      runner_.Log().Warn().Err(built.error()).Str("tool", check.Tool).Msg("read a runbook check's arguments");
      seen.Failed = true;
      seen.Error = "its arguments could not be read";
      return seen;
    }
    args = std::move(*built);
  }
  // Exists just for this check. It is not passed to ResolveCall or added to messages_, so the
  // model learns of it through the check's outcome.
  model::ToolCall call;
  call.ToolName = check.Tool;
  call.Args = args;
  auto result = runner_.InvokeHandler(ctx_, own, *schema, call, handler->second, out_);
  if (!result) {
    runner_.Log().Warn().Err(result.error()).Str("tool", check.Tool).Msg("a runbook check's tool failed");
    seen.Failed = true;
    seen.Error = "the tool failed";
    return seen;
  }
  seen.Answer = result->Content;
  // The handler itself returned, but its answer reports an error. The content is kept next to the
  // error text for the check to judge.
  if (result->Failed()) {
    seen.Failed = true;
    seen.Error = ResultErrorText(*result);
  }
  return seen;
}

base::Result<void> RunRunbook(const Runner& runner, const base::Context& ctx, chat::Stream& out, const Turn& turn) {
  // The constructor dereferences both pointers, so a turn without them is turned away before
  // anything is written to the stream.
  if (!turn.Runbook || !turn.Runbook->Run) return base::Fail(base::Error("agent: a runbook turn without its run"));
  return RunbookSteps(runner, ctx, out, turn).Run();
}

}  // namespace kuv::agent
