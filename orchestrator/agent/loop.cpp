/*
 * Drives one turn of a conversation as alternating model steps and tool calls. Run takes a step
 * number, streams a model step, stores it, and hands its calls in order to Call, which appends
 * their answers to the transcript for the next step to read. Call reports back through ended_ and
 * final_pass_: the first ends the turn, the second asks for one closing answer without tools. The
 * transcript and its size memo belong to the caller and are changed in place, while turn carries
 * the held step number and the unrecorded context measure from one write to the next.
 */
#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/delegation.h"
#include "agent/loop.h"
#include "agent/memory.h"
#include "agent/setaside.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "runbook/checks.h"

namespace kuv::agent {
namespace {

constexpr int kDefaultStepLimit = 100;
constexpr int kStatusChecksBeforeStop = 2;
constexpr std::string_view kNotContinued = "Your conversation could not be continued.";
constexpr std::string_view kNotSaved = "Your conversation could not be saved.";
constexpr std::string_view kAcknowledged = R"({"acknowledged":true})";
constexpr std::string_view kAsked =
    R"({"asked":true,"note":"Your turn has ended. The person's answer will be their next message."})";
constexpr std::string_view kStopChecking =
    R"({"note":"Stop checking. You are brought back automatically the moment a background task finishes. End your turn now and tell the person it is still running; do not check again."})";

std::string Encode(const base::Json& j) { return base::EncodeJson(j).value_or("{}"); }

provider::Message ToolAnswer(const std::string& call_id, std::string content) {
  return {.Role = std::string(provider::kRoleTool), .Content = std::move(content), .ToolCallID = call_id};
}

// The id text of a call's closing frame: its row id, unless the tool is one
// of the runtime's own.
std::string IDText(const model::ToolCall& call, const tool::Schema* schema) {
  if (call.ID == 0) return "";
  if (schema != nullptr && schema->Kind == tool::kInternal) return "";
  return std::to_string(call.ID);
}

// The pointer leads into the index itself, so it holds only while the index is alive and
// unchanged; an unknown name gives null.
const tool::Schema* Lookup(const SchemaIndex& index, std::string_view name) {
  auto it = index.find(name);
  return it == index.end() ? nullptr : &it->second;
}

// Whether the step's calls store no steps of the conversation while they
// run: a delegated agent numbers its own steps, which must come before the
// answer that reads its result.
bool RunsOnlyOwnTools(const model::AgentStep& step) {
  return std::none_of(step.ToolCalls.begin(), step.ToolCalls.end(), [](const model::ToolCall& c) {
    return c.ToolName == "delegate" || c.ToolName == "delegate_fleet";
  });
}

}  // namespace

// The note goes back as the tool's answer, so a call to a name outside the index costs the model a
// step but does not end the turn.
std::string UnavailableToolNote(std::string_view name) {
  base::Json j = base::Json::object();
  j["error"] = "There is no tool named " + std::string(name) +
               " available to you. Do not try to call it. Use only the tools you were given, or answer the person "
               "directly.";
  j["success"] = false;
  return Encode(j);
}

// transcript_ and sizes_ refer to members of the same BuiltMessages that built_ names, so
// assigning to built_ changes what both of them see.
TurnLoop::TurnLoop(const Runner& runner, const base::Context& ctx, const TurnSetup& setup, BuiltMessages& transcript,
                   const Handlers& handlers, chat::Stream& out, MemoryFlag& memory, Turn& turn)
    : runner_(runner),
      ctx_(ctx),
      setup_(setup),
      built_(transcript),
      transcript_(transcript.Messages),
      sizes_(transcript.Sizes),
      handlers_(handlers),
      out_(out),
      memory_(memory),
      turn_(turn) {
  // A turn resumed after an approval starts with that action's hash in the set, which ExecuteTool
  // is given with each call it runs.
  if (turn.Resume && turn.Resume->Approved) approved_.insert(turn.Resume->Snapshot.ActionHash);
  // Room for what the steps add, so that a long transcript is not moved to
  // a larger block at the first step; grown by half again at least, as the
  // same transcript comes back turn after turn.
  const size_t room = transcript_.size() + kRoomForSteps;
  if (transcript_.capacity() < room) transcript_.reserve(std::max(room, transcript_.capacity() * 3 / 2));
}

base::Result<LoopEnd> TurnLoop::Run() {
  const base::Context& ctx = ctx_;
  const TurnSetup& setup = setup_;
  std::vector<provider::Message>& transcript = transcript_;
  chat::Stream& out = out_;
  Turn& turn = turn_;
  // A limit of zero or below counts as unset and becomes 100.
  const int limit = turn.MaxIterations < 1 ? kDefaultStepLimit : turn.MaxIterations;
  store::AgentStore& st = runner_.Store().Agent();
  int steps = 0;

  for (;;) {
    // Tested before the count goes up, so a limit of 3 lets three passes through and stops at the
    // top of the fourth. A pass that ends in an answer but goes on because the person spoke counts
    // as well.
    if (steps == limit) {
      runner_.Log().Warn().Int("session_id", turn.SessionID).Int("limit", limit).Msg("tool loop hit its limit");
      return runner_.StoppedShort(ctx, limit, turn);
    }
    ++steps;
    // A failure here is logged and the turn goes on with the transcript as it stands.
    if (auto r = runner_.FoldInWhatWasSaid(ctx, transcript, &out, turn); !r) {
      runner_.Log()
          .Error()
          .Err(r.error())
          .Int("session_id", turn.SessionID)
          .Msg("could not add what was said mid-turn");
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
    // The model step marks where the stored steps and the frames meet as it
    // starts; only a rebuild after a compaction writes frames before that.
    runner_.MeasureContext(setup, MessagesSize(), turn);
    if (turn.CompactIfFull) {
      auto compacted = runner_.CompactIfFull(ctx, setup, transcript, MessagesSize(), turn);
      if (!compacted) {
        runner_.Log()
            .Warn()
            .Err(compacted.error())
            .Int("session_id", turn.SessionID)
            .Msg("compact a full conversation mid-turn");
        // Cleared so that a compaction that failed is not tried again at each later step of this
        // turn.
        turn.CompactIfFull = nullptr;
      } else if (*compacted) {
        // The compaction recorded the use it left; the measure before it
        // is out of date.
        turn.contextUnrecorded.reset();
        if (auto pending = st.PendingSeq(ctx, turn.SessionID)) {
          out.Recorded(*pending);
        } else {
          runner_.Log()
              .Error()
              .Err(pending.error())
              .Int("session_id", turn.SessionID)
              .Msg("how far the turn is on record");
        }
        // The rebuild gets a copy without prompt and attachments, while turn itself keeps them for
        // the calls that follow.
        Turn again = turn;
        again.Prompt.clear();
        again.Attachments.clear();
        auto rebuilt = runner_.BuildTranscript(ctx, again, &out);
        if (!rebuilt) {
          runner_.Log()
              .Error()
              .Err(rebuilt.error())
              .Int("session_id", turn.SessionID)
              .Msg("rebuild a compacted conversation");
          return base::Fail(runner_.Fail(ctx, out, "Your conversation could not be loaded.", turn));
        }
        // Messages and sizes are replaced together, so the memo never describes the old messages.
        // The references taken in the constructor stay valid, because they name the members and
        // not their buffers.
        built_ = std::move(*rebuilt);
        runner_.MeasureContext(setup, MessagesSize(), turn);
      }
    }

    // A number taken ahead with the turn's last write serves, unless that
    // write's next step was another (what the person said meanwhile); the
    // context's measure is then recorded with the answer.
    const std::optional<int64_t> held = turn.heldSeq ? turn.heldSeq->Take() : std::nullopt;
    auto seq = held ? base::Result<int64_t>(*held)
                    : st.NextSeq(ctx, turn.SessionID, turn.contextUnrecorded ? &*turn.contextUnrecorded : nullptr);
    // The measure is dropped only when NextSeq was given it and succeeded. With a held number it
    // stays in turn, to be written with the step further down.
    if (seq && !held) turn.contextUnrecorded.reset();
    if (!seq) {
      runner_.Log().Error().Err(seq.error()).Int("session_id", turn.SessionID).Msg("next step");
      return base::Fail(runner_.Fail(ctx, out, kNotContinued, turn));
    }
    // A transcript the model takes whole is lent to the request and taken
    // back once the step has streamed; one over its budget is trimmed from a
    // copy.
    const std::span<const int64_t> sizes = sizes_.Of(transcript);
    const bool lent = setup.Model.SendsWhole(sizes_.Total(), setup.DefsSize);
    provider::GenerateRequest req;
    if (lent) {
      req.Messages = std::move(transcript);
    } else {
      req.Messages = transcript;
    }
    req.Tools = setup.Defs;
    req.Reasoning = turn.Reasoning;
    req.Settings = turn.Settings;
    req = setup.Model.Prepare(std::move(req), sizes, setup.DefsSize);
    auto streamed = runner_.StreamStep(ctx, setup.Model, &setup.Index, *seq, out, turn, req);
    // A broken stream gets one chance to be settled under the same step number, and what that
    // returns replaces the first result. The turn fails only if settling fails too.
    if (!streamed) {
      streamed = runner_.SettleStreamBreak(ctx, setup.Model, &setup.Index, *seq, out, streamed.error(), turn, req);
    }
    // This comes before the error check, so that the caller's transcript is not left moved-from
    // when the step fails.
    if (lent) transcript = std::move(req.Messages);
    if (!streamed) return base::Fail(streamed.error());
    model::AgentStep& step = streamed->Step;

    provider::Message said{.Role = std::string(provider::kRoleAssistant), .Content = step.Text};
    said.Reasoning = step.Reasoning;
    said.ReasoningBy = setup.Model.Provider->Name();
    said.Thinking = streamed->Thinking;
    // A step that calls nothing but unknown tools is not an answer: it gets its notes back and the
    // loop goes on.
    const bool answers = step.ToolCalls.empty() && streamed->Unknown.empty();

    // The write of the answer also takes the next step's number when the
    // turn goes on with the answer's tools, and writes the turn's end when
    // the answer may end it (what the person says meanwhile is added after
    // it and the turn goes on, writing its end again). The measure of the
    // context it writes is the one the answer ends with.
    store::AnswerWrite also;
    also.HoldNext = turn.heldSeq && !answers && RunsOnlyOwnTools(step);
    if (answers) {
      // NOLINTNEXTLINE(bugprone-use-after-move): a lent transcript was taken back above
      transcript.push_back(said);
      runner_.MeasureContext(setup, MessagesSize(), turn);
      if (turn.endWithAnswer) also.Finish = "completed";
    }
    // Use points into turn, so the measure must be taken before this line and must not be reset
    // until the save has returned.
    if (turn.contextUnrecorded) also.Use = &*turn.contextUnrecorded;
    if (auto r = runner_.SaveModelStep(ctx, *streamed, turn, false, &also); !r) {
      runner_.Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("save step");
      if (answers) transcript.pop_back();
      return base::Fail(runner_.Fail(ctx, out, kNotSaved, turn));
    }
    // A step with nothing to store wrote none of it.
    const bool written = step.ID != 0;
    // If nothing was written, the measure stays in turn for a later write to carry.
    if (written && also.Use != nullptr) turn.contextUnrecorded.reset();
    if (also.Held >= 0) turn.heldSeq->Hold(also.Held);

    if (answers) {
      const size_t before = transcript.size();
      if (auto r = runner_.FoldInWhatWasSaid(ctx, transcript, &out, turn); !r) {
        runner_.Log()
            .Error()
            .Err(r.error())
            .Int("session_id", turn.SessionID)
            .Msg("could not add what was said at the end of a turn");
      }
      // Growth of the transcript is the sign that the person said something meanwhile. With 12
      // messages before and 13 after, the loop takes another step, and the answer just given stays
      // in the transcript ahead of the new message.
      if (transcript.size() > before) continue;
      // The last field is true only when the turn's end was stored together with this answer.
      return LoopEnd{step.Text, step.Reasoning, false, written && !also.Finish.empty()};
    }

    for (const auto& c : step.ToolCalls) said.ToolCalls.push_back({c.ToolCallID, c.ToolName, ModelArgs(c.Args)});
    for (const auto& c : streamed->Unknown) said.ToolCalls.push_back({c.ID, c.Name, ModelArgs(c.Args)});
    // The assistant message goes in before the answers to its calls, which refer to it by call id.
    // Unknown calls are answered at once, ahead of the known ones.
    transcript.push_back(std::move(said));
    for (const auto& c : streamed->Unknown) transcript.push_back(ToolAnswer(c.ID, UnavailableToolNote(c.Name)));

    // These two are judged afresh for each step, whereas status_checks_ is left alone and keeps
    // counting through the run.
    final_pass_ = false;
    ended_.reset();
    for (size_t i = 0; i < step.ToolCalls.size() && !ended_; ++i) {
      auto handled = Call(step, i);
      if (!handled) return base::Fail(handled.error());
      // False means the context ended during the calls. Leaving the inner loop leads to the check
      // at the top of the next pass, or to the step limit if that is reached first.
      if (!*handled) break;
    }
    // Ending wins over a final pass: if one call sets final_pass_ and a later call in the same
    // step asks the person something, the turn ends with the question.
    if (ended_) return *ended_;
    // A stopped turn ends at the next step's check, not in a final pass.
    if (final_pass_ && !ctx.Done()) return runner_.FinalPass(ctx, setup.Model, transcript, out, turn);
  }
}

int64_t TurnLoop::MessagesSize() {
  // Of brings the memo up to date with the transcript, and Total then reads the sum, so the order
  // matters.
  sizes_.Of(transcript_);
  return sizes_.Total();
}

// Settles calls that will not run, so that they are not left open on record. It writes no frames
// and adds nothing to the transcript. In a step of four calls that parks at position 1, from is 2
// and the calls at 2 and 3 are settled; a from past the end does nothing.
void TurnLoop::NotCarriedOut(model::AgentStep& step, size_t from) {
  for (size_t k = from; k < step.ToolCalls.size(); ++k) {
    runner_.ResolveCall(ctx_, turn_, step.ToolCalls[k], "completed", kNotCarriedOut, "", {}, false);
  }
}

base::Result<bool> TurnLoop::Call(model::AgentStep& step, size_t position) {
  const base::Context& ctx = ctx_;
  chat::Stream& out = out_;
  Turn& turn = turn_;
  if (ctx.Done()) {
    // The next step's check ends the turn with the context's error.
    NotCarriedOut(step, position);
    return false;
  }
  model::ToolCall& call = step.ToolCalls[position];
  const std::string& name = call.ToolName;
  const tool::Schema* schema = Lookup(setup_.Index, name);

  if (name == "remember") {
    // Nothing is remembered at this point: the flag is raised for a memory update to act on, and
    // the model is told at once that its note was taken.
    NoteMemoryFlag(memory_, call.Args);
    runner_.ResolveCall(ctx, turn, call, "completed", kAcknowledged, "", {}, false);
    if (auto r = Runner::EmitToolDone(out, call, "completed", kAcknowledged, {}, IDText(call, schema)); !r) {
      return base::Fail(r.error());
    }
    transcript_.push_back(ToolAnswer(call.ToolCallID, std::string(kAcknowledged)));
    return true;
  }

  if (name == "ask_person") {
    auto asked = runner_.AskPerson(ctx, call, out, turn);
    if (!asked) return base::Fail(asked.error());
    // True means the question has gone out, so the turn ends and the step's later calls are
    // dropped. Otherwise the refusal becomes the tool's answer, and the model can correct its
    // question in the next step.
    if (asked->first) {
      NotCarriedOut(step, position + 1);
      ended_ = LoopEnd{step.Text, step.Reasoning, true};
      return true;
    }
    transcript_.push_back(ToolAnswer(call.ToolCallID, std::move(asked->second)));
    return true;
  }

  const Delegations* delegations = runner_.Delegator();
  // Without a delegator these two names fall through and are handled like other tools.
  if (delegations != nullptr && (name == "delegate" || name == "delegate_fleet")) {
    auto outcome = name == "delegate" ? delegations->Delegate(ctx, call, out, turn)
                                      : delegations->DelegateFleet(ctx, call, out, turn);
    if (!outcome) {
      // Parking arrives as an error. The later calls are settled first, because Run returns at
      // once and does not come back to them; other errors leave them as they are.
      if (base::Is(outcome.error(), ErrTurnParked)) NotCarriedOut(step, position + 1);
      return base::Fail(outcome.error());
    }
    // A delegation's answer reaches the model whole.
    transcript_.push_back(ToolAnswer(call.ToolCallID, outcome->Result.Content));
    // A terminal delegation supplies the turn's answer itself, so the model gets no further step.
    // The answer is recorded before it is moved into ended_.
    if (outcome->Terminal) {
      NotCarriedOut(step, position + 1);
      delegations->RecordTerminalAnswer(ctx, turn, outcome->Answer);
      ended_ = LoopEnd{.Answer = std::move(outcome->Answer)};
    }
    return true;
  }

  // The count goes up only for background_status, thanks to the order of the two tests. The first
  // two checks in a run are executed as usual; the third gets the note instead and leads to the
  // final pass.
  if (name == "background_status" && ++status_checks_ > kStatusChecksBeforeStop) {
    runner_.ResolveCall(ctx, turn, call, "completed", kStopChecking, "", {}, false);
    if (auto r = Runner::EmitToolDone(out, call, "completed", kStopChecking, {}, IDText(call, schema)); !r) {
      return base::Fail(r.error());
    }
    transcript_.push_back(ToolAnswer(call.ToolCallID, std::string(kStopChecking)));
    final_pass_ = true;
    return true;
  }

  auto result = runner_.ExecuteTool(ctx, setup_.Model, call, handlers_, setup_.Index, approved_, out, turn, memory_);
  if (!result) {
    if (base::Is(result.error(), ErrTurnParked)) NotCarriedOut(step, position + 1);
    return base::Fail(result.error());
  }
  // Calls are numbered from 1 within their step, so the call at position 0 of step 7 is referred
  // to by 7 and 1.
  const std::string ref = CallRef(step.Seq, static_cast<int64_t>(position + 1));
  transcript_.push_back(ToolAnswer(call.ToolCallID, AnswerAsSent(call, ref, result->Content)));
  // The step's remaining calls still run; the final pass comes after them.
  if (result->StopToolLoop) final_pass_ = true;
  return true;
}

// Arguments that do not parse, or are not an object, leave the question and options empty for
// CheckAsk to judge. Options that are not strings are skipped: ["a", 3] gives just "a".
runbook::AskCheck CheckedAsk(std::string_view args) {
  std::string question;
  std::vector<std::string> options;
  const nlohmann::json j = base::ParseSortedJson(args).value_or(nullptr);
  if (j.is_object()) {
    if (auto it = j.find("question"); it != j.end() && it->is_string()) question = it->get<std::string>();
    if (auto it = j.find("options"); it != j.end() && it->is_array()) {
      for (const auto& o : *it) {
        if (o.is_string()) options.push_back(o.get<std::string>());
      }
    }
  }
  return runbook::CheckAsk(question, options);
}

std::string AskRefusal(std::string_view problem) {
  base::Json refusal = base::Json::object();
  refusal["asked"] = false;
  refusal["error"] = std::string(problem);
  return Encode(refusal);
}

// The notice is stored as an assistant step and also returned as the answer. Failing to store it
// is only logged, so the person can still be told why the turn stopped.
LoopEnd Runner::StoppedShort(const base::Context& ctx, int limit, const Turn& turn) const {
  std::string text = fmt::format(
      "I stopped before finishing: this turn reached its limit of {} steps. Ask me to carry on and I will pick up "
      "where I left off, or raise the limit for this agent in the console.",
      limit);
  model::AgentStep notice;
  notice.SessionID = turn.SessionID;
  notice.Kind = "assistant";
  notice.Text = text;
  notice.CreatedAt = Now();
  if (auto r = AddTurnStep(ctx, notice, turn); !r) {
    Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("record the limit notice");
  }
  return LoopEnd{std::move(text), "", false};
}

// The first of the pair says whether the question was put to the person, the second is the text
// recorded as the call's answer. A rejected question is recorded as failed but is not an error of
// this function; only a failed write to the stream is.
base::Result<std::pair<bool, std::string>> Runner::AskPerson(const base::Context& ctx, model::ToolCall& call,
                                                             chat::Stream& out, const Turn& turn) const {
  runbook::AskCheck checked = CheckedAsk(call.Args);
  if (!checked.Problem.empty()) {
    std::string answer = AskRefusal(checked.Problem);
    ResolveCall(ctx, turn, call, "failed", answer, checked.Problem, {}, false);
    auto written = EmitToolDone(out, call, "failed", answer, {}, "");
    if (!written) return base::Fail(written.error());
    return std::make_pair(false, std::move(answer));
  }
  ResolveCall(ctx, turn, call, "completed", kAsked, "", {}, false);
  if (auto r = EmitToolDone(out, call, "completed", kAsked, {}, ""); !r) return base::Fail(r.error());
  // The ask frame follows the frame that closes the call, and both carry the same call id.
  chat::AskMessage ask{call.ToolCallID, checked.Question, checked.Options};
  if (auto r = out.Write({.Type = std::string(chat::kAsk), .Message = chat::ToJson(ask)}); !r) {
    return base::Fail(r.error());
  }
  return std::make_pair(true, std::string(kAsked));
}

// Asks for a closing answer with no tools in the request and no index for the stream. The
// transcript is copied, so the caller's stays as it was.
base::Result<LoopEnd> Runner::FinalPass(const base::Context& ctx, const provider::Resolved& model,
                                        const std::vector<provider::Message>& transcript, chat::Stream& out,
                                        const Turn& turn) const {
  provider::GenerateRequest req;
  req.Messages = transcript;
  req.Reasoning = turn.Reasoning;
  req.Settings = turn.Settings;
  req = model.Prepare(req);
  // A number held since the turn's last write is used up first, as in Run.
  const std::optional<int64_t> held = turn.heldSeq ? turn.heldSeq->Take() : std::nullopt;
  auto seq = held ? base::Result<int64_t>(*held) : Store().Agent().NextSeq(ctx, turn.SessionID);
  if (!seq) return base::Fail(Fail(ctx, out, kNotContinued, turn));
  auto streamed = StreamStep(ctx, model, nullptr, *seq, out, turn, req);
  if (!streamed) {
    streamed = SettleStreamBreak(ctx, model, nullptr, *seq, out, streamed.error(), turn, req);
    if (!streamed) return base::Fail(streamed.error());
  }
  model::AgentStep& step = streamed->Step;
  // Unlike in Run, a failed save does not fail the turn: the answer has already been streamed, so
  // it is returned all the same.
  if (auto r = SaveModelStep(ctx, *streamed, turn, true); !r) {
    Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("save final step");
  }
  return LoopEnd{step.Text, step.Reasoning, false};
}

}  // namespace kuv::agent
